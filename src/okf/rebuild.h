// Rebuilding a vault-built graph when its directory has moved on: the graph's stamps say where
// it came from, with which dialect and options, and what the directory's fingerprint was; a
// rebuild happens only when the fingerprint (or the options) no longer match, and the vectors
// the old graph already held are carried into the new one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/algorithms/vector/embedding_generation.h"
#include "okf/build.h"
#include "okf/config.h"
#include "okf/failure.h"

namespace tovlex {
class DirGraph;
class EmbeddingModel;
}  // namespace tovlex

namespace tovlex::okf {

struct Unchanged {};
using RebuildOutcome = std::variant<Unchanged, BuildResult>;

// The dialect stamped on a graph: none without a stamp, the unknown-dialect failure for a name
// this build does not know.
std::variant<std::optional<VaultDialect>, Failure> stamped_dialect(const DirGraph& graph);

// Rebuilds the directory `graph` was built from when its fingerprint changed, or when the
// options asked for now read differently from those it was built with. `graph` is only read.
// On a rebuild the new graph is made writable (its version moved by one), the old graph's node
// vectors are carried over, and the embedding targets are run with `embedder`.
std::variant<RebuildOutcome, Failure> rebuild_if_changed(
    const DirGraph& graph, const VaultOptions& options,
    const std::shared_ptr<EmbeddingModel>& embedder, const EmbedOptions& context);

// The same rebuild run whether or not anything changed (the outcome is never Unchanged): for a
// caller that wants the report of a build from the files as they are now.
std::variant<RebuildOutcome, Failure> rebuild_now(const DirGraph& graph, const VaultOptions& options,
                                                  const std::shared_ptr<EmbeddingModel>& embedder,
                                                  const EmbedOptions& context);

}  // namespace tovlex::okf
