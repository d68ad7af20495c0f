/*
 * Finds the wiki links, Markdown links, images and inline tags of a note body and sorts them into
 * note links, attachment references, tags and warnings. The body is cut into segments at
 * structural boundaries so that no link spans two of them, and each segment is matched against a
 * masked twin whose inline code can't form links. Masking keeps the length, so offsets found in
 * the masked text are used to read the original. A LinkContext carries the folder, section and
 * default edge type of a segment to markdown_match and wiki_match. When it also carries a key
 * list, links are reduced to type and target, which is how scan_link_keys and outline_link_keys
 * share the code of the full scan.
 */
#include "okf/body_links.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "okf/slug.h"

namespace tovlex::okf::links {

namespace {

// The link patterns, compiled once per thread: a compiled pattern shared between threads takes
// a lock at every match, and the notes of a vault are read on the pool. `\s` is ASCII here as
// in every linear-time pattern of the system.
const re2::RE2& wiki_link() {
  // Group 1 is the target with its fragment, group 2 the alias. "[[a|]]" matches with an empty
  // alias, while in "[[a]]" group 2 takes no part.
  static thread_local const re2::RE2 re(R"re(\[\[([^\]|\n]+)(?:\|([^\]\n]*))?\]\])re");
  TOVLEX_CHECK(re.ok(), "the wiki link pattern does not compile");
  return re;
}
const re2::RE2& markdown_link() {
  // Group 1 is the link text, which may contain whole images, so `[![alt](p.png)](note.md)` is one
  // match with the target note.md. Group 2 is the target, which holds no white space, and group 3
  // the quoted title.
  static thread_local const re2::RE2 re(
      R"re(\[((?:!\[[^\]]*\]\([^)\s]*(?:\s+"[^"]*")?\)|[^\]])*)\]\(([^)\s]+)(?:\s+"([^"]*)")?\))re");
  TOVLEX_CHECK(re.ok(), "the Markdown link pattern does not compile");
  return re;
}
const re2::RE2& image_link() {
  // Groups are the alt text, the source and the quoted title. It is run only on the text of a
  // Markdown link, to find the images inside.
  static thread_local const re2::RE2 re(R"re(!\[([^\]]*)\]\(([^)\s]+)(?:\s+"([^"]*)")?\))re");
  TOVLEX_CHECK(re.ok(), "the image pattern does not compile");
  return re;
}

// Holds offsets instead of views, so that a match found in the masked text can be read from the
// original segment.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  // Offsets of groups 1..3 relative to the text; npos when the group did not take part.
  std::size_t g[3][2] = {{std::string_view::npos, 0}, {std::string_view::npos, 0},
                         {std::string_view::npos, 0}};
  bool wiki = false;

  // `i` counts from 1 to 3 as in the pattern. An empty group gives an empty view, which callers
  // can tell apart from a group that took no part.
  std::optional<std::string_view> group(std::string_view text, int i) const {
    if (g[i - 1][0] == std::string_view::npos) return std::nullopt;
    return text.substr(g[i - 1][0], g[i - 1][1] - g[i - 1][0]);
  }
};

// Every match of `re` in `text`, left to right. `opener` is the text each match begins with and
// `needed` a text each match holds after its first byte: the search starts at the next opener
// and ends when either is missing, which finds the same matches without running the pattern
// over text that holds none (most of a note's text holds no link).
void all_matches(const re2::RE2& re, std::string_view text, bool wiki, std::vector<Match>& out,
                 std::string_view opener, std::string_view needed) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  while (pos <= text.size()) {
    pos = text.find(opener, pos);
    if (pos == std::string_view::npos || text.find(needed, pos + 1) == std::string_view::npos) {
      break;
    }
    // The whole text is passed with a start position, not a cut-off tail, so the group pointers
    // can be turned into offsets from the start of the text.
    if (!re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 4)) break;
    Match m;
    m.wiki = wiki;
    m.start = static_cast<std::size_t>(groups[0].data() - text.data());
    m.end = m.start + groups[0].size();
    for (int i = 1; i <= 3; ++i) {
      // RE2 gives a group that took no part a null pointer; an empty group points into the text.
      // Testing the size instead would mix the two up.
      if (groups[i].data() != nullptr) {
        const std::size_t s = static_cast<std::size_t>(groups[i].data() - text.data());
        m.g[i - 1][0] = s;
        m.g[i - 1][1] = s + groups[i].size();
      }
    }
    out.push_back(m);
    // Going on at the end of the match keeps matches from overlapping; the extra step for an empty
    // match guarantees that the loop advances.
    pos = m.end > m.start ? m.end : m.end + 1;
  }
}

