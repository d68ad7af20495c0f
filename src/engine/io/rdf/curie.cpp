/*
 * Turns IRIs into short names through a table of namespaces. Adding a pair updates the pair list,
 * the map from namespace to list position and the descending lengths together, and lookup relies
 * on all three agreeing. Lookup probes the map once per distinct length and stops at the first
 * hit.
 */
#include "engine/io/rdf/curie.h"

#include <algorithm>

namespace tovlex::rdf {

static_assert(kRdfNamespace.size() == 43 && kRdfsNamespace.size() == 37 &&
              kOwlNamespace.size() == 30 && kXsdNamespace.size() == 33 &&
              kFoafNamespace.size() == 26 && kSchemaNamespace.size() == 18 &&
              kSkosNamespace.size() == 36 && kDctNamespace.size() == 25 &&
              kDcNamespace.size() == 32);
static_assert(kRdfTypeIri.size() == 47 && kWktLiteralIri.size() == 47);

PrefixTable PrefixTable::well_known(bool keep_full_iris) {
  PrefixTable table;
  table.keep_full_iris = keep_full_iris;
  const std::pair<std::string_view, std::string_view> known[] = {
      {"rdf", kRdfNamespace},   {"rdfs", kRdfsNamespace},     {"owl", kOwlNamespace},
      {"xsd", kXsdNamespace},   {"foaf", kFoafNamespace},     {"schema", kSchemaNamespace},
      {"skos", kSkosNamespace}, {"dct", kDctNamespace},       {"dc", kDcNamespace}};
  for (const auto& [prefix, ns] : known) add_prefix(table, prefix, ns);
  return table;
}

bool add_prefix(PrefixTable& table, std::string_view prefix, std::string_view ns) {
  if (prefix.empty() || ns.empty()) return false;
  // The size before the append is the new pair's position. A namespace already present returns
  // here, before the list or lengths change.
  if (!table.by_namespace.try_emplace(ns, table.entries.size()).second) return false;
  table.entries.emplace_back(prefix, ns);
  std::vector<std::size_t>& lengths = table.namespace_lengths;
  // Descending order makes the first hit in compact() the longest: with 43, 37, 30 held, 33 goes
  // in before 30.
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), ns.size(), std::greater<>());
  if (at == lengths.end() || *at != ns.size()) lengths.insert(at, ns.size());
  return true;
}

}  // namespace tovlex::rdf

namespace tovlex::curie {

std::string compact(const rdf::PrefixTable& table, std::string_view iri) {
  if (table.keep_full_iris) return std::string(iri);
  // The longest namespace the IRI starts with: two namespaces of one length that both start it
  // are the same text, which the table holds once.
  const std::pair<std::string, std::string>* best = nullptr;
  for (std::size_t length : table.namespace_lengths) {
    if (length >= iri.size()) continue;
    auto it = table.by_namespace.find(iri.substr(0, length));
    if (it == table.by_namespace.end()) continue;
    best = &table.entries[it->second];
    break;
  }
  if (best != nullptr) {
    std::string out;
    out.reserve(best->first.size() + 2 + iri.size() - best->second.size());
    out.append(best->first).append("__").append(iri.substr(best->second.size()));
    return out;
  }
  const std::size_t cut = iri.find_last_of("#/");
  if (cut != std::string_view::npos && cut + 1 < iri.size()) return std::string(iri.substr(cut + 1));
  return std::string(iri);
}

}  // namespace tovlex::curie
