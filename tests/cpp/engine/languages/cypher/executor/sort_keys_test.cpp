/*
 * Pins down how ORDER BY keys are compared and how the bounded heap and the limited stream built
 * on that comparison behave. Flags are resolved first, then `compare_order_keys` walks two key
 * lists under them, and `TopKHeap` keeps the best k rows with the input position breaking ties.
 * The comparison itself is checked against hand-written tables; the heap is then checked against a
 * stable full sort using the same comparison, so a fault in the comparison shows only in the
 * tables. The stream tests at the end feed rows from an in-memory source and look at order,
 * folding and failures.
 */
#include "engine/languages/cypher/executor/sort_keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex::cypher {
namespace sort_keys_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Value I(std::int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string_view v) { return Value::string(v); }
Value N() { return Value::null(); }

// Sorts single-key rows stably under `flag` and returns the input positions in sorted order.
std::vector<int> order_of(const std::vector<Value>& keys, SortFlag flag) {
  // Positions are sorted instead of values, so ties stay visible: two equal keys must come out in
  // rising position.
  std::vector<int> idx(keys.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
  const SortFlag flags[] = {flag};
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    return compare_order_keys({&keys[a], 1}, {&keys[b], 1}, flags) < 0;
  });
  return idx;
}

TEST(SortKeysTest, FlagResolution) {
  // With no NULLS clause, `nulls_last` takes the value of `ascending`: nulls end an ascending sort
  // and start a descending one. An explicit clause overrides that and leaves the direction alone.
  EXPECT_EQ(resolve_sort_flag(true, std::nullopt), (SortFlag{true, true}));
  EXPECT_EQ(resolve_sort_flag(false, std::nullopt), (SortFlag{false, false}));
  EXPECT_EQ(resolve_sort_flag(false, NullsOrder::Last), (SortFlag{false, true}));
  EXPECT_EQ(resolve_sort_flag(true, NullsOrder::First), (SortFlag{true, false}));
  std::vector<OrderItem> items;
  items.push_back(OrderItem{Expression::Variable{"x"}, false, std::nullopt});
  items.push_back(OrderItem{Expression::Variable{"y"}, true, NullsOrder::First});
  EXPECT_EQ(sort_flags(items), (std::vector<SortFlag>{{false, false}, {true, false}}));
  std::vector<FusedSortKey> fused;
  // A fused key already carries its null placement as a plain bool, so the flags are copied
  // through: descending with nulls last stays {false, true}, where an `OrderItem` without a clause
  // would give {false, false}.
  fused.push_back(FusedSortKey{std::nullopt, Expression::Variable{"x"}, false, true});
  EXPECT_EQ(sort_flags(fused), (std::vector<SortFlag>{{false, true}}));
}

TEST(SortKeysTest, NullPlacementDoesNotFollowTheDirection) {
  const std::vector<Value> keys = {I(3), N(), I(1)};
  struct Case {
    SortFlag flag;
    std::vector<int> order;
  };
  // The expected numbers are positions in `keys`: 0 holds 3, 1 holds null and 2 holds 1. So {2, 0,
  // 1} reads as 1, 3, null.
  const Case cases[] = {
      {resolve_sort_flag(true, std::nullopt), {2, 0, 1}},       // 1, 3, null
      {resolve_sort_flag(false, std::nullopt), {1, 0, 2}},      // null, 3, 1
      {resolve_sort_flag(false, NullsOrder::Last), {0, 2, 1}},  // 3, 1, null
      {resolve_sort_flag(true, NullsOrder::First), {1, 2, 0}},  // null, 1, 3
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_of(keys, c.flag), c.order) << c.flag.ascending << c.flag.nulls_last;
  }
}

TEST(SortKeysTest, KeyComparisons) {
  const SortFlag asc[] = {{true, true}};
  struct Case {
    Value a, b;
    int expected;  // sign of compare(a, b) ascending
  };
  // Together the rows fix one total order across kinds: strings, then booleans, then numbers, with
  // NaN after infinity and equal to itself. A sort needs that last rule, since a NaN unordered
  // against everything would break the strict weak ordering `std::stable_sort` requires. The
  // smallest int64 guards against narrowing a difference to 32 bits, which would leave 0 and read
  // as equal. In the byte case 0xc3 is 195, above 'z' at 122; as a signed char it would be
  // negative and sort first.
  const Case cases[] = {
      {F(-2.0), F(1.5), -1},
      {F(1.5), F(kNaN), -1},
      {F(kNaN), F(kNaN), 0},
      {F(kNaN), F(std::numeric_limits<double>::infinity()), 1},
      {F(-0.0), F(0.0), 0},
      {I(2), F(2.0), 0},
      {I(2), F(2.5), -1},
      {Value::unique_id(7), I(7), 0},
      {I(std::numeric_limits<std::int64_t>::min()), I(0), -1},
      // A string never compares numerically: strings come before numbers.
      {S("9"), I(1), -1},
      {S("B"), S("a"), -1},
      {S("ab"), S("abc"), -1},
      {S("z"), S("\xc3\xa9"), -1},  // bytes compare unsigned
      {Value::boolean(true), I(0), -1},
      {S("x"), Value::boolean(false), -1},
  };
  for (const Case& c : cases) {
    auto r = compare_order_keys({&c.a, 1}, {&c.b, 1}, asc);
    const int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << c.a.to_csv_text() << " vs " << c.b.to_csv_text();
  }
}

