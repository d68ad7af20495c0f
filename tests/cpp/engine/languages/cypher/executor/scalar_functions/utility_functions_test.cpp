// The utility functions through whole queries: score fusion, random values, validity tests and
// JSON parsing.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/scalar_functions/thread_random.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace utility_functions_test {

// Runs complete queries against a small social graph that is built anew for each test. Results are
// read through one() and refusals through failure(), which itself goes through one().
class UtilityFunctionsTest : public ::testing::Test {
 protected:
  // Returns the first column of the single expected row. With no rows it records the failure and
  // yields Null instead of indexing an empty vector, so the test can carry on.
  Value one(const std::string& query) {
    QueryResult r = tovlex::testing::run_read(social.graph, query);
    EXPECT_EQ(r.rows.size(), 1u) << query;
    return r.rows.empty() ? Value::null() : r.rows[0][0];
  }
  // Returns the text of what(), which callers search for a fragment and do not compare whole. A
  // query that succeeds gives the placeholder below, in which none of the expected fragments
  // occur.
  std::string failure(const std::string& query) {
    try {
      one(query);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "<no failure>";
  }
  tovlex::testing::SocialGraph social;
};

TEST_F(UtilityFunctionsTest, ScoreFuse) {
  struct Case {
    const char* call;
    std::optional<double> expected;  // none: Null
  };
  // The result is a weighted mean: with weights [3, 1] the scores 1.0 and 0.0 give 3 / 4 = 0.75. A
  // null score drops out together with its weight, so 0.5 and null under [1, 5] stay at 0.5. The
  // results of dividing by zero drop out likewise. With no score left, or with weights that add up
  // to zero, the answer is Null.
  const Case cases[] = {
      {"score_fuse(1.0, 0.0, [3, 1])", 0.75},
      {"score_fuse(0.8, null)", 0.8},
      {"score_fuse(0.2, 0.4)", 0.30000000000000004},
      {"score_fuse(null, null)", std::nullopt},
      {"score_fuse(0.5, 0.7, [0, 0])", std::nullopt},
      {"score_fuse(1, 0.5, [1, 1])", 0.75},
      {"score_fuse(0.5, 1.0 / 0.0, 0.0 / 0.0)", 0.5},
      {"score_fuse(0.5, null, [1, 5])", 0.5},
  };
  for (const Case& c : cases) {
    const Value v = one(std::string("RETURN ") + c.call);
    if (!c.expected) {
      EXPECT_TRUE(v.is_null()) << c.call;
    } else {
      // Asserted before as_float64() is called; it also shows that an integer score such as 1
      // still gives a float.
      ASSERT_TRUE(v.is_float64()) << c.call;
      EXPECT_DOUBLE_EQ(v.as_float64(), *c.expected) << c.call;
    }
  }
  struct Refusal {
    const char* call;
    const char* message;
  };
  // A trailing list is taken as the weights and not as a score, so score_fuse(0.5, [1]) counts as
  // one score. Arguments and weights are numbered from 1 in the messages.
  const Refusal refusals[] = {
      {"score_fuse(0.5)", "score_fuse() takes 2 or more scores"},
      {"score_fuse(0.5, [1])", "score_fuse() takes 2 or more scores"},
      {"score_fuse(0.5, 'x')", "score_fuse(): argument 2 must be a number or null, got String"},
      {"score_fuse(0.5, 0.7, [1, -1])", "score_fuse(): weight 2 must be a finite number"},
      {"score_fuse(0.5, 0.7, [1, 'a'])", "score_fuse(): weight 2 must be a number, got String"},
      {"score_fuse(0.5, 0.7, [1])",
       "score_fuse(): 1 weights for 2 scores \xE2\x80\x94 the weights list needs one entry per "
       "score, in the same order"},
  };
  for (const Refusal& r : refusals) {
    const std::string got = failure(std::string("RETURN ") + r.call);
    EXPECT_NE(got.find(r.message), std::string::npos) << r.call << " gave: " << got;
  }
}

TEST_F(UtilityFunctionsTest, RandomValues) {
  // The name x is not bound, yet the query succeeds: rand ignores its arguments without evaluating
  // them.
  const Value r = one("RETURN rand(1, x)");
  ASSERT_TRUE(r.is_float64());
  EXPECT_GE(r.as_float64(), 0.0);
  // The upper end is exclusive; 1.0 itself must not come out.
  EXPECT_LT(r.as_float64(), 1.0);
  EXPECT_TRUE(one("RETURN random()").is_float64());

  // Form of a version 4 UUID: the third group starts with the version digit 4, and the fourth with
  // 8, 9, a or b, which encodes the variant.
  const std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const Value u = one("RETURN randomUUID()");
    ASSERT_TRUE(u.is_string());
    EXPECT_TRUE(std::regex_match(std::string(u.as_str()), uuid_form)) << u.as_str();
    seen.insert(std::string(u.as_str()));
  }
  // The set merges duplicates, so 50 entries mean that no value came up twice.
  EXPECT_EQ(seen.size(), 50u);
  // Unlike rand, this function refuses arguments.
  EXPECT_NE(failure("RETURN randomUUID(1)").find("randomUUID() takes no arguments"),
            std::string::npos);
}

