/*
 * Runs the seven CALL forms that change relationship embeddings: storing vectors, generating them
 * from text, removing them, and building, refreshing or dropping the vector index.
 * execute_relationship_embedding_procedure looks the name up in one static table, rejects unknown
 * parameters, checks the write scope and branches on the last part of the name. Relationship
 * arguments first pass resolve_relationship_argument, which turns each into an edge index, and
 * then a duplicate check. Where a handler here journals a store, it does so before changing it,
 * and it finishes its argument checks before that. Refusals leave through node_embedding_fail, and
 * the code after such a call relies on it not returning.
 */
#include "engine/languages/cypher/executor/procedures/relationship_embedding_procedures.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/algorithms/vector/relationship_embedding_generation.h"
#include "engine/algorithms/vector/relationship_vector_ops.h"
#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/procedures/embedding_procedure_args.h"
#include "engine/languages/cypher/executor/procedures/text_index_procedures.h"
#include "engine/languages/cypher/executor/write/write_scope.h"

namespace tovlex::cypher {
namespace {

// Its length is what execute_relationship_embedding_procedure cuts off to get the verb, so each
// name in the forms table must begin with exactly this text.
constexpr std::string_view kRelationshipEmbeddingPrefix = "db.relationship_embeddings.";

// One accepted call: its full lower-case name and the parameter names it takes. The views point at
// string literals, so they stay valid for the life of the program.
struct RelationshipEmbeddingForm {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// This table decides both which names are recognised and which parameters each may carry. A new
// form needs a larger array size and a branch of its own in
// execute_relationship_embedding_procedure, because a verb that matches no branch there runs as
// drop_index.
const std::array<RelationshipEmbeddingForm, 7>& relationship_embedding_forms() {
  static const std::array<RelationshipEmbeddingForm, 7> forms = {{
      {"db.relationship_embeddings.set", {"type", "text_column", "entries", "metric"}},
      {"db.relationship_embeddings.embed",
       {"type", "types", "text_column", "relationships", "mode", "batch_size", "metric"}},
      {"db.relationship_embeddings.remove", {"type", "text_column", "relationships"}},
      {"db.relationship_embeddings.drop", {"type", "text_column"}},
      {"db.relationship_embeddings.build_index",
       {"type", "text_column", "m", "ef_construction", "ef_search", "metric",
        "auto_refresh_limit"}},
      {"db.relationship_embeddings.refresh_index", {"type", "text_column"}},
      {"db.relationship_embeddings.drop_index", {"type", "text_column"}},
  }};
  // The array is built once, on first use, and shared by reference, so iterators taken from it
  // stay valid after the call.
  return forms;
}

// The relationship index of a relationship argument bound by this statement and still current.
std::uint32_t resolve_relationship_argument(const DirGraph& graph, const Value& v,
                                            std::string_view expected,
                                            const RelationshipIdentity* identity,
                                            std::string_view procedure, std::string_view place) {
  // Calls as_rel without a kind check, so callers test is_relationship first.
  const RelValue& rel = v.as_rel();
  bool live = false;
  {
    // The pin covers just this lookup. Only a bool leaves the block, so nothing read from the
    // backend is used after the guard is gone.
    PinGuard pin = graph.backend.pin_reads();
    live = graph.backend.edge_endpoints(rel.id).has_value();
  }
  // A deleted relationship can read with an empty type, which would print as ''. The expected type
  // stands in for it in the messages below.
  const std::string shown_type = rel.rel_type.empty() ? std::string(expected) : rel.rel_type;
  // An index without endpoints means the edge is gone. An index that does have endpoints may still
  // belong to a re-created edge, which is why the incarnation checks follow.
  if (!live) {
    node_embedding_fail(fmt::format(
        "CALL {}: {} is a '{}' relationship deleted or replaced earlier in this statement",
        procedure, place, shown_type));
  }
  // Without an incarnation there is nothing to compare against the statement's identity state, so
  // the value is refused before the currency check.
  if (!rel.incarnation) {
    node_embedding_fail(
        fmt::format("CALL {}: relationship was not bound by this statement", procedure));
  }
  // A relationship deleted earlier reads with no type, so its currency is checked first.
  if (!relationship_incarnation_is_current(identity, rel)) {
    node_embedding_fail(fmt::format(
        "CALL {}: {} is a '{}' relationship deleted or replaced earlier in this statement",
        procedure, place, shown_type));
  }
  // Compared last, when the relationship is known to be current and its own type is worth
  // reporting.
  if (rel.rel_type != expected) {
    node_embedding_fail(fmt::format("CALL {}: {} has type '{}', expected '{}'", procedure, place,
                                    rel.rel_type, expected));
  }
  return rel.id;
}

// Text for error messages, such as (12)-[:KNOWS]->(bob): string ids appear unquoted, integers in
// decimal, and an id of another kind as the name of its kind. When the endpoints or either node's
// type and id can't be read, it falls back to "a 'KNOWS' relationship", so building a message
// doesn't itself fail on a vanished edge.
std::string relationship_description(const DirGraph& graph, std::uint32_t edge,
                                     std::string_view type) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ends;
  {
    // The endpoint pair is copied out as plain integers, so it can be used after the pin ends.
    PinGuard pin = graph.backend.pin_reads();
    ends = graph.backend.edge_endpoints(edge);
  }
  if (ends) {
    const auto source = graph.node_type_name_and_id(ends->first);
    const auto target = graph.node_type_name_and_id(ends->second);
    auto shown = [](const Value& id) {
      if (id.is_string()) return std::string(id.as_str());
      if (id.is_int64()) return std::to_string(id.as_int64());
      return std::string(id.type_name());
    };
    if (source && target)
      return fmt::format("({})-[:{}]->({})", shown(source->second), type, shown(target->second));
  }
  return fmt::format("a '{}' relationship", type);
}

// The first relationship listed twice under `list`, named by its endpoints and both places.
template <typename Entry, typename SlotOf>
void check_duplicate_relationship_entries(const DirGraph& graph, const std::vector<Entry>& entries,
                                          SlotOf slot_of, const std::string& type,
                                          std::string_view list, std::string_view name) {
  // Maps each edge index to the position where it first appeared. For edge indexes 7, 9, 7 the
  // third emplace finds 7 already present with position 0, and the call fails naming places 0 and
  // 2.
  absl::flat_hash_map<std::uint32_t, std::size_t> first;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t slot = slot_of(entries[i]);
    auto [it, fresh] = first.emplace(slot, i);
    if (fresh) continue;
    node_embedding_fail(fmt::format(
        "CALL {}: relationship {} appears more than once ({}[{}] and {}[{}])", name,
        relationship_description(graph, slot, type), list, it->second, list, i));
  }
}

// Adapter for rows that carry a vector beside the edge index: only the index counts, so two
// entries for one relationship clash even when their vectors are equal.
void check_duplicate_relationship_slots(
    const DirGraph& graph, const std::vector<std::pair<std::uint32_t, std::vector<float>>>& rows,
    const std::string& type, std::string_view list, std::string_view name) {
  check_duplicate_relationship_entries(
      graph, rows, [](const auto& r) { return r.first; }, type, list, name);
}

// Works in two stages: each entry is validated and collected into rows, and only then is the store
// journaled and written. A bad entry anywhere in the list therefore stops the call before its
// first write.
std::vector<ResultRow> relationship_embeddings_set(DirGraph& graph, std::string_view name,
                                                   const ProcedureParams& args,
                                                   const std::string& type,
                                                   const std::string& column,
                                                   const std::vector<YieldItem>& items,
                                                   const RelationshipIdentity* identity) {
  const ValueList& entries = procedure_list_arg(args, "entries", name);
  std::vector<std::pair<std::uint32_t, std::vector<float>>> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& entry = entries[i];
    if (!entry.is_map()) node_embedding_fail(fmt::format("CALL {}: each entry must be a map", name));
    const PropMap& map = *entry.as_map();
    // Keys are checked before values, so a misspelt key is reported as unknown and not as a
    // missing 'relationship'.
    for (const PropEntry& e : map) {
      if (e.name != "relationship" && e.name != "vector") {
        node_embedding_fail(fmt::format(
            "CALL {}: entry: unknown parameter '{}'. Accepted: relationship, vector.", name, e.name));
      }
    }
    const Value* rel = map.get("relationship");
    if (rel == nullptr) {
      node_embedding_fail(fmt::format("CALL {}: each entry requires 'relationship'", name));
    }
    if (!rel->is_relationship()) {
      node_embedding_fail(fmt::format("CALL {}: expected a relationship value", name));
    }
    // The position goes into the messages of resolve_relationship_argument, for example entries[2]
    // for the third entry.
    const std::string place = fmt::format("entries[{}]", i);
    const std::uint32_t edge = resolve_relationship_argument(graph, *rel, type, identity, name, place);
    rows.emplace_back(edge, procedure_vector_arg(map.get("vector"), name));
  }
  check_duplicate_relationship_slots(graph, rows, type, "entries", name);
  // An empty list skips the text column check, as there is no vector to attach to the column.
  if (!rows.empty()) {
    if (std::optional<std::string> refused = check_relationship_text_column(graph, type, column))
      node_embedding_fail(fmt::format("CALL {}: {}", name, *refused));
  }
  // Read before the early return, so a metric this check refuses is refused for an empty list too.
  const std::optional<std::string> metric = checked_metric_arg(args, name);
  // Nothing to store: answers zero for both columns without journaling or touching a store.
  if (rows.empty()) {
    return {answer_row_per_item(
        items, {{"stored", node_embedding_count(0)}, {"dimension", node_embedding_count(0)}})};
  }
  // Must come before the write, since it has to record the store as it was for a failed statement
  // to restore it.
  journal_embedding_store(graph, EmbeddingKind::Relationship, type, column);
  auto done = write_relationship_vectors(graph, type, column, rows, metric, false, "entries");
  // The write answers either a refusal text or an outcome. The text is raised as the call's error,
  // so the std::get below can only meet the outcome.
  if (auto* refused = std::get_if<std::string>(&done)) node_embedding_fail(std::move(*refused));
  const RelationshipWriteOutcome& out = std::get<RelationshipWriteOutcome>(done);
  return {answer_row_per_item(items, {{"stored", node_embedding_count(out.stored)},
                                          {"dimension", node_embedding_count(out.dimension)}})};
}