TEST(SortKeysTest, SeveralKeysAndMissingPositions) {
  const SortFlag flags[] = {{true, true}, {false, false}};
  const std::vector<Value> a = {I(1), I(5)}, b = {I(1), I(9)};
  // The first keys tie at 1, so the second pair decides: 5 against 9 under a descending flag puts
  // `a` after `b`.
  EXPECT_TRUE(compare_order_keys(a, b, flags) > 0);  // second key descending
  // A list shorter than the flags compares its missing keys as Null (first when descending
  // without NULLS LAST).
  const std::vector<Value> short_row = {I(1)};
  // The missing second key counts as Null, and {false, false} puts nulls first, so the short row
  // precedes the one holding 9.
  EXPECT_TRUE(compare_order_keys(short_row, b, flags) < 0);
  const std::vector<Value> null_row = {I(1), N()};
  EXPECT_TRUE(compare_order_keys(short_row, null_row, flags) == 0);
  // Keys beyond the flags are ignored.
  const SortFlag one[] = {{true, true}};
  EXPECT_TRUE(compare_order_keys(a, b, one) == 0);
  // With no flags there is nothing to compare, so any two rows tie. The heap test without keys
  // relies on this.
  EXPECT_TRUE(compare_order_keys(a, b, {}) == 0);
}

std::vector<int> top_k(const std::vector<std::vector<Value>>& rows, std::uint64_t k,
                       std::vector<SortFlag> flags) {
  // Each row's index is passed twice: as the sequence number that settles ties, and as the
  // payload, so the result can be read as input positions.
  TopKHeap<int> heap(k, std::move(flags));
  for (std::size_t i = 0; i < rows.size(); ++i) heap.push(rows[i], i, static_cast<int>(i));
  std::vector<int> out;
  // `into_sorted` is called on an rvalue and uses the heap up, so it has to be the last thing done
  // with it.
  for (auto& e : std::move(heap).into_sorted()) out.push_back(e.payload);
  return out;
}

TEST(TopKHeapTest, EarlierOfEqualRowsWins) {
  const std::vector<std::vector<Value>> rows = {{I(5)}, {I(1)}, {I(1)}, {I(3)}};
  // Both rows with key 1 fit into k = 2, and row 1 comes out before row 2 because it was pushed
  // first. A k above the row count returns all rows sorted, and k = 0 returns none.
  EXPECT_EQ(top_k(rows, 2, {{true, true}}), (std::vector<int>{1, 2}));
  EXPECT_EQ(top_k(rows, 1, {{false, false}}), (std::vector<int>{0}));
  EXPECT_EQ(top_k(rows, 10, {{true, true}}), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(top_k(rows, 0, {{true, true}}), (std::vector<int>{}));
}

TEST(TopKHeapTest, WithoutKeysKeepsTheFirstRowsInInputOrder) {
  const std::vector<std::vector<Value>> rows = {{}, {}, {}, {}, {}};
  EXPECT_EQ(top_k(rows, 3, {}), (std::vector<int>{0, 1, 2}));
}

TEST(TopKHeapTest, KeepsTheKeysOfKeptEntries) {
  // The key vectors passed below are temporaries that die after each push, so the heap must own
  // the keys of what it keeps. Pushing "c" last also checks that a row refused by a full heap
  // leaves the kept keys untouched.
  TopKHeap<int> heap(2, {{true, true}});
  heap.push(std::vector<Value>{S("b")}, 0, 0);
  heap.push(std::vector<Value>{S("a")}, 1, 1);
  heap.push(std::vector<Value>{S("c")}, 2, 2);
  auto sorted = std::move(heap).into_sorted();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].keys, (std::vector<Value>{S("a")}));
  EXPECT_EQ(sorted[1].keys, (std::vector<Value>{S("b")}));
}

