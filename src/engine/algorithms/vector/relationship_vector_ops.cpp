/*
 * Writes, reads, searches and indexes the vectors stored per relationship type and text column,
 * keyed by edge id. Callers name a relationship by its end nodes and an optional key value;
 * RelRowResolver turns that address into one edge id or an error text. A batch write takes two
 * steps: resolve_relationship_rows yields edge ids with vectors, which write_relationship_vectors
 * then checks and stores. Changes to a store in place go through relationship_store_mut, since a
 * snapshot may share it, and raise the graph's change_counter. Functions that return a variant
 * report failure as a string.
 */
#include "engine/algorithms/vector/relationship_vector_ops.h"
#include "engine/datatypes/format.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/algorithms/vector/relationship_groups.h"
#include "engine/algorithms/vector/relationship_vector_search.h"
#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/connection_endpoint_types.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {

namespace {

// Distinct node types met at each end of one relationship type, used to fill in an address that
// leaves an end's type out.
struct RelEndpointTypes {
  std::set<std::string> sources;
  std::set<std::string> targets;
};

RelEndpointTypes relops_gather_endpoint_types(const DirGraph& g, const std::string& type) {
  ConnectionEndpointTypes seen = connection_endpoint_types(g, type);
  return RelEndpointTypes{std::move(seen.source_types), std::move(seen.target_types)};
}

// Alternative 0 is the node type and alternative 1 an error text; both are strings, so callers
// must test index() and fetch by position. When `given` is empty, `gathered` must hold a value,
// because it is read directly. A type is inferred only if exactly one was seen: {Person} yields
// Person, while {Company, Person} or an empty set yields an error.
std::variant<std::string, std::string> relops_endpoint_type(
    const std::optional<std::string>& given, const std::optional<RelEndpointTypes>& gathered,
    bool source, const std::string& type, const std::string& row_label) {
  if (given) return std::variant<std::string, std::string>(std::in_place_index<0>, *given);
  const std::set<std::string>& seen = source ? gathered->sources : gathered->targets;
  if (seen.size() == 1)
    return std::variant<std::string, std::string>(std::in_place_index<0>, *seen.begin());
  const char* role = source ? "source" : "target";
  std::string reason =
      seen.empty() ? fmt::format("no '{}' relationship exists", type)
                   : fmt::format("'{}' relationships have {} nodes of types {}", type, role,
                                 fmt::join(seen, ", "));
  return std::variant<std::string, std::string>(
      std::in_place_index<1>,
      fmt::format("{}names no {} node type, and {}; address it by (source_type, source_id, "
                  "target_type, target_id)",
                  row_label, role, reason));
}

// A group as met once in a call: its members, or the reason they cannot be told apart.
struct RelCachedGroup {
  // Two or more edge ids, ascending; smaller results are not cached.
  std::vector<std::uint32_t> members;
  // Set when check_group_keys refused the group or no key property is configured; no row can then
  // address a member.
  std::optional<std::string> reason;
};

// Resolves one address to a relationship of `type`.
class RelRowResolver {
 public:
  // Keeps a reference to the graph and caches groups, so it must not outlive the graph, and the
  // relationships must stay unchanged while one instance is in use. type_key_ is built from the
  // member type_, which works because type_ is declared, and so initialised, earlier.
  RelRowResolver(const DirGraph& g, std::string type, std::optional<std::string> key_property)
      : g_(g), type_(std::move(type)), key_property_(std::move(key_property)),
        type_key_(InternedKey::from_name(type_)) {}