// Collects the options, insists that a store exists, journals it and then builds. The tuning
// values are passed on as read, absent ones included, so any default is chosen by the builder and
// not here.
std::vector<ResultRow> relationship_embeddings_build_index(DirGraph& graph, std::string_view name,
                                                           const ProcedureParams& args,
                                                           const std::string& type,
                                                           const std::string& column,
                                                           const std::vector<YieldItem>& items) {
  RelationshipIndexOptions options;
  options.m = positive_int_arg(args, "m", name);
  options.ef_construction = positive_int_arg(args, "ef_construction", name);
  options.ef_search = positive_int_arg(args, "ef_search", name);
  options.metric = read_optional_string(args, "metric", name);
  options.auto_refresh_limit = procedure_non_negative_int_arg(args, "auto_refresh_limit", name);
  // Tested before journaling, so that a missing store gives a message saying how to create one.
  if (relationship_store(graph, type, column) == nullptr) {
    std::string hint = missing_store_hint(graph, EmbeddingKind::Relationship, type, column,
                                          LookupContext::Procedure);
    // The general hint wins when there is one. The fallback begins with a space because it is
    // appended straight after "to index.", and its doubled braces print as single ones in the
    // format string.
    if (hint.empty()) {
      hint = fmt::format(
          " Write one first with CALL db.relationship_embeddings.embed or "
          "db.relationship_embeddings.set with {{type: '{}', text_column: '{}'}}.",
          type, column);
    }
    node_embedding_fail(
        fmt::format("No relationship embedding store '{}.{}' to index.{}", type, column, hint));
  }
  journal_embedding_store(graph, EmbeddingKind::Relationship, type, column);
  auto built = build_relationship_vector_index_entry(graph, type, column, options);
  if (auto* refused = std::get_if<std::string>(&built)) node_embedding_fail(std::move(*refused));
  const RelationshipIndexBuild& b = std::get<RelationshipIndexBuild>(built);
  // Reports the metric and m from the build result and not from the arguments, so the caller sees
  // the values in effect even when it left them out.
  return {answer_row_per_item(items, {{"indexed", node_embedding_count(b.indexed)},
                                          {"metric", Value::string(b.metric)},
                                          {"m", node_embedding_count(b.m)}})};
}

