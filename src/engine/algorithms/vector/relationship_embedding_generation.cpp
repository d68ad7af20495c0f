/*
 * Turns the text of selected relationships into vectors and writes them to the store of one type
 * and column. Collected texts pass through a plan that compares them with the installed store,
 * then through batched model calls, and come out as (slot, vector, text hash) tuples for the apply
 * step. The relationship slot ties these stages together, so a slot may occur only once in a
 * selection and get only one action in a batch. The stages before the apply step only read the
 * graph, so a refused selection or a failed model call leaves the store as it was. The apply step
 * repeats the slot, type and width checks because it can also be called directly.
 */
#include "engine/algorithms/vector/relationship_embedding_generation.h"
#include "engine/datatypes/format.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/algorithms/vector/metrics.h"
#include "engine/algorithms/vector/relationship_vector_ops.h"
#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

namespace {

// An absent metric passes; only a given name has to be one that metric_kind_from_name knows.
bool relgen_is_metric(const std::optional<std::string>& metric) {
  return !metric || metric_kind_from_name(*metric).has_value();
}

// The type of a live relationship, or none.
std::optional<InternedKey> relgen_live_type(const DirGraph& g, std::uint32_t slot) {
  const EdgeData* data = g.backend.edge_record(slot);
  if (data == nullptr) return std::nullopt;
  return data->connection_type;
}

// The deadline is tested first, so a pass that is both expired and cancelled reports the deadline.
std::optional<std::string> relgen_progress_error(const GenerationControl& control) {
  if (control.deadline.expired())
    return std::string("relationship embedding generation exceeded its deadline");
  if (control.cancel != nullptr && control.cancel->is_cancelled())
    return std::string("relationship embedding generation was cancelled");
  return std::nullopt;
}

// One text to embed. The hash is taken from this same text and travels with it, so the store
// records which text a vector was made from.
struct RelgenWork {
  std::string text;
  std::uint32_t slot = 0;
  std::uint64_t hash = 0;
};

// Sorts the selection into actions. The affected list holds exactly the slots of work plus those
// of removals; items that are merely skipped stay out of it. With mode All, slot 4 with text and
// slot 7 without text but with a stored vector give work {4}, removals {7}, affected {4, 7} and
// skipped 1.
struct RelgenPlan {
  std::vector<RelgenWork> work;
  std::vector<std::uint32_t> affected;
  std::vector<std::uint32_t> removals;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t reembedded_changed = 0;
};

// Accepts a null store, in which case no item has a vector and every item with text becomes work.
// Mode All reaches neither early exit below, so it embeds each item that has text.
RelgenPlan relgen_plan(const EmbeddingStore* store, const std::vector<RelationshipTextItem>& items,
                       EmbedMode mode) {
  RelgenPlan plan;
  for (const RelationshipTextItem& item : items) {
    const bool has_vector = store != nullptr && store->slot_of(item.slot).has_value();
    if (item.text && !item.text->empty()) {
      const std::uint64_t hash = embed_text_hash(*item.text);
      if (has_vector && mode == EmbedMode::Missing) {
        ++plan.skipped_existing;
        continue;
      }
      if (has_vector && mode == EmbedMode::Changed) {
        // A vector without a recorded hash cannot be shown to match its text, so it is embedded
        // again and counted as changed.
        auto recorded = store->text_hashes().find(item.slot);
        if (recorded != store->text_hashes().end() && recorded->second == hash) {
          ++plan.skipped_existing;
          continue;
        }
        ++plan.reembedded_changed;
      }
      plan.work.push_back(RelgenWork{*item.text, item.slot, hash});
      plan.affected.push_back(item.slot);
    } else {
      ++plan.skipped;
      // An item without text keeps its stored vector under Missing and Changed; only All removes
      // it. Such an item counts as skipped in all modes, so a removed one appears in both the
      // skipped and the removed figures.
      if (mode == EmbedMode::All && has_vector) {
        plan.removals.push_back(item.slot);
        plan.affected.push_back(item.slot);
      }
    }
  }
  return plan;
}

using RelgenOutputs = std::vector<std::tuple<std::uint32_t, std::vector<float>, std::uint64_t>>;

// Embeds the planned texts in order and returns one tuple per text, or the first failure with all
// earlier batches discarded.
std::variant<RelgenOutputs, GenerationFailure> relgen_embed_batches(
    const DirGraph& g, const GenerationControl& control, const std::vector<RelgenWork>& work,
    std::uint64_t batch_size, const EmbedHooks& hooks) {
  RelgenOutputs out;
  // With nothing to embed the model is not loaded, and neither deadline nor cancel flag is
  // consulted, so a pass made only of removals still goes through.
  if (work.empty()) return out;
  EmbeddingModel& model = *control.model;
  if (auto stop = relgen_progress_error(control)) return GenerationFailure::text(*stop);
  // A failed load returns directly, without the unload that later failures go through.
  if (auto failed = model.load()) return GenerationFailure::model(*failed);
  // From here on every way out unloads the model.
  auto fail = [&](GenerationFailure f) -> std::variant<RelgenOutputs, GenerationFailure> {
    model.unload();
    return f;
  };
  if (auto stop = relgen_progress_error(control)) return fail(GenerationFailure::text(*stop));
  const std::uint64_t dimension = model.dimension();
  if (dimension == 0) return fail(GenerationFailure::text("embedder declared dimension 0"));
  if (hooks.progress_start) hooks.progress_start(work.size());
  // A step of zero would keep the loop below from advancing, hence the floor of 1. For 600 texts
  // and a size of 256 the batches hold 256, 256 and 88 texts.
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(batch_size, 1));
  out.reserve(work.size());
  for (std::size_t start = 0; start < work.size(); start += batch) {
    const std::size_t end = std::min(work.size(), start + batch);
    if (auto stop = relgen_progress_error(control)) return fail(GenerationFailure::text(*stop));
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(work[i].text);
    // A supplied embed hook takes the place of the model's own embed call, but its answer faces
    // the same checks.
    EmbedResult answer = hooks.embed ? hooks.embed(texts) : model.embed(texts);
    if (answer.failure) return fail(GenerationFailure::model(std::move(*answer.failure)));
    // Checked again after the call because embedding may take long; an answer that arrives past
    // the deadline is dropped.
    if (auto stop = relgen_progress_error(control)) return fail(GenerationFailure::text(*stop));
    // Vectors are matched to relationships by position, so the counts must agree before work[start
    // + i] is read below.
    if (answer.vectors.size() != texts.size()) {
      return fail(GenerationFailure::text(
          fmt::format("embedder returned {} vectors for {} relationship texts",
                      answer.vectors.size(), texts.size())));
    }
    for (std::size_t i = 0; i < answer.vectors.size(); ++i) {
      std::vector<float>& v = answer.vectors[i];
      const RelgenWork& item = work[start + i];
      if (v.size() != dimension) {
        return fail(GenerationFailure::text(
            fmt::format("embedder returned a {}-d vector for relationship {}, expected {}",
                        v.size(), relationship_label(g, item.slot), dimension)));
      }
      // The apply step tests this again, but here the message can name the relationship by its
      // label rather than by its slot.
      if (!std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
        return fail(GenerationFailure::text(
            fmt::format("embedder returned a non-finite vector for relationship {}",
                        relationship_label(g, item.slot))));
      }
      out.emplace_back(item.slot, std::move(v), item.hash);
    }
    if (hooks.progress_advance) hooks.progress_advance(end - start);
  }
  model.unload();
  return out;
}

