/*
 * Runs the CALL procedures that write, index, list and search node embeddings, and lists and
 * searches relationship embeddings. The write entry point finds the procedure in a table, checks
 * argument names, type and write scope, and hands over to one function per verb; listing and query
 * go through a second, read-only entry point. The verbs validate their input before they change a
 * store, and those that edit a store in place first swap in a journaled copy. Lower layers report
 * refusals as a string in a variant, which is thrown here as an execution error.
 */
#include "engine/languages/cypher/executor/procedures/embedding_procedures.h"
#include "engine/datatypes/format.h"
#include "engine/languages/cypher/executor/procedures/embedding_procedure_args.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <tuple>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/algorithms/vector/node_embedding_writes.h"
#include "engine/algorithms/vector/relationship_vector_search.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/schema/index_listing.h"
#include "engine/algorithms/vector/metrics.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/graph/dir_graph/graph_caches.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"
#include "engine/languages/cypher/executor/procedures/text_index_procedures.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

// Declared noreturn in the header, which lets the readers below go on to use a pointer or optional
// straight after the check.
void node_embedding_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

Value node_embedding_count(std::uint64_t n) {
  // The clamp comes before the cast; a count above INT64_MAX would otherwise turn up as a negative
  // number.
  return Value::int64(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}

// A null pointer means the key is absent, while a key passed as null gives a pointer to a Null
// value; callers that treat both alike test for both. The pointer leads into `args` and lasts only
// as long as that map is unchanged.
const Value* node_embedding_arg(const ProcedureParams& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &it->second;
}

// The returned reference points into `args`, so the map must outlive its use. An explicit null is
// refused as a wrong type, not as a missing parameter.
const ValueList& procedure_list_arg(const ProcedureParams& args, std::string_view key,
                                    std::string_view procedure) {
  const Value* v = node_embedding_arg(args, key);
  if (v == nullptr) node_embedding_fail(fmt::format("CALL {}: missing parameter '{}'", procedure, key));
  if (!v->is_list()) {
    node_embedding_fail(
        fmt::format("CALL {}: '{}' must be a list, got {}", procedure, key, v->type_name()));
  }
  return v->as_list();
}

// An empty list passes and gives an empty vector. Coordinates are narrowed to 32 bits here, so the
// finite test in query_embeddings sees the values the search will use.
std::vector<float> procedure_vector_arg(const Value* v, std::string_view procedure) {
  std::vector<float> out;
  if (v == nullptr || !v->is_list()) {
    node_embedding_fail(fmt::format("CALL {}: 'vector' must be a numeric list", procedure));
  }
  out.reserve(v->as_list().size());
  for (const Value& x : v->as_list()) {
    if (x.is_int64()) {
      out.push_back(static_cast<float>(x.as_int64()));
    } else if (x.is_float64()) {
      out.push_back(static_cast<float>(x.as_float64()));
    } else {
      node_embedding_fail(fmt::format("CALL {}: 'vector' must be a numeric list", procedure));
    }
  }
  return out;
}

// (node index, current type name) of a node argument.
std::pair<std::uint32_t, std::string> resolve_node_arg(const DirGraph& graph, const Value& v,
                                                       std::string_view procedure,
                                                       std::string_view label) {
  std::uint32_t node = 0;
  // The type the value had when it was bound, where the value records one. A bare node reference
  // carries none, so for it only the deletion test below can apply.
  std::optional<std::string> carried;
  if (v.is_node_ref()) {
    node = v.as_node_ref();
  } else if (v.is_node()) {
    node = v.as_node().id;
    if (!v.as_node().labels.empty()) carried = v.as_node().labels.front();
  } else {
    node_embedding_fail(fmt::format("CALL {}: {} must be a node", procedure, label));
  }
  std::optional<InternedKey> key;
  {
    // The inner block ends the pin as soon as the type is read; the rest works on copies.
    PinGuard pin = graph.backend.pin_reads();
    key = graph.backend.node_type_of(node);
  }
  if (!key) {
    node_embedding_fail(
        fmt::format("CALL {}: {} is a node deleted earlier in this statement", procedure, label));
  }
  std::string type = graph.interner.resolve(*key);
  // A node index can come to hold another node within one statement. If the value was bound as a
  // Person and the index now holds a City, the types differ and the call is refused instead of
  // writing to the wrong node.
  if (carried && *carried != type) {
    node_embedding_fail(fmt::format(
        "CALL {}: {} is a node deleted or replaced earlier in this statement", procedure, label));
  }
  return {node, std::move(type)};
}

// For procedures that work on one type, set and remove. The embed form accepts several types and
// so calls resolve_node_arg directly and sorts the nodes itself.
std::uint32_t resolve_typed_node_arg(const DirGraph& graph, const Value& v,
                                     std::string_view expected, std::string_view procedure,
                                     std::string_view label) {
  auto [node, type] = resolve_node_arg(graph, v, procedure, label);
  if (type != expected) {
    node_embedding_fail(fmt::format("CALL {}: {} has type '{}', expected '{}'", procedure, label,
                                    type, expected));
  }
  return node;
}

// Names a node in error messages by type and id, such as 'Person:42', because its index means
// nothing to the user. The index is the fallback when no type and id can be found.
std::string node_embedding_node_text(const DirGraph& graph, std::uint32_t node) {
  const std::optional<std::pair<std::string, Value>> named = graph.node_type_name_and_id(node);
  if (!named) return std::to_string(node);
  const Value& id = named->second;
  if (id.is_string()) return fmt::format("{}:{}", named->first, id.as_str());
  if (id.is_int64()) return fmt::format("{}:{}", named->first, id.as_int64());
  if (id.is_unique_id()) return fmt::format("{}:{}", named->first, id.as_unique_id());
  return fmt::format("{}:{}", named->first, debug_text(id));
}

// Refuses the first repeat and names both places: nodes [4, 9, 4] reports positions 0 and 2.
// Callers run it before they write, so a repeated node never leaves part of a batch stored.
void check_duplicate_nodes(const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
                           std::string_view list, std::string_view procedure) {
  absl::flat_hash_map<std::uint32_t, std::size_t> first;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // On a repeat, emplace leaves the earlier entry alone, so `it->second` is still the position
    // of the first occurrence.
    auto [it, fresh] = first.emplace(nodes[i], i);
    if (fresh) continue;
    node_embedding_fail(fmt::format("CALL {}: node {} appears more than once ({}[{}] and {}[{}])",
                                    procedure, node_embedding_node_text(graph, nodes[i]), list,
                                    it->second, list, i));
  }
}

