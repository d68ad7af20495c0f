/*
 * Replays an ordered list of relationship embedding events over an in-memory state of store
 * definitions and groups, refusing the first event that does not fit. A topology event swaps in a
 * group's new members and, when an embedding record of that group follows, saves the group's
 * earlier state in `pending`. That record takes the saved state out again: a full record replaces
 * the cells outright, a patch rebuilds them from the saved cells and checks digests on both sides.
 * Store declarations may only come while no such pair is open. A closing validation covers the
 * whole state before it is returned.
 */
#include "engine/mutation/wal_replay/edge_embedding_delta.h"
#include "engine/datatypes/format.h"

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/mutation/wal_replay/apply_records.h"

namespace tovlex::wal_replay {

namespace {

bool delta_valid_metric(const std::string& m) {
  return m == "cosine" || m == "dot_product" || m == "euclidean" || m == "poincare";
}

// The string alternative is the reason no digest could be computed; throwing it here lets callers
// compare digests directly.
edge_embedding_digest::GroupDigest delta_digest_or_refuse(const GroupEmbeddingState& state) {
  auto d = digest_group_state(state);
  if (auto* failed = std::get_if<std::string>(&d)) throw ReplayRefused(*failed);
  return std::get<edge_embedding_digest::GroupDigest>(d);
}

// Copies the group key into `scratch` and returns that same object. A store declaration leaves
// `scratch` as it was, so the caller has to skip declarations first.
const EdgeKey& delta_event_key(const EdgeEmbeddingEvent& e, EdgeKey& scratch) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (!std::is_same_v<T, wal::RelationshipEmbeddingStore>) scratch = EdgeKey::of(r.rel);
      },
      e);
  return scratch;
}

std::string delta_quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// Whether the topology event at `i` is followed (store declarations aside) by an embedding
// record of its own group before another topology record of that group. One pass from the end,
// remembering per group what its next record is.
std::vector<bool> delta_follow_up_flags(const std::vector<EdgeEmbeddingEvent>& events) {
  // For one group with the events topology, topology, patch, the backward walk notes the patch,
  // flags the second topology and leaves the first unflagged. Only the second then saves a base,
  // and that base already includes the first one's members.
  std::vector<bool> flags(events.size(), false);
  std::map<EdgeKey, bool, EdgeKeyOrder> next_is_embedding;
  for (std::size_t i = events.size(); i-- > 0;) {
    // A declaration belongs to no group, so it does not hide the record behind it. The topology
    // event stays flagged, and the replay refuses the declaration when it finds the pair still
    // open.
    if (std::holds_alternative<wal::RelationshipEmbeddingStore>(events[i])) continue;
    EdgeKey key;
    delta_event_key(events[i], key);
    const bool topology = std::holds_alternative<wal::EdgeGroup>(events[i]);
    auto [it, inserted] = next_is_embedding.try_emplace(std::move(key), false);
    // `inserted` means the group has no later record, so its last topology event is not flagged.
    // The entry must be read before the next line overwrites it with this event's own kind.
    if (topology) flags[i] = !inserted && it->second;
    it->second = !topology;
  }
  return flags;
}

// Definitions are ordered by type, then column, so one type's columns form a single run. The names
// come out sorted, which the list comparisons in the patch and validation code rely on.
std::vector<std::string> delta_defined_columns(const EdgeEmbeddingReplayState& state,
                                               const std::string& type) {
  std::vector<std::string> out;
  for (auto it = state.store_defs.lower_bound({type, std::string()});
       it != state.store_defs.end() && it->first.first == type; ++it)
    out.push_back(it->first.second);
  return out;
}

void delta_check_cells(std::size_t cells, std::size_t stores) {
  if (cells != stores)
    throw ReplayRefused(
        fmt::format("relationship embedding patch member has {} cells, expected {}", cells, stores));
}

