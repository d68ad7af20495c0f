// The command line's grammar: what each command line extracts into, field by field, and what
// the parser refuses.
#include "cli/lib.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cli/dispatch.h"

namespace tovlex::cli {
namespace {

// Runs one command line through both stages, grammar first and then extraction into the typed
// record, and returns whichever end it reaches. The words come in without a program name, so
// "tovlex" is put in front. They are taken by value, so that insertion leaves the caller's table
// row as it was. An exception from from_parsed is not caught here and passes to the caller.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovlex");
  const CommandDef root = cli_command();
  ParseOutcome out = parse_command_line(root, args);
  // A refusal and a help or version request both end up here, so callers tell them apart by status
  // and to_stderr. The exit is copied out because the pointer leads into the local outcome.
  if (auto* exit = std::get_if<ParseExit>(&out)) return *exit;
  return Cli::from_parsed(std::get<ParsedMatches>(out));
}

// The form for command lines that are meant to succeed. A refusal is recorded as a failure with
// its status and text, and a default Cli is returned so that the caller can go on. ASSERT_* and
// FAIL would not compile here, since gtest allows them only in functions returning void.
Cli parsed(std::vector<std::string> args) {
  auto out = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&out)) {
    ADD_FAILURE() << "refused (" << exit->status << "): " << exit->text;
    return {};
  }
  return std::get<Cli>(std::move(out));
}

// The chosen variant; a missing or different subcommand fails the test and stops the process
// of that case through the exception gtest reports.
template <class T>
const T& command_of(const Cli& cli) {
  // Both throws are caught by the loop in EveryVariantExtractsEveryField, which records them
  // against the row and moves on to the next one. The optional has to be checked first, because
  // the next line dereferences it. The returned reference points into cli, so it is good only as
  // long as that object lives.
  if (!cli.command) throw std::runtime_error("no subcommand");
  const T* c = std::get_if<T>(&cli.command->value);
  if (c == nullptr) throw std::runtime_error("another subcommand");
  return *c;
}

using Opt = std::optional<std::string>;
using U64 = std::optional<std::uint64_t>;
const ResultFormat kTable = ResultFormat::of(ResultFormat::Table);
const ResultFormat kJson = ResultFormat::of(ResultFormat::Json);
const ResultFormat kAgent = ResultFormat::of(ResultFormat::Agent);
// The list formats are a type of their own: ready-set and skill take table, csv and json but
// refuse agent, which query accepts.
const ListFormat kListTable = ListFormat::of(ListFormat::Table);
const ListFormat kListCsv = ListFormat::of(ListFormat::Csv);
const CliDialect kObsidian = CliDialect::of(CliDialect::Obsidian);
const CliDialect kLoose = CliDialect::of(CliDialect::Loose);

// One accepted command line: the words after the program name, and the checks to run on the record
// they extract into.
struct RecordCase {
  std::vector<std::string> args;
  std::function<void(const Cli&)> check;
};

