/*
 * Calls the string functions by name, mostly through tables whose rows hold a function name, its
 * arguments and the expected outcome, which is either a value or an error text. The rows separate
 * three results that are easy to mix up: a value, a null for unsuitable input, and a failure for a
 * wrong call. A boom() argument fails when evaluated, so a row that succeeds with one proves that
 * the function never reached it. Two tests leave the table form: one drives the argument object
 * directly to observe limit checks and cancellation, the other runs regex matches from several
 * threads at once.
 */
#include <thread>
#include <vector>

#include "fake_function_args.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {
namespace {

// Builds the expected list value in the order given. The elements are string values, so a result
// holding the same texts in another order does not match.
Value strings(std::initializer_list<const char*> items) {
  ValueList out;
  for (const char* s : items) out.push_back(S(s));
  return Value::list(std::move(out));
}

// Function names are matched without regard to case, and the tovlex. prefix is accepted too.
// Mapping may change the length, as ß becoming SS shows, so code must not assume that one
// character maps to one. Lower-casing Σ depends on its position: it becomes ς at the end of ΟΔΟΣ
// but σ at the start of ΣΑ. Surplus arguments are ignored without being evaluated.
TEST(ScalarString, CaseMappingIsFullUnicode) {
  run_table({
      {"toUpper", {S("a")}, ok(S("A"))},
      {"TOUPPER", {S("a")}, ok(S("A"))},
      {"tovlex.toupper", {S("a")}, ok(S("A"))},
      {"toUpperCase", {S("straße")}, ok(S("STRASSE"))},
      {"toupper", {S("ǆ")}, ok(S("Ǆ"))},
      {"toLower", {S("ΟΔΟΣ")}, ok(S("οδος"))},  // final sigma
      {"toLowerCase", {S("ΣΑ")}, ok(S("σα"))},
      {"tolower", {S("İ")}, ok(S("i̇"))},  // grows by a combining dot
      // no coercion: anything but a String is Null
      {"toUpper", {I(5)}, ok(N())},
      {"toLower", {N()}, ok(N())},
      {"toUpper", {S("x"), boom()}, ok(S("X"))},
      {"toupper", {}, err("toupper() requires at least one argument")},
  });
}

// A whole float keeps its .0, so it stays distinguishable from an integer. 250000000 nanoseconds
// print as .250, with the trailing zeros beyond three digits dropped. The last two rows contrast
// with toUpper, which answers null for a number: left turns 12345 into text first and then takes
// "12".
TEST(ScalarString, ToStringAndCoercion) {
  run_table({
      {"toString", {F(3.0)}, ok(S("3.0"))},
      {"toString", {F(0.1)}, ok(S("0.1"))},
      {"toString", {B(true)}, ok(S("true"))},
      {"toString", {D("2020-01-05")}, ok(S("2020-01-05"))},
      {"toString", {Value::duration(1, 2, 3)}, ok(S("duration(M=1, D=2, S=3)"))},
      {"toString", {TS("2024-03-15", 10, 30, 0, 250000000)}, ok(S("2024-03-15T10:30:00.250"))},
      {"toString", {N()}, ok(N())},
      // the other string functions coerce their text argument
      {"left", {I(12345), I(2)}, ok(S("12"))},
      {"trim", {B(true)}, ok(S("true"))},
  });
}

// Lengths are characters, not bytes: left("héllo", 2) is "hé", which is three bytes in UTF-8.
// Negative numbers differ by function. For left and right, -1 means the whole text; substring
// moves a negative start to 0, so (-3, 2) on "hello" gives "he", and treats a negative length as
// nothing. A count that is not an integer, even 1.0, gives null instead of being rounded.
TEST(ScalarString, SlicesCountCharacters) {
  run_table({
      {"left", {S("héllo"), I(2)}, ok(S("hé"))},
      {"left", {S("abc"), I(-1)}, ok(S("abc"))},
      {"left", {S("abc"), I(10)}, ok(S("abc"))},
      {"left", {S("abc"), F(1.0)}, ok(N())},
      {"left", {N(), I(1)}, ok(N())},
      {"left", {S("abc")}, err("left() requires 2 arguments: string, length")},
      {"right", {S("abc"), I(5)}, ok(S("abc"))},
      {"right", {S("abc"), I(0)}, ok(S(""))},
      {"right", {S("abc"), I(-1)}, ok(S("abc"))},
      {"right", {S("héllo"), I(4)}, ok(S("éllo"))},
      {"right", {S("abc"), N()}, ok(N())},
      {"right", {S("a"), I(1), I(1)}, err("right() requires 2 arguments: string, length")},
      {"substring", {S("hello"), I(1)}, ok(S("ello"))},
      {"substring", {S("hello"), I(-3), I(2)}, ok(S("he"))},
      {"substring", {S("hello"), I(1), I(-1)}, ok(S(""))},
      {"substring", {S("hello"), I(10)}, ok(S(""))},
      {"substring", {S("hello"), I(1), N()}, ok(N())},
      {"substring", {S("héllo"), I(1), I(2)}, ok(S("él"))},
      {"substring", {S("hello"), S("1")}, ok(N())},
      {"substring", {S("hello")},
       err("substring() requires 2-3 arguments: string, start [, length]")},
  });
}

// Trimming follows Unicode white space, so the no-break space U+00A0 and the ideographic space
// U+3000 go as well. replace scans from the left without overlap: in "aaa" the first two letters
// become "b" and the third remains, giving "ba". The text is coerced, so 1212 works, but a search
// argument that is a number gives null. split keeps empty pieces, hence three parts from "a,,b".
TEST(ScalarString, TrimReplaceSplit) {
  run_table({
      {"trim", {S("\u00a0 x y\t\n")}, ok(S("x y"))},
      {"btrim", {S("  x ")}, ok(S("x"))},
      {"ltrim", {S("  x ")}, ok(S("x "))},
      {"rtrim", {S("  x\u3000")}, ok(S("  x"))},
      {"trim", {N()}, ok(N())},
      {"trim", {S("a"), S("b")}, err("trim() requires 1 argument: string")},
      {"ltrim", {}, err("ltrim() requires 1 argument: string")},
      {"rtrim", {}, err("rtrim() requires 1 argument: string")},
      {"replace", {S("aaa"), S("aa"), S("b")}, ok(S("ba"))},
      {"replace", {S("abc"), S("b"), N()}, ok(N())},
      {"replace", {S("abc"), S(""), S("-")}, ok(S("-a-b-c-"))},
      {"replace", {S("é"), S(""), S("-")}, ok(S("-é-"))},
      {"replace", {I(1212), S("1"), S("x")}, ok(S("x2x2"))},
      {"replace", {S("abc"), I(1), S("x")}, ok(N())},
      {"replace", {S("a"), S("b")}, err("replace() requires 3 arguments: string, search, replacement")},
      {"split", {S(""), S(",")}, ok(strings({""}))},
      {"split", {S("abc"), S("")}, ok(strings({"a", "b", "c"}))},
      {"split", {S("a,,b"), S(",")}, ok(strings({"a", "", "b"}))},
      {"split", {S("a,"), S(",")}, ok(strings({"a", ""}))},
      {"split", {S("a::b"), S("::")}, ok(strings({"a", "b"}))},
      {"split", {S("a,b"), N()}, ok(N())},
      {"split", {S("a")}, err("split() requires 2 arguments: string, delimiter")},
  });
}

// Edit distance counts characters, so é against e is one edit; flaw to lawn takes two, dropping f
// and appending n. Jaccard divides shared tokens by distinct ones: {a, b, c} and {b, c, d} share 2
// of 4, giving 0.5. With a comma separator "a,,b" has three tokens, the empty one included, so
// against "a" the result is 1/3.
TEST(ScalarString, TextMeasures) {
  // The separator's type is checked before null texts are considered, which is why a null text
  // with a numeric separator is an error, not null. A text of length k has k - n + 1 n-grams, so
  // "abcd" gives 3 for n = 2, and an n longer than the text gives an empty list.
  run_table({
      {"text_normalize", {S("  Hello,   World!  ")}, ok(S("hello world"))},
      {"text_normalize", {S("ÀB")}, ok(S("àb"))},
      {"text_normalize", {S("e-mail\u00a0Ⅻ 42")}, ok(S("email ⅻ 42"))},
      {"text_normalize", {S("İ")}, ok(S("i̇"))},
      {"text_normalize", {N()}, ok(N())},
      {"text_normalize", {}, err("text_normalize() requires 1 argument")},
      {"text_edit_distance", {S("flaw"), S("lawn")}, ok(I(2))},
      {"text_edit_distance", {S(""), S("abc")}, ok(I(3))},
      {"text_edit_distance", {S("héllo"), S("hello")}, ok(I(1))},
      {"text_edit_distance", {S("kitten"), S("sitting")}, ok(I(3))},
      {"text_edit_distance", {S("a"), N()}, ok(N())},
      {"text_edit_distance", {S("a")}, err("text_edit_distance() requires 2 arguments")},
      {"text_jaccard", {S("a b c"), S("b c d")}, ok(F(0.5))},
      {"text_jaccard", {S(""), S("")}, ok(F(1.0))},
      {"text_jaccard", {S("a A"), S("a")}, ok(F(0.5))},  // tokens keep their case
      {"text_jaccard", {S("a,,b"), S("a"), S(",")}, ok(F(1.0 / 3.0))},
      {"text_jaccard", {S("a"), S("b"), N()}, err("text_jaccard(): separator must be a string")},
      {"text_jaccard", {N(), S("b"), I(1)}, err("text_jaccard(): separator must be a string")},
      {"text_jaccard", {N(), S("b")}, ok(N())},
      {"text_jaccard", {S("a")}, err("text_jaccard() requires 2-3 arguments: (a, b [, separator])")},
      {"text_ngrams", {S("abcd"), I(2)}, ok(strings({"ab", "bc", "cd"}))},
      {"text_ngrams", {S("héj"), I(2)}, ok(strings({"hé", "éj"}))},
      {"text_ngrams", {S("ab"), I(3)}, ok(Value::list(ValueList{}))},
      {"text_ngrams", {S("ab"), I(0)}, err("text_ngrams(): n must be ≥ 1")},
      {"text_ngrams", {S("ab"), I(-1)}, err("text_ngrams(): n must be ≥ 1")},
      {"text_ngrams", {S("ab"), F(2.0)}, ok(N())},
      {"text_ngrams", {S("ab")}, err("text_ngrams() requires 2 arguments: (string, n)")},
  });
}

// The quadratic text functions look at the query's limits while they work.
TEST(ScalarString, LongTextWorkIsInterruptible) {
  // The texts share no letter, so the distance is 3000 substitutions. Comparing every pair of
  // positions makes 9,000,000 steps, enough work for the limit check to come round at least once.
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  FakeArgs running({S(a), S(b)});
  EXPECT_EQ(run(running, "text_edit_distance"), ok(I(3000)));
  // The right answer alone would not show that the limits were consulted, so the counter is
  // checked as well.
  EXPECT_GT(running.limit_checks, 0);

  FakeArgs cancelled({S(a), S(b)});
  // Set before the call, so the flag is already up when the first limit check happens; no second
  // thread or timing is involved.
  cancelled.cancelled = true;
  EXPECT_EQ(run(cancelled, "text_edit_distance"), err("Query cancelled"));

  // The n-gram list is large in total size: 3000 - 1000 + 1 = 2001 pieces of 1000 characters each.
  FakeArgs ngrams({S(a), I(1000)});
  ngrams.cancelled = true;
  EXPECT_EQ(run(ngrams, "text_ngrams"), err("Query cancelled"));
}

// Matching is case-sensitive. A text in square brackets is read as a list whose items lose
// surrounding blanks and quotes, but a blank before the bracket makes it ordinary search text. A
// real list counts when it is the sole alternative; followed by another argument it is passed
// over. Alternatives that are not strings are skipped, and a null first argument returns before
// any alternative is evaluated.
TEST(ScalarString, ContainsAndStartsWithAny) {
  run_table({
      {"text_contains_any", {S("Hello"), S("ell")}, ok(B(true))},
      {"text_contains_any", {S("Hello"), S("HELL")}, ok(B(false))},
      {"text_contains_any", {S("Hello"), S("[x, llo]")}, ok(B(true))},
      {"text_contains_any", {S("Hello"), S("['x', \"He\"]")}, ok(B(true))},
      {"text_contains_any", {S("Hello"), S(" [llo]")}, ok(B(false))},  // brackets tested untrimmed
      {"text_contains_any", {S("Hello"), L({S("x"), S("He")})}, ok(B(true))},
      {"text_contains_any", {S("Hello"), L({I(1), S("x")})}, ok(B(false))},
      {"text_contains_any", {S("Hello"), S("x"), I(5), S("lo")}, ok(B(true))},
      {"text_contains_any", {S("Hello"), S("lo"), boom()}, ok(B(true))},  // stops at a match
      {"text_contains_any", {S("Hello"), L({S("lo")}), S("x")}, ok(B(false))},  // lists skipped
      {"text_contains_any", {S("Hello")}, ok(B(false))},
      {"text_contains_any", {S("Hello"), I(5)}, ok(B(false))},
      {"text_contains_any", {S("Hello"), N()}, ok(B(false))},
      {"text_contains_any", {N(), boom()}, ok(N())},
      {"text_contains_any", {I(123), S("2")}, ok(B(true))},
      {"text_contains_any", {}, err("text_contains_any() requires at least 1 argument")},
      {"text_starts_with_any", {S("Hello"), S("He"), S("x")}, ok(B(true))},
      {"text_starts_with_any", {S("Hello"), S("ello")}, ok(B(false))},
      {"text_starts_with_any", {S("Hi"), S("Hello")}, ok(B(false))},
      {"text_starts_with_any", {S("Hello"), S("[x, Hel]")}, ok(B(true))},
      {"text_starts_with_any", {}, err("text_starts_with_any() requires at least 1 argument")},
  });
}

TEST(ScalarString, MatchRegex) {
  // The lambda is called on the spot to yield the message. It uses EXPECT because the fatal ASSERT
  // forms need a function returning void.
  const std::string invalid = [] {
    const Outcome o = call("text_match_regex", {S("a"), S("(")});
    EXPECT_TRUE(o.failed);
    return o.message;
  }();
  // rfind with start position 0 can match at the beginning alone, so this is a prefix test. The
  // regex library's own explanation is not pinned, just that some text follows the prefix.
  EXPECT_EQ(invalid.rfind("text_match_regex() invalid pattern: ", 0), 0u) << invalid;
  EXPECT_GT(invalid.size(), std::string("text_match_regex() invalid pattern: ").size());
  // Look-around is outside the linear-time dialect.
  EXPECT_TRUE(call("text_match_regex", {S("ab"), S("a(?=b)")}).failed);

  // A pattern may match anywhere in the text unless it is anchored. Under x, blanks and # comments
  // in the pattern are ignored, while an escaped blank or one inside a class still counts. An
  // unknown flag is reported as a whole character, so "iü" names ü and not one of its bytes. Null
  // text or pattern wins over the other checks: a null text with the invalid pattern "(" gives
  // null.
  run_table({
      {"text_match_regex", {S("Hello"), S("^h"), S("i")}, ok(B(true))},
      {"text_match_regex", {S("Hello"), S("^h")}, ok(B(false))},
      {"text_match_regex", {S("abc"), S("b")}, ok(B(true))},
      {"text_match_regex", {S("a\nb"), S("^b$"), S("m")}, ok(B(true))},
      {"text_match_regex", {S("a\nb"), S("a.b")}, ok(B(false))},
      {"text_match_regex", {S("a\nb"), S("a.b"), S("s")}, ok(B(true))},
      {"text_match_regex", {S("aab"), S("^a+?b$"), S("U")}, ok(B(true))},
      {"text_match_regex", {S("ab"), S(" a  b # letters\n"), S("x")}, ok(B(true))},
      {"text_match_regex", {S("a b"), S("a\\ b"), S("x")}, ok(B(true))},
      {"text_match_regex", {S("a b"), S("a[ ]b"), S("x")}, ok(B(true))},
      {"text_match_regex", {S("AB"), S("a b"), S("xi")}, ok(B(true))},
      {"text_match_regex", {S("Ä"), S("^ä$"), S("i")}, ok(B(true))},
      {"text_match_regex", {S("a"), S("a"), N()}, ok(B(true))},
      {"text_match_regex", {S("a"), S("a"), S("")}, ok(B(true))},
      {"text_match_regex", {S("a"), S("a"), S("g")},
       err("text_match_regex() unknown flag 'g'; valid: i, m, s, x, U")},
      {"text_match_regex", {S("a"), S("a"), S("iü")},
       err("text_match_regex() unknown flag 'ü'; valid: i, m, s, x, U")},
      {"text_match_regex", {S("a"), S("a"), I(1)}, err("text_match_regex() flags must be a string")},
      {"text_match_regex", {I(5), S("a")}, err("text_match_regex() expects (string, string[, string])")},
      {"text_match_regex", {S("a"), I(5)}, err("text_match_regex() expects (string, string[, string])")},
      {"text_match_regex", {I(5), N()}, ok(N())},
      {"text_match_regex", {N(), S("(")}, ok(N())},
      {"text_match_regex", {S("a"), N()}, ok(N())},
      {"text_match_regex", {S("a")},
       err("text_match_regex() requires 2 or 3 args: (text, pattern[, flags])")},
  });
}

// i % 20 makes 20 patterns, which each thread meets ten times, so threads keep asking for the same
// ones together. Every pattern is anchored to its own number: ^x1$ does not match x11, so a
// mixed-up pattern would lower the count.
TEST(ScalarString, RegexCacheIsSharedAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, and each thread writes its own slot, so no lock is needed.
  // Growing the vector while they run would break that.
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&hits, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string pattern = "^x" + std::to_string(i % 20) + "$";
        if (call("text_match_regex", {S("x" + std::to_string(i % 20)), S(pattern)}) ==
            ok(B(true))) {
          ++hits[t];
        }
      }
    });
  }
  // Joining before the counts are read makes the threads' writes visible here, and destroying a
  // thread that is still joinable would end the process.
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace tovlex::cypher::testing
