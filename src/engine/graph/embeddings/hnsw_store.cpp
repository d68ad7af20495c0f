/*
 * Builds, reads, refreshes, remaps and drops the HNSW index that an embedding store carries, and
 * words the refusals for node vector indexes. A build checks the settings, constructs the graph
 * over a view of the store's vectors and installs it; later vector changes gather in the store's
 * delta. A read first brings a small delta into the graph, then hands out the index together with
 * a shared lock. The refresh changes the graph under the same mutex held exclusively, so it must
 * finish before the reader takes its lock. The node entry points resolve names, defaults and
 * messages, then call these store-level functions.
 */
#include "engine/graph/embeddings/hnsw_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

namespace {

constexpr std::uint64_t kHnswSeedMix = 0x9E3779B97F4A7C15ULL;

// The node build's metric name as an index code, or its refusal.
std::variant<std::uint8_t, std::string> hnsw_node_build_metric(const std::string& name) {
  if (name == "cosine") return kHnswCosine;
  if (name == "dot_product") return kHnswDotProduct;
  if (name == "euclidean") return kHnswEuclidean;
  if (name == "poincare") {
    return std::string(
        "build_vector_index: the 'poincare' metric is not supported by HNSW; Poincaré search "
        "stays on the exact (brute-force) path.");
  }
  return fmt::format("Unknown metric '{}'. Use 'cosine', 'dot_product', or 'euclidean'.", name);
}

// Asks the system to back a large vector buffer with huge pages: a search reads vectors scattered
// over the whole buffer, and with small pages nearly every one of them also misses the address
// translation cache. Existing small pages are merged now where the system can (MADV_COLLAPSE),
// else later. Only advice: a refusal changes nothing.
void hnsw_advise_huge_pages(std::span<const float> buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only whole 2 MiB blocks inside the buffer are advised, so the start rounds up and the end
  // rounds down. A buffer from 0x300000 to 0x800000 gives first = 0x400000 and last = 0x800000,
  // hence 4 MiB; one ending at 0x380000 gives last = 0x200000, below first, and is left alone.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + buffer.size_bytes();
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  if (buffer.empty() || last <= first) return;
  void* at = reinterpret_cast<void*>(first);
  if (madvise(at, last - first, MADV_HUGEPAGE) != 0) return;
  // Spelled out as a number so the code still compiles against system headers that lack the name;
  // a kernel that doesn't know the request merely returns an error, which is ignored.
  constexpr int kHnswMadvCollapse = 25;
  (void)madvise(at, last - first, kHnswMadvCollapse);
#else
  (void)buffer;
#endif
}

}  // namespace

// The reference must not outlive this HnswRead, which was given the shared lock that keeps a
// refresh from changing or resetting the index.
const HnswIndex& HnswRead::operator*() const {
  if (index_ == nullptr) {
    std::fputs("HnswRead is only constructed over a present index\n", stderr);
    std::abort();
  }
  return *index_;
}

// The view holds spans into the store's own buffers and copies nothing, so take it after any step
// that may resize the data or norms, and use it up before the next one.
HnswDataView hnsw_view(const EmbeddingStore& store) {
  return HnswDataView{store.data(), store.norms(), store.dimension()};
}

// The seed depends on the slot count alone, so rebuilding a store of unchanged size draws the same
// levels again.
std::uint64_t hnsw_build_seed(const EmbeddingStore& store) {
  return static_cast<std::uint64_t>(store.slot_count()) ^ kHnswSeedMix;
}

// Returns none on success, or the refusal's message. The installed index is replaced only at the
// very end, so every refusal leaves the previous one in place.
std::optional<std::string> hnsw_build(EmbeddingStore& store, std::uint8_t metric,
                                      const HnswParams& params, std::uint64_t seed,
                                      std::optional<std::uint64_t> auto_refresh_limit) {
  if (metric == kHnswPoincare) return std::string(kHnswPoincareRefusal);
  if (store.dimension() == 0) {
    return std::string("HNSW index construction requires a non-zero embedding dimension");
  }
  // Lower bounds share one general message, while the upper bounds below name the option and its
  // value: m = 1 is refused here, m = 2000 by the next check, which quotes the limit of 1024.
  if (params.m < 2 || params.ef_construction == 0 || params.ef_search == 0) {
    return std::string("HNSW tuning parameters are outside their valid range");
  }
  if (params.m > kHnswMaxM) {
    return fmt::format("HNSW option 'm' must be between 2 and {} (got {}).", kHnswMaxM, params.m);
  }
  if (params.ef_construction > kHnswMaxEfConstruction) {
    return fmt::format("HNSW option 'ef_construction' must be between 1 and {} (got {}).",
                       kHnswMaxEfConstruction, params.ef_construction);
  }
  if (std::optional<std::string> broken = store.check_invariants()) return broken;
  // Must precede hnsw_view, as the view captures the norms and the build needs one for each slot.
  if (store.norms().size() != store.slot_count()) store.recompute_norms();
  hnsw_advise_huge_pages(store.data());
  HnswIndex index = HnswIndex::build(hnsw_view(store), metric, params, seed);
  store.install_index(std::move(index), auto_refresh_limit);
  return std::nullopt;
}

