/*
 * Answers questions about one fetched item from a store of its JSON elements, so that a long
 * result can be explored without fetching it again. A call with an element id only reads the
 * cache: it searches, pages, summarises or prints that element. A call without one lists the
 * cached ids or fetches, stores the elements and returns the text, parking an oversized text as an
 * element of its own. The item map, the use order and the byte total describe the same items and
 * must change together: get the item, change its elements, recount, then evict.
 */
#include "quillet/cache.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/util/utf8.h"
#include "quillet/compact.h"
#include "quillet/compact_text.h"
#include "quillet/github_client.h"

namespace tovlex::quillet {

namespace {

// The linear-time engine's memory budget for one drill-down pattern.
constexpr std::int64_t kGrepMaxProgramBytes = 0x200000;

// Compiled once, on first use. Both groups match ASCII digits only, which parse_or relies on.
const re2::RE2& line_range_re() {
  static const re2::RE2 LINE_RANGE_RE("^(\\d+)-(\\d+)$");
  return LINE_RANGE_RE;
}

// Covers the control range below space, with tab and newline in it, then DEL and the range up to
// 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string snippet_of(const std::string& body) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // The limit is 80 characters, not bytes, and dropped control characters do not count towards it.
  // "a\n\tb" gives "ab" with two kept. Stepping by decoded length never splits a character.
  while (pos < body.size() && kept < 80) {
    char32_t c = 0;
    std::size_t len = utf8_decode(std::string_view(body).substr(pos), c);
    if (len == 0) {  // a broken byte is shown as the replacement character
      append_utf8(out, U'\uFFFD');
      // Moving on by one byte guarantees progress and lets decoding resume at the next valid
      // character.
      pos += 1;
      ++kept;
      continue;
    }
    if (!is_control(c)) {
      out.append(body, pos, len);
      ++kept;
    }
    pos += len;
  }
  return out;
}

// The thread's most recently compiled drill-down pattern: an agent that pages through the
// hits of one pattern does not compile it again at every call.
struct LastPattern {
  // Meaningful only while `re` is set: a fresh slot has an empty text, which would otherwise equal
  // an empty pattern.
  std::string text;
  std::unique_ptr<re2::RE2> re;
};

// The result belongs to this thread's slot and stays valid until the same thread compiles a
// different pattern. On failure it returns null, fills `error` and leaves the previous pattern in
// the slot.
const re2::RE2* compile_grep(const std::string& pattern, std::string& error) {
  thread_local LastPattern last;
  if (last.re && last.text == pattern) return last.re.get();
  re2::RE2::Options options;
  // A bad pattern is ordinary user input and is reported through `error`, so RE2 need not log it
  // as well.
  options.set_log_errors(false);
  options.set_max_mem(kGrepMaxProgramBytes);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    error = re->error();
    return nullptr;
  }
  last.text = pattern;
  last.re = std::move(re);
  return last.re.get();
}

std::uint64_t parse_or(std::string_view digits, std::uint64_t fallback) {
  std::uint64_t value = 0;
  for (const char ch : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last step has value 1844674407370955161 and digit 6; the bound is
    // 1844674407370955160, so the fallback is returned. With a last digit of 5 the number still
    // fits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
    value = value * 10 + d;
  }
  return value;
}

// Gives an empty object for a non-object element, so callers can add their answer fields either
// way.
Json without_content(const Json& element) {
  Json out = Json::object();
  if (!element.is_object()) return out;
  for (const auto& [k, v] : element.items()) {
    if (k != "content") out[k] = v;
  }
  return out;
}

