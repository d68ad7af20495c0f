// The body block scanner: headings, blocks, callouts, fences, tables, lists, anchors, comments,
// directives and promoted headings of small bodies.
#include "okf/structure/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tovlex::okf::structure {
namespace {

// Cuts the half-open range [s, e) out of the body, the form in which the scanner gives its
// offsets. `s` must not lie past the end, or `substr` throws; `e` must not be less than `s`, as
// the unsigned difference would wrap.
std::string slice(std::string_view body, std::size_t s, std::size_t e) {
  return std::string(body.substr(s, e - s));
}

TEST(BodyScanTest, AnEmptyBodyHasNothing) {
  BodyScan s = scan_blocks("");
  EXPECT_TRUE(s.headings.empty() && s.blocks.empty() && s.block_ids.empty() &&
              s.comments.empty() && s.inline_code_spans.empty() && s.messages.empty() &&
              s.directives.empty());
}

TEST(BodyScanTest, HeadingTitlesPathsAndSections) {
  struct Case {
    const char* body;
    const char* title;
  };
  // Closing marks count only after a space, so "C#" keeps its mark, while in "## ##" they leave an
  // empty title on what is still a heading. An underlined heading of two lines takes its title
  // from the first, and backticks stay in the title.
  for (const Case& c : {Case{"## C#\n", "C#"}, Case{"## Title ##\n", "Title"},
                        Case{"## ##\n", ""}, Case{"Two\nlines\n====\n", "Two"},
                        Case{"# `a` #b\n", "`a` #b"}}) {
    BodyScan s = scan_blocks(c.body);
    ASSERT_EQ(s.headings.size(), 1u) << c.body;
    EXPECT_EQ(s.headings[0].title, c.title) << c.body;
  }
  const std::string body = "# A\n\n## B\n\ntext\n\n### C\n\n## D\n\nend\n";
  BodyScan s = scan_blocks(body);
  ASSERT_EQ(s.headings.size(), 4u);
  using P = std::vector<std::string>;
  EXPECT_EQ(s.headings[0].path, (P{"A"}));
  EXPECT_EQ(s.headings[1].path, (P{"A", "B"}));
  EXPECT_EQ(s.headings[2].path, (P{"A", "B", "C"}));
  // D has the same level as B, so it ends both B and the deeper C and hangs directly under A.
  EXPECT_EQ(s.headings[3].path, (P{"A", "D"}));
  // B's section runs over its child C and stops at D, the next heading of the same or a higher
  // rank.
  EXPECT_EQ(s.headings[1].section_end, s.headings[3].start);
  EXPECT_EQ(s.headings[2].section_end, s.headings[3].start);
  EXPECT_EQ(s.headings[0].section_end, body.size());
  ASSERT_EQ(s.blocks.size(), 2u);
  // `section` is an index into `headings`: "text" stands under B, which is 1, and "end" under D,
  // which is 3. Headings are not blocks, hence just two blocks.
  EXPECT_EQ(s.blocks[0].section, 1u);
  EXPECT_EQ(s.blocks[1].section, 3u);
}

TEST(BodyScanTest, CalloutsAndFences) {
  const std::string body =
      "> [!WARNING]- Careful\n> body line\n\n> [!note]\n\n> plain\n\n"
      "```SQL title=x\nselect 1;\n```\n\n```\n```\n\n~~~\nopen";
  BodyScan s = scan_blocks(body);
  // Three quotes, each followed by its own paragraph, take indices 0 to 5; the three fences take 6
  // to 8.
  ASSERT_EQ(s.blocks.size(), 9u);
  const auto& warn = std::get<BlockKind::Quote>(s.blocks[0].kind.data);
  ASSERT_TRUE(warn.callout);
  // The callout's kind is lowered from "WARNING", whereas the fence below keeps "SQL" as written.
  EXPECT_EQ(warn.callout->kind, "warning");
  EXPECT_EQ(warn.callout->fold, '-');
  EXPECT_EQ(warn.callout->title, "Careful");
  // The content leaves out the callout line but keeps the "> " of the lines after it, because the
  // offsets point into the untouched source.
  EXPECT_EQ(slice(body, warn.content_start, warn.content_end), "> body line");
  EXPECT_EQ(s.blocks[1].parent, 0u);  // the quote's paragraph
  const auto& note = std::get<BlockKind::Quote>(s.blocks[2].kind.data);
  ASSERT_TRUE(note.callout);
  // A callout without a title has no value here, which is not the same as an empty string.
  EXPECT_FALSE(note.callout->title);
  const auto& plain = std::get<BlockKind::Quote>(s.blocks[4].kind.data);
  EXPECT_FALSE(plain.callout);
  EXPECT_EQ(plain.content_start, s.blocks[4].start);
  const auto& sql = std::get<BlockKind::FencedCode>(s.blocks[6].kind.data);
  // Just the first word of the text after the fence is the language; "title=x" is left out.
  EXPECT_EQ(sql.language, "SQL");
  // Fence content includes the line feed of its last line and stops before the closing fence.
  EXPECT_EQ(slice(body, sql.content_start, sql.content_end), "select 1;\n");
  const auto& empty = std::get<BlockKind::FencedCode>(s.blocks[7].kind.data);
  EXPECT_FALSE(empty.language);
  // With nothing between the fences the content is an empty range, placed at the end of the block.
  EXPECT_EQ(empty.content_start, s.blocks[7].end);
  EXPECT_EQ(empty.content_end, s.blocks[7].end);
  const auto& open = std::get<BlockKind::FencedCode>(s.blocks[8].kind.data);
  // A fence that is not closed runs to the end of the body, and no line feed is added.
  EXPECT_EQ(slice(body, open.content_start, open.content_end), "open");
}

TEST(BodyScanTest, TablesGiveTrimmedCells) {
  const std::string body = "| a | b | c |\n|---|---|---|\n| 1 | `x` |  |\n| 2 | y | z |\n";
  BodyScan s = scan_blocks(body);
  ASSERT_EQ(s.blocks.size(), 1u);
  const auto& t = std::get<BlockKind::Table>(s.blocks[0].kind.data);
  ASSERT_EQ(t.header.size(), 3u);
  EXPECT_EQ(t.header[1].text, "b");
  ASSERT_EQ(t.rows.size(), 2u);
  ASSERT_EQ(t.rows[0].size(), 3u);
  EXPECT_EQ(t.rows[0][1].text, "`x`");
  EXPECT_EQ(t.rows[0][2].text, "");
  // An empty cell still has a position: its range is empty, not missing.
  EXPECT_EQ(t.rows[0][2].start, t.rows[0][2].end);
  EXPECT_EQ(slice(body, t.rows[1][2].start, t.rows[1][2].end), "z");
  // Code spans inside cells are collected too, with offsets into the body and not into the cell.
  ASSERT_EQ(s.inline_code_spans.size(), 1u);
  EXPECT_EQ(slice(body, s.inline_code_spans[0].first, s.inline_code_spans[0].second), "`x`");
}

TEST(BodyScanTest, ListsNestWithoutBlocksOfTheirOwn) {
  const std::string tight = "- first `c` item\n  - inner\n- second\n";
  BodyScan s = scan_blocks(tight);
  ASSERT_EQ(s.blocks.size(), 1u);  // a tight list holds no paragraph blocks
  const auto& list = std::get<BlockKind::List>(s.blocks[0].kind.data).list;
  EXPECT_FALSE(list.ordered);
  ASSERT_EQ(list.items.size(), 2u);
  ASSERT_TRUE(list.items[0].text);
  // An item's text leaves out the marker and the nested list.
  EXPECT_EQ(slice(tight, list.items[0].text->first, list.items[0].text->second),
            "first `c` item");
  ASSERT_EQ(list.items[0].nested_lists.size(), 1u);
  EXPECT_EQ(list.items[0].nested_lists[0].items.size(), 1u);

  const std::string loose = "3. one\n\n   more\n\n4. two\n";
  BodyScan l = scan_blocks(loose);
  const auto& ordered = std::get<BlockKind::List>(l.blocks[0].kind.data).list;
  EXPECT_EQ(ordered.start, 3u);
  EXPECT_TRUE(ordered.ordered);
  ASSERT_EQ(ordered.items.size(), 2u);
  // When an item holds several paragraphs, its text is the first; "more" is not part of it.
  EXPECT_EQ(slice(loose, ordered.items[0].text->first, ordered.items[0].text->second), "one");
  // The paragraphs of a loose list are blocks whose parent is the list.
  ASSERT_EQ(l.blocks.size(), 4u);
  for (std::size_t i = 1; i < l.blocks.size(); ++i) EXPECT_EQ(l.blocks[i].parent, 0u);
}

TEST(BodyScanTest, AnchorsCommentsAndDirectives) {
  const std::string body =
      "Para one.\n\n^abc\n\nSome text ^def\n\n- item ^one\n  - nested ^two\n\n"
      "%% # Hidden\n%%\n\n<!-- tovlex heading -->\n\n"
      "**Install**\nRun it.\n\n<!-- tovlex: x -->\n\n<!-- tovlex kind: step -->\n";
  BodyScan s = scan_blocks(body);
  ASSERT_EQ(s.block_ids.size(), 4u);
  EXPECT_EQ(s.block_ids[0].id, "abc");
  EXPECT_TRUE(s.block_ids[0].standalone);
  // An anchor on a line of its own points back at the block before it, here "Para one.".
  EXPECT_EQ(s.block_ids[0].target, 0u);
  EXPECT_EQ(s.block_ids[1].id, "def");
  EXPECT_FALSE(s.block_ids[1].standalone);
  // The range includes the caret, while the id does not.
  EXPECT_EQ(slice(body, s.block_ids[1].start, s.block_ids[1].end), "^def");
  EXPECT_EQ(s.block_ids[2].id, "one");
  EXPECT_EQ(s.block_ids[3].id, "two");
  // A nested list is not a block, so the anchors of the outer and the inner item both point at the
  // one list block.
  EXPECT_EQ(s.block_ids[2].target, s.block_ids[3].target);
  // A heading wholly inside a comment is no heading.
  ASSERT_EQ(s.comments.size(), 1u);
  EXPECT_EQ(slice(body, s.comments[0].first, s.comments[0].second), "%% # Hidden\n%%");
  ASSERT_EQ(s.headings.size(), 1u);
  // The one heading left is the bold line after the heading directive, promoted with its asterisks
  // removed from the title.
  EXPECT_EQ(s.headings[0].title, "Install");
  EXPECT_EQ(s.headings[0].level, 1);
  ASSERT_EQ(s.directives.size(), 2u);  // "tovlex:" with no space is no directive
  EXPECT_EQ(s.directives[0].key, "heading");
  EXPECT_EQ(s.directives[1].key, "kind");
  EXPECT_EQ(s.directives[1].value, "step");
  EXPECT_TRUE(s.messages.empty());

  // The "%%" in the fence pairs with the one after a; the one after b opens nothing.
  EXPECT_TRUE(scan_blocks("```\n%%\n```\n\na %% b %% c\n").comments.empty());

  BodyScan refused = scan_blocks("<!-- tovlex heading -->\n\n```\ncode\n```\n");
  EXPECT_EQ(refused.messages,
            std::vector<std::string>{"`<!-- tovlex heading -->` is not followed by a paragraph, "
                                     "so there is no line to promote"});
}

TEST(BodyScanTest, DeepNestingAndHugeLinesAreScanned) {
  std::string quotes(10000, '>');
  quotes += " deep\n";
  BodyScan q = scan_blocks(quotes);
  EXPECT_FALSE(q.blocks.empty());
  // Line i is indented by 2 * i spaces, so each item nests in the one before it. The last indent
  // is 3998 and the whole body comes to about 4 MB.
  std::string lists;
  for (int i = 0; i < 2000; ++i) lists += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
  BodyScan l = scan_blocks(lists);
  EXPECT_FALSE(l.blocks.empty());
  // The last line is 1,048,576 bytes long and has no line feed; the open fence takes it whole into
  // a single block.
  BodyScan fence = scan_blocks("```\nnever closed\n" + std::string(1 << 20, 'a'));
  ASSERT_EQ(fence.blocks.size(), 1u);
}

// The parser's memory is reused from one scan to the next on a thread: a scan after a larger
// one, and the larger one again, find exactly what they found the first time.
TEST(BodyScanTest, ScansInARowAreIndependent) {
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    big += "## Part " + std::to_string(i) + "\n\nText `code` [[n" + std::to_string(i) + "]]\n\n";
    // Added for i = 0, 500 and so on up to 2500, so six tables with one very long cell each.
    if (i % 500 == 0) big += "| a | b |\n|---|---|\n| " + std::string(70000, 'x') + " | 2 |\n\n";
  }
  // Flattens a scan into strings that can be compared. Headings start with their title, blocks
  // with a digit and code spans with a backtick, so counting the entries that start with "Part "
  // counts headings alone.
  auto shape = [](const BodyScan& s) {
    std::vector<std::string> out;
    for (const BodyHeading& h : s.headings) {
      out.push_back(h.title + "@" + std::to_string(h.start) + "-" + std::to_string(h.end));
    }
    for (const BodyBlock& b : s.blocks) {
      out.push_back(std::to_string(b.kind.data.index()) + "@" + std::to_string(b.start) + "-" +
                    std::to_string(b.end));
    }
    for (const ByteRange& c : s.inline_code_spans) {
      out.push_back("`" + std::to_string(c.first) + "-" + std::to_string(c.second));
    }
    return out;
  };
  const std::vector<std::string> first = shape(scan_blocks(big));
  ASSERT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& e) { return e.starts_with("Part "); }),
            3000);
  const std::vector<std::string> small = shape(scan_blocks("# One\n\ntwo\n"));
  // "# One" covers bytes 0 to 5 and the paragraph starts at 7, after two line feeds. The 0 before
  // "@" is the index of the block's kind.
  EXPECT_EQ(small, (std::vector<std::string>{"One@0-5", "0@7-10"}));
  EXPECT_EQ(shape(scan_blocks(big)), first);
}

