// An array that grows by fixed-size chunks and never moves what it holds.
//
// Steps that keep millions of entries (the rows DISTINCT keeps, a grouping's keys and states)
// grew them in a std::vector, which doubles its capacity and moves every entry into the new
// block: while it moves it holds the old block and one twice as large, so an array of N entries
// peaks at up to three times N entries, and holds up to twice N after. A chunked array holds
// its entries and at most one chunk not yet full. Entries keep their address for the array's
// life, so a hash set may hold their positions and read them back.
//
// The chunks come from mimalloc; running out of memory throws std::bad_alloc.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <mimalloc.h>

namespace tovlex::cypher {

template <class T>
class ChunkedArray {
 public:
  // About a mebibyte per chunk: few enough chunks for their directory to stay small, and a
  // chunk not yet full is a small share of any array worth chunking.
  static constexpr std::size_t kPerChunk =
      std::bit_floor(std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T)));
  static constexpr std::size_t kShift = static_cast<std::size_t>(std::countr_zero(kPerChunk));
  static constexpr std::size_t kMask = kPerChunk - 1;

  ChunkedArray() noexcept = default;
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ChunkedArray(ChunkedArray&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        size_(std::exchange(other.size_, 0)),
        released_(std::exchange(other.released_, 0)) {
    other.chunks_.clear();
  }
  ChunkedArray& operator=(ChunkedArray&& other) noexcept {
    if (this != &other) {
      clear();
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      size_ = std::exchange(other.size_, 0);
      released_ = std::exchange(other.released_, 0);
    }
    return *this;
  }
  ~ChunkedArray() { clear(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](std::size_t i) noexcept { return chunks_[i >> kShift][i & kMask]; }
  const T& operator[](std::size_t i) const noexcept { return chunks_[i >> kShift][i & kMask]; }
  T& back() noexcept { return (*this)[size_ - 1]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == chunks_.size() * kPerChunk) add_chunk();
    T* slot = ::new (static_cast<void*>(&(*this)[size_])) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void pop_back() noexcept {
    std::destroy_at(&back());
    --size_;
  }
  // Takes back the entries from position `n` on (their chunks stay for the entries to come).
  void truncate(std::size_t n) noexcept {
    while (size_ > n) pop_back();
  }
  void clear() noexcept {
    for (std::size_t i = released_ * kPerChunk; i < size_; ++i) std::destroy_at(&(*this)[i]);
    for (std::size_t c = released_; c < chunks_.size(); ++c) ::mi_free(chunks_[c]);
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
    released_ = 0;
  }

  // Moves every entry, in order, to the end of `out`, which grows once by exactly that many;
  // each chunk is let go as soon as its entries are moved, so the two copies never coexist.
  // The array is left empty.
  void move_into(std::vector<T>& out) {
    out.reserve(out.size() + (size_ - released_ * kPerChunk));
    for (std::size_t c = released_; c < chunks_.size(); ++c) {
      T* chunk = chunks_[c];
      const std::size_t n = size_ > c * kPerChunk ? std::min(kPerChunk, size_ - c * kPerChunk) : 0;
      for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(chunk[i]));
      std::destroy(chunk, chunk + n);
      ::mi_free(chunk);
    }
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
    released_ = 0;
  }

  // Destroys the entries of every whole chunk before position `n` and lets those chunks go:
  // for a reader that has read them in order and reads none of them again. Positions keep
  // their meaning; only the entries at `n` and after may be read afterwards.
  void release_before(std::size_t n) noexcept {
    const std::size_t whole = std::min(n, size_) >> kShift;
    for (; released_ < whole; ++released_) {
      std::destroy(chunks_[released_], chunks_[released_] + kPerChunk);
      ::mi_free(chunks_[released_]);
      chunks_[released_] = nullptr;
    }
  }

 private:
  void add_chunk() {
    if (chunks_.size() == chunks_.capacity()) chunks_.reserve(std::max<std::size_t>(8, chunks_.size() * 2));
    void* fresh = ::mi_malloc(kPerChunk * sizeof(T));
    if (fresh == nullptr) throw std::bad_alloc();
    chunks_.push_back(static_cast<T*>(fresh));
  }
  std::vector<T*> chunks_;
  std::size_t size_ = 0;
  // The leading chunks release_before let go.
  std::size_t released_ = 0;
};

}  // namespace tovlex::cypher
