/*
 * Turns the JSON arguments of tool calls into typed records and builds the JSON Schemas that
 * describe them. Both sides work from the same constant field tables, so a name, form or default
 * changed there changes the reader and the schema together. A reader finds its record's table,
 * lets read_record check the members and fill in defaults, and then takes the values out by key.
 * The schema side turns the same rows into properties and keeps the result for each thread. Unfit
 * arguments raise ArgumentError, while an unknown record name is an internal error.
 */
#include "quillet/server/tool_args.h"

#include <map>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/error.h"
#include "quillet/retained.h"

namespace tovlex::quillet {
namespace {

// How a field reads and which property schema it publishes.
enum class Form : std::uint8_t { Text, OptText, Count, OptCount, OptWideCount, Bool, OptRevs };

// A Count or Bool row needs a default: such a field is never reported as missing, and its getter
// expects the key to be there once read_record is done.
struct Field {
  std::string_view name;
  Form form;
  std::string_view description;
  // The default as JSON text ("\".\"", "1", "false"); empty when the field has none.
  std::string_view default_json = {};
};

// The name is the lookup key, the title of the schema and the struct name in the error for
// arguments that are no object. The span only views its table, which has to be a constant of
// static lifetime.
struct RecordSpec {
  std::string_view name;
  std::span<const Field> fields;
  std::string_view description = {};  // the record's own description, when it has one
};

// Published word for word, line breaks included. The two texts differ in what omitting the field
// means: HEAD for a repo, the working tree for a root.
constexpr std::string_view kRevsDescriptionRepo =
    "Optionally load multiple git revisions of the repo into one graph.\nAn integer N loads the "
    "newest N stable release tags of the repo's\ndominant tag family plus HEAD (prereleases like "
    "rc/dev and\nunrelated tag families are skipped); a list of strings uses those\ngit revspecs "
    "(tags, branches, or SHAs) verbatim. Omit for the\ndefault single-revision (HEAD) activation. "
    "A revs request always\nrebuilds (the SHA-skip gate applies only to the plain path).";
constexpr std::string_view kRevsDescriptionRoot =
    "Optionally load multiple git revisions of the new root into one\ngraph. An integer N loads "
    "the newest N stable release tags of the\nrepo's dominant tag family plus HEAD (prereleases "
    "like rc/dev and\nunrelated tag families are skipped); a list of strings uses those\ngit "
    "revspecs (tags, branches, or SHAs) verbatim. Requires the root\nto be a git repo. Omit for "
    "the default single-revision (working\ntree) activation.";
constexpr std::string_view kRepoNameDescription =
    "org/repo override; defaults to the active server repo.";

// The path has a default and so is not required: an empty object reads as path ".", depth 1, no
// glob and dirs_only false.
constexpr Field kListSourceFields[] = {
    {"path", Form::Text, "Subdirectory relative to the source root (default ``\".\"``).", "\".\""},
    {"depth", Form::Count, "Recursion depth (1 = flat ls; 2+ = tree).", "1"},
    {"glob", Form::OptText, "Glob filter for entry names."},
    {"dirs_only", Form::Bool, "Show only directories.", "false"},
};

// Only file_path is required. Defaults that stand just in a description are not filled in here: an
// omitted grep_context reaches the caller as no value, not as 2.
constexpr Field kReadSourceFields[] = {
    {"file_path", Form::Text, "File path relative to the configured source root(s)."},
    {"start_line", Form::OptCount, "Start line (1-indexed). Defaults to start-of-file."},
    {"end_line", Form::OptCount, "End line (1-indexed, inclusive). Defaults to end-of-file."},
    {"grep", Form::OptText, "Regex pattern to filter lines. Returns matching lines plus context."},
    {"grep_context", Form::OptCount, "Lines of context around each grep match (default 2)."},
    {"max_matches", Form::OptCount, "Cap the number of matches returned."},
    {"max_chars", Form::OptCount, "Cap output size in characters."},
    {"rev", Form::OptText,
     "Read the file at this git revision (tag, branch, or commit SHA)\nvia `git show` instead of "
     "the working tree. Requires the active\nsource root to be a git repository. All other "
     "options\n(`start_line`/`grep`/`max_chars`/…) apply to the historical\ncontent unchanged."},
};

// No field is required, so an empty object is accepted and gives no name, three false flags and no
// revs. Combinations of the flags are not checked at this stage.
constexpr Field kRepoManagementFields[] = {
    {"name", Form::OptText, "org/repo to clone and activate. Omit for list mode."},
    {"delete", Form::Bool, "Delete the repo + inventory entry instead of activating.", "false"},
    {"update", Form::Bool, "Refresh the active repo (no name required).", "false"},
    {"force_rebuild", Form::Bool,
     "Bypass the auto-rebuild gate: re-run the post-activate hook\neven when the HEAD SHA matches "
     "the last successful build.\nUseful after upgrading the builder code itself.",
     "false"},
    {"revs", Form::OptRevs, kRevsDescriptionRepo},
};

// Only the JSON type of the pattern is checked here, not whether it compiles.
constexpr Field kGrepFields[] = {
    {"pattern", Form::Text, "Regular expression in RE2 syntax (linear-time; no look-around or back-references)."},
    {"glob", Form::OptText, "File-name glob (e.g. ``\"*.py\"``). Defaults to all files."},
    {"context", Form::Count, "Lines of context around each match (default 0).", "0"},
    {"max_results", Form::OptCount,
     "Cap the number of matches (default 50; pass null/None for unlimited)."},
    {"case_insensitive", Form::Bool, "Case-insensitive matching.", "false"},
};

constexpr Field kPingFields[] = {
    {"message", Form::OptText, "Optional message to echo back. Defaults to \"pong\"."},
};

constexpr Field kGithubApiFields[] = {
    {"path", Form::Text,
     "API path, with or without a leading slash. Repo-relative paths\n(e.g. \"pulls?state=open\", "
     "\"commits/abc\", \"branches\",\n\"compare/main...x\") are prefixed with /repos/<repo_name>/. "
     "Top-level\nresources (\"search/issues?q=...\", \"users/octocat\", \"repos/o/r\") pass\n"
     "through. A leading slash is accepted on either form — \"/repos/o/r\"\nand \"repos/o/r\" "
     "resolve identically."},
    {"repo_name", Form::OptText, kRepoNameDescription},
    {"truncate_at", Form::OptCount, "Truncate response body at N chars (default 80,000)."},
};

// Unlike the path of ListSourceArgs, this one has no default, so an object without it is refused.
constexpr Field kSetRootDirFields[] = {
    {"path", Form::Text, "Absolute or relative path to bind as the new source root."},
    {"revs", Form::OptRevs, kRevsDescriptionRoot},
};

// The words listed for kind and state are description only, and any string passes. The tie between
// element_id and number is likewise not enforced by the reader.
constexpr Field kGithubIssuesFields[] = {
    {"number", Form::OptWideCount, "GitHub issue / PR / Discussion number (FETCH mode)."},
    {"repo_name", Form::OptText, kRepoNameDescription},
    {"query", Form::OptText, "Free-text query (SEARCH mode). When set, `number` is ignored."},
    {"kind", Form::Text, "\"issue\" | \"pr\" | \"discussion\" | \"all\" (default).", "\"all\""},
    {"state", Form::Text, "\"open\" (default) | \"closed\" | \"all\".", "\"open\""},
    {"sort", Form::OptText, "Sort key. Default \"created\" for list mode, relevance for search."},
    {"limit", Form::Count, "Max results to return (default 20).", "20"},
    {"labels", Form::OptText, "Comma-separated label filter (e.g. \"bug,P0\")."},
    {"element_id", Form::OptText,
     "Drill-down: cached collapsed-element ID returned by a previous\nFETCH (e.g. ``\"cb_1\"``, "
     "``\"comment_3\"``, ``\"overflow\"``). When\nset, `number` is required and the call returns "
     "the cached\nelement instead of re-fetching."},
    {"lines", Form::OptText,
     "Line range filter for drill-down (``\"N-M\"`` 1-indexed). Only\nmeaningful alongside "
     "`element_id`. For comment segments,\ninterpreted as comment-index range."},
    {"grep", Form::OptText,
     "Regex pattern for drill-down. Only meaningful alongside\n`element_id`. Returns matching "
     "lines/items plus context."},
    {"context", Form::OptCount,
     "Context lines around each grep match in drill-down mode\n(default 3)."},
    {"refresh", Form::Bool,
     "Force a re-fetch (skip cache) when in FETCH mode. Useful after\nan issue has been updated "
     "upstream.",
     "false"},
};

// Every field may be left out, and the reader does not insist on either repo or users. The date in
// active_since is taken as plain text.
constexpr Field kScreenStargazersFields[] = {
    {"repo", Form::OptText, "Repo whose stargazers to screen, as \"owner/repo\"."},
    {"users", Form::OptText,
     "Alternatively, screen an explicit set of users — comma-separated\nlogins "
     "(\"octocat,pellwick\"). Takes precedence over `repo`."},
    {"preset", Form::OptText,
     "Focused view via a named preset: \"outreach\" (relevant+active by\nreach), \"peers\" (your "
     "stack by effort), \"legends\" (biggest reach),\n\"intel\" (on-domain by popularity), "
     "\"adopters\" (actual users)."},
    {"rank_by", Form::OptText,
     "Or rank explicitly by one axis: relatedness | popularity | effort | recency."},
    {"top", Form::OptCount, "Top-K for the focused/preset view (default 10)."},
    {"min_keywords", Form::OptCount, "Filter: minimum distinct keyword hits (relatedness gate)."},
    {"active_since", Form::OptText, "Filter: only people active since this date (YYYY-MM-DD)."},
    {"adopters_only", Form::Bool, "Filter: only people who actually depend on the seed package.",
     "false"},
    {"stack_only", Form::Bool, "Filter: only architectural (stack) peers.", "false"},
    {"keywords", Form::OptText,
     "Comma-separated topic keywords for the relevance gate (e.g.\n\"graph,rag,agent,llm\"). "
     "Matched whole-word against repo\nname/topics/description; devs hitting ≥2 distinct keywords "
     "are\nsurfaced as leads, single-keyword hits demoted to a footnote."},
    {"stack", Form::OptText,
     "Comma-separated languages defining the seed project's stack (e.g.\n\"Rust,Python\"). "
     "Stargazers using all of them are flagged as a\nkeyword-invisible \"stack match\" to drill "
     "into."},
    {"max_stargazers", Form::OptCount, "Cap the number of stargazers screened (most-recent first)."},
    {"element_id", Form::OptText,
     "Drill into the cached screen instead of returning the overview:\n`cohort:<key>`, "
     "`user:<login>`, `user:<login>/repo:<name>`, or\n\".../readme\". Requires a prior "
     "no-element_id call for the repo."},
    {"refresh", Form::Bool, "Re-fetch from GitHub instead of reusing the cached screen.", "false"},
};

constexpr Field kSkillFields[] = {
    {"name", Form::Text,
     "Name of the skill to load, exactly as the pointer in a tool\ndescription spells it."},
};

// The names must equal those the read functions below ask for. A new record needs its field table,
// a row here and a read function that takes the values out.
constexpr RecordSpec kRecords[] = {
    {"ListSourceArgs", kListSourceFields},
    {"ReadSourceArgs", kReadSourceFields},
    {"RepoManagementArgs", kRepoManagementFields},
    {"GrepArgs", kGrepFields},
    {"PingArgs", kPingFields},
    {"GithubApiArgs", kGithubApiFields},
    {"SetRootDirArgs", kSetRootDirFields},
    {"GithubIssuesArgs", kGithubIssuesFields},
    {"ScreenStargazersArgs", kScreenStargazersFields},
    {"SkillArgs", kSkillFields, "Arguments to the framework's `skill(name)` loader."},
};

// A miss is raised as an internal error, which keeps it apart from the ArgumentError that unfit
// arguments give.
const RecordSpec& record_named(std::string_view name) {
  for (const RecordSpec& r : kRecords) {
    if (r.name == name) return r;
  }
  ::tovlex::throw_internal(__FILE__, __LINE__, fmt::format("no argument record named {}", name));
}

// These names appear only in error messages; both kinds of count are read into 64 bits.
constexpr std::string_view kUnsignedName = "usize";
constexpr std::string_view kWideUnsignedName = "u64";
constexpr std::string_view kRevsMismatch =
    "data did not match any variant of untagged enum RevsRequest";

[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  throw ArgumentError(fmt::format("invalid type: {}, expected {}", describe_found(v), expected));
}

// Must agree with property_schema, which offers null for the same four forms. A null for a Text,
// Count or Bool field goes on to check_value and is refused, even when the field has a default.
bool admits_null(Form f) {
  return f == Form::OptText || f == Form::OptCount || f == Form::OptWideCount || f == Form::OptRevs;
}

bool is_required(const Field& f) { return f.form == Form::Text && f.default_json.empty(); }

// The JSON library stores a parsed non-negative integer as unsigned, but a number built from a
// signed C++ value stays signed even when positive, so both kinds are accepted.
void check_unsigned(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) return;
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return;
    // A negative integer has the right type but the wrong range: -1 is an "invalid value", while
    // 1.5, 2.0 or the string "2" is an "invalid type".
    throw ArgumentError(fmt::format("invalid value: {}, expected {}", describe_found(v), expected));
  }
  invalid_type(v, expected);
}

