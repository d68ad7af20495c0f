#include "quillet/server/serve.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/server/jsonrpc.h"
#include "quillet/server/line_codec.h"
#include "quillet/server/mcp_server.h"
#include "test_support/pipe_serve.h"
#include "test_support/refused_allocations.h"

namespace tovlex::quillet {
namespace {

using line_codec::ErrorCategory;

TEST(LineCodec, TellsMessagesSkipsAndErrorCategoriesApart) {
  enum Want { Req, Note, Resp, Err, Skip, Syntax, Eof, Data };
  struct Case {
    std::string line;
    Want want;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Req},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})" "\r", Req},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Note},
      {R"({"jsonrpc":"2.0","id":0,"result":{"roots":[]}})", Resp},
      {R"({"jsonrpc":"2.0","id":0,"error":{"code":-1,"message":"m"}})", Err},
      {"", Skip},
      {" \t\r", Skip},
      {"hello", Syntax},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"n":1e999}})", Syntax},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", Syntax},
      {std::string(129, '[') + std::string(129, ']'), Syntax},
      {R"({"jsonrpc":"2.0","id":1,)", Eof},
      {R"({"foo":1})", Data},
      {R"([1,2])", Data},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", Data},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Data},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", Data},
      {std::string(128, '[') + std::string(128, ']'), Data},
  };
  for (const Case& c : cases) {
    const line_codec::Decoded d = line_codec::decode_line(c.line);
    Want got = Skip;
    if (const auto* m = std::get_if<jsonrpc::Message>(&d)) {
      got = static_cast<Want>(m->index());
    } else if (const auto* e = std::get_if<line_codec::DecodeError>(&d)) {
      got = e->category == ErrorCategory::Syntax ? Syntax : e->category == ErrorCategory::Eof ? Eof : Data;
    }
    EXPECT_EQ(got, c.want) << c.line.substr(0, 80);
  }
  EXPECT_EQ(line_codec::encode_line(line_codec::invalid_request_reply()),
            "{\"error\":{\"code\":-32600,\"message\":\"Invalid request\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
  // An id is echoed as it was sent.
  const auto d = line_codec::decode_line(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
  const auto& request = std::get<jsonrpc::Request>(std::get<jsonrpc::Message>(d));
  EXPECT_EQ(line_codec::encode_line(jsonrpc::Response{request.id, Json::object()}),
            "{\"id\":\"7\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(LineCodec, TheReplyToALineThatDoesNotDecodeCarriesTheIdOnlyWhenItReads) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> code;  // none: no reply (a notification)
    Json id;                           // null: the reply has no id
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"x":1e999}})", -32602, 4},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":{"p":")" "\xff" R"("}})", -32602, "s"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":)" + deep + "}", -32602, 5},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":{"x":1e999}})", std::nullopt, nullptr},
      // The id of a nested object is no request's id; nor is an id that is an object or null.
      {R"({"jsonrpc":"2.0","params":{"id":6,"x":1e999},"method":"ping"})", std::nullopt, nullptr},
      {R"({"jsonrpc":"2.0","id":{"n":7},"method":"ping","params":{"x":1e999}})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":{"x":1e999}})", -32600, nullptr},
      // A broken envelope: invalid request, with the id when it reads.
      {R"({"jsonrpc":"1.0","id":8,"method":"ping","params":{"x":1e999}})", -32600, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":5})", -32600, 9},
      // Not JSON at all: a parse error without an id, whatever the line seems to say.
      {R"({"jsonrpc":"2.0","id":10,"method":"ping",})", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":11,"method":"pi)", -32700, nullptr},
      {"Infinity", -32700, nullptr},
      {R"({"id":12} {"id":13})", -32700, nullptr},
  };
  for (const Case& c : cases) {
    const line_codec::Decoded d = line_codec::decode_line(c.line);
    const auto* error = std::get_if<line_codec::DecodeError>(&d);
    ASSERT_NE(error, nullptr) << c.line.substr(0, 80);
    if (!c.code) {
      EXPECT_FALSE(error->reply.has_value()) << c.line.substr(0, 80);
      continue;
    }
    ASSERT_TRUE(error->reply.has_value()) << c.line.substr(0, 80);
    const Json reply = Json::parse(line_codec::encode_line(*error->reply));
    EXPECT_EQ(reply["error"]["code"], *c.code) << c.line.substr(0, 80);
    EXPECT_EQ(reply.value("id", Json()), c.id) << c.line.substr(0, 80);
  }
  // A line cut off at the limit shows the id it started with.
  const Json cut = Json::parse(line_codec::encode_line(
      line_codec::refuse_long_line(R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"a":"xxxx)", 64)));
  EXPECT_EQ(cut["id"], 14);
  EXPECT_EQ(cut["error"]["code"], -32600);
}

