#include "okf/recipe_skip.h"

#include <gtest/gtest.h>

namespace tovlex::okf {
namespace {

TEST(RecipeSkip, NamesTheFileWithoutItsFolderAndKeepsTheReason) {
  struct Case {
    const char* path;
    const char* reason;
    const char* expected;
  };
  const Case cases[] = {
      {"/vault/.tovlex/recipes/weekly.json", "invalid JSON: line 3",
       "`.tovlex/recipes/weekly.json` was skipped: invalid JSON: line 3"},
      {"weekly.json", "", "`.tovlex/recipes/weekly.json` was skipped: "},
      // A trailing separator or "." step does not hide the name.
      {"/vault/recipes/a.json/", "r", "`.tovlex/recipes/a.json` was skipped: r"},
      {"/vault/recipes/a.json/.", "r", "`.tovlex/recipes/a.json` was skipped: r"},
      // No plain last component: the name is empty.
      {"/vault/recipes/..", "gone", "`.tovlex/recipes/` was skipped: gone"},
      {"/", "gone", "`.tovlex/recipes/` was skipped: gone"},
      // Braces in the reason are not format directives.
      {"x.json", "bad {} {0}", "`.tovlex/recipes/x.json` was skipped: bad {} {0}"},
      // Invalid UTF-8 in the name is replaced; the reason is passed through.
      {"/r/a\xff" "b.json", "r", "`.tovlex/recipes/a\xEF\xBF\xBD" "b.json` was skipped: r"},
      {"/r/\xC3\xA9t\xC3\xA9.json", "r", "`.tovlex/recipes/\xC3\xA9t\xC3\xA9.json` was skipped: r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skip_recipe_file(c.path, c.reason), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace tovlex::okf
