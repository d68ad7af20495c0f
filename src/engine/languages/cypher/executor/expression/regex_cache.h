// Compiled regular expressions, cached for the whole process and per thread.
//
// Patterns written in queries come from users and agents, so they run on RE2: matching takes
// linear time whatever the pattern, and a compiled program is capped at 2 MiB, so no pattern can
// stall a query or eat memory. RE2 refuses look-around and back-references; patterns of the
// system's own that need them (or Unicode-aware \w, \b and \d) run on PCRE2 with JIT, Unicode
// properties and a match limit, the backtracking engine. Both live behind one cache.
//
// Two levels:
//   - SharedRegexCache: one per process, keyed by the exact text compiled (and the engine);
//     holds the 128 most recently inserted expressions under a readers-writer lock. A pattern
//     is compiled outside the lock and at most once while it stays cached. The whole-text
//     programs of `=~` ("^(?:pattern)$") are kept under keys of their own, as they are only
//     stored once the pattern is known to be valid by itself.
//   - the thread cache of `=~`: up to 8 (pattern, handle) pairs per thread, so a query that
//     tests the same pattern on every row finds its handle with a short scan and never waits
//     on another thread's scratch space.
// Failed compilations are never cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/util/arc.h"

namespace re2 {
class RE2;
}

namespace tovlex::cypher {

// The memory budget of one compiled linear-time program.
inline constexpr std::int64_t kRegexMaxProgramBytes = 0x200000;
inline constexpr std::size_t kSharedRegexCapacity = 128;
inline constexpr std::size_t kThreadRegexCapacity = 8;
// Backtracking steps one search of the backtracking engine may take before it gives up.
inline constexpr std::uint32_t kBacktrackMatchLimit = 1'000'000;

enum class RegexEngine : std::uint8_t {
  Linear,        // RE2: user patterns
  Backtracking,  // PCRE2 (JIT, UTF, Unicode properties, match limit): the system's own patterns
};

// The answer of one search: a match or not, or why the search could not finish (only the
// backtracking engine fails, when it hits its match limit).
struct RegexSearchResult {
  bool matched = false;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// An immutable compiled expression, shared by every thread that uses its pattern.
class CompiledRegex {
 public:
  struct Impl;
  explicit CompiledRegex(std::unique_ptr<Impl> impl);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  RegexEngine engine() const noexcept;
  // The text that was compiled.
  const std::string& text() const noexcept;
  // Unanchored search for the first match. Callable from any thread; the backtracking engine
  // allocates its scratch space per call (threads that search often hold a RegexHandle).
  RegexSearchResult search(std::string_view subject) const;

  const Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One thread's handle of a compiled expression: shares the program, owns the scratch space of
// its searches. Not for use by two threads at once.
class RegexHandle {
 public:
  explicit RegexHandle(Arc<CompiledRegex> regex);
  ~RegexHandle();
  RegexHandle(RegexHandle&&) noexcept;
  RegexHandle& operator=(RegexHandle&&) noexcept;

  RegexSearchResult search(std::string_view subject);
  const CompiledRegex& regex() const noexcept { return *regex_; }

 private:
  struct Scratch;
  Arc<CompiledRegex> regex_;
  std::unique_ptr<Scratch> scratch_;
};

// The compiled expression, or the engine's text of why the pattern does not compile.
struct RegexCompileResult {
  Arc<CompiledRegex> regex;
  std::string error;
  bool ok() const noexcept { return static_cast<bool>(regex); }
};

class SharedRegexCache {
 public:
  // The cached expression for exactly `key`, compiling and inserting it on a miss. A
  // compilation error is returned unchanged and nothing is stored.
  static RegexCompileResult get_or_compile(std::string_view key,
                                           RegexEngine engine = RegexEngine::Linear);
  // Whether `key` is cached now (diagnostics and tests).
  static bool contains(std::string_view key, RegexEngine engine = RegexEngine::Linear);
};

// Compiles without consulting or filling any cache (error reports only).
RegexCompileResult compile_regex_uncached(std::string_view text, RegexEngine engine);

// The `=~` test: whether `pattern` (linear engine) matches the whole of `text`. An invalid
// pattern throws EngineError::cypher_execution with regex_error_message.
bool regex_full_match(std::string_view text, std::string_view pattern);
// Whether the shared level, respectively this thread's cache, holds the `=~` program of
// `pattern` now (diagnostics and tests).
bool whole_text_regex_cached(std::string_view pattern);
bool thread_regex_cache_contains(std::string_view pattern);

// "Invalid regular expression '{pattern}': {engine error}"
std::string regex_error_message(std::string_view pattern, std::string_view engine_error);
// "text_match_regex() invalid pattern: {engine error}"
std::string text_match_regex_error_message(std::string_view engine_error);

}  // namespace tovlex::cypher
