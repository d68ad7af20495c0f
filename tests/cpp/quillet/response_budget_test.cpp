/*
 * Pins how a tool result that is too large for a byte budget is measured, cut into a preview and
 * wrapped in an envelope. The tests go from the bottom up: sizes and unit counts, then option
 * rules and JSON Pointers, then build_preview on strings, arrays and objects, and last apply,
 * which fits a whole answer under max_bytes. The envelope tests fill a RetainedResult by hand, so
 * no store takes part in them, and read the envelope back out of the answer's first text block.
 */
#include "quillet/response_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "quillet/retained.h"

namespace tovlex::quillet {
namespace {

using namespace response_budget;

TEST(ResponseBudgetMeasures, UnitCountAndSize) {
  struct Case {
    Json value;
    std::uint64_t units;
  };
  // Units are characters in a string, elements in an array and members in an object; a number,
  // boolean or null counts as one. So the first row gives 5 for six bytes, while the empty string
  // and array give 0.
  const Case cases[] = {
      {"h\xC3\xA9llo", 5}, {Json::array(), 0}, {Json{{"a", 1}}, 1}, {true, 1},
      {nullptr, 1},        {3.5, 1},           {Json::array({1, 2, 3}), 3}, {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unit_count(c.value), c.units) << c.value.dump();
    EXPECT_EQ(serialized_len(c.value), c.value.dump().size()) << c.value.dump();
  }
  // Integers and the literals are counted as they are written, at the ends of their ranges too.
  const Json scalars[] = {0, 9, 10, -1, -10, 99, 100, INT64_MIN, INT64_MAX, UINT64_MAX,
                          std::uint64_t{10000000000000000000u}, false, true, nullptr};
  for (const Json& v : scalars) EXPECT_EQ(serialized_len(v), v.dump().size()) << v.dump();
  // A string that is not valid UTF-8 is measured as it is sent, with U+FFFD for the bad byte.
  const Json bad = std::string("a\xFF") + "b";
  // Seven bytes: two quotes, a, b and three for U+FFFD. The literal is split because the b would
  // otherwise be read as one more hex digit of the escape before it.
  EXPECT_EQ(serialized_len(bad), std::string("\"a\xEF\xBF\xBD" "b\"").size());
  // The capped measure is exact up to the cap and above it past the cap.
  const Json big = std::string(1000, 'x');
  // A thousand letters and two quotes make 1002 bytes. With a cap of 1001 the result may be any
  // number above the cap, so it must not be used as a size.
  EXPECT_EQ(serialized_len_capped(big, 5000), 1002u);
  EXPECT_EQ(serialized_len_capped(big, 1002), 1002u);
  EXPECT_GT(serialized_len_capped(big, 1001), 1001u);
}

TEST(ResponseBudgetMeasures, SizeMatchesTheWrittenFormOfNestedValues) {
  // The NUL is appended as a char, since inside the literal it would end the string. Broken UTF-8
  // appears in a key, at a string's end and between long valid runs.
  const Json cases[] = {
      std::string("quote \" back \\ tab \t nl \n cr \r bs \b ff \f bell \x07 nul ") + '\0' + "\x1f\x7f",
      "\xE2\x80\xA8 \xF0\x9F\x98\x80 h\xC3\xA9",
      Json{{"k\"ey\n", {1, -2, 3.25, 1e300, nullptr, false, "x"}}, {"", Json::object()}, {"a", Json::array()}},
      Json::array({Json::array({Json::array()}), Json{{"x", Json{{"y", "z"}}}}}),
      Json{{std::string("bad\xFFkey"), "v"}, {"ok", std::string("bad\xC3")}},
      Json{{"content", {{{"text", std::string(70000, 'a') + "\n"}, {"type", "text"}}}}, {"isError", false}},
      std::string("\xFF\xFE") + std::string(10000, 'a') + "\xC3\xA9",
      std::string(5000, 'a') + "\xE2\x82" + std::string(5000, 'b'),
  };
  for (const Json& v : cases) {
    // The default handler throws on invalid UTF-8, so the replacing one is asked for; an indent of
    // -1 writes the compact form.
    const std::string written = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(serialized_len(v), written.size()) << written.substr(0, 80);
    // Capped below the size, the measure is past the cap; at the size it is exact.
    EXPECT_EQ(serialized_len_capped(v, written.size()), written.size());
    if (written.size() > 2) EXPECT_GT(serialized_len_capped(v, written.size() / 2), written.size() / 2);
  }
}

TEST(ResponseBudgetMeasures, ContentBlocksAndPayload) {
  const Json text = {{"type", "text"}, {"text", "x"}};
  const Json image = {{"type", "image"}, {"data", "AA"}};
  struct Case {
    const char* what;
    Json result;
    bool non_text;
  };
  // A result counts as non-text as soon as one block is not an object of type text, so a missing
  // type or a bare number is enough. Absent content or content that is no array gives false.
  const Case blocks[] = {
      {"image among texts", {{"content", {text, image, text}}}, true},
      {"no content", Json::object(), false},
      {"content not an array", {{"content", "x"}}, false},
      {"only texts", {{"content", {text, text}}}, false},
      {"block without type", {{"content", {Json{{"text", "x"}}}}}, true},
      {"block not an object", {{"content", {1}}}, true},
  };
  for (const Case& c : blocks) EXPECT_EQ(content_blocks(c.result), c.non_text) << c.what;

  struct PayloadCase {
    const char* what;
    Json result;
    Json payload;
  };
  // The order of choice is structured content unless null, then the text of a single block, parsed
  // if it is JSON and kept as a string if not, then the array of several blocks, and null without
  // content. The last row yields the number 7 from an image block's text.
  const PayloadCase payloads[] = {
      {"structured content wins", {{"structuredContent", {{"a", 1}}}, {"content", {text}}}, {{"a", 1}}},
      {"null structured content, JSON text",
       {{"structuredContent", nullptr}, {"content", {Json{{"type", "text"}, {"text", "[1,2]"}}}}},
       Json::array({1, 2})},
      {"text that is no JSON", {{"content", {Json{{"type", "text"}, {"text", "[1,"}}}}}, "[1,"},
      {"two text blocks", {{"content", {text, text}}}, Json::array({text, text})},
      {"no content", Json::object(), nullptr},
      {"single block's type is not looked at",
       {{"content", {Json{{"type", "image"}, {"text", "7"}}}}}, 7},
  };
  for (const PayloadCase& c : payloads) EXPECT_EQ(preview_payload(c.result), c.payload) << c.what;

  // Deeply nested text stays text: measuring or writing it as JSON would recurse per level.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(preview_payload(text_tool_result_json(nested(128), false)).is_array());
  EXPECT_EQ(preview_payload(text_tool_result_json(nested(129), false)), nested(129));
  const std::string quoted_brackets = "[\"" + std::string(500, '[') + "\"]";
  EXPECT_TRUE(preview_payload(text_tool_result_json(quoted_brackets, false)).is_array());
  RetainedResultStore store;
  const Json scope = nullptr;
  const Json answer = budget_tool_result(
      store, BudgetedCall{"read_source", scope, "s", {}, "expand_response"},
      text_tool_result_json(nested(1000000), false), Deadline::Clock::now());
  EXPECT_EQ(answer["structuredContent"], (Json{{"quillet_preview", true}}));
}

TEST(ResponseBudgetMeasures, MarkReturnedWhole) {
  Json result = {{"_meta", "odd"}, {"content", {Json{{"type", "text"}, {"text", "body"}}}}};
  const std::uint64_t before = serialized_len(result);
  mark_returned_whole(result, 4096, "why");
  const Json expected_meta = {{kBudgetMetaKey,
                               {{"budget_exceeded", true},
                                {"complete", true},
                                {"max_bytes", 4096},
                                {"original_bytes", before},
                                {"reason", "why"}}}};
  EXPECT_EQ(result["_meta"], expected_meta);
  // The notice goes in front as a text block of its own, so the old blocks move up by one index.
  // The string in _meta was no object and has been replaced.
  ASSERT_EQ(result["content"].size(), 2u);
  EXPECT_EQ(result["content"][0]["text"], "Response budget exceeded: why");
  EXPECT_EQ(result["content"][1]["text"], "body");

  // Other metadata stays; a result without content gets only the marker.
  Json bare = {{"_meta", {{"k", 1}}}};
  mark_returned_whole(bare, 5000, "r");
  EXPECT_EQ(bare["_meta"]["k"], 1);
  EXPECT_FALSE(bare.contains("content"));
}

TEST(ResponseBudgetOptions, RangeRules) {
  struct Case {
    ResponseOptions options;
    const char* refusal;  // nullptr: accepted
  };
  // max_bytes is checked against the minimum before it is checked against the mode: full with 10
  // gets the minimum's message, full with 8192 the mode's. 4096 itself is allowed, and so is
  // leaving it out in either mode.
  const Case cases[] = {
      {{ResponseMode::Full, 8192}, "full mode cannot also specify max_bytes"},
      {{ResponseMode::Bounded, 4095}, "max_bytes must be at least 4096"},
      {{ResponseMode::Full, 10}, "max_bytes must be at least 4096"},  // the first rule wins
      {{ResponseMode::Bounded, 4096}, nullptr},
      {{ResponseMode::Full, std::nullopt}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    const auto refusal = check_response_options(c.options);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(*refusal, c.refusal);
    }
  }
  EXPECT_EQ(ResponseOptions{}.effective_max_bytes(), 16384u);
}

TEST(ResponseBudgetPointers, ChildAndResolve) {
  // A tilde becomes ~0 and a slash ~1. The tilde has to be replaced first, or the one in a fresh
  // ~1 would be escaped again and give ~01.
  EXPECT_EQ(pointer_child("", "a/b~c"), "/a~1b~0c");
  EXPECT_EQ(pointer_child("/x", "3"), "/x/3");
  const Json doc = {{"a/b~c", {10, 20}}, {"", 1}, {"m", {{"n", nullptr}}}};
  struct Case {
    const char* pointer;
    const Json* expected;  // nullptr: nothing there
  };
  const Json twenty = 20;
  const Json one = 1;
  const Json null_value = nullptr;
  // Nothing is found for an index with a leading zero or equal to the array's size, a pointer
  // without its first slash, a step into null, or the unknown escape ~2. A lone slash selects the
  // member whose key is empty.
  const Case cases[] = {
      {"/a~1b~0c/1", &twenty}, {"/", &one},       {"/m/n", &null_value}, {"/a~1b~0c/01", nullptr},
      {"/a~1b~0c/2", nullptr}, {"/a~1b~0c/-", nullptr}, {"m", nullptr},   {"/nope", nullptr},
      {"/m/n/x", nullptr},     {"/a~2", nullptr},
  };
  for (const Case& c : cases) {
    const Json* got = resolve_pointer(doc, c.pointer);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.pointer;
    } else {
      ASSERT_NE(got, nullptr) << c.pointer;
      EXPECT_EQ(*got, *c.expected) << c.pointer;
    }
  }
  EXPECT_EQ(resolve_pointer(doc, ""), &doc);
}

std::string with_line_feed_at(std::size_t n, std::size_t at) {
  std::string s(n, 'a');
  s[at] = '\n';
  return s;
}

TEST(ResponseBudgetPreview, StringExcerpts) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t offset;
    std::uint64_t budget;
    std::string excerpt;
    std::uint64_t end;
  };
  const std::string two_byte = "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xAE";  // five characters
  // An excerpt here holds an eighth of the budget in characters: 800 gives 100, and 80 gives 10,
  // so from offset 3 it ends at 13. A line feed in the later half of that window moves the cut to
  // just after it: at index 70 the excerpt is 71 long, at 30 it stays 100.
  const Case cases[] = {
      {"plain", std::string(10000, 'a'), 0, 800, std::string(100, 'a'), 100},
      {"cut after a late line feed", with_line_feed_at(10000, 70), 0, 800,
       with_line_feed_at(10000, 70).substr(0, 71), 71},
      {"no cut before half", with_line_feed_at(10000, 30), 0, 800,
       with_line_feed_at(10000, 30).substr(0, 100), 100},
      {"offsets count characters", two_byte + std::string(2000, 'z'), 3, 80,
       "\xC3\xAB\xC3\xAE" + std::string(8, 'z'), 13},
      {"offset at the end", std::string(200, 'a'), 200, 800, "", 200},
  };
  for (const Case& c : cases) {
    const Preview p = build_preview(c.text, "", c.offset, c.budget, 0);
    EXPECT_EQ(p.node["unit"], "characters") << c.what;
    EXPECT_EQ(p.node["excerpt"], c.excerpt) << c.what;
    EXPECT_EQ(p.node["end"], c.end) << c.what;
    EXPECT_EQ(p.end, c.end) << c.what;
    EXPECT_EQ(p.node["offset"], c.offset) << c.what;
    EXPECT_EQ(p.node["total"], unit_count(Json(c.text))) << c.what;
    EXPECT_EQ(p.node["complete"], false) << c.what;
  }
}