std::string join_ids(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

std::size_t lines_of(std::string_view text) {
  // Counts the piece after the last newline too: an empty text has 1 line and "a\n" has 2.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

Json grep_lines_with_context(const std::vector<std::string_view>& lines, const re2::RE2& pattern,
                             std::size_t context) {
  // `start` and `end` are zero-based and half-open, while `hits` already holds one-based line
  // numbers.
  struct Group {
    Json hits = Json::array();
    std::size_t start;
    std::size_t end;
  };
  std::vector<Group> groups;
  const std::size_t n = lines.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!re2::RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), pattern)) {
      continue;
    }
    const std::size_t start = i > context ? i - context : 0;
    const std::size_t end = n - i - 1 > context ? i + 1 + context : n;  // no overflow for a huge context
    if (!groups.empty() && groups.back().end >= start) {
      groups.back().hits.push_back(i + 1);
      groups.back().end = std::max(groups.back().end, end);
    } else {
      Group g;
      g.hits.push_back(i + 1);
      g.start = start;
      g.end = end;
      groups.push_back(std::move(g));
    }
  }
  Json out = Json::array();
  for (Group& g : groups) {
    std::string content;
    for (std::size_t k = g.start; k < g.end; ++k) {
      if (k > g.start) content += '\n';
      content.append(lines[k]);
    }
    // An exclusive zero-based end equals an inclusive one-based end, so only the start needs
    // adding 1.
    out.push_back(Json{{"lines", std::move(g.hits)},
                       {"context_start", g.start + 1},
                       {"context_end", g.end},
                       {"content", std::move(content)}});
  }
  return out;
}

// Walks the value depth first and extends the path on the way down, giving labels such as
// "comments[2].body". Only string values are searched: object keys, numbers, booleans and null
// yield nothing.
std::vector<Json> search_element_value(const Json& value, const re2::RE2& pattern,
                                       std::size_t context, const std::string& path) {
  std::vector<Json> out;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
      // Drops the carriage return of a CR LF pair so that "$" can match at the end of such a line.
      // A lone carriage return stays.
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
      normalised += text[k];
    }
    Json groups = grep_lines_with_context(split_text_lines(normalised), pattern, context);
    for (Json& g : groups) {
      g["field"] = path;
      out.push_back(std::move(g));
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const Json& element = value[i];
      std::vector<Json> found =
          search_element_value(element, pattern, context, fmt::format("{}[{}]", path, i));
      // A comment is recognised by shape alone, an array element with both "author" and "body".
      // Labels are added after the recursion returns, so for comments nested in comments the outer
      // one's values overwrite the inner one's.
      const bool comment =
          element.is_object() && element.contains("author") && element.contains("body");
      for (Json& g : found) {
        if (comment) {
          g["author"] = element.at("author");
          if (element.contains("created_at")) g["created_at"] = element.at("created_at");
          if (element.contains("author_association")) {
            g["author_association"] = element.at("author_association");
          }
          if (element.contains("_index")) {
            const Json& index = element.at("_index");
            g["comment_index"] = index;
            std::uint64_t n = 0;
            // The JSON library keeps signed and unsigned integers apart, so both are accepted. A
            // negative or non-integer index is still reported unchanged as comment_index, but the
            // element id then uses 0.
            if (index.is_number_unsigned()) n = index.get<std::uint64_t>();
            else if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
              n = static_cast<std::uint64_t>(index.get<std::int64_t>());
            }
            g["element_id"] = fmt::format("comment_{}", n);
          }
        }
        out.push_back(std::move(g));
      }
    }
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // At the root the key stands alone, which avoids a leading dot.
      std::vector<Json> found =
          search_element_value(v, pattern, context, path.empty() ? k : fmt::format("{}.{}", path, k));
      for (Json& g : found) out.push_back(std::move(g));
    }
  }
  return out;
}

