// The packed section of a column store: its saved form, one record per column.
//
//   u32 record count R (a reader refuses more than 1,000,000), then R records:
//   u16 name length, name, u16 encoding length, encoding, u64 payload length, payload
//
// Record names: "__id__" and "__title__" (the id and title columns, any column encoding),
// "__overflow_offsets__" and "__overflow_data__" (the overflow arrays, encoding "raw"), and
// every other name a property column whose key is the name's InternedKey. The section carries
// neither the row count nor the key layout: the embedding format supplies both. Bytes after the
// last record are ignored.
#include <cstring>
#include <exception>
#include <optional>
#include <vector>
#include "engine/formats/codec/le_reader.h"
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/mended_text_log.h"
#include "engine/formats/codec/compact.h"
#include "engine/util/parallel.h"

namespace tovlex {
namespace {

using binary_codec::ByteView;
using binary_codec::Bytes;

constexpr std::uint32_t kMaxSectionRecords = 1000000;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the column as exactly `rows` rows: a shorter one gets null rows added to a heap copy.
void write_sized(Bytes& out, std::string_view name, const TypedColumn& c, std::uint32_t rows,
                 bool allow_delta) {
  if (c.len() == rows) {
    packed_codec::write_column(out, name, c, allow_delta);
    return;
  }
  TypedColumn copy = c.to_heap();
  while (copy.len() < rows) copy.push_null();
  // Longer only in the middle of an append (an id pushed before its row): the extra cell has no
  // row yet, and a reader would refuse the whole section for it.
  copy.truncate(rows);
  packed_codec::write_column(out, name, copy, allow_delta);
}

class SectionReader : public LeReader {
 public:
  using LeReader::LeReader;

