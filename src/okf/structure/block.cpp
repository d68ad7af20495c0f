#include "okf/structure/block.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <unicode/uchar.h>

#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::okf::structure {

namespace {

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// [start, end) with ASCII white space removed at both ends.
ByteRange trim_range(std::string_view body, std::size_t start, std::size_t end) {
  while (start < end && ascii_space(body[start])) ++start;
  while (end > start && ascii_space(body[end - 1])) --end;
  return {start, end};
}

std::string_view trimmed(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && ascii_space(s[a])) ++a;
  while (b > a && ascii_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_white_space(s); }

// Byte offsets of the parser's 1-based line and column positions.
class Positions {
 public:
  explicit Positions(std::string_view body) : size_(body.size()) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < body.size(); ++i)
      if (body[i] == '\n') starts_.push_back(i + 1);
  }
  std::size_t at(int line, int column) const {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts_.size()) return size_;
    const std::size_t base = starts_[static_cast<std::size_t>(line) - 1];
    const std::size_t off = base + static_cast<std::size_t>(std::max(column, 1)) - 1;
    return std::min(off, size_);
  }
  std::size_t end_at(int line, int column) const {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts_.size()) return size_;
    const std::size_t base = starts_[static_cast<std::size_t>(line) - 1];
    return std::min(base + static_cast<std::size_t>(std::max(column, 0)), size_);
  }
  ByteRange range(cmark_node* n) const {
    const std::size_t s = at(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
    const std::size_t e = end_at(cmark_node_get_end_line(n), cmark_node_get_end_column(n));
    return {s, std::max(s, e)};
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t size_;
};

// Inline code spans of a leaf's source by the backtick rule: a run of n backticks opens a
// span that the next run of exactly n closes; a backslash escapes an opening backtick.
void add_code_spans(std::string_view body, ByteRange r, std::vector<ByteRange>& spans) {
  std::size_t i = r.first;
  while (i < r.second) {
    // The next backtick, found without stepping through the text: it is escaped when an odd
    // run of backslashes stands right before it (each backslash escapes the byte after it, so
    // the run pairs up from its start, which the scan reaches unescaped).
    const void* tick = std::memchr(body.data() + i, '`', r.second - i);
    if (tick == nullptr) return;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(tick) - body.data());
    std::size_t run = p;
    while (run > i && body[run - 1] == '\\') --run;
    if ((p - run) % 2 == 1) {
      i = p + 1;
      continue;
    }
    i = p;
    const std::string_view leaf = body.substr(0, r.second);
    std::size_t n = 0;
    while (i + n < r.second && body[i + n] == '`') ++n;
    const std::size_t close = closing_backtick_run(leaf, i + n, n);
    if (close == std::string_view::npos) {
      i += n;
    } else {
      spans.emplace_back(i, close);
      i = close;
    }
  }
}

// The text and the title of the heading whose source is [r.first, r.second), both parts of the
// body: an ATX heading's text is its line without the opening and closing runs of '#', a
// setext heading's its first line.
std::pair<std::string_view, std::string_view> heading_text_and_title(std::string_view body,
                                                                     ByteRange r) {
  const std::string_view source = trimmed(body.substr(r.first, r.second - r.first));
  if (!source.empty() && source[0] == '#') {
    std::size_t k = 0;
    while (k < source.size() && source[k] == '#') ++k;
    const std::string_view text = trimmed(source.substr(k));
    if (text.find_first_not_of('#') == std::string_view::npos) return {text, {}};
    std::size_t e = text.size();
    while (e > 0 && text[e - 1] == '#') --e;
    if (e < text.size() && e > 0 && ascii_space(text[e - 1])) return {text, trimmed(text.substr(0, e))};
    return {text, text};
  }
  const std::size_t nl = source.find('\n');
  const std::string_view line = trimmed(source.substr(0, nl));
  return {line, line};
}

BodyHeading make_heading(std::string_view body, int level, ByteRange r) {
  BodyHeading h;
  h.level = static_cast<std::uint8_t>(std::clamp(level, 1, 6));
  const auto [text, title] = heading_text_and_title(body, r);
  h.text = std::string(text);
  h.title = std::string(title);
  h.start = r.first;
  h.end = h.section_start = r.second;
  h.section_end = body.size();
  return h;
}

cmark_syntax_extension* table_extension() {
  static cmark_syntax_extension* table = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return table;
}

struct ItemState {
  bool open = false;
  std::optional<ByteRange> text;
  bool text_complete = false;
  std::vector<BodyList> nested;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct ListFrame {
  BodyList list;
  ItemState item;
};

struct TableState {
  bool active = false;
  bool in_head = false;
  std::vector<TableCell> header;
  std::vector<std::vector<TableCell>> rows;
  std::vector<TableCell> row;
};

// The parser's memory for one scan. A parse makes many small allocations (a node, a buffer,
// a list cell each) that all die together when the scan ends, so on each thread they are cut
// from reused slabs and given back at once, instead of one by one through the system
// allocator. The parser has no context pointer for its allocator, hence the thread's own
// arena; a scan runs start to end on one thread.
class ScanArena {
 public:
  static constexpr std::size_t kSlab = std::size_t{1} << 16;
  static constexpr std::size_t kAlign = 16;

