/*
 * Writes values as a variant index followed by the payload of that variant, and reads them back.
 * write_value and read_value are the centre of two mirrored recursions: lists, maps, nodes,
 * relationships and paths call helpers that come back to them for each nested value. Both sides
 * stop at kMaxValueNesting, the writer through a per-thread counter and the reader through one
 * kept in Reader. Dates and timestamps travel as text, so their formatting and parsing must agree.
 * read_values_into is a shorter route for runs of simple values and falls back to read_value for
 * the rest.
 */
#include "engine/formats/codec/value_binary.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/datatypes/format.h"

namespace tovlex::binary_codec {
namespace {

// read_value refuses a larger index before casting it to ValueTag, so Timestamp has to remain the
// highest tag for this bound to hold.
constexpr std::uint32_t kLastVariant = static_cast<std::uint32_t>(ValueTag::Timestamp);

// Depth of the value being written on this thread; the writer refuses what the reader would.
thread_local unsigned t_write_depth = 0;

// Counts one level for as long as a write_value call is active. The limit is tested before the
// increment: a constructor that throws gets no destructor call, so the counter stays balanced. The
// guards of the outer levels step it back while the exception unwinds.
struct WriteDepth {
  WriteDepth() {
    if (t_write_depth >= kMaxValueNesting) throw CompactError(CompactErrorKind::WriteCustom);
    ++t_write_depth;
  }
  ~WriteDepth() { --t_write_depth; }
  WriteDepth(const WriteDepth&) = delete;
  WriteDepth& operator=(const WriteDepth&) = delete;
};

// Scratch for date texts, so writing a date allocates nothing after the first use.
std::string& date_scratch() {
  // Each thread has one string, and the next call on that thread clears it. A caller must
  // therefore pass the text to the writer before it formats another date.
  thread_local std::string s;
  s.clear();
  return s;
}

[[noreturn]] void bad_payload() { throw CompactError(CompactErrorKind::ReadCustom); }

// Parses exactly `n` digits at s[pos]; advances pos.
bool take_digits(std::string_view s, std::size_t& pos, std::size_t n, std::uint32_t& out) {
  // On failure neither pos nor out is changed. The callers ask for at most 9 digits, so the result
  // is at most 999999999 and fits in 32 bits.
  if (pos + n > s.size()) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// "[+|-]YYYY-MM-DD" at the start of s; pos is left after it.
std::optional<Date> parse_date_prefix(std::string_view s, std::size_t& pos) noexcept {
  pos = 0;
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    neg = s[pos] == '-';
    ++pos;
  }
  std::int64_t year = 0;
  std::size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    year = year * 10 + (s[pos] - '0');
    // Testing after each digit keeps year small however long the digit run is, so neither the
    // multiplication nor the later cast to 32 bits can overflow. Leading zeros do not count
    // towards the bound: 0002024 gives 2024.
    if (year > 1'000'000) return std::nullopt;
    ++pos;
  }
  // Counts digits, not magnitude: 0999 passes and 999 does not.
  if (pos - start < 4) return std::nullopt;
  std::uint32_t month = 0, day = 0;
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!take_digits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!take_digits(s, pos, 2, day)) return std::nullopt;
  // Only the digits were checked so far, so a month of 13 gets this far and is left to
  // Date::from_civil. For -0044-03-15 the call receives -44, 3 and 15.
  return Date::from_civil(static_cast<std::int32_t>(neg ? -year : year), month, day);
}

}  // namespace

// ---- dates -------------------------------------------------------------------------------

void write_date_text(Writer& w, Date d) {
  std::string& s = date_scratch();
  append_date(s, d.days);
  w.str(s);
}

void write_timestamp_text(Writer& w, const Timestamp& t) {
  std::string& s = date_scratch();
  // The separator has to be 'T', the only one parse_timestamp_text accepts.
  append_date_time(s, t.date.days, t.seconds, t.nanos, 'T');
  w.str(s);
}

std::optional<Date> parse_date_text(std::string_view s) noexcept {
  std::size_t pos = 0;
  auto d = parse_date_prefix(s, pos);
  // The prefix parser stops after the day, so this test is what refuses a date followed by a time
  // or other text.
  if (!d || pos != s.size()) return std::nullopt;
  return d;
}