// An absent metric is valid and returned as empty, which leaves the choice to the store or the
// lower layer. A given name is checked here, before any write.
std::optional<std::string> checked_metric_arg(const ProcedureParams& args,
                                              std::string_view procedure) {
  std::optional<std::string> metric = read_optional_string(args, "metric", procedure);
  if (metric) {
    if (std::optional<std::string> refused = check_metric_name(*metric)) node_embedding_fail(*refused);
  }
  return metric;
}

// Call this before taking a pointer to the store that is about to change: afterwards the registry
// holds the copy, and an older pointer refers to the replaced object.
void journal_embedding_store(DirGraph& graph, EmbeddingKind kind, const std::string& type,
                             const std::string& column) {
  const bool relationship = kind == EmbeddingKind::Relationship;
  const EmbeddingStore* store =
      relationship ? relationship_store(graph, type, column) : node_store(graph, type, column);
  if (store == nullptr) return;
  Arc<EmbeddingStore> copy = make_arc<EmbeddingStore>(*store);
  if (relationship) {
    // The lookups above take the text column, but the install functions take the store name, hence
    // the conversion.
    install_relationship_store(graph, type, embedding_store_name(column), std::move(copy));
  } else {
    install_node_store(graph, type, embedding_store_name(column), std::move(copy));
  }
}

