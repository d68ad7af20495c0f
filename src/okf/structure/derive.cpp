/*
 * Turns one scanned note body into derived items, edges, table links and warnings, as the rules of
 * a profile ask. One Deriver holds the state of a run, and derive calls its passes in a fixed
 * order: the section pass goes first because the later passes look up the section ids it leaves
 * behind, and relabelling goes last because it rewrites items already made. Ids from every pass
 * are drawn from one shared book, so a repeated id takes a numbered suffix and does not collide.
 * The helpers at the end (id issue, line splitting, word counting, packing) work on byte ranges of
 * the body and keep cuts on character boundaries.
 */
#include "okf/structure/derive.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "engine/util/error.h"
#include "engine/util/sha256.h"
#include "engine/util/utf8.h"
#include "okf/body_links.h"
#include "okf/slug.h"

namespace tovlex::okf {

// An id with no entry is not an error here: it takes the label "Concept".
std::string concept_label(const absl::flat_hash_map<std::string, std::string>& labels,
                          const std::string& id) {
  auto it = labels.find(id);
  return it == labels.end() ? std::string("Concept") : it->second;
}

namespace structure {

namespace {

// These are the code points with the Unicode White_Space property. Zero-width space (U+200B) is
// not among them, so it stays in trimmed text and counts as part of a word.
bool is_space_char(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the white-space character at the start of `s`, or 0 when it starts with none.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  char32_t c = 0;
  const std::size_t n = utf8_decode(s, c);
  // Input that decodes to nothing counts as no white space. The trims stop there, and the word
  // counter treats the byte as part of a word.
  if (n == 0) return 0;
  return is_space_char(c) ? n : 0;
}

// Works by whole characters, because white space can take several bytes: U+00A0 is C2 A0, and a
// look at the last byte alone would see only a continuation byte. The result is a view into the
// same storage as `s`.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Walk back to the start of the last character.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    if (space_at(s.substr(i)) == 0) break;
    s = s.substr(0, i);
  }
  return s;
}

std::string_view trim_both(std::string_view s) {
  s = trim_end(s);
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  return s;
}

// Empty text counts as white space only, which chunk tidying relies on for an empty piece.
bool only_space(std::string_view s) { return trim_end(s).empty(); }

// True when a cut at `i` does not fall inside a UTF-8 sequence. Both ends of the body count as
// boundaries, and the size test comes before the read so that `i` may equal the size.
bool is_boundary(std::string_view body, std::size_t i) {
  return i == 0 || i >= body.size() || (static_cast<unsigned char>(body[i]) & 0xC0) != 0x80;
}

// Only a backslash directly before a pipe is dropped; every other backslash stays. So `a\|b`
// becomes `a|b`, while `a\b` is unchanged.
std::string unescape_pipes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      out.push_back('|');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A null regex matches nothing, so a table rule without a heading pattern is never chosen. The
// ordered list pass tests for null first, because there a missing pattern means no limit.
bool matches(const Arc<cypher::CompiledRegex>& regex, std::string_view text) {
  return regex && regex->search(text).matched;
}

// Returns a pointer into the vector, or null when the name is absent. The pointer is good only
// until the vector next grows, so callers finish with it, or copy the value, before they add a
// property.
const PropEntry* first_property(const std::vector<PropEntry>& props, std::string_view name) {
  for (const PropEntry& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

// What an item takes over from its enclosing section. All three parts are empty for content under
// no heading; `id` is also empty when the profile has no section rule, though the path and title
// are still filled in.
struct Context {
  std::vector<std::string> path;
  std::optional<std::string> id;
  std::optional<std::string> title;
};

// The state of one derivation.
struct Deriver {
  std::string_view body;
  const BodyScan& scan;
  std::string_view title;
  std::string_view label;
  const StructureProfile& profile;
  DerivedStructure out;
  // Shared by all the passes, so an id issued by one cannot be issued again by another. Whichever
  // pass asks first gets the plain form.
  IdBook ids;
  // Filled by the callout pass alone, so that a nested callout can find the id of the one around
  // it.
  absl::flat_hash_map<std::size_t, std::string> containers;  // block -> note id

  Context section_context(const std::optional<std::size_t>& section) const {
    if (!section || *section >= scan.headings.size()) return {};
    const BodyHeading& h = scan.headings[*section];
    Context c;
    c.path = h.path;
    // `section_ids` runs parallel to the headings once the section pass has run and is empty
    // otherwise, so the bounds test also covers a profile without sections.
    if (*section < out.section_ids.size()) c.id = out.section_ids[*section];
    c.title = h.title;
    return c;
  }

  // The target comes before the source. An empty source stands for the note itself, as when a
  // top-level section hangs directly off the note.
  void edge(const std::string& type, std::string target, std::optional<std::string> source) {
    out.edges.push_back(DerivedEdge{type, std::move(target), std::move(source)});
  }

  void sections();
  void chunks();
  void callouts();
  void examples();
  void procedures();
  void derive_steps(const BodyList& list, const std::string& parent, std::int64_t level,
                    const Context& context);
  void tables();
  void relabel();
};

// Walks the headings in body order and gives each an item, an id, an edge from its parent, an edge
// back to the parent and an edge from its previous sibling. Needs `profile.sections` to be set,
// which `derive` checks.
void Deriver::sections() {
  const SectionRule& rule = *profile.sections;
  struct Siblings {
    std::int64_t count = 0;
    std::optional<std::string> last;
  };
  // Keyed by the parent heading's index, with the empty key for headings that have no parent.
  // Levels 1, 2, 4, 2 make the last heading a second child of the first, with ordinal 1, because
  // the level 4 heading sits under the level 2 one.
  std::map<std::optional<std::size_t>, Siblings> siblings;
  std::vector<std::size_t> open;  // the enclosing headings, levels strictly rising
  for (std::size_t i = 0; i < scan.headings.size(); ++i) {
    const BodyHeading& h = scan.headings[i];
    while (!open.empty() && scan.headings[open.back()].level >= h.level) open.pop_back();
    std::optional<std::size_t> parent;
    if (!open.empty()) parent = open.back();
    open.push_back(i);
    std::string joined;
    for (std::size_t k = 0; k < h.path.size(); ++k) {
      if (k) joined += '#';
      joined += h.path[k];
    }
    // The path titles A and B give the id `#A#B`, and a second heading with the same path gets
    // `#A#B~2`. This calls `unique_id` directly since the warning here speaks of links and not of
    // derived ids.
    auto [id, repeat] = unique_id(ids, "#" + joined);
    if (repeat) {
      out.warnings.push_back(fmt::format(
          "duplicate heading path `{}`: a link cannot reach the second one, which takes the id "
          "`{}` — give it a `^block-id`",
          joined, id));
    }
    Siblings& s = siblings[parent];
    const std::int64_t ordinal = s.count++;
    std::optional<std::string> parent_id;
    // The parent comes earlier in the list, so its id has already been stored at the same index as
    // its heading.
    if (parent) parent_id = out.section_ids[*parent];
    // Three directions in turn: parent (or note) to this section, this section back to its parent,
    // and previous sibling to this one. Top-level sections get no edge back, since the note is not
    // an item.
    edge(rule.edge, id, parent_id);
    if (parent_id) edge(rule.parent, *parent_id, id);
    if (s.last) edge(rule.next, id, *s.last);
    s.last = id;

    DerivedItem item;
    item.id = id;
    item.label = rule.label;
    item.heading_path = h.path;
    std::vector<Value> path_values;
    for (const std::string& p : h.path) path_values.push_back(Value::string(p));
    item.properties = {{"title", Value::string(h.title)},
                       {"level", Value::int64(h.level)},
                       {"ordinal", Value::int64(ordinal)},
                       {"path", Value::list(std::move(path_values))}};
    item.section_id = parent_id;
    item.section_title = h.title;
    item.text = span_text(body, scan.directives, h.section_start, h.section_end);
    // The span starts at the heading line itself, whereas the text above is taken from the section
    // range.
    item.span = {h.start, h.section_end};
    out.items.push_back(std::move(item));
    // Must happen once for each heading, in order: the other passes index this vector by heading
    // index. The id is moved here, so nothing after this line may read it.
    out.section_ids.push_back(std::move(id));
  }
}

// Supplies the noun for the warning about a chunk directive inside another block; nothing else
// depends on it.
std::string_view container_kind(const BodyBlock& block) {
  if (const auto* q = std::get_if<BlockKind::Quote>(&block.kind.data)) {
    return q->callout ? "callout" : "quotation";
  }
  if (std::holds_alternative<BlockKind::List>(block.kind.data)) return "list";
  if (std::holds_alternative<BlockKind::Table>(block.kind.data)) return "table";
  return "block";
}

// Works in three stages: top-level blocks are gathered into groups by section, each group is cut
// into byte ranges within the size limits, and each range becomes an item. A chunk therefore never
// crosses from one section into another.
void Deriver::chunks() {
  const ChunkRule& rule = *profile.chunks;
  const auto& blocks = scan.blocks;
  std::vector<const BodyDirective*> cuts;  // top-level chunk directives
  for (const BodyDirective& d : scan.directives) {
    if (d.key != "chunk") continue;
    // Chunks are built from top-level blocks only, so a directive nested in a list or quote has no
    // place to cut and yields just a warning.
    if (d.block < blocks.size() && blocks[d.block].parent) {
      const std::size_t parent = *blocks[d.block].parent;
      out.warnings.push_back(fmt::format(
          "`<!-- tovlex chunk -->` inside a {} has no chunk to split",
          parent < blocks.size() ? container_kind(blocks[parent]) : "block"));
      continue;
    }
    cuts.push_back(&d);
  }

  // Groups: runs of eligible top-level blocks under one section.
  struct Group {
    std::optional<std::size_t> section;
    std::vector<std::size_t> blocks;
  };
  // Looked up once per body, so a note with many block ids stays linear.
  absl::flat_hash_set<std::size_t> directive_blocks;
  // Blocks that hold a directive are left out of the chunks altogether, whatever the directive's
  // key.
  for (const BodyDirective& d : scan.directives) directive_blocks.insert(d.block);
  absl::flat_hash_map<std::size_t, const std::string*> block_ids;  // block -> its first id
  std::vector<ByteRange> standalone_marks;
  for (const BlockIdMark& m : scan.block_ids) {
    // `try_emplace` keeps the first id when several point at one block. The pointer refers into
    // the scan, which does not change during the derivation.
    if (m.target) block_ids.try_emplace(*m.target, &m.id);
    if (m.standalone) standalone_marks.emplace_back(m.start, m.end);
  }
  // The binary search below needs the marks in order of their start.
  std::sort(standalone_marks.begin(), standalone_marks.end());
  auto holds_standalone_mark = [&](const BodyBlock& b) {
    // Finds the first mark starting at or after the block's start and asks whether it ends within
    // the block. The zero in the probe sorts it ahead of a mark that starts exactly at `b.start`.
    auto it = std::lower_bound(standalone_marks.begin(), standalone_marks.end(),
                               ByteRange{b.start, 0});
    return it != standalone_marks.end() && it->first < b.end && it->second <= b.end;
  };

  std::vector<Group> groups;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const BodyBlock& b = blocks[i];
    if (b.parent || b.end <= b.start) continue;
    if (directive_blocks.contains(i) || holds_standalone_mark(b)) continue;
    // A block skipped above does not end the group; only a change of section does. A chunk
    // directive between two paragraphs thus leaves both in one group, and the cut is made later by
    // comparing positions.
    if (groups.empty() || groups.back().section != b.section) groups.push_back({b.section, {}});
    groups.back().blocks.push_back(i);
  }

  std::map<std::string, std::int64_t> counters;
  for (const Group& g : groups) {
    Context context;
    if (g.section && *g.section < scan.headings.size()) {
      const BodyHeading& h = scan.headings[*g.section];
      context.path = h.path;
      context.title = h.title;
      if (profile.sections && *g.section < out.section_ids.size()) {
        context.id = out.section_ids[*g.section];
      }
    }
    // One future chunk. `block_id` is set only when the chunk takes its id from a block anchor.
    struct Range {
      std::optional<std::string> block_id;
      std::size_t start, end;
    };
    std::vector<Range> ranges;
    struct Open {
      std::size_t start, end, words;
    };
    std::optional<Open> open;
    // Turns the range being built into a finished one. Does nothing when none is open, so it can
    // be called before every block that has to stand apart.
    auto close = [&] {
      if (open) ranges.push_back({std::nullopt, open->start, open->end});
      open.reset();
    };
    for (std::size_t index : g.blocks) {
      const BodyBlock& b = blocks[index];
      const std::size_t s = b.start, e = b.end;
      if (open) {
        for (const BodyDirective* d : cuts) {
          // A directive counts as a cut only if it lies wholly between the end of the open range
          // and the start of this block.
          if (d->start >= open->end && d->end <= s) {
            close();
            break;
          }
        }
      }
      const std::size_t w = count_words(body.substr(s, e - s));
      std::optional<std::string> block_id;
      if (auto it = block_ids.find(index); it != block_ids.end()) block_id = *it->second;
      const bool too_large = w > static_cast<std::size_t>(rule.max_words) ||
                             (e - s) > static_cast<std::size_t>(rule.max_chars);
      // An oversized block is split, and a block with an anchor stands alone so that its id names
      // exactly that block. Either way the open range is closed first, which keeps the ranges in
      // body order.
      if (too_large || block_id) {
        close();
        if (!too_large) {
          ranges.push_back({block_id, s, e});
          continue;
        }
        std::vector<ByteRange> spans;
        if (const auto* list = std::get_if<BlockKind::List>(&b.kind.data)) {
          // Lists split at item starts, so an item stays whole where it fits. A list over 10 to 50
          // with items at 10, 22 and 40 gives 10-22, 22-40 and 40-50: the item at 10 adds nothing
          // because bounds must strictly rise.
          std::vector<std::size_t> bounds{s};
          for (const ListItem& item : list->list.items) {
            if (item.start > bounds.back() && item.start < e) bounds.push_back(item.start);
          }
          if (bounds.empty()) throw InternalError("structure", "seeded");
          bounds.push_back(e);
          for (std::size_t k = 0; k + 1 < bounds.size(); ++k) spans.emplace_back(bounds[k], bounds[k + 1]);
        } else {
          spans = line_spans(body, s, e);
        }
        std::vector<ByteRange> pieces = pack_chunks(body, spans, rule.max_words, rule.max_chars);
        std::vector<ByteRange> tidy;
        bool carry_first = false;  // the first piece was white space only
        // Folds white-space pieces into a neighbour so that they do not become chunks of their
        // own. A blank piece joins the one before it; a blank first piece has none, so it stays
        // open until the next piece with text joins it. The ranges still meet end to end.
        for (ByteRange p : pieces) {
          const bool blank = only_space(body.substr(p.first, p.second - p.first));
          if (blank && !tidy.empty()) {
            tidy.back().second = p.second;
          } else if (carry_first) {
            tidy.back().second = p.second;
            carry_first = false;
          } else {
            tidy.push_back(p);
            carry_first = blank;
          }
        }
        // Counts the extra pieces, not the blocks split: a block cut in three adds 2.
        if (tidy.size() > 1) out.split_count += tidy.size() - 1;
        for (std::size_t k = 0; k < tidy.size(); ++k) {
          // Only the first piece keeps the anchor; the rest get numbered ids.
          ranges.push_back({k == 0 ? block_id : std::nullopt, tidy[k].first, tidy[k].second});
        }
        continue;
      }
      if (!open) {
        // Small blocks are merged greedily. With a limit of 100 words, blocks of 60, 30 and 20
        // give one chunk of 90 and then a new one, as 110 is too many. The size test runs from the
        // start of the open range, so it includes the gaps between blocks.
        open = Open{s, e, w};
      } else if (open->words + w <= static_cast<std::size_t>(rule.max_words) &&
                 e - open->start <= static_cast<std::size_t>(rule.max_chars)) {
        open->end = e;
        open->words += w;
      } else {
        close();
        open = Open{s, e, w};
      }
    }
    close();

    // Starts afresh for each group, so the next edges link chunks of the same group only.
    std::optional<std::string> previous;
    for (const Range& r : ranges) {
      // Every chunk takes a number, even one named by its anchor. The second of three chunks being
      // anchored gives `~chunk1`, `#^name` and `~chunk3`. Without section ids all groups share one
      // count.
      const std::int64_t n = next_ordinal(counters, context.id);
      const std::string candidate =
          r.block_id ? "#^" + *r.block_id
                     : fmt::format("{}~chunk{}", context.id.value_or(""), n);
      std::string id = claim_id(ids, candidate, out);
      DerivedItem item;
      item.id = id;
      item.label = rule.label;
      item.heading_path = context.path;
      // The hash is taken over the text after directives are cut out and the end trimmed, so it is
      // the hash of exactly what the item stores.
      std::string text = span_text(body, scan.directives, r.start, r.end);
      item.properties = {{"ordinal", Value::int64(n - 1)},
                         {"chunk_hash", Value::string(sha256_hex(text))}};
      item.section_id = context.id;
      item.section_title = context.title;
      item.text = std::move(text);
      item.span = {r.start, r.end};
      edge(rule.edge, id, context.id);
      if (previous) edge(rule.next, id, *previous);
      previous = id;
      out.items.push_back(std::move(item));
    }
  }
}

// Makes an item for each quote that carries a callout; plain quotes get none but still count
// towards the nesting depth. Each is attached to the nearest enclosing callout already recorded,
// or else to its section or the note.
void Deriver::callouts() {
  const CalloutRule& rule = *profile.callouts;
  const auto& blocks = scan.blocks;
  std::map<std::string, std::int64_t> counters;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* quote = std::get_if<BlockKind::Quote>(&blocks[i].kind.data);
    if (quote == nullptr || !quote->callout) continue;
    const BodyBlock& b = blocks[i];
    const Context context = section_context(b.section);
    std::optional<std::string> parent;
    // The number of `>` markers to strip from each line: one for this quote and one for every
    // quote around it.
    std::size_t depth = 1;
    for (std::optional<std::size_t> up = b.parent; up && *up < blocks.size();
         up = blocks[*up].parent) {
      if (!parent) {
        if (auto it = containers.find(*up); it != containers.end()) parent = it->second;
      }
      if (std::holds_alternative<BlockKind::Quote>(blocks[*up].kind.data)) ++depth;
    }
    if (!parent) parent = context.id;
    // Numbering is per parent, so a callout in the first callout of section `#A` becomes
    // `#A~note1~note1`.
    const std::int64_t n = next_ordinal(counters, parent);
    std::string id = claim_id(ids, fmt::format("{}~note{}", parent.value_or(""), n), out);
    edge(rule.edge, id, parent);

    std::string text;
    for (ByteRange line : line_spans(body, quote->content_start, quote->content_end)) {
      std::string_view l = body.substr(line.first, line.second - line.first);
      // Removes one marker per level, with at most one space after it so that deeper indentation
      // survives. At depth 2, `> > text` and `>> text` both give `text`. A line with fewer markers
      // stops early and keeps the rest as it stands.
      for (std::size_t k = 0; k < depth; ++k) {
        std::size_t p = 0;
        while (p < l.size() && (l[p] == ' ' || l[p] == '\t')) ++p;
        if (p >= l.size() || l[p] != '>') break;
        ++p;
        if (p < l.size() && l[p] == ' ') ++p;
        l.remove_prefix(p);
      }
      text += l;
    }
    const Callout& c = *quote->callout;
    DerivedItem item;
    item.id = id;
    item.label = rule.label;
    item.heading_path = context.path;
    item.properties = {{"kind", Value::string(c.kind)}, {"ordinal", Value::int64(n - 1)}};
    if (c.title) item.properties.push_back({"title", Value::string(*c.title)});
    if (c.fold) item.properties.push_back({"fold", Value::string(std::string(1, *c.fold))});
    item.section_id = context.id;
    item.section_title = context.title;
    item.text = std::string(trim_end(text));
    item.span = {b.start, b.end};
    out.items.push_back(std::move(item));
    // Recorded for callouts nested in this one, which look up their ancestors by block index. It
    // comes last because the id is moved.
    containers[i] = std::move(id);
  }
}

// Makes an item for each fenced code block the rule accepts, with the code in a property and not
// in the item's text.
void Deriver::examples() {
  const CodeFenceRule& rule = *profile.code_fences;
  const auto& blocks = scan.blocks;
  std::map<std::string, std::int64_t> counters;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* fence = std::get_if<BlockKind::FencedCode>(&blocks[i].kind.data);
    if (fence == nullptr) continue;
    const BodyBlock& b = blocks[i];
    std::optional<std::string> lang;
    if (fence->language) lang = to_lower_full(*fence->language);
    // Without a language list every fence is accepted. With one, a fence that names no language is
    // skipped, and entries must be in lower case since the fence's language has been lowered.
    if (rule.langs) {
      if (!lang || std::find(rule.langs->begin(), rule.langs->end(), *lang) == rule.langs->end())
        continue;
    }
    const Context context = section_context(b.section);
    // Taken after the language filter, so skipped fences leave no gaps in the numbering.
    const std::int64_t n = next_ordinal(counters, context.id);
    std::string id = claim_id(ids, fmt::format("{}~example{}", context.id.value_or(""), n), out);
    edge(rule.edge, id, context.id);

    const std::size_t line_start = body.rfind('\n', b.start == 0 ? 0 : b.start - 1);
    // The start of the line the fence opens on. A block at offset 0 is handled apart because
    // `b.start - 1` would wrap around.
    std::size_t from = line_start == std::string_view::npos || b.start == 0 ? 0 : line_start + 1;
    std::size_t indent = 0;
    // Counts only the blanks that lead the line. Any other character before the fence, such as a
    // quote marker, ends the count.
    for (std::size_t p = from; p < b.start && (body[p] == ' ' || body[p] == '\t'); ++p) ++indent;
    std::string code;
    if (indent == 0) {
      code = std::string(body.substr(fence->content_start, fence->content_end - fence->content_start));
    } else {
      for (ByteRange line : line_spans(body, fence->content_start, fence->content_end)) {
        std::string_view l = body.substr(line.first, line.second - line.first);
        // Takes off at most the fence's own indentation. For a fence indented by 2, a line with 4
        // leading spaces keeps 2 and a line with 1 loses just that one.
        std::size_t k = 0;
        while (k < indent && k < l.size() && (l[k] == ' ' || l[k] == '\t')) ++k;
        code += l.substr(k);
      }
    }
    std::optional<std::string> caption;
    if (i > 0) {
      // The caption is the block just before in the scan, if it is a paragraph with the same
      // parent whose trimmed text ends in a colon. The colon is kept.
      const BodyBlock& before = blocks[i - 1];
      if (std::holds_alternative<BlockKind::Paragraph>(before.kind.data) &&
          before.parent == b.parent) {
        std::string_view t = trim_both(body.substr(before.start, before.end - before.start));
        if (t.ends_with(':')) caption = std::string(t);
      }
    }
    DerivedItem item;
    item.id = id;
    item.label = rule.label;
    item.heading_path = context.path;
    item.properties = {{"code", Value::string(code)}, {"ordinal", Value::int64(n - 1)}};
    if (lang) item.properties.push_back({"lang", Value::string(*lang)});
    if (caption) item.properties.push_back({"caption", Value::string(*caption)});
    item.section_id = context.id;
    item.section_title = context.title;
    item.span = {b.start, b.end};
    out.items.push_back(std::move(item));
  }
}

