#include "engine/languages/cypher/executor/pipeline/ordering.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/built_items.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher::pipeline {
namespace {

// From this many rows the sort keys are computed in a parallel region (when allowed).
constexpr std::size_t kParallelSortKeyRows = 5000;

constexpr std::string_view kUnwindLabel = "UNWIND";
constexpr std::string_view kUnwindCollectionLabel = "UNWIND collection";

void check_ordering_limits(const CypherExecutor& exec) {
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
}

const WorkBudget& ordering_budget(const CypherExecutor& exec) {
  static const WorkBudget kUnlimited;
  return exec.budget ? *exec.budget : kUnlimited;
}

// Parallel key computation pays off only on an in-memory graph whose node reads need no per-node
// spatial cache.
bool parallel_keys_allowed(const CypherExecutor& exec, std::size_t rows) {
  if (!exec.parallel || rows < kParallelSortKeyRows) return false;
  const DirGraph& g = exec.graph();
  return g.backend.as_disk() == nullptr && g.spatial_configs.empty();
}

std::uint64_t non_negative_count(CypherExecutor& exec, const Expression& count,
                                 std::string_view message) {
  const ResultRow empty;
  Value v = exec.evaluate_expression(count, empty);
  if (!v.is_int64() || v.as_int64() < 0) throw EngineError::cypher_execution(std::string(message));
  return static_cast<std::uint64_t>(v.as_int64());
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view body = s.front() == '+' ? digits : s;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return out;
}

// Decimal or exponent notation only: digits with an optional sign, point and exponent.
std::optional<double> parse_float(std::string_view s) {
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double out = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc()) return out;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest value, infinity or zero.
    std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  return std::nullopt;
}

// Appends one output row per element to `out`: copies of `row` for all but the last element,
// which takes the row itself.
template <class Element>
void emit_elements(const CypherExecutor& exec, ResultRow&& row, const std::string& alias,
                   std::size_t n, std::vector<ResultRow>& out, Element&& element) {
  for (std::size_t i = 0; i < n; ++i) {
    if (is_check_position(i)) check_ordering_limits(exec);
    if (i + 1 == n) {
      row.bind_value(alias, element(i));
      out.push_back(std::move(row));
    } else {
      ResultRow copy = row;
      copy.bind_value(alias, element(i));
      out.push_back(std::move(copy));
    }
  }
}

// Budget checks before a row expands into n rows.
void charge_expansion(const CypherExecutor& exec, std::uint64_t produced, std::uint64_t n) {
  charge_work_units(ordering_budget(exec), n, kUnwindCollectionLabel);
  charge_row_budget(ordering_budget(exec), produced, n, kUnwindLabel);
}

// The first `keep` rows of the stable sort (keep < rows): a heap of `keep` rows fed in row
// order, equal keys broken by position as the stable sort breaks them. A row whose first keys
// already sort after the last kept row's is dropped without computing the others.
RowSet first_rows_in_order(const CypherExecutor& exec, const std::vector<Expression>& exprs,
                           std::vector<SortFlag> flags, std::uint64_t keep, RowSet rows) {
  TopKHeap<std::size_t> heap(keep, std::move(flags));
  // Under a work budget, or when a later key may fail, every key is computed, as the full sort
  // computes it.
  const bool may_drop_early =
      !(exec.budget && exec.budget->max_work_units) &&
      std::none_of(exprs.begin() + std::min<std::size_t>(exprs.size(), 1), exprs.end(),
                   [](const Expression& e) { return expression_may_fail(e); });
  std::vector<Value> keys;
  keys.reserve(exprs.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (is_check_position(i)) check_ordering_limits(exec);
    keys.clear();
    bool dropped = false;
    for (std::size_t k = 0; k < exprs.size() && !dropped; ++k) {
      keys.push_back(exec.evaluate_expression(exprs[k], rows.rows[i]));
      dropped = may_drop_early && heap.drops_by_prefix(keys);
    }
    if (!dropped) heap.push(std::span<const Value>(keys), i, i);
  }
  std::vector<ResultRow> kept;
  auto sorted = std::move(heap).into_sorted();
  kept.reserve(sorted.size());
  for (auto& entry : sorted) kept.push_back(std::move(rows.rows[entry.payload]));
  rows.rows = std::move(kept);
  return rows;
}

