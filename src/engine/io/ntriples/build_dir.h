// The private scratch directories of one N-Triples load.
#pragma once

#include <string>
#include <string_view>

namespace tovlex {
class DirGraph;
}

namespace tovlex::ntriples {

// A new private directory (mode 0700, a name nobody else holds) for one load: inside the
// graph's spill directory when one is set (which must be a directory of this user, not a link),
// else under the temp base. Either way it is named with this process's id, so that a later
// load's sweep removes what a killed one left. Two loads never share one, so neither can
// truncate or read the other's files. `failure` opens the load's message (a LoadFailure) when it
// cannot be made.
std::string private_load_dir(const DirGraph& g, std::string_view failure);

// The scratch directory of one load, removed with everything in it when the load ends.
class BuildDir {
 public:
  BuildDir(const DirGraph& g, std::string_view failure);
  ~BuildDir();
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;

  std::string child(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace tovlex::ntriples
