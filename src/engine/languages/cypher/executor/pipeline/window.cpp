// row_number(), rank() and dense_rank() over the rows of a RETURN or WITH.
//
// The clause's other items are projected first; then each window item numbers the rows of every
// partition in its OVER order. Rows never move: partitions hold row positions, and the window
// values are set into the rows where they stand.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher::pipeline {
namespace {

constexpr std::size_t kParallelWindowRows = 4096;

struct WindowMember {
  std::string function;
  std::string column;
};

struct WindowGroup {
  const std::vector<Expression>* partition_by = nullptr;
  const std::vector<OrderItem>* order_by = nullptr;
  std::vector<WindowMember> members;
};

// A PARTITION BY or OVER ORDER BY key that cannot be computed for a row fails the statement, as
// the same expression does in RETURN or in the statement's ORDER BY.
Value evaluate_key(const CypherExecutor& exec, const Expression& e, const ResultRow& row) {
  return exec.evaluate_expression(e, row);
}

bool keys_differ(const std::vector<Value>& a, const std::vector<Value>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!(a[i] == b[i])) return true;
  }
  return false;
}

void evaluate_group(const CypherExecutor& exec, const WindowGroup& group,
                    std::vector<ResultRow>& rows) {
  const std::size_t n = rows.size();
  const std::vector<OrderItem>& order_by = *group.order_by;

  std::vector<std::vector<Value>> keys(n);
  for (std::size_t r = 0; r < n; ++r) {
    keys[r].reserve(order_by.size());
    for (const OrderItem& item : order_by)
      keys[r].push_back(evaluate_key(exec, item.expression, rows[r]));
  }

  // Rows share a partition when their PARTITION BY values are equal value by value.
  std::vector<std::vector<std::size_t>> partitions;
  if (group.partition_by->empty()) {
    partitions.emplace_back(n);
    std::iota(partitions.front().begin(), partitions.front().end(), std::size_t{0});
  } else {
    absl::flat_hash_map<std::vector<Value>, std::size_t, ValueListHash> index;
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<Value> key;
      key.reserve(group.partition_by->size());
      for (const Expression& e : *group.partition_by)
        key.push_back(evaluate_key(exec, e, rows[r]));
      auto [it, fresh] = index.try_emplace(std::move(key), partitions.size());
      if (fresh) partitions.emplace_back();
      partitions[it->second].push_back(r);
    }
  }

  // The null placement of an OVER item follows its direction only.
  std::vector<SortFlag> flags;
  for (const OrderItem& item : order_by) flags.push_back(SortFlag{item.ascending, item.ascending});
  for (auto& part : partitions) {
    if (part.size() < 2 || order_by.empty()) continue;
    std::stable_sort(part.begin(), part.end(), [&](std::size_t a, std::size_t b) {
      return compare_order_keys(keys[a], keys[b], flags) < 0;
    });
  }

  for (const WindowMember& member : group.members) {
    for (const auto& part : partitions) {
      if (member.function != "row_number" && member.function != "rank" &&
          member.function != "dense_rank")
        throw EngineError::cypher_execution(
            fmt::format("Unknown window function: {}", member.function));
      std::int64_t value = 0;
      for (std::size_t p = 0; p < part.size(); ++p) {
        const std::size_t r = part[p];
        if (member.function == "row_number") {
          value = static_cast<std::int64_t>(p) + 1;
        } else if (p == 0) {
          value = 1;
        } else if (keys_differ(keys[r], keys[part[p - 1]])) {
          value = member.function == "rank" ? static_cast<std::int64_t>(p) + 1 : value + 1;
        }
        set_named_value(rows[r].projected, member.column, Value::int64(value));
      }
    }
  }
}

}  // namespace

RowSet window_functions(CypherExecutor& exec, const ReturnClause& clause, RowSet rows) {
  const std::vector<std::string> columns = projection_column_names(clause.items);

  std::vector<std::size_t> plain;
  std::vector<Expression> folded;
  std::vector<WindowGroup> groups;
  for (std::size_t i = 0; i < clause.items.size(); ++i) {
    const auto* w = clause.items[i].expression.as<Expression::WindowFunction>();
    if (w == nullptr) {
      plain.push_back(i);
      folded.push_back(fold_constant_expression(exec, clause.items[i].expression));
      continue;
    }
    // Only calls without PARTITION BY and ORDER BY can share one evaluation.
    WindowGroup* group = nullptr;
    if (w->partition_by.empty() && w->order_by.empty()) {
      for (WindowGroup& g : groups) {
        if (g.partition_by->empty() && g.order_by->empty()) group = &g;
      }
    }
    if (group == nullptr) {
      groups.push_back(WindowGroup{&w->partition_by, &w->order_by, {}});
      group = &groups.back();
    }
    group->members.push_back(WindowMember{w->name, columns[i]});
  }

  const CypherExecutor& reader = exec;
  // The OVER clauses may read values projected before this clause (an UNWIND variable that is
  // not an item): they stay behind the items' values until the window values are set, and are
  // dropped afterwards.
  auto project_plain = [&](ResultRow& row) {
    NamedBindings<Value> values;
    values.reserve(clause.items.size() + row.projected.size());
    for (std::size_t k = 0; k < plain.size(); ++k)
      set_named_value(values, columns[plain[k]], reader.evaluate_expression(folded[k], row));
    if (!groups.empty()) {
      const std::size_t own = values.size();
      for (auto& previous : row.projected) {
        bool shadowed = false;
        for (std::size_t k = 0; k < own && !shadowed; ++k) shadowed = values[k].name == previous.name;
        for (const std::string& c : columns) shadowed = shadowed || c == previous.name;
        if (!shadowed) values.push_back(std::move(previous));
      }
    }
    row.projected = std::move(values);
  };
  std::vector<ResultRow>& list = rows.rows;
  if (list.size() >= kParallelWindowRows) {
    parallel::for_each_chunk(list.size(), 0, [&](const parallel::Chunk& chunk) {
      for (std::size_t i = chunk.begin; i < chunk.end && !chunk.stopped(); ++i) {
        if (is_check_position(i)) check_deadline_and_cancel(reader.deadline, reader.cancel_flag());
        project_plain(list[i]);
      }
    });
  } else {
    for (ResultRow& row : list) project_plain(row);
  }

  if (!list.empty()) {
    for (const WindowGroup& group : groups) evaluate_group(reader, group, list);
    if (!groups.empty()) {
      for (ResultRow& row : list) {
        erase_if(row.projected, [&](const NamedBinding<Value>& b) {
          for (const std::string& c : columns) {
            if (c == b.name) return false;
          }
          return true;
        });
      }
    }
  }
  if (clause.distinct) keep_distinct_rows(list, columns);

  RowSet out;
  out.rows = std::move(list);
  out.columns = columns;
  return out;
}

}  // namespace tovlex::cypher::pipeline
