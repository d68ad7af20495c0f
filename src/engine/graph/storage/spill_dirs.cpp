/*
 * Creates uniquely named spill directories and the folders callers name. Both unique-name
 * functions check the prefix, sweep stale directories, then share make_dir_in, which retries under
 * a new name on collision. Named folders take a separate path that has no prefix, sweep or retry.
 */
#include "engine/graph/storage/spill_dirs.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "engine/graph/storage/column_spill.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::spill_dirs {
namespace {

std::atomic<std::uint64_t> g_dir_counter{0};

std::uint64_t random_bits() noexcept {
  // A failed or short read yields 0, so a partly filled value is never used.
  std::uint64_t r = 0;
  // Without entropy the clock and counter still make the name unique; exclusive creation keeps
  // it safe.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) r = 0;
  return r;
}

}  // namespace

namespace {

void check_prefix(std::string_view prefix) {
  // A slash would move the directory out of base, and an embedded NUL would cut the path short at
  // c_str.
  if (prefix.empty() || prefix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos || prefix == "." || prefix == "..") {
    throw EngineError::invalid_argument("spill directory prefix", "a plain name",
                                        std::string(prefix));
  }
}

std::string make_dir_in(std::string base, std::string_view prefix) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  // Starting at EEXIST lets the first attempt run. Afterwards only a name collision repeats the
  // loop, up to 64 attempts; another error, such as a missing base, ends it at once and is
  // reported with the last path tried.
  int err = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The counter advances on each attempt, so a retry gets a new token even if the clock has not
    // moved.
    path = fmt::format("{}{}{}_{:x}{:x}{:016x}", base, prefix, ::getpid(),
                       static_cast<std::uint64_t>(ns),
                       g_dir_counter.fetch_add(1, std::memory_order_relaxed), random_bits());
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    err = errno;
  }
  throw EngineError::io("creating directory", path, err);
}

}  // namespace

std::string create_portable_dir(std::string_view prefix) {
  check_prefix(prefix);
  sweep_stale();
  return make_dir_in(temp_base_dir(), prefix);
}

std::string create_private_dir_in(const std::string& base, std::string_view prefix) {
  check_prefix(prefix);
  sweep_stale_in(base, std::chrono::system_clock::now());
  return make_dir_in(base, prefix);
}

void create_named_dir(const std::string& dir) {
  // Must precede the creation below, or a refused call would already have left folders inside the
  // disk graph.
  refuse_inside_disk_graph(dir, /*itself=*/true);
  create_private_dirs(dir);
}

}  // namespace tovlex::spill_dirs
