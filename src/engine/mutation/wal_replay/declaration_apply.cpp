/*
 * Puts the declarations of a log window back on a graph: settings, aliases, constraints, schema,
 * indexes and embeddings. The work is split by when it may run. Payloads can be decoded up front
 * as a check, withdrawn constraints go before the rows are written, and created ones, indexes and
 * the schema are tried against the recovered rows afterwards. Vector indexes follow the stores
 * they are built from. Data that breaks a logged constraint or schema key yields a warning and
 * leaves that declaration out, while records that cannot be applied throw ReplayRefused.
 */
#include "engine/mutation/wal_replay/declaration_apply.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/formats/json/json_reader.h"
#include "engine/languages/cypher/executor/schema/constraint_snapshot.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/mutation/wal_replay/apply_records.h"
#include "engine/mutation/wal_replay/declaration_breaches.h"
#include "engine/mutation/wal_replay/replay_driver.h"
#include "engine/mutation/schema_install.h"
#include "engine/graph/schema/schema_keys.h"
#include "engine/graph/text_index/text_index_graph.h"

namespace tovlex::wal_replay {

namespace {

// One JSON value of the record's form, nothing but whitespace after it.
template <class T, class Read>
T decode_declaration_json(const std::string& payload, Read&& read) {
  // An empty payload, a bare scalar and text after the value are each an error, so a payload cut
  // short or with something appended is not half accepted.
  JsonReader r(payload);
  if (r.peek() == -1) r.fail("EOF while parsing a value");
  if (r.peek() != '{' && r.peek() != '[') r.fail_invalid_type("a map or a sequence");
  T value = read(r);
  r.finish();
  return value;
}

OntologyStore decode_ontology_payload(const std::string& payload) {
  return decode_declaration_json<OntologyStore>(
      payload, [](JsonReader& r) { return OntologyStore::deserialize(r); });
}

SpatialConfig decode_spatial_payload(const std::string& payload) {
  return decode_declaration_json<SpatialConfig>(
      payload, [](JsonReader& r) { return SpatialConfig::read_json(r); });
}

TimeseriesConfig decode_timeseries_payload(const std::string& payload) {
  return decode_declaration_json<TimeseriesConfig>(
      payload, [](JsonReader& r) { return TimeseriesConfig::read_json(r); });
}

SchemaDefinition decode_schema_payload(const std::string& payload) {
  return decode_declaration_json<SchemaDefinition>(
      payload, [](JsonReader& r) { return SchemaDefinition::read_json(r); });
}

// The first schema record of the plan, or null. The pointer leads into the plan and is valid only
// as long as the plan is.
const wal::SchemaDefinitionChange* logged_schema(const DeclarationPlan& plan) {
  for (const WalRecord& record : plan.keyed)
    if (const auto* r = std::get_if<wal::SchemaDefinitionChange>(&record.v)) return r;
  return nullptr;
}

// The logged schema on the recovered rows. A key they break leaves the schema out (the graph
// keeps the one the window started from, cleared) with a warning naming the key and its rows.
void reinstate_schema(DirGraph& g, const wal::SchemaDefinitionChange& r,
                      std::vector<std::string>& warnings) {
  // A record without a definition says the schema had been cleared.
  if (!r.definition) {
    schema::clear(g);
    return;
  }
  // Decoding stays outside the try, so only a failed installation can turn into a warning.
  const SchemaDefinition definition = decode_schema_payload(*r.definition);
  try {
    // The record holds the whole schema the graph had, so it replaces the installed one instead of
    // being merged into it.
    schema::install(g, definition, true);
  } catch (const EngineError& e) {
    std::string why = e.message();
    // The warning's format adds its own full stop.
    if (why.ends_with('.')) why.pop_back();
    std::string rows;
    // Each uniqueness key of the schema is wrapped as a constraint record, the form
    // unreinstated_rows_text takes, so the warning can list the rows for it.
    for (const auto& [type, properties] : schema::uniqueness_keys(&definition)) {
      wal::ConstraintChange key;
      key.type_name = type;
      key.properties = properties;
      rows += unreinstated_rows_text(g, key);
    }
    warnings.push_back(fmt::format(
        "recovery could not reinstate the logged schema (define_schema): {}.{} The graph opened "
        "with every logged write and without that schema; mend those nodes and define the "
        "schema again.",
        why, rows));
  }
}

// Sets a type's id and title aliases and copies the kind recorded under the built-in name to the
// alias. If "id" is recorded as Int64 and the id alias is "code", the metadata gets "code" as
// Int64 as well.
void apply_alias_entry(DirGraph& g, const FieldAliasEntry& e) {
  std::vector<std::pair<std::string, std::string>> kinds;
  auto take = [&](const std::optional<std::string>& alias, const char* builtin, bool id) {
    // An absent alias says nothing, so the one the graph holds stays.
    if (!alias) return;
    if (!id && alias->empty()) {
      // A title alias cleared by a load that titled the type by 'title'.
      g.title_field_aliases_mut().erase(e.node_type);
      return;
    }
    if (id) {
      g.id_field_aliases_mut()[e.node_type] = *alias;
    } else {
      g.title_field_aliases_mut()[e.node_type] = *alias;
    }
    if (!g.node_type_metadata) return;
    auto entry = g.node_type_metadata->find(e.node_type);
    // The alias is already set at this point; without metadata for the type, or a kind under the
    // built-in name, there is just nothing to copy.
    if (entry == g.node_type_metadata->end()) return;
    auto type = entry->second.find(builtin);
    if (type == entry->second.end()) return;
    // The same name for both aliases: the title's type wins.
    std::erase_if(kinds, [&](const auto& k) { return k.first == *alias; });
    kinds.emplace_back(*alias, type->second);
  };
  // The id has to be taken first: the title's call drops an earlier kind under the same name,
  // which is how the title wins.
  take(e.id_alias, "id", true);
  take(e.title_alias, "title", false);
  if (!kinds.empty()) g.merge_node_type_metadata(e.node_type, kinds);
}

// Ends the replay. The reason is placed in the middle of the text and followed by a full stop
// there, so it reads best without one of its own.
[[noreturn]] void refuse_constraint(const std::string& why) {
  throw ReplayRefused(fmt::format(
      "WAL replay could not reinstate a logged constraint declaration against the recovered "
      "data: {}. The writer that logged it had the constraint satisfied, so this means the "
      "replayed rows are not the rows it committed. Nothing has been published.",
      why));
}

// Repeats one index creation or drop. Property and range indexes use the first property alone, a
// composite index uses the whole list, and a record without properties is skipped.
void replay_index_change(DirGraph& g, const wal::IndexChange& r) {
  if (r.properties.empty()) return;
  const std::string& property = r.properties.front();
  switch (r.kind) {
    case IndexChangeKind::Property:
      // The in-memory index and the typed index on disk are built together and dropped together,
      // so neither is left without the other.
      if (r.created) {
        build_property_index(g, r.node_type, property);
        build_disk_typed_index(g, r.node_type, property);
      } else {
        g.property_indices.erase(TypePropKey{r.node_type, property});
        drop_disk_typed_index(g, r.node_type, property);
      }
      break;
    case IndexChangeKind::Range:
      if (r.created) {
        build_range_index(g, r.node_type, property);
      } else {
        g.range_indices.erase(TypePropKey{r.node_type, property});
      }
      break;
    case IndexChangeKind::Composite: {
      if (r.created) {
        build_composite_index(g, r.node_type, r.properties);
      } else {
        // The names are sorted for the lookup key, so a drop logged as (b, a) finds the index on
        // (a, b).
        std::vector<std::string> sorted = r.properties;
        std::sort(sorted.begin(), sorted.end());
        g.composite_indices.erase(TypePropsKey{r.node_type, std::move(sorted)});
      }
      break;
    }
  }
}

// None when the declaration is back on the graph, else why the recovered data refuses it.
std::optional<std::string> create_node_constraint_again(
    DirGraph& g, const wal::ConstraintChange& r, const cypher::RequestedConstraint& requested) {
  cypher::ConstraintStores& stores = g.constraints_mut();
  // A declaration the graph already holds counts as reinstated and is not created a second time.
  if (cypher::constraint_already_declared(g, stores, requested, r.type_name, r.properties))
    return std::nullopt;
  return cypher::ddl_create_constraint(g, stores, requested, r.type_name, r.properties);
}

std::optional<std::string> create_relationship_constraint_again(
    DirGraph& g, const wal::ConstraintChange& r, const cypher::RequestedConstraint& requested) {
  cypher::ConstraintStores& stores = g.constraints_mut();
  // Relationship constraints are declared one property at a time, and the first violation ends the
  // loop with its text as the reason.
  for (const std::string& p : r.properties) {
    cypher::RelationshipDeclarationOutcome out =
        requested.kind == ConstraintKind::NotNull
            ? cypher::create_relationship_not_null_constraint(g, stores, r.type_name, p, {})
            : cypher::create_relationship_property_type_constraint(
                  g, stores, r.type_name, p, *requested.declared_type, {});
    // An interruption tells nothing about the data, so it ends the replay and does not become a
    // warning as a violation can.
    if (out.interrupted) refuse_constraint(*out.interrupted);
    if (out.violation) return cypher::fmt_constraint_violation(*out.violation);
  }
  return std::nullopt;
}

void withdraw_constraint_again(DirGraph& g, const wal::ConstraintChange& r, ConstraintKind kind) {
  cypher::ConstraintStores& stores = g.constraints_mut();
  const std::string& label = r.type_name;
  // An entity of 1 is a relationship type, 0 a node type. The two have separate drop functions.
  if (r.entity == 1) {
    for (const std::string& p : r.properties) {
      if (kind == ConstraintKind::NotNull) {
        cypher::drop_relationship_not_null_constraint(stores, label, p);
      } else if (kind == ConstraintKind::PropertyType) {
        cypher::drop_relationship_property_type_constraint(stores, label, p);
      }
    }
  } else {
    switch (kind) {
      case ConstraintKind::Unique:
        cypher::withdraw_ddl_unique_constraint(g, stores, label, r.properties);
        break;
      case ConstraintKind::NodeKey:
        // A node key is uniqueness plus NOT NULL on each of its properties, so both halves have to
        // be withdrawn.
        cypher::withdraw_ddl_unique_constraint(g, stores, label, r.properties);
        for (const std::string& p : r.properties)
          cypher::drop_not_null_constraint(g, stores, label, p);
        break;
      case ConstraintKind::NotNull:
        for (const std::string& p : r.properties)
          cypher::drop_not_null_constraint(g, stores, label, p);
        break;
      case ConstraintKind::PropertyType:
        for (const std::string& p : r.properties)
          cypher::drop_property_type_constraint(stores, label, p);
        break;
    }
  }
  // The name is released whatever the kind was, and constraints logged without a name have nothing
  // to release.
  if (r.name) cypher::unregister_constraint_name(stores, *r.name);
}

// A declaration the recovered data refuses stays off the graph and adds a warning naming it.
void replay_constraint_change(DirGraph& g, const wal::ConstraintChange& r,
                              std::vector<std::string>* warnings) {
  // Checked before the casts, so a number outside the enum never reaches the switch. The four
  // kinds take 0 to 3.
  if (r.kind > 3 || r.entity > 1) refuse_constraint("the declaration names an unknown kind");
  const auto kind = static_cast<ConstraintKind>(r.kind);
  if (!r.created) {
    withdraw_constraint_again(g, r, kind);
    return;
  }
  cypher::RequestedConstraint requested{kind, std::nullopt};
  if (kind == ConstraintKind::PropertyType) {
    // The declared type is a number from 0 to 7; it is checked here for the same reason and
    // because the creation functions need it for this kind.
    if (!r.property_type || *r.property_type > 7)
      refuse_constraint("a PROPERTY TYPE constraint carried no declared type");
    requested.declared_type = static_cast<PropertyType>(*r.property_type);
  }
  // Both functions answer in the same way: nothing when the constraint is on the graph, else the
  // reason it was refused.
  std::optional<std::string> refused = r.entity == 1
                                           ? create_relationship_constraint_again(g, r, requested)
                                           : create_node_constraint_again(g, r, requested);
  if (refused) {
    std::string why = std::move(*refused);
    if (why.ends_with('.')) why.pop_back();
    // Without a list to warn into, a refusal ends the replay. The caller that passes null sends
    // withdrawals only, and those have returned above.
    if (warnings == nullptr) refuse_constraint(why);
    warnings->push_back(unreinstated_constraint_warning(g, r, why));
    return;
  }
  // The name is registered after the constraint is in place, so a refused declaration leaves no
  // name behind.
  if (r.name) {
    cypher::register_constraint_name(
        g.constraints_mut(), *r.name,
        NamedConstraint{kind, r.entity == 1 ? ConstraintEntity::Relationship : ConstraintEntity::Node,
                        r.type_name, r.properties});
  }
}

// The dimension of the store a present delta leaves: the kept store's, else the logged one, else
// that of its first vector.
std::uint64_t delta_store_dimension(const DirGraph& g, const NodeStoreDelta& d) {
  // The check before the replay and the code that writes the store both use this rule, so they
  // agree on the size. A logged dimension of 0 with a first vector of 384 values gives 384; with
  // no vector either, it stays 0. A reset ignores the size of the store it replaces.
  auto it = g.node_embeddings.find(EmbeddingRegistryKey{d.node_type, d.text_column + "_emb"});
  if (it != g.node_embeddings.end() && !d.reset) return it->second->dimension();
  if (d.dimension == 0 && !d.entries.empty()) return d.entries.front().vector.size();
  return d.dimension;
}

// Brings one embedding store to its logged state. A store no longer present is erased, a missing
// or reset one starts empty, and otherwise the entries are written over the vectors already there.
void apply_node_store_delta(DirGraph& g, const NodeStoreDelta& d) {
  const EmbeddingRegistryKey key{d.node_type, d.text_column + "_emb"};
  auto it = g.node_embeddings.find(key);
  if (!d.present) {
    if (it != g.node_embeddings.end()) g.node_embeddings.erase(it);
    return;
  }
  if (it == g.node_embeddings.end() || d.reset) {
    const std::uint64_t dimension = delta_store_dimension(g, d);
    EmbeddingStore fresh = EmbeddingStore::with_dimension(dimension);
    fresh.set_metric(d.metric);
    fresh.set_model(d.model);
    it = g.node_embeddings.insert_or_assign(key, make_arc<EmbeddingStore>(std::move(fresh))).first;
  }
  EmbeddingStore& store = it->second.make_mut();
  // On a kept store, an unset metric or model means unchanged, so neither is cleared here.
  if (d.metric) store.set_metric(d.metric);
  if (d.model) store.set_model(d.model);
  for (const EmbeddingEntry& e : d.entries) {
    // Tested before the node lookup, so a vector of the wrong length is refused even when its node
    // has gone.
    if (e.vector.size() != store.dimension()) {
      throw ReplayRefused(fmt::format(
          "WAL replay found a {}-dimensional vector for the {}-dimensional embedding store "
          "{}.{}; the logged change does not fit the store it was written for.",
          e.vector.size(), store.dimension(), d.node_type, d.text_column));
    }
    std::optional<std::uint32_t> node = g.lookup_by_id(d.node_type, e.id);
    if (!node) continue;  // the node left after its vector was written
    store.upsert(*node, e.vector);
    if (e.source_hash) store.set_text_hash(*node, *e.source_hash);
  }
}

// Drops a node store's vector index or builds it again with the logged settings. The store's
// replayed vectors must be in place by then, as the index is built over them.
void replay_node_vector_index(DirGraph& g, const wal::NodeVectorIndex& r) {
  const bool held = g.node_embeddings.contains(
      EmbeddingRegistryKey{r.node_type, r.text_column + "_emb"});
  if (!r.index.built) {
    if (held) drop_node_hnsw(g, r.node_type, r.text_column);
    return;
  }
  // The store was removed after the index was built: the index went with it.
  if (!held) return;
  VectorIndexOptions options{r.index.m, r.index.ef_construction, r.index.ef_search,
                             r.index.metric, r.index.auto_refresh_limit};
  auto built = build_node_vector_index_checked(g, r.node_type, r.text_column, options);
  // The build answers with a variant, and a string in it is the reason for a refusal.
  if (auto* refused = std::get_if<std::string>(&built)) {
    throw ReplayRefused(fmt::format(
        "WAL replay could not rebuild the logged vector index of {}.{}: {}", r.node_type,
        r.text_column, *refused));
  }
}

// A relationship store's index as the log last left it: dropped, or built again with the
// logged settings over the store's replayed vectors.
void replay_relationship_vector_index(DirGraph& g, const wal::RelationshipVectorIndex& r) {
  const EmbeddingStore* held = relationship_store(g, r.relationship_type, r.text_column);
  // The store is fetched for writing only when it really has an index to drop.
  if (!r.index.built) {
    if (held != nullptr && held->has_index())
      relationship_store_mut(g, r.relationship_type, r.text_column)->drop_index();
    return;
  }
  auto refuse = [&](std::string_view why) {
    return ReplayRefused(fmt::format(
        "WAL replay could not rebuild the logged vector index of {}.{}: {}", r.relationship_type,
        r.text_column, why));
  };
  // The store was dropped after the index was built: the index went with it.
  if (held == nullptr) return;
  // The logged metric comes first, then the store's own, then cosine.
  const std::string metric =
      r.index.metric ? *r.index.metric : held->metric().value_or(std::string("cosine"));
  // The code starts as cosine, so the chain has to name only the other two metrics and reject what
  // is none of the three.
  std::uint8_t code = kHnswCosine;
  if (metric == "dot_product") code = kHnswDotProduct;
  else if (metric == "euclidean") code = kHnswEuclidean;
  else if (metric != "cosine") throw refuse(fmt::format("metric '{}' has no index", metric));
  HnswParams params;
  // The lower bounds apply to logged values as well as defaults: an m of 0 or 1 becomes 2, and an
  // ef value of 0 becomes 1.
  params.m = std::max<std::uint64_t>(r.index.m.value_or(kHnswDefaultM), 2);
  params.ef_construction =
      std::max<std::uint64_t>(r.index.ef_construction.value_or(kHnswDefaultEfConstruction), 1);
  params.ef_search = std::max<std::uint64_t>(r.index.ef_search.value_or(kHnswDefaultEfSearch), 1);
  // Fetched for writing only after the metric has been accepted; `held` is not used from here on.
  EmbeddingStore* store = relationship_store_mut(g, r.relationship_type, r.text_column);
  if (std::optional<std::string> refusal = hnsw_build(*store, code, params, hnsw_build_seed(*store),
                                                      r.index.auto_refresh_limit))
    throw refuse(*refusal);
}

}  // namespace

// Decodes a record with the same functions that later apply it and throws the result away. It has
// to run before the graph is touched, or the message's claim that nothing was changed would not
// hold. Record kinds without a JSON payload pass unexamined.
void check_declaration_payload(std::uint64_t lsn, const WalRecord& record) {
  try {
    if (const auto* r = std::get_if<wal::Ontology>(&record.v)) {
      decode_ontology_payload(r->ontology);
    } else if (const auto* s = std::get_if<wal::SpatialConfig>(&record.v)) {
      decode_spatial_payload(s->config);
    } else if (const auto* t = std::get_if<wal::TimeseriesConfig>(&record.v)) {
      decode_timeseries_payload(t->config);
    } else if (const auto* d = std::get_if<wal::SchemaDefinitionChange>(&record.v)) {
      // A cleared schema has no payload to decode.
      if (d->definition) decode_schema_payload(*d->definition);
    }
  } catch (const JsonReadError& e) {
    throw ReplayRefused(fmt::format(
        "WAL frame {} holds a {} record whose payload does not decode ({}). Recovery is refused "
        "rather than leaving that committed setting out; nothing was changed.",
        lsn, record_kind_name(record.variant_index()), e.text()));
  }
}

// Aliases go first, then the keyed records in plan order, so a logged set of kinds replaces the
// kinds the aliases added. Constraints, indexes and the schema match no branch here and are left
// to the functions below.
void apply_declarations(DirGraph& g, const DeclarationPlan& plan) {
  for (const FieldAliasEntry& e : plan.field_aliases) apply_alias_entry(g, e);
  for (const WalRecord& record : plan.keyed) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, wal::ParentType>) {
            if (r.parent) {
              g.parent_types_mut()[r.node_type] = *r.parent;
            } else if (g.parent_types->contains(r.node_type)) {
              // The map is opened for writing only when there is an entry to erase.
              g.parent_types_mut().erase(r.node_type);
            }
          } else if constexpr (std::is_same_v<T, wal::Ontology>) {
            g.ontology = make_arc<OntologyStore>(decode_ontology_payload(r.ontology));
            // Logs written since the managed-label map travels with the ontology carry it.
            if (auto managed = managed_labels_of_payload(r.ontology))
              g.managed_labels = std::move(*managed);
            // Has to follow the swap above, so that the closure is made from the new ontology.
            g.rebuild_ontology_closure();
          } else if constexpr (std::is_same_v<T, wal::SchemaVersion>) {
            g.user_schema_version = r.version;
          } else if constexpr (std::is_same_v<T, wal::SpatialConfig>) {
            g.spatial_configs.insert_or_assign(r.node_type, decode_spatial_payload(r.config));
          } else if constexpr (std::is_same_v<T, wal::TimeseriesConfig>) {
            g.timeseries_configs.insert_or_assign(r.node_type,
                                                  decode_timeseries_payload(r.config));
          } else if constexpr (std::is_same_v<T, wal::TemporalDeclaration>) {
            std::vector<TemporalConfig> configs;
            // The two lists are paired by position, so valid_to needs at least as many entries as
            // valid_from.
            for (std::size_t i = 0; i < r.valid_from.size(); ++i)
              configs.push_back(TemporalConfig{r.valid_from[i], r.valid_to[i]});
            // A relationship type keeps the whole list of configurations, a node type only the
            // first. An empty list means the declaration is gone and erases the entry.
            if (r.relationship) {
              if (configs.empty()) g.temporal_edge_configs.erase(r.type_name);
              else g.temporal_edge_configs[r.type_name] = std::move(configs);
            } else if (configs.empty()) {
              g.temporal_configs.erase(r.type_name);
            } else {
              g.temporal_configs.insert_or_assign(r.type_name, std::move(configs.front()));
            }
          } else if constexpr (std::is_same_v<T, wal::NodeTypeKinds>) {
            // The type's kinds as the live graph recorded them; they replace what the rows
            // above suggested.
            if (!r.present) {
              if (g.node_type_metadata->contains(r.node_type))
                g.node_type_metadata_mut().erase(r.node_type);
            } else {
              // Properties and kinds are paired by position too, and of a repeated name the last
              // kind counts.
              TextMap kinds;
              for (std::size_t i = 0; i < r.properties.size(); ++i)
                kinds.insert_or_assign(r.properties[i], r.kinds[i]);
              auto it = g.node_type_metadata->find(r.node_type);
              // An entry that already equals the logged kinds is left alone.
              if (it == g.node_type_metadata->end() || it->second != kinds)
                g.node_type_metadata_mut()[r.node_type] = std::move(kinds);
            }
          }
        },
        record.v);
  }
}

