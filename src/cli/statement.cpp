#include "cli/statement.h"

#include <utility>

#include <fmt/format.h>

#include "cli/wal_notice.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/io/file/open_graph.h"
#include "engine/io/file/writer_lease.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/mutation/write_prologue.h"
#include "engine/session/execute.h"
#include "engine/session/execute_options.h"

namespace tovlex::cli {

namespace {

// No default deadline here: absent or 0 is none. Deadline::after_ms saturates a value too far
// off to add to the clock, so the largest number means "practically never" rather than an
// overflow.
Deadline statement_deadline(const std::optional<std::uint64_t>& timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return Deadline::none();
  return Deadline::after_ms(*timeout_ms);
}

// The options every statement of the command line runs with. The command line is an in-process
// front end, run by the user who owns the files, so LOAD CSV may read any local file.
session::ExecuteOptions command_line_options(const StatementOptions& options, const ParamMap& no_params) {
  session::ExecuteOptions exec;
  exec.params = options.params ? options.params : &no_params;
  exec.deadline = statement_deadline(options.timeout_ms);
  exec.cancel = options.cancel;
  exec.parallel = options.parallel;
  exec.writable_road = options.writable_road;
  exec.load_csv = session::LoadCsvAccess::unrestricted();
  // What a recording backend captures is dropped after each write: capture cannot be switched
  // on here.
  exec.keeps_no_change_log = true;
  return exec;
}

// The command line prints every row, so deferred rows are computed before the graph can move.
void compute_rows(cypher::QueryResult& result, const DirGraph& graph) {
  cypher::compute_deferred_rows(result, graph);
}

}  // namespace

cypher::QueryResult execute_read_statement(const Arc<DirGraph>& graph, std::string_view query,
                                           const StatementOptions& options, bool keep_deferred,
                                           agent_response::StatementFlags* flags) {
  const ParamMap no_params;
  const session::ExecuteOptions exec = command_line_options(options, no_params);
  session::ExecuteOutcome out = session::execute_read(*graph, query, exec);
  if (flags != nullptr) *flags = {out.mutated, out.csv_output};
  if (!keep_deferred) compute_rows(out.result, *graph);
  return std::move(out.result);
}

cypher::QueryResult execute_write_statement(Arc<DirGraph>& graph, std::string_view query,
                                            const StatementOptions& options,
                                            agent_response::StatementFlags* flags) {
  const ParamMap no_params;
  session::ExecuteOptions exec = command_line_options(options, no_params);
  exec.write_scope = options.write_scope ? &*options.write_scope : nullptr;
  exec.git_sha = options.git_sha;
  exec.modified_by = options.modified_by;
  // Exclusive access (a shared graph is copied), the owed index build and pending property
  // writes, and one more on the write counter.
  DirGraph& writable = prepare_graph_for_write(graph);
  session::ExecuteOutcome out = session::execute_mut(writable, query, exec);
  if (flags != nullptr) *flags = {out.mutated, out.csv_output};
  // The command line keeps no change log of its own: what a recording backend captured for
  // this statement is dropped, and only a save persists the change.
  (void)take_captured_records(writable.backend);
  compute_rows(out.result, writable);
  return std::move(out.result);
}

std::optional<cypher::NameSet> parse_write_scope(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // An option given with no name in it refuses every write, unlike no option at all.
  const std::vector<std::string> names = split_comma_list(text).value_or(std::vector<std::string>{});
  return cypher::NameSet(names.begin(), names.end());
}

OpenedForCommand open_graph_for_write(const std::string& path,
                                      std::optional<StorageMode> create_mode) {
  // The lock comes first and is waited for: a writer that saves meanwhile is waited out instead
  // of being seen half-way through its save. When the open then fails, the lock files this
  // command created go again, so a path that holds no graph is left as it was found.
  // Who left the lease behind is read first: taking the lease rewrites its owner record.
  const std::optional<WriterLeaseHolder> ended = ended_lease_holder(path);
  std::unique_ptr<WriterLease> lease = take_writer_lock(path);
  OpenedForCommand opened;
  try {
    opened = open_graph_for_command(path, create_mode, ended, true);
  } catch (const EngineError& e) {
    lease->leave_no_trace();
    throw CliError(fmt::format("failed to open or create {}", path), e);
  } catch (...) {
    lease->leave_no_trace();
    throw;
  }
  opened.state.install_lease(std::move(lease), opened.graph, true);
  return opened;
}

OpenedForCommand open_graph_for_statements(const std::string& path, bool will_save) {
  // A command that saves holds the lock from the open on and starts a missing file as a new
  // in-memory graph; one that never saves needs the file to exist and takes no lock.
  if (will_save) return open_graph_for_write(path, StorageMode::Memory);
  try {
    return open_graph_for_command(path, std::nullopt);
  } catch (const EngineError& e) {
    throw CliError(fmt::format("failed to open or create {}", path), e);
  }
}

}  // namespace tovlex::cli