// Combines the saved state, the patch's cell changes and the members already in place. The result
// is built apart and replaces the live group only once its digest matches.
void delta_apply_patch(EdgeEmbeddingReplayState& state,
                       std::map<EdgeKey, GroupEmbeddingState, EdgeKeyOrder>& pending,
                       const wal::EdgeGroupEmbeddingPatch& p) {
  const EdgeKey key = EdgeKey::of(p.rel);
  const std::string& type = key.connection_type;
  auto base_it = pending.find(key);
  if (base_it == pending.end())
    throw ReplayRefused(fmt::format(
        "relationship embedding patch for '{}' has no preceding topology record", type));
  // Moved out before the entry is erased, since erasing destroys what `base_it` points to. The
  // pair is closed here even if the early return below finds nothing to do.
  const GroupEmbeddingState base = std::move(base_it->second);
  pending.erase(base_it);
  auto current_it = state.groups.find(key);
  if (current_it == state.groups.end())
    throw ReplayRefused(fmt::format("relationship group '{}' is absent", type));
  GroupEmbeddingState& current = current_it->second;
  // Already in place: the group holds what the patch produces.
  if (delta_digest_or_refuse(current) == p.second_digest) return;

  // Map iteration yields sorted names, and both lists must agree in order and content. Comparing
  // names before digests lets the message show which stores differ.
  std::vector<std::string> base_names;
  for (const auto& [name, cells] : base.stores) base_names.push_back(name);
  if (base_names != p.first_columns)
    throw ReplayRefused(fmt::format(
        "relationship embedding patch for '{}' was written against base stores {} but recovery "
        "reconstructed {}",
        type, delta_quoted_list(p.first_columns), delta_quoted_list(base_names)));
  if (delta_digest_or_refuse(base) != p.first_digest)
    throw ReplayRefused(fmt::format("relationship embedding patch base digest mismatch for '{}'", type));
  // The topology event has already put the new members in place, so the patch needs exactly one
  // change for each, in the same order.
  if (p.members.size() != current.members.size())
    throw ReplayRefused(fmt::format(
        "relationship embedding patch has {} members but final topology has {}", p.members.size(),
        current.members.size()));
  const std::vector<std::string> result_names = delta_defined_columns(state, type);
  if (p.second_columns != result_names)
    throw ReplayRefused(fmt::format(
        "relationship embedding patch for '{}' does not name the complete sorted store set", type));

  // Indexed by store, then member: built[k] is the column for result_names[k]. Each member appends
  // one cell to every column, so all columns stay as long as the member list.
  std::vector<GroupCells> built(result_names.size());
  for (GroupCells& cells : built) cells.reserve(current.members.size());
  std::set<std::uint32_t> used;
  for (const EmbeddingMemberChange& member : p.members) {
    if (const auto* fresh = std::get_if<embedding_member::Full>(&member)) {
      delta_check_cells(fresh->vectors.size(), result_names.size());
      for (std::size_t k = 0; k < result_names.size(); ++k) built[k].push_back(fresh->vectors[k]);
      continue;
    }
    // `member` is a position in the saved base, not in the new list. With base cells [a, b] in one
    // store, the changes "prior 1, Keep" and "Full c" give [b, c]; a is dropped because no change
    // names position 0.
    const auto& prior = std::get<embedding_member::Patch>(member);
    delta_check_cells(prior.cells.size(), result_names.size());
    if (!used.insert(prior.member).second)
      throw ReplayRefused(fmt::format("prior ordinal {} is reused", prior.member));
    if (prior.member >= base.members.size())
      throw ReplayRefused(fmt::format("prior ordinal {} is out of range", prior.member));
    for (std::size_t k = 0; k < result_names.size(); ++k) {
      // Stays empty when the base lacks this store or has no cell at that position, so Keep on a
      // store new to the group yields an empty cell.
      std::optional<EmbeddingVector> base_slot;
      auto b = base.stores.find(result_names[k]);
      if (b != base.stores.end() && b->second.size() > prior.member) base_slot = b->second[prior.member];
      std::visit(
          [&](const auto& change) {
            using C = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<C, embedding_cell::Keep>) {
              built[k].push_back(std::move(base_slot));
            } else if constexpr (std::is_same_v<C, embedding_cell::Set>) {
              built[k].emplace_back(change.value);
            } else {
              built[k].emplace_back(std::nullopt);
            }
          },
          prior.cells[k]);
    }
  }
  // Members come from the topology event, as the patch carries only cells. The digest takes in
  // both, so wrong members are caught as well as wrong cells.
  GroupEmbeddingState result{current.members, {}};
  for (std::size_t k = 0; k < result_names.size(); ++k)
    result.stores.emplace(result_names[k], std::move(built[k]));
  if (delta_digest_or_refuse(result) != p.second_digest)
    throw ReplayRefused(
        fmt::format("relationship embedding patch result digest mismatch for '{}'", type));
  current = std::move(result);
}