std::optional<Timestamp> parse_timestamp_text(std::string_view s) noexcept {
  std::size_t pos = 0;
  auto d = parse_date_prefix(s, pos);
  if (!d || pos >= s.size() || s[pos] != 'T') return std::nullopt;
  ++pos;
  std::uint32_t h = 0, m = 0, sec = 0;
  // The order of the tests matters: take_digits moves pos past the digits, the size is checked
  // next, and only then is the separator read and stepped over.
  if (!take_digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!take_digits(s, pos, 2, m) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!take_digits(s, pos, 2, sec)) return std::nullopt;
  // Second 60 is let through for the leap-second step below; hour 24 is refused.
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::uint32_t nanos = 0;
  if (pos < s.size()) {
    if (s[pos] != '.') return std::nullopt;
    ++pos;
    std::size_t digits = s.size() - pos;
    if (digits == 0 || digits > 9) return std::nullopt;
    std::uint32_t frac = 0;
    if (!take_digits(s, pos, digits, frac)) return std::nullopt;
    // Scales the fraction to nanoseconds by the digits it lacks. For .25 the value 25 is
    // multiplied by ten seven times and becomes 250000000.
    for (std::size_t i = digits; i < 9; ++i) frac *= 10;
    nanos = frac;
  }
  if (sec == 60) {  // a leap second: second 59 plus a whole extra second of fraction
    sec = 59;
    nanos += 1'000'000'000u;
  }
  // Seconds of the day never exceed 86399, even for a leap second: 23:59:60.5 gives 86399 with
  // 1500000000 nanoseconds. The largest fraction, 1999999999, still fits in 32 bits.
  return Timestamp{*d, h * 3600 + m * 60 + sec, nanos};
}

// ---- writing -----------------------------------------------------------------------------

void write_prop_map(Writer& w, const PropMap& m) {
  w.len(m.size());
  for (const PropEntry& e : m) {
    w.str(e.name);
    write_value(w, e.value);
  }
}

void write_node_value(Writer& w, const NodeValue& n) {
  w.u32(n.id);
  w.len(n.labels.size());
  for (const auto& l : n.labels) w.str(l);
  // The map is dereferenced without a test, so a node to be written must carry one even when it
  // has no properties. read_property_list supplies the shared empty map in that case.
  write_prop_map(w, *n.properties);
}

void write_rel_value(Writer& w, const RelValue& rel) {
  w.u32(rel.id);
  w.u32(rel.start_id);
  w.u32(rel.end_id);
  w.str(rel.rel_type);
  write_prop_map(w, *rel.properties);
}

void write_rel_list(Writer& w, std::span<const RelValue> rels) {
  w.len(rels.size());
  for (const auto& r : rels) write_rel_value(w, r);
}

void write_value_list(Writer& w, std::span<const Value> values) {
  w.len(values.size());
  for (const Value& v : values) write_value(w, v);
}

void write_value(Writer& w, const Value& v) {
  // Taken before the index is written, so a value nested too deeply adds no bytes of its own,
  // though those of its parents are already in the buffer. Nodes and relationships inside a path
  // are written directly and add no level; their property values do. The reader counts the same
  // way.
  WriteDepth depth;
  // The numeric value of the tag is what gets stored, so renumbering ValueTag would change the
  // meaning of payloads already written.
  w.variant(static_cast<std::uint32_t>(v.tag()));
  switch (v.tag()) {
    case ValueTag::UniqueId: w.u32(v.as_unique_id()); break;
    case ValueTag::Int64: w.i64(v.as_int64()); break;
    case ValueTag::Float64: w.f64(v.as_float64()); break;
    case ValueTag::String: w.str(v.as_str()); break;
    case ValueTag::Boolean: w.u8(v.as_bool() ? 1 : 0); break;
    case ValueTag::DateTime: write_date_text(w, v.as_date()); break;
    case ValueTag::Point:
      w.f64(v.as_point().lat);
      w.f64(v.as_point().lon);
      break;
    case ValueTag::Null: break;
    case ValueTag::NodeRef: w.u32(v.as_node_ref()); break;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      w.i32(d.months);
      w.i32(d.days);
      w.i64(d.seconds);
      break;
    }
    case ValueTag::Node: write_node_value(w, v.as_node()); break;
    case ValueTag::Relationship: write_rel_value(w, v.as_rel()); break;
    case ValueTag::Path: {
      const PathValue& p = v.as_path();
      w.len(p.nodes.size());
      for (const auto& n : p.nodes) write_node_value(w, n);
      write_rel_list(w, p.rels);
      break;
    }
    case ValueTag::List: write_value_list(w, v.as_list().span()); break;
    case ValueTag::Map: write_prop_map(w, *v.as_map()); break;
    case ValueTag::Timestamp: write_timestamp_text(w, v.as_timestamp()); break;
  }
}

