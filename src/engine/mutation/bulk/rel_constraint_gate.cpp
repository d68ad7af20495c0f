/*
 * Replays a relationship load in memory and judges what each relationship would hold at its end.
 * check_rows gathers the constrained properties of the type into one sorted list, and from then on
 * columns, cells and constraints are addressed by position in that list. It first tries a shortcut
 * for update loads, then merges the rows over the stored values, one slot per node pair or id
 * pair, and judges each slot. A slot that fails goes to check, which looks the constraints up by
 * name again and words the violation. Null and missing cells are both carried as an empty optional
 * throughout, so the merge and the checks need only one notion of absence.
 */
#include "engine/mutation/bulk/rel_constraint_gate.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/mutation/connection_batch.h"

namespace tovlex {

namespace ordered_keys {

// The empty property name sorts before every other, so lower_bound lands on the type's first
// entry. With (A,x), (B,p), (B,q), (C,z) and type B, the range runs from (B,p) up to but not
// including (C,z). A type without entries gives two equal iterators. Both point into the caller's
// set, which must outlive them.
std::pair<TypePropertySet::const_iterator, TypePropertySet::const_iterator> range_for_key(
    const TypePropertySet& keys, std::string_view type) {
  auto first = keys.lower_bound({std::string(type), std::string()});
  auto last = first;
  while (last != keys.end() && last->first == type) ++last;
  return {first, last};
}

std::pair<TypePropertySet::const_iterator, TypePropertySet::const_iterator> range_for_key(
    const DirGraph& graph, std::string_view type) {
  return range_for_key(graph.constraint_stores().rel_ddl_not_null_constraints, type);
}

}  // namespace ordered_keys

namespace bulk {

namespace {

using GateValues = std::vector<std::optional<Value>>;

// absl's own mixing: node pairs of a load cluster, which an identity hash turns into long probes.
using GateNodePairHash = absl::Hash<std::pair<std::uint32_t, std::uint32_t>>;

// Ids come from the caller's frame: keyed hashing.
struct GateIdPairHash {
  ValueHashSip hash;
  std::size_t operator()(const std::pair<Value, Value>& p) const noexcept {
    // The multiplication applies to the first hash before the xor, so the order of the two ids
    // counts. With a plain xor, (a, b) and (b, a) would collide, and every pair of equal ids would
    // hash to 0.
    return hash(p.first) * 0x9e3779b97f4a7c15ULL ^ hash(p.second);
  }
};

// The row's cells into `out` (resized to the columns), as read_row_values gives them.
void gate_fill_row(const DataFrame& frame, std::size_t row,
                   std::span<const std::optional<std::size_t>> columns, GateValues& out) {
  // The same buffer serves row after row, so a load allocates no new list per row.
  out.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::optional<Value>& v = out[i];
    // Clears what the previous row left, or the merge took, in this position; without it a
    // property with no column would show an old cell.
    v.reset();
    const std::optional<std::size_t>& c = columns[i];
    if (c && *c < frame.columns().size()) v = DataFrame::value_at(frame.columns()[*c], row);
    if (v && v->is_null()) v.reset();
  }
}

// The type's constraints by position in the gate's property list, so a passing row costs no
// name lookups; a failing one is handed to rel_constraint_gate::check for its text.
struct GateChecks {
  // Both lists hold indexes into the sorted property list. A property under both kinds of
  // constraint appears in each list with the same index.
  std::vector<std::size_t> required;
  std::vector<std::pair<std::size_t, PropertyType>> typed;

