#include "engine/io/file/disk/unified_columns.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/io/file/disk/mended_columns.h"
#include "engine/io/file/disk/metadata_sidecars.h"
#include "engine/formats/sections/section_codecs.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/huge_pages.h"
#include "engine/util/utf8.h"
#include "engine/util/zstd_frame.h"

namespace tovlex::unified_columns {

namespace {

namespace fs = std::filesystem;
using binary_codec::Bytes;

std::string uc_join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

bool uc_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void uc_put(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t uc_get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// The three regions of a string column of exactly `rows` rows: text, end offsets, null bytes.
struct UcStrings {
  Bytes data, offsets, nulls;
};

UcStrings uc_string_bytes(const StringColumnData& c, std::uint32_t rows) {
  UcStrings out;
  const std::uint64_t n = c.nulls.len();
  const std::uint64_t heap = c.data.len();
  // Offsets hold one entry per row plus a leading 0, or one END offset per row.
  const bool leading_zero = c.offsets.len() > n;
  out.offsets.reserve(8ull * rows);
  out.nulls.reserve(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const bool null = r >= n || c.nulls.get(r) != 0;
    out.nulls.push_back(null ? 1 : 0);
    if (!null) {
      if (auto edit = c.edits.find(r); edit != c.edits.end()) {
        out.data.insert(out.data.end(), edit->second.begin(), edit->second.end());
      } else {
        std::uint64_t start = 0, end = 0;
        bool known = false;
        if (leading_zero && r + 1 < c.offsets.len()) {
          start = c.offsets.get(r);
          end = c.offsets.get(r + 1);
          known = true;
        } else if (!leading_zero && r < c.offsets.len()) {
          start = r == 0 ? 0 : c.offsets.get(r - 1);
          end = c.offsets.get(r);
          known = true;
        }
        if (known && start <= end && end <= heap) {
          const std::span<const std::uint8_t> text = c.data.range(start, end);
          out.data.insert(out.data.end(), text.begin(), text.end());
        }
      }
    }
    uc_put(out.offsets, out.data.size(), 8);
  }
  return out;
}

// Element bytes and null bytes of a fixed column of exactly `rows` rows.
template <class T>
std::pair<Bytes, Bytes> uc_fixed_bytes(const FixedColumnData<T>& c, std::uint32_t rows) {
  Bytes data, nulls;
  data.reserve(sizeof(T) * rows);
  nulls.reserve(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const bool null = r >= c.data.len() || r >= c.nulls.len() || c.nulls.get(r) != 0;
    T v{};
    if (!null) v = c.data.get(r);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    uc_put(data, bits, static_cast<int>(sizeof(T)));
    nulls.push_back(null ? 1 : 0);
  }
  return {std::move(data), std::move(nulls)};
}

bool uc_fixed_kind(TypedColumnKind k) {
  return k == TypedColumnKind::Int64 || k == TypedColumnKind::Float64 ||
         k == TypedColumnKind::UniqueId || k == TypedColumnKind::Bool || k == TypedColumnKind::Date;
}

// Queues regions at the running offset.
// The regions of the file in order: bytes built for it, or views of a mapped store's regions,
// which stay valid while the stores being written are held. The file is written from them
// part by part, so neither a copy of every mapped region nor one buffer of the whole file
// exists at any time.
class UcQueue {
 public:
  static constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;

  RegionMeta add(Bytes bytes) {
    const RegionMeta r{offset_, bytes.size()};
    offset_ += bytes.size();
    views_.emplace_back(bytes.data(), bytes.size());
    owned_.push_back(std::move(bytes));
    return r;
  }
  // `mapped`: the bytes are a read-only mapping of a file, whose pages go back to the page
  // cache once they are written, so a large copy does not keep the whole source resident.
  RegionMeta add_view(binary_codec::ByteView bytes, bool mapped) {
    const RegionMeta r{offset_, bytes.size()};
    offset_ += bytes.size();
    if (mapped) mapped_.insert(views_.size());
    views_.push_back(bytes);
    return r;
  }
  std::uint64_t size() const { return offset_; }
  void write_to(const std::string& path, bool flush) {
    DurableWriteOptions options;
    options.sync = flush;
    options.follow_links = false;
    DurableFile f = DurableFile::open(path, options);
    std::uint64_t unstarted = 0;
    for (std::size_t i = 0; i < views_.size(); ++i) {
      const binary_codec::ByteView& v = views_[i];
      if (v.empty()) continue;
      f.append(v.data(), v.size());
      if (mapped_.contains(i)) release_pages(v.data(), v.size());
      // Without the flush here the file goes to storage with the stage it belongs to, whose
      // publication flushes every file it holds: the writing out of what is written so far
      // starts now, so that flush waits for little. Only a start; the flush reports failures.
      unstarted += v.size();
      if (!flush && unstarted >= kWritebackEvery) {
        unstarted = 0;
        (void)::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
      }
    }
    f.commit();
    views_.clear();
    owned_.clear();
    mapped_.clear();
  }

 private:
  std::uint64_t offset_ = 0;
  // A moved vector keeps its buffer, so the views of owned parts stay valid.
  std::vector<binary_codec::ByteView> views_;
  std::vector<Bytes> owned_;
  std::set<std::size_t> mapped_;  // the views of mapped bytes
};

// Element bytes and null bytes of a fixed typed column of exactly `rows` rows.
std::pair<Bytes, Bytes> uc_fixed_column_bytes(const TypedColumn& column, std::uint32_t rows) {
  return std::visit(
      [&](const auto& c) -> std::pair<Bytes, Bytes> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, StringColumnData> || std::is_same_v<C, MixedColumnData>) {
          TOVLEX_CHECK(false, "a fixed column was expected");
          return {};
        } else {
          return uc_fixed_bytes(c, rows);
        }
      },
      column.data());
}

std::pair<RegionMeta, RegionMeta> uc_queue_fixed(UcQueue& q, const TypedColumn& column,
                                                 std::uint32_t rows) {
  std::pair<Bytes, Bytes> b = uc_fixed_column_bytes(column, rows);
  const RegionMeta data = q.add(std::move(b.first));
  return {data, q.add(std::move(b.second))};
}

StrColMeta uc_queue_string(UcQueue& q, const TypedColumn& column, std::uint32_t rows) {
  UcStrings s = uc_string_bytes(std::get<StringColumnData>(column.data()), rows);
  StrColMeta m;
  m.data = q.add(std::move(s.data));
  m.offsets = q.add(std::move(s.offsets));
  m.nulls = q.add(std::move(s.nulls));
  return m;
}

// A store still exactly the mapped columns it was opened over: nothing written, appended or
// cleared since.
bool uc_unchanged_mapped(const ColumnStore& store) {
  return store.mapped && !store.overlay && store.columns.empty() && !store.id_column &&
         !store.title_column && !store.overflow_offsets && !store.overflow_data &&
         store.row_count == store.mapped->row_count();
}

// The title column as a fixed column of integers, when the store's titles are integers of one
// kind (Int64 or UniqueId): a typed column of that kind, or a mixed column whose every value is
// an integer of one kind (titles that default to an integer id); rows past its end are null.
// Null otherwise, and for a store without a title column.
Arc<TypedColumn> uc_integer_title(const ColumnStore& store) {
  if (!store.title_column) return {};
  const TypedColumnKind kind = store.title_column->kind();
  if (kind == TypedColumnKind::Int64 || kind == TypedColumnKind::UniqueId)
    return store.title_column;
  const auto* mixed = std::get_if<MixedColumnData>(&store.title_column->data());
  if (mixed == nullptr || mixed->values.empty() || mixed->values.size() > store.row_count)
    return {};
  const Value& first = mixed->values.front();
  if (!first.is_int64() && !first.is_unique_id()) return {};
  for (const Value& v : mixed->values)
    if (v.tag() != first.tag()) return {};
  TypedColumn titles = TypedColumn::new_for_type_name(column_type_name_for(first));
  for (const Value& v : mixed->values)
    if (!titles.push(v).stored()) return {};
  return make_arc<TypedColumn>(std::move(titles));
}

// Queues a fixed title column, or gives it the id column's regions when its bytes are exactly
// the id's (titles that default to the id): the title then costs no byte of the file.
void uc_queue_fixed_title(UcQueue& q, ColumnTypeMeta& m, Bytes data, Bytes nulls,
                          const std::pair<Bytes, Bytes>* id_bytes) {
  if (id_bytes != nullptr && id_bytes->first == data && id_bytes->second == nulls) {
    m.title_data = m.id_data;
    m.title_nulls = m.id_nulls;
  } else {
    m.title_data = q.add(std::move(data));
    m.title_nulls = q.add(std::move(nulls));
  }
  m.title_offsets = RegionMeta{q.size(), 0};
}

// The record of an unchanged mapped store, its regions copied from the file it reads.
ColumnTypeMeta uc_copy_mapped(UcQueue& q, const std::string& type, const MappedColumnStore& m) {
  const MappedColumnLayout& l = m.layout();
  const auto copy = [&](const RegionMeta& r) { return q.add_view(m.layout_region(r), m.file_mapped()); };
  ColumnTypeMeta out;
  out.type_name = type;
  out.row_count = l.row_count;
  out.id_is_string = l.id_is_string;
  if (l.id_is_string) {
    out.id_str_data = copy(l.id_str.data);
    out.id_str_offsets = copy(l.id_str.offsets);
    out.id_nulls = copy(l.id_str.nulls);
  } else if (l.id_fixed.type_code) {
    out.id_data = copy(l.id_fixed.data);
    out.id_nulls = copy(l.id_fixed.nulls);
  }
  static constexpr const char* kUcFixedNames[] = {"int64", "float64", "uniqueid", "bool", "date"};
  if (l.title_is_fixed) {
    const binary_codec::ByteView data = m.layout_region(l.title_fixed.data);
    const binary_codec::ByteView nulls = m.layout_region(l.title_fixed.nulls);
    std::pair<Bytes, Bytes> id_bytes;
    const bool id_fixed = !l.id_is_string && l.id_fixed.type_code;
    if (id_fixed) {
      const binary_codec::ByteView a = m.layout_region(l.id_fixed.data);
      const binary_codec::ByteView b = m.layout_region(l.id_fixed.nulls);
      id_bytes = {Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())};
    }
    uc_queue_fixed_title(q, out, Bytes(data.begin(), data.end()), Bytes(nulls.begin(), nulls.end()),
                         id_fixed ? &id_bytes : nullptr);
  } else {
    out.title_data = copy(l.title.data);
    out.title_offsets = copy(l.title.offsets);
    out.title_nulls = copy(l.title.nulls);
  }
  for (const MappedFixedColumn& f : l.fixed_cols) {
    const std::uint8_t code = f.type_code.value_or(0);
    const RegionMeta data = copy(f.data);
    out.fixed_cols.push_back({kUcFixedNames[code < 5 ? code : 0], data, copy(f.nulls)});
  }
  for (const MappedStrColumn& c : l.str_cols) {
    StrColMeta s;
    s.data = copy(c.data);
    s.offsets = copy(c.offsets);
    s.nulls = copy(c.nulls);
    out.str_cols.push_back(s);
  }
  for (const auto& [key, ref] : l.col_map) {
    const std::string name = ref.kind == ColRef::Kind::Str ? std::string("string")
                                                           : out.fixed_cols[ref.index].col_type_str;
    out.col_map.push_back({key.as_u64(), name, ref.index});
  }
  if (l.has_overflow) {
    out.overflow_offsets = copy(l.overflow_offsets);
    out.overflow_data = copy(l.overflow_data);
    out.has_overflow = true;
  }
  return out;
}

}  // namespace