Json small_items(int n) {
  Json arr = Json::array();
  for (int i = 0; i < n; ++i) arr.push_back({{"i", i}, {"s", std::string(80, 's')}});
  return arr;
}

TEST(ResponseBudgetPreview, ArrayPages) {
  const Json thousand = small_items(1000);
  const Preview p = build_preview(thousand, "", 0, 16384, 0);
  // The page ends at 40 items although their values take less than 4 KB of the 16384 bytes. Paths
  // are array indexes, so the last one is 39 and the next page starts at 40.
  EXPECT_EQ(p.node["items"].size(), 40u);
  EXPECT_EQ(p.node["end"], 40);
  EXPECT_EQ(p.node["omitted_items"], 960);
  EXPECT_EQ(p.node["items"][39]["path"], "/39");
  EXPECT_EQ(p.node["items"][39]["value"], thousand[39]);

  // Paths use the index in the whole array, put after the path given by the caller. omitted_items
  // counts what is not shown on either side of the page, here the 990 items before it.
  const Preview tail = build_preview(thousand, "/rows", 990, 16384, 0);
  ASSERT_EQ(tail.node["items"].size(), 10u);
  EXPECT_EQ(tail.node["items"][0]["path"], "/rows/990");
  EXPECT_EQ(tail.node["items"][9]["path"], "/rows/999");
  EXPECT_EQ(tail.node["omitted_items"], 990);
  EXPECT_EQ(tail.end, 1000u);

  // An offset past the end is no error at this level: the page is empty, and end stays at 1200
  // rather than dropping to the array's size.
  const Preview past = build_preview(thousand, "", 1200, 16384, 0);
  EXPECT_TRUE(past.node["items"].empty());
  EXPECT_EQ(past.node["end"], 1200);
  EXPECT_EQ(past.node["omitted_items"], 1000);

  // Large items: 1600 bytes each are assumed, and the budget is split among those shown.
  const Json big = Json::array({std::string(5000, 'a'), std::string(5000, 'b')});
  // 4000 / 1600 gives two items with 2000 bytes each, and an eighth of that is the 250 characters
  // of the excerpt.
  const Preview split = build_preview(big, "", 0, 4000, 0);
  ASSERT_EQ(split.node["items"].size(), 2u);
  EXPECT_EQ(split.node["items"][1]["excerpt"], std::string(250, 'b'));
  // Below one item's estimate one item is still shown.
  const Preview one = build_preview(big, "", 0, 1000, 0);
  EXPECT_EQ(one.node["items"].size(), 1u);
}

