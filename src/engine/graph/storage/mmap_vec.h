// Growable arrays that live either on the heap or in a memory-mapped file.
//
// MmapOrVec<T> is the storage under every property column, null-flag vector, string-offset
// vector, overflow heap, spill file and CSR array. The heap form is a plain growable block
// allocated through mimalloc; the mapped form keeps its elements in a shared read-write mapping
// of one file (element i at byte i * sizeof(T), little-endian, no header) and grows by extending
// the file and mapping it again. The new mapping is always made before the old one is dropped,
// so a failed growth leaves the array usable.
//
// MmapBytes is the same two-form buffer for string bytes, with its own growth rule, and
// MmapStrings pairs an offsets array with an MmapBytes to hand out one byte string per index.
//
// Addresses taken from an array are invalidated by any push or append that grows it.
//
// Files are never truncated in place when they are (re)created: a new file is made beside the
// target and renamed over it, so other mappings of an older file at that path stay valid.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/util/error.h"

namespace tovlex {

static_assert(std::endian::native == std::endian::little,
              "column arrays and files are stored little-endian in native layout");

namespace mmap_detail {

inline constexpr std::uint64_t kMinMappedElements = 64;
inline constexpr std::uint64_t kMinMappedBytes = 4096;

// Heap storage: one mimalloc block, sized in bytes.
class HeapBlock {
 public:
  HeapBlock() noexcept = default;
  HeapBlock(const HeapBlock& o);
  HeapBlock(HeapBlock&& o) noexcept;
  HeapBlock& operator=(const HeapBlock& o);
  HeapBlock& operator=(HeapBlock&& o) noexcept;
  ~HeapBlock();

  std::byte* data() const noexcept { return p_; }
  std::uint64_t size() const noexcept { return len_; }
  std::uint64_t capacity() const noexcept { return cap_; }

  // Room for at least `bytes` bytes. Throws "heap reserve failed: ..." when memory is short.
  void reserve(std::uint64_t bytes);
  // Appends `n` bytes, growing the block geometrically. The common case, room to spare, stays
  // inline: a push of one element is then a plain store instead of a call and a memcpy call.
  void append(const void* src, std::uint64_t n) {
    if (n <= cap_ - len_) {
      if (n != 0) std::memcpy(p_ + len_, src, static_cast<std::size_t>(n));
      len_ += n;
      return;
    }
    append_growing(src, n);
  }
  void resize_down(std::uint64_t bytes) noexcept { if (bytes < len_) len_ = bytes; }
  void swap(HeapBlock& o) noexcept;

 private:
  void append_growing(const void* src, std::uint64_t n);

  std::byte* p_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t cap_ = 0;
};

// Mapped storage: an open file and a shared mapping of it. `len` and `cap` count elements of
// `width` bytes (width 1 for byte buffers).
class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  // A new file sized for max(capacity, min_cap) elements, mapped whole; `len` elements in use.
  static MappedFile create(std::string_view path, std::uint64_t len, std::uint64_t capacity,
                           std::uint64_t width, std::uint64_t min_cap);
  // A new file holding a copy of `len` elements at `src`, sized for max(len, min_cap)
  // elements; the flush to disk is requested but not waited for.
  static MappedFile create_from(std::string_view path, const void* src, std::uint64_t len,
                                std::uint64_t width, std::uint64_t min_cap);
  // Maps an existing file of at least `len` elements; `cap` = file bytes / width.
  static MappedFile open_existing(std::string_view path, std::uint64_t len, std::uint64_t width);
  // Maps an existing file as a byte buffer of logical length `len`.
  static MappedFile open_bytes(std::string_view path, std::uint64_t len);

  // Growth for a push when len == cap: at least doubles, at least 64 elements.
  void grow_for_push();
  // Growth for appending bytes so that `need` bytes fit (byte buffers only).
  void grow_bytes(std::uint64_t need);
  void trim();
  void flush(bool wait) const;
  // Writes the `len` elements to another path as a new file.
  void save_copy(std::string_view target) const;
  [[noreturn]] static void throw_length_overflow();
  [[noreturn]] static void throw_unmapped();