// Compares by value rather than by bits, so 0.0 and -0.0 count as equal.
bool relgen_same_vector(std::span<const float> a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;  // a NaN is never equal
  return true;
}

}  // namespace

// Runs in three phases: check the batch, build the new store on the side, then compare it with the
// installed one and install. Every refusal returns before the install call, which is what keeps
// the graph unchanged on error.
std::variant<RelationshipApplyOutcome, std::string> apply_generated_relationship_vectors(
    DirGraph& g, const std::string& type, const std::string& column,
    const GeneratedRelationshipBatch& batch) {
  if (batch.dimension == 0) return std::string("Embedding vectors must not be empty");
  if (!relgen_is_metric(batch.metric)) {
    return fmt::format(
        "Unknown distance metric '{}'. Use cosine, dot_product, euclidean, or poincare.",
        *batch.metric);
  }
  const InternedKey type_key = InternedKey::from_name(type);
  // The set of slots the batch may touch. Outputs and removals are checked against it, so liveness
  // and type need testing only once, here.
  std::unordered_set<std::uint32_t> affected;
  for (std::uint32_t slot : batch.affected) {
    if (!affected.insert(slot).second)
      return fmt::format("Relationship slot {} appears more than once in the affected batch", slot);
    std::optional<InternedKey> live = relgen_live_type(g, slot);
    if (!live) return fmt::format("Relationship slot {} is not live", slot);
    if (*live != type_key) {
      return fmt::format("Relationship slot {} has type '{}', not declared type '{}'", slot,
                         g.interner.resolve(*live), type);
    }
  }
  // Shared by outputs and removals, so a slot cannot be both written and removed. This also makes
  // the order of the two update loops further down irrelevant.
  std::unordered_set<std::uint32_t> acted;
  for (const auto& [slot, vector, hash] : batch.outputs) {
    if (!affected.contains(slot))
      return fmt::format("Relationship slot {} is not in the affected batch", slot);
    if (!acted.insert(slot).second)
      return fmt::format("Relationship slot {} appears more than once in generated output", slot);
    if (vector.size() != batch.dimension) {
      return fmt::format("Embedding for relationship slot {} has dimension {}, expected {}", slot,
                         vector.size(), batch.dimension);
    }
    for (std::size_t c = 0; c < vector.size(); ++c) {
      if (!std::isfinite(vector[c])) {
        return fmt::format(
            "Invalid embedding for relationship slot {}: vector coordinate {} must be finite "
            "(got {})",
            slot, c, format_float32_shortest(vector[c]));
      }
    }
  }
  for (std::uint32_t slot : batch.removals) {
    if (!affected.contains(slot))
      return fmt::format("Relationship slot {} is not in the affected batch", slot);
    if (!acted.insert(slot).second)
      return fmt::format("Relationship slot {} appears in more than one generated action", slot);
  }
  const EmbeddingStore* installed = relationship_store(g, type, column);
  const bool dimension_changes = installed != nullptr && installed->dimension() != batch.dimension;
  // Vectors of two widths cannot share a store, so a new width is accepted only if the batch
  // mentions every stored slot. An entry above UINT32_MAX cannot match a 32-bit slot and therefore
  // counts as uncovered.
  if (dimension_changes) {
    for (std::uint64_t e : installed->slot_to_node()) {
      if (e > UINT32_MAX || !affected.contains(static_cast<std::uint32_t>(e))) {
        return std::string(
            "Changing relationship embedding dimension requires coverage of every stored "
            "relationship vector");
      }
    }
  }
  // Works on a copy, or on an empty store when the width changes. The installed store must keep
  // its old content, since the count of changes below compares against it.
  EmbeddingStore working = installed != nullptr && !dimension_changes
                               ? EmbeddingStore(*installed)
                               : EmbeddingStore(batch.dimension, batch.metric);
  if (auto refused = working.reconfigure(batch.dimension, batch.metric, batch.model))
    return *refused;
  for (std::uint32_t slot : batch.removals) working.remove_node(slot);
  for (const auto& [slot, vector, hash] : batch.outputs) {
    working.upsert(slot, vector);
    working.set_text_hash(slot, hash);
  }
  // Counts real differences, not actions. Three outputs, one of them with the vector and hash
  // already stored, plus one removal of a stored slot give 3.
  std::uint64_t changed = 0;
  if (installed == nullptr) {
    changed = batch.outputs.size();
  } else {
    for (const auto& [slot, vector, hash] : batch.outputs) {
      std::optional<std::span<const float>> before = installed->get(slot);
      auto recorded = installed->text_hashes().find(slot);
      const bool same = before && relgen_same_vector(*before, vector) &&
                        recorded != installed->text_hashes().end() && recorded->second == hash;
      if (!same) ++changed;
    }
    for (std::uint32_t slot : batch.removals)
      if (installed->slot_of(slot)) ++changed;
  }
  // The metrics are compared as optionals, so a store with no recorded metric differs from a batch
  // that names cosine and is installed anew even when no vector changed.
  if (installed != nullptr && !dimension_changes && installed->metric() == batch.metric &&
      installed->model() == batch.model && changed == 0) {
    return RelationshipApplyOutcome{installed->slot_count(), batch.dimension, 0, false};
  }
  // Being listed as affected is not enough when the width changes, because the new store started
  // empty. If slots 2 and 5 are stored and affected but only 2 has an output, 5 would vanish
  // silently, so the batch is refused.
  if (dimension_changes) {
    for (std::uint32_t slot : batch.affected) {
      if (!acted.contains(slot)) {
        return std::string(
            "Changing relationship embedding dimension requires an action for every affected "
            "relationship");
      }
    }
  }
  // Filled in before the install because the next statement moves the working store away.
  RelationshipApplyOutcome out{working.slot_count(), batch.dimension, changed,
                               installed == nullptr};
  install_relationship_store(g, type, embedding_store_name(column),
                             make_arc<EmbeddingStore>(std::move(working)));
  // Passes the whole affected list, including slots whose vector came out the same.
  record_relationship_store_change(g, type, column, batch.affected);
  return out;
}

