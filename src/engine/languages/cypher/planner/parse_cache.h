// The process-wide parse cache: a text that has been parsed once is not tokenized and parsed
// again. Parsed statements depend on the text alone, so the cache is shared by every graph.
//
// Entries are keyed by a 64-bit hash of the text and confirmed by comparing the stored text, so
// two texts with equal hashes never share a statement. A caller that rewrites the statement
// (the optimizer does) takes its own deep copy; one that only reads it shares the stored one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"
#include "engine/util/rwlock.h"

namespace tovlex::cypher {

// SipHash-1-3 with two zero keys over the UTF-8 bytes of the text followed by the byte 0xFF.
// Keys both the parse cache and the plan cache. Each thread remembers the last text it hashed.
std::uint64_t query_text_hash(std::string_view text) noexcept;
// The same hash, always computed: for short keys that would only push the remembered text out.
std::uint64_t text_hash_uncached(std::string_view text) noexcept;

class ParseCache {
 public:
  using ParseFn = std::function<CypherQuery(std::string_view)>;
  using HashFn = std::function<std::uint64_t(std::string_view)>;

  static constexpr std::size_t kCapacity = 256;
  // The most text the entries may hold together. A statement's tree takes memory in proportion
  // to its text (a written list of a million numbers is a million nodes), so entries are also
  // bounded by their text: long statements push out the oldest, and one longer than this is
  // parsed and never kept.
  static constexpr std::size_t kTextBytes = std::size_t{1} << 20;

  // `parse` defaults to the Cypher parser, `hash` to query_text_hash; tests substitute both.
  explicit ParseCache(ParseFn parse = {}, HashFn hash = {}, std::size_t capacity = kCapacity);

  // The parsed statement, as an independent copy; a syntax error passes through unchanged and
  // is not remembered. Parsing runs with no lock held.
  CypherQuery get_or_parse(std::string_view text);
  // The same statement, shared with the cache and never to be changed: no copy is made.
  Arc<const CypherQuery> get_or_parse_shared(std::string_view text);

  std::size_t size();
  // Whether `text` itself (not merely its hash) is cached.
  bool contains(std::string_view text);

 private:
  struct Entry {
    std::string text;
    Arc<const CypherQuery> query;
  };
  struct State {
    absl::flat_hash_map<std::uint64_t, Entry> map;
    std::deque<std::uint64_t> order;  // first insertion order; each key of `map` once
    std::size_t text_bytes = 0;       // the entries' texts together
  };

  ParseFn parse_;
  HashFn hash_;
  std::size_t capacity_;
  // Tells this cache apart in the statement each thread remembers.
  std::uint64_t serial_;
  // Read by every statement: a fork must find it free (fork_safety.h).
  RwLock<State, ForkSafeSharedMutex<fork_safety::Rank::Cache>> state_;
};

// The process-wide cache, created on first use and never freed.
ParseCache& process_parse_cache();

// parse_cache_get_or_parse: the process-wide cache's get_or_parse.
CypherQuery parse_cache_get_or_parse(std::string_view text);
// parse_cache_get_or_parse_shared: the process-wide cache's get_or_parse_shared.
Arc<const CypherQuery> parse_cache_get_or_parse_shared(std::string_view text);

}  // namespace tovlex::cypher
