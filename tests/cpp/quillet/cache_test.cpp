/*
 * Exercises the search helpers and ElementCache, which keeps the elements of a fetched thread
 * under its repo name and number. Without an element id, drill_down fetches on the first call or
 * on refresh and otherwise lists the cached ids; with an id it reads from the cache. The helpers
 * are tested directly first, then through such reads, where lines and grep select part of an
 * element. FakeFetch stands in for the network, and its call count tells a cached answer from a
 * fetched one.
 */
#include "quillet/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace tovlex::quillet {
namespace {

// The views point into the strings of `owned`, so the caller must keep that vector alive while
// they are in use.
std::vector<std::string_view> lines_of(const std::vector<std::string>& owned) {
  return {owned.begin(), owned.end()};
}

// Counts from 1, so that the number in a line's text equals the line number the search reports.
std::vector<std::string> n_lines(int n, const std::vector<int>& hits) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    const bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
    out.push_back(hit ? fmt::format("HIT {}", i) : fmt::format("line {}", i));
  }
  return out;
}

TEST(DrillHelpers, LineGroupsMergeWhenWindowsTouch) {
  struct Case {
    int lines;
    std::vector<int> hits;
    std::size_t context;
    Json expected;  // [[hits], start, end] per group
  };
  const Case cases[] = {
      {20, {5, 9}, 3, Json{{{5, 9}, 2, 12}}},
      {20, {5, 12}, 3, Json{{{5, 12}, 2, 15}}},
      {20, {5, 13}, 3, Json{{{5}, 2, 8}, {{13}, 10, 16}}},
      {20, {4, 5}, 0, Json{{{4, 5}, 4, 5}}},
      {20, {1}, 3, Json{{{1}, 1, 4}}},
      {20, {}, 3, Json::array()},
  };
  const re2::RE2 re("HIT");
  for (const Case& c : cases) {
    const std::vector<std::string> owned = n_lines(c.lines, c.hits);
    const Json got = grep_lines_with_context(lines_of(owned), re, c.context);
    // Must be fatal: the loop below indexes the expected groups by the number of groups found.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t g = 0; g < got.size(); ++g) {
      EXPECT_EQ(got[g]["lines"], c.expected[g][0]);
      EXPECT_EQ(got[g]["context_start"], c.expected[g][1]);
      EXPECT_EQ(got[g]["context_end"], c.expected[g][2]);
    }
  }
  const std::vector<std::string> trailing{"a", ""};
  EXPECT_EQ(grep_lines_with_context(lines_of(trailing), re2::RE2("^$"), 0)[0]["lines"], Json({2}));
}

// `field` is the path to the matching string, built from array positions and object keys. The
// comment labels come from the object around the match, and only when it has an author.
TEST(DrillHelpers, StructuredSearchLabelsPathsAndComments) {
  const Json content = Json::parse(R"([
    {"author": "ann", "body": "x\r\nneedle here", "_index": 7, "created_at": "d"},
    {"body": "needle without author"},
    {"author": "bob", "body": "needle", "_index": -1},
    {"author": "cy", "body": "needle", "_index": 2.5},
    {"nested": {"deep": ["needle"]}}
  ])");
  const std::vector<Json> hits = search_element_value(content, re2::RE2("needle"), 0, "");
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0]["field"], "[0].body");
  // CRLF ends a line, so with a context of 0 just the second line of the body is shown.
  EXPECT_EQ(hits[0]["content"], "needle here");
  EXPECT_EQ(hits[0]["comment_index"], 7);
  EXPECT_EQ(hits[0]["element_id"], "comment_7");
  EXPECT_EQ(hits[0]["created_at"], "d");
  // A field the comment lacks is left out of the hit, not set to null.
  EXPECT_FALSE(hits[0].contains("author_association"));
  EXPECT_EQ(hits[1], (Json{{"field", "[1].body"}, {"lines", {1}}, {"context_start", 1},
                           {"context_end", 1}, {"content", "needle without author"}}));
  // The id is built from `_index` only if that is a whole number of zero or more; -1 and 2.5 both
  // fall back to comment_0. `comment_index` still carries the raw value.
  EXPECT_EQ(hits[2]["element_id"], "comment_0");
  EXPECT_EQ(hits[2]["comment_index"], -1);
  EXPECT_EQ(hits[3]["element_id"], "comment_0");
  EXPECT_EQ(hits[3]["comment_index"], 2.5);
  EXPECT_EQ(hits[4]["field"], "[4].nested.deep[0]");
}