// Removes the listed relationships' vectors from one store. Each argument is resolved and checked
// for duplicates before the store is looked up, so a stale relationship is reported ahead of a
// missing store.
std::vector<ResultRow> relationship_embeddings_remove_call(DirGraph& graph, std::string_view name,
                                                           const ProcedureParams& args,
                                                           const std::string& type,
                                                           const std::string& column,
                                                           const std::vector<YieldItem>& items,
                                                           const RelationshipIdentity* identity) {
  const ValueList& listed = procedure_list_arg(args, "relationships", name);
  std::vector<std::uint32_t> edges;
  edges.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!listed[i].is_relationship()) {
      node_embedding_fail(fmt::format("CALL {}: expected a relationship value", name));
    }
    edges.push_back(resolve_relationship_argument(graph, listed[i], type, identity, name,
                                                  fmt::format("relationships[{}]", i)));
  }
  check_duplicate_relationship_entries(
      graph, edges, [](std::uint32_t e) { return e; }, type, "relationships", name);
  const EmbeddingStore* store = relationship_store(graph, type, column);
  if (store == nullptr) {
    node_embedding_fail(missing_embedding_store_error(graph, EmbeddingKind::Relationship, type,
                                                      column, LookupContext::Procedure));
  }
  // Keeps only the edges that have a vector in the store. Listing one without a vector is no
  // error, it just isn't counted: three listed with two stored gives removed = 2.
  std::vector<std::uint32_t> removed;
  for (std::uint32_t e : edges) {
    if (store->slot_of(e)) removed.push_back(e);
  }
  // When nothing matched, the store is neither copied nor replaced and no change is recorded.
  if (!removed.empty()) {
    // The copy replaces the store in one journaled step, so a failed statement gets it back.
    Arc<EmbeddingStore> copy = make_arc<EmbeddingStore>(*store);
    // Edits the copy alone. The store pointer still refers to the old store here and isn't used
    // again once the copy is installed.
    for (std::uint32_t e : removed) copy.get_mut()->remove_node(e);
    install_relationship_store(graph, type, embedding_store_name(column), std::move(copy));
    record_relationship_store_change(graph, type, column, removed);
  }
  return {answer_row_per_item(items, {{"removed", node_embedding_count(removed.size())}})};
}

