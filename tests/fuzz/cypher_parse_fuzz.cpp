// Mutation fuzzer for the Cypher tokenizer and parser.
//
// Starts from a corpus of valid statements, applies random byte- and token-level mutations and
// parses each result. A parse may succeed or fail with a syntax error; anything else — a crash,
// an internal error, an exception of another type, or a parse that takes more than a second —
// is a finding, printed with the input that caused it. Runs until the given number of seconds
// has passed (default 60) and exits non-zero on the first finding.
//
//   tovlex_fuzz_cypher [seconds] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace {

const char* const kCorpus[] = {
    "MATCH (n) RETURN n",
    "MATCH (a:Person {name: 'Ann'})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.x IS NOT NULL "
    "RETURN a.name AS name, count(*) ORDER BY name DESC SKIP 1 LIMIT 10",
    "OPTIONAL MATCH (n:A|B)<-[:R]-(m) WITH n, collect(m) AS ms WHERE size(ms) > 2 RETURN n, ms",
    "CREATE (n:Person {name: $name, born: date('2020-01-01')}) RETURN id(n)",
    "MERGE (a:City {name: 'Oslo'}) ON CREATE SET a.created = 1 ON MATCH SET a.seen = a.seen + 1",
    "MATCH (n) WHERE n.name =~ '(?i)a.*' SET n:Tagged, n.x = [1, 2.5, 'x', null, true] REMOVE n.y",
    "MATCH (n)-[r]->() DELETE r DETACH DELETE n",
    "UNWIND range(1, 10) AS x WITH x WHERE x % 2 = 0 RETURN sum(x), avg(x), min(x), max(x)",
    "MATCH p = shortestPath((a {id: 1})-[*..5]-(b {id: 2})) RETURN length(p), nodes(p)",
    "RETURN CASE WHEN 1 < 2 THEN 'a' ELSE 'b' END, CASE 3 WHEN 3 THEN 'x' END",
    "RETURN [x IN range(0, 5) WHERE x > 2 | x * x] AS sq, {a: 1, b: {c: [1, 2]}} AS m",
    "MATCH (n) RETURN n.name UNION ALL MATCH (m) RETURN m.name",
    "CALL db.labels() YIELD label RETURN label",
    "MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN count(m) AS c } RETURN n, c",
    "FOREACH (x IN [1, 2, 3] | CREATE (:N {v: x}))",
    "LOAD CSV WITH HEADERS FROM 'file:///x.csv' AS row FIELDTERMINATOR ';' RETURN row",
    "MATCH (n) WHERE EXISTS { MATCH (n)-[:R]->(:X) } RETURN n",
    "MATCH (n) WHERE all(x IN n.xs WHERE x > 0) AND any(y IN [1] WHERE y = 1) RETURN n",
    "CREATE INDEX ON :Person(name)",
    "SHOW FUNCTIONS",
    "EXPLAIN MATCH (n:A) RETURN n LIMIT 5",
    "PROFILE MATCH (n) RETURN count(n)",
    "MATCH (n) RETURN n.a + n.b * -2 ^ 3 / 4 - 1 - 9223372036854775808 AS v",
    "RETURN 'str\\n\\u00e9', \"dq\", `back tick` , 1e10, .5, 0x1F, -0.0",
    "MATCH (n) RETURN n FORMAT CSV",
    "MATCH (a), (b) WHERE a.x IN [1, 2, 3] AND NOT b.y STARTS WITH 'z' RETURN DISTINCT a, b",
    "WITH 1 AS x // comment\nRETURN x",
    "MATCH (n) WITH n ORDER BY n.v LIMIT 3 RETURN n.v, row_number() OVER (ORDER BY n.v)",
};

const char* const kTokens[] = {
    "(", ")", "[", "]", "{", "}", "-", "->", "<-", ":", ",", ".", "..", "*", "|", "=", "<>", "<",
    ">=", "+", "/", "%", "^", "=~", "$p", "'s'", "\"d\"", "`b`", "1", "1.5", "null", "true",
    "MATCH", "RETURN", "WHERE", "WITH", "CREATE", "MERGE", "SET", "DELETE", "UNWIND", "AS",
    "CASE", "WHEN", "THEN", "END", "CALL", "YIELD", "UNION", "ORDER BY", "LIMIT", "SKIP", "AND",
    "OR", "NOT", "IN", "IS NULL", "EXISTS", "FOREACH", "OPTIONAL", "DISTINCT", ";", "\n", " ",
    "\xc3\xa9", "\xff", "\\", "/*", "*/", "//",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:  // delete a run
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(8));
        }
        break;
      case 2:  // insert a token
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 3:  // duplicate a run
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          std::string run = s.substr(at, 1 + pick(16));
          s.insert(pick(s.size() + 1), run);
        }
        break;
      case 4: {  // splice with another corpus entry
        std::string other = kCorpus[pick(std::size(kCorpus))];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      case 5:  // deep nesting
        s.insert(pick(s.size() + 1), std::string(1 + pick(2000), "([{"[pick(3)]));
        break;
      default:  // truncate
        s.resize(pick(s.size() + 1));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long long runs = 0, accepted = 0;
  while (std::chrono::steady_clock::now() < stop) {
    std::string input = mutate(kCorpus[rng() % std::size(kCorpus)], rng);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      tovlex::cypher::CypherQuery q = tovlex::cypher::parse_query(input);
      tovlex::cypher::CypherQuery copy = q;  // deep copy and comparison must hold up too
      if (!(copy == q)) {
        std::fprintf(stderr, "copy differs from original for input:\n%s\n", input.c_str());
        return 1;
      }
      ++accepted;
    } catch (const tovlex::EngineError&) {
      // A syntax error is the expected answer to most mutations.
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unexpected %s for input:\n%s\n", e.what(), input.c_str());
      return 1;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (took > 1.0) {
      std::fprintf(stderr, "parse took %.2fs for input:\n%s\n", took, input.c_str());
      return 1;
    }
    ++runs;
  }
  std::printf("%llu inputs, %llu parsed, no findings\n", runs, accepted);
  return 0;
}
