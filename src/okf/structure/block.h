// The body block scanner: one note body cut into the pieces the vault code reads.
//
// A first pass yields the headings with their paths and section ranges, the blocks (paragraphs,
// code, quotes and callouts, lists, tables, HTML blocks) and the inline code spans: a quick pass
// of its own for a body made only of headings, plain paragraphs and pipe tables, else one pass of
// a CommonMark parser (pipe tables, no other extension). Fixed post-passes then find the "%%"
// comments, the block anchors (^name), the directive comments and the headings that directives
// promote. Every position is a byte offset into the body and every range is half-open. The scan
// never fails, and it runs in bounded stack whatever the nesting of the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovlex::okf {

using ByteRange = std::pair<std::size_t, std::size_t>;

struct BodyHeading {
  std::string title;
  std::string text;
  std::vector<std::string> path;  // enclosing titles, outermost first, then this title
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t section_start = 0;
  std::size_t section_end = 0;
  std::uint8_t level = 1;
};

struct Callout {
  std::string kind;  // ASCII lower case
  std::optional<std::string> title;
  std::optional<char> fold;  // '+' or '-'
};

struct BodyList;

struct ListItem {
  std::optional<ByteRange> text;
  std::vector<BodyList> nested_lists;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct BodyList {
  std::optional<std::uint64_t> start;
  std::vector<ListItem> items;
  bool ordered = false;
};

struct TableCell {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct BlockKind {
  struct Paragraph {};
  struct FencedCode {
    std::optional<std::string> language;
    std::size_t content_start = 0;
    std::size_t content_end = 0;
  };
  struct Quote {
    std::optional<Callout> callout;
    std::size_t content_start = 0;
    std::size_t content_end = 0;
  };
  struct List {
    BodyList list;
  };
  struct Table {
    std::vector<TableCell> header;
    std::vector<std::vector<TableCell>> rows;
  };
  struct Html {};
  struct IndentedCode {};
  std::variant<Paragraph, FencedCode, Quote, List, Table, Html, IndentedCode> data;
};

struct BodyBlock {
  std::optional<std::size_t> section;  // index into headings
  std::optional<std::size_t> parent;   // index into blocks
  BlockKind kind;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct BlockIdMark {
  std::optional<std::size_t> target;  // index into blocks
  std::string id;
  std::size_t start = 0;
  std::size_t end = 0;
  bool standalone = false;
};

struct BodyDirective {
  std::string key;  // "" for a bare <!-- tovlex -->
  std::optional<std::string> value;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t block = 0;
};

struct BodyScan {
  std::vector<BodyHeading> headings;
  std::vector<BodyBlock> blocks;
  std::vector<BlockIdMark> block_ids;
  std::vector<ByteRange> comments;
  std::vector<ByteRange> inline_code_spans;
  std::vector<std::string> messages;
  std::vector<BodyDirective> directives;
};

namespace structure {

BodyScan scan_blocks(std::string_view body);

// The two ways `scan_blocks` reads a body: the quick pass, which declines (none) a body holding
// any shape it does not read exactly as the parser does, and the parser's pass, which reads
// every body. Both give the same scan for a body the quick pass takes.
std::optional<BodyScan> scan_blocks_quick(std::string_view body);
BodyScan scan_blocks_parsed(std::string_view body);

// Where the links of a body can stand, for a body the quick pass takes that holds no "%%" (no
// comment, so no heading hidden and no piece cut): its headings, and its pieces in body order
// (heading lines, paragraphs and table cells, a cell without its white space). Every other part
// of such a body is line feeds, the spaces and pipes between cells and the delimiter row, where
// no link stands. The pieces are exactly the spans of the scan's segments that can hold text.
struct BodyOutline {
  struct Heading {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view title;  // as the scan's heading title, a part of the body
  };
  std::vector<Heading> headings;
  std::vector<ByteRange> pieces;
  std::vector<ByteRange> inline_code_spans;
};

// Fills the outline (emptied first) and returns true for a body of that kind; false for any
// other, which `scan_blocks` reads.
bool outline_quick(std::string_view body, BodyOutline& outline);

// The end of the first run of exactly `n` backticks in `text` at or after `from` (a code span
// opened by a run of n closes there), or npos when there is none.
std::size_t closing_backtick_run(std::string_view text, std::size_t from, std::size_t n);

// Recomputes every heading's path and section range and every block's section.
void link_headings(BodyScan& scan, std::size_t body_length);

}  // namespace structure

}  // namespace tovlex::okf