std::vector<Json> comment_index_rows(const Json& items) {
  std::vector<Json> rows;
  if (!items.is_array()) return rows;
  for (const Json& item : items) {
    Json row = Json::object();
    for (const char* key : {"_index", "author", "created_at", "author_association"}) {
      // Missing fields become null and a non-object item still yields a row, so rows share one
      // shape and their count equals the number of items.
      row[key] = item.is_object() && item.contains(key) ? item.at(key) : Json(nullptr);
    }
    const bool has_body = item.is_object() && item.contains("body") && item.at("body").is_string();
    row["snippet"] = has_body ? snippet_of(item.at("body").get<std::string>()) : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- the cache ---

ElementCache::Item* ElementCache::find(const Key& key) {
  // Leaves the use order alone; a caller that counts the lookup as a use must call touch.
  const auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

ElementCache::Item& ElementCache::item_for(const Key& key) {
  auto [it, inserted] = items_.try_emplace(key);
  if (inserted) {
    // A new item must enter the use order at once, because touch and evict assume that each map
    // entry has exactly one list node.
    use_order_.push_front(key);
    it->second.use = use_order_.begin();
  } else {
    touch(it->second);
  }
  return it->second;
}

// Splicing relinks the existing node without allocating, and the stored iterator stays valid.
void ElementCache::touch(Item& item) { use_order_.splice(use_order_.begin(), use_order_, item.use); }

void ElementCache::reaccount(Item& item) {
  std::size_t bytes = 0;
  for (const auto& [id, element] : item.elements) bytes += id.size() + estimate_json_size(element);
  // The total still includes the item's old size, so subtracting that first cannot go below zero.
  // With a total of 500 and an item shrinking from 200 to 50, the result is 350. Run this after
  // every change to the elements and before evict, which trusts the total.
  bytes_ = bytes_ - item.bytes + bytes;
  item.bytes = bytes;
}

void ElementCache::evict(const Key& keep) {
  // One item always remains, even if it alone exceeds the byte limit; otherwise a large result
  // could never be explored.
  while ((items_.size() > limits_.max_items || bytes_ > limits_.max_bytes) && items_.size() > 1) {
    Key victim = use_order_.back();
    if (victim == keep) break;  // the item just stored always stays
    const auto it = items_.find(victim);
    // The size is read from the item, so it has to be subtracted before the erase.
    bytes_ -= it->second.bytes;
    use_order_.pop_back();
    items_.erase(it);
  }
}

std::vector<std::string> ElementCache::cached_element_ids(const std::string& repo,
                                                          std::uint64_t number) const {
  std::vector<std::string> ids;
  const auto it = items_.find(Key(repo, number));
  if (it == items_.end()) return ids;
  for (const auto& [id, element] : it->second.elements) ids.push_back(id);
  return ids;  // a std::map keeps its keys in ascending byte order
}

void ElementCache::store_elements(const std::string& repo, std::uint64_t number,
                                  const Json& elements) {
  const Key key(repo, number);
  Item& item = item_for(key);
  // Clearing comes before the type check, so a non-object leaves the item present but empty, which
  // drill_down treats as not cached.
  item.elements.clear();
  if (elements.is_object()) {
    for (const auto& [id, element] : elements.items()) {
      if (!id.empty() && id.front() == '_') continue;
      item.elements[id] = element;
    }
  }
  reaccount(item);
  evict(key);
}

void ElementCache::merge_elements(const std::string& repo, std::uint64_t number,
                                  const Json& elements) {
  const Key key(repo, number);
  Item& item = item_for(key);
  if (elements.is_object()) {
    // An existing id is overwritten and the others stay. Unlike store_elements, this keeps names
    // that begin with "_".
    for (const auto& [id, element] : elements.items()) item.elements[id] = element;
  }
  reaccount(item);
  evict(key);
}

std::string ElementCache::drill_down(const std::string& repo, std::uint64_t number,
                                     const std::optional<std::string>& element_id,
                                     const std::optional<std::string>& lines,
                                     const std::optional<std::string>& grep, std::size_t context,
                                     bool refresh, const ElementFetcher& fetch) {
  // The mutex is not recursive, so `fetch` must not call drill_down on the same cache: it would
  // wait for itself.
  std::lock_guard<std::mutex> lock(mutex_);
  // With an element id, `refresh` and `fetch` play no part. Without one, `lines`, `grep` and
  // `context` are ignored.
  if (element_id) return read_element(repo, number, *element_id, lines, grep, context);
  if (const std::optional<std::string> refused = validate_repo_name(repo)) return *refused;
  const Key key(repo, number);
  if (!refresh) {
    if (Item* item = find(key); item != nullptr && !item->elements.empty()) {
      touch(*item);
      const std::vector<std::string> ids = cached_element_ids(repo, number);
      return fmt::format(
          "Cached {}#{} \xE2\x80\x94 {} elements available: {}\nUse element_id='...' to drill "
          "down, or refresh=True to re-fetch.",
          repo, number, ids.size(), join_ids(ids));
    }
  }
  FetchOutcome outcome = fetch(repo, number);
  // A failed fetch is returned before anything is stored, so a failed refresh leaves the earlier
  // elements readable.
  if (auto* failure = std::get_if<std::string>(&outcome)) return std::move(*failure);
  FetchedElement& fetched = std::get<FetchedElement>(outcome);
  if (fetched.elements) {
    // With exceptions turned off, malformed text gives a discarded value. The store is then
    // skipped and older elements stay, but the fetched text is still returned.
    Json elements = Json::parse(*fetched.elements, nullptr, false);
    if (!elements.is_discarded() && elements.is_object()) store_elements(repo, number, elements);
  }
  std::string& text = fetched.text;
  if (text.size() <= kOverflowThreshold) return std::move(text);
  // Both totals and the preview must be taken before the text is moved into the overflow element.
  const std::size_t total_lines = lines_of(text);
  const std::size_t total_bytes = text.size();
  std::string preview = text.substr(0, cut_at_char_boundary(text, kOverflowPreviewBytes).size());
  // Ends the preview on a whole line. A newline at position 0 is not used, as cutting there would
  // leave nothing.
  if (const std::size_t nl = preview.rfind('\n'); nl != std::string::npos && nl > 0) {
    preview.resize(nl);
  }
  Json overflow{{"type", "overflow"},
                {"total_chars", total_bytes},
                {"total_lines", total_lines},
                {"content", std::move(text)}};
  // Merging keeps the elements stored a moment ago; storing here would replace them with the
  // overflow alone.
  merge_elements(repo, number, Json{{"overflow", std::move(overflow)}});
  return fmt::format(
      "{}\n\n... [{} chars, {} lines \xE2\x80\x94 truncated]\nUse element_id='overflow' with "
      "lines='N-M' or grep='pattern' to explore the full result.",
      preview, total_bytes, total_lines);
}

std::string ElementCache::read_element(const std::string& repo, std::uint64_t number,
                                       const std::string& element_id,
                                       const std::optional<std::string>& lines,
                                       const std::optional<std::string>& grep,
                                       std::size_t context) {
  // This pointer and `element` below point into the cache, so they hold only under the lock and
  // while no item is stored or evicted.
  Item* item = find(Key(repo, number));
  const Json* element = nullptr;
  if (item != nullptr) {
    touch(*item);
    if (const auto it = item->elements.find(element_id); it != item->elements.end()) {
      element = &it->second;
    }
  }
  if (element == nullptr) {
    std::string text = fmt::format("Element '{}' not found for {}#{}.", element_id, repo, number);
    const std::vector<std::string> ids = cached_element_ids(repo, number);
    if (ids.empty()) {
      text += "\nNo cached elements. Call fetch_issue first.";
    } else {
      text += "\nAvailable: " + join_ids(ids);
    }
    return text;
  }
  const Json* content = element->is_object() && element->contains("content")
                            ? &element->at("content")
                            : nullptr;
  // Content that is present but not a string is structured. If it is absent, `material` stays
  // empty, and a search or line range works on empty text.
  const bool structured = content != nullptr && !content->is_string();
  std::string material;
  if (content != nullptr) material = structured ? write_pretty_json(*content) : content->get<std::string>();

  // When both are given, the pattern wins and `lines` is not looked at.
  if (grep) {
    std::string error;
    const re2::RE2* re = compile_grep(*grep, error);
    if (re == nullptr) return fmt::format("Invalid grep pattern: {}", error);
    Json answer;
    if (structured) {
      // value() throws on a non-object, but structured content can only have been found in an
      // object.
      const Json type = element->value("type", Json());
      std::vector<Json> matches = search_element_value(*content, *re, context, "");
      answer = Json{{"element_id", element_id},
                    {"type", type.is_string() ? type : Json("unknown")},
                    {"grep", *grep},
                    {"matches", std::move(matches)}};
    } else {
      // Plain text keeps the element's other fields and gets line groups without a "field" path,
      // since there is only one text to search.
      answer = without_content(*element);
      answer["grep"] = *grep;
      answer["matches"] = grep_lines_with_context(split_text_lines(material), *re, context);
    }
    return write_pretty_json(answer);
  }
  if (lines) {
    // Capturing the digits as text instead of integers keeps an oversized number from failing the
    // match. parse_or then reads it as 1 for the start or as the largest value for the end.
    re2::StringPiece first;
    re2::StringPiece last;
    if (!re2::RE2::FullMatch(*lines, line_range_re(), &first, &last)) {
      return fmt::format("Invalid lines format: '{}'. Use 'start-end', e.g. '40-60'.", *lines);
    }
    const std::uint64_t start = parse_or(std::string_view(first.data(), first.size()), 1);
    const std::uint64_t end =
        parse_or(std::string_view(last.data(), last.size()), std::numeric_limits<std::uint64_t>::max());
    Json answer = without_content(*element);
    // Turns the one-based inclusive range into a zero-based half-open one. "2-4" over 3 entries
    // gives from 1 and to 3, which shows entries 2 and 3 and is labelled "2-3". A start of 0 reads
    // from the first entry.
    auto window = [&](std::size_t count) {
      const std::uint64_t from = std::max<std::uint64_t>(start, 1) - 1;
      const std::uint64_t to = std::min<std::uint64_t>(end, count);
      // A range that starts past its end shows nothing: the loops below run from `from` up to `to`.
      return std::pair<std::uint64_t, std::uint64_t>(from, to);
    };
    // An array is paged by its items. Any other structured content is paged by the lines of its
    // pretty-printed JSON.
    if (structured && content->is_array()) {
      const auto [from, to] = window(content->size());
      Json items = Json::array();
      for (std::uint64_t k = from; k < to; ++k) items.push_back((*content)[k]);
      answer["content"] = std::move(items);
      answer["items_shown"] = fmt::format("{}-{}", start, std::min<std::uint64_t>(end, content->size()));
      answer["total_items"] = content->size();
    } else {
      const std::vector<std::string_view> all = split_text_lines(material);
      const auto [from, to] = window(all.size());
      std::string shown;
      for (std::uint64_t k = from; k < to; ++k) {
        if (k > from) shown += '\n';
        shown.append(all[k]);
      }
      answer["content"] = std::move(shown);
      answer["lines_shown"] = fmt::format("{}-{}", start, std::min<std::uint64_t>(end, all.size()));
    }
    return write_pretty_json(answer);
  }
  // Read without a range or pattern, a comment segment gives one short row per comment instead of
  // the full bodies. Any other element is printed whole.
  if (element->is_object() && element->value("type", Json()) == Json("comment_segment") &&
      content != nullptr &&
      content->is_array()) {
    return write_pretty_json(Json{{"element_id", element_id},
                                  {"type", "comment_segment"},
                                  {"total_comments", content->size()},
                                  {"hint", "Use lines='1-20' to paginate, or grep='pattern' to search."},
                                  {"comments", comment_index_rows(*content)}});
  }
  return write_pretty_json(*element);
}

}  // namespace tovlex::quillet