TEST(ResponseBudgetPreview, ObjectPages) {
  Json obj = Json::object();
  for (const char* k : {"b", "status", "a", "coverage"}) obj[k] = std::string(1000, 'x');
  // coverage and status are priority keys and come before a and b, although those sort lower; a
  // page that is cut short keeps them.
  const Preview p = build_preview(obj, "", 0, 4000, 0);
  std::vector<std::string> order;
  for (const Json& f : p.node["fields"]) order.push_back(f["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"/coverage", "/status", "/a", "/b"}));

  // Priority keys sort among themselves in byte order; paging skips in that order.
  Json pri = Json::object();
  for (const char* k : {"zeta", "warnings", "error", "errors", "alpha", "summary"}) {
    pri[k] = std::string(1000, 'x');
  }
  // The full order is error, errors, summary, warnings, alpha, zeta. Offset 2 skips the first two,
  // and 1200 / 400 leaves room for three, so the fields omitted are error, errors and zeta.
  const Preview paged = build_preview(pri, "", 2, 1200, 0);
  std::vector<std::string> second;
  for (const Json& f : paged.node["fields"]) second.push_back(f["path"]);
  EXPECT_EQ(second, (std::vector<std::string>{"/summary", "/warnings", "/alpha"}));
  EXPECT_EQ(paged.node["omitted_fields"], 3);

  Json fifty = Json::object();
  for (int i = 0; i < 50; ++i) fifty["k" + std::to_string(100 + i)] = std::string(3000, 'v');
  struct Case {
    std::uint64_t budget;
    std::size_t shown;
  };
  // A field is reckoned at 400 bytes: 4000 gives 10, 399 gives none and is raised to one, and
  // 100000 would give 250 but is limited to 12.
  for (const Case c : {Case{4000, 10}, Case{399, 1}, Case{100000, 12}}) {
    EXPECT_EQ(build_preview(fifty, "", 0, c.budget, 0).node["fields"].size(), c.shown) << c.budget;
  }
}

TEST(ResponseBudgetPreview, WholeSummaryAndScalarRules) {
  const Json v = Json::array({1, 2, 3, std::string(100, 'q')});
  const std::uint64_t size = serialized_len(v);
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::uint64_t budget;
    std::uint64_t depth;
    const char* form;  // "whole", "summary", "page"
    std::uint64_t end;
  };
  // The value is 110 bytes long. It is given whole if it fits and the offset is 0; below 80 bytes,
  // or at depth 6 when it does not fit, a summary takes its place. A page moves end past the one
  // item shown, while a summary leaves end at the offset.
  const Case cases[] = {
      {"size equals budget", 0, size, 0, "whole", 4},
      {"offset 1 pages it", 1, size, 0, "page", 2},
      {"one byte short", 0, size - 1, 0, "page", 1},
      {"budget 79", 0, 79, 0, "summary", 0},
      {"budget 79 with offset", 2, 79, 0, "summary", 2},
      {"budget 80", 0, 80, 0, "page", 1},
      {"depth 6 fits", 0, size, 6, "whole", 4},
      {"depth 6 does not fit", 0, size - 1, 6, "summary", 0},
  };
  for (const Case& c : cases) {
    const Preview p = build_preview(v, "/v", c.offset, c.budget, c.depth);
    const std::string form = p.node.contains("value")       ? "whole"
                             : p.node.contains("available") ? "summary"
                                                            : "page";
    EXPECT_EQ(form, c.form) << c.what;
    EXPECT_EQ(p.end, c.end) << c.what;
    EXPECT_EQ(p.node["path"], "/v") << c.what;
  }
  const Preview number = build_preview(42, "", 1, 1000, 0);
  EXPECT_EQ(number.node, (Json{{"complete", true}, {"path", ""}, {"value", 42}}));
  EXPECT_EQ(number.end, 1u);
  EXPECT_EQ(build_preview(v, "", 0, 10, 0).node,
            (Json{{"available", 4}, {"complete", false}, {"path", ""}}));
}

TEST(ResponseBudgetPreview, RenamePathToLocation) {
  const Json v = {{"a", small_items(30)}, {"b", std::string(3000, 'x')}};
  Json node = build_preview(v, "", 0, 2000, 0).node;
  rename_path_to_location(node);
  const std::string text = node.dump();
  EXPECT_EQ(text.find("\"path\""), std::string::npos);
  EXPECT_EQ(node["location"], "");
  EXPECT_EQ(node["fields"][0]["location"], "/a");
  EXPECT_EQ(node["fields"][0]["items"][0]["location"], "/a/0");
  EXPECT_TRUE(node["fields"][0]["items"][0].contains("value"));
  EXPECT_TRUE(node["fields"][1].contains("excerpt"));
}

// ---- envelope and fitting ----------------------------------------------------------------

RetainedResult record_of(Json result, std::string tool = "t", Json scope = nullptr) {
  RetainedResult r;
  r.result_id = "r7";
  r.tool = std::move(tool);
  r.scope = std::move(scope);
  // Must come before the next line, which moves the result away; the payload would otherwise be
  // computed from an emptied value.
  r.payload = preview_payload(result);
  r.result = std::move(result);
  r.owner = "s";
  return r;
}

Json envelope_of(const Json& answer) {
  // The envelope travels as JSON inside a text block, so it has to be parsed again here.
  return Json::parse(answer["content"][0]["text"].get<std::string>())["response_budget"];
}

Json random_value(std::mt19937_64& rng, std::size_t target, int depth) {
  // From depth 5 on the kinds that build containers are out of reach, and with them the recursion;
  // the three left are a number, a string of at most 300 letters and a boolean.
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 2 : 5);
  switch (kind(rng)) {
    case 0:
      return static_cast<std::int64_t>(rng() % 100000);
    case 1:
      return std::string(std::min<std::size_t>(target, 1 + rng() % 300),
                         static_cast<char>('a' + rng() % 26));
    case 2:
      return (rng() % 2) != 0;
    case 3: {  // a long text with line feeds and escapes
      std::string s;
      while (s.size() < target) s += (rng() % 5 == 0) ? "line \"q\"\n" : "word \xC3\xA9 ";
      return s;
    }
    case 4: {
      Json arr = Json::array();
      std::size_t used = 0;
      while (used < target) {
        Json item = random_value(rng, std::max<std::size_t>(target / 20, 16), depth + 1);
        used += item.dump().size() + 1;
        arr.push_back(std::move(item));
      }
      return arr;
    }
    default: {
      Json obj = Json::object();
      std::size_t used = 0;
      int n = 0;
      static const char* kNames[] = {"status", "rows", "a/b", "x~y", "summary", "data"};
      while (used < target) {
        Json item = random_value(rng, std::max<std::size_t>(target / 10, 16), depth + 1);
        used += item.dump().size() + 8;
        // The counter keeps the keys distinct, and the names holding a slash or tilde make the
        // preview's paths go through pointer escaping.
        obj[std::string(kNames[n % 6]) + std::to_string(n)] = std::move(item);
        ++n;
      }
      return obj;
    }
  }
}