// The matches of the wiki link pattern, found without running it: "[[", then a run of bytes
// other than ']', '|' and a line feed (at least one), then either "]]", or '|', a run of bytes
// other than ']' and a line feed, and "]]". No run can end early and still lead to "]]" or
// '|', so each start has at most one match and the first such start is the pattern's match.
// Valid UTF-8 only, where the runs of bytes are the pattern's runs of characters.
void wiki_matches(std::string_view text, std::vector<Match>& out) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while ((pos = text.find("[[", pos)) != std::string_view::npos) {
    const std::size_t inner = pos + 2;
    std::size_t j = inner;
    while (j < n && text[j] != ']' && text[j] != '|' && text[j] != '\n') ++j;
    Match m;
    m.wiki = true;
    std::size_t fail_end = j;  // where a start of this run that fails stops looking
    // A target needs at least one byte, so "[[|x]]" fails at this start.
    if (j > inner && j < n && text[j] == '|') {
      std::size_t k = j + 1;
      while (k < n && text[k] != ']' && text[k] != '\n') ++k;
      fail_end = k;
      if (k + 1 < n && text[k] == ']' && text[k + 1] == ']') {
        m.start = pos;
        // For "[[Note|see]]" at offset 0, inner is 2, the bar is at j = 6, the bracket at k = 10,
        // and the match ends at 12.
        m.end = k + 2;
        m.g[0][0] = inner;
        m.g[0][1] = j;
        m.g[1][0] = j + 1;
        m.g[1][1] = k;
      }
    } else if (j > inner && j + 1 < n && text[j] == ']' && text[j + 1] == ']') {
      m.start = pos;
      m.end = j + 2;
      m.g[0][0] = inner;
      m.g[0][1] = j;
    }
    // An end of 0 marks failure, since the shortest match, "[[a]]", already ends at 5 or later.
    if (m.end == 0) {
      // Every later start before fail_end meets the same ']', line feed or end of text and
      // fails the same way, so the next start that can match lies past it: skipping there
      // keeps the scan linear.
      pos = j > inner ? fail_end : pos + 1;
      continue;
    }
    out.push_back(m);
    pos = m.end;
  }
}

// `valid`: the text is known to be valid UTF-8.
void all_wiki_matches(std::string_view text, std::vector<Match>& out, bool valid = false) {
  if (text.find("[[") == std::string_view::npos) return;
  // Masking writes NUL over ASCII characters only, which keeps valid text valid, so masked
  // segments take the quick path too. Text that is not valid UTF-8 goes to the pattern.
  if (valid || is_valid_utf8(text)) {
    wiki_matches(text, out);
  } else {
    all_matches(wiki_link(), text, true, out, "[[", "]]");
  }
}

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }

// Keeps the order of first appearance. The search is linear, which suits the short lists of one
// note.
void add_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// Compares case-sensitively and accepts these two schemes only.
bool starts_web(std::string_view t) { return t.starts_with("http://") || t.starts_with("https://"); }

std::vector<PropEntry> link_properties(bool has_profile, bool enabled,
                                       const std::optional<std::string>& section,
                                       std::optional<std::string_view> anchor,
                                       std::optional<std::string_view> label) {
  std::vector<PropEntry> out;
  // With link properties switched off a link carries none at all. Otherwise empty values are left
  // out rather than stored, and a label needs a structure profile as well.
  if (!enabled) return out;
  if (section) out.push_back({"section", Value::string(*section)});
  if (anchor && !anchor->empty()) out.push_back({"anchor", Value::string(*anchor)});
  if (label && !label->empty() && has_profile) out.push_back({"label", Value::string(*label)});
  return out;
}

