#include "okf/graph_cache.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/load_memory.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/guarded_write.h"
#include "engine/util/error.h"
#include "engine/util/library_constants.h"
#include "okf/build/extras.h"
#include "okf/fingerprint.h"
#include "okf/rebuild.h"

namespace tovlex::vault {

std::optional<std::string> default_graph_path(const okf::CacheLocation& location,
                                              const std::string& root) {
  switch (location.kind) {
    case okf::CacheLocation::Kind::None:
      return std::nullopt;
    case okf::CacheLocation::Kind::Path:
      return location.path;
    case okf::CacheLocation::Kind::Default:
      break;
  }
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return fmt::format("{}/.tovlex/{}", base == "/" ? "" : base, okf::kGraphCacheName);
}

}  // namespace tovlex::vault

namespace tovlex::okf {

namespace {

std::string not_written(const std::string& path, std::string_view why) {
  return fmt::format(
      "the graph cache at `{}` was not written ({}); this open rebuilt the directory and the next "
      "one will too",
      path, why);
}

// The vault's own cache folder must be a folder of the vault: a `.tovlex` that is a symbolic
// link (in a vault someone else made) would have the cache read from, and written to, wherever
// the link points.
std::optional<std::string> default_folder_refusal(const std::string& cache_path) {
  const std::string folder = std::filesystem::path(cache_path).parent_path().string();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fmt::format("`{}` is not a folder of the vault", folder);
  }
  return std::nullopt;
}

// The cached graph, or none for anything that is not a graph file this build can load. Only a
// regular file is opened (a device or a pipe planted there could block the open, and a folder
// would be taken for a disk graph); the default cache may not be a link either.
Arc<DirGraph> load_cache(const std::string& path, bool vault_owned) {
  struct stat st {};
  const int rc = vault_owned ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (path.find('\0') != std::string::npos || rc != 0 || !S_ISREG(st.st_mode)) return {};
  if (vault_owned && default_folder_refusal(path)) return {};
  try {
    return graph_file::load_path(path, graph_file::load_env_options());
  } catch (...) {
    // Damaged, truncated, crafted or too large: the vault is read instead.
    return {};
  }
}

std::optional<std::string> canonical_root(const std::string& root) {
  if (root.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(root.c_str(), nullptr), std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether the cached graph stands for this open, before the fingerprint is asked.
bool is_candidate(const DirGraph& graph, const std::string& root, const VaultOptions& options) {
  const std::optional<std::string> canonical = canonical_root(root);
  if (!canonical || graph.source_root != *canonical) return false;
  if (graph.source_build_version != std::string(kLibraryVersion)) return false;
  auto stamp = stamped_dialect(graph);
  auto* dialect = std::get_if<std::optional<VaultDialect>>(&stamp);
  if (dialect == nullptr || !*dialect) return false;
  if (options.dialect && *options.dialect != **dialect) return false;
  return graph.source_options ==
         options_signature(VaultConfig::effective(options, **dialect));
}

}  // namespace

std::variant<BuildResult, Failure> build_fresh(const std::string& root,
                                               const VaultOptions& options,
                                               const std::shared_ptr<EmbeddingModel>& embedder,
                                               const EmbedOptions& context) {
  const BuildOptions effective =
      VaultConfig::effective(options, options.dialect.value_or(VaultDialect::Okf));
  auto built = build(root, effective);
  if (auto* failure = std::get_if<Failure>(&built)) return *failure;
  BuildResult result = std::move(std::get<BuildResult>(built));
  run_embed_targets(result, embedder, context);
  return result;
}

std::optional<std::string> write_graph_cache(Arc<DirGraph>& graph, const std::string& path,
                                             bool vault_owned) {
  if (vault_owned) {
    if (std::optional<std::string> refusal = default_folder_refusal(path))
      return not_written(path, *refusal);
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return not_written(path, ec.message());
  }
  graph_file::WriteGuards guards;
  // The vault's own cache is a file of its cache folder: a link there that leads out of it
  // (planted in a vault someone else made) is not written through.
  // Its file there is the cache's own, so a damaged one is replaced.
  if (vault_owned) {
    guards.links = graph_file::LinkRule::WithinFolder;
    guards.folder = parent.string();
    guards.replaces_damaged = true;
  }
  // A cache held by another process is left to it, without waiting. The lease guards this one
  // write of a generated cache: its lock files go with it when it made them, so the cache
  // folder holds only the cache.
  guards.lease_wait = std::chrono::nanoseconds::zero();
  try {
    graph_file::GuardedWrite::begin(path, std::move(guards)).write_graph(graph);
  } catch (const EngineError& e) {
    if (e.io_kind() == IoKind::WouldBlock && !graph_file::is_changed_since_refusal(e)) {
      return fmt::format(
          "the graph cache at `{}` is held by another process, so it was not rewritten ({})",
          path, e.what());
    }
    return not_written(path, e.what());
  } catch (const std::exception& e) {
    return not_written(path, e.what());
  }
  return std::nullopt;
}

BuildResult store_graph_cache(const std::string& path, BuildResult result, bool vault_owned) {
  if (auto warning = write_graph_cache(result.graph, path, vault_owned))
    result.report.warnings.push_back(std::move(*warning));
  return result;
}

std::variant<OpenOutcome, Failure> open(const std::string& root, const VaultOptions& given,
                                        const CacheLocation& location,
                                        const std::shared_ptr<EmbeddingModel>& embedder,
                                        const EmbedOptions& context) {
  const std::optional<std::string> path = vault::default_graph_path(location, root);
  // The cache is the open's own file: one kept inside the vault is never read as part of it.
  VaultOptions options = given;
  if (path) options.own_files.push_back(*path);
  if (!path) {
    auto built = build_fresh(root, options, embedder, context);
    if (auto* failure = std::get_if<Failure>(&built)) return *failure;
    return OpenOutcome{std::move(std::get<BuildResult>(built))};
  }
  const bool vault_owned = location.kind == CacheLocation::Kind::Default;
  auto store = [&](BuildResult result) {
    return store_graph_cache(*path, std::move(result), vault_owned);
  };

  if (Arc<DirGraph> cached = load_cache(*path, vault_owned);
      cached && is_candidate(*cached, root, options)) {
    auto refreshed = rebuild_if_changed(*cached, options, embedder, context);
    if (auto* failure = std::get_if<Failure>(&refreshed)) return *failure;
    RebuildOutcome& outcome = std::get<RebuildOutcome>(refreshed);
    if (std::holds_alternative<Unchanged>(outcome)) return OpenOutcome{Loaded{std::move(cached)}};
    return OpenOutcome{store(std::move(std::get<BuildResult>(outcome)))};
  }

  auto built = build_fresh(root, options, embedder, context);
  if (auto* failure = std::get_if<Failure>(&built)) return *failure;
  return OpenOutcome{store(std::move(std::get<BuildResult>(built)))};
}

}  // namespace tovlex::okf
