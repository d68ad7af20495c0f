#include "quillet/git_refs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovlex::quillet {
namespace {

TEST(GitRefs, ExtractRefsTable) {
  struct Case {
    std::string text;
    std::vector<RefPair> expected;
  };
  const Case cases[] = {
      {"see owner/repo#12, x#5 and (#7) and https://github.com/a/b/pull/3#r1",
       {{"a/b", 3}, {"d/e", 7}, {"owner/repo", 12}}},
      // One pair per distinct reference, whatever form names it.
      {"https://github.com/d/e/issues/4 d/e#4 #4", {{"d/e", 4}}},
      {"#12 at the start", {{"d/e", 12}}},
      {"a/#12 x#12 owner/repo#12", {{"owner/repo", 12}}},
      {"#12a #13. #14", {{"d/e", 13}, {"d/e", 14}}},
      {"https://github.com/o/r/pulls/9", {}},
      {"Owner/Repo#1 owner/repo#1", {{"Owner/Repo", 1}, {"owner/repo", 1}}},
      {"#123456789012345678901 o/r#99999999999999999999", {}},
      // Digits of another script make the number part longer, and unconvertible.
      {"#1\xD9\xA3 o/r#2\xD9\xA3", {}},
      // A letter after the digits is no word boundary; a non-Latin letter neither.
      {"o/r#5x o/r#6\xC3\xA9 o/r#7", {{"o/r", 7}}},
      {"", {}},
      {"z/z#3 a/a#20 a/a#3", {{"a/a", 3}, {"a/a", 20}, {"z/z", 3}}},
      {"http://github.com/h/t/issues/+5", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_refs(c.text, "d/e"), c.expected) << c.text;
}

TEST(GitRefs, LongRunsStayCheap) {
  // Long runs of name characters without a reference: the linear engine finds nothing
  // quickly, and a real reference after them is still seen.
  const std::string text = std::string(200000, 'a') + "/" + std::string(200000, 'b') + " o/r#1 #2";
  EXPECT_EQ(extract_refs(text, "d/e"), (std::vector<RefPair>{{"d/e", 2}, {"o/r", 1}}));
  // A long name whose number runs into a letter: every start inside the name ends the same way.
  const std::string refused = std::string(300000, 'a') + "/b#1x";
  EXPECT_TRUE(extract_refs(refused, "d/e").empty());
  // A reference may begin among the digits of a refused one.
  EXPECT_EQ(extract_refs("a/b#12x/c#3", "d/e"), (std::vector<RefPair>{{"12x/c", 3}}));
}

TEST(GitRefs, NumberConversion) {
  std::uint64_t n = 0;
  EXPECT_TRUE(parse_ref_number("+18446744073709551615", n));
  EXPECT_EQ(n, 18446744073709551615ull);
  EXPECT_FALSE(parse_ref_number("18446744073709551616", n));
  EXPECT_FALSE(parse_ref_number("+", n));
  EXPECT_FALSE(parse_ref_number("1\xD9\xA3", n));
}

}  // namespace
}  // namespace tovlex::quillet
