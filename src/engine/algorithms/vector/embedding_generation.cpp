/*
 * Turns node text into vectors in two passes, one over every node of a type and one over a
 * caller's list, plus operations that drop a store or remove some of its vectors. Both passes
 * check the arguments, collect the texts that need a vector, load the model, and fill a private
 * copy or a blank store batch by batch. The finished store then goes through one install helper,
 * which swaps it in and records the change. Checks that need no model run before it is loaded, and
 * any failure returns before the install, so the graph keeps its old store.
 */
#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/datatypes/format.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/algorithms/vector/metrics.h"
#include "engine/algorithms/vector/node_embedding_writes.h"
#include "engine/datatypes/hashing.h"
#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/schema/embedding_journal.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/storage/rollback_journal.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

namespace {

// One text waiting for the model. The hash is taken from this same text and is stored beside the
// vector, so a later pass in mode changed can compare against it.
struct NodeTextItem {
  std::string text;
  std::uint32_t node = 0;
  std::uint64_t hash = 0;
};

// Skipped counts nodes without usable text, and skipped_existing those whose vector is kept. Nodes
// in reembedded_changed are also in items, so the three counters and the item count must not be
// added up.
struct NodeTextCollection {
  std::vector<NodeTextItem> items;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t reembedded_changed = 0;
};

// The column as the nodes of the type hold it (an id or title alias names the built-in), or the
// refusal when no node of the type carries it.
std::variant<std::string, std::string> gen_resolve_text_column(const DirGraph& g,
                                                               const std::string& type,
                                                               const std::string& column) {
  // True when the type has an alias of this kind and it is exactly the requested column. A null
  // map means there are no aliases.
  auto aliased = [&](const Arc<FieldAliasMap>& aliases) {
    if (!aliases) return false;
    auto it = aliases->find(type);
    return it != aliases->end() && it->second == column;
  };
  // Both alternatives of the variant are std::string, so the index has to be given explicitly: 0
  // carries the resolved name, 1 the refusal. Callers tell them apart by index() for the same
  // reason.
  if (aliased(g.id_field_aliases)) return std::variant<std::string, std::string>(std::in_place_index<0>, "id");
  if (aliased(g.title_field_aliases))
    return std::variant<std::string, std::string>(std::in_place_index<0>, "title");
  if (std::optional<std::string> refusal = check_text_column(g, type, column))
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(*refusal));
  return std::variant<std::string, std::string>(std::in_place_index<0>, column);
}

// The texts to embed among `nodes`; `store` is consulted only in modes missing and changed.
NodeTextCollection gen_collect_node_texts(const DirGraph& g, const std::string& type,
                                          const std::vector<std::uint32_t>& nodes,
                                          const std::string& column, const EmbeddingStore* store,
                                          EmbedMode mode) {
  NodeTextCollection out;
  const InternedKey key = InternedKey::from_name(column);
  // Without a store every node with usable text is taken, whether or not it already has a vector.
  if (mode == EmbedMode::All) store = nullptr;
  for (std::uint32_t node : nodes) {
    std::optional<NodeView> view = g.backend.node_view(node);
    // An index with no node behind it is passed over and appears in none of the counters.
    if (!view) continue;
    ValueRef value = view->get_field(type, column, key);
    // A missing value, a value that is not a string and an empty string are treated alike: there
    // is nothing to embed.
    if (!value.has_value() || !value.get()->is_string() || value.get()->as_str().empty()) {
      ++out.skipped;
      continue;
    }
    const std::string_view text = value.get()->as_str();
    const std::uint64_t hash = embed_text_hash(text);
    if (store != nullptr) {
      const bool has_vector = store->slot_of(node).has_value();
      if (mode == EmbedMode::Missing && has_vector) {
        ++out.skipped_existing;
        continue;
      }
      if (mode == EmbedMode::Changed) {
        // The hash of the current text decides here, so a node whose stored vector still matches
        // its text costs no model call.
        if (!store->needs_embedding(node, hash)) {
          ++out.skipped_existing;
          continue;
        }
        // Only a replaced vector counts as re-embedded; a node getting its first vector in this
        // mode is just another item.
        if (has_vector) ++out.reembedded_changed;
      }
    }
    // The text is copied because the string_view refers to the value read through this node's
    // view, while the items are used long after the loop has moved on.
    out.items.push_back(NodeTextItem{std::string(text), node, hash});
  }
  return out;
}

