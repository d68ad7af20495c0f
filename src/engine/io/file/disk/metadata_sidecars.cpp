/*
 * Stores and reloads the small compressed files that sit beside a disk graph: type metadata,
 * interned names and connectivity counts, plus the framed form used for names and column metadata.
 * Writers build uncompressed bytes in a buffer and pass them to write_compressed_sidecar, which
 * returns failures as text; readers throw on damaged content. A byte cursor is all that links one
 * metadata read to the next, so fields must be taken in the order they were written. Connectivity
 * records hold keys instead of names, so the interner must be filled, for instance by
 * read_interner_sidecar, before read_type_connectivity_sidecar can resolve them.
 */
#include "engine/io/file/disk/metadata_sidecars.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "engine/datatypes/string_interner.h"
#include "engine/formats/codec/compact.h"
#include "engine/formats/json/json_reader.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/formats/records/column_records.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/util/legacy_refusal.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "engine/util/zstd_frame.h"

namespace tovlex {

namespace {

using binary_codec::Bytes;

constexpr int kMetaSidecarZstdLevel = 3;
// These are raw bytes including the closing zero, compared over a fixed length of eight and not as
// C strings. Each kind has its own magic, so a file stored under another kind's name has an
// unknown header and its reader returns nothing.
constexpr char kNodeTypeMetaMagic[8] = {'T', 'V', 'X', 'N', 'T', 'M', '1', '\0'};
constexpr char kConnTypeMetaMagic[8] = {'T', 'V', 'X', 'C', 'T', 'M', '1', '\0'};
constexpr char kConnectivityMagic[8] = {'T', 'V', 'X', 'T', 'C', 'N', '1', '\0'};

// Lowest byte first, whatever the byte order of the machine, which is how read_u32 puts the value
// together again: 258 (0x102) goes out as 02 01 00 00.
void sc_put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void sc_put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length counts bytes, not characters, and no zero byte follows the text: "ab" becomes 02 00
// 00 00 61 62.
void sc_put_str(Bytes& out, std::string_view s) {
  sc_put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
// The array reference accepts only a magic of exactly eight bytes, which keeps the header at 8 + 4
// + 4 = 16 bytes, with the version at offset 8 and the count at offset 12.
Bytes sc_header(const char (&magic)[8], std::uint32_t count) {
  Bytes out(magic, magic + 8);
  sc_put_u32(out, 1);
  sc_put_u32(out, count);
  return out;
}

std::string sc_join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// The decompressed content of `dir`/`file`; nothing when the file does not exist.
std::optional<Bytes> sc_read(const std::string& dir, std::string_view file) {
  const std::string path = sc_join(dir, file);
  struct stat st {};
  // Only ENOENT counts as a missing file. Any other stat failure, such as a directory that may not
  // be searched, goes on to read_file and is not passed off as an absent sidecar.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const std::string stored = read_file(path);
  return graph_file::decode_section(
      {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()});
}

// Whether `bytes` start with `magic` and version 1 and hold the 16-byte header.
bool sc_known_header(const Bytes& bytes, const char (&magic)[8]) {
  // The size test has to come first, because std::equal reads eight bytes of the buffer. Sixteen
  // bytes also cover the count at offset 12, which the callers read next.
  if (bytes.size() < 16 || !std::equal(magic, magic + 8, bytes.begin())) return false;
  std::size_t at = 8;
  return metadata_sidecar::read_u32(bytes, at) == 1;
}

[[noreturn]] void sidecar_invalid(std::string text) {
  throw EngineError::file_io(std::move(text), IoKind::InvalidData);
}

// A stored name (of a type or property) that is not UTF-8. Unlike a text cell it is refused, not
// read with its bytes replaced: the graph finds its data by the name's exact bytes.
[[noreturn]] void name_not_utf8(std::string_view file, std::string_view name) {
  // Callers have already found the name invalid; it is scanned again to describe the first bad
  // bytes, while utf8_lossy makes the name itself printable in the message.
  const std::optional<Utf8Error> bad = utf8_first_error(name);
  sidecar_invalid(fmt::format(
      "{}: the stored name '{}' is not UTF-8 ({}); a name of a type or property is not read "
      "with its bad bytes replaced, since the graph finds its data by it. Restore {} from a "
      "backup of the graph, or rebuild the graph",
      file, utf8_lossy(name), bad ? binary_codec::describe_utf8_error(*bad) : "", file));
}

}  // namespace

// An empty result means success. The bytes go straight to the final name with neither a rename nor
// a sync, so after a failure text the file may be missing or partial and the caller must not go on
// to use it.
std::optional<std::string> write_compressed_sidecar(const std::string& dir, std::string_view file,
                                                    std::string_view label,
                                                    std::span<const std::uint8_t> content) {
  Bytes packed;
  // Compression is finished before the file is opened, so a failure here leaves a file already at
  // that path untouched.
  try {
    packed = zstd_compress_frame(content, kMetaSidecarZstdLevel);
  } catch (const std::exception& e) {
    return fmt::format("{} compression failed: {}", label, e.what());
  }
  const std::string path = sc_join(dir, file);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fmt::format("Failed to write {}: {}", file, std::strerror(errno));
  const bool ok = packed.empty() || std::fwrite(packed.data(), 1, packed.size(), f) == packed.size();
  // Saved at once, since fclose below may change errno before the message is built.
  const int err = errno;
  // fclose stands first in the condition so that the handle is released even after a short write.
  // It also flushes buffered bytes, so a full disk may show up only here; the message then takes
  // the errno of the close, otherwise the saved one.
  if (std::fclose(f) != 0 || !ok)
    return fmt::format("Failed to write {}: {}", file, std::strerror(ok ? errno : err));
  return std::nullopt;
}

namespace disk_sidecar {

// Eight bytes of magic and one tag byte precede the payload, so a payload of 5 bytes gives 14 and
// an empty one gives 9, which framed_payload still accepts.
Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes out(payload.size() + 9);
  std::memcpy(out.data(), kDiskSidecarMagic, 8);
  out[8] = binary_codec::kCompactCodecTag;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + 9, payload.data(), payload.size());
  return out;
}

namespace {

// Offset comes before length, and read_region_payload relies on that: both are u64, so a swap on
// one side would decode without an error.
void write_region_payload(binary_codec::Writer& w, const RegionMeta& r) {
  w.u64(r.offset);
  w.u64(r.len);
}
RegionMeta read_region_payload(binary_codec::Reader& r) {
  RegionMeta out;
  out.offset = r.u64();
  out.len = r.u64();
  return out;
}

// The checks of a framed sidecar, then `read` over its payload.
template <class F>
auto framed_decode(std::span<const std::uint8_t> bytes, std::uint64_t allocation, F&& read) {
  // Magic and tag are checked before the decoder sees the payload and outside the try block, so a
  // framing error keeps its own text and only a decoding error gets the "undecodable" prefix.
  const std::span<const std::uint8_t> payload = framed_payload(bytes);
  try {
    return binary_codec::decode(payload, binary_codec::kSectionPayloadLimit, allocation,
                                binary_codec::kSectionPayloadLimit, std::forward<F>(read));
  } catch (const binary_codec::BinaryCodecError& e) {
    sidecar_invalid(fmt::format("disk sidecar payload is undecodable: {}", e.text()));
  }
}

}  // namespace

// The result is a view into `bytes` and copies nothing, so the caller's buffer must outlive it.
std::span<const std::uint8_t> framed_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || !std::equal(kDiskSidecarMagic, kDiskSidecarMagic + 8, bytes.begin()))
    throw legacy_persistence_refusal("unframed disk sidecar");
  // The magic alone, without a tag, is reported as truncation. Past this line there are at least
  // nine bytes, so reading bytes[8] and taking subspan(9) stay in range.
  if (bytes.size() == 8) sidecar_invalid("disk codec frame is truncated");
  try {
    binary_codec::check_codec_tag(bytes[8]);
  } catch (const binary_codec::BinaryCodecError& e) {
    sidecar_invalid(fmt::format("disk sidecar has an invalid codec tag: {}", e.text()));
  }
  return bytes.subspan(9);
}

