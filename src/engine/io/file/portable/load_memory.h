// The memory a portable load will need, predicted from the metadata head alone, and the ceiling
// that refuses a load before anything is decompressed.
//
// The estimate is calibrated, not measured: it models the settled size of the column stores
// from their row counts and column kinds, the cost of rebuilding the declared indexes, and the
// transient buffer of the largest section while it decompresses. It errs high on the peak.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/io/file/portable/load_options.h"

namespace tovlex {

class EngineError;
class Value;
struct FileMetadata;

// "1023 B", "1 KB", "1023 MB", "1.5 GB": whole kilobytes and megabytes rounded down, gigabytes
// with one correctly rounded decimal.
std::string format_byte_size(std::uint64_t n);

// The approximate heap size of a value in bytes, including its 32-byte inline part. Saturates
// at the largest 64-bit value.
std::uint64_t approx_heap_bytes(const Value& value);

namespace graph_file {

struct LoadMemoryEstimate {
  std::uint64_t index_rebuild_bytes = 0;   // rebuilding declared indexes and unique constraints
  std::uint64_t section_heap_bytes = 0;    // settled size of the graph's data
  std::uint64_t transient_peak_bytes = 0;  // held while the largest section decompresses
  std::uint64_t node_rows = 0;             // rows over all column sections
  std::uint32_t declared_indexes = 0;      // declared index and constraint keys

  // Both saturate at the largest 64-bit value.
  std::uint64_t total_settled_bytes() const noexcept;
  std::uint64_t total_peak_bytes() const noexcept;
  // The peak a load compares with its ceiling: without the index term when deferred.
  std::uint64_t load_peak_bytes(bool defer_index_rebuild) const noexcept;

  bool operator==(const LoadMemoryEstimate&) const = default;
};

// The estimate of an already parsed metadata head.
LoadMemoryEstimate estimate_from_metadata(const FileMetadata& metadata);

// Reads only the header and metadata head of the portable file at `path` (at most 13 bytes plus
// the head) and estimates its load. Refuses a directory (invalid input); file-system failures
// keep their kind; a damaged header or head is refused as the head reader refuses it.
LoadMemoryEstimate estimate_load_memory(const std::string& path);

// The refusal of a load whose peak exceeds its ceiling (EngineError::load_memory_limit).
EngineError load_ceiling_error(const LoadMemoryEstimate& estimate, std::uint64_t ceiling,
                               bool deferred);

// What a load compares with its ceiling: the estimated peak and the ceiling.
struct LoadBudget {
  std::uint64_t peak = 0;
  std::uint64_t ceiling = 0;
};

// The ceiling check of a load: nothing without a ceiling; otherwise the budget, or the ceiling
// refusal when the peak is above the ceiling (a peak equal to it passes).
std::optional<LoadBudget> check_load_ceiling(const FileMetadata& metadata,
                                             const LoadOptions& options);

// Load options from TOVLEX_DEFER_INDEX_REBUILD and TOVLEX_MAX_LOAD_MB. A malformed value never
// fails: it is reported on standard error and the default is taken. `storage` stays unset.
LoadOptions load_env_options();

}  // namespace graph_file
}  // namespace tovlex