// Rows with few options pin the defaults, and rows with many options pin that the given values
// replace them. When a field or a default changes, the row that covers it has to change too.
TEST(CliRecords, EveryVariantExtractsEveryField) {
  const std::vector<RecordCase> cases = {
      {{}, [](const Cli& c) { EXPECT_FALSE(c.graph); EXPECT_FALSE(c.command); }},
      {{"notyet.tvx"},
       [](const Cli& c) { EXPECT_EQ(c.graph, Opt("notyet.tvx")); EXPECT_FALSE(c.command); }},
      {{"query", "g.tvx", "RETURN 1"},
       [](const Cli& c) {
         // The top-level graph is filled only when a path stands alone, as in "tovlex notyet.tvx".
         // With a subcommand the path lands in that subcommand's own graph field.
         EXPECT_FALSE(c.graph);
         auto& q = command_of<CliCommand::Query>(c);
         EXPECT_EQ(q.graph, "g.tvx");
         EXPECT_EQ(q.query, "RETURN 1");
         EXPECT_EQ(q.format, kTable);
         EXPECT_FALSE(q.parallel);
         // No --timeout-ms gives an empty optional, which is a different result from a timeout of
         // 0, checked two rows further on.
         EXPECT_EQ(q.timeout_ms, U64());
         EXPECT_EQ(q.response_max_bytes, U64());
         EXPECT_FALSE(q.response_full);
       }},
      {{"query", "g.tvx", "RETURN 1", "--format=agent", "--parallel", "--timeout-ms", "+250",
        "--response-max-bytes", "100"},
       [](const Cli& c) {
         auto& q = command_of<CliCommand::Query>(c);
         EXPECT_EQ(q.format, kAgent);
         EXPECT_TRUE(q.parallel);
         // A leading plus sign is accepted: "+250" gives 250. A leading minus or a leading space
         // is refused, as the refusal table shows.
         EXPECT_EQ(q.timeout_ms, U64(250));
         // The parser checks only that this is a number. 100 passes here although
         // validate_response_flags, tested in CliDispatch, demands at least 4096.
         EXPECT_EQ(q.response_max_bytes, U64(100));
       }},
      {{"query", "g.tvx", "RETURN 1", "--format", "agent", "--response-full", "--timeout-ms",
        "0"},
       [](const Cli& c) {
         auto& q = command_of<CliCommand::Query>(c);
         EXPECT_TRUE(q.response_full);
         // Zero is kept as a given value and not folded into "no timeout".
         EXPECT_EQ(q.timeout_ms, U64(0));
       }},
      {{"write", "g.tvx", "CREATE (:A)", "--save", "--write-scope", "A, B", "--git-sha", "abc",
        "--modified-by", "me", "--timeout-ms", "7", "--format", "csv", "--response-max-bytes",
        "5000"},
       [](const Cli& c) {
         auto& w = command_of<CliCommand::Write>(c);
         EXPECT_EQ(w.graph, "g.tvx");
         EXPECT_EQ(w.query, "CREATE (:A)");
         EXPECT_EQ(w.format, ResultFormat::of(ResultFormat::Csv));
         EXPECT_TRUE(w.save);
         EXPECT_EQ(w.write_scope, Opt("A, B"));  // handed on unsplit
         EXPECT_EQ(w.git_sha, Opt("abc"));
         EXPECT_EQ(w.modified_by, Opt("me"));
         EXPECT_EQ(w.timeout_ms, U64(7));
         // The parser also lets a byte limit through next to --format csv. The rule that the limit
         // needs the agent format belongs to validate_response_flags, which runs on the finished
         // record.
         EXPECT_EQ(w.response_max_bytes, U64(5000));
         EXPECT_FALSE(w.response_full);
       }},
      {{"write", "g.tvx", "CREATE (:A)"},
       [](const Cli& c) {
         auto& w = command_of<CliCommand::Write>(c);
         EXPECT_EQ(w.format, kTable);
         EXPECT_FALSE(w.save);
         // The operands are optionals, so this asks whether a value is present and not what it is.
         // A timeout_ms holding 0 would still make the expression true and fail the check.
         EXPECT_FALSE(w.write_scope || w.git_sha || w.modified_by || w.timeout_ms);
       }},
      {{"ready-set", "g.tvx", "--done", "n.status = \"done\""},
       [](const Cli& c) {
         auto& r = command_of<CliCommand::ReadySet>(c);
         EXPECT_EQ(r.graph, "g.tvx");
         EXPECT_EQ(r.relationship, "DEPENDS_ON");
         // The condition is handed on as typed, inner quotes included; the parser does not
         // interpret it.
         EXPECT_EQ(r.done, "n.status = \"done\"");
         EXPECT_EQ(r.node_type, Opt());
         EXPECT_EQ(r.format, kListTable);
       }},
      {{"ready-set", "g.tvx", "--done", "x", "--relationship", "BLOCKS", "--node-type", "Task",
        "--format", "csv"},
       [](const Cli& c) {
         auto& r = command_of<CliCommand::ReadySet>(c);
         EXPECT_EQ(r.relationship, "BLOCKS");
         EXPECT_EQ(r.node_type, Opt("Task"));
         EXPECT_EQ(r.format, kListCsv);
       }},
      {{"skill", "g.tvx"},
       [](const Cli& c) {
         auto& s = command_of<CliCommand::Skill>(c);
         EXPECT_EQ(s.graph, "g.tvx");
         EXPECT_EQ(s.name, Opt());
         EXPECT_EQ(s.format, kListTable);
       }},
      {{"skill", "g.tvx", "review", "--format", "json"},
       [](const Cli& c) {
         auto& s = command_of<CliCommand::Skill>(c);
         EXPECT_EQ(s.name, Opt("review"));
         EXPECT_EQ(s.format, ListFormat::of(ListFormat::Json));
       }},
      {{"describe", "g.tvx"},
       [](const Cli& c) {
         auto& d = command_of<CliCommand::Describe>(c);
         EXPECT_EQ(d.graph, "g.tvx");
         EXPECT_FALSE(d.types || d.type_search || d.connection_types || d.cypher_topics ||
                      d.fluent_topics || d.max_pairs);
         EXPECT_FALSE(d.connections || d.cypher || d.fluent);
         // The one numeric option of describe with a parser default, so it is a plain number,
         // while max_pairs stays an optional.
         EXPECT_EQ(d.sample_truncate, 40u);
       }},
      {{"describe", "g.tvx", "--types", "A,B", "--type-search", "per", "--connections",
        "--connection-types", "R", "--cypher", "--cypher-topics", "match", "--fluent",
        "--fluent-topics", "where", "--max-pairs", "3", "--sample-truncate", "0"},
       [](const Cli& c) {
         auto& d = command_of<CliCommand::Describe>(c);
         // Like write_scope, a comma list reaches the record as one string.
         EXPECT_EQ(d.types, Opt("A,B"));
         EXPECT_EQ(d.type_search, Opt("per"));
         EXPECT_TRUE(d.connections);
         EXPECT_EQ(d.connection_types, Opt("R"));
         EXPECT_TRUE(d.cypher);
         EXPECT_EQ(d.cypher_topics, Opt("match"));
         EXPECT_TRUE(d.fluent);
         EXPECT_EQ(d.fluent_topics, Opt("where"));
         EXPECT_EQ(d.max_pairs, U64(3));
         // An explicit 0 replaces the default of 40, so the code that reads this field must be
         // ready for zero.
         EXPECT_EQ(d.sample_truncate, 0u);
       }},
      {{"session", "g.tvx"},
       [](const Cli& c) {
         auto& s = command_of<CliCommand::Session>(c);
         EXPECT_EQ(s.graph, "g.tvx");
         // Session defaults to json, whereas query and write default to table.
         EXPECT_EQ(s.format, kJson);
         EXPECT_FALSE(s.save_on_exit);
         EXPECT_FALSE(s.write_scope || s.git_sha || s.modified_by);
       }},
      {{"session", "g.tvx", "--format", "table", "--save-on-exit", "--write-scope", "A",
        "--git-sha", "s", "--modified-by", "m"},
       [](const Cli& c) {
         auto& s = command_of<CliCommand::Session>(c);
         EXPECT_EQ(s.format, kTable);
         EXPECT_TRUE(s.save_on_exit);
         EXPECT_EQ(s.write_scope, Opt("A"));
         EXPECT_EQ(s.git_sha, Opt("s"));
         EXPECT_EQ(s.modified_by, Opt("m"));
       }},
      {{"export-text", "f.tvx"},
       [](const Cli& c) { EXPECT_EQ(command_of<CliCommand::ExportText>(c).file, "f.tvx"); }},
      {{"diff", "before.tvx", "after.tvx"},
       [](const Cli& c) {
         auto& d = command_of<CliCommand::Diff>(c);
         EXPECT_EQ(d.a, "before.tvx");
         EXPECT_EQ(d.b, "after.tvx");
       }},
      {{"export-sqlite", "g.tvx"},
       [](const Cli& c) { EXPECT_EQ(command_of<CliCommand::ExportSqlite>(c).output, Opt()); }},
      {{"export-sqlite", "g.tvx", "dump.sql"},
       [](const Cli& c) {
         auto& e = command_of<CliCommand::ExportSqlite>(c);
         EXPECT_EQ(e.graph, "g.tvx");
         EXPECT_EQ(e.output, Opt("dump.sql"));
       }},
      {{"migrate", "g.tvx", "migrations"},
       [](const Cli& c) {
         auto& m = command_of<CliCommand::Migrate>(c);
         EXPECT_EQ(m.graph, "g.tvx");
         EXPECT_EQ(m.directory, "migrations");
         EXPECT_FALSE(m.dry_run);
       }},
      {{"migrate", "g.tvx", "m", "--dry-run"},
       [](const Cli& c) { EXPECT_TRUE(command_of<CliCommand::Migrate>(c).dry_run); }},
      {{"schema-version", "g.tvx"},
       [](const Cli& c) {
         auto& s = command_of<CliCommand::SchemaVersion>(c);
         EXPECT_EQ(s.graph, "g.tvx");
         // Without --set the optional is empty. That must stay distinct from "--set +0" below,
         // which asks for version 0.
         EXPECT_EQ(s.set, std::optional<std::uint32_t>());
       }},
      {{"schema-version", "g.tvx", "--set", "4294967295"},
       [](const Cli& c) {
         // 4294967295 is the largest value a 32-bit unsigned integer holds. One more, 4294967296,
         // is in the refusal table, so the two rows together fix the upper bound.
         EXPECT_EQ(command_of<CliCommand::SchemaVersion>(c).set,
                   std::optional<std::uint32_t>(4294967295u));
       }},
      {{"schema-version", "g.tvx", "--set", "+0"},
       [](const Cli& c) {
         EXPECT_EQ(command_of<CliCommand::SchemaVersion>(c).set, std::optional<std::uint32_t>(0));
       }},
      {{"response", "expand", "tvr_1"},
       [](const Cli& c) {
         auto& r = command_of<CliCommand::Response>(c);
         auto* e = std::get_if<ResponseCommand::Expand>(&r.command.value);
         // ASSERT_NE returns from this lambda only, which is enough to keep the null pointer from
         // being dereferenced below. The loop then goes on with the next row.
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->handle, "tvr_1");
         EXPECT_EQ(e->path, "");
         EXPECT_EQ(e->offset, 0u);
         EXPECT_EQ(e->response_max_bytes, U64());
         EXPECT_FALSE(e->response_full);
       }},
      {{"response", "expand", "h", "--path", "/a/0", "--offset", "+5", "--response-max-bytes",
        "100"},
       [](const Cli& c) {
         // A different alternative makes std::get throw std::bad_variant_access. That derives from
         // std::exception, so the loop reports it as a failure of this row.
         auto& e = std::get<ResponseCommand::Expand>(
             command_of<CliCommand::Response>(c).command.value);
         EXPECT_EQ(e.path, "/a/0");
         EXPECT_EQ(e.offset, 5u);
         EXPECT_EQ(e.response_max_bytes, U64(100));
       }},
      {{"response", "purge", "--all"},
       [](const Cli& c) {
         auto& p = std::get<ResponseCommand::Purge>(
             command_of<CliCommand::Response>(c).command.value);
         // The flag is mandatory: "response purge" without --all is refused by the parser.
         EXPECT_TRUE(p.all);
       }},
      {{"okf", "check", "vault"},
       [](const Cli& c) {
         auto& k = std::get<OkfCommand::Check>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(k.directory, "vault");
         EXPECT_EQ(k.dialect, kObsidian);
         EXPECT_FALSE(k.strict);
         EXPECT_FALSE(k.json);
       }},
      {{"okf", "check", "vault", "--dialect", "loose", "--strict", "--json"},
       [](const Cli& c) {
         auto& k = std::get<OkfCommand::Check>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(k.dialect, kLoose);
         EXPECT_TRUE(k.strict);
         EXPECT_TRUE(k.json);
       }},
      {{"okf", "export", "g.tvx", "out", "--edge-table", "A=Notes", "--force", "--edge-table",
        "B=Refs", "--source-root", "src"},
       [](const Cli& c) {
         auto& e = std::get<OkfCommand::Export>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(e.graph, "g.tvx");
         EXPECT_EQ(e.directory, "out");
         EXPECT_TRUE(e.force);
         EXPECT_EQ(e.source_root, Opt("src"));
         // A repeated option collects its values in command-line order, even with --force standing
         // between the two. The "A=Notes" pairs are not split at the equals sign here.
         EXPECT_EQ(e.edge_tables, (std::vector<std::string>{"A=Notes", "B=Refs"}));
       }},
      {{"okf", "export", "g.tvx", "out"},
       [](const Cli& c) {
         auto& e = std::get<OkfCommand::Export>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_FALSE(e.force);
         EXPECT_EQ(e.source_root, Opt());
         EXPECT_TRUE(e.edge_tables.empty());
       }},
      {{"okf", "status", "vault"},
       [](const Cli& c) {
         auto& s = std::get<OkfCommand::Status>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(s.directory, "vault");
         EXPECT_EQ(s.graph, Opt());
         EXPECT_FALSE(s.dialect.has_value());  // no parser default: the command decides
       }},
      {{"okf", "status", "vault", "--graph", "g.tvx", "--dialect", "okf"},
       [](const Cli& c) {
         auto& s = std::get<OkfCommand::Status>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(s.graph, Opt("g.tvx"));
         EXPECT_EQ(s.dialect, std::optional<CliDialect>(CliDialect::of(CliDialect::Okf)));
       }},
      {{"okf", "open", "vault", "--cache", "none"},
       [](const Cli& c) {
         auto& o = std::get<OkfCommand::Open>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(o.directory, "vault");
         // The word "none" gets no special treatment from the parser and arrives as ordinary text,
         // so telling it from a path is left to the command.
         EXPECT_EQ(o.cache, Opt("none"));
         EXPECT_EQ(o.dialect, kObsidian);
       }},
      {{"okf", "build", "vault", "-o", "out.tvx"},
       [](const Cli& c) {
         auto& b = std::get<OkfCommand::Build>(command_of<CliCommand::Okf>(c).command.value);
         EXPECT_EQ(b.directory, "vault");
         EXPECT_EQ(b.output, "out.tvx");
         EXPECT_EQ(b.dialect, kObsidian);
       }},
      {{"okf", "build", "vault", "-oout.tvx", "--dialect=okf"},
       [](const Cli& c) {
         auto& b = std::get<OkfCommand::Build>(command_of<CliCommand::Okf>(c).command.value);
         // A short option may carry its value in the same word: "-oout.tvx" gives the same output
         // as "-o out.tvx" in the row above.
         EXPECT_EQ(b.output, "out.tvx");
         EXPECT_EQ(b.dialect, CliDialect::of(CliDialect::Okf));
       }},
      // A path that is not UTF-8 keeps its bytes; "--" ends the options.
      {{"export-text", "--", "\xff-raw.tvx"},
       [](const Cli& c) { EXPECT_EQ(command_of<CliCommand::ExportText>(c).file, "\xff-raw.tvx"); }},
  };
  for (const RecordCase& rc : cases) {
    std::string line;
    for (const std::string& a : rc.args) line += " " + a;
    // The trace adds the command line to failures reported inside this iteration, including those
    // raised in the lambda, and is dropped when the iteration ends.
    SCOPED_TRACE("tovlex" + line);
    try {
      // The temporary Cli lives until the call returns, so the references that the lambdas take
      // into it stay valid throughout the check.
      rc.check(parsed(rc.args));
    } catch (const std::exception& e) {
      // Catching per row keeps one wrong variant from hiding the results of the rows after it.
      ADD_FAILURE() << e.what();
    }
  }
}

