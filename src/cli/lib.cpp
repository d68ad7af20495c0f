/*
 * Builds the tree of command definitions that describes the command line and, in the other
 * direction, turns parsed matches into typed command values. cli_command starts the tree and the
 * add_subcommands functions hang the commands and the two nested groups on it; Cli::from_parsed
 * walks the same shape downwards, with each level taking its subcommand's matches and passing them
 * on. The two halves are tied together only by strings: command names and argument ids written in
 * a definition are looked up again by the same text in from_parsed, so a change to one needs the
 * same change in the other. The value type asked for there has to agree with the ArgType declared
 * here. Extraction fails by throwing ExtractionError, so a caller gets a complete command or none.
 */
#include "cli/lib.h"

#include <utility>

namespace tovlex::cli {

namespace {

using Kind = ExtractionError::Kind;

// Changes only ASCII a to z, independent of the locale, and passes digits and underscores through:
// "response_full" becomes "RESPONSE_FULL".
std::string upper_id(std::string_view id) {
  std::string out;
  for (char c : id) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// Leaves long_name, short_name and default_text as ArgDef initialises them, since a positional is
// given by its place and not by a name. None of the positionals built here carries a default; an
// optional one is read back as an empty optional.
ArgDef positional(std::string id, std::string value_name, ArgType type, Presence presence,
                  std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.value_name = std::move(value_name);
  a.type = type;
  a.presence = presence;
  a.help = std::move(help);
  return a;
}

// The id is the key used for extraction, while long_name is what the user types, so the two may
// differ: "timeout_ms" is spelled "timeout-ms". The default text goes with Presence::Default; the
// definitions below that use that presence each supply one, which is why their values are read
// with req and not opt.
ArgDef option(std::string id, std::string long_name, std::string value_name, ArgType type,
              Presence presence, std::string help, std::string default_text = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.type = type;
  a.presence = presence;
  a.help = std::move(help);
  a.default_text = std::move(default_text);
  return a;
}

// A flag is read back through flag_value, which throws when no bool is stored under its id. Even
// an optional flag that was not typed must therefore arrive as false rather than be absent.
ArgDef flag(std::string id, std::string long_name, std::string help,
            Presence presence = Presence::Optional) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.long_name = std::move(long_name);
  // Reads a.id and not the parameter, because id was moved from three lines earlier; upper_id(id)
  // here could see an emptied string.
  a.value_name = upper_id(a.id);
  a.type = ArgType::Flag;
  a.presence = presence;
  a.help = std::move(help);
  return a;
}

// Adds the conflict to a finished definition and hands it on. There is room for one other id, so a
// second call would replace the first conflict rather than add to it.
ArgDef conflicting(ArgDef a, std::string other) {
  a.conflicts_with = std::move(other);
  return a;
}

// The default texts, each made once from its member.
const std::string& default_table_result() {
  // A function-local static is built on the first call, which avoids depending on the
  // initialisation order of other source files, and it stays alive afterwards, so the returned
  // reference remains valid. Taking the text from the format type keeps the default in step with
  // that type's own spelling.
  static const std::string cell{ResultFormat::of(ResultFormat::Table).text()};
  return cell;
}
const std::string& default_json_result() {
  static const std::string cell{ResultFormat::of(ResultFormat::Json).text()};
  return cell;
}
const std::string& default_table_list() {
  static const std::string cell{ListFormat::of(ListFormat::Table).text()};
  return cell;
}
// Shared by the `check`, `open` and `build` dialect options. `status` does not use it, because its
// default depends on another argument.
const std::string& default_obsidian() {
  static const std::string cell{CliDialect::of(CliDialect::Obsidian).text()};
  return cell;
}

// Builds a complete leaf command. long_about stays empty unless a caller passes the last argument,
// and the group's argument ids are derived from the list so they cannot drift from it.
CommandDef command(std::string name, std::string group_id, std::string about,
                   std::vector<ArgDef> args, std::string long_about = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  c.args = std::move(args);
  c.group_id = std::move(group_id);
  // Walks c.args, since args has already been moved into it and would give an empty group. The ids
  // keep the declared order: for `export-sqlite` the result is "graph", "output".
  for (const ArgDef& a : c.args) c.group_args.push_back(a.id);
  return c;
}

constexpr const char* kGraphHelp = "Path to the `.tvx` file";
constexpr const char* kTimeoutHelp =
    "Deadline for this statement, in milliseconds. Omitted means no deadline, which is this CLI's "
    "declared default: Ctrl-C is the interactive cancel, and a batch query over a very large "
    "graph may legitimately run for hours. 0 is the same as omitting it";
// The minimum appears here as help text only; the extraction below copies the number without
// comparing it with 4096. The `expand` command words its own budget help and repeats the figure,
// so both texts have to change together.
constexpr const char* kAgentBudgetHelp = "Serialized-byte budget for agent output (minimum 4096)";
constexpr const char* kAgentFullHelp = "Return the complete agent envelope inline";

// The required form of the graph argument, for commands that cannot work without a file. The root
// command declares its own optional "graph"; the ids do not clash because a subcommand's values
// are read from its own matches.
ArgDef graph_arg() {
  return positional("graph", "GRAPH", ArgType::Path, Presence::Required, kGraphHelp);
}

// The default is a parameter because the commands differ: `query` and `write` pass the table text,
// `session` the JSON text. The value has to be read back as ResultFormat.
ArgDef result_format_arg(std::string help, const std::string& default_text) {
  return option("format", "format", "FORMAT", ArgType::ResultFormat, Presence::Default,
                std::move(help), default_text);
}

// Uses the same id and option name as result_format_arg but a different value type, so commands
// built with this one must read "format" as ListFormat.
ArgDef list_format_arg(std::string help) {
  return option("format", "format", "FORMAT", ArgType::ListFormat, Presence::Default,
                std::move(help), default_table_list());
}

ArgDef timeout_arg() {
  return option("timeout_ms", "timeout-ms", "TIMEOUT_MS", ArgType::U64, Presence::Optional,
                kTimeoutHelp);
}

// The byte budget of agent output, which excludes the full-response flag.
ArgDef budget_arg(std::string help) {
  // The conflict names "response_full" by id, so a command that takes this budget also has to
  // define that flag, as `query`, `write` and `expand` do. The conflict is recorded on this side
  // only; the flag's definition does not mention the budget.
  return conflicting(option("response_max_bytes", "response-max-bytes", "RESPONSE_MAX_BYTES",
                            ArgType::U64, Presence::Optional, std::move(help)),
                     "response_full");
}

ArgDef text_option(std::string id, std::string long_name, std::string help) {
  // Computed in its own statement before id is moved. The order in which call arguments are
  // evaluated is not fixed, so writing upper_id(id) next to std::move(id) in one call could read a
  // moved-from string.
  std::string value_name = upper_id(id);
  return option(std::move(id), std::move(long_name), std::move(value_name), ArgType::Text,
                Presence::Optional, std::move(help));
}

// Has no save, scope or stamp arguments, in contrast to `write`; the timeout, budget and
// full-response arguments are the same in both.
CommandDef query_command() {
  return command(
      "query", "Query", "Run a read-only Cypher query against a `.tvx` graph and print the result",
      {graph_arg(),
       positional("query", "QUERY", ArgType::Text, Presence::Required, "Cypher query string"),
       result_format_arg("Output format", default_table_result()),
       flag("parallel", "parallel",
            "Opt in to the parallel runtime for this query. A hint: operators that cannot "
            "partition deterministically, and queries below the engine's runtime size gate, "
            "still run sequentially"),
       timeout_arg(), budget_arg(kAgentBudgetHelp),
       flag("response_full", "response-full", kAgentFullHelp)});
}

// Saving is a separate choice, so a statement can succeed without the file being asked to change.
// The write scope travels through extraction as one comma-separated string; splitting it is left
// to the code that runs the command.
CommandDef write_command() {
  return command(
      "write", "Write", "Run a write-capable Cypher statement against a `.tvx` graph",
      {graph_arg(),
       positional("query", "QUERY", ArgType::Text, Presence::Required, "Cypher statement"),
       result_format_arg("Output format", default_table_result()),
       flag("save", "save", "Persist the graph after a successful statement"),
       text_option("write_scope", "write-scope",
              "Comma-separated node-type whitelist. Node writes (CREATE, MERGE, SET, REMOVE, "
              "DELETE, DETACH DELETE, node-type DDL) are judged by the node's stored type; a "
              "relationship write needs at least one endpoint in the list"),
       text_option("git_sha", "git-sha", "Git SHA to stamp on auto_timestamp types"),
       text_option("modified_by", "modified-by", "Actor id to stamp on auto_timestamp types"),
       timeout_arg(), budget_arg(kAgentBudgetHelp),
       flag("response_full", "response-full", kAgentFullHelp)});
}

// "done" is an option and still required, so it has to be given by name and has no default to fall
// back on. "relationship" is read as a required value too, but its default text supplies it when
// the user leaves it out.
CommandDef ready_set_command() {
  return command(
      "ready-set", "ReadySet", "Print the dependency frontier from `CALL ready_set(...)`",
      {graph_arg(),
       option("relationship", "relationship", "RELATIONSHIP", ArgType::Text, Presence::Default,
              "Dependency relationship type", "DEPENDS_ON"),
       option("done", "done", "DONE", ArgType::Text, Presence::Required,
              R"(Done predicate over `n`, for example: `n.status = "done"`)"),
       option("node_type", "node-type", "NODE_TYPE", ArgType::Text, Presence::Optional,
              "Optional node type to include in the frontier"),
       list_format_arg("Output format")});
}

// The presence of "name" selects what the command does: an empty optional means list the skills, a
// value means print that body. The format matters only for the listing.
CommandDef skill_command() {
  return command(
      "skill", "Skill", "List the skills a graph carries, or print one skill's body",
      {graph_arg(),
       positional("name", "NAME", ArgType::Text, Presence::Optional,
                  "Skill name. Omit to list every skill the graph carries"),
       list_format_arg("Output format for the listing. A body is always printed raw")},
      "List the skills a graph carries, or print one skill's body.\n\n"
      "A skill is markdown methodology stored inside the `.tvx` itself, which an MCP server "
      "serves to an agent at boot. With no name this lists what the graph carries; with one it "
      "prints that body raw, so it can be piped or redirected to a file.");
}

// Each overview flag and its detail option are independent ids, such as "cypher" and
// "cypher_topics", so extraction can deliver either without the other. "max_pairs" has no default
// and stays empty when omitted, whereas "sample_truncate" has the default text "40" and is read as
// a number that must be present.
CommandDef describe_command() {
  return command(
      "describe", "Describe",
      "Print the XML graph description used by agents for structure discovery",
      {graph_arg(),
       option("types", "types", "TYPES", ArgType::Text, Presence::Optional,
              "Comma-separated node types for focused detail"),
       option("type_search", "type-search", "TYPE_SEARCH", ArgType::Text, Presence::Optional,
              "Search node types by name"),
       flag("connections", "connections", "Include connection overview"),
       option("connection_types", "connection-types", "CONNECTION_TYPES", ArgType::Text,
              Presence::Optional, "Comma-separated connection types for deep-dive detail"),
       flag("cypher", "cypher", "Include compact Cypher reference"),
       option("cypher_topics", "cypher-topics", "CYPHER_TOPICS", ArgType::Text,
              Presence::Optional, "Comma-separated Cypher topics for detailed docs"),
       flag("fluent", "fluent", "Include compact fluent API reference"),
       option("fluent_topics", "fluent-topics", "FLUENT_TOPICS", ArgType::Text,
              Presence::Optional, "Comma-separated fluent API topics for detailed docs"),
       option("max_pairs", "max-pairs", "MAX_PAIRS", ArgType::U64, Presence::Optional,
              "Max `(source_type, target_type)` pairs for connection deep-dives"),
       option("sample_truncate", "sample-truncate", "SAMPLE_TRUNCATE", ArgType::U64,
              Presence::Default, "Truncate long sample strings to this many characters", "40")});
}

// The scope and stamp values are given once for the whole session and apply to its write requests.
// There is no timeout or response budget argument at this level.
CommandDef session_command() {
  return command(
      "session", "Session", "Keep one graph loaded and process JSONL requests on stdin",
      {graph_arg(),
       result_format_arg("Default output format for query/write responses",
                         default_json_result()),
       flag("save_on_exit", "save-on-exit", "Save the graph when the session exits successfully"),
       text_option("write_scope", "write-scope",
              "Comma-separated node-type whitelist for write requests. Node writes are judged by "
              "the node's stored type; a relationship write needs at least one endpoint in the "
              "list"),
       text_option("git_sha", "git-sha",
                   "Git SHA to stamp on auto_timestamp types for write requests"),
       text_option("modified_by", "modified-by",
                   "Actor id to stamp on auto_timestamp types for write requests")});
}

// The id here is "file", not "graph", although the help text is shared; extraction has to ask for
// "file". The raw string lets the setup command keep its inner quotes unescaped.
CommandDef export_text_command() {
  return command(
      "export-text", "ExportText",
      R"(Print a deterministic, human-readable text projection of a `.tvx` to stdout — the canonical form for a git `textconv` diff filter. Set up: `git config diff.tovlex.textconv "tovlex export-text"` + `echo '*.tvx diff=tovlex' >> .gitattributes`)",
      {positional("file", "FILE", ArgType::Path, Presence::Required, kGraphHelp)});
}

CommandDef diff_command() {
  return command(
      "diff", "Diff",
      "Show what changed between two `.tvx` graphs — a structural delta over the deterministic "
      "text projection: `-` lines dropped from A, `+` lines added in B (a node/edge whose "
      "properties changed shows as a `-`/`+` pair)",
      {positional("a", "A", ArgType::Path, Presence::Required, R"(The "before" `.tvx`)"),
       positional("b", "B", ArgType::Path, Presence::Required, R"(The "after" `.tvx`)")});
}

// An omitted output is kept as an empty optional rather than replaced by a path, which is how the
// command knows to use stdout.
CommandDef export_sqlite_command() {
  return command(
      "export-sqlite", "ExportSqlite",
      "Export a `.tvx` as a SQLite-dialect SQL script — the no-lock-in exit. Node types become "
      "tables, connection types become link tables. Ingest with: `sqlite3 target.db < dump.sql`",
      {graph_arg(),
       positional("output", "OUTPUT", ArgType::Path, Presence::Optional,
                  "Where to write the SQL script. Omit to write to stdout")});
}

CommandDef migrate_command() {
  return command(
      "migrate", "Migrate",
      "Apply pending Cypher migrations and advance the graph's user-schema version. Migrations "
      "are `<version>_<name>.cypher` files in one directory, applied in ascending version order; "
      "a re-run is a no-op. A file's statements end at each `;` outside quotes and backtick names; "
      "there, `//` starts a comment that runs to the end of its line, and a `;` in it ends no "
      "statement",
      {graph_arg(),
       positional("directory", "DIRECTORY", ArgType::Path, Presence::Required,
                  "Directory holding the `<version>_<name>.cypher` migrations"),
       flag("dry_run", "dry-run", "Print the plan without applying or saving anything")});
}

// The value is 32 bits wide, unlike the 64-bit numbers of the other commands, and must be read
// back as std::uint32_t. Its presence switches the command from printing the version to stamping
// it.
CommandDef schema_version_command() {
  return command(
      "schema-version", "SchemaVersion",
      "Print the graph's user-schema version (the caller's own data-model revision, distinct "
      "from the `.tvx` format version)",
      {graph_arg(),
       option("set", "set", "SET", ArgType::U32, Presence::Optional,
              R"(Stamp this version instead of printing — the "adopt migrations on an existing graph" operation. Runs nothing; it asserts that the data already has the shape migrations up to this version produce)")});
}

// Makes a node that holds only further commands. The caller fills in the subcommands and the about
// text; group_id and group_args are left as they were initialised, because the node has no
// arguments of its own.
CommandDef group(std::string name) {
  CommandDef c;
  c.name = std::move(name);
  c.subcommand_required = true;
  return c;
}

// ---- extraction helpers -----------------------------------------------------------------------

[[noreturn]] void missing(const char* id) {
  // The message ends with the argument's id, not the spelling the user types: a missing
  // "sample_truncate" is reported with the underscore and without dashes.
  throw ExtractionError{Kind::MissingRequiredArgument,
                        std::string("the following required argument was not provided: ") + id};
}

// For arguments that must have a value after parsing: required ones, ones with a default, and
// flags. An absent value throws here, and because missing does not return, the dereference below
// it is reached only with a value present.
template <class T>
T req(ParsedMatches& m, const char* id) {
  std::optional<T> v = m.remove_one<T>(id);
  if (!v) missing(id);
  return std::move(*v);
}

// Hands out the path as the bytes stored in PathValue, with no text conversion or check that the
// file exists.
std::string req_path(ParsedMatches& m, const char* id) {
  return std::move(req<PathValue>(m, id).bytes);
}

// The optional form of req_path: an absent argument gives nullopt, so a caller can tell it from a
// path that was given.
std::optional<std::string> opt_path(ParsedMatches& m, const char* id) {
  std::optional<PathValue> v = m.remove_one<PathValue>(id);
  if (!v) return std::nullopt;
  return std::move(v->bytes);
}

// Keeps absence visible to the command instead of turning it into zero or empty text. Use it only
// for arguments declared without a default; for the others, req reports an absence that should not
// occur.
template <class T>
std::optional<T> opt(ParsedMatches& m, const char* id) {
  return m.remove_one<T>(id);
}

bool flag_value(ParsedMatches& m, const char* id) { return req<bool>(m, id); }

// Takes the selected subcommand's name together with that subcommand's own matches, so the callers
// read arguments from the inner set and not from the one passed in. This goes down one level per
// call, which is why nested groups call it again through their own from_parsed.
std::pair<std::string, ParsedMatches> chosen(ParsedMatches& parsed) {
  auto sub = parsed.remove_subcommand();
  if (!sub) {
    throw ExtractionError{Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
  }
  return std::move(*sub);
}

// Reached when a name matches none of the branches in a from_parsed, for example after a command
// was defined without adding its branch. Being [[noreturn]], it lets those functions end without a
// return statement.
[[noreturn]] void unrecognized(const std::string& name) {
  throw ExtractionError{Kind::InvalidSubcommand,
                        "the subcommand '" + name + "' wasn't recognized"};
}

}  // namespace

// ---- definitions ------------------------------------------------------------------------------

CommandDef& OkfCommand::add_subcommands(CommandDef& okf) {
  okf.subcommands.push_back(command(
      "check", "Check", "Check a vault and report what a build would find",
      {positional("directory", "DIRECTORY", ArgType::Path, Presence::Required,
                  "Path to the vault directory"),
       option("dialect", "dialect", "DIALECT", ArgType::Dialect, Presence::Default,
              "Which conventions to read the directory with; `okf.validate` defaults to the same "
              "one, while `okf.build` defaults to `okf`",
              default_obsidian()),
       flag("strict", "strict", "Fail on warnings too — what a converter's own test suite wants"),
       flag("json", "json", "Print the report as a JSON object instead of text")},
      "Check a vault and report what a build would find.\n\n"
      "Runs the same read `build` runs and throws the graph away, so the report is what a build "
      "does rather than a second opinion about it. Exits non-zero when the report carries an "
      "error."));
  // "edge_tables" is the list-valued argument: its id is plural, but the option is `--edge-table`,
  // since the user repeats it once per table. The entries stay in their TYPE=HEADING form through
  // extraction.
  okf.subcommands.push_back(command(
      "export", "Export", "Write a `.tvx` graph out as a vault directory",
      {positional("graph", "GRAPH", ArgType::Path, Presence::Required,
                  "Path to the `.tvx` graph to write out"),
       positional("directory", "DIRECTORY", ArgType::Path, Presence::Required,
                  "Directory to write the vault into; created if it does not exist"),
       flag("force", "force", "Replace files this export does not own, and ones edited since"),
       option("source_root", "source-root", "DIR", ArgType::Path, Presence::Optional,
              "The directory the graph's attachments were read from, so their bytes are copied "
              "into the vault"),
       option("edge_tables", "edge-table", "TYPE=HEADING", ArgType::Text, Presence::List,
              "Write this edge type's edges as a table under this heading, keeping their "
              "properties. Repeatable; merged over the source vault's own "
              "`export.edge_tables:`")},
      "Write a `.tvx` graph out as a vault directory.\n\n"
      "Only files a previous export wrote are replaced or removed; anything else in the "
      "directory is refused and named, which exits non-zero."));
  // The dialect has no default text here, because the right one depends on whether `--graph` was
  // given and what that graph was built with. It is declared optional and its fallback is spelled
  // out in the help, so the command has to choose when the value is empty.
  okf.subcommands.push_back(command(
      "status", "Status", "Print a vault's fingerprint, and whether a `.tvx` is still current",
      {positional("directory", "DIRECTORY", ArgType::Path, Presence::Required,
                  "Path to the vault directory"),
       option("graph", "graph", "FILE", ArgType::Path, Presence::Optional,
              "A `.tvx` built from this vault, to compare against it"),
       option("dialect", "dialect", "DIALECT", ArgType::Dialect, Presence::Optional,
              "Which conventions to read the directory with [default: the dialect `--graph` was "
              "built with, else obsidian]")},
      "Print a vault's fingerprint, and whether a `.tvx` is still current.\n\n"
      "Reads no note: the fingerprint is a `stat` pass over the files a build would read "
      "(their sizes and modification times). With `--graph`, exits non-zero when that graph was "
      "built from an older "
      "state of the directory."));
  // "cache" is declared as text and not as a path because the word `none` is a valid value with
  // its own meaning. Extraction passes the word on unchanged, and an omitted option stays distinct
  // from it.
  okf.subcommands.push_back(command(
      "open", "Open", "Open a vault through its cached graph, rebuilding only if it moved",
      {positional("directory", "DIRECTORY", ArgType::Path, Presence::Required,
                  "Path to the vault directory"),
       option("cache", "cache", "PATH|none", ArgType::Text, Presence::Optional,
              "Where to keep the graph [default: `<DIRECTORY>/.tovlex/graph.tvx`], or `none` to "
              "read the vault without caching anything"),
       option("dialect", "dialect", "DIALECT", ArgType::Dialect, Presence::Default,
              "Which conventions to read the directory with", default_obsidian())},
      "Open a vault through its cached graph, rebuilding only if it moved.\n\n"
      "The cache is the vault's own `.tovlex/graph.tvx` unless `--cache` says otherwise. "
      "Prints whether the graph was loaded or rebuilt; a rebuild also prints "
      "the build report on stderr, as `build` does. A cache that cannot be read or written never "
      "fails the command — it is reported and the vault is read instead."));
  // Built as a named variable because option has no parameter for a short name. The short form
  // `-o` has to be set before the definition is moved into the argument list.
  ArgDef output = option("output", "output", "OUTPUT", ArgType::Path, Presence::Required,
                         "Path to write the `.tvx` graph to");
  output.short_name = 'o';
  okf.subcommands.push_back(command(
      "build", "Build", "Build a vault into a `.tvx` graph file",
      {positional("directory", "DIRECTORY", ArgType::Path, Presence::Required,
                  "Path to the vault directory"),
       std::move(output),
       option("dialect", "dialect", "DIALECT", ArgType::Dialect, Presence::Default,
              "Which conventions to read the directory with", default_obsidian())}));
  return okf;
}

CommandDef& ResponseCommand::add_subcommands(CommandDef& response) {
  // The offset's default is the text "0", so a plain `--response-full` request meets the rule that
  // the offset must be zero. A different offset together with that flag is not rejected by the
  // extraction below; only the budget is declared as conflicting with it.
  response.subcommands.push_back(command(
      "expand", "Expand", "Expand retained evidence without opening a graph or rerunning a query",
      {positional("handle", "HANDLE", ArgType::Text, Presence::Required,
                  "Opaque handle emitted by an earlier agent response"),
       option("path", "path", "PATH", ArgType::Text, Presence::Default,
              "JSON Pointer into the retained canonical envelope", ""),
       option("offset", "offset", "OFFSET", ArgType::U64, Presence::Default,
              "Array item, object field, or Unicode-character offset", std::to_string(0)),
       budget_arg("Serialized-byte budget for this expansion (minimum 4096)"),
       flag("response_full", "response-full",
            "Return the complete selected value inline; offset must be zero")}));
  // The one flag in these definitions that is required. It acts as a confirmation: `purge` on its
  // own is incomplete, and the user has to name `--all` to ask for the removal.
  response.subcommands.push_back(command(
      "purge", "Purge", "Remove retained evidence across every workspace namespace",
      {flag("all", "all", "Confirm that the complete per-user response cache is removed",
            Presence::Required)}));
  return response;
}

CommandDef& CliCommand::add_subcommands(CommandDef& root) {
  // A command name has to appear in three places: in a definition added here, in a branch of
  // CliCommand::from_parsed, and in the name list of Cli::from_parsed.
  root.subcommands.push_back(query_command());
  root.subcommands.push_back(write_command());
  root.subcommands.push_back(ready_set_command());
  root.subcommands.push_back(skill_command());
  root.subcommands.push_back(describe_command());
  root.subcommands.push_back(session_command());
  root.subcommands.push_back(export_text_command());
  root.subcommands.push_back(diff_command());
  root.subcommands.push_back(export_sqlite_command());
  root.subcommands.push_back(migrate_command());
  root.subcommands.push_back(schema_version_command());
  // The group is filled through a reference and only then moved into the root. add_subcommands
  // returns that same object, so the about text is set on it directly; setting it after the move
  // would change a moved-from local and be lost.
  CommandDef response = group("response");
  ResponseCommand::add_subcommands(response).about =
      "Retrieve or purge retained agent-response evidence";
  root.subcommands.push_back(std::move(response));
  CommandDef okf = group("okf");
  OkfCommand::add_subcommands(okf).about =
      "Check, build or write a vault directory of Markdown notes";
  root.subcommands.push_back(std::move(okf));
  return root;
}

CommandDef& Cli::add_arguments(CommandDef& root) {
  // Optional, because running the program without arguments starts the shell on a fresh graph. A
  // path to a file that does not exist is also accepted by design, so existence is not a matter
  // for parsing.
  root.args.push_back(positional(
      "graph", "GRAPH", ArgType::Path, Presence::Optional,
      "Path to a `.tvx` file to open. If omitted (or the file does not exist yet), the shell "
      "starts with a fresh in-memory graph"));
  CliCommand::add_subcommands(root);
  root.about = "Tovlex CLI: an interactive Cypher shell for .tvx knowledge graphs";
  root.version = kCliVersion;
  // Declares that the root's own graph path and a subcommand exclude each other: the path opens
  // the shell, while a command such as `query` takes its graph after its own name.
  root.args_conflict_with_subcommands = true;
  // Set by hand because the root is not made by command, which would derive the group from the
  // argument list. An argument added to the root needs its id added to this list as well.
  root.group_id = "Cli";
  root.group_args = {"graph"};
  return root;
}

// Builds a new tree on each call and returns it by value, so a caller may change its copy without
// affecting a later call.
CommandDef cli_command() {
  CommandDef root;
  root.name = "tovlex";
  Cli::add_arguments(root);
  return root;
}

// ---- extraction -------------------------------------------------------------------------------

OkfCommand OkfCommand::from_parsed(ParsedMatches& parsed) {
  // The name m is bound to the selected subcommand's matches, which the helpers below modify as
  // they read. Each branch asks for the same ids as the matching definition in add_subcommands,
  // and a missing required value throws before any command is returned.
  auto [name, m] = chosen(parsed);
  if (name == "check") {
    Check c;
    c.directory = req_path(m, "directory");
    c.dialect = req<CliDialect>(m, "dialect");
    c.strict = flag_value(m, "strict");
    c.json = flag_value(m, "json");
    return {c};
  }
  if (name == "export") {
    Export c;
    c.graph = req_path(m, "graph");
    c.directory = req_path(m, "directory");
    c.force = flag_value(m, "force");
    c.source_root = opt_path(m, "source_root");
    // Goes through remove_many because the option can be repeated. The strings are not split at
    // the `=` here.
    c.edge_tables = m.remove_many<std::string>("edge_tables");
    return {std::move(c)};
  }
  if (name == "status") {
    Status c;
    c.directory = req_path(m, "directory");
    c.graph = opt_path(m, "graph");
    // Read with opt to match the definition without a default. Using req would turn a normal
    // `status` call without `--dialect` into an error.
    c.dialect = opt<CliDialect>(m, "dialect");
    return {std::move(c)};
  }
  if (name == "open") {
    Open c;
    c.directory = req_path(m, "directory");
    // Three cases stay apart for the command: empty for the vault's own cache, the text `none` for
    // no cache, and any other text as a location.
    c.cache = opt<std::string>(m, "cache");
    c.dialect = req<CliDialect>(m, "dialect");
    return {std::move(c)};
  }
  if (name == "build") {
    Build c;
    c.directory = req_path(m, "directory");
    c.output = req_path(m, "output");
    c.dialect = req<CliDialect>(m, "dialect");
    return {std::move(c)};
  }
  unrecognized(name);
}

ResponseCommand ResponseCommand::from_parsed(ParsedMatches& parsed) {
  auto [name, m] = chosen(parsed);
  if (name == "expand") {
    Expand c;
    c.handle = req<std::string>(m, "handle");
    c.path = req<std::string>(m, "path");
    c.offset = req<std::uint64_t>(m, "offset");
    // The budget may be absent, and is expected to be when the full response is requested, since
    // the definitions make the two conflict. The conflict is not checked again here.
    c.response_max_bytes = opt<std::uint64_t>(m, "response_max_bytes");
    c.response_full = flag_value(m, "response_full");
    return {std::move(c)};
  }
  if (name == "purge") {
    Purge c;
    // Carries the confirmation into the command as a value instead of assuming it was given.
    c.all = flag_value(m, "all");
    return {c};
  }
  unrecognized(name);
}

CliCommand CliCommand::from_parsed(ParsedMatches& parsed) {
  // One level of dispatch: the branches compare the whole name, and the ones for `response` and
  // `okf` pass their matches on to a further from_parsed. The order of the branches does not
  // matter, as the names are distinct.
  auto [name, m] = chosen(parsed);
  if (name == "query") {
    Query c;
    c.graph = req_path(m, "graph");
    c.query = req<std::string>(m, "query");
    c.format = req<ResultFormat>(m, "format");
    c.parallel = flag_value(m, "parallel");
    // An explicit `--timeout-ms 0` stays a present value of 0 and is not turned into an empty
    // optional. The help promises that both mean no deadline, so the code that runs the statement
    // has to treat them alike.
    c.timeout_ms = opt<std::uint64_t>(m, "timeout_ms");
    c.response_max_bytes = opt<std::uint64_t>(m, "response_max_bytes");
    c.response_full = flag_value(m, "response_full");
    return {std::move(c)};
  }
  if (name == "write") {
    Write c;
    c.graph = req_path(m, "graph");
    c.query = req<std::string>(m, "query");
    c.format = req<ResultFormat>(m, "format");
    c.save = flag_value(m, "save");
    // The scope and the two stamp values are optional text, so the command can tell "not given"
    // from a given value. That matters most for the scope, where an absent list means no whitelist
    // was asked for.
    c.write_scope = opt<std::string>(m, "write_scope");
    c.git_sha = opt<std::string>(m, "git_sha");
    c.modified_by = opt<std::string>(m, "modified_by");
    c.timeout_ms = opt<std::uint64_t>(m, "timeout_ms");
    c.response_max_bytes = opt<std::uint64_t>(m, "response_max_bytes");
    c.response_full = flag_value(m, "response_full");
    return {std::move(c)};
  }
  if (name == "ready-set") {
    ReadySet c;
    c.graph = req_path(m, "graph");
    c.relationship = req<std::string>(m, "relationship");
    c.done = req<std::string>(m, "done");
    c.node_type = opt<std::string>(m, "node_type");
    c.format = req<ListFormat>(m, "format");
    return {std::move(c)};
  }
  if (name == "skill") {
    Skill c;
    c.graph = req_path(m, "graph");
    c.name = opt<std::string>(m, "name");
    c.format = req<ListFormat>(m, "format");
    return {std::move(c)};
  }
  if (name == "describe") {
    Describe c;
    c.graph = req_path(m, "graph");
    c.types = opt<std::string>(m, "types");
    c.type_search = opt<std::string>(m, "type_search");
    c.connections = flag_value(m, "connections");
    c.connection_types = opt<std::string>(m, "connection_types");
    c.cypher = flag_value(m, "cypher");
    c.cypher_topics = opt<std::string>(m, "cypher_topics");
    c.fluent = flag_value(m, "fluent");
    c.fluent_topics = opt<std::string>(m, "fluent_topics");
    c.max_pairs = opt<std::uint64_t>(m, "max_pairs");
    // With neither number on the command line, this is 40 from the default text, while max_pairs
    // above it is empty and leaves the limit to the command.
    c.sample_truncate = req<std::uint64_t>(m, "sample_truncate");
    return {std::move(c)};
  }
  if (name == "session") {
    Session c;
    c.graph = req_path(m, "graph");
    c.format = req<ResultFormat>(m, "format");
    c.save_on_exit = flag_value(m, "save_on_exit");
    c.write_scope = opt<std::string>(m, "write_scope");
    c.git_sha = opt<std::string>(m, "git_sha");
    c.modified_by = opt<std::string>(m, "modified_by");
    return {std::move(c)};
  }
  if (name == "export-text") return {ExportText{req_path(m, "file")}};
  if (name == "diff") {
    Diff c;
    c.a = req_path(m, "a");
    c.b = req_path(m, "b");
    return {std::move(c)};
  }
  if (name == "export-sqlite") {
    ExportSqlite c;
    c.graph = req_path(m, "graph");
    c.output = opt_path(m, "output");
    return {std::move(c)};
  }
  if (name == "migrate") {
    Migrate c;
    c.graph = req_path(m, "graph");
    c.directory = req_path(m, "directory");
    c.dry_run = flag_value(m, "dry_run");
    return {std::move(c)};
  }
  if (name == "schema-version") {
    SchemaVersion c;
    c.graph = req_path(m, "graph");
    // Empty means print the version. An explicit 0 is a present value and so asks for a stamp;
    // testing the number instead of its presence would confuse the two.
    c.set = opt<std::uint32_t>(m, "set");
    return {std::move(c)};
  }
  // Here m holds the group's matches, which contain a subcommand of their own. For `tovlex
  // response purge --all`, the first chosen yields "response", the second, inside ResponseCommand,
  // yields "purge", and the flag is read from the innermost matches.
  if (name == "response") return {Response{ResponseCommand::from_parsed(m)}};
  if (name == "okf") return {Okf{OkfCommand::from_parsed(m)}};
  unrecognized(name);
}

// Unlike the group extractors, this one accepts input without a subcommand: cli.command then keeps
// its initial state and only the graph path is filled in, which is the shell case.
Cli Cli::from_parsed(ParsedMatches& parsed) {
  Cli cli;
  // Reads the root's own argument. For `tovlex notes.tvx` it holds that path; for `tovlex query
  // notes.tvx ...` the path belongs to the subcommand's matches and this stays empty.
  cli.graph = opt_path(parsed, "graph");
  // Has to list the same names as the branches in CliCommand::from_parsed. A name absent from this
  // list is passed over without an error, because unrecognized is reached only after the dispatch
  // below.
  static constexpr const char* kNames[] = {
      "query",   "write",         "ready-set", "skill",          "describe", "session", "export-text",
      "diff",    "export-sqlite", "migrate",   "schema-version", "response", "okf"};
  if (parsed.subcommand_name) {
    // Only looks at the name; the subcommand itself is taken out later by chosen, so parsed has to
    // be handed on whole. The loop stops after the first match, so that extraction runs once.
    for (const char* n : kNames) {
      if (*parsed.subcommand_name == n) {
        cli.command = CliCommand::from_parsed(parsed);
        break;
      }
    }
  }
  return cli;
}

}  // namespace tovlex::cli
