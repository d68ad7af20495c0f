// The command line's grammar: the root command "tovlex", its thirteen subcommands and two groups
// as parser data, and the plain records the parsed values are extracted into. The dispatch
// works on these records only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "cli/value_sets.h"

namespace tovlex::cli {

inline constexpr const char* kCliVersion = "0.18.1";

// An extraction failure: a definition and its record drifted apart. The parser refuses every
// such command line first, so these are guards.
struct ExtractionError {
  enum class Kind : std::uint8_t { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
  Kind kind;
  std::string message;
};

// The variant holds exactly one subcommand. `run_okf_command` picks the branch by type and asserts
// the last one at compile time, so a new alternative here does not compile until it has a branch
// there.
struct OkfCommand {
  struct Check {
    std::string directory;
    CliDialect dialect;
    bool strict = false;
    bool json = false;
  };
  struct Export {
    std::string graph;
    std::string directory;
    bool force = false;
    std::optional<std::string> source_root;
    // Raw TYPE=HEADING texts, split and checked only when the export runs. A type given twice
    // keeps its last heading.
    std::vector<std::string> edge_tables;
  };
  struct Status {
    std::string directory;
    // Unset, status just prints the directory's fingerprint; set, it compares that fingerprint
    // with the one stored in the graph.
    std::optional<std::string> graph;
    // Unset means the dialect recorded in the graph, or Obsidian when there is none. A value that
    // contradicts the recorded one is refused.
    std::optional<CliDialect> dialect;
  };
  struct Open {
    std::string directory;
    // Three cases: unset takes the default location, the exact word "none" turns the cache off,
    // and other text is a location.
    std::optional<std::string> cache;
    CliDialect dialect;
  };
  struct Build {
    std::string directory;
    std::string output;
    CliDialect dialect;
  };
  std::variant<Check, Export, Status, Open, Build> value;

  static CommandDef& add_subcommands(CommandDef& okf);
  static OkfCommand from_parsed(ParsedMatches& parsed);  // throws ExtractionError
};

struct ResponseCommand {
  struct Expand {
    std::string handle;
    std::string path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> response_max_bytes;
    bool response_full = false;
  };
  struct Purge {
    bool all = false;
  };
  std::variant<Expand, Purge> value;

  static CommandDef& add_subcommands(CommandDef& response);
  static ResponseCommand from_parsed(ParsedMatches& parsed);  // throws ExtractionError
};

struct CliCommand {
  struct Query {
    std::string graph;
    std::string query;
    ResultFormat format;
    bool parallel = false;
    std::optional<std::uint64_t> timeout_ms;
    // This and `response_full` shape the agent envelope only; the table, CSV and JSON paths of
    // `run_query` do not read them.
    std::optional<std::uint64_t> response_max_bytes;
    bool response_full = false;
  };
  struct Write {
    std::string graph;
    std::string query;
    ResultFormat format;
    // Without it the statement still runs and prints its result, but the change is dropped with
    // the command's own copy of the graph.
    bool save = false;
    std::optional<std::string> write_scope;
    std::optional<std::string> git_sha;
    std::optional<std::string> modified_by;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> response_max_bytes;
    bool response_full = false;
  };
  struct ReadySet {
    std::string graph;
    std::string relationship;
    std::string done;
    // When unset, the key is left out of the `ready_set` call altogether instead of being sent
    // empty.
    std::optional<std::string> node_type;
    ListFormat format;
  };
  struct Skill {
    std::string graph;
    // Set, the skill's body is printed raw and `format` is not used; unset, the skills are listed
    // in `format`.
    std::optional<std::string> name;
    ListFormat format;
  };
  struct Describe {
    std::string graph;
    std::optional<std::string> types;
    std::optional<std::string> type_search;
    bool connections = false;
    // A list that names topics wins over the `connections` flag, which by itself asks for the
    // compact form. The cypher and fluent pairs follow the same rule.
    std::optional<std::string> connection_types;
    bool cypher = false;
    std::optional<std::string> cypher_topics;
    bool fluent = false;
    std::optional<std::string> fluent_topics;
    std::optional<std::uint64_t> max_pairs;
    std::uint64_t sample_truncate = 40;
  };
  struct Session {
    std::string graph;
    ResultFormat format;
    bool save_on_exit = false;
    std::optional<std::string> write_scope;
    std::optional<std::string> git_sha;
    std::optional<std::string> modified_by;
  };
  struct ExportText {
    std::string file;
  };
  struct Diff {
    std::string a;
    std::string b;
  };
  struct ExportSqlite {
    std::string graph;
    std::optional<std::string> output;
  };
  struct Migrate {
    std::string graph;
    std::string directory;
    // Stops after the plan is printed: file names and the version stamp have been checked by then,
    // but no migration text has been read.
    bool dry_run = false;
  };
  struct SchemaVersion {
    std::string graph;
    std::optional<std::uint32_t> set;
  };
  struct Response {
    ResponseCommand command;
  };
  struct Okf {
    OkfCommand command;
  };
  std::variant<Query, Write, ReadySet, Skill, Describe, Session, ExportText, Diff, ExportSqlite,
               Migrate, SchemaVersion, Response, Okf>
      value;

  static CommandDef& add_subcommands(CommandDef& root);
  static CliCommand from_parsed(ParsedMatches& parsed);  // throws ExtractionError
};

struct Cli {
  std::optional<std::string> graph;
  std::optional<CliCommand> command;

  static CommandDef& add_arguments(CommandDef& root);
  static Cli from_parsed(ParsedMatches& parsed);  // throws ExtractionError
};

// The complete root command definition.
CommandDef cli_command();

}  // namespace tovlex::cli