// One refused command line, with a fragment that shows the refusal came for the expected reason
// and not for some other mistake in the words.
struct RefusalCase {
  std::vector<std::string> args;
  std::string in_message;  // a part of what is printed
};

// A usage error ends with status 2 and goes to standard error, which keeps it out of output that a
// script may be reading.
TEST(CliRecords, ParserRefusesWithStatusTwoOnStandardError) {
  // Numeric bounds sit one step past the range: 18446744073709551616 is 2^64 and 4294967296 is
  // 2^32. The byte \xff is not valid UTF-8, so the message shows U+FFFD, encoded as EF BF BD, in
  // its place. The conflicting response options appear in both orders, because the refusal must
  // not depend on which comes first. Session refuses "--save", so it is not taken as short for
  // --save-on-exit.
  const std::vector<RefusalCase> cases = {
      {{"query", "g.tvx", "RETURN 1", "--format", "Table"}, "table, csv, json, agent"},
      {{"query", "g.tvx", "RETURN 1", "--format", ""}, "table, csv, json, agent"},
      {{"query", "g.tvx", "RETURN 1", "--format", "\xff"}, "'\xEF\xBF\xBD'"},
      {{"skill", "g.tvx", "--format", "agent"}, "[possible values: table, csv, json]"},
      {{"ready-set", "g.tvx", "--done", "x", "--format", "agent"}, "table, csv, json]"},
      {{"okf", "check", "v", "--dialect", "Obsidian"}, "obsidian, okf, loose"},
      {{"query", "g.tvx", "x", "--timeout-ms", "-1"}, "--timeout-ms"},
      {{"query", "g.tvx", "x", "--timeout-ms", "1.5"}, "--timeout-ms"},
      {{"query", "g.tvx", "x", "--timeout-ms", " 5"}, "--timeout-ms"},
      {{"query", "g.tvx", "x", "--timeout-ms", "18446744073709551616"}, "--timeout-ms"},
      {{"query", "g.tvx", "x", "--timeout-ms"}, "a value is required"},
      {{"query", "g.tvx", "x", "--response-full", "--response-max-bytes", "8192"},
       "cannot be used with"},
      {{"response", "expand", "h", "--response-max-bytes", "8192", "--response-full"},
       "cannot be used with"},
      {{"response", "expand", "h", "--offset", "-1"}, "--offset"},
      {{"response", "purge"}, "--all"},
      {{"schema-version", "g.tvx", "--set", "4294967296"}, "4294967296"},
      {{"schema-version", "g.tvx", "--set", "-1"}, "--set"},
      {{"write", "g.tvx"}, "<QUERY>"},
      {{"ready-set", "g.tvx"}, "--done <DONE>"},
      {{"session", "g.tvx", "--save"}, "'--save'"},
      {{"session", "g.tvx", "--timeout-ms", "5"}, "'--timeout-ms'"},
      {{"diff", "a", "b", "c"}, "'c'"},
      {{"export-sqlite", "a", "b", "c"}, "'c'"},
      {{"migrate", "g.tvx"}, "<DIRECTORY>"},
      {{"okf", "export", "g.tvx"}, "<DIRECTORY>"},
      {{"okf", "build", "vault"}, "--output <OUTPUT>"},
      {{"okf", "nope"}, "unrecognized subcommand 'nope'"},
      // A capitalised name is no subcommand; followed by more words it is named as such.
      {{"Query", "g.tvx", "x"}, "unrecognized subcommand 'Query'"},
      {{"g.tvx", "query"}, "unexpected argument 'query'"},
      {{"query", "g.tvx", "x", "--parallel", "--parallel"}, "multiple times"},
      {{"query", "g.tvx", "x", "--parallel=true"}, "--parallel"},
      {{"query", "g.tvx", "x", "--bogus"}, "'--bogus'"},
      {{"query", "g.tvx", "\xff"}, "UTF-8"},
      {{"okf"}, "Usage: tovlex okf"},
      {{"response"}, "Usage: tovlex response"},
  };
  for (const RefusalCase& rc : cases) {
    std::string line;
    for (const std::string& a : rc.args) line += " " + a;
    SCOPED_TRACE("tovlex" + line);
    auto out = parse(rc.args);
    const ParseExit* exit = std::get_if<ParseExit>(&out);
    // This ends the whole test at the first command line that is wrongly accepted, since the
    // checks below need the pointer. The EXPECT lines let the remaining rows run.
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->to_stderr);
    EXPECT_NE(exit->text.find(rc.in_message), std::string::npos) << exit->text;
  }
}

