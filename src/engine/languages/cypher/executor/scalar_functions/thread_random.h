// The per-thread random source behind rand() and randomUUID(): a xorshift64 generator per
// thread, seeded on the thread's first draw from the real-time clock and a process-wide counter
// through the SplitMix64 mix.
//
// Not cryptographic: the seed is the clock, so the values can be predicted. rand() and
// randomUUID() must not be used for tokens, keys or anything secret.
#pragma once

#include <cstdint>
#include <optional>

namespace tovlex::cypher {

// Fills `slot` with a fresh non-zero state when it is empty; returns the slot's state.
std::uint64_t& seed_thread_rng(std::optional<std::uint64_t>& slot);

// Advances the calling thread's generator and returns the new state.
std::uint64_t next_thread_random();

// A Float64 in [0, 1) from the calling thread's generator.
double thread_random_unit();

}  // namespace tovlex::cypher
