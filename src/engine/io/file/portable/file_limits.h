// Size limits of the portable graph file that both its writer and its readers obey.
//
// The limit on one encoded section payload (2 GiB) belongs to the compact codec and lives with
// it (binary_codec::kSectionPayloadLimit); the ones below belong to the container.
#pragma once

#include <cstdint>

namespace tovlex::graph_file {

// Largest metadata head a reader accepts (64 MiB). The writer refuses a larger head rather than
// leave a file that no load could open.
inline constexpr std::uint64_t kMaxMetadataHeadBytes = 67108864ull;

// Largest decompressed section (16 GiB). The decoder pulls one byte more than this at most, so
// an oversized or hostile frame is detected without being inflated in full.
inline constexpr std::uint64_t kMaxDecompressedSectionBytes = 17179869184ull;

// Most entries of the head's column-section list a reader accepts.
inline constexpr std::uint64_t kMaxColumnSections = 1000000ull;

}  // namespace tovlex::graph_file
