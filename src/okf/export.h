// The vault export: a graph written back out as a Markdown vault, the reverse of the build.
//
// One note per exported node in a folder named after its type, the graph's skills and recipes
// under `.tovlex`, attachment files copied in from the vault the graph was built from, and the
// manifest `.tovlex/export-manifest.json` that records every file the export owns with a hash
// of its content. Only files a previous export wrote and nobody edited since are replaced or
// removed; anything else is refused and reported unless `force` is set. The graph is only read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "okf/build/report.h"
#include "okf/failure.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

struct ExportOptions {
  std::string body_key = "body";
  // Where attachments and `.tovlex/vault.yaml` are read from; the graph's recorded source root
  // when absent.
  std::optional<std::string> source_root;
  std::optional<std::map<std::string, std::string>> edge_tables;  // relationship type -> heading
  bool force = false;
};

// Fails, with a complete message, on a target that is no directory or cannot be created, a
// previous manifest that cannot be read or is not one this build writes (before any file is
// written), a skill that cannot be read, and a file-system failure while writing or removing;
// everything else is reported.
std::variant<ExportReport, Failure> export_vault(const DirGraph& graph, const std::string& target,
                                                 const ExportOptions& options);

}  // namespace tovlex::okf