// The heap (with its numeric shortcut) must agree with a stable full sort cut to k, whatever
// the mix of key variants, directions and null placements.
TEST(TopKHeapTest, AgreesWithAStableFullSort) {
  // The fixed seed makes each run draw the same rows, so a reported trial number can be
  // reproduced.
  std::mt19937_64 rng(12345);
  auto random_value = [&]() -> Value {
    switch (rng() % 9) {
      case 0: return N();
      case 1: return F(kNaN);
      // The cast to int comes before the subtraction because `rng()` is unsigned and 1 - 3 would
      // wrap. The results are halves from -1.5 to 1.5: a draw of 5 gives 1.0, which ties with the
      // integer 1 from the default case, while 4 gives 0.5, which falls between integers.
      case 2: return F(static_cast<double>(static_cast<int>(rng() % 7) - 3) / 2.0);
      case 3: return Value::unique_id(static_cast<std::uint32_t>(rng() % 5));
      case 4: return S(std::string(1, static_cast<char>('a' + rng() % 3)));
      case 5: return Value::boolean(rng() % 2 == 0);
      // These are 2^53, 2^53 + 1 and 2^53 + 2. The middle one has no exact double and rounds to
      // 2^53, the value of the next case, so the keys expose any spot where a numeric shortcut and
      // the full comparison treat large integers differently.
      case 6: return I((std::int64_t{1} << 53) + static_cast<std::int64_t>(rng() % 3));
      case 7: return F(9007199254740992.0);
      default: return I(static_cast<std::int64_t>(rng() % 7) - 3);
    }
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = rng() % 60;
    const std::size_t nkeys = rng() % 3;
    std::vector<SortFlag> flags;
    for (std::size_t j = 0; j < nkeys; ++j) flags.push_back({rng() % 2 == 0, rng() % 2 == 0});
    std::vector<std::vector<Value>> rows(n);
    for (auto& r : rows) {
      // About a quarter of the rows draw a random length from 0 to `nkeys`, so the heap also meets
      // rows whose missing keys must count as Null.
      const std::size_t len = rng() % 4 == 0 ? rng() % (nkeys + 1) : nkeys;
      for (std::size_t j = 0; j < len; ++j) r.push_back(random_value());
    }
    // k runs from 0 to 11 while n runs from 0 to 59, which covers an empty limit, an empty input
    // and a limit larger than the input.
    const std::uint64_t k = rng() % 12;

    std::vector<int> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<int>(i);
    // Stability is what makes this a fair reference: equal rows stay in input order, the same rule
    // the heap must reach through its sequence numbers.
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
      return compare_order_keys(rows[a], rows[b], flags) < 0;
    });
    // Only ever shortens. Resizing a list of fewer than k positions would pad it with zeros, which
    // would read as extra copies of row 0.
    if (expected.size() > k) expected.resize(k);
    ASSERT_EQ(top_k(rows, k, flags), expected) << "trial " << trial;
  }
}

// A scan that drops a row as soon as its first keys sort after the last kept row's, without
// looking at its other keys, keeps what the full comparison keeps.
TEST(TopKHeapTest, RowsDroppedByTheirFirstKeysAreThoseTheHeapWouldDrop) {
  std::mt19937_64 rng(777);
  // The values come from a small range, so first keys tie often and the later keys have to decide.
  // Integers and floats overlap here as well, for example 2 and 2.0.
  auto random_value = [&]() -> Value {
    switch (rng() % 6) {
      case 0: return N();
      case 1: return S(std::string(1, static_cast<char>('a' + rng() % 3)));
      case 2: return F(static_cast<double>(rng() % 3));
      case 3: return Value::boolean(rng() % 2 == 0);
      default: return I(static_cast<std::int64_t>(rng() % 4));
    }
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = rng() % 80;
    const std::size_t nkeys = 1 + rng() % 3;
    std::vector<SortFlag> flags;
    for (std::size_t j = 0; j < nkeys; ++j) flags.push_back({rng() % 2 == 0, rng() % 2 == 0});
    std::vector<std::vector<Value>> rows(n);
    for (auto& r : rows) {
      for (std::size_t j = 0; j < nkeys; ++j) r.push_back(random_value());
    }
    const std::uint64_t k = rng() % 10;
    TopKHeap<int> heap(k, flags);
    for (std::size_t i = 0; i < n; ++i) {
      bool dropped = false;
      // The prefix grows by one key until the heap can rule the row out. With an ascending key and
      // (2, 5) as the last kept row of a full heap, (3, 1) goes at length 1, while (2, 9) ties
      // there and goes at length 2. A prefix must not drop a row on a tie while later keys could
      // still place it earlier, nor while the heap has room.
      for (std::size_t len = 1; len <= nkeys && !dropped; ++len) {
        dropped = heap.drops_by_prefix(std::span<const Value>(rows[i]).first(len));
      }
      // The sequence number is the row's place in the input, not a count of pushes. Dropped rows
      // leave gaps, which do no harm because only the order of the numbers matters.
      if (!dropped) heap.push(std::span<const Value>(rows[i]), i, static_cast<int>(i));
    }
    std::vector<int> got;
    for (auto& e : std::move(heap).into_sorted()) got.push_back(e.payload);
    std::vector<int> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<int>(i);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
      return compare_order_keys(rows[a], rows[b], flags) < 0;
    });
    if (expected.size() > k) expected.resize(k);
    ASSERT_EQ(got, expected) << "trial " << trial;
  }
}

