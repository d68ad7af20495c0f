// `cypher_query` on a write-enabled server. Reads take the read road unchanged; a mutating
// statement runs under the effective write scope (the operator's pinned scope narrowed by the
// caller's), with the writer lease of the served path taken at the first change of a clean
// graph, and through the engine's write entry with the caller's provenance. Every call, reads
// included, holds the served graph's write lock, so calls of this form and the lifecycle tools
// never interleave.
//
// A refused or failed write changes nothing in the served graph, and a lease the failing call
// took goes back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/result_types.h"
#include "mcp_server/tools/cypher_query.h"
#include "mcp_server/tools/state.h"

namespace tovlex::mcp_server {

struct CypherWriteContext {
  GraphState state;
  // The operator's pinned write scope (--write-scope, extensions.write_scope).
  std::optional<std::vector<std::string>> pinned_scope;
  CsvHttpStatus csv_status;
  std::function<void(std::string& text, CypherResultEnvelope& envelope)> append_steering;
};

// The effective scope of a write: none (unrestricted), or the names to allow; or the refusal
// text when the pinned scope leaves nothing.
struct EffectiveWriteScope {
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> refusal;
};
EffectiveWriteScope effective_write_scope(const std::optional<std::vector<std::string>>& pinned,
                                          const std::optional<std::vector<std::string>>& requested);

// "OK: 1 node(s) created. [engine 0.18.1]", "OK (no changes). [engine 0.18.1]" or
// "OK (write applied)." for a result without mutation statistics.
std::string write_summary_text(const cypher::QueryResult& result);

quillet::ToolResult cypher_query_write_handler(const CypherWriteContext& ctx,
                                               const std::optional<Json>& arguments,
                                               const std::string* raw_line = nullptr);

// The six-sentence description (with the pinned-scope sentence when pinned).
std::string cypher_query_write_description(const std::optional<std::vector<std::string>>& pinned);

// Registers the write-enabled `cypher_query` (CypherArgs schema, write annotations) behind the
// raw query parameter check.
void register_cypher_write_tool(quillet::McpServer& server, std::shared_ptr<const CypherWriteContext> ctx);

}  // namespace tovlex::mcp_server