  // Returns the edge id or a complete error text. Both nodes are looked up first, then the
  // relationships between them: none is an error, a single one needs no key, and several need a
  // key that matches one member.
  std::variant<std::uint32_t, std::string> resolve(const std::string& row_prefix,
                                                   const std::string& source_type,
                                                   const Value& source_id,
                                                   const std::string& target_type,
                                                   const Value& target_id,
                                                   const std::optional<Value>& key) {
    const std::string label =
        fmt::format("{}({} id={})-[:{}]->({} id={})", row_prefix, source_type,
                    source_id.to_display_string(), type_, target_type,
                    target_id.to_display_string());
    std::optional<std::uint32_t> source = g_.lookup_by_id(source_type, source_id);
    if (!source)
      return fmt::format("{}: no '{}' node has id {}", label, source_type,
                         source_id.to_display_string());
    std::optional<std::uint32_t> target = g_.lookup_by_id(target_type, target_id);
    if (!target)
      return fmt::format("{}: no '{}' node has id {}", label, target_type,
                         target_id.to_display_string());
    // Only groups of two or more are cached, so 500 rows into one group gather and key-check it
    // once, while a pair joined by a single relationship is looked up again for each row.
    auto cached = cache_.find({*source, *target});
    if (cached == cache_.end()) {
      std::vector<std::uint32_t> members = parallel_group_members(g_, *source, *target, type_key_);
      if (members.empty())
        return fmt::format("{}: no '{}' relationship connects those nodes", label, type_);
      if (members.size() == 1) {
        // A lone relationship resolves without a key, but a key that is given still has to match,
        // so a row with a mistyped key is refused instead of landing on a relationship it did not
        // mean.
        if (!key) return members[0];
        if (!key_property_)
          return fmt::format(
              "{} gives key {}, but relationship_keys names no key property for '{}'", label,
              key->to_display_string(), type_);
        std::optional<Value> mine = relationship_key_value(g_, members[0], *key_property_);
        if (mine && *mine == *key) return members[0];
        return fmt::format("{}: the '{}' relationship between those nodes has {}={}, not {}",
                           label, type_, *key_property_,
                           mine ? mine->to_display_string() : std::string("no value"),
                           key->to_display_string());
      }
      RelCachedGroup group;
      // The check covers the whole group, not just the member a row asks for: keys 1, 2, 2 make
      // even key 1 ambiguous. A missing key property also sets a reason, which is why the member
      // loop below can dereference key_property_.
      group.reason = key_property_
                         ? check_group_keys(g_, members, *key_property_)
                         : std::optional<std::string>(fmt::format(
                               "relationship_keys names no key property for '{}'", type_));
      group.members = std::move(members);
      cached = cache_.emplace(std::make_pair(*source, *target), std::move(group)).first;
    }
    const RelCachedGroup& group = cached->second;
    const std::string described =
        describe_parallel_group(g_, type_, *source, *target, group.members.size());
    if (group.reason) return ambiguous_group_message(label, described, *group.reason, type_);
    if (!key) return ambiguous_group_message(label, described, "the row gives no key value", type_);
    // The keys were found distinct when the group was cached, so the first match is the only one.
    for (std::uint32_t member : group.members) {
      std::optional<Value> mine = relationship_key_value(g_, member, *key_property_);
      if (mine && *mine == *key) return member;
    }
    return fmt::format("{}: {}, and none has {}={}", label, described, *key_property_,
                       key->to_display_string());
  }

