#include "mcp_server/child_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/util/temp_dir.h"
#include "quillet/error.h"

namespace tovlex::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child written as a shell script; the script sees its scratch directory as $1.
struct ScriptedChild {
  fs::path dir;
  std::unique_ptr<ChildServer> child;

  explicit ScriptedChild(const std::string& script,
                         std::chrono::duration<double> timeout = 10s) {
    dir = make_private_temp_dir("child_server_test");
    child = ChildServer::spawn("/bin/sh", {"-c", script, "sh", dir.string()}, timeout);
  }
  ~ScriptedChild() {
    child.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string file(const char* name) const {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Answers each request line with its id; every line received is logged to $1/log.
constexpr const char* kEcho = R"(
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$1/log"
  id=$(printf '%s' "$line" | sed -n 's/^{"id":\([0-9]*\),.*/\1/p')
  [ -n "$id" ] && printf '{"id":%s,"jsonrpc":"2.0","result":{"n":%s}}\n' "$id" "$id"
done
)";

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const quillet::Error& e) {
    return e.chain_text();
  }
  return "(no error)";
}

TEST(ChildServer, RequestsCarryRisingIdsAndNotificationsNone) {
  ScriptedChild c(kEcho);
  c.child->notify(Json{{"method", "notifications/initialized"}, {"jsonrpc", "2.0"}});
  EXPECT_EQ(c.child->request("a", Json{{"z", 1}, {"k", "v"}}), Json({{"n", 1}}));
  EXPECT_EQ(c.child->request("b", Json::object()), Json({{"n", 2}}));
  EXPECT_EQ(c.child->request("c", nullptr), Json({{"n", 3}}));
  c.child.reset();  // the log is complete once the child is gone
  // Compact, keys in ascending order, one message per line.
  EXPECT_EQ(c.file("log"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"a\",\"params\":{\"k\":\"v\",\"z\":1}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"b\",\"params\":{}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"c\",\"params\":null}\n");
}

TEST(ChildServer, SkipsEverythingButTheAnswerToThisRequest) {
  // Before its answer the child prints a banner, JSON that is no object, a notification, a
  // late answer to another id, ids of the wrong kind and a line with trailing garbage.
  ScriptedChild c(R"(
read -r line
printf 'banner line\n[1,2]\n"text"\n'
printf '{"jsonrpc":"2.0","method":"notifications/message","params":{}}\n'
printf '{"id":7,"result":"late"}\n{"id":"1","result":"string id"}\n{"id":1.0,"result":"float id"}\n'
printf '{"id":1,"result":"garbage"} x\n'
printf '  {"id":1,"result":"right"}  \r\n'
read -r line
printf '{"id":2}\n'
read -r line
printf '{"id":3,"error":{"message":"no such method","code":-32601}}\n'
sleep 5
)");
  EXPECT_EQ(c.child->request("m", Json::object()), Json("right"));
  EXPECT_TRUE(c.child->request("m", Json::object()).is_null());  // no `result`: null
  EXPECT_EQ(error_text([&] { c.child->request("tools/call", Json::object()); }),
            "`tools/call` returned an error: {\"code\":-32601,\"message\":\"no such method\"}");
}

TEST(ChildServer, ExitHintKeepsTheLastTwoMeaningfulStderrLines) {
  const std::string long_line(250, 'x');
  const std::string exact(200, 'y');
  const struct {
    std::string stderr_lines;  // printed by the child, which then exits without answering
    std::string hint;
  } cases[] = {
      {"", " (child printed nothing to stderr)"},
      {"  \n\n", " (child printed nothing to stderr)"},
      {"one\n  two  \n\tthree\n", " — last stderr: two | three"},
      // "Caused by:" and blank lines never enter the tail.
      {"error: boot failed\nCaused by:\n\n", " — last stderr: error: boot failed"},
      {"a\nreason\nCaused by:\n   \n", " — last stderr: a | reason"},
      {long_line + "\n" + exact + "\n",
       " — last stderr: " + std::string(200, 'x') + "… | " + exact},
      {"no line feed at the end", " — last stderr: no line feed at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_lines);
    // The child reads the request first: one that is gone before the write makes the request fail
    // as a write instead.
    ScriptedChild child("read -r line; printf '%s' '" + c.stderr_lines + "' >&2; exit 3");
    EXPECT_EQ(error_text([&] { child.child->request("initialize", Json::object()); }),
              "no `initialize` response — child server exited" + c.hint);
    // The child has been reaped: a write to it fails, and the signal of the broken pipe does not
    // end this process.
    EXPECT_EQ(error_text([&] { child.child->notify(Json::object()); }),
              "write to child stdin failed (child exited?): Broken pipe (os error 32)");
  }
}

// A child gone before the request is written (its input closed, so the write itself fails) is
// told as one whose output ended before the response: that it exited, and its last stderr lines.
TEST(ChildServer, AChildGoneBeforeTheRequestIsWrittenIsToldAsExited) {
  for (const auto pause : {0ms, 300ms}) {
    ScriptedChild child("exec 0<&-; printf 'gone early' >&2; exit 3");
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(error_text([&] { child.child->request("initialize", Json::object()); }),
              "no `initialize` response — child server exited — last stderr: gone early");
  }
}

// A child's log reaches our standard error before the child server is gone, so whatever its
// caller prints next (the self-test's verdict) comes after it rather than inside it. More log
// than a pipe holds is written before the answer, so some of it is still on its way then.
TEST(ChildServer, ItsStderrIsPassedOnWholeBeforeItIsGone) {
  testing::internal::CaptureStderr();
  {
    ScriptedChild child(
        "read -r line; i=0; while [ $i -lt 20000 ]; do echo \"log line $i\" >&2; i=$((i+1)); done; "
        "echo '{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}'; exec sleep 30");
    child.child->request("initialize", Json::object());
  }
  const std::string relayed = testing::internal::GetCapturedStderr();
  EXPECT_NE(relayed.find("log line 0\n"), std::string::npos);
  EXPECT_TRUE(relayed.ends_with("log line 19999\n")) << relayed.substr(relayed.size() > 200 ? relayed.size() - 200 : 0);
}

TEST(ChildServer, EachMessageRestartsTheWaitAndSilenceTimesOut) {
  // A message every 0.1 s keeps a request with a 0.5 s limit alive for well over 0.5 s.
  ScriptedChild busy(R"(
read -r line
for i in 1 2 3 4 5 6 7 8 9 10; do printf '{"method":"progress"}\n'; sleep 0.1; done
printf '{"id":1,"result":"done"}\n'
)", 0.5s);
  EXPECT_EQ(busy.child->request("slow", Json::object()), Json("done"));

  ScriptedChild silent(R"(
echo $$ > "$1/pid"
echo "still thinking" >&2
read -r line
sleep 30
)", 0.3s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { silent.child->request("tools/list", Json::object()); }),
            "no `tools/list` response — child server unresponsive after 0.3s — last stderr: "
            "still thinking");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Dropping the handle kills and reaps the child at once (it would sleep for 30 s).
  const pid_t pid = std::stoi(silent.file("pid"));
  silent.child.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildServer, SpawnFailureNamesTheProgram) {
  const TempDir scratch("child_server_missing_");
  const std::string program = scratch.child("missing/tovlex-server");
  EXPECT_EQ(error_text([&] { ChildServer::spawn(program, {"--graph", "g"}); }),
            "failed to spawn child server: " + program + ": No such file or directory "
            "(os error 2)");
}

TEST(ChildServer, AnEndedOutputNeverHoldsTheRequestLongerThanTheTimeout) {
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      // Output that is not UTF-8 ends the reader as the end of output would, while the child
      // goes on running: it is killed once the timeout has passed.
      {R"(read -r line
printf '\377\376\n{"id":1,"result":"never seen"}\n'
echo "bad bytes sent" >&2
exec sleep 30)",
       "no `m` response — child server exited — last stderr: bad bytes sent"},
      // The child has gone, but a process it started holds its standard error open.
      {R"(read -r line
echo "leaving a helper behind" >&2
sleep 30 > /dev/null &
exit 0)",
       "no `m` response — child server exited — last stderr: leaving a helper behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptedChild child(c.script, 0.5s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([&] { child.child->request("m", Json::object()); }), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The descriptors of pipes this process holds open.
std::size_t open_pipes() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

// A child gone with a process it started still holding its standard error: once the child
// server is done with, its readers end and their pipes close, rather than wait as long as that
// process lives (a thread and its pipes for every such child in a long-running server).
TEST(ChildServer, ItsReadersEndWithItThoughAProcessItStartedHoldsItsPipes) {
  const std::size_t before = open_pipes();
  {
    ScriptedChild child(R"(read -r line
echo "leaving a helper behind" >&2
sleep 30 > /dev/null &
exit 0)", 0.5s);
    EXPECT_NE(error_text([&] { child.child->request("m", Json::object()); }), "(no error)");
  }
  // The output reader ends on its own thread: waited for, at most ten seconds. (Pipes of
  // earlier tests in this process may close meanwhile, never open.)
  for (int i = 0; i < 1000 && open_pipes() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_pipes(), before);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"ééé", 3, "ééé"},
      {"éééé", 3, "ééé…"},
      {"a✓b", 2, "a✓…"},
      {"abc", 0, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.out);
  }
}

TEST(FirstLine, TakesTheFirstNonBlankLineTrimmedAndCut) {
  const struct {
    std::string text;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \n\t\n  ", ""},
      {"\n\n  second line  \nthird", "second line"},
      {"only", "only"},
      {"\r\n x \r\n", "x"},
      {std::string(100, 'a') + "\nnext", std::string(100, 'a')},
      {std::string(101, 'a'), std::string(100, 'a') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_line(c.text), c.out);
  }
}

}  // namespace
}  // namespace tovlex::mcp_server
