/*
 * Checks the bug report writer from text clean-up to the finished file. Strings go through
 * sanitize_report_text and a time point through bug_report_timestamp, and write_bug_report is then
 * held to the exact bytes it leaves on disk. Files live in a TempDir made by each test that
 * writes, so no state passes between tests. Times are passed in where the layout is compared,
 * which keeps the expected text fixed.
 */
#include "engine/introspection/bug_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/util/temp_dir.h"

namespace tovlex::introspection::bug_report_test {
namespace {

// Removal has to run again on its own output: "<<b>script>" loses "<b>" and becomes "<script>",
// which must then go too. Backticks are escaped after removal, since "``javascript:`" only holds
// three in a row once the scheme is gone. An escape covers a full run of three, so the fourth
// backtick of "````" stays bare.
TEST(BugReportTest, SanitizeReportText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) <b>RETURN</b> n", "MATCH (n) RETURN n"},
      {"<script>x</script>", "x"},
      {"a < b > c", "a < b > c"},
      {"</>", "</>"},
      {"<1>", "<1>"},
      {"<!DOCTYPE html>x", "x"},
      {"<a\nhref=x>y", "y"},
      {"<unclosed tag", "<unclosed tag"},
      {"JavaScript:alert(1)", "alert(1)"},
      {"javascript", "javascript"},
      {"```", "\\`\\`\\`"},
      {"````", "\\`\\`\\``"},
      // Nested forms that one pass would leave behind.
      {"<<b>script>", ""},
      {"javajavascript:script:", ""},
      {"jav<b>ascript:x", "x"},
      {"``javascript:`", "\\`\\`\\`"},
      {"java\x07script:x", "x"},
      // Controls: C0 but tab, LF and CR; DEL; C1 (U+0080 to U+009F).
      {std::string("a\x00" "b", 3), "ab"},
      {"\x01\x1b\x7f\xc2\x80\xc2\x9f|\t\n\r|\xc2\xa0", "|\t\n\r|\xc2\xa0"},
      // Bytes that are not UTF-8 pass through untouched.
      {"\xff<b>\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_report_text(c.in), c.out) << c.in;
}

// The cap is 10,000 characters, not bytes, and a text of exactly that length is kept whole.
TEST(BugReportTest, LengthCap) {
  EXPECT_EQ(sanitize_report_text(std::string(12000, 'z')), std::string(10000, 'z'));
  EXPECT_EQ(sanitize_report_text(std::string(10000, 'z')), std::string(10000, 'z'));
  std::string euro;
  for (int i = 0; i < 9000; ++i) euro += "€";
  EXPECT_EQ(sanitize_report_text(euro), euro);  // 27,000 bytes, 9,000 characters
  // Each "é" takes two bytes, so 10,001 of them are cut to 10,000 characters, or 20,000 bytes,
  // without splitting one.
  std::string long_e;
  for (int i = 0; i < 10001; ++i) long_e += "é";
  EXPECT_EQ(sanitize_report_text(long_e), long_e.substr(0, 20000));
  // The cut comes first: a tag that straddles it is not a tag any more.
  EXPECT_EQ(sanitize_report_text(std::string(9998, 'z') + "<b>"), std::string(9998, 'z') + "<b");
}

TEST(BugReportTest, Timestamp) {
  // The 999 milliseconds are dropped, not rounded: the second stays 09.
  const auto t = WallClock::time_point(std::chrono::seconds(1772719629)) +
                 std::chrono::milliseconds(999);
  EXPECT_EQ(bug_report_timestamp(t), "2026-03-05 14:07:09 UTC");
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BugReportTest, FileLayout) {
  TempDir dir("bug_report_");
  const auto t1 = WallClock::time_point(std::chrono::seconds(1772719629));
  // 61 seconds move both the minute and the second, from 14:07:09 to 14:08:10.
  const auto t2 = t1 + std::chrono::seconds(61);
  const std::string path = dir.child("bugs.md");
  const std::string first =
      "---\n\n### Bug Report — 2026-03-05 14:07:09 UTC | Tovlex v0.18.1\n\n"
      "**Query:**\n```cypher\nMATCH (n)\nRETURN n\n```\n\n"
      "**Result:**\n```\n\\`\\`\\`\n```\n\n"
      "**Expected:**\n```\n1\n```\n\n"
      "**Description:**\nx\n\n";
  BugReportOutcome out = write_bug_report("MATCH (n)\nRETURN n", "```", "1", "x", path, t1);
  EXPECT_TRUE(out.saved);
  EXPECT_EQ(out.message, "Bug report saved to " + path);
  EXPECT_EQ(read_all(path), "# Tovlex Bug Reports\n\n" + first);

  const std::string second =
      "---\n\n### Bug Report — 2026-03-05 14:08:10 UTC | Tovlex v0.18.1\n\n"
      "**Query:**\n```cypher\nq\n```\n\n**Result:**\n```\nr\n```\n\n"
      "**Expected:**\n```\ne\n```\n\n**Description:**\nd\n\n";
  // A later report goes between the title and the older reports, so the newest comes first and the
  // title is not repeated.
  ASSERT_TRUE(write_bug_report("q", "r", "e", "d", path, t2).saved);
  EXPECT_EQ(read_all(path), "# Tovlex Bug Reports\n\n" + second + first);

  // Another title is kept: the report goes after the first empty line.
  const std::string other = dir.child("other.md");
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // write_bug_report opens the file.
  std::ofstream(other, std::ios::binary) << "# Mine\n\nolder\n";
  ASSERT_TRUE(write_bug_report("q", "r", "e", "d", other, t2).saved);
  EXPECT_EQ(read_all(other), "# Mine\n\n" + second + "older\n");
}

TEST(BugReportTest, FailuresLeaveTheFileAlone) {
  TempDir dir("bug_report_");
  const std::string missing = dir.child("no/bugs.md");
  BugReportOutcome out = write_bug_report("q", "r", "e", "d", missing);
  EXPECT_FALSE(out.saved);
  EXPECT_TRUE(out.message.starts_with("Failed to write bug report: ")) << out.message;

  const std::string binary = dir.child("bin.md");
  // The empty line gives a valid place to insert, so the stray byte 0xFF is what makes this write
  // fail. The old bytes must survive.
  std::ofstream(binary, std::ios::binary) << "old\n\n\xff";
  out = write_bug_report("q", "r", "e", "d", binary);
  EXPECT_FALSE(out.saved);
  EXPECT_NE(out.message.find("UTF-8"), std::string::npos) << out.message;
  EXPECT_EQ(read_all(binary), "old\n\n\xff");

  // The explicit length keeps the NUL inside the path; built from the bare literal, the string
  // would end at "a".
  out = write_bug_report("q", "r", "e", "d", std::string("a\0b", 3));
  EXPECT_FALSE(out.saved);
  out = write_bug_report("q", "r", "e", "d", std::string());
  EXPECT_FALSE(out.saved);
}

}  // namespace
}  // namespace tovlex::introspection::bug_report_test
