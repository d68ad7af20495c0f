/*
 * Applies changes to time series, parent types and per-type configs, and appends matching
 * write-ahead records to the recording wrapper around the storage. Embedding and vector-index
 * changes are only logged here; their stores are not altered. Records go through record_change,
 * which drops them unless the wrapper exists and is durable, so the setters work the same on a
 * graph that is not being logged. Records are kept in call order, and a setter that moves its
 * argument into the graph builds the record first. The DirGraph members at the end forward to the
 * free functions with the graph's own fields.
 */
#include "engine/graph/dir_graph/node_payloads.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// A wrapper alone is not enough, because it can be present without being durable. Callers test
// this first to avoid building a record that record_change would drop.
bool capturing(const GraphBackend& backend) {
  const RecordingGraph* w = backend.as_recording();
  return w != nullptr && w->durable;
}

// Null means either that no schema is defined or that the schema has no entry for this type. The
// pointer refers into the graph's schema and must not be kept across a change to it.
const NodeSchemaDefinition* node_schema(const DirGraph& g, std::string_view type) {
  if (!g.schema_definition || g.schema_definition->node_schemas.empty()) return nullptr;
  const auto& schemas = g.schema_definition->node_schemas;
  auto it = schemas.find(std::string(type));
  return it == schemas.end() ? nullptr : &it->second;
}

}  // namespace

// Takes the record by value and moves it into the log; without a durable wrapper it is simply
// destroyed, so callers need no check of their own for correctness.
void record_change(GraphBackend& backend, WalRecord record) {
  RecordingGraph* w = backend.recording_mut();
  if (w == nullptr || !w->durable) return;
  w->records.emplace_back(capture::Declaration{Boxed<WalRecord>(std::move(record))});
}

// The vectors are read from the store as it stands at the time of the call, so the record reflects
// whatever the store holds then for the listed nodes.
void record_node_embedding_change(DirGraph& g, std::string_view type, std::string_view column,
                                  std::uint8_t change, std::span<const std::uint32_t> nodes) {
  // Leaves before any vector is copied, which matters when the list of nodes is long.
  if (!capturing(g.backend)) return;
  wal::EmbeddingStoreChange out;
  out.node_type = std::string(type);
  out.text_column = std::string(column);
  out.change = static_cast<EmbeddingStoreChangeKind>(change);
  // The registry key carries a suffix that the record does not: column "summary" is looked up as
  // "summary_emb" but logged as "summary".
  auto it = g.node_embeddings.find(EmbeddingRegistryKey{out.node_type, out.text_column + "_emb"});
  // A change value of 2, or a store that is not registered, logs just the type, column and change,
  // with no entries and with the dimension, metric and model left at their defaults.
  if (change != 2 && it != g.node_embeddings.end()) {
    const EmbeddingStore& store = *it->second;
    out.dimension = store.dimension();
    out.metric = store.metric();
    out.model_id = store.model();
    out.entries.reserve(nodes.size());
    for (std::uint32_t node : nodes) {
      std::optional<std::span<const float>> v = store.get(node);
      // Nodes without a vector are skipped, so the record may hold fewer entries than `nodes`:
      // three nodes of which one has no vector give at most two entries.
      if (!v) continue;
      auto identity = node_type_name_and_id(g, node);
      if (!identity) continue;
      // The entry is keyed by the node's id value rather than its slot number. The vector is
      // copied because the span refers to memory owned by the store.
      EmbeddingEntry entry{std::move(identity->second), std::vector<float>(v->begin(), v->end()),
                           std::nullopt};
      auto hash = store.text_hashes().find(node);
      // Without a stored text hash, source_hash stays empty.
      if (hash != store.text_hashes().end()) entry.source_hash = hash->second;
      out.entries.push_back(std::move(entry));
    }
  }
  record_change(g.backend, WalRecord{std::move(out)});
}

// A dropped index logs no settings; a built one the settings it was built with.
static wal::VectorIndexSettings captured_index_settings(
    bool built, std::optional<std::string> metric, std::optional<std::uint64_t> m,
    std::optional<std::uint64_t> ef_construction, std::optional<std::uint64_t> ef_search,
    std::optional<std::uint64_t> auto_refresh_limit) {
  if (!built) return wal::VectorIndexSettings{};
  return wal::VectorIndexSettings{std::move(metric), m, ef_construction, ef_search,
                                  auto_refresh_limit, true};
}