void record_attachment(const LinkContext& ctx, std::string_view target,
                       std::optional<std::string_view> text, BodyLinks& out) {
  if (!ctx.config->keep_attachments) return;
  const std::size_t colon = target.find(':');
  if (colon != std::string_view::npos && colon >= 2 &&
      std::isalpha(static_cast<unsigned char>(target[0]))) {
    const bool scheme = std::all_of(target.begin(), target.begin() + colon, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme) return;
  }
  // "scan.pdf?v=2#page=3" is recorded as "scan.pdf". A target that is only a fragment leaves an
  // empty path and is dropped below.
  const std::size_t cut = target.find_first_of("?#");
  const std::string_view path = trim(target.substr(0, cut));
  // is_note_target also accepts names without an extension, so such a target is not recorded as an
  // attachment.
  if (path.empty() || is_note_target(path)) return;
  AttachmentRef ref{std::string(path), std::nullopt, ctx.section};
  if (text) {
    const std::string_view t = trim(*text);
    if (!t.empty()) ref.text = std::string(t);
  }
  out.attachments.push_back(std::move(ref));
}

void add_link(BodyLinks& out, NoteLink link) { out.link_index.record(out.links, std::move(link)); }

// Records a link: whole, or as its type and key when the context collects keys (a web address
// then names no note and is left out).
template <class Props>
void record_link(const LinkContext& ctx, BodyLinks& out, std::string target, std::string edge,
                 Props&& props, bool external, bool anchored, std::string_view written = {},
                 bool markdown = false) {
  // In key mode `props` is never called, so a caller that builds its properties inside the
  // callable saves that work.
  if (ctx.keys != nullptr) {
    if (external) return;
    while (target.ends_with(".md")) target.resize(target.size() - 3);
    ctx.keys->push_back(LinkKey{std::move(edge), std::move(target), anchored, written, markdown});
    return;
  }
  add_link(out, NoteLink{std::move(target), std::move(edge), props(), external, false});
}

// An UPPER_SNAKE Markdown link title is the link's type.
std::optional<std::string> title_type(std::optional<std::string_view> title) {
  // `[x](y.md "DEPENDS_ON")` gives the type DEPENDS_ON. An ordinary title such as "See also" gives
  // none, and the caller falls back to the section's type.
  if (!title) return std::nullopt;
  const std::string_view t = trim(*title);
  if (t.empty() || t[0] < 'A' || t[0] > 'Z') return std::nullopt;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return std::string(t);
}

bool white_space_at(std::string_view s, std::size_t i, std::size_t* width = nullptr) {
  char32_t c = 0;
  const std::size_t n = utf8_decode(s.substr(i), c);
  // A byte that does not decode reports width 1, so callers stepping by the width always move on.
  if (width) *width = std::max<std::size_t>(n, 1);
  return n != 0 && is_unicode_white_space(c);
}

bool holds_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    if (white_space_at(s, i, &w)) return true;
    i += w;
  }
  return false;
}

// The brace type of a wiki link whose "]]" ends at `after`; none without a brace. An invalid
// brace adds its warning.
std::optional<std::string> brace_type(std::string_view segment, std::size_t link_start,
                                      std::size_t after, BodyLinks& out) {
  if (after >= segment.size() || segment[after] != '{') return std::nullopt;
  // The brace must close on the line it opens on; otherwise it is plain text and raises no
  // warning.
  const std::size_t line_end = std::min(segment.find('\n', after), segment.size());
  const std::size_t close = segment.find('}', after);
  if (close == std::string_view::npos || close >= line_end) return std::nullopt;
  const std::string_view inner = segment.substr(after + 1, close - after - 1);
  // White space inside the brace is turned into an empty name so that it shares the warning path
  // of names that normalise to nothing. "[[A]]{see also}" therefore gives no type and one warning.
  std::string name = holds_white_space(inner) ? std::string() : slugify(inner);
  if (!name.empty() && !(name[0] >= '0' && name[0] <= '9')) return name;
  add_unique(out.type_warnings,
             fmt::format("`{}{}`: a link type holds no whitespace and must normalise to a name "
                         "that does not start with a digit — the brace is left as prose",
                         segment.substr(link_start, after - link_start),
                         segment.substr(after, close + 1 - after)));
  return std::nullopt;
}