std::vector<std::uint32_t> gen_nodes_of_type(const DirGraph& g, const std::string& type) {
  std::vector<std::uint32_t> out;
  // A type with no node list gives an empty result, not an error.
  if (std::optional<NodeList> nodes = g.nodes_of_type(type)) {
    nodes->for_each([&](std::uint32_t node) { out.push_back(node); });
  }
  return out;
}

std::string gen_current_model_text(const std::optional<std::string>& name) {
  return name ? fmt::format("'{}'", *name) : std::string("unknown");
}

// Sends the items to the model in batches and puts every checked vector into `store`.
std::optional<GenerationFailure> gen_embed_batches_into_store(EmbeddingStore& store,
                                                              const std::vector<NodeTextItem>& items,
                                                              EmbeddingModel& model,
                                                              std::uint64_t dimension,
                                                              const EmbedOptions& options) {
  // A batch size of 0 becomes 1, since a step of 0 would never advance the loop. With 600 items
  // and a size of 256 the batches cover 0-255, 256-511 and 512-599.
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(options.batch_size, 1));
  for (std::size_t start = 0; start < items.size(); start += batch) {
    const std::size_t end = std::min(items.size(), start + batch);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(items[i].text);
    EmbedResult answer = options.hooks.embed ? options.hooks.embed(texts) : model.embed(texts);
    if (answer.failure) return GenerationFailure::model(std::move(*answer.failure));
    // Answers are matched to texts by position alone, so the counts must agree before any vector
    // is used; a surplus vector would otherwise index past the batch.
    if (answer.vectors.size() != texts.size()) {
      return GenerationFailure::text(fmt::format("the model returned {} vectors for {} texts",
                                                 answer.vectors.size(), texts.size()));
    }
    for (std::size_t i = 0; i < answer.vectors.size(); ++i) {
      const std::vector<float>& v = answer.vectors[i];
      if (v.size() != dimension) {
        return GenerationFailure::text(fmt::format(
            "the model returned a vector of dimension {} (expected {})", v.size(), dimension));
      }
      // One NaN or infinite coordinate would spoil every score computed with this vector, so it is
      // refused before it reaches the store.
      for (std::size_t c = 0; c < v.size(); ++c) {
        if (!std::isfinite(v[c])) {
          return GenerationFailure::text(fmt::format(
              "the model returned an invalid vector: vector coordinate {} must be finite (got {})",
              c, format_float32_shortest(v[c])));
        }
      }
      // The index i is relative to the batch: with start 256 and i 3 the vector belongs to
      // items[259].
      const NodeTextItem& item = items[start + i];
      // Vectors are written as they pass, so a failure in a later vector or batch leaves the store
      // partly filled. Callers must therefore hand in a store the graph does not yet use, and
      // discard it on failure.
      store.upsert(item.node, v);
      store.set_text_hash(item.node, item.hash);
    }
    if (options.hooks.progress_advance) options.hooks.progress_advance(end - start);
  }
  return std::nullopt;
}

std::vector<std::uint32_t> gen_store_nodes(const EmbeddingStore& store) {
  std::vector<std::uint32_t> out;
  out.reserve(store.slot_count());
  for (std::uint64_t e : store.slot_to_node()) out.push_back(static_cast<std::uint32_t>(e));
  return out;
}

// Puts `store` in place under (type, column): journaled for a running statement, counted and
// recorded for a durable graph.
void gen_install_node_store(DirGraph& g, const std::string& type, const std::string& column,
                            Arc<EmbeddingStore> store) {
  // The node list has to be read before the store is moved into the install call; it is needed
  // afterwards for the change record.
  const std::vector<std::uint32_t> nodes = gen_store_nodes(*store);
  install_node_store(g, type, embedding_store_name(column), std::move(store));
  record_node_embedding_change(g, type, column, 0, nodes);
}

}  // namespace

std::optional<EmbedMode> embed_mode_from_name(std::string_view name) noexcept {
  if (name == "missing") return EmbedMode::Missing;
  if (name == "changed") return EmbedMode::Changed;
  if (name == "all") return EmbedMode::All;
  return std::nullopt;
}

std::uint64_t embed_text_hash(std::string_view text) noexcept { return fnv1a64(text); }

