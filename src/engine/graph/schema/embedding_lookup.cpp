/*
 * Explains why an embedding store was not found and reads node vectors back by node id. The hint
 * builders try the most specific explanation first, such as a store name given as a column or a
 * store of the other entity kind, then a close name, and last a list of what exists. The error
 * functions wrap a hint in a full sentence, and the two readers return that sentence in place of a
 * vector when the store is missing. Nothing here changes the graph.
 */
#include "engine/graph/schema/embedding_lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// Upper limit on the stores named in one message, so that a graph with many of them still gives a
// readable error.
constexpr std::size_t kListedStores = 12;

std::string_view kind_word(EmbeddingKind kind) {
  return kind == EmbeddingKind::Node ? "node" : "relationship";
}

std::string_view kind_title(EmbeddingKind kind) {
  return kind == EmbeddingKind::Node ? "Node" : "Relationship";
}

EmbeddingKind other_kind(EmbeddingKind kind) {
  return kind == EmbeddingKind::Node ? EmbeddingKind::Relationship : EmbeddingKind::Node;
}

std::string_view procedure_family(EmbeddingKind kind) {
  return kind == EmbeddingKind::Node ? "db.node_embeddings" : "db.relationship_embeddings";
}

// Takes the text column, not the store name: the suffix is added here, so a caller holding a store
// name has to strip it first.
bool has_store(const DirGraph& g, EmbeddingKind kind, std::string_view type,
               std::string_view text_column) {
  const EmbeddingStoreMap& registry = embedding_registry(g, kind);
  return registry.contains(EmbeddingRegistryKey{std::string(type), embedding_store_name(text_column)});
}

std::string join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

// The checks run from most to least specific and the first that applies ends the search. Hints
// written here start with a space, because the caller appends them straight after a full stop.
std::string missing_store_hint(const DirGraph& g, EmbeddingKind kind, std::string_view type,
                               std::string_view text_column, LookupContext context) {
  // The store's own name given where its text column belongs.
  if (text_column.ends_with(kEmbeddingStoreSuffix)) {
    const std::string_view bare =
        text_column.substr(0, text_column.size() - kEmbeddingStoreSuffix.size());
    // The shorter name is offered only if it leads to a real store: 'title_emb' gives "Did you
    // mean 'title'?" when the type has a store for 'title', and otherwise falls through to the
    // checks below.
    if (has_store(g, kind, type, bare)) {
      return fmt::format(
          " Did you mean '{0}'? The text column is '{0}'; '{1}' is the embedding store's own "
          "name.",
          bare, text_column);
    }
  }
  // The store exists, but for the other kind of entity.
  const EmbeddingKind other = other_kind(kind);
  if (has_store(g, other, type, text_column)) {
    // Cypher callers switch kind by calling another procedure family, Python callers by a keyword
    // or another method, so the advice depends on the context.
    const std::string advice =
        context == LookupContext::Procedure
            ? fmt::format("use {}.*", procedure_family(other))
            : fmt::format("pass entity='{0}' (or call the {0}_* method)", kind_word(other));
    return fmt::format(" '{}.{}' is a {} embedding store — {}.", type, text_column,
                       kind_word(other), advice);
  }
  const std::vector<std::pair<std::string, std::string>> keys = embedding_store_keys(g, kind);
  std::vector<std::string> columns_of_type;
  for (const auto& [t, column] : keys) {
    if (t == type) columns_of_type.push_back(column);
  }
  // The type has stores, so the column is the likely mistake: offer the closest of its columns, or
  // list them all if none is close enough. The search does not go on to other types.
  if (!columns_of_type.empty()) {
    std::string suggestion = cypher::suggest_closest_name(text_column, columns_of_type);
    if (!suggestion.empty()) return suggestion;
    return fmt::format(" {} embedding stores of '{}': {}.", kind_title(kind), type,
                       join(columns_of_type));
  }
  // Reached only when the asked type has no store of this kind, so the types collected here are
  // other ones that do embed the column.
  std::vector<std::string> types_with_column;
  for (const auto& [t, column] : keys) {
    if (column == text_column) types_with_column.push_back(t);
  }
  std::string suggestion = cypher::suggest_closest_name(type, types_with_column);
  if (!suggestion.empty()) return suggestion;
  // With no store of this kind at all there is nothing to list, and the hint stays empty.
  if (keys.empty()) return {};
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < keys.size() && i < kListedStores; ++i) {
    listed.push_back(fmt::format("{}.{}", keys[i].first, keys[i].second));
  }
  // With 15 stores the loop above lists 12 and this adds " and 3 more"; with 12 or fewer it adds
  // nothing.
  const std::string more =
      keys.size() > kListedStores ? fmt::format(" and {} more", keys.size() - kListedStores) : "";
  return fmt::format(" {} embedding stores: {}{}.", kind_title(kind), join(listed), more);
}

