/*
 * Turns a name into graph nodes and copies what they hold into plain records. Fuzzy and exact
 * searches walk the candidate types with one shared scan. The source lookup and the context lookup
 * both go through resolve_entity_by_name first, which settles on a single node or hands back the
 * candidates, and then read that node. A name that matches nothing leaves the result at its
 * default outcome. The lookups hold a read pin for their whole body, and nodes without a view are
 * passed over rather than reported.
 */
#include "engine/introspection/code_entity_lookup.h"

#include <algorithm>
#include <set>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::explore {
namespace {

// The types to scan: the one the caller names, else the code entity types.
std::vector<std::string_view> code_lookup_types(std::optional<std::string_view> node_type) {
  // A type named by the caller is used as it stands, even when it is not among kCodeEntityTypes.
  // The views borrow the caller's text, so it must outlive the returned vector.
  if (node_type) return {*node_type};
  return {kCodeEntityTypes.begin(), kCodeEntityTypes.end()};
}

// Calls fn(node, view) for every live node of the candidate types, in scan order, until fn
// returns true.
template <class Fn>
void code_lookup_scan(const DirGraph& graph, std::optional<std::string_view> node_type, Fn&& fn) {
  for (std::string_view type : code_lookup_types(node_type)) {
    // A type the graph has no nodes for is skipped, not an error.
    std::optional<NodeList> nodes = graph.nodes_of_type(type);
    if (!nodes) continue;
    for (std::uint32_t node : nodes->to_vec()) {
      std::optional<NodeView> view = graph.backend.node_view(node);
      // Returning here ends the whole scan, not just the current type, so a callback that wants
      // all matches must return false.
      if (view && fn(node, *view)) return;
    }
  }
}

// A missing or non-string value never matches: an integer id 42 is not equal to the text "42".
bool code_lookup_string_equals(const ValueRef& v, std::string_view text) {
  return v.has_value() && v->is_string() && v->as_str() == text;
}

// The "name" property when it equals the query, else the title.
bool code_lookup_name_or_title_equals(const NodeView& view, std::string_view name) {
  if (code_lookup_string_equals(view.property_by_name("name"), name)) return true;
  return code_lookup_string_equals(view.title_ref(), name);
}

// The query must already have gone through to_lower_full, since only the stored value is folded
// here. Any kind other than StartsWith is treated as Contains, so Exact must be handled by the
// caller. An empty query matches every string value.
bool code_lookup_folded_match(const ValueRef& v, std::string_view lowered_query,
                              EntityMatchKind kind) {
  if (!v.has_value() || !v->is_string()) return false;
  const std::string lowered = to_lower_full(v->as_str());
  if (kind == EntityMatchKind::StartsWith) return lowered.starts_with(lowered_query);
  return lowered.find(lowered_query) != std::string::npos;
}

// Repeated nodes, such as the targets of parallel relationships, give one record, placed where the
// node first appeared.
std::vector<EntityRecord> code_lookup_records(const DirGraph& graph,
                                              const std::vector<std::uint32_t>& nodes) {
  std::vector<EntityRecord> out;
  absl::flat_hash_set<std::uint32_t> seen;
  for (std::uint32_t n : nodes) {
    if (!seen.insert(n).second) continue;
    if (std::optional<EntityRecord> r = entity_record(graph, n)) out.push_back(std::move(*r));
  }
  return out;
}

// Parallel relationships repeat a neighbour in the result; the caller's visited set drops the
// repeats. A self-loop is met from both directions, so the incoming pass leaves it out.
std::vector<std::uint32_t> code_lookup_neighbours(const DirGraph& graph, std::uint32_t node) {
  std::vector<std::uint32_t> out;
  EdgeCursor outgoing = graph.backend.edges_directed(node, Direction::Outgoing);
  while (std::optional<EdgeRef> e = outgoing.next()) out.push_back(e->target);
  EdgeCursor incoming = graph.backend.edges_directed(node, Direction::Incoming);
  while (std::optional<EdgeRef> e = incoming.next())
    if (e->source != node) out.push_back(e->source);
  return out;
}

// Every node within `hops` steps of `start` in either direction, `start` itself left out.
std::set<std::uint32_t> code_lookup_reachable(const DirGraph& graph, std::uint32_t start,
                                              std::uint32_t hops) {
  // A breadth-first walk. The start is marked visited at once so that a cycle cannot queue it
  // again, and is taken out at the end. For a -> b -> c and 2 hops the levels are {a}, {b}, {c},
  // and the result is {b, c}.
  std::set<std::uint32_t> visited{start};
  std::vector<std::uint32_t> level{start};
  // An empty level ends the walk early, so a very large hop count costs no more than the connected
  // part of the graph.
  for (std::uint32_t step = 0; step < hops && !level.empty(); ++step) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t n : level)
      for (std::uint32_t peer : code_lookup_neighbours(graph, n))
        if (visited.insert(peer).second) next.push_back(peer);
    level = std::move(next);
  }
  visited.erase(start);
  return visited;
}

}  // namespace

