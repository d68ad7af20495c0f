/*
 * Finds the relationships of one type that run from one node to another, and decides whether a key
 * property can tell them apart. Members come back as ascending edge ids; check_group_keys reads
 * each member's key through relationship_key_value and returns the first reason the keys fail, or
 * nothing when they are distinct. The remaining functions turn a group and that reason into the
 * text of a refused write. The graph is only read.
 */
#include "engine/algorithms/vector/relationship_groups.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"

namespace tovlex {

std::vector<std::uint32_t> parallel_group_members(const DirGraph& g, std::uint32_t source,
                                                  std::uint32_t target, InternedKey type) {
  // Both endpoint lists hold the whole group: walk them in lockstep and take the matches of the
  // list that ends first, so a hub endpoint costs no more than the other endpoint's degree.
  std::vector<std::uint32_t> from_source;
  std::vector<std::uint32_t> from_target;
  NeighborEdgeIter outgoing = g.backend.neighbor_edges(source, Direction::Outgoing, type);
  NeighborEdgeIter incoming = g.backend.neighbor_edges(target, Direction::Incoming, type);
  std::vector<std::uint32_t> out;
  while (true) {
    // With 3 outgoing relationships at the source and 100000 incoming at the target, the fourth
    // read here ends the loop after only 3 incoming ones.
    auto pe = outgoing.next();
    if (!pe) {
      out = std::move(from_source);
      break;
    }
    if (pe->first == target) from_source.push_back(pe->second);
    auto pi = incoming.next();
    if (!pi) {
      out = std::move(from_target);
      break;
    }
    if (pi->first == source) from_target.push_back(pi->second);
  }
  // The order of the iterators is not relied on: sorting gives ascending ids and puts repeats side
  // by side for unique to drop.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<Value> relationship_key_value(const DirGraph& g, std::uint32_t edge,
                                            const std::string& property) {
  const EdgeData* e = g.backend.edge_record(edge);
  if (e == nullptr) return std::nullopt;
  const Value* v = e->property(InternedKey::from_name(property));
  // A stored Null counts as no value, so check_group_keys rejects a member that carries one.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

std::string relationship_node_label(const DirGraph& g, std::uint32_t node) {
  auto identity = node_type_name_and_id(g, node);
  if (!identity) return "?";
  return fmt::format("{} id={}", identity->first, identity->second.to_display_string());
}

std::string describe_parallel_group(const DirGraph& g, const std::string& type,
                                    std::uint32_t source, std::uint32_t target,
                                    std::size_t members) {
  return fmt::format("{} '{}' relationships connect ({}) to ({})", members, type,
                     relationship_node_label(g, source), relationship_node_label(g, target));
}

std::optional<std::string> check_group_keys(const DirGraph& g,
                                            const std::vector<std::uint32_t>& group,
                                            const std::string& property) {
  std::vector<Value> seen;
  for (std::uint32_t member : group) {
    std::optional<Value> v = relationship_key_value(g, member, property);
    if (!v) return fmt::format("a member has no '{}' value", property);
    // Values 1, 2, 1 fail at the third member, which repeats 1. Members are compared with the
    // earlier ones, so the cost grows with the square of the group size.
    for (const Value& earlier : seen)
      if (earlier == *v)
        return fmt::format("'{}' repeats the value {} within the group", property,
                           v->to_display_string());
    seen.push_back(std::move(*v));
  }
  return std::nullopt;
}

std::string ambiguous_group_message(const std::string& address_label, const std::string& described,
                                    const std::string& reason, const std::string& type) {
  return fmt::format(
      "{} is ambiguous: {}, and {}. A parallel group is written only through a key property "
      "whose value is unique within the group: pass relationship_keys={{'{}': '<property>'}} and "
      "give each row its key",
      address_label, described, reason, type);
}

}  // namespace tovlex