// Help and version requests use the same ParseExit as refusals, so status 0 and to_stderr false
// are what mark them as successful.
TEST(CliRecords, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct HelpCase {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Short and long help for skill differ in their first line only by the final full stop, so the
  // line must be compared whole; a substring search would miss a mix-up. "help skill" gives the
  // long form. "query g.tvx --help" succeeds although the query text is absent, so the help
  // request wins over the missing argument.
  const std::vector<HelpCase> cases = {
      {{"--version"}, "tovlex 0.18.1"},
      {{"-V"}, "tovlex 0.18.1"},
      {{"--help"}, "Tovlex CLI: an interactive Cypher shell for .tvx knowledge graphs"},
      {{"help"}, "Tovlex CLI: an interactive Cypher shell for .tvx knowledge graphs"},
      // The short help shows the one-line about, the long help the long description.
      {{"skill", "-h"}, "List the skills a graph carries, or print one skill's body"},
      {{"skill", "--help"}, "List the skills a graph carries, or print one skill's body."},
      {{"help", "skill"}, "List the skills a graph carries, or print one skill's body."},
      {{"okf", "status", "-h"},
       "Print a vault's fingerprint, and whether a `.tvx` is still current"},
      {{"okf", "help", "status"},
       "Print a vault's fingerprint, and whether a `.tvx` is still current."},
      {{"okf", "--help"}, "Check, build or write a vault directory of Markdown notes"},
      {{"response", "-h"}, "Retrieve or purge retained agent-response evidence"},
      {{"query", "g.tvx", "--help"},
       "Run a read-only Cypher query against a `.tvx` graph and print the result"},
  };
  for (const HelpCase& hc : cases) {
    std::string line;
    for (const std::string& a : hc.args) line += " " + a;
    SCOPED_TRACE("tovlex" + line);
    auto out = parse(hc.args);
    const ParseExit* exit = std::get_if<ParseExit>(&out);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    EXPECT_FALSE(exit->to_stderr);
    // If the text has no newline, find returns npos and substr yields the whole text, so
    // single-line output is handled too.
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), hc.first_line);
  }
  // The version belongs to the root only.
  auto sub = parse({"query", "--version"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(sub));
  // A printed version would also be a ParseExit, so it is the status of 2 that proves the option
  // was refused here.
  EXPECT_EQ(std::get<ParseExit>(sub).status, 2);
}

