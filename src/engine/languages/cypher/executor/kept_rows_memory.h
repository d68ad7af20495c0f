// The memory a step that keeps rows still has room for.
//
// A step that keeps its rows (a full sort, DISTINCT, grouping, a WITH or RETURN over rows built
// whole) holds all of them at once; short rows are held to the row ceiling, but a process under
// an address-space limit can run out well before ten million of them. Such steps look, as their
// rows grow, at the address space the process has left, and stop the statement with a clear
// text while a reserve is still free, rather than let the next allocation fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex::cypher {

// What is kept free for the step's own last allocations, the answer and the caller: an eighth
// of the address-space limit, at least 64 MiB and at most 256 MiB.
std::uint64_t kept_rows_reserve(std::uint64_t limit) noexcept;

// "Query kept {rows} rows while executing {label}, exceeding the memory left to this process
// under its address-space limit ... ."
std::string kept_rows_memory_message(std::uint64_t rows, std::string_view label,
                                     std::uint64_t limit);

// Whether `message` is the text above.
bool is_kept_rows_memory_message(std::string_view message) noexcept;

// Fails the statement with the text above when the process runs under an address-space limit
// and fewer than `about_to_take` plus the reserve bytes of it are left. `rows` is what the step
// keeps, for the text. Without a limit nothing is checked.
void check_kept_rows_memory(std::uint64_t rows, std::uint64_t about_to_take,
                            std::string_view label);

// What a list of `rows` kept rows may ask for when it next grows: a new array of twice as many.
inline constexpr std::uint64_t kKeptRowGrowthBytes = 2 * 32;

// check_kept_rows_memory when the rows grow from `counted` to `total` past a multiple of 65,536,
// with room for the list of them to grow: reading what is mapped costs a system call, so it is
// looked at only now and then.
inline void check_kept_rows_memory_now_and_then(std::uint64_t counted, std::uint64_t total,
                                                std::string_view label) {
  if ((counted >> 16) != (total >> 16))
    check_kept_rows_memory(total, total * kKeptRowGrowthBytes, label);
}

}  // namespace tovlex::cypher