 private:
  const DirGraph& g_;
  std::string type_;
  std::optional<std::string> key_property_;
  InternedKey type_key_;
  // Keyed by source, then target; the relationship type is fixed per resolver and so is not part
  // of the key.
  std::map<std::pair<std::uint32_t, std::uint32_t>, RelCachedGroup> cache_;
};

// No entry for the type means its parallel groups cannot be addressed, while single relationships
// still can.
std::optional<std::string> relops_key_property(const RelationshipKeys& keys,
                                               const std::string& type) {
  auto it = keys.find(type);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

// A durable graph logs the store's state and the groups of the relationships the write touched.
void relops_log(DirGraph& g, const std::string& type, const std::string& column,
                const std::vector<std::uint32_t>& edges) {
  RecordingGraph* w = g.backend.recording_mut();
  // Without a durable recorder nothing is logged, so callers need no check of their own. The store
  // entry is added even if `edges` is empty, which the index build uses to log a metric on its
  // own.
  if (w == nullptr || !w->durable) return;
  w->records.emplace_back(capture::EmbeddingStoreTouched{type, column});
  for (std::uint32_t edge : edges) w->note_edge(edge);
}

std::vector<std::uint32_t> relops_store_edges(const EmbeddingStore* store) {
  std::vector<std::uint32_t> out;
  if (store == nullptr) return out;
  // Larger ids are skipped because the cast would wrap them onto another edge: 4294967296 would
  // become 0.
  for (std::uint64_t e : store->slot_to_node())
    if (e <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(e));
  return out;
}

}  // namespace

// Exposes the log step, which is otherwise private to this translation unit; it does not raise
// change_counter.
void record_relationship_store_change(DirGraph& g, const std::string& type,
                                      const std::string& column,
                                      const std::vector<std::uint32_t>& edges) {
  relops_log(g, type, column, edges);
}

// Gives less detail as less can be found, so error messages can name an edge whose record or
// endpoints are already gone.
std::string relationship_label(const DirGraph& g, std::uint32_t edge) {
  const EdgeData* data = g.backend.edge_record(edge);
  if (data == nullptr) return "a deleted relationship";
  const std::string type = g.interner.resolve(data->connection_type);
  auto ends = g.backend.edge_endpoints(edge);
  if (!ends) return fmt::format("a '{}' relationship", type);
  return fmt::format("({})-[:{}]->({})", relationship_node_label(g, ends->first), type,
                     relationship_node_label(g, ends->second));
}

// All or nothing: the first row that fails ends the call with its message, and no store is
// written. The result keeps the order and length of `rows`, so an index that
// write_relationship_vectors reports for it also fits the caller's row.
std::variant<std::vector<std::pair<std::uint32_t, std::vector<float>>>, std::string>
resolve_relationship_rows(DirGraph& g, const std::string& type,
                          const std::vector<RelationshipVectorRow>& rows,
                          const RelationshipKeys& keys) {
  std::optional<RelEndpointTypes> gathered;
  for (const RelationshipVectorRow& row : rows) {
    // The end types are collected at most once, and only when some row leaves one out;
    // relops_endpoint_type depends on this for such rows.
    if (!row.address.source_type || !row.address.target_type) {
      gathered = relops_gather_endpoint_types(g, type);
      break;
    }
  }
  RelRowResolver resolver(g, type, relops_key_property(keys, type));
  std::vector<std::pair<std::uint32_t, std::vector<float>>> out;
  absl::flat_hash_map<std::uint32_t, std::size_t> seen;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const RelationshipVectorRow& row = rows[j];
    const std::string prefix = fmt::format("rows[{}] ", j);
    auto source_type = relops_endpoint_type(row.address.source_type, gathered, true, type, prefix);
    if (source_type.index() == 1) return std::get<1>(std::move(source_type));
    auto target_type =
        relops_endpoint_type(row.address.target_type, gathered, false, type, prefix);
    if (target_type.index() == 1) return std::get<1>(std::move(target_type));
    auto found = resolver.resolve(prefix, std::get<0>(source_type), row.address.source_id,
                                  std::get<0>(target_type), row.address.target_id,
                                  row.address.key);
    if (auto* message = std::get_if<std::string>(&found)) return std::move(*message);
    const std::uint32_t edge = std::get<std::uint32_t>(found);
    // The map remembers the row that first named an edge. If rows 0 and 3 both resolve to edge 7,
    // emplace inserts nothing for row 3 and it->second is still 0, so the message names rows[0]
    // and rows[3].
    auto [it, inserted] = seen.emplace(edge, j);
    if (!inserted)
      return fmt::format("rows[{}] and rows[{}] both name relationship {}; give each relationship "
                         "one row",
                         it->second, j, relationship_label(g, edge));
    out.emplace_back(edge, row.vector);
  }
  return out;
}

