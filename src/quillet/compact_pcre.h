// The system's own fixed patterns that need what the linear-time engine lacks (look-behind,
// Unicode-aware \w, \d and \b): compiled once with PCRE2 (UTF, Unicode properties, JIT) and
// searched under a match limit, so no subject can make one search run away.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace tovlex::quillet {

class FixedPattern {
 public:
  // The pattern must compile; a fixed pattern that does not is a programming error (aborts).
  explicit FixedPattern(std::string_view pattern);
  ~FixedPattern();
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;

  struct Match {
    // Byte offsets of the whole match (index 0) and each group; npos for a group that did not
    // take part.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::string_view group(std::string_view subject, std::size_t i) const;
  };
  enum class Outcome { Matched, NoMatch, Failed };

  // Search `subject` from byte `start`; on Matched, `out` holds the offsets.
  Outcome search(std::string_view subject, std::size_t start, Match& out) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

}  // namespace tovlex::quillet
