// Who reads which generation of a disk graph directory, and the removal of the generations that
// nobody reads any more.
//
// Every generation carries an empty file ".readers.lock" (written into the stage before it is
// published; an older generation without one gets it from its first reader or sweep). A process
// that opens a generation holds a shared flock on that file for as long as it maps the
// generation's files (GenerationHold, shared by the copies of the graph and released at close).
// A sweep removes a superseded generation only while it holds the same file exclusively: it
// renames the generation to "generations/.retired-<name>-<pid>-<n>" (one atomic step, so a
// generation is either whole under its name or gone) and then removes the retired tree. A sweep
// never removes the generation CURRENT names, any generation numbered above it (a save may be
// publishing it), or the newest one below it (a reader that has read CURRENT but not yet taken
// its hold must still find its generation). It never acts through a symbolic link: a link named
// like a generation is left alone, and a link inside a removed tree is removed as a link.
// A sweep killed half-way leaves a ".retired-" directory, which the next sweep removes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/util/fork_safety.h"

namespace tovlex {

inline constexpr const char* kGenerationReadersLock = ".readers.lock";

// A shared flock on one generation's ".readers.lock"; released by release() or at destruction.
class GenerationHold {
 public:
  GenerationHold(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  GenerationHold(const GenerationHold&) = delete;
  GenerationHold& operator=(const GenerationHold&) = delete;
  ~GenerationHold() { release(); }
  // Lets the generation go for every copy sharing this hold; idempotent.
  void release() noexcept;
  bool held() const;
  // The generation directory (as CURRENT resolved it).
  const std::string& dir() const noexcept { return dir_; }

 private:
  mutable ForkSafeMutex<fork_safety::Rank::GraphCaches> mu_;
  std::string dir_;
  int fd_ = -1;
};

struct HeldGeneration {
  ResolvedGraphDir resolved;
  // None for a flat directory, and for a generation this process may neither open nor create
  // the lock file of (a directory it cannot write, holding a generation written before the lock
  // files were): such a generation is opened unheld.
  std::shared_ptr<GenerationHold> hold;
};

// Follows CURRENT (resolve_current_generation, whose errors pass unchanged) and holds the
// generation it names. A generation that a sweep removes between the read of CURRENT and the
// hold is met again through CURRENT; an I/O error other than the generation's absence is
// thrown.
HeldGeneration hold_current_generation(const std::string& root);

// Removes the superseded generations of `root` that no process holds, and the retired trees
// that killed sweeps left (see the file comment). Returns one text per thing it could not
// remove; a generation that is held is no failure. Nothing happens for a directory without
// generations, one whose "generations" is a symbolic link, one this process cannot write, or
// one whose CURRENT cannot be read.
std::vector<std::string> sweep_superseded_generations(const std::string& root);

struct DiskGenerationInfo {
  std::string name;
  std::uint64_t number = 0;
  // The sizes of the generation's regular files (links not followed).
  std::uint64_t bytes = 0;
  bool current = false;
};

struct DiskGenerationsReport {
  std::vector<DiskGenerationInfo> generations;  // by number
  // All generations together, a file that several share through hard links counted once.
  std::uint64_t total_bytes = 0;
};

// The published generations of `root` (directories named like generations; links skipped).
// Whatever cannot be listed or measured counts as absent or 0 bytes.
DiskGenerationsReport list_disk_generations(const std::string& root);

}  // namespace tovlex
