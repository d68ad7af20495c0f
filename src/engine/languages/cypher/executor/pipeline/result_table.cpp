#include "engine/languages/cypher/executor/pipeline/result_table.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/alloc.h"
#include "engine/util/deadline.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher::pipeline {
namespace {

// From this many rows the cells are built in a parallel region.
constexpr std::size_t kParallelTableRows = 4096;
// A table of at least this many rows is made a block of this many rows at a time.
constexpr std::size_t kReleasedTableRows = std::size_t{1} << 20;

// A column that the row holds no projected value for (the yield columns of a CALL that is the
// whole statement) shows the variable's value, a node or relationship as RETURN would show it.
std::vector<Value> cells_of_projected_row(const CypherExecutor& exec, ResultRow& row,
                                          const std::vector<std::string>& columns) {
  std::vector<Value> cells;
  cells.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    auto& projected = row.projected;
    auto it = std::find_if(projected.begin(), projected.end(),
                           [&](const NamedBinding<Value>& b) { return b.name == name; });
    if (it == projected.end()) {
      const bool repeated = std::find(columns.begin(), columns.begin() + i, name) !=
                            columns.begin() + i;
      cells.push_back(repeated ? Value::null() : variable_value(exec, name, row));
      continue;
    }
    cells.push_back(std::move(it->value));
    projected.erase(it);
  }
  return cells;
}

// The title of node `index` as the table shows a bare node variable; Null when it no longer
// resolves or has none.
Value node_title(const DirGraph& graph, std::uint32_t index) {
  PinGuard pin = graph.backend.pin_reads();
  std::optional<NodeView> view = graph.backend.node_view(index);
  return view ? view->title() : Value::null();
}

QueryResult table_without_columns(const CypherExecutor& exec, RowSet rows) {
  QueryResult result;
  if (rows.rows.empty()) return result;
  const ResultRow& first = rows.rows.front();
  std::vector<std::string> columns;
  for (const auto& b : first.nodes) columns.push_back(b.name);
  for (const auto& b : first.edges) columns.push_back(b.name);
  for (const auto& b : first.projected) columns.push_back(b.name);
  std::stable_sort(columns.begin(), columns.end());

  result.rows.reserve(rows.rows.size());
  for (const ResultRow& row : rows.rows) {
    std::vector<Value> cells;
    cells.reserve(columns.size());
    for (const std::string& name : columns) {
      if (const Value* v = row.projected_value(name)) {
        cells.push_back(*v);
      } else if (std::optional<std::uint32_t> node = row.node_binding(name)) {
        cells.push_back(node_title(exec.graph(), *node));
      } else {
        cells.push_back(Value::null());
      }
    }
    result.rows.push_back(std::move(cells));
  }
  result.columns = std::move(columns);
  return result;
}

}  // namespace

QueryResult build_result_table(CypherExecutor& exec, RowSet rows) {
  if (rows.columns.empty() && !rows.lazy_items) return table_without_columns(exec, std::move(rows));

  QueryResult result;
  if (rows.lazy_items) {
    const DirGraph& g = exec.graph();
    LazyResultTable lazy;
    lazy.rows = std::move(rows.rows);
    lazy.items = std::move(*rows.lazy_items);
    lazy.graph_id = g.instance_id;
    lazy.snapshot_version = g.change_counter;
    lazy.parallel = exec.parallel;
    result.columns = std::move(rows.columns);
    result.lazy = std::move(lazy);
    return result;
  }

  std::vector<ResultRow>& list = rows.rows;
  const std::vector<std::string>& columns = rows.columns;
  if (list.size() >= kParallelTableRows) {
    const CypherExecutor& reader = exec;
    result.rows.resize(list.size());
    // Rows are let go as their cells are made; between blocks of a large table the allocator
    // hands back what they held, so the rows and the table they become are not held twice.
    const std::size_t block = list.size() >= kReleasedTableRows ? kReleasedTableRows : list.size();
    for (std::size_t begin = 0; begin < list.size(); begin += block) {
      const std::size_t end = std::min(list.size(), begin + block);
      parallel::for_each_chunk(end - begin, 0, [&](const parallel::Chunk& chunk) {
        for (std::size_t i = begin + chunk.begin; i < begin + chunk.end && !chunk.stopped(); ++i) {
          if (is_check_position(i)) check_deadline_and_cancel(reader.deadline, reader.cancel_flag());
          result.rows[i] = cells_of_projected_row(reader, list[i], columns);
          list[i] = ResultRow();
        }
      });
      if (block == kReleasedTableRows) trim_memory();
    }
  } else {
    result.rows.reserve(list.size());
    for (ResultRow& row : list) result.rows.push_back(cells_of_projected_row(exec, row, columns));
  }
  result.columns = std::move(rows.columns);
  return result;
}

}  // namespace tovlex::cypher::pipeline
