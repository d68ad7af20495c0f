#include "engine/languages/cypher/executor/pipeline/projection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/built_items.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/deadline.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher::pipeline {
namespace {

constexpr std::string_view kProjectionLabel = "projection";

bool is_bare_star(const ReturnItem& item) {
  return !item.alias && item.expression.is<Expression::Star>();
}

std::string column_name(const ReturnItem& item) {
  return item.alias ? *item.alias : expression_to_text(item.expression);
}

}  // namespace

std::vector<std::string> projection_column_names(const std::vector<ReturnItem>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(column_name(item));
  return names;
}

std::optional<std::vector<ReturnItem>> expand_star_items(const std::vector<ReturnItem>& items,
                                                         const ResultRow& first) {
  if (std::none_of(items.begin(), items.end(), is_bare_star)) return std::nullopt;
  std::vector<std::string> explicit_names;
  for (const ReturnItem& item : items) {
    if (!is_bare_star(item)) explicit_names.push_back(column_name(item));
  }

  auto visible = [&] {
    std::vector<std::string_view> names;
    for (const auto& b : first.projected) names.push_back(b.name);
    for (const auto& b : first.nodes) names.push_back(b.name);
    for (const auto& b : first.edges) names.push_back(b.name);
    for (const auto& b : first.paths) names.push_back(b.name);
    return names;
  }();

  std::vector<ReturnItem> out;
  std::vector<std::string_view> added;
  auto contains = [](const auto& list, std::string_view name) {
    for (const auto& n : list) {
      if (n == name) return true;
    }
    return false;
  };
  for (const ReturnItem& item : items) {
    if (!is_bare_star(item)) {
      out.push_back(item);
      continue;
    }
    for (std::string_view name : visible) {
      // Internal variables of rewritten plans are never shown.
      if (name.size() >= 2 && name.substr(0, 2) == "__") continue;
      if (contains(explicit_names, name) || contains(added, name)) continue;
      added.push_back(name);
      out.push_back(ReturnItem{Expression::Variable{std::string(name)}, std::string(name)});
    }
  }
  return out;
}

namespace {

std::vector<BindingName> binding_names(const std::vector<std::string>& names) {
  return std::vector<BindingName>(names.begin(), names.end());
}

// Replaces the projected values of `row` by `item_values` under `names`, then carries the row's
// previous value of every `carry` name the items did not produce (see project_row).
// With `in_place`, a row whose old list has room for the new values keeps its block even where
// it is larger: a DISTINCT projects its kept rows while its set of keys grows, and a block made
// per row there would add to that peak.
void set_projected_values(std::vector<Value>&& item_values, const std::vector<BindingName>& names,
                          const std::vector<std::string>* carry, ResultRow& row,
                          bool in_place = false) {
  // Nothing carried and a list of the same length: the new values take the old list's block.
  const std::size_t room = row.projected.capacity();
  if ((carry == nullptr || carry->empty()) &&
      (room == item_values.size() || (in_place && room > item_values.size()))) {
    row.projected.clear();
    for (std::size_t i = 0; i < item_values.size(); ++i)
      set_named_value(row.projected, names[i], std::move(item_values[i]));
    return;
  }
  NamedBindings<Value> values;
  values.reserve(item_values.size() + (carry ? carry->size() : 0));
  for (std::size_t i = 0; i < item_values.size(); ++i)
    set_named_value(values, names[i], std::move(item_values[i]));
  if (carry != nullptr) {
    for (const std::string& name : *carry) {
      bool present = false;
      for (const auto& entry : values) {
        if (entry.name == name) {
          present = true;
          break;
        }
      }
      if (present) continue;
      if (const Value* previous = row.projected_value(name))
        values.push_back(NamedBinding<Value>{name, *previous});
    }
  }
  row.projected = std::move(values);
}

// The values of one projected row. What they hold that no other copy shares (a text built for
// this row) is charged to `kept` as the row is made: the rows a step keeps are all held at once.
std::vector<Value> item_values(const std::vector<Expression>& folded, const CypherExecutor& exec,
                               const ResultRow& row, KeptItems* kept,
                               std::vector<std::optional<ColumnReadExpression>>* compiled) {
  std::vector<Value> values;
  values.reserve(folded.size());
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    std::optional<ColumnReadExpression>* read = compiled != nullptr ? &(*compiled)[i] : nullptr;
    values.push_back(read != nullptr && *read ? (*read)->evaluate(exec, row)
                                              : exec.evaluate_expression(folded[i], row));
    if (kept != nullptr) held += held_by_this_copy(values.back());
  }
  if (held != 0) kept->charge(budget_of(exec), held, kProjectionLabel);
  return values;
}

}  // namespace

void project_row(const std::vector<Expression>& folded, const std::vector<BindingName>& names,
                 const std::vector<std::string>* carry, const CypherExecutor& exec,
                 ResultRow& row, KeptItems* kept,
                 std::vector<std::optional<ColumnReadExpression>>* compiled) {
  set_projected_values(item_values(folded, exec, row, kept, compiled), names, carry, row);
}

