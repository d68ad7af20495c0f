// Vault mode's own workspace-graph producer: a directory of Markdown notes built into a graph by
// the vault importer, served from its graph cache when nothing changed since the last boot,
// rebuilt after file changes with the vectors of unchanged notes carried over, and a change
// filter that ignores hidden folders and the generated cache files.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp_server/modes.h"
#include "mcp_server/tools/state.h"
#include "okf/build/report.h"
#include "okf/graph_cache.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kVaultTarget = "tovlex_mcp_server::vault";

// `--vault-cache`: absent is the vault's own `.tovlex/graph.tvx`, exactly "none" is no cache,
// anything else the path as written.
struct VaultCacheChoice {
  enum class Kind { Default, Off, Path };
  Kind kind = Kind::Default;
  std::string path;

  static VaultCacheChoice from_option(const std::optional<std::string>& value);
  okf::CacheLocation location() const;
};

// The report of the last vault build, shared with the rebuild tool.
struct VaultReportSlot {
  std::mutex mu;
  std::optional<okf::VaultReport> report;
};

// Whether a change at `path` (absolute) calls for a rebuild of the vault at `root` (canonical):
// only a file the build reads does. `own_files` are the server's own files inside the vault (its
// graph cache), vault-relative as okf::own_files_inside gives them.
bool vault_change_filter(const std::string& root, const std::vector<std::string>& own_files,
                         const std::string& path);

// The producer and filter of vault mode over `vault_root`, reading the embedder of `state` at
// each build and storing each build's report in `last_report`.
std::shared_ptr<const WorkspaceGraphHooks> vault_hooks(const GraphState& state,
                                                       const std::string& vault_root,
                                                       VaultCacheChoice cache,
                                                       std::shared_ptr<VaultReportSlot> last_report);

}  // namespace tovlex::mcp_server