std::optional<std::uint64_t> positive_int_arg(const ProcedureParams& args, std::string_view key,
                                              std::string_view procedure) {
  const Value* v = node_embedding_arg(args, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Zero is refused along with negatives and non-integers. Arguments for which zero has a meaning
  // go through procedure_non_negative_int_arg instead.
  if (!v->is_int64() || v->as_int64() <= 0) {
    node_embedding_fail(fmt::format("CALL {}: '{}' must be a positive integer", procedure, key));
  }
  return static_cast<std::uint64_t>(v->as_int64());
}


namespace {

// Each name in the table below must start with this text, because the dispatcher cuts it off by
// length to get the verb.
constexpr std::string_view kNodeEmbeddingPrefix = "db.node_embeddings.";

// One write procedure and the argument names it accepts. The views do not own their text, so they
// must point at literals or other storage that lives as long as the table.
struct NodeEmbeddingForm {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// This table decides both which names are write procedures and which arguments each takes. A new
// row also needs its own branch in execute_node_embedding_procedure, since a verb without one
// would fall through to the code for drop_index. The array size must be raised with it.
const std::array<NodeEmbeddingForm, 7>& node_embedding_forms() {
  static const std::array<NodeEmbeddingForm, 7> forms = {{
      {"db.node_embeddings.set", {"type", "text_column", "entries", "metric"}},
      {"db.node_embeddings.embed",
       {"type", "types", "text_column", "nodes", "mode", "batch_size", "metric"}},
      {"db.node_embeddings.remove", {"type", "text_column", "nodes"}},
      {"db.node_embeddings.drop", {"type", "text_column"}},
      {"db.node_embeddings.build_index",
       {"type", "text_column", "m", "ef_construction", "ef_search", "metric",
        "auto_refresh_limit"}},
      {"db.node_embeddings.refresh_index", {"type", "text_column"}},
      {"db.node_embeddings.drop_index", {"type", "text_column"}},
  }};
  return forms;
}

// Stores given vectors. All entries are resolved and checked first, then the metric, and only then
// is the store touched, so a bad entry at the end of the list refuses the call before anything is
// written.
std::vector<ResultRow> node_embeddings_set(DirGraph& graph, std::string_view name,
                                           const ProcedureParams& args, const std::string& type,
                                           const std::string& column,
                                           const std::vector<YieldItem>& items) {
  const ValueList& entries = procedure_list_arg(args, "entries", name);
  const std::string entry_context = fmt::format("CALL {}: entry", name);
  std::vector<std::pair<std::uint32_t, std::vector<float>>> pairs;
  std::vector<std::uint32_t> nodes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& entry = entries[i];
    if (!entry.is_map()) node_embedding_fail(fmt::format("CALL {}: each entry must be a map", name));
    const PropMap& map = *entry.as_map();
    // Unknown keys are refused so that a misspelt 'vector' is reported by name.
    for (const PropEntry& e : map) {
      if (e.name != "node" && e.name != "vector") {
        node_embedding_fail(fmt::format("{}: unknown parameter '{}'. Accepted: node, vector.",
                                        entry_context, e.name));
      }
    }
    const Value* node_value = map.get("node");
    if (node_value == nullptr) {
      node_embedding_fail(fmt::format("CALL {}: each entry requires 'node'", name));
    }
    const std::string label = fmt::format("entries[{}]", i);
    // The label gives the position, so an error reads 'entries[3] has type ...' and points at the
    // entry to correct.
    const std::uint32_t node = resolve_typed_node_arg(graph, *node_value, type, name, label);
    // A missing 'vector' comes through as a null pointer, which the reader refuses with the same
    // message as a non-numeric one.
    pairs.emplace_back(node, procedure_vector_arg(map.get("vector"), name));
    // Kept beside `pairs` in the same order, because the duplicate check takes plain node indices.
    nodes.push_back(node);
  }
  check_duplicate_nodes(graph, nodes, "entries", name);
  const std::optional<std::string> metric = checked_metric_arg(args, name);
  if (metric) {
    if (const EmbeddingStore* store = node_store(graph, type, column)) {
      // A store that declares no metric counts as cosine. Asking for cosine on it passes, while
      // any other name is refused, since the vectors of one store share one metric.
      const std::string declared = store->metric().value_or("cosine");
      if (declared != *metric) {
        node_embedding_fail(
            fmt::format("Store metric is '{}', but this batch requested '{}'", declared, *metric));
      }
    }
  }
  // An empty batch changes no vectors, so the store is not copied for it. The upsert still runs
  // and supplies the numbers for the answer row.
  if (!pairs.empty()) journal_embedding_store(graph, EmbeddingKind::Node, type, column);
  auto done = upsert_node_embeddings(graph, type, column, metric, pairs);
  if (auto* refused = std::get_if<std::string>(&done)) node_embedding_fail(std::move(*refused));
  const NodeEmbeddingUpsert& upsert = std::get<NodeEmbeddingUpsert>(done);
  return {answer_row_per_item(items, {{"stored", node_embedding_count(upsert.count)},
                                     {"dimension", node_embedding_count(upsert.dimension)}})};
}

// Builds the index over an existing store and then records its settings with the graph. Options
// are read first, so a bad value is refused before the store is copied.
std::vector<ResultRow> node_embeddings_build_index(DirGraph& graph, std::string_view name,
                                                   const ProcedureParams& args,
                                                   const std::string& type,
                                                   const std::string& column,
                                                   const std::vector<YieldItem>& items) {
  VectorIndexOptions options;
  options.m = positive_int_arg(args, "m", name);
  options.ef_construction = positive_int_arg(args, "ef_construction", name);
  options.ef_search = positive_int_arg(args, "ef_search", name);
  options.metric = checked_metric_arg(args, name);
  // Zero is allowed here, unlike for the other numeric options, which must be positive.
  options.auto_refresh_limit = procedure_non_negative_int_arg(args, "auto_refresh_limit", name);
  // Must precede the journaling step, which does nothing for a missing store and so would not
  // report it.
  if (node_store(graph, type, column) == nullptr) {
    node_embedding_fail(missing_store_for_build_index(graph, type, column, LookupContext::Procedure));
  }
  journal_embedding_store(graph, EmbeddingKind::Node, type, column);
  auto built = build_node_vector_index_entry(graph, type, column, options);
  if (auto* refused = std::get_if<std::string>(&built)) node_embedding_fail(std::move(*refused));
  const VectorIndexBuild& b = std::get<VectorIndexBuild>(built);
  // The metric and m come from the finished build, which may have filled in what the caller left
  // out. The two ef values and the refresh limit are recorded as they were asked for, empty if
  // absent.
  record_node_vector_index(graph, type, column, true, b.metric, b.m, options.ef_construction,
                           options.ef_search, options.auto_refresh_limit);
  return {answer_row_per_item(items, {{"indexed", node_embedding_count(b.indexed)},
                                     {"metric", Value::string(b.metric)},
                                     {"m", node_embedding_count(b.m)}})};
}

// Resolves the whole list before it removes anything, so one deleted or wrongly typed node refuses
// the call with the store unchanged. The answer is the count reported by the removal itself.
std::vector<ResultRow> node_embeddings_remove_call(DirGraph& graph, std::string_view name,
                                                   const ProcedureParams& args,
                                                   const std::string& type,
                                                   const std::string& column,
                                                   const std::vector<YieldItem>& items) {
  const ValueList& listed = procedure_list_arg(args, "nodes", name);
  std::vector<std::uint32_t> nodes;
  nodes.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    nodes.push_back(
        resolve_typed_node_arg(graph, listed[i], type, name, fmt::format("nodes[{}]", i)));
  }
  check_duplicate_nodes(graph, nodes, "nodes", name);
  auto removed = node_embeddings_remove(graph, type, column, nodes);
  if (auto* refused = std::get_if<std::string>(&removed)) node_embedding_fail(std::move(*refused));
  return {answer_row_per_item(
      items, {{"removed", node_embedding_count(std::get<std::uint64_t>(removed))}})};
}

}  // namespace