// Returns nothing when the column is usable, else an error that lists the properties found. An
// existing store is accepted at once; otherwise edges are scanned until one of this type carries
// the property, so a misspelt column costs a pass over every edge.
std::optional<std::string> check_relationship_text_column(const DirGraph& g,
                                                          const std::string& type,
                                                          const std::string& column) {
  if (relationship_store(g, type, column) != nullptr) return std::nullopt;
  const InternedKey type_key = InternedKey::from_name(type);
  const InternedKey column_key = InternedKey::from_name(column);
  std::set<std::string> carried;
  EdgeIndexIter it = g.backend.edge_indices();
  while (auto e = it.next()) {
    const EdgeData* data = g.backend.edge_record(*e);
    if (data == nullptr || data->connection_type != type_key) continue;
    for (const auto& [key, value] : data->properties) {
      // Presence of the property is enough; its value, Null included, is not looked at.
      if (key == column_key) return std::nullopt;
      carried.insert(g.interner.resolve(key));
    }
  }
  return fmt::format(
      "Text column '{}' not found on any '{}' relationship. text_column names the relationship "
      "property holding the text (e.g. 'context'), not the embedding store name. '{}' "
      "relationships carry: {}.",
      column, type, type, fmt::join(carried, ", "));
}

// With `replace`, or without an existing store, a new store is built from `rows` alone; otherwise
// only the vectors that differ are written into the existing one. Dimension, finiteness and metric
// are checked for the whole batch first, so a refused batch leaves the store as it was.
// `list_name` only labels the row in messages.
std::variant<RelationshipWriteOutcome, std::string> write_relationship_vectors(
    DirGraph& g, const std::string& type, const std::string& column,
    const std::vector<std::pair<std::uint32_t, std::vector<float>>>& rows,
    const std::optional<std::string>& metric, bool replace, std::string_view list_name) {
  const EmbeddingStore* existing = relationship_store(g, type, column);
  // A store being extended dictates the dimension; a new one takes it from the first row, so rows
  // of sizes 3, 3, 4 are refused at index 2. An empty batch is refused when a store would have to
  // be built, but passes when one with a non-zero dimension is being extended.
  std::uint64_t expected = 0;
  if (!replace && existing != nullptr) expected = existing->dimension();
  else if (!rows.empty()) expected = rows.front().second.size();
  if (expected == 0) return std::string("Embedding vectors must not be empty");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [edge, vector] = rows[i];
    if (vector.size() != expected)
      return fmt::format("Embedding for relationship {} ({}[{}]) has dimension {}, expected {}",
                         relationship_label(g, edge), list_name, i, vector.size(), expected);
    for (std::size_t c = 0; c < vector.size(); ++c)
      if (!std::isfinite(vector[c]))
        return fmt::format(
            "Invalid embedding for relationship {} ({}[{}]): vector coordinate {} must be "
            "finite (got {})",
            relationship_label(g, edge), list_name, i, c, format_float32_shortest(vector[c]));
  }
  if (!replace && existing != nullptr && metric) {
    // A store with no metric counts as cosine, so a batch asking for dot_product is refused here,
    // and cosine is the only metric that can be declared further down.
    const std::string mine = existing->metric().value_or("cosine");
    if (mine != *metric)
      return fmt::format("Store metric is '{}', but this batch requested '{}'", mine, *metric);
  }
  RelationshipWriteOutcome out;
  std::vector<std::uint32_t> touched;
  if (replace || existing == nullptr) {
    // Collected before the install replaces the old store: these relationships lose their old
    // vectors, so the log has to cover them as well as the new rows.
    touched = relops_store_edges(existing);
    EmbeddingStore fresh(expected, metric);
    for (const auto& [edge, vector] : rows) fresh.upsert(edge, vector);
    out.stored = fresh.slot_count();
    out.changed = rows.size();
    out.created = true;
    install_relationship_store(g, type, embedding_store_name(column),
                               make_arc<EmbeddingStore>(std::move(fresh)));
  } else {
    std::vector<std::size_t> changing;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::optional<std::span<const float>> now = existing->get(rows[i].first);
      // The comparison is exact, so sending a stored vector again changes nothing and keeps its
      // text hash. 0.0 and -0.0 compare equal, so a row that differs only in the sign of a zero is
      // skipped too.
      if (now && std::equal(now->begin(), now->end(), rows[i].second.begin(),
                            rows[i].second.end()))
        continue;
      changing.push_back(i);
    }
    out.changed = changing.size();
    // A store without a declared metric takes the one this batch names (it scored as cosine).
    const bool declares = metric && !existing->metric();
    // A batch that alters nothing skips this block: a shared store is not copied, and neither the
    // counter nor the log moves.
    if (!changing.empty() || declares) {
      // Copy-on-write: a store a snapshot shares is made this graph's own before it changes.
      EmbeddingStore* store = relationship_store_mut(g, type, column);
      for (std::size_t i : changing) {
        store->upsert(rows[i].first, rows[i].second);
        // The remembered hash belongs to the old vector; keeping it would tie the new vector to a
        // text it may not come from.
        store->forget_text_hash(rows[i].first);
        touched.push_back(rows[i].first);
      }
      // The new vectors arrive without a model name, so the recorded one no longer covers the
      // whole store. It stays when only the metric is being declared.
      if (!changing.empty()) store->set_model(std::nullopt);
      if (declares) store->set_metric(metric);
      ++g.change_counter;
      relops_log(g, type, column, touched);
    }
    // relationship_store_mut may have put a copy in place, in which case the earlier pointer still
    // refers to the old store; look it up again before counting.
    existing = relationship_store(g, type, column);
    out.stored = existing->slot_count();
  }
  // Only the rebuild path gets here, as the other one has already logged. `touched` holds the old
  // store's relationships followed by the new rows, and an edge in both is listed twice.
  if (replace || out.created) {
    for (const auto& row : rows) touched.push_back(row.first);
    relops_log(g, type, column, touched);
  }
  out.dimension = expected;
  return out;
}

