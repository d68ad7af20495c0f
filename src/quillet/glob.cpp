#include "quillet/glob.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/util/utf8.h"

namespace tovlex::quillet {

// The pattern is translated into an anchored RE2 expression: RE2 matches in linear time, so a
// pattern like "*a*a*a*b" costs nothing special.
struct Glob::Compiled {
  explicit Compiled(const std::string& regex, const RE2::Options& options) : re(regex, options) {}
  RE2 re;
};

namespace {

std::string code_point_escape(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

char32_t next_code_point(std::string_view pattern, std::size_t& i) {
  char32_t c = 0;
  const std::size_t n = utf8_decode(pattern.substr(i), c);
  if (n == 0) throw GlobError{"the pattern is not valid UTF-8"};
  i += n;
  return c;
}

// Reads a bracket class starting after "[" and appends its RE2 form.
void translate_class(std::string_view pattern, std::size_t& i, std::string& out) {
  out += '[';
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    out += '^';
    ++i;
  }
  bool first = true;
  while (true) {
    if (i >= pattern.size()) throw GlobError{"unclosed character class; missing ']'"};
    if (pattern[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    const char32_t lo = next_code_point(pattern, i);
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      const char32_t hi = next_code_point(pattern, i);
      if (hi < lo) {
        std::string a;
        std::string b;
        append_utf8(a, lo);
        append_utf8(b, hi);
        throw GlobError{fmt::format("invalid range; '{}' > '{}'", a, b)};
      }
      out += code_point_escape(lo) + "-" + code_point_escape(hi);
    } else {
      out += code_point_escape(lo);
    }
  }
  out += ']';
}

std::string translate(std::string_view pattern) {
  std::string out = "(?s)\\A(?:";
  bool in_braces = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    switch (c) {
      case '*':
        ++i;
        out += ".*";
        break;
      case '?':
        ++i;
        out += '.';
        break;
      case '[':
        ++i;
        translate_class(pattern, i, out);
        break;
      case '{':
        if (in_braces) throw GlobError{"nested alternate groups are not allowed"};
        in_braces = true;
        ++i;
        out += "(?:";
        break;
      case '}':
        if (!in_braces) throw GlobError{"unopened alternate group; missing '{'"};
        in_braces = false;
        ++i;
        out += ')';
        break;
      case ',':
        ++i;
        out += in_braces ? "|" : ",";
        break;
      case '\\': {
        ++i;
        if (i >= pattern.size()) throw GlobError{"dangling '\\'"};
        out += code_point_escape(next_code_point(pattern, i));
        break;
      }
      default: {
        const std::size_t start = i;
        next_code_point(pattern, i);
        out += RE2::QuoteMeta(pattern.substr(start, i - start));
      }
    }
  }
  if (in_braces) throw GlobError{"unclosed alternate group; missing '}'"};
  out += ")\\z";
  return out;
}

}  // namespace

Glob::Glob(std::string pattern, std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled)) {}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

Glob Glob::compile(std::string_view pattern) {
  const std::string regex = translate(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(true);
  auto compiled = std::make_unique<Compiled>(regex, options);
  if (!compiled->re.ok()) throw GlobError{compiled->re.error()};
  return Glob(std::string(pattern), std::move(compiled));
}

bool Glob::matches(std::string_view text) const { return RE2::FullMatch(text, compiled_->re); }

}  // namespace tovlex::quillet
