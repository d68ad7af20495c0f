/*
 * Checks a list of compute operations in order and returns the first refusal as text, without
 * running anything. check_compute_ops builds one Checker for the whole list, and each operation is
 * dispatched by its variant type to a check_op overload. The overloads share one set of known type
 * names: they look sources up in it and add the types an operation creates, so an operation's
 * verdict depends on those checked before it. Within an overload, names and required fields come
 * first, then expressions, and the CSV rule on the source last.
 */
#include "engine/blueprint/expr/compute_check.h"

#include <set>
#include <utility>

#include "engine/blueprint/expr/eval.h"
#include "engine/blueprint/expr/syntax.h"

namespace tovlex::compute {

namespace {

std::string in_quotes(std::string_view s) {
  std::string out = "'";
  out += s;
  out += '\'';
  return out;
}

// Unlike std::isdigit, this depends on no locale and is defined for negative char values, which
// bytes above 0x7F can be.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Holds the state of one pass over one list. A second list needs a new Checker, since names added
// by the first stay in known_.
class Checker {
 public:
  explicit Checker(const ComputeCheckDocument& doc) : doc_(doc) {
    for (std::string_view t : doc.node_types) known_.insert(t);
  }

  // Overload resolution picks the check, so a new alternative in ComputeOpView does not compile
  // until it gets its own check_op.
  std::optional<std::string> check(const ComputeOpView& op) {
    return std::visit([&](const auto& v) { return check_op(v); }, op);
  }

 private:
  bool known(std::string_view t) const { return known_.contains(t); }

  // Parses a `set`, `where` or `agg` text; the tree, or the bare parse message in `error`.
  static std::optional<expr::Expr> parse(std::string_view text, std::string& error) {
    auto r = expr::parse(text);
    if (auto* msg = std::get_if<std::string>(&r)) {
      error = std::move(*msg);
      return std::nullopt;
    }
    // std::get yields an lvalue inside the local variant, so the explicit move is what hands the
    // tree over instead of copying it.
    return std::move(std::get<expr::Expr>(r));
  }

  // Compute steps read CSV files only: a source whose specification reads a `files` entry of
  // another format is refused here, before any step runs.
  std::optional<std::string> csv_only(std::string_view source) const {
    std::optional<SpecInputView> input = doc_.spec_input(source);
    // No input means there is no format to judge, as for a type made by an earlier operation, and
    // the source passes. The comparison is exact: a format spelled "CSV" is refused.
    if (!input || input->format == "csv") return std::nullopt;
    return "source type " + in_quotes(source) + " reads input " + in_quotes(input->file) +
           " (format " + in_quotes(input->format) +
           "), but compute reads CSV files only. Materialise that input as CSV, or drop the "
           "compute op.";
  }

  std::optional<std::string> check_op(const DeriveView& op) {
    if (!known(op.from)) return "derive: unknown source type " + in_quotes(op.from);
    if (op.set.empty()) return std::string("derive: 'set' must declare at least one property");
    for (const NamedExprView& e : op.set) {
      std::string error;
      std::optional<expr::Expr> tree = parse(e.text, error);
      if (!tree) return "derive " + in_quotes(e.name) + ": expression parse: " + error;
      // An entry named total with the text sum(x) parses but is refused here, as "derive 'total':
      // " followed by the row-level message.
      if (auto refusal = expr::check_row_level(*tree)) {
        return "derive " + in_quotes(e.name) + ": " + *refusal;
      }
    }
    return csv_only(op.from);
  }

  std::optional<std::string> check_op(const FilterView& op) {
    if (!known(op.from)) return "filter: unknown source type " + in_quotes(op.from);
    std::string error;
    std::optional<expr::Expr> tree = parse(op.where, error);
    if (!tree) return "filter 'where' parse: " + error;
    if (auto refusal = expr::check_row_level(*tree)) return "filter 'where': " + *refusal;
    // Without 'into' the filter declares no type, and known_ stays as it was.
    if (op.into) {
      // This also refuses an 'into' equal to 'from', because the source was found in known_ above.
      if (known(*op.into)) {
        return "filter: 'into' type " + in_quotes(*op.into) + " collides with existing type";
      }
      // Adding the name before the CSV rule has run does no harm: a refusal ends the whole pass,
      // so no later operation sees it.
      known_.insert(*op.into);
    }
    return csv_only(op.from);
  }