// Serves `input` (written all at once, then closed) and returns the output lines.
struct ServeRun {
  ServeResult result;
  std::vector<Json> lines;
};

ServeRun serve_lines(std::shared_ptr<McpServer> server, const std::string& input, ServeOptions options = {},
                     const std::function<void(const std::string&)>& seen = {}) {
  ServeRun run;
  const std::string output = test_support::serve_over_pipes(
      [&](int in_fd, int out_fd) { run.result = serve(server, in_fd, out_fd, std::move(options)); },
      input, 65536, seen);
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t nl = output.find('\n', pos);
    run.lines.push_back(Json::parse(output.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return run;
}

std::shared_ptr<McpServer> slow_server() {
  auto server = std::make_shared<McpServer>();
  server->insert_tool(RegisteredTool{
      Json{{"inputSchema", {{"type", "object"}}}, {"name", "slow"}},
      [](const ToolCall& call, RequestContext&) {
        std::this_thread::sleep_for(std::chrono::milliseconds((*call.arguments)["ms"].get<int>()));
        return ToolResult{text_tool_result_json("done", false)};
      }});
  return server;
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})"
    "\n";

std::string slow_call(int id, int ms) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"slow","arguments":{"ms":)" + std::to_string(ms) +
         "}}}\n";
}

// The answers to a request the server had no memory for say what sending it again does: the
// same request fails the same way unless it ran beside others.
TEST(LineCodec, AnOutOfMemoryReplyDoesNotAdviseRetryingTheSameRequest) {
  const line_codec::Envelope envelope =
      line_codec::scan_envelope(R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})");
  const std::vector<std::string> messages = {
      Json::parse(line_codec::encode_line(line_codec::out_of_memory_reply(envelope)))["error"]
                                                                                   ["message"],
      Json::parse(line_codec::encode_line(
          line_codec::out_of_memory_reply(jsonrpc::RequestId(3))))["error"]["message"]};
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("Retry it"), std::string::npos) << message;
    EXPECT_NE(message.find("fails the same way again"), std::string::npos) << message;
    EXPECT_NE(message.find("may it succeed sent again alone"), std::string::npos) << message;
  }
}

TEST(LineCodec, AMessageTakenOverEncodesAsItsCopyDoes) {
  const jsonrpc::Message messages[] = {
      jsonrpc::Request{jsonrpc::Json("a"), "tools/call", jsonrpc::Json{{"x", {1, 2}}}, {}},
      jsonrpc::Notification{"notifications/cancelled", jsonrpc::Json{{"requestId", 3}}},
      jsonrpc::Response{jsonrpc::Json(7), jsonrpc::Json{{"rows", {{{"k", "v"}}}}}},
      jsonrpc::ErrorResponse{std::nullopt, jsonrpc::ErrorObject{-32600, "Invalid request", {}}},
      jsonrpc::ErrorResponse{jsonrpc::Json(2),
                             jsonrpc::ErrorObject{-1, "m", jsonrpc::Json{{"d", true}}}},
  };
  for (const jsonrpc::Message& message : messages) {
    jsonrpc::Message taken = message;
    EXPECT_EQ(line_codec::encode_line(std::move(taken)), line_codec::encode_line(message));
  }
}