// A declaration without settings drops the store, so only its names are checked.
void delta_check_declaration(const wal::RelationshipEmbeddingStore& d) {
  if (d.relationship_type.empty())
    throw ReplayRefused("relationship embedding store has an empty relationship type");
  if (d.text_column.empty())
    throw ReplayRefused(fmt::format(
        "relationship embedding store '{}' has an empty source text column", d.relationship_type));
  if (!d.store) return;
  if (d.store->dimension == 0)
    throw ReplayRefused(fmt::format("relationship embedding store '{}.{}' has zero dimension",
                                    d.relationship_type, d.text_column));
  if (d.store->metric && !delta_valid_metric(*d.store->metric))
    throw ReplayRefused(fmt::format("relationship embedding store '{}.{}' has unknown metric '{}'",
                                    d.relationship_type, d.text_column, *d.store->metric));
}

}  // namespace

bool EdgeKeyOrder::operator()(const EdgeKey& a, const EdgeKey& b) const {
  if (a.connection_type != b.connection_type) return a.connection_type < b.connection_type;
  if (a.source_type != b.source_type) return a.source_type < b.source_type;
  if (auto c = a.source_id.cmp(b.source_id); c != 0) return c < 0;
  if (a.target_type != b.target_type) return a.target_type < b.target_type;
  return a.target_id.cmp(b.target_id) < 0;
}

std::variant<edge_embedding_digest::GroupDigest, std::string> digest_group_state(
    const GroupEmbeddingState& state) {
  std::vector<edge_embedding_digest::StoreCells> stores;
  stores.reserve(state.stores.size());
  // Stores go in by name order and an empty slot goes in as an empty cell, so every member
  // position counts and equal states give the same input.
  for (const auto& [name, cells] : state.stores) {
    edge_embedding_digest::StoreCells s{name, {}};
    s.cells.reserve(cells.size());
    for (const std::optional<EmbeddingVector>& v : cells) {
      if (v) s.cells.emplace_back(edge_embedding_digest::CellView{v->vector, v->source_hash});
      else s.cells.emplace_back(std::nullopt);
    }
    stores.push_back(std::move(s));
  }
  return edge_embedding_digest::digest_edge_embedding_group(
      state.members, std::span<const edge_embedding_digest::StoreCells>(stores));
}

