// The aggregate step: the source rows grouped by the `group_by` cells, one output row per group
// with a value per `agg` entry, and a new node type over that table (with junction edges from
// each group to the types its key cells name).
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/blueprint/expr/compute_check.h"
#include "engine/blueprint/expr/eval.h"
#include "engine/blueprint/input/text_records.h"
#include "engine/formats/json/json_sink.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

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


struct Group {
  GroupKey key;
  std::vector<AggregateAccumulator> accs;
};

// The joined text a group is found by: each key cell preceded by its length, so that no two
// keys join alike.
void join_key(std::string& joined, std::span<const std::string_view> fields,
              std::span<const std::size_t> positions) {
  joined.clear();
  for (const std::size_t p : positions) {
    const std::string_view cell = p < fields.size() ? fields[p] : std::string_view();
    const std::uint64_t n = cell.size();
    joined.append(reinterpret_cast<const char*>(&n), sizeof n);
    joined.append(cell);
  }
}

// What take_number adds to the float sum: a number as a double, nothing (0.0, which leaves a
// sum that starts at +0.0 as it is) for anything else.
double float_addend(const ExprValue& v) noexcept {
  if (const bool* b = std::get_if<bool>(&v.v)) return *b ? 1.0 : 0.0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v.v)) return std::isfinite(*d) ? *d : 0.0;
  return 0.0;
}

// The exact integer sums of two stretches of rows taken together. A 128-bit sum cannot
// overflow below 2^64 rows, so the joined state gives the final sum the rows taken one by one
// give.
void join_int_sums(AggregateAccumulator::IntSum& into, const AggregateAccumulator::IntSum& more) {
  using S = AggregateAccumulator::IntSum::State;
  if (into.state == S::Overflowed) return;
  if (more.state == S::Overflowed) {
    into.state = S::Overflowed;
    return;
  }
  auto wide = [](const AggregateAccumulator::IntSum& s) {
    return s.state == S::Exact64 ? static_cast<__int128>(s.small) : s.wide;
  };
  __int128 total = 0;
  if (__builtin_add_overflow(wide(into), wide(more), &total)) {
    into.state = S::Overflowed;
    return;
  }
  const bool fits = total >= std::numeric_limits<std::int64_t>::min() &&
                    total <= std::numeric_limits<std::int64_t>::max();
  if (into.state == S::Exact64 && more.state == S::Exact64 && fits) {
    into.small = static_cast<std::int64_t>(total);
  } else {
    into.state = S::Exact128;
    into.wide = total;
  }
}

// Sources at least this large are folded side by side on the query pool.
constexpr std::uint64_t kPieceFoldBytes = 1u << 20;

