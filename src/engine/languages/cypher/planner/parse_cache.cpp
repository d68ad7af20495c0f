#include "engine/languages/cypher/planner/parse_cache.h"

#include <atomic>
#include <string>
#include <utility>

#include "engine/datatypes/hashing.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/own_pattern_reads.h"

namespace tovlex::cypher {

std::uint64_t text_hash_uncached(std::string_view text) noexcept {
  SipHasher13 h(SipKey{0, 0});
  h.write_str(text);
  return h.finish();
}

namespace {

// The last text hashed on this thread and its hash. A call hashes its text for the parse cache
// and again for the plan cache, and a loop sends one text call after call: comparing the bytes
// costs less than hashing them again. Longer texts are hashed every time, not copied.
constexpr std::size_t kRememberedTextBytes = 4096;

struct LastTextHash {
  std::string text;
  std::uint64_t hash = 0;
  bool valid = false;
};

// The statement this thread was handed last, with the text and the cache it came from: a loop
// that sends one text call after call finds it without the cache's lock or table. A cache is
// told apart by its serial, never reused, so a later cache at the same address is not fooled.
struct LastStatement {
  std::uint64_t cache_serial = 0;
  std::string text;
  Arc<const CypherQuery> query;
};

thread_local LastStatement t_last_statement;

std::atomic<std::uint64_t> g_next_cache_serial{1};

void remember_statement(std::uint64_t serial, std::string_view text,
                        const Arc<const CypherQuery>& query) noexcept {
  LastStatement& last = t_last_statement;
  if (text.size() > kRememberedTextBytes) return;
  try {
    last.cache_serial = 0;
    last.text.assign(text);
    last.query = query;
    last.cache_serial = serial;
  } catch (...) {
    last.cache_serial = 0;
  }
}

}  // namespace

std::uint64_t query_text_hash(std::string_view text) noexcept {
  if (text.size() > kRememberedTextBytes) return text_hash_uncached(text);
  thread_local LastTextHash last;
  if (last.valid && last.text == text) return last.hash;
  const std::uint64_t h = text_hash_uncached(text);
  try {
    last.text.assign(text);
    last.hash = h;
    last.valid = true;
  } catch (...) {
    last.valid = false;
  }
  return h;
}

ParseCache::ParseCache(ParseFn parse, HashFn hash, std::size_t capacity)
    : parse_(parse ? std::move(parse) : ParseFn([](std::string_view t) {
        CypherQuery query = parse_query(t);
        decide_own_pattern_reads_after_binding(query);
        return query;
      })),
      hash_(hash ? std::move(hash) : HashFn(query_text_hash)),
      capacity_(capacity),
      serial_(g_next_cache_serial.fetch_add(1, std::memory_order_relaxed)),
      state_("parse_cache RwLock poisoned") {
  auto w = state_.write();
  w->map.reserve(capacity_);
}

CypherQuery ParseCache::get_or_parse(std::string_view text) {
  return *get_or_parse_shared(text);
}

Arc<const CypherQuery> ParseCache::get_or_parse_shared(std::string_view text) {
  {
    const LastStatement& last = t_last_statement;
    if (last.cache_serial == serial_ && last.text == text) return last.query;
  }
  const std::uint64_t h = hash_(text);
  {
    auto r = state_.read();
    if (!r->map.empty()) {
      if (auto it = r->map.find(h); it != r->map.end() && it->second.text == text) {
        Arc<const CypherQuery> found = it->second.query;
        r.unlock();
        remember_statement(serial_, text, found);
        return found;
      }
    }
  }
  // A miss, or another text under the same hash: parse outside every lock.
  Arc<const CypherQuery> parsed = make_arc<const CypherQuery>(parse_(text));
  remember_statement(serial_, text, parsed);

  if (text.size() > kTextBytes) return parsed;
  auto w = state_.write();
  if (auto it = w->map.find(h); it != w->map.end()) {
    w->text_bytes -= it->second.text.size();
    w->map.erase(it);
    std::erase(w->order, h);
  }
  while (!w->order.empty() &&
         (w->map.size() >= capacity_ || w->text_bytes + text.size() > kTextBytes)) {
    auto oldest = w->map.find(w->order.front());
    w->text_bytes -= oldest->second.text.size();
    w->map.erase(oldest);
    w->order.pop_front();
  }
  w->order.push_back(h);
  w->text_bytes += text.size();
  w->map.emplace(h, Entry{std::string(text), parsed});
  return parsed;
}

std::size_t ParseCache::size() { return state_.read()->map.size(); }

bool ParseCache::contains(std::string_view text) {
  auto r = state_.read();
  auto it = r->map.find(hash_(text));
  return it != r->map.end() && it->second.text == text;
}

ParseCache& process_parse_cache() {
  static ParseCache* cache = [] {
    auto* c = new ParseCache();
    return c;
  }();
  return *cache;
}

CypherQuery parse_cache_get_or_parse(std::string_view text) {
  return process_parse_cache().get_or_parse(text);
}

Arc<const CypherQuery> parse_cache_get_or_parse_shared(std::string_view text) {
  return process_parse_cache().get_or_parse_shared(text);
}

}  // namespace tovlex::cypher
