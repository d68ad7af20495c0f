// The aggregate step: the source rows grouped by the `group_by` cells, one output row per group
// with a value per `agg` entry, and a new node type over that table (with junction edges from
// each group to the types its key cells name).
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/blueprint/expr/compute_check.h"
#include "engine/blueprint/expr/eval.h"
#include "engine/formats/json/json_sink.h"

namespace tovlex::compute {

namespace {

enum class ItemKind : std::uint8_t {
  Count, CountDistinct, Sum, Avg, Min, Max, First, Last, RowLevel
};

struct Item {
  ItemKind kind = ItemKind::RowLevel;
  expr::Expr tree;  // the whole expression
  // The argument evaluated per row, inside `tree`'s heap nodes so that moving the item keeps
  // it valid; null for count(*) and for row-level items, which evaluate `tree` itself.
  const expr::Expr* value = nullptr;
  const expr::Expr* by = nullptr;  // first/last: the ordering key, when given
  const expr::Expr& evaluated() const { return value != nullptr ? *value : tree; }
};

// The group_by list as messages print it: ["a", "b"].
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The item an expression makes, decided by its top node only; or the reason a recognised
// function is misused.
std::variant<Item, std::string> classify(expr::Expr tree) {
  Item item;
  item.tree = std::move(tree);
  const auto* call = std::get_if<expr::CallNode>(&item.tree.node);
  if (call == nullptr) return item;
  const std::string& name = call->name;
  const auto& args = call->args;
  auto single = [&](ItemKind kind) -> std::variant<Item, std::string> {
    if (args.size() != 1) return fmt::format("{}: expected 1 argument", name);
    item.kind = kind;
    item.value = args[0].value.get();
    return std::move(item);
  };
  if (name == "count") {
    const bool star = args.size() == 1 && !args[0].name &&
                      std::holds_alternative<expr::ColumnNode>(args[0].value->node) &&
                      std::get<expr::ColumnNode>(args[0].value->node).name == "*";
    if (!star)
      return std::string(
          "count: only count(*) supported here (use count_distinct for column counts)");
    item.kind = ItemKind::Count;
    return item;
  }
  if (name == "count_distinct") return single(ItemKind::CountDistinct);
  if (name == "sum") return single(ItemKind::Sum);
  if (name == "avg") return single(ItemKind::Avg);
  if (name == "min" || name == "max") {
    // Any other form of min or max is the row-level function of several arguments.
    if (args.size() == 1 && !args[0].name) {
      item.kind = name == "min" ? ItemKind::Min : ItemKind::Max;
      item.value = args[0].value.get();
    }
    return item;
  }
  if (name == "first" || name == "last") {
    if (args.empty()) return fmt::format("{}: expected at least 1 argument", name);
    const expr::Expr* value = nullptr;
    const expr::Expr* by = nullptr;
    for (const expr::CallArg& arg : args) {
      if (arg.name) {
        if (*arg.name != "by") return fmt::format("{}: unknown named arg '{}'", name, *arg.name);
        by = arg.value.get();
      } else {
        if (value != nullptr) return fmt::format("{}: too many positional args", name);
        value = arg.value.get();
      }
    }
    if (value == nullptr) return fmt::format("{}: missing value argument", name);
    item.kind = name == "first" ? ItemKind::First : ItemKind::Last;
    item.value = value;
    item.by = by;
    return item;
  }
  return item;
}

std::string_view item_label(ItemKind kind) {
  switch (kind) {
    case ItemKind::CountDistinct: return "count_distinct: {}";
    case ItemKind::Sum:
    case ItemKind::Avg: return "sum/avg: {}";
    case ItemKind::Min: return "min: {}";
    case ItemKind::Max: return "max: {}";
    case ItemKind::First: return "first: value: {}";
    case ItemKind::Last: return "last: value: {}";
    default: return "row-level agg: {}";
  }
}

void add_int(AggregateAccumulator::IntSum& sum, std::int64_t v) {
  using S = AggregateAccumulator::IntSum::State;
  switch (sum.state) {
    case S::Exact64: {
      std::int64_t out = 0;
      if (!__builtin_add_overflow(sum.small, v, &out)) {
        sum.small = out;
        return;
      }
      sum.wide = static_cast<__int128>(sum.small) + v;
      sum.state = S::Exact128;
      return;
    }
    case S::Exact128: {
      __int128 out = 0;
      if (__builtin_add_overflow(sum.wide, static_cast<__int128>(v), &out))
        sum.state = S::Overflowed;
      else
        sum.wide = out;
      return;
    }
    case S::Overflowed: return;
  }
}

void take_number(AggregateAccumulator& acc, const ExprValue& v) {
  if (const bool* b = std::get_if<bool>(&v.v)) {
    add_int(acc.int_sum, *b ? 1 : 0);
    acc.float_sum += *b ? 1.0 : 0.0;
    ++acc.numeric_count;
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v.v)) {
    add_int(acc.int_sum, *i);
    acc.float_sum += static_cast<double>(*i);
    ++acc.numeric_count;
  } else if (const double* d = std::get_if<double>(&v.v)) {
    if (!std::isfinite(*d)) return;
    acc.float_sum += *d;
    ++acc.numeric_count;
    acc.float_seen = true;
  }
}

bool is_null(const ExprValue& v) { return std::holds_alternative<std::monostate>(v.v); }

// The final value of a sum, or nothing when the exact integer sum leaves 64 bits.
std::optional<ExprValue> final_sum(const AggregateAccumulator& acc) {
  if (acc.numeric_count == 0) return ExprValue{};
  if (acc.float_seen) {
    const double s = acc.float_sum;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::trunc(s) == s && s >= -kTwo63 && s < kTwo63)
      return ExprValue{static_cast<std::int64_t>(s)};
    return ExprValue{s};
  }
  using S = AggregateAccumulator::IntSum::State;
  switch (acc.int_sum.state) {
    case S::Exact64: return ExprValue{acc.int_sum.small};
    case S::Exact128:
      if (acc.int_sum.wide >= std::numeric_limits<std::int64_t>::min() &&
          acc.int_sum.wide <= std::numeric_limits<std::int64_t>::max())
        return ExprValue{static_cast<std::int64_t>(acc.int_sum.wide)};
      return std::nullopt;
    case S::Overflowed: return std::nullopt;
  }
  return std::nullopt;
}

