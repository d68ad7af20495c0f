/*
 * Checks the tools that register_builtin_tools adds to an McpServer by calling them through a
 * ToolClient and reading the reply text. Most tests install a hook that records the arguments of a
 * finished call and returns a note to append, so the record shows which calls reached the hook and
 * in what form. The set of tools and the way arguments are read depend on the options: plain
 * source roots, no roots, or a local workspace.
 */
#include "quillet/server/builtin_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/util/temp_dir.h"
#include "test_support/tool_client.h"

namespace tovlex::quillet {
namespace {

using test_support::ToolClient;

std::string text_of(const Json& result) { return result["content"][0]["text"]; }

struct HookRecord {
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<int> depths;
  std::string note = "note";
};

// The hook keeps a reference to record, so the record must outlive the server; the tests declare
// it first. The note is read at call time, which lets a test change it between calls.
BuiltinToolOptions with_recording_hook(BuiltinToolOptions options, HookRecord& record) {
  options.result_hook = [&record](std::string_view tool, const Json& args, const std::string&,
                                  const ResultHookContext&) -> std::optional<std::string> {
    record.calls.emplace_back(std::string(tool), args);
    record.depths.push_back(result_hook_depth());
    return record.note;
  };
  return options;
}

TEST(BuiltinTools, MessagesAndNotes) {
  EXPECT_EQ(no_active_root_message({"one", "two"}, "Cannot grep"),
            "Cannot grep: no active source root. Configure source_root in your manifest or "
            "activate one (e.g. via repo_management in workspace mode).\none\ntwo");
  EXPECT_EQ(append_tool_note("t", std::nullopt), "t");
  EXPECT_EQ(append_tool_note("t", ""), "t");
  EXPECT_EQ(append_tool_note("t", "n"), "t\n\nn");
}

TEST(BuiltinTools, SkillHintLinesNameWhatTheSessionHasNotLoaded) {
  const std::vector<std::string> skills = {"a", "b\"q"};
  EXPECT_EQ(skill_hint_lines(skills, std::set<std::string>{"a"}, "skill"),
            (std::vector<std::string>{"Skill \"b\\\"q\" applies to this tool and has not been "
                                      "loaded this session — call skill(\"b\\\"q\")."}));
  // Without a set of loaded skills (nullopt) the lines are the same as for an empty set: both
  // skills are named.
  EXPECT_EQ(skill_hint_lines(skills, std::nullopt, "skill").size(), 2u);
  EXPECT_EQ(skill_hint_lines(skills, std::set<std::string>{}, "skill").size(), 2u);
  EXPECT_TRUE(skill_hint_lines(skills, std::set<std::string>{"a", "b\"q"}, "skill").empty());
}

TEST(BuiltinTools, RoutedToolsFinishWithRebuiltArgumentsAndTheHook) {
  TempDir dir("quillet_builtin_");
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before a tool reads it.
  std::ofstream(dir.path() + "/a.txt") << "x\n";
  HookRecord record;
  McpServer server;
  register_builtin_tools(server, with_recording_hook(with_source_roots({}, {dir.path()}), record));
  ToolClient client(server);
  EXPECT_EQ(client.tool_names(),
            (std::vector<std::string>{"grep", "list_source", "ping", "read_source", "expand_response"}));

  EXPECT_EQ(text_of(client.tool("list_source")), "a.txt\n\nnote");
  EXPECT_EQ(text_of(client.tool("ping", Json{{"message", ""}})), "\n\nnote");
  // A null max_results counts as not given: it is missing from the recorded arguments, while the
  // defaults for case_insensitive and context are filled in.
  EXPECT_EQ(text_of(client.tool("grep", Json{{"pattern", "x"}, {"max_results", nullptr}})),
            "a.txt:1:x\n\nnote");
  // An empty note leaves the reply untouched, but the hook still runs, which makes this the fourth
  // recorded call.
  record.note = "";
  EXPECT_EQ(text_of(client.tool("ping")), "pong");
  ASSERT_EQ(record.calls.size(), 4u);
  EXPECT_EQ(record.calls[0].second, (Json{{"depth", 1}, {"dirs_only", false}, {"path", "."}}));
  EXPECT_EQ(record.calls[1].second, (Json{{"message", ""}}));
  EXPECT_EQ(record.calls[2].second,
            (Json{{"case_insensitive", false}, {"context", 0}, {"pattern", "x"}}));
  EXPECT_EQ(record.calls[3].second, Json::object());
  EXPECT_EQ(record.depths, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(result_hook_depth(), 0);

  // Refusals: no hook, and paths as given.
  const Json bad = client.tool("list_source", Json{{"depth", nullptr}});
  EXPECT_EQ(bad["isError"], true);
  EXPECT_TRUE(text_of(bad).starts_with("failed to deserialize parameters: ")) << text_of(bad);
  EXPECT_EQ(text_of(client.tool("list_source", Json{{"path", "../"}})),
            "Error: path '../' resolves outside the configured source roots.");
  EXPECT_EQ(record.calls.size(), 4u);
}

TEST(BuiltinTools, WithoutRootsTheSourceToolsAnswerAtOnce) {
  HookRecord record;
  McpServer server;
  BuiltinToolOptions options;
  options.diagnostics = {"d1"};
  register_builtin_tools(server, with_recording_hook(std::move(options), record));
  ToolClient client(server);
  EXPECT_EQ(text_of(client.tool("grep", Json{{"pattern", "x"}})),
            no_active_root_message({"d1"}, "Cannot grep"));
  EXPECT_EQ(text_of(client.tool("read_source", Json{{"file_path", "a"}})),
            no_active_root_message({"d1"}, "Cannot read source"));
  // The missing root is reported without running the hook, so these replies carry no note.
  EXPECT_TRUE(record.calls.empty());
}

TEST(BuiltinTools, LocalWorkspaceOffersSetRootDirWithArgumentObjectReading) {
  TempDir dir("quillet_builtin_ws_");
  HookRecord record;
  std::vector<std::string> bodies;
  BuiltinToolOptions options = with_workspace({}, Workspace::open_local(dir.path()));
  options.set_root_dir = [&](const SetRootDirArgs& a) {
    bodies.push_back(a.path);
    return std::string("swapped");
  };
  // Supplied although the workspace is local, to show that having a callback is not enough:
  // repo_management must stay out of the tool list.
  options.repo_management = [](const RepoManagementArgs&) { return std::string("never"); };
  McpServer server;
  register_builtin_tools(server, with_recording_hook(std::move(options), record));
  ToolClient client(server);
  const auto names = client.tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "set_root_dir"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "repo_management"), names.end());