EdgeEmbeddingReplayState replay_edge_embedding_events(EdgeEmbeddingReplayState state,
                                                      const std::vector<EdgeEmbeddingEvent>& events) {
  const std::vector<bool> flags = delta_follow_up_flags(events);
  std::map<EdgeKey, GroupEmbeddingState, EdgeKeyOrder> pending;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EdgeEmbeddingEvent& event = events[i];
    if (const auto* topology = std::get_if<wal::EdgeGroup>(&event)) {
      const EdgeKey key = EdgeKey::of(topology->rel);
      auto it = state.groups.find(key);
      if (flags[i]) {
        // This has to be a copy, because the cells are moved out of the live group just below. A
        // group not seen yet saves an empty state.
        GroupEmbeddingState snapshot = it == state.groups.end() ? GroupEmbeddingState{} : it->second;
        if (!pending.emplace(key, std::move(snapshot)).second)
          throw ReplayRefused(fmt::format(
              "relationship group '{}' has consecutive topology records without embedding state",
              key.connection_type));
      }
      // The old cells go along with the new members even when the counts now differ. If no
      // embedding record settles that, a group with a store that grows from 2 to 3 members still
      // has 2 cells, and the closing validation refuses it.
      std::map<std::string, GroupCells> stores;
      if (it != state.groups.end()) {
        stores = std::move(it->second.stores);
        state.groups.erase(it);
      }
      state.groups.emplace(key, GroupEmbeddingState{topology->members, std::move(stores)});
    } else if (const auto* decl = std::get_if<wal::RelationshipEmbeddingStore>(&event)) {
      // A declaration changes the live groups but not the saved bases, so with a pair open the two
      // would no longer describe the same stores. An open pair of another connection type blocks
      // it too.
      if (!pending.empty())
        throw ReplayRefused(fmt::format(
            "relationship embedding store '{}.{}' changes between topology and embedding state",
            decl->relationship_type, decl->text_column));
      delta_check_declaration(*decl);
      const std::pair<std::string, std::string> key{decl->relationship_type, decl->text_column};
      if (decl->store) {
        // Groups the declaring commit did not touch hold no vector in a new store, nor in one
        // re-created at another dimension; groups it touched bring their cells in their own
        // records.
        auto held = state.store_defs.find(key);
        // Decided before insert_or_assign overwrites the entry `held` points to. Going from
        // dimension 3 to 4 empties the cells; declaring 3 again with another metric keeps them.
        const bool emptied = held == state.store_defs.end() ||
                             held->second.dimension != decl->store->dimension;
        state.store_defs.insert_or_assign(key, *decl->store);
        if (emptied) {
          for (auto& [group_key, group] : state.groups)
            if (group_key.connection_type == decl->relationship_type)
              group.stores[decl->text_column] = GroupCells(group.members.size());
        }
      } else {
        state.store_defs.erase(key);
        for (auto& [group_key, group] : state.groups)
          if (group_key.connection_type == decl->relationship_type) group.stores.erase(decl->text_column);
      }
    } else if (const auto* full = std::get_if<wal::EdgeGroupEmbeddings>(&event)) {
      const EdgeKey key = EdgeKey::of(full->rel);
      const std::string& type = key.connection_type;
      if (pending.erase(key) == 0)
        throw ReplayRefused(fmt::format(
            "relationship group '{}' full state has no preceding topology record", type));
      auto it = state.groups.find(key);
      if (it == state.groups.end())
        throw ReplayRefused(fmt::format("embedding state precedes topology for {}", type));
      if (full->member_count != it->second.members.size())
        throw ReplayRefused(fmt::format(
            "relationship group '{}' has {} embedding members but {} topology members", type,
            full->member_count, it->second.members.size()));
      // These columns become the group's whole store set, replacing the cells carried over. A
      // defined store left out, or an undefined one included, is left to the closing validation.
      std::map<std::string, GroupCells> stores;
      for (const wal::EdgeGroupEmbeddingColumn& column : full->columns) {
        if (column.vectors.size() != full->member_count)
          throw ReplayRefused(fmt::format("relationship group '{}.{}' has {} cells, expected {}",
                                          type, column.text_column, column.vectors.size(),
                                          full->member_count));
        if (!stores.emplace(column.text_column, column.vectors).second)
          throw ReplayRefused(
              fmt::format("relationship group '{}' repeats store '{}'", type, column.text_column));
      }
      it->second.stores = std::move(stores);
    } else {
      delta_apply_patch(state, pending, std::get<wal::EdgeGroupEmbeddingPatch>(event));
    }
  }
  if (!pending.empty())
    throw ReplayRefused("topology event is missing its relationship embedding record");
  // Runs once at the end, because groups may be out of step with their members or definitions
  // while events are still being applied.
  validate_edge_embedding_state(state);
  return state;
}

void validate_edge_embedding_state(const EdgeEmbeddingReplayState& state) {
  for (const auto& [key, group] : state.groups) {
    const std::string& type = key.connection_type;
    std::vector<std::string> held;
    for (const auto& [name, cells] : group.stores) held.push_back(name);
    if (held != delta_defined_columns(state, type))
      throw ReplayRefused(
          fmt::format("relationship group '{}' does not contain complete store state", type));
    for (const auto& [name, cells] : group.stores) {
      // This lookup cannot miss, as the group's store names were just found equal to the defined
      // ones.
      const wal::RelationshipStoreSettings& def = state.store_defs.at({type, name});
      if (cells.size() != group.members.size())
        throw ReplayRefused("embedding/topology member cardinality differs");
      for (const std::optional<EmbeddingVector>& cell : cells) {
        if (!cell) continue;
        if (cell->vector.size() != def.dimension)
          throw ReplayRefused(fmt::format("relationship embedding '{}.{}' has dimension {}, expected {}",
                                          type, name, cell->vector.size(), def.dimension));
        for (std::size_t k = 0; k < cell->vector.size(); ++k) {
          const float x = cell->vector[k];
          if (!std::isfinite(x))
            throw ReplayRefused(fmt::format("vector coordinate {} must be finite (got {})", k,
                                            format_float32_shortest(x)));
        }
      }
    }
  }
}

}  // namespace tovlex::wal_replay