// Makes a container item for each ordered list that passes the rule, then hands its items to
// `derive_steps`.
void Deriver::procedures() {
  const OrderedListRule& rule = *profile.ordered_lists;
  const std::string edge_type = fmt::format("HAS_{}", slugify(rule.container));
  std::map<std::string, std::int64_t> counters;
  for (const BodyBlock& b : scan.blocks) {
    const auto* list = std::get_if<BlockKind::List>(&b.kind.data);
    if (list == nullptr || !list->list.ordered) continue;
    // Counts the list's direct items; nested ones do not help it reach the minimum.
    if (static_cast<std::int64_t>(list->list.items.size()) < rule.min_items) continue;
    const Context context = section_context(b.section);
    // When a heading pattern is set, a list under no heading is refused. Numbers are handed out
    // after these tests, so refused lists use none.
    if (rule.under_heading && !(context.title && matches(rule.under_heading, *context.title))) {
      continue;
    }
    const std::int64_t n = next_ordinal(counters, context.id);
    std::string id = claim_id(ids, fmt::format("{}~list{}", context.id.value_or(""), n), out);
    edge(edge_type, id, context.id);
    DerivedItem item;
    item.id = id;
    item.label = rule.container;
    item.heading_path = context.path;
    item.properties = {
        {"title", Value::string(context.title ? *context.title : std::string(title))},
        {"ordinal", Value::int64(n - 1)},
        {"step_count", Value::int64(static_cast<std::int64_t>(list->list.items.size()))}};
    item.section_id = context.id;
    item.section_title = context.title;
    item.span = {b.start, b.end};
    out.items.push_back(std::move(item));
    derive_steps(list->list, id, 0, context);
  }
}