// The code spans of a paragraph by the backtick rule, read byte by byte: a backslash escapes
// the byte after it, a run of n backticks opens a span that the next run of exactly n closes.
std::vector<ByteRange> code_spans_byte_by_byte(std::string_view text, std::size_t from,
                                               std::size_t to) {
  std::vector<ByteRange> out;
  std::size_t i = from;
  while (i < to) {
    // Escapes count only outside a span. In "\``" the first backtick is skipped and the second
    // starts a run of one. The jump by 2 may pass `to`, which simply ends the loop.
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t n = 0;
    while (i + n < to && text[i + n] == '`') ++n;
    std::size_t close = std::string_view::npos;
    // Looks for the closing run without treating backslashes specially, since they are plain text
    // inside code: the four bytes "`a\`" are one whole span.
    for (std::size_t j = i + n; j < to;) {
      if (text[j] != '`') {
        ++j;
        continue;
      }
      std::size_t m = 0;
      while (j + m < to && text[j + m] == '`') ++m;
      // The lengths must be equal. In "``a`b``" the single backtick at 3 is passed over and the
      // pair at 5 closes, giving [0, 7).
      if (m == n) {
        close = j + m;
        break;
      }
      j += m;
    }
    if (close == std::string_view::npos) {
      // Skips the whole run, not one backtick. In "``a`" a step of one would pair the backtick at
      // 1 with the one at 3 and report a span that is not there.
      i += n;
    } else {
      out.emplace_back(i, close);
      // Going on after the closing run keeps the spans in order and free of overlap, which the
      // direct comparison of the two lists relies on.
      i = close;
    }
  }
  return out;
}

// Runs of backslashes and backticks in every mix: escaped and unescaped openers, runs that
// close and runs that never do.
TEST(BodyScanTest, CodeSpansFollowTheBacktickRuleOverGeneratedParagraphs) {
  std::mt19937 rng(77);
  // The backtick is listed twice, so about two in five of the drawn characters are backticks and
  // runs of several are common.
  const char alphabet[] = {'`', '`', '\\', 'a', 'b'};
  for (int i = 0; i < 3000; ++i) {
    // The letters at both ends keep the body one paragraph: without the leading one, three
    // backticks at the start would open a fence.
    std::string body = "a";
    const int len = std::uniform_int_distribution<int>(1, 24)(rng);
    for (int k = 0; k < len; ++k) body += alphabet[rng() % sizeof(alphabet)];
    body += "b";
    const BodyScan s = scan_blocks(body);
    ASSERT_EQ(s.blocks.size(), 1u) << body;
    // The byte-by-byte reading uses the offsets of the paragraph block, so both sides count from
    // the start of the body.
    EXPECT_EQ(s.inline_code_spans, code_spans_byte_by_byte(body, s.blocks[0].start, s.blocks[0].end))
        << body;
  }
}

}  // namespace
}  // namespace tovlex::okf::structure
