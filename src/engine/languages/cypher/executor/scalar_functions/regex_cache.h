// The process-wide cache of compiled regular expressions for patterns written in queries.
//
// Patterns come from users and agents, so they are compiled with RE2 (linear-time matching, no
// catastrophic backtracking) under a 2 MiB program-size limit. A compiled pattern is immutable
// and safe to match from many threads, so one compilation per pattern text is shared by every
// query and thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine/util/arc.h"

namespace re2 {
class RE2;
}

namespace tovlex::cypher {

class RegexCache {
 public:
  // The compiled pattern, or the library's text of why it does not compile.
  using Result = std::variant<Arc<re2::RE2>, std::string>;

  static Result compile(std::string_view pattern);

  // Patterns kept at most; when full, the cache starts over so that a stream of distinct
  // patterns cannot grow memory without bound.
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr long long kMaxProgramBytes = 2LL << 20;
};

// Unanchored search of `pattern` in `text`.
bool regex_search(const re2::RE2& pattern, std::string_view text);

}  // namespace tovlex::cypher