  // The values must be as long as the property list, for the indexes are not checked here. An
  // absent value fails only a required property; a type constraint alone lets it pass.
  bool passes(std::span<const std::optional<Value>> values) const noexcept {
    for (std::size_t i : required)
      if (!values[i] || values[i]->is_null()) return false;
    for (const auto& [i, kind] : typed)
      if (values[i] && !cypher::value_satisfies_property_type(kind, *values[i])) return false;
    return true;
  }
};

}  // namespace

bool is_fresh_connection_type(std::uint8_t mode,
                              const std::map<std::string, ConnectionTypeMetadata>& known,
                              std::string_view connection_type) {
  if (mode == 0) return false;
  if (mode == 1) return true;
  // Every mode other than 0 and 1 ends here, not only 2.
  return !known.contains(std::string(connection_type));
}

// Gives the same cells as gate_fill_row, but in a list of its own, for callers that read a single
// row.
std::vector<std::optional<Value>> read_row_values(
    const DataFrame& frame, std::size_t row, std::span<const std::optional<std::size_t>> columns) {
  GateValues out;
  out.reserve(columns.size());
  for (const std::optional<std::size_t>& c : columns) {
    std::optional<Value> v;
    if (c && *c < frame.columns().size()) v = DataFrame::value_at(frame.columns()[*c], row);
    if (v && v->is_null()) v.reset();
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// Merges a row's cells (`incoming`, consumed) into the values a relationship holds (`out`, which
// holds the current values when `has_current`).
void gate_merge_row(std::span<std::optional<Value>> out, bool has_current, GateValues& incoming,
                    ConflictHandling policy) {
  // A relationship without current values takes the row as it is under every policy, Skip
  // included. Replace does the same over held values, so an empty cell clears the property. Take
  // held (1, 2) and a row (5, none): Replace gives (5, none), Skip and Preserve (1, 2), Update (5,
  // 2) and Sum (6, 2).
  if (!has_current || policy == ConflictHandling::Replace) {
    for (std::size_t i = 0; i < incoming.size(); ++i) out[i] = std::move(incoming[i]);
    return;
  }
  if (policy == ConflictHandling::Skip) return;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    std::optional<Value>& held = out[i];
    std::optional<Value>& fresh = incoming[i];
    // Past this point the policy is neither Replace nor Skip, and an empty cell leaves the held
    // value alone.
    if (!fresh) continue;
    // A gap is filled under Preserve and Sum too; there is nothing to keep or to add to.
    if (!held) {
      held = std::move(fresh);
      continue;
    }
    switch (policy) {
      case ConflictHandling::Preserve: break;
      // The same addition the write makes, so an Int64 overflow is judged as the Float64 stored.
      case ConflictHandling::Sum: held = sum_property_values(*held, *fresh); break;
      default: held = std::move(fresh); break;
    }
  }
}

}  // namespace

// Runs the same merge as check_rows for one row. A `current` shorter than the columns is padded
// with empty values; without `has_current` its contents are overwritten in full, so they do not
// matter.
std::vector<std::optional<Value>> effective_edge_values(
    const DataFrame& frame, ConflictHandling policy, std::size_t row,
    std::span<const std::optional<std::size_t>> columns,
    std::span<const std::optional<Value>> current, bool has_current) {
  GateValues incoming = read_row_values(frame, row, columns);
  GateValues out(current.begin(), current.end());
  out.resize(incoming.size());
  gate_merge_row(out, has_current, incoming, policy);
  return out;
}

}  // namespace bulk

namespace rel_constraint_gate {

// NOT NULL entries are tried first, in property order, then the type constraints, and the first
// failure gives the text. With both kinds broken, the missing property is the one reported.
std::optional<std::string> check(DirGraph& graph, std::string_view connection_type,
                                  std::span<const std::string> properties,
                                  std::span<const std::optional<Value>> values) {
  auto value_of = [&](std::string_view property) -> const std::optional<Value>* {
    // Bounded by both spans, so a property without a matching value counts as not given.
    for (std::size_t i = 0; i < properties.size() && i < values.size(); ++i)
      if (properties[i] == property) return &values[i];
    return nullptr;
  };
  auto [first, last] = ordered_keys::range_for_key(graph, connection_type);
  for (auto it = first; it != last; ++it) {
    const std::optional<Value>* v = value_of(it->second);
    // A required property that is not in `properties` at all is a violation as well, so the caller
    // has to list every constrained property.
    if (v && *v && !(*v)->is_null()) continue;
    cypher::ConstraintViolationRecord r;
    r.label = std::string(connection_type);
    r.properties = {it->second};
    r.detail = cypher::violation::MissingProperty{it->second};
    r.is_relationship = true;
    r.kind = ConstraintKind::NotNull;
    return cypher::constraint_violation_text(graph, r);
  }
  const auto& declared = graph.constraint_stores().rel_ddl_property_type_constraints;
  auto types = declared.find(std::string(connection_type));
  if (types == declared.end()) return std::nullopt;
  for (const auto& [property, kind] : types->second) {
    const std::optional<Value>* v = value_of(property);
    // Absence is a matter for NOT NULL alone; a type constraint judges only values that are there.
    if (!v || !*v) continue;
    if (auto bad = cypher::check_relationship_property_type_constraint(kind, connection_type,
                                                                      property, **v))
      return cypher::constraint_violation_text(graph, *bad);
  }
  return std::nullopt;
}

std::optional<std::string> check_rows(DirGraph& graph, const bulk::GateRequest& request) {
  const cypher::ConstraintStores& stores = graph.constraint_stores();
  // Graphs without relationship constraints leave here before any row is read.
  if (stores.rel_ddl_not_null_constraints.empty() &&
      stores.rel_ddl_property_type_constraints.empty())
    return std::nullopt;
  const std::string_view type = request.connection_type;
  auto [nn_first, nn_last] = ordered_keys::range_for_key(graph, type);
  auto types = stores.rel_ddl_property_type_constraints.find(std::string(type));
  const bool has_types =
      types != stores.rel_ddl_property_type_constraints.end() && !types->second.empty();
  // Past this line at least one constraint exists, so the property list is not empty and `width`
  // below is at least 1; new_slot divides by it.
  if (nn_first == nn_last && !has_types) return std::nullopt;

  std::vector<std::string> properties;
  for (auto it = nn_first; it != nn_last; ++it) properties.push_back(it->second);
  if (has_types)
    for (const auto& entry : types->second) properties.push_back(entry.first);
  // Sorting lets `position` use a binary search, and dropping duplicates gives a property under
  // both kinds a single index. Required name and since with typed since and weight make [name,
  // since, weight], required [0, 1] and typed [1, 2].
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());