// Meant to run before the rows are written, so that rows logged after a constraint was dropped do
// not meet it. Created constraints are passed over here and wait for replay_schema_declarations.
void withdraw_replayed_constraints(DirGraph& g, const DeclarationPlan& plan) {
  for (const WalRecord& record : plan.keyed) {
    const auto* constraint = std::get_if<wal::ConstraintChange>(&record.v);
    if (constraint != nullptr && !constraint->created)
      replay_constraint_change(g, *constraint, nullptr);
  }
  // A schema logged in the window is put back whole once the rows are in; the rows committed
  // before it, or after a clear, were not held to the checkpoint's schema.
  if (logged_schema(plan) != nullptr) schema::clear(g);
}

// Runs once the rows are in, because indexes are built from them and constraints and schema keys
// are judged against them. Records are taken in plan order, and each refused constraint or schema
// adds one warning without stopping the others.
void replay_schema_declarations(DirGraph& g, const DeclarationPlan& plan,
                                std::vector<std::string>& warnings) {
  for (const WalRecord& record : plan.keyed) {
    if (const auto* index = std::get_if<wal::IndexChange>(&record.v)) {
      replay_index_change(g, *index);
    } else if (const auto* constraint = std::get_if<wal::ConstraintChange>(&record.v)) {
      // Withdrawals were already carried out by withdraw_replayed_constraints.
      if (constraint->created) replay_constraint_change(g, *constraint, &warnings);
    } else if (const auto* schema = std::get_if<wal::SchemaDefinitionChange>(&record.v)) {
      reinstate_schema(g, *schema, warnings);
    }
  }
}

