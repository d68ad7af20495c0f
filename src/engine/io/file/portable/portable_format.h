// The portable graph file (.tvx): a 13-byte header, a JSON metadata head, then the sections.
//
//   offset 0   3 bytes  "RGF"
//   offset 3   1 byte   container version (written 6; 5 and 6 read identically)
//   offset 4   1 byte   codec tag (2, the compact binary encoding)
//   offset 5   u32 LE   core data version (3, or 4 with relationship embeddings; read 0 to 4)
//   offset 9   u32 LE   metadata length M (at most 64 MiB)
//   offset 13  M bytes  compact JSON of FileMetadata (members in ascending byte order)
//   13 + M     sections back to back, no padding and no per-section header: topology, one
//              column section per node type (ascending type name), then embeddings,
//              relationship embeddings, time series, secondary labels, node vector indexes,
//              node text indexes, relationship vector indexes, relationship text indexes.
//
// The head records each section's stored length (0 = absent, no bytes) and the CRC-32 of every
// present section under its key, so the head alone describes the file: the load-memory estimate
// and the write-ahead-log check read nothing else. The payload of each section belongs to its
// own reader; this file fixes only the container around them.
//
// The head also names the checkpoint: its identity is derived from the head itself, written
// without the identity (checkpoint_id_of_head). That head holds every section's size and digest
// and the identity of the checkpoint the state was written on, so equal graphs saved on equal
// histories are equal files, and any other content is another checkpoint.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/codec/compact.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/formats/records/file_metadata.h"

namespace tovlex {
class DurableFile;
}

namespace tovlex::graph_file {

inline constexpr std::string_view kMagic = "RGF";
inline constexpr std::uint8_t kContainerVersion = 6;
inline constexpr std::uint32_t kCoreDataVersion = 3;
// The core data version of a graph with relationship embeddings.
inline constexpr std::uint32_t kCoreDataVersionEdgeEmbeddings = 4;
inline constexpr std::uint32_t kMaxCoreDataVersion = 4;
inline constexpr std::size_t kHeaderBytes = 13;

// The fixed header of a portable file.
struct GraphFileHeader {
  std::uint8_t container_version = kContainerVersion;
  std::uint8_t codec_tag = binary_codec::kCompactCodecTag;
  std::uint32_t core_data_version = kCoreDataVersion;
  std::uint32_t metadata_length = 0;