// No field names are written, so the sequence of writes is the format. decode_framed repeats it
// step for step, and a field added, dropped or moved in one must change in the other too. The
// result is the bare payload: it needs frame around it before decode_framed accepts it.
Bytes encode_column_meta_payload(const std::vector<ColumnTypeMeta>& types) {
  return binary_codec::encode([&](binary_codec::Writer& w) {
    w.len(types.size());
    for (const ColumnTypeMeta& t : types) {
      w.str(t.type_name);
      w.u32(t.row_count);
      w.boolean(t.id_is_string);
      // The order of these seven regions must match the list in decode_framed. They share one
      // type, so exchanging two on one side would raise no error and would make one column part
      // read another's bytes.
      for (const RegionMeta* r : {&t.id_data, &t.id_nulls, &t.id_str_data, &t.id_str_offsets,
                                  &t.title_data, &t.title_offsets, &t.title_nulls})
        write_region_payload(w, *r);
      w.len(t.col_map.size());
      for (const ColMapEntry& e : t.col_map) {
        w.u64(e.key_u64);
        w.str(e.col_type_str);
        w.u64(e.idx);
      }
      w.len(t.fixed_cols.size());
      for (const FixedColMeta& c : t.fixed_cols) {
        w.str(c.col_type_str);
        write_region_payload(w, c.data);
        write_region_payload(w, c.nulls);
      }
      w.len(t.str_cols.size());
      for (const StrColMeta& c : t.str_cols) {
        write_region_payload(w, c.data);
        write_region_payload(w, c.offsets);
        write_region_payload(w, c.nulls);
      }
      write_region_payload(w, t.overflow_offsets);
      write_region_payload(w, t.overflow_data);
      w.boolean(t.has_overflow);
    }
  });
}