TEST(ResponseBudgetApply, EveryAnswerFitsAndRepeats) {
  // With one standard library a failure repeats from run to run. The engine's numbers are fixed by
  // the standard, the way uniform_int_distribution draws from it is not.
  std::mt19937_64 rng(20261219);
  for (std::size_t size : {1024u, 20000u, 300000u, 5000000u}) {
    for (int trial = 0; trial < 3; ++trial) {
      // Starting at depth 5 makes the first trial a scalar or a short string whatever the size, so
      // apply also meets payloads far below the budget.
      Json value = random_value(rng, size, trial == 0 ? 5 : 0);
      // Half as structured content, half as one text block of JSON.
      Json result = trial % 2 == 0
                        ? Json{{"content", {Json{{"type", "text"}, {"text", "see structured"}}}},
                               {"structuredContent", value}}
                        : text_tool_result_json(value.dump(), false);
      const RetainedResult rec = record_of(std::move(result), "query", {{"q", "MATCH (n)"}});
      for (std::uint64_t budget : {4096u, 16384u, 65536u}) {
        const Json a = apply(rec, "", 0, budget, "expand_response");
        ASSERT_LE(serialized_len(a), budget) << size << " " << budget;
        EXPECT_EQ(a["structuredContent"], (Json{{"quillet_preview", true}}));
        EXPECT_EQ(a.dump(), apply(rec, "", 0, budget, "expand_response").dump());
      }
    }
  }
}

