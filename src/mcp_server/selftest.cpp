/*
 * Runs the server's own command line as a child process and checks it over live MCP requests.
 * run_selftest works out the mode and manifest in this process, spawns the child, performs the
 * handshake, and then lets small check functions each turn a tool list, a manifest or a tool
 * answer into Check entries. The tool list is fetched once and shared by the checks that need it.
 * The workspace check has to run before the hydration check, since it activates the directory
 * whose graph is then counted and sets the two flags the latter reads. print_report comes last and
 * turns any failed check into an exception.
 */
#include "mcp_server/selftest.h"

#include "mcp_server/activation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits.h>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/util/env.h"
#include "engine/util/library_constants.h"
#include "engine/util/utf8.h"
#include "mcp_server/child_server.h"
#include "mcp_server/extensions.h"
#include "mcp_server/modes.h"
#include "quillet/error.h"
#include "quillet/server/manifest.h"

namespace tovlex::mcp_server {
namespace {

// Only Fail affects the verdict. Neutral marks something that does not apply in this setup or was
// not built, so a report made of Pass and Neutral lines still counts as passed.
enum class CheckStatus { Pass, Fail, Neutral };

// One line of the report. An empty detail prints as the mark and the name alone, without the
// colon.
struct Check {
  std::string name;
  CheckStatus status;
  std::string detail;
};

std::string_view mark(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "✓";
    case CheckStatus::Fail: return "✗";
    case CheckStatus::Neutral: return "–";
  }
  // Reached only for a value outside the enumerators; the switch has no default label, so
  // compilers that check enum switches can warn when a new status is added without a mark.
  return "";
}

// The mode as the banner names it (distinct from the server names of ServeMode).
std::string_view mode_name(ServeMode::Kind kind) {
  switch (kind) {
    case ServeMode::Kind::SingleGraph: return "single-graph";
    case ServeMode::Kind::SourceRoot: return "source-root";
    case ServeMode::Kind::Workspace: return "github-workspace";
    case ServeMode::Kind::LocalWorkspace: return "local-workspace";
    case ServeMode::Kind::Watch: return "watch";
    case ServeMode::Kind::Vault: return "vault";
    case ServeMode::Kind::Default: return "bare";
  }
  return "bare";
}

// Writes by length, because a string_view need not end in a null character. The flush puts the
// banner out before the child is spawned and the report out before print_report throws.
void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The report; the verdict is the return or the FAILED error.
void print_report(const std::vector<Check>& checks) {
  std::string out;
  std::size_t failed = 0;
  for (const Check& c : checks) {
    if (c.status == CheckStatus::Fail) ++failed;
    out += fmt::format("  {} {}", mark(c.status), c.name);
    if (!c.detail.empty()) out += fmt::format(": {}", c.detail);
    out += '\n';
  }
  out += '\n';
  if (failed == 0) out += "Selftest PASSED — the server is configured correctly.\n";
  print_out(out);
  // The throw comes after the printing, so the reader has the full list of lines before the error
  // that refers to them as "above". With one Pass, one Neutral and two Fail entries the message
  // speaks of 2 check(s).
  if (failed > 0) {
    throw quillet::Error(
        fmt::format("Selftest FAILED — {} check(s) did not pass (see above).", failed));
  }
}

// The `name` strings of the elements of `result[key]`, in order.
std::vector<std::string> names_of(const Json& result, const char* key) {
  std::vector<std::string> names;
  // A result of an unexpected shape gives an empty list, not an error. The callers then see it as
  // "nothing registered" or "nothing served" and report it through their own checks.
  if (!result.is_object()) return names;
  const auto list = result.find(key);
  if (list == result.end() || !list->is_array()) return names;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name != item.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// Exact, case-sensitive comparison; a tool whose name merely begins with the wanted one does not
// count.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Renders names for a failure message as a list of quoted items, for example ["a", "b"], so that
// blanks or odd characters in a manifest name stay visible.
std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quote(out, names[i]);
  }
  return out + "]";
}

// The text of a tool answer, or the failure it reports.
struct AnswerText {
  bool ok = false;
  std::string text;  // the joined text, or the failure
};