  void* allocate(std::size_t size) {
    const std::size_t need = round_up(size) + kAlign;  // a header holding the size
    if (need > kSlab / 4) {
      // A large block gets a slab of its own, dropped when the scan ends.
      big_.emplace_back(new_slab(need));
      return place(big_.back().get(), size);
    }
    if (slabs_.empty() || used_ + need > kSlab) {
      if (++current_ >= slabs_.size()) {
        slabs_.emplace_back(new_slab(kSlab));
        current_ = slabs_.size() - 1;
      }
      used_ = 0;
    }
    std::byte* at = slabs_[current_].get() + used_;
    used_ += need;
    return place(at, size);
  }

  void* reallocate(void* old, std::size_t size) {
    if (old == nullptr) return allocate(size);
    const std::size_t had = size_of(old);
    // The block last cut from the current slab grows in place while the slab has room.
    if (!slabs_.empty()) {
      const auto base = reinterpret_cast<std::uintptr_t>(slabs_[current_].get());
      const auto at = reinterpret_cast<std::uintptr_t>(old) - kAlign;
      if (at >= base && at < base + kSlab && at + kAlign + round_up(had) == base + used_ &&
          round_up(size) + kAlign <= kSlab / 4 && at - base + kAlign + round_up(size) <= kSlab) {
        used_ = at - base + kAlign + round_up(size);
        std::memcpy(static_cast<std::byte*>(old) - kAlign, &size, sizeof size);
        return old;
      }
    }
    void* fresh = allocate(size);
    std::memcpy(fresh, old, std::min(had, size));
    return fresh;
  }

  // Gives every block back; one slab is kept for the next scan on this thread.
  void reset() {
    big_.clear();
    if (slabs_.size() > 1) slabs_.resize(1);
    current_ = 0;
    used_ = 0;
  }

  bool busy = false;

 private:
  struct SlabFree {
    void operator()(std::byte* p) const { std::free(p); }
  };
  using Slab = std::unique_ptr<std::byte[], SlabFree>;

  // Memory that runs out ends the process, as with the parser's own allocator: the parser is C
  // and cannot pass an exception through.
  static Slab new_slab(std::size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr) std::abort();
    return Slab(static_cast<std::byte*>(p));
  }
  static std::size_t round_up(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
  static void* place(std::byte* at, std::size_t size) {
    std::memcpy(at, &size, sizeof size);
    return at + kAlign;
  }
  static std::size_t size_of(void* p) {
    std::size_t n = 0;
    std::memcpy(&n, static_cast<std::byte*>(p) - kAlign, sizeof n);
    return n;
  }

  std::vector<Slab> slabs_;
  std::vector<Slab> big_;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
};

thread_local ScanArena t_arena;

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) std::abort();  // as the parser's own allocator does
  void* p = t_arena.allocate(count * size);
  std::memset(p, 0, count * size);
  return p;
}
void* arena_realloc(void* p, std::size_t size) { return t_arena.reallocate(p, size); }
void arena_free(void*) {}

cmark_mem g_arena_mem{arena_calloc, arena_realloc, arena_free};

// Holds the thread's arena for one parse; a parse that would nest (none does) takes the
// system allocator instead.
class ArenaLease {
 public:
  ArenaLease() : owned_(!t_arena.busy) {
    if (owned_) t_arena.busy = true;
  }
  ~ArenaLease() {
    if (!owned_) return;
    t_arena.reset();
    t_arena.busy = false;
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  cmark_mem* mem() const { return owned_ ? &g_arena_mem : cmark_get_default_mem_allocator(); }

 private:
  bool owned_;
};

class EventPass {
 public:
  EventPass(std::string_view body, BodyScan& scan) : body_(body), pos_(body), scan_(scan) {}

  void run() {
    // Declared first, so it outlives the parser and the document made from its memory.
    const ArenaLease lease;
    std::unique_ptr<cmark_parser, void (*)(cmark_parser*)> parser(
        cmark_parser_new_with_mem(CMARK_OPT_SOURCEPOS, lease.mem()), cmark_parser_free);
    TOVLEX_CHECK(parser != nullptr, "the Markdown parser could not be created");
    cmark_syntax_extension* table = table_extension();
    TOVLEX_CHECK(table != nullptr, "the Markdown table extension is missing");
    cmark_parser_attach_syntax_extension(parser.get(), table);
    cmark_parser_feed(parser.get(), body_.data(), body_.size());
    std::unique_ptr<cmark_node, void (*)(cmark_node*)> doc(cmark_parser_finish(parser.get()),
                                                           cmark_node_free);
    TOVLEX_CHECK(doc != nullptr, "the Markdown parser gave no document");
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> it(cmark_iter_new(doc.get()),
                                                          cmark_iter_free);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(it.get());
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (ev == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
  }

 private:
  void close_item_text() {
    if (!frames_.empty() && frames_.back().item.open) frames_.back().item.text_complete = true;
  }

  // The parser's end position of an HTML block is not reliable; the block runs from its start
  // to the end of its last line, which its literal (one line per source line) tells.
  ByteRange html_range(cmark_node* node, ByteRange r) const {
    const char* literal = cmark_node_get_literal(node);
    std::string_view lines = literal == nullptr ? std::string_view() : std::string_view(literal);
    while (!lines.empty() && lines.back() == '\n') lines.remove_suffix(1);
    const std::size_t extra = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    std::size_t end = r.first;
    for (std::size_t line = 0; line <= extra && end < body_.size(); ++line) {
      const std::size_t nl = body_.find('\n', end);
      if (nl == std::string_view::npos) {
        end = body_.size();
        break;
      }
      end = line == extra ? nl : nl + 1;
    }
    return {r.first, std::max(r.first, end)};
  }

  static bool tight_item_paragraph(cmark_node* node) {
    cmark_node* item = cmark_node_parent(node);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list) != 0;
  }

