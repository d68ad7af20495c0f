/*
 * Checks how the stdio transport copes with tool calls whose query parameters hold floats too
 * large for a double, such as 1e999. A table maps each query tool to the key path of its
 * parameters; rescan_line rewrites overflowing numbers under such a path, peek_tool_call picks the
 * calls this applies to, and decode ties both into reading a line and attaches the raw text to the
 * request. The last test checks how the table itself is built from a manifest and the recipes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp_server/raw_stdio.h"
#include "mcp_server/server_run.h"

namespace tovlex::mcp_server {
namespace {

namespace jsonrpc = quillet::jsonrpc;

// The first "params" is the member of the JSON-RPC message, the second is the query parameter map
// inside the tool's arguments.
const std::vector<std::string> kQueryParams = {"params", "arguments", "params"};

// Both texts are pasted in as they are, so they may hold numbers a JSON library would refuse to
// write. `extra` lands beside `arguments` inside `params` and has to start with its own comma.
std::string call_line(std::string_view name, std::string_view arguments,
                      std::string_view extra = "") {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
         std::string(name) + R"(","arguments":)" + std::string(arguments) + std::string(extra) +
         "}}";
}

// Overwriting in place keeps the line's length: -2.5E+999 has nine characters and becomes "0" with
// eight spaces. Whitespace after a number is legal JSON, so the result still parses and all other
// bytes stay where they were.
TEST(RescanLine, RewritesOnlyOverflowingFloatsUnderTheKeyPath) {
  struct Case {
    std::string text;
    std::vector<std::string> path;
    std::optional<std::string> want;  // none: the scan refuses the text
  };
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  // With 320 digits this integer is beyond the range of a double too, but having neither fraction
  // nor exponent it is left alone.
  const std::string long_int = std::string(320, '9');
  const Case cases[] = {
      // The number keeps its bytes' places: "0" and a space for every following byte.
      {R"({"params":{"arguments":{"params":{"x":-2.5E+999}}}})", kQueryParams,
       R"({"params":{"arguments":{"params":{"x":0        }}}})"},
      {R"({"params":{"arguments":{"params":{"x":1e999,"y":[1.5e400]}}}})", kQueryParams,
       R"({"params":{"arguments":{"params":{"x":0    ,"y":[0      ]}}}})"},
      // Outside the key path, finite, underflowing or integral: untouched.
      {R"({"params":{"_meta":{"x":1e999},"arguments":{"params":{"y":1e-400,"z":1.0}}}})",
       kQueryParams, R"({"params":{"_meta":{"x":1e999},"arguments":{"params":{"y":1e-400,"z":1.0}}}})"},
      {R"({"a":)" + long_int + "}", {}, R"({"a":)" + long_int + "}"},
      // An empty key path reaches every number; "[]" stands for any element.
      {R"([{"a":1e999}])", {}, R"([{"a":0    }])"},
      {R"({"v":[{"w":1e999}]})", {"v", "[]", "w"}, R"({"v":[{"w":0    }]})"},
      {R"({"v":{"w":1e999}})", {"v", "[]"}, R"({"v":{"w":1e999}})"},
      // Member names are compared after their escapes are decoded.
      {R"({"p\u0061rams":{"arguments":{"params":{"x":1e999}}}})", kQueryParams,
       R"({"p\u0061rams":{"arguments":{"params":{"x":0    }}}})"},
      // 127 nested containers are read; the 128th level is refused.
      {deep_ok, {}, deep_ok},
      {deep_bad, {}, std::nullopt},
      // Anything that is not one JSON document.
      {"hello", {}, std::nullopt},
      {R"({"a":1} x)", {}, std::nullopt},
      {R"({"a":1} )", {}, R"({"a":1} )"},
      {R"({"a":-})", {}, std::nullopt},
      {R"({"a":1.})", {}, std::nullopt},
      {R"({"a":1e})", {}, std::nullopt},
      {R"({"a":01})", {}, std::nullopt},
      {R"({"a":"\x"})", {}, std::nullopt},
      {"{\"a\":\"\x01\"}", {}, std::nullopt},
      {R"({"\ud800":1})", {}, std::nullopt},
      {R"({"a":tru})", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The message is cut to 90 bytes because the nesting and long-integer cases run to hundreds of
    // characters.
    EXPECT_EQ(QueryAwareStdio::rescan_line(c.text, c.path), c.want) << c.text.substr(0, 90);
  }
}

// A message comes back only if the line is a tools/call for a tool in the table and an overflowing
// number lies under that tool's path. For run_recipe_query the path ends in `variables`, so 1e999
// there is delivered, while the same number in `limit` is not. The method name has to match
// exactly: a trailing space is enough to refuse it.
TEST(PeekToolCall, DeliversListedQueryToolsOnly) {
  const RawRescanTable table = {{"cypher_query", kQueryParams},
                                {"my_tool", {"params", "arguments"}},
                                {"run_recipe_query", {"params", "arguments", "variables"}}};
  struct Case {
    std::string line;
    bool delivered;
  };
  const Case cases[] = {
      {call_line("cypher_query", R"({"query":"RETURN $x","params":{"x":1e999}})"), true},
      {call_line("other_tool", R"({"query":"RETURN $x","params":{"x":1e999}})"), false},
      // Only the tool's own parameters are rewritten.
      {call_line("cypher_query", R"({"query":"q","params":{}})", R"(,"_meta":{"x":1e999})"), false},
      {call_line("my_tool", R"({"a":[1,{"b":-1e999}]})"), true},
      {call_line("run_recipe_query", R"({"name":"r","variables":{"v":1e999}})"), true},
      {call_line("run_recipe_query", R"({"name":"r","limit":1e999})"), false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call ","params":{"name":"cypher_query","arguments":{"params":{"x":1e999}}}})",
       false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7,"arguments":{"params":{"x":1e999}}}})",
       false},
      {"hello", false},
  };
  for (const Case& c : cases) {
    const auto message = QueryAwareStdio::peek_tool_call(c.line, table);
    EXPECT_EQ(message.has_value(), c.delivered) << c.line;
  }
}

TEST(QueryAwareStdioDecode, AttachesTheRawTextAndMarksRescannedCalls) {
  // decode is called directly on given lines, so no real file descriptors are needed.
  const QueryAwareStdio transport(-1, -1,
                                  std::make_shared<const RawRescanTable>(RawRescanTable{
                                      {"cypher_query", kQueryParams}}));
  // The raw text is the line as sent: spelling of numbers, spacing and member order kept; one
  // trailing carriage return and a leading byte-order mark dropped.
  const std::string sent =
      R"({"method":"tools/call", "jsonrpc":"2.0","id":3,"params":{"name":"x","arguments":{"n":1.0,"big":1234567890123456789012345}}})";
  for (const std::string& line : {sent, sent + "\r", "\xEF\xBB\xBF" + sent}) {
    auto decoded = transport.decode(line, false);
    auto& request = std::get<jsonrpc::Request>(std::get<jsonrpc::Message>(decoded));
    const RawRequestLine* raw = request.extensions.get<RawRequestLine>();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(*raw->text, sent);
    // The tool "x" is not in the table and the line parses normally, so the rescan is not used,
    // although the raw text is attached all the same.
    EXPECT_FALSE(raw->rescanned);
  }

  const std::string big = call_line("cypher_query", R"({"query":"RETURN $x","params":{"x":1e999}})");
  auto decoded = transport.decode(big, false);
  auto& request = std::get<jsonrpc::Request>(std::get<jsonrpc::Message>(decoded));
  const RawRequestLine* raw = request.extensions.get<RawRequestLine>();
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(raw->rescanned);
  EXPECT_EQ(*raw->text, big);
  // The parsed request holds the rewritten 0 while the raw text still says 1e999; the `rescanned`
  // mark tells a reader that the two differ.
  EXPECT_EQ((*request.params)["arguments"]["params"]["x"], 0);

  // The loop answers a data error and passes over a syntax error.
  using quillet::line_codec::DecodeError;
  using quillet::line_codec::ErrorCategory;
  struct Case {
    std::string line;
    bool final;
    ErrorCategory category;
  };
  // Valid JSON that is not a JSON-RPC message counts as a data error. An overflowing number for a
  // tool outside the table gets no rescan and stays a syntax error, just like "hello". The byte
  // 0xff is not valid UTF-8 and gives an I/O error.
  const Case errors[] = {
      {R"({"foo":1})", false, ErrorCategory::Data},
      {"hello", false, ErrorCategory::Syntax},
      {call_line("not_listed", R"({"params":{"x":1e999}})"), false, ErrorCategory::Syntax},
      {"{\"a\":\"\xff\"}", true, ErrorCategory::Io},
  };
  for (const Case& c : errors) {
    auto d = transport.decode(c.line, c.final);
    const auto* error = std::get_if<DecodeError>(&d);
    ASSERT_NE(error, nullptr) << c.line;
    EXPECT_EQ(error->category, c.category) << c.line;
  }
  // Notifications carry no raw text.
  auto note = transport.decode(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false);
  EXPECT_TRUE(std::holds_alternative<jsonrpc::Notification>(std::get<jsonrpc::Message>(note)));
}

TEST(RawRescanTable, ListsTheQueryToolsOfTheManifestAndTheRecipes) {
  quillet::Manifest manifest;
  manifest.tools.push_back(quillet::CypherToolEntry{"count_nodes", "MATCH (n) RETURN count(n)", {}, {}});
  // An override of a bundled tool is not a Cypher tool and adds no entry to the table.
  manifest.tools.push_back(quillet::BundledToolOverride{"grep", {}, false, {}});
  manifest.tools.push_back(quillet::CypherToolEntry{"cypher_query", "RETURN 1", {}, {}});
  const RawRescanTable table = query_parameter_paths(&manifest, true, {"top_authors"});
  const RawRescanTable want = {{"count_nodes", {"params", "arguments"}},
                               // A manifest tool of that name replaces the built-in entry.
                               {"cypher_query", {"params", "arguments"}},
                               {"run_recipe_query", {"params", "arguments", "variables"}},
                               {"top_authors", {"params", "arguments"}}};
  EXPECT_EQ(table, want);
  // With no manifest, no catalogue and no recipe tools, the built-in cypher_query entry is still
  // there, with its longer path.
  EXPECT_EQ(query_parameter_paths(nullptr, false, {}),
            (RawRescanTable{{"cypher_query", kQueryParams}}));
}

}  // namespace
}  // namespace tovlex::mcp_server
