#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/raw_stdio.h"
#include "quillet/server/mcp_server.h"
#include "test_support/pipe_serve.h"
#include "mcp_server/server_run.h"
#include "quillet/response_budget.h"

namespace tovlex::mcp_server {
namespace {

using quillet::Json;

// Serves `input` through the graph server's transport over two pipes and returns the lines it
// wrote. The output is read slowly, so large answers reach the pipe in several writes.
std::vector<std::string> serve_through_pipes(std::shared_ptr<quillet::McpServer> server,
                                             const std::string& input) {
  const std::string output = test_support::serve_over_pipes(
      [&](int in_fd, int out_fd) {
        const QueryAwareStdio transport(in_fd, out_fd,
                                        std::make_shared<const RawRescanTable>(
                                            query_parameter_paths(nullptr, false, {})));
        transport.serve(server, {});
      },
      input, 4096);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t nl = output.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "the output ends inside a line";
    if (nl == std::string::npos) break;
    lines.push_back(output.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

TEST(QueryAwareStdioServe, ConcurrentAnswersAreWrittenAsWholeLines) {
  auto server = std::make_shared<quillet::McpServer>();
  // Two calls that start together, wait for each other and answer 300 KB each: both answers are
  // in flight at once and far larger than a pipe holds.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  server->insert_tool(quillet::RegisteredTool{
      Json{{"inputSchema", {{"type", "object"}}}, {"name", "big"}},
      [arrived](const quillet::ToolCall& call, quillet::RequestContext& ctx) {
        ++*arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived->load() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const RawRequestLine* raw =
            ctx.extensions ? ctx.extensions->get<RawRequestLine>() : nullptr;
        const std::string fill((*call.arguments)["fill"].get<std::string>());
        std::string text(300000, fill[0]);
        // The raw line the tool saw, to check it is its own request's.
        text += raw ? *raw->text : std::string("none");
        // Passed on as it is, past the response budget.
        return quillet::ToolResult{quillet::text_tool_result_json(text, false), false};
      }});
  std::string input = kInitialize;
  input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  input += R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"big","arguments":{"fill":"a","n":1.50}}})" "\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"big","arguments":{"fill":"b","n":2.50}}})" "\n";
  const std::vector<std::string> lines = serve_through_pipes(server, input);
  ASSERT_EQ(lines.size(), 3u);
  int answered = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Json answer = Json::parse(lines[i]);
    const std::string text = answer["result"]["content"][0]["text"].get<std::string>();
    const char fill = answer["id"] == 1 ? 'a' : 'b';
    EXPECT_EQ(text.find_first_not_of(fill), 300000u);
    // Each call saw the exact text of its own line, "1.50" and "2.50" spelled as sent.
    EXPECT_NE(text.find(fill == 'a' ? "\"n\":1.50" : "\"n\":2.50"), std::string::npos);
    ++answered;
  }
  EXPECT_EQ(answered, 2);
}

TEST(QueryAwareStdioServe, ASlowToolCallHoldsUpNoPing) {
  auto server = std::make_shared<quillet::McpServer>();
  server->insert_tool(quillet::RegisteredTool{
      Json{{"inputSchema", {{"type", "object"}}}, {"name", "slow"}},
      [](const quillet::ToolCall&, quillet::RequestContext&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return quillet::ToolResult{quillet::text_tool_result_json("done", false)};
      }});
  std::string input = kInitialize;
  input += R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{}}})" "\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  const std::vector<std::string> lines = serve_through_pipes(server, input);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Json::parse(lines[1])["id"], 2);
  EXPECT_EQ(Json::parse(lines[2])["id"], 1);
}

TEST(QueryAwareStdioServe, MalformedLinesNeverStopTheServing) {
  auto server = std::make_shared<quillet::McpServer>();
  std::string input = R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";  // before initialize
  input += kInitialize;
  input += R"({"foo":1})" "\n";
  input += "hello\n";
  input += "\n";
  input += R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cypher_query","arguments":{"params":{"x":1e999}}}})" "\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // a last line without a line feed
  const std::vector<std::string> lines = serve_through_pipes(server, input);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Json::parse(lines[0]), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(Json::parse(lines[1])["id"], 0);
  EXPECT_EQ(lines[2], R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})");
  // Not JSON: a parse error without an id.
  const Json parse_error = Json::parse(lines[3]);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
  // The re-read line reaches the framework, which has no such tool; the ping after it is
  // answered at once, the tool call on a task of its own, so their order may vary.
  Json last[2] = {Json::parse(lines[4]), Json::parse(lines[5])};
  if (last[0]["id"] == 2) std::swap(last[0], last[1]);
  EXPECT_EQ(last[0]["id"], 1);
  EXPECT_EQ(last[0]["error"]["code"], -32602);
  EXPECT_EQ(last[1], Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
}

}  // namespace
}  // namespace tovlex::mcp_server
