// The vault build: a directory of Markdown notes becomes a fresh graph and the report of what
// the build saw.
//
// The driver runs the walk, the vault-wide note pass and the build phases in a fixed order, and
// between them decides what no single phase owns: which node types the notes become and with
// which columns, how front-matter values are stored, which Source and hub nodes exist, how the
// edges of every phase are gathered, and the provenance the finished graph carries. A build only
// reads the vault. Problems inside the vault are findings in the report; only the root check, a
// configuration failure, and a refused node or edge load end a build.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "engine/util/arc.h"
#include "okf/build/report.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/fingerprint.h"
#include "okf/walk.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

struct BuildResult {
  VaultReport report;
  Arc<DirGraph> graph;
};

std::variant<BuildResult, Failure> build(const std::string& root, const BuildOptions& options);

// The five source_* fields of a vault-built graph: the canonical root, the walk's fingerprint,
// the dialect, the module version and the options signature. `config` are the `.tovlex` records
// listed before the build read its declaration (listed now when null).
void stamp_provenance(DirGraph& graph, const std::string& root, const VaultWalk& walk,
                      const BuildOptions& options,
                      const std::vector<ConfigFolderRecord>* config = nullptr);

// The report a build of the directory would give, without keeping the graph; a build that fails
// gives a report whose one error is the failure. Fails only when the root is missing or is not
// a directory.
std::variant<VaultReport, Failure> validate(const std::string& root, const BuildOptions& options);

}  // namespace tovlex::okf
