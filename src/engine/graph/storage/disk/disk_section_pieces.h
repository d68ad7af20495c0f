// Reading a section's items a piece at a time, for the passes that read a whole section once (the
// checks at open, the type bytes). A mapped section is read from its file rather than through its
// mapping, so that such a pass leaves none of the section's pages in the process's resident set.
// The file read is the one mapped, through the mapping's own descriptor: a later save into the
// same folder puts a new file at the section's name, and the mapping keeps the old one.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/graph/storage/mmap_vec.h"

namespace tovlex {

template <class T>
class SectionPieces {
 public:
  explicit SectionPieces(const MmapOrVec<T>& section)
      : items_(section.as_slice()), fd_(section.file_descriptor()) {}

  // Items [first, first + n): read into `buffer` from the mapped file, else (a heap section, or a
  // read that falls short) the items in memory.
  const T* piece(std::size_t first, std::size_t n, std::vector<T>& buffer) const {
    if (fd_ >= 0) {
      buffer.resize(n);
      if (read(buffer.data(), n * sizeof(T), static_cast<std::uint64_t>(first) * sizeof(T)))
        return buffer.data();
    }
    return items_.data() + first;
  }

 private:
  bool read(void* into, std::size_t bytes, std::uint64_t offset) const {
    auto* at = static_cast<char*>(into);
    while (bytes > 0) {
      const ssize_t got = ::pread(fd_, at, bytes, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at += got;
      bytes -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  std::span<const T> items_;
  int fd_ = -1;
};

}  // namespace tovlex