  std::string_view text(std::string_view what) {
    ByteView b = take(u16());
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    if (auto err = binary_codec::first_utf8_error(s))
      throw EngineError::file_io(
          fmt::format("{}: {}", what, binary_codec::describe_utf8_error(*err)),
          IoKind::InvalidData);
    return s;
  }
};

bool typed_record(std::string_view name) {
  return name != "__overflow_offsets__" && name != "__overflow_data__";
}

// Builds the store from the decoded records: faults are raised in record order, a payload's
// before a later record's framing, as a record-by-record read would meet them.
ColumnStore assemble_section(const Arc<ColumnKeyMap>& layout, const ColumnKindMap& kinds,
                             const StringInterner& interner, ColumnStore::DecodedSection decoded) {
  ColumnStore store = ColumnStore::register_columns(layout, kinds, interner);
  store.row_count = decoded.rows;
  store.tombstones.assign(decoded.rows, 0);
  if (decoded.section_fault) std::rethrow_exception(decoded.section_fault);
  // New keys go into a private copy: the caller's layout is shared and read only.
  std::optional<ColumnKeyMap> own_layout;
  for (ColumnStore::DecodedRecord& r : decoded.records) {
    if (r.fault) std::rethrow_exception(r.fault);
    if (r.name == "__id__") {
      store.id_column = make_arc<TypedColumn>(std::move(*r.column));
    } else if (r.name == "__title__") {
      store.title_column = make_arc<TypedColumn>(std::move(*r.column));
    } else if (r.name == "__overflow_offsets__") {
      store.overflow_offsets = std::move(r.overflow_offsets);
    } else if (r.name == "__overflow_data__") {
      store.overflow_data = std::move(r.overflow_data);
    } else {
      const InternedKey key = InternedKey::from_name(r.name);
      auto column = make_arc<TypedColumn>(std::move(*r.column));
      const ColumnKeyMap& current = own_layout ? *own_layout : *layout;
      std::optional<std::uint16_t> slot = current.slot_of(key);
      if (!slot) {
        if (!own_layout) own_layout = *layout;
        slot = column_store::key_slot(*own_layout, key);
      }
      if (*slot < store.columns.size()) {
        store.columns[*slot] = std::move(column);
      } else if (*slot == store.columns.size()) {
        store.columns.push_back(std::move(column));
      }
    }
  }
  if (decoded.header_fault) std::rethrow_exception(decoded.header_fault);
  if (own_layout) store.key_map = make_arc<ColumnKeyMap>(std::move(*own_layout));
  return store;
}

// Wraps a failure of reading a section that is not about its data as invalid data.
template <class F>
ColumnStore refusing_as_invalid_store(F&& read) {
  try {
    return read();
  } catch (const EngineError& e) {
    if (e.io_kind() == IoKind::InvalidData || e.io_kind() == IoKind::OutOfMemory) throw;
    const std::string& text = e.kind() == ErrorKind::FileIo ? e.message() : e.display();
    throw EngineError::file_io(fmt::format("invalid packed column store: {}", text),
                               IoKind::InvalidData);
  }
}

}  // namespace

ColumnStore::DecodedSection ColumnStore::decode_packed_section(
    ByteView section, std::uint32_t rows, const packed_codec::SpillDir& spill_dir) noexcept {
  DecodedSection out;
  out.rows = rows;
  try {
    SectionReader in(section);
    const std::uint32_t count = in.u32();
    if (count > kMaxSectionRecords)
      throw EngineError::file_io("packed column store declares too many columns",
                                 IoKind::InvalidData);
    // The records' headers first; a damaged header ends the list, and its error is raised
    // after those of the records before it.
    struct Header {
      std::string_view name;
      std::string_view encoding;
      ByteView payload;
    };
    std::vector<Header> headers;
    try {
      for (std::uint32_t i = 0; i < count; ++i) {
        Header r;
        r.name = in.text("invalid column name");
        r.encoding = in.text("invalid type tag");
        const std::uint64_t at = in.pos();
        const std::uint64_t len = in.u64();
        if (len > std::numeric_limits<std::uint64_t>::max() - at - 8)
          throw EngineError::file_io("packed column offset overflow", IoKind::InvalidData);
        if (at + 8 + len > section.size())
          throw EngineError::file_io(fmt::format("packed column '{}' is truncated", r.name),
                                     IoKind::InvalidData);
        r.payload = in.take(len);
        headers.push_back(r);
      }
    } catch (...) {
      out.header_fault = std::current_exception();
    }
    out.records.resize(headers.size());
    const auto decode = [&](std::size_t i) {
      const Header& h = headers[i];
      DecodedRecord& r = out.records[i];
      try {
        if (h.name == "__overflow_offsets__") {
          r.overflow_offsets = make_arc<MmapOrVec<std::uint64_t>>(
              packed_codec::load_u64_part(h.payload, h.payload.size() / 8, spill_dir, h.name));
        } else if (h.name == "__overflow_data__") {
          r.overflow_data =
              make_arc<MmapBytes>(packed_codec::spill_column(h.payload, spill_dir, "dat"));
        } else {
          r.column.emplace(packed_codec::read_column(h.encoding, h.payload, rows, spill_dir, h.name));
        }
      } catch (...) {
        r.fault = std::current_exception();
      }
    };
    for (std::size_t i = 0; i < headers.size(); ++i) out.records[i].name = headers[i].name;
    // Typed columns are decoded side by side on the pool. Spilled parts go to files of their
    // own (numbered from one process-wide counter, the directory made by whichever comes first),
    // and each record keeps its own fault, so the order of the errors is the one of the records.
    std::vector<bool> done(headers.size(), false);
    if (headers.size() > 1) {
      // Texts a worker mends are noted in the log of the thread that asked for the section.
      MendedTextLog* log = MendedTextLog::current();
      const std::string log_type = MendedTextLog::current_type();
      parallel::for_each_chunk(headers.size(), 1, [&](const parallel::Chunk& c) {
        MendedTextLog::Scope scope(log, log_type);
        for (std::size_t i = c.begin; i < c.end; ++i)
          if (typed_record(headers[i].name)) decode(i);
      });
      for (std::size_t i = 0; i < headers.size(); ++i) done[i] = typed_record(headers[i].name);
    }
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (!done[i]) decode(i);
  } catch (...) {
    out.records.clear();
    out.section_fault = std::current_exception();
  }
  return out;
}

ColumnStore ColumnStore::read_packed_section(const Arc<ColumnKeyMap>& layout,
                                             const ColumnKindMap& kinds,
                                             const StringInterner& interner, ByteView section,
                                             std::uint32_t rows,
                                             const packed_codec::SpillDir& spill_dir) {
  return refusing_as_invalid_store([&] {
    return assemble_section(layout, kinds, interner,
                            decode_packed_section(section, rows, spill_dir));
  });
}

ColumnStore ColumnStore::read_packed_section(const Arc<ColumnKeyMap>& layout,
                                             const ColumnKindMap& kinds,
                                             const StringInterner& interner,
                                             DecodedSection decoded) {
  return refusing_as_invalid_store(
      [&] { return assemble_section(layout, kinds, interner, std::move(decoded)); });
}

Bytes ColumnStore::to_packed_section(const StringInterner& interner, bool allow_delta) const {
  Bytes out;
  if (!mapped) {
    std::optional<OverflowBytes> overflow = OverflowStore::compact_for_save(*this);
    const std::size_t records = columns.size() + (id_column ? 1 : 0) + (title_column ? 1 : 0) +
                                (overflow ? 2 : 0);
    put_u32(out, static_cast<std::uint32_t>(records));
    const auto& keys = key_map->keys();
    TOVLEX_CHECK(keys.size() == columns.size(), "every key of a heap store must have a column");
    for (std::size_t s = 0; s < keys.size(); ++s)
      write_sized(out, interner.resolve(keys[s]), *columns[s], row_count, allow_delta);
    if (id_column) write_sized(out, "__id__", *id_column, row_count, allow_delta);
    if (title_column) write_sized(out, "__title__", *title_column, row_count, allow_delta);
    OverflowStore::write_packed(out, overflow);
    return out;
  }

  // Over a mapped part every column is materialised cell by cell (heap column, overlay, mapped
  // part), so the section needs no overlay and no mapped file to be read back.
  std::vector<InternedKey> keys = mapped->column_keys();
  {
    absl::flat_hash_set<InternedKey, InternedKeyHash> listed(keys.begin(), keys.end());
    std::vector<InternedKey> unique;
    absl::flat_hash_set<InternedKey, InternedKeyHash> once;
    for (InternedKey k : keys)
      if (once.insert(k).second) unique.push_back(k);
    keys = std::move(unique);
    for (InternedKey k : key_map->keys())
      if (listed.insert(k).second) keys.push_back(k);
  }
  std::vector<std::vector<Value>> values(keys.size());
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> column_of;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    column_of.emplace(keys[i], i);
    values[i].reserve(row_count);
    for (std::uint32_t r = 0; r < row_count; ++r) values[i].push_back(get(r, keys[i]).to_value());
  }
  std::vector<Value> ids;
  std::vector<Value> titles;
  ids.reserve(row_count);
  titles.reserve(row_count);
  for (std::uint32_t r = 0; r < row_count; ++r) {
    // Rows appended after loading have their id only in the heap id column.
    std::optional<Value> id = mapped->get_id(r);
    if (!id && id_column) id = id_column->get(r);
    ids.push_back(id ? std::move(*id) : Value::null());
    std::optional<Value> title = title_at(r);
    titles.push_back(title ? std::move(*title) : Value::null());
  }
  std::optional<OverflowBytes> overflow;
  if (auto views = overflow_bytes()) {
    overflow = OverflowStore::compact(*views, [&](std::uint32_t row, InternedKey key) {
      auto it = column_of.find(key);
      if (it != column_of.end() && row < row_count && !values[it->second][row].is_null())
        return true;
      return overlay_has_cell(*key_map, overlay, row, key);
    });
  }
  put_u32(out, static_cast<std::uint32_t>(keys.size() + 2 + (overflow ? 2 : 0)));
  for (std::size_t i = 0; i < keys.size(); ++i)
    packed_codec::write_column(out, interner.resolve(keys[i]),
                               TypedColumn::mixed(std::move(values[i])), false);
  packed_codec::write_column(out, "__id__", TypedColumn::mixed(std::move(ids)), false);
  packed_codec::write_column(out, "__title__", TypedColumn::mixed(std::move(titles)), false);
  OverflowStore::write_packed(out, overflow);
  return out;
}

}  // namespace tovlex