// Gives the value that pick reads from each outcome when they all agree, otherwise null.
// Dimensions 384 and 384 give 384, while 384 and 768 give null. The list must not be empty,
// because front() is read first.
template <typename Picker>
Value relationship_embed_shared_or_null(
    const std::vector<const RelationshipEmbedOutcome*>& outcomes, Picker pick) {
  const Value first = pick(*outcomes.front());
  for (const RelationshipEmbedOutcome* o : outcomes) {
    if (!(pick(*o) == first)) return Value::null();
  }
  return first;
}

// Sorts the listed relationships into one bucket per requested type, runs one generation pass per
// type, and folds the results into a single row. All listed relationships are resolved and their
// text read before the first pass starts.
std::vector<ResultRow> relationship_embeddings_embed_call(DirGraph& graph, std::string_view name,
                                                          const ProcedureParams& args,
                                                          const std::vector<YieldItem>& items,
                                                          const RelationshipIdentity* identity,
                                                          const WriteScope* scope,
                                                          EmbeddingModel* model,
                                                          const WriteLimits& limits) {
  // The parameter can name one type or several, so the result is a list even for a single type.
  // Later code reads its first element and relies on it not being empty.
  const std::optional<std::vector<std::string>> types =
      embedding_procedure_type_arg(args, name, "relationship", "or pass type");
  if (!types) node_embedding_fail(fmt::format("CALL {}: missing parameter 'type'", name));
  // Each requested type must be within the write scope, including those that no listed
  // relationship turns out to have.
  for (const std::string& type : *types) check_relationship_type_write_scope(graph, scope, type);
  const std::string column = read_required_nonempty_string(args, "text_column", name);
  const ValueList& listed = procedure_list_arg(args, "relationships", name);
  const InternedKey text_key = InternedKey::from_name(column);
  // buckets[t] belongs to (*types)[t]. The two are matched by position from here to the end of the
  // function.
  std::vector<std::vector<RelationshipTextItem>> buckets(types->size());
  std::vector<std::uint32_t> all;
  all.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Value& v = listed[i];
    if (!v.is_relationship()) {
      node_embedding_fail(
          fmt::format("CALL {}: 'relationships' must contain relationships", name));
    }
    const std::string place = fmt::format("relationships[{}]", i);
    const std::string& actual = v.as_rel().rel_type;
    // The type held by the value picks the bucket. With several types a mismatch is refused here,
    // where the message can list them all.
    auto at = std::find(types->begin(), types->end(), actual);
    if (at == types->end() && types->size() > 1) {
      node_embedding_fail(fmt::format("CALL {}: {} has type '{}', expected one of {}", name, place,
                                      actual, fmt::join(*types, ", ")));
    }
    // With a single requested type, a mismatch is passed on to resolve_relationship_argument. It
    // can then tell a deleted relationship, whose type may read as empty, from one that really has
    // another type.
    if (at == types->end()) at = types->begin();
    const std::uint32_t edge = resolve_relationship_argument(graph, v, *at, identity, name, place);
    RelationshipTextItem item;
    item.slot = edge;
    {
      // The record pointer is used only while the pin is held, and the text is copied into the
      // item, so no pointer into the graph outlives this block.
      PinGuard pin = graph.backend.pin_reads();
      if (const EdgeData* data = graph.backend.edge_record(edge)) {
        const Value* text = data->property(text_key);
        // A missing, non-string or empty property leaves item.text as it was constructed. The item
        // still goes into its bucket, so generation sees the relationship as well.
        if (text != nullptr && text->is_string() && !text->as_str().empty())
          item.text = std::string(text->as_str());
      }
    }
    buckets[static_cast<std::size_t>(at - types->begin())].push_back(std::move(item));
    all.push_back(edge);
  }
  check_duplicate_relationship_entries(
      graph, all, [](std::uint32_t e) { return e; }, types->front(), "relationships", name);
  // The text column is checked only for types that have listed relationships.
  for (std::size_t t = 0; t < types->size(); ++t) {
    if (buckets[t].empty()) continue;
    if (std::optional<std::string> refused =
            check_relationship_text_column(graph, (*types)[t], column))
      node_embedding_fail(fmt::format("CALL {}: {}", name, *refused));
  }
  const EmbedMode mode = embed_mode_of(read_mode(args, name));
  // Batches hold 256 texts unless the call sets batch_size.
  const std::uint64_t batch_size = positive_int_arg(args, "batch_size", name).value_or(256);
  const std::optional<std::string> metric = read_optional_string(args, "metric", name);

  // The model batches run under the statement's deadline and cancel flag, so a stop ends the pass
  // at the next batch with generation's own message.
  GenerationControl control;
  control.model = model;
  control.deadline = limits.deadline;
  control.cancel = limits.cancel_flag();
  std::vector<RelationshipEmbedOutcome> outcomes;
  outcomes.reserve(types->size());
  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  // A type whose bucket is empty gets a pass too, so outcomes ends up with one entry per type, in
  // the same order as types and buckets.
  for (std::size_t t = 0; t < types->size(); ++t) {
    RelationshipEmbedRequest request;
    request.type = (*types)[t];
    request.column = column;
    request.batch_size = batch_size;
    request.metric = metric;
    request.mode = mode;
    // Copied and not moved, because the buckets are tested for emptiness again after the loop.
    request.items = buckets[t];
    auto pass = generate_relationship_embeddings(graph, request, control, EmbedHooks{});
    if (auto* failed = std::get_if<GenerationFailure>(&pass)) {
      // A dimension clash gets its own wording built from both sizes, for instance a 384-d model
      // against a 768-d store. Other failures carry their message over unchanged.
      if (failed->kind == GenerationFailure::Kind::Dimension) {
        node_embedding_fail(fmt::format(
            "the model produces {}-d vectors but the existing relationship store is {}-d and "
            "retained vectors would remain",
            failed->model_dimension, failed->store_dimension));
      }
      node_embedding_fail(failed->message);
    }
    outcomes.push_back(std::get<RelationshipEmbedOutcome>(std::move(pass)));
    embedded += outcomes.back().embedded;
    skipped += outcomes.back().skipped;
  }
  // Only types that had relationships decide the reported dimension and model. If A and B are
  // requested and all relationships are of type A, whatever B's empty pass reports can't turn A's
  // dimension into null. The pointers are taken after outcomes has stopped growing, so they stay
  // valid.
  std::vector<const RelationshipEmbedOutcome*> kept;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    if (!buckets[t].empty()) kept.push_back(&outcomes[t]);
  }
  // With no relationships listed at all, each outcome is used instead, which keeps the list
  // non-empty for relationship_embed_shared_or_null.
  if (kept.empty()) {
    for (const RelationshipEmbedOutcome& o : outcomes) kept.push_back(&o);
  }
  const Value dimension = relationship_embed_shared_or_null(
      kept, [](const RelationshipEmbedOutcome& o) { return node_embedding_count(o.dimension); });
  const Value model_name =
      relationship_embed_shared_or_null(kept, [](const RelationshipEmbedOutcome& o) {
        return o.model ? Value::string(*o.model) : Value::null();
      });
  return {answer_row_per_item(items, {{"embedded", node_embedding_count(embedded)},
                                          {"skipped", node_embedding_count(skipped)},
                                          {"dimension", dimension},
                                          {"model", model_name}})};
}

}  // namespace