// Validates the selection against the graph and the installed store before any embedding is paid
// for, then plans, embeds and applies.
std::variant<RelationshipEmbedOutcome, GenerationFailure> generate_relationship_embeddings(
    DirGraph& g, const RelationshipEmbedRequest& request, const GenerationControl& control,
    const EmbedHooks& hooks) {
  if (request.type.empty()) return GenerationFailure::text("relationship type must not be empty");
  if (request.column.empty()) return GenerationFailure::text("text_column must not be empty");
  if (request.batch_size == 0)
    return GenerationFailure::text("batch_size must be greater than zero");
  if (!relgen_is_metric(request.metric)) {
    return GenerationFailure::text(fmt::format(
        "unknown distance metric '{}'; use cosine, dot_product, euclidean, or poincare",
        *request.metric));
  }
  const EmbeddingStore* existing = relationship_store(g, request.type, request.column);
  RelationshipEmbedOutcome out;
  // Describes the store as it stands, which is the answer when the selection is empty. That case
  // returns before a model is required.
  if (existing != nullptr) {
    out.model = existing->model();
    out.count = existing->slot_count();
    out.dimension = existing->dimension();
  }
  if (request.items.empty()) return out;
  if (control.model == nullptr)
    return GenerationFailure::text("relationship embedding generation requires a registered embedder");
  const InternedKey type_key = InternedKey::from_name(request.type);
  std::unordered_set<std::uint32_t> seen;
  for (const RelationshipTextItem& item : request.items) {
    if (!seen.insert(item.slot).second) {
      return GenerationFailure::text(
          fmt::format("relationship slot {} appears more than once in the selection", item.slot));
    }
    std::optional<InternedKey> live = relgen_live_type(g, item.slot);
    if (!live)
      return GenerationFailure::text(fmt::format("relationship slot {} is not live", item.slot));
    if (*live != type_key) {
      return GenerationFailure::text(fmt::format("relationship slot {} has type '{}', not '{}'",
                                                 item.slot, g.interner.resolve(*live),
                                                 request.type));
    }
  }
  std::optional<std::string> metric = request.metric;
  if (existing != nullptr) {
    // A store without a recorded metric is treated as cosine here: a request for cosine passes in
    // any mode, one for euclidean only with mode All.
    const std::string mine = existing->metric().value_or("cosine");
    if (metric && request.mode != EmbedMode::All && mine != *metric) {
      return GenerationFailure::text(fmt::format(
          "Store metric is '{0}', but this call requested '{1}'; embed with mode='all' to "
          "rebuild the store under '{1}'",
          mine, *metric));
    }
    // Without a requested metric the store keeps its own, so the apply step does not see a change
    // of metric.
    if (!metric) metric = existing->metric();
  }
  EmbeddingModel& model = *control.model;
  const std::optional<std::string> model_name = model.model_name();
  // Stops vectors of two named models from mixing in one store. A store with no recorded model
  // passes in every mode.
  if (existing != nullptr && existing->model() && request.mode != EmbedMode::All &&
      existing->model() != model_name) {
    return GenerationFailure::text(fmt::format(
        "the existing relationship embedding store was generated by model '{}', but the current "
        "model is {}; use mode='all' to rebuild the selected slice",
        *existing->model(), model_name ? fmt::format("'{}'", *model_name) : "unknown"));
  }
  // Read before the model is loaded, while the batches are checked against the value read after
  // loading. Should the two differ, the apply step refuses the vectors for their width.
  const std::uint64_t dimension = model.dimension();
  if (dimension == 0) return GenerationFailure::text("embedder declared dimension 0");
  // True when the store holds a vector for a relationship that is not in this selection and so
  // would survive the pass.
  bool outside = false;
  if (existing != nullptr) {
    for (std::uint64_t e : existing->slot_to_node()) {
      if (e > UINT32_MAX || !seen.contains(static_cast<std::uint32_t>(e))) {
        outside = true;
        break;
      }
    }
    // A new width needs mode All and a selection covering the whole store. Going from 384 to 768
    // with one stored slot unselected fails here, before any text is embedded.
    if (existing->dimension() != dimension && (request.mode != EmbedMode::All || outside))
      return GenerationFailure::dimension(existing->dimension(), dimension);
  }
  RelgenPlan plan = relgen_plan(existing, request.items, request.mode);
  auto embedded = relgen_embed_batches(g, control, plan.work, request.batch_size, hooks);
  if (auto* failed = std::get_if<GenerationFailure>(&embedded)) return std::move(*failed);
  // The name to record depends on what stays behind: vectors outside the selection may come from
  // another model than the current one.
  const std::optional<std::string> recorded =
      keep_model_name(existing != nullptr ? existing->model() : std::nullopt, model_name,
                      request.mode, outside, existing != nullptr && existing->slot_count() > 0);
  GeneratedRelationshipBatch batch;
  batch.affected = std::move(plan.affected);
  batch.outputs = std::get<RelgenOutputs>(std::move(embedded));
  batch.removals = std::move(plan.removals);
  batch.dimension = dimension;
  batch.metric = metric;
  batch.model = recorded;
  auto applied = apply_generated_relationship_vectors(g, request.type, request.column, batch);
  if (auto* refused = std::get_if<std::string>(&applied))
    return GenerationFailure::text(std::move(*refused));
  const RelationshipApplyOutcome& done = std::get<RelationshipApplyOutcome>(applied);
  // Work was not moved out of the plan, so its size is still valid. The removals were moved into
  // the batch and must be counted there.
  out.embedded = plan.work.size();
  out.skipped = plan.skipped;
  out.skipped_existing = plan.skipped_existing;
  out.reembedded_changed = plan.reembedded_changed;
  out.removed = batch.removals.size();
  out.model = recorded;
  out.count = done.count;
  out.dimension = done.dimension;
  return out;
}

