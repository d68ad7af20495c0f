// `cypher_query` in its read-only form: the road by which an agent reads the served graph.
//
// The tool body works over a narrow context rather than the served-graph state itself: a way to
// bring the served graph up to date, a read accessor that holds the served graph's read lock for
// the duration of one callback, the staleness warning, the server's CSV status, value codecs and
// parallel switch. The server's start-up fills it from its `GraphState`; tests fill it with an
// in-memory graph.
//
// Every failure is a tool result with `isError` true and one text block; the served graph and
// the caches stay as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/languages/cypher/planner/value_codecs.h"
#include "engine/param/json_params.h"
#include "engine/session/execute_options.h"
#include "engine/util/error.h"
#include "mcp_server/tools/cypher_result.h"
#include "mcp_server/tools/cypher_result_text.h"
#include "quillet/server/mcp_server.h"

namespace tovlex {
class DirGraph;
class EmbeddingModel;
}  // namespace tovlex

namespace tovlex::mcp_server {

class GraphState;

inline constexpr std::string_view kNoActiveGraphText =
    "No active graph. Pass --graph X.tvx, or activate one via repo_management('org/repo').";

inline constexpr std::string_view kReadOnlyRefusalText =
    "mutation Cypher (CREATE/SET/DELETE/REMOVE/MERGE, and schema DDL such as CREATE INDEX / DROP "
    "INDEX / CREATE CONSTRAINT / DROP CONSTRAINT) is not allowed through the MCP cypher_query "
    "tool. This server is read-only: an operator enables writes with the --writable flag or "
    "extensions.writable: true in the manifest (builtins.save_graph alone does not), and until "
    "then graph edits go through the tovlex CLI. SHOW INDEXES and SHOW CONSTRAINTS are reads and "
    "are accepted.";

inline constexpr std::string_view kManifestToolWriteRefusalText =
    "mutation Cypher (CREATE/SET/DELETE/REMOVE/MERGE, and schema DDL such as CREATE INDEX / DROP "
    "INDEX / CREATE CONSTRAINT / DROP CONSTRAINT) is not allowed in a manifest Cypher tool: the "
    "manifest's `tools:` entries only read, on a --writable server too. Make the tool's query a "
    "read, or send the write through cypher_query on a --writable server.";

// The served graph as one call sees it, valid only inside the read accessor's callback.
struct ActiveGraphRead {
  const DirGraph* graph = nullptr;
  // The embedding model kept with the served graph; null without one.
  std::shared_ptr<EmbeddingModel> embedder;
  // The identity footer of a result on this graph ("\n\n— active graph: ...").
  std::string footer;
};

struct CypherToolContext {
  // Brings the served graph in step with the file system; its outcome is not looked at.
  std::function<void()> refresh_before_tool;
  // Takes the served graph's read lock, calls `read` with the active graph (null when none is
  // served) and releases the lock when `read` returns or throws.
  std::function<void(const std::function<void(const ActiveGraphRead*)>& read)> read_active_graph;
  // The staleness warning of the served file; none when the graph is current. May be empty.
  std::function<std::optional<std::string>()> served_file_warning;
  // Appends a steering tip to a successful result's text and envelope; may be empty.
  std::function<void(std::string& text, CypherResultEnvelope& envelope)> append_steering;
  CsvHttpStatus csv_status;
  std::shared_ptr<const std::vector<cypher::ValueCodec>> value_codecs;
  bool parallel = false;
};

// ---- the read road --------------------------------------------------------------------------

struct CypherToolError {
  enum class Kind : std::uint8_t { ReadOnlyRefusal, Engine };
  Kind kind = Kind::Engine;
  std::string message;  // the engine error's text for Engine
  std::optional<EngineError> error;  // the engine error itself for Engine
};

// What a read runs with besides the query and its parameters.
struct CypherReadOptions {
  // Absent: the default of 180000 ms. 0: no deadline.
  std::optional<std::uint64_t> timeout_ms;
  std::shared_ptr<EmbeddingModel> embedder;
  std::shared_ptr<const std::vector<cypher::ValueCodec>> value_codecs;
  bool parallel = false;
  // The answer to a statement that would write.
  std::string_view write_refusal = kReadOnlyRefusalText;
  // Where a refresh of a stale index runs instead, for a tool that refuses writes (see
  // session::ExecuteOptions::writable_road); empty on a writable server.
  std::string_view writable_road;
};

// The writable handles a read-only tool's stale-index warning names.
inline constexpr std::string_view kReadOnlyServerRefreshRoad =
    "this server only reads, so run that call through cypher_query on a server started with "
    "--writable, or with `tovlex write <graph> \"<the call>\" --save`";
inline constexpr std::string_view kReadToolRefreshRoad =
    "this tool only reads, so run that call through cypher_query on a server started with "
    "--writable, or with `tovlex write <graph> \"<the call>\" --save`";

// The parameter map of the `params` argument (empty when absent), or the error text
// "Query parameter {path} {reason}".
std::variant<ParamMap, std::string> cypher_params_from_args(const std::optional<Json>& params);
// The same of a `params` object that is present; takes no copy of it.
std::variant<ParamMap, std::string> cypher_params_from_args(const Json& params);

// Parses (through the parse cache), refuses a statement any clause of which mutates, fixes the
// deadline and runs the engine's read entry. Rows come back computed.
std::variant<session::ExecuteOutcome, CypherToolError> execute_read_cypher(
    const DirGraph& graph, std::string_view query, const ParamMap& params,
    const CypherReadOptions& options);

// The text an error ends with: kept when it begins with "Cypher ", else "Cypher error: {}".
std::string cypher_error_text(std::string_view message);

struct CypherToolAnswer {
  CypherResultEnvelope envelope;
  std::string text;
};

// The filled envelope of an outcome; `text` is the body followed by the footer.
CypherResultEnvelope build_cypher_envelope(const session::ExecuteOutcome& outcome,
                                           std::string_view query, std::string_view text,
                                           std::string_view footer);

// The read road: runs the statement and answers the envelope with its text, or the error text
// (the "Cypher error: " rule applied).
std::variant<CypherToolAnswer, std::string> run_cypher_tool(const ActiveGraphRead& active,
                                                            std::string_view query,
                                                            const ParamMap& params,
                                                            const CypherReadOptions& options,
                                                            const CsvHttpStatus& csv_status);

// The route of the read-only `cypher_query`. `raw_line`, when the call came through the stdio
// transport, is the request's text: a field it repeats is refused, which the decoded arguments
// (where the last value silently won) cannot show.
quillet::ToolResult cypher_query_read_handler(const CypherToolContext& ctx,
                                              const std::optional<Json>& arguments,
                                              const std::string* raw_line = nullptr);

// The success result: one text block, the envelope as structured content.
Json cypher_success_result(const std::string& text, const CypherResultEnvelope& envelope);

// The context over the server's served-graph state: its refresh, the read lock of `served`
// around each read (the identity footer built under it), its staleness warning, value codecs
// and parallel switch.
std::shared_ptr<const CypherToolContext> served_cypher_tool_context(const GraphState& state,
                                                                   CsvHttpStatus csv_status);

// ---- registration ---------------------------------------------------------------------------

// The read-only description: three sentences, the last by whether the CSV side server
// listens; with an operator-pinned write scope, followed by the pinned-scope sentence.
std::string cypher_query_read_description(const CsvHttpStatus& csv_status,
                                          const std::optional<std::vector<std::string>>& pinned_scope);

// `description` followed, when the operator pinned a write scope, by the sentence that says so.
std::string with_pinned_scope_sentence(std::string description,
                                       const std::optional<std::vector<std::string>>& pinned_scope);

// The body of a `cypher_query` route: the call's arguments and, when the call came through the
// stdio transport, the request's raw text.
using CypherQueryBody =
    std::function<quillet::ToolResult(const std::optional<Json>& arguments, const std::string* raw_line)>;

// Inserts `cypher_query` with `description`, the input schema of the read or write arguments,
// the envelope's output schema and the read-only or destructive annotations, and wraps it with
// the raw query parameter check.
void insert_cypher_query_route(quillet::McpServer& server, std::string description, bool writes,
                               CypherQueryBody body);

// Registers the read-only `cypher_query` (input schema of ReadCypherArgs, the envelope's output
// schema, read-only annotations) and wraps it with the raw query parameter check.
void register_cypher_query_tool(quillet::McpServer& server,
                                std::shared_ptr<const CypherToolContext> ctx,
                                const std::optional<std::vector<std::string>>& pinned_scope = {});

}  // namespace tovlex::mcp_server