  std::optional<std::string> check_op(const ChainView& op) {
    if (!known(op.from)) return "chain: unknown source type " + in_quotes(op.from);
    if (op.group_by.empty()) return std::string("chain: 'group_by' must be non-empty");
    if (op.order_by.empty()) return std::string("chain: 'order_by' required");
    if (op.edge.empty()) return std::string("chain: 'edge' name required");
    // Only types the document itself declares can fail here; the output of an earlier filter or
    // aggregate goes on to the CSV rule.
    if (doc_.declared_without_pk(op.from)) return chain_without_pk_message(op.from);
    return csv_only(op.from);
  }

  std::optional<std::string> check_op(const CalendarView& op) {
    // Both shapes must be checked before the two dates are compared below, since that comparison
    // relies on fixed-width fields.
    if (auto e = check_calendar_date("start", op.start)) return e;
    if (auto e = check_calendar_date("end", op.end)) return e;
    // With equal lengths and zero-padded fields, byte order is date order: "2024-02-01" is greater
    // than "2024-01-31" because '2' > '1' at index 6. Equal dates pass and give a one-day
    // calendar.
    if (op.start > op.end) {
      return "calendar: start (" + std::string(op.start) + ") must be <= end (" +
             std::string(op.end) + ")";
    }
    if (op.type.empty()) return std::string("calendar: node_type required");
    if (known(op.type)) {
      return "calendar: node_type " + in_quotes(op.type) + " collides with existing type";
    }
    // The calendar's types are added before its links are read, so the known() test on a link's
    // source sees them too.
    known_.insert(op.type);
    // The level types are shared: two calendars may both ask for months.
    if (op.in_month_edge) known_.insert("Month");
    if (op.in_quarter_edge) known_.insert("Quarter");
    if (op.in_year_edge) known_.insert("Year");
    for (const CalendarLinkView& link : op.links) {
      if (!known(link.from)) return "calendar link: unknown source type " + in_quotes(link.from);
      // An absent value and an empty one are refused alike; testing for absence first keeps the
      // dereference valid.
      if (!link.date_col || link.date_col->empty()) {
        return "calendar link from " + in_quotes(link.from) + ": 'date_col' required";
      }
      if (!link.edge || link.edge->empty()) {
        return "calendar link from " + in_quotes(link.from) + ": 'edge' name required";
      }
      if (doc_.declared_without_pk(link.from)) return calendar_link_without_pk_message(link.from);
    }
    // A separate loop, so that a missing field in any link is reported before a format problem in
    // an earlier one.
    for (const CalendarLinkView& link : op.links) {
      if (auto e = csv_only(link.from)) return e;
    }
    return std::nullopt;
  }

