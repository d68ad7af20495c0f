// Element compaction: the element document of one issue, pull request or discussion turned
// into a text small enough for one tool answer. Whatever is shortened or removed goes whole
// into the element store first, under an id the document names, so the drill-down can hand it
// out later; what was done is reported in the document's `_compaction`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovlex::quillet {

using Json = nlohmann::json;

inline constexpr std::uint64_t kCompactionBudget = 60000;
inline constexpr std::uint64_t kPerItemLimit = 15000;

// The estimated length of a value's compact JSON text, computed without writing it.
std::uint64_t estimate_json_size(const Json& value);

// Two-space indentation, UTF-8 unescaped, no final line feed.
std::string write_pretty_json(const Json& value);

// --- single items (comments, patches, reviews) ---
void truncate_body(Json& document, std::size_t limit, Json* store);
void truncate_comment(Json& comment, std::size_t limit, Json* store);
void truncate_maintainer_comments(Json& document, std::size_t limit, Json* store);
void truncate_non_maintainer_comments(Json& document, std::size_t limit, Json* store);
std::optional<std::string> store_patch(const Json& file, const std::string& patch,
                                       const std::string& filename, std::uint64_t additions,
                                       std::uint64_t deletions, std::uint64_t total_lines,
                                       Json* store);
void collapse_long_patches(Json& document, std::size_t threshold, std::size_t preview_lines,
                           Json* store);
void remove_all_patches(Json& document, Json* store);
void register_patches(Json& document, Json* store);
void compact_reviews(Json& document, std::size_t max_lines, std::size_t max_chars, Json* store);

// --- the whole document ---
// Changes `document` (and `store`, which may be null) in place; the notes in the order made.
std::vector<std::string> compact_document(Json& document, Json* store,
                                          std::uint64_t budget = kCompactionBudget,
                                          std::uint64_t per_item_limit = kPerItemLimit);

struct CompactedElement {
  std::string text;                  // the pretty document
  std::optional<std::string> store;  // the store as compact JSON, when one was used
};
// A failure is the text "Invalid JSON: {}".
std::variant<CompactedElement, std::string> compact_element(
    std::string_view document_text, std::optional<std::string_view> store_text,
    std::optional<std::uint64_t> budget = std::nullopt,
    std::optional<std::uint64_t> per_item_limit = std::nullopt);

}  // namespace tovlex::quillet