// Checks one member's value against its field; null for a field that admits it is left to the
// caller (it means absent).
void check_value(const Field& f, const Json& v) {
  // A new Form needs a case here and in property_schema, and a place in admits_null if it may be
  // null.
  switch (f.form) {
    case Form::Text:
    case Form::OptText:
      if (!v.is_string()) invalid_type(v, "a string");
      return;
    case Form::Count:
    case Form::OptCount:
      check_unsigned(v, kUnsignedName);
      return;
    // Accepts exactly what OptCount does; only the type name in the error differs.
    case Form::OptWideCount:
      check_unsigned(v, kWideUnsignedName);
      return;
    case Form::Bool:
      if (!v.is_boolean()) invalid_type(v, "a boolean");
      return;
    // Called just for the error it may raise. The result is dropped, and opt_revs converts the
    // value again when the record is built.
    case Form::OptRevs:
      (void)read_revs_request(v);
      return;
  }
}

// The arguments with every member checked, unnamed members and nulls dropped, defaults filled
// in. A null `arguments` (no arguments object at all) leaves required strings empty.
Json read_record(const RecordSpec& spec, const Json& arguments) {
  // Only checked values are copied into this fresh object, so the getters meet neither a null nor
  // a wrong type.
  Json out = Json::object();
  // No arguments at all differs from an empty object. For GrepArgs, null gives an empty pattern
  // and context 0, while {} raises "missing field `pattern`".
  const bool absent = arguments.is_null();
  if (!absent) {
    if (!arguments.is_object()) invalid_type(arguments, fmt::format("struct {}", spec.name));
    // Members are visited in the object's order; each is checked against the field it names.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      // A member that matches no field runs through this loop without being copied, so unknown
      // names are ignored rather than refused.
      for (const Field& f : spec.fields) {
        if (f.name != it.key()) continue;
        // Leaving the key out makes an explicit null the same as an omitted member for the
        // getters.
        if (it.value().is_null() && admits_null(f.form)) break;
        check_value(f, it.value());
        out[std::string(f.name)] = it.value();
        break;
      }
    }
  }
  // Runs after all given members were checked, so a member of the wrong type is reported ahead of
  // a missing one.
  for (const Field& f : spec.fields) {
    const std::string key(f.name);
    if (out.contains(key)) continue;
    if (is_required(f)) {
      if (!absent) throw ArgumentError(fmt::format("missing field `{}`", f.name));
      out[key] = "";
    } else if (!f.default_json.empty()) {
      // The parsed default is not checked against the form, so the table must hold JSON of the
      // right type: the text "20" gives a number, and a string needs its own quotes inside the
      // text.
      out[key] = Json::parse(f.default_json);
    }
  }
  return out;
}

