/*
 * Wraps PCRE2 for patterns compiled once and searched many times. The constructor builds the
 * compiled code and a match context carrying the limit, and search only reads them, using fresh
 * match data for each call. The result of the JIT step is ignored, since pcre2_match falls back to
 * the interpreter without it.
 */
#include "quillet/compact_pcre.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <pcre2.h>

namespace tovlex::quillet {

namespace {
// A search that goes over this limit makes pcre2_match return a negative code, which search
// reports as Failed, not NoMatch.
constexpr std::uint32_t kMatchLimit = 1'000'000;

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const noexcept { pcre2_match_data_free(md); }
};
}  // namespace

FixedPattern::FixedPattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of ending in an
  // error.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code_ == nullptr) {
    std::fprintf(stderr, "fixed pattern failed to compile at %zu\n", static_cast<size_t>(offset));
    std::abort();
  }
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  context_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context_, kMatchLimit);
}

FixedPattern::~FixedPattern() {
  if (context_ != nullptr) pcre2_match_context_free(context_);
  if (code_ != nullptr) pcre2_code_free(code_);
}

// A group that took no part and one that matched empty text both give an empty view. The subject
// must be the one that was searched.
std::string_view FixedPattern::Match::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
  return subject.substr(groups[i].first, groups[i].second - groups[i].first);
}

FixedPattern::Outcome FixedPattern::search(std::string_view subject, std::size_t start,
                                           Match& out) const {
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!md) return Outcome::Failed;
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, 0, md.get(), context_);
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  if (rc < 0) return Outcome::Failed;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // The number of pairs comes from the pattern, not from rc, so trailing groups that did not take
  // part still get an npos entry.
  const std::uint32_t pairs = pcre2_get_ovector_count(md.get());
  out.groups.clear();
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      out.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      out.groups.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return Outcome::Matched;
}

}  // namespace tovlex::quillet
