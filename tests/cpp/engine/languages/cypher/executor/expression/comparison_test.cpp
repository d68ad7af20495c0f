/*
 * Pins down how two Cypher values compare under an operator, and how the regex caches used for
 * pattern matching behave. The comparison tests feed operand pairs to compare_values_by_operator
 * and expect true, false or unknown, or a thrown message that names the pattern. The cache tests
 * then work at two levels: a small cache per thread and a larger shared one keyed by pattern and
 * engine. The shared cache outlives a single test, so the cache tests use pattern texts that do
 * not collide with those of their neighbours.
 */
#include "engine/languages/cypher/executor/expression/comparison.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace comparison_test {

using Op = ComparisonOp;
constexpr tovlex::Truth T = tovlex::Truth::True;
constexpr tovlex::Truth F = tovlex::Truth::False;
constexpr tovlex::Truth U = tovlex::Truth::Unknown;

Value I(std::int64_t i) { return Value::int64(i); }
Value D(double f) { return Value::float64(f); }
Value S(std::string_view s) { return Value::string(s); }
const Value N = Value::null();
// A NaN is a number that has no order and equals nothing, itself included, so it separates "false"
// from "unknown" in the table.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message an invalid `=~` throws, or "" when the comparison succeeds.
std::string regex_failure(std::string_view text, std::string_view pattern) {
  try {
    // The result is dropped on purpose of the helper: a pattern that compiles but does not match
    // also ends in "".
    compare_values_by_operator(S(text), Op::RegexMatch, S(pattern));
  } catch (const EngineError& e) {
    // Checked here so that each test reading a message also verifies the error kind.
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    return e.message();
  }
  // An empty result cannot pass the prefix checks below, because rfind on "" gives npos and not 0.
  return "";
}

TEST(CompareValuesByOperator, Table) {
  struct Case {
    Value left;
    Op op;
    Value right;
    tovlex::Truth want;
  };
  const std::vector<Case> cases = {
      // A null on either side is unknown for every operator.
      {N, Op::Equals, N, U},
      {N, Op::NotEquals, I(1), U},
      {I(1), Op::LessThan, N, U},
      {N, Op::RegexMatch, S("a"), U},
      {S("a"), Op::RegexMatch, N, U},
      // Equality is three-valued and coerced; <> keeps unknown.
      {I(2), Op::Equals, D(2.0), T},
      {I(2), Op::NotEquals, D(2.0), F},
      {Value::list({I(1), N}), Op::Equals, Value::list({I(1), I(1)}), U},
      {Value::list({I(1), N}), Op::NotEquals, Value::list({I(1), I(1)}), U},
      {Value::list({I(1), N}), Op::NotEquals, Value::list({I(2), I(1)}), T},
      {D(kNaN), Op::Equals, D(kNaN), F},
      // Ordering.
      {S("a"), Op::LessThanEq, S("a"), T},
      {S("a"), Op::LessThan, S("a"), F},
      {I(1), Op::LessThan, D(1.5), T},
      {I(2), Op::GreaterThanEq, D(2.0), T},
      {I(3), Op::GreaterThan, Value::unique_id(2), T},
      // No order: numbers give false (a NaN), anything else unknown.
      {D(kNaN), Op::LessThan, I(1), F},
      {D(kNaN), Op::GreaterThanEq, D(kNaN), F},
      {I(1), Op::LessThan, S("a"), U},
      {Value::boolean(true), Op::GreaterThan, I(0), U},
      {Value::list({I(1)}), Op::LessThan, Value::list({I(2)}), U},
      // The whole text must match.
      {S("abc"), Op::RegexMatch, S("b"), F},
      {S("abc"), Op::RegexMatch, S(".*b.*"), T},
      {S("abc"), Op::RegexMatch, S("a|abc"), T},
      {S("abc"), Op::RegexMatch, S("ab|abc"), T},
      {S("a\nb"), Op::RegexMatch, S("a.b"), F},
      {I(1), Op::RegexMatch, S("1"), F},
      {S("1"), Op::RegexMatch, I(1), F},
  };
  for (const Case& c : cases) {
    // The operator is printed as its enum number; together with both operands this identifies the
    // failing row, as the rows carry no names.
    EXPECT_EQ(compare_values_by_operator(c.left, c.op, c.right), c.want)
        << debug_text(c.left) << " op " << static_cast<int>(c.op) << " " << debug_text(c.right);
  }
}

