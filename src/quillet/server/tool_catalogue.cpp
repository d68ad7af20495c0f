/*
 * Turns a record name into a publishable tool definition: the name selects a generated schema,
 * which is copied into a fresh JSON object beside the tool's name and its description text. Five
 * tools go through a path that first drops the schema's root annotations, and the others publish
 * it as generated. The only state kept here is a per-thread cache of the reduced schemas, filled
 * on first use, so the definitions can be built in any order. Two further functions serve the
 * handlers: one words argument refusals, the other carries a GitHub API call from repository
 * lookup to client request.
 */
#include "quillet/server/tool_catalogue.h"

#include <map>

#include <nlohmann/json.hpp>

#include "engine/util/error.h"
#include "quillet/response_budget.h"

namespace tovlex::quillet {
namespace {

// Takes the schema by value because both callers pass a reference to a per-thread schema. The copy
// is made at the call and moved into the result, so a caller may alter a returned definition
// without touching the shared one.
Json definition(std::string_view name, std::string_view description, Json input_schema) {
  // The nested braces become an object because each inner list is a pair that starts with a
  // string. nlohmann::json keeps object keys sorted, so the order written here has no effect on
  // the serialized order.
  return Json{{"description", description}, {"inputSchema", std::move(input_schema)}, {"name", name}};
}

// The five source-side tools take the stripped schema, the others the generated one.
Json source_definition(std::string_view name, std::string_view description, std::string_view record) {
  return definition(name, description, tool_input_schema(record));
}

// Leaves the root "title" in place, and for SkillArgs the root "description" too, so that schema
// carries its own description next to the tool's.
Json generated_definition(std::string_view name, std::string_view description, std::string_view record) {
  return definition(name, description, generated_args_schema(record));
}

}  // namespace

// The returned reference points into a map node. Later insertions don't move it, but it dies with
// the calling thread, so copy the schema before handing it to another thread.
const Json& tool_input_schema(std::string_view record) {
  // Being thread_local, the map needs no lock. The transparent std::less<> lets find() take the
  // string_view without building a std::string on each lookup.
  thread_local std::map<std::string, Json, std::less<>> cache;
  if (const auto it = cache.find(record); it != cache.end()) return it->second;
  // A copy, not a reference: the erasures below must not reach the generated schema, which
  // generated_definition publishes whole. An unknown record name fails inside this call, before
  // anything is cached.
  Json schema = generated_args_schema(record);
  // is_object() has to come first, since value() throws on a JSON value that is not an object. A
  // missing "type" reads as null and is refused like a wrong one, and so is an array such as
  // ["object", "null"].
  if (!schema.is_object() || schema.value("type", Json()) != "object") {
    ::tovlex::throw_internal(__FILE__, __LINE__,
                             "Invalid input schema for `" + std::string(record) +
                                 "`: the root type is not \"object\"");
  }
  // Erasing an absent key does nothing, so records without a root "description" need no test. Only
  // root members go: descriptions inside properties stay, and so does "$defs", which
  // RepoManagementArgs has because of `revs`.
  schema.erase("title");
  schema.erase("description");
  // The key is copied into an owned string because the view may not outlive the call. find() has
  // already missed on this thread, so emplace inserts and its iterator leads to the new entry.
  return cache.emplace(std::string(record), std::move(schema)).first->second;
}

// The "default 50" in the text is typed by hand and not derived from kGrepDefaultMaxResults, so
// change the two together.
Json grep_definition() {
  return source_definition(
      "grep",
      "Search the source root's files line by line, skipping hidden and ignored files, and "
      "report matching lines with their paths and line numbers. `pattern` is a regular "
      "expression in RE2 syntax (linear time; no look-around or back-references). `glob` "
      "filters file paths (e.g. \"*.py\"). `context` adds N surrounding lines per match. Set "
      "`case_insensitive=true` for case-insensitive matching. `max_results` caps total matches "
      "(default 50). An answer keeps to the response budget: past it the matches are cut, and "
      "the cut names the file and line to read on from with read_source (`file_path`, `grep`, "
      "`start_line`, `max_chars`).",
      "GrepArgs");
}

Json ping_definition() {
  return source_definition(
      "ping",
      "Liveness probe — returns 'pong' (or echoes `message` if supplied). Use to confirm the "
      "server framework is wired correctly before relying on graph- or source-aware tools.",
      "PingArgs");
}

// "1 = flat ls" and "." follow the defaults of ListSourceArgs: a call with an empty arguments
// object reads as path "." at depth 1.
Json list_source_definition() {
  return source_definition(
      "list_source",
      "List directory contents under the configured source root. `path` is resolved against the "
      "first source root (\".\" lists the root itself). `depth` controls recursion (1 = flat ls, "
      "2+ = tree). `glob` filters entry names. `dirs_only=true` shows only directories.",
      "ListSourceArgs");
}

Json read_source_definition() {
  return source_definition(
      "read_source",
      "Read a file from the configured source root(s). Pass `start_line`/`end_line` to slice, "
      "`grep` to filter to matching lines, `max_chars` to cap output. Pass `rev` (a tag, branch, "
      "or commit SHA) to read the file's content at that git revision via `git show` instead of "
      "the working tree — useful for comparing a file across releases (requires a git repo "
      "source root). Path traversal attempts are rejected. Available only when source roots are "
      "configured. An answer keeps to the response budget whatever the file's size: past it the "
      "text is cut, and the cut gives the file's size and the `start_line`, `end_line` and "
      "`max_chars` that read the rest.",
      "ReadSourceArgs");
}

// The text says `delete` because that is the JSON member; the record's field is `delete_`,
// `delete` being a C++ keyword.
Json repo_management_definition() {
  return source_definition(
      "repo_management",
      "Manage GitHub repos in the workspace. Pass `name='org/repo'` to clone (if missing) and "
      "activate it as the source root for read_source / grep / list_source. Pass `delete=true` "
      "to remove a repo. Pass `update=true` to fetch upstream changes for the active repo "
      "(rebuild auto-skipped when HEAD hasn't moved since the last build; set "
      "`force_rebuild=true` to bypass). Pass `revs` (an integer N, or a list of git revspecs) to "
      "load multiple revisions of the repo into one graph — N loads the newest N stable release "
      "tags of the dominant tag family plus HEAD (prereleases and unrelated tag families "
      "skipped); a revs request always rebuilds. Call with no arguments to list all known repos "
      "with their last-access counts. Idle repos auto-sweep on each call (default 7 days, "
      "configurable via --stale-after-days).",
      "RepoManagementArgs");
}

// "80 KB" restates kGithubApiDefaultTruncation, which is 80000 characters; a change to the
// constant has to be repeated here.
Json github_api_definition() {
  return generated_definition(
      "github_api",
      "Read-only GET against the GitHub REST API. `path` may be a repo-relative endpoint "
      "(\"pulls?state=open\", \"commits/abc123\", \"branches\", \"compare/main...feature\") which "
      "is auto-prefixed with /repos/<repo_name>/, or a top-level resource "
      "(\"search/issues?q=...\", \"users/octocat\", \"repos/owner/name\") which passes through. A "
      "leading slash is optional and accepted on either form. Returns JSON, truncated at 80 KB by "
      "default.",
      "GithubApiArgs");
}

Json set_root_dir_definition() {
  return generated_definition(
      "set_root_dir",
      "Swap the active source root (local-workspace mode only). Pass `path` to a directory; the "
      "framework canonicalises it, rebinds the source tools (`read_source`, `grep`, "
      "`list_source`), and fires the post-activate hook so any downstream graph rebuilds against "
      "the new root. Pass `revs` (an integer N, or a list of git revspecs) to load multiple "
      "revisions of the root into one graph — N loads the newest N stable release tags of the "
      "dominant tag family plus HEAD (prereleases and unrelated tag families skipped); requires "
      "the root to be a git repo. Inventory persists across swaps; SHA-gating skips rebuilds "
      "when the same root is re-bound with no content changes.",
      "SetRootDirArgs");
}

// The defaults named in the text ("all", "open", 20) repeat the initializers of GithubIssuesArgs
// and must move with them.
Json github_issues_definition() {
  return generated_definition(
      "github_issues",
      "Search, list, or fetch GitHub issues / pull requests / Discussions. Pass `number=N` for "
      "FETCH (single issue/PR/discussion); `query=\"...\"` for SEARCH (across issues+PRs and "
      "Discussions); neither for LIST. `kind` ∈ \"issue\" / \"pr\" / \"discussion\" / \"all\" "
      "(default). `state` ∈ \"open\" (default) / \"closed\" / \"all\". `limit` caps result count "
      "(default 20). `labels` is a comma-separated string. `repo_name=\"org/repo\"` overrides the "
      "active repo for one call. FETCH responses collapse big code blocks / patches / comments "
      "into `cb_N` / `patch_N` / `comment_N` / `overflow` placeholders; pass `element_id=\"cb_1\"` "
      "(with the same `number`) to retrieve a single element, optionally narrowed by "
      "`lines=\"40-60\"` or `grep=\"pat\"`. `refresh=true` bypasses the cache for re-fetch.",
      "GithubIssuesArgs");
}

// The default of 10 for `top` is not set by the record, whose `top` stays empty when not given.
// The text holds non-ASCII characters and must stay valid UTF-8, because nlohmann's dump() throws
// by default on malformed bytes. Adjacent literals join without a separator, so keep the space
// that ends each piece.
Json screen_stargazers_definition() {
  return generated_definition(
      "screen_stargazers",
      "Screen the people around a GitHub project to find relevant developers, notable/legendary "
      "devs, architectural peers, and actual users — cheaply. Seed on a repo "
      "(`repo=\"owner/repo\"` → screens its stargazers) OR an explicit user list "
      "(`users=\"alice,bob\"` → screens them directly). With just a repo it auto-derives "
      "relevance keywords + tech stack from the repo itself, bulk-fetches each person's public "
      "repo portfolio over plain REST (~1 request per person, no GraphQL, no READMEs), "
      "classifies them, and enriches a bounded shortlist with follower counts, "
      "dependency-adoption, stack co-location, and contributions. Every person gets a "
      "normalized 0–100 score vector on four axes — relatedness, popularity, effort, recency. "
      "RANK/FILTER: pass a `preset` (\"outreach\"=relevant+active by reach, \"peers\"=your stack "
      "by effort, \"legends\"=biggest reach any domain, \"intel\"=on-domain by popularity, "
      "\"adopters\"=actual users), or `rank_by`=relatedness|popularity|effort|recency with "
      "filters (`min_keywords`, `active_since`, `adopters_only`, `stack_only`) and `top`=N "
      "(rank-then-take-N, default 10) for a focused filter→rank→take view; with none, the full "
      "multi-lens browse: `✅ ADOPTERS` (stargazers whose repos actually declare your package as "
      "a dependency — real users, not just watchers), `★ MOST RELEVANT` (relatedness — repos "
      "matching your topic keywords, with follower counts and external contributions), `🏆 "
      "NOTABLE` (popularity/reach lens — your highest-traction stargazers, flagged `LEGEND` for "
      "big audiences/projects), `✦ QUALITY` (best-kept maintained projects), `⚙ STACK MATCH` "
      "(architectural peers who build in your stack — co-location-confirmed where possible), and "
      "a cohort inventory. Override the auto-config with `keywords=\"graph,rag,agent\"` (single "
      "words — \"knowledge,graph\" not \"knowledge-graph\") and `stack=\"Rust,Python\"`; "
      "re-calling with new values re-ranks the cached fetch for free. Treat description-based "
      "leads as candidates to verify by drilling. DRILL via `element_id`: `\"cohort:<key>\"` "
      "(established / single / prolific / casual / dormant / consumers — the overview lists each "
      "key), `\"user:<login>\"` (portfolio), `\"user:<login>/repo:<name>\"` (repo profile), or "
      "`\"user:<login>/repo:<name>/readme\"` (README gist — the only drill that costs a request). "
      "`max_stargazers` samples the most-recent N (the overview reports if results are partial); "
      "`refresh=true` re-fetches.",
      "ScreenStargazersArgs");
}

// The registered name comes from the caller, while the description and the SkillArgs schema are
// the same for whatever name is passed.
Json skill_definition(std::string_view name) {
  return generated_definition(
      name,
      "Load a skill's full methodology by name. A tool description that ends in "
      "`skill(\"<name>\")` is telling you to call this before you use that tool. Returns the "
      "skill body verbatim — never truncated, never a preview. Pass `name` exactly as the "
      "pointer spells it. Skills are per-session: what you load is remembered for as long as "
      "this session keeps working, and a new session, or one that has made no tool call for ten "
      "minutes, starts empty.",
      "SkillArgs");
}

// Returned as a result and not thrown, unlike the refusals of read_tool_arguments. A reader
// message "missing field `path`" comes out as "invalid arguments: missing field `path`".
// argument_tool also sends its duplicate-field message through here.
Json invalid_arguments_result(std::string_view reader_message) {
  return text_tool_result_json("invalid arguments: " + std::string(reader_message), true);
}

// `resolve` must hold a callable, since an empty std::function throws when called. `args.path` is
// handed on as read, and can be empty when the call had no arguments object, because the reader
// then gives a required string as empty.
std::string github_api_request(const GithubApiArgs& args, const RepositoryResolver& resolve,
                               GithubApiClient& client) {
  const RepositoryResolution resolved = resolve(args.repo_name);
  // Tests only whether a repository is present, so an empty string in it would still go to the
  // client. The explanation comes back as ordinary text, with nothing in the return value to tell
  // it from an API answer.
  if (!resolved.repository) return resolved.explanation;
  // value_or replaces only an absent limit: without `truncate_at` the client gets 80000, with 500
  // it gets 500, and an explicit 0 is passed on as 0.
  return client.github_api_get(*resolved.repository, args.path,
                               args.truncate_at.value_or(kGithubApiDefaultTruncation));
}

}  // namespace tovlex::quillet
