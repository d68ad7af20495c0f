/*
 * Maps the case of UTF-8 text with ICU: both public functions hand their ICU routine to map_case,
 * which sizes the output by a guess and retries once if that was too small.
 */
#include "engine/datatypes/unicode_case.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "engine/util/error.h"

namespace tovlex {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// One case map per thread: the object is not meant for concurrent use.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    TOVLEX_CHECK(U_SUCCESS(err) && m != nullptr, "cannot open the root case map");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                               UErrorCode*);

std::string map_case(std::string_view s, Utf8CaseFn fn) {
  if (s.empty()) return {};
  // A guess with room for some growth: 10 bytes of input get a buffer of 23.
  std::string out(s.size() + s.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                         static_cast<int32_t>(s.size()), &err);
    // On overflow ICU still returns the full length needed, so the second attempt fits exactly. A
    // missing terminator is only a warning in ICU and does not count as a failure below.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) {
      // Keep ill-formed text as it is rather than fail.
      return std::string(s);
    }
    // Cuts off the unused zero bytes of the guess.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

std::string to_upper_full(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper); }
std::string to_lower_full(std::string_view s) { return map_case(s, ucasemap_utf8ToLower); }

}  // namespace tovlex