// Throws when the key is missing, so it is meant for fields that are required or have a default,
// where read_record has put a value in. The same holds for count and flag.
std::string text(const Json& o, const char* key) { return o.at(key).get<std::string>(); }
// An empty string is a value and is returned as such; only a missing key gives none.
std::optional<std::string> opt_text(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return it->get<std::string>();
}
std::uint64_t count(const Json& o, const char* key) { return o.at(key).get<std::uint64_t>(); }
// Serves both OptCount and OptWideCount. Zero is returned as a value and is distinct from none.
std::optional<std::uint64_t> opt_count(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return it->get<std::uint64_t>();
}
bool flag(const Json& o, const char* key) { return o.at(key).get<bool>(); }
std::optional<RevsRequest> opt_revs(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Cannot fail for a record from read_record, since check_value has already put the same value
  // through this conversion.
  return read_revs_request(*it);
}

// ---- schemas -------------------------------------------------------------------------------

Json count_schema(std::string_view format, bool nullable) {
  // JSON Schema states "integer or null" as a list of type names, so a nullable count gets an
  // array here and a plain one a single string.
  Json type = nullable ? Json::array({"integer", "null"}) : Json("integer");
  return Json{{"format", format}, {"minimum", 0}, {"type", std::move(type)}};
}

Json property_schema(const Field& f) {
  Json p;
  switch (f.form) {
    case Form::Text:
      // A brace list made of pairs that begin with a string becomes a JSON object, so this is
      // {"type": "string"} and not a nested array.
      p = {{"type", "string"}};
      break;
    case Form::OptText:
      p = {{"type", Json::array({"string", "null"})}};
      break;
    case Form::Count:
      p = count_schema("uint", false);
      break;
    case Form::OptCount:
      p = count_schema("uint", true);
      break;
    case Form::OptWideCount:
      p = count_schema("uint64", true);
      break;
    case Form::Bool:
      p = {{"type", "boolean"}};
      break;
    case Form::OptRevs:
      // The reference resolves only inside a schema that carries the matching "$defs" entry, which
      // build_schema adds for records with such a field.
      p = {{"anyOf", Json::array({Json{{"$ref", "#/$defs/RevsRequest"}}, Json{{"type", "null"}}})}};
      break;
  }
  p["description"] = f.description;
  // Parsed from the same text read_record uses, so the default a client is shown is the one that
  // is applied.
  if (!f.default_json.empty()) p["default"] = Json::parse(f.default_json);
  return p;
}

