// Materialising the declared ontology as managed labels, keeping them on nodes created later,
// and measuring how far they drifted from the declared closure.
//
// The declared closure of a label L is every node whose primary type is a class with L in its
// is_a ancestry. A node never carries its own primary type as a secondary label, so nodes of
// type L itself are no member of the closure.
//
// Writes keep a closed label closed: CREATE, MERGE and the bulk upsert give new nodes the
// managed supertypes of their type, a label set by hand on a node outside the closure opens the
// label for good, and REMOVE of a managed label is refused. What writes cannot keep in step is
// the closure itself: a new declaration may move types into or out of it, and nodes written
// under the ontology bypass carry none of its labels. ontology_diff reports that drift, and the
// closure probe checks for it before it relies on a closed label.
#include "engine/graph/dir_graph/ontology_apply.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// How many of `actual` are not in `expected_sorted`.
std::uint64_t count_outside(std::span<const std::uint32_t> actual,
                            std::span<const std::uint32_t> expected_sorted) {
  if (expected_sorted.size() == 1) {
    return static_cast<std::uint64_t>(
        std::count_if(actual.begin(), actual.end(),
                      [&](std::uint32_t n) { return n != expected_sorted.front(); }));
  }
  std::uint64_t outside = 0;
  for (std::uint32_t n : actual)
    if (!std::binary_search(expected_sorted.begin(), expected_sorted.end(), n)) ++outside;
  return outside;
}

// The nodes of every class whose ancestry reaches `label`, ascending.
std::vector<std::uint32_t> declared_closure_nodes(const DirGraph& graph, const std::string& label) {
  std::vector<std::uint32_t> expected;
  if (!graph.ontology) return expected;
  for (const auto& [name, decl] : graph.ontology->classes) {
    const std::vector<std::string> ancestors = ontology_ancestors(*graph.ontology, name);
    if (std::find(ancestors.begin(), ancestors.end(), label) == ancestors.end()) continue;
    if (std::optional<NodeList> nodes = graph.nodes_of_type(name)) nodes->append_to(expected);
  }
  std::sort(expected.begin(), expected.end());
  return expected;
}

std::span<const std::uint32_t> label_carriers(const DirGraph& graph, std::string_view label) {
  auto it = graph.secondary_labels.find(InternedKey::from_name(label));
  if (it == graph.secondary_labels.end()) return {};
  return it->second;
}

}  // namespace

void DirGraph::label_new_nodes_with_supertypes(std::string_view type, std::uint64_t count) {
  if (count == 0 || managed_labels.empty() || ontology_bypass) return;
  std::optional<NodeList> list = nodes_of_type(type);
  if (!list || list->empty()) return;
  std::vector<std::uint32_t> all = list->to_vec();
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, all.size()));
  const std::vector<std::uint32_t> fresh(all.end() - static_cast<std::ptrdiff_t>(take), all.end());
  label_new_nodes_with_supertypes(type, fresh);
}

void DirGraph::label_new_nodes_with_supertypes(std::string_view type,
                                               std::span<const std::uint32_t> fresh) {
  if (fresh.empty() || managed_labels.empty() || ontology_bypass) return;
  auto closure = supertype_closure.find(InternedKey::from_name(type));
  if (closure == supertype_closure.end() || closure->second.empty()) return;
  const std::vector<InternedKey> labels = closure->second;
  for (InternedKey label : labels) {
    // Only managed labels, nearest supertype first: a supertype nobody materialised is not the
    // ontology's to put on nodes, and CREATE gives its new nodes the same labels.
    const std::string* name = interner.find(label);
    if (name == nullptr || !managed_labels.contains(*name)) continue;
    add_labels(fresh, label);
  }
}

OntologyDriftRow DirGraph::managed_label_drift(const std::string& label) const {
  OntologyDriftRow row;
  row.label = label;
  auto managed = managed_labels.find(label);
  row.open = managed != managed_labels.end() && managed->second == ManagedLabelMode::Open;
  const std::span<const std::uint32_t> actual = label_carriers(*this, label);
  const std::vector<std::uint32_t> expected = declared_closure_nodes(*this, label);
  row.extra = expected.empty() ? actual.size() : count_outside(actual, expected);
  row.missing = actual.empty() ? expected.size() : count_outside(expected, actual);
  return row;
}

std::vector<OntologyDriftRow> DirGraph::ontology_drift() const {
  std::vector<OntologyDriftRow> rows;
  rows.reserve(managed_labels.size());
  for (const auto& [label, mode] : managed_labels) rows.push_back(managed_label_drift(label));
  return rows;
}

namespace ontology_apply {

std::variant<std::vector<MaterializedLabel>, std::string> materialize(DirGraph& graph,
                                                                      bool adopt) {
  if (!graph.ontology || !graph.ontology->declares_anything())
    return std::string("no ontology declared \u2014 call define_ontology first");
  graph.rebuild_ontology_closure();
  const OntologyStore& store = *graph.ontology;

  // Label name -> the nodes that should carry it.
  std::map<std::string, std::vector<std::uint32_t>> members;
  for (const auto& [name, decl] : store.classes) {
    const std::vector<std::string> ancestors = ontology_ancestors(store, name);
    if (ancestors.empty()) continue;
    std::optional<NodeList> nodes = graph.nodes_of_type(name);
    if (!nodes) continue;
    const std::vector<std::uint32_t> own = nodes->to_vec();
    for (const std::string& label : ancestors) {
      std::vector<std::uint32_t>& list = members[label];
      list.insert(list.end(), own.begin(), own.end());
    }
  }

  // Every state is settled before the first label is stamped.
  std::vector<ManagedLabelMode> states;
  states.reserve(members.size());
  for (const auto& [label, list] : members) {
    std::vector<std::uint32_t> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    const std::span<const std::uint32_t> carriers = label_carriers(graph, label);
    const std::uint64_t outside =
        sorted.empty() ? carriers.size() : count_outside(carriers, sorted);
    if (outside > 0 && !adopt) {
      return fmt::format(
          "label '{}' already has {} member(s) outside the declared closure \u2014 materialize "
          "with adopt=True to manage it Open (correct, but closure-reliant optimizations stay "
          "off), or REMOVE the manual labels first",
          label, outside);
    }
    if (outside > 0) {
      states.push_back(ManagedLabelMode::Open);
    } else {
      auto known = graph.managed_labels.find(label);
      states.push_back(known == graph.managed_labels.end() ? ManagedLabelMode::Closed
                                                           : known->second);
    }
  }

  std::vector<MaterializedLabel> rows;
  rows.reserve(members.size());
  std::size_t i = 0;
  for (auto& [label, list] : members) {
    const InternedKey key = graph.interner.intern(label);
    const auto [added, not_added] = graph.add_labels(list, key);
    list.clear();
    list.shrink_to_fit();
    graph.managed_labels[label] = states[i];
    rows.push_back(MaterializedLabel{label, added, states[i]});
    ++i;
  }
  graph.record_ontology_state();
  ++graph.change_counter;
  return rows;
}

}  // namespace ontology_apply

}  // namespace tovlex