TEST(CliRecords, HelpShowsDefaultsAndPossibleValues) {
  const CommandDef root = cli_command();
  // The path lists subcommand names below the root and leaves out the program name, yet the usage
  // line must still begin with "tovlex".
  const std::string help = render_help(root, {"query"}, false);
  EXPECT_NE(help.find("Usage: tovlex query [OPTIONS] <GRAPH> <QUERY>"), std::string::npos);
  EXPECT_NE(help.find("--format <FORMAT>"), std::string::npos);
  EXPECT_NE(help.find("Output format [default: table] [possible values: table, csv, json, agent]"),
            std::string::npos);
  const std::string open = render_help(root, {"okf", "open"}, false);
  EXPECT_NE(open.find("--cache <PATH|none>"), std::string::npos);
  const std::string build = render_help(root, {"okf", "build"}, false);
  EXPECT_NE(build.find("-o, --output <OUTPUT>"), std::string::npos);
  const std::string expand = render_help(root, {"response", "expand"}, false);
  EXPECT_NE(expand.find("[default: ]"), std::string::npos);
  // The help text and the extracted record must agree: the Expand row without --offset expects 0
  // as well.
  EXPECT_NE(expand.find("[default: 0]"), std::string::npos);
}

// The order of declaration is part of what is tested, so adding or moving a subcommand means
// updating these lists in the same place.
TEST(CliRecords, SubcommandsInDeclarationOrderWithTheirArgumentGroups) {
  const CommandDef root = cli_command();
  std::vector<std::string> names, groups;
  for (const CommandDef& c : root.subcommands) {
    names.push_back(c.name);
    // Only subcommands with a group id are collected. That makes 11 groups for 13 names: response
    // and okf, which hold nested subcommands, have none.
    if (!c.group_id.empty()) groups.push_back(c.group_id);
    // An id listed in a group must belong to an argument of the same command; a renamed argument
    // with a stale group entry fails here, and the id is printed.
    for (const std::string& id : c.group_args) EXPECT_NE(c.find_arg(id), nullptr) << id;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"query", "write", "ready-set", "skill", "describe",
                                             "session", "export-text", "diff", "export-sqlite",
                                             "migrate", "schema-version", "response", "okf"}));
  EXPECT_EQ(groups, (std::vector<std::string>{"Query", "Write", "ReadySet", "Skill", "Describe",
                                              "Session", "ExportText", "Diff", "ExportSqlite",
                                              "Migrate", "SchemaVersion"}));
  std::vector<std::string> okf;
  for (const CommandDef& c : root.find_subcommand("okf")->subcommands) okf.push_back(c.name);
  EXPECT_EQ(okf, (std::vector<std::string>{"check", "export", "status", "open", "build"}));
  // The same order shows up in refusal messages and help, where the tests look for "table, csv,
  // json, agent".
  EXPECT_EQ(ResultFormat::possible_values(),
            (std::vector<std::string>{"table", "csv", "json", "agent"}));
  EXPECT_EQ(CliDialect::possible_values(), (std::vector<std::string>{"obsidian", "okf", "loose"}));
}