TEST(ResponseBudgetApply, EnvelopeMembers) {
  Json result = text_tool_result_json(std::string(40000, 'm'), true);
  // This metadata key is shown as domain_guidance and kept out of metadata_overview, which stays
  // absent as there is no other metadata.
  result["_meta"] = {{kPreviewMetaKey, {{"hint", "narrow it"}}}};
  const RetainedResult rec = record_of(result, "ping", {{"message", "m"}});
  const Json answer = apply(rec, "", 0, 16384, "expand_response");
  EXPECT_EQ(answer["isError"], true);
  const Json env = envelope_of(answer);
  EXPECT_EQ(env["result_id"], "r7");
  EXPECT_EQ(env["tool"], "ping");
  EXPECT_EQ(env["original_bytes"], serialized_len(result));
  EXPECT_EQ(env["max_bytes"], 16384);
  EXPECT_EQ(env["complete"], false);
  EXPECT_TRUE(env.contains("domain_guidance"));
  EXPECT_EQ(env["domain_guidance"]["location"], "");
  EXPECT_FALSE(env.contains("metadata_overview"));
  EXPECT_FALSE(env.contains("content_overview"));
  EXPECT_EQ(env["scope"]["value"], (Json{{"message", "m"}}));
  ASSERT_TRUE(env.contains("tail_excerpt"));
  EXPECT_FALSE(env["tail_excerpt"].get<std::string>().empty());
  EXPECT_EQ(env["next"]["full_result"],
            Json::parse(R"({"name":"expand_response","arguments":{"offset":0,"path":"",)"
                        R"("response":{"mode":"full"},"result_id":"r7"}})"));
  // The page continues at the preview's end, so following it again and again walks through the
  // payload without a gap or an overlap.
  EXPECT_EQ(env["next"]["page"]["arguments"]["offset"], env["preview"]["end"]);
  EXPECT_EQ(env["next"]["page"]["arguments"]["response"]["mode"], "bounded");

  // Inner budget 0: a summary, no page, and an empty tail.
  const EnvelopeContext ctx{rec.payload, "", 0, 16384, 1, rec, "x"};
  // build_envelope takes the inner budget directly, which apply works out by itself. With 0 the
  // preview is a summary whose end equals its offset, so a page from there would lead back to the
  // same place.
  const Json zero = envelope_of(build_envelope(ctx, 0));
  EXPECT_EQ(zero["preview"], (Json{{"available", 40000}, {"complete", false}, {"path", ""}}));
  EXPECT_FALSE(zero["next"].contains("page"));
  EXPECT_EQ(zero["tail_excerpt"], "");

  // Structured content (even null) brings a content overview; other metadata an overview.
  Json structured = text_tool_result_json("[1,2]", false);
  // The null brings the overview, but the payload still comes from the text, the array [1,2]. With
  // isError erased further down, the answer still states false.
  structured["structuredContent"] = nullptr;
  structured["_meta"] = {{"k", "v"}};
  structured.erase("isError");
  const RetainedResult srec = record_of(structured);
  const EnvelopeContext sctx{srec.payload, "", 0, 16384, 1, srec, "x"};
  const Json senv_answer = build_envelope(sctx, 4000);
  EXPECT_EQ(senv_answer["isError"], false);
  const Json senv = envelope_of(senv_answer);
  EXPECT_TRUE(senv.contains("content_overview"));
  EXPECT_EQ(senv["metadata_overview"]["value"], (Json{{"k", "v"}}));
  EXPECT_FALSE(senv.contains("domain_guidance"));
  EXPECT_FALSE(senv.contains("tail_excerpt"));
  // A preview that reaches the end has no page.
  EXPECT_FALSE(senv["next"].contains("page"));
}