// Calls itself for nested ordered lists, with the step as the new parent and a level one higher.
// Ids chain accordingly: the second step inside the first step of a list ends in `~step1~step2`.
// Next edges stay within one list because `previous` is local to the call.
void Deriver::derive_steps(const BodyList& list, const std::string& parent, std::int64_t level,
                           const Context& context) {
  const OrderedListRule& rule = *profile.ordered_lists;
  std::optional<std::string> previous;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const ListItem& li = list.items[i];
    std::string id = claim_id(ids, fmt::format("{}~step{}", parent, i + 1), out);
    edge(rule.edge, id, parent);
    if (previous) edge(rule.next, id, *previous);
    previous = id;
    const std::size_t text_start = li.text ? li.text->first : li.start;
    // A step's text stops at its earliest nested list, of either kind. An item over 100 to 180
    // with a list at 130 has the text 100 to 130, while its span still covers the whole item.
    std::size_t text_end = li.end;
    for (const BodyList& nested : li.nested_lists) {
      if (!nested.items.empty()) text_end = std::min(text_end, nested.items.front().start);
    }
    // Keeps the length below from wrapping when a nested list starts before the text does.
    text_end = std::max(text_end, text_start);
    DerivedItem item;
    item.id = id;
    item.label = rule.label;
    item.heading_path = context.path;
    item.properties = {{"ordinal", Value::int64(static_cast<std::int64_t>(i))},
                       {"level", Value::int64(level)}};
    item.section_id = context.id;
    item.section_title = context.title;
    item.text = std::string(trim_end(body.substr(text_start, text_end - text_start)));
    item.span = {li.start, li.end};
    out.items.push_back(std::move(item));
    for (const BodyList& nested : li.nested_lists) {
      // Nested unordered lists yield no steps.
      if (nested.ordered && !nested.items.empty()) derive_steps(nested, id, level + 1, context);
    }
  }
}