// Changes nothing. It refuses vectors that do not fit or are not finite before
// apply_node_store_delta writes the first one, using the dimension each store will end up with.
void validate_node_store_deltas(const DirGraph& g, const DeclarationPlan& plan) {
  for (const NodeStoreDelta& d : plan.node_embeddings) {
    // A delta that removes its store has no dimension to fit.
    if (!d.present) continue;
    const std::uint64_t dimension = delta_store_dimension(g, d);
    // Every entry counts, whether or not its node is still there.
    for (const EmbeddingEntry& e : d.entries) {
      if (e.vector.size() != dimension)
        throw ReplayRefused(fmt::format(
            "Invalid embedding payload '{}.{}': declared dimension {} but found vector "
            "dimension {}",
            d.node_type, d.text_column, dimension, e.vector.size()));
      for (std::size_t i = 0; i < e.vector.size(); ++i) {
        // NaN and both infinities are refused, and the message gives the position counted from 0:
        // in [0.5, inf] it is coordinate 1.
        if (std::isfinite(e.vector[i])) continue;
        throw ReplayRefused(fmt::format(
            "Invalid embedding payload '{}.{}': vector coordinate {} must be finite (got {})",
            d.node_type, d.text_column, i, format_float32_shortest(e.vector[i])));
      }
    }
  }
}