// Reduces a tools/call result to its text blocks. Blocks of other types are passed over, and an
// answer without visible text counts as a failure even if isError is not set, so callers that see
// ok can rely on at least one non-blank line.
AnswerText tool_text(const Json& result) {
  if (!result.is_object()) return {false, "tool returned no text"};
  // A missing or non-boolean isError is read as "no error".
  const auto is_error_key = result.find("isError");
  const bool is_error =
      is_error_key != result.end() && is_error_key->is_boolean() && is_error_key->get<bool>();
  std::string joined;
  bool any = false;
  if (const auto content = result.find("content");
      content != result.end() && content->is_array()) {
    for (const Json& block : *content) {
      if (!block.is_object()) continue;
      const auto type = block.find("type");
      const auto text = block.find("text");
      if (type == block.end() || *type != "text" || text == block.end() || !text->is_string()) {
        continue;
      }
      // The flag, not the emptiness of joined, decides on the line break, so an empty first block
      // still keeps its place: the blocks "" and "x" give a line break followed by "x".
      if (any) joined += '\n';
      joined += text->get<std::string>();
      any = true;
    }
  }
  // trimmed is a view into joined, so it must not be used once joined has been moved into the
  // return value.
  const std::string_view trimmed = trim_unicode_white_space(joined);
  if (is_error) {
    if (trimmed.empty()) return {false, "tool returned isError without diagnostic text"};
    return {false, first_line(trimmed)};
  }
  if (trimmed.empty()) return {false, "tool returned no text"};
  return {true, std::move(joined)};
}

// Builds the params object of a tools/call request: the tool's name and its arguments, which must
// be an object even when the tool takes none.
Json call_params(std::string_view tool, Json arguments) {
  Json params = Json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = std::string(tool);
  return params;
}

// The non-blank lines of a text, each trimmed.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  // The returned views point into the caller's text, which has to outlive them. "a", a blank line
  // and " b " give the two entries "a" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The comparison is <= because start may equal the size after a trailing line break; substr
  // accepts that position and yields an empty line, which is dropped. When no break is left, end
  // becomes the size and start moves one past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_white_space(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// An optional '+', then digits only, within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused just like an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, since unsigned overflow would wrap silently. For
    // 18446744073709551615 the value before the last digit is 1844674407370955161, and (UINT64_MAX
    // - 5) / 10 is the same number, so it is accepted; with a last digit of 6 the bound drops by
    // one and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ---- the manifest's recipe settings ---------------------------------------------------------

const Json* cypher_recipes(const quillet::Manifest* manifest) {
  // Returns a pointer into the manifest, valid only as long as the manifest lives. Null stands for
  // no manifest, no such key, or a value that is not an object; an empty object is returned as it
  // is, and recipe_checks treats that case differently from null in part.
  if (manifest == nullptr || !manifest->extensions.is_object()) return nullptr;
  const auto found = manifest->extensions.find("cypher_recipes");
  if (found == manifest->extensions.end() || !found->is_object()) return nullptr;
  return &*found;
}

bool recipe_tools_on(const quillet::Manifest* manifest) {
  // The setting is on by default: only an explicit boolean false turns it off, and a value of
  // another type leaves it on.
  if (manifest == nullptr || !manifest->extensions.is_object()) return true;
  const auto found = manifest->extensions.find("recipe_tools");
  return found == manifest->extensions.end() || !found->is_boolean() || found->get<bool>();
}

// The `tool` names of every query of every recipe, recipes then queries by name, repeats kept.
std::vector<std::string> declared_recipe_tools(const Json& recipes) {
  // The order comes from the JSON object, which keeps its keys sorted. Entries of the wrong type
  // are skipped, and a query without a `tool` string simply declares no name.
  std::vector<std::string> names;
  for (const auto& [recipe_name, recipe] : recipes.items()) {
    if (!recipe.is_object()) continue;
    const auto queries = recipe.find("queries");
    if (queries == recipe.end() || !queries->is_object()) continue;
    for (const auto& [query_name, query] : queries->items()) {
      if (!query.is_object()) continue;
      const auto tool = query.find("tool");
      if (tool != query.end() && tool->is_string()) names.push_back(tool->get<std::string>());
    }
  }
  return names;
}