ExprValue final_value(const Item& item, const AggregateAccumulator& acc) {
  auto or_null = [](const std::optional<ExprValue>& v) { return v ? *v : ExprValue{}; };
  switch (item.kind) {
    case ItemKind::Count: return ExprValue{static_cast<std::int64_t>(acc.rows)};
    case ItemKind::CountDistinct:
      return ExprValue{static_cast<std::int64_t>(acc.distinct.size())};
    case ItemKind::Avg:
      if (acc.numeric_count == 0) return ExprValue{};
      return ExprValue{acc.float_sum / static_cast<double>(acc.numeric_count)};
    case ItemKind::Min: return or_null(acc.min);
    case ItemKind::Max: return or_null(acc.max);
    case ItemKind::First: return or_null(acc.first_value);
    case ItemKind::Last: return or_null(acc.last_value);
    case ItemKind::RowLevel: return or_null(acc.first_value);
    case ItemKind::Sum: break;  // handled by the caller, which can fail
  }
  return ExprValue{};
}

}  // namespace

StepResult run_aggregate(const blueprint::ComputeOp::Aggregate& op, Blueprint& bp,
                         const std::string& input_root, ComputeContext& ctx) {
  auto found = detail::find_source(
      bp, op.from, input_root, "aggregate: source type '{}' not declared",
      "aggregate: source type '{}' has no csv: declared (aggregate on synthesised types is "
      "deferred)");
  if (auto* message = std::get_if<std::string>(&found)) return std::move(*message);
  const auto& [spec, source_path] = std::get<detail::Source>(found);
  if (source_path.empty()) return std::nullopt;

  for (const blueprint::AggregateEdge& edge : op.edges) {
    const std::string fk = edge.fk.value_or("");
    bool known = false;
    for (const std::string& g : op.group_by) known = known || g == fk;
    if (!known)
      return fmt::format("aggregate edge '{}': fk '{}' must be one of group_by {}",
                         edge.edge.value_or(""), fk, debug_list(op.group_by));
  }

  std::vector<std::string> names;
  std::vector<Item> items;
  for (const auto& [name, text] : op.agg) {
    auto parsed = expr::parse(text);
    if (auto* message = std::get_if<std::string>(&parsed))
      return fmt::format("aggregate '{}': expression parse: {}", name, *message);
    auto item = classify(std::move(std::get<expr::Expr>(parsed)));
    if (auto* reason = std::get_if<std::string>(&item))
      return fmt::format("aggregate '{}': {}", name, *reason);
    names.push_back(name);
    items.push_back(std::move(std::get<Item>(item)));
  }

  std::string open_error;
  std::optional<SourceCsv> source = SourceCsv::open(source_path, open_error);
  if (!source) return fmt::format("aggregate: open {}: {}", source_path, open_error);
  if (auto err = source->read_header()) return fmt::format(msg::kAggregateHeader, *err);
  auto positions_or = check_group_columns(op.group_by, source->header(), false);
  if (auto* message = std::get_if<std::string>(&positions_or)) return std::move(*message);
  const auto& positions = std::get<std::vector<std::size_t>>(positions_or);
  RowValues values(source->header(), *spec);
  auto lookup = [&](std::string_view name) { return values.lookup(name); };

  // A plain column argument is read straight from the row (no evaluation, no copy); a name
  // that is no column is left to the evaluator, whose message names it.
  auto column_of = [&](const expr::Expr* e) -> std::optional<std::size_t> {
    if (e == nullptr) return std::nullopt;
    const auto* column = std::get_if<expr::ColumnNode>(&e->node);
    if (column == nullptr) return std::nullopt;
    return name_eq(source->header(), column->name);
  };
  std::vector<std::optional<std::size_t>> value_columns, by_columns;
  for (const Item& item : items) {
    value_columns.push_back(item.kind == ItemKind::Count ? std::nullopt
                                                         : column_of(&item.evaluated()));
    by_columns.push_back(column_of(item.by));
  }

  // Groups in order of first appearance, found through their key cells joined into one text
  // (each cell preceded by its length, so that no two keys join alike); sorted at the end.
  struct Group {
    GroupKey key;
    std::vector<AggregateAccumulator> accs;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::string joined;
  std::vector<std::string_view> fields;
  for (;;) {
    const SourceCsv::Status status = source->next_views(fields);
    if (status == SourceCsv::Status::End) break;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kAggregateRow, source->error());
    values.set_row(fields);
    joined.clear();
    for (const std::size_t p : positions) {
      const std::string_view cell = p < fields.size() ? fields[p] : std::string_view();
      const std::uint64_t n = cell.size();
      joined.append(reinterpret_cast<const char*>(&n), sizeof n);
      joined.append(cell);
    }
    auto [slot, first_row] = group_of.try_emplace(joined, groups.size());
    if (first_row) {
      GroupKey key;
      key.reserve(positions.size());
      for (const std::size_t p : positions)
        key.emplace_back(p < fields.size() ? fields[p] : std::string_view());
      groups.push_back({std::move(key), std::vector<AggregateAccumulator>(items.size())});
    }
    std::vector<AggregateAccumulator>& accs = groups[slot->second].accs;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      AggregateAccumulator& acc = accs[i];
      if (item.kind == ItemKind::Count) {
        ++acc.rows;
        continue;
      }
      if (item.kind == ItemKind::RowLevel && !first_row) continue;
      if (item.kind == ItemKind::First && item.by == nullptr && !first_row) continue;
      std::optional<ExprValue> evaluated;
      if (!value_columns[i]) {
        auto result = expr::eval(item.evaluated(), lookup);
        if (auto* err = std::get_if<expr::EvalError>(&result))
          return fmt::format(msg::kAggregate,
                             fmt::format(fmt::runtime(item_label(item.kind)), err->display()));
        evaluated = std::move(std::get<ExprValue>(result));
      }
      const ExprValue& v = value_columns[i] ? values.at(*value_columns[i]) : *evaluated;
      switch (item.kind) {
        case ItemKind::CountDistinct:
          if (!is_null(v)) acc.distinct.insert(v.display());
          break;
        case ItemKind::Sum:
        case ItemKind::Avg: take_number(acc, v); break;
        case ItemKind::Min:
          if (!is_null(v) && (!acc.min || expr::value_order(v, *acc.min) < 0)) acc.min = v;
          break;
        case ItemKind::Max:
          if (!is_null(v) && (!acc.max || expr::value_order(v, *acc.max) > 0)) acc.max = v;
          break;
        case ItemKind::First:
        case ItemKind::Last: {
          const bool first = item.kind == ItemKind::First;
          std::optional<ExprValue>& stored = first ? acc.first_value : acc.last_value;
          if (item.by == nullptr) {
            if (!first || first_row) stored = v;
            break;
          }
          std::optional<ExprValue> by_evaluated;
          if (!by_columns[i]) {
            auto by = expr::eval(*item.by, lookup);
            if (auto* err = std::get_if<expr::EvalError>(&by))
              return fmt::format(msg::kAggregate, fmt::format(fmt::runtime(first ? msg::kFirstBy
                                                                                  : msg::kLastBy),
                                                              err->display()));
            by_evaluated = std::move(std::get<ExprValue>(by));
          }
          const ExprValue& k = by_columns[i] ? values.at(*by_columns[i]) : *by_evaluated;
          std::optional<ExprValue>& stored_key = first ? acc.first_by : acc.last_by;
          const bool replace = !stored || !stored_key ||
                               (first ? expr::value_order(k, *stored_key) < 0
                                      : expr::value_order(k, *stored_key) > 0);
          if (replace) {
            stored = v;
            stored_key = k;
          }
          break;
        }
        case ItemKind::RowLevel: acc.first_value = v; break;
        case ItemKind::Count: break;
      }
    }
  }
  // Output in ascending key order, each key compared cell by cell, by bytes.
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.key < b.key; });

  // Final values, checked before any output file exists.
  std::vector<std::vector<ExprValue>> finals;
  finals.reserve(groups.size());
  std::vector<ColumnKind> kinds(items.size(), ColumnKind::Unset);
  for (const auto& [group, accs] : groups) {
    std::vector<ExprValue>& row = finals.emplace_back();
    row.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind == ItemKind::Sum) {
        std::optional<ExprValue> sum = final_sum(accs[i]);
        if (!sum)
          return std::string(
              "Integer overflow in sum: result is outside the 64-bit integer range");
        row.push_back(std::move(*sum));
      } else {
        row.push_back(final_value(items[i], accs[i]));
      }
      kinds[i] = widen_column_kind(kinds[i], row.back());
    }
  }

  const std::string id_column = aggregate_id_column(op.into);
  const OutputKey out_key = OutputKey::aggregate(op.into);
  std::string message;
  std::optional<StagedCsvWriter> out =
      detail::open_output(ctx, input_root, out_key, "aggregate", message);
  if (!out) return message;
  CsvWriter& csv = out->csv();
  csv.field(id_column);
  for (const std::string& g : op.group_by) csv.field(g);
  for (const std::string& n : names) csv.field(n);
  if (auto err = csv.end_record()) return fmt::format(msg::kAggregateWriteHeader, *err);

  std::string identity;
  std::string cell;
  std::size_t r = 0;
  for (const auto& [group, accs] : groups) {
    identity = "group:[";
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (k != 0) identity += ',';
      append_json_string(identity, group[k]);
    }
    identity += ']';
    csv.field(identity);
    for (const std::string& g : group) csv.field(g);
    for (const ExprValue& v : finals[r]) {
      cell.clear();
      append_cell_value(cell, v);
      csv.field(cell);
    }
    ++r;
    if (auto err = csv.end_record()) return fmt::format(msg::kAggregateWriteRow, *err);
  }
  if (auto err = detail::publish_output(ctx, *out)) return err;

  NodeSpec node;
  const std::string allocated = output_path(ctx.outputs, out_key);
  node.csv = allocated;
  node.pk = id_column;
  node.title = id_column;
  for (const std::string& g : op.group_by) {
    const std::string* declared = spec->properties.find(g);
    node.properties.insert_or_assign(g, declared != nullptr ? *declared : "string");
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    node.properties.insert_or_assign(names[i], std::string(column_kind_keyword(kinds[i])));
  for (const blueprint::AggregateEdge& edge : op.edges) {
    node.connections.junction_edges.insert_or_assign(
        edge.edge.value_or(""),
        blueprint::JunctionEdge::generated(allocated, id_column, edge.to, edge.fk.value_or("")));
  }
  bp.nodes.insert_or_assign(op.into, std::move(node));
  return std::nullopt;
}

}  // namespace tovlex::compute
