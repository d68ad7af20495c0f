/*
 * Two table-driven tests pin the glob language: one compiles a pattern per row and checks its
 * verdict on a text, the other checks the message a malformed pattern throws. Rows share no state,
 * so they can be added or reordered freely.
 */
#include "quillet/glob.h"

#include <string>

#include <gtest/gtest.h>

namespace tovlex::quillet {
namespace {

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Named, so that the table's pointer into it stays valid past the table's initialisation.
  const std::string many_a(5000, 'a');
  // A question mark takes a character, not a byte: the text C3 A9 x matches ?x though it is three
  // bytes long. A star crosses slashes, and the row with five stars against 5000 letters would
  // take very long if the matcher retried each way to split them.
  const Case cases[] = {
      {"repo-*", "repo-one", true},     {"repo-*", "repo-", true},       {"repo-*", "other", false},
      {"repo-*", "Repo-one", false},    {"?x", "\xC3\xA9x", true},        {"?x", "ax", true},
      {"?x", "x", false},               {"[a-c]z", "bz", true},          {"[a-c]z", "dz", false},
      {"[!a-c]z", "dz", true},          {"[^a-c]z", "az", false},        {"[]]", "]", true},
      {"[a-]", "-", true},              {"{a,bc}d", "bcd", true},        {"{a,bc}d", "abcd", false},
      {"x{,y}", "x", true},             {"\\*", "*", true},              {"\\*", "a", false},
      {"a.b", "a.b", true},             {"a.b", "axb", false},           {"*.tvx", "dir/g.tvx", true},
      {"a(b)+", "a(b)+", true},         {"*a*a*a*a*b", many_a.c_str(), false},
      {"a,b", "a,b", true},             {"", "", true},                  {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Glob::compile(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, CompileErrors) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"repo-[ab", "unclosed character class; missing ']'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"x\\", "dangling '\\'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
  };
  for (const Case& c : cases) {
    try {
      Glob::compile(c.pattern);
      // Records the failure without leaving the loop, so the remaining patterns are still tried.
      ADD_FAILURE() << c.pattern << " compiled";
    } catch (const GlobError& e) {
      EXPECT_EQ(e.message, c.message) << c.pattern;
    }
  }
}

}  // namespace
}  // namespace tovlex::quillet