// ---- the checks -----------------------------------------------------------------------------

Check graph_tools_check(const std::vector<std::string>& tools) {
  // Both tools must be there for a Pass. If only cypher_query is listed, the detail names
  // graph_overview alone as missing.
  const bool cypher = contains(tools, "cypher_query");
  const bool overview = contains(tools, "graph_overview");
  if (cypher && overview) {
    return {"graph tools registered", CheckStatus::Pass,
            fmt::format("cypher_query + graph_overview present ({} tools total)", tools.size())};
  }
  return {"graph tools registered", CheckStatus::Fail,
          fmt::format("missing {}{}(if a code-mode client only sees grep/read_source, search the "
                      "registry for 'cypher')",
                      cypher ? "" : "cypher_query ", overview ? "" : "graph_overview ")};
}

// Check 3 when both recipe tools are registered: the catalogue they serve.
Check catalog_call_check(ChildServer& child) {
  // Calls the listing tool without a recipe argument, so the answer covers the whole catalogue,
  // and reads the counts from the JSON in its text. A failed request becomes a failed Check here,
  // so the later checks still run.
  constexpr const char* kName = "recipe catalog tools";
  Json result;
  try {
    result = child.request("tools/call", call_params("list_recipe_queries", Json::object()));
  } catch (const quillet::Error& e) {
    return {kName, CheckStatus::Fail, truncate_chars(e.message(), 200)};
  }
  const AnswerText text = tool_text(result);
  if (!text.ok) return {kName, CheckStatus::Fail, text.text};
  // With exceptions turned off, text that is not JSON gives a discarded value. That value is not
  // an object, so recipes stays null and the branch below reports the first line of the answer.
  const Json doc = Json::parse(text.text, nullptr, /*allow_exceptions=*/false);
  const Json* recipes = nullptr;
  if (doc.is_object()) {
    const auto found = doc.find("recipes");
    if (found != doc.end() && found->is_array()) recipes = &*found;
  }
  if (recipes == nullptr) {
    return {kName, CheckStatus::Fail,
            fmt::format("list_recipe_queries returned no `recipes` array: {}",
                        first_line(text.text))};
  }
  if (recipes->empty()) {
    return {kName, CheckStatus::Fail, "recipe routes registered without a non-empty catalog"};
  }
  std::uint64_t queries = 0;
  for (const Json& r : *recipes) {
    if (!r.is_object()) continue;
    const auto count = r.find("query_count");
    if (count == r.end()) continue;
    // Non-negative integers may be held as unsigned or signed, so both are accepted. A missing,
    // negative or non-integer count adds nothing: two recipes with counts 3 and 2 are reported as
    // 2 recipe(s) and 5 quer(ies).
    if (count->is_number_unsigned()) {
      queries += count->get<std::uint64_t>();
    } else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
      queries += static_cast<std::uint64_t>(count->get<std::int64_t>());
    }
  }
  return {kName, CheckStatus::Pass,
          fmt::format("list_recipe_queries + run_recipe_query present; {} recipe(s), {} "
                      "quer(ies) served",
                      recipes->size(), queries)};
}