  void extend_item_text(ByteRange r) {
    if (frames_.empty() || !frames_.back().item.open) return;
    ItemState& item = frames_.back().item;
    if (item.text_complete) return;
    if (item.text) {
      item.text->second = std::max(item.text->second, r.second);
    } else {
      item.text = r;
    }
  }

  void open_block(ByteRange r) {
    BodyBlock b;
    if (!scan_.headings.empty()) b.section = scan_.headings.size() - 1;
    if (!open_.empty()) b.parent = open_.back();
    b.start = r.first;
    b.end = r.second;
    scan_.blocks.push_back(std::move(b));
    open_.push_back(scan_.blocks.size() - 1);
  }

  BodyBlock& pop_block() {
    TOVLEX_CHECK(!open_.empty(), "a Markdown block closed that never opened");
    const std::size_t i = open_.back();
    open_.pop_back();
    return scan_.blocks[i];
  }

  void code_spans(ByteRange r) { add_code_spans(body_, r, scan_.inline_code_spans); }

  void heading(cmark_node* node, ByteRange r) {
    scan_.headings.push_back(make_heading(body_, cmark_node_get_heading_level(node), r));
  }

  void code_block(cmark_node* node, ByteRange r) {
    close_item_text();
    open_block(r);
    BodyBlock& b = pop_block();
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    const bool fenced = cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0;
    if (!fenced) {
      b.kind.data = BlockKind::IndentedCode{};
      return;
    }
    BlockKind::FencedCode code;
    const std::string_view source = body_.substr(r.first, r.second - r.first);
    const std::size_t nl = source.find('\n');
    std::string_view info = source.substr(0, nl);
    std::size_t k = 0;
    while (k < info.size() && ascii_space(info[k])) ++k;
    while (k < info.size() && (info[k] == '`' || info[k] == '~')) ++k;
    std::string word;
    for (char c : trimmed(info.substr(k))) {
      if (c == '\r') continue;
      if (ascii_space(c)) {
        if (!word.empty()) break;
        continue;
      }
      word += c;
    }
    if (!word.empty()) code.language = std::move(word);
    // The content runs from the line after the opening fence to the start of the closing fence
    // line; an unclosed fence runs to the block's end.
    std::string_view lines = source;
    if (!lines.empty() && lines.back() == '\n') lines.remove_suffix(1);
    std::size_t content_start = nl == std::string_view::npos ? r.second : r.first + nl + 1;
    std::size_t content_end = r.second;
    const std::size_t last_nl = lines.rfind('\n');
    if (last_nl != std::string_view::npos && last_nl != nl) {
      const std::string_view last = trimmed(lines.substr(last_nl + 1));
      if (last.size() >= static_cast<std::size_t>(std::max(fence_length, 1)) &&
          last.find_first_not_of(fence_char) == std::string_view::npos) {
        content_end = r.first + last_nl + 1;
      }
    } else if (last_nl == nl && nl != std::string_view::npos) {
      // The opening line and one more: a closing fence, or a single unclosed content line.
      const std::string_view last = trimmed(lines.substr(nl + 1));
      if (!last.empty() && last.find_first_not_of(fence_char) == std::string_view::npos &&
          last.size() >= static_cast<std::size_t>(std::max(fence_length, 1))) {
        content_end = content_start;
      }
    }
    if (content_start >= content_end) content_start = content_end = r.second;
    code.content_start = content_start;
    code.content_end = content_end;
    b.kind.data = std::move(code);
  }

  void quote_end(BodyBlock& b) {
    BlockKind::Quote q;
    q.content_start = b.start;
    q.content_end = b.end;
    std::string_view line = body_.substr(b.start, b.end - b.start);
    const std::size_t nl = line.find('\n');
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // `\s*>\s*\[!(kind)\]([+-])?\s*(.*)`, the whole first line.
    auto re_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    std::size_t i = 0;
    while (i < line.size() && re_space(line[i])) ++i;
    bool match = i < line.size() && line[i] == '>';
    if (match) {
      ++i;
      while (i < line.size() && re_space(line[i])) ++i;
      match = line.substr(i).starts_with("[!");
    }
    if (match) {
      i += 2;
      const std::size_t kind_start = i;
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                                 line[i] == '_' || line[i] == '-')) {
        ++i;
      }
      match = i > kind_start && i < line.size() && line[i] == ']';
      if (match) {
        Callout c;
        for (char ch : line.substr(kind_start, i - kind_start)) {
          c.kind += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        ++i;
        if (i < line.size() && (line[i] == '+' || line[i] == '-')) c.fold = line[i++];
        const std::string_view title = trim_unicode(line.substr(i));
        if (!title.empty()) c.title = std::string(title);
        q.callout = std::move(c);
        q.content_start = nl == std::string_view::npos ? b.end : std::min(b.end, b.start + nl + 1);
      }
    }
    b.kind.data = std::move(q);
  }