// Missing leaves the switch and shares the final return, so the function returns a value on each
// path without a default label that would silence warnings about new modes.
EmbedMode embed_mode_of(GenerationMode mode) {
  switch (mode) {
    case GenerationMode::Changed:
      return EmbedMode::Changed;
    case GenerationMode::All:
      return EmbedMode::All;
    case GenerationMode::Missing:
      break;
  }
  return EmbedMode::Missing;
}

namespace {

std::string node_embed_error_message(std::string_view name, const GenerationFailure& failure) {
  // A dimension conflict carries its two sizes as numbers and gets its text here; the other kinds
  // already bring a message.
  if (failure.kind == GenerationFailure::Kind::Dimension) {
    return fmt::format(
        "CALL {}: the model produces {}-d vectors but the existing node store is {}-d and "
        "retained vectors would remain",
        name, failure.model_dimension, failure.store_dimension);
  }
  return fmt::format("CALL {}: {}", name, failure.message);
}

// The value every outcome agrees on, else Null.
template <typename Picker>
Value node_embed_common_value(const std::vector<const NodeEmbedListOutcome*>& outcomes,
                              Picker pick) {
  // Reads the first outcome unconditionally, so the list must not be empty; the caller makes sure
  // of that. Sizes 384 and 384 give 384, while 384 and 768 give Null, because one column cannot
  // state both.
  const Value first = pick(*outcomes.front());
  for (const NodeEmbedListOutcome* o : outcomes) {
    if (!(pick(*o) == first)) return Value::null();
  }
  return first;
}

// Embeds the listed nodes in one pass per type. It reads its own type arguments and checks the
// write scope itself, because it may cover several types and the dispatcher branches here before
// doing either.
std::vector<ResultRow> node_embeddings_embed_call(DirGraph& graph, std::string_view name,
                                                  const ProcedureParams& args,
                                                  const std::vector<YieldItem>& items,
                                                  const WriteScope* scope,
                                                  EmbeddingModel* model) {
  const std::optional<std::vector<std::string>> types =
      embedding_procedure_type_arg(args, name, "node", "or pass type");
  if (!types) node_embedding_fail(fmt::format("CALL {}: missing parameter 'type'", name));
  // Every named type is checked before any node is read, including types for which the list turns
  // out to hold no node.
  for (const std::string& type : *types) write_scope_check(scope, type);
  const std::string column = read_required_nonempty_string(args, "text_column", name);
  const ValueList& listed = procedure_list_arg(args, "nodes", name);
  // Bucket i belongs to (*types)[i]. With types ['City','Person'], a Person node goes to bucket 1.
  // The type list must not be reordered after this point.
  std::vector<std::vector<std::uint32_t>> buckets(types->size());
  std::vector<std::uint32_t> all;
  all.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string label = fmt::format("nodes[{}]", i);
    auto [node, type] = resolve_node_arg(graph, listed[i], name, label);
    const auto at = std::find(types->begin(), types->end(), type);
    if (at == types->end()) {
      // Separate wording for a single type, which matches the message of resolve_typed_node_arg.
      if (types->size() == 1) {
        node_embedding_fail(fmt::format("CALL {}: {} has type '{}', expected '{}'", name, label,
                                        type, types->front()));
      }
      node_embedding_fail(fmt::format("CALL {}: {} has type '{}', expected one of {}", name,
                                      label, type, fmt::join(*types, ", ")));
    }
    buckets[static_cast<std::size_t>(at - types->begin())].push_back(node);
    all.push_back(node);
  }
  // Runs over the full list, not the buckets, so the positions in the message are those the user
  // wrote.
  check_duplicate_nodes(graph, all, "nodes", name);
  const EmbedMode mode = embed_mode_of(read_mode(args, name));
  // Only an absent value becomes 256; a given 0 is passed on unchanged.
  const std::uint64_t batch_size =
      procedure_non_negative_int_arg(args, "batch_size", name).value_or(256);
  const std::optional<std::string> metric = checked_metric_arg(args, name);

