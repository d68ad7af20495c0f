/*
 * Runs lists of compute operations through check_compute_ops and compares the resulting text with
 * an expected message, or with "ok" when nothing is wrong. Small builders make one valid-looking
 * operation of each kind, and the test changes single fields on copies of them to reach one
 * particular check. A fixed set of four declared types, with an input lookup and a missing-pk
 * predicate, stands in for the blueprint around the operations. The table of cases then covers the
 * messages themselves, the order in which checks fire, and how an operation may use types made by
 * operations listed before it.
 */
#include "engine/blueprint/expr/compute_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovlex::compute {
namespace {

// Node types Orders (reads the csv entry "orders"), Sheet (reads the xlsx entry "book"), Tab
// (reads a delimited entry) and Plain (reads a csv path directly).
std::optional<SpecInputView> spec_input(std::string_view type) {
  // The passing cases that read through a named input use Orders, since csv is the one format here
  // that the check accepts.
  if (type == "Orders") return SpecInputView{"orders", "csv"};
  // All three names end up in the refusal: "source type 'Sheet' reads input 'book' (format
  // 'xlsx')". Changing the entry or the format here changes the expected text of the calendar link
  // and derive cases.
  if (type == "Sheet") return SpecInputView{"book", "xlsx"};
  // A delimited input is refused just like xlsx, so the rule asks for the format "csv" itself and
  // not for a text format in general.
  if (type == "Tab") return SpecInputView{"tabbed", "delimited"};
  // No view also comes back for Plain and for types that operations create, such as Big or Sales.
  // The CSV rule must let these through: a derive over Plain, or over Big after its filter, is
  // expected to give "ok".
  return std::nullopt;
}

// Builds the whole document anew on each call, so a type created by one case is unknown to the
// next. That is why several cases can filter into Big, or make a calendar Day, without colliding
// with one another.
std::string outcome(const std::vector<ComputeOpView>& ops) {
  auto lookup = [](std::string_view type) { return spec_input(type); };
  // Plain is the one declared type without a pk.
  auto without_pk = [](std::string_view type) { return type == "Plain"; };
  // These names are the types known before the first operation runs. Nope and Later must stay out
  // of the list, because cases rely on them being unknown, and so must Big, Day and Sales, which
  // the operations create and which would otherwise collide.
  ComputeCheckDocument doc{{"Orders", "Sheet", "Tab", "Plain"}, lookup, without_pk};
  // The check returns a message only on failure, so its empty result is turned into "ok" and every
  // case can be compared as one string.
  return check_compute_ops(ops, doc).value_or("ok");
}

// Sets exactly one property. Cases that need none, or several to show which bad entry is reported,
// write out DeriveView themselves.
DeriveView derive(std::string_view from, std::string_view name, std::string_view text) {
  // The inner braces are one name and expression pair, the outer ones the list that holds it.
  return DeriveView{from, {{name, text}}};
}
// Without an into type the filter adds no name that could collide. With one, the name must be new:
// even the filter's own source, Orders into Orders, is refused.
FilterView filter(std::string_view from, std::string_view where,
                  std::optional<std::string_view> into = std::nullopt) {
  return FilterView{from, where, into};
}
// Gives a calendar with no month or year level and no links. Cases switch those on by assigning
// the named field afterwards, so each fixture differs from a passing calendar in a single respect.
CalendarView calendar(std::string_view type, std::string_view start, std::string_view end) {
  // The values are matched by position, so a field added to or moved within CalendarView has to be
  // followed here.
  return CalendarView{type, start, end, std::nullopt, std::nullopt, std::nullopt, {}};
}
// The fixed group column region and property total are chosen to miss the id column made from the
// into name. That name is lowercased, its spaces become underscores and "_id" is added: "Monthly
// Sales" gives monthly_sales_id, and "Sales" gives sales_id. The two id clash fixtures add exactly
// these names to group_by and to agg.
AggregateView aggregate(std::string_view from, std::string_view into) {
  return AggregateView{from, {"region"}, into, {{"total", "sum(amount)"}}, {}};
}

struct CheckCase {
  const char* what;
  // Order matters: the zero-based position appears in the message as compute[i], and a type made
  // by one entry can be read only by later ones. Filter into Big and then derive from Big passes,
  // while the reverse fails at compute[0].
  std::vector<ComputeOpView> ops;
  // The full text is compared, not a prefix, so any change of wording in a message has to be
  // repeated here.
  const char* expected;
};

// Checking ends at the first failure, so a case must hold no earlier fault than the one it names.
// A few cases hold two on purpose to fix the order: a derive over Sheet with sum(x) reports the
// aggregate function and not the xlsx input, because an operation's own checks come first.
TEST(ComputeCheckTest, Operations) {
  // Both month calendars are meant to pass together: they share the Month level without colliding,
  // and the link from Month is accepted although Month is no declared type. Two calendars of type
  // Day do collide, and so does a calendar named Year after one with a year level.
  CalendarView months = calendar("Day", "2024-01-01", "2024-12-31");
  months.in_month_edge = "IN_MONTH";
  CalendarView more_months = calendar("Day2", "2024-01-01", "2024-01-31");
  more_months.in_month_edge = "IN_MONTH";
  more_months.links = {{"Month", "d", "E"}};
  CalendarView linked = calendar("Day", "2024-01-01", "2024-01-02");
  linked.links = {{"Orders", "placed", "ON_DAY"}, {"Sheet", "d", "E"}};
  CalendarView bad_link = calendar("Day", "2024-01-01", "2024-01-02");
  bad_link.links = {{"Orders", std::nullopt, "ON_DAY"}};
  CalendarView empty_edge_link = calendar("Day", "2024-01-01", "2024-01-02");
  empty_edge_link.links = {{"Orders", "placed", ""}};
  CalendarView unknown_link = calendar("Day", "2024-01-01", "2024-01-02");
  unknown_link.links = {{"Nope", "placed", "E"}};
  CalendarView no_pk_link = calendar("Day", "2024-01-01", "2024-01-02");
  no_pk_link.links = {{"Plain", "placed", "E"}};
  CalendarView year_level = calendar("Day", "2024-01-01", "2024-01-02");
  year_level.in_year_edge = "IN_YEAR";
  AggregateView self_edge = aggregate("Orders", "Sales");
  self_edge.edges = {{"Sales", "parent", "PART_OF"}};
  AggregateView later_edge = aggregate("Orders", "Sales");
  later_edge.edges = {{"Later", "fk", "E"}};
  AggregateView no_fk = aggregate("Orders", "Sales");
  no_fk.edges = {{"Orders", std::nullopt, "E"}};
  AggregateView no_edge = aggregate("Orders", "Sales");
  no_edge.edges = {{"Orders", "order_id", ""}};
  AggregateView id_clash = aggregate("Orders", "Monthly Sales");
  id_clash.group_by = {"region", "monthly_sales_id"};
  AggregateView id_clash_agg = aggregate("Orders", "Sales");
  id_clash_agg.agg.push_back({"sales_id", "first(id)"});

  // The calendar rows separate the date checks. "2024-1-01" has nine characters and fails on
  // length, while "2024-12-3x" has ten and fails on its form. "2024-13-45" passes, since month and
  // day ranges are not checked. The start must not come after the end, but the two may be equal.
  const CheckCase cases[] = {
      {"empty list", {}, "ok"},
      // derive
      {"derive passes", {derive("Orders", "t", "amount * 2")}, "ok"},
      {"derive with an aggregate",
       {derive("Orders", "t", "sum(x) + 1")},
       "blueprint compute[0]: derive 't': aggregate function 'sum' not allowed in row-level "
       "expression"},
      {"derive parse error",
       {derive("Orders", "t", "(a")},
       "blueprint compute[0]: derive 't': expression parse: expected ')', got None"},
      {"derive unknown source",
       {derive("Nope", "t", "1")},
       "blueprint compute[0]: derive: unknown source type 'Nope'"},
      {"derive without set",
       {DeriveView{"Orders", {}}},
       "blueprint compute[0]: derive: 'set' must declare at least one property"},
      {"derive stops at its first bad entry",
       {DeriveView{"Orders", {{"a", "1"}, {"b", "count(*)"}, {"c", "("}}}},
       "blueprint compute[0]: derive 'b': aggregate function 'count' not allowed in row-level "
       "expression"},
      // filter
      {"filter parse error",
       {filter("Orders", "a = 1")},
       "blueprint compute[0]: filter 'where' parse: unexpected trailing tokens: [Eq, Int(1)]"},
      {"filter with an aggregate",
       {filter("Orders", "avg(x) > 1")},
       "blueprint compute[0]: filter 'where': aggregate function 'avg' not allowed in row-level "
       "expression"},
      {"filter unknown source",
       {filter("Nope", "true")},
       "blueprint compute[0]: filter: unknown source type 'Nope'"},
      {"a derive reads a filter's type listed before it",
       {filter("Orders", "amount > 0", "Big"), derive("Big", "t", "amount")},
       "ok"},
      {"a derive cannot read a filter's type listed after it",
       {derive("Big", "t", "amount"), filter("Orders", "amount > 0", "Big")},
       "blueprint compute[0]: derive: unknown source type 'Big'"},
      {"two filters into one type",
       {filter("Orders", "true", "Big"), filter("Orders", "false", "Big")},
       "blueprint compute[1]: filter: 'into' type 'Big' collides with existing type"},
      {"a filter into its own source",
       {filter("Orders", "true", "Orders")},
       "blueprint compute[0]: filter: 'into' type 'Orders' collides with existing type"},
      // chain
      {"chain passes", {ChainView{"Orders", {"customer"}, "placed", "NEXT"}}, "ok"},
      {"chain unknown source",
       {ChainView{"Nope", {"customer"}, "placed", "NEXT"}},
       "blueprint compute[0]: chain: unknown source type 'Nope'"},
      {"chain without group_by",
       {ChainView{"Orders", {}, "placed", "NEXT"}},
       "blueprint compute[0]: chain: 'group_by' must be non-empty"},
      {"chain without order_by",
       {ChainView{"Orders", {"customer"}, "", "NEXT"}},
       "blueprint compute[0]: chain: 'order_by' required"},
      {"chain without edge",
       {ChainView{"Orders", {"customer"}, "placed", ""}},
       "blueprint compute[0]: chain: 'edge' name required"},
      {"chain from a type without pk, checked before any step writes",
       {derive("Orders", "t", "1"), ChainView{"Plain", {"customer"}, "placed", "NEXT"}},
       "blueprint compute[1]: chain: source type 'Plain' has no pk: declared — a chain links "
       "rows by their key column; add \"pk\": \"id\" (the name of that column) to the "
       "entry of 'Plain'."},
      {"calendar link from a type without pk",
       {no_pk_link},
       "blueprint compute[0]: calendar link: source 'Plain' has no pk — a calendar link joins "
       "rows by their key column; add \"pk\": \"id\" (the name of that column) to the "
       "entry of 'Plain'."},
      // calendar
      {"calendar passes, equal start and end", {calendar("Day", "2024-01-01", "2024-01-01")}, "ok"},
      {"calendar start of nine chars",
       {calendar("Day", "2024-1-01", "2024-12-31")},
       "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD (10 chars), got '2024-1-01'"},
      {"calendar start with slashes",
       {calendar("Day", "2024/01/01", "2024-12-31")},
       "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD, got '2024/01/01'"},
      {"calendar end checked after start",
       {calendar("Day", "2024-01-01", "2024-12-3x")},
       "blueprint compute[0]: calendar 'end': expected YYYY-MM-DD, got '2024-12-3x'"},
      {"calendar shape only", {calendar("Day", "2024-13-45", "2024-13-46")}, "ok"},
      {"calendar start after end",
       {calendar("Day", "2024-02-01", "2024-01-31")},
       "blueprint compute[0]: calendar: start (2024-02-01) must be <= end (2024-01-31)"},
      {"calendar without type",
       {calendar("", "2024-01-01", "2024-01-02")},
       "blueprint compute[0]: calendar: node_type required"},
      {"calendar type of a node",
       {calendar("Orders", "2024-01-01", "2024-01-02")},
       "blueprint compute[0]: calendar: node_type 'Orders' collides with existing type"},
      {"two calendars with months, the second linking from Month", {months, more_months}, "ok"},
      {"two calendars of one type",
       {calendar("Day", "2024-01-01", "2024-01-02"), calendar("Day", "2024-01-01", "2024-01-02")},
       "blueprint compute[1]: calendar: node_type 'Day' collides with existing type"},
      {"a year level reserves Year",
       {year_level, calendar("Year", "2024-01-01", "2024-01-02")},
       "blueprint compute[1]: calendar: node_type 'Year' collides with existing type"},
      {"calendar link without date_col",
       {bad_link},
       "blueprint compute[0]: calendar link from 'Orders': 'date_col' required"},
      {"calendar link with an empty edge",
       {empty_edge_link},
       "blueprint compute[0]: calendar link from 'Orders': 'edge' name required"},
      {"calendar link unknown source",
       {unknown_link},
       "blueprint compute[0]: calendar link: unknown source type 'Nope'"},
      {"calendar link from an xlsx input",
       {linked},
       "blueprint compute[0]: source type 'Sheet' reads input 'book' (format 'xlsx'), but "
       "compute reads CSV files only. Materialise that input as CSV, or drop the compute op."},
      // aggregate
      {"aggregate passes", {aggregate("Orders", "Sales")}, "ok"},
      {"aggregate edge to its own into", {self_edge}, "ok"},
      {"aggregate unknown source",
       {aggregate("Nope", "Sales")},
       "blueprint compute[0]: aggregate: unknown source type 'Nope'"},
      {"aggregate into a node type",
       {aggregate("Orders", "Sheet")},
       "blueprint compute[0]: aggregate: 'into' type 'Sheet' collides with existing type"},
      {"aggregate without group_by",
       {AggregateView{"Orders", {}, "Sales", {{"n", "count(*)"}}, {}}},
       "blueprint compute[0]: aggregate: 'group_by' must be non-empty"},
      {"aggregate without agg",
       {AggregateView{"Orders", {"region"}, "Sales", {}, {}}},
       "blueprint compute[0]: aggregate: 'agg' must declare at least one aggregated property"},
      {"aggregate parse error",
       {AggregateView{"Orders", {"region"}, "Sales", {{"n", "count(*"}}, {}}},
       "blueprint compute[0]: aggregate 'n': expression parse: call: expected ',' or ')', got "
       "None"},
      {"aggregate edge to an unknown type",
       {later_edge},
       "blueprint compute[0]: aggregate edge \u2192 'Later': unknown target type"},
      {"aggregate edge without fk",
       {no_fk},
       "blueprint compute[0]: aggregate edge \u2192 'Orders': 'fk' name required"},
      {"aggregate edge with an empty edge name",
       {no_edge},
       "blueprint compute[0]: aggregate edge \u2192 'Orders': 'edge' name required"},
      {"aggregate id column equal to a group_by column",
       {id_clash},
       "blueprint compute[0]: aggregate: id column 'monthly_sales_id' of 'into' type 'Monthly "
       "Sales' collides with 'group_by' column 'monthly_sales_id'"},
      {"aggregate id column equal to an agg property",
       {id_clash_agg},
       "blueprint compute[0]: aggregate: id column 'sales_id' of 'into' type 'Sales' collides "
       "with 'agg' property 'sales_id'"},
      {"a derive reads an aggregate's type",
       {aggregate("Orders", "Sales"), derive("Sales", "t", "total / 2")},
       "ok"},
      // reading only CSV
      {"derive over an xlsx input",
       {derive("Sheet", "t", "1")},
       "blueprint compute[0]: source type 'Sheet' reads input 'book' (format 'xlsx'), but "
       "compute reads CSV files only. Materialise that input as CSV, or drop the compute op."},
      {"filter over a delimited input",
       {filter("Tab", "true")},
       "blueprint compute[0]: source type 'Tab' reads input 'tabbed' (format 'delimited'), but "
       "compute reads CSV files only. Materialise that input as CSV, or drop the compute op."},
      {"the rule comes after the operation's own checks",
       {derive("Sheet", "t", "sum(x)")},
       "blueprint compute[0]: derive 't': aggregate function 'sum' not allowed in row-level "
       "expression"},
      {"a spec reading a csv path directly", {derive("Plain", "t", "1")}, "ok"},
      {"checking stops at the first failing operation",
       {derive("Orders", "t", "1"), derive("Nope", "t", "1"), derive("Sheet", "t", "1")},
       "blueprint compute[1]: derive: unknown source type 'Nope'"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the label tells which row failed.
  // The comparison is by content, because outcome returns a std::string.
  for (const CheckCase& c : cases) EXPECT_EQ(outcome(c.ops), c.expected) << c.what;
}

}  // namespace
}  // namespace tovlex::compute
