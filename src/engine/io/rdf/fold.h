// Folding RDF statements into a property graph held in memory.
//
// Every subject and every resource object becomes a node numbered by the term table; rdf:type
// statements give a node its types (the first one is its node type), label predicates its
// title, other literal objects typed properties and other resource objects edges. Names of
// types, properties and edge types are compacted through the prefix table (curie.h).
//
// The fold never fails: statements it has no use for are dropped (an rdf:type with a literal
// object, language tags the options filter out, labels after the first) and literals that do
// not convert stay strings. Nothing reaches a graph here; the loader builds one from the state
// once the whole file was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value.h"
#include "engine/io/rdf/curie.h"
#include "engine/io/rdf/interner.h"
#include "engine/util/deadline.h"

namespace tovlex::rdf {

// What a load does with the statements it reads. The Python entry fills the defaults.
struct RdfLoadOptions {
  // When present, a language-tagged literal is kept only if its tag is listed; untagged
  // literals are always kept.
  std::optional<std::vector<std::string>> languages;
  // Full predicate IRIs whose literals set the node title.
  std::vector<std::string> label_predicates{std::string(kRdfsLabelIri)};
  bool keep_full_iris = false;
  // The node type of a node without an rdf:type.
  std::string default_type = "Resource";
  // Stop reading after this many statements.
  std::optional<std::uint64_t> max_triples;
  // Set from outside (Ctrl-C in Python) to end the read; the load then fails with nothing
  // written.
  std::optional<CancelFlag> cancel;
};

// A statement's subject: a named node (its IRI) or a blank node (the reader's identifier,
// without "_:").
struct RdfSubject {
  enum class Kind : std::uint8_t { Named, Blank };
  Kind kind = Kind::Named;
  std::string_view text;
};

// A statement's object: a named or blank node as above, or a literal with its lexical form and
// either a language tag or a datatype IRI (both empty for a plain literal).
struct RdfObject {
  enum class Kind : std::uint8_t { Named, Blank, Literal };
  Kind kind = Kind::Named;
  std::string_view text;
  std::string_view language;
  std::string_view datatype;
};

// One resource as the fold has seen it so far. Names are indexes into RdfFoldState::names.
struct RdfNodeRecord {
  // Distinct type names in order of first appearance; the first is the node's type.
  std::vector<std::uint32_t> types;
  // The first label literal, or Null.
  Value title;
  // Property name -> value, in order of first appearance; a repeated predicate makes a List.
  std::vector<std::pair<std::uint32_t, Value>> properties;

  std::optional<std::uint32_t> first_type() const {
    return types.empty() ? std::nullopt : std::optional<std::uint32_t>(types.front());
  }
  const Value* property(std::uint32_t name) const;
};

struct RdfFoldState {
  explicit RdfFoldState(bool keep_full_iris = false)
      : prefixes(PrefixTable::well_known(keep_full_iris)) {}

  TermTable terms;
  // One per term index.
  std::vector<RdfNodeRecord> nodes;
  // (subject index, object index, edge type name), one per resource-object statement, in
  // statement order; duplicates kept.
  struct Edge {
    std::uint32_t source;
    std::uint32_t target;
    std::uint32_t type;
  };
  std::vector<Edge> edges;
  PrefixTable prefixes;

  // Compacted names, each held once; records and edges refer to them by index.
  std::vector<std::string> names;

  // Compacted literal names that a node keeps for itself (its id, title, type and the loader's
  // "uri" and "rdf_types"), each with the first predicate IRI that compacted to it: the load
  // keeps such literals under a free name and says so.
  std::vector<std::pair<std::uint32_t, std::string>> own_name_predicates;

  // What a compacted IRI names: a literal property, an edge type or (an rdf:type object) a
  // node type.
  enum class NameRole : std::uint8_t { Property = 0, RelationshipType = 1, NodeType = 2 };
  static constexpr std::size_t kNameRoles = 3;

  // IRIs that one compacted name merges in one role (IRIs outside every known namespace that
  // share a local part): per name, its role and its IRIs in order of first appearance. Filled
  // by role_name.
  struct MergedIris {
    std::uint32_t name;
    NameRole role;
    std::vector<std::string> iris;
  };
  std::vector<MergedIris> merged_iris;

  // The first IRI met in `role` that compacted to `name`; empty when none did.
  std::string_view first_iri(NameRole role, std::uint32_t name) const;

  // The index of a compacted name, added when new.
  std::uint32_t name_index(std::string_view name);
  // The index of a compacted name already held.
  std::optional<std::uint32_t> find_name(std::string_view name) const;
  // The index of the compacted name of an IRI. Compactions are remembered per IRI and
  // forgotten whenever the prefix table has grown since.
  std::uint32_t compacted(std::string_view iri);
  // compacted() for an IRI in `role` (a statement's predicate, or the class an rdf:type names);
  // notes the IRI among the merged ones when another IRI already took its name in the same
  // role.
  std::uint32_t role_name(std::string_view iri, NameRole role);
  // intern_term for a statement's subject. Statements about one subject usually follow each
  // other, so the last subject's index is kept and a repeat costs one comparison.
  std::uint32_t subject_index(std::string_view key);

 private:
  std::string last_subject_;
  std::optional<std::uint32_t> last_subject_index_;
  absl::flat_hash_map<std::string, std::uint32_t, SipStringHash, std::equal_to<>> name_index_;
  absl::flat_hash_map<std::string, std::uint32_t, SipStringHash, std::equal_to<>> compacted_;
  std::size_t compacted_for_ = 0;
  // Per role: the IRIs met so far with their names (forgotten, as compacted_, whenever the
  // prefix table has grown), and the first IRI of each name.
  absl::flat_hash_map<std::string, std::uint32_t, SipStringHash, std::equal_to<>>
      role_iris_[kNameRoles];
  std::size_t role_iris_for_[kNameRoles] = {0, 0, 0};
  absl::flat_hash_map<std::uint32_t, std::string> first_iri_[kNameRoles];
};

// One warning per name that merges predicates or classes of different IRIs, naming them and
// the way to keep them apart.
void note_merged_iris(const RdfFoldState& state, std::vector<std::string>& warnings);

// Whether a node keeps a property of this name for itself, so that a literal of that name
// cannot be stored under it.
bool is_node_own_name(std::string_view name) noexcept;

// The index of a node key, adding the key with an empty record when it is new.
std::uint32_t intern_term(RdfFoldState& state, std::string_view key);

// Folds one statement. A quad's graph name is not passed: every named graph folds into one.
void fold_statement(RdfFoldState& state, const RdfSubject& subject, std::string_view predicate,
                    const RdfObject& object, const RdfLoadOptions& options);

// The value of a literal by its datatype IRI (empty: a plain literal); see fold.cpp for the
// table. Text that does not convert stays a String of the lexical form.
Value literal_value(std::string_view lexical, std::string_view datatype);

}  // namespace tovlex::rdf
