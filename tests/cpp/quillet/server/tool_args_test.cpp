#include "quillet/server/tool_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillet/server/tool_catalogue.h"

namespace tovlex::quillet {
namespace {

// The reader's message for `arguments`, or "" when it reads.
template <class Args>
std::string refusal(Args (*reader)(const Json&), const Json& arguments) {
  // Only ArgumentError becomes a message. Any other exception leaves this helper and fails the
  // calling test, so a wrong exception type cannot pass as a refusal.
  try {
    (void)reader(arguments);
    return "";
  } catch (const ArgumentError& e) {
    return e.what();
  }
}

// Covers the three ways a field can be lenient or strict: a missing field takes its default, a
// null empties an optional field, and unknown keys such as "extra" or "zzz" are ignored.
TEST(ToolArgs, SourceRecordsReadDefaultsNullsAndRefusals) {
  EXPECT_EQ(read_list_source_args(Json::object()), (ListSourceArgs{".", 1, std::nullopt, false}));
  EXPECT_EQ(read_list_source_args(Json{{"glob", nullptr}, {"extra", {1, 2}}}).glob, std::nullopt);
  // A null limit must stay nullopt and not turn into a number, because the grep schema tells
  // callers that null means unlimited.
  EXPECT_EQ(read_grep_args(Json{{"pattern", "x"}, {"max_results", nullptr}}).max_results, std::nullopt);
  EXPECT_EQ(read_grep_args(Json{{"pattern", "x"}, {"max_results", 7}}).max_results, 7u);
  EXPECT_EQ(read_ping_args(Json{{"message", nullptr}}).message, std::nullopt);
  EXPECT_EQ(read_ping_args(Json{{"message", "hi"}}).message, "hi");
  const ReadSourceArgs r = read_read_source_args(
      Json{{"file_path", "a.txt"}, {"start_line", 2}, {"rev", nullptr}, {"zzz", true}});
  EXPECT_EQ(r.file_path, "a.txt");
  EXPECT_EQ(r.start_line, 2u);
  EXPECT_EQ(r.rev, std::nullopt);
  // The JSON key is "delete"; the member carries a trailing underscore because delete is a C++
  // keyword.
  EXPECT_EQ(read_repo_management_args(Json{{"delete", true}}).delete_, true);

  // The messages are computed while the table is built, so each reader has already run when the
  // loop compares them; the label identifies the failing row.
  struct Case {
    const char* label;
    std::string message;
    const char* expected;
  };
  // A default does not make a field nullable: depth and path may be left out, yet null is refused
  // for both, unlike glob above. The wording also separates a wrong type from a wrong value: 1.5
  // is an "invalid type" for usize, while -1 is an integer and so an "invalid value".
  const Case cases[] = {
      {"depth null", refusal(read_list_source_args, Json{{"depth", nullptr}}),
       "invalid type: null, expected usize"},
      {"path null", refusal(read_list_source_args, Json{{"path", nullptr}}),
       "invalid type: null, expected a string"},
      {"depth negative", refusal(read_list_source_args, Json{{"depth", -1}}),
       "invalid value: integer `-1`, expected usize"},
      {"depth fraction", refusal(read_list_source_args, Json{{"depth", 1.5}}),
       "invalid type: floating point `1.5`, expected usize"},
      {"depth string", refusal(read_list_source_args, Json{{"depth", "2"}}),
       "invalid type: string \"2\", expected usize"},
      {"dirs_only string", refusal(read_list_source_args, Json{{"dirs_only", "true"}}),
       "invalid type: string \"true\", expected a boolean"},
      {"no file_path", refusal(read_read_source_args, Json::object()), "missing field `file_path`"},
      {"grep without pattern", refusal(read_grep_args, Json{{"glob", "*.rs"}}),
       "missing field `pattern`"},
      {"ping number", refusal(read_ping_args, Json{{"message", 1}}),
       "invalid type: integer `1`, expected a string"},
      {"not an object", refusal(read_ping_args, Json::array()),
       "invalid type: sequence, expected struct PingArgs"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message, c.expected) << c.label;
}

// The revs field takes two shapes, a non-negative count or a list of strings, and both tools that
// carry it must agree on what they refuse.
TEST(ToolArgs, RevsReadsCountOrListAndNothingElse) {
  EXPECT_EQ(read_repo_management_args(Json{{"revs", 3}}).revs, RevsRequest::count(3));
  EXPECT_EQ(read_repo_management_args(Json{{"revs", {"v1", "v2"}}}).revs,
            RevsRequest::list({"v1", "v2"}));
  // An empty array is still a list request with no entries, distinct from the nullopt that a null
  // gives on the next line.
  EXPECT_EQ(read_repo_management_args(Json{{"revs", Json::array()}}).revs, RevsRequest::list({}));
  EXPECT_EQ(read_set_root_dir_args(Json{{"path", "/x"}, {"revs", nullptr}}).revs, std::nullopt);
  const std::string mismatch = "data did not match any variant of untagged enum RevsRequest";
  // Every mismatch gives the same text, without echoing the value, so -1 does not produce the
  // "invalid value" message seen for plain counts. Json{"a", 1} is the array ["a", 1], not an
  // object: it shows that one non-string element spoils the whole list.
  for (const Json& v : {Json(2.5), Json("x"), Json(-1), Json::object(), Json{"a", 1}, Json(true)}) {
    EXPECT_EQ(refusal(read_repo_management_args, Json{{"revs", v}}), mismatch) << v.dump();
    // The required path is supplied here so that the refusal comes from revs and not from a
    // missing field.
    EXPECT_EQ(refusal(read_set_root_dir_args, Json{{"path", "p"}, {"revs", v}}), mismatch) << v.dump();
  }
}

TEST(ToolArgs, GithubRootAndSkillRecords) {
  const GithubIssuesArgs defaults = read_github_issues_args(Json::object());
  EXPECT_EQ(read_github_issues_args(Json()), defaults);  // no arguments object reads alike
  EXPECT_EQ(defaults.kind, "all");
  EXPECT_EQ(defaults.state, "open");
  EXPECT_EQ(defaults.limit, 20u);
  EXPECT_FALSE(defaults.refresh);
  EXPECT_EQ(defaults.number, std::nullopt);
  EXPECT_EQ(read_github_issues_args(Json{{"number", nullptr}}).number, std::nullopt);
  // This is 2^64 - 1, the largest u64. It fits neither a signed 64-bit integer nor a double
  // exactly, so the reader must keep the value unsigned all the way.
  EXPECT_EQ(read_github_issues_args(Json{{"number", 18446744073709551615ull}}).number,
            18446744073709551615ull);
  EXPECT_EQ(read_skill_args(Json{{"name", "s"}, {"other", 1}}).name, "s");
  // Without an arguments object a required string is empty; with one it is demanded.
  EXPECT_EQ(read_github_api_args(Json()).path, "");
  EXPECT_EQ(read_set_root_dir_args(Json()).path, "");
  EXPECT_EQ(read_screen_stargazers_args(Json()), ScreenStargazersArgs{});

  EXPECT_EQ(refusal(read_github_api_args, Json{{"repo_name", "o/r"}}), "missing field `path`");
  EXPECT_EQ(refusal(read_set_root_dir_args, Json::object()), "missing field `path`");
  EXPECT_EQ(refusal(read_skill_args, Json::object()), "missing field `name`");
  EXPECT_EQ(refusal(read_github_issues_args, Json{{"limit", -1}}),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(refusal(read_github_issues_args, Json{{"limit", nullptr}}),
            "invalid type: null, expected usize");
  EXPECT_EQ(refusal(read_github_issues_args, Json{{"refresh", "true"}}),
            "invalid type: string \"true\", expected a boolean");
  // The expected type here is u64, where limit above says usize. The schemas keep the same
  // distinction with the formats "uint64" and "uint".
  EXPECT_EQ(refusal(read_github_issues_args, Json{{"number", -2}}),
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(refusal(read_screen_stargazers_args, Json{{"top", 0.5}}),
            "invalid type: floating point `0.5`, expected usize");
}

// Builds the expected schema of a non-negative integer. A nullable one has the type pair
// ["integer", "null"], a plain one the bare string. No default is included, so a field that has
// one must add it afterwards, as limit does below.
Json count_schema(const char* format, bool nullable, const char* description) {
  return Json{{"description", description},
              {"format", format},
              {"minimum", 0},
              {"type", nullable ? Json::array({"integer", "null"}) : Json("integer")}};
}
Json opt_text(const char* description) {
  return Json{{"description", description}, {"type", Json::array({"string", "null"})}};
}
Json text(const char* description) { return Json{{"description", description}, {"type", "string"}}; }
// Unlike the other helpers this one always carries a default, false, which is why flags can be
// left out of a call.
Json flag(const char* description) {
  return Json{{"default", false}, {"description", description}, {"type", "boolean"}};
}
const char* kSchemaUri = "https://json-schema.org/draft/2020-12/schema";
const char* kRepoName = "org/repo override; defaults to the active server repo.";

TEST(ToolSchemas, TheFiveGeneratedSchemasAreExact) {
  const Json github_api = {
      {"$schema", kSchemaUri},
      {"properties",
       {{"path", text("API path, with or without a leading slash. Repo-relative paths\n(e.g. "
                      "\"pulls?state=open\", \"commits/abc\", \"branches\",\n\"compare/main...x\") "
                      "are prefixed with /repos/<repo_name>/. Top-level\nresources "
                      "(\"search/issues?q=...\", \"users/octocat\", \"repos/o/r\") pass\nthrough. A "
                      "leading slash is accepted on either form — \"/repos/o/r\"\nand "
                      "\"repos/o/r\" resolve identically.")},
        {"repo_name", opt_text(kRepoName)},
        {"truncate_at", count_schema("uint", true, "Truncate response body at N chars (default 80,000).")}}},
      {"required", {"path"}},
      {"title", "GithubApiArgs"},
      {"type", "object"}};
  // Comparing the whole object means an extra or missing key fails as surely as a changed
  // description.
  EXPECT_EQ(github_api_definition()["inputSchema"], github_api);

  const Json skill = {
      {"$schema", kSchemaUri},
      {"description", "Arguments to the framework's `skill(name)` loader."},
      {"properties",
       {{"name", text("Name of the skill to load, exactly as the pointer in a tool\ndescription "
                      "spells it.")}}},
      {"required", {"name"}},
      {"title", "SkillArgs"},
      {"type", "object"}};
  // The tool name is an argument of this definition function, so the name in the result is checked
  // along with the schema.
  EXPECT_EQ(skill_definition("skill")["inputSchema"], skill);
  EXPECT_EQ(skill_definition("skill")["name"], "skill");

  // Held as a copy, so the value stays valid even if the definition function returns a temporary;
  // revs_def below refers into it.
  const Json set_root = set_root_dir_definition()["inputSchema"];
  EXPECT_EQ(set_root["required"], Json({"path"}));
  EXPECT_EQ(set_root["title"], "SetRootDirArgs");
  // An optional field of a referenced type cannot use the ["...", "null"] type pair, so null
  // becomes a second alternative beside the $ref.
  EXPECT_EQ(set_root["properties"]["revs"]["anyOf"],
            Json::array({{{"$ref", "#/$defs/RevsRequest"}}, {{"type", "null"}}}));
  const Json& revs_def = set_root["$defs"]["RevsRequest"];
  // ASSERT rather than EXPECT: the lines below index elements 0 and 1, and indexing past the end
  // of a const array is undefined. Element 0 is the count form, element 1 the list form.
  ASSERT_EQ(revs_def["anyOf"].size(), 2u);
  EXPECT_EQ(revs_def["anyOf"][0]["format"], "uint");
  EXPECT_EQ(revs_def["anyOf"][1]["items"], Json({{"type", "string"}}));
  EXPECT_EQ(revs_def["anyOf"][1]["description"],
            "Explicit git revspecs (tags, branches, or SHAs), used as given.");
  EXPECT_FALSE(revs_def["anyOf"][0].contains("title"));
  EXPECT_TRUE(revs_def["description"].get<std::string>().starts_with(
      "A revisions request carried by the activation tools."));

  const Json issues = github_issues_definition()["inputSchema"];
  // Nothing is required, in line with the reader, which accepts an empty object and fills in the
  // defaults.
  EXPECT_FALSE(issues.contains("required"));
  EXPECT_FALSE(issues.contains("$defs"));
  EXPECT_EQ(issues["properties"]["number"],
            count_schema("uint64", true, "GitHub issue / PR / Discussion number (FETCH mode)."));
  // Not nullable and with a default of 20, matching the reader: a missing limit gives 20, a null
  // one is refused.
  Json limit = count_schema("uint", false, "Max results to return (default 20).");
  limit["default"] = 20;
  EXPECT_EQ(issues["properties"]["limit"], limit);
  EXPECT_EQ(issues["properties"]["kind"],
            Json({{"default", "all"},
                  {"description", "\"issue\" | \"pr\" | \"discussion\" | \"all\" (default)."},
                  {"type", "string"}}));
  EXPECT_EQ(issues["properties"]["state"]["default"], "open");
  // The property count catches a field added to or dropped from the schema that the individual
  // checks here would not notice.
  EXPECT_EQ(issues["properties"].size(), 13u);

  const Json stars = screen_stargazers_definition()["inputSchema"];
  EXPECT_FALSE(stars.contains("required"));
  EXPECT_EQ(stars["properties"].size(), 14u);
  EXPECT_EQ(stars["properties"]["adopters_only"],
            flag("Filter: only people who actually depend on the seed package."));
  EXPECT_EQ(stars["properties"]["max_stargazers"],
            count_schema("uint", true, "Cap the number of stargazers screened (most-recent first)."));

  // Only set_root_dir has definitions, only skill a root description.
  for (const Json& d : {github_api_definition(), github_issues_definition(),
                        screen_stargazers_definition(), skill_definition("skill")}) {
    EXPECT_FALSE(d["inputSchema"].contains("$defs")) << d["name"];
  }
  for (const Json& d : {github_api_definition(), github_issues_definition(),
                        screen_stargazers_definition(), set_root_dir_definition()}) {
    EXPECT_FALSE(d["inputSchema"].contains("description")) << d["name"];
  }
}

// These schemas differ from the group above in having no root title; properties, defaults,
// required lists and definitions remain.
TEST(ToolSchemas, SourceToolInputSchemasDropTitleAndKeepTheRest) {
  const Json grep = grep_definition()["inputSchema"];
  EXPECT_EQ(grep["required"], Json({"pattern"}));
  EXPECT_FALSE(grep.contains("title"));
  EXPECT_FALSE(grep.contains("description"));
  EXPECT_EQ(grep["$schema"], kSchemaUri);
  // The 50 appears in the description alone. There is no "default" key, since count_schema adds
  // none.
  EXPECT_EQ(grep["properties"]["max_results"],
            count_schema("uint", true,
                         "Cap the number of matches (default 50; pass null/None for unlimited)."));

  const Json list = list_source_definition()["inputSchema"];
  EXPECT_FALSE(list.contains("required"));
  // These three defaults are the values that read_list_source_args gives for an empty object: ".",
  // 1 and false.
  EXPECT_EQ(list["properties"]["path"]["default"], ".");
  EXPECT_EQ(list["properties"]["depth"]["default"], 1);
  EXPECT_EQ(list["properties"]["dirs_only"]["default"], false);

  const Json repo = repo_management_definition()["inputSchema"];
  EXPECT_TRUE(repo["$defs"].contains("RevsRequest"));
  EXPECT_TRUE(repo["properties"]["revs"]["description"].get<std::string>().starts_with(
      "Optionally load multiple git revisions of the repo into one graph."));
  EXPECT_FALSE(repo.contains("required"));
  EXPECT_EQ(read_source_definition()["inputSchema"]["required"], Json({"file_path"}));
  EXPECT_EQ(ping_definition()["inputSchema"]["properties"]["message"],
            opt_text("Optional message to echo back. Defaults to \"pong\"."));
  // The second build comes from the cache and is the same.
  EXPECT_EQ(grep_definition(), grep_definition());
  for (const Json& d : {grep_definition(), ping_definition(), list_source_definition(),
                        read_source_definition(), repo_management_definition()}) {
    EXPECT_EQ(d.size(), 3u) << d["name"];  // name, description, inputSchema only
  }
}

// A refused argument must come back as an error result of the tool, and the body must not have run
// by then.
TEST(ToolHandlers, ArgumentToolsRefuseBeforeTheBodyRuns) {
  int runs = 0;
  // The body captures the run counter by reference, so the counter is declared before the tool and
  // outlives it. Its answer joins kind and limit, which makes the defaults visible in the result
  // text.
  RegisteredTool tool = argument_tool<GithubIssuesArgs>(
      github_issues_definition(), read_github_issues_args,
      [&](const GithubIssuesArgs& args, RequestContext&) {
        ++runs;
        return ToolResult{text_tool_result_json(args.kind + "/" + std::to_string(args.limit), false)};
      });
  RequestContext ctx;
  const ToolResult bad = tool.handler(ToolCall{"github_issues", Json{{"limit", -1}}}, ctx);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(bad.value["isError"], true);
  EXPECT_EQ(bad.value["content"][0]["text"],
            "invalid arguments: invalid value: integer `-1`, expected usize");
  // A call without arguments is not refused for this tool: the reader supplies "all" and 20, hence
  // "all/20", and the counter moves to 1 for this call alone.
  EXPECT_EQ(tool.handler(ToolCall{"github_issues", std::nullopt}, ctx).value["content"][0]["text"],
            "all/20");
  EXPECT_EQ(runs, 1);

  // This path reports a refusal by throwing McpError with its own prefix, where the handler above
  // returns a result marked isError. Leaving the arguments out does not excuse the required
  // file_path here.
  try {
    (void)read_tool_arguments(ToolCall{"read_source", std::nullopt}, read_read_source_args);
    // Without this line a read that wrongly succeeded would skip the catch block and the test
    // would pass.
    ADD_FAILURE() << "read_source without file_path read";
  } catch (const jsonrpc::McpError& e) {
    EXPECT_EQ(e.error().message, "failed to deserialize parameters: missing field `file_path`");
  }
}

// Stands in for the GitHub client and reaches no network. Each call is stored as "repository path
// limit", so one string comparison covers all three arguments.
class RecordingClient : public GithubApiClient {
 public:
  std::string github_api_get(const std::string& repository, const std::string& path,
                             std::uint64_t truncate_at) override {
    calls.push_back(repository + " " + path + " " + std::to_string(truncate_at));
    return "body";
  }
  std::vector<std::string> calls;
};

TEST(GithubApiRequest, ResolvesTheRepositoryAndAppliesTheTruncationDefault) {
  RecordingClient client;
  // Mimics a server with no active repository: a given name resolves to itself, and a missing one
  // yields no repository but a message for the caller.
  const RepositoryResolver resolver = [](const std::optional<std::string>& name) {
    if (name) return RepositoryResolution{*name, ""};
    return RepositoryResolution{std::nullopt, "No active repository."};
  };
  // The resolver's message becomes the answer itself, and the client must not be contacted.
  EXPECT_EQ(github_api_request(GithubApiArgs{"pulls", std::nullopt, std::nullopt}, resolver, client),
            "No active repository.");
  EXPECT_TRUE(client.calls.empty());
  EXPECT_EQ(github_api_request(GithubApiArgs{"pulls", "o/r", std::nullopt}, resolver, client), "body");
  EXPECT_EQ(github_api_request(GithubApiArgs{"/users/x", "o/r", 10}, resolver, client), "body");
  // Comparing the full list fixes both the number and the order of calls. A missing limit arrives
  // as 80000 and a given 10 unchanged; the path also reaches the client as written, leading slash
  // included.
  EXPECT_EQ(client.calls, (std::vector<std::string>{"o/r pulls 80000", "o/r /users/x 10"}));
}

}  // namespace
}  // namespace tovlex::quillet