// Puts `rows` in the stable order of their keys (row i's at [i * width, (i + 1) * width)). The
// rows move in place, cycle by cycle, and the keys are let go before they do: the sort holds the
// rows once, not a second array of them next to the keys.
template <class Index>
void sort_rows_by_keys(std::vector<ResultRow>& rows, std::vector<Value> keys, std::size_t width,
                       const std::vector<SortFlag>& flags) {
  const std::size_t n = rows.size();
  std::vector<Index> order(n);
  std::iota(order.begin(), order.end(), Index{0});
  {
    const std::span<const Value> all(keys);
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) {
      return compare_order_keys(all.subspan(a * width, width), all.subspan(b * width, width),
                                flags) < 0;
    });
  }
  std::vector<Value>().swap(keys);
  // Position j takes the row at order[j]; a position whose row is in place holds its own index.
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    ResultRow held = std::move(rows[i]);
    std::size_t j = i;
    while (order[j] != i) {
      const std::size_t from = order[j];
      rows[j] = std::move(rows[from]);
      order[j] = static_cast<Index>(j);
      j = from;
    }
    rows[j] = std::move(held);
    order[j] = static_cast<Index>(j);
  }
}

}  // namespace

RowSet execute_order_by(CypherExecutor& exec, const OrderByClause& clause, RowSet rows,
                        std::optional<std::uint64_t> keep) {
  check_ordering_limits(exec);
  std::vector<Expression> exprs;
  exprs.reserve(clause.items.size());
  for (const OrderItem& item : clause.items)
    exprs.push_back(fold_constant_expression(exec, item.expression));

  const std::size_t n = rows.rows.size();
  if (keep && *keep < n) {
    return first_rows_in_order(exec, exprs, sort_flags(clause.items), *keep, std::move(rows));
  }
  // The keys of row i sit at [i * width, (i + 1) * width) of one array: no list per row, and
  // the keys the sort compares lie side by side.
  const std::size_t width = exprs.size();
  std::vector<Value> keys(n * width);
  // The keys are all held until the rows are in order: what a key holds that no other copy
  // shares (a text built for its row) is charged as it is made.
  KeptItems kept;
  auto fill = [&](std::size_t i) {
    // A key that cannot be computed fails the statement, as the same expression in RETURN.
    std::uint64_t held = 0;
    for (std::size_t k = 0; k < width; ++k) {
      keys[i * width + k] = exec.evaluate_expression(exprs[k], rows.rows[i]);
      held += held_by_this_copy(keys[i * width + k]);
    }
    if (held != 0) kept.charge(budget_of(exec), held, "ORDER BY");
  };
  if (parallel_keys_allowed(exec, n)) {
    parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& chunk) {
      for (std::size_t i = chunk.begin; i < chunk.end && !chunk.stopped(); ++i) {
        if (is_check_position(i)) check_ordering_limits(exec);
        fill(i);
      }
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) fill(i);
  }

  const std::vector<SortFlag> flags = sort_flags(clause.items);
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    sort_rows_by_keys<std::uint32_t>(rows.rows, std::move(keys), width, flags);
  } else {
    sort_rows_by_keys<std::size_t>(rows.rows, std::move(keys), width, flags);
  }
  return rows;
}