  std::vector<NodeEmbedListOutcome> outcomes;
  outcomes.reserve(types->size());
  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  // Types with an empty bucket are passed on as well, so each named type has an outcome at its own
  // index, which the selection below relies on.
  for (std::size_t t = 0; t < types->size(); ++t) {
    NodeEmbedRequest request;
    request.type = (*types)[t];
    request.column = column;
    request.nodes = buckets[t];
    request.batch_size = batch_size;
    request.metric = metric;
    request.mode = mode;
    auto pass = node_embeddings_embed(graph, request, model);
    if (auto* failed = std::get_if<GenerationFailure>(&pass))
      node_embedding_fail(node_embed_error_message(name, *failed));
    outcomes.push_back(std::get<NodeEmbedListOutcome>(std::move(pass)));
    embedded += outcomes.back().embedded;
    skipped += outcomes.back().skipped;
  }
  // Totals count all types, but dimension and model should describe the types that received nodes.
  // An empty type with another dimension would otherwise turn the answer to Null.
  std::vector<const NodeEmbedListOutcome*> kept;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    if (!buckets[t].empty()) kept.push_back(&outcomes[t]);
  }
  // With an empty node list no bucket qualifies, so all outcomes are used. At least one type was
  // named, which means `kept` is not empty when node_embed_common_value reads its first element.
  if (kept.empty()) {
    for (const NodeEmbedListOutcome& o : outcomes) kept.push_back(&o);
  }
  const Value dimension = node_embed_common_value(
      kept, [](const NodeEmbedListOutcome& o) { return node_embedding_count(o.dimension); });
  // An outcome without a model counts as Null in the comparison, so a mix of known and unknown
  // models also answers Null.
  const Value model_name = node_embed_common_value(kept, [](const NodeEmbedListOutcome& o) {
    return o.model ? Value::string(*o.model) : Value::null();
  });
  return {answer_row_per_item(items, {{"embedded", node_embedding_count(embedded)},
                                          {"skipped", node_embedding_count(skipped)},
                                          {"dimension", dimension},
                                          {"model", model_name}})};
}

// ---- the read-only forms ------------------------------------------------------------------------

constexpr std::string_view kEmbeddingSuffix = "_emb";

// 'text' is accepted as a name here although query_embeddings refuses it, so that the user gets
// the message that explains what to pass instead of a plain unknown parameter error.
const std::vector<std::string_view>& embedding_query_keys() {
  static const std::vector<std::string_view> keys = {"type", "types", "text_column", "vector",
                                                      "text", "top_k", "exact", "metric"};
  return keys;
}

}  // namespace

// The `type` / `types` arguments: no list, or the named types sorted without repeats.
std::optional<std::vector<std::string>> embedding_procedure_type_arg(const ProcedureParams& args,
                                                                     std::string_view name,
                                                                     std::string_view entity,
                                                                     std::string_view tail) {
  const Value* types = node_embedding_arg(args, "types");
  // An explicit null is the same as leaving the argument out, here and for 'type' below, so a
  // query can pass both and fill only one.
  if (types != nullptr && types->is_null()) types = nullptr;
  if (types != nullptr && !types->is_list()) {
    node_embedding_fail(fmt::format("CALL {}: 'types' must be a list of {} types, got {}", name,
                                    entity, types->type_name()));
  }
  const Value* type = node_embedding_arg(args, "type");
  std::optional<std::string> single;
  if (type != nullptr && !type->is_null()) single = read_required_nonempty_string(args, "type", name);
  if (single && types != nullptr) {
    node_embedding_fail(fmt::format(
        "CALL {}: 'type' and 'types' are mutually exclusive; name one {} type, or a list of them",
        name, entity));
  }
  if (single) return std::vector<std::string>{*single};
  // Neither argument given is not an error here. The embed form refuses it, while a query takes it
  // to mean all stores of the column.
  if (types == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& v : types->as_list()) {
    if (!v.is_string() || v.as_str().empty()) {
      node_embedding_fail(
          fmt::format("CALL {}: 'types' must hold non-empty strings, got {}", name, v.type_name()));
    }
    out.emplace_back(v.as_str());
  }
  // An empty list is refused and not treated as absent, which in a query would widen the search to
  // every type.
  if (out.empty()) {
    node_embedding_fail(
        fmt::format("CALL {}: 'types' is empty; name at least one {} type, {}", name, entity, tail));
  }
  // unique only removes neighbours, so the sort has to come first: ['B','A','B'] becomes
  // ['A','B']. Without this a repeated type would be searched or embedded twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Gives one row per node embedding store, with optional exact filters on type and column. A filter
// that matches nothing gives no rows and no error.
std::vector<ResultRow> list_node_embeddings(const DirGraph& graph, std::string_view name,
                                            const ProcedureParams& args,
                                            const std::vector<YieldItem>& items) {
  check_unknown_procedure_keys(fmt::format("CALL {}", name), args, {"type", "text_column"});
  const std::optional<std::string> type = read_optional_string(args, "type", name);
  const std::optional<std::string> column = read_optional_string(args, "text_column", name);
  std::vector<EmbeddingStoreSummary> entries = list_node_embedding_stores(graph);
  // Sorting by type and then column makes the output order independent of the order in which the
  // stores were listed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.node_type, a.text_column) < std::tie(b.node_type, b.text_column);
  });
  std::vector<ResultRow> rows;
  for (const EmbeddingStoreSummary& e : entries) {
    if ((type && *type != e.node_type) || (column && *column != e.text_column)) continue;
    // The summary lacks the dimension, metric and model, so the store is looked up again for them;
    // an entry without a store is left out.
    const EmbeddingStore* store = node_store(graph, e.node_type, e.text_column);
    if (store == nullptr) continue;
    const Value model = store->model() ? Value::string(*store->model()) : Value::null();
    // Three states: no index, an index marked stale, and one that is up to date. The stale mark is
    // only looked at when there is an index.
    const std::string_view state = !e.has_index ? "none" : (e.stale ? "stale" : "online");
    rows.push_back(answer_row_per_item(
        items, {{"entity", Value::string("node")},
                {"type", Value::string(e.node_type)},
                {"text_column", Value::string(e.text_column)},
                {"store", Value::string(embedding_store_name(e.text_column))},
                {"dimension", node_embedding_count(store->dimension())},
                {"count", node_embedding_count(store->slot_count())},
                {"metric", Value::string(store->metric().value_or("cosine"))},
                {"model", model},
                {"index_state", Value::string(state)},
                {"delta", node_embedding_count(e.delta)},
                {"unembedded", node_embedding_count(e.unembedded)}}));
  }
  return rows;
}

