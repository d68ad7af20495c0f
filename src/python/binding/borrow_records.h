// Which borrows each thread holds, so that a forked child can give back those of the threads it
// does not have.
//
// fork() copies every instance's borrow counter as it is, but only the forking thread goes on in
// the child: a borrow another thread held at that moment (a save or a bulk load running with the
// interpreter lock released) would stay taken there for good, and every later call on the
// instance would be refused. Each thread notes its borrows here; the child undoes those of every
// other thread and keeps the forking thread's own, which its stack still releases.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovlex::py::borrow_records {

// Notes a borrow the calling thread has just taken on `flag` (after the counter changed).
void note(std::atomic<std::intptr_t>* flag, bool exclusive) noexcept;
// Forgets the calling thread's latest borrow on `flag`, just before the counter is given back.
void forget(std::atomic<std::intptr_t>* flag) noexcept;

}  // namespace tovlex::py::borrow_records