// Checks 3 and 4, each when it applies.
void recipe_checks(ChildServer& child, const std::vector<std::string>& tools,
                   const quillet::Manifest* manifest, std::vector<Check>& checks) {
  const Json* configured = cypher_recipes(manifest);
  const bool list = contains(tools, "list_recipe_queries");
  const bool run = contains(tools, "run_recipe_query");
  if (configured == nullptr && !list && !run) return;

  constexpr const char* kName = "recipe catalog tools";
  // Four cases follow: both tools listed means the catalogue is called, exactly one is a failure,
  // none with a non-empty configuration is a failure, and none with an empty configuration adds no
  // line at all.
  if (list && run) {
    checks.push_back(catalog_call_check(child));
  } else if (list || run) {
    checks.push_back(
        {kName, CheckStatus::Fail,
         fmt::format("half-registered catalog: {} is present without {}",
                     list ? "list_recipe_queries" : "run_recipe_query",
                     list ? "run_recipe_query" : "list_recipe_queries")});
  } else if (configured != nullptr && !configured->empty()) {
    checks.push_back({kName, CheckStatus::Fail,
                      "configured catalog registered neither list_recipe_queries nor "
                      "run_recipe_query"});
  } else {
    return;  // nothing configured, nothing registered: neither recipe line
  }

  // A catalogue can be served without any manifest setting; there are then no declared names to
  // compare with the tool list.
  if (configured == nullptr) return;
  const std::vector<std::string> declared = declared_recipe_tools(*configured);
  if (declared.empty()) return;
  constexpr const char* kNamed = "named recipe tools";
  // The setting decides what is expected of the same declared names: when on, each one must be
  // listed; when off, none may be. Repeated names are kept, so the totals in the messages count
  // declarations and not distinct tools.
  if (recipe_tools_on(manifest)) {
    std::vector<std::string> missing;
    for (const std::string& name : declared) {
      if (!contains(tools, name)) missing.push_back(name);
    }
    if (missing.empty()) {
      checks.push_back({kNamed, CheckStatus::Pass, fmt::format("{} registered", declared.size())});
    } else {
      checks.push_back({kNamed, CheckStatus::Fail,
                        fmt::format("manifest recipe queries declare {}, which `tools/list` does "
                                    "not carry",
                                    bracketed(missing))});
    }
  } else {
    std::vector<std::string> present;
    for (const std::string& name : declared) {
      if (contains(tools, name)) present.push_back(name);
    }
    if (!present.empty()) {
      checks.push_back({kNamed, CheckStatus::Fail,
                        fmt::format("extensions.recipe_tools is off but {} is registered",
                                    bracketed(present))});
    } else {
      checks.push_back({kNamed, CheckStatus::Neutral,
                        fmt::format("extensions.recipe_tools is off; {} declared name(s) not "
                                    "registered",
                                    declared.size())});
    }
  }
}

Check source_roots_check(const quillet::Manifest& manifest) {
  // The roots are resolved in this process, not asked of the child. An unresolved root gives
  // Neutral and never Fail, because the graph tools work without it. With two resolved and one
  // unresolved root the detail says "serving 2 of 3 declared roots".
  const quillet::ResolvedRoots roots = manifest.resolve_source_roots();
  const std::string resolved = join(roots.resolved, ", ");
  if (roots.unresolved.empty()) {
    return {"manifest source roots", CheckStatus::Pass, fmt::format("resolved: {}", resolved)};
  }
  std::vector<std::string> unresolved;
  for (const quillet::UnresolvedRoot& r : roots.unresolved) {
    unresolved.push_back(fmt::format("{} → {}", r.declared, r.joined));
  }
  const std::string head =
      roots.resolved.empty()
          ? std::string("source tools unavailable — no declared root resolved")
          : fmt::format("source tools serving {} of {} declared roots ({})", roots.resolved.size(),
                        roots.resolved.size() + roots.unresolved.size(), resolved);
  return {"manifest source roots", CheckStatus::Neutral,
          fmt::format("{}; unresolved: {}. Graph tools unaffected — create the directory or fix "
                      "source_root, then restart",
                      head, join(unresolved, ", "))};
}

// Skills reach the client as prompts, so the prompt list shows how many resolved. Zero is only
// Neutral, while a request that fails is a Fail.
Check skills_check(ChildServer& child) {
  Json result;
  try {
    result = child.request("prompts/list", Json::object());
  } catch (const quillet::Error& e) {
    return {"skills", CheckStatus::Fail, truncate_chars(e.message(), 200)};
  }
  const std::vector<std::string> prompts = names_of(result, "prompts");
  if (!prompts.empty()) {
    return {"skills", CheckStatus::Pass,
            fmt::format("{} served: {}", prompts.size(), join(prompts, ", "))};
  }
  return {"skills", CheckStatus::Neutral,
          "0 served — `skills:` is on but no skill resolved; the project layer is "
          "`<manifest-basename>.skills/` next to the YAML"};
}

