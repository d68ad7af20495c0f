// The texts people and agents read about a selection and a graph: the summary of a selection's
// levels, the schema listing, the plan of a fluent chain, and the node blocks and compact lines
// of to_str and show. All of them only read; a node that no longer resolves is described as
// such ("?", no parent line, no type part), never raised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/selection/selection.h"

namespace tovlex {

class DirGraph;

// What explain() returns for a chain that recorded no step.
inline constexpr std::string_view kNoPlanText =
    "No query operations recorded \xE2\x80\x94 explain() reports the fluent chain it is called "
    "on: graph.select(...).where(...).explain(). For Cypher, prefix the query with EXPLAIN or "
    "PROFILE.";

// Every level with its operations and groups:
//   Selection State:
//
//   Level 0:
//       Operations:
//           Sort: name ↑
//       Selections:
//           Root Selection
//               Children: 7 (Person), e.g. [3, 8, 12, 20, 21, ...]
// Groups are listed root first, then by parent index.
std::string selection_summary(const DirGraph& graph, const CurrentSelection& selection);

// The node and connection types the type metadata records, names in byte order, each with its
// property types; "  No schema metadata found." when there are none.
std::string schema_text(const DirGraph& graph);

// The plan steps as "SELECT Person (500 nodes) -> WHERE (42 nodes)", or kNoPlanText.
std::string explain_text(const CurrentSelection& selection);

// A text longer than 80 bytes as its head, " ... " and its tail, each the longest run of whole
// characters within 37 bytes; a shorter one whole.
std::string shorten_long_text(std::string_view text);

// One block per node of the current level (at most `limit`): "[Type] title (id: id)" and
// "  name: value" per property in name order, values in their collection form.
std::string selection_to_str(const DirGraph& graph, const CurrentSelection& selection,
                             std::uint64_t limit);

// The compact text of one node: Type(value, value) over `columns` (the type's id and title
// aliases understood), missing and Null values left out; "?" for a node that does not resolve.
std::string show_node_text(const DirGraph& graph, const std::vector<std::string>& columns,
                           std::uint32_t node);

// One compact line per node of a single-level selection, or, after a traversal, one line per
// chain from a root node to the last level ("A(1) -> B(2)"), at most `limit` lines.
std::string selection_show(const DirGraph& graph, const CurrentSelection& selection,
                           const std::vector<std::string>& columns, std::uint64_t limit);

}  // namespace tovlex
