/*
 * Follows an oversized result through its life in a RetainedResultStore: budget_tool_result keeps
 * it and answers with a preview, and answer_expansion later reads it back by id, owner, JSON
 * Pointer and offset. Small helpers fill in defaults for these two calls. Ids count up from r1 in
 * each store, so the tests name them without reading them and depend on the order of their retain
 * calls. Time is passed in as an argument, so expiry is checked without waiting. The last tests
 * cover the expansion tool's name and the reading of its arguments.
 */
#include "quillet/retained.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovlex::quillet {
namespace {

using namespace response_budget;
using Clock = RetainedResultStore::Clock;
using std::chrono::seconds;

// An hour past the clock's epoch, so that going back by the 600 seconds a record lives does not
// fall before it.
const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);

Json ping_result(std::size_t n) { return text_tool_result_json(std::string(n, 'p'), false); }

// The default options mean a budget of 16384 bytes; a text result over that is stored and a
// preview comes back. The scope is a named local so that it lives until the call returns.
Json retain(RetainedResultStore& store, Json result, std::string_view owner = "s1",
            Clock::time_point now = kT0, ResponseOptions options = {}) {
  const Json scope = {{"message", "x"}};
  return budget_tool_result(store, BudgetedCall{"ping", scope, owner, options, "expand_response"},
                            std::move(result), now);
}

Json envelope_in(const Json& answer) {
  return Json::parse(answer["content"][0]["text"].get<std::string>())["response_budget"];
}

Expansion expand(std::string id, std::string path = "", std::uint64_t offset = 0,
                 ResponseOptions response = {}) {
  return Expansion{std::move(id), std::move(path), offset, response};
}

TEST(RetainedResults, OverBudgetResultIsRetainedAndExpandable) {
  RetainedResultStore store;
  const Json full = ping_result(40000);
  const Json answer = retain(store, full);
  EXPECT_EQ(answer["structuredContent"], (Json{{"quillet_preview", true}}));
  const Json env = envelope_in(answer);
  EXPECT_EQ(env["result_id"], "r1");
  EXPECT_EQ(env["next"]["full_result"].dump(),
            R"({"arguments":{"offset":0,"path":"","response":{"mode":"full"},"result_id":"r1"},)"
            R"("name":"expand_response"})");
  EXPECT_EQ(store.size(), 1u);

  // Full mode at the empty path gives the stored result as it was, not the payload drawn from it.
  const Json whole =
      answer_expansion(store, expand("r1", "", 0, {ResponseMode::Full, {}}), "s1", "expand_response", kT0);
  EXPECT_EQ(whole, full);
  // The payload is the text itself: its full form is the JSON string, quotes included.
  const Json quoted = answer_expansion(store, expand("r1", "", 0, {ResponseMode::Bounded, {}}),
                                       "s1", "expand_response", kT0);
  EXPECT_LE(serialized_len(quoted), 16384u);
  // The page of the preview continues where it stopped, and repeating an expansion repeats it.
  const std::uint64_t next = env["next"]["page"]["arguments"]["offset"];
  const Json page = answer_expansion(store, expand("r1", "", next), "s1", "x", kT0);
  EXPECT_EQ(envelope_in(page)["preview"]["offset"], next);
  EXPECT_EQ(page, answer_expansion(store, expand("r1", "", next), "s1", "x", kT0));
}

