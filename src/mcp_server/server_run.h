// The graph MCP server from boot to exit: read the configuration and prepare what is served,
// register every tool, then serve the Model Context Protocol over standard input and output
// until the client closes the input, and give the answers still in flight their time.
//
// The boot runs strictly in order on the calling thread before the first line is read; the
// client's messages wait in the pipe meanwhile. The first failing step stops the run: what was
// built is dropped and the error (a chain of context texts) is returned by throwing it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/graph/embeddings/embedding_model.h"
#include "mcp_server/boot.h"
#include "mcp_server/embedder.h"
#include "mcp_server/extensions.h"
#include "mcp_server/modes.h"
#include "mcp_server/raw_stdio.h"
#include "mcp_server/server_cli.h"
#include "mcp_server/tools/state.h"
#include "mcp_server/tools_allow.h"
#include "mcp_server/vault.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// What the boot configuration hands the later steps.
struct BootProducts {
  // Mode, storage, manifest, extension settings, environment file, name, instructions, lease
  // label and embedder.
  BootConfig config;
  // The served-graph state every graph tool holds a copy of.
  GraphState graph_state;
  // What the mode serves: the framework tools' source roots or workspace, and the declared
  // source roots that did not resolve.
  BootedMode served;
  // Vault mode: the report of the last vault build, for the rebuild tool.
  std::shared_ptr<VaultReportSlot> vault_report;
};

namespace server_run {

// Runs the server until the input ends. Throws quillet::Error with the first stopping failure
// ("failed to start MCP service over stdio: ..." when no client initialized).
void run(ServerExtensions extensions, Cli cli, EmbedderFactoryHandle embedder_factory);

}  // namespace server_run

}  // namespace tovlex::mcp_server