TEST(CompareValuesByOperator, InvalidPatternsFailWithTheWrittenPattern) {
  const std::string prefix = "Invalid regular expression '('";
  const std::string msg = regex_failure("x", "(");
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The full message is streamed to show what came instead.
  EXPECT_EQ(msg.rfind(prefix + ": ", 0), 0u) << msg;
  // The 2 is the length of ": ", so this asks for at least one character of detail after the
  // prefix.
  EXPECT_GT(msg.size(), prefix.size() + 2);
  // Look-around is not accepted by the linear-time engine.
  EXPECT_EQ(regex_failure("ab", "a(?=b)").rfind("Invalid regular expression 'a(?=b)': ", 0), 0u);
  // Text that only balances inside the anchoring group is still refused, and does not turn
  // the whole-text test into a prefix test.
  EXPECT_EQ(regex_failure("ab", "a)(b").rfind("Invalid regular expression 'a)(b': ", 0), 0u);
  // Put inside a group, this pattern would read (a)|(b) and be well formed. Its first branch would
  // then accept "abc" by its first letter alone, so the pattern has to be judged as written.
  EXPECT_EQ(regex_failure("abc", "a)|(b").rfind("Invalid regular expression 'a)|(b': ", 0), 0u);
  // Failures are not cached: the same bad pattern fails again.
  EXPECT_NE(regex_failure("x", "("), "");
  EXPECT_FALSE(whole_text_regex_cached("("));
  EXPECT_FALSE(whole_text_regex_cached("a)(b"));
}

// The three nested counts multiply: 100 * 100 * 100 asks for 1,000,000 copies of a from a pattern
// of a few characters. The failure has the same wording as a syntax error, so callers handle one
// kind of message.
TEST(CompareValuesByOperator, OversizedPatternFailsLikeAnInvalidOne) {
  // Nested counted repetition compiles to far more than the 2 MiB program budget.
  const std::string msg = regex_failure("a", "((a{100}){100}){100}");
  EXPECT_EQ(msg.rfind("Invalid regular expression '((a{100}){100}){100}': ", 0), 0u) << msg;
}

TEST(RegexCache, ThreadCacheKeepsEightPatternsSharedCacheKeepsMore) {
  // A new thread starts with an empty cache of its own, so patterns used by earlier tests on the
  // main thread cannot disturb the count of eight.
  std::thread worker([] {
    std::vector<std::string> patterns;
    // Nine patterns, one more than the thread cache holds, so the last insertion has to push one
    // out.
    for (int i = 0; i < 9; ++i) patterns.push_back("p9_" + std::to_string(i) + "x*");
    // x* also matches no x at all, so the text p9_0 fits p9_0x* in full and none of the other
    // eight patterns.
    for (const std::string& p : patterns) EXPECT_EQ(regex_full_match("p9_0", p), p == "p9_0x*");
    EXPECT_FALSE(thread_regex_cache_contains(patterns[0]));
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(thread_regex_cache_contains(patterns[i]));
    // Losing its place in the thread cache does not remove the pattern from the shared one.
    EXPECT_TRUE(whole_text_regex_cached(patterns[0]));
    // Using the evicted pattern again works and brings it back.
    EXPECT_TRUE(regex_full_match("p9_0xx", patterns[0]));
    EXPECT_TRUE(thread_regex_cache_contains(patterns[0]));
  });
  worker.join();
}

// Filling the cache to capacity with new keys pushes out whatever earlier tests left, so key(0) is
// the oldest entry at the moment of the extra insertion.
TEST(RegexCache, SharedLevelEvictsOldestInsertionFirst) {
  const auto key = [](int i) { return "evict_" + std::to_string(i); };
  for (int i = 0; i < static_cast<int>(kSharedRegexCapacity); ++i) {
    ASSERT_TRUE(SharedRegexCache::get_or_compile(key(i)).ok());
  }
  // A hit does not refresh an entry: eviction follows insertion order.
  ASSERT_TRUE(SharedRegexCache::get_or_compile(key(0)).ok());
  // This must be a key the loop did not insert, which holds while kSharedRegexCapacity is at most
  // 1000. A repeated key would be a hit and evict nothing.
  ASSERT_TRUE(SharedRegexCache::get_or_compile(key(1000)).ok());
  EXPECT_FALSE(SharedRegexCache::contains(key(0)));
  // Still present, which shows that one insertion evicts one entry and not a whole batch.
  EXPECT_TRUE(SharedRegexCache::contains(key(1)));
  EXPECT_TRUE(SharedRegexCache::contains(key(1000)));
}