bool store_needs_sidecar(const ColumnStore& store) {
  if (uc_unchanged_mapped(store)) return false;
  if (store.mapped || store.overlay) return true;
  for (const Arc<TypedColumn>& c : store.columns)
    if (c && c->kind() == TypedColumnKind::Mixed) return true;
  if (store.id_column) {
    const TypedColumnKind k = store.id_column->kind();
    if (k != TypedColumnKind::Int64 && k != TypedColumnKind::UniqueId &&
        k != TypedColumnKind::String)
      return true;
  }
  return store.title_column && store.title_column->kind() != TypedColumnKind::String &&
         !uc_integer_title(store);
}

WriteResult write(const std::string& dir, const std::map<std::string, Arc<ColumnStore>>& stores,
                  bool flush) {
  WriteResult result;
  UcQueue q;
  std::vector<ColumnTypeMeta> records;
  for (const auto& [type, handle] : stores) {  // std::map: bytewise name order
    const ColumnStore& store = *handle;
    if (store_needs_sidecar(store)) {
      result.skipped.insert(type);
      continue;
    }
    if (uc_unchanged_mapped(store)) {
      records.push_back(uc_copy_mapped(q, type, *store.mapped));
      result.written.insert(type);
      continue;
    }
    const std::uint32_t rows = store.row_count;
    ColumnTypeMeta m;
    m.type_name = type;
    m.row_count = rows;
    // The bytes of an integer id column, kept while the title is compared with them.
    std::optional<std::pair<Bytes, Bytes>> id_bytes;
    const Arc<TypedColumn> integer_title = uc_integer_title(store);
    if (store.id_column) {
      if (store.id_column->kind() == TypedColumnKind::String) {
        StrColMeta s = uc_queue_string(q, *store.id_column, rows);
        m.id_is_string = true;
        m.id_str_data = s.data;
        m.id_str_offsets = s.offsets;
        m.id_nulls = s.nulls;
      } else {
        std::pair<Bytes, Bytes> b = uc_fixed_column_bytes(*store.id_column, rows);
        if (integer_title) id_bytes = b;
        m.id_data = q.add(std::move(b.first));
        m.id_nulls = q.add(std::move(b.second));
      }
    }
    if (integer_title) {
      std::pair<Bytes, Bytes> b = uc_fixed_column_bytes(*integer_title, rows);
      uc_queue_fixed_title(q, m, std::move(b.first), std::move(b.second),
                           id_bytes ? &*id_bytes : nullptr);
    } else if (store.title_column) {
      StrColMeta s = uc_queue_string(q, *store.title_column, rows);
      m.title_data = s.data;
      m.title_offsets = s.offsets;
      m.title_nulls = s.nulls;
    } else {
      m.title_data = m.title_offsets = m.title_nulls = RegionMeta{q.size(), 0};
    }
    const auto& keys = store.key_map->keys();
    for (std::size_t slot = 0; slot < store.columns.size() && slot < keys.size(); ++slot) {
      const Arc<TypedColumn>& column = store.columns[slot];
      if (!column) continue;
      const TypedColumnKind kind = column->kind();
      if (uc_fixed_kind(kind)) {
        auto [data, nulls] = uc_queue_fixed(q, *column, rows);
        const std::string name(typed_column_kind_name(kind));
        m.col_map.push_back({keys[slot].as_u64(), name, m.fixed_cols.size()});
        m.fixed_cols.push_back({name, data, nulls});
      } else {
        TOVLEX_CHECK(kind == TypedColumnKind::String, "Mixed column slipped past store_needs_sidecar");
        m.col_map.push_back({keys[slot].as_u64(), "string", m.str_cols.size()});
        m.str_cols.push_back(uc_queue_string(q, *column, rows));
      }
    }
    if (std::optional<OverflowBytes> overflow = OverflowStore::compact_for_save(store)) {
      // Exactly rows + 1 offsets: rows the overflow never reached have empty entries.
      Bytes offsets = std::move(overflow->first);
      const std::uint64_t want = 8ull * (std::uint64_t{rows} + 1);
      const std::uint64_t last = offsets.size() >= 8 ? uc_get64(offsets.data() + offsets.size() - 8) : 0;
      if (offsets.size() > want) offsets.resize(want);
      while (offsets.size() < want) uc_put(offsets, last, 8);
      m.overflow_offsets = q.add(std::move(offsets));
      m.overflow_data = q.add(std::move(overflow->second));
      m.has_overflow = true;
    }
    records.push_back(std::move(m));
    result.written.insert(type);
  }
  const std::string bin = uc_join(dir, kUnifiedColumnsFile);
  const std::string meta = uc_join(dir, kUnifiedColumnsMetaFile);
  if (q.size() == 0) {
    std::error_code ec;
    fs::remove(bin, ec);
    fs::remove(meta, ec);
    result.written.clear();
    return result;
  }
  std::error_code ec;
  fs::create_directories(fs::path(bin).parent_path(), ec);
  if (ec) throw EngineError::io("creating", fs::path(bin).parent_path().string(), ec.value());
  q.write_to(bin, flush);
  DurableWriteOptions options;
  options.sync = flush;
  options.follow_links = false;
  write_file_atomic(meta, write_column_meta_pretty(records), options);
  return result;
}