TEST(RetainedResults, ResultsReturnedAsTheyAre) {
  RetainedResultStore store;
  struct Case {
    const char* what;
    Json result;
    ResponseOptions options;
  };
  Json image = ping_result(40000);
  image["content"].push_back({{"type", "image"}, {"data", "AA"}, {"mimeType", "image/png"}});
  Json exact = ping_result(0);
  // The empty result measures the fixed part; each p then adds one byte, as it needs no escaping.
  // The budget is inclusive, so 16384 bytes go back unchanged and one more, tried below, is
  // stored.
  exact = ping_result(16384 - serialized_len(exact));
  ASSERT_EQ(serialized_len(exact), 16384u);
  const Case cases[] = {
      {"full mode", ping_result(40000), {ResponseMode::Full, {}}},
      {"exactly the budget", exact, {}},
      {"non-text content", image, {}},
      {"a larger budget", ping_result(40000), {ResponseMode::Bounded, 50000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retain(store, c.result, "s1", kT0, c.options), c.result) << c.what;
  }
  EXPECT_EQ(store.size(), 0u);
  Json one_more = ping_result(16384 - serialized_len(ping_result(0)) + 1);
  EXPECT_NE(retain(store, one_more), one_more);
  EXPECT_EQ(store.size(), 1u);
}

TEST(RetainedResults, RefusedExpansions) {
  RetainedResultStore store;
  // The pad takes the result over 16384 bytes, or it would not be stored as r1. The member s has
  // 12 characters, so offset 12 is its end and still valid, and 13 is past it.
  retain(store, text_tool_result_json(R"({"s":"abcdefghijkl","pad":")" + std::string(30000, 'z') + "\"}", false));
  struct Case {
    const char* what;
    Expansion e;
    std::string_view owner;
    Clock::time_point now;
    const char* message;  // nullptr: answered
  };
  const char* unavailable =
      "Result unavailable in this session (expired or evicted). The original operation was not "
      "rerun.";
  // The rows share one record, so their order counts: the last one expires it. The row at 599
  // seconds is answered and the next is still refused at 600, so reading a record does not extend
  // its life. An unknown id, another owner and an expired record get the same message.
  const Case cases[] = {
      {"unknown id", expand("r9"), "s1", kT0, unavailable},
      {"another session", expand("r1"), "s2", kT0, unavailable},
      {"no such member", expand("r1", "/nope"), "s1", kT0, "No value at that JSON Pointer"},
      {"offset at the end", expand("r1", "/s", 12), "s1", kT0, nullptr},
      {"offset past the end", expand("r1", "/s", 13), "s1", kT0, "offset is beyond the selected value"},
      {"offset checked before full mode", expand("r1", "/s", 13, {ResponseMode::Full, {}}), "s1", kT0,
       "offset is beyond the selected value"},
      {"full with an offset", expand("r1", "/s", 5, {ResponseMode::Full, {}}), "s1", kT0,
       "full mode requires offset 0"},
      {"small budget", expand("r1", "", 0, {ResponseMode::Bounded, 4095}), "s1", kT0,
       "max_bytes must be at least 4096"},
      {"full with budget", expand("r1", "", 0, {ResponseMode::Full, 8192}), "s1", kT0,
       "full mode cannot also specify max_bytes"},
      {"599 seconds old", expand("r1"), "s1", kT0 + seconds(599), nullptr},
      {"600 seconds old", expand("r1"), "s1", kT0 + seconds(600), unavailable},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(answer_expansion(store, c.e, c.owner, "x", c.now)) << c.what;
      continue;
    }
    try {
      answer_expansion(store, c.e, c.owner, "x", c.now);
      ADD_FAILURE() << c.what << ": answered";
    } catch (const InvalidParams& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  EXPECT_EQ(store.size(), 0u);  // the last case expired the record
}

TEST(RetainedResults, FullModeOfASelectedValue) {
  RetainedResultStore store;
  Json result = text_tool_result_json(R"({"s":"abc","pad":")" + std::string(30000, 'z') + "\"}", true);
  retain(store, result);
  const Json answer =
      answer_expansion(store, expand("r1", "/s", 0, {ResponseMode::Full, {}}), "s1", "x", kT0);
  // A selected value is written as JSON, so the string keeps its quotes, and the isError of the
  // stored result is carried over.
  EXPECT_EQ(answer, text_tool_result_json("\"abc\"", true));
  const Json offset_at_end = answer_expansion(store, expand("r1", "/s", 3), "s1", "x", kT0);
  EXPECT_EQ(envelope_in(offset_at_end)["preview"]["excerpt"], "");
}

TEST(RetainedResults, EvictionAndCapacity) {
  RetainedResultStore store;
  // The 33rd result goes over the limit of 32 records and pushes out the oldest, r1. Ids are not
  // reused, so the newest is r33.
  for (int i = 0; i < 33; ++i) retain(store, ping_result(20000));
  EXPECT_EQ(store.size(), 32u);
  EXPECT_THROW(answer_expansion(store, expand("r1"), "s1", "x", kT0), InvalidParams);
  EXPECT_NO_THROW(answer_expansion(store, expand("r2"), "s1", "x", kT0));
  EXPECT_NO_THROW(answer_expansion(store, expand("r33"), "s1", "x", kT0));

  // A text result: result, payload (the text as a string) and scope add up to the limit.
  const Json scope = {{"message", "x"}};
  // The text is held twice, in the result and as the payload, whose two quotes are the 2 in the
  // fixed part. Halving what is left gives the text's length; an odd remainder would lose a byte,
  // which the check of total_bytes below would show. The scope has to equal the one in retain.
  const auto sized = [&](std::uint64_t total) {
    const std::uint64_t fixed = serialized_len(ping_result(0)) + 2 + serialized_len(scope);
    return ping_result((total - fixed) / 2);
  };
  RetainedResultStore big;
  const Json at_limit = sized(kMaxRetainedBytes);
  const Json answer = retain(big, at_limit);
  EXPECT_EQ(answer["structuredContent"], (Json{{"quillet_preview", true}}));
  EXPECT_EQ(big.total_bytes(), kMaxRetainedBytes);
  // A second one evicts the first, since both cannot be held.
  retain(big, at_limit);
  EXPECT_EQ(big.size(), 1u);

  // Two bytes more are one letter more, counted twice. A result too large for an empty store
  // evicts nothing: it goes back whole with a marker, and the record already held stays.
  const Json over = sized(kMaxRetainedBytes + 2);
  const Json returned = retain(big, over);
  EXPECT_EQ(returned["_meta"][std::string(kBudgetMetaKey)]["reason"], kReasonOverCapacity);
  EXPECT_EQ(returned["content"].size(), 2u);
  EXPECT_EQ(big.size(), 1u);
}

