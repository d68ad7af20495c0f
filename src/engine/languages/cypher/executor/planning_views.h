// The graph object as planning and EXPLAIN see it.
//
// The planner and EXPLAIN read a graph through narrow interfaces so that they never depend on
// the record's layout. These adapters answer those interfaces from a DirGraph. Each borrows the
// graph it was made for and must not outlive it; a reader makes one over its snapshot, so the
// answers stay those of that snapshot while writers move on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex {

// Holds nothing but the reference, so making a view copies no graph data and one can be made for
// each planning. The short reads are answered inline; those that build a list, sample or check
// several sources are defined out of line.
class DirGraphPlanningView final : public cypher::PlanningGraphView {
 public:
  // The parameter would also bind to a temporary graph, and graph_ would then dangle as soon as
  // the declaration ends. Pass a graph that something else keeps alive.
  explicit DirGraphPlanningView(const DirGraph& graph) noexcept : graph_(graph) {}

  std::uint64_t graph_id() const noexcept override { return graph_.instance_id; }
  // Has to differ after a change that can alter a sampled answer: relationships_per_node reuses
  // its kept answers for as long as this value and the two ids stay the same.
  std::uint64_t graph_version() const noexcept override { return graph_.change_counter; }
  std::uint64_t lineage_id() const noexcept override { return graph_.lineage_id; }
  bool schema_locked() const noexcept override { return graph_.schema_locked; }

  // The catalogue is the per-type property metadata that node writes keep up to date.
  bool catalogue_empty() const override;
  std::vector<std::string> catalogue_type_names() const override;
  std::optional<std::size_t> catalogue_property_count(std::string_view type) const override;
  bool catalogue_has_property(std::string_view type, std::string_view key) const override;
  std::vector<std::string> catalogue_property_names(std::string_view type) const override;

  // These three methods read the graph's type index, not the catalogue above. Nothing here makes
  // the two agree on which types exist, so a caller should pick the source it means.
  bool type_index_has(std::string_view type) const override;
  std::vector<std::string> type_index_names() const override;
  std::size_t node_type_count() const override;

  bool has_secondary_label(std::string_view label) const override;
  std::vector<std::string> secondary_label_names() const override;
  // Reads the flag that nodes_with_secondary_label also tests first. has_secondary_label looks
  // into the label map instead, so code that sets labels has to keep flag and map in step.
  bool any_secondary_labels() const override { return graph_.has_labels; }
  bool type_has_subtypes(std::string_view type) const override;
  // Returns a list because an id is not assumed to name a single node of the type. These are the
  // matching nodes themselves, not an estimate.
  std::vector<std::uint32_t> nodes_with_id(std::string_view type, const Value& id) const override {
    return graph_.lookup_all_by_id(type, id);
  }
  std::optional<cypher::ConnectionEndpointTypes> connection_endpoint_types(
      std::string_view connection_type) const override;

  // Names come from the same connection metadata that connection_endpoint_types searches, so a
  // name listed here has an entry there. Without that metadata the list is empty.
  std::vector<std::string> relationship_type_names() const override;
  std::optional<std::vector<std::string>> relationship_property_names(
      std::string_view type) const override;
  std::optional<std::uint8_t> declared_property_type(std::string_view type,
                                                     std::string_view property) const override;
  bool declares_property_types() const override;

  std::optional<cypher::DeclaredNodeSchema> declared_node_schema(
      std::string_view type) const override;

  // Tells only which parts are declared, not what they are. A type with a location and no geometry
  // gives true and false; a type without a spatial configuration gives no shape at all.
  std::optional<SpatialShape> spatial_shape(std::string_view type) const override {
    auto it = graph_.spatial_configs.find(std::string(type));
    if (it == graph_.spatial_configs.end()) return std::nullopt;
    return SpatialShape{it->second.location.has_value(), it->second.geometry.has_value()};
  }
  // A type without a configuration and one configured with no channels both give an empty list.
  // The names are copied, so they do not depend on the configuration afterwards.
  std::vector<std::string> timeseries_channels(std::string_view type) const override {
    auto it = graph_.timeseries_configs.find(std::string(type));
    if (it == graph_.timeseries_configs.end()) return {};
    return {it->second.channels.begin(), it->second.channels.end()};
  }
  bool mapped_storage() const override;
  std::uint64_t total_node_count() const override { return graph_.node_total(); }
  std::uint64_t nodes_in_type(std::string_view type) const override {
    return graph_.type_node_count(type);
  }
  std::uint64_t nodes_with_secondary_label(std::string_view label) const override;
  // Test the optional before the list: having no list and having an empty list are different
  // answers, passed on as the graph gives them.
  std::optional<std::vector<std::uint32_t>> indexed_lookup(std::string_view type,
                                                           std::string_view property,
                                                           const Value& value) const override {
    return graph_.lookup_by_property(type, property, value);
  }
  std::optional<std::string> indexed_property(std::string_view type,
                                              std::string_view property) const override {
    return graph_.indexed_property_name(type, property);
  }
  std::optional<std::uint64_t> distinct_values(std::string_view type,
                                               std::string_view property) const override;
  std::optional<std::map<std::string, std::uint64_t, std::less<>>> cached_relationship_counts()
      const override;
  // Scanned once per graph state and kept in the graph's caches.
  std::optional<NumberRange> property_number_range(cypher::BoundEntity holder,
                                                   std::string_view property) const override;
  bool node_ids_are_integers(std::string_view type) const override;
  // A bound left out leaves that side open. With lower 10 inclusive and no upper, the question is
  // about ids from 10 upwards.
  std::optional<std::uint64_t> nodes_with_id_between(std::string_view type, std::optional<IdBound> lower,
                                                     std::optional<IdBound> upper) const override;
  bool property_may_hold_floats(cypher::BoundEntity holder, std::string_view property) const override;
  // Drawn from a sample, so it can help to compare plans but must not stand in for a query result.
  std::optional<std::uint64_t> nodes_kept_by(std::string_view type, std::string_view property,
                                             const cypher::PropertyMatcher& condition) const override;
  // Although const, this fills a store that outlives the view. Threads do not share it, so the
  // same question may be sampled once on each thread.
  std::optional<double> relationships_per_node(std::string_view type, std::string_view connection_type,
                                               cypher::Direction direction,
                                               std::optional<std::string_view> far_type) const override;
  // The key holds source type, connection type and target type, in that order; the reverse
  // direction is a different entry.
  std::optional<std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t>>
  cached_type_connectivity() const override;

 private:
  // Whether `v.property` reads the stored property rather than a built-in field, an id or title
  // alias or a spatial name.
  bool reads_stored_property(cypher::BoundEntity holder, std::string_view property) const;

  // A reference member cannot be bound again, so a view cannot be moved on to a newer snapshot.
  // Make a new view instead.
  const DirGraph& graph_;
};

// Mind the shared name: node_type_count here takes a type and gives the number of its nodes, while
// in the planning view it takes nothing and gives the number of types. The counterpart of that one
// is indexed_node_type_count.
class DirGraphExplainView final : public cypher::executor::ExplainGraphView {
 public:
  explicit DirGraphExplainView(const DirGraph& graph) noexcept : graph_(graph) {}

  std::uint64_t node_type_count(std::string_view type) const override;
  std::uint64_t node_total() const override;
  std::uint64_t indexed_node_type_count() const override;
  std::optional<std::vector<std::string>> closure_probe(
      std::string_view label, const std::vector<std::string>& properties) const override;

 private:
  const DirGraph& graph_;
};

}  // namespace tovlex