void markdown_match(const LinkContext& ctx, std::string_view segment, std::string_view masked,
                    const Match& m, BodyLinks& out) {
  const VaultConfig& config = *ctx.config;
  // Decoded once here; checks, attachments and note ids all use the decoded form. The raw form is
  // read again at the end for the key's written text.
  const std::string target = percent_decode(*m.group(segment, 2));
  const std::string_view text = m.group(segment, 1).value_or("");
  // The link pattern also matches the bracket part of an image, so the character before tells them
  // apart. It is read from the masked text, where a '!' inside inline code no longer counts.
  if (m.start > 0 && masked[m.start - 1] == '!') {
    if (config.link_path_checks) check_link_path(out.path_warnings, target, ctx.folder);
    record_attachment(ctx, target, text, out);
    return;
  }
  std::string_view label = text;
  {
    // Images inside the link text are references of their own. They are searched in the masked
    // slice and read from the same slice of the original, so the offsets fit both.
    std::vector<Match> images;
    all_matches(image_link(), masked.substr(m.g[0][0], m.g[0][1] - m.g[0][0]), false, images, "![",
                "](");
    const std::string_view inner = segment.substr(m.g[0][0], m.g[0][1] - m.g[0][0]);
    for (const Match& im : images) {
      const std::string source = percent_decode(*im.group(inner, 2));
      if (config.link_path_checks) check_link_path(out.path_warnings, source, ctx.folder);
      const std::string_view alt = im.group(inner, 1).value_or("");
      record_attachment(ctx, source, alt, out);
      // When the link text is nothing but this image, its alt text replaces the raw markup as the
      // label of a linked attachment.
      if (inner.substr(im.start, im.end - im.start) == trim(text)) label = alt;
    }
  }
  if (config.link_path_checks && !starts_web(target)) {
    check_link_path(out.path_warnings, target, ctx.folder);
  }
  // The link's own title wins, then the type given by the section heading, then LINKS_TO.
  std::string edge = title_type(m.group(segment, 3))
                         .value_or(ctx.edge_type.value_or(std::string("LINKS_TO")));
  std::optional<std::string_view> anchor;
  // A query after the fragment is cut off: "note.md#part?x=1" has the anchor "part". An empty
  // fragment counts as no anchor.
  if (const std::size_t hash = target.find('#'); hash != std::string::npos) {
    std::string_view a = std::string_view(target).substr(hash + 1);
    a = a.substr(0, a.find('?'));
    if (!a.empty()) anchor = a;
  }
  std::vector<PropEntry> props =
      link_properties(config.structure != nullptr, config.link_properties, ctx.section, anchor,
                      std::nullopt);
  // A web link keeps its whole target, query and fragment included, and is marked external. The
  // lambda moves the properties out, which holds because each path through this method records at
  // most one link.
  if (starts_web(target)) {
    record_link(ctx, out, target, std::move(edge), [&] { return std::move(props); }, true, false);
    return;
  }
  const std::string_view path = std::string_view(target).substr(0, target.find_first_of("?#"));
  // What does not end in ".md" is offered as an attachment, and record_attachment in turn drops
  // addresses with a scheme and bare fragments such as "#intro".
  if (path.empty() || path.find("://") != std::string_view::npos || path.starts_with("mailto:") ||
      !path.ends_with(".md")) {
    record_attachment(ctx, target, label, out);
    return;
  }
  // Note ids are paths from the root without ".md". From folder "a/b", "../c.md" becomes
  // "a/b/../c" and then "a/c", while "/c.md" ignores the folder and becomes "c".
  std::string_view stem = path.substr(0, path.size() - 3);
  std::string id;
  if (stem.starts_with('/')) {
    id = normalize_path(stem.substr(1));
  } else if (ctx.folder.empty()) {
    id = normalize_path(stem);
  } else {
    id = normalize_path(fmt::format("{}/{}", ctx.folder, stem));
  }
  // Nothing is left to link to, as with the target "/.md".
  if (id.empty()) return;
  const std::string_view raw = *m.group(segment, 2);
  record_link(ctx, out, std::move(id), std::move(edge), [&] { return std::move(props); }, false,
              anchor.has_value(), raw.substr(0, raw.find_first_of("?#")), true);
}