  // Inline nodes carry nothing the scan reads: code spans are found from the source.
  static bool is_inline(cmark_node_type type) {
    return (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE;
  }

  void enter(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (is_inline(type)) return;
    const ByteRange r = pos_.range(node);
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        code_spans(r);
        if (tight_item_paragraph(node)) {
          // The item's text itself, not a block: a tight list holds no paragraphs.
          extend_item_text(r);
          return;
        }
        if (!frames_.empty() && frames_.back().item.open && !frames_.back().item.text_complete) {
          frames_.back().item.text = r;
          frames_.back().item.text_complete = true;
        }
        open_block(r);
        return;
      case CMARK_NODE_HEADING:
        close_item_text();
        heading(node, r);
        code_spans(r);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        close_item_text();
        open_block(r);
        return;
      case CMARK_NODE_HTML_BLOCK:
        close_item_text();
        open_block(html_range(node, r));
        pop_block().kind.data = BlockKind::Html{};
        return;
      case CMARK_NODE_CODE_BLOCK:
        code_block(node, r);
        return;
      case CMARK_NODE_LIST: {
        if (!frames_.empty()) {
          close_item_text();
        } else {
          open_block(r);
        }
        ListFrame frame;
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          frame.list.start = static_cast<std::uint64_t>(std::max(cmark_node_get_list_start(node), 0));
          frame.list.ordered = true;
        }
        frames_.push_back(std::move(frame));
        return;
      }
      case CMARK_NODE_ITEM:
        if (!frames_.empty()) {
          ItemState item;
          item.open = true;
          item.start = r.first;
          item.end = r.second;
          frames_.back().item = std::move(item);
        }
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        close_item_text();
        return;
      default:
        break;
    }
    const char* name = cmark_node_get_type_string(node);
    if (std::strcmp(name, "table") == 0) {
      close_item_text();
      table_ = TableState{};
      table_.active = true;
      open_block(r);
    } else if (std::strcmp(name, "table_header") == 0) {
      if (table_.active) {
        table_.in_head = true;
        table_.row.clear();
      }
    } else if (std::strcmp(name, "table_row") == 0) {
      if (table_.active) table_.row.clear();
    } else if (std::strcmp(name, "table_cell") == 0) {
      ByteRange cell = trim_range(body_, r.first, r.second);
      if (cell.first == cell.second) cell = {r.second, r.second};
      code_spans(cell);
      if (table_.active) {
        table_.row.push_back(TableCell{std::string(body_.substr(cell.first, cell.second - cell.first)),
                                       cell.first, cell.second});
      }
    }
  }

  void exit(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (is_inline(type)) return;
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        if (!tight_item_paragraph(node)) pop_block().kind.data = BlockKind::Paragraph{};
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        quote_end(pop_block());
        return;
      case CMARK_NODE_ITEM:
        if (!frames_.empty() && frames_.back().item.open) {
          ItemState& item = frames_.back().item;
          frames_.back().list.items.push_back(
              ListItem{item.text, std::move(item.nested), item.start, item.end});
          item = ItemState{};
        }
        return;
      case CMARK_NODE_LIST: {
        if (frames_.empty()) return;
        BodyList list = std::move(frames_.back().list);
        frames_.pop_back();
        if (frames_.empty() || !frames_.back().item.open) {
          pop_block().kind.data = BlockKind::List{std::move(list)};
        } else {
          frames_.back().item.nested.push_back(std::move(list));
        }
        return;
      }
      default:
        break;
    }
    const char* name = cmark_node_get_type_string(node);
    if (std::strcmp(name, "table") == 0) {
      table_.active = false;
      pop_block().kind.data =
          BlockKind::Table{std::move(table_.header), std::move(table_.rows)};
      table_ = TableState{};
    } else if (std::strcmp(name, "table_header") == 0) {
      if (table_.active) {
        table_.header = std::move(table_.row);
        table_.row.clear();
        table_.in_head = false;
      }
    } else if (std::strcmp(name, "table_row") == 0) {
      if (table_.active && !table_.in_head) table_.rows.push_back(std::move(table_.row));
      table_.row.clear();
    }
  }

  std::string_view body_;
  Positions pos_;
  BodyScan& scan_;
  std::vector<std::size_t> open_;
  std::vector<ListFrame> frames_;
  TableState table_;
};

// ---- the quick first pass ----

// The first pass without the parser, for bodies made only of the commonest shapes: ATX
// headings, paragraphs whose lines could start no other block, and pipe tables whose rows all
// have the header's cell count. Blocks stand apart by blank lines, except that a heading may
// stand right before or after a paragraph and right before a table. A body holding anything
// else (lists, quotes, code, HTML, indentation, tabs, carriage returns, reference definitions,
// setext underlines, thematic breaks, escapes or code in a table, text that is not UTF-8, ...)
// is declined and the parser reads it. What the quick pass gives for a body it takes is
// exactly what the parser's pass gives: the block scan tests compare the two over generated
// bodies.
class QuickPass {
 public:
  QuickPass(std::string_view body, BodyScan& scan) : body_(body), scan_(scan) {}
  // Fills the outline instead of the scan.
  QuickPass(std::string_view body, BodyScan& unused, BodyOutline& outline)
      : body_(body), scan_(unused), outline_(&outline) {}

