/*
 * Creates relationships between two levels of a traversal selection, joining each target node to
 * its ancestors on the source level. The endpoint levels are found by type name or default to the
 * first and last, and parent maps lead from a target group back up to its sources. Each pair may
 * carry properties copied from its endpoints and is judged against the type's constraints before
 * it is gathered or staged. Gathered pairs go to a bulk write, with staging one by one as the
 * fallback. The endpoint types are then registered, and finishing the batch gives the totals for
 * the report.
 */
#include "engine/selection/chain_connections.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/fresh_edges.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/bulk/rel_constraint_gate.h"
#include "engine/mutation/connection_batch.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// `name` in double quotes, a quote or backslash escaped, control characters as escapes.
void chain_append_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Lists types in the order they were first met. When a wanted type is missing, the scan behind the
// index ran to its end, so the list in an error message is complete.
std::string ChainTypeLevels::available() const {
  std::string out = "[";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) out += ", ";
    chain_append_quoted(out, order[i]);
  }
  out.push_back(']');
  return out;
}

// Maps each type to the first level that shows it: a type on levels 0 and 2 is recorded as 0. The
// scan stops once every wanted name is found, so the index may then lack later types. An empty
// `wanted` scans everything. A name listed twice would be counted down only once and cost a full
// scan, so callers pass distinct names.
ChainTypeLevels chain_type_levels(const DirGraph& graph, const CurrentSelection& selection,
                                  std::span<const std::string_view> wanted) {
  ChainTypeLevels index;
  std::size_t wanted_left = wanted.size();
  absl::flat_hash_set<InternedKey, InternedKeyHash> seen;
  // Neighbouring nodes mostly share a type: one already seen is passed over without a lookup.
  std::optional<InternedKey> previous;
  for (std::size_t level = 0; level < selection.levels.size(); ++level) {
    for (const auto* group : selection.levels[level].ordered_groups()) {
      for (const std::uint32_t node : group->second) {
        // A node that no longer resolves has no type.
        const std::optional<InternedKey> key = graph.primary_type_of(node);
        if (!key || key == previous) continue;
        previous = key;
        if (!seen.insert(*key).second) continue;
        std::string name = graph.interner.resolve(*key);
        // Judged before `name` is moved into the order list below. Each type reaches this point
        // once, so the countdown drops by one per wanted name.
        const bool was_wanted = wanted_left > 0 &&
            std::find(wanted.begin(), wanted.end(), std::string_view(name)) != wanted.end();
        index.level_of.emplace(name, level);
        index.order.push_back(std::move(name));
        if (was_wanted && --wanted_left == 0) return index;
      }
    }
  }
  return index;
}

namespace {

constexpr const char* kChainOperationName = "create_connections";

// The report for calls that have nothing to join. Those returns leave the change counter alone.
ConnectionOperationReport chain_empty_report() {
  return ConnectionOperationReport::create(kChainOperationName, ConnectionBatchTotals{}, 0, 0.0);
}

std::optional<std::string> chain_type_name(const DirGraph& graph, std::uint32_t node) {
  const std::optional<InternedKey> key = graph.primary_type_of(node);
  if (!key) return std::nullopt;
  return graph.interner.resolve(*key);
}

// Node of level L -> the parents of every group of level L that lists it, groups in order.
using ChainParentMap = absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>>;

// A node listed by several groups keeps every parent: node 7 under parents 1 and 2 gives 7 -> [1,
// 2]. Groups without a parent add nothing, so a climb through their nodes ends there.
ChainParentMap chain_parent_map(const SelectionLevel& level) {
  ChainParentMap parents;
  for (const auto* group : level.ordered_groups()) {
    if (!group->first) continue;
    for (const std::uint32_t node : group->second) parents[node].push_back(*group->first);
  }
  return parents;
}

// The endpoint properties one node lends a pair, written into `into` (a later name replaces).
void chain_copy_properties(const DirGraph& graph, std::uint32_t node,
                           const ChainPropertyCopy& properties,
                           absl::flat_hash_map<std::string, Value>& into) {
  const std::optional<std::string> type = chain_type_name(graph, node);
  if (!type) return;
  const auto listed = properties.find(*type);
  if (listed == properties.end()) return;
  const std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return;
  // An empty list of names for a type means all of its properties; a type absent from the map
  // lends none.
  if (listed->second.empty()) {
    for (NamedValue& nv : view->named_properties(graph.interner))
      into.insert_or_assign(std::move(nv.name), std::move(nv.value));
    return;
  }
  for (const std::string& name : listed->second) {
    // A name the node does not have is passed over, so it neither adds a null nor replaces a value
    // already copied from the other endpoint.
    const ValueRef found = view->property_by_name(name);
    if (found.has_value()) into.insert_or_assign(name, *found);
  }
}

}  // namespace