// The match is case-sensitive; unknown text gives none and leaves the choice of a default or an
// error to the caller.
std::optional<EntityMatchKind> entity_match_kind_from_text(std::string_view text) noexcept {
  if (text == "exact") return EntityMatchKind::Exact;
  if (text == "contains") return EntityMatchKind::Contains;
  if (text == "starts_with") return EntityMatchKind::StartsWith;
  return std::nullopt;
}

std::optional<EntityRecord> entity_record(const DirGraph& graph, std::uint32_t node) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return std::nullopt;
  // The fields are moved out of this owned copy, so the record does not depend on the view
  // afterwards.
  OwnedNode owned = view->to_owned_node(graph.interner);
  EntityRecord r;
  r.node_type = std::move(owned.node_type);
  r.id = std::move(owned.id);
  r.title = std::move(owned.title);
  for (auto& [name, value] : owned.properties) r.properties.emplace(name, std::move(value));
  return r;
}

EntityGroups resolve_entity_groups(const DirGraph& graph, EntityIndexGroups groups) {
  EntityGroups out;
  PinGuard pin = graph.backend.pin_reads();
  for (auto& [name, nodes] : groups) {
    std::vector<OwnedNode> resolved;
    // Repeats are dropped within one group only; a node listed in two groups appears in both.
    absl::flat_hash_set<std::uint32_t> seen;
    for (std::uint32_t n : nodes) {
      if (!seen.insert(n).second) continue;
      if (std::optional<NodeView> view = graph.backend.node_view(n))
        resolved.push_back(view->to_owned_node(graph.interner));
    }
    // A group whose nodes are all gone stays in the result with an empty list.
    out.insert_or_assign(name, std::move(resolved));
  }
  return out;
}

std::vector<EntityRecord> find_entities(const DirGraph& graph, std::string_view name,
                                        std::optional<std::string_view> node_type,
                                        EntityMatchKind kind) {
  const PinGuard pin = graph.backend.pin_reads();
  std::vector<std::uint32_t> hits;
  const std::string lowered = kind == EntityMatchKind::Exact ? std::string() : to_lower_full(name);
  // The callback always returns false, so the scan runs to its end and the hits keep scan order.
  code_lookup_scan(graph, node_type, [&](std::uint32_t node, const NodeView& view) {
    bool match;
    if (kind == EntityMatchKind::Exact) {
      match = code_lookup_name_or_title_equals(view, name);
    } else {
      match = code_lookup_folded_match(view.property_by_name("name"), lowered, kind) ||
              code_lookup_folded_match(view.title_ref(), lowered, kind);
    }
    if (match) hits.push_back(node);
    return false;
  });
  std::vector<EntityRecord> out;
  for (std::uint32_t n : hits)
    if (std::optional<EntityRecord> r = entity_record(graph, n)) out.push_back(std::move(*r));
  return out;
}

// Tries three matches in order and stops at the first that yields something: the exact id, then an
// id suffix for qualified names, then the name or title. One hit becomes `unique`, several become
// `candidates`, and none leaves both empty.
EntityResolution resolve_entity_by_name(const DirGraph& graph, std::string_view name,
                                        std::optional<std::string_view> node_type) {
  const PinGuard pin = graph.backend.pin_reads();
  EntityResolution out;
  std::optional<std::uint32_t> exact;
  code_lookup_scan(graph, node_type, [&](std::uint32_t node, const NodeView& view) {
    // The first node with this exact id wins outright, even when others share its name.
    if (code_lookup_string_equals(view.id_ref(), name)) exact = node;
    return exact.has_value();
  });
  if (exact) {
    out.unique = exact;
    return out;
  }
  auto collect = [&](auto&& test) {
    std::vector<std::uint32_t> nodes;
    code_lookup_scan(graph, node_type, [&](std::uint32_t node, const NodeView& view) {
      if (test(view)) nodes.push_back(node);
      return false;
    });
    return nodes;
  };
  std::vector<std::uint32_t> nodes;
  if (name.find("::") != std::string_view::npos) {
    // The leading "::" keeps the match on a whole path segment: "Foo::bar" finds "app::Foo::bar"
    // but not "app::MyFoo::bar".
    const std::string suffix = "::" + std::string(name);
    nodes = collect([&](const NodeView& view) {
      const ValueRef id = view.id_ref();
      return id.has_value() && id->is_string() && id->as_str().ends_with(suffix);
    });
  }
  // Also reached by a qualified name whose suffix matched no id.
  if (nodes.empty())
    nodes = collect([&](const NodeView& view) { return code_lookup_name_or_title_equals(view, name); });
  if (nodes.size() == 1) {
    out.unique = nodes.front();
    return out;
  }
  for (std::uint32_t n : nodes)
    if (std::optional<EntityRecord> r = entity_record(graph, n))
      out.candidates.push_back({n, std::move(*r)});
  return out;
}