  // Unlike the refusals of list_source, a refusal here passes through the hook and gets the note.
  // The callback is not run, so bodies gains no entry.
  const Json refused = client.tool("set_root_dir", Json{{"revs", 3}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(text_of(refused), "invalid arguments: missing field `path`\n\nnote");
  const Json bad_revs = client.tool("set_root_dir", Json{{"path", "p"}, {"revs", "x"}});
  EXPECT_EQ(text_of(bad_revs),
            "invalid arguments: data did not match any variant of untagged enum RevsRequest\n\nnote");
  EXPECT_EQ(client.tool("set_root_dir", Json{{"path", "p"}, {"other", 1}})["isError"], false);
  // A call without arguments is not the same as an object lacking path: it is accepted with an
  // empty path, and the hook sees null.
  EXPECT_EQ(text_of(client.tool("set_root_dir")), "swapped\n\nnote");
  EXPECT_EQ(bodies, (std::vector<std::string>{"p", ""}));
  ASSERT_EQ(record.calls.size(), 4u);
  EXPECT_EQ(record.calls[0].second, (Json{{"revs", 3}}));  // the call's own object
  EXPECT_TRUE(record.calls[3].second.is_null());
  // The source tools see the workspace's active root (which holds the workspace's own state).
  EXPECT_EQ(text_of(client.tool("list_source")), ".mcp-workspace/\n\nnote");
}

}  // namespace
}  // namespace tovlex::quillet
