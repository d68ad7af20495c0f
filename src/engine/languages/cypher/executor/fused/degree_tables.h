// Per-node relationship counts of a type, read from the graph's per-type tables, and the test
// that lets a grouping by a node's id stand for a grouping by the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/id_map.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

// A table is read only when the nodes asked about are not far fewer than the relationships it
// has to read: from this many relationships per node asked about, each node is walked instead.
inline constexpr std::uint64_t kDegreeTableRatio = 100;

// The relationships of some types at each node, on one side of them, as the graph's cached
// per-type tables hold them (the tables stay valid while this lives).
struct DegreeTables {
  std::vector<SharedPeerTable> tables;

  std::int64_t at(std::uint32_t node) const;
};

// COUNT { (n)<-[:T]-() } of the scan variable `variable` (either direction, the node on either
// side, one type or several): nothing is asked of the relationship or of the far node, so the
// count is n's number of relationships of those types on that side. The tables that answer it
// when `candidates` nodes are asked about, enough of the graph for them to pay; none when the
// expression is of another form, a work budget is set (the plain road charges every match) or
// the graph keeps no such table.
std::optional<DegreeTables> count_subquery_degree_tables(const CypherExecutor& exec,
                                                         const Expression& e,
                                                         std::string_view variable,
                                                         std::uint64_t candidates);

// Whether `key` reads the id of the node `group` binds and no two nodes of its type share an id
// (every node of the type holds one, all integers, none repeated): grouping by the key then
// groups by the node.
// The type's id map then (its dense part holds every id); null otherwise.
Arc<IdMap> key_reads_unique_id(const DirGraph& graph, const Expression& key, const NodePattern& group);

}  // namespace tovlex::cypher
