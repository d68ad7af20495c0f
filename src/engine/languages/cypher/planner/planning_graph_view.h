// What planning reads of a graph.
//
// The planner never changes a graph; it asks a few questions of it: the identity and version
// that key cached plans, the schema-lock flag, and, for the plan-time checks, which node types
// and property keys the graph knows. The graph object implements this interface; tests use
// small fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/datatypes/number_range.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// The node types recorded at the two ends of one relationship type.
struct ConnectionEndpointTypes {
  std::vector<std::string> source_types;  // sorted
  std::vector<std::string> target_types;  // sorted
};

// What a variable bound by a pattern of the statement holds: a node or one relationship.
enum class BoundEntity : std::uint8_t { Node, Relationship };

// The declared schema of one node type, as far as the checks read it.
struct DeclaredNodeSchema {
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  std::map<std::string, std::string> field_types;  // property name -> declared type text
  std::optional<std::string> primary_key;
  std::vector<std::vector<std::string>> unique;

  // The key occurs in the required or optional fields, the field types, the primary key or a
  // unique group.
  bool declares(std::string_view key) const;
};

class PlanningGraphView {
 public:
  virtual ~PlanningGraphView() = default;

  // ---- identity of cached plans ----
  // The process-unique identity of the graph object, drawn when it is created or loaded.
  virtual std::uint64_t graph_id() const noexcept = 0;
  // The mutation counter; every change of the graph raises it.
  virtual std::uint64_t graph_version() const noexcept = 0;
  // The identity of the graph's contents line. Copies of one graph keep graph_id and
  // graph_version, so two copies that each change once reach the same (id, version) with
  // different contents; a copy therefore draws a fresh lineage id from a process-wide counter
  // when it is made, and cached plans are keyed by it as well.
  virtual std::uint64_t lineage_id() const noexcept = 0;
  virtual bool schema_locked() const noexcept = 0;

  // ---- node property catalogue: node type -> property names its nodes carry ----
  virtual bool catalogue_empty() const = 0;
  virtual std::vector<std::string> catalogue_type_names() const = 0;
  // The number of property names recorded for the type; nothing when the type has no entry.
  virtual std::optional<std::size_t> catalogue_property_count(std::string_view type) const = 0;
  virtual bool catalogue_has_property(std::string_view type, std::string_view key) const = 0;
  virtual std::vector<std::string> catalogue_property_names(std::string_view type) const = 0;

  // ---- node-type index ----
  virtual bool type_index_has(std::string_view type) const = 0;
  virtual std::vector<std::string> type_index_names() const = 0;
  // The number of node types the graph lists.
  virtual std::size_t node_type_count() const = 0;

  // ---- secondary labels (looked up by the label's interned key) ----
  virtual bool has_secondary_label(std::string_view label) const = 0;
  virtual std::vector<std::string> secondary_label_names() const = 0;

  // True once any node of the graph has carried a secondary label.
  virtual bool any_secondary_labels() const = 0;
  // Whether some other node type names `type` as its parent (a MATCH on the type then also
  // matches their nodes).
  virtual bool type_has_subtypes(std::string_view type) const = 0;

  // ---- spatial declarations ----
  // What the type's spatial declaration names: a location (point) and a geometry. Nothing when
  // the type declares none.
  struct SpatialShape {
    bool location = false;
    bool geometry = false;
  };
  virtual std::optional<SpatialShape> spatial_shape(std::string_view /*type*/) const {
    return std::nullopt;
  }

  // ---- time series ----
  // The channels the type's time-series configuration names (what `ts_*(n.channel)` reads);
  // none when it has no time series.
  virtual std::vector<std::string> timeseries_channels(std::string_view /*type*/) const {
    return {};
  }

  // ---- ids and relationship types ----
  // Every node of `type` whose id equals `id`, in node order.
  virtual std::vector<std::uint32_t> nodes_with_id(std::string_view type, const Value& id) const = 0;
  // The endpoint node types recorded for a relationship type; none when nothing is recorded.
  virtual std::optional<ConnectionEndpointTypes> connection_endpoint_types(
      std::string_view connection_type) const = 0;