// ---- reading -----------------------------------------------------------------------------

Arc<PropMap> read_property_list(Reader& r, std::uint64_t count) {
  std::vector<PropEntry> entries;
  // The count comes from the payload and is not yet backed by data. A count of 1000 reserves room
  // for 64 entries, and the vector grows as the others are read.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kPropMapPreallocCap)));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Reader::str gives a view into the payload, so the name is copied to outlive it.
    std::string name(r.str());
    Value value = read_value(r);
    entries.push_back(PropEntry{std::move(name), std::move(value)});
  }
  if (entries.empty()) return PropMap::empty_shared();
  // Sorting input that is already in order costs one pass; repeated names keep the last.
  return PropMap::from_entries(std::move(entries));
}

NodeValue read_node_value(Reader& r) {
  NodeValue n;
  n.id = r.u32();
  n.labels = read_list<std::string>(r, [](Reader& rr) { return std::string(rr.str()); });
  std::uint64_t count = r.len();
  n.properties = read_property_list(r, count);
  return n;
}

RelValue read_rel_value(Reader& r) {
  RelValue rel;
  rel.id = r.u32();
  rel.start_id = r.u32();
  rel.end_id = r.u32();
  rel.rel_type = std::string(r.str());
  std::uint64_t count = r.len();
  rel.properties = read_property_list(r, count);
  return rel;
}

std::vector<Value> read_value_list(Reader& r) {
  return read_list<Value>(r, [](Reader& rr) { return read_value(rr); });
}

Value read_value(Reader& r) {
  // Uses the same limit as WriteDepth. The counter belongs to the reader and is stepped back on
  // every way out, exceptions included.
  Reader::DepthGuard depth(r, kMaxValueNesting);
  std::uint32_t index = r.variant();
  if (index > kLastVariant) bad_payload();
  switch (static_cast<ValueTag>(index)) {
    case ValueTag::UniqueId: return Value::unique_id(r.u32());
    case ValueTag::Int64: return Value::int64(r.i64());
    case ValueTag::Float64: return Value::float64(r.f64());
    case ValueTag::String: return Value::string(r.str());
    case ValueTag::Boolean: return Value::boolean(r.boolean());
    case ValueTag::DateTime: {
      auto d = parse_date_text(r.str());
      if (!d) bad_payload();
      return Value::date_time(*d);
    }
    case ValueTag::Point: {
      // Two statements fix the order, latitude first; as arguments of one call the reads could run
      // in either order.
      double lat = r.f64();
      double lon = r.f64();
      return Value::point(lat, lon);
    }
    case ValueTag::Null: return Value::null();
    case ValueTag::NodeRef: return Value::node_ref(r.u32());
    case ValueTag::Duration: {
      std::int32_t months = r.i32();
      std::int32_t days = r.i32();
      std::int64_t seconds = r.i64();
      return Value::duration(months, days, seconds);
    }
    case ValueTag::Node: return Value::node(read_node_value(r));
    case ValueTag::Relationship: return Value::relationship(read_rel_value(r));
    case ValueTag::Path: {
      PathValue p;
      p.nodes = read_list<NodeValue>(r, [](Reader& rr) { return read_node_value(rr); });
      p.rels = read_list<RelValue>(r, [](Reader& rr) { return read_rel_value(rr); });
      return Value::path(std::move(p));
    }
    case ValueTag::List: {
      std::uint64_t n = r.len();
      ValueList list;
      list.reserve(r.list_reserve(n, sizeof(Value)));
      for (std::uint64_t i = 0; i < n; ++i) list.push_back(read_value(r));
      return Value::list(std::move(list));
    }
    case ValueTag::Map: {
      std::uint64_t count = r.len();
      return Value::map(read_property_list(r, count));
    }
    case ValueTag::Timestamp: {
      auto t = parse_timestamp_text(r.str());
      if (!t) bad_payload();
      return Value::timestamp(*t);
    }
  }
  // Reached only when an index within the bound matches no case. bad_payload does not return, so
  // no value is needed here.
  bad_payload();
}