std::variant<RelationshipEmbedOutcome, GenerationFailure> relationship_embed_texts(
    DirGraph& g, const std::string& type, const std::string& column, EmbedMode mode,
    const GenerationControl& control, const EmbedOptions& options,
    const std::optional<std::string>& metric) {
  if (auto refused = check_relationship_text_column(g, type, column))
    return GenerationFailure::text(*refused);
  const InternedKey type_key = InternedKey::from_name(type);
  const InternedKey text_key = InternedKey::from_name(column);
  RelationshipEmbedRequest request;
  request.type = type;
  request.column = column;
  request.mode = mode;
  request.metric = metric;
  // Raises a size of 0 to 1, so this entry point does not run into the refusal of a zero batch
  // size.
  request.batch_size = std::max<std::uint64_t>(options.batch_size, 1);
  const std::uint64_t bound = g.backend.edge_index_bound();
  // The counter is 64 bits wide so that it can pass UINT32_MAX and end the loop; a 32-bit one
  // would wrap around to 0.
  for (std::uint64_t e = 0; e < bound && e <= UINT32_MAX; ++e) {
    const auto slot = static_cast<std::uint32_t>(e);
    const EdgeData* data = g.backend.edge_record(slot);
    if (data == nullptr || data->connection_type != type_key) continue;
    RelationshipTextItem item;
    item.slot = slot;
    // A value that is not a string counts as no text, just like a missing or empty one.
    const Value* value = data->property(text_key);
    if (value != nullptr && value->is_string() && !value->as_str().empty())
      item.text = std::string(value->as_str());
    // Items without text are passed on too; the plan needs them to count skips and, in mode All,
    // to remove their old vectors.
    request.items.push_back(std::move(item));
  }
  return generate_relationship_embeddings(g, request, control, options.hooks);
}

}  // namespace tovlex
