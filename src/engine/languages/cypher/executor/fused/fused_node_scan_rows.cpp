#include "engine/languages/cypher/executor/fused/fused_node_scan_rows.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/huge_pages.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {
namespace {

// From this many nodes the rows are built in chunks on the query pool.
constexpr std::size_t kParallelRowsFrom = 4096;

const NodePattern* plain_labelled_node(const MatchClause& clause) {
  if (clause.patterns.size() != 1 || clause.patterns[0].elements.size() != 1) return nullptr;
  if (!clause.path_assignments.empty() || clause.limit_hint || clause.distinct_node_hint ||
      clause.distinct_limit_hint || clause.where_clause || !clause.node_anchors.empty())
    return nullptr;
  // Property conditions are the scan's own: its candidates are the nodes that meet them, as
  // the matcher takes them for its first node.
  const NodePattern* node = clause.patterns[0].elements[0].node();
  if (node == nullptr || !node->variable || !node->node_type || !node->extra_labels.empty() ||
      node->alt_labels || !node->label_params.empty())
    return nullptr;
  return node;
}

}  // namespace

bool fused_node_scan_rows_apply(const CypherExecutor& exec, const MatchClause& clause) {
  if (exec.budget && exec.budget->max_work_units) return false;
  return plain_labelled_node(clause) != nullptr;
}

std::optional<RowSet> execute_fused_node_scan_rows(CypherExecutor& exec, const MatchClause& clause) {
  if (!fused_node_scan_rows_apply(exec, clause)) return std::nullopt;
  const NodePattern& pattern = *plain_labelled_node(clause);
  const std::vector<std::uint32_t> nodes = fused_node_candidates(exec, pattern);
  // Past the ceiling the matcher's own failure is the answer.
  if (nodes.size() > kRowSafetyCeiling) return std::nullopt;

  RowSet out;
  // A million rows are about a hundred megabytes of fresh memory: advised for huge pages and
  // faulted in from the pool before they are written.
  out.rows.reserve(nodes.size());
  prepare_growth_for_fill(out.rows);
  out.rows.resize(nodes.size());
  const std::string& name = *pattern.variable;
  const CypherExecutor& reader = exec;
  auto fill = [&](std::size_t begin, std::size_t end, const parallel::Chunk* chunk) {
    for (std::size_t i = begin; i < end; ++i) {
      if (chunk != nullptr && chunk->stopped()) return;
      if (is_check_position(i)) check_deadline_and_cancel(reader.deadline, reader.cancel_flag());
      ResultRow& row = out.rows[i];
      row.nodes.reserve(1);
      row.nodes.push_back(NamedBinding<std::uint32_t>{name, nodes[i]});
    }
  };
  if (nodes.size() >= kParallelRowsFrom && exec.parallel) {
    parallel::for_each_chunk(nodes.size(), 0, [&](const parallel::Chunk& chunk) {
      fill(chunk.begin, chunk.end, &chunk);
    });
  } else {
    fill(0, nodes.size(), nullptr);
  }
  return out;
}

}  // namespace tovlex::cypher
