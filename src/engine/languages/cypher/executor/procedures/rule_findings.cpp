// The relationship rules and the data-hygiene rules.
#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/id_key_form.h"
#include "engine/datatypes/value_debug.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/procedures/rule_support.h"

namespace tovlex::cypher::rules {
namespace {

// Formats names for the direction messages, such as ["Bank", "Company"]. A std::set iterates in
// sorted order, so the same set gives the same text each time.
std::string quoted_name_list(const std::set<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Refuses a missing-edge rule whose node type sits on the wrong side of the connection type,
// as far as the graph has recorded its endpoint types.
void check_edge_direction(const DirGraph& g, std::string_view type, const std::string& edge,
                          EndpointSide side, std::string_view proc) {
  // With no recorded endpoint types for the graph or for this connection type, there is nothing to
  // contradict the call, and it is let through.
  if (!g.connection_type_metadata) return;
  auto it = g.connection_type_metadata->find(edge);
  if (it == g.connection_type_metadata->end()) return;
  const std::set<std::string>& sources = it->second.source_types;
  const std::set<std::string>& targets = it->second.target_types;
  const std::string t(type);
  // Being recorded on the requested side is enough, even if the type also appears on the other
  // side, as with Person KNOWS Person.
  if (side == EndpointSide::Source && sources.contains(t)) return;
  if (side == EndpointSide::Target && targets.contains(t)) return;
  // If either side has no recorded types, the picture is incomplete and no refusal is made.
  if (sources.empty() || targets.empty()) return;
  const std::string src = quoted_name_list(sources);
  const std::string dst = quoted_name_list(targets);
  // Take an edge recorded as ["Person"] → ["Company"]. Asking for Company as the source finds it
  // among the targets and points to missing_inbound_edge; asking for Pet finds it on neither side
  // and lists the valid source types.
  if (side == EndpointSide::Source) {
    if (targets.contains(t)) {
      rule_fail(fmt::format(
          "DirectionMismatch in CALL {}: '{}' flows {} \u2192 {} \u2014 '{}' is on the target side. "
          "Use missing_inbound_edge with the same parameters instead.",
          proc, edge, src, dst, type));
    }
    rule_fail(fmt::format(
        "DirectionMismatch in CALL {}: '{}' flows {} \u2192 {} \u2014 '{}' isn't a source type for "
        "this edge. Set type to one of {}, or pick a different edge.",
        proc, edge, src, dst, type, src));
  }
  if (sources.contains(t)) {
    rule_fail(fmt::format(
        "DirectionMismatch in CALL {}: '{}' flows {} \u2192 {} \u2014 '{}' is on the source side. "
        "Use missing_required_edge with the same parameters instead.",
        proc, edge, src, dst, type));
  }
  rule_fail(fmt::format(
      "DirectionMismatch in CALL {}: '{}' flows {} \u2192 {} \u2014 '{}' isn't a target type for "
      "this edge. Set type to one of {}, or pick a different edge.",
      proc, edge, src, dst, type, dst));
}

// Scans the outgoing edges of `from` until one of the given type ends at `to`, so the cost grows
// with that node's out-degree. Callers testing an edge a → b pass (b, a). The key may differ from
// that edge's type, and passing the same node twice looks for a self-loop.
bool has_reverse_edge(const DirGraph& g, std::uint32_t from, std::uint32_t to, InternedKey key) {
  EdgeCursor c = g.backend.edges_directed(from, tovlex::Direction::Outgoing);
  while (std::optional<EdgeRef> e = c.next()) {
    if (e->connection_type == key && e->target == to) return true;
  }
  return false;
}

// Shared body of missing_required_edge and missing_inbound_edge: a node of the type is reported
// when it has no edge of the given type in the direction that `side` implies. The type of the node
// at the other end isn't looked at.
RuleRows missing_edge_rule(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll,
                           EndpointSide side, std::string_view proc) {
  const std::string type = required_string_param(p, "type", proc);
  const std::string edge = required_string_param(p, "edge", proc);
  const std::string node_col = yield_column_name(y, "node", proc);
  // Runs before the scan, since a type on the wrong side would otherwise have nearly all its nodes
  // reported as findings.
  check_edge_direction(g, type, edge, side, proc);
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  const InternedKey key = InternedKey::from_name(edge);
  // A source needs an outgoing edge, a target an incoming one.
  const tovlex::Direction dir = side == EndpointSide::Source ? tovlex::Direction::Outgoing : tovlex::Direction::Incoming;
  RuleRows out;
  for (std::uint32_t n : nodes) {
    poll.tick();
    if (!ontology_edge_check(g, n, dir, key)) out.push_back(rule_row_push(node_col, n));
  }
  return out;
}

// Shared body of the domain and range rules. `side` selects the endpoint to test, the parameter
// that names the expected type, and the rule name used in messages. Both endpoints are bound in
// the row whichever one broke the rule.
RuleRows endpoint_type_rule(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll,
                            EndpointSide side) {
  const bool domain = side == EndpointSide::Source;
  const std::string_view proc = domain ? "type_domain_violation" : "type_range_violation";
  const std::string edge = required_string_param(p, "edge", proc);
  const std::string expected =
      required_string_param(p, domain ? "expected_source" : "expected_target", proc);
  const std::string source_col = yield_column_name(y, "source", proc);
  const std::string target_col = yield_column_name(y, "target", proc);
  RuleRows out;
  for (const auto& [s, t] : edges_with_endpoint_type_outside(g, edge, {expected}, side, poll)) {
    ResultRow row;
    row.bind_node(source_col, s);
    row.bind_node(target_col, t);
    out.push_back(std::move(row));
  }
  return out;
}

// A min or max bound of cardinality_violation: absent, or a number read as an integer (a
// negative one as 0). Any other kind is refused rather than read as "no bound".
std::optional<std::int64_t> cardinality_bound(RuleArgs p, std::string_view key) {
  auto it = p.find(std::string(key));
  if (it == p.end()) return std::nullopt;
  // Refusing other kinds keeps a mistyped bound, such as the text '3', from silently switching the
  // check off. An explicit null is neither kind of number, so it is refused too.
  if (!it->second.is_int64() && !it->second.is_float64()) {
    rule_fail(fmt::format("CALL cardinality_violation: parameter '{}' must be an integer, got {}",
                          key, value_debug_text(it->second)));
  }
  // A max of -1 becomes 0, so each node with at least one such edge is over the limit.
  return std::max<std::int64_t>(0, integer_param_or(p, key, 0));
}

// The key of duplicate_title / duplicate_id: the value in its id key form (Null: none).
using DuplicateCounts = absl::flat_hash_map<Value, std::uint32_t, ValueHashSip>;

// Takes two passes, because the first holder of a value can't be known as a duplicate until the
// rest have been counted. For ids 1, 2, 1 the counts are 2 for 1 and 1 for 2, and the rows name
// the first and third nodes, in node order.
RuleRows duplicate_rule(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll,
                        std::string_view proc, bool by_title) {
  const std::string type = required_string_param(p, "type", proc);
  const std::string node_col = yield_column_name(y, "node", proc);
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  // Runs parallel to nodes. An entry stays empty for a node that couldn't be read or whose key is
  // null, and the second pass skips it.
  std::vector<std::optional<Value>> keys(nodes.size());
  DuplicateCounts counts;
  counts.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    poll.tick();
    std::optional<NodeView> v = g.backend.node_view(nodes[i]);
    if (!v) continue;
    // Counted in the one form of each value, so that ids a lookup finds together (a frame's
    // integer 105 and a Cypher 105) count as one.
    Value key = id_key_form(by_title ? v->title() : v->id());
    // Nodes without a value aren't duplicates of each other, so null keys are never counted.
    if (key.is_null()) continue;
    // Counted before the key is moved into keys on the next line; the other way round, a
    // moved-from value would be counted.
    ++counts[key];
    keys[i] = std::move(key);
  }
  RuleRows out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A stored key was counted in the first pass, so this lookup always finds an entry and adds
    // none.
    if (keys[i] && counts[*keys[i]] >= 2) out.push_back(rule_row_push(node_col, nodes[i]));
  }
  return out;
}

}  // namespace

