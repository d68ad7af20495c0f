/*
 * Looks a pattern up under a shared lock, compiles a missing one with no lock held, and stores it
 * under an exclusive lock after a second lookup. Hits can therefore run side by side, and a slow
 * compilation holds up no other thread.
 */
#include "engine/languages/cypher/executor/scalar_functions/regex_cache.h"

#include <absl/container/flat_hash_map.h>
#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>

namespace tovlex::cypher {

namespace {

struct Cache {
  std::shared_mutex mutex;
  absl::flat_hash_map<std::string, Arc<re2::RE2>> entries;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: queries may run during static teardown
  return *c;
}

}  // namespace

RegexCache::Result RegexCache::compile(std::string_view pattern) {
  Cache& c = cache();
  const std::string key(pattern);
  {
    std::shared_lock lock(c.mutex);
    const auto it = c.entries.find(key);
    if (it != c.entries.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramBytes);
  Arc<re2::RE2> compiled = make_arc<re2::RE2>(re2::StringPiece(key), options);
  // Failures are not stored, so asking for a bad pattern again compiles it again.
  if (!compiled->ok()) return compiled->error();

  std::unique_lock lock(c.mutex);
  // Another thread may have compiled the same text meanwhile; keep the first.
  const auto it = c.entries.find(key);
  if (it != c.entries.end()) return it->second;
  // Callers hold their own Arc, so patterns in use outlive the clearing.
  if (c.entries.size() >= kMaxEntries) c.entries.clear();
  c.entries.emplace(key, compiled);
  return compiled;
}

bool regex_search(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace tovlex::cypher
