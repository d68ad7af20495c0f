#include "engine/util/fork_safety.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <pcre2.h>
#include <re2/re2.h>

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "engine/util/error.h"

namespace tovlex::cypher {

struct CompiledRegex::Impl {
  RegexEngine engine = RegexEngine::Linear;
  std::string text;
  std::unique_ptr<re2::RE2> re2;
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;

  ~Impl() {
    if (match_context != nullptr) pcre2_match_context_free(match_context);
    if (code != nullptr) pcre2_code_free(code);
  }
};

// Outside the anonymous namespace: RegexHandle::Scratch, a member type of a public class,
// holds one.
struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const noexcept { pcre2_match_data_free(md); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

namespace {

RegexCompileResult compile_linear(std::string_view text) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMaxProgramBytes);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return {nullptr, re->error()};
  auto impl = std::make_unique<CompiledRegex::Impl>();
  impl->engine = RegexEngine::Linear;
  impl->text = std::string(text);
  impl->re2 = std::move(re);
  return {make_arc<CompiledRegex>(std::move(impl)), {}};
}

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

RegexCompileResult compile_backtracking(std::string_view text) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                    PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    return {nullptr, fmt::format("{} at offset {}", pcre2_error_text(error_code), error_offset)};
  }
  auto impl = std::make_unique<CompiledRegex::Impl>();
  impl->engine = RegexEngine::Backtracking;
  impl->text = std::string(text);
  impl->code = code;
  // Without JIT support the interpreter runs the same pattern; only speed differs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  impl->match_context = pcre2_match_context_create(nullptr);
  if (impl->match_context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(impl->match_context, kBacktrackMatchLimit);
  return {make_arc<CompiledRegex>(std::move(impl)), {}};
}

RegexSearchResult search_backtracking(const CompiledRegex::Impl& impl, pcre2_match_data* md,
                                      std::string_view subject) {
  const int rc = pcre2_match(impl.code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, md, impl.match_context);
  if (rc >= 0) return {true, {}};
  if (rc == PCRE2_ERROR_NOMATCH) return {false, {}};
  return {false, fmt::format("Regular expression '{}' could not be matched: {}", impl.text,
                             pcre2_error_text(rc))};
}

RegexSearchResult search_linear(const CompiledRegex::Impl& impl, std::string_view subject) {
  // No submatches are asked for, so the search stops at the first match it finds.
  return {impl.re2->Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(),
                          re2::RE2::UNANCHORED, nullptr, 0),
          {}};
}

// ---- the shared level ----

struct SharedLevel {
  ForkSafeSharedMutex<fork_safety::Rank::Cache> mutex;
  absl::flat_hash_map<std::string, Arc<CompiledRegex>> map;
  std::deque<std::string> order;  // keys in insertion order, oldest first
};

SharedLevel& shared_level() {
  // Never destroyed: queries may still run while static objects are torn down.
  static SharedLevel* level = new SharedLevel();
  return *level;
}

// The map key: the engine, then the text, so the same text compiled by both engines is kept
// apart.
std::string map_key(std::string_view key, RegexEngine engine) {
  std::string k;
  k.reserve(key.size() + 1);
  k.push_back(engine == RegexEngine::Linear ? 'L' : 'B');
  k.append(key);
  return k;
}

// ---- the thread level of `=~` ----

struct ThreadEntry {
  std::string pattern;  // as written in the query
  RegexHandle handle;
};

std::vector<ThreadEntry>& thread_level() {
  thread_local std::vector<ThreadEntry> entries;
  return entries;
}

}  // namespace

// ---- CompiledRegex ----

CompiledRegex::CompiledRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  TOVLEX_CHECK(impl_ != nullptr, "compiled regular expression without a program");
}
CompiledRegex::~CompiledRegex() = default;

RegexEngine CompiledRegex::engine() const noexcept { return impl_->engine; }
const std::string& CompiledRegex::text() const noexcept { return impl_->text; }

RegexSearchResult CompiledRegex::search(std::string_view subject) const {
  if (impl_->engine == RegexEngine::Linear) return search_linear(*impl_, subject);
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!md) throw std::bad_alloc();
  return search_backtracking(*impl_, md.get(), subject);
}

// ---- RegexHandle ----

struct RegexHandle::Scratch {
  MatchDataPtr match_data;
};

RegexHandle::RegexHandle(Arc<CompiledRegex> regex) : regex_(std::move(regex)) {
  TOVLEX_CHECK(static_cast<bool>(regex_), "regular expression handle without an expression");
  if (regex_->engine() == RegexEngine::Backtracking) {
    scratch_ = std::make_unique<Scratch>();
    scratch_->match_data.reset(pcre2_match_data_create_from_pattern(regex_->impl().code, nullptr));
    if (!scratch_->match_data) throw std::bad_alloc();
  }
}
RegexHandle::~RegexHandle() = default;
RegexHandle::RegexHandle(RegexHandle&&) noexcept = default;
RegexHandle& RegexHandle::operator=(RegexHandle&&) noexcept = default;

