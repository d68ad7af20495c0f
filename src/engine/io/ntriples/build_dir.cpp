/*
 * Makes the scratch directory of one load and deletes it again: BuildDir takes its path from
 * private_load_dir, which rethrows an EngineError with the caller's failure text in front.
 */
#include "engine/io/ntriples/build_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_spill.h"
#include "engine/graph/storage/spill_dirs.h"
#include "engine/io/ntriples/load_events.h"
#include "engine/util/error.h"

namespace tovlex::ntriples {

std::string private_load_dir(const DirGraph& g, std::string_view failure) {
  try {
    if (!g.spill_dir) return spill_dirs::create_portable_dir(spill_dirs::kBuildPrefix);
    const std::string base = g.spill_dir->string();
    spill_dirs::create_named_dir(base);
    struct stat st {};
    // lstat reports a link itself, not its target, so a link at base fails the S_ISDIR test below.
    if (::lstat(base.c_str(), &st) != 0)
      fail(fmt::format("{}: {}", failure, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      fail(fmt::format("{}: {} is not a directory of this user", failure, base));
    return spill_dirs::create_private_dir_in(base, spill_dirs::kBuildPrefix);
  } catch (const EngineError& e) {
    fail(fmt::format("{}: {}", failure, e.message()), e);
  }
}

BuildDir::BuildDir(const DirGraph& g, std::string_view failure)
    : path_(private_load_dir(g, failure)) {}

BuildDir::~BuildDir() {
  std::error_code ec;
  // With ec a failed removal is ignored; a filesystem_error thrown out of this destructor would
  // terminate the process.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tovlex::ntriples