std::vector<std::optional<ColumnReadExpression>> compiled_reads(const std::vector<Expression>& folded) {
  std::vector<std::optional<ColumnReadExpression>> out;
  out.reserve(folded.size());
  for (const Expression& e : folded) out.push_back(ColumnReadExpression::compile(e));
  return out;
}

void project_distinct_rows(const std::vector<Expression>& folded,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>* carry, const CypherExecutor& exec,
                           std::vector<ResultRow>& rows) {
  // A column named twice holds the later item's value: the key reads that item at both places.
  std::vector<std::size_t> column_item(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    column_item[i] = i;
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[j] == names[i]) column_item[i] = j;
    }
  }
  // The projected values of a kept row begin with its columns' names, each once, in the order
  // they are first named: column c's value is the entry at column_entry[c].
  std::vector<std::size_t> column_entry(names.size());
  {
    std::vector<std::string_view> firsts;
    for (std::size_t c = 0; c < names.size(); ++c) {
      const auto at = std::find(firsts.begin(), firsts.end(), std::string_view(names[c]));
      column_entry[c] = static_cast<std::size_t>(at - firsts.begin());
      if (at == firsts.end()) firsts.push_back(names[c]);
    }
  }
  const std::size_t n = rows.size();
  const std::size_t width = folded.size();
  TOVLEX_CHECK(n < std::numeric_limits<std::uint32_t>::max(), "too many rows for DISTINCT");
  const std::vector<BindingName> bound_names = binding_names(names);
  // The rows' item values are made a block of rows at a time (in parallel where the block is
  // large), and each row's key is looked up while its values sit in the block. A row that is
  // kept is projected at once, and the set of keys seen holds kept rows' positions, their keys
  // read from their projected values: each key is held once, by its row.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  constexpr std::uint32_t kCandidate = std::numeric_limits<std::uint32_t>::max();
  std::vector<Value> block(std::min(n, kBlock) * width);
  std::size_t candidate = 0;
  auto key_value = [&](std::uint32_t i, std::size_t c) -> const Value& {
    if (i == kCandidate) return block[candidate * width + column_item[c]];
    return rows[i].projected[column_entry[c]].value;
  };
  const std::size_t columns = column_item.size();
  struct KeyHash {
    const decltype(key_value)* key;
    std::size_t columns;
    std::size_t operator()(std::uint32_t i) const noexcept {
      FxHasher h;
      for (std::size_t c = 0; c < columns; ++c) (*key)(i, c).hash_fx(h);
      return static_cast<std::size_t>(h.finish());
    }
  };
  struct KeyEq {
    const decltype(key_value)* key;
    std::size_t columns;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept {
      for (std::size_t c = 0; c < columns; ++c) {
        if (!((*key)(a, c) == (*key)(b, c))) return false;
      }
      return true;
    }
  };
  absl::flat_hash_set<std::uint32_t, KeyHash, KeyEq> seen(0, KeyHash{&key_value, columns},
                                                          KeyEq{&key_value, columns});
  KeptItems held;
  std::size_t kept = 0;
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t end = std::min(n, begin + kBlock);
    // Each value is made in its place in the block: no list per row.
    auto fill = [&](std::size_t i) {
      Value* slot = block.data() + (i - begin) * width;
      std::uint64_t own = 0;
      for (std::size_t k = 0; k < width; ++k) {
        slot[k] = exec.evaluate_expression(folded[k], rows[i]);
        own += held_by_this_copy(slot[k]);
      }
      if (own != 0) held.charge(budget_of(exec), own, kProjectionLabel);
    };
    if (end - begin >= kParallelProjectionRows) {
      parallel::for_each_chunk(end - begin, 0, [&](const parallel::Chunk& chunk) {
        for (std::size_t i = begin + chunk.begin; i < begin + chunk.end && !chunk.stopped(); ++i) {
          if (is_check_position(i)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
          fill(i);
        }
      });
    } else {
      for (std::size_t i = begin; i < end; ++i) fill(i);
    }
    for (std::size_t i = begin; i < end; ++i) {
      candidate = i - begin;
      if (seen.contains(kCandidate)) continue;
      if (kept != i) rows[kept] = std::move(rows[i]);
      const auto first = block.begin() + static_cast<std::ptrdiff_t>(candidate * width);
      std::vector<Value> row_values(std::make_move_iterator(first),
                                    std::make_move_iterator(first + static_cast<std::ptrdiff_t>(width)));
      set_projected_values(std::move(row_values), bound_names, carry, rows[kept], true);
      seen.insert(static_cast<std::uint32_t>(kept));
      ++kept;
    }
  }
  rows.resize(kept);
}

bool gains_from_parallel_projection(std::size_t rows) {
  return rows >= kParallelProjectionRows && parallel::pool_size() > 1;
}

std::optional<std::vector<const std::string*>> bare_variable_names(const std::vector<ReturnItem>& items) {
  if (items.empty()) return std::nullopt;
  std::vector<const std::string*> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) {
    const auto* var = item.expression.as<Expression::Variable>();
    if (var == nullptr) return std::nullopt;
    names.push_back(&var->name);
  }
  return names;
}

