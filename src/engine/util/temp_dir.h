// Private scratch directories.
//
// Scratch, spill, copy and build directories live under TOVLEX_TMPDIR, else TMPDIR, else /tmp.
// They are made by mkdtemp (mode 0700, a random suffix) from a fixed prefix chosen by the
// caller, never from data such as a property or type name.
#pragma once

#include <string>
#include <string_view>

namespace tovlex {

// The base directory for temporary files and directories.
std::string temp_base_dir();

// Creates a new private directory "{base}/{prefix}XXXXXX" and returns its path. The prefix may
// not contain '/' or NUL and may not be "." or "..". Failures are EngineErrors naming the path.
std::string make_private_temp_dir(std::string_view prefix);

// Creates `path` and whichever of its parents are missing, each new one private (0700); those
// that exist are left as they are. Failures are EngineErrors naming the directory.
void create_private_dirs(std::string_view path);

// A private directory removed with its whole tree when the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tovlex_tmp_");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // The path of an entry inside the directory.
  std::string child(std::string_view name) const;
  // Keeps the directory on disk; the caller owns it from now on.
  std::string release();
  // Removes the tree now; failures are ignored.
  void remove() noexcept;

 private:
  std::string path_;
};

}  // namespace tovlex
