/*
 * Checks that long texts and JSON documents are shortened to a visible remainder while the full
 * piece is kept in a store, under an id that the remainder names. The store is a JSON object whose
 * "_n" entry counts the ids given out, so tests start it at 0 and compare ids such as cb_1 or
 * patch_2 exactly. The tests climb from single texts through item lists to whole documents, and
 * end with the string interface. One counter serves several kinds of piece, so a change in the
 * order of the compaction steps changes the expected ids.
 */
#include "quillet/compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillet/compact_text.h"

namespace tovlex::quillet {
namespace {

// Numbers lines from 1 to n and puts newlines between them but none after the last: n = 3 gives
// l1, l2, l3 and two newlines. Callers rely on that, since they add the closing fence line
// themselves and compare stored content exactly. With n = 0 the result is empty.
std::string numbered_lines(int n, const std::string& prefix = "l") {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += '\n';
    out += prefix + std::to_string(i);
  }
  return out;
}

TEST(CompactText, TextsWithNothingToCollapseComeBackByteForByte) {
  // The blocks here are within the limits: the details section has 3 inner lines, its summary line
  // included, and a section collapses from 4. Line endings, CRLF among them, have to survive, and
  // so does a missing or present newline at the end.
  for (const std::string text : {"plain", "a\nb\n", "a\r\nb\r\n", "```\nshort\n```\n",
                                 "<details>\n<summary>s</summary>\nx\ny\n</details>", ""}) {
    Json store{{"_n", 0}};
    EXPECT_EQ(compact_text(text, &store), text);
    // A counter still at 0 shows that an untouched text uses up no id. An id spent here would
    // shift the numbers of later pieces.
    EXPECT_EQ(store["_n"], 0) << text;
  }
}

// The count covers the lines between the two tags, the summary line among them: in the first row
// the summary plus 1, 2, 3 makes 4, one over the limit. In the second row the summary shares the
// opening line and is not counted, so that row needs a fourth numbered line to collapse.
TEST(CompactText, DetailsSectionsCollapseAboveThreeLines) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"<details>\n<summary>Logs <b>x</b></summary>\n1\n2\n3\n</details>\nafter",
       "[Logs <b>x</b> \xE2\x80\x94 4 lines hidden, id:details_1]\nafter"},
      // A summary on the opening line is not seen.
      {"<details><summary>inline</summary>\n1\n2\n3\n4\n</details>",
       "[collapsed section \xE2\x80\x94 4 lines hidden, id:details_1]"},
      // Case, attributes and leading blanks; an unclosed section runs to the end.
      {"  <DETAILS open>\n  <Summary class=x>Big</SUMMARY>\n1\n2\n3", "[Big \xE2\x80\x94 4 lines hidden, id:details_1]"},
      // A tag-only summary falls back.
      {"<details>\n<summary></summary>\n1\n2\n3\n</details>",
       "[collapsed section \xE2\x80\x94 4 lines hidden, id:details_1]"},
  };
  for (const Case& c : cases) {
    Json store{{"_n", 0}};
    EXPECT_EQ(compact_text(c.text, &store), c.expected) << c.text;
    // The rows are built to hide exactly 4 lines each, which lets this pair of checks serve the
    // whole table. A row with another count would need its own expected number.
    EXPECT_EQ(store["details_1"]["type"], "details");
    EXPECT_EQ(store["details_1"]["total_lines"], 4);
  }
  Json store{{"_n", 0}};
  compact_text(cases[0].text, &store);
  EXPECT_EQ(store["details_1"]["summary"], "Logs <b>x</b>");
  // The stored content keeps the summary line but not the details tags or the text after the
  // section, so it has the same 4 lines that total_lines reports.
  EXPECT_EQ(store["details_1"]["content"], "<summary>Logs <b>x</b></summary>\n1\n2\n3");
  // Without a store: the same collapse, no id, no counter.
  EXPECT_EQ(compact_text(cases[0].text, nullptr), "[Logs <b>x</b> \xE2\x80\x94 4 lines hidden]\nafter");
}

