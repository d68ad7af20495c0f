// Text compaction of one Markdown text of an element document: long HTML details sections and
// long fenced code blocks are collapsed, their full text kept in the element store under an id
// that the shortened text names, so nothing is lost for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovlex::quillet {

using Json = nlohmann::json;

inline constexpr const char* kTruncatedMarker = "\xE2\x80\xA6[truncated]";

// The store's counter `_n` raised by one (a missing or non-counter `_n` counts as 0).
std::uint64_t next_element_number(Json& store);

// `store` may be null: sections and blocks are collapsed all the same, but nothing is stored.
std::string compact_text(std::string_view text, Json* store);

// compact_text, then a cut at the last character boundary at or before `limit` bytes followed
// by the marker. The flag tells whether the text was cut.
std::pair<std::string, bool> truncate_text(std::string_view text, std::size_t limit, Json* store);

// The pieces of `text` between line feeds (n line feeds give n + 1 pieces).
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace tovlex::quillet