// The comparison is exact and the table is in lower case, so the caller must lower the name first.
bool is_relationship_embedding_write_procedure(std::string_view lowered) {
  const auto& forms = relationship_embedding_forms();
  return std::any_of(forms.begin(), forms.end(),
                     [&](const RelationshipEmbeddingForm& f) { return f.name == lowered; });
}

// Looks up the form, rejects unknown parameters, then dispatches. The order matters: the prefix is
// cut off only after the name was found in the table, so the name is known to be long enough.
std::vector<ResultRow> execute_relationship_embedding_procedure(
    DirGraph& graph, std::string_view lowered, const ProcedureParams& args,
    const std::vector<YieldItem>& yield_items, const RelationshipIdentity* identity,
    const WriteScope* scope, EmbeddingModel* model, const WriteLimits& limits) {
  const auto& forms = relationship_embedding_forms();
  const auto form =
      std::find_if(forms.begin(), forms.end(),
                   [&](const RelationshipEmbeddingForm& f) { return f.name == lowered; });
  // Reached only when a caller routes a name here that is_relationship_embedding_write_procedure
  // would have turned down.
  if (form == forms.end()) {
    node_embedding_fail(fmt::format(
        "internal error: entered unreachable code: non-edge-embedding procedure routed here: {}",
        lowered));
  }
  check_unknown_procedure_keys(fmt::format("CALL {}", lowered), args, form->keys);
  const std::string_view verb = lowered.substr(kRelationshipEmbeddingPrefix.size());
  // Handled before 'type' is read, because embed may be given 'types' instead. It makes its own
  // scope check for each type.
  if (verb == "embed") {
    return relationship_embeddings_embed_call(graph, lowered, args, yield_items, identity, scope,
                                              model, limits);
  }
  const std::string type = read_required_nonempty_string(args, "type", lowered);
  const std::string column = read_required_nonempty_string(args, "text_column", lowered);
  // The remaining verbs work on a single type, so one scope check here covers them all and comes
  // before any change.
  check_relationship_type_write_scope(graph, scope, type);
  if (verb == "remove") {
    return relationship_embeddings_remove_call(graph, lowered, args, type, column, yield_items,
                                               identity);
  }
  if (verb == "set")
    return relationship_embeddings_set(graph, lowered, args, type, column, yield_items, identity);
  if (verb == "build_index")
    return relationship_embeddings_build_index(graph, lowered, args, type, column, yield_items);
  if (verb == "refresh_index") {
    // Holds either a refusal text or the count of refreshed entries. The text case is raised
    // first, which leaves the count for std::get.
    auto done = relationship_embeddings_refresh_index(graph, type, column, false);
    if (auto* refused = std::get_if<std::string>(&done)) node_embedding_fail(std::move(*refused));
    return {answer_row_per_item(
        yield_items, {{"refreshed", node_embedding_count(std::get<std::uint64_t>(done))}})};
  }
  if (verb == "drop") {
    // The removal itself is not journaled; the journaled copy put in first brings the store back.
    journal_embedding_store(graph, EmbeddingKind::Relationship, type, column);
    return {answer_row_per_item(
        yield_items, {{"dropped", Value::boolean(remove_relationship_store(graph, type, column))}})};
  }
  // What is left is drop_index. The store is journaled only when it has an index to lose;
  // otherwise the drop just gives its boolean answer.
  if (has_relationship_vector_index(graph, type, column))
    journal_embedding_store(graph, EmbeddingKind::Relationship, type, column);
  return {answer_row_per_item(
      yield_items, {{"dropped", Value::boolean(drop_relationship_hnsw(graph, type, column))}})};
}

}  // namespace tovlex::cypher