TEST(ResponseBudgetApply, PageOfALongArray) {
  const RetainedResult rec = record_of(text_tool_result_json(small_items(1000).dump(), false));
  const EnvelopeContext ctx{rec.payload, "", 0, 1 << 20, 1, rec, "x"};
  const Json env = envelope_of(build_envelope(ctx, 16384));
  EXPECT_EQ(env["preview"]["end"], 40);
  EXPECT_EQ(env["next"]["page"]["arguments"]["offset"], 40);
  EXPECT_EQ(env["next"]["selected_value"]["arguments"]["response"]["mode"], "full");
}

TEST(ResponseBudgetApply, ReturnedWholeWhenNoEnvelopeFits) {
  // The tool's name is part of the envelope, so 6000 letters exceed 4096 bytes however small the
  // preview is made. The result then goes out whole, over the budget, with the reason in its
  // metadata.
  const std::string long_name(6000, 'n');
  const Json result = text_tool_result_json(std::string(40000, 'm'), false);
  const RetainedResult rec = record_of(result, long_name);
  const Json answer = apply(rec, "", 0, 4096, "expand_response");
  EXPECT_EQ(answer["_meta"][std::string(kBudgetMetaKey)]["reason"], kReasonEnvelopeTooLarge);
  EXPECT_EQ(answer["_meta"][std::string(kBudgetMetaKey)]["original_bytes"], serialized_len(result));
  ASSERT_EQ(answer["content"].size(), 2u);
  EXPECT_EQ(answer["content"][0]["text"],
            "Response budget exceeded: " + std::string(kReasonEnvelopeTooLarge));
  EXPECT_EQ(answer["content"][1], result["content"][0]);
}

}  // namespace
}  // namespace tovlex::quillet