std::optional<std::string> keep_model_name(const std::optional<std::string>& store_name,
                                           const std::optional<std::string>& model_name,
                                           EmbedMode mode, bool vectors_outside_selection,
                                           bool store_has_vectors) {
  // Example: a store named 'a' is filled by model 'b' in mode all. If every stored vector belongs
  // to a selected node, 'b' is recorded; if one lies outside the selection, the store would hold
  // vectors of both models and no name is recorded.
  if (store_name && model_name && *store_name == *model_name) return model_name;
  if (!model_name) return std::nullopt;
  if (store_has_vectors && (vectors_outside_selection || mode != EmbedMode::All))
    return std::nullopt;
  return model_name;
}

std::variant<PreparedNodeEmbeddings, GenerationFailure> prepare_node_embeddings(
    const DirGraph& g, const std::string& type, const std::string& column, EmbedMode mode,
    EmbeddingModel& model, const EmbedOptions& options, const std::optional<std::string>& metric) {
  if (metric && !metric_kind_from_name(*metric)) {
    return GenerationFailure::text(fmt::format(
        "Unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.", *metric));
  }
  const EmbeddingStore* existing = node_store(g, type, column);
  // A store without a recorded metric counts as cosine. Mode all is exempt because it starts a new
  // store, which can take the requested metric.
  if (mode != EmbedMode::All && existing != nullptr && metric) {
    const std::string mine = existing->metric().value_or("cosine");
    if (mine != *metric) {
      return GenerationFailure::text(fmt::format(
          "Store metric is '{0}', but this call requested '{1}'; embed with mode='all' to "
          "rebuild the store under '{1}'",
          mine, *metric));
    }
  }
  const std::optional<std::string> model_name = model.model_name();
  const std::vector<std::uint32_t> nodes = gen_nodes_of_type(g, type);
  std::string resolved = column;
  // The column is checked only when the type has nodes. With none, the collection loop below does
  // not run and the unresolved name is never read.
  if (!nodes.empty()) {
    auto r = gen_resolve_text_column(g, type, column);
    if (r.index() == 1) return GenerationFailure::engine(std::get<1>(std::move(r)));
    resolved = std::get<0>(std::move(r));
  }
  // Null means the pass starts from a blank store. This pointer, not `existing`, steers the text
  // selection, the model and dimension checks and the copy made below.
  const EmbeddingStore* kept = mode == EmbedMode::All ? nullptr : existing;
  // A store without a recorded name accepts any model. A store with one also refuses a model that
  // reports no name, because an empty optional differs from a set one.
  if (kept != nullptr && kept->model() && kept->model() != model_name) {
    return GenerationFailure::text(fmt::format(
        "the existing embedding store was generated by model '{}', but the current model is {}; "
        "use mode='all' to rebuild the store",
        *kept->model(), gen_current_model_text(model_name)));
  }
  NodeTextCollection texts = gen_collect_node_texts(g, type, nodes, resolved, kept, mode);
  PreparedNodeEmbeddings prepared;
  prepared.outcome.skipped = texts.skipped;
  prepared.outcome.skipped_existing = texts.skipped_existing;
  prepared.outcome.reembedded_changed = texts.reembedded_changed;
  const std::uint64_t n = texts.items.size();
  // With nothing to embed and no registered model the load is avoided entirely, and the dimension
  // reported is that of the kept store, or 0.
  if (n == 0 && !options.model_registered) {
    prepared.outcome.dimension = kept != nullptr ? kept->dimension() : 0;
    return prepared;
  }
  if (std::optional<std::string> failed = model.load()) return GenerationFailure::model(*failed);
  const std::uint64_t dimension = model.dimension();
  // New vectors must have the width of those already in the kept store, so a mismatch ends the
  // pass before any text is sent.
  if (kept != nullptr && kept->dimension() != dimension) {
    model.unload();
    return GenerationFailure::dimension(kept->dimension(), dimension);
  }
  // The load served only the dimension check here. The prepared store stays null, so installing
  // this result leaves the current store in place, in mode all too.
  if (n == 0) {
    model.unload();
    prepared.outcome.dimension = dimension;
    return prepared;
  }
  if (dimension == 0) {
    model.unload();
    return GenerationFailure::text("embedder declared dimension 0");
  }
  // The pass works on a full copy of the kept store, which carries over the vectors that are not
  // re-embedded, or on a blank store of the model's width.
  Arc<EmbeddingStore> working = kept != nullptr ? make_arc<EmbeddingStore>(*kept)
                                                : make_arc<EmbeddingStore>(dimension);
  if (options.hooks.progress_start) options.hooks.progress_start(n);
  std::optional<GenerationFailure> failed =
      gen_embed_batches_into_store(*working.get_mut(), texts.items, model, dimension, options);
  model.unload();
  if (failed) return std::move(*failed);
  // Only a blank store gets its name and metric here. A kept store retains its own, which were
  // checked above, and one without a name stays without it.
  if (kept == nullptr) {
    working.get_mut()->set_model(model_name);
    if (metric) working.get_mut()->set_metric(metric);
  }
  prepared.outcome.embedded = n;
  prepared.outcome.dimension = dimension;
  prepared.store = std::move(working);
  return prepared;
}

