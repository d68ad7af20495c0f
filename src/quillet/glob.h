// Glob patterns: "*" (any run of characters), "?" (one character), bracket classes ("[a-z]",
// "[!x]" or "[^x]" for the complement), brace alternatives ("{a,b}") and backslash escapes.
// Matching is case-sensitive and covers the whole text. A compiled pattern matches in linear
// time, whatever the pattern.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tovlex::quillet {

class Glob {
 public:
  // Compiles `pattern`; throws GlobError with the reason when it is malformed.
  static Glob compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

  Glob(Glob&&) noexcept;
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

 private:
  struct Compiled;
  Glob(std::string pattern, std::unique_ptr<Compiled> compiled);
  std::string pattern_;
  std::unique_ptr<Compiled> compiled_;
};

struct GlobError {
  std::string message;
};

}  // namespace tovlex::quillet
