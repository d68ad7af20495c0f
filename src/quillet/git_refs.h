// Issue and pull-request references written in a text: web URLs of the GitHub host,
// owner/repo#N, and bare #N (which names the default repository).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex::quillet {

using RefPair = std::pair<std::string, std::uint64_t>;

// Without duplicates, sorted by repository text (bytes) and then number. Never fails.
std::vector<RefPair> extract_refs(std::string_view text, std::string_view default_repo);

// A decimal number (optional leading "+", ASCII digits only) that fits in 64 bits.
bool parse_ref_number(std::string_view digits, std::uint64_t& out);

}  // namespace tovlex::quillet