// Has three outcomes: an error text when the store is missing or the address does not resolve, an
// empty optional when the relationship exists but has no vector, and otherwise a copy of the
// vector.
std::variant<std::optional<std::vector<float>>, std::string> relationship_embedding_by_address(
    const DirGraph& g, const std::string& type, const std::string& column,
    const RelationshipAddress& address, const RelationshipKeys& keys) {
  const EmbeddingStore* store = relationship_store(g, type, column);
  if (store == nullptr)
    return missing_embedding_store_error(g, EmbeddingKind::Relationship, type, column,
                                         LookupContext::Python);
  std::optional<RelEndpointTypes> gathered;
  if (!address.source_type || !address.target_type)
    gathered = relops_gather_endpoint_types(g, type);
  auto source_type = relops_endpoint_type(address.source_type, gathered, true, type, "");
  if (source_type.index() == 1) return std::get<1>(std::move(source_type));
  auto target_type = relops_endpoint_type(address.target_type, gathered, false, type, "");
  if (target_type.index() == 1) return std::get<1>(std::move(target_type));
  RelRowResolver resolver(g, type, relops_key_property(keys, type));
  auto found = resolver.resolve("", std::get<0>(source_type), address.source_id,
                                std::get<0>(target_type), address.target_id, address.key);
  if (auto* message = std::get_if<std::string>(&found)) return std::move(*message);
  std::optional<std::span<const float>> v = store->get(std::get<std::uint32_t>(found));
  if (!v) return std::optional<std::vector<float>>();
  return std::optional<std::vector<float>>(std::vector<float>(v->begin(), v->end()));
}

