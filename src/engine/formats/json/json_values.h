// The shared readers of metadata values: numbers, flags, texts, lists and text maps.
//
// Each takes the reader positioned at a value (after a member's colon) and returns the value or
// throws JsonReadError. Unsigned readers take only JSON integers: a negative one fails with
// "invalid value: integer `{}`, expected {}", one with a fraction or exponent with "invalid type:
// floating point `{}`, expected {}"; the 64-bit readers keep every integer up to 2^64-1 exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/records/text_map.h"

namespace tovlex::json_value {

std::uint8_t read_u8(JsonReader& r);
std::uint32_t read_u32(JsonReader& r);
std::uint64_t read_u64(JsonReader& r);
// The same as read_u64 with the expectation "usize" (counts).
std::uint64_t read_count(JsonReader& r);
std::optional<std::uint64_t> read_optional_u64(JsonReader& r);
// null gives nothing; any JSON number gives its value as a double (expectation "f64").
std::optional<double> read_optional_f64(JsonReader& r);

bool read_bool(JsonReader& r);
std::optional<bool> read_optional_bool(JsonReader& r);
std::string read_string(JsonReader& r);
std::optional<std::string> read_optional_string(JsonReader& r);

// A JSON array of strings, order and repeats kept.
TextList read_vec(JsonReader& r);
// A JSON object of strings; a key given twice keeps the later value.
TextMap read_text_map(JsonReader& r);
inline TextMap read_string_hash_map(JsonReader& r) { return read_text_map(r); }
inline TextMap read_alias_map(JsonReader& r) { return read_text_map(r); }
inline TextMap read_string_map(JsonReader& r) { return read_text_map(r); }

// Reading a text map member by member (the caller has opened the object with JsonReader::open
// and keeps `first`, starting true): the next (key, value) pair, or nothing after the closing
// brace. A value that is not a string fails with the expectation "a string".
std::optional<std::pair<std::string, std::string>> read_text_entry(JsonReader& r, bool& first);
inline std::optional<std::pair<std::string, std::string>> read_text_map_entry(JsonReader& r,
                                                                              bool& first) {
  return read_text_entry(r, first);
}

// [first, second]: exactly two strings.
TypePropertyKey read_text_pair(JsonReader& r);
// null gives nothing, else read_text_pair.
std::optional<TypePropertyKey> read_optional_text_pair(JsonReader& r);

}  // namespace tovlex::json_value
