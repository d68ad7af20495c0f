#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/util/arc.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// A cache over the real parser that counts parses, with an optional hash of its own.
struct CountingCache {
  int parses = 0;
  ParseCache cache;
  explicit CountingCache(ParseCache::HashFn hash = {}, std::size_t capacity = ParseCache::kCapacity)
      : cache(
            [this](std::string_view t) {
              ++parses;
              return parse_query(t);
            },
            std::move(hash), capacity) {}
};

TEST(ParseCacheTest, RepeatedTextIsParsedOnce) {
  CountingCache c;
  const CypherQuery a = c.cache.get_or_parse("MATCH (n) RETURN n");
  const CypherQuery b = c.cache.get_or_parse("MATCH (n) RETURN n");
  EXPECT_EQ(c.parses, 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, parse_query("MATCH (n) RETURN n"));
}

TEST(ParseCacheTest, TextsDifferingInSpacingOrCaseAreDifferentKeys) {
  CountingCache c;
  for (const char* t : {"MATCH (n) RETURN n", "MATCH (n)  RETURN n", "match (n) return n"}) {
    c.cache.get_or_parse(t);
  }
  EXPECT_EQ(c.parses, 3);
  EXPECT_EQ(c.cache.size(), 3u);
}

TEST(ParseCacheTest, CopiesAreIndependent) {
  CountingCache c;
  CypherQuery a = c.cache.get_or_parse("MATCH (n) RETURN n");
  a.clauses.clear();
  a.optimizer_tags.push_back("rewritten");
  const CypherQuery b = c.cache.get_or_parse("MATCH (n) RETURN n");
  EXPECT_EQ(b.clauses.size(), 2u);
  EXPECT_TRUE(b.optimizer_tags.empty());
  EXPECT_EQ(c.parses, 1);
}

// Readers share the stored statement; a copy taken for rewriting leaves it as it was, and a
// shared statement stays whole after its entry is evicted.
TEST(ParseCacheTest, SharedStatementIsTheStoredOneAndOutlivesItsEntry) {
  CountingCache c({}, 1);
  const Arc<const CypherQuery> a = c.cache.get_or_parse_shared("MATCH (n) RETURN n");
  const Arc<const CypherQuery> b = c.cache.get_or_parse_shared("MATCH (n) RETURN n");
  EXPECT_EQ(a.get(), b.get());
  CypherQuery copy = c.cache.get_or_parse("MATCH (n) RETURN n");
  copy.clauses.clear();
  EXPECT_EQ(c.parses, 1);
  EXPECT_EQ(a->clauses.size(), 2u);

  c.cache.get_or_parse_shared("RETURN 1");
  EXPECT_FALSE(c.cache.contains("MATCH (n) RETURN n"));
  EXPECT_EQ(*a, parse_query("MATCH (n) RETURN n"));
  const Arc<const CypherQuery> again = c.cache.get_or_parse_shared("MATCH (n) RETURN n");
  EXPECT_EQ(c.parses, 3);
  EXPECT_NE(again.get(), a.get());
  EXPECT_EQ(*again, *a);
}

TEST(ParseCacheTest, SyntaxErrorsPassThroughAndAreNotCached) {
  CountingCache c;
  for (int i = 0; i < 2; ++i) {
    try {
      c.cache.get_or_parse("MATCH (n RETURN n");
      FAIL() << "parsed";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax);
    }
  }
  EXPECT_EQ(c.parses, 2);
  EXPECT_EQ(c.cache.size(), 0u);
}

TEST(ParseCacheTest, EvictsOldestFirstInsertedEvenIfRecentlyHit) {
  CountingCache c({}, 4);
  auto text = [](int i) { return "RETURN " + std::to_string(i); };
  for (int i = 0; i < 4; ++i) c.cache.get_or_parse(text(i));
  c.cache.get_or_parse(text(0));  // a hit does not move the entry
  c.cache.get_or_parse(text(4));
  EXPECT_EQ(c.cache.size(), 4u);
  EXPECT_FALSE(c.cache.contains(text(0)));
  EXPECT_TRUE(c.cache.contains(text(1)));
  EXPECT_TRUE(c.cache.contains(text(4)));
}

TEST(ParseCacheTest, DefaultCapacityIs256) {
  CountingCache c;
  for (int i = 0; i < 257; ++i) c.cache.get_or_parse("RETURN " + std::to_string(i));
  EXPECT_EQ(c.cache.size(), 256u);
  EXPECT_FALSE(c.cache.contains("RETURN 0"));
  EXPECT_TRUE(c.cache.contains("RETURN 256"));
}