void install_prepared_node_embeddings(DirGraph& g, const std::string& type,
                                      const std::string& column,
                                      const PreparedNodeEmbeddings& prepared) {
  // A null store means the pass had nothing to write; returning here avoids recording a change
  // that did not happen.
  if (!prepared.store) return;
  gen_install_node_store(g, type, column, prepared.store);
}

std::variant<NodeEmbedOutcome, GenerationFailure> generate_node_embeddings(
    DirGraph& g, const std::string& type, const std::string& column, EmbedMode mode,
    EmbeddingModel& model, const EmbedOptions& options, const std::optional<std::string>& metric) {
  auto prepared = prepare_node_embeddings(g, type, column, mode, model, options, metric);
  // A failure returns before the install, the only step of this function that modifies the graph.
  if (auto* failed = std::get_if<GenerationFailure>(&prepared)) return std::move(*failed);
  PreparedNodeEmbeddings& done = std::get<PreparedNodeEmbeddings>(prepared);
  install_prepared_node_embeddings(g, type, column, done);
  return done.outcome;
}

// ---- procedure operations ----

bool node_embeddings_drop(DirGraph& g, const std::string& type, const std::string& column) {
  EmbeddingStoreMap& map = embedding_registry(g, EmbeddingKind::Node);
  EmbeddingRegistryKey key{type, embedding_store_name(column)};
  auto it = map.find(key);
  if (it == map.end()) return false;
  // While a statement is running, the old store is saved in its journal so that a rollback can put
  // it back. This must come before the erase, which invalidates the iterator the store is read
  // from.
  if (RollbackJournal* j = statement_journal_mut(g.backend)) {
    j->entries.emplace_back(
        journal::NodeStoreReplaced{std::any(PriorEmbeddingStore{it->second}), key});
  }
  map.erase(it);
  record_node_embedding_change(g, type, column, 2, {});
  ++g.change_counter;
  return true;
}

std::variant<std::uint64_t, std::string> node_embeddings_remove(
    DirGraph& g, const std::string& type, const std::string& column,
    const std::vector<std::uint32_t>& nodes) {
  const EmbeddingStore* store = node_store(g, type, column);
  if (store == nullptr) {
    return fmt::format("No embedding store '{}.{}'", type, embedding_store_name(column));
  }
  // When none of the listed nodes has a vector the result is 0, and no copy, install or change
  // record is made.
  const bool any = std::any_of(nodes.begin(), nodes.end(),
                               [&](std::uint32_t n) { return store->slot_of(n).has_value(); });
  if (!any) return std::uint64_t{0};
  // Removal happens on a copy, so the store in the registry stays intact until the install
  // replaces it as a whole.
  Arc<EmbeddingStore> copy = make_arc<EmbeddingStore>(*store);
  std::uint64_t removed = 0;
  for (std::uint32_t n : nodes) {
    if (copy.get_mut()->remove_node(n)) ++removed;
  }
  gen_install_node_store(g, type, column, std::move(copy));
  return removed;
}