  std::byte* addr = nullptr;
  std::uint64_t map_len = 0;  // bytes mapped
  std::uint64_t len = 0;
  std::uint64_t cap = 0;
  std::uint64_t width = 1;
  std::string path;
  int fd = -1;

 private:
  void release() noexcept;
};

// Writes `data` to `path` as a new file (a sibling made, filled and renamed over the target).
// With `durable` the file and its directory are synced before and after the rename.
void write_new_file(std::string_view path, std::span<const std::byte> data, bool durable);

// Refuses a path that would be cut short at a NUL byte.
void check_path(std::string_view path);

}  // namespace mmap_detail

template <class T>
class MmapOrVec {
  static_assert(std::is_trivially_copyable_v<T>, "MmapOrVec holds plain fixed-size values");

 public:
  static constexpr std::uint64_t kWidth = sizeof(T);

  MmapOrVec() noexcept = default;
  // Copies always land on the heap: a copy is about to be written by its new owner, and a
  // mapped file belongs to exactly one array.
  MmapOrVec(const MmapOrVec& o) { copy_from(o); }
  MmapOrVec& operator=(const MmapOrVec& o) {
    if (this != &o) {
      MmapOrVec tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  // A moved-from array is an empty heap array.
  MmapOrVec(MmapOrVec&& o) noexcept
      : mapped_(std::exchange(o.mapped_, false)),
        heap_(std::move(o.heap_)),
        file_(std::move(o.file_)) {}
  MmapOrVec& operator=(MmapOrVec&& o) noexcept {
    if (this != &o) {
      mapped_ = std::exchange(o.mapped_, false);
      heap_ = std::move(o.heap_);
      file_ = std::move(o.file_);
    }
    return *this;
  }

  static MmapOrVec new_heap(std::span<const T> initial = {}) {
    MmapOrVec v;
    if (!initial.empty()) v.heap_.append(initial.data(), initial.size() * kWidth);
    return v;
  }
  // A heap array of `count` elements copied from raw little-endian bytes (any alignment).
  static MmapOrVec from_raw_bytes(const void* bytes, std::uint64_t count) {
    check_count(count);
    MmapOrVec v;
    if (count > 0) v.heap_.append(bytes, count * kWidth);
    return v;
  }
  static MmapOrVec with_capacity(std::uint64_t count) {
    MmapOrVec v;
    v.reserve(count);
    return v;
  }
  static MmapOrVec create_mapped(std::string_view path, std::uint64_t capacity) {
    check_count(capacity);
    MmapOrVec v;
    v.file_ = mmap_detail::MappedFile::create(path, 0, capacity, kWidth,
                                              mmap_detail::kMinMappedElements);
    v.mapped_ = true;
    return v;
  }
  static MmapOrVec create_zeroed(std::string_view path, std::uint64_t count) {
    check_count(count);
    MmapOrVec v;
    v.file_ = mmap_detail::MappedFile::create(path, count, count, kWidth,
                                              mmap_detail::kMinMappedElements);
    v.mapped_ = true;
    return v;
  }
  static MmapOrVec open_existing(std::string_view path, std::uint64_t len) {
    MmapOrVec v;
    v.file_ = mmap_detail::MappedFile::open_existing(path, len, kWidth);
    v.mapped_ = true;
    return v;
  }

  bool is_mapped() const noexcept { return mapped_; }
  std::uint64_t len() const noexcept { return mapped_ ? file_.len : heap_.size() / kWidth; }
  bool empty() const noexcept { return len() == 0; }
  // Elements the storage holds without growing.
  std::uint64_t capacity() const noexcept {
    return mapped_ ? file_.cap : heap_.capacity() / kWidth;
  }
  // The backing file of a mapped array; empty for the heap form.
  const std::string& path() const noexcept { return file_.path; }
  // The open file behind a mapped array, the very one mapped; -1 for the heap form.
  int file_descriptor() const noexcept { return mapped_ ? file_.fd : -1; }

  T get(std::uint64_t i) const {
    T out;
    std::memcpy(&out, element_addr(i), kWidth);
    return out;
  }
  void set(std::uint64_t i, const T& v) { std::memcpy(element_addr(i), &v, kWidth); }

  void push(const T& v) {
    if (!mapped_) {
      heap_.append(&v, kWidth);
      return;
    }
    if (file_.len == std::numeric_limits<std::uint64_t>::max())
      mmap_detail::MappedFile::throw_length_overflow();
    if (file_.len >= file_.cap) {
      file_.grow_for_push();
    } else {
      TOVLEX_CHECK(file_.addr != nullptr, "positive capacity must be mapped");
    }
    std::memcpy(file_.addr + file_.len * kWidth, &v, kWidth);
    ++file_.len;
  }

  // Room for `count` elements in total (heap form; the mapped form grows on demand).
  void reserve(std::uint64_t count) {
    if (mapped_) return;
    check_count(count);
    heap_.reserve(count * kWidth);
  }

  // Cuts the logical length back to `count` elements (no file change); used to undo a
  // partially applied append.
  void truncate(std::uint64_t count) noexcept {
    if (mapped_) {
      if (count < file_.len) file_.len = count;
    } else {
      heap_.resize_down(count * kWidth);
    }
  }

  std::span<const T> as_slice() const {
    std::uint64_t n = len();
    if (n == 0) return {};
    return {reinterpret_cast<const T*>(base()), static_cast<std::size_t>(n)};
  }

  // The elements for rewriting in place (a mapped file's pages then hold the new values).
  std::span<T> as_mut_slice() {
    std::uint64_t n = len();
    if (n == 0) return {};
    return {reinterpret_cast<T*>(const_cast<std::byte*>(base())), static_cast<std::size_t>(n)};
  }

  std::span<const std::byte> as_bytes() const {
    std::uint64_t n = len();
    if (n == 0) return {};
    TOVLEX_CHECK(n <= std::numeric_limits<std::uint64_t>::max() / kWidth,
                 "validated MmapOrVec length must fit its address space");
    const std::byte* p = base();
    if (mapped_) TOVLEX_CHECK(file_.map_len >= n * kWidth, "MmapOrVec mapping shorter than length");
    return {p, static_cast<std::size_t>(n * kWidth)};
  }

  std::vector<T> to_vec() const {
    auto s = as_slice();
    return std::vector<T>(s.begin(), s.end());
  }

  void trim() {
    if (mapped_) file_.trim();
  }

  void save_to(std::string_view path) {
    if (!mapped_) {
      mmap_detail::write_new_file(path, as_bytes(), true);
    } else if (same_path(file_.path, path)) {
      file_.trim();
    } else {
      file_.save_copy(path);
    }
  }

  void spill_to_file(std::string_view path) {
    if (mapped_) return;
    mmap_detail::MappedFile f = mmap_detail::MappedFile::create_from(
        path, heap_.data(), len(), kWidth, mmap_detail::kMinMappedElements);
    file_ = std::move(f);
    mapped_ = true;
    mmap_detail::HeapBlock().swap(heap_);
  }

 private:
  static void check_count(std::uint64_t count) {
    if (count > std::numeric_limits<std::uint64_t>::max() / kWidth)
      throw EngineError::file_io("mmap element count exceeds addressable byte length",
                                 IoKind::InvalidInput);
  }
  static bool same_path(std::string_view a, std::string_view b);

  const std::byte* base() const {
    if (!mapped_) return heap_.data();
    if (file_.addr == nullptr) mmap_detail::MappedFile::throw_unmapped();
    return file_.addr;
  }
  std::byte* element_addr(std::uint64_t i) const {
    TOVLEX_CHECK(i < len(), "MmapOrVec index out of bounds");
    return const_cast<std::byte*>(base()) + i * kWidth;
  }
  void copy_from(const MmapOrVec& o) {
    auto bytes = o.as_bytes();
    if (!bytes.empty()) heap_.append(bytes.data(), bytes.size());
  }

  bool mapped_ = false;
  mmap_detail::HeapBlock heap_;
  mmap_detail::MappedFile file_;
};

bool mmap_paths_equal(std::string_view a, std::string_view b);

template <class T>
bool MmapOrVec<T>::same_path(std::string_view a, std::string_view b) {
  return mmap_paths_equal(a, b);
}

// A growable byte buffer for string data, on the heap or in a mapped file.
class MmapBytes {
 public:
  MmapBytes() noexcept = default;
  // Copies land on the heap (see MmapOrVec).
  MmapBytes(const MmapBytes& o);
  MmapBytes& operator=(const MmapBytes& o);
  // A moved-from buffer is an empty heap buffer.
  MmapBytes(MmapBytes&& o) noexcept
      : mapped_(std::exchange(o.mapped_, false)),
        heap_(std::move(o.heap_)),
        file_(std::move(o.file_)) {}
  MmapBytes& operator=(MmapBytes&& o) noexcept {
    if (this != &o) {
      mapped_ = std::exchange(o.mapped_, false);
      heap_ = std::move(o.heap_);
      file_ = std::move(o.file_);
    }
    return *this;
  }

  static MmapBytes new_heap(std::span<const std::uint8_t> initial = {});
  static MmapBytes with_capacity(std::uint64_t bytes);
  // Maps an existing file whole as a buffer of logical length `len` (capacity = file size).
  // "File too small for byte buffer" when the file holds fewer than `len` bytes.
  static MmapBytes open_existing(std::string_view path, std::uint64_t len);

  bool is_mapped() const noexcept { return mapped_; }
  std::uint64_t len() const noexcept { return mapped_ ? file_.len : heap_.size(); }
  std::uint64_t capacity() const noexcept { return mapped_ ? file_.cap : heap_.capacity(); }
  // Bytes actually addressable: the heap length, or for the mapped form the mapping's length
  // (never more than the file holds, so no read can fault past its end).
  std::uint64_t held() const noexcept {
    return mapped_ ? std::min(file_.map_len, file_.cap) : heap_.size();
  }
  const std::string& path() const noexcept { return file_.path; }

  // Appends and returns the offset where the bytes start.
  std::uint64_t append(std::span<const std::uint8_t> bytes);
  std::uint64_t append(std::string_view s) {
    return append({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  std::span<const std::uint8_t> as_slice() const;
  // Bytes [start, end) of everything held, which may reach past `len` into a mapping's spare
  // room; a range past what is held is a broken invariant.
  std::span<const std::uint8_t> range(std::uint64_t start, std::uint64_t end) const;
  std::vector<std::uint8_t> to_vec() const;
  // Replaces bytes in place; only heap buffers inside their length are rewritten.
  bool overwrite_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void reserve(std::uint64_t bytes) {
    if (!mapped_) heap_.reserve(bytes);
  }
  void truncate(std::uint64_t bytes) noexcept {
    if (mapped_) {
      if (bytes < file_.len) file_.len = bytes;
    } else {
      heap_.resize_down(bytes);
    }
  }
  void spill_to_file(std::string_view path);

 private:
  bool mapped_ = false;
  mmap_detail::HeapBlock heap_;
  mmap_detail::MappedFile file_;
};

// One byte string per index: string i is data[offsets[i], offsets[i+1]).
struct MmapStrings {
  MmapOrVec<std::uint64_t> offsets;
  MmapBytes data;

  std::optional<std::string_view> get(std::uint64_t i) const;
};

}  // namespace tovlex