// (header, cell text) of the row's kept columns, in column order.
std::vector<std::pair<std::string, std::string>> row_cells(
    const std::vector<TableCell>& row, const std::vector<std::optional<std::string>>& headers,
    std::optional<std::size_t> skip) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t c = 0; c < row.size() && c < headers.size(); ++c) {
    // An empty `skip` compares unequal to every index, so then no column is left out. Columns
    // without a header name are dropped, as are empty cells and cells beyond the last header.
    if (!headers[c] || c == skip) continue;
    std::string text = unescape_pipes(row[c].text);
    if (text.empty()) continue;
    out.emplace_back(*headers[c], std::move(text));
  }
  return out;
}

// The first rule whose pattern matches the section title decides for a table; one under no heading
// or with no matching rule is passed over. An edge rule turns rows into links, any other rule
// turns them into items.
void Deriver::tables() {
  std::map<std::string, std::int64_t> counters;
  for (const BodyBlock& b : scan.blocks) {
    const auto* table = std::get_if<BlockKind::Table>(&b.kind.data);
    if (table == nullptr) continue;
    const Context context = section_context(b.section);
    if (!context.title) continue;
    const std::string& section_title = *context.title;
    const TableRule* rule = nullptr;
    for (const TableRule& r : profile.tables) {
      if (matches(r.under_heading, section_title)) {
        rule = &r;
        break;
      }
    }
    if (rule == nullptr) continue;
    std::vector<std::optional<std::string>> headers;
    for (const TableCell& cell : table->header) {
      std::string h = unescape_pipes(cell.text);
      // An empty header cell becomes no name at all, so lookups by name never find it and its
      // column yields no property.
      headers.push_back(h.empty() ? std::nullopt : std::optional<std::string>(std::move(h)));
    }
    auto header_index = [&](const std::string& name) -> std::optional<std::size_t> {
      for (std::size_t c = 0; c < headers.size(); ++c)
        if (headers[c] == name) return c;
      return std::nullopt;
    };

    if (rule->edges) {
      std::optional<std::size_t> column;
      if (rule->key_column) {
        column = header_index(*rule->key_column);
      } else {
        // Without a declared column, the leftmost one holding a wiki link in some row is used. A
        // link in the third column of row 1 and the second column of row 2 selects the second. The
        // scan of a row can stop at its first link, as later cells lie further right.
        for (const auto& row : table->rows) {
          for (std::size_t c = 0; c < row.size(); ++c) {
            if ((!column || c < *column) && links::first_wiki_link(row[c].text)) {
              column = c;
              break;
            }
          }
        }
      }
      if (!column) {
        out.warnings.push_back(fmt::format(
            "edge table under `{}` names no target column: declare `key_column:`, or write the "
            "targets as `[[wikilinks]]`",
            section_title));
        continue;
      }
      for (std::size_t r = 0; r < table->rows.size(); ++r) {
        const auto& row = table->rows[r];
        if (*column >= row.size()) continue;
        std::string target;
        std::optional<std::string> anchor, display;
        // A wiki link supplies target, anchor and display text; a cell without one is taken whole
        // as the target.
        if (auto w = links::first_wiki_link(row[*column].text)) {
          target = w->target;
          anchor = w->fragment;
          display = w->alias;
        } else {
          target = unescape_pipes(row[*column].text);
        }
        while (target.ends_with(".md")) target.resize(target.size() - 3);
        // Tested after the `.md` endings are removed, so a cell holding nothing else is skipped
        // too.
        if (target.empty()) continue;
        // The link's own properties go in before the columns, so on a clash of names they win and
        // the column is dropped with a warning. A second column with the same header is dropped
        // the same way.
        std::vector<PropEntry> props{{"section", Value::string(section_title)}};
        if (anchor && !anchor->empty()) props.push_back({"anchor", Value::string(*anchor)});
        if (display && !display->empty()) props.push_back({"label", Value::string(*display)});
        // The position in the table counted from 1, skipped rows included.
        props.push_back({"row", Value::int64(static_cast<std::int64_t>(r + 1))});
        for (auto& [header, text] : row_cells(row, headers, column)) {
          if (first_property(props, header) != nullptr) {
            out.warnings.push_back(fmt::format(
                "edge table under `{}` has a column `{}`, which is the edge property the link "
                "itself carries; the column is dropped",
                section_title, header));
            continue;
          }
          props.push_back({header, Value::string(text)});
        }
        out.table_links.push_back(NoteLink{std::move(target), rule->edge, std::move(props), false, false});
        out.edge_table_types.insert(rule->edge);
      }
      continue;
    }

    // Edge rules have already left the loop, so only a rule that makes items arrives here, and it
    // needs a label.
    if (!rule->label) throw InternalError("structure", "a node rule declares its label");
    std::size_t key_column = 0;
    if (rule->key_column) {
      if (auto c = header_index(*rule->key_column)) {
        key_column = *c;
      } else {
        out.warnings.push_back(fmt::format("table under `{}` has no column `{}`; its rows key on the first column",
                                           section_title, *rule->key_column));
      }
    }
    // Covers one table only. Equal keys in two tables of the same section are told apart by
    // `claim_id` instead.
    std::set<std::string> seen;
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      const auto& row = table->rows[r];
      const std::string parent = context.id.value_or("");
      // Each row takes a number, keyed or not, and the count runs on through later tables of the
      // section. Keys `a`, empty and `a` under `#T` give `#T~a`, `#T~row2` and `#T~row3`.
      const std::int64_t n = next_ordinal(counters, parent);
      std::string key = key_column < row.size() ? unescape_pipes(row[key_column].text) : "";
      std::string candidate;
      if (key.empty()) {
        out.warnings.push_back(fmt::format(
            "table under `{}` has an empty key in row {}; it keys on its position instead "
            "(`~row{}`)",
            section_title, r + 1, n));
        candidate = fmt::format("{}~row{}", parent, n);
      } else if (!seen.insert(key).second) {
        out.warnings.push_back(fmt::format(
            "table under `{}` repeats the key `{}`; row {} keys on its position instead "
            "(`~row{}`)",
            section_title, key, r + 1, n));
        candidate = fmt::format("{}~row{}", parent, n);
      } else {
        candidate = fmt::format("{}~{}", parent, key);
      }
      std::string id = claim_id(ids, candidate, out);
      edge(rule->edge, id, context.id);
      DerivedItem item;
      item.id = std::move(id);
      item.label = *rule->label;
      item.heading_path = context.path;
      // No column is skipped, so the key also appears among the properties.
      for (auto& [header, text] : row_cells(row, headers, std::nullopt)) {
        item.properties.push_back({header, Value::string(text)});
      }
      item.section_id = context.id;
      item.section_title = context.title;
      // A row without cells has no position of its own, so its span is left at the default.
      if (!row.empty()) {
        item.span = {row.front().start, std::max(row.back().end, row.front().start)};
      }
      out.items.push_back(std::move(item));
    }
  }
}