TEST(DrillHelpers, CommentRowsSnippet) {
  const std::string letters(100, 'q');
  std::string three_byte;
  for (int i = 0; i < 80; ++i) three_byte += "\xE2\x82\xAC";
  const Json items = Json::array({Json{{"author", "a"}, {"body", letters.substr(0, 40) + "\n" + letters.substr(40)}},
                                  Json{{"body", three_byte + "tail"}}, 5});
  const std::vector<Json> rows = comment_index_rows(items);
  ASSERT_EQ(rows.size(), 3u);
  // The body is 40 letters, a line feed and 60 letters. A snippet of exactly 80 letters shows that
  // the line feed is dropped before the cut, since cutting first would leave 79.
  EXPECT_EQ(rows[0]["snippet"], std::string(80, 'q'));
  EXPECT_EQ(rows[0]["_index"], nullptr);
  // The limit counts characters, not bytes: 80 euro signs take 240 bytes and are kept whole, and
  // only the tail is cut.
  EXPECT_EQ(rows[1]["snippet"], three_byte);
  // An item that is not an object still yields a row, so rows and items stay in step.
  EXPECT_EQ(rows[2], (Json{{"_index", nullptr}, {"author", nullptr}, {"created_at", nullptr},
                           {"author_association", nullptr}, {"snippet", ""}}));
}

// A fake fetch: counts its calls and answers from what the test set.
struct FakeFetch {
  int calls = 0;
  FetchOutcome next;
  // The returned function holds a pointer to this object, which must outlive it. `next` is read at
  // the time of the call, so a test may change the answer between calls.
  ElementFetcher fn() {
    return [this](const std::string&, std::uint64_t) {
      ++calls;
      return next;
    };
  }
};

// `_n` is an entry beside the three elements but is not listed as one. The text has no final line
// feed, so it is exactly 40 lines. The comments carry `_index` 5 to 8, which keeps their ids apart
// from their positions in the array.
Json sample_elements() {
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += fmt::format("{}line {}", i > 1 ? "\n" : "", i);
  Json middle = Json::array();
  for (int i = 0; i < 4; ++i) {
    middle.push_back(Json{{"author", fmt::format("u{}", i)}, {"body", fmt::format("body {}", i)},
                          {"_index", 5 + i}, {"created_at", "d"}, {"author_association", "NONE"}});
  }
  return Json{{"_n", 3},
              {"cb_1", {{"type", "code_block"}, {"language", "yaml"}, {"content", forty}}},
              {"comment_10", {{"type", "comment"}, {"content", {{"author", "z"}, {"body", "b"}}}}},
              {"comments_middle", {{"type", "comment_segment"}, {"content", middle}}}};
}

TEST(ElementCacheDrill, FetchThenSummaryThenRefresh) {
  ElementCache cache;
  FakeFetch fetch;
  fetch.next = FetchedElement{"rendered", sample_elements().dump()};
  EXPECT_EQ(cache.drill_down("o/r", 5, {}, {}, {}, 3, false, fetch.fn()), "rendered");
  // The same call as before now gives the list of ids, because the thread is cached and no element
  // was named.
  EXPECT_EQ(cache.drill_down("o/r", 5, {}, {}, {}, 3, false, fetch.fn()),
            "Cached o/r#5 \xE2\x80\x94 3 elements available: cb_1, comment_10, comments_middle\n"
            "Use element_id='...' to drill down, or refresh=True to re-fetch.");
  EXPECT_EQ(fetch.calls, 1);
  fetch.next = FetchedElement{"again", Json{{"cb_9", {{"content", "x"}}}}.dump()};
  EXPECT_EQ(cache.drill_down("o/r", 5, {}, {}, {}, 3, true, fetch.fn()), "again");
  // A refresh replaces all elements of the thread: none of the first fetch's ids remain. The
  // lookup below shows that the repo name is matched with case.
  EXPECT_EQ(cache.cached_element_ids("o/r", 5), std::vector<std::string>{"cb_9"});
  EXPECT_TRUE(cache.cached_element_ids("O/r", 5).empty());
  // A failed fetch is the answer and leaves the cache as it was.
  fetch.next = std::string("GitHub API error: boom");
  EXPECT_EQ(cache.drill_down("o/r", 5, {}, {}, {}, 3, true, fetch.fn()), "GitHub API error: boom");
  EXPECT_EQ(cache.cached_element_ids("o/r", 5), std::vector<std::string>{"cb_9"});
  EXPECT_EQ(cache.drill_down("bad", 5, {}, {}, {}, 3, false, fetch.fn()),
            "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'.");
}