std::string missing_embedding_store_error(const DirGraph& g, EmbeddingKind kind,
                                          std::string_view type, std::string_view text_column,
                                          LookupContext context) {
  // No space stands between the full stop and the hint, so an empty hint leaves no trailing blank.
  return fmt::format("No {} embedding store '{}.{}'.{}", kind_word(kind), type, text_column,
                     missing_store_hint(g, kind, type, text_column, context));
}

// Works like missing_store_hint but without a type to narrow the search, so it looks at the
// relationship stores of every type and at node stores by column name.
std::string relationship_column_hint(const DirGraph& g, std::string_view text_column,
                                     LookupContext context) {
  const std::vector<std::pair<std::string, std::string>> keys =
      embedding_store_keys(g, EmbeddingKind::Relationship);
  if (text_column.ends_with(kEmbeddingStoreSuffix)) {
    const std::string_view bare =
        text_column.substr(0, text_column.size() - kEmbeddingStoreSuffix.size());
    for (const auto& [t, column] : keys) {
      if (column == bare) {
        return fmt::format(
            " Did you mean '{0}'? The text column is '{0}'; '{1}' is the embedding store's own "
            "name.",
            bare, text_column);
      }
    }
  }
  // Collects the node types that embed this column, so that the message can name them when the
  // caller asked for the wrong entity kind.
  std::vector<std::string> node_types;
  for (const auto& [t, column] : embedding_store_keys(g, EmbeddingKind::Node)) {
    if (column == text_column) node_types.push_back(t);
  }
  if (!node_types.empty()) {
    const std::string advice = context == LookupContext::Procedure
                                   ? fmt::format("use {}.*", procedure_family(EmbeddingKind::Node))
                                   : std::string("pass entity='node' (or call the node_* method)");
    return fmt::format(" '{}' is a node embedding store (on {}) — {}.", text_column,
                       join(node_types), advice);
  }
  std::vector<std::string> columns;
  for (const auto& [t, column] : keys) columns.push_back(column);
  // Several relationship types may embed the same column. Sorting brings equal names together,
  // which std::unique needs, and keeps the listing in a steady order.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  if (columns.empty()) return {};
  std::string suggestion = cypher::suggest_closest_name(text_column, columns);
  if (!suggestion.empty()) return suggestion;
  return fmt::format(" Relationship embedding text columns: {}.", join(columns));
}

// Looks at node stores only, and only at those of `types`. An empty result means that none of
// these types has a store, which missing_store_for_build_index uses as its cue for a wider search.
std::string build_index_store_hint(const DirGraph& g, const std::vector<std::string>& types,
                                   std::string_view text_column, std::string_view entry) {
  if (text_column.ends_with(kEmbeddingStoreSuffix)) {
    const std::string_view bare =
        text_column.substr(0, text_column.size() - kEmbeddingStoreSuffix.size());
    for (const std::string& type : types) {
      if (has_store(g, EmbeddingKind::Node, type, bare)) {
        return fmt::format(
            " Did you mean '{}'? {} takes the text column; '{}' is the embedding store's own "
            "name.",
            bare, entry, text_column);
      }
    }
  }
  std::vector<std::string> columns;
  for (const auto& [t, column] : embedding_store_keys(g, EmbeddingKind::Node)) {
    if (std::find(types.begin(), types.end(), t) != types.end()) columns.push_back(column);
  }
  // Two of the types may share a column, so duplicates are removed before names are compared or
  // listed.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  if (columns.empty()) return {};
  std::string suggestion = cypher::suggest_closest_name(text_column, columns);
  if (!suggestion.empty()) return suggestion;
  return fmt::format(" Embedded text columns: {}.", join(columns));
}