TEST(CliRecords, ExtractionGuardsNameTheMissingPiece) {
  // Values the parser would always supply, taken away to reach the guards.
  ParsedMatches root;
  // Built by hand as a query with its graph but without its query text, a state the parser would
  // refuse. Because the graph is present, the guard has to name the argument "query", which
  // happens to share its name with the subcommand.
  root.subcommand_name = "query";
  root.subcommand = std::make_unique<ParsedMatches>();
  root.subcommand->values["graph"].push_back(PathValue{"g"});
  // The try block is used in place of EXPECT_THROW because the kind and message are inspected too.
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    Cli::from_parsed(root);
    ADD_FAILURE() << "extracted without a query";
  } catch (const ExtractionError& e) {
    EXPECT_EQ(e.kind, ExtractionError::Kind::MissingRequiredArgument);
    EXPECT_EQ(e.message, "the following required argument was not provided: query");
  }
  ParsedMatches okf;
  try {
    // The nested extractor is called directly with empty matches, so its own guard is reached
    // without going through Cli.
    OkfCommand::from_parsed(okf);
    ADD_FAILURE() << "extracted without a subcommand";
  } catch (const ExtractionError& e) {
    EXPECT_EQ(e.message, "a subcommand is required but one was not provided");
  }
  ParsedMatches odd;
  // Subcommand names match by exact case: "check" would select a variant, "Check" must not.
  odd.subcommand_name = "Check";
  odd.subcommand = std::make_unique<ParsedMatches>();
  try {
    OkfCommand::from_parsed(odd);
    ADD_FAILURE() << "a capitalised name selected a variant";
  } catch (const ExtractionError& e) {
    EXPECT_EQ(e.kind, ExtractionError::Kind::InvalidSubcommand);
    EXPECT_EQ(e.message, "the subcommand 'Check' wasn't recognized");
  }
  // A value of the wrong type is a definition out of step with its record.
  ParsedMatches wrong;
  // Both types have a Table value, so this shows that the stored type decides and not the text.
  // Asking for a ResultFormat must raise InternalError and not convert the ListFormat.
  wrong.values["format"].push_back(ListFormat::of(ListFormat::Table));
  EXPECT_THROW(wrong.remove_one<ResultFormat>("format"), InternalError);
}

