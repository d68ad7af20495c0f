// The node-type side of a node load: the refusals made before anything is looked at (the write
// prologue), the conflict-mode parser, the declaration of the type's column kinds and key fields
// from the input, and the registration of its property keys with the provenance stamps every
// written row receives.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/interned_key.h"
#include "engine/mutation/mutation_batch.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// A frame column written as a property: its name, its key and its position in the frame.
struct PropertyColumn {
  std::string name;
  InternedKey key;
  std::size_t column = 0;
};

// absent -> Update; "update", "replace", "skip", "preserve", "sum" (exact, case-sensitive);
// anything else -> "Unknown conflict handling mode: '{}'. Valid options: ...".
std::variant<ConflictHandling, std::string> parse_conflict_handling(
    std::optional<std::string_view> text);

// Interns every name the load will write, refuses an abstract ontology class ("add_nodes: {}")
// and a change of the key fields of a type that already has nodes ("title" included, unless
// `titles_given`: the title column then holds the titles themselves). Nothing is written to a
// node.
std::optional<std::string> node_write_prologue(DirGraph& graph, const DataFrame& frame,
                                               std::string_view node_type,
                                               std::string_view id_field,
                                               std::optional<std::string_view> title_field,
                                               bool titles_given);

// The title field a type that has nodes was loaded with, when it is not "title"; none for a
// type without nodes or titled by "title" or its ids.
std::optional<std::string> declared_title_field(const DirGraph& graph,
                                                std::string_view node_type);

// Records the frame's column kinds for the type (a kind that differs from the recorded one is
// replaced, with a "Type mismatch for property ..." warning appended to `warnings`), sets the
// type's id and title field aliases when they are not the default spellings (a title given as
// "title" clears the title alias), and records the declaration for change capture (a cleared
// alias as an empty name).
void declare_node_type(DirGraph& graph, std::string_view node_type, const DataFrame& frame,
                       std::string_view id_field, std::string_view title_field, bool title_given,
                       std::vector<std::string>& warnings);

// Every frame column except the id and title columns, in frame order.
std::vector<PropertyColumn> node_property_columns(const DataFrame& frame,
                                                  std::string_view id_field,
                                                  std::string_view title_field);

// Registers the property keys (and, for an auto-timestamped type, the provenance keys) with the
// type, and returns the provenance pairs to stamp on every row (empty unless the type's schema
// asks for timestamps).
std::vector<KeyValue> register_node_property_keys(DirGraph& graph, std::string_view node_type,
                                                  std::span<const PropertyColumn> columns);

}  // namespace bulk

}  // namespace tovlex
