// The warnings of a recovery that replayed commits whose texts it mended: a log an earlier
// release wrote may hold text that is not UTF-8, which is read with U+FFFD in place of its bad
// bytes; the cells are named so that the user can put the right text back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/session/wal_log.h"

namespace tovlex::wal {

// One warning per node or relationship type and property among the mended records of the
// `frames` past `replayed_after` (the frames at or below it are in the checkpoint already).
std::vector<std::string> mended_frame_warnings(const std::vector<WalFrame>& frames,
                                               std::uint64_t replayed_after);

}  // namespace tovlex::wal
