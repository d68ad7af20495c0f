// Per-process spill directories for column data that is moved out of the heap.
//
// Portable loads ("tovlex_portable_") and memory-limit spilling ("tovlex_spill_") keep large
// column parts in memory-mapped files of a directory of their own, made under the temp base
// (TOVLEX_TMPDIR, else TMPDIR, else /tmp). The name carries the process id so that a later
// process can tell whether the owner still runs (see spill_dirs::sweep_stale).
#pragma once

#include <string>
#include <string_view>

namespace tovlex::spill_dirs {

// Creates a new private directory "{base}/{prefix}{pid}_{token}" and returns its path. The token
// is hexadecimal, made from the wall clock, a process-wide counter and random bits, so names are
// unique within the process and hard to guess from outside. The directory is created with mode
// 0700 and exclusively: a name that already exists (planted or not) is never reused. The first
// call of a process sweeps stale directories of dead processes first. The prefix must be a
// plain name. Failures are EngineErrors naming the path.
std::string create_portable_dir(std::string_view prefix);

// The same in the existing directory `base` (a folder the caller chose), whose stale
// directories of dead processes are swept first, on every call.
std::string create_private_dir_in(const std::string& base, std::string_view prefix);

// Makes the spill folder `dir` that a caller named (the graph's spill_dir), with its missing
// parents, each new one private. Refused, before anything is made, when `dir` is or lies inside
// the folder of a disk graph, whose names are all the graph's own: every spill folder a caller
// names is made here.
void create_named_dir(const std::string& dir);

}  // namespace tovlex::spill_dirs
