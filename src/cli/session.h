// The JSON-lines session: one graph kept loaded, one JSON request per line on standard input,
// one JSON response per line on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/dispatch.h"
#include "cli/lib.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/arc.h"

namespace tovlex::cli {

struct SessionContext {
  Arc<DirGraph> graph;
  std::string graph_path;
  ResultFormat format;
  std::optional<cypher::NameSet> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  LoadState* state = nullptr;
};

// Answers one trimmed, non-empty request line; never fails: every failure is a response.
// Returns whether the request asked to end the session, and writes the response into `out`: one
// compact JSON object with its keys sorted, without the line's end.
bool handle_session_request(SessionContext& ctx, std::string_view line, std::string& out);

// The session command: open, serve standard input, save on exit when asked.
void run_session(const CliCommand::Session& c);

}  // namespace tovlex::cli
