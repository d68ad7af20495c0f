// The id index file of a disk graph ("id_indices.bin") and the mapped index read from it.
//
// One file holds the id index of every node type: a 32-byte header, one 48-byte directory entry
// per type (ascending by the type's interned key) and the payloads, back to back, with nothing
// after the last. A type whose ids are all unique ids is stored as two arrays (ids ascending,
// then their node indexes) and answered in place by binary search; any other type is stored as
// an encoded map, decoded once when the file is opened. The file is validated as a whole when it
// is opened: damage refuses the file, nothing is loaded partially.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"

namespace tovlex {

inline constexpr std::string_view kIdIndexFileName = "id_indices.bin";
inline constexpr std::uint64_t kIdIndexGeneralLimit = 2147483648ull;

// Id -> node index of one type, every kind of id.
using GeneralIdMap = absl::flat_hash_map<Value, std::uint32_t, IndexKeyHash>;

class MappedIdIndex {
 public:
  enum class Variant : std::uint8_t { Integer = 0, General = 1 };
  struct Record {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t count = 0;
    Variant variant = Variant::General;
  };

  MappedIdIndex(const std::uint8_t* data, std::size_t size);
  MappedIdIndex(const MappedIdIndex&) = delete;
  MappedIdIndex& operator=(const MappedIdIndex&) = delete;
  ~MappedIdIndex();

  // The decoded map of a General entry (decoded again when the cache lacks it); none when the
  // entry does not decode.
  Arc<GeneralIdMap> type_entry(const std::string& type, const Record& record) const;
  // A private copy of the type's index (an Integer entry's ids become unique-id keys); none for an
  // unknown type or an entry that fails its range checks.
  std::optional<GeneralIdMap> materialize_type(std::string_view type) const;
  // The node of the type holding the id. Integer entries find any number equal to an id; General
  // entries try the id itself, then the same number as another numeric kind.
  std::optional<std::uint32_t> lookup(std::string_view type, const Value& id) const;

  const Record* record(std::string_view type) const;
  // Calls fn(type name, record) for every type of the file, in no defined order.
  template <class Fn>
  void for_each_record(Fn&& fn) const {
    for (const auto& [type, rec] : directory_) fn(type, rec);
  }
  std::size_t type_count() const noexcept { return directory_.size(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  friend Arc<MappedIdIndex> load_id_indices_file(const std::filesystem::path& dir,
                                                 const StringInterner& interner);
  const std::uint8_t* data_;
  std::size_t size_;
  absl::flat_hash_map<std::string, Record, SipStringHash, std::equal_to<>> directory_;
  mutable std::shared_mutex cache_mu_;
  mutable absl::flat_hash_map<std::string, Arc<GeneralIdMap>, SipStringHash, std::equal_to<>> cache_;
  fork_safety::LockFamily::Member cache_fork_;
};

// Maps and validates "{dir}/id_indices.bin". An empty Arc when there is no usable file (none, too
// short to hold a header, or not this format); a damaged file throws an invalid-data error.
Arc<MappedIdIndex> load_id_indices_file(const std::filesystem::path& dir,
                                        const StringInterner& interner);

// Writes "{dir}/id_indices.bin" for the given per-type indexes. None on success, else the
// message. A type name the interner does not hold under its key refuses a non-empty index and
// drops an empty one.
std::optional<std::string> write_id_indices_file(
    const std::filesystem::path& dir,
    std::span<const std::pair<std::string, GeneralIdMap>> indexes,
    const StringInterner& interner);

// The file's bytes for the given indexes (what write_id_indices_file writes).
std::optional<std::string> encode_id_indices(
    std::span<const std::pair<std::string, GeneralIdMap>> indexes, const StringInterner& interner,
    std::vector<std::uint8_t>& out);

}  // namespace tovlex
