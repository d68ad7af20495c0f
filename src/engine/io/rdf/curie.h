// Compact names for RDF IRIs: a prefix, two underscores and the local part ("foaf__Person").
//
// The prefix table starts with nine well-known vocabularies and grows with the prefixes a
// document declares. A namespace keeps the first prefix it was given, so the well-known names
// win over a document's own names for the same namespace and the graph's type and property
// names do not depend on how a file happened to spell its prefixes.
//
// IRIs outside every known namespace fall back to their local name (the text after the last '#'
// or '/'). Files that declare no prefixes (N-Triples, N-Quads) therefore merge IRIs of different
// namespaces that share a local name into one name: http://a/name and http://b/name both become
// `name`. Pass keep_full_iris to keep them apart.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"

namespace tovlex::rdf {

inline constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kRdfsNamespace = "http://www.w3.org/2000/01/rdf-schema#";
inline constexpr std::string_view kOwlNamespace = "http://www.w3.org/2002/07/owl#";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema#";
inline constexpr std::string_view kFoafNamespace = "http://xmlns.com/foaf/0.1/";
inline constexpr std::string_view kSchemaNamespace = "http://schema.org/";
inline constexpr std::string_view kSkosNamespace = "http://www.w3.org/2004/02/skos/core#";
inline constexpr std::string_view kDctNamespace = "http://purl.org/dc/terms/";
inline constexpr std::string_view kDcNamespace = "http://purl.org/dc/elements/1.1/";

inline constexpr std::string_view kRdfTypeIri = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfLangStringIri =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";
inline constexpr std::string_view kRdfsLabelIri = "http://www.w3.org/2000/01/rdf-schema#label";
inline constexpr std::string_view kWktLiteralIri =
    "http://www.opengis.net/ont/geosparql#wktLiteral";

// (prefix, namespace IRI) pairs in the order they were added, and whether compaction is off.
// The pairs are found by namespace through a map, and a namespace an IRI starts with by the
// lengths the namespaces have: a document declaring many prefixes costs time linear in them.
struct PrefixTable {
  std::vector<std::pair<std::string, std::string>> entries;
  bool keep_full_iris = false;
  // Each namespace's entry.
  absl::flat_hash_map<std::string, std::size_t, SipStringHash, std::equal_to<>> by_namespace;
  // The lengths of the namespaces, longest first, each once.
  std::vector<std::size_t> namespace_lengths;

  // The nine well-known pairs: rdf, rdfs, owl, xsd, foaf, schema, skos, dct, dc.
  static PrefixTable well_known(bool keep_full_iris);
};

// Appends (prefix, ns) unless either is empty or the namespace is in the table already, under
// any prefix. True when the pair was appended.
bool add_prefix(PrefixTable& table, std::string_view prefix, std::string_view ns);

}  // namespace tovlex::rdf

namespace tovlex::curie {

// The compact name of an IRI: the IRI itself when the table keeps full IRIs; else
// "{prefix}__{rest}" for the longest namespace the IRI starts with and is longer than (the
// earliest of equally long ones); else the text after the last '#' or '/' when that is not
// empty; else the IRI itself.
std::string compact(const rdf::PrefixTable& table, std::string_view iri);

}  // namespace tovlex::curie