void wiki_match(const LinkContext& ctx, std::string_view segment, std::string_view masked,
                const Match& m, BodyLinks& out) {
  const VaultConfig& config = *ctx.config;
  const bool embed = m.start > 0 && masked[m.start - 1] == '!';
  std::string_view inner = *m.group(segment, 1);
  WikiTarget w = split_wiki_target(inner, m.group(segment, 2));
  // The target as written, as split_wiki_target cuts it.
  if (m.group(segment, 2) && !inner.empty() && inner.back() == '\\') inner.remove_suffix(1);
  const std::string_view written = trim(inner.substr(0, inner.find('#')));
  // "[[#Part]]" points into its own note and records nothing.
  if (w.target.empty()) return;
  const bool note = is_note_target(w.target);
  if (config.link_path_checks) {
    // An embedded file is always checked as a path. Otherwise a bare name such as "[[Note]]" is
    // looked up by name, so only targets with a slash or an absolute form are checked.
    if (embed && !note) {
      check_link_path(out.path_warnings, w.target, ctx.folder);
    } else if (w.target.find('/') != std::string::npos || is_absolute_target(w.target)) {
      check_link_path(out.path_warnings, w.target, ctx.folder);
    }
  }
  std::string name = w.target;
  while (name.ends_with(".md")) name.resize(name.size() - 3);
  const bool anchored = w.fragment && !w.fragment->empty();
  // Built lazily: record_link calls it only when a whole link is stored, and not when collecting
  // keys.
  auto props = [&] {
    return link_properties(config.structure != nullptr, config.link_properties, ctx.section,
                           w.fragment, w.alias);
  };
  if (embed) {
    // An embedded note becomes an EMBEDS link only if the configuration asks for it, and otherwise
    // leaves no trace. An embedded file becomes an attachment with the alias as its text.
    if (note) {
      if (config.embed_edges)
        record_link(ctx, out, std::move(name), "EMBEDS", props, false, anchored, written);
    } else {
      record_attachment(ctx, w.target, w.alias, out);
    }
    return;
  }
  std::optional<std::string> edge;
  // A brace type wins over the section's type, which wins over LINKS_TO. Embeds returned above, so
  // a brace after one is not read.
  if (config.typed_link_braces) edge = brace_type(segment, m.start, m.end, out);
  if (!edge) edge = ctx.edge_type.value_or(std::string("LINKS_TO"));
  record_link(ctx, out, std::move(name), std::move(*edge), props, false, anchored, written);
}

bool tag_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '-' || c == '/' || c == '_';
  // No character between U+0080 and U+00A9 is a letter or number, so the property lookup can be
  // skipped for them.
  if (c < 0xAA) return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
// A tag needs at least one of these: "#v2" is a tag, "#2024" is not.
bool tag_letter(char32_t c) {
  if (c < 0x80) return std::isalpha(static_cast<int>(c));
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

void inline_tags(std::string_view masked, std::size_t base, BodyLinks& out) {
  std::size_t line_start = 0;
  while (line_start < masked.size()) {
    const std::size_t nl = masked.find('\n', line_start);
    const std::size_t line_end = nl == std::string_view::npos ? masked.size() : nl + 1;
    // Works on a copy because code is blanked in place. The blanking keeps the length, so
    // positions in the line still map to the body.
    std::string line(masked.substr(line_start, line_end - line_start));
    // Blank code on the line: a run of n backticks to the next run of exactly n.
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != '`') {
        ++i;
        continue;
      }
      std::size_t n = 0;
      while (i + n < line.size() && line[i + n] == '`') ++n;
      const std::size_t close = structure::closing_backtick_run(line, i + n, n);
      // Without a closing run only the opening backticks are blanked, and the text after them is
      // still searched for tags.
      const std::size_t stop = close == std::string_view::npos ? i + n : close;
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(i),
                line.begin() + static_cast<std::ptrdiff_t>(stop), '\0');
      i = stop;
    }
    // State starts afresh on each line, so a '#' in the first column can open a tag. Blanked code
    // leaves NUL as the previous character, which is not white space, so a '#' directly after code
    // opens none.
    char32_t prev = 0;
    bool at_start = true;
    for (std::size_t i = 0; i < line.size();) {
      char32_t c = 0;
      std::size_t w = utf8_decode(std::string_view(line).substr(i), c);
      // An undecodable byte is stepped over singly so that the loop advances.
      if (w == 0) w = 1;
      // In "## Title" neither '#' opens a tag: the first is followed by another '#', which no tag
      // may hold, and the second is not preceded by white space.
      if (line[i] == '#' && (at_start || is_unicode_white_space(prev))) {
        std::size_t j = i + 1;
        bool letter = false;
        while (j < line.size()) {
          char32_t t = 0;
          const std::size_t tw = utf8_decode(std::string_view(line).substr(j), t);
          if (tw == 0 || !tag_char(t)) break;
          letter = letter || tag_letter(t);
          j += tw;
        }
        if (j > i + 1 && letter) {
          // The tag text leaves out the '#', the span includes it. In the first line "see
          // #proj/alpha." of a segment starting at 100, i is 4 and j is 15, so the span runs from
          // 104 to 115 in the body.
          out.tag_spans.push_back(TagSpan{line.substr(i + 1, j - i - 1), base + line_start + i,
                                          base + line_start + j});
          // The character before the next candidate is the tag's last one: never white space.
          prev = 'x';
          at_start = false;
          i = j;
          continue;
        }
      }
      prev = c;
      at_start = false;
      i += w;
    }
    line_start = line_end;
  }
}