  bool run() {
    if (!plain_bytes(body_)) return false;
    std::size_t pos = 0;
    const std::size_t n = body_.size();
    while (pos < n) {
      const std::size_t nl = body_.find('\n', pos);
      const std::size_t le = nl == std::string_view::npos ? n : nl;
      const std::size_t next = nl == std::string_view::npos ? n : nl + 1;
      const std::string_view line = body_.substr(pos, le - pos);
      if (line.empty()) {
        close_paragraph();
        close_table();
        after_ = After::Blank;
      } else if (line[0] == '|') {
        if (table_open_) {
          if (!add_row(line, pos, le)) return false;
        } else {
          if (paragraph_open_) return false;
          // A header row, then a delimiter row of as many cells.
          if (next >= n) return false;
          const std::size_t nl2 = body_.find('\n', next);
          const std::size_t le2 = nl2 == std::string_view::npos ? n : nl2;
          if (!open_table(line, pos, body_.substr(next, le2 - next))) return false;
          table_end_ = le2;
          pos = nl2 == std::string_view::npos ? n : nl2 + 1;
          after_ = After::Table;
          continue;
        }
        after_ = After::Table;
      } else {
        if (table_open_) return false;
        const int level = atx_level(line);
        if (level < 0) return false;
        if (level > 0) {
          close_paragraph();
          add_code_spans(body_, {pos, le}, spans_);
          if (outline_ != nullptr) {
            outline_->headings.push_back(
                {pos, le, heading_text_and_title(body_, {pos, le}).second});
            outline_->pieces.emplace_back(pos, le);
          } else {
            scan_.headings.push_back(make_heading(body_, level, {pos, le}));
          }
          flush_spans();
          after_ = After::Heading;
        } else {
          if (!paragraph_line(line, !paragraph_open_)) return false;
          if (!paragraph_open_) {
            paragraph_open_ = true;
            paragraph_ = {pos, le};
          }
          paragraph_.second = le;
          after_ = After::Paragraph;
        }
      }
      pos = next;
    }
    close_paragraph();
    close_table();
    return true;
  }

 private:
  enum class After { Start, Blank, Heading, Paragraph, Table };