std::string missing_store_for_build_index(const DirGraph& g, std::string_view type,
                                          std::string_view text_column, LookupContext context) {
  const bool procedure = context == LookupContext::Procedure;
  std::string hint =
      build_index_store_hint(g, {std::string(type)}, text_column,
                             procedure ? "db.node_embeddings.build_index" : "build_vector_index()");
  // The narrow hint found no store for this type, so the general one takes over; it also considers
  // relationship stores and other node types.
  if (hint.empty()) {
    hint = missing_store_hint(g, EmbeddingKind::Node, type, text_column, context);
  }
  // The doubled braces print as single ones, so for type 'Doc' and column 'body' the procedure
  // advice ends in {type: 'Doc', text_column: 'body'}.
  const std::string advice =
      procedure ? fmt::format(
                      "CALL {0}.embed or {0}.set with {{type: '{1}', text_column: '{2}'}}",
                      procedure_family(EmbeddingKind::Node), type, text_column)
                : fmt::format("embed_texts('{}', '{}') or set_embeddings()", type, text_column);
  // The message names the store, not the column: 'Doc' and 'body' are shown as 'Doc.body_emb'.
  return fmt::format("No embedding store '{}.{}' to index.{} Write one first with {}.", type,
                     embedding_store_name(text_column), hint, advice);
}

NodeVectorLookup node_embedding_by_id(const DirGraph& g, std::string_view node_type,
                                      std::string_view text_column, const Value& id) {
  const EmbeddingStore* store = node_store(g, node_type, text_column);
  if (store == nullptr) {
    return missing_embedding_store_error(g, EmbeddingKind::Node, node_type, text_column,
                                         LookupContext::Python);
  }
  const std::optional<std::uint32_t> node = g.lookup_by_id(node_type, id);
  // The explicit optional type selects the vector alternative of the variant, so an unknown id
  // reads as "no vector" and not as an error. A node without a vector gives the same result.
  if (!node) return std::optional<std::vector<float>>{};
  const std::optional<std::span<const float>> vector = store->get(*node);
  if (!vector) return std::optional<std::vector<float>>{};
  // Copies the floats out, so the result does not depend on the store's memory after the call.
  return std::optional<std::vector<float>>{std::vector<float>(vector->begin(), vector->end())};
}

NodeVectorsLookup node_embeddings_by_id(const DirGraph& g, std::string_view node_type,
                                        std::string_view text_column) {
  const EmbeddingStore* store = node_store(g, node_type, text_column);
  if (store == nullptr) {
    return missing_embedding_store_error(g, EmbeddingKind::Node, node_type, text_column,
                                         LookupContext::Python);
  }
  std::vector<std::pair<Value, std::vector<float>>> out;
  // The slot count is an upper bound, since entries without a live node are skipped below.
  out.reserve(store->slot_count());
  // Slot order: the listing must not follow the hash map's iteration order.
  const std::vector<std::uint64_t>& entities = store->slot_to_node();
  // The position in slot_to_node is the slot number itself, so the same index gives both the
  // entity and its vector.
  for (std::uint64_t slot = 0; slot < entities.size(); ++slot) {
    const std::optional<NodeView> view =
        g.backend.node_view(static_cast<std::uint32_t>(entities[slot]));
    if (!view) continue;
    const std::span<const float> vector = store->slot_vector(slot);
    out.emplace_back(view->id(), std::vector<float>(vector.begin(), vector.end()));
  }
  return out;
}

}  // namespace tovlex