SourceLookup find_code_entity(const DirGraph& graph, std::string_view name,
                              std::optional<std::string_view> node_type) {
  // resolve_entity_by_name takes its own pin while this one is held, so pins on one graph must be
  // able to nest.
  const PinGuard pin = graph.backend.pin_reads();
  EntityResolution resolved = resolve_entity_by_name(graph, name, node_type);
  SourceLookup out;
  if (!resolved.unique) {
    if (resolved.candidates.empty()) return out;
    // Candidates are given as their ids in display form, while entity_context returns whole
    // records.
    out.outcome = LookupOutcome::Ambiguous;
    for (const EntityMatch& m : resolved.candidates)
      out.candidates.push_back(m.record.id.to_display_string());
    return out;
  }
  std::optional<NodeView> view = graph.backend.node_view(*resolved.unique);
  if (!view) return out;
  SourceLocation loc;
  if (std::optional<InternedKey> type = graph.backend.node_type_of(*resolved.unique))
    loc.node_type = graph.interner.resolve(*type);
  loc.title = view->title().to_display_string();
  loc.qualified_name = view->id().to_display_string();
  if (ValueRef v = view->property_by_name("file_path")) loc.file_path = v->to_display_string();
  // Line numbers are taken only from integer values; anything else leaves the field at its
  // default, whereas the path and signature are rendered from any type.
  if (ValueRef v = view->property_by_name("line_number"); v && v->is_int64())
    loc.line_number = v->as_int64();
  if (ValueRef v = view->property_by_name("end_line"); v && v->is_int64())
    loc.end_line = v->as_int64();
  if (ValueRef v = view->property_by_name("signature")) loc.signature = v->to_display_string();
  out.outcome = LookupOutcome::Found;
  out.location = std::move(loc);
  return out;
}

ContextLookup entity_context(const DirGraph& graph, std::string_view name,
                             std::optional<std::string_view> node_type, std::uint32_t hops) {
  const PinGuard pin = graph.backend.pin_reads();
  EntityResolution resolved = resolve_entity_by_name(graph, name, node_type);
  ContextLookup out;
  if (!resolved.unique) {
    if (resolved.candidates.empty()) return out;
    out.outcome = LookupOutcome::Ambiguous;
    for (EntityMatch& m : resolved.candidates) out.candidates.push_back(std::move(m.record));
    return out;
  }
  const std::uint32_t entity = *resolved.unique;
  std::optional<EntityRecord> record = entity_record(graph, entity);
  if (!record) return out;

  // Below 2 hops the direct relationships are the whole answer, so no walk is made and `reachable`
  // stays empty.
  const bool walk = hops >= 2;
  const std::set<std::uint32_t> reachable =
      walk ? code_lookup_reachable(graph, entity, hops) : std::set<std::uint32_t>{};
  std::map<std::string, std::vector<std::uint32_t>> outgoing;
  std::map<std::string, std::vector<std::uint32_t>> incoming;
  EdgeCursor out_edges = graph.backend.edges_directed(entity, Direction::Outgoing);
  while (std::optional<EdgeRef> e = out_edges.next()) {
    // The walk has already reached all direct neighbours, so this passes over just a self-loop,
    // whose target was erased from the set.
    if (walk && !reachable.contains(e->target)) continue;
    outgoing[graph.interner.resolve(e->connection_type)].push_back(e->target);
  }
  EdgeCursor in_edges = graph.backend.edges_directed(entity, Direction::Incoming);
  while (std::optional<EdgeRef> e = in_edges.next()) {
    if (walk && !reachable.contains(e->source)) continue;
    incoming[graph.interner.resolve(e->connection_type)].push_back(e->source);
  }
  // Relationships among the neighbourhood: what the entity's surroundings point at.
  for (std::uint32_t x : reachable) {
    EdgeCursor edges = graph.backend.edges_directed(x, Direction::Outgoing);
    while (std::optional<EdgeRef> e = edges.next()) {
      // Relationships back to the entity are already in `incoming`. The rest join the entity's own
      // outgoing groups by type: with a -> b -> c of one type and 2 hops, the context of a lists b
      // and c together.
      if (e->target == entity || !reachable.contains(e->target)) continue;
      outgoing[graph.interner.resolve(e->connection_type)].push_back(e->target);
    }
  }

  EntityContext ctx;
  // Must run before the record is moved into the context below; a path that is not a string is not
  // used.
  if (auto it = record->properties.find("file_path");
      it != record->properties.end() && it->second.is_string())
    ctx.defined_in = std::string(it->second.as_str());
  ctx.node = std::move(*record);
  // Node lists become records here, which also removes nodes collected twice, by a direct
  // relationship and again from the neighbourhood.
  for (const auto& [type, nodes] : outgoing) ctx.outgoing[type] = code_lookup_records(graph, nodes);
  for (const auto& [type, nodes] : incoming) ctx.incoming[type] = code_lookup_records(graph, nodes);
  out.outcome = LookupOutcome::Found;
  out.context = std::move(ctx);
  return out;
}

}  // namespace tovlex::explore