// One of the three names is enough for a Pass. None is Neutral, since these tools depend on a
// manifest setting and a token.
Check github_check(const std::vector<std::string>& tools) {
  std::vector<std::string> present;
  for (const char* name : {"github_issues", "github_api", "screen_stargazers"}) {
    if (contains(tools, name)) present.push_back(name);
  }
  if (!present.empty()) {
    return {"github tools", CheckStatus::Pass, fmt::format("present: {}", join(present, ", "))};
  }
  return {"github tools", CheckStatus::Neutral,
          "none registered (needs `builtins.github: true` in the manifest, then a reachable "
          "GITHUB_TOKEN)"};
}

// Check 8; `activated` is set when the representative directory was built.
Check workspace_check(ChildServer& child, const std::vector<std::string>& tools,
                      const std::optional<std::string>& selftest_path, bool& activated,
                      bool& no_producer) {
  constexpr const char* kName = "workspace activation";
  if (!contains(tools, "set_root_dir")) {
    return {kName, CheckStatus::Fail, "set_root_dir tool not registered for local-workspace mode"};
  }
  // Without a test path nothing is activated and both flags keep their false values, so the
  // hydration check later reports that no graph was built.
  if (!selftest_path) {
    return {kName, CheckStatus::Pass,
            "set_root_dir registered; wide workspace.root not built (built per-set_root_dir at "
            "runtime). Pass --selftest-path <subdir> to verify a build"};
  }
  const std::string path = quillet::display_path(*selftest_path);
  Json arguments = Json::object();
  arguments["path"] = path;
  const AnswerText text = tool_text(child.request("tools/call", call_params("set_root_dir", arguments)));
  if (!text.ok) return {kName, CheckStatus::Fail, text.text};
  const std::vector<std::string_view> lines = non_blank_lines(text.text);
  const std::string_view first = lines.empty() ? std::string_view() : lines.front();
  // Success is recognised by the wording of the first non-blank line: one of three openings, each
  // ending in an opening quote, and later "' at ", as in "Cloned 'x' at /p". These texts must stay
  // in step with what set_root_dir prints, or a good activation is reported as failed.
  const bool activation = (starts_with(first, "Cloned '") || starts_with(first, "Updated '") ||
                           starts_with(first, "Activated (already up to date) '")) &&
                          first.find("' at ") != std::string_view::npos;
  if (!activation) return {kName, CheckStatus::Fail, first_line(text.text)};
  activated = true;
  // Without a workspace-graph producer the activation serves the sources only, and says so.
  no_producer = text.text.find(workspace_graph_not_configured().chain_text()) != std::string::npos;
  return {kName, CheckStatus::Pass,
          fmt::format("set_root_dir({}) → {}", path, first_line(text.text))};
}