TEST(RetainedResults, ExpansionToolName) {
  struct Case {
    std::vector<std::string> taken;
    const char* name;
  };
  // Underscores are added until the name is free. In the last row the longer name is taken but the
  // plain one is not, so it is used as it is.
  const Case cases[] = {
      {{}, "expand_response"},
      {{"expand_response"}, "expand_response_"},
      {{"expand_response", "expand_response_"}, "expand_response__"},
      {{"expand_response_"}, "expand_response"},
  };
  for (const Case& c : cases) {
    const auto taken = [&](std::string_view n) {
      return std::find(c.taken.begin(), c.taken.end(), n) != c.taken.end();
    };
    EXPECT_EQ(expand_response_name(taken), c.name);
  }
  const Json def = expand_response_definition("expand_response_");
  EXPECT_EQ(def["name"], "expand_response_");
  EXPECT_EQ(def["annotations"], (Json{{"idempotentHint", true}, {"readOnlyHint", true}}));
  EXPECT_EQ(def["inputSchema"]["properties"]["response"], response_schema());
  EXPECT_EQ(def["inputSchema"]["required"], Json::array({"result_id"}));
}

TEST(RetainedResults, Readers) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: reads
  };
  // Options may be an object or an array in field order, with missing fields left at their
  // defaults, and a mode may be a string or a single-key map to null. A null max_bytes counts as
  // unset, while 4.0 is refused for being a float although its value is whole.
  const Case options[] = {
      {"{}", nullptr},
      {"[]", nullptr},
      {R"({"mode":"full"})", nullptr},
      {R"({"mode":{"full":null}})", nullptr},
      {R"([{"full":null}, null])", nullptr},
      {R"({"mode":{"full":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":"Full"})", "unknown variant `Full`, expected `bounded` or `full`"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"max_bytes":null})", nullptr},
      {R"({"max_bytes":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"max_bytes":1.5})", "invalid type: floating point `1.5`, expected usize"},
      // Floats are named as the engine's JSON readers name them.
      {R"({"max_bytes":4.0})", "invalid type: floating point `4.0`, expected usize"},
      {R"({"max_bytes":1e300})", "invalid type: floating point `1e300`, expected usize"},
      {R"({"max_bytes":0.0000015})", "invalid type: floating point `1.5e-6`, expected usize"},
      {R"({"max_bytes":"9"})", "invalid type: string \"9\", expected usize"},
      {R"({"budget":1,"mode":"full"})", "unknown field `budget`, expected `mode` or `max_bytes`"},
      {R"(["full",5000,1])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ResponseOptions"},
      {"true", "invalid type: boolean `true`, expected struct ResponseOptions"},
  };
  for (const Case& c : options) {
    try {
      read_response_options(Json::parse(c.json));
      EXPECT_EQ(c.message, nullptr) << c.json;
    } catch (const InvalidParams& e) {
      // A row that should read but throws is compared with the text (reads), so the check fails
      // and shows the message that came.
      EXPECT_STREQ(e.what(), c.message ? c.message : "(reads)") << c.json;
    }
  }
  EXPECT_EQ(read_response_options(Json::parse(R"([{"full":null}])")).mode, ResponseMode::Full);
  EXPECT_EQ(read_response_options(Json::parse(R"({"max_bytes":5000})")).max_bytes, 5000u);

  // result_id is the one field without a default, so an array may stop after it but may not be
  // empty. Unlike max_bytes, offset and response do not take null.
  const Case expansions[] = {
      {R"({"result_id":"r1"})", nullptr},
      {R"(["r1"])", nullptr},
      {R"({})", "missing field `result_id`"},
      {R"({"result_id":"r1","extra":1})",
       "unknown field `extra`, expected one of `result_id`, `path`, `offset`, `response`"},
      {R"({"result_id":"r1","offset":null})", "invalid type: null, expected usize"},
      {R"({"result_id":"r1","response":null})", "invalid type: null, expected struct ResponseOptions"},
      {R"({"result_id":7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct Expansion with 4 elements"},
      {R"(["r1","",0,{},1])", "invalid length 5, expected fewer elements in array"},
      {R"("r1")", "invalid type: string \"r1\", expected struct Expansion"},
  };
  for (const Case& c : expansions) {
    try {
      read_expansion(Json::parse(c.json));
      EXPECT_EQ(c.message, nullptr) << c.json;
    } catch (const InvalidParams& e) {
      EXPECT_STREQ(e.what(), c.message ? c.message : "(reads)") << c.json;
    }
  }
  const Expansion e = read_expansion(Json::parse(R"(["r4"])"));
  EXPECT_EQ(e.result_id, "r4");
  EXPECT_EQ(e.path, "");
  EXPECT_EQ(e.offset, 0u);
  EXPECT_EQ(e.response.mode, ResponseMode::Bounded);
}

}  // namespace
}  // namespace tovlex::quillet