std::vector<ColumnTypeMeta> decode_framed(std::span<const std::uint8_t> bytes,
                                          std::uint64_t allocation) {
  return framed_decode(bytes, allocation, [](binary_codec::Reader& r) {
    // Each read_list is the counterpart of a w.len and the loop after it in
    // encode_column_meta_payload, for the outer list of types as well as for the three lists
    // nested in each type.
    return binary_codec::read_list<ColumnTypeMeta>(r, [](binary_codec::Reader& rr) {
      ColumnTypeMeta t;
      t.type_name = std::string(rr.str());
      t.row_count = rr.u32();
      t.id_is_string = rr.boolean();
      for (RegionMeta* reg : {&t.id_data, &t.id_nulls, &t.id_str_data, &t.id_str_offsets,
                              &t.title_data, &t.title_offsets, &t.title_nulls})
        *reg = read_region_payload(rr);
      t.col_map = binary_codec::read_list<ColMapEntry>(rr, [](binary_codec::Reader& x) {
        ColMapEntry e;
        e.key_u64 = x.u64();
        e.col_type_str = std::string(x.str());
        e.idx = x.u64();
        return e;
      });
      t.fixed_cols = binary_codec::read_list<FixedColMeta>(rr, [](binary_codec::Reader& x) {
        FixedColMeta c;
        c.col_type_str = std::string(x.str());
        c.data = read_region_payload(x);
        c.nulls = read_region_payload(x);
        return c;
      });
      t.str_cols = binary_codec::read_list<StrColMeta>(rr, [](binary_codec::Reader& x) {
        StrColMeta c;
        c.data = read_region_payload(x);
        c.offsets = read_region_payload(x);
        c.nulls = read_region_payload(x);
        return c;
      });
      t.overflow_offsets = read_region_payload(rr);
      t.overflow_data = read_region_payload(rr);
      t.has_overflow = rr.boolean();
      return t;
    });
  });
}

std::vector<std::string> framed_names(std::span<const std::uint8_t> bytes,
                                      std::uint64_t allocation) {
  return framed_decode(bytes, allocation, [](binary_codec::Reader& r) {
    return binary_codec::read_list<std::string>(r, [](binary_codec::Reader& rr) {
      // Taken as raw bytes so that the UTF-8 check happens here, where a bad name can be refused
      // with the name of its file.
      const binary_codec::ByteView raw = rr.bytes();
      std::string name(reinterpret_cast<const char*>(raw.data()), raw.size());
      if (!is_valid_utf8(name)) name_not_utf8("interner.bin.zst", name);
      return name;
    });
  });
}

}  // namespace disk_sidecar

// ---- metadata sidecars ------------------------------------------------------------------------