// Series and stores are keyed by node index, which is looked up from the logged id here, so the
// nodes must already be in place.
void apply_embedding_declarations(DirGraph& g, const DeclarationPlan& plan) {
  for (const NodeTimeseriesEntry& e : plan.node_timeseries) {
    std::optional<std::uint32_t> node = g.lookup_by_id(e.key.node_type, e.key.id);
    // A series whose node is no longer there is skipped.
    if (node) g.node_timeseries.insert_or_assign(*node, e.series);
  }
  for (const NodeStoreDelta& d : plan.node_embeddings) apply_node_store_delta(g, d);
  // The indexes wait for all stores to be written. A text index gets its logged refresh limit when
  // it was built, and no value when the log last left it dropped.
  for (const WalRecord& record : plan.keyed) {
    if (const auto* index = std::get_if<wal::NodeVectorIndex>(&record.v))
      replay_node_vector_index(g, *index);
    else if (const auto* rel = std::get_if<wal::RelationshipVectorIndex>(&record.v))
      replay_relationship_vector_index(g, *rel);
    else if (const auto* text = std::get_if<wal::TextIndexDeclaration>(&record.v))
      restore_text_index(g, text->relationship, text->type_name, text->property,
                         text->built ? std::optional<std::uint64_t>(text->auto_refresh_limit)
                                     : std::nullopt);
  }
}

// Relationship ends count as touched, so a new relationship between two unchanged nodes still
// brings in both of their types.
std::set<std::string, std::less<>> replay_touched_types(const ReplayPlan& plan) {
  std::set<std::string, std::less<>> touched;
  for (const NodeEntry& n : plan.nodes) touched.insert(n.key.node_type);
  for (const EdgeEntry& e : plan.edges) {
    touched.insert(e.key.source_type);
    touched.insert(e.key.target_type);
  }
  return touched;
}

// Limits the constraint scan to what the plan could have affected: node types through the spec,
// relationship types through the second set. Violations elsewhere in the graph stay out of the
// snapshot.
cypher::ViolationSnapshot collect_replay_scope(const DirGraph& g, const ReplayPlan& plan) {
  const cypher::NameSet touched = replay_touched_types(plan);
  cypher::NameSet connection_types;
  for (const EdgeEntry& e : plan.edges) connection_types.insert(e.key.connection_type);
  return cypher::scan_constraint_snapshot(g, cypher::constraint_spec_of(g, &touched),
                                          &connection_types);
}

}  // namespace tovlex::wal_replay