  std::vector<std::optional<std::size_t>> columns;
  columns.reserve(properties.size());
  for (const std::string& p : properties) {
    std::optional<std::size_t> found;
    for (const bulk::PropertyColumn& c : request.columns)
      if (c.name == p) found = c.column;
    // A constrained property the load has no column for keeps its place with no column, and its
    // cell reads as empty in every row.
    columns.push_back(found);
  }

  bulk::GateChecks checks;
  auto position = [&](const std::string& p) {
    return static_cast<std::size_t>(std::lower_bound(properties.begin(), properties.end(), p) -
                                    properties.begin());
  };
  for (auto it = nn_first; it != nn_last; ++it) checks.required.push_back(position(it->second));
  if (has_types)
    for (const auto& [p, kind] : types->second) checks.typed.emplace_back(position(p), kind);
  auto judge = [&](std::span<const std::optional<Value>> values) -> std::optional<std::string> {
    // The indexed test comes first, so names are looked up and text is built only for a
    // relationship that fails.
    if (checks.passes(values)) return std::nullopt;
    return check(graph, type, properties, values);
  };

  const DataFrame& frame = request.frame;
  // Under update a row's present cell replaces what the relationship held. When every row
  // brings every constrained property and passes on its own cells, each relationship ends up
  // holding cells that passed, whatever it merges into: no stored relationship needs reading.
  if (request.policy == ConflictHandling::Update) {
    bulk::GateValues values;
    auto complete_and_passing = [&](std::size_t row) {
      bulk::gate_fill_row(frame, row, columns, values);
      for (const std::optional<Value>& v : values)
        if (!v) return false;
      return checks.passes(values);
    };
    // A row that falls short ends the shortcut, not the load: a stored relationship may hold the
    // missing value, or a later row may replace a wrong one. Only the full replay below can
    // refuse.
    bool all_pass = true;
    for (const ResolvedEndpoints& r : request.resolved)
      if (!(all_pass = complete_and_passing(r.row))) break;
    if (all_pass)
      for (const UnresolvedEndpoints& u : request.unresolved)
        if (!(all_pass = complete_and_passing(u.row))) break;
    if (all_pass) return std::nullopt;
  }