// Stops at the first matching edge. Without a key, an edge of any type counts.
bool ontology_edge_check(const DirGraph& g, std::uint32_t node, tovlex::Direction direction,
                         std::optional<InternedKey> key) {
  EdgeCursor c = g.backend.edges_directed(node, direction);
  while (std::optional<EdgeRef> e = c.next()) {
    if (!key || e->connection_type == *key) return true;
  }
  return false;
}

// Walks all edges of the graph, as no starting node is given, and returns one (source, target)
// pair per offending edge. Parallel edges therefore give repeated pairs. With an empty `allowed`,
// each edge of the connection type whose tested endpoint has a known type is returned.
std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_with_endpoint_type_outside(
    const DirGraph& g, std::string_view connection_type, const std::vector<std::string>& allowed,
    EndpointSide side, RulePoll& poll) {
  const InternedKey key = InternedKey::from_name(connection_type);
  absl::flat_hash_set<InternedKey, InternedKeyHash> allowed_keys;
  // Names are interned once up front, so each edge is tested by key and not by comparing strings.
  for (const std::string& name : allowed) allowed_keys.insert(InternedKey::from_name(name));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  AllEdgesIter it = g.backend.all_edges();
  while (auto e = it.next()) {
    poll.tick();
    const auto& [s, t, k] = *e;
    if (k != key) continue;
    std::optional<InternedKey> type = g.backend.node_type_of(side == EndpointSide::Source ? s : t);
    // An endpoint whose type can't be read is skipped and not reported as a violation.
    if (!type) continue;
    if (!allowed_keys.contains(*type)) out.emplace_back(s, t);
  }
  return out;
}

