/*
 * Declares the server's command line as data and turns an argument vector into a `Cli`. A handful
 * of helpers build option definitions, `server_command` collects them in order, and
 * `parse_server_args` hands that definition to the generic parser, then moves the results field by
 * field into the `Cli`. The option ids tie the two halves together: the same string names an
 * option where it is defined, in the conflict lists and where its value is taken out. The
 * definition is the only state, and it is rebuilt for each parse. Whether a value makes sense,
 * such as a storage word or a path that must exist, is not decided here.
 */
#include "mcp_server/server_cli.h"

#include <utility>

#include "cli/arg_parser.h"

namespace tovlex::mcp_server {
namespace {

using cli::ArgDef;
using cli::ArgKind;
using cli::ArgType;
using cli::Presence;

// The five options that each pick a served mode; at most one may be given.
constexpr const char* kModeOptions[] = {"graph", "source_root", "workspace", "watch", "vault"};

// Derives both visible spellings from the id, so ids are written with underscores:
// `stale_after_days` becomes the option `--stale-after-days` with the placeholder
// `STALE_AFTER_DAYS`. The result is an optional option that takes a value; callers adjust the
// fields that differ before adding it to the command.
ArgDef value_option(std::string id, ArgType type, std::string help = {}) {
  ArgDef a;
  a.kind = ArgKind::Option;
  a.long_name = id;
  for (char& c : a.long_name) {
    if (c == '_') c = '-';
  }
  a.value_name = id;
  for (char& c : a.value_name) {
    // Plain ASCII arithmetic, independent of the locale: 'w' (119) - 97 + 65 gives 87, 'W'.
    // Characters outside a to z, underscores and digits among them, pass through.
    c = c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // Moved only now, because both names above are copied from `id`.
  a.id = std::move(id);
  a.type = type;
  a.presence = Presence::Optional;
  a.help = std::move(help);
  return a;
}

// Starts from a value option to share the naming, then changes the kind and drops the placeholder,
// since a flag takes no value to show in its place.
ArgDef flag_option(std::string id, std::string help) {
  ArgDef a = value_option(std::move(id), ArgType::Flag, std::move(help));
  a.kind = ArgKind::Flag;
  a.value_name.clear();
  return a;
}

// Relies on `a.id` being set already, and on the ids in `kModeOptions` matching the defined ones
// exactly. `watch`, for example, gets `graph`, `source_root`, `workspace` and `vault`. An option
// that found no match would be listed as conflicting with itself.
void exclude_other_modes(ArgDef& a) {
  for (const char* other : kModeOptions) {
    if (a.id != other) a.conflicts_with_all.emplace_back(other);
  }
}

}  // namespace

// The order of the `push_back` calls is the order of the options. Each definition is moved into
// the list, so every adjustment to a local, such as its conflicts or default, has to come before
// its `push_back`.
cli::CommandDef server_command() {
  cli::CommandDef cmd;
  cmd.name = std::string(kProgramName);
  cmd.about =
      "MCP server for Tovlex knowledge graphs (the graph tools on the quillet tool framework, "
      "served over stdio)";

  ArgDef graph = value_option(
      "graph", ArgType::Path,
      "Path to a knowledge graph. An existing `.tvx` file or disk-graph directory is loaded at "
      "boot (mode auto-detected); a path that does not exist is an error unless `--storage` is "
      "given, in which case a fresh, empty graph is created (build-and-serve via the mutation "
      "tools, then `save_graph`)");
  exclude_other_modes(graph);
  cmd.args.push_back(std::move(graph));

  // Declared as plain text, so the parser lets an unknown word through; the three modes are named
  // only in the help.
  cmd.args.push_back(value_option(
      "storage", ArgType::Text,
      "Storage mode (`memory`, `mapped`, or `disk`), applied whether or not `--graph` exists. A "
      "missing path is created in this mode — opt-in, so a typo'd path fails fast instead of "
      "silently serving an empty graph — and an existing graph saved in a different mode is "
      "*converted* to it (memory ⇄ mapped). A disk graph is a directory rather than a file, so "
      "converting into or out of disk mode has no in-place form and is refused at boot. Omit "
      "the flag to serve whatever mode the graph recorded"));

  ArgDef source_root = value_option("source_root", ArgType::Path, "Source-root mode (no graph)");
  exclude_other_modes(source_root);
  cmd.args.push_back(std::move(source_root));

  ArgDef workspace = value_option("workspace", ArgType::Path,
                                  "Workspace mode: clone GitHub repos and build workspace graphs");
  exclude_other_modes(workspace);
  cmd.args.push_back(std::move(workspace));

  ArgDef watch = value_option("watch", ArgType::Path,
                              "Watch mode: rebuild the workspace graph on file changes");
  exclude_other_modes(watch);
  cmd.args.push_back(std::move(watch));

  ArgDef vault = value_option(
      "vault", ArgType::Path,
      "Vault mode: serve a directory of frontmatter-markdown notes as a knowledge graph, "
      "rebuilt from the files whenever they change. Unlike "
      "`--watch`, the producer is built in — no embedding binary is required. "
      "`.tovlex/vault.yaml` configures the build; `.tovlex/skills/` and `.tovlex/recipes/` are "
      "served as the graph's own agent guidance");
  exclude_other_modes(vault);
  cmd.args.push_back(std::move(vault));

  // Text rather than a path because the value may also be the word `none`. As with other texts, it
  // has to be valid UTF-8, which the path options do not demand.
  ArgDef vault_cache = value_option(
      "vault_cache", ArgType::Text,
      "Where vault mode keeps the graph it builds, so a restart serves the vault without "
      "rebuilding it. Defaults to `<VAULT>/.tovlex/graph.tvx`, which travels with the vault — "
      "ship a pre-built vault and the first boot on a new machine costs a `stat` pass instead of "
      "a build. Give a path to keep it elsewhere (a read-only vault, or a cache the vault's own "
      "git history should not carry), or `none` to switch it off and rebuild at every boot. A "
      "cache that cannot be read or written never fails the boot: the server rebuilds and says "
      "so");
  // Replaces the derived placeholder `VAULT_CACHE`, which would not show that a keyword is
  // accepted.
  vault_cache.value_name = "PATH|none";
  vault_cache.requires_arg = "vault";
  cmd.args.push_back(std::move(vault_cache));

  cmd.args.push_back(flag_option(
      "writable",
      R"(Enable the write-mode "agent graph workbench" (single-graph mode): `cypher_query` accepts mutations (optionally `write_scope`-restricted) and the runtime graph-lifecycle tools (`load_graph` / `create_graph` / `save_graph_as`) are registered. Off by default — read-only is the safe default for analysis servers. Equivalent to `extensions.writable: true` in the manifest; either surface alone enables writes (`builtins.save_graph: true` does not — it registers `save_graph` and nothing else))"));

  cmd.args.push_back(value_option(
      "write_scope", ArgType::Text,
      "Operator-pinned write scope: a comma-separated node-type list (`--write-scope Plan,Task`) "
      "the agent's writes may never widen. When set, an agent that omits `write_scope` gets "
      "*this* scope rather than unrestricted writes, and an agent that supplies one gets the "
      "**intersection** of the two. An empty intersection — or an explicitly empty pin — "
      "refuses every mutation. Combines with `extensions.write_scope:` in the manifest by "
      "intersection. Only meaningful on a write-enabled server (`--writable` / "
      "`extensions.writable: true`); a read-only one refuses every mutation already"));

  cmd.args.push_back(value_option(
      "lease_label", ArgType::Text,
      R"(Operator-facing name this server publishes while it holds the graph's writer lease, so a peer refused a write is told *which* client is mid-write ("Claude Desktop") instead of a bare pid. Falls back to `TOVLEX_LEASE_LABEL`, then to the parent process's name — which is usually the MCP client that spawned this server, and is why four clients sharing one manifest still name themselves apart)"));

  cmd.args.push_back(flag_option(
      "parallel",
      "Let this server's Cypher *reads* use the engine's parallel runtime. Off by default: a "
      "server's cores belong to its clients, so nothing turns this on by omission. It is a "
      "permission, not an instruction — operators that cannot partition deterministically, and "
      "queries below the engine's runtime size gate, still run sequentially. Mutations are "
      "deliberately excluded, so a `--writable` server keeps writing sequentially. Equivalent "
      "to `extensions.parallel: true` in the manifest (either surface alone turns it on). The "
      "pool is as wide as the machine's available parallelism; set `TOVLEX_QUERY_THREADS` to "
      "choose another width"));

  // The self-test removes this flag by its spelling before starting the child, as it does
  // `--selftest-path`. Changing either id changes the spelling and calls for the same change in
  // `selftest_forwarded_args`; a child that still received the flag would begin a self-test of its
  // own instead of serving.
  cmd.args.push_back(flag_option(
      "selftest",
      "Run a configuration self-test instead of serving: re-spawn this binary with the same "
      "flags, drive a live MCP handshake (initialize → tools/list → activate → cypher_query), "
      "and print green/red per capability (tools present, graph hydrates, github tools when the "
      "manifest opts in and a token is set). Exits non-zero if any check fails, so it doubles as "
      "a deployment smoke gate"));

  cmd.args.push_back(value_option(
      "selftest_path", ArgType::Path,
      "(`--selftest` only) Activate this directory for the handshake instead of building the "
      "whole `workspace.root`. For `workspace.kind: local` the root is a wide sandbox that "
      "agents narrow with `set_root_dir` and is never built as a unit, so `--selftest` does "
      "registration-only checks by default; pass a small representative subdir here to also "
      "verify a real workspace-graph build + `cypher_query` hydration"));

  cmd.args.push_back(value_option("mcp_config", ArgType::Path));
  cmd.args.push_back(value_option("name", ArgType::Text));

  // The default is given as text, and `parse_server_args` overwrites the field's own initial 7
  // with the parsed number. A new default therefore belongs here, with the one in `Cli` kept
  // equal.
  ArgDef days = value_option("stale_after_days", ArgType::U32);
  days.presence = Presence::Default;
  days.default_text = "7";
  cmd.args.push_back(std::move(days));

  cmd.group_id = "Cli";
  // Runs after the last `push_back`, so the group holds every option; one added below this loop
  // would be left out of it.
  for (const ArgDef& a : cmd.args) cmd.group_args.push_back(a.id);
  return cmd;
}

namespace {

// Takes the bytes out of the matches without converting them, so a path that is not valid UTF-8
// survives. An option that was not given yields `nullopt`.
std::optional<std::string> take_path(cli::ParsedMatches& m, std::string_view id) {
  if (auto p = m.remove_one<cli::PathValue>(id)) return std::move(p->bytes);
  return std::nullopt;
}

// An absent option stays `nullopt`, distinct from an empty text. For `write_scope` the difference
// matters: no pin leaves writes unrestricted by this option, while an empty pin refuses every
// mutation.
std::optional<std::string> take_text(cli::ParsedMatches& m, std::string_view id) {
  return m.remove_one<std::string>(id);
}

// A flag or the day count without a value: their defaults make this unreachable, but a
// definition that drifted must still end as a usage error, not serve with a guess.
struct MissingValue {
  // The option's id with underscores, as defined, not its dashed spelling; it ends up in the error
  // message.
  std::string id;
};

bool take_flag(cli::ParsedMatches& m, const char* id) {
  const std::optional<bool> v = m.remove_one<bool>(id);
  if (!v) throw MissingValue{id};
  return *v;
}

}  // namespace

// Gives a filled `Cli`, or a `ParseExit` that the caller has to print and exit with. It neither
// prints nor ends the process itself.
ServerArgsOutcome parse_server_args(const std::vector<std::string>& argv) {
  const cli::CommandDef cmd = server_command();
  cli::ParseOutcome parsed = cli::parse_command_line(cmd, argv);
  // Help and refusals both leave here, so the `std::get` below can count on holding matches.
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) return std::move(*exit);
  auto& m = std::get<cli::ParsedMatches>(parsed);
  Cli out;
  try {
    // Each id has to match one in `server_command`, and the helper has to fit its declared type:
    // `take_path` for Path, `take_text` for Text, `take_flag` for Flag. The compiler checks
    // neither, so an option added there needs its line here as well.
    out.graph = take_path(m, "graph");
    out.storage = take_text(m, "storage");
    out.source_root = take_path(m, "source_root");
    out.workspace = take_path(m, "workspace");
    out.watch = take_path(m, "watch");
    out.vault = take_path(m, "vault");
    out.vault_cache = take_text(m, "vault_cache");
    out.writable = take_flag(m, "writable");
    out.write_scope = take_text(m, "write_scope");
    out.lease_label = take_text(m, "lease_label");
    out.parallel = take_flag(m, "parallel");
    out.selftest = take_flag(m, "selftest");
    out.selftest_path = take_path(m, "selftest_path");
    out.mcp_config = take_path(m, "mcp_config");
    out.name = take_text(m, "name");
    const std::optional<std::uint32_t> days = m.remove_one<std::uint32_t>("stale_after_days");
    if (!days) throw MissingValue{"stale_after_days"};
    out.stale_after_days = *days;
  } catch (const MissingValue& missing) {
    // Status 2 makes this end like any other usage error. Only `MissingValue` is turned into one;
    // other exceptions pass on to the caller.
    return cli::ParseExit{
        2,
        cli::render_usage_error(
            server_command(), {},
            "the following required argument was not provided: " + missing.id),
        true};
  }
  return out;
}

}  // namespace tovlex::mcp_server