std::optional<std::string> write_node_type_metadata_sidecar(
    const std::string& dir, const std::map<std::string, std::map<std::string, std::string>>& m) {
  // No file is written for an empty map, and the reader then reports nothing instead of an empty
  // map, so callers have to treat the two alike.
  if (m.empty()) return std::nullopt;
  Bytes out = sc_header(kNodeTypeMetaMagic, static_cast<std::uint32_t>(m.size()));
  out.reserve(64 * 1024);
  // std::map keeps byte order of names.
  for (const auto& [type, props] : m) {
    sc_put_str(out, type);
    sc_put_u32(out, static_cast<std::uint32_t>(props.size()));
    for (const auto& [prop, kind] : props) {
      sc_put_str(out, prop);
      sc_put_str(out, kind);
    }
  }
  return write_compressed_sidecar(dir, "node_type_metadata.bin.zst", "node_type_metadata", out);
}

std::optional<std::string> write_connection_type_metadata_sidecar(
    const std::string& dir, const std::map<std::string, ConnectionTypeMetadata>& m) {
  if (m.empty()) return std::nullopt;
  Bytes out = sc_header(kConnTypeMetaMagic, static_cast<std::uint32_t>(m.size()));
  // Each group is preceded by its own count, so an empty group still takes four bytes. Source and
  // target types are sets, which gives them ascending order without duplicates.
  for (const auto& [name, meta] : m) {
    sc_put_str(out, name);
    sc_put_u32(out, static_cast<std::uint32_t>(meta.source_types.size()));
    for (const std::string& s : meta.source_types) sc_put_str(out, s);
    sc_put_u32(out, static_cast<std::uint32_t>(meta.target_types.size()));
    for (const std::string& s : meta.target_types) sc_put_str(out, s);
    sc_put_u32(out, static_cast<std::uint32_t>(meta.property_types.size()));
    for (const auto& [prop, kind] : meta.property_types) {
      sc_put_str(out, prop);
      sc_put_str(out, kind);
    }
  }
  return write_compressed_sidecar(dir, "connection_type_metadata.bin.zst", "connection_type_metadata",
                         out);
}

// Unlike the other writers this one has no early return for empty input: an empty interner still
// produces a file with a list of length zero, and read_interner_sidecar then does not turn to
// interner.json.
std::optional<std::string> write_interner_sidecar(const std::string& dir,
                                                  const StringInterner& interner) {
  // The views borrow the interner's own strings, so it must stay unchanged until the payload is
  // encoded.
  std::vector<std::string_view> names;
  names.reserve(interner.size());
  for (const auto& [key, name] : interner.map()) names.push_back(name);
  // Sorting makes the file depend on the names alone and not on the order in which the interner's
  // map yields them.
  std::sort(names.begin(), names.end());
  Bytes payload;
  try {
    payload = binary_codec::encode(
        [&](binary_codec::Writer& w) {
          w.len(names.size());
          for (std::string_view n : names) w.str(n);
        },
        binary_codec::kSectionPayloadLimit);
  } catch (const binary_codec::BinaryCodecError& e) {
    // The size limit gets its own message because the error carries both numbers; other encoding
    // errors are reported with the codec's name and text.
    if (e.kind() == binary_codec::BinaryCodecErrorKind::PayloadTooLarge)
      return fmt::format("interner serialization failed: payload is {} bytes; limit is {}",
                         e.size(), e.limit());
    return fmt::format("interner serialization failed: {} encode failed: {}",
                       binary_codec::kCompactCodecName, e.message());
  }
  return write_compressed_sidecar(dir, "interner.bin.zst", "interner", disk_sidecar::frame(payload));
}

std::optional<std::string> write_type_connectivity_sidecar(
    const std::string& dir, const std::optional<std::vector<ConnectivityTriple>>& triples,
    const StringInterner& interner) {
  // A list that was never computed and a list without triples are treated alike: no file is
  // written.
  if (!triples || triples->empty()) return std::nullopt;
  // Pointers are sorted, so the caller's list keeps its order and no strings are copied. They stay
  // valid because `triples` is not changed here.
  std::vector<const ConnectivityTriple*> sorted;
  for (const ConnectivityTriple& t : *triples) sorted.push_back(&t);
  // The order is by names, not by keys, so the keys in the file are in general not ascending and
  // cannot be searched by bisection.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tie(a->src, a->conn, a->tgt) < std::tie(b->src, b->conn, b->tgt);
  });
  // Interning needs a changeable interner, and the caller's is const. The copy also collects names
  // seen only in the triples, so two of those that share a key are caught as well.
  StringInterner names = interner;
  Bytes out = sc_header(kConnectivityMagic, static_cast<std::uint32_t>(sorted.size()));
  // Exact size: the 16-byte header and four u64 values per record, so three records take 16 + 96 =
  // 112 bytes.
  out.reserve(16 + 32 * sorted.size());
  for (const ConnectivityTriple* t : sorted) {
    std::uint64_t keys[3];
    const std::string* parts[3] = {&t->src, &t->conn, &t->tgt};
    for (int i = 0; i < 3; ++i) {
      const InternedKey key = InternedKey::from_name(*parts[i]);
      // A key that already stands for another name would make the record resolve to the wrong type
      // when read, so the write ends here, before a file is opened.
      if (auto collision = names.try_intern(key, *parts[i])) return collision->message();
      keys[i] = key.as_u64();
    }
    for (std::uint64_t k : keys) sc_put_u64(out, k);
    sc_put_u64(out, t->count);
  }
  return write_compressed_sidecar(dir, "type_connectivity.bin.zst", "type_connectivity", out);
}