TEST(CompactText, CodeBlocksKeepFirstAndLastFiveLinesAboveTwenty) {
  // Of 25 lines, 5 stay at the top and 5 at the bottom, so 25 - 10 = 15 are hidden. The text
  // around the block has to come through unchanged, and the id and line count go onto the opening
  // fence line.
  const std::string yaml = "intro\n```yaml\n" + numbered_lines(25) + "\n```\nend";
  Json store{{"_n", 0}};
  const std::string out = compact_text(yaml, &store);
  EXPECT_EQ(out, "intro\n```yaml [id:cb_1, 25 lines]\nl1\nl2\nl3\nl4\nl5\n  ... (15 lines hidden)\n"
                 "l21\nl22\nl23\nl24\nl25\n```\nend");
  // The entry holds the lines between the fences, without the fences. Comparing the entire object
  // also makes the test fail when an entry gains a field.
  EXPECT_EQ(store["cb_1"], (Json{{"type", "code_block"}, {"language", "yaml"}, {"total_lines", 25},
                                 {"content", numbered_lines(25)}}));

  // Exactly 20 lines is still short: the limit has to be passed, not just reached.
  const std::string twenty = "```\n" + numbered_lines(20) + "\n```";
  EXPECT_EQ(compact_text(twenty, &store), twenty);
  // A details opening inside a short block is not a section.
  const std::string inside = "```\n<details>\n1\n2\n3\n4\n</details>\n```";
  // The inner section has 4 lines and would collapse if it stood alone. The unchanged result shows
  // that a fenced block shields its content even when the block itself is too short to be cut.
  EXPECT_EQ(compact_text(inside, &store), inside);

  struct Lang {
    std::string fence;
    std::string language;
  };
  // The language is the run of word characters directly after the backticks: it stops at + or -,
  // is empty when a blank comes first, and may hold non-ASCII letters. The blocks have 21 lines,
  // the smallest number that collapses, which hides 21 - 10 = 11.
  for (const Lang& l : {Lang{"```c++", "c"}, Lang{"``` yaml", ""}, Lang{"```diff-x", "diff"},
                        Lang{"```\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}}) {
    Json s{{"_n", 0}};
    const std::string text = l.fence + "\n" + numbered_lines(21) + "\n```";
    const std::string got = compact_text(text, &s);
    EXPECT_EQ(s["cb_1"]["language"], l.language) << l.fence;
    EXPECT_NE(got.find("  ... (11 lines hidden)"), std::string::npos);
  }
  // Unclosed: collapses to the end, no closing line.
  Json s{{"_n", 0}};
  const std::string unclosed = compact_text("```\n" + numbered_lines(22), &s);
  // The last 4 bytes are a newline and l22, so no closing fence was made up for a block that had
  // none.
  EXPECT_EQ(unclosed.substr(unclosed.size() - 4), "\nl22");
  EXPECT_EQ(s["cb_1"]["total_lines"], 22);
}

TEST(CompactText, OneCounterNumbersEveryKind) {
  Json store{{"_n", 0}};
  // Both pieces are one line over their limits, 21 code lines and 4 section lines, so the block
  // takes number 1 and the section number 2.
  const std::string text = "```\n" + numbered_lines(21) + "\n```\n<details>\n1\n2\n3\n4\n</details>";
  const std::string out = compact_text(text, &store);
  EXPECT_TRUE(store.contains("cb_1"));
  EXPECT_TRUE(store.contains("details_2"));
  EXPECT_EQ(store["_n"], 2);
  // A counter that is not a number counts as 0, so numbering starts at 1 instead of failing.
  Json odd{{"_n", "x"}};
  EXPECT_EQ(next_element_number(odd), 1u);
}

TEST(CompactText, TruncateCutsOnACharacterBoundary) {
  const std::string text = "abcdefghi\xC3\xA9";  // 11 bytes, the last character spans 9 and 10
  // A cut at 10 would keep half of the last character, so it moves back to 9. The marker is added
  // after the cut and does not count against the limit. The second value tells whether text was
  // lost.
  auto [cut, was_cut] = truncate_text(text, 10, nullptr);
  EXPECT_TRUE(was_cut);
  EXPECT_EQ(cut, std::string("abcdefghi") + kTruncatedMarker);
  auto [whole, not_cut] = truncate_text(text, 11, nullptr);
  EXPECT_FALSE(not_cut);
  EXPECT_EQ(whole, text);
  // A 3-byte character does not fit into 2 bytes, so nothing but the marker remains. The empty
  // text below is not over its limit of 0 and gets no marker.
  EXPECT_EQ(truncate_text("\xE2\x82\xAC", 2, nullptr).first, kTruncatedMarker);
  EXPECT_EQ(truncate_text("", 0, nullptr), (std::pair<std::string, bool>("", false)));
}

// The estimate counts one separator per element (one more than the text has) and no escapes.
TEST(CompactItems, EstimateOfJsonSize) {
  struct Case {
    Json value;
    std::uint64_t size;
  };
  // The array of 1, 2 and null costs 2 for brackets, 1 + 1 + 4 for values and 3 separators: 11,
  // where the text has 10. In the last row, a costs 3 + 1 + 11 + 1 = 16 (quoted key, colon, value,
  // separator) and bb costs 4 + 1 + 2 + 1 = 8; with the braces that makes 26. Strings count their
  // bytes plus two quotes.
  const Case cases[] = {{nullptr, 4}, {true, 4}, {false, 5}, {123456, 6}, {-7, 2},
                        {"h\xC3\xA9", 5}, {"a\"b", 5}, {Json::array(), 2}, {Json::object(), 2},
                        {Json{1, 2, nullptr}, 11}, {Json{{"a", Json{1, 2, nullptr}}, {"bb", Json::object()}}, 26}};
  for (const Case& c : cases) EXPECT_EQ(estimate_json_size(c.value), c.size) << c.value.dump();
}

TEST(CompactItems, CommentsAreCutOnceAndEachCutGetsItsOwnId) {
  Json store{{"_n", 0}};
  Json doc{{"comments",
            {{{"author", "a"}, {"author_association", "NONE"}, {"body", std::string(600, 'x')}},
             {{"author", "b"}, {"author_association", "member"}, {"body", std::string(700, 'y')}},
             {{"author", "c"}, {"author_association", "OWNER"}, {"body", std::string(900, 'z')}}}}};
  // The bodies have 600, 700 and 900 bytes, well over the limit of 500, so it is the association
  // alone that keeps the third one whole.
  truncate_non_maintainer_comments(doc, 500, &store);
  const Json& c = doc["comments"];
  EXPECT_EQ(c[0]["_element_id"], "comment_1");
  EXPECT_EQ(c[1]["_element_id"], "comment_2");  // "member" is not a maintainer association
  EXPECT_FALSE(c[2].contains("_truncated"));
  EXPECT_EQ(store["comment_1"]["content"], std::string(600, 'x'));
  EXPECT_EQ(store["comment_2"]["content"], std::string(700, 'y'));
  // This has to be a copy: a reference would compare the comment with itself after the next call.
  const Json before = doc["comments"][0];
  // The lower limit would cut the 500 bytes left by the first call, but a comment that was cut
  // before is left alone. A second cut would store the shortened body as if it were the full one.
  truncate_comment(doc["comments"][0], 200, &store);
  EXPECT_EQ(doc["comments"][0], before);
  // Exactly at the limit: untouched.
  Json exact{{"body", std::string(500, 'q')}};
  truncate_comment(exact, 500, &store);
  EXPECT_FALSE(exact.contains("_truncated"));
}

TEST(CompactItems, PatchesAreStoredPreviewedAndRemoved) {
  auto file = [](int lines) {
    return Json{{"filename", "f.c"}, {"additions", 1}, {"deletions", 2},
                {"patch", numbered_lines(lines, "+")}};
  };
  Json store{{"_n", 0}};
  // 81 and 80 lines lie on both sides of the limit of 80. The first patch gives way to a preview
  // of 20 lines and a note of 81 - 20 = 61 more; the second stays in place.
  Json doc{{"files", {file(81), file(80)}}};
  collapse_long_patches(doc, 80, 20, &store);
  EXPECT_FALSE(doc["files"][0].contains("patch"));
  EXPECT_EQ(doc["files"][0]["patch_preview"], numbered_lines(20, "+") + "\n\n... [61 more lines]");
  EXPECT_EQ(doc["files"][0]["patch_id"], "patch_1");
  EXPECT_EQ(store["patch_1"]["total_lines"], 81);
  EXPECT_TRUE(doc["files"][1].contains("patch"));
  // Registering stores a patch and writes its id but leaves the patch in the document. The first
  // file already has patch_1 and is passed over, so the second gets patch_2.
  register_patches(doc, &store);
  EXPECT_EQ(doc["files"][1]["patch_id"], "patch_2");
  EXPECT_TRUE(doc["files"][1].contains("patch"));
  // Removal takes away patch and preview alike but keeps patch_id, the link from the document to
  // the stored text.
  remove_all_patches(doc, &store);
  for (const Json& f : doc["files"]) {
    EXPECT_FALSE(f.contains("patch"));
    EXPECT_FALSE(f.contains("patch_preview"));
  }
  EXPECT_EQ(doc["files"][0]["patch_id"], "patch_1");
  EXPECT_EQ(doc["files"][1]["patch_id"], "patch_2");
  EXPECT_EQ(store["_n"], 2);  // already-stored patches are not stored again
}

TEST(CompactItems, ReviewPreviews) {
  struct Case {
    std::string body;
    std::string preview;
  };
  // The first row passes the 3-line limit and the second the 300-byte limit. The third meets the
  // line limit exactly, so no dots are added.
  const Case cases[] = {
      {"a\nb\nc\nd\ne", "a\nb\nc..."},
      {std::string(400, 'w'), std::string(300, 'w') + "..."},
      {"a\nb\nc", "a\nb\nc"},
  };
  for (const Case& c : cases) {
    Json store{{"_n", 0}};
    Json doc{{"reviews",
              {{{"author", "rev"},
                {"inline_comments",
                 {{{"path", "p"}, {"line", 3}, {"body", c.body}, {"replies", {1, 2}}}}}}}}};
    compact_reviews(doc, 3, 300, &store);
    const Json& item = doc["reviews"][0]["inline_comments"][0];
    EXPECT_EQ(item["preview"], c.preview);
    // The replies array gives way to its length.
    EXPECT_EQ(item["replies"], 2);
    EXPECT_EQ(item["_element_id"], "review_1");
    // The body is stored whole even when the preview already shows all of it, as in the third row.
    // The author is taken from the review, since the inline comment has none.
    EXPECT_EQ(store["review_1"]["content"], c.body);
    EXPECT_EQ(store["review_1"]["author"], "rev");
  }
}

Json comment(const std::string& author, const std::string& assoc, const std::string& body,
             const std::string& date = "2024-01-01") {
  return Json{{"author", author}, {"author_association", assoc}, {"body", body}, {"created_at", date}};
}

TEST(CompactDocument, BotsAndThreadDigest) {
  Json doc{{"comment_count", 56}, {"comments", Json::array()}};
  // The bot at i = 3 is dropped before the digest, which leaves 55 comments: 5 at the head, 5 at
  // the tail and one note in place of the 45 between, so 11 entries. Bodies and dates carry the
  // original i and so reveal how places shift.
  for (int i = 0; i < 56; ++i) {
    doc["comments"].push_back(i == 3 ? comment("ci[bot]", "NONE", "beep")
                                     : comment(fmt::format("u{}", i), "NONE", fmt::format("c{}", i),
                                               fmt::format("d{}", i)));
  }
  Json store{{"_n", 0}};
  compact_document(doc, &store);
  EXPECT_EQ(doc["_bot_comments_hidden"], 1);
  ASSERT_EQ(doc["comments"].size(), 11u);
  EXPECT_EQ(doc["_compaction"],
            "1 bot comments filtered; thread digest (56 total comments, 10 shown inline, 0 "
            "maintainer highlights). Use element_id to drill down.");
  EXPECT_EQ(doc["comments"][5]["body"],
            "--- 45 comments omitted (0 from maintainers). Date range: d6 to d50. Use "
            "element_id='comments_middle' with grep='pattern' to search. ---");
  EXPECT_EQ(store["comments_middle"]["comment_count"], 45);
  // _index is the place after the bot is gone. Place 5 holds the comment made with i = 6, hence
  // the body c6 below, and the range d6 to d50 covers places 5 to 49.
  EXPECT_EQ(store["comments_middle"]["content"][0]["_index"], 5);
  EXPECT_EQ(store["comment_5"]["content"]["_index"], 5);
  EXPECT_EQ(store["comment_5"]["content"]["body"], "c6");
}

TEST(CompactDocument, MaintainerHighlightsAreCappedAndCut) {
  Json doc{{"comments", Json::array()}};
  for (int i = 0; i < 5; ++i) doc["comments"].push_back(comment("h", "NONE", "head"));
  // 300 bytes stays whole; 301 bytes cut at 300; a two-byte character across byte 300 left out.
  doc["comments"].push_back(comment("m", "MEMBER", std::string(300, 'a')));
  doc["comments"].push_back(comment("m", "OWNER", std::string(301, 'b')));
  doc["comments"].push_back(comment("m", "COLLABORATOR", std::string(299, 'c') + "\xC3\xA9"));
  for (int i = 0; i < 17; ++i) doc["comments"].push_back(comment("m", "MEMBER", "short"));
  for (int i = 0; i < 26; ++i) doc["comments"].push_back(comment("n", "NONE", "x"));
  for (int i = 0; i < 5; ++i) doc["comments"].push_back(comment("t", "NONE", "tail"));
  Json store{{"_n", 0}};
  compact_document(doc, &store);
  const Json& c = doc["comments"];
  // The note counts 20 maintainer comments, 3 long ones and 17 short, although the highlights stop
  // at 15.
  EXPECT_NE(c[5]["body"].get<std::string>().find("(20 from maintainers)"), std::string::npos);
  EXPECT_EQ(c[6]["body"], std::string(300, 'a'));
  EXPECT_EQ(c[7]["body"], std::string(300, 'b') + "\xE2\x80\xA6");
  EXPECT_EQ(c[8]["body"], std::string(299, 'c') + "\xE2\x80\xA6");
  // The omission note takes entry 5, so the first highlight is entry 6. Its id and _index still
  // give place 5, where the comment stood before the digest.
  EXPECT_EQ(c[6]["_element_id"], "comment_5");
  EXPECT_EQ(c[6]["_index"], 5);
  EXPECT_EQ(c[21]["body"], "--- end maintainer highlights, recent comments follow ---");
  EXPECT_EQ(c.size(), 5u + 1 + 15 + 1 + 5);
  EXPECT_NE(doc["_compaction"].get<std::string>().find("15 maintainer highlights"), std::string::npos);
}

TEST(CompactDocument, UnderTheTargetOnlyAlwaysStepsRun) {
  Json doc{{"body", "```\n" + numbered_lines(21) + "\n```"},
           {"files", {{{"filename", "a"}, {"patch", "+x"}}}}};
  Json store{{"_n", 0}};
  // The body's code block is handled before the patches, so it takes number 1 and the patch number
  // 2. The patch is registered but not removed, and no note is written.
  compact_document(doc, &store);
  EXPECT_FALSE(doc.contains("_compaction"));
  EXPECT_NE(doc["body"].get<std::string>().find("[id:cb_1, 21 lines]"), std::string::npos);
  EXPECT_EQ(doc["files"][0]["patch_id"], "patch_2");
  EXPECT_EQ(doc["files"][0]["patch"], "+x");
}

TEST(CompactDocument, PerItemPatchOnOneLine) {
  // Size triggers the collapse here, not the line count. The preview is cut by lines, so a patch
  // of one line stays whole in it and the note counts 0 more.
  Json doc{{"files", {{{"filename", "big"}, {"patch", std::string(15001, 'p')}}}}};
  Json store{{"_n", 0}};
  compact_document(doc, &store);
  EXPECT_EQ(doc["files"][0]["patch_preview"], std::string(15001, 'p') + "\n\n... [0 more lines]");
  EXPECT_EQ(doc["_compaction"],
            "1 large patch(es) collapsed (over per-item limit). Use element_id to drill down.");
}

// A pull request too large for every tier: ends at tier 9 with no patch left in the document,
// every patch reachable by id, and review items that tier 7 compacted still pointing at their
// stored text after tier 9's second pass.
TEST(CompactDocument, AllTiersKeepEveryPieceReachable) {
  // The content comes to about 300,000 bytes: 30,000 of body, 160,000 of comments, roughly 69,000
  // of patches and 40,000 of review text.
  Json doc{{"type", "pull_request"}, {"body", std::string(30000, 'B')}, {"comments", Json::array()}};
  for (int i = 0; i < 40; ++i) {
    doc["comments"].push_back(comment("u", i % 2 ? "OWNER" : "NONE", std::string(4000, 'c')));
  }
  doc["files"] = Json::array();
  for (int i = 0; i < 30; ++i) {
    doc["files"].push_back(Json{{"filename", fmt::format("f{}", i)}, {"patch", numbered_lines(25, std::string(90, '+'))}});
  }
  Json inline_comments = Json::array();
  for (int i = 0; i < 20; ++i) {
    inline_comments.push_back(Json{{"path", "p"}, {"line", i}, {"body", "first line\n" + std::string(2000, 'r')}, {"replies", {1}}});
  }
  doc["reviews"] = {{{"author", "rv"}, {"inline_comments", inline_comments}}};
  Json store{{"_n", 0}};
  compact_document(doc, &store);
  const std::string note = doc["_compaction"];
  // A backward search from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(note.rfind("Budget compaction (tier 9). ", 0), 0u) << note;
  for (const Json& f : doc["files"]) {
    EXPECT_FALSE(f.contains("patch"));
    EXPECT_FALSE(f.contains("patch_preview"));
    ASSERT_TRUE(f.contains("patch_id"));
    EXPECT_EQ(store[f["patch_id"].get<std::string>()]["type"], "patch");
  }
  for (const Json& item : doc["reviews"][0]["inline_comments"]) {
    const std::string id = item["_element_id"];
    // A second pass that took a compacted item for a new one would store the preview as its
    // content and find a number where the replies array was. Type, full text and the count of 1
    // have to outlast it.
    EXPECT_EQ(store[id]["type"], "review_comment");
    EXPECT_EQ(store[id]["content"], "first line\n" + std::string(2000, 'r'));
    EXPECT_EQ(item["replies"], 1);
    EXPECT_EQ(item["preview"], "first line...");
  }
  for (const Json& c : doc["comments"]) {
    // Comments by owners are cut at this stage too. The stored content is the plain 4000-byte
    // string, not a digest object with an _index.
    ASSERT_TRUE(c.contains("_element_id"));
    EXPECT_EQ(store[c["_element_id"].get<std::string>()]["content"], std::string(4000, 'c'));
  }
}

// A highlight cut again at tier 9 is stored under a counter id that never replaces the
// digest's position ids.
TEST(CompactDocument, CounterIdsNeverReplacePositionIds) {
  Json doc{{"comments", Json::array()}};
  for (int i = 0; i < 60; ++i) {
    doc["comments"].push_back(comment("u", i == 7 ? "OWNER" : "NONE", std::string(1200, static_cast<char>('a' + i % 26))));
  }
  Json store{{"_n", 0}};
  compact_document(doc, &store, 5000);
  // The digest stores places 5 to 54 as comment_5 to comment_54, with the comment object as
  // content. Counter ids share the comment_ prefix, so one that landed in this range would
  // overwrite an entry, and the _index check would fail.
  for (int i = 5; i < 55; ++i) {
    const std::string id = fmt::format("comment_{}", i);
    ASSERT_TRUE(store.contains(id)) << id;
    EXPECT_EQ(store[id]["content"]["_index"], i) << id;
  }
  // Five head comments and the omission note come first, so the one maintainer highlight is entry
  // 6, while its _index still says 7.
  const Json& highlight = doc["comments"][6];
  EXPECT_EQ(highlight["_index"], 7);
  ASSERT_TRUE(highlight.contains("_truncated"));
  const std::string id = highlight["_element_id"];
  EXPECT_NE(id, "comment_7");
  EXPECT_EQ(store[id]["type"], "comment");
}

TEST(CompactElement, WritesPrettyUtf8AndCompactStore) {
  // The result holds either a CompactedElement or an error text. Keys come out sorted because
  // nlohmann::json keeps objects in an ordered map, and the escaped letter is written as plain
  // UTF-8.
  auto out = compact_element(R"({"b":"\u00e9","a":[],"c":{}})", std::string_view(R"({"_n":0})"));
  ASSERT_TRUE(std::holds_alternative<CompactedElement>(out));
  const CompactedElement& e = std::get<CompactedElement>(out);
  EXPECT_EQ(e.text, "{\n  \"a\": [],\n  \"b\": \"\xC3\xA9\",\n  \"c\": {}\n}");
  EXPECT_EQ(e.store.value_or(""), R"({"_n":0})");
  auto bad = compact_element("{", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad).rfind("Invalid JSON: ", 0), 0u);
  auto no_store = compact_element("{}", std::string_view("nope"));
  // A store that does not parse is no error: the element still comes back, just without a store.
  EXPECT_FALSE(std::get<CompactedElement>(no_store).store);
}

}  // namespace
}  // namespace tovlex::quillet