// Gives none when there is no index or when it lags too far behind the vectors. With a limit of
// 100, 40 pending slots are refreshed first and then read, while 150 give none without touching
// the index; `no_refresh` refuses even a single pending slot.
std::optional<HnswRead> hnsw_read(const EmbeddingStore& store, bool no_refresh) {
  IndexDelta& delta = store.delta();
  std::uint64_t pending = delta.pending(store.slot_count());
  if (pending > 0) {
    if (no_refresh || pending > delta.auto_refresh_limit()) return std::nullopt;
    // Called before the shared lock is taken: the refresh locks the same mutex exclusively, and a
    // thread already holding it shared would block itself.
    refresh_hnsw(store);
    pending = delta.pending(store.slot_count());
    if (pending > 0) return std::nullopt;
  }
  std::shared_lock lock(store.index_mutex());
  const std::optional<HnswIndex>& slot = store.index_slot_locked();
  if (!slot) return std::nullopt;
  const HnswIndex* index = &*slot;
  // The lock moves into the result along with the pointer, so the index stays put for as long as
  // the caller keeps the result.
  return HnswRead(std::move(lock), index);
}

// Returns the number of slots processed, 0 when there is no index or nothing is pending. The
// pending set is taken under the exclusive lock, so two refreshes cannot work on the graph at
// once.
std::uint64_t refresh_hnsw(const EmbeddingStore& store) {
  std::unique_lock lock(store.index_mutex());
  std::optional<HnswIndex>& slot = store.index_slot_locked();
  if (!slot) return 0;
  std::optional<IndexDelta::Taken> taken = store.delta().take_pending(store.slot_count());
  if (!taken) return 0;
  std::vector<std::uint32_t> rows(taken->changed.begin(), taken->changed.end());
  for (std::uint32_t r = taken->old_bound; r < taken->new_bound; ++r) rows.push_back(r);
  // Ascending order is required, because an insert accepts only the slot equal to `node_count`.
  // With changed slots {7, 2}, old bound 10 and new bound 12, the rows are 2, 7, 10, 11: the first
  // two are relinked, then 10 and 11 are appended in turn. A slot that is both changed and new is
  // kept once.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const HnswDataView view = hnsw_view(store);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t s = rows[i];
    std::optional<std::string> failure = s < slot->node_count
                                             ? slot->relink_checked(s, view)
                                             : slot->incremental_insert_checked(s, view);
    if (failure) {
      // The index no longer matches the vectors: searches score exactly until a rebuild.
      slot.reset();
      // Counts the failed row too; the failure's message is dropped, so callers that need to know
      // must check whether the index still exists.
      return i + 1;
    }
  }
  return rows.size();
}

// The index is detached before the remap so that it can either be put back with its delta or serve
// as the source of settings for a rebuild. A single entity without a new id is enough to force the
// rebuild.
void remap_store_keeping_index(EmbeddingStore& store,
                               FunctionRef<std::optional<std::uint64_t>(std::uint64_t)> remap) {
  EmbeddingStore::IndexState state = store.detach_index();
  bool every_slot_kept = true;
  store.remap_entities([&](std::uint64_t old) {
    std::optional<std::uint64_t> fresh = remap(old);
    every_slot_kept = every_slot_kept && fresh.has_value();
    return fresh;
  });
  if (!state.index) return;
  // Survivors keep their slot order: with none lost, slot s holds the vector it held, so the
  // index and its delta still describe the store.
  if (every_slot_kept) {
    store.restore_index(std::move(state));
    return;
  }
  // The rebuild carries over the metric, the tuning and the refresh limit, but takes a fresh seed
  // from the slot count after the remap.
  const HnswParams params{state.index->m, state.index->ef_construction, state.index->ef_search};
  store.install_index(
      HnswIndex::build(hnsw_view(store), state.index->metric, params, hnsw_build_seed(store)),
      state.delta.auto_refresh_limit());
}