// Entries are bounded by their text as well as by their number: a statement's tree grows with
// its text, so a few long texts push out the oldest and a text longer than the bound is parsed
// every time.
TEST(ParseCacheTest, LongTextsAreBoundedByTheirBytes) {
  int parses = 0;
  ParseCache cache([&](std::string_view) {
    ++parses;
    return parse_query("RETURN 1");
  });
  auto text = [](char c) { return std::string(ParseCache::kTextBytes / 3, c); };
  for (char c : {'a', 'b', 'c', 'd'}) cache.get_or_parse(text(c));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains(text('a')));
  EXPECT_TRUE(cache.contains(text('b')) && cache.contains(text('d')));

  const std::string too_long(ParseCache::kTextBytes + 1, 'z');
  parses = 0;
  cache.get_or_parse(too_long);
  cache.get_or_parse(too_long);
  EXPECT_EQ(parses, 2);
  EXPECT_FALSE(cache.contains(too_long));
  EXPECT_EQ(cache.size(), 3u);  // and the kept entries stay

  // Short texts fill the cache to its number again once the long ones have gone.
  for (int i = 0; i < 300; ++i) cache.get_or_parse("RETURN " + std::to_string(i));
  EXPECT_EQ(cache.size(), ParseCache::kCapacity);
  EXPECT_FALSE(cache.contains(text('d')));
}

TEST(ParseCacheTest, TextsSharingAHashNeverShareAStatement) {
  // Every text lands on one hash value.
  CountingCache c([](std::string_view) { return std::uint64_t{42}; }, 2);
  c.cache.get_or_parse("RETURN 1");
  const CypherQuery other = c.cache.get_or_parse("RETURN 2");
  EXPECT_EQ(other, parse_query("RETURN 2"));
  EXPECT_EQ(c.parses, 2);
  // The second text replaced the first under the shared hash; the first parses again.
  EXPECT_TRUE(c.cache.contains("RETURN 2"));
  EXPECT_FALSE(c.cache.contains("RETURN 1"));
  EXPECT_EQ(c.cache.get_or_parse("RETURN 1"), parse_query("RETURN 1"));
  EXPECT_EQ(c.parses, 3);
  // Storing under a present hash never evicts: one entry, one queue position.
  EXPECT_EQ(c.cache.size(), 1u);
  c.cache.get_or_parse("RETURN 3");
  EXPECT_EQ(c.cache.size(), 1u);
}

// A thread remembers the last statement it was handed, but only for the cache that handed it:
// caches that parse one text differently never serve each other's statement, also when a new
// cache takes the place of a destroyed one, and another thread finds the stored one.
TEST(ParseCacheTest, RememberedStatementBelongsToItsCache) {
  auto parsing_as = [](std::string as) {
    return [as](std::string_view) { return parse_query(as); };
  };
  ParseCache one(parsing_as("RETURN 1"));
  ParseCache two(parsing_as("RETURN 2"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(*one.get_or_parse_shared("RETURN x"), parse_query("RETURN 1"));
    EXPECT_EQ(*two.get_or_parse_shared("RETURN x"), parse_query("RETURN 2"));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string as = "RETURN " + std::to_string(10 + i);
    ParseCache fresh(parsing_as(as));
    EXPECT_EQ(fresh.get_or_parse("RETURN x"), parse_query(as));
  }

  CountingCache c;
  const Arc<const CypherQuery> here = c.cache.get_or_parse_shared("MATCH (n) RETURN n");
  EXPECT_EQ(*c.cache.get_or_parse_shared("MATCH (n) RETURN n.x"),
            parse_query("MATCH (n) RETURN n.x"));
  Arc<const CypherQuery> there;
  std::thread([&] { there = c.cache.get_or_parse_shared("MATCH (n) RETURN n"); }).join();
  EXPECT_EQ(there.get(), here.get());
  EXPECT_EQ(c.parses, 2);
}

TEST(ParseCacheTest, ProcessCacheServesEqualTrees) {
  const std::string text = "MATCH (a)-[r:KNOWS]->(b) WHERE a.x = 1 RETURN b.name AS n";
  EXPECT_EQ(parse_cache_get_or_parse(text), parse_query(text));
  EXPECT_EQ(parse_cache_get_or_parse(text), parse_query(text));
  EXPECT_TRUE(process_parse_cache().contains(text));
}

TEST(ParseCacheTest, TextHashDependsOnEveryByte) {
  EXPECT_EQ(query_text_hash("RETURN 1"), query_text_hash("RETURN 1"));
  EXPECT_NE(query_text_hash("RETURN 1"), query_text_hash("RETURN 2"));
  EXPECT_NE(query_text_hash(""), query_text_hash(std::string_view("\0", 1)));
}

// Each thread remembers the last text it hashed: every answer must still be the hash of the text
// asked, whatever came before it (the same text, a text it is a prefix of, one past the size
// that is remembered, the empty text), on every thread at once.
TEST(ParseCacheTest, RememberedTextHashIsTheTextsOwn) {
  const std::string long_text = "RETURN '" + std::string(5000, 'x') + "'";
  std::string long_other = long_text;
  long_other[4999] = 'y';
  const std::vector<std::string> texts = {
      "RETURN 1",  "RETURN 1", "RETURN 12", "RETURN 1",  "",        "RETURN 1", long_text,
      long_text,   long_other, long_text,   std::string("RETURN 1\0", 9), "RETURN 1", "",
  };
  auto check_all = [&](std::size_t shift) {
    int wrong = 0;
    for (int round = 0; round < 200; ++round) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[(i + shift) % texts.size()];
        if (query_text_hash(t) != text_hash_uncached(t)) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_EQ(check_all(0), 0);
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < wrong.size(); ++k) {
    threads.emplace_back([&, k] { wrong[k] = check_all(k * 3); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tovlex::cypher