Json revs_request_schema() {
  // The two alternatives mirror read_revs_request, a non-negative integer or an array of strings;
  // a change to what one accepts has to be made in the other.
  Json count = count_schema("uint", false);
  count["description"] =
      "Last `n` **stable** release tags of the repo's dominant tag family,\nordered oldest→newest "
      "with `HEAD` appended. Tags are classified\ninto `(prefix, version, is_prerelease)` and "
      "grouped by prefix; the\nfamily with the most stable tags wins, so on a repo with several\n"
      "tag families (e.g. `apache-arrow-*`, `go/v*`, `r-*`) the release\nline is chosen, not an "
      "unrelated package family. Prereleases (rc,\nalpha, beta, dev, pre, preview) and "
      "non-version tags (e.g.\n`r-universe-release`) are excluded. See `Workspace::resolve_revs`\n"
      "for the full selection + fallback semantics.";
  Json list = {{"description", "Explicit git revspecs (tags, branches, or SHAs), used as given."},
               {"items", {{"type", "string"}}},
               {"type", "array"}};
  return Json{
      {"anyOf", Json::array({std::move(count), std::move(list)})},
      {"description",
       "A revisions request carried by the activation tools. `Count(n)`\nresolves to the newest "
       "`n` **stable release** tags of the repo's\ndominant tag family (plus `HEAD`); "
       "`List(revs)` is an explicit set of\ngit revspecs used verbatim. The untagged "
       "deserialization maps a JSON\ninteger to `Count` and a JSON array of strings to `List`, "
       "so the tool\narg accepts `int | [str]`. Resolution happens at activate time — see\n"
       "`Workspace::resolve_revs`."}};
}

