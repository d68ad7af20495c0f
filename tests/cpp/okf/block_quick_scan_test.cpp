// The quick first pass of the block scanner against the parser's: for every body the quick pass
// takes, the whole scan (headings, blocks, cells, code spans, comments, anchors, directives)
// must be the parser's, byte offset for byte offset; and it must decline what it cannot read.
#include "okf/structure/block.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tovlex::okf::structure {
namespace {

// Writes a list and, by recursion, the lists inside its items. Absent values print as "-", so a
// missing start differs from a start of 0.
std::string describe_list(const BodyList& list) {
  std::string out = fmt::format("list(ordered={} start={}", list.ordered,
                                list.start ? std::to_string(*list.start) : "-");
  for (const ListItem& item : list.items) {
    out += fmt::format(" item[{},{}) text={}", item.start, item.end,
                       item.text ? fmt::format("[{},{})", item.text->first, item.text->second)
                                 : "-");
    for (const BodyList& nested : item.nested_lists) out += " " + describe_list(nested);
  }
  return out + ")";
}

// Every field of a scan, one line each, so a difference shows where it is.
std::string describe(const BodyScan& s) {
  // Text is printed with {:?}, which escapes it: a line feed or a trailing space in a title stays
  // visible, and each entry keeps to its own line.
  std::string out;
  for (const BodyHeading& h : s.headings) {
    out += fmt::format("heading L{} [{},{}) section [{},{}) title={:?} text={:?} path={}\n",
                       h.level, h.start, h.end, h.section_start, h.section_end, h.title, h.text,
                       fmt::join(h.path, "/"));
  }
  for (const BodyBlock& b : s.blocks) {
    // `index()` is the position of the block's kind in the variant. Tables and lists also print
    // their contents below; the other kinds are compared by this index, their range, section and
    // parent.
    out += fmt::format("block kind={} [{},{}) section={} parent={}", b.kind.data.index(), b.start,
                       b.end, b.section ? std::to_string(*b.section) : "-",
                       b.parent ? std::to_string(*b.parent) : "-");
    if (const auto* t = std::get_if<BlockKind::Table>(&b.kind.data)) {
      for (const TableCell& c : t->header) out += fmt::format(" h[{},{}){:?}", c.start, c.end, c.text);
      for (const auto& row : t->rows) {
        // The bar marks the start of a row, so the same cells divided differently between rows
        // give different text.
        out += " |";
        for (const TableCell& c : row) out += fmt::format(" c[{},{}){:?}", c.start, c.end, c.text);
      }
    } else if (const auto* l = std::get_if<BlockKind::List>(&b.kind.data)) {
      out += " " + describe_list(l->list);
    }
    out += "\n";
  }
  for (const BlockIdMark& m : s.block_ids) {
    out += fmt::format("anchor {} [{},{}) target={} standalone={}\n", m.id, m.start, m.end,
                       m.target ? std::to_string(*m.target) : "-", m.standalone);
  }
  for (const ByteRange& c : s.comments) out += fmt::format("comment [{},{})\n", c.first, c.second);
  for (const ByteRange& c : s.inline_code_spans) {
    out += fmt::format("code [{},{})\n", c.first, c.second);
  }
  for (const std::string& m : s.messages) out += "message " + m + "\n";
  for (const BodyDirective& d : s.directives) {
    out += fmt::format("directive {} {} [{},{}) block {}\n", d.key, d.value.value_or("-"), d.start,
                       d.end, d.block);
  }
  return out;
}

// Whether the quick pass took the body; when it did, its scan must be the parser's.
bool quick_matches_parser(const std::string& body) {
  const std::optional<BodyScan> quick = scan_blocks_quick(body);
  // A declined body is not compared at all; the caller decides whether declining was right.
  if (!quick) return false;
  // A mismatch is recorded without ending the function, which still returns true. The result
  // therefore says that the body was taken, not that the scans agreed.
  EXPECT_EQ(describe(*quick), describe(scan_blocks_parsed(body))) << "body: " << body;
  return true;
}

TEST(QuickBlockScanTest, TakesTheCommonShapesAndDeclinesTheRest) {
  struct Case {
    const char* body;
    bool taken;
  };
  // Many cases are near pairs that mark the border. "#" alone on a line is taken but "# " is not;
  // "## C#" is taken, since its last mark is part of the word, but "## closed ##" is not; a table
  // with an empty cell is taken, one with a missing cell is not.
  const Case cases[] = {
      {"", true},
      {"plain text", true},
      {"## Heading 1 of 2\n\nA sentence. See [[n4]]. #t3\n\nMore: [[a]] and [[b]].\n\n"
       "| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n",
       true},
      {"# Title\nright under it\n## Next\n", true},
      {"one\ntwo lines\n# heading interrupts\nthree\n", true},
      {"#tag at the start\n\n####### seven is text\n\n#\n\n######\n\n## C#\n", true},
      {"trailing spaces  \nhard break\n\ntrailing one \n", true},
      {"no final line feed\n\n## end", true},
      {"## Links\n| target | note |\n| :--- | ---: |\n| [[x]] | y |\n|  | |\n", true},
      {"| a |\n|---|", true},
      {"|a|b|\n|-|-|\n|ä|✓|\n||x|\n", true},
      {"| a |\n|---|\n||\n|   |\n", true},
      {"`code` then [[x]] and `` a ` b ``\n", true},
      {"[[link]] opens the paragraph\n", true},
      {"**Bold** opens it\n_em_ too\n\n*x*\n", true},
      {"%% a comment\nover lines %%\n\n## kept\n", true},
      {"^anchor\n\nsome text ^id1\n", true},
      {"café — naïve [[Zürich]]\n", true},
      // Declined: each needs the parser.
      {"# \n", false},
      {"## closed ##\n", false},
      {"## #\n", false},
      {"## heading with trailing   \n", false},
      {"- a list\n", false},
      {"1. ordered\n", false},
      {"> a quote\n", false},
      {"```\ncode\n```\n", false},
      {"    indented\n", false},
      {"<!-- tovlex heading -->\nx\n", false},
      {"[ref]: https://example.com\n", false},
      {"Setext\n===\n", false},
      {"Setext\n---\n", false},
      {"***\n", false},
      {"* * *\n", false},
      {"___\n", false},
      {"text\n*\n", false},
      {"text\n* item\n", false},
      {"tab\there\n", false},
      {"carriage\r\nreturn\n", false},
      {"paragraph\n| a |\n|---|\n", false},
      {"| a | b |\n|---|\n", false},
      {"| a | b |\n|---|---|\n| one |\n", false},
      {"| a |\n|---|\n| x |\nlazy row\n", false},
      {"| a |\n|---|\n# heading after a table\n", false},
      {"| a \\| b |\n|---|\n", false},
      {"| `a|b` |\n|---|\n", false},
      {"| a |\n| nope |\n", false},
      {"\xEF\xBB\xBFwith a byte order mark\n", false},
      {"not \xC3 UTF-8\n", false},
  };
  for (const Case& c : cases) {
    // Checks both directions: a body listed as declined fails here if the quick pass takes it,
    // even when the resulting scan is right.
    EXPECT_EQ(quick_matches_parser(c.body), c.taken) << "body: " << c.body;
  }
}

// Random bodies built from lines the quick pass reads and lines it must decline, in random
// order and spacing: wherever it takes one, its scan is the parser's.
TEST(QuickBlockScanTest, MatchesTheParserOverGeneratedBodies) {
  // Some of these lines can still make a body be declined: "# " and "# a closing ##" have shapes
  // that the table of cases above expects the quick pass to refuse. The count at the end allows
  // for that.
  const std::vector<std::string> taken_lines = {
      "A sentence with words.",
      "See [[n12]]. #t3",
      "More: [[a|alias]] and [[b#Part]] and ![[pic.png]].",
      "[[starts]] with a link",
      "a [md](other.md \"REFERENCES\") link and <b>inline html</b>",
      "`code [[not]]` and ``two ` ticks`` `open",
      "trailing two  ",
      "trailing one ",
      "#tag first",
      "**Bold:** first",
      "*em* first",
      "_em_ and __strong__",
      "%% comment",
      "end %%",
      "text %% inline %% text",
      "an anchor ^block-1",
      "^standalone",
      "tail ## hashes ##",
      "2024 was a year",
      "12:30 is a time",
      "!not an image",
      "&amp; entity \\* escaped",
      "x | y | z",
      "ünïcödé — “quotes” ✓",
      "# H1",
      "## Heading 2 of 7",
      "### H3 ###",
      "#### H4 with `code`",
      "######",
      "# ",
      "## trailing  ",
      "## [[wiki]] in a heading",
      "## C#",
      "# a closing ##",
      "####### seven",
  };
  // None ends in a line feed, because the gap added after each part supplies it. After a gap of
  // one line feed the next part touches the table, as in the "lazy row" case above.
  const std::vector<std::string> table_blocks = {
      "| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |",
      "| target |\n| :---: |\n| [[x]] |",
      "|a|b|c|\n|-|:-|-:|\n||  | x |\n|[[y]]|2|3|",
      "| only header |\n| --- |",
      "|  spaced  |  cells |\n|  ---  |  --- |\n|   |   z  |",
  };
  const std::vector<std::string> declined_lines = {
      "- item",  "* item", "1. item", "> quote", "```", "~~~", "    code", "\tx", "<div>",
      "***",     "* * *",  "___",   "*",     "_ _ _",  "===",    "---",     "[r]: /u", "| a |", ": colon", "+ plus", "line\r",
  };
  // The fixed seed makes a failing body come back on the next run. The engine's numbers are set by
  // the C++ standard, but those of the distributions are not, so another standard library may
  // generate other bodies.
  std::mt19937 rng(20251220);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  // Must end above 4000 / 3, which is 1333 in whole numbers, so at least 1334 bodies have to be
  // taken.
  int taken = 0;
  constexpr int kBodies = 4000;
  for (int i = 0; i < kBodies; ++i) {
    std::string body;
    const int parts = std::uniform_int_distribution<int>(1, 14)(rng);
    // True for i = 4, 9, 14 and so on, which is 800 of the 4000 bodies. The others get no line
    // from `declined_lines`.
    const bool spoil = i % 5 == 4;
    for (int p = 0; p < parts; ++p) {
      // One part in ten is a table. In a spoiled body another one in ten is a declined line; in
      // the rest that draw falls through to an ordinary line.
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      if (kind == 0) {
        body += pick(table_blocks);
      } else if (kind == 1 && spoil) {
        body += pick(declined_lines);
      } else {
        body += pick(taken_lines);
      }
      // Mostly a blank line between parts, sometimes none, sometimes two.
      const int gap = std::uniform_int_distribution<int>(0, 5)(rng);
      // Of six equally likely draws, 0 gives one line feed, so that the parts touch, 5 gives two
      // blank lines, and the other four give one blank line.
      body += gap == 0 ? "\n" : gap == 5 ? "\n\n\n" : "\n\n";
    }
    // Every third body loses its closing line feeds, so that the last block ends exactly at the
    // end of the text.
    if (i % 3 == 0) {
      while (!body.empty() && body.back() == '\n') body.pop_back();
    }
    if (quick_matches_parser(body)) ++taken;
  }
  // The generator mostly makes bodies the quick pass reads; far fewer would mean it declines
  // the shapes it was made for and the comparison above proves little.
  EXPECT_GT(taken, kBodies / 3);
}

}  // namespace
}  // namespace tovlex::okf::structure