Check hydration_check(ChildServer& child, ServeMode::Kind mode, bool activated, bool no_producer) {
  constexpr const char* kName = "graph hydrates";
  // Modes without a graph to count return here. The others break out of the switch to the query
  // below; a local workspace does so only after an activation that had a graph producer.
  switch (mode) {
    case ServeMode::Kind::SourceRoot:
    case ServeMode::Kind::Default:
      return {kName, CheckStatus::Neutral, "no graph in this mode (file/bare tools only)"};
    case ServeMode::Kind::Workspace:
      return {kName, CheckStatus::Neutral,
              "github workspace: run repo_management(org/repo) then re-check (clone not "
              "attempted)"};
    case ServeMode::Kind::LocalWorkspace:
      if (!activated) {
        return {kName, CheckStatus::Neutral,
                "local-workspace: wide root not built; pass --selftest-path <subdir> to build a "
                "representative subdir and verify hydration"};
      }
      if (no_producer) {
        return {kName, CheckStatus::Neutral,
                "not applicable: this build has no workspace-graph producer, so set_root_dir "
                "serves the sources only and builds no graph (an embedding program that injects "
                "one gets this check)"};
      }
      break;
    case ServeMode::Kind::SingleGraph:
    case ServeMode::Kind::Watch:
    case ServeMode::Kind::Vault:
      break;
  }
  Json arguments = Json::object();
  // The alias n matters: it becomes the column header that is compared with lines[1] below.
  arguments["query"] = "MATCH (n) RETURN count(n) AS n";
  const AnswerText text = tool_text(child.request("tools/call", call_params("cypher_query", arguments)));
  if (!text.ok) return {kName, CheckStatus::Fail, text.text};
  // The answer of a one-row, one-column result: the row count, the column header, the value.
  const std::vector<std::string_view> lines = non_blank_lines(text.text);
  // An answer with the lines "1 row(s):", "n" and "42" passes with 42 node(s). The check asks only
  // for a readable count, so 0 passes too; any other layout fails and shows the first line of the
  // answer.
  if (lines.size() >= 3 && lines[0] == "1 row(s):" && lines[1] == "n") {
    if (const auto count = unsigned_decimal(lines[2])) {
      return {kName, CheckStatus::Pass,
              fmt::format("MATCH (n) RETURN count(n) → {} node(s)", *count)};
    }
  }
  return {kName, CheckStatus::Fail, first_line(text.text)};
}

std::string current_executable() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink does not add a terminating null and returns the number of bytes written, so the
  // string is built from that length.
  if (n < 0) {
    throw quillet::Error::with_os_error("cannot resolve current executable for --selftest", errno);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Drops the program name and the selftest options, so the child starts as an ordinary server
// instead of being asked for a selftest itself. {"prog", "--selftest-path", "sub", "--selftest",
// "x"} becomes {"x"}.
std::vector<std::string> selftest_forwarded_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--selftest") continue;
    if (a == "--selftest-path") {
      // If the option is the last argument, this moves past the end and the loop condition simply
      // stops.
      ++i;  // its value goes with it
      continue;
    }
    if (a.size() >= 16 && starts_with(a, "--selftest-path=")) continue;
    out.push_back(a);
  }
  return out;
}

// Picks the start of the child's command from the first source available: the respawn setting, the
// host's command, then this executable. The forwarded arguments go after it, so ["p", "-m"] with
// {"x"} runs program p with arguments -m and x.
SelftestCommand selftest_child_command(const std::optional<std::string>& respawn,
                                       const std::vector<std::string>& host_command,
                                       std::vector<std::string> forwarded) {
  SelftestCommand command;
  std::vector<std::string> prefix;
  if (respawn) {
    constexpr const char* kNotArray = "TOVLEX_MCP_RESPAWN is not a JSON array of strings";
    Json parsed;
    try {
      parsed = Json::parse(*respawn);
    } catch (const Json::exception& e) {
      throw quillet::Error(kNotArray, quillet::Error(e.what()));
    }
    if (!parsed.is_array()) {
      throw quillet::Error(kNotArray, quillet::Error(fmt::format(
                                          "expected an array, found {}", parsed.type_name())));
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      if (!parsed[i].is_string()) {
        throw quillet::Error(kNotArray,
                             quillet::Error(fmt::format("element {} is {}, not a string", i,
                                                        parsed[i].type_name())));
      }
      prefix.push_back(parsed[i].get<std::string>());
    }
    // front() and begin() + 1 below need at least one element. The host branch tests for that and
    // the last branch adds one, so only a parsed array has to be refused here.
    if (prefix.empty()) {
      throw quillet::Error("TOVLEX_MCP_RESPAWN is an empty array (need at least the program)");
    }
  } else if (!host_command.empty()) {
    prefix = host_command;
  } else {
    prefix.push_back(current_executable());
  }
  command.program = std::move(prefix.front());
  command.args.assign(std::make_move_iterator(prefix.begin() + 1),
                      std::make_move_iterator(prefix.end()));
  command.args.insert(command.args.end(), std::make_move_iterator(forwarded.begin()),
                      std::make_move_iterator(forwarded.end()));
  return command;
}

