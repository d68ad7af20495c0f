/*
 * Builds a fresh graph from the directory recorded in an old one, whose stamps are read and left
 * as they are. Both public functions go through one routine and differ in whether it may stop
 * early when nothing has changed. The routine settles the dialect, derives the build options,
 * takes the fingerprint, builds, carries the old vectors over and then runs the embedding targets.
 * A failure in the steps up to the build is returned as a value and ends the work there.
 */
#include "okf/rebuild.h"

#include <fmt/format.h>

#include "engine/algorithms/vector/embedding_carry.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/write_prologue.h"
#include "okf/build/extras.h"
#include "okf/fingerprint.h"

namespace tovlex::okf {

// The optional sits inside the variant so that a graph without a stamp, which may still be
// rebuilt, is not mistaken for one with an unknown stamp.
std::variant<std::optional<VaultDialect>, Failure> stamped_dialect(const DirGraph& graph) {
  if (!graph.source_dialect) return std::optional<VaultDialect>{};
  if (auto dialect = vault::parse_dialect(*graph.source_dialect))
    return std::optional<VaultDialect>{*dialect};
  return Failure{fmt::format(
      "this graph was built with dialect `{}`, which this build of tovlex does not know — it was "
      "written by a newer one. Upgrade tovlex, or rebuild the directory with a dialect this "
      "build has.",
      *graph.source_dialect)};
}

namespace {

std::variant<RebuildOutcome, Failure> rebuild(const DirGraph& graph, const VaultOptions& options,
                                              const std::shared_ptr<EmbeddingModel>& embedder,
                                              const EmbedOptions& context, bool only_if_changed) {
  if (!graph.source_root) {
    return Failure{
        "this graph carries no source_root: it was not built by okf::build, or it was saved by a "
        "version that did not record one. Build the directory with okf::build instead."};
  }
  const std::string root = *graph.source_root;
  auto stamp = stamped_dialect(graph);
  if (auto* failure = std::get_if<Failure>(&stamp)) return *failure;
  const std::optional<VaultDialect> stamped = std::get<std::optional<VaultDialect>>(stamp);

  // A request that contradicts the stamp is refused just below, so the request decides the dialect
  // only for a graph without a stamp. With neither, the dialect is Okf.
  std::optional<VaultDialect> chosen = options.dialect ? options.dialect : stamped;
  if (options.dialect && stamped && *options.dialect != *stamped) {
    return Failure{fmt::format(
        "this graph was built with dialect `{}`, and the rebuild asks for `{}`. Reading the same "
        "directory the other way is a different build, not a refresh of this one: drop the "
        "dialect to rebuild it as it was built, or call okf::build for the other reading.",
        dialect_name(*stamped), dialect_name(*options.dialect))};
  }
  const VaultDialect dialect = chosen.value_or(VaultDialect::Okf);
  // The fingerprint, the options signature and the build all use these same options, so the
  // comparison is about the reading that the build would make.
  const BuildOptions build_options = VaultConfig::effective(options, dialect);

  // Taken for a forced rebuild too, so a directory whose fingerprint fails ends that one as well.
  auto current = fingerprint(root, build_options);
  if (auto* failure = std::get_if<Failure>(&current)) return *failure;
  // A graph built with other options (bodies left out, other folders skipped) does not stand
  // for this reading of an unchanged directory any more than a stale one does.
  const bool same_options =
      !graph.source_options || *graph.source_options == options_signature(build_options);
  // The two stamps are treated differently when absent: without a fingerprint the directory is
  // rebuilt, while without recorded options they count as matching.
  if (only_if_changed && graph.source_fingerprint &&
      *graph.source_fingerprint == std::get<std::uint64_t>(current) && same_options) {
    return RebuildOutcome{Unchanged{}};
  }

  auto built = build(root, build_options);
  if (auto* failure = std::get_if<Failure>(&built)) return *failure;
  BuildResult result = std::move(std::get<BuildResult>(built));
  if (!stamped) {
    result.report.warnings.push_back(fmt::format(
        "this graph carries no dialect stamp (it was built before tovlex recorded one), so it was "
        "rebuilt as `{}` — check that is what it was built as, because the fingerprint of the "
        "other dialects will not match it",
        dialect_name(dialect)));
  }
  // `fresh` is obtained from result.graph, so result may be moved only after the last use of it.
  DirGraph& fresh = prepare_graph_for_write(result.graph);
  // Done before the embedding run, which thus starts from a graph that already holds the carried
  // vectors.
  const CarryCounts carried = carry_node_embeddings(fresh, graph);
  result.carried = CarriedVectors{carried.stores, carried.carried, carried.not_carried};
  run_embed_targets(result, embedder, context);
  return RebuildOutcome{std::move(result)};
}

}  // namespace

std::variant<RebuildOutcome, Failure> rebuild_if_changed(
    const DirGraph& graph, const VaultOptions& options,
    const std::shared_ptr<EmbeddingModel>& embedder, const EmbedOptions& context) {
  return rebuild(graph, options, embedder, context, true);
}

std::variant<RebuildOutcome, Failure> rebuild_now(const DirGraph& graph, const VaultOptions& options,
                                                  const std::shared_ptr<EmbeddingModel>& embedder,
                                                  const EmbedOptions& context) {
  return rebuild(graph, options, embedder, context, false);
}

}  // namespace tovlex::okf
