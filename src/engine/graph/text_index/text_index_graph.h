// The text indexes of a graph: builds, the freshness marks writers call, refreshes, lookups,
// listings and drops.
//
// A build reads the text of every entity of one type into a fresh InvertedIndex and registers
// it. Writers never touch postings: each mutation calls one of the four marks, which record the
// entity's slot in the delta of every index of its type. A refresh (explicit, or by a reader
// before it scores) takes the marked slots and the slots appended since the index last looked,
// and folds them in by per-document updates, a batched merge or a full rebuild, whichever the
// number of relevant changes calls for.
//
// Text of an entity: a String is its text; a List of Strings and Nulls joins the Strings with
// single spaces (Nulls passed over; no String at all gives the empty text, a document of length
// 0); anything else gives no text. A node's "title" and "id" are its built-ins; a missing
// "node_type", "label" or "type" reads the type name and a missing "name" the title.
// Relationships read their own property only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/text_index/text_index.h"
#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

struct TextIndexBuildStatus {
  std::uint64_t indexed = 0;  // documents of the new index
  std::uint64_t skipped = 0;  // entities of the type without text
  std::uint64_t terms = 0;    // live terms of the new index
  bool operator==(const TextIndexBuildStatus&) const = default;
};

// A build's status, or the message of its refusal (nothing was registered then).
struct TextIndexBuildOutcome {
  std::optional<TextIndexBuildStatus> status;
  std::string failure;
};

// ---- the text of an entity ----
// The joined text of a list, or none when an element is neither a String nor Null.
std::optional<std::string> join_list_text(const ValueList& list);
// The text a value gives, or none.
std::optional<std::string> value_text(const Value& value);
// The text of node `slot` for `resolved_property` (key: its interned key); none without text.
std::optional<std::string> node_text(const DirGraph& graph, std::uint32_t slot,
                                     std::string_view type_name,
                                     std::string_view resolved_property, InternedKey key);
// The text of relationship `slot` when it is a live relationship of `type_key`; none otherwise.
std::optional<std::string> relationship_property_text(const DirGraph& graph, std::uint32_t slot,
                                                      InternedKey type_key,
                                                      InternedKey property_key);

// ---- slot bounds ----
std::uint32_t node_text_slot_bound(const DirGraph& graph);
std::uint32_t relationship_text_slot_bound(const DirGraph& graph);

// ---- builds (the graph is writable and held exclusively) ----
TextIndexBuildOutcome build_node_text_index(DirGraph& graph, std::string_view type,
                                            std::string_view property,
                                            std::optional<std::uint64_t> auto_refresh_limit);
TextIndexBuildOutcome build_relationship_text_index(
    DirGraph& graph, std::string_view type, std::string_view property,
    std::optional<std::uint64_t> auto_refresh_limit);

// A build and a drop hand the capture wrapper the index as they left it (built with its
// auto-refresh limit, or gone), so a durable graph logs them.

// Recovery: the index of (type, property) built again over the graph's entities with the
// logged limit, even when no entity carries text now; none: dropped.
void restore_text_index(DirGraph& graph, bool relationship, std::string_view type,
                        std::string_view property, std::optional<std::uint64_t> built_with_limit);

// ---- freshness marks (never fail) ----
// A node was created at `slot`.
void text_index_delta_for_type(DirGraph& graph, std::uint32_t slot, std::string_view type_name);
// Properties of a node were written or removed (none: any of its properties), or the node is
// being deleted.
void invalidate_text_index_property(DirGraph& graph, std::uint32_t slot,
                                    std::string_view type_name,
                                    std::optional<std::string_view> property);
// A relationship was created at `slot`.
void text_index_delta_for_relationship(DirGraph& graph, std::uint32_t slot);
// Properties of a relationship were written or removed (none: any), or it is being deleted.
// `type_key` names its type when the relationship may already be gone from the storage.
void text_index_delta_for_relationship_property(DirGraph& graph, std::uint32_t slot,
                                                std::optional<std::string_view> property,
                                                std::optional<InternedKey> type_key = {});

// ---- freshness and refresh ----
// Outstanding documents of an index: marked slots plus slots appended since it last looked.
std::uint64_t text_index_pending(const TextIndex& index, const DirGraph& graph,
                                 bool relationship);
// Folds the outstanding slots in; the number of slots processed, 0 when nothing was done or
// the graph is read-only.
std::uint64_t refresh_node_text_index(TextIndex& index, const DirGraph& graph,
                                      std::string_view type_name, bool read_only = false);
std::uint64_t refresh_relationship_text_index(TextIndex& index, const DirGraph& graph,
                                              std::string_view type_name,
                                              bool read_only = false);
// The refresh of the node index on (type, property); none when there is none.
std::optional<std::uint64_t> refresh_node_text_index_by_key(const DirGraph& graph,
                                                            std::string_view type,
                                                            std::string_view property,
                                                            bool read_only = false);
std::optional<std::uint64_t> refresh_relationship_text_index_by_key(const DirGraph& graph,
                                                                    std::string_view type,
                                                                    std::string_view property,
                                                                    bool read_only = false);

// ---- registry ----
TextIndex* find_node_text_index(const DirGraph& graph, std::string_view type,
                                std::string_view property);
TextIndex* find_relationship_text_index(const DirGraph& graph, std::string_view type,
                                        std::string_view property);
bool has_text_index(const DirGraph& graph, std::string_view type, std::string_view property);
std::vector<TextIndexEntry> node_text_index_entries(const DirGraph& graph);
std::vector<TextIndexEntry> relationship_text_index_entries(const DirGraph& graph);
// Removes the index of the key; whether one existed.
bool drop_text_index(DirGraph& graph, std::string_view type, std::string_view property);
bool drop_relationship_text_index(DirGraph& graph, std::string_view type,
                                  std::string_view property);

}  // namespace tovlex