void drop_rows_of_repeated_nodes(std::vector<ResultRow>& rows, const std::vector<ReturnItem>& items) {
  // No node has this index: it marks the key entry after it as a relationship's.
  constexpr std::uint32_t kRelationshipMark = 0xFFFFFFFFu;
  const std::optional<std::vector<const std::string*>> bare = bare_variable_names(items);
  if (!bare) return;
  const std::vector<const std::string*>& names = *bare;
  absl::flat_hash_set<std::vector<std::uint32_t>> seen;
  std::vector<std::uint32_t> key;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    // Each node by its index, each relationship by a mark and its index.
    std::size_t keyed = 0;
    for (const std::string* name : names) {
      if (rows[i].projected_value(*name) != nullptr) break;
      if (const std::optional<std::uint32_t> node = rows[i].node_binding(*name)) {
        key.push_back(*node);
      } else if (const EdgeBinding* edge = rows[i].edge_binding(*name)) {
        key.push_back(kRelationshipMark);
        key.push_back(edge->edge);
      } else {
        break;
      }
      ++keyed;
    }
    // A row not keyed by entities alone is left to the DISTINCT over values.
    if (keyed == names.size() && !seen.insert(key).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

void keep_distinct_rows(std::vector<ResultRow>& rows, const std::vector<std::string>& columns) {
  absl::flat_hash_set<std::vector<Value>, ValueListHash> seen;
  seen.reserve(rows.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<Value> key;
    key.reserve(columns.size());
    for (const std::string& c : columns) {
      const Value* v = rows[i].projected_value(c);
      key.push_back(v ? *v : Value::null());
    }
    if (!seen.insert(std::move(key)).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

}  // namespace tovlex::cypher::pipeline

namespace tovlex::cypher {

RowSet execute_projection(CypherExecutor& exec, const ReturnClause& clause, RowSet rows,
                          const std::vector<std::string>* carry) {
  // `*` takes its names from the first row; over no rows it stays a single column "*".
  std::optional<ReturnClause> expanded;
  if (!rows.rows.empty()) {
    if (auto items = pipeline::expand_star_items(clause.items, rows.rows.front())) {
      expanded.emplace(clause);
      expanded->items = std::move(*items);
    }
  }
  const ReturnClause& c = expanded ? *expanded : clause;

  RowSet out;
  bool windowed = false;
  for (const ReturnItem& item : c.items) windowed |= item.expression.is<Expression::WindowFunction>();
  bool aggregates = false;
  if (!windowed) {
    for (const ReturnItem& item : c.items)
      aggregates = aggregates || executor::expression_contains_aggregate(item.expression);
  }

  if (windowed) {
    out = pipeline::window_functions(exec, c, std::move(rows));
  } else if (aggregates) {
    out = execute_materialized_aggregation(exec, c, std::move(rows), carry);
  } else {
    std::vector<std::string> names = pipeline::projection_column_names(c.items);
    if (c.lazy_eligible && !c.distinct && !c.having) {
      // The output values are derived only when the result rows are read.
      rows.columns = std::move(names);
      rows.lazy_items = c.items;
      return rows;
    }
    std::vector<Expression> folded;
    folded.reserve(c.items.size());
    for (const ReturnItem& item : c.items)
      folded.push_back(fold_constant_expression(exec, item.expression));

    std::vector<ResultRow>& list = rows.rows;
    if (c.distinct) pipeline::drop_rows_of_repeated_nodes(list, c.items);
    const CypherExecutor& reader = exec;
    KeptItems kept;
    // The columns' names made once: each row's values are put under them without a lookup.
    const std::vector<BindingName> bound_names = pipeline::binding_names(names);
    if (c.distinct) {
      // Only the first row of each distinct list of values is projected.
      pipeline::project_distinct_rows(folded, names, carry, reader, list);
    } else if (list.size() >= pipeline::kParallelProjectionRows) {
      parallel::for_each_chunk(list.size(), 0, [&](const parallel::Chunk& chunk) {
        // The compiled reads remember their last column: one set per chunk.
        std::vector<std::optional<ColumnReadExpression>> compiled = pipeline::compiled_reads(folded);
        for (std::size_t i = chunk.begin; i < chunk.end && !chunk.stopped(); ++i) {
          if (is_check_position(i)) check_deadline_and_cancel(reader.deadline, reader.cancel_flag());
          pipeline::project_row(folded, bound_names, carry, reader, list[i], &kept, &compiled);
        }
      });
    } else {
      std::vector<std::optional<ColumnReadExpression>> compiled = pipeline::compiled_reads(folded);
      for (ResultRow& row : list)
        pipeline::project_row(folded, bound_names, carry, reader, row, &kept, &compiled);
    }
    out.rows = std::move(list);
    out.columns = std::move(names);
  }

  if (c.having) {
    // HAVING may name an aggregate by its alias or by its text.
    executor::add_aggregate_text_keys(out.rows, c.items);
    std::vector<std::string> columns = std::move(out.columns);
    out = exec.execute_where(*c.having, std::move(out));
    out.columns = std::move(columns);
  }
  return out;
}

}  // namespace tovlex::cypher
