/*
 * Throws before a step's kept rows use up the address space: the check weighs what is left against
 * a reserve plus the coming allocation, and the error text has fixed parts by which it can be
 * recognised later.
 */
#include "engine/languages/cypher/executor/kept_rows_memory.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/alloc.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

constexpr std::string_view kMemoryTail =
    ", exceeding the memory left to this process under its address-space limit of ";

static_assert(kKeptRowGrowthBytes >= 2 * sizeof(ResultRow), "the growth room covers a row");

}  // namespace

std::uint64_t kept_rows_reserve(std::uint64_t limit) noexcept {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // A limit of 800 MiB reserves 100 MiB; 256 MiB would give 32 and is raised to 64.
  return std::clamp<std::uint64_t>(limit / 8, 64 * kMiB, 256 * kMiB);
}

std::string kept_rows_memory_message(std::uint64_t rows, std::string_view label,
                                     std::uint64_t limit) {
  return fmt::format(
      "Query kept {} rows while executing {}{}{} bytes. Add a LIMIT clause, filter or aggregate "
      "the rows before this step, or raise the limit.",
      rows, label, kMemoryTail, limit);
}

bool is_kept_rows_memory_message(std::string_view message) noexcept {
  // These 11 characters must stay equal to the start of the format string above.
  return message.substr(0, 11) == "Query kept " && message.find(kMemoryTail) != std::string_view::npos;
}

void check_kept_rows_memory(std::uint64_t rows, std::uint64_t about_to_take,
                            std::string_view label) {
  const std::optional<std::size_t> limit = address_space_limit();
  if (!limit) return;
  const std::optional<std::size_t> left = address_space_left();
  if (!left) return;
  const std::uint64_t reserve = kept_rows_reserve(*limit);
  // Subtracting only after the first test keeps the unsigned difference from wrapping.
  if (*left >= reserve && *left - reserve >= about_to_take) return;
  throw EngineError::cypher_execution(kept_rows_memory_message(rows, label, *limit));
}

}  // namespace tovlex::cypher
