// The graph MCP server's entry for a host program (the Python module's `_run_mcp_server`).
#pragma once

#include <string>
#include <vector>

#include "mcp_server/server_run.h"

namespace tovlex::mcp_server {

struct EntryOutcome {
  enum class Kind : unsigned char {
    Ok,     // the server (or the self-test) ended without error
    Exit,   // help or a usage error was printed; the host ends with `status`
    Error,  // `message`: the failure's chain of contexts joined by ": "
  };
  Kind kind = Kind::Ok;
  int status = 0;
  std::string message;
};

// Runs the server with `args` (the arguments without the program name, which the entry puts in
// front). Help goes to standard output and usage errors to standard error before the outcome is
// returned; the caller ends the program with the status so that its own clean-up still runs.
// Blocks until the server ends. Call without holding any lock a tool may need.
EntryOutcome run_mcp_server(const std::vector<std::string>& args,
                            EmbedderFactoryHandle embedder_factory);

}  // namespace tovlex::mcp_server