TEST(RegexCache, OneCompilationIsSharedByConcurrentThreads) {
  constexpr int kThreads = 8;
  // Sized before the threads start, and thread t writes slot t alone, so the slots need no lock.
  // The pointers are compared later, not followed.
  std::vector<const CompiledRegex*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 100; ++i) {
        const RegexCompileResult r = SharedRegexCache::get_or_compile("shared_[0-9]+");
        // A failed ASSERT leaves just this lambda. The slot then stays null if it happens in the
        // first round, and the comparison after the joins reports it.
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.regex->search("x shared_12 y").matched);
        seen[t] = r.regex.get();
        // Runs the whole-text path at the same time as the direct lookups, with a text that
        // changes per round and a pattern that stays.
        EXPECT_TRUE(regex_full_match("ab" + std::to_string(i), "ab[0-9]+"));
      }
    });
  }
  // The joins must come before the slots are read; they make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

TEST(RegexCache, EnginesAreKeptApart) {
  // Look-around: refused by the linear engine, served by the backtracking one.
  EXPECT_FALSE(SharedRegexCache::get_or_compile("(?<![a-z])#(\\d+)\\b").ok());
  const RegexCompileResult bt =
      SharedRegexCache::get_or_compile("(?<![a-z])#(\\d+)\\b", RegexEngine::Backtracking);
  ASSERT_TRUE(bt.ok()) << bt.error;
  // The engine is part of what was asked for, so the entry must report the one that compiled it.
  EXPECT_EQ(bt.regex->engine(), RegexEngine::Backtracking);
  EXPECT_TRUE(bt.regex->search("see #12 now").matched);
  // The letter before # is what the look-behind forbids; in the text above a space stands there.
  EXPECT_FALSE(bt.regex->search("see a#12 now").matched);
  // Unicode-aware digits and word boundaries.
  EXPECT_TRUE(bt.regex->search("x #\u0663\u0664").matched);
  RegexHandle handle(bt.regex);
  EXPECT_TRUE(handle.search("(#7)").matched);
  // Neither the refused linear attempt nor the stored backtracking entry may answer for the linear
  // key.
  EXPECT_FALSE(SharedRegexCache::contains("(?<![a-z])#(\\d+)\\b", RegexEngine::Linear));
}

TEST(RegexCache, BacktrackingSearchStopsAtTheMatchLimit) {
  // Compiled without the caches, so this costly pattern leaves no entry behind for other tests.
  const RegexCompileResult r = compile_regex_uncached("^(a+)+$", RegexEngine::Backtracking);
  ASSERT_TRUE(r.ok());
  // Forty a's can be split into groups in 2^39 ways, and the final b makes each of them fail at $.
  // A backtracking engine has to give up long before trying them out.
  const RegexSearchResult out = r.regex->search(std::string(40, 'a') + "b");
  // Giving up is an error, not a plain "no match": ok() tells the two apart, while matched is
  // false in both.
  EXPECT_FALSE(out.ok());
  EXPECT_FALSE(out.matched);
  EXPECT_NE(out.error.find("^(a+)+$"), std::string::npos) << out.error;
  // The same pattern on the linear engine simply answers.
  const RegexCompileResult linear = compile_regex_uncached("^(a+)+$", RegexEngine::Linear);
  ASSERT_TRUE(linear.ok());
  EXPECT_FALSE(linear.regex->search(std::string(40, 'a') + "b").matched);
}

// The two builders differ in what they take: the first quotes the pattern in front of the detail,
// the second names the function and has the detail alone.
TEST(RegexCache, ErrorTexts) {
  EXPECT_EQ(regex_error_message("(", "missing )"), "Invalid regular expression '(': missing )");
  EXPECT_EQ(text_match_regex_error_message("missing )"),
            "text_match_regex() invalid pattern: missing )");
}

}  // namespace
}  // namespace tovlex::cypher