RegexSearchResult RegexHandle::search(std::string_view subject) {
  const CompiledRegex::Impl& impl = regex_->impl();
  if (impl.engine == RegexEngine::Linear) return search_linear(impl, subject);
  return search_backtracking(impl, scratch_->match_data.get(), subject);
}

// ---- SharedRegexCache ----

RegexCompileResult compile_regex_uncached(std::string_view text, RegexEngine engine) {
  return engine == RegexEngine::Linear ? compile_linear(text) : compile_backtracking(text);
}

namespace {

// The shared level's lookup and insertion under `k`; `compile` runs outside the lock on a miss
// and its failure is returned without storing anything.
template <class Compile>
RegexCompileResult shared_get_or_compile(std::string k, Compile&& compile) {
  SharedLevel& level = shared_level();
  {
    std::shared_lock lock(level.mutex);
    if (auto it = level.map.find(k); it != level.map.end()) return {it->second, {}};
  }
  // Compile outside the lock: a slow compilation must not stall every other query.
  RegexCompileResult compiled = compile();
  if (!compiled.ok()) return compiled;

  std::unique_lock lock(level.mutex);
  // Another thread may have stored the same key meanwhile; everyone then shares its copy.
  if (auto it = level.map.find(k); it != level.map.end()) return {it->second, {}};
  while (level.map.size() >= kSharedRegexCapacity) {
    if (level.order.empty()) {
      level.map.erase(level.map.begin());
      continue;
    }
    level.map.erase(level.order.front());
    level.order.pop_front();
  }
  level.order.push_back(k);
  level.map.emplace(std::move(k), compiled.regex);
  return compiled;
}

// The whole-text program of a `=~` pattern, stored apart from keys compiled as written. The
// pattern must be valid on its own as well: wrapped in the anchoring group, text such as
// "a)|(b" would compile and match "abc" through the unanchored branch it opens.
RegexCompileResult whole_text_regex(std::string_view pattern) {
  const std::string key = fmt::format("^(?:{})$", pattern);
  return shared_get_or_compile('W' + key, [&]() -> RegexCompileResult {
    RegexCompileResult anchored = compile_linear(key);
    RegexCompileResult plain = compile_linear(pattern);
    // The error of the pattern as written describes it best; the anchored form's error is the
    // only one there is when the pattern alone compiles.
    if (!plain.ok()) return plain;
    return anchored;
  });
}

}  // namespace

RegexCompileResult SharedRegexCache::get_or_compile(std::string_view key, RegexEngine engine) {
  return shared_get_or_compile(map_key(key, engine),
                               [&] { return compile_regex_uncached(key, engine); });
}

bool SharedRegexCache::contains(std::string_view key, RegexEngine engine) {
  SharedLevel& level = shared_level();
  std::shared_lock lock(level.mutex);
  return level.map.contains(map_key(key, engine));
}

// ---- `=~` ----

bool regex_full_match(std::string_view text, std::string_view pattern) {
  std::vector<ThreadEntry>& entries = thread_level();
  for (ThreadEntry& e : entries) {
    if (e.pattern == pattern) return e.handle.search(text).matched;
  }
  // Anchoring both ends makes an unanchored first-match search a whole-text test.
  RegexCompileResult compiled = whole_text_regex(pattern);
  if (!compiled.ok()) {
    throw EngineError::cypher_execution(regex_error_message(pattern, compiled.error));
  }
  if (entries.size() >= kThreadRegexCapacity) entries.erase(entries.begin());
  entries.push_back(ThreadEntry{std::string(pattern), RegexHandle(std::move(compiled.regex))});
  return entries.back().handle.search(text).matched;
}

bool whole_text_regex_cached(std::string_view pattern) {
  SharedLevel& level = shared_level();
  std::shared_lock lock(level.mutex);
  return level.map.contains('W' + fmt::format("^(?:{})$", pattern));
}

bool thread_regex_cache_contains(std::string_view pattern) {
  for (const ThreadEntry& e : thread_level()) {
    if (e.pattern == pattern) return true;
  }
  return false;
}

std::string regex_error_message(std::string_view pattern, std::string_view engine_error) {
  return fmt::format("{}'{}': {}", "Invalid regular expression ", pattern, engine_error);
}

std::string text_match_regex_error_message(std::string_view engine_error) {
  return fmt::format("{}{}{}", "text_match_regex", "() invalid pattern: ", engine_error);
}

}  // namespace tovlex::cypher
