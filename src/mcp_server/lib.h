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
// `selftest_host_command` is how --selftest starts its child when TOVLEX_MCP_RESPAWN is not set
// (the program and the arguments put before the server arguments): a host whose own executable
// is not the server, such as a Python interpreter, names the command that runs the server.
// Empty: the running executable.
EntryOutcome run_mcp_server(const std::vector<std::string>& args,
                            EmbedderFactoryHandle embedder_factory,
                            const std::vector<std::string>& selftest_host_command = {});

}  // namespace tovlex::mcp_server
