// Per-node upkeep of a node type's equality, range and composite indexes (and its type index)
// when a node is created or one of its properties changes.
//
// Each change made while a write statement runs is also appended to the statement's journal
// (when the backend keeps one), so that a failed statement can take it back. An index that does
// not exist is simply not maintained. Unique indexes belong to the constraint checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/type_prop_key.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// True when any equality, range or composite index names `type`.
bool type_has_indexes(const DirGraph& graph, std::string_view type);

// The property names of the type's equality and range indexes, sorted bytewise, each once.
std::vector<std::string> indexed_property_names(const DirGraph& graph, std::string_view type);

// The index property names that denote `property` (a type's id or title alias and "id" or
// "title" denote the same field).
std::vector<std::string> index_names_for_property(const DirGraph& graph, std::string_view type,
                                                  std::string_view property);

// The node's current value of the field (aliases resolved: id, title, else the stored
// property), or none when it has no such property.
std::optional<Value> node_field_value(const DirGraph& graph, std::string_view type,
                                      std::string_view property, std::uint32_t node);

// Appends the node to its type's node list; true when the type had no list before.
bool add_node_to_type_index(DirGraph& graph, std::string_view type, std::uint32_t node);

// add_node_to_type_index for a node the statement has just created (its journal entry the
// last one), the statement's journal then folded as fold_added_node_entries folds it. A node
// that joins the run of its type's nodes right before it goes straight into the run.
// `list`, when given, keeps the type's list between calls for a caller that adds nodes one after
// another with nothing else changing the type index in between (null at first).
void add_created_node_to_type_index(DirGraph& graph, std::string_view type, std::uint32_t node,
                                    std::vector<std::uint32_t>** list = nullptr);

// Adds a new node to every equality, range and composite index of its type.
void index_new_node(DirGraph& graph, std::string_view type, std::uint32_t node);

// Takes the node out of the equality and range entries of `value` under `key`; a key left
// without nodes leaves the layer.
void unindex_property_value(DirGraph& graph, const TypePropKey& key, const Value& value,
                            std::uint32_t node);

// Puts the node into the equality and range entries of `value` under `key` (when those
// indexes exist).
void index_property_value(DirGraph& graph, const TypePropKey& key, const Value& value,
                          std::uint32_t node);

// Takes a property's old value out of the type's indexes, then re-indexes its composites.
void unindex_node_property(DirGraph& graph, std::string_view type, std::uint32_t node,
                           std::string_view property, const Value& old_value);

// Moves the node from `old_tuple` (its tuple before the change, Null for an absent field) to its
// current tuple in the type's composite index over `properties` (the index's own key), out of
// the index when every value of a tuple is Null. Nothing when the index does not exist.
void move_composite_entry(DirGraph& graph, std::string_view type,
                          const std::vector<std::string>& properties, std::uint32_t node,
                          const std::vector<Value>& old_tuple);
// Moves the node to its current tuple in every composite index of the type that covers the
// property (out of the index when every value of the tuple is Null).
void reindex_node_composites(DirGraph& graph, std::string_view type, std::uint32_t node,
                             std::string_view property);

}  // namespace tovlex::cypher
