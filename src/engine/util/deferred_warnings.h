// Warnings of engine work that has no result of its own to carry them, such as the removal of
// old disk graph generations after a save or an open. They wait on the thread that raised them
// until the front end takes them (the Python binding turns them into UserWarnings when the call
// returns). At most kDeferredWarningLimit wait; the oldest make room for newer ones.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovlex {

inline constexpr std::size_t kDeferredWarningLimit = 64;

void defer_warning(std::string text);

// Whether this thread has warnings waiting; cheap enough for every call.
bool has_deferred_warnings() noexcept;

// This thread's waiting warnings, oldest first; none wait afterwards.
std::vector<std::string> take_deferred_warnings();

}  // namespace tovlex
