// describe(): the text that tells an AI agent what a graph holds and how to query it, built by
// progressive disclosure over five axes (see DescribeOptions): the node types' detail, or the
// document of the other axes asked for, which then stands in place of the types' detail.
//
// The overview sized to the graph (describe_overview.h), the focused document of named node
// types (describe_type_detail.h), and the axis documents: the type search, the connection
// listing and deep-dive (describe_connection_detail.h) and the Cypher and fluent API references.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/introspection/describe_options.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// Returns the document text. Failures (an unknown reference topic, a view not available) throw
// EngineError::invalid_argument with the complete message; nothing partial is returned.
// `read_only` is the handle's read-only mode, which the state lines of the documents report.
std::string describe(const DirGraph& graph, const DescribeOptions& options, bool read_only);

// What a call that names node types beside another axis is told: the types' detail is left out
// of the document the other axes make. None when nothing is left out. `call` names the entry as
// the user called it ("describe()", "graph_overview").
std::optional<std::string> types_left_out_note(const DescribeOptions& options,
                                               std::string_view call);

// The refusal of a node type the graph does not have: the user types (the engine's own two left
// out) listed, or counted with a type-search hint when there are more than 100.
std::string missing_type_message(const DirGraph& graph, std::string_view name,
                                 DescribeSurface surface);

}  // namespace tovlex::introspection
