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

#include <cstdint>
#include <optional>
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

// The vectors a rebuild carried over from the graph it replaces.
struct CarriedVectors {
  std::uint64_t stores = 0;
  std::uint64_t vectors = 0;
  std::uint64_t skipped = 0;  // vectors whose node could not be followed
};

// One embedding target run after a build: the vectors computed, or why it failed.
struct EmbedTargetRun {
  std::string label;
  std::string property;
  std::uint64_t embedded = 0;
  std::optional<std::string> error;
};

struct BuildResult {
  VaultReport report;
  Arc<DirGraph> graph;
  // Filled by the steps after a build that ran them: the vectors a rebuild carried over from
  // the graph it replaces, and each embedding target's run.
  std::optional<CarriedVectors> carried;
  std::vector<EmbedTargetRun> embed_runs;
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
