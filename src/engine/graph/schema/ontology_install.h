// Checking a parsed ontology as a whole, putting it on a graph, and taking it off again.
//
// A store is never changed once a graph holds it: installing and clearing replace the graph's
// pointer, so readers of an older snapshot keep the store they had. Both hand the declaration to
// the change recorder, so the write-ahead log and change capture see it like any other change.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/formats/records/ontology_records.h"

namespace tovlex {

class DirGraph;

namespace ontology {

// At most this many classes: the ontology is a schema-level vocabulary, not a taxonomy of data.
inline constexpr std::size_t kMaxOntologyClasses = 512;

// The first rule the store breaks across its declarations (class limit, is_a targets, cycles,
// relationship endpoints, exemptions, cardinality bounds), or none.
std::optional<std::string> validate(const OntologyStore& store);

// Validates the store and checks its classes against the graph's node types; on success
// records it, puts it on the graph and rebuilds the supertype closure, returning one warning per
// concrete class without a node type. A refusal leaves the graph as it was. Managed labels stay
// as they are. The graph must be writable.
std::variant<std::vector<std::string>, std::string> install_declaration(DirGraph& graph,
                                                                        OntologyStore store);

// Withdraws every managed label, then puts the empty store (version 0) on the graph and records
// it. Never fails. The graph must be writable.
void clear(DirGraph& graph);

}  // namespace ontology

}  // namespace tovlex