// Searches one or more stores with a query vector and turns the hits into rows. Nodes and
// relationships share the path; the flag selects the registry, the lookup, the messages and how a
// hit is bound.
std::vector<ResultRow> query_embeddings(const CypherExecutor& exec, std::string_view name,
                                        const ProcedureParams& args,
                                        const std::vector<YieldItem>& items, bool relationship) {
  const DirGraph& graph = exec.graph();
  const std::string_view entity = relationship ? "relationship" : "node";
  check_unknown_procedure_keys(fmt::format("CALL {}", name), args, embedding_query_keys());
  // Text must already have been replaced by a vector when the call gets here. Tested before the
  // other arguments, so the user does not get a complaint about a missing vector instead.
  if (node_embedding_arg(args, "text") != nullptr) {
    node_embedding_fail(fmt::format(
        "CALL {}: 'text' reached execution unembedded; this execution path skipped query "
        "preparation, so pass the query as 'vector'",
        name));
  }
  const std::string column = read_required_nonempty_string(args, "text_column", name);
  const std::string store_name = embedding_store_name(column);
  std::optional<std::vector<std::string>> types = embedding_procedure_type_arg(
      args, name, entity, fmt::format("or omit it to rank every '{}' store", column));
  // No type given means every store of this column. Registry keys pair the type with the store
  // name, so the match uses store_name and collects the type from the first half.
  if (!types) {
    types.emplace();
    for (const auto& [key, store] : relationship ? graph.edge_embeddings : graph.node_embeddings) {
      if (key.second == store_name) types->push_back(key.first);
    }
    // Brings this list into the same order as one the user named, so both forms search the stores
    // in the same sequence.
    std::sort(types->begin(), types->end());
    if (types->empty() && relationship) {
      node_embedding_fail(fmt::format(
          "CALL {}: no relationship embedding store for text_column '{}'.{}", name, column,
          relationship_column_hint(graph, column, LookupContext::Procedure)));
    }
    if (types->empty()) {
      node_embedding_fail(
          fmt::format("CALL {}: no node embedding store for text_column '{}'", name, column));
    }
  }
  const std::vector<float> query = procedure_vector_arg(node_embedding_arg(args, "vector"), name);
  // A NaN or infinite coordinate would make the scores meaningless and break their ordering. The
  // message gives the position of the first bad one.
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      node_embedding_fail(fmt::format(
          "Invalid {} embedding query: vector coordinate {} must be finite (got {})", entity, i,
          format_float32_shortest(query[i])));
    }
  }
  // Runs parallel to `types`: entry i is the store of (*types)[i], and the pairs for the search
  // are built from that.
  std::vector<const EmbeddingStore*> stores;
  for (const std::string& type : *types) {
    const EmbeddingStore* store =
        relationship ? relationship_store(graph, type, column) : node_store(graph, type, column);
    // A type the user named must have a store, otherwise the whole call is refused; skipping it
    // would return a ranking that lacks a requested type.
    if (store == nullptr && relationship) {
      node_embedding_fail(missing_embedding_store_error(graph, EmbeddingKind::Relationship, type,
                                                        column, LookupContext::Procedure));
    }
    if (store == nullptr) node_embedding_fail(fmt::format("No node embedding store '{}.{}'", type, column));
    stores.push_back(store);
  }
  // Applies to the merged ranking, not to each store. Absent means 10, and 0 is accepted and
  // passed on.
  const std::uint64_t top_k = procedure_non_negative_int_arg(args, "top_k", name).value_or(10);
  bool exact = false;
  // Values other than booleans are refused here, while null leaves the default of false.
  if (const Value* v = node_embedding_arg(args, "exact"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) {
      node_embedding_fail(
          fmt::format("CALL {}: 'exact' must be a boolean, got {}", name, v->type_name()));
    }
    exact = v->as_bool();
  }
  // Only checked to be a string at this point; the name goes to the search with the other options,
  // and a refusal comes back as the string variant below.
  const std::optional<std::string> metric = read_optional_string(args, "metric", name);

  // One search per store, merged into one ranking (the same service the Python search uses).
  std::vector<std::pair<std::string, const EmbeddingStore*>> searched;
  for (std::size_t i = 0; i < stores.size(); ++i) searched.emplace_back((*types)[i], stores[i]);
  RelationshipRankingOptions ranking{top_k, metric, exact, exec.read_only_graph};
  auto ranked = relationship_vector_search_core(relationship ? "Relationship" : "Node", searched,
                                                column, query, ranking);
  if (auto* refused = std::get_if<std::string>(&ranked)) node_embedding_fail(std::move(*refused));
  const std::vector<VectorHitRow>& hits = std::get<std::vector<VectorHitRow>>(ranked);
  std::vector<ResultRow> rows;
  rows.reserve(hits.size());
  // Rows are built in the order of the hits, which keeps the ranking in the output.
  for (const VectorHitRow& hit : hits) {
    // A node index for node searches and an edge slot for relationship searches, so it must be
    // read according to the flag.
    const std::uint32_t entity_index = hit.slot;
    std::optional<EdgeBinding> edge;
    // The store refers to edges by slot, so each hit is compared with the graph before it is
    // bound. A slot that is empty, or that now holds an edge of another type, stops the query
    // instead of returning the wrong relationship.
    if (relationship) {
      PinGuard pin = graph.backend.pin_reads();
      const auto ends = graph.backend.edge_endpoints(entity_index);
      // The record is only asked for when the slot has endpoints, so the single null test below
      // covers both cases.
      const EdgeData* record = ends ? graph.backend.edge_record(entity_index) : nullptr;
      if (record == nullptr) {
        node_embedding_fail(
            fmt::format("Relationship embedding query returned deleted slot {}", entity_index));
      }
      const std::string& now = graph.interner.resolve(record->connection_type);
      if (now != hit.type_name) {
        node_embedding_fail(fmt::format(
            "Relationship embedding query returned slot {} with type '{}', expected '{}'",
            entity_index, now, hit.type_name));
      }
      // The binding carries the incarnation next to the slot number, because the number alone does
      // not tell one edge from a later one in the same slot.
      edge = EdgeBinding{capture_relationship_incarnation(exec.identity(), entity_index),
                         ends->first, ends->second, entity_index};
    }
    ResultRow row;
    for (const YieldItem& item : items) {
      // The column takes the alias if there is one, but the value is chosen by the original name:
      // YIELD score AS s binds the score under 's'.
      const std::string out = item.alias ? *item.alias : item.name;
      if (item.name == "node") {
        row.bind_node(out, entity_index);
      } else if (item.name == "relationship") {
        // The edge is filled only in relationship queries, so the yield names must have been
        // matched to the procedure before this code runs.
        row.bind_edge(out, *edge);
      } else if (item.name == "score") {
        row.bind_value(out, Value::float64(hit.score));
      } else if (item.name == "search_method") {
        row.bind_value(out, Value::string(hit.mode));
      } else if (item.name == "type") {
        row.bind_value(out, Value::string(hit.type_name));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The relationship counterpart of list_node_embeddings. It reads the edge registry directly and
// works out the index state, the delta and the missing count itself.
std::vector<ResultRow> list_relationship_embeddings(const DirGraph& graph, std::string_view name,
                                                    const ProcedureParams& args,
                                                    const std::vector<YieldItem>& items) {
  check_unknown_procedure_keys(fmt::format("CALL {}", name), args, {"type", "text_column"});
  const std::optional<std::string> type = read_optional_string(args, "type", name);
  const std::optional<std::string> column = read_optional_string(args, "text_column", name);
  // The number of edges per type in the graph, fetched once for all rows and compared with the
  // stored vectors below.
  const Arc<EdgeTypeCounts> live = graph.edge_type_counts();
  std::vector<ResultRow> rows;
  // The registry is ordered by (type, store name).
  for (const auto& [key, store] : graph.edge_embeddings) {
    const auto& [store_type, store_name] = key;
    if (type && *type != store_type) continue;
    // The key holds the store name, so the requested column is converted before comparing.
    if (column && embedding_store_name(*column) != store_name) continue;
    // Drops the suffix to get the column back: 'summary_emb' becomes 'summary'. Registry names
    // must therefore end in the suffix, as the cut is made by length without looking at the text.
    const std::string text_column(
        std::string_view(store_name).substr(0, store_name.size() - kEmbeddingSuffix.size()));
    const std::uint64_t count = store->slot_count();
    const bool indexed = store->has_index();
    // Counts the vectors the index does not cover yet. Without an index that is all of them; with
    // one, any pending vector makes the state stale.
    const std::uint64_t delta = indexed ? store->delta().pending(count) : count;
    // Stays 0 when the type has no entry in the counts. The difference is clamped in the row
    // below: 10 edges with 4 vectors leave 6 unembedded, while 3 edges with 4 vectors give 0
    // instead of wrapping to a huge unsigned number.
    std::uint64_t entities = 0;
    if (auto it = live->find(store_type); it != live->end()) entities = it->second;
    const Value model = store->model() ? Value::string(*store->model()) : Value::null();
    const std::string_view state = !indexed ? "none" : (delta != 0 ? "stale" : "online");
    rows.push_back(answer_row_per_item(
        items, {{"entity", Value::string("relationship")},
                {"type", Value::string(store_type)},
                {"text_column", Value::string(text_column)},
                {"store", Value::string(store_name)},
                {"dimension", node_embedding_count(store->dimension())},
                {"count", node_embedding_count(count)},
                {"metric", Value::string(store->metric().value_or("cosine"))},
                {"model", model},
                {"index_state", Value::string(state)},
                {"delta", node_embedding_count(delta)},
                {"unembedded", node_embedding_count(entities > count ? entities - count : 0)}}));
  }
  return rows;
}

}  // namespace

// The read-only names, kept apart from the write table because they take the executor and no
// mutable graph. run_embedding_listing_procedure expects a name that passed this test.
bool is_embedding_listing_procedure(std::string_view lowered) {
  return lowered == "db.node_embeddings.list" || lowered == "db.node_embeddings.query" ||
         lowered == "db.relationship_embeddings.list" ||
         lowered == "db.relationship_embeddings.query";
}

std::vector<ResultRow> run_embedding_listing_procedure(const CypherExecutor& exec,
                                                       std::string_view lowered,
                                                       const ProcedureParams& args,
                                                       const std::vector<YieldItem>& yield_items) {
  if (lowered == "db.node_embeddings.list")
    return list_node_embeddings(exec.graph(), lowered, args, yield_items);
  if (lowered == "db.relationship_embeddings.list")
    return list_relationship_embeddings(exec.graph(), lowered, args, yield_items);
  // What remains after the two list forms is treated as a query, and the name decides between
  // relationships and nodes. An unknown name would run as a node query, so the caller must test
  // the name first.
  return query_embeddings(exec, lowered, args, yield_items,
                          lowered == "db.relationship_embeddings.query");
}

// Answers from the same table the dispatcher searches, so a name accepted here is always found
// there.
bool is_node_embedding_write_procedure(std::string_view lowered) {
  const auto& forms = node_embedding_forms();
  return std::any_of(forms.begin(), forms.end(),
                     [&](const NodeEmbeddingForm& f) { return f.name == lowered; });
}

// The order of checks is fixed: known procedure, known argument names, type and column, write
// scope, then the verb. A call that fails one of them has not reached any code that changes a
// store.
std::vector<ResultRow> execute_node_embedding_procedure(DirGraph& graph, std::string_view lowered,
                                                        const ProcedureParams& args,
                                                        const std::vector<YieldItem>& yield_items,
                                                        const WriteScope* scope,
                                                        EmbeddingModel* model) {
  const auto& forms = node_embedding_forms();
  const auto form = std::find_if(forms.begin(), forms.end(),
                                 [&](const NodeEmbeddingForm& f) { return f.name == lowered; });
  if (form == forms.end()) {
    node_embedding_fail(fmt::format(
        "internal error: entered unreachable code: non-node-embedding procedure routed here: {}",
        lowered));
  }
  check_unknown_procedure_keys(fmt::format("CALL {}", lowered), args, form->keys);
  // Turns 'db.node_embeddings.set' into 'set'. The table lookup above has already shown that the
  // name carries the prefix.
  const std::string_view verb = lowered.substr(kNodeEmbeddingPrefix.size());
  // Branches off before 'type' is required, because this form also accepts 'types' and does its
  // own scope check.
  if (verb == "embed")
    return node_embeddings_embed_call(graph, lowered, args, yield_items, scope, model);
  const std::string type = read_required_nonempty_string(args, "type", lowered);
  const std::string column = read_required_nonempty_string(args, "text_column", lowered);
  // One check covers the remaining verbs, so it must stay ahead of the first of them.
  write_scope_check(scope, type);
  if (verb == "remove")
    return node_embeddings_remove_call(graph, lowered, args, type, column, yield_items);
  if (verb == "drop") {
    // A boolean answer, not an error, tells whether a store was dropped.
    return {answer_row_per_item(
        yield_items, {{"dropped", Value::boolean(node_embeddings_drop(graph, type, column))}})};
  }
  if (verb == "set") return node_embeddings_set(graph, lowered, args, type, column, yield_items);
  if (verb == "build_index")
    return node_embeddings_build_index(graph, lowered, args, type, column, yield_items);
  if (verb == "refresh_index") {
    // The variant holds either a refusal or the number that goes into the 'refreshed' column.
    auto done = refresh_node_vector_index(graph, type, column, LookupContext::Procedure);
    if (auto* refused = std::get_if<std::string>(&done)) node_embedding_fail(std::move(*refused));
    return {answer_row_per_item(
        yield_items, {{"refreshed", node_embedding_count(std::get<std::uint64_t>(done))}})};
  }
  // drop_index: the vectors stay.
  if (has_node_vector_index(graph, type, column))
    journal_embedding_store(graph, EmbeddingKind::Node, type, column);
  // Reports whether there was an index to drop. A second call finds none, so it copies nothing,
  // records nothing and answers false.
  const bool dropped = drop_node_hnsw(graph, type, column);
  if (dropped) {
    // The counterpart of the call in node_embeddings_build_index: false where that passes true,
    // and no settings. Skipped when nothing was dropped, so the record changes only together with
    // the index.
    record_node_vector_index(graph, type, column, false, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
  }
  return {answer_row_per_item(yield_items, {{"dropped", Value::boolean(dropped)}})};
}

}  // namespace tovlex::cypher