void record_node_vector_index(DirGraph& g, std::string_view type, std::string_view column,
                              bool built, std::optional<std::string> metric,
                              std::optional<std::uint64_t> m,
                              std::optional<std::uint64_t> ef_construction,
                              std::optional<std::uint64_t> ef_search,
                              std::optional<std::uint64_t> auto_refresh_limit) {
  // Tested before the names and settings are copied into a record.
  if (!capturing(g.backend)) return;
  record_change(g.backend,
                WalRecord{wal::NodeVectorIndex{
                    std::string(type), std::string(column),
                    captured_index_settings(built, std::move(metric), m, ef_construction,
                                            ef_search, auto_refresh_limit)}});
}

void record_relationship_vector_index(DirGraph& g, std::string_view type, std::string_view column,
                                      bool built, std::optional<std::string> metric,
                                      std::optional<std::uint64_t> m,
                                      std::optional<std::uint64_t> ef_construction,
                                      std::optional<std::uint64_t> ef_search,
                                      std::optional<std::uint64_t> auto_refresh_limit) {
  if (!capturing(g.backend)) return;
  record_change(g.backend,
                WalRecord{wal::RelationshipVectorIndex{
                    std::string(type), std::string(column),
                    captured_index_settings(built, std::move(metric), m, ef_construction,
                                            ef_search, auto_refresh_limit)}});
}

std::optional<std::pair<std::string, Value>> node_type_name_and_id(const DirGraph& g,
                                                                   std::uint32_t node) {
  // The guard lives until the return value has been built, so the whole read of type and id
  // happens under the pin.
  PinGuard pin = g.backend.pin_reads();
  return g.backend.node_type_and_id(node, g.interner);
}

// ---- time series ----

std::optional<std::string> add_ts_channel(DirGraph& g, NodeTimeseriesMap& series,
                                          std::uint32_t node, std::string channel,
                                          std::vector<double> values) {
  // Returns an error text on failure and nullopt on success. Both checks come before the first
  // change, so a rejected call leaves the graph and its log as they were.
  auto it = series.find(node);
  if (it == series.end()) return std::string("Node has no time index. Call set_time_index() first.");
  const std::size_t keys = it->second.dates.size();
  // Values pair with dates by position, so the counts must match: 2 values against 3 dates are
  // refused.
  if (values.size() != keys)
    return fmt::format("Channel '{}' has {} values but time index has {} keys", channel,
                       values.size(), keys);

  // Registers a new channel name in the type's config. A type without a config is not given one,
  // and a name already listed causes no config record.
  if (auto identity = node_type_name_and_id(g, node)) {
    auto config = g.timeseries_configs.find(identity->first);
    if (config != g.timeseries_configs.end()) {
      const TextList& channels = config->second.channels;
      if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
        // Works on a copy because set_timeseries_config replaces the whole entry and logs it. Its
        // record therefore precedes the one for the series.
        TimeseriesConfig updated = config->second;
        updated.channels.push_back(channel);
        set_timeseries_config(g, identity->first, std::move(updated));
      }
    }
  }

  it = series.find(node);
  TOVLEX_CHECK(it != series.end(), "presence checked at entry");
  // The series is copied, extended and stored whole, so the record holds all of its channels and
  // not just the new one. A channel of the same name is overwritten.
  TimeSeries updated = it->second;
  updated.channels.insert_or_assign(std::move(channel), std::move(values));
  set_node_timeseries(g, series, node, std::move(updated));
  return std::nullopt;
}

void set_node_timeseries(DirGraph& g, NodeTimeseriesMap& series, std::uint32_t node,
                         TimeSeries value) {
  // The record takes its own copy of `value` and must be built before the move into the map below.
  if (capturing(g.backend)) {
    if (auto identity = node_type_name_and_id(g, node))
      record_change(g.backend,
                    wal::NodeTimeseries{std::move(identity->first), std::move(identity->second), value});
  }
  series.insert_or_assign(node, std::move(value));
}