  using NodePair = std::pair<std::uint32_t, std::uint32_t>;
  using StoredEntry = std::pair<std::uint32_t, bulk::GateValues>;  // relationship slot, values
  absl::flat_hash_map<NodePair, StoredEntry, bulk::GateNodePairHash> existing;
  // In the other modes `existing` stays empty, and only earlier rows of the batch count as current
  // values.
  if (request.mode == bulk::GateMode::WithStored) {
    const InternedKey key = InternedKey::from_name(type);
    std::vector<InternedKey> keys;
    keys.reserve(properties.size());
    for (const std::string& p : properties) keys.push_back(InternedKey::from_name(p));
    absl::flat_hash_set<std::uint32_t> sources;
    PinGuard pin = graph.backend.pin_reads();
    for (const ResolvedEndpoints& r : request.resolved) {
      // A source's relationships are walked once, however many rows name it. The walk records all
      // its targets of this type, including those no row mentions.
      if (!sources.insert(r.source).second) continue;
      EdgeCursor cursor = graph.backend.edges_directed(r.source, Direction::Outgoing);
      while (std::optional<EdgeRef> e = cursor.next()) {
        if (e->connection_type != key) continue;
        const EdgeData* data = e->data ? e->data : graph.backend.edge_record(e->edge);
        // Starts out empty and stays so when the relationship has no record, so its required
        // properties count as missing unless a row brings them.
        bulk::GateValues held(keys.size());
        if (data) {
          for (std::size_t i = 0; i < keys.size(); ++i)
            for (const auto& [k, v] : data->properties)
              if (k == keys[i] && !v.is_null()) held[i] = v;
        }
        // A load merges into the newest relationship of a pair, so that one's values count.
        auto [it, fresh] =
            existing.try_emplace(NodePair{r.source, e->target}, e->edge, std::move(held));
        // try_emplace leaves its arguments unmoved when the key exists, so `held` is still whole
        // here. The higher relationship number wins whatever order the cursor gives: of 4 and 9
        // between the same nodes, the values of 9 stay.
        if (!fresh && e->edge > it->second.first) it->second = StoredEntry{e->edge, std::move(held)};
      }
    }
  }

  // The values each relationship holds so far, `width` per slot in one array: a load of
  // millions of rows keeps no list per pair.
  const std::size_t width = properties.size();
  // Resolved and unresolved rows draw their slots from this one array, so the last loop judges
  // both kinds.
  std::vector<std::optional<Value>> held;
  auto slot_values = [&](std::uint32_t slot) {
    // With a width of 3, slot 2 covers elements 6 to 8. The span points into `held`, and new_slot
    // may move that array, so a span has to be taken after the slot is made and not kept across
    // the next new_slot.
    return std::span<std::optional<Value>>(held.data() + std::size_t{slot} * width, width);
  };
  auto new_slot = [&] {
    held.resize(held.size() + width);
    return static_cast<std::uint32_t>(held.size() / width - 1);
  };
  bulk::GateValues incoming;
  absl::flat_hash_map<NodePair, std::uint32_t, bulk::GateNodePairHash> pending;
  pending.reserve(request.resolved.size());
  for (const ResolvedEndpoints& r : request.resolved) {
    const NodePair pair{r.source, r.target};
    // The 0 is a placeholder, replaced by the new slot number just below when the pair is seen for
    // the first time.
    auto [it, first] = pending.try_emplace(pair, 0);
    bool has_current = !first;
    if (first) {
      it->second = new_slot();
      // Stored values are copied in only at the first row of a pair. Later rows merge into the
      // slot, which already includes them; copying again would discard the earlier rows.
      if (auto s = existing.empty() ? existing.end() : existing.find(pair); s != existing.end()) {
        std::span<std::optional<Value>> values = slot_values(it->second);
        for (std::size_t i = 0; i < width; ++i) values[i] = s->second.second[i];
        has_current = true;
      }
    }
    bulk::gate_fill_row(frame, r.row, columns, incoming);
    std::span<std::optional<Value>> values = slot_values(it->second);
    bulk::gate_merge_row(values, has_current, incoming, request.policy);
  }
  // These rows are grouped by their id values instead of node numbers, and no stored relationship
  // is looked up for them: the first row of an id pair always starts from nothing.
  absl::flat_hash_map<std::pair<Value, Value>, std::uint32_t, bulk::GateIdPairHash> by_ids;
  for (const UnresolvedEndpoints& u : request.unresolved) {
    auto [it, first] = by_ids.try_emplace(std::pair<Value, Value>{u.source_id, u.target_id}, 0);
    if (first) it->second = new_slot();
    bulk::gate_fill_row(frame, u.row, columns, incoming);
    std::span<std::optional<Value>> values = slot_values(it->second);
    bulk::gate_merge_row(values, !first, incoming, request.policy);
  }
  // Each relationship is judged once, on what it holds after the whole load: a later row of a
  // pair may bring the value an earlier one lacked.
  for (std::size_t slot = 0; slot * width < held.size(); ++slot)
    if (auto bad = judge(slot_values(static_cast<std::uint32_t>(slot)))) return bad;
  return std::nullopt;
}

}  // namespace rel_constraint_gate

}  // namespace tovlex