// Gives section items whose heading looks like a member or call a new label, and splits the
// heading into a name and a signature. Ids and edges are left alone. It applies only to notes with
// the rule's label.
void Deriver::relabel() {
  const KeyFromHeadingRule& rule = *profile.key_from_heading;
  if (!profile.sections || out.items.empty() || label != rule.under_label) return;
  for (DerivedItem& item : out.items) {
    if (item.label != profile.sections->label) continue;
    const PropEntry* t = first_property(item.properties, "title");
    if (t == nullptr || !t->value.is_string()) continue;
    // A copy, because adding properties below may move the vector that `t` points into, and `name`
    // and `signature` are views of this string.
    const std::string heading(t->value.as_str());
    if (heading.find('.') == std::string::npos && heading.find('(') == std::string::npos) continue;
    if (!matches(rule.when_matches, heading)) continue;
    item.label = rule.label;
    // Cuts at the first parenthesis or arrow, whichever comes earlier. `Store.open(path) → Handle`
    // gives the name `Store.open` and the signature `(path) → Handle`; a heading with neither is
    // all name and gets no signature.
    std::size_t cut = std::min(heading.find('('), heading.find("→"));
    if (cut == std::string::npos) cut = heading.size();
    std::string_view name = trim_end(std::string_view(heading).substr(0, cut));
    std::string_view signature = trim_both(std::string_view(heading).substr(cut));
    item.properties.push_back({rule.property, Value::string(name)});
    if (!signature.empty()) item.properties.push_back({"signature", Value::string(signature)});
  }
}

}  // namespace