std::optional<std::string> string_column_fault(std::span<const std::uint8_t> file,
                                               const StrColMeta& column, std::uint32_t rows) {
  if (column.data.len == 0 && column.offsets.len == 0 && column.nulls.len == 0) return std::nullopt;
  const std::pair<const char*, const RegionMeta*> regions[] = {
      {"data", &column.data}, {"offsets", &column.offsets}, {"nulls", &column.nulls}};
  for (const auto& [name, r] : regions) {
    if (r->offset > std::numeric_limits<std::uint64_t>::max() - r->len)
      return fmt::format("{} region offset + length overflows", name);
    if (r->offset + r->len > file.size()) return fmt::format("{} region extends past the file", name);
  }
  if (column.offsets.len / 8 < rows) return std::string("offsets region too small for the row count");
  const std::string_view text(reinterpret_cast<const char*>(file.data() + column.data.offset),
                              column.data.len);
  if (auto bad = utf8_first_error(text))
    return fmt::format("invalid UTF-8: invalid utf-8 sequence of {} bytes from index {}",
                       bad->error_len, bad->valid_up_to);
  std::uint64_t previous = 0;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint64_t e = uc_get64(file.data() + column.offsets.offset + 8ull * i);
    if (e < previous || e > text.size())
      return fmt::format("non-monotonic or out-of-range offset at row {}", i);
    if (e > 0 && e < text.size() && (static_cast<std::uint8_t>(text[e]) & 0xC0) == 0x80)
      return fmt::format("offset at row {} splits a UTF-8 code point", i);
    previous = e;
  }
  return std::nullopt;
}