std::variant<VectorIndexBuild, std::string> build_node_vector_index_checked(
    DirGraph& g, std::string_view node_type, std::string_view text_column,
    const VectorIndexOptions& options) {
  // The metric is the caller's option, else the store's declared one, else cosine. Its name is
  // checked before the store's existence, so an unknown metric is reported even when there is no
  // store.
  const EmbeddingStore* existing = node_store(g, node_type, text_column);
  std::string metric_name = "cosine";
  if (options.metric) {
    metric_name = *options.metric;
  } else if (existing != nullptr && existing->metric()) {
    metric_name = *existing->metric();
  }
  std::variant<std::uint8_t, std::string> code = hnsw_node_build_metric(metric_name);
  if (auto* refusal = std::get_if<std::string>(&code)) return std::move(*refusal);
  HnswParams params;
  // Values that are too small are raised rather than refused: m = 0 or 1 becomes 2, and an ef of 0
  // becomes 1. Values that are too large pass through and are refused by hnsw_build.
  params.m = options.m ? std::max<std::uint64_t>(*options.m, 2) : kHnswDefaultM;
  params.ef_construction = options.ef_construction
                               ? std::max<std::uint64_t>(*options.ef_construction, 1)
                               : kHnswDefaultEfConstruction;
  params.ef_search =
      options.ef_search ? std::max<std::uint64_t>(*options.ef_search, 1) : kHnswDefaultEfSearch;
  if (existing == nullptr) {
    return missing_store_for_build_index(g, node_type, text_column, LookupContext::Python);
  }
  EmbeddingStore* store = node_store_mut(g, node_type, text_column);
  // The declared metric and the refresh limit change only once the index is built: a refused
  // build leaves the store as it was.
  if (std::optional<std::string> refusal =
          hnsw_build(*store, std::get<std::uint8_t>(code), params, hnsw_build_seed(*store),
                     options.auto_refresh_limit)) {
    return std::move(*refusal);
  }
  // Only a metric the caller named is declared; the cosine fallback is not written to the store.
  if (options.metric) store->set_metric(*options.metric);
  // Reports the m actually used, so a request for 1 comes back as 2.
  return VectorIndexBuild{metric_name, store->slot_count(), params.m};
}

std::variant<VectorIndexBuild, std::string> build_node_vector_index_entry(
    DirGraph& g, std::string_view node_type, std::string_view text_column,
    const VectorIndexOptions& options) {
  // A metric other than the declared one is built, and becomes the store's declared metric
  // (the store's vectors do not depend on it); an unknown name is refused by its own message.
  return build_node_vector_index_checked(g, node_type, text_column, options);
}

bool drop_node_hnsw(DirGraph& g, std::string_view node_type, std::string_view text_column) {
  if (node_store(g, node_type, text_column) == nullptr) return false;
  EmbeddingStore* store = node_store_mut(g, node_type, text_column);
  // Read before the drop, since the result tells whether there was an index to remove.
  const bool had = store->has_index();
  store->drop_index();
  return had;
}

bool has_node_vector_index(const DirGraph& g, std::string_view node_type,
                           std::string_view text_column) {
  const EmbeddingStore* store = node_store(g, node_type, text_column);
  return store != nullptr && store->has_index();
}

// The advice follows the caller's context: a procedure caller is shown a CALL statement, any other
// a function call. Doubled braces in the format strings print as single ones.
std::string vector_index_missing_error(EmbeddingKind kind, std::string_view type,
                                       std::string_view text_column, LookupContext context) {
  const bool relationship = kind == EmbeddingKind::Relationship;
  const std::string advice =
      context == LookupContext::Procedure
          ? fmt::format("CALL {}.build_index({{type: '{}', text_column: '{}'}})",
                        relationship ? "db.relationship_embeddings" : "db.node_embeddings", type,
                        text_column)
          : fmt::format("{}('{}', '{}')",
                        relationship ? "build_relationship_vector_index" : "build_vector_index",
                        type, text_column);
  return fmt::format(
      "no vector index on {}'{}.{}' to refresh — none was built, or {} (or a vacuum()) dropped "
      "it. Build one with {}.",
      relationship ? "relationship " : "", type, embedding_store_name(text_column),
      relationship ? "a delete of an embedded relationship or an endpoint"
                   : "a delete of an embedded node",
      advice);
}

std::variant<std::uint64_t, std::string> refresh_node_vector_index(const DirGraph& g,
                                                                    std::string_view node_type,
                                                                    std::string_view text_column,
                                                                    LookupContext context) {
  const EmbeddingStore* store = node_store(g, node_type, text_column);
  if (store == nullptr) {
    const bool procedure = context == LookupContext::Procedure;
    const std::string embed =
        procedure ? fmt::format(
                        "CALL db.node_embeddings.embed or db.node_embeddings.set with {{type: "
                        "'{}', text_column: '{}'}}",
                        node_type, text_column)
                  : fmt::format("embed_texts('{}', '{}') or set_embeddings()", node_type,
                                text_column);
    const std::string build =
        procedure ? fmt::format(
                        "CALL db.node_embeddings.build_index({{type: '{}', text_column: '{}'}})",
                        node_type, text_column)
                  : fmt::format("build_vector_index('{}', '{}')", node_type, text_column);
    return fmt::format("refresh_vector_index: no embedding store '{}.{}'.{} Embed '{}.{}' first "
                       "({}), then {}.",
                       node_type, text_column,
                       missing_store_hint(g, EmbeddingKind::Node, node_type, text_column,
                                          context),
                       node_type, text_column, embed, build);
  }
  // Checked here because refresh_hnsw returns 0 both for a missing index and for one that is up to
  // date; past this point, 0 is reported as a count and not as an error.
  if (!store->has_index()) {
    return vector_index_missing_error(EmbeddingKind::Node, node_type, text_column, context);
  }
  return refresh_hnsw(*store);
}

}  // namespace tovlex
