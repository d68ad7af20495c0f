#include "cli/statement.h"

#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/io/file/open_graph.h"
#include "engine/io/file/writer_lease.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/mutation/write_prologue.h"
#include "engine/session/execute.h"
#include "engine/session/execute_options.h"
#include "engine/util/utf8.h"

namespace tovlex::cli {

namespace {

// No default deadline here: absent or 0 is none. Deadline::after_ms saturates a value too far
// off to add to the clock, so the largest number means "practically never" rather than an
// overflow.
Deadline statement_deadline(const std::optional<std::uint64_t>& timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return Deadline::none();
  return Deadline::after_ms(*timeout_ms);
}

// The command line prints every row, so deferred rows are computed before the graph can move.
void compute_rows(cypher::QueryResult& result, const DirGraph& graph) {
  if (!result.lazy) return;
  result.rows = cypher::result_rows_slice(*result.lazy, graph, 0, result.lazy->rows.size());
  result.lazy.reset();
  for (auto& row : result.rows) {
    for (Value& cell : row) cypher::materialize_result_value(cell);
  }
}

}  // namespace

cypher::QueryResult execute_read_statement(const Arc<DirGraph>& graph, std::string_view query,
                                           const StatementOptions& options, bool keep_deferred) {
  const ParamMap params;
  session::ExecuteOptions exec;
  exec.params = &params;
  exec.deadline = statement_deadline(options.timeout_ms);
  exec.parallel = options.parallel;
  session::ExecuteOutcome out = session::execute_read(*graph, query, exec);
  if (!keep_deferred) compute_rows(out.result, *graph);
  return std::move(out.result);
}

cypher::QueryResult execute_write_statement(Arc<DirGraph>& graph, std::string_view query,
                                            const StatementOptions& options) {
  const ParamMap params;
  session::ExecuteOptions exec;
  exec.params = &params;
  exec.deadline = statement_deadline(options.timeout_ms);
  exec.cancel = options.cancel;
  exec.write_scope = options.write_scope ? &*options.write_scope : nullptr;
  exec.git_sha = options.git_sha;
  exec.modified_by = options.modified_by;
  exec.parallel = options.parallel;
  // Exclusive access (a shared graph is copied), the owed index build and pending property
  // writes, and one more on the write counter.
  DirGraph& writable = prepare_graph_for_write(graph);
  session::ExecuteOutcome out = session::execute_mut(writable, query, exec);
  // The command line keeps no change log of its own: what a recording backend captured for
  // this statement is dropped, and only a save persists the change.
  (void)take_captured_records(writable.backend);
  compute_rows(out.result, writable);
  return std::move(out.result);
}

std::optional<cypher::NameSet> parse_write_scope(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  cypher::NameSet names;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_white_space(rest.substr(0, comma));
    if (!piece.empty()) names.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

OpenedForCommand open_graph_for_write(const std::string& path,
                                      std::optional<StorageMode> create_mode) {
  LeaseAttempt attempt = acquire_writer_lease(path, kCommandWriterLockWait);
  if (auto* busy = std::get_if<LeaseBusy>(&attempt)) {
    throw CliError(fmt::format("failed to lock {}", path), busy->error);
  }
  if (auto* failed = std::get_if<LeaseFailed>(&attempt)) {
    throw CliError(fmt::format("failed to lock {}", path), failed->error);
  }
  std::unique_ptr<WriterLease> lease = std::move(std::get<std::unique_ptr<WriterLease>>(attempt));
  OpenedForCommand opened;
  try {
    opened = open_graph_for_command(path, create_mode);
  } catch (const EngineError& e) {
    // The lease goes back as `lease` is dropped.
    throw CliError(fmt::format("failed to open or create {}", path), e);
  }
  opened.state.install_lease(std::move(lease), opened.graph, true);
  return opened;
}

}  // namespace tovlex::cli
