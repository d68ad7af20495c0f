// Opening the array files of a disk graph directory.
//
// An array named <name> is stored as "<base>.bin", its elements back to back in their in-memory
// layout (little-endian, no header; the file may be longer than the elements taken from it), or
// as "<base>.bin.zst", one zstd compression of those bytes. The plain file wins when both exist.
// A compressed array is decompressed into a private scratch directory of the caller's choosing
// (written under a fresh name and renamed into place) and mapped from there; the copy stays for
// the caller to remove. An array whose count is known and not zero must exist; the size-counted
// and optional arrays may be absent and then open as empty in-memory arrays.
#pragma once

#include <cstdint>
#include <string>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/mmap_vec.h"

namespace tovlex::disk_column {

namespace detail {
bool file_exists(const std::string& path);
// Decompresses "<base>.bin.zst" into the scratch directory (created with its parents) and
// returns the copy's path and its length. Throws the file system's or the decompressor's error.
std::pair<std::string, std::uint64_t> decompress_to_scratch(const std::string& zst,
                                                            const std::string& scratch);
// The size of a file; throws the error of reading it.
std::uint64_t file_size(const std::string& path);
// Sets the file's length (cut or zero-extended); throws the open or resize error.
void set_file_len(const std::string& path, std::uint64_t bytes);
// The refusal of an array whose metadata counts elements but whose files are both missing.
[[noreturn]] void missing_array(const std::string& base, std::uint64_t n);
}  // namespace detail

// Opens an array of `n` elements: the plain file when it exists and n > 0, else the compressed
// one through the scratch directory; empty when n = 0. A file too short for n elements is
// refused: "File too small: {size} bytes for {n} elements of size {width}"; so is an array of
// n > 0 elements with neither file (a graph that silently lost its edges would otherwise open).
template <class T>
MmapOrVec<T> open_known(const std::string& base, std::uint64_t n, const std::string& scratch) {
  const std::string bin = base + ".bin";
  if (n > 0 && detail::file_exists(bin)) return MmapOrVec<T>::open_existing(bin, n);
  const std::string zst = base + ".bin.zst";
  if (n == 0) return MmapOrVec<T>::new_heap();
  if (!detail::file_exists(zst)) detail::missing_array(base, n);
  const auto [copy, bytes] = detail::decompress_to_scratch(zst, scratch);
  (void)bytes;
  return MmapOrVec<T>::open_existing(copy, n);
}

// Opens an array counted from its size (size / element width, rounded down); a plain file
// shorter than one element sends the search on to the compressed file.
template <class T>
MmapOrVec<T> open_counted(const std::string& base, const std::string& scratch) {
  const std::string bin = base + ".bin";
  if (detail::file_exists(bin)) {
    const std::uint64_t n = detail::file_size(bin) / sizeof(T);
    if (n > 0) return MmapOrVec<T>::open_existing(bin, n);
  }
  const std::string zst = base + ".bin.zst";
  if (!detail::file_exists(zst)) return MmapOrVec<T>::new_heap();
  const auto [copy, bytes] = detail::decompress_to_scratch(zst, scratch);
  const std::uint64_t n = bytes / sizeof(T);
  if (n == 0) return MmapOrVec<T>::new_heap();
  return MmapOrVec<T>::open_existing(copy, n);
}

// An optional plain array: size / width elements of "<base>.bin"; any failure, an absent or an
// empty file give an empty array. No compressed file is looked for.
template <class T>
MmapOrVec<T> open_optional(const std::string& base) noexcept {
  try {
    const std::string bin = base + ".bin";
    const std::uint64_t n = detail::file_size(bin) / sizeof(T);
    if (n > 0) return MmapOrVec<T>::open_existing(bin, n);
  } catch (...) {
    // Optional: whatever went wrong, the array is absent.
  }
  return MmapOrVec<T>::new_heap();
}

// Moves the whole array into memory and sets its former file (if it had one) to `n` elements:
// cut, or extended with zero bytes. The array is in memory afterwards even when the file could
// not be resized (the error is thrown then).
template <class T>
void detach_and_set_file_len(MmapOrVec<T>& a, std::uint64_t n) {
  const std::string path = a.is_mapped() ? a.path() : std::string();
  MmapOrVec<T> heap = MmapOrVec<T>::new_heap(a.as_slice());
  a = std::move(heap);
  if (!path.empty()) detail::set_file_len(path, n * sizeof(T));
}

inline MmapOrVec<NodeSlot> open_bin_or_zst(const std::string& base, std::uint64_t n,
                                           const std::string& scratch) {
  return open_known<NodeSlot>(base, n, scratch);
}
inline MmapOrVec<EdgeEndpoint> open_bin_or_zst_endpoints(const std::string& base, std::uint64_t n,
                                                         const std::string& scratch) {
  return open_known<EdgeEndpoint>(base, n, scratch);
}
inline MmapOrVec<AdjacencyEntry> open_bin_or_zst_edges(const std::string& base, std::uint64_t n,
                                                       const std::string& scratch) {
  return open_known<AdjacencyEntry>(base, n, scratch);
}
inline MmapOrVec<std::uint64_t> open_bin_or_zst_u64(const std::string& base, std::uint64_t n,
                                                    const std::string& scratch) {
  return open_known<std::uint64_t>(base, n, scratch);
}
inline MmapOrVec<AdjacencyEntry> read_bin_or_zst(const std::string& base,
                                                 const std::string& scratch) {
  return open_counted<AdjacencyEntry>(base, scratch);
}
inline MmapOrVec<std::uint64_t> read_bin_or_zst_u64(const std::string& base,
                                                    const std::string& scratch) {
  return open_counted<std::uint64_t>(base, scratch);
}
inline MmapOrVec<std::uint32_t> open_optional_bin_u32(const std::string& base) noexcept {
  return open_optional<std::uint32_t>(base);
}
inline MmapOrVec<std::uint64_t> open_optional_bin_u64(const std::string& base) noexcept {
  return open_optional<std::uint64_t>(base);
}
inline void detach_and_set_file_len_endpoints(MmapOrVec<EdgeEndpoint>& a, std::uint64_t n) {
  detach_and_set_file_len(a, n);
}
inline void detach_and_set_file_len_u64(MmapOrVec<std::uint64_t>& a, std::uint64_t n) {
  detach_and_set_file_len(a, n);
}

}  // namespace tovlex::disk_column