void run_selftest(const Cli& cli, const std::vector<std::string>& argv,
                  const std::vector<std::string>& host_command) {
  // Mode and manifest, as the child will see them. Their errors are the child's to report: it
  // meets the same ones, and the checks show them.
  ServeMode mode = ServeMode::from_cli(cli);
  std::optional<quillet::Manifest> manifest;
  try {
    manifest = load_manifest(cli, mode);
  } catch (const std::exception&) {
    // Carries on without a manifest: the checks that depend on one are then left out or fall back
    // to what the child lists.
    manifest.reset();
  }
  try {
    mode = apply_local_workspace_override(mode, manifest ? &*manifest : nullptr);
  } catch (const std::exception&) {
  }
  // Points into the local optional, so manifest must not be reset or reassigned after this.
  const quillet::Manifest* m = manifest ? &*manifest : nullptr;

  std::optional<std::string> respawn = env_string("TOVLEX_MCP_RESPAWN");
  // A value that is not valid UTF-8 is treated as unset, and the command then comes from
  // host_command or the current executable.
  if (respawn && !is_valid_utf8(*respawn)) respawn.reset();
  const SelftestCommand command =
      selftest_child_command(respawn, host_command, selftest_forwarded_args(argv));

  print_out(fmt::format("tovlex-mcp-server --selftest  (mode: {})\n"
                        "  spawning child server for a live MCP handshake …\n\n",
                        mode_name(mode.kind)));

  const std::unique_ptr<ChildServer> child = ChildServer::spawn(command.program, command.args);
  std::vector<Check> checks;

  Json init_params = Json::object();
  init_params["capabilities"] = Json::object();
  init_params["clientInfo"] = {{"name", "tovlex-selftest"}, {"version", kLibraryVersion}};
  init_params["protocolVersion"] = "2024-11-05";
  Json init;
  try {
    init = child->request("initialize", std::move(init_params));
  } catch (const quillet::Error& e) {
    // Nothing else can be asked of a child that did not initialize. The list holds a Fail, so
    // print_report prints this one line and throws.
    checks.push_back({"server initializes", CheckStatus::Fail, e.message()});
    print_report(checks);
    return;
  }
  // MCP expects this notification after the initialize answer and before ordinary requests, so it
  // has to come ahead of tools/list.
  child->notify(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  std::string server_name = "(unnamed)";
  bool prompts_capability = false;
  if (init.is_object()) {
    if (const auto info = init.find("serverInfo"); info != init.end() && info->is_object()) {
      if (const auto name = info->find("name"); name != info->end() && name->is_string()) {
        server_name = name->get<std::string>();
      }
    }
    if (const auto caps = init.find("capabilities"); caps != init.end() && caps->is_object()) {
      const auto prompts = caps->find("prompts");
      // A null value counts as not offering prompts, while an empty object counts as offering
      // them.
      prompts_capability = prompts != caps->end() && !prompts->is_null();
    }
  }
  checks.push_back({"server initializes", CheckStatus::Pass,
                    fmt::format("serverInfo.name = {}", server_name)});

  const std::vector<std::string> tools =
      names_of(child->request("tools/list", Json::object()), "tools");

  checks.push_back(graph_tools_check(tools));
  recipe_checks(*child, tools, m, checks);
  if (m != nullptr && !m->source_roots.empty()) checks.push_back(source_roots_check(*m));
  // Either side is enough: the child announces prompts, or the manifest turns skills on. The
  // second case brings up a skills line even when the child offers no prompts.
  if (prompts_capability || (m != nullptr && m->skills)) checks.push_back(skills_check(*child));
  checks.push_back(github_check(tools));
  // Both flags stay false outside local-workspace mode, where hydration_check does not look at
  // them.
  bool activated = false;
  bool no_producer = false;
  if (mode.kind == ServeMode::Kind::LocalWorkspace) {
    checks.push_back(workspace_check(*child, tools, cli.selftest_path, activated, no_producer));
  }
  checks.push_back(hydration_check(*child, mode.kind, activated, no_producer));
  print_report(checks);
}

}  // namespace tovlex::mcp_server
