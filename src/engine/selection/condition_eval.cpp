#include "engine/selection/condition_eval.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/languages/cypher/executor/node_reads.h"

namespace tovlex {

namespace {

using NodeSet = absl::flat_hash_set<std::uint32_t>;
using Kind = FilterCondition::Kind;

bool is_type_selector(const DirGraph& graph, const ConditionMap& c) {
  return c.size() == 1 && c.front().property == "type" &&
         c.front().condition.kind == Kind::Equals && c.front().condition.operand.is_string() &&
         !type_property_stored(graph);
}

// An equality an index may answer: a null or NaN operand equals nothing, which the scan decides.
bool indexable_equals(const FilterCondition& c) {
  return c.kind == Kind::Equals && !c.operand.is_null() && !value_contains_nan(c.operand);
}

// The nodes of `nodes` that are in `found`, in the order of `nodes`; each node once per entry
// of `nodes`.
std::vector<std::uint32_t> intersect_in_order(const std::vector<std::uint32_t>& nodes,
                                              const std::vector<std::uint32_t>& found) {
  std::vector<std::uint32_t> out;
  std::uint32_t top = 0;
  for (std::uint32_t n : found) top = std::max(top, n);
  // Node indices are dense: a flag per index up to the largest found beats hashing, unless the
  // answer names indices far beyond the size of the lists.
  if (!found.empty() && top / 8 <= nodes.size() + found.size() + 4096) {
    std::vector<bool> member(static_cast<std::size_t>(top) + 1, false);
    for (std::uint32_t n : found) member[n] = true;
    for (std::uint32_t n : nodes)
      if (n <= top && member[n]) out.push_back(n);
    return out;
  }
  NodeSet set(found.begin(), found.end());
  for (std::uint32_t n : nodes)
    if (set.contains(n)) out.push_back(n);
  return out;
}

// The conditions on `keys` (`keep`), or those on any other property.
ConditionMap split_keys(const ConditionMap& c, std::span<const std::string> keys, bool keep) {
  ConditionMap out;
  for (const ConditionEntry& e : c) {
    const bool on_key = std::find(keys.begin(), keys.end(), e.property) != keys.end();
    if (on_key == keep) out.push_back(e);
  }
  return out;
}
ConditionMap without_keys(const ConditionMap& c, std::span<const std::string> keys) {
  return split_keys(c, keys, false);
}

// The types of the live nodes among `nodes`, in order of first appearance. The records of an
// in-memory graph are read in place; a run of nodes of one type asks for its type once.
std::vector<InternedKey> live_node_types(const DirGraph& graph, const std::vector<std::uint32_t>& nodes) {
  std::vector<InternedKey> out;
  const GraphBackend& inner = graph.backend.innermost();
  const NodeGraph* records =
      inner.as_memory() != nullptr || inner.as_mapped() != nullptr ? &inner.as_stable_digraph() : nullptr;
  std::optional<InternedKey> last;
  for (std::uint32_t n : nodes) {
    std::optional<InternedKey> t;
    if (records != nullptr) {
      if (const NodeData* r = records->node_weight(n)) t = r->node_type;
    } else {
      t = graph.backend.node_type_of(n);
    }
    if (!t || t == last) continue;
    last = t;
    if (std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
  }
  return out;
}

// The lower and upper bound a range condition stands for; none for other kinds.
std::optional<std::pair<RangeBound, RangeBound>> range_of(const FilterCondition& c) {
  switch (c.kind) {
    case Kind::GreaterThan: return std::pair{RangeBound::excluded(c.operand), RangeBound::unbounded()};
    case Kind::GreaterThanEquals:
      return std::pair{RangeBound::included(c.operand), RangeBound::unbounded()};
    case Kind::LessThan: return std::pair{RangeBound::unbounded(), RangeBound::excluded(c.operand)};
    case Kind::LessThanEquals:
      return std::pair{RangeBound::unbounded(), RangeBound::included(c.operand)};
    case Kind::Between: return std::pair{RangeBound::included(c.operand), RangeBound::included(c.high)};
    default: return std::nullopt;
  }
}

// The scan: every node read and tested, in input order.
std::vector<std::uint32_t> scan(const DirGraph& graph, std::vector<std::uint32_t> nodes,
                                const ConditionMap& conditions) {
  RegexCache cache;
  compile_condition_regexes(conditions, cache);
  ConditionScanner scanner(graph, conditions, cache);
  std::size_t kept = 0;
  for (std::uint32_t n : nodes) {
    if (scanner.matches(n)) nodes[kept++] = n;
  }
  nodes.resize(kept);
  return nodes;
}

// The nodes an index answered for `keys`, checked against the conditions on those keys (an
// index answer only proposes candidates: an entry left by a value the node no longer holds
// must not pass), then against the rest.
std::vector<std::uint32_t> finish_with(const DirGraph& graph, std::vector<std::uint32_t> survivors,
                                       const ConditionMap& conditions,
                                       std::span<const std::string> keys) {
  survivors = scan(graph, std::move(survivors), split_keys(conditions, keys, true));
  const ConditionMap rest = without_keys(conditions, keys);
  if (rest.empty()) return survivors;
  return evaluate_conditions(graph, std::move(survivors), rest);
}

bool graph_has_indexes(const DirGraph& graph) {
  return !graph.property_indices.empty() || !graph.composite_indices.empty() ||
         !graph.range_indices.empty();
}

}  // namespace

ConditionScanner::ConditionScanner(const DirGraph& graph, const ConditionMap& conditions,
                                   const RegexCache& cache)
    : graph_(graph), conditions_(conditions), cache_(cache) {}

ConditionScanner::TypeFields& ConditionScanner::fields_of(InternedKey type) {
  for (TypeFields& t : by_type_)
    if (t.type == type) return t;
  const std::string& type_name = graph_.interner.resolve(type);
  TypeFields entry{type, {}, nullptr, {}};
  entry.fields.reserve(conditions_.size());
  for (const ConditionEntry& e : conditions_) {
    const std::string_view name = graph_.resolve_property_alias(type_name, e.property);
    if (name == "id") {
      entry.fields.push_back({Field::Kind::Id, {}});
    } else if (name == "title") {
      entry.fields.push_back({Field::Kind::Title, {}});
    } else {
      Field field{Field::Kind::Property, InternedKey::from_name(name), std::nullopt};
      if (is_builtin_field(name) || graph_.spatial_configs.contains(type_name))
        field.alias = std::string(name);
      entry.fields.push_back(std::move(field));
    }
  }
  by_type_.push_back(std::move(entry));
  return by_type_.back();
}

bool ConditionScanner::matches(std::uint32_t node) {
  std::optional<NodeView> view = graph_.backend.node_view(node);
  if (!view) return false;
  if (conditions_.empty()) return true;
  TypeFields& type = fields_of(view->record->node_type);
  if (view->store != nullptr && view->store != type.store) {
    type.store = view->store;
    type.slots.clear();
    for (const Field& f : type.fields) type.slots.push_back(view->store->key_map->slot_of(f.key));
  }
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    const Field& f = type.fields[i];
    ValueRef value = f.kind == Field::Kind::Id      ? view->id_ref()
                     : f.kind == Field::Kind::Title ? view->title_ref()
                     : view->store != nullptr ? view->store->get_in_slot(view->row, type.slots[i], f.key)
                                              : view->property_ref(f.key);
    // A stored property of the name first, then what Cypher's n.name reads where none is.
    if (!value && f.alias) {
      Value read = cypher::node_builtin_property(*view, *f.alias, f.key, graph_);
      if (!read.is_null()) value = ValueRef::owned(std::move(read));
    }
    const FilterCondition& c = conditions_[i].condition;
    const bool holds = value ? condition_matches(*value, c, cache_) : condition_accepts_missing(c);
    if (!holds) return false;
  }
  return true;
}

bool node_matches_conditions(const DirGraph& graph, std::uint32_t node,
                             const ConditionMap& conditions, const RegexCache& cache) {
  return ConditionScanner(graph, conditions, cache).matches(node);
}

bool node_matches_any_set(const DirGraph& graph, std::span<const ConditionMap> sets,
                          const RegexCache& cache, std::uint32_t node) {
  if (!graph.backend.node_view(node)) return false;
  for (const ConditionMap& set : sets) {
    if (node_matches_conditions(graph, node, set, cache)) return true;
  }
  return false;
}

bool type_property_stored(const DirGraph& graph) {
  for (const auto& [type, properties] : *graph.node_type_metadata)
    if (properties.contains("type")) return true;
  return false;
}

std::vector<std::uint32_t> evaluate_conditions(const DirGraph& graph,
                                               std::vector<std::uint32_t> nodes,
                                               const ConditionMap& conditions) {
  // The type alone: the type index decides, nothing is read.
  if (is_type_selector(graph, conditions)) {
    std::optional<NodeList> list = graph.nodes_of_type(conditions.front().condition.operand.as_str());
    if (!list) return {};
    NodeSet members;
    members.reserve(list->size());
    list->for_each([&](std::uint32_t n) { members.insert(n); });
    std::size_t kept = 0;
    for (std::uint32_t n : nodes)
      if (members.contains(n)) nodes[kept++] = n;
    nodes.resize(kept);
    return nodes;
  }
  // Without any index there is nothing to choose: read the nodes.
  if (conditions.empty() || !graph_has_indexes(graph)) return scan(graph, std::move(nodes), conditions);

  // The types of the live nodes, in order of first appearance.
  const std::vector<InternedKey> type_keys = live_node_types(graph, nodes);
  if (type_keys.empty()) return {};
  std::vector<std::string> types;
  types.reserve(type_keys.size());
  for (InternedKey k : type_keys) types.push_back(graph.interner.resolve(k));

  std::vector<const ConditionEntry*> equals;
  for (const ConditionEntry& e : conditions)
    if (indexable_equals(e.condition)) equals.push_back(&e);

  // A composite equality index that covers exactly the equality keys of one type.
  if (equals.size() >= 2 && types.size() == 1) {
    std::vector<std::string> keys;
    for (const ConditionEntry* e : equals) keys.push_back(e->property);
    std::optional<CompositeIndexMatch> match = find_composite_index(graph, types.front(), keys);
    if (match && match->exact) {
      std::vector<Value> operands;
      for (const std::string& p : match->properties) {
        for (const ConditionEntry* e : equals)
          if (e->property == p) operands.push_back(e->condition.operand);
      }
      std::optional<std::vector<std::uint32_t>> found =
          graph.lookup_composite(types.front(), match->properties, operands);
      if (found) {
        return finish_with(graph, intersect_in_order(nodes, *found), conditions,
                           match->properties);
      }
    }
  }

  // One equality index per type. The answer is always intersected with the nodes asked about:
  // a count that matches the type's size does not prove the list is the type's nodes.
  for (const ConditionEntry* e : equals) {
    std::vector<std::uint32_t> found;
    bool answered = true;
    for (const std::string& t : types) {
      std::optional<std::vector<std::uint32_t>> part =
          graph.lookup_by_property(t, e->property, e->condition.operand);
      if (!part) {
        answered = false;
        break;
      }
      found.insert(found.end(), part->begin(), part->end());
    }
    if (!answered) continue;
    const std::string key[] = {e->property};
    return finish_with(graph, intersect_in_order(nodes, found), conditions, key);
  }

  // One range index per type.
  for (const ConditionEntry& e : conditions) {
    std::optional<std::pair<RangeBound, RangeBound>> bounds = range_of(e.condition);
    if (!bounds) continue;
    std::vector<std::uint32_t> found;
    bool answered = true;
    for (const std::string& t : types) {
      std::optional<std::vector<std::uint32_t>> part =
          graph.lookup_range_index(t, e.property, bounds->first, bounds->second);
      if (!part) {
        answered = false;
        break;
      }
      found.insert(found.end(), part->begin(), part->end());
    }
    if (!answered) continue;
    const std::string key[] = {e.property};
    return finish_with(graph, intersect_in_order(nodes, found), conditions, key);
  }

  return scan(graph, std::move(nodes), conditions);
}

std::vector<PropertyRow> node_property_rows(const DirGraph& graph,
                                            std::span<const std::uint32_t> nodes,
                                            std::span<const std::string> names) {
  std::vector<cypher::AliasedPropertyReader> readers;
  readers.reserve(names.size());
  for (const std::string& name : names) readers.emplace_back(graph, name);
  std::vector<PropertyRow> rows;
  rows.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    PropertyRow row{n, std::vector<std::optional<Value>>(names.size())};
    if (std::optional<NodeView> view = graph.backend.node_view(n)) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        Value v = readers[i].read(*view);
        if (!v.is_null()) row.values[i] = std::move(v);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<CompositeIndexMatch> find_composite_index(const DirGraph& graph,
                                                        std::string_view node_type,
                                                        std::span<const std::string> names) {
  std::vector<std::string> wanted(names.begin(), names.end());
  std::sort(wanted.begin(), wanted.end());
  std::vector<const std::vector<std::string>*> candidates;
  for (const auto& [key, layer] : graph.composite_indices) {
    if (key.first == node_type) candidates.push_back(&key.second);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::vector<std::string>* props : candidates) {
    std::vector<std::string> sorted = *props;
    std::sort(sorted.begin(), sorted.end());
    const bool exact = sorted == wanted;
    const bool covered = std::includes(wanted.begin(), wanted.end(), sorted.begin(), sorted.end());
    if (exact || covered) return CompositeIndexMatch{std::string(node_type), *props, exact};
  }
  return std::nullopt;
}

}  // namespace tovlex
