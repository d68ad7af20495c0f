// Reading a graph file's leading bytes through a descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/util/error.h"

namespace tovlex::graph_file {

// Reads up to `n` bytes at the descriptor's position; fewer only at the end of the file. A read
// failure is thrown as "{action} '{path}': {cause}".
inline std::size_t read_up_to(int fd, std::uint8_t* out, std::size_t n, const std::string& path,
                              const char* action) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io(action, path, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace tovlex::graph_file
