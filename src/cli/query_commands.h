// The commands that run Cypher on a graph file: query, write, and the read path that the
// listing commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/agent_response/envelope.h"
#include "cli/agent_response/presentation.h"
#include "cli/lib.h"
#include "cli/result_text.h"

namespace tovlex::cli {

// Opens the graph, refuses a statement that would change it, runs the query and prints the
// result in `format`.
void run_read_query(const std::string& graph_path, const std::string& query, TextFormat format,
                    bool parallel, std::optional<std::uint64_t> timeout_ms);

// Leaves a finished command's graph and result to the process exit that follows the command
// rather than freeing them one allocation at a time (a graph of a million nodes takes tens of
// milliseconds to free, all after the output is complete). The graph's scratch directories are
// removed now, since nothing removes them at exit; its mapped parts stay readable until the
// mapping goes. Only the last command's leftovers are kept, so a program that runs commands in
// its own process frees each at the next one. Graphs of other backends and graphs that record
// their changes hold files and registrations their destructors release: those are freed here
// as before.
void leave_to_process_exit(Arc<DirGraph> graph, cypher::QueryResult result = {});

void run_query(const CliCommand::Query& c);
void run_ready_set(const CliCommand::ReadySet& c);
void run_skill(const CliCommand::Skill& c);
// The describe document of a graph file, with follow-up hints phrased as command-line options.
void run_describe(const CliCommand::Describe& c);
void run_write(const CliCommand::Write& c);

// What one statement came to in agent format: the result with its flags, or the failure's
// text (its causes joined by ": ").
struct AgentOutcome {
  std::optional<cypher::QueryResult> result;
  agent_response::StatementFlags flags;
  std::string failure;
};

// Prints the agent response of one statement outcome as one line. A failed statement is
// reported inside that line only, and ReportedAgentFailure is thrown after it; a cache directory
// that cannot be determined fails the command before anything is printed.
void write_agent_outcome(const std::string& graph_path, std::string_view query_text,
                         const AgentOutcome& outcome,
                         const agent_response::ResponseControls& controls);

// The controls of the --response-max-bytes and --response-full flags.
agent_response::ResponseControls response_controls_of(std::optional<std::uint64_t> max_bytes,
                                                      bool full);

}  // namespace tovlex::cli
