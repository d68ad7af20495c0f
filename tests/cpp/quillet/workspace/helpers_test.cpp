/*
 * Checks the small helpers that the workspace relies on: timestamps to text and back, splitting
 * output into lines, and listing a directory without its hidden entries. Most of them are driven
 * by tables that pair an input with its exact result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "quillet/error.h"
#include "quillet/workspace/git_fixture.h"
#include "quillet/workspace/helpers.h"

namespace tovlex::quillet::ws_test {
namespace {

TEST(UtcTimestamp, FormatsAndParsesBack) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {-1, "1970-01-01T00:00:00"},  // before 1970 counts as the epoch
      {0, "1970-01-01T00:00:00"},
      {86399, "1970-01-01T23:59:59"},
      {951782400, "2000-02-29T00:00:00"},
      {1741107731, "2025-03-04T17:02:11"},
      {253402300800, "10000-01-01T00:00:00"},  // the year grows past four digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
    // Only these rows can make the round trip: -1 was raised to the epoch and would read back as
    // 0, and a five-digit year shifts every later field away from its fixed place.
    if (c.seconds >= 0 && c.text.size() == 19) {
      EXPECT_EQ(parse_utc_seconds(c.text), c.seconds);
    }
  }
  // Fractions are cut off, not rounded: 86399.999 seconds stays at 23:59:59 and does not become
  // the next day.
  EXPECT_EQ(format_utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(86399)) +
                                 std::chrono::milliseconds(999)),
            "1970-01-01T23:59:59");
}

TEST(UtcTimestamp, ParseReadsFixedPlacesOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // Nineteen characters are the minimum; "2025-03-04T17:02:1" has eighteen and gives nothing.
  const Case cases[] = {
      {"2025-03-04T17:02:11", 1741107731},
      {"2025-03-04T17:02:11Z", 1741107731},       // what follows is not looked at
      {"2025-03-04 17:02:11.5+00:00", 1741107731},  // nor are the separators
      {"2025-03-04", std::nullopt},
      {"2025-03-04T17:02:1", std::nullopt},
      {"2025-03-04T17:xx:11", std::nullopt},
      {"1969-12-31T23:59:59", std::nullopt},  // before 1970
      {"1970-01-01T00:00:00", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_utc_seconds(c.text), c.seconds) << c.text;
}

TEST(NonEmptyTrimmedLines, SplitsAtLineFeedsAndTrims) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(non_empty_trimmed_lines("a\r\nb\n\n\n"), (Lines{"a", "b"}));
  EXPECT_EQ(non_empty_trimmed_lines("  v1.0 \n\t\nv2.0"), (Lines{"v1.0", "v2.0"}));
  EXPECT_EQ(non_empty_trimmed_lines(""), Lines{});
  EXPECT_EQ(non_empty_trimmed_lines("\n \r\n"), Lines{});
}

TEST(VisibleDirEntries, LeavesOutHiddenEntries) {
  TempDir dir("quillet_list_");
  for (const char* name : {"a", ".hidden", "b", ".git"}) write_text(dir.child(name), "x");
  std::filesystem::create_directory(dir.child("sub"));
  DirListing listing = DirListing::open(dir.path());
  std::vector<std::string> names = visible_dir_entries(listing);
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));
  // Collecting the names reads the listing to its end, so a second pass needs a newly opened one.
  EXPECT_FALSE(listing.next().has_value()) << "the listing is used up";
}

TEST(VisibleDirEntries, OpeningAMissingDirectoryFails) {
  TempDir dir("quillet_list_");
  try {
    DirListing::open(dir.child("missing"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to read directory " + dir.child("missing"));
    ASSERT_NE(e.cause(), nullptr);
  }
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