  std::optional<std::string> check_op(const AggregateView& op) {
    if (!known(op.from)) return "aggregate: unknown source type " + in_quotes(op.from);
    // This must come before the insert further down, or the aggregate would collide with its own
    // output type.
    if (known(op.into)) {
      return "aggregate: 'into' type " + in_quotes(op.into) + " collides with existing type";
    }
    if (op.group_by.empty()) return std::string("aggregate: 'group_by' must be non-empty");
    if (op.agg.empty()) {
      return std::string("aggregate: 'agg' must declare at least one aggregated property");
    }
    for (const NamedExprView& e : op.agg) {
      std::string error;
      // Aggregate expressions may call aggregate functions: no row-level check.
      if (!parse(e.text, error)) return "aggregate " + in_quotes(e.name) + ": expression parse: " + error;
    }
    // The output table holds the group-by columns, the id column and the aggregated
    // properties; a second header field of the id column's name would make the key and the
    // foreign keys of the aggregate's edges resolve to the wrong column.
    const std::string id_column = aggregate_id_column(op.into);
    // For 'into' type "OrderStats" the id column is "orderstats_id", and a group-by column of
    // exactly that name is refused. The comparison is case-sensitive, so "OrderStats_id" passes.
    for (std::string_view g : op.group_by) {
      if (g == id_column) {
        return "aggregate: id column " + in_quotes(id_column) + " of 'into' type " +
               in_quotes(op.into) + " collides with 'group_by' column " + in_quotes(g);
      }
    }
    for (const NamedExprView& e : op.agg) {
      if (e.name == id_column) {
        return "aggregate: id column " + in_quotes(id_column) + " of 'into' type " +
               in_quotes(op.into) + " collides with 'agg' property " + in_quotes(e.name);
      }
    }
    // Inserted ahead of the edge loop, so an edge may point to the aggregate's own output type as
    // well as to earlier types.
    known_.insert(op.into);
    for (const AggregateEdgeView& edge : op.edges) {
      if (!known(edge.to)) return "aggregate edge \u2192 " + in_quotes(edge.to) + ": unknown target type";
      if (!edge.fk || edge.fk->empty()) {
        return "aggregate edge \u2192 " + in_quotes(edge.to) + ": 'fk' name required";
      }
      if (!edge.edge || edge.edge->empty()) {
        return "aggregate edge \u2192 " + in_quotes(edge.to) + ": 'edge' name required";
      }
    }
    return csv_only(op.from);
  }

  const ComputeCheckDocument& doc_;
  // The set stores views, not copies, and compares them by content: a name listed twice in
  // node_types takes one entry.
  std::set<std::string_view, std::less<>> known_;
};

}  // namespace

std::string chain_without_pk_message(std::string_view from) {
  return "chain: source type " + in_quotes(from) +
         " has no pk: declared — a chain links rows by their key column; add \"pk\": \"id\" "
         "(the name of that column) to the entry of " + in_quotes(from) + ".";
}

std::string calendar_link_without_pk_message(std::string_view from) {
  return "calendar link: source " + in_quotes(from) +
         " has no pk — a calendar link joins rows by their key column; add \"pk\": \"id\" "
         "(the name of that column) to the entry of " + in_quotes(from) + ".";
}

// "Café-2" becomes "caf__2_id": the two bytes of é give one '_', the hyphen another. Different
// names can share a result, as "A-B" and "a_b" both give "a_b_id", and an empty name gives "_id".
std::string aggregate_id_column(std::string_view into) {
  std::string out;
  for (std::size_t i = 0; i < into.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(into[i]);
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c & 0xC0) != 0x80) {
      out += '_';  // one per character: continuation bytes of UTF-8 add nothing
    }
  }
  out += "_id";
  return out;
}

std::optional<std::string> check_calendar_date(std::string_view field, std::string_view value) {
  // The length is counted in bytes and tested first, so that the loop below can index all ten
  // positions.
  if (value.size() != 10) {
    return "calendar " + in_quotes(field) + ": expected YYYY-MM-DD (10 chars), got " + in_quotes(value);
  }
  for (std::size_t i = 0; i < 10; ++i) {
    // Positions 4 and 7 hold the hyphens; the other eight must be digits, so "2024-1-015" fails at
    // index 6.
    const bool ok = (i == 4 || i == 7) ? value[i] == '-' : is_ascii_digit(value[i]);
    if (!ok) return "calendar " + in_quotes(field) + ": expected YYYY-MM-DD, got " + in_quotes(value);
  }
  return std::nullopt;
}

// An empty list passes. The index in the message counts from zero, so a failure in the third
// operation reads "blueprint compute[2]: ...".
std::optional<std::string> check_compute_ops(std::span<const ComputeOpView> ops,
                                             const ComputeCheckDocument& doc) {
  Checker checker(doc);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (std::optional<std::string> e = checker.check(ops[i])) {
      return "blueprint compute[" + std::to_string(i) + "]: " + *e;
    }
  }
  return std::nullopt;
}

}  // namespace tovlex::compute