// A flag a tool waits on (for at most 20 s, so that a test that never raises it still ends).
struct Gate {
  std::atomic<bool> open{false};
  void wait() const { wait_until([this] { return open.load(); }); }
  template <class F>
  static void wait_until(F&& ready) {
    for (int i = 0; i < 20000 && !ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// The calls of a tool running at once, and the most seen.
struct AtOnce {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  void enter() {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running; }
};

std::size_t line_count(const std::string& output) {
  return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
}

TEST(ServeLoop, RequestsRunConcurrentlyAndEveryAnswerIsOneLine) {
  // The four calls are held until all four run and the lines after them have been answered:
  // they run side by side while the loop goes on answering.
  Gate gate;
  AtOnce calls;
  auto server = std::make_shared<McpServer>();
  server->insert_tool(RegisteredTool{
      Json{{"inputSchema", {{"type", "object"}}}, {"name", "slow"}},
      [&](const ToolCall&, RequestContext&) {
        calls.enter();
        Gate::wait_until([&] { return gate.open.load() && calls.most.load() == 4; });
        calls.leave();
        return ToolResult{text_tool_result_json("done", false)};
      }});
  std::string input = kInit;
  for (int i = 1; i <= 4; ++i) input += slow_call(i, 0);
  input += "hello\n{\"foo\":1}\n";
  input += R"({"jsonrpc":"2.0","id":9,"method":"ping"})";  // no final line feed
  const ServeRun run = serve_lines(server, input, {}, [&](const std::string& output) {
    if (line_count(output) >= 4) gate.open = true;
  });
  EXPECT_TRUE(run.result.initialized);
  EXPECT_TRUE(run.result.drained);
  EXPECT_TRUE(gate.open.load());
  EXPECT_EQ(calls.most.load(), 4);
  ASSERT_EQ(run.lines.size(), 8u);
  std::vector<Json> ids;
  for (const Json& l : run.lines) ids.push_back(l.value("id", Json()));
  EXPECT_EQ(ids[0], 0);
  // The parse error, the invalid-request reply and the ping come before the slow answers.
  EXPECT_EQ(run.lines[1]["error"]["code"], -32700);
  EXPECT_TRUE(run.lines[1]["id"].is_null());
  EXPECT_EQ(run.lines[2], (Json{{"error", {{"code", -32600}, {"message", "Invalid request"}}}, {"id", nullptr}, {"jsonrpc", "2.0"}}));
  EXPECT_EQ(ids[3], 9);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(run.lines[i]["result"]["content"][0]["text"], "done");
}

TEST(ServeLoop, ABurstWaitsForTheBoundedWorkersAndEveryCallIsAnswered) {
  // The first calls wait until as many run as there are workers: never more run at once.
  AtOnce calls;
  auto server = std::make_shared<McpServer>();
  server->insert_tool(RegisteredTool{
      Json{{"inputSchema", {{"type", "object"}}}, {"name", "slow"}},
      [&](const ToolCall&, RequestContext&) {
        calls.enter();
        Gate::wait_until([&] { return calls.most.load() >= 3; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls.leave();
        return ToolResult{text_tool_result_json("done", false)};
      }});
  std::string input = kInit;
  for (int i = 1; i <= 40; ++i) input += slow_call(i, 0);
  ServeOptions options;
  options.workers = 3;
  const ServeRun run = serve_lines(server, input, std::move(options));
  EXPECT_TRUE(run.result.drained);
  ASSERT_EQ(run.lines.size(), 41u);
  for (std::size_t i = 1; i < run.lines.size(); ++i) {
    EXPECT_EQ(run.lines[i]["result"]["content"][0]["text"], "done");
  }
  EXPECT_EQ(calls.most.load(), 3);
}

TEST(ServeLoop, ALineLongerThanTheLimitIsRefusedAndTheNextServed) {
  ServeOptions options;
  options.max_line_bytes = 64;
  std::string input;
  // The limit counts the line without its line feed: a 64-byte ping is served.
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
  ping += std::string(64 - ping.size() - 3, 'y') + R"("}})";
  ASSERT_EQ(ping.size(), 64u);
  input += ping + "\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":")" + std::string(100000, 'z') + R"("}})" "\n";
  input += std::string(200, '[') + "\n";
  input += R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
  const ServeRun run = serve_lines(slow_server(), input, std::move(options));
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
  EXPECT_EQ(run.lines[1]["id"], 2);
  EXPECT_EQ(run.lines[1]["error"]["code"], -32600);
  EXPECT_NE(run.lines[1]["error"]["message"].get<std::string>().find("limit of 64 bytes"), std::string::npos);
  EXPECT_TRUE(run.lines[2]["id"].is_null());
  EXPECT_EQ(run.lines[2]["error"]["code"], -32600);
  EXPECT_EQ(run.lines[3], (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));
}

TEST(ServeLoop, TheDrainLimitEndsTheLoopWhileAToolStillRuns) {
  // Shared with the tool, which may outlive the loop.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_shared<McpServer>();
  server->insert_tool(RegisteredTool{
      Json{{"inputSchema", {{"type", "object"}}}, {"name", "slow"}},
      [gate, finished](const ToolCall&, RequestContext&) {
        gate->wait();
        *finished = true;
        return ToolResult{text_tool_result_json("done", false)};
      }});
  ServeOptions options;
  options.drain_timeout = std::chrono::milliseconds(300);
  const ServeRun run = serve_lines(server, kInit + slow_call(1, 0), std::move(options));
  EXPECT_FALSE(run.result.drained);
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(run.lines.size(), 1u);
  gate->open = true;
}

