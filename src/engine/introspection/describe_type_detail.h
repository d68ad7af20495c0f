// The `<type>` element of one node type: size and identity aliases, one line per property, an
// example query, its connections by direction, its time-series, spatial, embedding and
// text-index capabilities, its supporting types and two sample nodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/schema/connection_stats.h"
#include "engine/graph/text_index/text_index.h"
#include "engine/introspection/describe_values.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// Per node type: (outgoing, incoming), each (connection type, node type at the other end,
// count).
using ConnectionLists =
    std::map<std::string, std::pair<std::vector<ConnectionCount>, std::vector<ConnectionCount>>,
             std::less<>>;

// Appends the element; never fails. A type the graph lacks gives count="0" and the example
// query without a key. `connection_lists`, when given, replaces the type's own connection
// lookup.
void describe_node_type_detail(std::string& out, const DirGraph& graph, std::string_view type_name,
                               const TypeCapabilities& caps, std::string_view indent,
                               const ConnectionLists* connection_lists,
                               std::optional<std::uint64_t> sample_truncate);

// `{indent}<text_index text_col="..."/>` per text-indexed property of the type, by name.
void describe_text_indexes_xml(std::string& out, std::string_view indent,
                               const TextIndexMap& text_indexes, std::string_view type_name);

// The literal of a value in an example query: numbers as they are, strings quoted with
// backslashes and quotes escaped.
std::string example_query_literal(const Value& value);

}  // namespace tovlex::introspection
