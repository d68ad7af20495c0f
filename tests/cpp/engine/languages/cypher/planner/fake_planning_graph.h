// A small in-memory stand-in for the graph object, answering what planning asks of a graph.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {

// The function-local static is one counter for the whole test program, even though this header is
// included in several test files. fetch_add returns the value before the increment, so the first
// graph gets 1000000 and the next 1000001, and graphs made on different threads still get
// different ids.
inline std::uint64_t next_fake_graph_id() {
  static std::atomic<std::uint64_t> next{1'000'000};
  return next.fetch_add(1);
}

// Tests fill the public fields directly and the overrides read them on each call, so a change
// shows at the next question. The fields are not checked against each other; a default one
// describes a graph without types, labels or connections.
class FakePlanningGraph : public PlanningGraphView {
 public:
  std::uint64_t id = next_fake_graph_id();
  // Members are initialised in declaration order, so this must stay below id. It copies the
  // starting value only: assigning id later leaves lineage as it was.
  std::uint64_t lineage = id;
  // Nothing here advances the version, not even with_type; a test that needs a changed graph sets
  // it itself.
  std::uint64_t version = 0;
  bool locked = false;
  // node type -> property names its nodes carry
  std::map<std::string, std::set<std::string>> catalogue;
  std::set<std::string> type_index;
  std::set<std::string> secondary_labels;
  std::map<std::string, DeclaredNodeSchema> schema;
  // Makes any_secondary_labels() true while secondary_labels is still empty, so the flag and the
  // list of names can differ.
  bool secondary_flag = false;
  std::set<std::string> parent_types;
  // (type, id text) -> node indexes
  std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> ids;
  std::map<std::string, ConnectionEndpointTypes> connections;
  // (type, property) -> declared value type code
  std::map<std::pair<std::string, std::string>, std::uint8_t> declared_types;

  // Keeps catalogue and type_index in step, which filling either one by hand does not. A second
  // call for the same type replaces its properties instead of adding to them.
  FakePlanningGraph& with_type(const std::string& type, std::set<std::string> props) {
    catalogue[type] = std::move(props);
    type_index.insert(type);
    return *this;
  }

  std::uint64_t graph_id() const noexcept override { return id; }
  std::uint64_t graph_version() const noexcept override { return version; }
  std::uint64_t lineage_id() const noexcept override { return lineage; }
  bool schema_locked() const noexcept override { return locked; }

  bool catalogue_empty() const override { return catalogue.empty(); }
  std::vector<std::string> catalogue_type_names() const override {
    std::vector<std::string> out;
    for (const auto& [t, p] : catalogue) out.push_back(t);
    return out;
  }
  // An unknown type gives nullopt, while a type added with no properties gives 0.
  std::optional<std::size_t> catalogue_property_count(std::string_view type) const override {
    auto it = catalogue.find(std::string(type));
    if (it == catalogue.end()) return std::nullopt;
    return it->second.size();
  }
  bool catalogue_has_property(std::string_view type, std::string_view key) const override {
    auto it = catalogue.find(std::string(type));
    return it != catalogue.end() && it->second.contains(std::string(key));
  }
  // Walking the ordered set backwards gives descending names: {a, b, c} comes out as c, b, a. An
  // unknown type gives the same empty list as one without properties.
  std::vector<std::string> catalogue_property_names(std::string_view type) const override {
    auto it = catalogue.find(std::string(type));
    if (it == catalogue.end()) return {};
    // Deliberately not sorted: the checks must sort.
    std::vector<std::string> out(it->second.rbegin(), it->second.rend());
    return out;
  }
  bool type_index_has(std::string_view type) const override {
    return type_index.contains(std::string(type));
  }
  std::vector<std::string> type_index_names() const override {
    return {type_index.begin(), type_index.end()};
  }
  std::size_t node_type_count() const override { return type_index.size(); }
  bool has_secondary_label(std::string_view label) const override {
    return secondary_labels.contains(std::string(label));
  }
  std::vector<std::string> secondary_label_names() const override {
    return {secondary_labels.begin(), secondary_labels.end()};
  }
  bool any_secondary_labels() const override { return secondary_flag || !secondary_labels.empty(); }
  bool type_has_subtypes(std::string_view type) const override {
    return parent_types.contains(std::string(type));
  }
  // The lookup compares the id's display text, so values that print alike find the same nodes.
  std::vector<std::uint32_t> nodes_with_id(std::string_view type, const Value& id) const override {
    auto it = ids.find({std::string(type), id.to_display_string()});
    return it == ids.end() ? std::vector<std::uint32_t>{} : it->second;
  }
  std::optional<ConnectionEndpointTypes> connection_endpoint_types(
      std::string_view connection_type) const override {
    auto it = connections.find(std::string(connection_type));
    if (it == connections.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> relationship_type_names() const override {
    std::vector<std::string> out;
    for (const auto& [t, ends] : connections) out.push_back(t);
    return out;
  }
  std::optional<std::uint8_t> declared_property_type(std::string_view type,
                                                     std::string_view property) const override {
    auto it = declared_types.find({std::string(type), std::string(property)});
    if (it == declared_types.end()) return std::nullopt;
    return it->second;
  }
  // A schema entry alone makes this true, yet declared_property_type() reads only declared_types
  // and still gives nullopt for that type.
  bool declares_property_types() const override {
    return !declared_types.empty() || !schema.empty();
  }
  std::optional<DeclaredNodeSchema> declared_node_schema(std::string_view type) const override {
    auto it = schema.find(std::string(type));
    if (it == schema.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tovlex::cypher::testing