// ---- type metadata ----

void set_parent_type(DirGraph& g, std::string_view child, std::optional<std::string> parent) {
  // Without a parent, the entry is erased. Mutable access to the map is taken only if there is
  // something to erase, but the change is logged either way, with an empty parent.
  if (parent) {
    g.parent_types_mut().insert_or_assign(std::string(child), *parent);
  } else if (g.parent_types->contains(std::string(child))) {
    g.parent_types_mut().erase(std::string(child));
  }
  record_change(g.backend, wal::ParentType{std::string(child), std::move(parent)});
}

void set_spatial_config(DirGraph& g, std::string_view type, SpatialConfig config) {
  // The JSON is made from `config` before the next line moves it away; swapping the two would log
  // a moved-from config.
  record_change(g.backend, wal::SpatialConfig{std::string(type), config.to_compact_json()});
  g.spatial_configs.insert_or_assign(std::string(type), std::move(config));
}

void set_timeseries_config(DirGraph& g, std::string_view type, TimeseriesConfig config) {
  // The check spares the JSON rendering when nothing is being logged.
  if (capturing(g.backend))
    record_change(g.backend, wal::TimeseriesConfig{std::string(type), config.to_compact_json()});
  g.timeseries_configs.insert_or_assign(std::string(type), std::move(config));
}

// ---- schema lookups ----

std::optional<std::string> schema_primary_key(const DirGraph& g, std::string_view type) {
  // Nullopt covers both a type without a schema entry and an entry that declares no primary key.
  const NodeSchemaDefinition* s = node_schema(g, type);
  return s ? s->primary_key : std::nullopt;
}

std::vector<TextList> schema_unique_properties(const DirGraph& g, std::string_view type) {
  const NodeSchemaDefinition* s = node_schema(g, type);
  if (!s || !s->unique) return {};
  return *s->unique;
}

std::vector<std::pair<std::string, std::vector<std::string>>> sorted_string_list_map(
    const TypeNameSets& names, bool has_pending_writes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // With writes pending, the lists are taken from `ordered` as they are; otherwise they are built
  // from the sets.
  if (has_pending_writes) {
    out = names.ordered;
  } else {
    out.reserve(names.sets.size());
    for (const auto& [type, set] : names.sets)
      out.emplace_back(type, std::vector<std::string>(set.begin(), set.end()));
  }
  // Sorts by type name only, in both cases; the names inside each list keep the order they came
  // in.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---- the graph object's members ----

std::optional<std::string> DirGraph::add_ts_channel(std::uint32_t node, std::string channel,
                                                    std::vector<double> values) {
  // The namespace qualifier is needed here and in the members below: an unqualified name would
  // find the member itself, which hides the free function.
  return tovlex::add_ts_channel(*this, node_timeseries, node, std::move(channel),
                                std::move(values));
}

void DirGraph::set_node_timeseries(std::uint32_t node, TimeSeries value) {
  tovlex::set_node_timeseries(*this, node_timeseries, node, std::move(value));
}

std::optional<std::pair<std::string, Value>> DirGraph::node_type_name_and_id(
    std::uint32_t node) const {
  return tovlex::node_type_name_and_id(*this, node);
}

void DirGraph::set_parent_type(std::string_view child, std::optional<std::string> parent) {
  tovlex::set_parent_type(*this, child, std::move(parent));
}

void DirGraph::set_spatial_config(std::string_view type, SpatialConfig config) {
  tovlex::set_spatial_config(*this, type, std::move(config));
}

void DirGraph::set_timeseries_config(std::string_view type, TimeseriesConfig config) {
  tovlex::set_timeseries_config(*this, type, std::move(config));
}

std::optional<std::string> DirGraph::schema_primary_key(std::string_view type) const {
  return tovlex::schema_primary_key(*this, type);
}

std::vector<TextList> DirGraph::schema_unique_properties(std::string_view type) const {
  return tovlex::schema_unique_properties(*this, type);
}

std::vector<std::pair<std::string, std::vector<std::string>>> DirGraph::sorted_string_list_map()
    const {
  return tovlex::sorted_string_list_map(unique_key_sets, has_pending_writes);
}

}  // namespace tovlex
