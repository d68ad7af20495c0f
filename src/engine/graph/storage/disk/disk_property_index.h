// On-disk property index bundles of a disk graph.
//
// A bundle answers equality and prefix lookups on one property from a sorted list of
// (key bytes, node index) pairs kept in four files: "{stem}_meta.bin", "{stem}_keys.bin",
// "{stem}_offsets.bin" and "{stem}_ids.bin". A typed bundle serves one (node type, property)
// pair, a global one a property over every node type. Current bundles are named after a SHA-256
// digest of their identity and record that identity in their meta file; the older layout named
// them after sanitized names and kept only the two counts in a 16-byte meta file. Both are read,
// only the current one is written.
//
// A bundle is validated once, completely, when it is opened: every member is checked through
// the mapping its lookups then read, so what was checked is exactly what lookups see. A member
// is never rewritten in place: a new bundle goes to temporary siblings renamed over the old
// files, the meta file last, so readers that still map an older bundle keep it intact and a
// write that stops part way leaves no meta file (the bundle reads as absent).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/error.h"

namespace tovlex {

// What a bundle indexes: one property of one node type (typed), or one property over every node
// type (global: no node type).
struct IndexIdentity {
  std::optional<std::string> node_type;
  std::string property;

  static IndexIdentity typed(std::string node_type, std::string property) {
    return IndexIdentity{std::move(node_type), std::move(property)};
  }
  static IndexIdentity global(std::string property) {
    return IndexIdentity{std::nullopt, std::move(property)};
  }
  bool is_global() const noexcept { return !node_type.has_value(); }
};

// The fields of a current meta file.
struct PropertyIndexMeta {
  std::string node_type;  // empty for a global bundle
  std::string property;
  std::uint64_t pairs = 0;      // K
  std::uint64_t key_bytes = 0;  // B
  std::uint8_t kind = 0;        // 0 typed, 1 global
};

// A whole file mapped shared for reading; the descriptor stays open while the mapping lives.
class MappedFileBytes {
 public:
  MappedFileBytes(const MappedFileBytes&) = delete;
  MappedFileBytes& operator=(const MappedFileBytes&) = delete;
  ~MappedFileBytes();
  // The first `len` bytes: the length the caller asked for, which the file covers.
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, len_}; }
  const std::string& path() const noexcept { return path_; }

 private:
  friend std::shared_ptr<const MappedFileBytes> map_file_bytes(const std::string&, std::uint64_t);
  friend std::shared_ptr<const MappedFileBytes> map_open_file(int, std::string, std::uint64_t);
  MappedFileBytes() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t mapped_ = 0;
  int fd_ = -1;
  std::string path_;
};

// Maps an existing file whose used length is `len`. Errors: a path holding a NUL byte, a file
// shorter than `len` ("File too small for byte buffer", invalid data), a file larger than the
// address space, and the file system's open, size and map failures.
std::shared_ptr<const MappedFileBytes> map_file_bytes(const std::string& path, std::uint64_t len);
// The same over a descriptor the mapping takes over (closed on failure too).
std::shared_ptr<const MappedFileBytes> map_open_file(int fd, std::string path, std::uint64_t len);

class DiskPropertyIndex {
 public:
  static constexpr std::string_view kTypedPrefix = "property_index_v2_";
  static constexpr std::string_view kGlobalPrefix = "global_index_v2_";
  static constexpr std::string_view kLegacyTypedPrefix = "property_index_";
  static constexpr std::string_view kLegacyGlobalPrefix = "global_index_";
  static constexpr std::uint64_t kMetaSizeLimit = 1048576;

  // ---- names ----
  // `prefix` followed by the 64 lowercase hex digits of the identity's naming digest.
  static std::string identity_digest(std::string_view prefix, const IndexIdentity& identity);
  // The current stem of an identity ("property_index_v2_…" or "global_index_v2_…").
  static std::string v2_name(const IndexIdentity& identity);
  // Every character that is not an ASCII letter or digit, '-' or '_' becomes one '_' (a
  // multi-byte UTF-8 character counts as one).
  static std::string sanitize_name(std::string_view text);
  // The older stem: "property_index_{type}_{property}" or "global_index_{property}", sanitized.
  static std::string legacy_name(const IndexIdentity& identity);
  // The four members of `stem` in `dir`: meta, keys, offsets, ids.
  static std::array<std::string, 4> bundle_paths(const std::string& dir, std::string_view stem);

  // ---- checks ----
  // The invalid-data error "invalid property index: {message}".
  static EngineError meta_error(std::string_view message);
  // Reads and checks a current meta file; the first failed check is thrown through meta_error,
  // file-system errors as they are.
  static PropertyIndexMeta parse_meta(const std::string& path);
  // Throws "v2 metadata identity does not match the requested index" unless the header records
  // exactly `identity` (same kind, node type and property bytes).
  static void check_identity(const PropertyIndexMeta& meta, const IndexIdentity& identity);
  // Whether (key a, id a) is not greater than (key b, id b): keys bytewise (a proper prefix
  // first), then ids.
  static bool pair_less(std::string_view key_a, std::uint32_t id_a, std::string_view key_b,
                        std::uint32_t id_b) noexcept;

  // ---- writing and opening ----
  // Writes a current bundle of `pairs` (sorted here; a repeated pair is kept once) under the
  // four member paths and opens it. Each member goes to a temporary sibling renamed into place;
  // the old meta file is removed first and the new one renamed last. Throws the writer's and
  // the reopening's errors.
  static std::shared_ptr<const DiskPropertyIndex> write(
      const std::array<std::string, 4>& paths,
      std::vector<std::pair<std::string, std::uint32_t>> pairs, const IndexIdentity& identity);
  // Opens and validates a bundle: null when a member is missing (the bundle is absent), the
  // index when every check passes, else the error thrown. With `expected` the bundle is a
  // current one recording that identity; without, an older one.
  static std::shared_ptr<const DiskPropertyIndex> open_validate(
      const std::array<std::string, 4>& paths, const IndexIdentity* expected);

  // ---- lookups ----
  std::uint64_t size() const noexcept { return pairs_; }
  // Key i (below size()).
  std::string_view key_at(std::uint64_t i) const;
  std::uint32_t id_at(std::uint64_t i) const;
  // The nodes of every pair whose key is exactly `key`, in pair order.
  std::vector<std::uint32_t> lookup_eq(std::string_view key) const;
  // Up to `limit` nodes of the pairs whose key starts with `prefix`, in pair order.
  std::vector<std::uint32_t> lookup_prefix(std::string_view prefix, std::size_t limit) const;

 private:
  DiskPropertyIndex() = default;
  // The first entry whose key is not less than `key`.
  std::uint64_t lower_bound(std::string_view key) const;

  std::shared_ptr<const MappedFileBytes> keys_;
  std::shared_ptr<const MappedFileBytes> offsets_;
  std::shared_ptr<const MappedFileBytes> ids_;
  std::uint64_t pairs_ = 0;
};

// The (node type, property) identities of the current typed bundles in `dir`, sorted bytewise by
// node type, then property. A missing directory gives none; a meta file that is not a regular
// file, does not parse, records a global identity or carries another identity's digest in its
// name stops the walk with its error.
std::vector<std::pair<std::string, std::string>> list_typed_bundles(const std::string& dir);

}  // namespace tovlex