// Issues the candidate itself the first time, then `~2`, `~3` and so on, and reports whether a
// suffix was needed. A candidate already issued as the suffixed form of another counts as a
// repeat: after `#A~2` was made from `#A`, a request for `#A~2` yields `#A~2~2`.
std::pair<std::string, bool> unique_id(IdBook& ids, const std::string& candidate) {
  std::uint64_t& count = ids.counts[candidate];
  if (count == 0 && !ids.issued.contains(candidate)) {
    count = 1;
    ids.issued.insert(candidate);
    return {candidate, false};
  }
  std::uint64_t k = std::max<std::uint64_t>(count + 1, 2);
  std::string id = fmt::format("{}~{}", candidate, k);
  while (ids.issued.contains(id)) id = fmt::format("{}~{}", candidate, ++k);
  // Remembers the last suffix used, so the next repeat of this candidate resumes from there and
  // need not try every number again.
  count = k;
  ids.issued.insert(id);
  return {std::move(id), true};
}

// The same as `unique_id`, with a warning when the id had to change. Callers must use the returned
// id, since the candidate may belong to another item.
std::string claim_id(IdBook& ids, const std::string& candidate, DerivedStructure& out) {
  auto [id, repeat] = unique_id(ids, candidate);
  if (repeat) {
    out.warnings.push_back(
        fmt::format("duplicate derived id `{}`: the second one takes `{}`", candidate, id));
  }
  return id;
}