TEST(CliDispatch, ResponseFlagChecksInOrder) {
  struct FlagCase {
    ResultFormat format;
    U64 max_bytes;
    bool full;
    std::string error;  // empty: accepted
  };
  // The rows fix which complaint wins when several apply. With agent, 4095 and full together, the
  // size error is reported, so the minimum is checked before the conflict. Raising the limit to
  // 4096 lets the conflict through, and 4096 without full is accepted, so the minimum is
  // inclusive.
  const std::vector<FlagCase> cases = {
      {kTable, U64(), true, "--response-max-bytes and --response-full require --format agent"},
      {kJson, U64(8192), false, "--response-max-bytes and --response-full require --format agent"},
      {kAgent, U64(4095), false, "max_bytes must be at least 4096"},
      {kAgent, U64(4095), true, "max_bytes must be at least 4096"},
      {kAgent, U64(4096), true, "full mode cannot also specify max_bytes"},
      {kAgent, U64(4096), false, ""},
      {kAgent, U64(), true, ""},
      {kTable, U64(), false, ""},
  };
  for (const FlagCase& fc : cases) {
    for (int write = 0; write < 2; ++write) {
      // The record is filled in directly because the parser already refuses --response-full
      // together with --response-max-bytes, so those rows could not be reached from a command
      // line. The inner loop repeats each case for Query and Write, which must follow the same
      // rules.
      Cli cli;
      if (write != 0) {
        CliCommand::Write w;
        w.format = fc.format;
        w.response_max_bytes = fc.max_bytes;
        w.response_full = fc.full;
        cli.command = CliCommand{w};
      } else {
        CliCommand::Query q;
        q.format = fc.format;
        q.response_max_bytes = fc.max_bytes;
        q.response_full = fc.full;
        cli.command = CliCommand{q};
      }
      // Stays empty when nothing is thrown, which is how accepted rows match their expected error.
      std::string got;
      try {
        validate_response_flags(cli);
      } catch (const CliError& e) {
        got = e.text();
      }
      // An absent limit prints as 0 in the failure message.
      EXPECT_EQ(got, fc.error) << fc.format.text() << " " << fc.max_bytes.value_or(0) << " "
                               << fc.full;
    }
  }
}

