// The guard every KnowledgeGraph method that changes the graph passes before it writes anything.
//
// Cypher writes, the loaders, extend, update, labels, time series and the other mutating methods
// all refuse a read-only handle with the text a Cypher write gets, and all hold to a locked
// schema the way a Cypher CREATE or SET does, with the same "Schema violation: " texts. The
// read-only test and the derived-handle guard are `guard_write` (declared in knowledge_graph.h,
// defined here); what a locked schema accepts depends on what the method writes, so each method
// hands its new nodes, property values and relationships to the `guard_locked_*` checks below,
// which do nothing while the schema is unlocked.
#pragma once

#include <optional>
#include <string_view>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

// The rows of a node load of `type`: a row whose id the type does not hold yet is judged as a
// new node of a CREATE, any other row's cells as the properties a SET writes (unless
// `stored_rows_written` is false: a load that skips stored nodes leaves them as they are). The
// id and title columns are the node's identity and are not judged as properties.
void guard_locked_node_rows(const DirGraph& graph, std::string_view type, const DataFrame& frame,
                            std::string_view id_field, std::optional<std::string_view> title_field,
                            bool stored_rows_written = true);

// One property value written on an existing node of `type`.
void guard_locked_property(const DirGraph& graph, std::string_view type, std::string_view name,
                           const Value& value);

// New relationships of `connection_type` from nodes of `source_type` to nodes of `target_type`.
void guard_locked_relationship(const DirGraph& graph, std::string_view connection_type,
                               std::string_view source_type, std::string_view target_type);

// Every node and relationship of `source` as extend would merge it into `target` (nodes
// `target` already holds only when `stored_rows_written`).
void guard_locked_merge(const DirGraph& target, const DirGraph& source,
                        bool stored_rows_written = true);

// For methods whose new names are worked out deep inside the write (add_properties,
// create_relationships): the catalogue `after` a write on a copy against the one `before` it. A
// node type, a property or a relationship type or endpoint pair that was not there before is
// refused with the text the matching CREATE or SET gets on `before`; the caller then puts
// `before` back, so nothing of the write stays.
void guard_locked_catalogue(const DirGraph& before, const DirGraph& after);

}  // namespace tovlex::py