TEST(ElementCacheDrill, ReadElementAnswers) {
  ElementCache cache;
  FakeFetch fetch;
  fetch.next = FetchedElement{"rendered", sample_elements().dump()};
  cache.drill_down("o/r", 5, {}, {}, {}, 3, false, fetch.fn());
  // Reads with a context of 1 and never asks for a refresh, so the call count must still be 1 at
  // the end of the test.
  auto read = [&](const std::string& id, std::optional<std::string> lines,
                  std::optional<std::string> grep) {
    return cache.drill_down("o/r", 5, id, lines, grep, 1, false, fetch.fn());
  };
  struct RangeCase {
    std::string lines;
    std::string shown;
    std::string content;
  };
  for (const RangeCase& c : {RangeCase{"2-3", "2-3", "line 2\nline 3"},
                             RangeCase{"0-2", "0-2", "line 1\nline 2"},
                             RangeCase{"39-1000000", "39-40", "line 39\nline 40"},
                             RangeCase{"50-60", "50-40", ""}, RangeCase{"9-3", "9-3", ""},
                             RangeCase{"1-99999999999999999999999", "1-40", ""}}) {
    const Json got = Json::parse(read("cb_1", c.lines, {}));
    EXPECT_EQ(got["lines_shown"], c.shown) << c.lines;
    // A row with empty content checks only the reported range; for the last row the text would be
    // all forty lines.
    if (!c.content.empty()) {
      EXPECT_EQ(got["content"], c.content) << c.lines;
    }
    EXPECT_EQ(got["language"], "yaml");
  }
  // A refused range is answered in plain text, not JSON. The pattern is strict: both numbers, one
  // hyphen and no blanks.
  for (const char* bad : {"5", "a-b", "1-2-3", " 1-2"}) {
    EXPECT_EQ(read("cb_1", std::string(bad), {}),
              fmt::format("Invalid lines format: '{}'. Use 'start-end', e.g. '40-60'.", bad));
  }
  const Json summary = Json::parse(read("comments_middle", {}, {}));
  EXPECT_EQ(summary["hint"], "Use lines='1-20' to paginate, or grep='pattern' to search.");
  EXPECT_EQ(summary["total_comments"], 4);
  EXPECT_EQ(summary["comments"][1]["snippet"], "body 1");
  // For a list of comments the range counts items, starting at 1, so 2-3 begins with the comment
  // at array position 1, by u1.
  const Json items = Json::parse(read("comments_middle", std::string("2-3"), {}));
  EXPECT_EQ(items["items_shown"], "2-3");
  EXPECT_EQ(items["total_items"], 4);
  EXPECT_EQ(items["content"][0]["author"], "u1");
  const Json hits = Json::parse(read("comments_middle", {}, std::string("body [23]")));
  ASSERT_EQ(hits["matches"].size(), 2u);
  // The path uses the array position, the id uses `_index`: position 2 has `_index` 5 + 2 = 7.
  EXPECT_EQ(hits["matches"][0]["field"], "[2].body");
  EXPECT_EQ(hits["matches"][0]["element_id"], "comment_7");
  EXPECT_EQ(hits["type"], "comment_segment");
  const Json line_hits = Json::parse(read("cb_1", {}, std::string("^line 1[05]$")));
  EXPECT_EQ(line_hits["matches"].size(), 2u);
  EXPECT_FALSE(line_hits.contains("content"));
  EXPECT_EQ(line_hits["grep"], "^line 1[05]$");
  EXPECT_EQ(read("cb_1", {}, std::string("(")).rfind("Invalid grep pattern: ", 0), 0u);
  // The broken pattern did not replace the thread's last good one, nor disturb the cache.
  EXPECT_EQ(Json::parse(read("cb_1", {}, std::string("^line 1[05]$")))["matches"].size(), 2u);
  EXPECT_EQ(read("nope", {}, {}),
            "Element 'nope' not found for o/r#5.\nAvailable: cb_1, comment_10, comments_middle");
  // Naming an element never starts a fetch, even for a thread that is not cached; the caller is
  // told to fetch first.
  EXPECT_EQ(cache.drill_down("o/r", 6, std::string("cb_1"), {}, {}, 3, false, fetch.fn()),
            "Element 'cb_1' not found for o/r#6.\nNo cached elements. Call fetch_issue first.");
  EXPECT_EQ(Json::parse(read("comment_10", {}, {}))["content"]["author"], "z");
  EXPECT_FALSE(cache.cached_element_ids("o/r", 5).empty());
  EXPECT_EQ(fetch.calls, 1);
}