// The first call for a parent returns 1. Callers put that number in the id and store it less one
// as the ordinal. An absent parent shares the counter of the empty string.
std::int64_t next_ordinal(std::map<std::string, std::int64_t>& counters,
                          const std::optional<std::string>& parent) {
  return ++counters[parent.value_or("")];
}

// Copies the range without the directives that lie wholly inside it: for 10 to 40 with a directive
// at 12 to 30, the result is 10-12 followed by 30-40. A directive crossing either end is left in.
// Out-of-range bounds are clamped to the body.
std::string span_text(std::string_view body, const std::vector<BodyDirective>& directives,
                      std::size_t start, std::size_t end) {
  end = std::min(end, body.size());
  start = std::min(start, end);
  std::string out;
  std::size_t at = start;
  for (const BodyDirective& d : directives) {  // in body order
    if (d.start >= at && d.end <= end && d.start < d.end) {
      out.append(body.substr(at, d.start - at));
      at = d.end;
    }
  }
  out.append(body.substr(at, end - at));
  out.resize(trim_end(out).size());
  return out;
}

// Each span includes its line feed, and together they cover the range without gaps. A final line
// feed adds no empty span, but an empty range still gives one empty span, so the result is never
// empty.
std::vector<ByteRange> line_spans(std::string_view body, std::size_t start, std::size_t end) {
  std::vector<ByteRange> out;
  std::size_t at = start;
  while (at < end) {
    const std::size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos || nl >= end) break;
    out.emplace_back(at, nl + 1);
    at = nl + 1;
  }
  if (at < end || out.empty()) out.emplace_back(at, end);
  return out;
}

