// Running one Cypher statement for the command line: the read and write entries with the
// command line's deadline rule (no default deadline), the write-scope option, and opening a
// graph that a command will write back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_response/envelope.h"
#include "cli/dispatch.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/param/json_params.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/arc.h"
#include "engine/util/deadline.h"

namespace tovlex::cli {

struct StatementOptions {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  std::optional<CancelFlag> cancel;
  std::optional<cypher::NameSet> write_scope;
  bool parallel = false;
  // Statement parameters; none when absent.
  const ParamMap* params = nullptr;
  // For a command that refuses writes: where a write runs instead (see
  // session::ExecuteOptions::writable_road).
  std::string writable_road;
};

// Runs a read statement on `graph`; the rows come back computed, unless `keep_deferred` lets a
// caller that streams them compute deferred rows itself (cypher::result_rows_slice). Engine
// failures are thrown as they are.
// `flags`, when given, receives whether the statement mutates and asked for CSV output.
cypher::QueryResult execute_read_statement(const Arc<DirGraph>& graph, std::string_view query,
                                           const StatementOptions& options,
                                           bool keep_deferred = false,
                                           agent_response::StatementFlags* flags = nullptr);

// Runs a statement that may write: the graph is made writable first (copied when shared), so
// `graph` holds the changed graph afterwards; a failed statement leaves it unchanged.
cypher::QueryResult execute_write_statement(Arc<DirGraph>& graph, std::string_view query,
                                            const StatementOptions& options,
                                            agent_response::StatementFlags* flags = nullptr);

// The comma-separated names of a write-scope option as a set; none without the option.
std::optional<cypher::NameSet> parse_write_scope(const std::optional<std::string>& text);

// Opens the graph at `path` under its writer lock (waiting up to 30 seconds), creating an empty
// graph of `create_mode` when the path is missing; "failed to open or create {path}" over the
// cause when that fails, with no lock taken and nothing left beside the path.
OpenedForCommand open_graph_for_write(const std::string& path,
                                      std::optional<StorageMode> create_mode);

// The open of write and session: open_graph_for_write when the command will save, else the
// existing file without a lock; "failed to open or create {path}" over the cause either way.
OpenedForCommand open_graph_for_statements(const std::string& path, bool will_save);

}  // namespace tovlex::cli