// Derives the whole schema from the table, with no text of its own per record, so a field added to
// a table is published without further work here.
Json build_schema(const RecordSpec& spec) {
  Json properties = Json::object();
  Json required = Json::array();
  bool uses_revs = false;
  for (const Field& f : spec.fields) {
    properties[std::string(f.name)] = property_schema(f);
    // Uses the same test as read_record, so what is published as required is what is enforced:
    // GrepArgs gives ["pattern"].
    if (is_required(f)) required.push_back(f.name);
    uses_revs = uses_revs || f.form == Form::OptRevs;
  }
  Json schema = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                 {"properties", std::move(properties)},
                 {"title", spec.name},
                 {"type", "object"}};
  // Left out rather than written as an empty list when nothing is required, as for ListSourceArgs
  // or PingArgs.
  if (!required.empty()) schema["required"] = std::move(required);
  if (!spec.description.empty()) schema["description"] = spec.description;
  // Only records with a revs field carry the definition, since only their properties refer to it.
  if (uses_revs) schema["$defs"] = Json{{"RevsRequest", revs_request_schema()}};
  return schema;
}

}  // namespace

// Example: 3 becomes a count and ["v1", "main"] a list, while "main", -1 and 2.5 are refused with
// one common message. Zero and an empty array pass here as a count of 0 and an empty list.
RevsRequest read_revs_request(const Json& v) {
  if (v.is_number_unsigned()) return RevsRequest::count(v.get<std::uint64_t>());
  // Takes non-negative numbers that are stored as signed, in step with check_unsigned.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return RevsRequest::count(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  }
  if (v.is_array()) {
    std::vector<std::string> revs;
    revs.reserve(v.size());
    for (const Json& item : v) {
      // One item that is not a string refuses the whole list; nothing is skipped or converted.
      if (!item.is_string()) throw ArgumentError(std::string(kRevsMismatch));
      revs.push_back(item.get<std::string>());
    }
    return RevsRequest::list(std::move(revs));
  }
  throw ArgumentError(std::string(kRevsMismatch));
}