// The groups of a large source folded side by side: the file read whole and cut at line ends,
// each piece typed and folded into groups of its own (counts, exact integer sums, minima and
// maxima, which join in any grouping), the pieces' groups joined in file order, and the float
// sums added row by row in file order afterwards, so that they round exactly as in one pass.
// Only for items of those kinds over plain columns (and count(*)), and only for files the
// piece reader reads exactly as the record reader would: no quote anywhere, every record as
// long as the header, valid UTF-8. Nothing otherwise, or when the file is small: the record
// reader then reads it and reports the first bad record in its own words.
std::optional<std::vector<Group>> fold_in_pieces(
    const std::string& path, const std::vector<std::string>& header, const NodeSpec& spec,
    const std::vector<std::size_t>& positions, const std::vector<Item>& items,
    const std::vector<std::optional<std::size_t>>& value_columns) {
  // Each item's place among the sum/avg columns (or none).
  std::vector<std::optional<std::size_t>> float_slot(items.size());
  std::vector<std::size_t> float_columns;
  for (std::size_t i = 0; i < items.size(); ++i) {
    switch (items[i].kind) {
      case ItemKind::Count: break;
      case ItemKind::Sum:
      case ItemKind::Avg: {
        if (!value_columns[i]) return std::nullopt;
        auto at = std::find(float_columns.begin(), float_columns.end(), *value_columns[i]);
        float_slot[i] = static_cast<std::size_t>(at - float_columns.begin());
        if (at == float_columns.end()) float_columns.push_back(*value_columns[i]);
        break;
      }
      case ItemKind::Min:
      case ItemKind::Max:
        if (!value_columns[i]) return std::nullopt;
        break;
      default: return std::nullopt;
    }
  }
  if (header.empty() || parallel::pool_size() < 2) return std::nullopt;
  const std::optional<std::uint64_t> size = blueprint::text_records::file_size(path);
  if (!size || *size < kPieceFoldBytes || path.find('\0') != std::string::npos)
    return std::nullopt;
  std::shared_ptr<blueprint::text_records::WholeFile> bytes =
      blueprint::text_records::read_whole(path, *size);
  if (!bytes) return std::nullopt;
  std::string_view data(bytes->bytes.get(), bytes->size);
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::size_t body = 0;
  std::vector<std::string_view> head;
  if (!blueprint::text_records::next_fields(data, body, head) || head.size() != header.size())
    return std::nullopt;
  for (std::size_t c = 0; c < head.size(); ++c)
    if (head[c] != header[c]) return std::nullopt;
  data.remove_prefix(body);

  const std::vector<std::size_t> cuts = blueprint::text_records::line_cuts(
      data, std::max<std::size_t>(1, parallel::pool_size() * 4));

  struct Piece {
    bool refused = false;  // a quote, a record of another length, or bytes that are not UTF-8
    std::vector<Group> groups;
    std::vector<std::uint32_t> row_group;      // each row's group among `groups`
    std::vector<std::vector<double>> addends;  // per float column, each row's addend
  };
  std::vector<Piece> done(cuts.size() - 1);
  const std::size_t width = header.size();
  parallel::for_each_chunk(done.size(), 1, [&](const parallel::Chunk& c) {
    std::vector<std::string_view> fields;
    std::string joined;
    for (std::size_t k = c.begin; k < c.end && !c.stopped(); ++k) {
      Piece& piece = done[k];
      const std::string_view part = data.substr(cuts[k], cuts[k + 1] - cuts[k]);
      // Delimiters and line ends are ASCII and never inside a multi-byte sequence: when the
      // piece is UTF-8, so is each of its cells.
      if (part.find('"') != std::string_view::npos || !is_valid_utf8(part)) {
        piece.refused = true;
        continue;
      }
      RowValues values(header, spec);
      std::unordered_map<std::string, std::uint32_t> group_of;
      piece.addends.resize(float_columns.size());
      for (auto& a : piece.addends) a.reserve(part.size() / 16);
      piece.row_group.reserve(part.size() / 16);
      std::size_t at = 0;
      while (blueprint::text_records::next_fields(part, at, fields)) {
        if (fields.size() != width) {
          piece.refused = true;
          break;
        }
        values.set_row(fields);
        join_key(joined, fields, positions);
        auto [slot, fresh] =
            group_of.try_emplace(joined, static_cast<std::uint32_t>(piece.groups.size()));
        if (fresh) {
          GroupKey key;
          key.reserve(positions.size());
          for (const std::size_t p : positions) key.emplace_back(fields[p]);
          piece.groups.push_back({std::move(key), std::vector<AggregateAccumulator>(items.size())});
        }
        piece.row_group.push_back(slot->second);
        std::vector<AggregateAccumulator>& accs = piece.groups[slot->second].accs;
        for (std::size_t i = 0; i < items.size(); ++i) {
          AggregateAccumulator& acc = accs[i];
          switch (items[i].kind) {
            case ItemKind::Count: ++acc.rows; break;
            case ItemKind::Sum:
            case ItemKind::Avg: take_number(acc, values.at(*value_columns[i])); break;
            case ItemKind::Min: {
              const ExprValue& v = values.at(*value_columns[i]);
              if (!is_null(v) && (!acc.min || expr::value_order(v, *acc.min) < 0)) acc.min = v;
              break;
            }
            case ItemKind::Max: {
              const ExprValue& v = values.at(*value_columns[i]);
              if (!is_null(v) && (!acc.max || expr::value_order(v, *acc.max) > 0)) acc.max = v;
              break;
            }
            default: break;
          }
        }
        for (std::size_t f = 0; f < float_columns.size(); ++f)
          piece.addends[f].push_back(float_addend(values.at(float_columns[f])));
      }
    }
  });
  for (const Piece& p : done)
    if (p.refused) return std::nullopt;

  // The pieces' groups joined in file order: a group's first piece places it, and a later
  // minimum or maximum replaces the earlier one only when strictly beyond it, as row by row.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::vector<std::uint32_t>> global_of(done.size());
  std::string joined;
  std::vector<std::string_view> key_views;
  std::vector<std::size_t> every_cell(positions.size());
  for (std::size_t c = 0; c < every_cell.size(); ++c) every_cell[c] = c;
  for (std::size_t k = 0; k < done.size(); ++k) {
    for (Group& g : done[k].groups) {
      key_views.assign(g.key.begin(), g.key.end());
      join_key(joined, key_views, every_cell);
      auto [slot, fresh] = group_of.try_emplace(joined, groups.size());
      global_of[k].push_back(static_cast<std::uint32_t>(slot->second));
      if (fresh) {
        groups.push_back(std::move(g));
        continue;
      }
      std::vector<AggregateAccumulator>& into = groups[slot->second].accs;
      for (std::size_t i = 0; i < items.size(); ++i) {
        AggregateAccumulator& a = into[i];
        AggregateAccumulator& b = g.accs[i];
        a.rows += b.rows;
        join_int_sums(a.int_sum, b.int_sum);
        a.numeric_count += b.numeric_count;
        a.float_seen = a.float_seen || b.float_seen;
        if (b.min && (!a.min || expr::value_order(*b.min, *a.min) < 0)) a.min = std::move(b.min);
        if (b.max && (!a.max || expr::value_order(*b.max, *a.max) > 0)) a.max = std::move(b.max);
      }
    }
    done[k].groups.clear();
  }

  // The float sums, row by row in file order.
  const std::size_t nf = float_columns.size();
  if (nf != 0) {
    std::vector<double> sums(groups.size() * nf, 0.0);
    for (std::size_t k = 0; k < done.size(); ++k) {
      const Piece& piece = done[k];
      const std::vector<std::uint32_t>& global = global_of[k];
      for (std::size_t r = 0; r < piece.row_group.size(); ++r) {
        double* into = &sums[global[piece.row_group[r]] * nf];
        for (std::size_t f = 0; f < nf; ++f) into[f] += piece.addends[f][r];
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (std::size_t i = 0; i < items.size(); ++i)
        if (float_slot[i]) groups[g].accs[i].float_sum = sums[g * nf + *float_slot[i]];
  }
  return groups;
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
  // A large source is folded in pieces side by side where its items allow.
  std::vector<Group> groups;
  std::optional<std::vector<Group>> folded =
      fold_in_pieces(source_path, source->header(), *spec, positions, items, value_columns);
  if (folded) groups = std::move(*folded);
  std::unordered_map<std::string, std::size_t> group_of;
  std::string joined;
  std::vector<std::string_view> fields;
  while (!folded) {
    const SourceCsv::Status status = source->next_views(fields);
    if (status == SourceCsv::Status::End) break;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kAggregateRow, source->error());
    values.set_row(fields);
    join_key(joined, fields, positions);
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