TEST(ThreadRandom, SeedsAreNonZeroAndThreadsDiffer) {
  // Both start empty, because seed_thread_rng is tested for filling in a seed that has not been
  // set yet.
  std::optional<std::uint64_t> a;
  std::optional<std::uint64_t> b;
  seed_thread_rng(a);
  seed_thread_rng(b);
  ASSERT_TRUE(a && b);
  // A set lowest bit guarantees that the seed is not zero.
  EXPECT_EQ(*a & 1, 1u);
  EXPECT_NE(*a, *b);  // the counter separates seeds taken in the same nanosecond
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Generator state belongs to a thread, so two new threads must each obtain a seed of their own.
  // Each writes to its own variable, and both are joined before the values are read.
  std::thread t1([&] { first = next_thread_random(); });
  std::thread t2([&] { second = next_thread_random(); });
  t1.join();
  t2.join();
  EXPECT_NE(first, second);
}

TEST_F(UtilityFunctionsTest, ValidityTests) {
  struct Case {
    const char* query;
    bool expected;
  };
  // Alice is 30; no Person has the properties from or to.
  const Case cases[] = {
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_at(n, date('2020-01-01'), 'from', 'to')", true},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_at(n, 30, 'age', 'age')", true},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_at(n, 31, 'age', 'to')", true},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_at(n, 29, 'age', 'to')", false},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_at(n, null, 'age', 'to')", false},
      // A bound that cannot be ordered against the date fails the test.
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_at(n, 'x', 'from', 'age')", false},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_during(n, 10, 20, 'from', 'age')", true},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_during(n, 31, 40, 'from', 'age')", false},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_during(n, 0, 29, 'age', 'to')", false},
      {"MATCH (n:Person {name: 'Alice'}) RETURN valid_during(n, 0, 30, 'age', 'to')", true},
  };
  for (const Case& c : cases) {
    const Value v = one(c.query);
    // A null date or a bound of another type must still produce a plain false, never Null.
    ASSERT_TRUE(v.is_boolean()) << c.query;
    EXPECT_EQ(v.as_bool(), c.expected) << c.query;
  }
  struct Refusal {
    const char* query;
    const char* message;
  };
  // The argument count is checked before the entity: valid_at(1, 2, 'a') reports the count,
  // although 1 is no node either.
  const Refusal refusals[] = {
      {"RETURN valid_at(1, 2, 'a')",
       "valid_at() requires 4 arguments: (entity, date, from_field, to_field)"},
      {"RETURN valid_at(1, 2, 'a', 'b')",
       "valid_at(): first argument must be a node or relationship variable"},
      {"MATCH (n:Person) RETURN valid_at(n, 2, 3, 'b')",
       "valid_at(): from_field (3rd arg) must be a string"},
      {"MATCH (n:Person) RETURN valid_at(n, 2, 'a', 4)",
       "valid_at(): to_field (4th arg) must be a string"},
      {"RETURN valid_during(1, 2, 3, 'a')",
       "valid_during() requires 5 arguments: (entity, start, end, from_field, to_field)"},
      {"MATCH (n:Person) RETURN valid_during(n, 2, 3, 4, 'b')",
       "valid_during(): from_field (4th arg) must be a string"},
      {"MATCH (n:Person) RETURN valid_during(n, 2, 3, 'a', 5)",
       "valid_during(): to_field (5th arg) must be a string"},
  };
  for (const Refusal& r : refusals) {
    const std::string got = failure(r.query);
    EXPECT_NE(got.find(r.message), std::string::npos) << r.query << " gave: " << got;
  }
}

TEST_F(UtilityFunctionsTest, ParseJson) {
  // The object is written with b before a, and the keys are expected in sorted order.
  const Value m = one("RETURN keys(parse_json('{\"b\": 1, \"a\": [true, null, 2.5]}'))");
  ASSERT_TRUE(m.is_list());
  ASSERT_EQ(m.as_list().size(), 2u);
  EXPECT_EQ(m.as_list()[0].as_str(), "a");
  EXPECT_EQ(m.as_list()[1].as_str(), "b");
  // List indexes start at zero, so [1] picks the second element.
  EXPECT_EQ(one("RETURN from_json('[1, 2]')[1]").as_int64(), 2);
  // Malformed text and a value that is not text both give Null; a wrong argument count is an
  // error.
  EXPECT_TRUE(one("RETURN parse_json('{')").is_null());
  EXPECT_TRUE(one("RETURN parse_json(42)").is_null());
  EXPECT_NE(failure("RETURN parse_json('1', '2')").find("parse_json() requires exactly 1 argument"),
            std::string::npos);
  // from_json shares the implementation's message, so its refusal names parse_json.
  EXPECT_NE(failure("RETURN from_json()").find("parse_json() requires exactly 1 argument"),
            std::string::npos);
  // No embedder has been set for this query, and text_score must say so.
  EXPECT_NE(failure("RETURN text_score(1)").find("text_score() requires set_embedder()"),
            std::string::npos);
}

}  // namespace utility_functions_test
}  // namespace tovlex::cypher