  // Reads the header fields from the first 13 bytes (the magic is checked by check_header).
  static GraphFileHeader read(ByteView bytes);
  void append_to(std::string& out) const;
};

// ---- section keys and sizes -----------------------------------------------------------------

inline constexpr std::string_view kTopologyKey = "topology";
inline constexpr std::string_view kColumnKeyPrefix = "columns:";

// The sections after the column sections, in file order.
enum class NamedSection : std::uint8_t {
  Embeddings,
  EdgeEmbeddings,
  Timeseries,
  SecondaryLabels,
  VectorIndex,
  TextIndex,
  EdgeVectorIndex,
  EdgeTextIndex,
};
inline constexpr std::size_t kNamedSectionCount = 8;

// The digest key of a named section ("embeddings", "edge_embeddings", ...).
std::string_view named_section_key(NamedSection s) noexcept;
// The head's size field of a named section.
std::uint64_t named_section_size(const FileMetadata& m, NamedSection s) noexcept;
void set_named_section_size(FileMetadata& m, NamedSection s, std::uint64_t size) noexcept;
// "columns:" + the node type name.
std::string column_section_key(std::string_view type_name);

// ---- reading ----------------------------------------------------------------------------------

// Whether the regular file at `path` holds anything but a saved graph: data a save over it would
// destroy. An empty file and one that cannot be opened hold nothing to lose (the save itself
// reports what stops it).
bool holds_other_data(const std::string& path);

// How the regular file at `path` begins: not a readable regular file, empty, with the
// container magic of a saved graph, or with anything else.
enum class FileHead { Unreadable, Empty, Graph, Other };
FileHead file_head(const std::string& path);

// Checks the magic and container version in the first four bytes (the caller has refused a
// shorter input with its own message). Returns the container label "v5" or "v6", which names
// the container in the messages of the later checks. `source_label` names the input: "'" + path
// + "'" for a file, "the byte buffer" for a buffer.
std::string_view check_header(ByteView bytes, std::string_view source_label);

// The identity of the checkpoint whose metadata head, written without an identity, is `head`:
// the first 128 bits of its SHA-256, as 32 lowercase hexadecimal digits.
std::string checkpoint_id_of_head(std::string_view head);

// Parses a metadata head and applies the column-section limit. A head written before
// checkpoints carried an identity is given the one its own text derives.
FileMetadata parse_metadata(ByteView head, std::string_view container_label);

// The header and head of a portable file, checked, with the cursor at the first section.
struct PortableHead {
  std::string_view label;  // "v5" or "v6"
  GraphFileHeader header;
  FileMetadata metadata;
  SectionCursor cursor;
};

// Checks the rest of the header and the metadata head, in this order: length of the header,
// codec tag, metadata length, core data version, length of the head, the head's JSON and
// column-section count, the agreement of the two core data versions, and the presence of the
// relationship-embedding section against the core data version. Reads no section. Every
// refusal is an I/O error of kind invalid data.
PortableHead check_container(ByteView bytes, std::string_view container_label);

// The metadata head of a file or buffer without any section check: the four-byte check, the
// header length, the metadata length, the head's length and its parse. Used by the load-memory
// estimate and the write-ahead-log check.
FileMetadata read_metadata_head(ByteView bytes, std::string_view source_label);

// ---- writing ----------------------------------------------------------------------------------

// One node type's column section: its head entry (type name, row count, columns; the stored
// length is filled in by the writer) and its stored bytes.
struct ColumnSectionImage {
  PortableColumnSection entry;
  Bytes stored;
};

// The stored (compressed) bytes of every section of a file. An empty named section is absent.
struct PortableSections {
  Bytes topology;
  std::vector<ColumnSectionImage> columns;
  std::array<Bytes, kNamedSectionCount> named{};

  Bytes& operator[](NamedSection s) { return named[static_cast<std::size_t>(s)]; }
  const Bytes& operator[](NamedSection s) const { return named[static_cast<std::size_t>(s)]; }
};

// Whether a built head names its checkpoint by the identity the metadata gives (none when it
// gives none), or by the one derived from the head itself (any identity given is replaced).
enum class CheckpointIdentity : std::uint8_t { AsGiven, Derived };

// A portable file ready to be written: the sections in file order and a head that describes
// them. Building it fills the head's section bookkeeping (sizes, column-section entries,
// digests) and sets the core data version from the presence of relationship embeddings, so the
// file always agrees with its own head. Equal inputs give equal bytes.
class PortableImage {
 public:
  // Refuses, before anything is written, a head longer than a reader accepts and more column
  // sections than a reader accepts (I/O errors of kind other): such a file could be saved but
  // never loaded again. Column sections are put in ascending byte order of their type names; a
  // type listed twice is a broken invariant.
  static PortableImage build(FileMetadata metadata, PortableSections sections,
                             CheckpointIdentity identity = CheckpointIdentity::AsGiven);

  const FileMetadata& metadata() const noexcept { return metadata_; }
  const GraphFileHeader& header() const noexcept { return header_; }
  // Total length of the file in bytes.
  std::uint64_t size() const noexcept;

  // The whole file in one buffer.
  Bytes to_bytes() const;
  // Appends the whole file to `out` in file order.
  void write_to(DurableFile& out) const;

 private:
  PortableImage() = default;

  FileMetadata metadata_;
  GraphFileHeader header_;
  std::string head_;  // header and metadata head
  PortableSections sections_;
};

// Writes a portable file to `path` through a temporary sibling that replaces the target by an
// atomic rename; with `fsync`, the file and its directory are flushed to stable storage first.
// The target is never left partly written.
// With `check_displaced`, the commit replaces only a file it accepts (see DurableWriteOptions).
void write_portable_file(const std::string& path, const PortableImage& image, bool fsync,
                         std::function<void(const struct stat*)> check_displaced = {});

}  // namespace tovlex::graph_file