// The values are handed over by position, so their order must follow that of the record's members,
// not just the names in the table. The other readers that return a brace list work the same way.
ListSourceArgs read_list_source_args(const Json& arguments) {
  const Json o = read_record(record_named("ListSourceArgs"), arguments);
  return {text(o, "path"), count(o, "depth"), opt_text(o, "glob"), flag(o, "dirs_only")};
}

// Neighbours of the same type make the order matter more here: start_line and end_line in
// exchanged places would still compile.
ReadSourceArgs read_read_source_args(const Json& arguments) {
  const Json o = read_record(record_named("ReadSourceArgs"), arguments);
  return {text(o, "file_path"),         opt_count(o, "start_line"), opt_count(o, "end_line"),
          opt_text(o, "grep"),          opt_count(o, "grep_context"), opt_count(o, "max_matches"),
          opt_count(o, "max_chars"),    opt_text(o, "rev")};
}

RepoManagementArgs read_repo_management_args(const Json& arguments) {
  const Json o = read_record(record_named("RepoManagementArgs"), arguments);
  // The three flags are told apart only by their place in this list.
  return {opt_text(o, "name"), flag(o, "delete"), flag(o, "update"), flag(o, "force_rebuild"),
          opt_revs(o, "revs")};
}

GrepArgs read_grep_args(const Json& arguments) {
  const Json o = read_record(record_named("GrepArgs"), arguments);
  return {text(o, "pattern"), opt_text(o, "glob"), count(o, "context"),
          opt_count(o, "max_results"), flag(o, "case_insensitive")};
}

