/*
 * Detects a fork by comparing a stored process id with the current one, and words the resulting
 * refusal.
 */
#include "engine/util/owner_process.h"

#include <unistd.h>

#include <fmt/format.h>

namespace tovlex {

OwnerProcess::OwnerProcess() noexcept : pid_(::getpid()) {}

// fork() copies pid_ unchanged, so the id is asked for afresh: owner 100 forks child 101, and
// there 101 == 100 is false.
bool OwnerProcess::here() const noexcept { return ::getpid() == pid_; }

std::string forked_child_refusal(pid_t owner) {
  return fmt::format(
      "this graph was opened for writing by process {}, and this process is a child forked from "
      "it (pid {}): a forked child holds no writer lease, and the parent's next save or close "
      "would write over whatever the child wrote, so this write is refused and nothing was "
      "changed. Reads still work in the child; to write from it, open the graph afresh in the "
      "child once the parent has closed it (tovlex.open(path)).",
      owner, ::getpid());
}

}  // namespace tovlex