TEST(ServeLoop, AnEmptyOrClosedInputEndsAtOnce) {
  EXPECT_EQ(serve_lines(slow_server(), "").result.quit_reason, "input ended");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::close(p[1]);
  // Both descriptors are closed now.
  EXPECT_EQ(serve(slow_server(), p[0], p[1]).quit_reason, "input closed");
}

// The case runs in a process of its own (this binary run again for this test alone, told so by
// the environment): memory is refused to every thread for a while, and a loop that lost track of
// a request would never end.
constexpr const char* kShortOfMemoryCase = "TOVLEX_TEST_SERVE_SHORT_OF_MEMORY";

// While no memory is to be had, a request fails in its tool, another line arrives, and the
// answers wait to be written: every request still gets exactly one answer once memory is back
// (its result, or the out-of-memory error), and none is dropped for want of the memory its
// out-of-memory reply takes, so the client is never left waiting for one that will not come.
TEST(ServeLoop, EveryRequestIsAnsweredOnceWhenMemoryRunsOutOnTheWay) {
  if (!test_support::kAllocationsCanBeRefused) return;
  if (std::getenv(kShortOfMemoryCase) != nullptr) {
    std::atomic<bool> refusing{false};
    auto server = std::make_shared<McpServer>();
    // Memory runs out for every thread while this call runs, and it fails for want of it.
    server->insert_tool(RegisteredTool{
        Json{{"inputSchema", {{"type", "object"}}}, {"name", "short"}},
        [&](const ToolCall&, RequestContext&) -> ToolResult {
          test_support::refuse_allocations(true);
          refusing = true;
          throw std::bad_alloc();
        }});
    server->insert_tool(RegisteredTool{
        Json{{"inputSchema", {{"type", "object"}}}, {"name", "plain"}},
        [](const ToolCall&, RequestContext&) {
          return ToolResult{text_tool_result_json("done", false)};
        }});
    const std::string before =
        kInit + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"short","arguments":{}}})" "\n";
    // Arrives while memory is refused.
    const std::string during =
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"plain","arguments":{}}})" "\n";
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::write(in[1], before.data(), before.size()), static_cast<ssize_t>(before.size()));
    // The test's own threads take no memory while it is refused.
    std::thread feeder([&] {
      for (int i = 0; i < 20000 && !refusing.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (void)!::write(in[1], during.data(), during.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      test_support::refuse_allocations(false);
      ::close(in[1]);
    });
    std::string output;
    output.reserve(std::size_t{1} << 20);
    std::thread reader([&] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0 || output.size() + static_cast<std::size_t>(n) > output.capacity()) break;
        output.append(chunk, static_cast<std::size_t>(n));
      }
    });
    ServeOptions options;
    options.workers = 2;
    serve(server, in[0], out[1], std::move(options));
    ::close(out[1]);
    feeder.join();
    reader.join();
    ::close(in[0]);
    ::close(out[0]);
    EXPECT_TRUE(refusing.load());
    EXPECT_GT(test_support::refused_allocations(), 0u);
    std::vector<int> answers(4, 0);
    std::vector<Json> by_id(4);
    for (std::size_t pos = 0; pos < output.size();) {
      const std::size_t nl = output.find('\n', pos);
      const Json line = Json::parse(output.substr(pos, nl - pos));
      const std::size_t id = line.at("id").get<std::size_t>();
      ++answers.at(id);
      by_id.at(id) = line;
      pos = nl + 1;
    }
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 1})) << output;
    EXPECT_EQ(by_id[1]["error"]["code"], -32603) << output;
    EXPECT_NE(by_id[1]["error"]["message"].dump().find("ran out of memory"), std::string::npos)
        << output;
    // The two that came while memory was short: answered, or refused as out of memory.
    for (const std::size_t id : {2, 3}) {
      EXPECT_TRUE(by_id[id].contains("result") ||
                  by_id[id]["error"]["message"].dump().find("ran out of memory") !=
                      std::string::npos)
          << output;
    }
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kShortOfMemoryCase, "1", 1);
    execl("/proc/self/exe", "/proc/self/exe",
          "--gtest_filter=ServeLoop.EveryRequestIsAnsweredOnceWhenMemoryRunsOutOnTheWay",
          "--gtest_brief=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // A loop that lost a request never ends: it is stopped after a minute, far beyond its second.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the serve loop never ended: a request read was never answered";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " : "exit status ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

}  // namespace
}  // namespace tovlex::quillet