ConnectionUpsertResult create_chain_connections(
    DirGraph& graph, const CurrentSelection& selection, std::string_view connection_type,
    std::optional<std::string_view> conflict_handling,
    const std::optional<ChainPropertyCopy>& properties,
    std::optional<std::string_view> source_type, std::optional<std::string_view> target_type) {
  ensure_disk_write_access(graph);
  const DiskOperationScope operation(graph);

  auto parsed = bulk::parse_conflict_handling(conflict_handling);
  if (std::holds_alternative<std::string>(parsed)) {
    return fmt::format(
        "Unknown conflict handling mode: '{}'. Valid: 'update' (default), 'replace', 'skip', "
        "'preserve', 'sum'",
        conflict_handling.value_or(""));
  }
  const ConflictHandling policy = std::get<ConflictHandling>(parsed);
  if (selection.levels.empty()) return chain_empty_report();

  // Only the named levels are looked for; without names the chain's types are not needed.
  std::vector<std::string_view> named;
  // The same name given for both ends is listed once, as chain_type_levels needs. Both ends then
  // resolve to the same level and the order check below refuses the call.
  for (const std::optional<std::string_view>& type : {source_type, target_type})
    if (type && std::find(named.begin(), named.end(), *type) == named.end()) named.push_back(*type);
  const ChainTypeLevels index =
      named.empty() ? ChainTypeLevels{} : chain_type_levels(graph, selection, named);
  std::size_t source_level = 0;
  if (source_type) {
    const auto it = index.level_of.find(std::string(*source_type));
    if (it == index.level_of.end()) {
      return fmt::format("source_type '{}' not found in traversal chain. Available: {}",
                         *source_type, index.available());
    }
    source_level = it->second;
  }
  // Without names the pairs run from the first level to the last. A selection with a single level
  // therefore has 0 for both and is refused below.
  std::size_t target_level = selection.levels.size() - 1;
  if (target_type) {
    const auto it = index.level_of.find(std::string(*target_type));
    if (it == index.level_of.end()) {
      return fmt::format("target_type '{}' not found in traversal chain. Available: {}",
                         *target_type, index.available());
    }
    target_level = it->second;
  }
  if (target_level <= source_level) {
    return fmt::format("source level ({}) must be before target level ({})", source_level,
                       target_level);
  }
  const SelectionLevel& targets = selection.levels[target_level];
  if (targets.groups.empty()) return chain_empty_report();

  // Names the pairs may write are interned before anything is staged, so a key collision ends
  // the call with the graph untouched.
  graph.interner.intern(connection_type);

  ConnectionWriteBatch batch(targets.node_count());
  batch.conflict_mode = policy;
  // A type the graph does not know yet has no stored relationships to look up; pairs met twice
  // in this call still merge into the relationship the first one made.
  const auto& known_types = *graph.connection_type_metadata;
  batch.skip_existing_check =
      !known_types.contains(std::string(connection_type)) && !graph.has_connection_type(connection_type);

  std::vector<ChainParentMap> parent_maps;
  // A target group already names its parent on the level just above, so neighbouring levels need
  // no maps. With source 0 and target 3, maps are built for levels 1 and 2; the vector is indexed
  // by level, and slot 0 stays empty.
  if (target_level - source_level >= 2) {
    // Only the levels strictly between the two are walked.
    parent_maps.resize(target_level);
    for (std::size_t level = source_level + 1; level < target_level; ++level)
      parent_maps[level] = chain_parent_map(selection.levels[level]);
  }

  // The relationship constraints declared on the type, judged on each staged relationship's
  // values before anything is written: its copied properties, and where it merges into a
  // relationship already stored between the pair (any policy but replace), that one's values
  // for what it does not bring.
  std::vector<std::string> gated;
  {
    auto [first, last] = ordered_keys::range_for_key(graph, connection_type);
    for (auto it = first; it != last; ++it) gated.push_back(it->second);
    const auto& typed = graph.constraint_stores().rel_ddl_property_type_constraints;
    if (auto it = typed.find(std::string(connection_type)); it != typed.end())
      for (const auto& [property, kind] : it->second) gated.push_back(property);
    // A property may come from both sources, and std::unique removes only neighbours, so the list
    // is sorted first. Its final order fixes which slot of gate_values belongs to which property.
    std::sort(gated.begin(), gated.end());
    gated.erase(std::unique(gated.begin(), gated.end()), gated.end());
  }
  const InternedKey type_key = InternedKey::from_name(connection_type);
  std::vector<std::optional<Value>> gate_values;
  // Fills one slot per gated property, from the staged values first and then from stored
  // relationships of the same type between s and t. A null counts as absent in both places.
  // gate_values is shared between calls, so it is reset on entry.
  auto judge_pair = [&](std::uint32_t s, std::uint32_t t, const EdgeProperties& staged) {
    gate_values.assign(gated.size(), std::nullopt);
    bool complete = true;
    for (std::size_t i = 0; i < gated.size(); ++i) {
      const InternedKey key = InternedKey::from_name(gated[i]);
      for (const KeyValue& kv : staged)
        if (kv.first == key && !kv.second.is_null()) gate_values[i] = kv.second;
      complete = complete && gate_values[i].has_value();
    }
    // The stored relationships are read only when something is still missing. Replace is left out
    // because the old values would not survive to fill the gap.
    if (!complete && policy != ConflictHandling::Replace) {
      PinGuard pin = graph.backend.pin_reads();
      EdgeCursor cursor = graph.backend.edges_directed(s, Direction::Outgoing);
      while (auto ref = cursor.next()) {
        if (ref->target != t || ref->connection_type != type_key) continue;
        const EdgeData* d = ref->data ? ref->data : graph.backend.edge_record(ref->edge);
        if (!d) continue;
        for (std::size_t i = 0; i < gated.size(); ++i) {
          // A slot already filled is kept, so staged values win over stored ones, and an earlier
          // stored relationship wins over a later one.
          if (gate_values[i]) continue;
          const InternedKey key = InternedKey::from_name(gated[i]);
          for (const KeyValue& kv : d->properties)
            if (kv.first == key && !kv.second.is_null()) gate_values[i] = kv.second;
        }
      }
    }
    // Thrown outside the try blocks around stage, so a violation ends the whole call instead of
    // being counted as one skipped pair.
    if (auto bad = rel_constraint_gate::check(graph, connection_type, gated, gate_values))
      throw EngineError::constraint_violation(std::move(*bad));
  };

  // Counts target nodes whose group leads to no source, and single pairs whose staging failed.
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
  // Every distinct pair of endpoint types the staged pairs join, registered for the type.
  absl::flat_hash_set<std::pair<InternedKey, InternedKey>> endpoint_types;
  // Keeps the first-met order, because a hash set has no order to rely on and the types are
  // registered in sequence later.
  std::vector<std::pair<InternedKey, InternedKey>> endpoint_order;
  absl::flat_hash_map<std::string, Value> pair_properties;
  std::optional<std::pair<InternedKey, InternedKey>> last_pair;
  // Pairs that bring no properties into a type the graph does not hold yet are gathered first and
  // appended together when they come ordered by source (as a chain's pairs mostly do); otherwise
  // they are staged in the order met, as the batch would have had them.
  const bool gather_pairs =
      !properties && batch.skip_existing_check && graph.edge_text_indexes.empty();
  std::vector<ResolvedEndpoints> gathered;
  // Only an estimate: a target with several sources brings several pairs, and the vector grows as
  // needed.
  if (gather_pairs) gathered.reserve(static_cast<std::size_t>(targets.node_count()));

  for (const auto* group : targets.ordered_groups()) {
    const std::vector<std::uint32_t>& nodes = group->second;
    if (!group->first) {
      skipped += nodes.size();
      continue;
    }
    std::vector<std::uint32_t> sources{*group->first};
    // Climbs one level per round, replacing the nodes by all their parents. With source 0 and
    // target 3, a parent on level 2 goes through map 2 to level 1 and through map 1 to level 0.
    // Repeats are kept: if two routes lead to the same source, it appears twice and so does each
    // of its pairs. The climb stops early when no parent is left.
    for (std::size_t level = target_level - 1; level > source_level && !sources.empty(); --level) {
      std::vector<std::uint32_t> next;
      for (const std::uint32_t member : sources) {
        const auto it = parent_maps[level].find(member);
        if (it != parent_maps[level].end())
          next.insert(next.end(), it->second.begin(), it->second.end());
      }
      sources = std::move(next);
    }
    if (sources.empty()) {
      skipped += nodes.size();
      continue;
    }
    // Looked up once per group and kept parallel to `sources`, since every target node in the
    // group is joined to every source: 2 sources and 3 targets make 6 pairs.
    std::vector<std::optional<InternedKey>> source_types;
    source_types.reserve(sources.size());
    for (const std::uint32_t s : sources)
      source_types.push_back(graph.primary_type_of(s));
    for (const std::uint32_t t : nodes) {
      const std::optional<InternedKey> t_type =
          graph.primary_type_of(t);
      for (std::size_t si = 0; si < sources.size(); ++si) {
        const std::uint32_t s = sources[si];
        const std::optional<InternedKey>& s_type = source_types[si];
        // last_pair spares the set lookup for runs of the same two types. An endpoint without a
        // type adds nothing to register, but its pair is still written.
        if (s_type && t_type && (!last_pair || *last_pair != std::pair{*s_type, *t_type})) {
          last_pair = std::pair{*s_type, *t_type};
          if (endpoint_types.insert(*last_pair).second) endpoint_order.push_back(*last_pair);
        }
        EdgeProperties staged;
        if (properties) {
          pair_properties.clear();
          chain_copy_properties(graph, s, *properties, pair_properties);
          // The target is copied after the source, so its value wins when both lend a property of
          // the same name.
          chain_copy_properties(graph, t, *properties, pair_properties);
          staged.reserve(pair_properties.size());
          // The values are moved out of the shared map, which is why it is cleared before the next
          // pair fills it.
          for (auto& [name, value] : pair_properties)
            staged.emplace_back(graph.interner.intern(name), std::move(value));
        }
        // Runs before the gathering branch, so pairs that carry no properties are judged too.
        if (!gated.empty()) judge_pair(s, t, staged);
        if (gather_pairs) {
          gathered.push_back(ResolvedEndpoints{gathered.size(), s, t});
          continue;
        }
        try {
          batch.stage(s, t, std::move(staged), graph, connection_type);
        } catch (const EngineError& failure) {
          // One pair that cannot be staged is noted and counted, and the remaining pairs go on.
          errors.push_back(fmt::format("Failed to add connection: {}", failure.message()));
          ++skipped;
        }
      }
    }
  }

  // A false result sends all gathered pairs through stage in the order met. This relies on the
  // bulk write having taken none of them when it returns false.
  if (!gathered.empty() &&
      !bulk::write_fresh_edges(graph, batch, connection_type, gathered, {}, {})) {
    for (const ResolvedEndpoints& pair : gathered) {
      try {
        batch.stage(pair.source, pair.target, EdgeProperties{}, graph, connection_type);
      } catch (const EngineError& failure) {
        errors.push_back(fmt::format("Failed to add connection: {}", failure.message()));
        ++skipped;
      }
    }
  }

  // Read from the batch while it still exists: finish is called on the moved batch further down
  // and uses it up.
  const std::map<std::string, std::string> property_types = batch.property_types(graph);
  for (const auto& [s_type, t_type] : endpoint_order) {
    // A refusal returns its message from here, before the batch is finished.
    if (auto refused =
            bulk::register_connection_type(graph, connection_type, graph.interner.resolve(s_type),
                                           graph.interner.resolve(t_type), property_types))
      return std::move(*refused);
  }

  ConnectionBatchTotals totals = std::move(batch).finish(graph, connection_type);
  // Updates to existing relationships alone leave these caches in place; only new ones invalidate
  // them.
  if (totals.created > 0) graph.invalidate_edge_type_caches();
  ConnectionOperationReport report = ConnectionOperationReport::create(
      kChainOperationName, totals, skipped, totals.flush_seconds);
  report = std::move(report).with_errors(std::move(errors));
  // Raised whenever the call gets this far, even if every pair was skipped and nothing was
  // created.
  ++graph.change_counter;
  return report;
}

}  // namespace tovlex