// Finds pairs of nodes of one type joined by the same edge type in both directions. Each outgoing
// edge a → b leads to a search for b → a.
RuleRows rule_cycle_2step(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string type = required_string_param(p, "type", "cycle_2step");
  const std::string edge = required_string_param(p, "edge", "cycle_2step");
  const std::string a_col = yield_column_name(y, "node_a", "cycle_2step");
  const std::string b_col = yield_column_name(y, "node_b", "cycle_2step");
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  // A set beside the list: the list fixes the order of the rows, while the set makes the
  // membership test on the far node cheap.
  const absl::flat_hash_set<std::uint32_t> members(nodes.begin(), nodes.end());
  const InternedKey key = InternedKey::from_name(edge);
  RuleRows out;
  for (std::uint32_t a : nodes) {
    EdgeCursor c = g.backend.edges_directed(a, tovlex::Direction::Outgoing);
    while (std::optional<EdgeRef> e = c.next()) {
      poll.tick();
      const std::uint32_t b = e->target;
      // Requiring a < b reports a pair from one end only and leaves out self-loops. For nodes 3
      // and 8 linked both ways, the edge 3 → 8 passes and 8 → 3 is skipped. These cheap tests also
      // come before the scan in has_reverse_edge.
      if (e->connection_type != key || !(a < b) || !members.contains(b)) continue;
      if (has_reverse_edge(g, b, a, key)) {
        ResultRow row;
        row.bind_node(a_col, a);
        row.bind_node(b_col, b);
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

RuleRows rule_orphan_node(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string type = required_string_param(p, "type", "orphan_node");
  const std::optional<std::string> link = optional_string_param(p, "link_type", "orphan_node");
  // Without a direction, an edge on either side is enough to keep a node out of the result.
  const std::string direction =
      optional_string_param(p, "direction", "orphan_node").value_or("both");
  if (direction != "in" && direction != "out" && direction != "both") {
    rule_fail(fmt::format(
        "CALL orphan_node: invalid direction '{}'. Use 'in', 'out', or 'both'.", direction));
  }
  const std::string node_col = yield_column_name(y, "node", "orphan_node");
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  // Left empty when no link_type is given, which ontology_edge_check takes as any edge type.
  std::optional<InternedKey> key;
  if (link) key = InternedKey::from_name(*link);
  // Each flag is off only for the opposite direction, so 'both' leaves both on. With 'in', a node
  // that has only outgoing edges is reported.
  const bool outgoing = direction != "in";
  const bool incoming = direction != "out";
  RuleRows out;
  for (std::uint32_t n : nodes) {
    poll.tick();
    const bool linked = (outgoing && ontology_edge_check(g, n, tovlex::Direction::Outgoing, key)) ||
                        (incoming && ontology_edge_check(g, n, tovlex::Direction::Incoming, key));
    if (!linked) out.push_back(rule_row_push(node_col, n));
  }
  return out;
}

// Tests one way only: each rel_a edge a → b needs a rel_b edge b → a, while a rel_b edge with no
// rel_a partner isn't reported. Passing the same name twice checks that a relationship is
// symmetric.
RuleRows rule_inverse_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string rel_a = required_string_param(p, "rel_a", "inverse_violation");
  const std::string rel_b = required_string_param(p, "rel_b", "inverse_violation");
  const std::string a_col = yield_column_name(y, "a", "inverse_violation");
  const std::string b_col = yield_column_name(y, "b", "inverse_violation");
  const InternedKey key_a = InternedKey::from_name(rel_a);
  const InternedKey key_b = InternedKey::from_name(rel_b);
  RuleRows out;
  // No node type is given to this rule, so it starts from every node of the graph.
  NodeIndexIter nodes = g.backend.node_indices();
  while (std::optional<std::uint32_t> a = nodes.next()) {
    EdgeCursor c = g.backend.edges_directed(*a, tovlex::Direction::Outgoing);
    while (std::optional<EdgeRef> e = c.next()) {
      poll.tick();
      if (e->connection_type != key_a) continue;
      if (!has_reverse_edge(g, e->target, *a, key_b)) {
        ResultRow row;
        row.bind_node(a_col, *a);
        row.bind_node(b_col, e->target);
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

// The node type stands at the source end, so outgoing edges are looked for.
RuleRows rule_missing_required_edge(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  return missing_edge_rule(g, p, y, poll, EndpointSide::Source, "missing_required_edge");
}

// The node type stands at the target end, so incoming edges are looked for.
RuleRows rule_missing_inbound_edge(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  return missing_edge_rule(g, p, y, poll, EndpointSide::Target, "missing_inbound_edge");
}

RuleRows rule_cardinality_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string type = required_string_param(p, "type", "cardinality_violation");
  const std::string edge = required_string_param(p, "edge", "cardinality_violation");
  // A missing min becomes 0, which no count can fall below. A missing max stays empty and isn't
  // tested, so a call with neither bound reports nothing.
  const std::int64_t min = cardinality_bound(p, "min").value_or(0);
  const std::optional<std::int64_t> max = cardinality_bound(p, "max");
  const std::string node_col = yield_column_name(y, "node", "cardinality_violation");
  const std::string count_col = yield_column_name(y, "count", "cardinality_violation");
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  const InternedKey key = InternedKey::from_name(edge);
  RuleRows out;
  for (std::uint32_t n : nodes) {
    // All outgoing edges are counted, without stopping once the limit is passed, because the row
    // reports the exact number.
    std::int64_t count = 0;
    EdgeCursor c = g.backend.edges_directed(n, tovlex::Direction::Outgoing);
    while (std::optional<EdgeRef> e = c.next()) {
      poll.tick();
      if (e->connection_type == key) ++count;
    }
    // Both bounds are inclusive: with min 1 and max 3, counts 0 and 4 are reported while 1 to 3
    // pass. If min is greater than max, no count satisfies both and every node is reported.
    if (count < min || (max && count > *max)) {
      ResultRow row = rule_row_push(node_col, n);
      row.bind_value(count_col, Value::int64(count));
      out.push_back(std::move(row));
    }
  }
  return out;
}

RuleRows rule_type_domain_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  return endpoint_type_rule(g, p, y, poll, EndpointSide::Source);
}

RuleRows rule_type_range_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  return endpoint_type_rule(g, p, y, poll, EndpointSide::Target);
}

// For each path a → b → c of one edge type, reports the triple when there is no direct edge a → c.
// It covers all nodes of the graph and looks exactly two steps ahead.
RuleRows rule_transitivity_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string rel = required_string_param(p, "rel", "transitivity_violation");
  const std::string a_col = yield_column_name(y, "a", "transitivity_violation");
  const std::string b_col = yield_column_name(y, "b", "transitivity_violation");
  const std::string c_col = yield_column_name(y, "c", "transitivity_violation");
  const InternedKey key = InternedKey::from_name(rel);
  RuleRows out;
  // Declared outside the loop so its storage can be reused, which is why it is cleared for each
  // node.
  absl::flat_hash_set<std::uint32_t> direct;
  NodeIndexIter nodes = g.backend.node_indices();
  while (std::optional<std::uint32_t> a = nodes.next()) {
    poll.tick();
    direct.clear();
    // The direct targets must be complete before the second step starts, since each far node is
    // tested against the whole set. Parallel edges to the same b collapse into one entry here.
    EdgeCursor c = g.backend.edges_directed(*a, tovlex::Direction::Outgoing);
    while (std::optional<EdgeRef> e = c.next()) {
      if (e->connection_type == key) direct.insert(e->target);
    }
    for (std::uint32_t b : direct) {
      EdgeCursor cb = g.backend.edges_directed(b, tovlex::Direction::Outgoing);
      while (std::optional<EdgeRef> e = cb.next()) {
        poll.tick();
        const std::uint32_t far = e->target;
        // Skips a path back to its start, a self-loop on b, and far nodes that a already reaches
        // directly. If a has a self-loop, b can be a itself; its targets are then all in direct,
        // so no false finding results.
        if (e->connection_type != key || far == *a || far == b || direct.contains(far)) continue;
        ResultRow row;
        row.bind_node(a_col, *a);
        row.bind_node(b_col, b);
        row.bind_node(c_col, far);
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

RuleRows rule_self_loop(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string type = required_string_param(p, "type", "self_loop");
  const std::string edge = required_string_param(p, "edge", "self_loop");
  const std::string node_col = yield_column_name(y, "node", "self_loop");
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  const InternedKey key = InternedKey::from_name(edge);
  RuleRows out;
  for (std::uint32_t n : nodes) {
    poll.tick();
    // A node that can't be read is passed over before its edges are scanned.
    if (!g.backend.node_view(n)) continue;
    // With the same node at both ends the search finds an edge from n to itself. It stops at the
    // first, so a node with several such loops gives one row.
    if (has_reverse_edge(g, n, n, key)) out.push_back(rule_row_push(node_col, n));
  }
  return out;
}

RuleRows rule_duplicate_title(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  return duplicate_rule(g, p, y, poll, "duplicate_title", true);
}

RuleRows rule_duplicate_id(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  return duplicate_rule(g, p, y, poll, "duplicate_id", false);
}

RuleRows rule_null_property(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string type = required_string_param(p, "type", "null_property");
  const std::string property = required_string_param(p, "property", "null_property");
  const std::string node_col = yield_column_name(y, "node", "null_property");
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, type);
  const InternedKey key = InternedKey::from_name(property);
  RuleRows out;
  for (std::uint32_t n : nodes) {
    poll.tick();
    std::optional<NodeView> v = g.backend.node_view(n);
    if (!v) continue;
    std::optional<Value> value = property_storage_get(*v, key);
    // Empty means missing, null or a zero-length string. Values such as 0, false or a single space
    // count as present.
    const bool empty = !value || value->is_null() || (value->is_string() && value->as_str().empty());
    if (empty) out.push_back(rule_row_push(node_col, n));
  }
  return out;
}

RuleRows rule_parallel_edges(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string edge = required_string_param(p, "edge", "parallel_edges");
  const std::string a_col = yield_column_name(y, "a", "parallel_edges");
  const std::string b_col = yield_column_name(y, "b", "parallel_edges");
  const std::string count_col = yield_column_name(y, "count", "parallel_edges");
  const InternedKey key = InternedKey::from_name(edge);
  // Counts edges per ordered pair, so a → b and b → a are kept apart and don't add up to a
  // parallel edge.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> pairs;
  AllEdgesIter it = g.backend.all_edges();
  while (auto e = it.next()) {
    poll.tick();
    const auto& [s, t, k] = *e;
    if (k != key) continue;
    // Packs the pair into one integer with the source in the high half. Source 2 and target 5 give
    // 2 × 4294967296 + 5 = 8589934597. The source is widened before the shift, because shifting a
    // 32-bit value by 32 is undefined.
    ++pairs[(std::uint64_t{s} << 32) | t];
  }
  // Ascending (source, target), so the answer does not depend on the hash order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> repeated;
  for (const auto& [pair, count] : pairs) {
    if (count >= 2) repeated.emplace_back(pair, count);
  }
  std::sort(repeated.begin(), repeated.end());
  RuleRows out;
  out.reserve(repeated.size());
  for (const auto& [pair, count] : repeated) {
    ResultRow row;
    // Undoes the packing: the high half of 8589934597 is source 2 and the low half is target 5.
    row.bind_node(a_col, static_cast<std::uint32_t>(pair >> 32));
    row.bind_node(b_col, static_cast<std::uint32_t>(pair & 0xffffffffu));
    row.bind_value(count_col, Value::int64(count));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher::rules