// Returns the stored vectors with their addresses, in an order that does not depend on slot
// positions. Slots whose relationship or end nodes are gone are left out without an error. If a
// key property is named, each parallel group met must have distinct keys or the whole read fails;
// without one, rows of a group come back with no key.
std::variant<std::vector<RelationshipEmbeddingRow>, std::string> relationship_embeddings_read(
    const DirGraph& g, const std::string& type, const std::string& column,
    const RelationshipKeys& keys) {
  const EmbeddingStore* store = relationship_store(g, type, column);
  if (store == nullptr)
    return missing_embedding_store_error(g, EmbeddingKind::Relationship, type, column,
                                         LookupContext::Python);
  const std::optional<std::string> key_property = relops_key_property(keys, type);
  const InternedKey type_key = InternedKey::from_name(type);
  // Node pairs already checked, so a group with 50 embedded members is gathered and verified once,
  // not 50 times.
  std::set<std::pair<std::uint32_t, std::uint32_t>> checked;
  std::vector<std::pair<RelationshipEmbeddingRow, std::uint32_t>> rows;
  for (std::uint64_t slot = 0; slot < store->slot_count(); ++slot) {
    const std::uint64_t edge64 = store->slot_to_node()[slot];
    if (edge64 > UINT32_MAX) continue;
    const auto edge = static_cast<std::uint32_t>(edge64);
    if (g.backend.edge_record(edge) == nullptr) continue;
    auto ends = g.backend.edge_endpoints(edge);
    if (!ends) continue;
    const auto [source, target] = *ends;
    if (key_property && checked.insert({source, target}).second) {
      // The group includes members that have no vector, because a key has to single out one
      // relationship among all of them. A lone relationship is not checked, so its row may have an
      // empty key.
      std::vector<std::uint32_t> group = parallel_group_members(g, source, target, type_key);
      if (group.size() > 1) {
        if (auto reason = check_group_keys(g, group, *key_property))
          return fmt::format(
              "Relationship embedding store '{}.{}': {}, and {}; the key named in "
              "relationship_keys must be unique within each group",
              type, column, describe_parallel_group(g, type, source, target, group.size()),
              *reason);
      }
    }
    auto s = node_type_name_and_id(g, source);
    auto t = node_type_name_and_id(g, target);
    std::optional<std::span<const float>> v = store->get(edge);
    if (!s || !t || !v) continue;
    RelationshipEmbeddingRow row;
    row.source_type = std::move(s->first);
    row.source_id = std::move(s->second);
    row.target_type = std::move(t->first);
    row.target_id = std::move(t->second);
    row.vector.assign(v->begin(), v->end());
    if (key_property) row.key = relationship_key_value(g, edge, *key_property);
    rows.emplace_back(std::move(row), edge);
  }
  // Values are ordered through cmp, and the sort tests each one both ways round: only when neither
  // side is smaller does the next field decide.
  auto value_less = [](const Value& a, const Value& b) { return a.cmp(b) < 0; };
  std::sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) {
    const RelationshipEmbeddingRow& a = x.first;
    const RelationshipEmbeddingRow& b = y.first;
    if (a.source_type != b.source_type) return a.source_type < b.source_type;
    if (value_less(a.source_id, b.source_id)) return true;
    if (value_less(b.source_id, a.source_id)) return false;
    if (a.target_type != b.target_type) return a.target_type < b.target_type;
    if (value_less(a.target_id, b.target_id)) return true;
    if (value_less(b.target_id, a.target_id)) return false;
    // Rows without a key come before rows with one; past this line either both have a key or
    // neither has.
    if (a.key.has_value() != b.key.has_value()) return !a.key.has_value();
    if (a.key) {
      if (value_less(*a.key, *b.key)) return true;
      if (value_less(*b.key, *a.key)) return false;
    }
    // The edge id settles the remaining ties. std::sort is not stable, so rows with equal
    // addresses would otherwise have no fixed order.
    return x.second < y.second;
  });
  std::vector<RelationshipEmbeddingRow> out;
  out.reserve(rows.size());
  for (auto& [row, edge] : rows) out.push_back(std::move(row));
  return out;
}

std::optional<std::uint64_t> relationship_embedding_dim(const DirGraph& g,
                                                        const std::string& type,
                                                        const std::string& column) {
  const EmbeddingStore* store = relationship_store(g, type, column);
  if (store == nullptr) return std::nullopt;
  return store->dimension();
}