// Adds the bounds of every item, nested ones too, so that a link cannot start in one list item and
// end in another.
void collect_list_boundaries(const BodyList& list, std::vector<std::size_t>& b) {
  for (const ListItem& item : list.items) {
    b.push_back(item.start);
    b.push_back(item.end);
    for (const BodyList& nested : item.nested_lists) collect_list_boundaries(nested, b);
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  // Most targets hold no escape, so they are returned without the decoding loop and the UTF-8
  // check.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after the sign, else the '%' stays as written: "a%20b" gives "a b",
    // while "100%" is unchanged. Decoded text is not looked at again, so "%2520" gives "%20".
    if (text[i] == '%' && i + 2 < text.size() &&
        hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // If the decoded bytes are not valid UTF-8, as with "%FF", the whole input is returned undecoded
  // rather than partly decoded.
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

bool is_note_target(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "Note" and "dir/Note.MD" count as notes, "pic.png" does not. Neither does "v1.2", whose text
  // after the last dot is taken for an extension.
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
      // "a/./b//../c" gives "a/c" and "../../x" gives "x".
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : kept) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

WikiTarget split_wiki_target(std::string_view inner, std::optional<std::string_view> alias) {
  // In a Markdown table the bar is written "\|" so that it does not end the cell, and the
  // backslash then ends up at the end of the target. It is removed only when there is an alias,
  // since without a bar it belongs to the name.
  if (alias && !inner.empty() && inner.back() == '\\') inner.remove_suffix(1);
  WikiTarget w;
  const std::size_t hash = inner.find('#');
  w.target = std::string(trim(inner.substr(0, hash)));
  // A '#' with nothing after it gives an empty fragment, not a missing one, so callers test for
  // both. A blank alias, in contrast, is treated as absent.
  if (hash != std::string_view::npos) w.fragment = std::string(trim(inner.substr(hash + 1)));
  if (alias) {
    const std::string_view a = trim(*alias);
    if (!a.empty()) w.alias = std::string(a);
  }
  return w;
}

std::optional<WikiTarget> first_wiki_link(std::string_view text) {
  std::vector<Match> matches;
  all_wiki_matches(text, matches);
  for (const Match& m : matches) {
    // Skips embeds: in "![[a.png]] [[B]]" the first link is B.
    if (m.start > 0 && text[m.start - 1] == '!') continue;
    return split_wiki_target(*m.group(text, 1), m.group(text, 2));
  }
  return std::nullopt;
}

std::optional<std::string> section_edge_type(std::string_view title, const VaultConfig& config) {
  if (title.empty()) return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string folded = lower(title);
  // Configured headings must equal the whole title apart from ASCII case, and they win over the
  // built-in words below.
  if (!config.heading_edges.empty()) {
    for (const auto& [heading, edge] : config.heading_edges) {
      if (lower(heading) == folded) return edge;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"citation", "CITES"},        {"join", "JOINS_WITH"}, {"reference", "REFERENCES"},
      {"related", "RELATED"},       {"depend", "DEPENDS_ON"}};
  // Each word may stand anywhere in the title, and the table's order decides between several:
  // "Related references" gives REFERENCES, because "reference" comes before "related".
  for (const auto& [word, edge] : kWords) {
    if (folded.find(word) != std::string::npos) return std::string(edge);
  }
  return std::nullopt;
}

namespace {

// extract_segment_links with the caller's list for the matches, reused from one segment to the
// next.
void segment_links(const LinkContext& ctx, std::string_view segment, std::string_view masked,
                   BodyLinks& out, std::vector<Match>& matches, bool valid = false) {
  matches.clear();
  all_matches(markdown_link(), masked, false, matches, "[", "](");
  // Marks where the Markdown matches end and the wiki matches begin, which the merge below needs
  // as its middle point.
  const std::size_t markdown = matches.size();
  if (ctx.config->wiki_links) all_wiki_matches(masked, matches, valid);
  // Each kind comes in text order, so only a segment holding both needs them merged (stably:
  // at one start a Markdown match goes first).
  if (markdown != 0 && markdown != matches.size()) {
    std::inplace_merge(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(markdown),
                       matches.end(),
                       [](const Match& a, const Match& b) { return a.start < b.start; });
  }
  for (const Match& m : matches) {
    if (m.wiki) {
      wiki_match(ctx, segment, masked, m, out);
    } else {
      markdown_match(ctx, segment, masked, m, out);
    }
  }
}

// The body with the link characters of its inline code replaced by NUL bytes (a link written as
// code is prose), in `copy` when there is code, else the body itself.
std::string_view masked_body(std::string_view body, const std::vector<ByteRange>& code_spans,
                             std::string& copy) {
  // The result views either `body` or `copy`, so the caller must keep both alive while using it.
  if (code_spans.empty()) return body;
  copy = std::string(body);
  for (const ByteRange& span : code_spans) {
    for (std::size_t i = span.first; i < span.second && i < copy.size(); ++i) {
      char& c = copy[i];
      // '#' is masked along with the link characters so that inline code yields no tags either.
      if (c == '!' || c == '#' || c == '(' || c == ')' || c == '[' || c == ']') c = '\0';
    }
  }
  return copy;
}

BodyLinks scan_links(std::string_view body, const BodyScan& scan, std::string_view folder,
                     const VaultConfig& config, std::vector<LinkKey>* keys) {
  BodyLinks out;
  std::string masked_copy;
  const std::string_view masked = masked_body(body, scan.inline_code_spans, masked_copy);
  // Every pair of neighbouring points becomes one segment. Adding bounds of headings, blocks, list
  // items and table cells therefore stops links from matching across them.
  std::vector<std::size_t> points;
  points.reserve(2 * (scan.headings.size() + scan.blocks.size() + scan.comments.size()) + 8);
  points.push_back(0);
  points.push_back(body.size());
  std::vector<ByteRange> excluded;
  for (const BodyHeading& h : scan.headings) {
    points.push_back(h.start);
    points.push_back(h.end);
  }
  for (const BodyBlock& b : scan.blocks) {
    points.push_back(b.start);
    points.push_back(b.end);
    if (const auto* list = std::get_if<BlockKind::List>(&b.kind.data)) {
      collect_list_boundaries(list->list, points);
    } else if (const auto* table = std::get_if<BlockKind::Table>(&b.kind.data)) {
      for (const TableCell& c : table->header) {
        points.push_back(c.start);
        points.push_back(c.end);
      }
      for (const auto& row : table->rows) {
        for (const TableCell& c : row) {
          points.push_back(c.start);
          points.push_back(c.end);
        }
      }
    } else if (std::holds_alternative<BlockKind::FencedCode>(b.kind.data)) {
      // Fenced code, comments and directives are cut out as pieces of their own and skipped later,
      // so nothing in them becomes a link or tag.
      excluded.emplace_back(b.start, b.end);
    }
  }
  for (const ByteRange& c : scan.comments) {
    points.push_back(c.first);
    points.push_back(c.second);
    excluded.push_back(c);
  }
  for (const BodyDirective& d : scan.directives) {
    points.push_back(d.start);
    points.push_back(d.end);
    excluded.emplace_back(d.start, d.end);
  }
  // The bounds arrive grouped by source and often coincide, as where one block ends and the next
  // begins. Sorting and removing repeats leaves strictly rising cut points.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  // The context of each heading's segments is made once: a body has far more segments than
  // headings.
  LinkContext outside;
  outside.folder = folder;
  outside.config = &config;
  outside.keys = keys;
  std::vector<Match> matches;
  std::vector<std::optional<LinkContext>> under(scan.headings.size());
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const std::size_t a = points[k], b = points[k + 1];
    if (a >= b || b > body.size()) continue;
    // Testing for full containment is enough: the bounds of every excluded range are cut points
    // themselves, so a segment lies wholly inside a range or wholly outside it.
    const bool out_of_reach = std::any_of(excluded.begin(), excluded.end(), [&](const ByteRange& e) {
      return e.first <= a && e.second >= b;
    });
    if (out_of_reach) continue;
    const LinkContext* ctx = &outside;
    // Finds the last heading that starts at or before the segment, so the heading's own text
    // counts under that heading. The binary search relies on headings being sorted by start.
    auto it = std::upper_bound(scan.headings.begin(), scan.headings.end(), a,
                               [](std::size_t at, const BodyHeading& h) { return at < h.start; });
    // Text before the first heading, or under one without a title, uses the outside context: no
    // section and no default edge type.
    if (it != scan.headings.begin() && !std::prev(it)->title.empty()) {
      std::optional<LinkContext>& made = under[static_cast<std::size_t>(it - scan.headings.begin()) - 1];
      if (!made) {
        made = outside;
        made->section = std::prev(it)->title;
        made->edge_type = section_edge_type(*made->section, config);
      }
      ctx = &*made;
    }
    // The same offsets cut both texts, which keeps match positions valid in either.
    const std::string_view seg = body.substr(a, b - a);
    const std::string_view mseg = masked.substr(a, b - a);
    if (config.inline_tags) inline_tags(mseg, a, out);
    segment_links(*ctx, seg, mseg, out, matches);
  }
  // The spans keep every occurrence with its place, while the tag list names each tag once in
  // order of first appearance.
  for (const TagSpan& span : out.tag_spans) add_unique(out.tags, span.tag);
  return out;
}

}  // namespace

// `masked` must be as long as `segment`, since offsets matched in one are used to read the other.
void extract_segment_links(const LinkContext& ctx, std::string_view segment,
                           std::string_view masked, BodyLinks& out) {
  std::vector<Match> matches;
  segment_links(ctx, segment, masked, out, matches);
}

BodyLinks scan_body_links(std::string_view body, const BodyScan& scan, std::string_view folder,
                          const VaultConfig& config) {
  // Passing no key list makes record_link store whole links with their properties.
  return scan_links(body, scan, folder, config, nullptr);
}

void outline_link_keys(std::string_view body, const structure::BodyOutline& outline,
                       std::string_view folder, const VaultConfig& config,
                       std::vector<LinkKey>& keys) {
  // The list is emptied but keeps its storage, so a caller can reuse it from note to note.
  keys.clear();
  std::string masked_copy;
  const std::string_view masked = masked_body(body, outline.inline_code_spans, masked_copy);
  // Takes what the match methods record besides keys, such as warnings and attachments, and is
  // dropped on return.
  BodyLinks out;
  LinkContext outside;
  outside.folder = folder;
  outside.config = &config;
  outside.keys = &keys;
  // The context under the current heading; the pieces come in body order, so the heading a
  // piece stands under only moves forward. A section's name goes only into link properties and
  // attachments, which keys leave out.
  LinkContext under = outside;
  const LinkContext* ctx = &outside;
  std::size_t next_heading = 0;
  // Kept per thread, so its storage is reused across calls without locking; segment_links clears
  // it before each use.
  static thread_local std::vector<Match> matches;
  for (const ByteRange& piece : outline.pieces) {
    if (piece.first >= piece.second) continue;
    bool moved = false;
    // One step may pass several headings when there is no piece between them; only the last one
    // passed sets the context.
    while (next_heading < outline.headings.size() &&
           outline.headings[next_heading].start <= piece.first) {
      ++next_heading;
      moved = true;
    }
    if (moved) {
      const std::string_view title = outline.headings[next_heading - 1].title;
      // An untitled heading ends the influence of the titled one before it.
      if (title.empty()) {
        ctx = &outside;
      } else {
        // Recomputed only when the heading changes, not for every piece under it.
        under.edge_type = section_edge_type(title, config);
        ctx = &under;
      }
    }
    // The body is valid UTF-8 and every piece is cut at an ASCII byte.
    segment_links(*ctx, body.substr(piece.first, piece.second - piece.first),
                  masked.substr(piece.first, piece.second - piece.first), out, matches, true);
  }
}

std::vector<LinkKey> scan_link_keys(std::string_view body, const BodyScan& scan,
                                    std::string_view folder, const VaultConfig& config) {
  // Runs the full scan in key mode and discards the tags, attachments and warnings it gathers
  // along the way.
  std::vector<LinkKey> keys;
  (void)scan_links(body, scan, folder, config, &keys);
  return keys;
}

}  // namespace tovlex::okf::links
