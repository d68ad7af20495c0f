/*
 * Reads, writes and compacts the overflow cells of a column store: properties kept per row as
 * packed bytes instead of in a column. Offsets r and r + 1 bound the entry of row r, which is a
 * 16-bit cell count followed by cells of key, code and payload. Readers cut the entry out by its
 * offsets and walk it cell by cell, since a cell's start is known only from the one before it.
 * Saving goes through compact_for_save, which leaves out cells a column or the overlay stands
 * before, and then write_packed. Damaged bytes end a walk early instead of raising an error.
 */
#include "engine/graph/storage/overflow_store.h"

#include <cstring>
#include <limits>
#include <string>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/column_store.h"
#include "engine/formats/codec/value_binary.h"

namespace tovlex {
namespace {

using binary_codec::ByteView;
using binary_codec::Bytes;

// These numbers are the code bytes inside stored cells, so changing one would make existing data
// read as another kind. kOpaque is never written by append_cell nor decoded here, yet it can be
// stepped over by its length.
enum Code : std::uint8_t {
  kNull = 0,
  kInt64 = 1,
  kFloat64 = 2,
  kUniqueId = 3,
  kBool = 4,
  kDate = 5,
  kString = 6,
  kTimestamp = 7,
  kOpaque = 8,
  kList = 9,
  kMap = 10,
};

// An 8-byte key and a 1-byte code. A length-prefixed cell adds a 4-byte length, which gives the 13
// used in skip_cell.
constexpr std::size_t kCellHeader = 9;  // key and code
// The bound keeps a count of seconds small enough to be multiplied by 1000 within an int64.
constexpr std::int64_t kMaxTimestampSeconds = std::numeric_limits<std::int64_t>::max() / 1000;

// Cells are packed without padding, so a number may start at any address; memcpy reads it where a
// pointer cast would need alignment. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
void store(Bytes& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

// The payload size of a fixed code, or nothing for a length-prefixed one.
std::optional<std::size_t> fixed_payload(std::uint8_t code) noexcept {
  // Codes without a fixed size, unknown ones included, fall to the default and are taken as
  // length-prefixed by skip_cell.
  switch (code) {
    case kNull: return 0;
    case kInt64:
    case kFloat64:
    case kTimestamp: return 8;
    case kUniqueId:
    case kDate: return 4;
    case kBool: return 1;
    default: return std::nullopt;
  }
}

bool decodable(std::uint8_t code) noexcept { return code <= kMap && code != kOpaque; }

// The position just past the cell at `p` (whose header fits), or nothing when it runs past `end`.
std::optional<std::size_t> skip_cell(ByteView e, std::size_t p, std::size_t end) {
  // With the cell at 2, an int64 ends at 2 + 9 + 8 = 19 and a string of 5 bytes at 2 + 13 + 5 =
  // 20.
  std::uint8_t code = e[p + 8];
  if (auto f = fixed_payload(code)) {
    if (p + kCellHeader + *f > end) return std::nullopt;
    return p + kCellHeader + *f;
  }
  if (p + 13 > end) return std::nullopt;
  std::uint64_t n = load<std::uint32_t>(e.data() + p + kCellHeader);
  // Subtracting from `end`, after the check above has shown that 13 bytes fit, avoids a sum that a
  // huge stored length could overflow.
  if (n > end - p - 13) return std::nullopt;
  return p + 13 + static_cast<std::size_t>(n);
}

// Replaces each ill-formed sequence by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto err = binary_codec::first_utf8_error(s);
    if (!err) {
      out.append(s);
      break;
    }
    // The well-formed part before the error is kept as it is, so "a", a stray 0xFF byte and "b"
    // become "a", U+FFFD, "b".
    out.append(s.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (err->error_len == 0) break;  // the text ends inside a sequence
    s.remove_prefix(err->valid_up_to + err->error_len);
  }
  return out;
}

// The entry must hold at least two bytes; callers test that first.
std::uint16_t entry_count(ByteView e) noexcept { return load<std::uint16_t>(e.data()); }

ByteView views_of(const MmapOrVec<std::uint64_t>& offsets) {
  auto b = offsets.as_bytes();
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// Builds new overflow arrays without the cells `drop` names; rows keep their boundaries, an
// empty or malformed entry becomes empty, and a row whose cells all go keeps a zero count.
template <class Drop>
OverflowBytes compact_impl(const OverflowViews& views, Drop&& drop) {
  const ByteView offsets = views.first;
  const ByteView data = views.second;
  Bytes new_offsets;
  Bytes new_data;
  store<std::uint64_t>(new_offsets, 0);
  // N rows need N + 1 offsets, so fewer than two offsets mean no rows. Trailing bytes that do not
  // fill an offset are ignored.
  const std::uint64_t n_off = offsets.size() / 8;
  for (std::uint64_t r = 0; n_off >= 2 && r + 1 < n_off; ++r) {
    std::uint64_t s = load<std::uint64_t>(offsets.data() + 8 * r);
    std::uint64_t e = load<std::uint64_t>(offsets.data() + 8 * (r + 1));
    // Reversed offsets, or an end past the data, add no bytes, but the row still gets its closing
    // offset below, so later rows keep their numbers.
    if (e >= s && e <= data.size() && s != e) {
      // The count is not known until the cells have been tested, so two zero bytes hold its place.
      // An index is kept rather than a pointer because new_data may move as it grows.
      const std::size_t count_at = new_data.size();
      new_data.push_back(0);
      new_data.push_back(0);
      std::uint16_t kept = 0;
      if (e - s >= 2) {
        ByteView entry = data.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
        std::uint16_t count = entry_count(entry);
        std::size_t p = 2;
        for (std::uint16_t i = 0; i < count && p + kCellHeader <= entry.size(); ++i) {
          auto next = skip_cell(entry, p, entry.size());
          // The start of the next cell is unknown after a damaged one, so the rest of the entry is
          // dropped and the cells kept so far stay.
          if (!next) break;
          InternedKey key(load<std::uint64_t>(entry.data() + p));
          if (!drop(static_cast<std::uint32_t>(r), key)) {
            new_data.insert(new_data.end(), entry.begin() + static_cast<std::ptrdiff_t>(p),
                            entry.begin() + static_cast<std::ptrdiff_t>(*next));
            ++kept;
          }
          p = *next;
        }
      }
      std::memcpy(new_data.data() + count_at, &kept, 2);
    }
    // If row 0 holds one boolean cell (12 bytes with its count) and row 1 nothing, the offsets 0,
    // 12, 12 become 0, 2, 2 when that cell is dropped.
    store<std::uint64_t>(new_offsets, new_data.size());
  }
  return {std::move(new_offsets), std::move(new_data)};
}

// A record is the name with a 16-bit length, the tag "raw" with its own 16-bit length, then a
// 64-bit payload size and the payload. For a 17-byte name, 32 bytes stand before the payload.
void put_raw_record(Bytes& out, std::string_view name, ByteView payload) {
  store<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  store<std::uint16_t>(out, 3);
  out.insert(out.end(), {'r', 'a', 'w'});
  store<std::uint64_t>(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

bool put_length_prefixed(Bytes& cells, ByteView payload) {
  // The length field has 32 bits; a longer payload is refused before anything is written.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  store<std::uint32_t>(cells, static_cast<std::uint32_t>(payload.size()));
  cells.insert(cells.end(), payload.begin(), payload.end());
  return true;
}

}  // namespace

OverflowBytes OverflowStore::compact(const OverflowViews& views,
                                     const std::function<bool(std::uint32_t, InternedKey)>& drop) {
  return compact_impl(views, drop);
}

// ---- reading cells -------------------------------------------------------------------------

std::optional<Value> OverflowStore::decode_cell(ByteView e, std::size_t& pos, std::uint8_t code) {
  const std::size_t L = e.size();
  // `pos` comes in just past the code byte and, on success, is left just past the payload, which
  // decode_row needs to find the next cell. The test subtracts instead of adding so that a large
  // length cannot wrap.
  auto fits = [&](std::size_t n) { return pos <= L && n <= L - pos; };
  switch (code) {
    case kNull: return Value::null();
    case kInt64:
    case kFloat64:
    case kTimestamp: {
      if (!fits(8)) return std::nullopt;
      const std::uint8_t* p = e.data() + pos;
      pos += 8;
      if (code == kInt64) return Value::int64(load<std::int64_t>(p));
      if (code == kFloat64) return Value::float64(load<double>(p));
      // Seconds outside the range a timestamp can hold, or a date past the calendar, come only
      // from damaged data: they read as no value.
      std::int64_t s = load<std::int64_t>(p);
      if (s > kMaxTimestampSeconds || s < -kMaxTimestampSeconds) return std::nullopt;
      std::int64_t days = s / 86400;
      std::int64_t secs = s % 86400;
      // Division rounds toward zero, so a time before day 0 needs a borrow: -1 second gives day 0
      // and -1, corrected to day -1 and 86399.
      if (secs < 0) {
        secs += 86400;
        days -= 1;
      }
      auto d = Date::from_days(days);
      if (!d) return std::nullopt;
      return Value::timestamp(*d, static_cast<std::uint32_t>(secs), 0);
    }
    case kUniqueId:
    case kDate: {
      if (!fits(4)) return std::nullopt;
      const std::uint8_t* p = e.data() + pos;
      pos += 4;
      if (code == kUniqueId) return Value::unique_id(load<std::uint32_t>(p));
      auto d = Date::from_days(load<std::int32_t>(p));
      if (!d) return std::nullopt;
      return Value::date_time(*d);
    }
    case kBool: {
      if (!fits(1)) return std::nullopt;
      return Value::boolean(e[pos++] != 0);
    }
    case kString:
    case kList:
    case kMap: {
      if (!fits(4)) return std::nullopt;
      std::uint64_t n = load<std::uint32_t>(e.data() + pos);
      pos += 4;
      if (!fits(n)) return std::nullopt;
      ByteView payload = e.subspan(pos, static_cast<std::size_t>(n));
      pos += static_cast<std::size_t>(n);
      // Ill-formed text still reads as a string, with replacement characters, while a damaged list
      // or map reads as none.
      if (code == kString)
        return Value::string(lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
      try {
        binary_codec::Reader r(payload);
        Value out;
        if (code == kList) {
          out = Value::list(binary_codec::read_value_list(r));
        } else {
          std::uint64_t count = r.len();
          out = Value::map(binary_codec::read_property_list(r, count));
        }
        // Bytes left over after the list or map mean the length and the content disagree, so the
        // cell is refused.
        if (!r.at_end()) return std::nullopt;
        return out;
      } catch (const binary_codec::CompactError&) {
        return std::nullopt;
      }
    }
    default: return std::nullopt;
  }
}

std::optional<Value> OverflowStore::find_cell(ByteView e, InternedKey key) {
  // None stands for a missing key as well as for damage met on the way; a stored null comes back
  // as a Null value instead. If a key occurs twice, the first decodable cell answers.
  if (e.size() < 2) return std::nullopt;
  const std::uint16_t count = entry_count(e);
  std::size_t p = 2;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (p + kCellHeader > e.size()) return std::nullopt;
    const std::uint64_t k = load<std::uint64_t>(e.data() + p);
    const std::uint8_t code = e[p + 8];
    // A matching cell with a code that cannot be decoded does not end the search; it is stepped
    // over like a cell of another key.
    if (k == key.value && decodable(code)) {
      std::size_t at = p + kCellHeader;
      return decode_cell(e, at, code);
    }
    // Cells of other keys are skipped by size alone, so finding one property does not decode the
    // lists and maps before it.
    auto next = skip_cell(e, p, e.size());
    if (!next) return std::nullopt;
    p = *next;
  }
  return std::nullopt;
}

std::vector<KeyValue> OverflowStore::decode_row(ByteView e) {
  std::vector<KeyValue> out;
  if (e.size() <= 1) return out;
  const std::uint16_t count = entry_count(e);
  std::size_t p = 2;
  for (std::uint16_t i = 0; i < count && p + kCellHeader <= e.size(); ++i) {
    const InternedKey key(load<std::uint64_t>(e.data() + p));
    const std::uint8_t code = e[p + 8];
    // A cell of an opaque or unknown code is left out of the result, and the cells after it are
    // still read.
    if (!decodable(code)) {
      auto next = skip_cell(e, p, e.size());
      if (!next) break;
      p = *next;
      continue;
    }
    std::size_t at = p + kCellHeader;
    auto v = decode_cell(e, at, code);
    // After a failed decode `at` may stand inside the cell, so the walk stops and returns what it
    // has so far.
    if (!v) break;
    out.emplace_back(key, std::move(*v));
    p = at;
  }
  return out;
}

bool OverflowStore::row_has_node_ref(ByteView e) {
  if (e.size() < 2) return false;
  const std::uint16_t count = entry_count(e);
  std::size_t p = 2;
  for (std::uint16_t i = 0; i < count && p + kCellHeader <= e.size(); ++i) {
    const std::uint8_t code = e[p + 8];
    // No cell code holds a node reference directly, so one can sit only inside a list or a map;
    // the other cells are skipped undecoded.
    if (code == kList || code == kMap) {
      std::size_t at = p + kCellHeader;
      auto v = decode_cell(e, at, code);
      if (!v) return false;
      if (value_contains_node_ref(*v)) return true;
      p = at;
      continue;
    }
    auto next = skip_cell(e, p, e.size());
    if (!next) return false;
    p = *next;
  }
  return false;
}

// Searches to any depth through lists, maps and the properties of nodes, relationships and paths,
// stopping at the first reference. A node, relationship or path value does not itself count as
// one.
bool value_contains_node_ref(const Value& v) {
  auto in_map = [](const Arc<PropMap>& m) {
    // A null map pointer counts as a map without entries.
    if (!m) return false;
    for (const auto& entry : *m)
      if (value_contains_node_ref(entry.value)) return true;
    return false;
  };
  switch (v.tag()) {
    case ValueTag::NodeRef: return true;
    case ValueTag::List:
      for (const Value& x : v.as_list())
        if (value_contains_node_ref(x)) return true;
      return false;
    case ValueTag::Map: return in_map(v.as_map());
    case ValueTag::Node: return in_map(v.as_node().properties);
    case ValueTag::Relationship: return in_map(v.as_rel().properties);
    case ValueTag::Path:
      for (const auto& n : v.as_path().nodes)
        if (in_map(n.properties)) return true;
      for (const auto& r : v.as_path().rels)
        if (in_map(r.properties)) return true;
      return false;
    default: return false;
  }
}

// ---- the store's overflow ------------------------------------------------------------------

std::optional<Value> OverflowStore::get(const ColumnStore& store, std::uint32_t row,
                                        InternedKey key) {
  if (!store.has_overflow()) return std::nullopt;
  const auto& offsets = *store.overflow_offsets;
  // Row r needs offset r + 1. The sum is made in 64 bits so that the largest row number does not
  // wrap to 0; rows past the offsets have no overflow.
  if (std::uint64_t{row} + 1 >= offsets.len()) return std::nullopt;
  std::uint64_t s = offsets.get(row);
  std::uint64_t e = offsets.get(std::uint64_t{row} + 1);
  // Equal offsets are a row without cells; reversed ones, or an end past the data, are treated the
  // same way.
  if (s >= e || e > store.overflow_data->len()) return std::nullopt;
  return find_cell(store.overflow_data->range(s, e), key);
}

std::vector<KeyValue> OverflowStore::row_cells(const MmapOrVec<std::uint64_t>* offsets,
                                               const MmapBytes* data, std::uint32_t row) {
  // Either array may be absent, as row_keys passes the store's pointers on without a test.
  if (offsets == nullptr || data == nullptr) return {};
  if (std::uint64_t{row} + 1 >= offsets->len()) return {};
  std::uint64_t s = offsets->get(row);
  std::uint64_t e = offsets->get(std::uint64_t{row} + 1);
  if (s >= e || e > data->len()) return {};
  return decode_row(data->range(s, e));
}

std::optional<OverflowViews> ColumnStore::overflow_bytes() const {
  // A mapped part takes precedence: its regions are the answer even when it has none. The views
  // borrow the store's memory in both cases, so the store must outlive them.
  if (mapped) return mapped->overflow_regions();
  if (!has_overflow()) return std::nullopt;
  return OverflowViews(views_of(*overflow_offsets), overflow_data->as_slice());
}

bool ColumnStore::cell_is_shadowed(std::uint32_t row, InternedKey key) const {
  auto slot = key_map->slot_of(key);
  if (!slot) return false;
  // A column shadows an overflow cell only where it holds a value for this row; a null there lets
  // the cell show through. A slot may lie past the columns, and the overlay is still asked then.
  if (*slot < columns.size() && columns[*slot]->has_value_at(row)) return true;
  return overlay && overlay->contains(row, *slot);
}

std::vector<InternedKey> ColumnStore::row_keys(std::uint32_t row) const {
  std::vector<InternedKey> out;
  // Rows out of range and deleted rows have no keys.
  if (row >= row_count || is_tombstoned(row)) return out;
  const auto& keys = key_map->keys();
  // Keys and columns share their index, and the shorter of the two ends the walk.
  for (std::size_t s = 0; s < keys.size() && s < columns.size(); ++s)
    if (columns[s]->has_value_at(row)) out.push_back(keys[s]);
  std::vector<InternedKey> candidates;
  if (mapped) {
    candidates = mapped->row_keys(row);
  } else {
    for (auto& kv : OverflowStore::row_cells(overflow_offsets.get(), overflow_data.get(), row))
      candidates.push_back(kv.first);
  }
  // Without this test a key with both a column value and an older cell in the row would be listed
  // twice.
  for (InternedKey k : candidates)
    if (!cell_is_shadowed(row, k)) out.push_back(k);
  return out;
}

std::optional<OverflowBytes> OverflowStore::compact_for_save(const ColumnStore& store) {
  auto views = store.overflow_bytes();
  if (!views) return std::nullopt;
  // With no heap column and no overlay nothing can shadow a cell, so the bytes are copied
  // unchanged, without walking the entries.
  if (store.columns.empty() && !store.overlay)
    return OverflowBytes(Bytes(views->first.begin(), views->first.end()),
                         Bytes(views->second.begin(), views->second.end()));
  // row_keys already passes over a shadowed cell, so it is left out of the saved bytes.
  return compact_impl(*views, [&](std::uint32_t row, InternedKey key) {
    return store.cell_is_shadowed(row, key);
  });
}

void OverflowStore::write_packed(Bytes& out, const std::optional<OverflowBytes>& overflow) {
  // No overflow writes no records at all, not empty ones; otherwise the offsets come before the
  // data.
  if (!overflow) return;
  put_raw_record(out, "__overflow_offsets__", overflow->first);
  put_raw_record(out, "__overflow_data__", overflow->second);
}

// ---- writing entries -----------------------------------------------------------------------

bool OverflowStore::append_cell(Bytes& cells, InternedKey key, const Value& v) {
  // Remembers where the cell begins, because key, code and part of the payload may be written
  // before a value proves unfit.
  const std::size_t start = cells.size();
  store<std::uint64_t>(cells, key.value);
  auto code = [&](std::uint8_t c) { cells.push_back(c); };
  bool ok = true;
  switch (v.tag()) {
    case ValueTag::Null: code(kNull); break;
    case ValueTag::Int64: code(kInt64); store<std::int64_t>(cells, v.as_int64()); break;
    case ValueTag::Float64: code(kFloat64); store<double>(cells, v.as_float64()); break;
    case ValueTag::UniqueId: code(kUniqueId); store<std::uint32_t>(cells, v.as_unique_id()); break;
    case ValueTag::Boolean: code(kBool); cells.push_back(v.as_bool() ? 1 : 0); break;
    case ValueTag::DateTime: code(kDate); store<std::int32_t>(cells, v.as_date().days); break;
    case ValueTag::String: {
      code(kString);
      auto s = v.as_str();
      ok = put_length_prefixed(cells, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      break;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      // The cell keeps whole seconds only; a fraction (or a leap second) cannot be stored.
      if (t.nanos != 0 || t.seconds >= 86400) {
        ok = false;
        break;
      }
      code(kTimestamp);
      // Day 1 with 30 seconds is stored as 86430; decode_cell splits it again into day and second.
      store<std::int64_t>(cells, std::int64_t{t.date.days} * 86400 + t.seconds);
      break;
    }
    case ValueTag::List:
    case ValueTag::Map: {
      code(v.is_list() ? kList : kMap);
      try {
        Bytes payload;
        binary_codec::Writer w(payload);
        if (v.is_list())
          binary_codec::write_value_list(w, v.as_list().span());
        else
          binary_codec::write_prop_map(w, *v.as_map());
        ok = put_length_prefixed(cells, payload);
      } catch (const binary_codec::CompactError&) {
        ok = false;
      }
      break;
    }
    // Node references, nodes, relationships and paths have no cell code of their own, so they are
    // refused here.
    default: ok = false; break;
  }
  // A refused value leaves `cells` as it was, so the caller can go on using the buffer.
  if (!ok) cells.resize(start);
  return ok;
}

Bytes OverflowStore::encode_entry(std::span<const KeyValue> cells) {
  // The count field has 16 bits; a larger number would be cut and the cells past it lost to
  // readers.
  TOVLEX_CHECK(cells.size() <= 0xFFFF, "an overflow entry holds at most 65535 cells");
  Bytes out;
  // No cells give an entry of two zero bytes, which decode_row reads as an empty row. Keys are not
  // checked for repeats here.
  store<std::uint16_t>(out, static_cast<std::uint16_t>(cells.size()));
  for (const auto& [key, value] : cells)
    TOVLEX_CHECK(append_cell(out, key, value), "overflow cell for a value no cell code can hold");
  return out;
}

}  // namespace tovlex
