// Which process an ownership belongs to, and the refusal a forked child gets.
//
// A writer's ownership of a graph (its writer lease, its write-ahead log, a disk graph's
// directory lock) is taken by one process. fork() copies the objects that hold it into the
// child, descriptors and all, yet the child holds no lease of its own: what it wrote the parent's
// next save or close would write over (a log the parent empties, a file or a generation the
// parent replaces), and what the child released or removed on its way out (an unlock, a lock
// file, a working directory) would be the parent's. So the holders note the process that took
// them and, in any other process, refuse to write and leave the parent's files alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace tovlex {

// The process an ownership was taken by (the current one when made).
class OwnerProcess {
 public:
  OwnerProcess() noexcept;
  pid_t pid() const noexcept { return pid_; }
  // Whether the current process is the one that took it (false in a forked child).
  bool here() const noexcept;

 private:
  pid_t pid_;
};

// The refusal of a write through an ownership process `owner` took, made in a child forked from
// it: what happened, why it is refused, and how to write from the child instead.
std::string forked_child_refusal(pid_t owner);

}  // namespace tovlex
