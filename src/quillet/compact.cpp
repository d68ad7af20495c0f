/*
 * Shrinks the JSON document of a comment thread in place until its estimated size fits a budget or
 * the last step has run. compact_element parses the two texts and passes them to compact_document,
 * which applies fixed steps first (bot comments, thread digest, per-item limits) and then harsher
 * tiers, measuring before each one. The steps talk to each other through keys in the document,
 * such as patch_id, _truncated and preview, so a later step can tell what an earlier one has done.
 * Entries for the drill-down go into an optional store; when it is null, the shortening still
 * happens.
 */
#include "quillet/compact.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/utf8.h"
#include "quillet/compact_text.h"
#include "quillet/github_client.h"

namespace tovlex::quillet {

namespace {

// Compared with >, so a thread of 50 comments stays whole and one of 51 is digested. It must stay
// above kDigestHead + kDigestTail, because thread_digest subtracts both from the comment count
// without checking.
constexpr std::size_t kDigestThreshold = 50;
constexpr std::size_t kDigestHead = 5;
constexpr std::size_t kDigestTail = 5;
constexpr std::size_t kMaxHighlights = 15;
constexpr std::size_t kHighlightBytes = 300;
constexpr std::size_t kPerItemPatchPreview = 20;

// Points into the object rather than copying, so the result is stale once that key is erased or
// assigned. Null stands for a non-object, a missing key and a non-string value alike, which lets
// callers pass elements they have not checked.
const std::string* text_at(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const Json& object, const char* key) {
  const std::string* s = text_at(object, key);
  return s != nullptr ? *s : std::string();
}

// A non-negative value held as a signed integer counts as well. A negative number, a float such as
// 3.0 or a string gives nullopt, which callers replace by a default through value_or.
std::optional<std::uint64_t> unsigned_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Counts the pieces between line feeds, so empty text has 1 line and "a\nb\n" has 3, the same
// number of pieces split_text_lines returns.
std::uint64_t line_count(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The first `n` pieces between line feeds, joined again.
std::string first_lines(std::string_view text, std::size_t n) {
  // With "a\nb\nc" and n = 2, pos ends at 4, just past the second line feed, and the cut at pos -
  // 1 gives "a\nb" without it. Text with fewer than n line feeds comes back whole.
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::string(text);
    pos = nl + 1;
  }
  return n == 0 ? std::string() : std::string(text.substr(0, pos - 1));
}

bool is_maintainer(const Json& comment) {
  const std::string* a = text_at(comment, "author_association");
  return a != nullptr && (*a == "COLLABORATOR" || *a == "MEMBER" || *a == "OWNER");
}

// The test is a case-sensitive ending, so "ci[bot]" counts and "ci[Bot]" does not. A missing
// author is not a bot.
bool is_bot(const Json& comment) {
  const std::string* a = text_at(comment, "author");
  return a != nullptr && a->size() >= 5 && a->compare(a->size() - 5, 5, "[bot]") == 0;
}

// A "comment_{n}" id from the store counter. The thread digest files middle comments under
// "comment_{position}"; numbers whose id is taken are skipped so no entry replaces another.
std::string next_comment_id(Json& store) {
  // Each try advances the counter kept in the store, so the loop always moves on. If the digest
  // filed positions 5 to 54 and the counter stands at 4, the numbers 5 to 54 are used up and
  // comment_55 is returned.
  while (true) {
    std::string id = fmt::format("comment_{}", next_element_number(store));
    if (!store.contains(id)) return id;
  }
}

// The first `n` characters of `text` (bytes of a broken sequence count one each).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) {
    // A length of 0 marks a broken sequence; stepping over one byte keeps pos moving, where adding
    // 0 would use up the count on the same spot.
    const std::size_t len = utf8_sequence_length(text.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

// Lines are limited first, then length. A body of five short lines with max_lines 3 gives its
// first three lines and "..."; a body within both limits comes back unchanged, with no dots.
std::string review_preview(std::string_view body, std::size_t max_lines, std::size_t max_chars) {
  const std::string kept = first_lines(body, max_lines);
  if (kept.size() > max_chars) return first_chars(kept, max_chars) + "...";
  if (line_count(body) > max_lines) return kept + "...";
  return kept;
}

std::string patch_preview(std::string_view patch, std::size_t preview_lines, std::uint64_t total) {
  // A patch collapsed for its byte size can have fewer lines than the preview allows. The unsigned
  // subtraction would then wrap to a huge number, so the rest is 0. A patch of 100 lines with a
  // preview of 20 reports 80 more.
  const std::uint64_t rest = total > preview_lines ? total - preview_lines : 0;
  return fmt::format("{}\n\n... [{} more lines]", first_lines(patch, preview_lines), rest);
}

// Replaces the comments array by the first five, a summary line, up to 15 maintainer comments from
// the middle, and the last five. With 60 comments, middle_end is 55, the middle is positions 5 to
// 54 and m is 50. The caller must have checked that "comments" is an array longer than
// kDigestThreshold. Positions are those after the bot comments were taken out.
void thread_digest(Json& document, Json* store, std::vector<std::string>& notes) {
  Json& comments = document["comments"];
  const std::size_t n = comments.size();
  const std::size_t middle_end = n - kDigestTail;
  std::size_t maintainers = 0;
  Json highlights = Json::array();
  for (std::size_t i = kDigestHead; i < middle_end; ++i) {
    const Json& c = comments[i];
    const std::string id = fmt::format("comment_{}", i);
    if (store != nullptr) {
      // The entry keeps the full comment, while the highlight made below may be cut. _index
      // records the position in the thread, which the digest array no longer shows.
      Json copy = c;
      if (copy.is_object()) copy["_index"] = i;
      (*store)[id] = Json{{"type", "comment"}, {"content", std::move(copy)}};
    }
    if (!is_maintainer(c)) continue;
    ++maintainers;
    // Counting goes on after the highlights are full, because the summary line reports how many
    // maintainers' comments the whole middle holds.
    if (highlights.size() >= kMaxHighlights) continue;
    Json h = c;
    if (const std::string* body = text_at(h, "body"); body != nullptr && body->size() > kHighlightBytes) {
      // body points into h, so the shortened copy must be finished before h["body"] is assigned.
      // The mark comes on top of the 300 bytes.
      std::string cut = std::string(cut_at_char_boundary(*body, kHighlightBytes));
      cut += "\xE2\x80\xA6";
      h["body"] = std::move(cut);
    }
    h["_element_id"] = id;
    h["_index"] = i;
    highlights.push_back(std::move(h));
  }
  const std::size_t m = middle_end - kDigestHead;
  auto date_of = [&](std::size_t i) {
    const std::string* d = text_at(comments[i], "created_at");
    return d != nullptr ? *d : std::string("?");
  };
  Json digest = Json::array();
  for (std::size_t i = 0; i < kDigestHead; ++i) digest.push_back(comments[i]);
  // The dates are read here, while the middle comments are still in place; the store block below
  // moves them out. They are the creation dates of the first and last middle comment, with "?"
  // where one is missing.
  digest.push_back(Json{
      {"author", "[system]"},
      {"body", fmt::format("--- {} comments omitted ({} from maintainers). Date range: {} to {}. "
                           "Use element_id='comments_middle' with grep='pattern' to search. ---",
                           m, maintainers, date_of(kDigestHead), date_of(middle_end - 1))}});
  if (!highlights.empty()) {
    for (Json& h : highlights) digest.push_back(std::move(h));
    digest.push_back(Json{{"author", "[system]"},
                          {"body", "--- end maintainer highlights, recent comments follow ---"}});
  }
  for (std::size_t i = middle_end; i < n; ++i) digest.push_back(comments[i]);
  if (store != nullptr) {
    // The whole middle is also filed as one entry, so it can be searched in one go besides the
    // single comment_{position} entries. Moving the comments is fine at this point because the
    // digest already has its own copies.
    Json middle = Json::array();
    for (std::size_t i = kDigestHead; i < middle_end; ++i) {
      Json c = std::move(comments[i]);
      if (c.is_object()) c["_index"] = i;
      middle.push_back(std::move(c));
    }
    (*store)["comments_middle"] = Json{{"type", "comment_segment"},
                                       {"label", "middle"},
                                       {"comment_count", m},
                                       {"content", std::move(middle)}};
  }
  comments = std::move(digest);
  // comment_count is preferred because n no longer includes removed bot comments, and the array
  // may hold fewer comments than the thread has.
  const std::uint64_t total = unsigned_at(document, "comment_count").value_or(n);
  notes.push_back(fmt::format(
      "thread digest ({} total comments, {} shown inline, {} maintainer highlights)", total,
      kDigestHead + kDigestTail, std::min(maintainers, kMaxHighlights)));
}

// Holds back a tenth of the budget: 60000 gives a target of 54000. That leaves some room for what
// the estimate misses, such as escaped characters, and for the patch ids and the _compaction text
// added after the last measurement. A budget of 0 gives 0.
std::uint64_t target_of(std::uint64_t budget) {
  const double t = 0.9 * static_cast<double>(budget);
  if (!(t > 0)) return 0;
  if (t >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(t);
}

// Does nothing when there is no comments array. Elements are passed on whatever their type, so the
// callback has to cope with one that is not an object; text_at and truncate_comment both do.
template <typename F>
void for_each_comment(Json& document, F&& f) {
  if (!document.is_object()) return;
  const auto it = document.find("comments");
  if (it == document.end() || !it->is_array()) return;
  for (Json& c : *it) f(c);
}

// Skips elements that are not objects, unlike for_each_comment, since the callbacks erase and
// assign keys, and the JSON library throws when that is done on a string or number.
template <typename F>
void for_each_file(Json& document, F&& f) {
  if (!document.is_object()) return;
  const auto it = document.find("files");
  if (it == document.end() || !it->is_array()) return;
  for (Json& file : *it) {
    if (file.is_object()) f(file);
  }
}

}  // namespace

// Runs before every tier, so it adds up lengths instead of building the text. Strings count their
// bytes and two quotes; escapes are not counted, so text full of line feeds or quotes comes out
// low.
std::uint64_t estimate_json_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_unsigned:
      return fmt::formatted_size("{}", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::formatted_size("{}", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return value.dump().size();
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      if (value.empty()) return 2;
      std::uint64_t size = 2;
      // One is added per element for its comma, including the last, so [1,2] is estimated at 6
      // where the text has 5 characters.
      for (const Json& v : value) size += estimate_json_size(v) + 1;
      return size;
    }
    case Json::value_t::object: {
      if (value.empty()) return 2;
      std::uint64_t size = 2;
      // The 4 covers the two quotes around the key, the colon and a comma. {"a":1} gives 2 + 1 + 1
      // + 4 = 8, one more than the real text.
      for (const auto& [k, v] : value.items()) size += k.size() + estimate_json_size(v) + 4;
      return size;
    }
    default:
      return value.dump().size();
  }
}

// Values parsed from JSON text are valid UTF-8; should a broken sequence ever reach here it is
// shown as U+FFFD rather than failing the answer.
std::string write_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void truncate_body(Json& document, std::size_t limit, Json* store) {
  const std::string* body = text_at(document, "body");
  if (body == nullptr || body->empty() || body->size() <= limit) return;
  auto [text, cut] = truncate_text(*body, limit, store);
  document["body"] = std::move(text);
  // The flag is set only when text was really cut off. Collapsing sections and code blocks inside
  // truncate_text can bring the body under the limit alone, and then the new text is stored
  // without it.
  if (cut) document["_body_truncated"] = true;
}

void truncate_comment(Json& comment, std::size_t limit, Json* store) {
  if (!comment.is_object()) return;
  // A comment is cut once at most. Without this check a later pass would take the already cut body
  // for the original and file that under a new id.
  if (const auto it = comment.find("_truncated"); it != comment.end() && *it == Json(true)) return;
  const std::string* body = text_at(comment, "body");
  if (body == nullptr || body->empty() || body->size() <= limit) return;
  // Copied because the assignment below overwrites the body, and the store entry still needs the
  // text as it was before this cut.
  std::string original = *body;
  auto [text, cut] = truncate_text(original, limit, store);
  comment["body"] = std::move(text);
  if (!cut) return;
  comment["_truncated"] = true;
  // Without a store the comment stays cut and flagged but gets no id, since there is no entry to
  // point to.
  if (store == nullptr) return;
  const std::string id = next_comment_id(*store);
  const std::uint64_t total = line_count(original);
  (*store)[id] = Json{{"type", "comment"},
                      {"author", text_or_empty(comment, "author")},
                      {"total_lines", total},
                      {"content", std::move(original)}};
  comment["_element_id"] = id;
}

void truncate_maintainer_comments(Json& document, std::size_t limit, Json* store) {
  for_each_comment(document, [&](Json& c) {
    if (is_maintainer(c)) truncate_comment(c, limit, store);
  });
}

void truncate_non_maintainer_comments(Json& document, std::size_t limit, Json* store) {
  for_each_comment(document, [&](Json& c) {
    if (!is_maintainer(c)) truncate_comment(c, limit, store);
  });
}

std::optional<std::string> store_patch(const Json& file, const std::string& patch,
                                       const std::string& filename, std::uint64_t additions,
                                       std::uint64_t deletions, std::uint64_t total_lines,
                                       Json* store) {
  // An id already on the file wins: no second entry is made and the counter does not move. This
  // lets the collapsing, removing and registering passes run over the same file in sequence.
  if (const std::string* id = text_at(file, "patch_id")) return *id;
  if (store == nullptr) return std::nullopt;
  std::string id = fmt::format("patch_{}", next_element_number(*store));
  (*store)[id] = Json{{"type", "patch"},         {"filename", filename},
                      {"additions", additions},  {"deletions", deletions},
                      {"total_lines", total_lines}, {"content", patch}};
  return id;
}

namespace {
// Fills in the metadata from the file object: a missing filename becomes empty text and missing
// line counts become 0. The patch may still be inside the file, as it is only read here.
std::optional<std::string> store_file_patch(const Json& file, const std::string& patch,
                                            Json* store) {
  return store_patch(file, patch, text_or_empty(file, "filename"),
                     unsigned_at(file, "additions").value_or(0),
                     unsigned_at(file, "deletions").value_or(0), line_count(patch), store);
}
}  // namespace

void collapse_long_patches(Json& document, std::size_t threshold, std::size_t preview_lines,
                           Json* store) {
  for_each_file(document, [&](Json& file) {
    const std::string* p = text_at(file, "patch");
    if (p == nullptr || p->empty()) return;
    const std::uint64_t total = line_count(*p);
    // A patch of exactly threshold lines stays; with a threshold of 80, collapsing begins at 81.
    // Files collapsed earlier have no "patch" key, so a later call with a smaller preview leaves
    // their preview alone.
    if (total <= threshold) return;
    // The copy is needed because p points into the value erased below, and the preview is built
    // after that.
    const std::string patch = *p;
    const std::optional<std::string> id = store_file_patch(file, patch, store);
    file.erase("patch");
    file["patch_preview"] = patch_preview(patch, preview_lines, total);
    if (id) file["patch_id"] = *id;
  });
}

// Drops previews as well as full patches. A file collapsed earlier keeps the patch_id it has, and
// one whose patch is still inline gets an id before the text is erased. Without a store only the
// other fields of the file remain.
void remove_all_patches(Json& document, Json* store) {
  for_each_file(document, [&](Json& file) {
    if (const std::string* p = text_at(file, "patch"); p != nullptr && !p->empty()) {
      if (const std::optional<std::string> id = store_file_patch(file, *p, store)) {
        file["patch_id"] = *id;
      }
    }
    file.erase("patch");
    file.erase("patch_preview");
  });
}

// Gives each patch still shown in full an id too, so it can be fetched later like a collapsed one.
// The inline text is not changed. Run last, because patches collapsed or removed by then already
// carry their id.
void register_patches(Json& document, Json* store) {
  for_each_file(document, [&](Json& file) {
    if (file.contains("patch_id")) return;
    const std::string* p = text_at(file, "patch");
    if (p == nullptr || p->empty()) return;
    if (const std::optional<std::string> id = store_file_patch(file, *p, store)) {
      file["patch_id"] = *id;
    }
  });
}

void compact_reviews(Json& document, std::size_t max_lines, std::size_t max_chars, Json* store) {
  if (!document.is_object()) return;
  const auto reviews = document.find("reviews");
  if (reviews == document.end() || !reviews->is_array()) return;
  for (Json& review : *reviews) {
    if (!review.is_object()) continue;
    const auto inline_it = review.find("inline_comments");
    if (inline_it == review.end() || !inline_it->is_array()) continue;
    const std::string author = text_or_empty(review, "author");
    Json compacted = Json::array();
    for (Json& item : *inline_it) {
      // An item an earlier pass already compacted has its full text in the store: its preview
      // is shortened further, and its id and reply count stay, so the way back is never lost.
      if (item.is_object() && !item.contains("body") && text_at(item, "preview") != nullptr) {
        // The earlier preview is the input here. One of three lines made by the first pass becomes
        // its first line and "..." when max_lines is 1.
        item["preview"] = review_preview(*text_at(item, "preview"), max_lines, max_chars);
        compacted.push_back(std::move(item));
        continue;
      }
      const std::string body = text_or_empty(item, "body");
      // Points into item, so item has to stay intact until the replies are copied into the store
      // entry. The compacted form keeps only their number, and anything other than an array counts
      // as 0.
      const Json* replies = item.is_object() && item.contains("replies") ? &item["replies"] : nullptr;
      const std::uint64_t reply_count =
          replies != nullptr && replies->is_array() ? replies->size() : 0;
      // A missing line becomes an explicit null, so the compacted item has the same keys whatever
      // the input held. An item that is not an object ends up with an empty path and preview.
      const Json line = item.is_object() && item.contains("line") ? item["line"] : Json(nullptr);
      const std::string path = text_or_empty(item, "path");
      Json out{{"path", path},
               {"line", line},
               {"preview", review_preview(body, max_lines, max_chars)},
               {"replies", reply_count}};
      if (store != nullptr) {
        const std::string id = fmt::format("review_{}", next_element_number(*store));
        (*store)[id] = Json{{"type", "review_comment"},
                            {"author", author},
                            {"path", path},
                            {"line", line},
                            {"total_lines", line_count(body)},
                            {"content", body},
                            {"replies", replies != nullptr ? *replies : Json(nullptr)}};
        out["_element_id"] = id;
      }
      compacted.push_back(std::move(out));
    }
    *inline_it = std::move(compacted);
  }
}

// The order matters. Bots go first so that they neither count towards the digest threshold nor
// take a place in it, and the digest comes before the per-item limits so that its entries keep the
// middle comments uncut. A document that is not an object is left unchanged and gives no notes.
std::vector<std::string> compact_document(Json& document, Json* store, std::uint64_t budget,
                                          std::uint64_t per_item_limit) {
  std::vector<std::string> notes;
  if (!document.is_object()) return notes;
  // 1. bots
  if (const auto it = document.find("comments"); it != document.end() && it->is_array()) {
    Json kept = Json::array();
    std::size_t removed = 0;
    for (Json& c : *it) {
      if (c.is_object() && is_bot(c)) {
        ++removed;
      } else {
        kept.push_back(std::move(c));
      }
    }
    *it = std::move(kept);
    if (removed > 0) {
      document["_bot_comments_hidden"] = removed;
      notes.push_back(fmt::format("{} bot comments filtered", removed));
    }
  }
  // 2. body
  if (const std::string* body = text_at(document, "body")) {
    document["body"] = compact_text(*body, store);
  }
  // 3. digest
  if (const auto it = document.find("comments");
      it != document.end() && it->is_array() && it->size() > kDigestThreshold) {
    // Called after the bot filter, so 60 comments of which 15 are by bots leave 45 and no digest
    // is made.
    thread_digest(document, store, notes);
  }
  // 4. per-item body
  if (const std::string* body = text_at(document, "body"); body != nullptr && body->size() > per_item_limit) {
    truncate_body(document, per_item_limit, store);
    notes.emplace_back("body truncated (over per-item limit)");
  }
  // 5. per-item patches
  std::size_t collapsed = 0;
  for_each_file(document, [&](Json& file) {
    const std::string* p = text_at(file, "patch");
    if (p == nullptr || p->size() <= per_item_limit) return;
    // Copied for the same reason as in collapse_long_patches: the erase frees the string p points
    // to. This limit is in bytes, so a patch of a few very long lines is caught here while the
    // line thresholds of the tiers would miss it.
    const std::string patch = *p;
    file.erase("patch");
    const std::uint64_t total = line_count(patch);
    const std::optional<std::string> id = store_file_patch(file, patch, store);
    file["patch_preview"] = patch_preview(patch, kPerItemPatchPreview, total);
    if (id) file["patch_id"] = *id;
    ++collapsed;
  });
  if (collapsed > 0) {
    notes.push_back(fmt::format("{} large patch(es) collapsed (over per-item limit)", collapsed));
  }
  // 6. per-item comments
  for_each_comment(document, [&](Json& c) {
    const std::string* body = text_at(c, "body");
    if (body != nullptr && body->size() > per_item_limit) truncate_comment(c, per_item_limit, store);
  });

  const std::uint64_t target = target_of(budget);
  // The fixed steps may be enough. The tiers are then skipped, and _compaction is written only if
  // one of those steps left a note, so a small document gains no such key.
  if (estimate_json_size(document) <= target) {
    register_patches(document, store);
    if (!notes.empty()) {
      document["_compaction"] = fmt::format("{}. Use element_id to drill down.",
                                            fmt::join(notes, "; "));
    }
    return notes;
  }
  // Tier 1: folds long sections and code blocks in all comments, whoever wrote them, before any
  // comment is cut for the budget. The main body had this done in step 2.
  for_each_comment(document, [&](Json& c) {
    if (const std::string* body = text_at(c, "body")) c["body"] = compact_text(*body, store);
  });
  notes.emplace_back("code blocks collapsed");
  int tier = 1;
  for (int t = 2; t <= 9; ++t) {
    // Measured again before each tier, so compaction stops at the first one that is enough: if
    // tier 3 reaches the target, the loop ends at t = 4 and tier 3 is reported. Tiers add up, each
    // working on what the earlier ones left. After tier 9 nothing more is tried, even if the
    // document is still above the target.
    if (estimate_json_size(document) <= target) break;
    tier = t;
    switch (t) {
      case 2:
        truncate_non_maintainer_comments(document, 500, store);
        notes.emplace_back("non-maintainer comments truncated");
        break;
      case 3:
        // Tier 5 calls this again with 30 and 15, which reaches only the patches of 31 to 80 lines
        // that are still inline.
        collapse_long_patches(document, 80, 20, store);
        notes.emplace_back("large patches (>80 lines) collapsed");
        break;
      case 4:
        truncate_maintainer_comments(document, 5000, store);
        notes.emplace_back("maintainer comments truncated");
        break;
      case 5:
        collapse_long_patches(document, 30, 15, store);
        notes.emplace_back("medium patches (>30 lines) collapsed");
        break;
      case 6:
        truncate_body(document, 5000, store);
        notes.emplace_back("PR body truncated");
        break;
      case 7:
        compact_reviews(document, 3, 300, store);
        notes.emplace_back("review comments compacted");
        break;
      case 8:
        remove_all_patches(document, store);
        notes.emplace_back("all patches removed (use patch_id to drill down)");
        break;
      default:
        // The last tier repeats earlier steps with tighter limits. Comments already marked
        // _truncated are passed over, while review previews do get shorter.
        truncate_body(document, 2000, store);
        truncate_non_maintainer_comments(document, 200, store);
        truncate_maintainer_comments(document, 200, store);
        compact_reviews(document, 1, 150, store);
        notes.emplace_back("aggressive compaction applied");
        break;
    }
  }
  register_patches(document, store);
  document["_compaction"] = fmt::format("Budget compaction (tier {}). {}. Use element_id to drill down.",
                                        tier, fmt::join(notes, "; "));
  return notes;
}

std::variant<CompactedElement, std::string> compact_element(
    std::string_view document_text, std::optional<std::string_view> store_text,
    std::optional<std::uint64_t> budget, std::optional<std::uint64_t> per_item_limit) {
  Json document;
  // Only the document's parse error ends the call; its text is returned as the string alternative
  // of the result.
  try {
    document = Json::parse(document_text);
  } catch (const Json::exception& e) {
    return fmt::format("Invalid JSON: {}", e.what());
  }
  std::optional<Json> store;
  if (store_text) {
    // The false turns exceptions off, so broken store text gives a discarded value instead of
    // throwing. It is then treated like a store that was not passed, and out.store stays empty.
    Json parsed = Json::parse(*store_text, nullptr, false);
    // A store that is not an object cannot hold entries: compaction then runs without one.
    if (!parsed.is_discarded() && parsed.is_object()) store = std::move(parsed);
  }
  compact_document(document, store ? &*store : nullptr, budget.value_or(kCompactionBudget),
                   per_item_limit.value_or(kPerItemLimit));
  CompactedElement out;
  out.text = write_pretty_json(document);
  if (store) out.store = store->dump();
  return out;
}

}  // namespace tovlex::quillet