TEST(CliDispatch, SplitCommaList) {
  using List = std::optional<std::vector<std::string>>;
  // Splitting at the commas gives " a ", " " and "b ". Trimming leaves a, a blank and b, and the
  // blank is dropped.
  EXPECT_EQ(split_comma_list(Opt(" a , ,b ")), List({"a", "b"}));
  // When no entry survives, the result is an empty optional and not an empty vector, so callers
  // have one "no list" state to check for.
  EXPECT_EQ(split_comma_list(Opt(" , ,")), List());
  EXPECT_EQ(split_comma_list(Opt("")), List());
  EXPECT_EQ(split_comma_list(Opt()), List());
  EXPECT_EQ(split_comma_list(Opt("one")), List({"one"}));
}

// A CliError can wrap another as its cause. The text joins the messages with ": ", outermost
// first.
TEST(CliDispatch, ErrorChainsJoinOutermostFirst) {
  const CliError inner("cause");
  const CliError outer("context", inner);
  EXPECT_EQ(outer.text(), "context: cause");
  const CliError top("top", outer);
  // Wrapping an error that already has a cause keeps the full depth: top wraps outer, which wraps
  // inner, and chain() returns three separate entries.
  EXPECT_EQ(top.chain(), (std::vector<std::string>{"top", "context", "cause"}));
  // The flag selects the message: true reports that the file changed since loading, while false,
  // below, reports a failed save and appends the detail text "disk full".
  EXPECT_EQ(save_failure_error("g.tvx", true, "").text(),
            "refusing to overwrite g.tvx: it changed since this session loaded it");
  EXPECT_EQ(save_failure_error("g.tvx", false, "disk full").text(),
            "failed to save g.tvx: disk full");
  // what() returns a C string, so the characters are compared; EXPECT_EQ would compare the two
  // addresses.
  EXPECT_STREQ(ReportedAgentFailure{}.what(), "agent operation failed");
}

}  // namespace
}  // namespace tovlex::cli
