// Scratch files of a load removed without their cached pages costing the loader's thread.
#pragma once

#include <fcntl.h>
#include "engine/util/thread_start.h"
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tovlex::ntriples {

// Removing a large file that was just written makes the kernel drop its cached pages in the
// call that removes its last reference. remove() takes the name away at once and leaves that
// last reference, an open descriptor, to a thread of its own to close. The destructor joins
// them; a killed process closes the descriptors on its way out, so nothing stays on disk.
class ScratchReaper {
 public:
  ScratchReaper() = default;
  ~ScratchReaper() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  ScratchReaper(const ScratchReaper&) = delete;
  ScratchReaper& operator=(const ScratchReaper&) = delete;

  // Unlinks `path` (never following a link); a file it could open goes on in the background.
  void remove(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    ::unlink(path.c_str());
    if (fd < 0) return;
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(start_thread("a scratch file's close", [fd] { ::close(fd); }));
    } catch (...) {
      ::close(fd);
    }
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace tovlex::ntriples