// ---- readers ----------------------------------------------------------------------------------

namespace metadata_sidecar {

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  // The size is tested first because bytes.size() - 4 would wrap around for a shorter buffer. With
  // 10 bytes a cursor of 6 passes and 7 is refused; the cursor moves only on success.
  if (bytes.size() < 4 || cursor > bytes.size() - 4) sidecar_invalid("metadata sidecar truncated");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[cursor + i]) << (8 * i);
  cursor += 4;
  return v;
}

std::string read_string(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                        std::string_view file) {
  const std::uint32_t len = read_u32(bytes, cursor);
  // read_u32 leaves the cursor at or before the end, so this subtraction cannot wrap. Comparing
  // with the remaining bytes also keeps a damaged length from causing a huge allocation.
  if (len > bytes.size() - cursor) sidecar_invalid("metadata sidecar string truncated");
  std::string out(reinterpret_cast<const char*>(bytes.data() + cursor), len);
  cursor += len;
  if (!is_valid_utf8(out)) name_not_utf8(file, out);
  return out;
}

}  // namespace metadata_sidecar

std::optional<std::map<std::string, std::map<std::string, std::string>>>
read_node_type_metadata_sidecar(const std::string& dir) {
  static constexpr std::string_view kFile = "node_type_metadata.bin.zst";
  const std::optional<Bytes> bytes = sc_read(dir, kFile);
  // The caller cannot tell a missing file from one with an unknown header. Once the header is
  // accepted, damage throws instead.
  if (!bytes || !sc_known_header(*bytes, kNodeTypeMetaMagic)) return std::nullopt;
  std::size_t at = 12;
  const std::uint32_t types = metadata_sidecar::read_u32(*bytes, at);
  std::map<std::string, std::map<std::string, std::string>> out;
  // The count needs no check of its own: every entry consumes bytes, so a count larger than the
  // file holds ends in a truncation error.
  for (std::uint32_t t = 0; t < types; ++t) {
    std::string name = metadata_sidecar::read_string(*bytes, at, kFile);
    const std::uint32_t props = metadata_sidecar::read_u32(*bytes, at);
    std::map<std::string, std::string> entry;
    for (std::uint32_t p = 0; p < props; ++p) {
      std::string prop = metadata_sidecar::read_string(*bytes, at, kFile);
      // The right side of the assignment is evaluated first, so the value is read before `prop` is
      // moved into the map. The property needs its own statement above because it comes first in
      // the file. A repeated property keeps its last value.
      entry[std::move(prop)] = metadata_sidecar::read_string(*bytes, at, kFile);
    }
    out[std::move(name)] = std::move(entry);
  }
  return out;
}

std::optional<std::map<std::string, ConnectionTypeMetadata>>
read_connection_type_metadata_sidecar(const std::string& dir) {
  static constexpr std::string_view kFile = "connection_type_metadata.bin.zst";
  const std::optional<Bytes> bytes = sc_read(dir, kFile);
  if (!bytes || !sc_known_header(*bytes, kConnTypeMetaMagic)) return std::nullopt;
  std::size_t at = 12;
  const std::uint32_t types = metadata_sidecar::read_u32(*bytes, at);
  std::map<std::string, ConnectionTypeMetadata> out;
  for (std::uint32_t t = 0; t < types; ++t) {
    std::string name = metadata_sidecar::read_string(*bytes, at, kFile);
    ConnectionTypeMetadata meta;
    // Source types come before target types, as in the writer. Both groups have the same form, so
    // swapping them here would go unnoticed and reverse the connection.
    for (std::set<std::string>* group : {&meta.source_types, &meta.target_types}) {
      const std::uint32_t n = metadata_sidecar::read_u32(*bytes, at);
      for (std::uint32_t i = 0; i < n; ++i)
        group->insert(metadata_sidecar::read_string(*bytes, at, kFile));
    }
    const std::uint32_t props = metadata_sidecar::read_u32(*bytes, at);
    for (std::uint32_t p = 0; p < props; ++p) {
      std::string prop = metadata_sidecar::read_string(*bytes, at, kFile);
      meta.property_types[std::move(prop)] = metadata_sidecar::read_string(*bytes, at, kFile);
    }
    out[std::move(name)] = std::move(meta);
  }
  return out;
}