namespace {

// The faults of string_column_fault but those of the text itself: regions inside the file and
// end offsets that ascend inside the text.
std::optional<std::string> string_column_layout_fault(std::span<const std::uint8_t> file,
                                                      const StrColMeta& column,
                                                      std::uint32_t rows) {
  if (column.data.len == 0 && column.offsets.len == 0 && column.nulls.len == 0) return std::nullopt;
  for (const RegionMeta* r : {&column.data, &column.offsets, &column.nulls})
    if (r->offset > std::numeric_limits<std::uint64_t>::max() - r->len ||
        r->offset + r->len > file.size())
      return std::string("a region extends past the file");
  if (column.offsets.len / 8 < rows) return std::string("offsets region too small for the row count");
  std::uint64_t previous = 0;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint64_t e = uc_get64(file.data() + column.offsets.offset + 8ull * i);
    if (e < previous || e > column.data.len)
      return fmt::format("non-monotonic or out-of-range offset at row {}", i);
    previous = e;
  }
  return std::nullopt;
}

[[noreturn]] void uc_invalid(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

std::optional<std::vector<ColumnTypeMeta>> uc_read_meta(const std::string& gen) {
  for (const char* dir : {"seg_000", ""}) {
    const std::string base = *dir ? uc_join(gen, dir) : gen;
    const std::string packed = uc_join(base, "columns_meta.bin.zst");
    if (uc_exists(packed)) {
      const std::string stored = read_file(packed);
      const std::vector<std::uint8_t> raw = zstd_decompress_all(
          {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
          binary_codec::kSectionPayloadLimit);
      return disk_sidecar::decode_framed(raw, raw.size());
    }
    const std::string json = uc_join(base, "columns_meta.json");
    if (uc_exists(json)) {
      const std::string text = read_file(json);
      try {
        return ColumnTypeMeta::read_json_list(text);
      } catch (const std::exception& e) {
        const auto* engine = dynamic_cast<const EngineError*>(&e);
        uc_invalid(fmt::format("disk graph column metadata '{}' is not valid JSON: {}", json,
                               engine ? engine->message() : std::string(e.what())));
      }
    }
  }
  return std::nullopt;
}

// The fixed type code of a record's title when it is a column of integers: null bytes present
// and no end offsets (a string title of one row or more has 8 bytes of them a row), the data
// 8 bytes a row for int64, else uniqueid, as for ids. None for a string title.
std::optional<std::uint8_t> uc_integer_title_record(const ColumnTypeMeta& m) {
  if (m.row_count == 0 || m.title_nulls.len == 0 || m.title_offsets.len != 0) return std::nullopt;
  return static_cast<std::uint8_t>(m.title_data.len == 8ull * m.row_count ? 0 : 2);
}

MappedStrColumn uc_str(const RegionMeta& data, const RegionMeta& offsets, const RegionMeta& nulls) {
  return MappedStrColumn{data, offsets, nulls};
}


}  // namespace

std::uint8_t column_type_code(std::string_view name) noexcept {
  if (name == "int64") return 0;
  if (name == "float64") return 1;
  if (name == "uniqueid") return 2;
  if (name == "bool") return 3;
  if (name == "date") return 4;
  return 5;
}

MappedColumnLayout from_column_meta(const ColumnTypeMeta& m) {
  MappedColumnLayout layout;
  layout.row_count = m.row_count;
  layout.col_map.reserve(m.col_map.size());
  for (const ColMapEntry& e : m.col_map) {
    const std::uint8_t code = column_type_code(e.col_type_str);
    layout.col_map.push_back({InternedKey(e.key_u64),
                              ColRef{code == 5 ? ColRef::Kind::Str : ColRef::Kind::Fixed,
                                     static_cast<std::uint32_t>(e.idx)}});
  }
  for (const FixedColMeta& f : m.fixed_cols)
    layout.fixed_cols.push_back({f.data, f.nulls, column_type_code(f.col_type_str)});
  for (const StrColMeta& s : m.str_cols) layout.str_cols.push_back(uc_str(s.data, s.offsets, s.nulls));
  layout.id_is_string = m.id_is_string;
  if (m.id_is_string) {
    layout.id_str = uc_str(m.id_str_data, m.id_str_offsets, m.id_nulls);
  } else if (m.id_data.len != 0 || m.id_nulls.len != 0) {
    const bool wide = m.row_count != 0 && m.id_data.len == 8ull * m.row_count;
    layout.id_fixed = {m.id_data, m.id_nulls, static_cast<std::uint8_t>(wide ? 0 : 2)};
  }
  if (const std::optional<std::uint8_t> code = uc_integer_title_record(m)) {
    layout.title_is_fixed = true;
    layout.title_fixed = {m.title_data, m.title_nulls, *code};
  } else {
    layout.title = uc_str(m.title_data, m.title_offsets, m.title_nulls);
  }
  layout.has_overflow = m.has_overflow;
  layout.overflow_offsets = m.overflow_offsets;
  layout.overflow_data = m.overflow_data;
  return layout;
}

std::set<std::string> load(DirGraph& g, const std::string& gen) {
  std::string path = uc_join(gen, kUnifiedColumnsFile);
  if (!uc_exists(path)) path = uc_join(gen, "columns.bin");
  if (!uc_exists(path)) return {};
  std::optional<std::vector<ColumnTypeMeta>> records = uc_read_meta(gen);
  if (!records) return {};
  // Read-only: nothing this process does may change a published file.
  const Arc<ColumnFile> file = ColumnFile::open(path);
  const std::span<const std::uint8_t> bytes(file->bytes().data(), file->bytes().size());
  const bool validate = std::getenv("TOVLEX_SKIP_UTF8_VALIDATION") == nullptr;
  std::set<std::string> out;
  for (const ColumnTypeMeta& m : *records) {
    bool mend_texts = false;
    if (validate) {
      std::vector<std::pair<std::string, StrColMeta>> strings;
      if (m.id_is_string) strings.push_back({"__id__", {m.id_str_data, m.id_str_offsets, m.id_nulls}});
      if (!uc_integer_title_record(m))
        strings.push_back({"__title__", {m.title_data, m.title_offsets, m.title_nulls}});
      for (std::size_t i = 0; i < m.str_cols.size(); ++i)
        strings.push_back({fmt::format("str_col[{}]", i), m.str_cols[i]});
      for (const auto& [label, column] : strings) {
        std::optional<std::string> fault = string_column_fault(bytes, column, m.row_count);
        if (!fault) continue;
        // Text that is not UTF-8 in a column whose layout is sound (an earlier release could
        // save such text) is read with its bad bytes replaced, the cells named.
        const std::optional<std::string> layout =
            string_column_layout_fault(bytes, column, m.row_count);
        if (!layout) {
          mend_texts = true;
          continue;
        }
        // The damage named is the layout's (bad text alone would have been mended).
        uc_invalid(fmt::format("columns.bin string column '{}.{}' is corrupt: {} (refusing to "
                               "load — rebuild the graph or restore the file from backup)",
                               m.type_name, label,
                               fault->starts_with("invalid UTF-8") ? *layout : *fault));
      }
    }
    std::vector<InternedKey> keys;
    for (const ColMapEntry& e : m.col_map) {
      const InternedKey key(e.key_u64);
      if (g.interner.find(key) == nullptr)
        uc_invalid(fmt::format("columns.bin: a column of '{}' has the unknown property key {}",
                               m.type_name, e.key_u64));
      if (e.idx > std::numeric_limits<std::uint32_t>::max())
        uc_invalid(fmt::format("columns.bin: a column of '{}' has the index {}", m.type_name, e.idx));
      keys.push_back(key);
    }
    for (const FixedColMeta& f : m.fixed_cols)
      if (column_type_code(f.col_type_str) == 5)
        uc_invalid(fmt::format("columns.bin: a fixed column of '{}' has the type '{}'",
                               m.type_name, f.col_type_str));
    MappedColumnLayout layout = from_column_meta(m);
    const InternedKey type_key = InternedKey::from_name(m.type_name);
    if (auto collision = g.interner.try_intern(type_key, m.type_name))
      uc_invalid(collision->message());
    Arc<ColumnStore> store;
    try {
      auto mapped = make_arc<MappedColumnStore>(file, std::move(layout));
      store = make_arc<ColumnStore>(ColumnStore::new_shared_store(
          make_arc<ColumnKeyMap>(column_store::intern_key_list(keys)), std::move(mapped)));
    } catch (const EngineError& e) {
      uc_invalid(fmt::format("columns.bin: the columns of '{}' are damaged: {}", m.type_name,
                             e.message()));
    }
    if (mend_texts) store = disk::mend_mapped_texts(*store, m.type_name, g);
    g.backend.insert_column_store(type_key, std::move(store));
    out.insert(m.type_name);
  }
  return out;
}

}  // namespace tovlex::unified_columns