PingArgs read_ping_args(const Json& arguments) {
  const Json o = read_record(record_named("PingArgs"), arguments);
  return {opt_text(o, "message")};
}

GithubApiArgs read_github_api_args(const Json& arguments) {
  // With a null in place of the arguments object the path comes out empty instead of raising an
  // error, so a caller has to expect an empty string from a required field.
  const Json o = read_record(record_named("GithubApiArgs"), arguments);
  return {text(o, "path"), opt_text(o, "repo_name"), opt_count(o, "truncate_at")};
}

SetRootDirArgs read_set_root_dir_args(const Json& arguments) {
  const Json o = read_record(record_named("SetRootDirArgs"), arguments);
  return {text(o, "path"), opt_revs(o, "revs")};
}

// Assigned member by member, so the order of these lines carries no meaning, unlike the positional
// readers above.
GithubIssuesArgs read_github_issues_args(const Json& arguments) {
  const Json o = read_record(record_named("GithubIssuesArgs"), arguments);
  GithubIssuesArgs a;
  // The wide form needs no getter of its own, because opt_count reads 64 bits for both.
  a.number = opt_count(o, "number");
  a.repo_name = opt_text(o, "repo_name");
  a.query = opt_text(o, "query");
  a.kind = text(o, "kind");
  a.state = text(o, "state");
  a.sort = opt_text(o, "sort");
  a.limit = count(o, "limit");
  a.labels = opt_text(o, "labels");
  a.element_id = opt_text(o, "element_id");
  a.lines = opt_text(o, "lines");
  a.grep = opt_text(o, "grep");
  a.context = opt_count(o, "context");
  a.refresh = flag(o, "refresh");
  return a;
}

// Fields without a value stay empty optionals, so the caller can tell "not given" from a given 0
// or empty string; the three flags are plain false when omitted.
ScreenStargazersArgs read_screen_stargazers_args(const Json& arguments) {
  const Json o = read_record(record_named("ScreenStargazersArgs"), arguments);
  ScreenStargazersArgs a;
  a.repo = opt_text(o, "repo");
  a.users = opt_text(o, "users");
  a.preset = opt_text(o, "preset");
  a.rank_by = opt_text(o, "rank_by");
  a.top = opt_count(o, "top");
  a.min_keywords = opt_count(o, "min_keywords");
  a.active_since = opt_text(o, "active_since");
  a.adopters_only = flag(o, "adopters_only");
  a.stack_only = flag(o, "stack_only");
  a.keywords = opt_text(o, "keywords");
  a.stack = opt_text(o, "stack");
  a.max_stargazers = opt_count(o, "max_stargazers");
  a.element_id = opt_text(o, "element_id");
  a.refresh = flag(o, "refresh");
  return a;
}

SkillArgs read_skill_args(const Json& arguments) {
  const Json o = read_record(record_named("SkillArgs"), arguments);
  return {text(o, "name")};
}

// The returned reference points into the calling thread's own cache and is valid only as long as
// that thread runs. Map entries stay where they are when others are added, so building another
// record's schema leaves earlier references intact.
const Json& generated_args_schema(std::string_view record) {
  // The schemas are constant: each thread builds a record's schema on first use and keeps it.
  thread_local std::map<std::string, Json, std::less<>> cache;
  // The transparent comparison lets the string_view be looked up without first building a string.
  const auto it = cache.find(record);
  if (it != cache.end()) return it->second;
  // The schema is built before anything is inserted, so an unknown record name throws and leaves
  // the cache as it was.
  return cache.emplace(std::string(record), build_schema(record_named(record))).first->second;
}

}  // namespace tovlex::quillet