namespace {

// The values of interner.json, a JSON object of strings (its keys are not used); none when the
// file does not exist.
std::optional<std::vector<std::string>> sc_interner_json_names(const std::string& dir) {
  const std::string path = sc_join(dir, "interner.json");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const std::string text = read_file(path);
  std::vector<std::string> names;
  try {
    JsonReader r(text);
    // Checked before opening so that a document of another kind fails with the expected type in
    // its message.
    if (r.peek() != '{') r.fail_invalid_type("a map");
    r.open('{');
    bool first = true;
    std::string key;
    // `key` is filled only because the reader needs somewhere to put it; the values alone are
    // collected, in the order of the file.
    while (r.next_key(first, key)) {
      if (r.peek() != '"') r.fail_invalid_type("a string");
      names.push_back(r.read_string_token());
    }
    r.finish();
  } catch (const JsonReadError& e) {
    throw EngineError::file_io(e.text(), IoKind::InvalidData);
  }
  return names;
}

}  // namespace

void read_interner_sidecar(const std::string& dir, StringInterner& interner) {
  std::vector<std::string> names;
  // The JSON file is consulted only when the binary one is missing. A binary file that is damaged
  // throws and does not fall back to it.
  if (const std::optional<Bytes> bytes = sc_read(dir, "interner.bin.zst")) {
    names = disk_sidecar::framed_names(*bytes, bytes->capacity());
  } else if (auto listed = sc_interner_json_names(dir)) {
    names = std::move(*listed);
  } else {
    return;
  }
  // Interning starts after the whole list has been decoded, so an unreadable file leaves the
  // interner as it was. A collision further on leaves the names before it interned.
  for (const std::string& name : names) {
    if (auto collision = interner.try_intern(InternedKey::from_name(name), name))
      throw EngineError::file_io(collision->message(), IoKind::InvalidData);
  }
}

std::optional<std::vector<ConnectivityTriple>> read_type_connectivity_sidecar(
    const std::string& dir, const StringInterner& interner) {
  const std::optional<Bytes> bytes = sc_read(dir, "type_connectivity.bin.zst");
  if (!bytes || !sc_known_header(*bytes, kConnectivityMagic)) return std::nullopt;
  std::size_t at = 12;
  const std::uint64_t n = metadata_sidecar::read_u32(*bytes, at);
  // This one test covers every record, so u64_at needs no bounds check: two records need 32 * 2 +
  // 16 = 80 bytes. With `n` held as u64 the product cannot overflow.
  if (bytes->size() < 32 * n + 16) sidecar_invalid("type_connectivity.bin.zst is truncated");
  std::vector<ConnectivityTriple> out;
  // Without names no key can resolve, so the result is an empty list, which differs from the empty
  // optional for a missing file.
  if (interner.empty()) return out;
  const auto u64_at = [&](std::size_t p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>((*bytes)[p + i]) << (8 * i);
    return v;
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    // The records follow the 16-byte header, 32 bytes each: record 2 starts at 80, with its keys
    // at 80, 88 and 96 and its count at 104.
    const std::size_t base = 16 + 32 * static_cast<std::size_t>(i);
    const std::string* src = interner.find(InternedKey(u64_at(base)));
    const std::string* conn = interner.find(InternedKey(u64_at(base + 8)));
    const std::string* tgt = interner.find(InternedKey(u64_at(base + 16)));
    if (src == nullptr || conn == nullptr || tgt == nullptr) continue;
    out.push_back(ConnectivityTriple{*src, *conn, *tgt, u64_at(base + 24)});
  }
  return out;
}

}  // namespace tovlex