// ---- streaming ORDER BY ... LIMIT -----------------------------------------------------------

ResultRow row_with(std::string_view name, Value v) {
  ResultRow r;
  r.bind_value(std::string(name), std::move(v));
  return r;
}

RowStream stream_of(std::vector<ResultRow> rows, bool fail_at_end = false) {
  auto data = std::make_shared<std::vector<ResultRow>>(std::move(rows));
  RowStream s;
  s.columns = {"x"};
  // The failure comes only on the pull after the last row, so a consumer sees it only if it reads
  // the source to its end.
  s.next = [data, fail_at_end, pos = std::size_t{0}]() mutable -> std::optional<ResultRow> {
    if (pos < data->size()) return (*data)[pos++];
    if (fail_at_end) throw EngineError::cypher_execution("source failed");
    return std::nullopt;
  };
  return s;
}

// Evaluates a variable by its projected value; a variable named "bad" fails for rows whose x is
// negative.
SortKeyEvaluation test_evaluation(int* folds) {
  SortKeyEvaluation eval;
  // Returns the expression unchanged and counts the call, which lets a test tell folding per sort
  // item from folding per row. The counter is held by raw pointer and must outlive the evaluation.
  eval.fold = [folds](const Expression& e) {
    ++*folds;
    return e;
  };
  eval.evaluate = [](const Expression& e, const ResultRow& row) -> Value {
    const auto* var = e.as<Expression::Variable>();
    const Value* x = row.projected_value("x");
    if (var->name == "bad" && x->as_int64() < 0) throw EngineError::cypher_execution("bad key");
    return *x;
  };
  return eval;
}

std::vector<std::int64_t> drain(RowStream s) {
  std::vector<std::int64_t> out;
  while (auto r = s.next()) out.push_back(r->projected_value("x")->as_int64());
  return out;
}

TEST(OrderByLimitStreamTest, KeepsTheFirstRowsInOrder) {
  int folds = 0;
  std::vector<OrderItem> items = {OrderItem{Expression::Variable{"x"}, false, std::nullopt}};
  RowStream out = order_by_limit_stream(
      stream_of({row_with("x", I(2)), row_with("x", I(9)), row_with("x", I(4))}), items, 2,
      test_evaluation(&folds));
  EXPECT_EQ(out.columns, (std::vector<std::string>{"x"}));
  EXPECT_EQ(drain(std::move(out)), (std::vector<std::int64_t>{9, 4}));
  // Three rows but one fold: the key expression is folded once for the sort item, not again for
  // each row.
  EXPECT_EQ(folds, 1);
}

TEST(OrderByLimitStreamTest, FailingKeyFailsTheStream) {
  int folds = 0;
  std::vector<OrderItem> items = {OrderItem{Expression::Variable{"bad"}, true, std::nullopt}};
  // Only the construction is inside the macro, so the key error must surface from this call and
  // not from a later pull on the returned stream.
  EXPECT_THROW(order_by_limit_stream(
                   stream_of({row_with("x", I(-1)), row_with("x", I(5)), row_with("x", I(3))}),
                   items, 3, test_evaluation(&folds)),
               EngineError);
}

TEST(OrderByLimitStreamTest, SourceFailureIsReportedEvenWithLimitZero) {
  std::vector<OrderItem> items = {OrderItem{Expression::Variable{"x"}, true, std::nullopt}};
  // Limit 0 keeps no rows, yet the source must still be read to its end, or its failure would go
  // unseen. Limit 2 covers the same failure when the row is kept.
  for (std::uint64_t limit : {0u, 2u}) {
    int folds = 0;
    EXPECT_THROW(order_by_limit_stream(stream_of({row_with("x", I(1))}, true), items, limit,
                                       test_evaluation(&folds)),
                 EngineError)
        << limit;
  }
  int folds = 0;
  RowStream out =
      order_by_limit_stream(stream_of({row_with("x", I(1))}), items, 0, test_evaluation(&folds));
  EXPECT_TRUE(drain(std::move(out)).empty());
}

}  // namespace
}  // namespace tovlex::cypher