// Ranks one query across the stores of one text column and keeps the order of the ranking. Leaving
// `types` out selects each type that has a store for the column, while naming types makes a
// missing store an error.
std::variant<std::vector<RelationshipHit>, std::string> search_relationship_stores(
    const DirGraph& g, const RelationshipSearchRequest& request) {
  const std::string& column = request.text_column;
  std::vector<std::string> types;
  if (!request.types) {
    for (const auto& [type, text_column] : embedding_store_keys(g, EmbeddingKind::Relationship))
      if (text_column == column) types.push_back(type);
    if (types.empty())
      return fmt::format("No relationship embedding store for text column '{}'.{}", column,
                         relationship_column_hint(g, column, LookupContext::Python));
  } else {
    // An empty list is refused instead of being read as every type, which is what an absent list
    // means.
    if (request.types->empty())
      return fmt::format(
          "types is empty; name at least one relationship type, or omit types to rank every "
          "'{}' store",
          column);
    types = *request.types;
  }
  // Each entry becomes a store to rank, so a type named twice would submit the same store twice.
  // Sorting brings repeats together for unique and makes the order of the stores independent of
  // the caller's list.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  // A NaN coordinate would spread into the scores, and NaN has no order to rank by.
  for (std::size_t i = 0; i < request.query.size(); ++i)
    if (!std::isfinite(request.query[i]))
      return fmt::format(
          "Invalid relationship embedding query: vector coordinate {} must be finite (got {})", i,
          format_float32_shortest(request.query[i]));
  std::vector<std::pair<std::string, const EmbeddingStore*>> stores;
  for (const std::string& type : types) {
    const EmbeddingStore* store = relationship_store(g, type, column);
    if (store == nullptr)
      return missing_embedding_store_error(g, EmbeddingKind::Relationship, type, column,
                                           LookupContext::Python);
    stores.emplace_back(type, store);
  }
  RelationshipRankingOptions options;
  options.top_k = request.top_k;
  options.metric = request.metric;
  options.exact = request.exact;
  options.no_refresh = request.no_refresh;
  auto ranked = relationship_vector_search_core("Relationship", stores, column, request.query,
                                                options);
  if (auto* message = std::get_if<std::string>(&ranked)) return std::move(*message);
  std::vector<RelationshipHit> hits;
  for (const VectorHitRow& row : std::get<std::vector<VectorHitRow>>(ranked)) {
    // row.slot serves as an edge id here. Hits whose relationship or end nodes are gone are
    // dropped after the ranking and not replaced, so the result can hold fewer than top_k entries.
    if (g.backend.edge_record(row.slot) == nullptr) continue;
    auto ends = g.backend.edge_endpoints(row.slot);
    if (!ends) continue;
    auto source = node_type_name_and_id(g, ends->first);
    auto target = node_type_name_and_id(g, ends->second);
    if (!source || !target) continue;
    RelationshipHit hit;
    hit.source_type = std::move(source->first);
    hit.source_id = std::move(source->second);
    hit.target_type = std::move(target->first);
    hit.target_id = std::move(target->second);
    // The key stays empty for a type with no configured key property, and for a relationship that
    // has no value for it.
    if (auto key = request.keys.find(row.type_name); key != request.keys.end())
      hit.key = relationship_key_value(g, row.slot, key->second);
    hit.relationship_type = row.type_name;
    hit.score = row.score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// The options are checked against the current store first; then the store is made this graph's
// own, the index is built, and a metric is declared last. The metric and m that are returned are
// the ones in effect, defaults included.
std::variant<RelationshipIndexBuild, std::string> build_relationship_vector_index_entry(
    DirGraph& g, const std::string& type, const std::string& column,
    const RelationshipIndexOptions& options) {
  const EmbeddingStore* existing = relationship_store(g, type, column);
  if (existing == nullptr) {
    std::string hint =
        missing_store_hint(g, EmbeddingKind::Relationship, type, column, LookupContext::Python);
    if (hint.empty())
      hint = fmt::format(
          " Write one first with embed_relationship_texts('{}', '{}') or "
          "set_relationship_embeddings().",
          type, column);
    return fmt::format("No relationship embedding store '{}.{}' to index.{}", type, column, hint);
  }
  // The requested metric wins, then the store's own, then cosine. The code below starts out as
  // cosine, so the last branch only has to reject unknown names.
  const std::string metric =
      options.metric ? *options.metric : existing->metric().value_or(std::string("cosine"));
  std::uint8_t code = kHnswCosine;
  if (metric == "dot_product") code = kHnswDotProduct;
  else if (metric == "euclidean") code = kHnswEuclidean;
  else if (metric == "poincare")
    return fmt::format(
        "the '{}' metric is not supported by HNSW; use exact relationship search", metric);
  else if (metric != "cosine") return fmt::format("Unknown metric '{}'", metric);
  // Only a declared metric can conflict. A store without one accepts dot_product here and has it
  // declared after the build, unlike in write_relationship_vectors, where such a store counts as
  // cosine.
  if (options.metric && existing->metric() && *existing->metric() != *options.metric)
    return fmt::format(
        "Relationship embedding store '{0}.{1}' declares metric '{2}', but this build requested "
        "'{3}'. Build with '{2}', or drop the store and set it again with metric '{3}'.",
        type, column, *existing->metric(), *options.metric);
  // Only options that were given are checked; absent ones take the defaults below.
  if (options.m && *options.m < 2) return std::string("HNSW option 'm' must be at least 2");
  if (options.ef_construction && *options.ef_construction == 0)
    return std::string("HNSW option 'ef_construction' must be greater than 0");
  if (options.ef_search && *options.ef_search == 0)
    return std::string("HNSW option 'ef_search' must be greater than 0");
  HnswParams params;
  params.m = options.m.value_or(kHnswDefaultM);
  params.ef_construction = options.ef_construction.value_or(kHnswDefaultEfConstruction);
  params.ef_search = options.ef_search.value_or(kHnswDefaultEfSearch);
  // Copy-on-write: a store another snapshot shares is made this graph's own first.
  EmbeddingStore* store = relationship_store_mut(g, type, column);
  if (std::optional<std::string> refusal = hnsw_build(*store, code, params,
                                                      hnsw_build_seed(*store),
                                                      options.auto_refresh_limit))
    return std::move(*refusal);
  // Declared only once the build has succeeded, so a refused build leaves the metric as it was.
  const bool declares = options.metric && !store->metric();
  if (declares) store->set_metric(*options.metric);
  ++g.change_counter;
  // An index build alone adds no log record. A newly declared metric does, with no edges listed
  // because no vector changed.
  if (declares) relops_log(g, type, column, {});
  return RelationshipIndexBuild{metric, store->slot_count(), params.m};
}

bool drop_relationship_hnsw(DirGraph& g, const std::string& type, const std::string& column) {
  const EmbeddingStore* existing = relationship_store(g, type, column);
  // Testing first avoids copying a shared store, and raising the counter, when there is no index
  // to drop.
  if (existing == nullptr || !existing->has_index()) return false;
  relationship_store_mut(g, type, column)->drop_index();
  ++g.change_counter;
  return true;
}

bool has_relationship_vector_index(const DirGraph& g, const std::string& type,
                                   const std::string& column) {
  const EmbeddingStore* store = relationship_store(g, type, column);
  return store != nullptr && store->has_index();
}

// A missing store or index is an error even when `read_only` is set; past those checks,
// `read_only` returns 0 without calling refresh_hnsw. The refresh works through a const graph, and
// change_counter is not raised here.
std::variant<std::uint64_t, std::string> relationship_embeddings_refresh_index(
    const DirGraph& g, const std::string& type, const std::string& column, bool read_only) {
  const EmbeddingStore* store = relationship_store(g, type, column);
  if (store == nullptr)
    return missing_embedding_store_error(g, EmbeddingKind::Relationship, type, column,
                                         LookupContext::Python);
  if (!store->has_index())
    return vector_index_missing_error(EmbeddingKind::Relationship, type, column,
                                      LookupContext::Python);
  if (read_only) return std::uint64_t{0};
  return refresh_hnsw(*store);
}

bool remove_relationship_store(DirGraph& g, const std::string& type, const std::string& column) {
  const EmbeddingStore* store = relationship_store(g, type, column);
  if (store == nullptr) return false;
  // The edge ids are copied out before the erase, which may free the store behind this pointer;
  // the log still needs them afterwards.
  std::vector<std::uint32_t> touched = relops_store_edges(store);
  embedding_registry(g, EmbeddingKind::Relationship)
      .erase(EmbeddingRegistryKey{type, embedding_store_name(column)});
  ++g.change_counter;
  relops_log(g, type, column, touched);
  return true;
}

}  // namespace tovlex
