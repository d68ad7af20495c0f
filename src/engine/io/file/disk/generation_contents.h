// What a disk generation's files hold, as one text its checkpoint identity is derived from (a
// graph file's identity comes from its head, which holds every section's digest; a generation has
// no such head, so its files are described here).
#pragma once

#include <string>

namespace tovlex::disk {

// One line per regular file of the stage at `stage_dir`, in ascending byte order of its path in
// the stage: the path, the size and the XXH3-128 digest of its bytes. A file the stage shares by
// a hard link with the generation that CURRENT names in the stage's graph directory (one a save
// carried over) is described by that generation's identity and the file's path there instead:
// published files never change, and that identity already covers what they hold, so a save reads
// only the bytes it wrote. Failures to list or read the stage are thrown as EngineError (I/O).
std::string generation_contents(const std::string& stage_dir);

}  // namespace tovlex::disk