namespace {

// An unsigned varint of at most `max_bytes` bytes at the front of `b`, read as Reader::u32 and
// Reader::u64 read one (the last byte allowed at most `last_max`); 0 when it is not complete
// and well-formed there, which the caller leaves to the reader and its errors.
std::size_t take_varint(ByteView b, std::size_t max_bytes, std::uint8_t last_max,
                        std::uint64_t& v) noexcept {
  v = 0;
  const std::size_t n = std::min(b.size(), max_bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t byte = b[i];
    // The last byte allowed has room for only the top bits: the tenth byte of a 64-bit number
    // holds bit 63, so at most 0x01, and the fifth of a 32-bit number holds bits 28 to 31, so at
    // most 0x0F. The test also refuses a continuation bit there.
    if (i + 1 == max_bytes && byte > last_max) return 0;
    // Groups arrive lowest first. The bytes AC 02 give 0x2C plus 2 shifted left by 7, which is
    // 300, and the function returns 2.
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return i + 1;
  }
  // Reached when the bytes run out while the continuation bit is still set, or when there were
  // none.
  return 0;
}

}  // namespace

// Appends to out and reserves nothing for n, so memory grows only with values actually read. If a
// value is malformed the exception leaves the earlier ones in out.
void read_values_into(Reader& r, std::uint64_t n, std::vector<Value>& out) {
  constexpr auto kUniqueId = static_cast<std::uint8_t>(ValueTag::UniqueId);
  constexpr auto kInt64 = static_cast<std::uint8_t>(ValueTag::Int64);
  constexpr auto kNull = static_cast<std::uint8_t>(ValueTag::Null);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Looks ahead without moving the cursor. When no shortcut applies, read_value starts again at
    // the tag byte and raises its own error if the data is bad or has ended.
    const ByteView rest = r.unread();
    if (!rest.empty()) {
      const std::uint8_t tag = rest[0];
      std::uint64_t v = 0;
      if (tag == kInt64) {
        if (const std::size_t used = take_varint(rest.subspan(1), 10, 0x01, v)) {
          out.push_back(Value::int64(unzigzag64(v)));
          // The count from take_varint leaves out the tag, hence the added 1. An Int64 tag
          // followed by AC 02 is zigzag 300, so 150 is appended and the cursor moves 3 bytes.
          r.skip(1 + used);
          continue;
        }
      } else if (tag == kUniqueId) {
        if (const std::size_t used = take_varint(rest.subspan(1), 5, 0x0F, v)) {
          out.push_back(Value::unique_id(static_cast<std::uint32_t>(v)));
          r.skip(1 + used);
          continue;
        }
      } else if (tag == kNull) {
        // A default-constructed Value stands for null, which has no payload after its tag.
        out.emplace_back();
        r.skip(1);
        continue;
      }
    }
    out.push_back(read_value(r));
  }
}

// ---- whole payloads ----------------------------------------------------------------------

Bytes encode_value_list(std::span<const Value> values) {
  // A value nested too deeply makes write_value throw CompactError, which encode() turns into a
  // BinaryCodecError.
  return encode([&](Writer& w) { write_value_list(w, values); });
}

// Both limits are the caller's choice, and the payload must hold exactly one list, since decode()
// refuses bytes after it.
std::vector<Value> decode_value_list(ByteView bytes, std::uint64_t payload_limit,
                                     std::uint64_t allocation_size,
                                     std::uint64_t allocation_limit) {
  return decode(bytes, payload_limit, allocation_size, allocation_limit,
                [](Reader& r) { return read_value_list(r); });
}

}  // namespace tovlex::binary_codec