TEST(ElementCacheDrill, OverflowKeepsTheWholeText) {
  std::string text;
  int n = 0;
  while (text.size() < 150000) text += fmt::format("row {} of the long item\n", ++n);
  text.resize(150000);
  ElementCache cache;
  FakeFetch fetch;
  // The fetch supplies no elements here, so the `overflow` element read further down is one the
  // cache makes itself from the long text.
  fetch.next = FetchedElement{text, std::nullopt};
  const std::string answer = cache.drill_down("o/r", 9, {}, {}, {}, 3, false, fetch.fn());
  const std::size_t footer = answer.find("\n\n... [150000 chars, ");
  ASSERT_NE(footer, std::string::npos);
  // The footer follows the preview directly, so its position is the length of the preview. The
  // preview must also be an unchanged prefix of the text.
  EXPECT_LE(footer, 40000u);
  EXPECT_EQ(text.compare(0, footer, answer, 0, footer), 0);
  EXPECT_EQ(text[footer], '\n');  // the preview ends before a line feed
  const std::size_t total_lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_EQ(answer.substr(footer),
            fmt::format("\n\n... [150000 chars, {} lines \xE2\x80\x94 truncated]\nUse "
                        "element_id='overflow' with lines='N-M' or grep='pattern' to explore the "
                        "full result.",
                        total_lines));
  const Json first = Json::parse(cache.drill_down("o/r", 9, std::string("overflow"), std::string("1-20"), {}, 3, false, fetch.fn()));
  EXPECT_EQ(first["lines_shown"], "1-20");
  // The total still counts the whole text, not the preview or the twenty lines shown.
  EXPECT_EQ(first["total_chars"], 150000);
  EXPECT_EQ(first["content"].get<std::string>().rfind("row 1 of the long item\nrow 2", 0), 0u);
}

TEST(ElementCacheDrill, BoundedLeastRecentlyUsed) {
  // Room for two threads and 1 MiB; the small entries here can only reach the first limit.
  ElementCache cache(ElementCache::Limits{2, std::size_t{1} << 20});
  FakeFetch fetch;
  fetch.next = FetchedElement{"t", Json{{"cb_1", {{"content", "x"}}}}.dump()};
  for (std::uint64_t n : {1, 2}) cache.drill_down("o/r", n, {}, {}, {}, 3, false, fetch.fn());
  cache.drill_down("o/r", 1, {}, {}, {}, 3, false, fetch.fn());  // 1 is now the most recent
  cache.drill_down("o/r", 3, {}, {}, {}, 3, false, fetch.fn());
  // Reading thread 1 again made thread 2 the oldest, so adding thread 3 pushed out 2. Three
  // fetches for four calls show that the second read of 1 came from the cache.
  EXPECT_EQ(cache.item_count(), 2u);
  EXPECT_TRUE(cache.cached_element_ids("o/r", 2).empty());
  EXPECT_FALSE(cache.cached_element_ids("o/r", 1).empty());
  EXPECT_EQ(fetch.calls, 3);
  cache.drill_down("o/r", 2, {}, {}, {}, 3, false, fetch.fn());  // evicted: fetched again
  EXPECT_EQ(fetch.calls, 4);

  // Here the byte limit decides: two entries with 600 characters each exceed 1000 bytes long
  // before 64 entries are reached. The older one goes and the newest stays.
  ElementCache small(ElementCache::Limits{64, 1000});
  fetch.next = FetchedElement{"t", Json{{"cb_1", {{"content", std::string(600, 'x')}}}}.dump()};
  small.drill_down("o/r", 1, {}, {}, {}, 3, false, fetch.fn());
  small.drill_down("o/r", 2, {}, {}, {}, 3, false, fetch.fn());
  EXPECT_EQ(small.item_count(), 1u);
  EXPECT_LE(small.byte_count(), 1000u);
  EXPECT_FALSE(small.cached_element_ids("o/r", 2).empty());
}

}  // namespace
}  // namespace tovlex::quillet
