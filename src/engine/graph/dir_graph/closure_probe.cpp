// The closure probe of a managed ontology label.
//
// Materialising an ontology gives every node the supertypes of its type as labels. While such a
// label is closed, its nodes are exactly the nodes of its declared member types, so a MATCH on
// the label with equality conditions can ask each member type's index instead of filtering every
// labelled node. The probe answers which member types those are, and only when every one of them
// can answer every condition from an index; otherwise the label scan stays the safe path.
#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

std::optional<std::vector<std::string>> DirGraph::closure_probe_members(
    std::string_view label, std::span<const std::string> properties) const {
  if (properties.empty()) return std::nullopt;
  auto managed = managed_labels.find(std::string(label));
  if (managed == managed_labels.end() || managed->second != ManagedLabelMode::Closed) {
    return std::nullopt;
  }
  // Closed says no manual label reached a node outside the closure; it does not say the label
  // still covers the closure. A later declaration can move types into or out of it, and nodes
  // written while the ontology bypass was set carry none of its labels. The probe reads the
  // member types' indexes instead of the label, so it is right only while the two agree.
  const OntologyDriftRow drift = managed_label_drift(managed->first);
  if (drift.extra != 0 || drift.missing != 0) return std::nullopt;

  // Members: the declared types whose is_a chain reaches the label (in the ontology's name
  // order), then the label's own type; only types with nodes take part.
  std::vector<std::string> members;
  if (ontology) {
    for (const auto& [name, decl] : ontology->classes) {
      const std::vector<std::string> ancestors = ontology_ancestors(*ontology, name);
      // A cyclic is_a chain may lead back to the label itself, which is added once below.
      if (name != label && std::find(ancestors.begin(), ancestors.end(), label) != ancestors.end()) {
        members.push_back(name);
      }
    }
  }
  members.emplace_back(label);
  std::erase_if(members, [&](const std::string& t) { return type_node_count(t) == 0; });
  if (members.empty()) return std::nullopt;

  for (const std::string& member : members) {
    for (const std::string& property : properties) {
      const bool by_id = property == "id" || resolve_property_alias(member, property) == "id";
      if (!by_id && !indexed_property_name(member, property)) return std::nullopt;
    }
  }
  return members;
}

}  // namespace tovlex
