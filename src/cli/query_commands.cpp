#include "cli/query_commands.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/agent_response/cache.h"
#include "cli/dispatch.h"
#include "cli/interrupt.h"
#include "cli/statement.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/describe.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/recipes/skill_store.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"
#include "engine/util/fork_safety.h"

namespace tovlex::cli {

namespace {

constexpr const char* kReadOnlyRefusal = "query is read-only; use `tovlex write` for mutations";

// Where `tovlex query` sends the refresh of a stale index, which it refuses as a write.
std::string query_refresh_road(const std::string& graph_path) {
  return fmt::format("`tovlex query` only reads, so run that call with `tovlex write {} "
                     "\"<the call>\" --save`",
                     graph_path);
}

TextFormat list_text_format(ListFormat f) {
  switch (f.code) {
    case ListFormat::Csv: return TextFormat::Csv;
    case ListFormat::Json: return TextFormat::Json;
    default: return TextFormat::Table;
  }
}

void print_result(TextFormat format, const cypher::QueryResult& result, const DirGraph& graph) {
  write_stdout(render_result(format, result, terminal_width(), &graph) + "\n");
}

constexpr const char* kReadCancelled =
    "query cancelled (Ctrl-C): the read stopped before it finished, so nothing was printed";

constexpr const char* kDescribeCancelled =
    "tovlex: interrupted (Ctrl-C): the description was not printed";

// A read that Ctrl-C reached before it started or while it ran.
void stop_if_interrupted() {
  if (command_cancel_flag().is_cancelled()) throw CommandInterrupted(kReadCancelled);
}

// The failure of a statement: the cancellation when Ctrl-C stopped it, else the engine's error.
[[noreturn]] void throw_statement_failure(const EngineError& e) {
  stop_if_interrupted();
  throw CliError("Cypher execution failed", e);
}

}  // namespace

namespace {

TextFormat text_format_of(ResultFormat format) {
  switch (format.code) {
    case ResultFormat::Table: return TextFormat::Table;
    case ResultFormat::Csv: return TextFormat::Csv;
    default: return TextFormat::Json;
  }
}

bool is_agent(ResultFormat format) { return format == ResultFormat::of(ResultFormat::Agent); }

}  // namespace

agent_response::ResponseControls response_controls_of(std::optional<std::uint64_t> max_bytes,
                                                      bool full) {
  agent_response::ResponseControls controls;
  controls.max_bytes = max_bytes;
  if (full) controls.mode = quillet::ResponseMode::Full;
  return controls;
}

void write_agent_outcome(const std::string& graph_path, std::string_view query_text,
                         const AgentOutcome& outcome,
                         const agent_response::ResponseControls& controls) {
  namespace ar = agent_response;
  const bool failed = !outcome.result.has_value();
  const ar::Json envelope =
      failed ? ar::failure_envelope(outcome.failure, query_text, graph_path)
             : ar::success_envelope(*outcome.result, outcome.flags, query_text, graph_path);
  const ar::Json response = ar::retain_and_present(ar::resolve_cache_dir,
                                                   ar::cache_namespace(graph_path), envelope,
                                                   failed, controls);
  write_stdout(response.dump(-1, ' ', false, ar::Json::error_handler_t::replace));
  write_stdout("\n");
  if (failed) throw ReportedAgentFailure{};
}

namespace {

// What a finished command leaves behind: its graph and its result.
struct ParkedCommand {
  Arc<DirGraph> graph;
  cypher::QueryResult result;
};

}  // namespace

void leave_to_process_exit(Arc<DirGraph> graph, cypher::QueryResult result) {
  if (!graph || graph->backend.as_recording() != nullptr ||
      graph->backend.innermost().as_memory() == nullptr)
    return;
  if (graph->scratch_dirs) {
    ScratchDirs& scratch = *graph->scratch_dirs;
    std::lock_guard lock(scratch.mu);
    for (const std::filesystem::path& dir : scratch.dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    scratch.dirs.clear();
  }
  static auto* mu = new ForkSafeMutex<fork_safety::Rank::Tools>;
  static ParkedCommand* parked = new ParkedCommand;  // never destroyed: the exit reclaims it
  ParkedCommand previous;
  {
    std::lock_guard lock(*mu);
    previous = std::exchange(*parked, ParkedCommand{std::move(graph), std::move(result)});
  }
}

void run_read_query(const std::string& graph_path, const std::string& query, TextFormat format,
                    bool parallel, std::optional<std::uint64_t> timeout_ms) {
  InterruptHook interrupt;
  Arc<DirGraph> graph = open_graph_file(graph_path);
  bool mutates = false;
  try {
    mutates = session::parse_and_classify(query).mutates;
  } catch (const EngineError& e) {
    throw CliError(fmt::format("Cypher parse error: {}", e.display()));
  }
  if (mutates) throw CliError(kReadOnlyRefusal);
  StatementOptions options;
  options.parallel = parallel;
  options.timeout_ms = timeout_ms;
  options.cancel = command_cancel_flag();
  options.writable_road = query_refresh_road(graph_path);
  stop_if_interrupted();
  cypher::QueryResult result;
  const bool stream = format == TextFormat::Csv;
  agent_response::StatementFlags flags;
  try {
    result = execute_read_statement(graph, query, options, stream, &flags);
    // A statement that ends in FORMAT CSV asks for its rows as CSV, whatever the format.
    if (stream || flags.csv_output) {
      // Rows go out as they are computed. Deferred rows only read properties of the statement's
      // own snapshot, so computing them cannot fail once the statement has succeeded.
      stream_csv(result, *graph, [](std::string_view piece) { write_stdout(piece); });
      leave_to_process_exit(std::move(graph), std::move(result));
      return;
    }
  } catch (const EngineError& e) {
    throw_statement_failure(e);
  }
  print_result(format, result, *graph);
  leave_to_process_exit(std::move(graph), std::move(result));
}

namespace {

// A value inside a single-quoted Cypher string: backslashes doubled first, then quotes escaped.
std::string cypher_quoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\'') {
      out += "\\'";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

}  // namespace

void run_ready_set(const CliCommand::ReadySet& c) {
  std::string entries = "relationship: " + cypher_quoted(c.relationship) +
                        ", done: " + cypher_quoted(c.done);
  if (c.node_type) entries += ", node_type: " + cypher_quoted(*c.node_type);
  run_read_query(c.graph,
                 "CALL ready_set({" + entries +
                     "}) YIELD node, dependency_count RETURN node.id AS id, node.title AS title, "
                     "dependency_count ORDER BY dependency_count, id",
                 list_text_format(c.format), false, std::nullopt);
}

void run_skill(const CliCommand::Skill& c) {
  if (c.name) {
    const Arc<DirGraph> graph = open_graph_file(c.graph);
    recipes::Skill skill;
    try {
      skill = recipes::skill_get(*graph, *c.name);
    } catch (const EngineError& e) {
      if (e.kind() == ErrorKind::NodeNotFound) {
        throw CliError(fmt::format(
            "{} carries no skill named {} — run `tovlex skill {}` to list the ones it does",
            c.graph, *c.name, c.graph));
      }
      throw CliError(fmt::format("failed to read skill {}: {}", *c.name, e.display()));
    }
    write_stdout(skill.body);  // raw: the body carries its own line ends
    return;
  }
  // The listing's warnings (a graph without skills names an unknown label) are not for the user.
  cypher::ScopedWarningSuppression quiet;
  run_read_query(c.graph,
                 "MATCH (s:TovlexSkill) RETURN s.name AS name, s.description AS description "
                 "ORDER BY name",
                 list_text_format(c.format), false, std::nullopt);
}

namespace {

// A topic list when the list option names any, else the compact form when the flag is set.
introspection::DescribeDetail describe_axis(bool flag, const std::optional<std::string>& topics) {
  if (std::optional<std::vector<std::string>> names = split_comma_list(topics))
    return introspection::DescribeDetail::named(std::move(*names));
  return flag ? introspection::DescribeDetail::compact() : introspection::DescribeDetail::off();
}

}  // namespace

void run_describe(const CliCommand::Describe& c) {
  introspection::DescribeOptions options;
  options.types = split_comma_list(c.types);
  options.type_search = c.type_search;
  options.connections = describe_axis(c.connections, c.connection_types);
  options.cypher = describe_axis(c.cypher, c.cypher_topics);
  options.fluent = describe_axis(c.fluent, c.fluent_topics);
  options.max_pairs = c.max_pairs;
  options.sample_truncate = c.sample_truncate;
  options.surface = introspection::DescribeSurface::Cli;
  // Ctrl-C before the description is printed stops the command with nothing printed; once
  // printing has begun the description is printed whole and the command ends as finished.
  std::string text;
  {
    InterruptHook interrupt;
    const Arc<DirGraph> graph = open_graph_file(c.graph);
    try {
      text = introspection::describe(*graph, options, false);
    } catch (const EngineError& e) {
      if (command_cancel_flag().is_cancelled()) throw CommandInterrupted(kDescribeCancelled);
      throw CliError(fmt::format("describe failed: {}", e.display()));
    }
    if (command_cancel_flag().is_cancelled()) throw CommandInterrupted(kDescribeCancelled);
    text += '\n';
    write_stdout(text);
    if (const auto note = introspection::types_left_out_note(options, "tovlex describe"))
      write_stderr(fmt::format("warning: {}\n", *note));
  }
}

namespace {

AgentOutcome agent_read(const CliCommand::Query& c) {
  // Warnings travel in the envelope; none reach standard error meanwhile.
  cypher::ScopedWarningSuppression quiet;
  AgentOutcome outcome;
  Arc<DirGraph> graph;
  try {
    graph = open_graph_file(c.graph);
  } catch (const std::exception& e) {
    outcome.failure = e.what();
    return outcome;
  }
  bool mutates = false;
  try {
    mutates = session::parse_and_classify(c.query).mutates;
  } catch (const EngineError& e) {
    outcome.failure = fmt::format("Cypher parse error: {}", e.display());
    return outcome;
  }
  if (mutates) {
    outcome.failure = kReadOnlyRefusal;
    return outcome;
  }
  StatementOptions options;
  options.parallel = c.parallel;
  options.timeout_ms = c.timeout_ms;
  options.cancel = command_cancel_flag();
  options.writable_road = query_refresh_road(c.graph);
  try {
    outcome.result = execute_read_statement(graph, c.query, options, false, &outcome.flags);
  } catch (const EngineError& e) {
    outcome.failure = CliError("Cypher execution failed", e).text();
  }
  return outcome;
}

}  // namespace

void run_query(const CliCommand::Query& c) {
  InterruptHook interrupt;
  if (is_agent(c.format)) {
    const AgentOutcome outcome = agent_read(c);
    write_agent_outcome(c.graph, c.query, outcome,
                        response_controls_of(c.response_max_bytes, c.response_full));
    return;
  }
  run_read_query(c.graph, c.query, text_format_of(c.format), c.parallel, c.timeout_ms);
}

namespace {

// Whether `query` changes the graph. A text that does not parse counts as a write: running it
// reports the syntax error.
bool statement_mutates(std::string_view query) {
  try {
    return session::parse_and_classify(query).mutates;
  } catch (const EngineError&) {
    return true;
  }
}

constexpr const char* kWriteNotStarted =
    "query cancelled (Ctrl-C) before the write started: nothing was written or saved";

// A write takes no cancel flag: it runs to its end. When Ctrl-C came meanwhile the command says
// what it kept, after its result.
void report_write_after_interrupt(const CliCommand::Write& c) {
  if (!command_cancel_flag().is_cancelled()) return;
  write_stderr(c.save ? fmt::format("Ctrl-C came during the write, which runs to its end: it "
                                    "completed and was saved to {}\n",
                                    c.graph)
                      : std::string("Ctrl-C came during the write, which runs to its end: it "
                                    "completed, and without --save nothing was kept\n"));
}

AgentOutcome agent_write(const CliCommand::Write& c, const StatementOptions& options) {
  cypher::ScopedWarningSuppression quiet;
  AgentOutcome outcome;
  try {
    OpenedForCommand opened = open_graph_for_statements(c.graph, c.save);
    if (command_cancel_flag().is_cancelled()) {
      throw CliError(options.cancel ? kReadCancelled : kWriteNotStarted);
    }
    try {
      outcome.result = execute_write_statement(opened.graph, c.query, options, &outcome.flags);
    } catch (const EngineError& e) {
      throw CliError("Cypher execution failed", e);
    }
    if (c.save) save_loaded_graph(opened.graph, opened.state);
  } catch (const InternalError&) {
    throw;
  } catch (const std::exception& e) {
    // A failed save replaces the result.
    outcome.result.reset();
    outcome.failure = e.what();
  }
  return outcome;
}

}  // namespace

void run_write(const CliCommand::Write& c) {
  InterruptHook interrupt;
  StatementOptions options;
  options.write_scope = parse_write_scope(c.write_scope);
  options.git_sha = c.git_sha;
  options.modified_by = c.modified_by;
  options.timeout_ms = c.timeout_ms;
  // A read stops at Ctrl-C; a write runs to its end.
  const bool mutates = statement_mutates(c.query);
  if (!mutates) options.cancel = command_cancel_flag();
  if (is_agent(c.format)) {
    const AgentOutcome outcome = agent_write(c, options);
    if (outcome.result && mutates) report_write_after_interrupt(c);
    write_agent_outcome(c.graph, c.query, outcome,
                        response_controls_of(c.response_max_bytes, c.response_full));
    return;
  }
  const TextFormat format = text_format_of(c.format);

  OpenedForCommand opened = open_graph_for_statements(c.graph, c.save);
  if (command_cancel_flag().is_cancelled()) {
    throw CommandInterrupted(mutates ? kWriteNotStarted : kReadCancelled);
  }
  cypher::QueryResult result;
  agent_response::StatementFlags flags;
  try {
    result = execute_write_statement(opened.graph, c.query, options, &flags);
  } catch (const EngineError& e) {
    if (!mutates) throw_statement_failure(e);
    throw CliError("Cypher execution failed", e);
  }
  // Without --save the change lives only in this command's copy. The result is printed only
  // once the save succeeded.
  if (c.save) save_loaded_graph(opened.graph, opened.state);
  if (flags.csv_output) {
    stream_csv(result, *opened.graph, [](std::string_view piece) { write_stdout(piece); });
  } else {
    print_result(format, result, *opened.graph);
  }
  if (mutates) report_write_after_interrupt(c);
}

}  // namespace tovlex::cli
