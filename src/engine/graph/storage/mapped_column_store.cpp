/*
 * Serves typed cell reads straight from the bytes of a column file, which is either mapped
 * read-only or held in a vector. The constructor checks the layout's regions and column references
 * against the file once, and the cell readers index into those regions relying on that. A property
 * read resolves the key to a column, tests the row's null byte, decodes the cell, and turns to the
 * row's overflow cells when the column gives no value. Ids and titles have regions of their own
 * and do not consult the overflow. String views returned from here point into the file's bytes, so
 * they last only as long as the file is held.
 */
#include "engine/graph/storage/mapped_column_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/graph/storage/overflow_store.h"
#include "engine/graph/storage/string_id_marks.h"
#include "engine/util/file_mappings.h"

namespace tovlex {
namespace {

using binary_codec::ByteView;

// The copy through memcpy is needed because a region may start at any byte offset, and reading
// through a cast pointer would require alignment.
template <class T>
T load_raw(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Bytes per cell for each type code, as read_fixed decodes them. The string code 5 has no fixed
// width and gives none, as an unknown code does.
std::optional<std::uint64_t> fixed_width(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
    case 1: return 8;
    case 2: return 4;
    case 3: return 1;
    case 4: return 4;
    default: return std::nullopt;
  }
}

[[noreturn]] void corrupt(std::string_view what) {
  throw EngineError::file_io(fmt::format("column file layout is corrupt: {}", what),
                             IoKind::InvalidData);
}

}  // namespace

// ---- ColumnFile ----------------------------------------------------------------------------

Arc<ColumnFile> ColumnFile::open(const std::string& path) {
  mmap_detail::check_path(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io("opening", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error number is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    throw EngineError::io("reading", path, err);
  }
  auto file = make_arc<ColumnFile>();
  ColumnFile& f = *file.get_mut();
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes an object of size 0 without a mapping.
  if (f.size_ > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(f.size_), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      throw EngineError::io("memory-mapping", path, err);
    }
    f.map_ = p;
    f.data_ = static_cast<const std::uint8_t*>(p);
  }
  ::close(fd);
  // A mapping outlives its descriptor, so the descriptor is already closed here and the destructor
  // only has to unmap.
  return file;
}

Arc<ColumnFile> ColumnFile::from_bytes(std::vector<std::uint8_t> bytes) {
  auto file = make_arc<ColumnFile>();
  ColumnFile& f = *file.get_mut();
  // The bytes are moved in before their address is taken, so that data_ points into the vector
  // this object owns.
  f.owned_ = std::move(bytes);
  f.data_ = f.owned_.data();
  f.size_ = f.owned_.size();
  return file;
}

// Only open() sets map_, so a file built from bytes is released by its vector. size_ must still be
// the length that was mapped.
ColumnFile::~ColumnFile() {
  if (map_ != nullptr) unmap_file_mapping(map_, static_cast<std::size_t>(size_));
}

// ---- opening -------------------------------------------------------------------------------

MappedColumnStore::MappedColumnStore(Arc<ColumnFile> file, MappedColumnLayout layout)
    : file_(std::move(file)), layout_(std::move(layout)) {
  TOVLEX_CHECK(file_, "a mapped column store needs a file");
  const std::uint64_t fsize = file_->size();
  const std::uint64_t n = layout_.row_count;
  auto inside = [&](const RegionMeta& r, std::string_view what) {
    // Comparing with the space left, instead of adding offset and length, keeps huge values from
    // wrapping round. In a 100-byte file, offset 90 with length 20 fails because 20 exceeds the
    // remaining 10. The first test keeps the subtraction from going below zero.
    if (r.offset > fsize || r.len > fsize - r.offset)
      corrupt(fmt::format("{} region [{}, +{}) lies outside the {}-byte file", what, r.offset,
                          r.len, fsize));
  };
  auto at_least = [&](const RegionMeta& r, std::uint64_t bytes, std::string_view what) {
    if (r.len < bytes)
      corrupt(fmt::format("{} region holds {} bytes; {} rows need {}", what, r.len, n, bytes));
  };
  auto check_fixed = [&](const MappedFixedColumn& c, std::string_view what) {
    inside(c.data, what);
    inside(c.nulls, what);
    // An empty null region means the column has no values: present() is false for all its rows, so
    // the data is never read and its size does not matter.
    if (c.nulls.len == 0) return;
    at_least(c.nulls, n, what);
    if (!c.type_code) return;
    // The string code is caught at read time, where it names the reference kind to use.
    if (*c.type_code == 5) return;
    auto w = fixed_width(*c.type_code);
    if (!w) corrupt(fmt::format("{} has unknown type code {}", what, *c.type_code));
    // For example, 1000 rows of code 2 need 4000 bytes of data. This is what lets read_fixed
    // compute a cell's address without a bounds test.
    at_least(c.data, n * *w, what);
  };
  auto check_str = [&](const MappedStrColumn& c, std::string_view what) {
    inside(c.data, what);
    inside(c.offsets, what);
    inside(c.nulls, what);
    if (c.nulls.len == 0) return;
    at_least(c.nulls, n, what);
    // One 8-byte end offset per row. Only the room for the offsets is checked here; their values
    // are checked by read_str as each cell is read.
    at_least(c.offsets, n * 8, what);
  };
  for (const auto& c : layout_.fixed_cols) check_fixed(c, "fixed column");
  for (const auto& c : layout_.str_cols) check_str(c, "string column");
  if (layout_.id_is_string) check_str(layout_.id_str, "id column");
  else check_fixed(layout_.id_fixed, "id column");
  // A fixed title may only have code 0 or 2. Both decode for any bytes, which is why get_title_str
  // can go by the null byte alone.
  if (layout_.title_is_fixed) {
    if (!layout_.title_fixed.type_code || (*layout_.title_fixed.type_code != 0 &&
                                           *layout_.title_fixed.type_code != 2))
      corrupt("the title column is neither int64 nor uniqueid");
    check_fixed(layout_.title_fixed, "title column");
  } else {
    check_str(layout_.title, "title column");
  }
  // Only the bounds are checked for the overflow regions. Whether the offsets suffice for the row
  // count is tested by overflow_cells, which treats a short region as no overflow.
  inside(layout_.overflow_offsets, "overflow offsets");
  inside(layout_.overflow_data, "overflow data");
  index_.reserve(layout_.col_map.size());
  for (std::uint32_t i = 0; i < layout_.col_map.size(); ++i) {
    const auto& [key, ref] = layout_.col_map[i];
    std::size_t limit = ref.kind == ColRef::Kind::Fixed ? layout_.fixed_cols.size()
                                                        : layout_.str_cols.size();
    // After this check the readers index fixed_cols and str_cols by a reference without testing it
    // again.
    if (ref.index >= limit) corrupt(fmt::format("column reference {} is out of range", ref.index));
    index_.emplace(key, i);  // a repeated key keeps its first entry
  }
}

// ---- cells ---------------------------------------------------------------------------------

ByteView MappedColumnStore::region(const RegionMeta& r) const noexcept {
  // Makes no check of its own, so it may only be given regions the constructor has passed.
  return file_->bytes().subspan(static_cast<std::size_t>(r.offset),
                                static_cast<std::size_t>(r.len));
}

// One byte per row, where 0 marks a present value and anything else an absent one. The length and
// row tests must come first, since they keep the byte read inside the region.
bool MappedColumnStore::present(const RegionMeta& nulls, std::uint32_t row) const noexcept {
  return nulls.len != 0 && row < layout_.row_count && region(nulls)[row] == 0;
}

// The caller must have seen present() return true for the row, which also implies that the type
// code and data size were checked at opening. Row 3 of a 4-byte column is read at byte 12.
std::optional<Value> MappedColumnStore::read_fixed(const MappedFixedColumn& c,
                                                   std::uint32_t row) const {
  TOVLEX_CHECK(c.type_code && *c.type_code != 5, "string columns use ColRef::Str");
  const std::uint64_t w = *fixed_width(*c.type_code);
  const std::uint8_t* p = region(c.data).data() + w * row;
  switch (*c.type_code) {
    case 0: return Value::int64(load_raw<std::int64_t>(p));
    case 1: return Value::float64(load_raw<double>(p));
    case 2: return Value::unique_id(load_raw<std::uint32_t>(p));
    case 3: return Value::boolean(*p != 0);
    default: {
      // A day number past the calendar can only come from a damaged file: no value.
      auto d = Date::from_days(load_raw<std::int32_t>(p));
      if (!d) return std::nullopt;
      return Value::date_time(*d);
    }
  }
}

// Offsets hold where each string ends, and a string starts where the previous row's ends. With
// offsets 3, 3, 8, row 0 is bytes 0 to 3, row 1 is empty and row 2 is bytes 3 to 8. Row 0 has no
// predecessor and starts at 0.
std::string_view MappedColumnStore::read_str(const MappedStrColumn& c, std::uint32_t row) const {
  const ByteView offsets = region(c.offsets);
  const std::uint64_t end = load_raw<std::uint64_t>(offsets.data() + 8 * std::uint64_t{row});
  const std::uint64_t start =
      row == 0 ? 0 : load_raw<std::uint64_t>(offsets.data() + 8 * (std::uint64_t{row} - 1));
  // The offsets come from the file, so they are tested before a view is built from them. A
  // reversed pair would otherwise make the length wrap to a huge number.
  TOVLEX_CHECK(start <= end && end <= c.data.len,
               "mapped string offsets lie outside their data region");
  const ByteView data = region(c.data);
  return {reinterpret_cast<const char*>(data.data()) + start,
          static_cast<std::size_t>(end - start)};
}

const ColRef* MappedColumnStore::find(InternedKey key) const {
  // A type has a handful of columns: a scan of their keys beats hashing into the index (the
  // first of a repeated key wins, as in the index).
  if (layout_.col_map.size() <= kScannedKeys) {
    for (const auto& [k, ref] : layout_.col_map)
      if (k == key) return &ref;
    return nullptr;
  }
  // The index holds positions in col_map, not references, so both ways of searching return a
  // pointer into the layout.
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &layout_.col_map[it->second].second;
}

std::optional<ByteView> MappedColumnStore::overflow_cells(std::uint32_t row) const {
  if (row >= layout_.row_count || !layout_.has_overflow) return std::nullopt;
  const std::uint64_t n = layout_.row_count;
  // Unlike string columns, the overflow stores a start for row 0 as well, so n rows take n + 1
  // offsets: 3 rows need 32 bytes. Row r spans from offset r to offset r + 1.
  if (layout_.overflow_offsets.len < (n + 1) * 8) return std::nullopt;
  const ByteView offsets = region(layout_.overflow_offsets);
  const std::uint64_t s = load_raw<std::uint64_t>(offsets.data() + 8 * std::uint64_t{row});
  const std::uint64_t e = load_raw<std::uint64_t>(offsets.data() + 8 * (std::uint64_t{row} + 1));
  // An equal pair is a row without overflow cells. A reversed or out-of-range pair is treated the
  // same way, so the row reads as having none instead of failing.
  if (s >= e || e > layout_.overflow_data.len) return std::nullopt;
  return region(layout_.overflow_data)
      .subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
}

std::optional<Value> MappedColumnStore::get(std::uint32_t row, InternedKey key) const {
  if (row >= layout_.row_count) return std::nullopt;
  return get_at(row, find(key), key);
}

// The reference must be the one find() gives for this key, or null when the key has no column, in
// which case only the overflow is searched. The key is still needed because overflow cells are
// looked up by it.
std::optional<Value> MappedColumnStore::get_at(std::uint32_t row, const ColRef* ref,
                                               InternedKey key) const {
  if (row >= layout_.row_count) return std::nullopt;
  if (ref != nullptr) {
    if (ref->kind == ColRef::Kind::Str) {
      const auto& c = layout_.str_cols[ref->index];
      if (present(c.nulls, row)) return Value::string(read_str(c, row));
    } else {
      // A day number past the calendar reads like a null cell.
      const auto& c = layout_.fixed_cols[ref->index];
      if (present(c.nulls, row))
        if (auto v = read_fixed(c, row)) return v;
    }
  }
  // Reached for a key without a column and also for a null cell in a column, so a value kept in
  // the overflow is still found.
  auto cells = overflow_cells(row);
  if (!cells) return std::nullopt;
  return OverflowStore::find_cell(*cells, key);
}

// Follows the same order as get_at, but tells a missing value from one that is not a string, and
// lends column strings without copying them.
StrCell MappedColumnStore::get_str(std::uint32_t row, InternedKey key) const {
  if (row >= layout_.row_count) return StrCell::null();
  if (const ColRef* ref = find(key)) {
    if (ref->kind == ColRef::Kind::Str) {
      const auto& c = layout_.str_cols[ref->index];
      if (present(c.nulls, row)) return StrCell::borrowed(read_str(c, row));
    } else {
      const auto& c = layout_.fixed_cols[ref->index];
      // The cell is decoded only to learn whether it has a value. A date that does not decode
      // falls through to the overflow, just as in get_at.
      if (present(c.nulls, row) && read_fixed(c, row)) return StrCell::not_string();
    }
  }
  auto cells = overflow_cells(row);
  if (!cells) return StrCell::null();
  auto v = OverflowStore::find_cell(*cells, key);
  if (!v) return StrCell::null();
  // The decoded value is local to this call, so its text has to be copied out; a borrowed view
  // would dangle.
  if (v->is_string()) return StrCell::owned(std::string(v->as_str()));
  return StrCell::not_string();
}

std::optional<Value> MappedColumnStore::get_id(std::uint32_t row) const {
  // The row test cannot be left to present(), because the marker branch below reads the null byte
  // directly.
  if (row >= layout_.row_count) return std::nullopt;
  if (layout_.id_is_string) {
    if (present(layout_.id_str.nulls, row)) return Value::string(read_str(layout_.id_str, row));
    const RegionMeta& nulls = layout_.id_str.nulls;
    // A string id column can also hold numeric ids, marked by a special null byte with the number
    // written as decimal text. The text 42 gives unique id 42, while 42x, an empty text or a
    // number beyond 32 bits gives no id.
    if (nulls.len != 0 && region(nulls)[row] == kUniqueIdInStringIds) {
      const std::string_view digits = read_str(layout_.id_str, row);
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
        return Value::unique_id(n);
    }
    return std::nullopt;
  }
  // The type code is tested first because read_fixed fails its check when there is none.
  if (layout_.id_fixed.type_code && present(layout_.id_fixed.nulls, row))
    return read_fixed(layout_.id_fixed, row);
  return std::nullopt;
}

StrCell MappedColumnStore::get_id_str(std::uint32_t row) const {
  if (row >= layout_.row_count) return StrCell::null();
  if (layout_.id_is_string) {
    if (present(layout_.id_str.nulls, row)) return StrCell::borrowed(read_str(layout_.id_str, row));
    // A marked numeric id is not present() as a string, so get_id decides whether the row has a
    // usable number or no id.
    return get_id(row) ? StrCell::not_string() : StrCell::null();
  }
  if (layout_.id_fixed.type_code && present(layout_.id_fixed.nulls, row) &&
      read_fixed(layout_.id_fixed, row))
    return StrCell::not_string();
  return StrCell::null();
}

// No row test is needed here, since present() is false for a row past the end.
std::optional<Value> MappedColumnStore::get_title(std::uint32_t row) const {
  if (layout_.title_is_fixed) {
    if (!present(layout_.title_fixed.nulls, row)) return std::nullopt;
    return read_fixed(layout_.title_fixed, row);
  }
  if (!present(layout_.title.nulls, row)) return std::nullopt;
  return Value::string(read_str(layout_.title, row));
}

StrCell MappedColumnStore::get_title_str(std::uint32_t row) const {
  if (layout_.title_is_fixed)
    return present(layout_.title_fixed.nulls, row) ? StrCell::not_string() : StrCell::null();
  if (!present(layout_.title.nulls, row)) return StrCell::null();
  return StrCell::borrowed(read_str(layout_.title, row));
}

// Lists column values in layout order, then the overflow cells. Null cells and dates that do not
// decode are left out.
std::vector<KeyValue> MappedColumnStore::row_properties(std::uint32_t row) const {
  std::vector<KeyValue> out;
  if (row >= layout_.row_count) return out;
  for (const auto& [key, ref] : layout_.col_map) {
    if (ref.kind == ColRef::Kind::Str) {
      const auto& c = layout_.str_cols[ref.index];
      if (present(c.nulls, row)) out.emplace_back(key, Value::string(read_str(c, row)));
    } else {
      const auto& c = layout_.fixed_cols[ref.index];
      if (present(c.nulls, row))
        if (auto v = read_fixed(c, row)) out.emplace_back(key, std::move(*v));
    }
  }
  if (auto cells = overflow_cells(row))
    for (auto& kv : OverflowStore::decode_row(*cells)) out.push_back(std::move(kv));
  return out;
}

std::vector<InternedKey> MappedColumnStore::row_keys(std::uint32_t row) const {
  std::vector<InternedKey> out;
  if (row >= layout_.row_count) return out;
  for (const auto& [key, ref] : layout_.col_map) {
    const RegionMeta& nulls = ref.kind == ColRef::Kind::Str ? layout_.str_cols[ref.index].nulls
                                                            : layout_.fixed_cols[ref.index].nulls;
    if (!present(nulls, row)) continue;
    // The cell is decoded even though only the key is wanted, so that the keys listed match those
    // row_properties returns.
    if (ref.kind == ColRef::Kind::Fixed && !read_fixed(layout_.fixed_cols[ref.index], row))
      continue;
    out.push_back(key);
  }
  if (auto cells = overflow_cells(row))
    for (auto& kv : OverflowStore::decode_row(*cells)) out.push_back(kv.first);
  return out;
}

// Covers the layout's columns only. Keys that occur just in overflow cells are not included.
std::vector<InternedKey> MappedColumnStore::column_keys() const {
  std::vector<InternedKey> out;
  out.reserve(layout_.col_map.size());
  for (const auto& [key, ref] : layout_.col_map) out.push_back(key);
  return out;
}

// Hands out both regions whole, as views into the file, for a reader that walks the rows itself.
// Such a reader must do its own checks of the offsets, as overflow_cells does per row.
std::optional<std::pair<ByteView, ByteView>> MappedColumnStore::overflow_regions() const {
  if (!layout_.has_overflow || layout_.overflow_offsets.len == 0) return std::nullopt;
  return std::pair(region(layout_.overflow_offsets), region(layout_.overflow_data));
}

}  // namespace tovlex
