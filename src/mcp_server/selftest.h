// `--selftest`: checks a server configuration by starting a second copy of the server with the
// same arguments, driving a live MCP handshake with it, and judging the configuration only by
// what the child answers: whether it initialises, whether the graph, recipe, skill and GitHub
// tools the manifest and the mode call for are registered, whether declared source roots
// resolve, whether a local workspace activates and whether the graph answers a query. One line
// per check goes to standard output, then the verdict.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mcp_server/server_cli.h"

namespace tovlex::mcp_server {

// The command that starts the child: the program and the arguments put before the forwarded
// server arguments.
struct SelftestCommand {
  std::string program;
  std::vector<std::string> args;
};

// The arguments of `argv` (program name first) that the child gets: all but the program name,
// "--selftest" and "--selftest-path" with its value, in either form.
std::vector<std::string> selftest_forwarded_args(const std::vector<std::string>& argv);

// The child's command line. `respawn` is TOVLEX_MCP_RESPAWN when it is set and valid UTF-8 (a
// JSON array of strings, program first); without it, `host_command` when it is not empty (a host
// whose own executable cannot start the server from server arguments alone, such as a Python
// interpreter, names the command that can), else the running executable. Throws quillet::Error.
SelftestCommand selftest_child_command(const std::optional<std::string>& respawn,
                                       const std::vector<std::string>& host_command,
                                       std::vector<std::string> forwarded);

// Runs the whole self-test on the calling thread. Returns when every check passed or was
// neutral; throws quillet::Error otherwise (or when the run could not be carried out).
void run_selftest(const Cli& cli, const std::vector<std::string>& argv,
                  const std::vector<std::string>& host_command = {});

}  // namespace tovlex::mcp_server
