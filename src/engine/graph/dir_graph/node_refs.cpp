/*
 * Rewrites a value by walking it recursively and replacing the node references it meets with
 * titles, which are themselves walked in case they hold more references. The two rebind functions
 * near the end each build a short-lived walker over the graph's backend, and the walker dispatches
 * on a value's tag. An empty result at any level means "unchanged", which lets an enclosing
 * container keep its shared contents. The caller's cache outlives the walker and is keyed by node
 * index alone, so it must serve one graph, and only while the titles it holds stay current.
 */
#include "engine/graph/dir_graph/node_refs.h"

#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/stack.h"

namespace tovlex::noderefs {

namespace {

class Rebinder {
 public:
  Rebinder(const GraphBackend& backend, NodeValueCache& cache) : backend_(backend), cache_(cache) {}

  // Each container case recurses back into this function, so each goes through ensure_stack;
  // scalars end the recursion with no result.
  std::optional<Value> value(const Value& v) {
    switch (v.tag()) {
      case ValueTag::NodeRef: return ensure_stack([&] { return node_ref(v.as_node_ref()); });
      case ValueTag::Node: return ensure_stack([&] { return node(v.as_node()); });
      case ValueTag::Relationship: return ensure_stack([&] { return rel(v.as_rel()); });
      case ValueTag::Path: return ensure_stack([&] { return path(v.as_path()); });
      case ValueTag::List: return ensure_stack([&] { return list(v.as_list()); });
      case ValueTag::Map: {
        std::optional<Arc<PropMap>> fresh = ensure_stack([&] { return map(v.as_map()); });
        if (!fresh) return std::nullopt;
        return Value::map(std::move(*fresh));
      }
      default: return std::nullopt;
    }
  }

  std::optional<Arc<PropMap>> map(const Arc<PropMap>& props) {
    // Entries are rebound in order; the entry list is copied at the first replacement, so the
    // map other holders share stays as it is.
    std::optional<std::vector<PropEntry>> out;
    for (std::size_t i = 0; i < props->size(); ++i) {
      std::optional<Value> fresh = value((*props)[i].value);
      if (!fresh) continue;
      // The copy also carries the entries before i, which were found unchanged, so later
      // replacements can go in by position.
      if (!out) out.emplace(props->entries().begin(), props->entries().end());
      (*out)[i].value = std::move(*fresh);
    }
    if (!out) return std::nullopt;
    return PropMap::from_entries(std::move(*out));
  }

 private:
  // A NodeRef always has a replacement: the rebound title, or Null for a missing node or a cycle.
  Value node_ref(std::uint32_t index) {
    // This test comes before the cache lookup and ends cycles: if node 7's title is a list holding
    // a reference to 7, the inner reference yields Null and the title becomes [Null].
    if (resolving_.contains(index)) return Value::null();
    // Read before the index is inserted below, because afterwards the set is never empty. Suppose
    // title 1 is [ref 2] and title 2 is [ref 1]: reached from 1, node 2 gives [Null], but started
    // on its own it gives [[Null]], so the nested result must not be cached.
    const bool outermost = resolving_.empty();
    if (outermost) {
      if (auto hit = cache_.find(index); hit != cache_.end()) return hit->second;
    }
    // node_title covers both places a title lives: the node record, and, when the record holds
    // Null, the title column of the node type's store. A missing node reads as nothing.
    std::optional<Value> title = backend_.node_title(index);
    Value out = title ? std::move(*title) : Value::null();
    if (may_hold_refs(out.tag())) {
      resolving_.insert(index);
      std::optional<Value> fresh;
      try {
        fresh = value(out);
      } catch (...) {
        // Without this, a later reference to the node through the same walker would be taken for a
        // cycle and become Null.
        resolving_.erase(index);
        throw;
      }
      // The set holds only the current chain, so a second, sibling reference to the same node
      // resolves in full again.
      resolving_.erase(index);
      if (fresh) out = std::move(*fresh);
    }
    // Null for a missing node is cached as well.
    if (outermost) cache_.emplace(index, out);
    return out;
  }

  std::optional<Value> node(const NodeValue& n) {
    // Most nodes hold only scalars: look at the values before touching the map machinery.
    bool any = false;
    for (const PropEntry& e : *n.properties) {
      if (may_hold_refs(e.value.tag())) {
        any = true;
        break;
      }
    }
    if (!any) return std::nullopt;
    std::optional<Arc<PropMap>> fresh = map(n.properties);
    if (!fresh) return std::nullopt;
    NodeValue copy = n;
    copy.properties = std::move(*fresh);
    return Value::node(std::move(copy));
  }

  std::optional<Value> rel(const RelValue& r) {
    std::optional<Arc<PropMap>> fresh = map(r.properties);
    if (!fresh) return std::nullopt;
    RelValue copy = r;
    copy.properties = std::move(*fresh);
    return Value::relationship(std::move(copy));
  }

  std::optional<Value> path(const PathValue& p) {
    std::optional<std::vector<NodeValue>> nodes;
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
      std::optional<Arc<PropMap>> fresh = map(p.nodes[i].properties);
      if (!fresh) continue;
      if (!nodes) nodes.emplace(p.nodes);
      (*nodes)[i].properties = std::move(*fresh);
    }
    std::optional<std::vector<RelValue>> rels;
    for (std::size_t i = 0; i < p.rels.size(); ++i) {
      std::optional<Arc<PropMap>> fresh = map(p.rels[i].properties);
      if (!fresh) continue;
      if (!rels) rels.emplace(p.rels);
      (*rels)[i].properties = std::move(*fresh);
    }
    // Nodes and relationships are tracked apart: if only a relationship changed, the node list is
    // still copied as it was into the new path.
    if (!nodes && !rels) return std::nullopt;
    PathValue out;
    out.nodes = nodes ? std::move(*nodes) : p.nodes;
    out.rels = rels ? std::move(*rels) : p.rels;
    return Value::path(std::move(out));
  }

  std::optional<Value> list(const ValueList& items) {
    std::optional<ValueList> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<Value> fresh = value(items[i]);
      if (!fresh) continue;
      if (!out) out.emplace(items);
      (*out)[i] = std::move(*fresh);
    }
    if (!out) return std::nullopt;
    return Value::list(std::move(*out));
  }

  const GraphBackend& backend_;
  NodeValueCache& cache_;
  // The nodes whose titles are being rebound right now, outermost first.
  absl::flat_hash_set<std::uint32_t> resolving_;
};

}  // namespace

std::optional<Value> rebind_value(const DirGraph& graph, const Value& value,
                                  NodeValueCache& cache) {
  if (!may_hold_refs(value.tag())) return std::nullopt;
  Rebinder rebinder(graph.backend, cache);
  return rebinder.value(value);
}

std::optional<Arc<PropMap>> rebind_prop_map(const DirGraph& graph, const Arc<PropMap>& map,
                                            NodeValueCache& cache) {
  Rebinder rebinder(graph.backend, cache);
  return rebinder.map(map);
}

// Must list every tag that the walker's switch handles, since a tag left out here is skipped at
// the top level, in titles and in node properties.
bool may_hold_refs(ValueTag tag) noexcept {
  switch (tag) {
    case ValueTag::NodeRef:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: return true;
    default: return false;
  }
}

}  // namespace tovlex::noderefs
