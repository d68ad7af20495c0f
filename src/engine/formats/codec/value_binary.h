// Values in the compact binary encoding.
//
// A Value is its variant number (ValueTag, one byte for every variant) and then the variant's
// payload: UniqueId and NodeRef as unsigned varints, Int64 zigzag, Float64 and Point as raw
// little-endian doubles, Boolean as one byte, String as a text, DateTime and Timestamp as the
// text of their date form ("2024-03-01", "2024-03-01T09:05:00.250"; years outside 0..9999 carry
// a sign), Duration as three zigzag varints (months, days, seconds), List as a count and the
// elements, Map as a property map, and Node, Relationship and Path as their fields in order.
// A property map is an entry count and then (name text, value) pairs in ascending name order.
// A relationship's incarnation is never written.
//
// Nesting is bounded (kMaxValueNesting levels, counted as value_nesting_depth counts them) on both
// sides: a crafted payload of nested lists must not exhaust the stack, and a value the reader
// would refuse must not be written. The write paths refuse such values before storing them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/formats/codec/compact.h"

namespace tovlex::binary_codec {

// The limit is the datatypes' own, shared with the checks of the write paths.
using ::tovlex::kMaxValueNesting;

void write_value(Writer& w, const Value& v);
// Reads one value and leaves the reader after it (no trailing-byte test).
Value read_value(Reader& r);

// A count, then each value.
void write_value_list(Writer& w, std::span<const Value> values);
std::vector<Value> read_value_list(Reader& r);
// `n` values appended to `out`, read as read_value reads them one by one (the same values, the
// same errors at the same place). Integers, unique ids and nulls are decoded in a tight loop.
void read_values_into(Reader& r, std::uint64_t n, std::vector<Value>& out);

void write_node_value(Writer& w, const NodeValue& n);
NodeValue read_node_value(Reader& r);
void write_rel_value(Writer& w, const RelValue& rel);
RelValue read_rel_value(Reader& r);
// A count, then each relationship.
void write_rel_list(Writer& w, std::span<const RelValue> rels);

// A property map with its entry count.
void write_prop_map(Writer& w, const PropMap& m);
// The entries of a property map whose count was already read. Names arriving out of order or
// repeated are sorted, the last of a repeated name winning.
Arc<PropMap> read_property_list(Reader& r, std::uint64_t count);

// A calendar date or a date-time as the text string of its date form.
void write_date_text(Writer& w, Date d);
void write_timestamp_text(Writer& w, const Timestamp& t);
// The writer's forms, read back; nothing for text that names no valid date or time.
std::optional<Date> parse_date_text(std::string_view s) noexcept;
std::optional<Timestamp> parse_timestamp_text(std::string_view s) noexcept;

// Whole payloads of a value list (column storage cells): trailing bytes refused.
Bytes encode_value_list(std::span<const Value> values);
std::vector<Value> decode_value_list(ByteView bytes, std::uint64_t payload_limit,
                                     std::uint64_t allocation_size,
                                     std::uint64_t allocation_limit);

}  // namespace tovlex::binary_codec
