// Opening a vault through its graph cache.
//
// The graph the last open built is kept in the vault (`.tovlex/graph.tvx` by default). An open
// loads it, checks that it was built from this directory, by this version, with this dialect and
// these options, refreshes it only if the directory moved on, and otherwise builds the vault.
// The cache comes with the vault and may be damaged or crafted: whatever cannot be loaded or
// does not match is dropped without a word and the vault is read instead. Writing the cache is
// never an error either: a cache that could not be written is a warning of the build report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/util/arc.h"
#include "okf/build.h"
#include "okf/config.h"
#include "okf/failure.h"

namespace tovlex {
class DirGraph;
class EmbeddingModel;
class WriterLease;
}  // namespace tovlex

namespace tovlex::okf {

// Where an open keeps its graph: the vault's own `.tovlex/graph.tvx`, a file the caller names,
// or nowhere (every open builds, nothing is read or written).
struct CacheLocation {
  enum class Kind { Default, Path, None };
  Kind kind = Kind::Default;
  std::string path;  // for Path

  static CacheLocation default_location() { return {}; }
  static CacheLocation at(std::string p) { return {Kind::Path, std::move(p)}; }
  static CacheLocation none() { return {Kind::None, {}}; }
};

// The cached graph was current (Loaded), or the vault was read (Rebuilt, with its report).
struct Loaded {
  Arc<DirGraph> graph;
};
using OpenOutcome = std::variant<Loaded, BuildResult>;

}  // namespace tovlex::okf

namespace tovlex::vault {

// The cache file of a location: `<root>/.tovlex/graph.tvx`, the caller's path, or none.
std::optional<std::string> default_graph_path(const okf::CacheLocation& location,
                                              const std::string& root);

}  // namespace tovlex::vault

namespace tovlex::okf {

std::variant<OpenOutcome, Failure> open(const std::string& root, const VaultOptions& options,
                                        const CacheLocation& location,
                                        const std::shared_ptr<EmbeddingModel>& embedder,
                                        const EmbedOptions& context);

// A build with the options' dialect (okf when they name none), then its embedding targets.
std::variant<BuildResult, Failure> build_fresh(const std::string& root,
                                               const VaultOptions& options,
                                               const std::shared_ptr<EmbeddingModel>& embedder,
                                               const EmbedOptions& context);

// Writes the graph to the cache path (parent folders made, under a lease taken without waiting,
// through a temporary sibling renamed into place) with every guard of a save: a file that is
// not a graph or is held by another process is left as it is, and the vault's own cache
// (`vault_owned`) is never written through a link that leads out of its folder. The warning
// text when it was not written.
std::optional<std::string> write_graph_cache(Arc<DirGraph>& graph, const std::string& path,
                                             bool vault_owned);

// write_graph_cache with the result's graph; a warning goes to the result's report.
BuildResult store_graph_cache(const std::string& path, BuildResult result, bool vault_owned);

}  // namespace tovlex::okf
