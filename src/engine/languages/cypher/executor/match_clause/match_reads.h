// A count of the rows pattern matching reads: the start candidates a walk takes and the results
// each hop's expansion hands back. The package's tests compare it across plans of one statement
// (a rewrite must not read more than the plan without it). It counts only once turned on, so a
// statement pays one relaxed load per walk and per hop otherwise.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovlex::cypher::match_reads {

namespace detail {
inline std::atomic<bool> counting{false};
inline std::atomic<std::uint64_t> total{0};
}  // namespace detail

inline void add(std::uint64_t rows) noexcept {
  if (detail::counting.load(std::memory_order_relaxed)) detail::total.fetch_add(rows, std::memory_order_relaxed);
}

// Turns the count on (it stays on) and gives the rows read since it was first turned on.
inline std::uint64_t read_and_keep_counting() noexcept {
  detail::counting.store(true, std::memory_order_relaxed);
  return detail::total.load(std::memory_order_relaxed);
}

}  // namespace tovlex::cypher::match_reads