std::optional<std::uint64_t> rows_read_after_order_by(std::span<const Clause> clauses,
                                                      std::size_t i) {
  auto literal_count = [](const Expression& count) -> std::optional<std::uint64_t> {
    const auto* literal = count.as<Expression::Literal>();
    if (literal == nullptr || !literal->value.is_int64() || literal->value.as_int64() < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(literal->value.as_int64());
  };
  std::size_t next = i + 1;
  std::uint64_t skipped = 0;
  if (next < clauses.size()) {
    if (const auto* skip = clauses[next].as<Clause::Skip>()) {
      const std::optional<std::uint64_t> s = literal_count(skip->clause.count);
      if (!s) return std::nullopt;
      skipped = *s;
      ++next;
    }
  }
  if (next >= clauses.size()) return std::nullopt;
  const auto* limit = clauses[next].as<Clause::Limit>();
  if (limit == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> n = literal_count(limit->clause.count);
  if (!n) return std::nullopt;
  if (*n > std::numeric_limits<std::uint64_t>::max() - skipped) return std::nullopt;
  return skipped + *n;
}

std::optional<std::uint64_t> literal_skip_after(std::span<const Clause> clauses, std::size_t i) {
  if (i + 1 >= clauses.size()) return std::nullopt;
  const auto* skip = clauses[i + 1].as<Clause::Skip>();
  if (skip == nullptr) return std::nullopt;
  const auto* literal = skip->clause.count.as<Expression::Literal>();
  if (literal == nullptr || !literal->value.is_int64() || literal->value.as_int64() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(literal->value.as_int64());
}

RowSet execute_skip(CypherExecutor& exec, const SkipClause& clause, RowSet rows) {
  const std::uint64_t n =
      non_negative_count(exec, clause.count, "SKIP requires a non-negative integer");
  if (n >= rows.rows.size()) {
    rows.rows.clear();
  } else {
    rows.rows.erase(rows.rows.begin(), rows.rows.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return rows;
}

RowSet execute_limit(CypherExecutor& exec, const LimitClause& clause, RowSet rows) {
  const std::uint64_t n =
      non_negative_count(exec, clause.count, "LIMIT requires a non-negative integer");
  if (n < rows.rows.size()) rows.rows.resize(static_cast<std::size_t>(n));
  return rows;
}

RowSet execute_unwind(CypherExecutor& exec, const UnwindClause& clause, RowSet rows) {
  RowSet out;
  out.columns = std::move(rows.columns);
  const auto* source_var = clause.expression.as<Expression::Variable>();
  std::vector<ResultRow>& produced = out.rows;

  for (std::size_t pos = 0; pos < rows.rows.size(); ++pos) {
    if (is_check_position(pos)) check_ordering_limits(exec);
    ResultRow& row = rows.rows[pos];

    Value value;
    bool taken = false;
    if (clause.consume_source && source_var != nullptr) {
      auto& projected = row.projected;
      for (std::size_t i = 0; i < projected.size(); ++i) {
        if (projected[i].name != source_var->name) continue;
        // The variable is not read after this clause: move its value out instead of copying a
        // possibly large list.
        value = std::move(projected[i].value);
        if (i + 1 != projected.size()) projected[i] = std::move(projected.back());
        projected.pop_back();
        taken = true;
        break;
      }
    }
    if (!taken) value = exec.evaluate_expression(clause.expression, row);

    if (value.is_null()) continue;
    if (value.is_list()) {
      ValueList& list = value.as_list_mut();
      const std::size_t n = list.size();
      charge_expansion(exec, produced.size(), n);
      // The elements of a list shared with other rows are copied one at a time, the others
      // moved.
      const bool shared = list.shares_buffer();
      emit_elements(exec, std::move(row), clause.alias, n, produced, [&](std::size_t i) {
        return shared ? Value(std::as_const(list)[i]) : std::move(list[i]);
      });
      continue;
    }
    if (value.is_string() && looks_like_list_text(value.as_str())) {
      const std::vector<std::string_view> pieces = split_list_text(value.as_str());
      charge_expansion(exec, produced.size(), pieces.size());
      emit_elements(exec, std::move(row), clause.alias, pieces.size(), produced,
                          [&](std::size_t i) { return list_text_element(pieces[i]); });
      continue;
    }
    charge_row_budget(ordering_budget(exec), produced.size(), 1, kUnwindLabel);
    row.bind_value(clause.alias, std::move(value));
    produced.push_back(std::move(row));
  }
  return out;
}

bool looks_like_list_text(std::string_view text) noexcept {
  return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

std::vector<std::string_view> split_list_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (!looks_like_list_text(text)) return pieces;
  const std::string_view inside = trim_ascii_white_space(text.substr(1, text.size() - 2));
  if (inside.empty()) return pieces;

  char quote = 0;
  bool escaped = false;
  int level = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++level;
    } else if (c == ']' || c == '}') {
      --level;
    } else if (c == ',' && level == 0) {
      pieces.push_back(trim_ascii_white_space(inside.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim_ascii_white_space(inside.substr(start));
  if (!last.empty()) pieces.push_back(last);
  return pieces;
}

Value list_text_element(std::string_view piece) {
  if (std::optional<std::int64_t> i = parse_integer(piece)) return Value::int64(*i);
  if (piece == "null") return Value::null();
  if (piece == "true") return Value::boolean(true);
  if (piece == "false") return Value::boolean(false);
  if (std::optional<double> f = parse_float(piece)) return Value::float64(*f);
  if (piece.size() >= 2 && (piece.front() == '\'' || piece.front() == '"') &&
      piece.back() == piece.front())
    return Value::string(piece.substr(1, piece.size() - 2));
  return Value::string(piece);
}

}  // namespace tovlex::cypher::pipeline