  // Bytes the quick pass reads as the parser does: valid UTF-8 with no byte order mark and no
  // control character but the line feed (the parser replaces NUL, expands tabs, and reads a
  // carriage return as a line end).
  static bool plain_bytes(std::string_view body) {
    for (const char c : body) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n') return false;
    }
    if (body.starts_with("\xEF\xBB\xBF")) return false;
    return is_valid_utf8(body);
  }

  // 1 to 6 for an ATX heading line, 0 for a line that is no heading, -1 for a heading whose end
  // the parser places by rules the quick pass leaves to it (trailing spaces, a closing run of
  // '#', no text after the marker's space).
  static int atx_level(std::string_view line) {
    std::size_t k = 0;
    while (k < line.size() && line[k] == '#') ++k;
    if (k == 0 || k > 6) return 0;
    if (k == line.size()) return static_cast<int>(k);
    if (line[k] != ' ') return 0;
    if (line.back() == ' ') return -1;
    std::size_t e = line.size();
    while (line[e - 1] == '#') --e;  // stops at the marker's space at the latest
    return e < line.size() && line[e - 1] == ' ' ? -1 : static_cast<int>(k);
  }

  // Whether the line is paragraph text that starts no other block: no indentation, no list,
  // quote, fence, HTML, table, thematic break or setext marker, and, opening a paragraph, no
  // link reference definition (a wiki link "[[" cannot open one: a label holds no bracket).
  static bool paragraph_line(std::string_view line, bool first) {
    const char c = line[0];
    switch (c) {
      case '*': case '_':
        // Emphasis, unless a space makes it a list item or the line is a thematic break.
        return line.size() > 1 && line[1] != ' ' &&
               line.find_first_not_of(c == '*' ? "* " : "_ ") != std::string_view::npos;
      case ' ': case '-': case '+': case '>': case '=': case '~':
      case ':': case '<': case '|': case '\\':
        return false;
      case '`':
        return !line.starts_with("```");
      case '[':
        return !first || line.starts_with("[[");
      default:
        break;
    }
    if (c >= '0' && c <= '9') {
      std::size_t k = 0;
      while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
      if (k < line.size() && (line[k] == '.' || line[k] == ')')) return false;
    }
    return true;
  }

  // The cells of a table line, each from after its opening pipe to before its closing one; a
  // line that does not open and close with a pipe, or holds an escape or a code span that
  // could hide a pipe, has none.
  static bool row_cells(std::string_view line, std::size_t at, std::vector<ByteRange>& cells) {
    cells.clear();
    if (line.size() < 2 || line.front() != '|' || line.back() != '|') return false;
    if (line.find_first_of("\\`") != std::string_view::npos) return false;
    std::size_t from = 1;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] != '|') continue;
      cells.emplace_back(at + from, at + i);
      from = i + 1;
    }
    return true;
  }

  bool open_table(std::string_view header, std::size_t at, std::string_view delimiter) {
    if (after_ == After::Paragraph || after_ == After::Table) return false;
    std::vector<ByteRange> head;
    if (!row_cells(header, at, head)) return false;
    const std::size_t delimiter_at = at + header.size() + 1;
    if (!row_cells(delimiter, delimiter_at, cells_) || cells_.size() != head.size()) return false;
    for (const ByteRange& cell : cells_) {
      std::string_view d = trimmed(body_.substr(cell.first, cell.second - cell.first));
      if (d.starts_with(':')) d.remove_prefix(1);
      if (d.ends_with(':')) d.remove_suffix(1);
      if (d.empty() || d.find_first_not_of('-') != std::string_view::npos) return false;
    }
    table_open_ = true;
    columns_ = head.size();
    if (outline_ != nullptr) {
      for (const ByteRange& cell : head) outline_->pieces.push_back(cell_range(cell));
      return true;
    }
    BodyBlock b;
    if (!scan_.headings.empty()) b.section = scan_.headings.size() - 1;
    b.start = at;
    scan_.blocks.push_back(std::move(b));
    table_block_ = scan_.blocks.size() - 1;
    table_ = BlockKind::Table{};
    for (const ByteRange& cell : head) table_.header.push_back(table_cell(cell));
    return true;
  }

  bool add_row(std::string_view line, std::size_t at, std::size_t end) {
    if (!row_cells(line, at, cells_) || cells_.size() != columns_) return false;
    table_end_ = end;
    if (outline_ != nullptr) {
      for (const ByteRange& cell : cells_) outline_->pieces.push_back(cell_range(cell));
      return true;
    }
    std::vector<TableCell> row;
    row.reserve(cells_.size());
    for (const ByteRange& cell : cells_) row.push_back(table_cell(cell));
    table_.rows.push_back(std::move(row));
    return true;
  }

  // A cell's text without its white space (an empty cell stands at its closing pipe), with
  // its code spans taken.
  ByteRange cell_range(ByteRange raw) {
    ByteRange cell = trim_range(body_, raw.first, raw.second);
    if (cell.first == cell.second) cell = {raw.second, raw.second};
    add_code_spans(body_, cell,
                   outline_ != nullptr ? outline_->inline_code_spans : scan_.inline_code_spans);
    return cell;
  }

  TableCell table_cell(ByteRange raw) {
    const ByteRange cell = cell_range(raw);
    return TableCell{std::string(body_.substr(cell.first, cell.second - cell.first)), cell.first,
                     cell.second};
  }

  void close_table() {
    if (!table_open_) return;
    table_open_ = false;
    if (outline_ != nullptr) return;
    BodyBlock& b = scan_.blocks[table_block_];
    b.end = table_end_;
    b.kind.data = std::move(table_);
    table_ = BlockKind::Table{};
  }

  void close_paragraph() {
    if (!paragraph_open_) return;
    paragraph_open_ = false;
    add_code_spans(body_, paragraph_, spans_);
    flush_spans();
    if (outline_ != nullptr) {
      outline_->pieces.push_back(paragraph_);
      return;
    }
    BodyBlock b;
    if (!scan_.headings.empty()) b.section = scan_.headings.size() - 1;
    b.start = paragraph_.first;
    b.end = paragraph_.second;
    b.kind.data = BlockKind::Paragraph{};
    scan_.blocks.push_back(std::move(b));
  }

  void flush_spans() {
    std::vector<ByteRange>& to =
        outline_ != nullptr ? outline_->inline_code_spans : scan_.inline_code_spans;
    to.insert(to.end(), spans_.begin(), spans_.end());
    spans_.clear();
  }

  std::string_view body_;
  BodyScan& scan_;
  BodyOutline* outline_ = nullptr;
  After after_ = After::Start;
  bool paragraph_open_ = false;
  ByteRange paragraph_;
  bool table_open_ = false;
  std::size_t table_block_ = 0;
  std::size_t table_end_ = 0;
  std::size_t columns_ = 0;
  BlockKind::Table table_;
  std::vector<ByteRange> cells_;
  std::vector<ByteRange> spans_;
};

// ---- post-passes ----

void find_comments(std::string_view body, BodyScan& scan) {
  std::vector<ByteRange> code;
  for (const BodyBlock& b : scan.blocks) {
    if (std::holds_alternative<BlockKind::FencedCode>(b.kind.data) ||
        std::holds_alternative<BlockKind::IndentedCode>(b.kind.data)) {
      code.emplace_back(b.start, b.end);
    }
  }
  std::size_t p = 0;
  while (true) {
    const std::size_t open = body.find("%%", p);
    if (open == std::string_view::npos) break;
    const std::size_t close = body.find("%%", open + 2);
    if (close == std::string_view::npos) break;
    const bool in_code = std::any_of(code.begin(), code.end(), [&](const ByteRange& r) {
      return r.first <= open && open < r.second;
    });
    if (!in_code) scan.comments.emplace_back(open, close + 2);
    p = close + 2;
  }
}

