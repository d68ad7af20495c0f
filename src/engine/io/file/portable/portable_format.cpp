/*
 * Turns the first bytes of a saved graph into a checked header, a metadata head and a cursor over
 * the sections, and turns metadata plus compressed sections back into a file image. Reading starts
 * with check_header, which read_metadata_head calls itself and which check_container expects its
 * caller to have run. Writing goes through PortableImage::build, which sorts, measures and digests
 * the sections before it serialises the head; write_portable_file then streams the image out and
 * commits it. Both directions share the key and size helpers, so what build records is what
 * check_container looks up. Section payloads are not decoded here.
 */
#include "engine/io/file/portable/portable_format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/formats/json/json_reader.h"
#include "engine/util/durable_file.h"
#include "engine/util/stop_scope.h"
#include "engine/util/error.h"
#include "engine/util/legacy_refusal.h"
#include "engine/util/sha256.h"

namespace tovlex::graph_file {

namespace {

// Indexed by the numeric value of NamedSection, so the order must follow the enum exactly. The
// strings are stored in files as digest keys: with one renamed, digests in files already saved
// would no longer be found under it.
constexpr std::array<std::string_view, kNamedSectionCount> kNamedKeys = {
    "embeddings",       "edge_embeddings", "timeseries",        "secondary_labels",
    "vector_index",     "text_index",      "edge_vector_index", "edge_text_index",
};

// The label written by this library; a v5 file is only ever read.
constexpr std::string_view kWrittenLabel = "v6";

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// alignment. Nothing is bounds-checked here: the caller must have at + 4 bytes.
std::uint32_t read_u32_le(ByteView b, std::size_t at) {
  // Each byte is widened before its shift, which keeps the top byte out of the sign bit of an int.
  // The bytes 2c 01 00 00 give 0x2c + (1 << 8) = 300.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The inverse of read_u32_le, lowest byte first: 300 is appended as 2c 01 00 00.
void append_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Being noreturn, it lets a caller end a branch with it and need no return value.
[[noreturn]] void invalid_format(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

// The first four bytes as "50 4b 03 04", followed by ` = "GIF8"` when all four are printable.
std::string first_bytes_text(ByteView b) {
  std::string out = fmt::format("{:02x} {:02x} {:02x} {:02x}", b[0], b[1], b[2], b[3]);
  bool printable = std::all_of(b.begin(), b.begin() + 4,
                               [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
  if (printable) {
    out += " = \"";
    out.append(reinterpret_cast<const char*>(b.data()), 4);
    out += '"';
  }
  return out;
}

// Must not return: check_header calls it from a case label with no break, and control would
// otherwise run on into the next case.
[[noreturn]] void refuse_container_v3() {
  invalid_format(
      "This .tvx file uses the tovlex .tvx file format v3, which this build does not support: it "
      "predates the current RGF v5 container with the compact encoding. Since then the value "
      "model gained structured Node, Relationship, Path, List and Map variants, which changed how "
      "property values are serialised. Rebuild the graph from its source data (CSV, DataFrame, "
      "dataset loader) and save it again, or downgrade tovlex to the 0.9.x line to read this "
      "file. An old build can also export a portable, format-stable copy with "
      "g.export_csv('backup/'), which this build rebuilds with "
      "tovlex.from_blueprint('backup/blueprint.json').");
}

[[noreturn]] void refuse_container_v4() {
  throw legacy_persistence_refusal("The .tvx container v4");
}

// Has to run before GraphFileHeader::read, which treats short input as a broken invariant; here
// the same condition becomes an ordinary error about the file.
void check_header_length(ByteView bytes, std::string_view label) {
  if (bytes.size() < kHeaderBytes) {
    invalid_format(fmt::format("{} file is truncated — header incomplete", label));
  }
}

// Bounds the length field while it is still only a number, before it is used to slice or parse
// anything.
void check_metadata_length(const GraphFileHeader& h, std::string_view label) {
  if (h.metadata_length > kMaxMetadataHeadBytes) {
    invalid_format(fmt::format("{} metadata is {} bytes; limit is {}", label, h.metadata_length,
                        kMaxMetadataHeadBytes));
  }
}

// Returns a view into the caller's bytes, not a copy. With a metadata length of 100 the input must
// hold at least 113 bytes; exactly 113 is accepted, since missing sections are not this check's
// concern.
ByteView head_bytes(ByteView bytes, const GraphFileHeader& h, std::string_view label) {
  if (bytes.size() < kHeaderBytes + h.metadata_length) {
    invalid_format(fmt::format("{} file is truncated — metadata incomplete", label));
  }
  return bytes.subspan(kHeaderBytes, h.metadata_length);
}

}  // namespace

// ---- header ---------------------------------------------------------------------------------

GraphFileHeader GraphFileHeader::read(ByteView b) {
  TOVLEX_CHECK(b.size() >= kHeaderBytes, "portable header read from fewer than 13 bytes");
  GraphFileHeader h;
  // The offsets here are written out by hand and must stay in step with the order in which
  // append_to emits the fields. The three magic bytes before them are skipped.
  h.container_version = b[3];
  h.codec_tag = b[4];
  h.core_data_version = read_u32_le(b, 5);
  h.metadata_length = read_u32_le(b, 9);
  return h;
}

// Appends exactly kHeaderBytes: 3 + 1 + 1 + 4 + 4 = 13. A field added here moves the metadata
// head, so read and kHeaderBytes have to change with it.
void GraphFileHeader::append_to(std::string& out) const {
  out.append(kMagic);
  out.push_back(static_cast<char>(container_version));
  out.push_back(static_cast<char>(codec_tag));
  append_u32_le(out, core_data_version);
  append_u32_le(out, metadata_length);
}

// ---- section keys ---------------------------------------------------------------------------

std::string_view named_section_key(NamedSection s) noexcept {
  return kNamedKeys[static_cast<std::size_t>(s)];
}

// Must pair each section with the same field as set_named_section_size: the writer records sizes
// through one and the reader finds them through the other.
std::uint64_t named_section_size(const FileMetadata& m, NamedSection s) noexcept {
  switch (s) {
    case NamedSection::Embeddings: return m.embeddings_compressed_size;
    case NamedSection::EdgeEmbeddings: return m.edge_embeddings_compressed_size;
    case NamedSection::Timeseries: return m.timeseries_compressed_size;
    case NamedSection::SecondaryLabels: return m.secondary_labels_compressed_size;
    case NamedSection::VectorIndex: return m.vector_index_compressed_size;
    case NamedSection::TextIndex: return m.text_index_compressed_size;
    case NamedSection::EdgeVectorIndex: return m.edge_vector_index_compressed_size;
    case NamedSection::EdgeTextIndex: return m.edge_text_index_compressed_size;
  }
  // Reached only for a value that is no enumerator, which then counts as an absent section.
  return 0;
}

void set_named_section_size(FileMetadata& m, NamedSection s, std::uint64_t size) noexcept {
  switch (s) {
    case NamedSection::Embeddings: m.embeddings_compressed_size = size; break;
    case NamedSection::EdgeEmbeddings: m.edge_embeddings_compressed_size = size; break;
    case NamedSection::Timeseries: m.timeseries_compressed_size = size; break;
    case NamedSection::SecondaryLabels: m.secondary_labels_compressed_size = size; break;
    case NamedSection::VectorIndex: m.vector_index_compressed_size = size; break;
    case NamedSection::TextIndex: m.text_index_compressed_size = size; break;
    case NamedSection::EdgeVectorIndex: m.edge_vector_index_compressed_size = size; break;
    case NamedSection::EdgeTextIndex: m.edge_text_index_compressed_size = size; break;
  }
}

// The prefix keeps type names apart from the fixed keys: a node type called "topology" gets
// "columns:topology" and cannot collide with the topology section's digest.
std::string column_section_key(std::string_view type_name) {
  std::string key(kColumnKeyPrefix);
  key.append(type_name);
  return key;
}

// ---- reading --------------------------------------------------------------------------------

FileHead file_head(const std::string& path) {
  std::string reason;
  const int fd = open_regular_input(path, reason);
  if (fd < 0) return FileHead::Unreadable;
  char head[3] = {};
  ssize_t n = 0;
  // A signal can interrupt the read before any byte arrives; that is no verdict on the file, so
  // the read is repeated.
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return FileHead::Unreadable;
  if (n == 0) return FileHead::Empty;
  // A file of one or two bytes is Other even if it begins like the magic, so holds_other_data
  // reports it as data to protect. Graph promises only the magic: the version and everything after
  // it may still be refused by a load.
  return n == 3 && std::string_view(head, 3) == kMagic ? FileHead::Graph : FileHead::Other;
}

bool holds_other_data(const std::string& path) { return file_head(path) == FileHead::Other; }

std::string_view check_header(ByteView bytes, std::string_view source_label) {
  TOVLEX_CHECK(bytes.size() >= 4, "portable header check given fewer than four bytes");
  // Compares as unsigned bytes, because plain char may be signed and would then differ from a byte
  // above 0x7F.
  const bool magic = std::equal(kMagic.begin(), kMagic.end(), bytes.begin(),
                                [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  if (!magic) {
    invalid_format(fmt::format(
        "{} is not a tovlex graph: it does not start with the .tvx container magic \"RGF\" (first "
        "bytes: {}). Check the path — a disk-mode graph is a directory, not a file inside it, and "
        "every .tvx tovlex has ever written begins with RGF.",
        source_label, first_bytes_text(bytes)));
  }
  // The returned labels are string literals, so a caller may keep the view for as long as it
  // likes, as PortableHead does.
  const std::uint8_t version = bytes[3];
  switch (version) {
    case 3: refuse_container_v3();
    case 4: refuse_container_v4();
    case 5: return "v5";
    case 6: return "v6";
    default: break;
  }
  // Versions 3 to 6 have left the switch already, so this branch takes 0, 1 and 2, and the refusal
  // after it takes 7 to 255.
  if (version < 7) {
    invalid_format(fmt::format(
        "Unrecognized .tvx container version {} in {}. This file was saved with an older version "
        "of tovlex. Please rebuild the graph with the current version and save again. If you no "
        "longer have the original source but can still run the old binary, open the file there "
        "and export a portable copy with g.export_csv('backup/'), then rebuild here with "
        "tovlex.from_blueprint('backup/blueprint.json').",
        version, source_label));
  }
  invalid_format(fmt::format(
      "File uses .tvx container version {}, but this library only supports up to version {}. "
      "Please upgrade tovlex.",
      version, kContainerVersion));
}

// Hashes the text exactly as given, so a different member order or spacing would yield another
// identity. SHA-256 has 64 hexadecimal digits, of which the first 32 are kept.
std::string checkpoint_id_of_head(std::string_view head) { return sha256_hex(head).substr(0, 32); }

FileMetadata parse_metadata(ByteView head, std::string_view container_label) {
  FileMetadata m;
  try {
    m = FileMetadata::read_from_json(head);
  } catch (const JsonReadError& e) {
    invalid_format(fmt::format("failed to parse {} metadata: {}", container_label, e.what()));
  }
  // Uses the raw bytes of the head rather than a fresh serialisation, so the same old file gets
  // the same identity on every load.
  if (!m.checkpoint_id) {
    m.checkpoint_id = checkpoint_id_of_head(
        std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  }
  // The same limit that build applies when writing.
  if (m.column_sections.size() > kMaxColumnSections) {
    invalid_format(fmt::format("{} metadata declares too many column sections", container_label));
  }
  return m;
}

// Does not look at the magic or the container version. The label is stored as a view in the result
// and must outlive it.
PortableHead check_container(ByteView bytes, std::string_view label) {
  check_header_length(bytes, label);
  const GraphFileHeader h = GraphFileHeader::read(bytes);
  if (h.codec_tag != binary_codec::kCompactCodecTag) {
    invalid_format(fmt::format("{} header has an invalid codec tag: unknown binary codec version {}",
                        label, h.codec_tag));
  }
  check_metadata_length(h, label);
  if (h.core_data_version > kMaxCoreDataVersion) {
    invalid_format(fmt::format(
        "File uses core data version {} but this library only supports up to version {}. Please "
        "upgrade tovlex.",
        h.core_data_version, kMaxCoreDataVersion));
  }
  FileMetadata m = parse_metadata(head_bytes(bytes, h, label), label);
  // The version is stored twice, in the binary header and in the JSON. The checks below and the
  // load go by the header's copy, so a disagreement is refused rather than resolved.
  if (m.core_data_version != h.core_data_version) {
    invalid_format("portable header and metadata core-data versions disagree");
  }
  // Version 4 and a non-empty relationship-embedding section imply each other. Version 4 with size
  // 0 is refused, and so is version 3 with size 120.
  if (h.core_data_version == kCoreDataVersionEdgeEmbeddings) {
    if (m.edge_embeddings_compressed_size == 0) {
      invalid_format("core data version 4 requires a non-empty edge_embeddings section");
    }
  } else if (m.edge_embeddings_compressed_size != 0) {
    invalid_format("edge_embeddings section requires core data version 4");
  }
  // A section whose digest is recorded was written: a size of 0 for it would skip its bytes.
  for (std::size_t i = 0; i < kNamedSectionCount; ++i) {
    const auto s = static_cast<NamedSection>(i);
    if (named_section_size(m, s) == 0 && m.section_digests.contains(std::string(named_section_key(s))))
      invalid_format(fmt::format("{} metadata records a digest for section '{}' but a size of 0",
                                 label, named_section_key(s)));
  }
  // The digests are copied, not moved out, because the metadata is handed on whole in the result.
  SectionCursor::DigestMap digests(m.section_digests.begin(), m.section_digests.end());
  // The first section starts right behind the head: with a metadata length of 500 that is offset
  // 513.
  SectionCursor cursor(bytes, kHeaderBytes + h.metadata_length, std::move(digests));
  return PortableHead{label, h, std::move(m), std::move(cursor)};
}

// Leaves the codec tag, the core data version and the digests unexamined, so it can succeed on a
// file that check_container refuses.
FileMetadata read_metadata_head(ByteView bytes, std::string_view source_label) {
  // check_header takes four bytes as a precondition, so shorter input has to be turned away before
  // the call.
  if (bytes.size() < 4) {
    invalid_format(fmt::format("{} is too small to be a valid tovlex graph.", source_label));
  }
  std::string_view label = check_header(bytes, source_label);
  check_header_length(bytes, label);
  const GraphFileHeader h = GraphFileHeader::read(bytes);
  check_metadata_length(h, label);
  return parse_metadata(head_bytes(bytes, h, label), label);
}

// ---- writing --------------------------------------------------------------------------------

PortableImage PortableImage::build(FileMetadata metadata, PortableSections sections,
                                   CheckpointIdentity identity) {
  // An empty named section means absent, but the topology has no such state: each load reads it.
  TOVLEX_CHECK(!sections.topology.empty(), "portable file written without a topology section");
  auto& columns = sections.columns;
  // Sorting makes the file independent of the order in which the caller collected the columns, and
  // puts equal type names next to each other for the check that follows.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const ColumnSectionImage& a, const ColumnSectionImage& b) {
                     return a.entry.type_name < b.entry.type_name;
                   });
  // Starting at 1 skips lists of zero or one entry. Two sections for one type would share a single
  // digest key.
  for (std::size_t i = 1; i < columns.size(); ++i) {
    TOVLEX_CHECK(columns[i - 1].entry.type_name != columns[i].entry.type_name,
                 "two column sections for one node type");
  }
  if (columns.size() > kMaxColumnSections) {
    throw EngineError::file_io(
        fmt::format("{} metadata declares too many column sections", kWrittenLabel),
        IoKind::Other);
  }

  PortableImage image;
  // Presence alone decides the version: 4 with relationship embeddings, 3 without. It goes into
  // both the header and the metadata, since check_container compares the two.
  const bool edge_embeddings = !sections[NamedSection::EdgeEmbeddings].empty();
  image.header_.core_data_version =
      edge_embeddings ? kCoreDataVersionEdgeEmbeddings : kCoreDataVersion;
  metadata.core_data_version = image.header_.core_data_version;

  // The metadata passed in may already carry bookkeeping. A digest left over for a section that is
  // now empty would make check_container refuse the file.
  metadata.section_digests.clear();
  metadata.topology_compressed_size = sections.topology.size();
  metadata.section_digests.emplace(kTopologyKey, section_crc32(sections.topology));
  metadata.column_sections.clear();
  metadata.column_sections.reserve(columns.size());
  for (auto& c : columns) {
    // Set before the entry is copied into the metadata, or the head would record the old length.
    // Sizes and digests both cover the stored, still compressed bytes.
    c.entry.compressed_size = c.stored.size();
    metadata.column_sections.push_back(c.entry);
    metadata.section_digests.emplace(column_section_key(c.entry.type_name),
                                     section_crc32(c.stored));
  }
  for (std::size_t i = 0; i < kNamedSectionCount; ++i) {
    const auto s = static_cast<NamedSection>(i);
    const Bytes& stored = sections[s];
    // Written for empty sections too, so that an earlier size is overwritten with 0; the digest is
    // added only when there are bytes.
    set_named_section_size(metadata, s, stored.size());
    if (!stored.empty()) {
      metadata.section_digests.emplace(named_section_key(s), section_crc32(stored));
    }
  }

  std::string head;
  try {
    // The identity covers the sizes and digests, so they must all be final by now. The old
    // identity is cleared before hashing, and the head is serialised a second time with the new
    // one in it.
    if (identity == CheckpointIdentity::Derived) {
      metadata.checkpoint_id.reset();
      metadata.checkpoint_id = checkpoint_id_of_head(metadata.to_compact_json());
    }
    head = metadata.to_compact_json();
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::file_io(e.what(), IoKind::Other);
  }
  // The length field holds 32 bits, and readers stop at 64 MiB: refuse here rather than
  // replace a good file with one that can never be opened.
  if (head.size() > kMaxMetadataHeadBytes) {
    throw EngineError::file_io(fmt::format("{} metadata is {} bytes; limit is {}", kWrittenLabel,
                                           head.size(), kMaxMetadataHeadBytes),
                               IoKind::Other);
  }
  // The limit checked above keeps the length well inside 32 bits, so the cast loses nothing.
  image.header_.metadata_length = static_cast<std::uint32_t>(head.size());
  image.head_.reserve(kHeaderBytes + head.size());
  // The header can be emitted only now that the metadata length is known.
  image.header_.append_to(image.head_);
  image.head_.append(head);
  image.metadata_ = std::move(metadata);
  image.sections_ = std::move(sections);
  return image;
}

// head_ already includes the 13 header bytes. A head_ of 513, a topology of 1000 and one column
// section of 200 make 1713.
std::uint64_t PortableImage::size() const noexcept {
  std::uint64_t n = head_.size() + sections_.topology.size();
  for (const auto& c : sections_.columns) n += c.stored.size();
  for (const auto& s : sections_.named) n += s.size();
  return n;
}

// The order of the pieces must match write_to and the order in which a load moves its cursor; no
// marker in the file separates the sections.
Bytes PortableImage::to_bytes() const {
  Bytes out;
  out.reserve(static_cast<std::size_t>(size()));
  auto put = [&](const auto& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  put(head_);
  put(sections_.topology);
  for (const auto& c : sections_.columns) put(c.stored);
  for (const auto& s : sections_.named) put(s);
  return out;
}

// Hands over each section from where it lies, without building the joined buffer of to_bytes.
// Absent sections append zero bytes.
void PortableImage::write_to(DurableFile& out) const {
  out.append(head_);
  out.append(sections_.topology.data(), sections_.topology.size());
  for (const auto& c : sections_.columns) out.append(c.stored.data(), c.stored.size());
  for (const auto& s : sections_.named) out.append(s.data(), s.size());
}

void write_portable_file(const std::string& path, const PortableImage& image, bool fsync,
                         std::function<void(const struct stat*)> check_displaced) {
  DurableWriteOptions options;
  options.mode = 0666;
  options.sync = fsync;
  options.check_displaced = std::move(check_displaced);
  DurableFile file = DurableFile::open(path, options);
  image.write_to(file);
  // The last moment a stop leaves the target as it was: after the commit the file is replaced.
  stop_point();
  // An exception from write_to or the stop point leaves the function before this line, so the
  // commit is reached only with the whole image appended.
  file.commit();
}

}  // namespace tovlex::graph_file