std::variant<NodeEmbedListOutcome, GenerationFailure> node_embeddings_embed(
    DirGraph& g, const NodeEmbedRequest& request, EmbeddingModel* model) {
  const std::optional<std::string>& metric = request.metric;
  if (metric && !metric_kind_from_name(*metric)) {
    return GenerationFailure::text(fmt::format(
        "Unknown distance metric '{}'. Use cosine, dot_product, euclidean, or poincare.",
        *metric));
  }
  const EmbeddingStore* existing = node_store(g, request.type, request.column);
  NodeEmbedListOutcome out;
  // The current name and dimension are filled in first, so the early returns below still describe
  // the existing store.
  if (existing != nullptr) {
    out.model = existing->model();
    out.dimension = existing->dimension();
  }
  if (request.nodes.empty()) return out;
  // Unlike the pass over a whole type, this applies in mode all as well: vectors of nodes outside
  // the list may remain, and one store has one metric.
  if (metric && existing != nullptr) {
    const std::string mine = existing->metric().value_or("cosine");
    if (mine != *metric) {
      return GenerationFailure::text(fmt::format(
          "Store metric is '{}', but this pass requested '{}'", mine, *metric));
    }
  }
  auto resolved = gen_resolve_text_column(g, request.type, request.column);
  if (resolved.index() == 1) return GenerationFailure::engine(std::get<1>(std::move(resolved)));
  NodeTextCollection texts = gen_collect_node_texts(
      g, request.type, request.nodes, std::get<0>(resolved), existing, request.mode);
  out.skipped = texts.skipped;
  std::vector<std::uint32_t> removals;
  // In mode all a listed node that has a vector but no usable text any more loses that vector.
  // Example: nodes 1, 2 and 3 are listed and the text of 2 is now empty, so 1 and 3 are embedded
  // and 2 is removed.
  if (request.mode == EmbedMode::All && existing != nullptr) {
    std::unordered_set<std::uint32_t> embedding;
    for (const NodeTextItem& item : texts.items) embedding.insert(item.node);
    for (std::uint32_t n : request.nodes) {
      if (!embedding.contains(n) && existing->slot_of(n)) removals.push_back(n);
    }
  }
  if (texts.items.empty() && removals.empty()) return out;
  // A null model is accepted up to this point, so a request that changes nothing succeeds without
  // one.
  if (model == nullptr) {
    return GenerationFailure::text("node embedding generation requires a registered embedder");
  }
  const std::optional<std::string> model_name = model->model_name();
  // Mode all may go on with a different model; whether its name can be recorded is settled by
  // keep_model_name at the end.
  if (request.mode != EmbedMode::All && existing != nullptr && existing->model() &&
      existing->model() != model_name) {
    return GenerationFailure::text(fmt::format(
        "the existing embedding store was generated by model '{}', but the current model is {}; "
        "use mode='all' to rebuild the selected nodes",
        *existing->model(), gen_current_model_text(model_name)));
  }
  // Becomes true when some stored vector belongs to a node not in the list. Such a vector survives
  // this pass, which limits both a change of dimension and the model name recorded.
  bool outside = false;
  const bool has_vectors = existing != nullptr && existing->slot_count() > 0;
  if (has_vectors) {
    std::unordered_set<std::uint64_t> given(request.nodes.begin(), request.nodes.end());
    for (std::uint64_t e : existing->slot_to_node()) {
      if (!given.contains(e)) {
        outside = true;
        break;
      }
    }
  }
  if (std::optional<std::string> failed = model->load()) return GenerationFailure::model(*failed);
  const std::uint64_t dimension = model->dimension();
  if (dimension == 0) {
    model->unload();
    return GenerationFailure::text("embedder declared dimension 0");
  }
  Arc<EmbeddingStore> working;
  if (existing != nullptr && existing->dimension() == dimension) {
    working = make_arc<EmbeddingStore>(*existing);
  } else if (existing != nullptr) {
    // The width can change only if no old vector survives, which takes mode all and a list
    // covering every stored node. The blank store then keeps the old metric if one was set, else
    // the requested one.
    if (request.mode != EmbedMode::All || outside) {
      model->unload();
      return GenerationFailure::dimension(existing->dimension(), dimension);
    }
    std::optional<std::string> kept_metric = existing->metric() ? existing->metric() : metric;
    working = make_arc<EmbeddingStore>(dimension, std::move(kept_metric));
  } else {
    working = make_arc<EmbeddingStore>(dimension, metric);
  }
  // The hooks stay empty, so the batches go straight to the model's own embed and no progress is
  // reported.
  EmbedOptions options;
  options.batch_size = request.batch_size;
  std::optional<GenerationFailure> failed =
      gen_embed_batches_into_store(*working.get_mut(), texts.items, *model, dimension, options);
  model->unload();
  if (failed) return std::move(*failed);
  for (std::uint32_t n : removals) working.get_mut()->remove_node(n);
  // The existing store is still unmodified here, so the name and vector state passed on describe
  // what was there before this pass.
  const std::optional<std::string> recorded =
      keep_model_name(existing != nullptr ? existing->model() : std::nullopt, model_name,
                      request.mode, outside, has_vectors);
  working.get_mut()->set_model(recorded);
  gen_install_node_store(g, request.type, request.column, std::move(working));
  out.model = recorded;
  out.embedded = texts.items.size();
  out.dimension = dimension;
  return out;
}

}  // namespace tovlex