  // ---- statistics of the join-order estimates ----
  // They only read counts the graph keeps (or caches it fills once); the defaults answer as a
  // graph that knows nothing, which makes every estimate the worst case.
  // Whether the graph keeps its columns in memory-mapped spill files.
  virtual bool mapped_storage() const { return false; }
  // Every live node of the graph.
  virtual std::uint64_t total_node_count() const { return 0; }
  // The nodes the type index lists for a primary type; 0 for an unknown type.
  virtual std::uint64_t nodes_in_type(std::string_view) const { return 0; }
  // The nodes carrying the name as a secondary label; 0 when it is none.
  virtual std::uint64_t nodes_with_secondary_label(std::string_view) const { return 0; }
  // The nodes of `type` an equality index (id, title or property index) finds for the value;
  // none when no index answers.
  virtual std::optional<std::vector<std::uint32_t>> indexed_lookup(std::string_view /*type*/,
                                                                   std::string_view /*property*/,
                                                                   const Value&) const {
    return std::nullopt;
  }
  // The indexed property a (type, property) pair resolves to; none without a property index.
  virtual std::optional<std::string> indexed_property(std::string_view /*type*/,
                                                      std::string_view /*property*/) const {
    return std::nullopt;
  }
  // Distinct values of the property among the type's nodes (computed once and cached by the
  // graph); none when the graph keeps no count for it.
  virtual std::optional<std::uint64_t> distinct_values(std::string_view /*type*/,
                                                       std::string_view /*property*/) const {
    return std::nullopt;
  }
  // Relationships per relationship type, only when that cache is already filled.
  virtual std::optional<std::map<std::string, std::uint64_t, std::less<>>> cached_relationship_counts()
      const {
    return std::nullopt;
  }
  // (source type, relationship type, target type) -> relationships, only when that cache is
  // already filled.
  virtual std::optional<std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t>>
  cached_type_connectivity() const {
    return std::nullopt;
  }

  // ---- relationship types and declared property types ----
  // Every relationship type the graph records, in any order.
  virtual std::vector<std::string> relationship_type_names() const { return {}; }
  // Every property name some relationship of the type was given, sorted (one whose last holder
  // lost it may stay among them); none when the graph does not tell (no relationship of the type).
  virtual std::optional<std::vector<std::string>> relationship_property_names(
      std::string_view /*type*/) const {
    return std::nullopt;
  }
  // The value type a property type constraint requires of (node type, property): 0 BOOLEAN,
  // 1 STRING, 2 INTEGER, 3 FLOAT, 4 DATE, 5 LOCAL DATETIME, 6 DURATION, 7 POINT. Nothing when none.
  virtual std::optional<std::uint8_t> declared_property_type(std::string_view /*type*/,
                                                             std::string_view /*property*/) const {
    return std::nullopt;
  }
  // Whether the graph declares property types at all: a node property type constraint, or a
  // declared schema with at least one node type.
  virtual bool declares_property_types() const { return false; }

  // ---- values of stored properties ----
  // The range of the values `v.property` reads for a variable v holding a node (relationship)
  // of this graph: the property of every live node (relationship), Null where it is missing.
  // Nothing when a value may be no number, when the name may read something other than the
  // stored property (an id or title, a type name, a spatial key), and whenever the graph does
  // not tell; the default knows nothing.
  virtual std::optional<NumberRange> property_number_range(BoundEntity /*holder*/,
                                                           std::string_view /*property*/) const {
    return std::nullopt;
  }
  // Whether `v.property` may read a float for a variable v holding a node (relationship) of this
  // graph, alone or inside a list or a map: a value that may equal one of another form (0.0 and
  // -0.0, 1 and 1.0). True whenever the graph does not tell, and for the names that may read
  // something other than the stored property.
  virtual bool property_may_hold_floats(BoundEntity /*holder*/, std::string_view /*property*/) const {
    return true;
  }
  // Whether the ids of the primary type's nodes are whole numbers of one kind (Int64, or UniqueId):
  // `v.id` then never reads two forms of one number. False whenever the graph does not tell.
  virtual bool node_ids_are_integers(std::string_view /*type*/) const { return false; }
  // About how many nodes of the primary type have a whole-number id between `lower` and `upper`
  // (each end may be open: none), read from the id index without visiting nodes. Nothing when
  // the type's ids are not all integers of one kind, or the graph does not tell.
  struct IdBound {
    double value = 0;
    bool inclusive = true;
  };
  virtual std::optional<std::uint64_t> nodes_with_id_between(std::string_view /*type*/,
                                                             std::optional<IdBound> /*lower*/,
                                                             std::optional<IdBound> /*upper*/) const {
    return std::nullopt;
  }
  // About how many of the primary type's nodes a range, an IN list or a prefix test on the
  // property keeps, judged from a few of the type's nodes as the graph holds them now; nothing
  // for another condition or when the graph does not tell.
  virtual std::optional<std::uint64_t> nodes_kept_by(std::string_view /*type*/,
                                                     std::string_view /*property*/,
                                                     const PropertyMatcher& /*condition*/) const {
    return std::nullopt;
  }

  // About how many relationships of the type one node of the primary type has, the way
  // `direction` takes them from it (towards nodes of `far_type` where one is given), judged from
  // a few of the type's nodes as the graph holds them now; nothing when the graph does not tell.
  virtual std::optional<double> relationships_per_node(std::string_view /*type*/,
                                                       std::string_view /*connection_type*/,
                                                       Direction /*direction*/,
                                                       std::optional<std::string_view> /*far_type*/) const {
    return std::nullopt;
  }

  // ---- declared schema ----
  // The node schema of the type when the graph has a declared schema with an entry for it.
  virtual std::optional<DeclaredNodeSchema> declared_node_schema(std::string_view type) const = 0;
};

}  // namespace tovlex::cypher