// `(?:^|\s)(\^([A-Za-z0-9-]+))\s*$` over one slice: the name and the span of caret and name.
std::optional<std::pair<std::string, ByteRange>> find_block_id(std::string_view body,
                                                               ByteRange r) {
  auto re_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  std::size_t end = r.second;
  while (end > r.first && re_space(body[end - 1])) --end;
  std::size_t start = end;
  while (start > r.first && (std::isalnum(static_cast<unsigned char>(body[start - 1])) ||
                             body[start - 1] == '-')) {
    --start;
  }
  if (start == end || start == r.first || body[start - 1] != '^') return std::nullopt;
  const std::size_t caret = start - 1;
  if (caret != r.first && !re_space(body[caret - 1])) return std::nullopt;
  return std::pair{std::string(body.substr(start, end - start)), ByteRange{caret, end}};
}

void list_block_ids(std::string_view body, const BodyList& list, std::size_t block,
                    std::vector<BlockIdMark>& out) {
  for (const ListItem& item : list.items) {
    if (item.text) {
      if (auto found = find_block_id(body, *item.text)) {
        out.push_back(BlockIdMark{block, found->first, found->second.first, found->second.second,
                                  false});
      }
    }
    for (const BodyList& nested : item.nested_lists) list_block_ids(body, nested, block, out);
  }
}

void find_block_ids(std::string_view body, BodyScan& scan) {
  for (std::size_t i = 0; i < scan.blocks.size(); ++i) {
    const BodyBlock& b = scan.blocks[i];
    if (std::holds_alternative<BlockKind::Paragraph>(b.kind.data)) {
      auto found = find_block_id(body, {b.start, b.end});
      if (!found) continue;
      BlockIdMark mark{i, found->first, found->second.first, found->second.second, false};
      if (trimmed(body.substr(b.start, b.end - b.start)) ==
          body.substr(mark.start, mark.end - mark.start)) {
        mark.standalone = true;
        mark.target.reset();
        for (std::size_t j = i; j-- > 0;) {
          if (scan.blocks[j].parent == b.parent) {
            mark.target = j;
            break;
          }
        }
      }
      scan.block_ids.push_back(std::move(mark));
    } else if (const auto* list = std::get_if<BlockKind::List>(&b.kind.data)) {
      list_block_ids(body, list->list, i, scan.block_ids);
    }
  }
  std::stable_sort(scan.block_ids.begin(), scan.block_ids.end(),
                   [](const BlockIdMark& a, const BlockIdMark& b) { return a.start < b.start; });
}

bool key_start(char32_t c) {
  return (c < 0x80 && (std::isalpha(static_cast<int>(c)) || c == '_')) ||
         (c >= 0x80 && u_isalpha(static_cast<UChar32>(c)));
}
bool key_char(char32_t c) {
  return (c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '-' || c == '.' || c == '_')) ||
         (c >= 0x80 && u_isalnum(static_cast<UChar32>(c)));
}

bool valid_directive_key(std::string_view key) {
  if (key.empty()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < key.size()) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(key.substr(i), c);
    if (n == 0) return false;
    if (first ? !key_start(c) : !key_char(c)) return false;
    first = false;
    i += n;
  }
  return true;
}

void find_directives(std::string_view body, BodyScan& scan) {
  for (std::size_t i = 0; i < scan.blocks.size(); ++i) {
    const BodyBlock& b = scan.blocks[i];
    if (!std::holds_alternative<BlockKind::Html>(b.kind.data)) continue;
    const std::string_view source = trim_unicode(body.substr(b.start, b.end - b.start));
    if (source.size() < 7 || !source.starts_with("<!--") || !source.ends_with("-->")) continue;
    std::string_view inner = trim_unicode_white_space_left(source.substr(4, source.size() - 7));
    if (!inner.starts_with("tovlex")) continue;
    std::string_view rest = inner.substr(6);
    if (!rest.empty()) {
      char32_t c = 0;
      if (utf8_decode(rest, c) == 0 || !is_unicode_white_space(c)) continue;
    }
    rest = trim_unicode(rest);
    BodyDirective d;
    if (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) {
        d.key = std::string(rest);
      } else {
        d.key = std::string(trim_unicode(rest.substr(0, colon)));
        d.value = std::string(trim_unicode(rest.substr(colon + 1)));
      }
      if (!valid_directive_key(d.key)) continue;
    }
    d.start = b.start;
    d.end = b.end;
    d.block = i;
    scan.directives.push_back(std::move(d));
  }
}