// Counts runs of characters that are not white space, markup included: `- item` is two words.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  while (!text.empty()) {
    const std::size_t n = space_at(text);
    if (n) {
      in_word = false;
      text.remove_prefix(n);
      continue;
    }
    if (!in_word) ++words;
    in_word = true;
    std::size_t len = utf8_sequence_length(text);
    // Bytes that form no valid sequence are stepped over one at a time, which keeps the loop
    // moving.
    text.remove_prefix(len == 0 ? 1 : len);
  }
  return words;
}

// Joins neighbouring spans greedily until either limit would be passed. Spans must be in body
// order and adjoin, as a piece runs from the start of its first to the end of its last.
// `max_chars` is measured in bytes. A single span over the word limit alone is not split; it
// becomes a piece by itself.
std::vector<ByteRange> pack_chunks(std::string_view body, const std::vector<ByteRange>& spans,
                                   std::int64_t max_words, std::int64_t max_chars) {
  // Limits below 1 are raised to 1, without which the cutting loop below could stop advancing.
  const std::size_t words_limit = static_cast<std::size_t>(std::max<std::int64_t>(max_words, 1));
  const std::size_t chars_limit = static_cast<std::size_t>(std::max<std::int64_t>(max_chars, 1));
  std::vector<ByteRange> out;
  struct Open {
    std::size_t start, end, words;
  };
  std::optional<Open> open;
  auto close = [&] {
    if (open) out.emplace_back(open->start, open->end);
    open.reset();
  };
  for (const auto& [a, b] : spans) {
    if (b - a > chars_limit) {
      close();
      std::vector<ByteRange> lines = line_spans(body, a, b);
      // An oversized span is first retried line by line. The recursion goes no deeper than that,
      // since a single line comes back as one span and falls through to the byte cut.
      if (lines.size() > 1) {
        for (ByteRange r : pack_chunks(body, lines, max_words, max_chars)) out.push_back(r);
        continue;
      }
      std::size_t from = a;
      while (b - from > chars_limit) {
        // Moves the cut back to a character boundary. With a limit of 4, three 3-byte characters
        // are cut at 3 and 6, not at 4 and 8.
        std::size_t cut = from + chars_limit;
        while (cut > from && !is_boundary(body, cut)) --cut;
        // The character at `from` is wider than the limit, so the cut moves forward past it. The
        // piece exceeds the limit, but the character stays whole and the loop advances.
        if (cut == from) {
          cut = from + chars_limit;
          while (cut < b && !is_boundary(body, cut)) ++cut;
        }
        out.emplace_back(from, cut);
        from = cut;
      }
      out.emplace_back(from, b);
      continue;
    }
    const std::size_t w = count_words(body.substr(a, b - a));
    if (!open) {
      open = Open{a, b, w};
    } else if (open->words + w > words_limit || b - open->start > chars_limit) {
      close();
      open = Open{a, b, w};
    } else {
      open->end = b;
      open->words += w;
    }
  }
  close();
  return out;
}

// Lists the same conditions that `derive` tests before its passes, so a new kind of rule has to be
// added in both places.
bool has_rules(const StructureProfile& p) {
  return p.sections || p.chunks || p.callouts || p.code_fences || p.ordered_lists ||
         !p.tables.empty() || p.key_from_heading;
}

// The body must be the one the scan was made from, as all positions are offsets into it. Each pass
// reads its rule without checking that it is set, so the tests here are what make the calls valid.
DerivedStructure derive(std::string_view body, const BodyScan& scan, std::string_view title,
                        std::string_view label, const StructureProfile& profile) {
  Deriver d{body, scan, title, label, profile, {}, {}, {}};
  for (const BodyDirective& directive : scan.directives) {
    if (directive.key.empty()) {
      d.out.warnings.push_back(
          "`<!-- tovlex -->` names no key; nothing was recorded");
    }
  }
  if (profile.sections) d.sections();
  if (profile.chunks) d.chunks();
  if (profile.callouts) d.callouts();
  if (profile.code_fences) d.examples();
  if (profile.ordered_lists) d.procedures();
  if (!profile.tables.empty()) d.tables();
  if (profile.key_from_heading) d.relabel();
  return std::move(d.out);
}

// No target means the note itself. Otherwise the derived id is appended to the note's id, since
// derived ids are relative to their note. An id without a known label gives an empty label.
std::pair<std::string, std::string> edge_endpoint(
    const VaultNote& note, const absl::flat_hash_map<std::string, std::string>& item_labels,
    const std::optional<std::string>& target) {
  if (!target) return {note.id, note.label};
  auto it = item_labels.find(*target);
  return {note.id + *target, it == item_labels.end() ? std::string() : it->second};
}

}  // namespace structure

}  // namespace tovlex::okf
