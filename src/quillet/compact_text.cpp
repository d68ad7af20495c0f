#include "quillet/compact_text.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/utf8.h"
#include "quillet/compact_pcre.h"
#include "quillet/github_client.h"

namespace tovlex::quillet {

namespace {

// Compiled on the first call and kept for the life of the program; the language makes this
// initialisation thread-safe.
const FixedPattern& summary_tag_re() {
  static const FixedPattern SUMMARY_TAG_RE("(?i)</?summary[^>]*>");
  return SUMMARY_TAG_RE;
}

const FixedPattern& code_fence_re() {
  static const FixedPattern CODE_FENCE_RE("^```(\\w*)");
  return CODE_FENCE_RE;
}

bool starts_with_folded(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() && ascii_iequals(s.substr(0, lower_prefix.size()),
                                                          lower_prefix);
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) out += '\n';
    out.append(lines[k]);
  }
  return out;
}

// Every match of SUMMARY_TAG_RE removed. Should the matcher fail, the rest stays as it is.
std::string strip_summary_tags(std::string_view u) {
  std::string out;
  std::size_t pos = 0;
  FixedPattern::Match m;
  while (pos <= u.size() &&
         summary_tag_re().search(u, pos, m) == FixedPattern::Outcome::Matched) {
    out.append(u.substr(pos, m.groups[0].first - pos));
    pos = m.groups[0].second;
    if (m.groups[0].first == m.groups[0].second) break;  // the pattern never matches empty
  }
  if (pos < u.size()) out.append(u.substr(pos));
  return out;
}

// Takes the word characters right after the backticks: "```cpp title" gives "cpp", and a bare
// fence gives empty text.
std::string fence_language(std::string_view t) {
  FixedPattern::Match m;
  if (code_fence_re().search(t, 0, m) != FixedPattern::Outcome::Matched) return {};
  return std::string(m.group(t, 1));
}

bool is_fence(std::string_view trimmed) { return trimmed.substr(0, 3) == "```"; }

}  // namespace

// The views point into text, which must outlive them. Empty text gives one empty piece, and a
// final line feed gives an empty last piece, so joining the pieces with line feeds restores the
// text.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The last number used is kept under "_n" in the store itself, so numbering goes on when a saved
// store is loaded again. All id kinds draw from it, giving for example details_1, cb_2, patch_3. A
// missing or non-unsigned value starts again at 1.
std::uint64_t next_element_number(Json& store) {
  std::uint64_t n = 1;
  const auto it = store.find("_n");
  if (it != store.end() && it->is_number_unsigned()) n = it->get<std::uint64_t>() + 1;
  store["_n"] = n;
  return n;
}

std::string compact_text(std::string_view text, Json* store) {
  if (text.empty()) return {};
  const std::vector<std::string_view> lines = split_text_lines(text);
  const std::size_t count_lines = lines.size();
  std::vector<std::string> out;
  out.reserve(count_lines);
  std::size_t i = 0;
  while (i < count_lines) {
    const std::string_view t = trim_unicode_white_space(lines[i]);
    if (starts_with_folded(t, "<details")) {
      std::string summary;
      // Stays at count_lines when no closing tag follows, so an unclosed section runs to the end
      // of the text.
      std::size_t close = count_lines;
      for (std::size_t j = i + 1; j < count_lines; ++j) {
        const std::string_view u = trim_unicode_white_space(lines[j]);
        // The first summary line with text wins. "<summary>Logs</summary>" gives "Logs".
        if (summary.empty() && starts_with_folded(u, "<summary")) {
          summary = std::string(trim_unicode_white_space(strip_summary_tags(u)));
        }
        if (starts_with_folded(u, "</details")) {
          close = j;
          break;
        }
      }
      // Counts only the lines between the tags: opening at 2 and closing at 8 gives 5. With more
      // than 3 the section is replaced by one line, closing tag included.
      const std::size_t count = close - i - 1;
      if (count > 3) {
        if (summary.empty()) summary = "collapsed section";
        if (store != nullptr) {
          const std::string id = fmt::format("details_{}", next_element_number(*store));
          (*store)[id] = Json{{"type", "details"},
                              {"summary", summary},
                              {"total_lines", count},
                              {"content", join_lines(lines, i + 1, close)}};
          out.push_back(fmt::format("[{} \xE2\x80\x94 {} lines hidden, id:{}]", summary, count, id));
        } else {
          out.push_back(fmt::format("[{} \xE2\x80\x94 {} lines hidden]", summary, count));
        }
        i = close + 1;
        continue;
      }
      // For a short section only the opening line is copied here. The walk goes on with the next
      // line, so a long code block inside is still folded.
      out.emplace_back(lines[i]);
      ++i;
      continue;
    }
    if (is_fence(t)) {
      std::size_t close = count_lines;
      bool closed = false;
      for (std::size_t j = i + 1; j < count_lines; ++j) {
        if (is_fence(trim_unicode_white_space(lines[j]))) {
          close = j;
          closed = true;
          break;
        }
      }
      const std::size_t count = close - i - 1;
      // Blocks of up to 20 lines are copied whole, and their content is not examined for <details>
      // tags.
      if (count <= 20) {
        for (std::size_t k = i; k < close; ++k) out.emplace_back(lines[k]);
        if (closed) out.emplace_back(lines[close]);
      } else {
        if (store != nullptr) {
          const std::string id = fmt::format("cb_{}", next_element_number(*store));
          (*store)[id] = Json{{"type", "code_block"},
                              {"language", fence_language(t)},
                              {"total_lines", count},
                              {"content", join_lines(lines, i + 1, close)}};
          out.push_back(fmt::format("{} [id:{}, {} lines]", lines[i], id, count));
        } else {
          out.emplace_back(lines[i]);
        }
        // At 21 lines or more the first five and last five cannot overlap; 21 lines leave 11
        // hidden. The folded block has 11 inner lines, so running compact_text over the result
        // again leaves it as it is.
        for (std::size_t k = i + 1; k <= i + 5; ++k) out.emplace_back(lines[k]);
        out.push_back(fmt::format("  ... ({} lines hidden)", count - 10));
        for (std::size_t k = close - 5; k < close; ++k) out.emplace_back(lines[k]);
        if (closed) out.emplace_back(lines[close]);
      }
      // An unclosed block ends at count_lines, which ends the walk.
      i = closed ? close + 1 : close;
      continue;
    }
    out.emplace_back(lines[i]);
    ++i;
  }
  std::string result;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '\n';
    result += out[k];
  }
  return result;
}

std::pair<std::string, bool> truncate_text(std::string_view text, std::size_t limit,
                                           Json* store) {
  if (text.empty()) return {std::string(), false};
  std::string c = compact_text(text, store);
  // False means nothing was cut off, but the text may still differ from the input through folding.
  if (c.size() <= limit) return {std::move(c), false};
  // The cut falls on a character boundary, so slightly fewer than limit bytes may remain. The
  // marker is added after it and is not counted in the limit.
  c.resize(cut_at_char_boundary(c, limit).size());
  c += kTruncatedMarker;
  return {std::move(c), true};
}

}  // namespace tovlex::quillet