void promote_headings(std::string_view body, BodyScan& scan) {
  // Most bodies hold no heading directive, and the headings are copied only for one that does.
  if (std::none_of(scan.directives.begin(), scan.directives.end(),
                   [](const BodyDirective& d) { return d.key == "heading"; })) {
    return;
  }
  const std::vector<BodyHeading> before = scan.headings;
  std::vector<BodyHeading> promoted;
  for (const BodyDirective& d : scan.directives) {
    if (d.key != "heading") continue;
    const std::size_t i = d.block;
    auto refuse = [&] {
      scan.messages.push_back(
          "`<!-- tovlex heading -->` is not followed by a paragraph, so there is no line to "
          "promote");
    };
    if (scan.blocks[i].parent || i + 1 >= scan.blocks.size()) {
      refuse();
      continue;
    }
    BodyBlock& next = scan.blocks[i + 1];
    if (!std::holds_alternative<BlockKind::Paragraph>(next.kind.data) || next.parent) {
      refuse();
      continue;
    }
    const bool heading_between =
        std::any_of(before.begin(), before.end(), [&](const BodyHeading& h) {
          return h.start >= scan.blocks[i].end && h.start < next.start;
        });
    const std::string_view para = body.substr(next.start, next.end - next.start);
    const std::size_t nl = para.find('\n');
    const std::size_t line_end = nl == std::string_view::npos ? next.end : next.start + nl + 1;
    const std::string_view line = trim_unicode(body.substr(next.start, line_end - next.start));
    if (heading_between || line.empty()) {
      refuse();
      continue;
    }
    int level = 1;
    for (const BodyHeading& h : before) {
      if (h.start < next.start) level = std::min(h.level + 1, 6);
    }
    BodyHeading h;
    h.title = std::string(line);
    if (line.size() >= 5 && line.starts_with("**") && line.ends_with("**") &&
        line.substr(2, line.size() - 4).find("**") == std::string_view::npos) {
      h.title = std::string(line.substr(2, line.size() - 4));
    }
    h.text = std::string(line);
    h.start = next.start;
    h.end = h.section_start = line_end;
    h.section_end = body.size();
    h.level = static_cast<std::uint8_t>(level);
    promoted.push_back(std::move(h));
    next.start = line_end;
  }
  if (promoted.empty()) return;
  for (BodyHeading& h : promoted) scan.headings.push_back(std::move(h));
  std::stable_sort(scan.headings.begin(), scan.headings.end(),
                   [](const BodyHeading& a, const BodyHeading& b) { return a.start < b.start; });
  link_headings(scan, body.size());
}

}  // namespace

std::size_t closing_backtick_run(std::string_view text, std::size_t from, std::size_t n) {
  std::size_t j = from;
  while (j < text.size()) {
    if (text[j] != '`') {
      ++j;
      continue;
    }
    std::size_t m = 0;
    while (j + m < text.size() && text[j + m] == '`') ++m;
    if (m == n) return j + m;
    j += m;
  }
  return std::string_view::npos;
}

void link_headings(BodyScan& scan, std::size_t body_length) {
  std::vector<std::pair<std::uint8_t, std::size_t>> stack;
  for (std::size_t i = 0; i < scan.headings.size(); ++i) {
    BodyHeading& h = scan.headings[i];
    while (!stack.empty() && stack.back().first >= h.level) {
      scan.headings[stack.back().second].section_end = h.start;
      stack.pop_back();
    }
    h.path.clear();
    for (const auto& [level, index] : stack) h.path.push_back(scan.headings[index].title);
    h.path.push_back(h.title);
    h.section_start = h.end;
    h.section_end = body_length;
    stack.emplace_back(h.level, i);
  }
  for (BodyBlock& b : scan.blocks) {
    auto it = std::upper_bound(scan.headings.begin(), scan.headings.end(), b.start,
                               [](std::size_t at, const BodyHeading& h) { return at < h.start; });
    if (it == scan.headings.begin()) {
      b.section.reset();
    } else {
      b.section = static_cast<std::size_t>(it - scan.headings.begin()) - 1;
    }
  }
}

namespace {

// The passes after the first: section ranges, "%%" comments (and the headings inside them),
// block anchors, directives and the headings they promote.
void finish_scan(std::string_view body, BodyScan& scan) {
  link_headings(scan, body.size());
  find_comments(body, scan);
  const std::size_t count = scan.headings.size();
  std::erase_if(scan.headings, [&](const BodyHeading& h) {
    return std::any_of(scan.comments.begin(), scan.comments.end(), [&](const ByteRange& c) {
      return c.first <= h.start && h.end <= c.second;
    });
  });
  if (scan.headings.size() != count) link_headings(scan, body.size());
  find_block_ids(body, scan);
  find_directives(body, scan);
  promote_headings(body, scan);
}

}  // namespace

std::optional<BodyScan> scan_blocks_quick(std::string_view body) {
  BodyScan scan;
  if (!QuickPass(body, scan).run()) return std::nullopt;
  finish_scan(body, scan);
  return scan;
}

bool outline_quick(std::string_view body, BodyOutline& outline) {
  outline.headings.clear();
  outline.pieces.clear();
  outline.inline_code_spans.clear();
  // A "%%" may open a comment, which hides headings and cuts pieces.
  if (body.find("%%") != std::string_view::npos) return false;
  BodyScan unused;
  return QuickPass(body, unused, outline).run();
}

BodyScan scan_blocks_parsed(std::string_view body) {
  BodyScan scan;
  EventPass(body, scan).run();
  finish_scan(body, scan);
  return scan;
}

BodyScan scan_blocks(std::string_view body) {
  if (std::optional<BodyScan> quick = scan_blocks_quick(body)) return std::move(*quick);
  return scan_blocks_parsed(body);
}

}  // namespace tovlex::okf::structure
