#include "engine/mutation/endpoint_resolution.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/id_forms_lookup.h"
#include "engine/util/huge_pages.h"
#include "engine/util/parallel.h"
#include "engine/graph/dir_graph/node_refs.h"

namespace tovlex {

namespace {

using cypher::ConstraintViolationRecord;
using cypher::UniqueKeyEntry;

// The id of one row and side: none for a missing cell or a Null.
std::optional<Value> id_cell(const DataFrame& frame, std::size_t column, std::size_t row) {
  std::optional<Value> v = DataFrame::value_at(frame.columns()[column], row);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

void note_missing(std::vector<Value>& missing,
                  absl::flat_hash_map<Value, bool, IndexKeyHash>& seen, const Value& id) {
  if (seen.try_emplace(id, true).second) missing.push_back(id);
}

// The title of a row for one side, and whether the row gave one.
std::pair<Value, bool> row_title(const DataFrame& frame, std::optional<std::size_t> column,
                                 const std::optional<std::vector<Value>>& values,
                                 std::size_t row) {
  if (values && row < values->size()) return {(*values)[row], true};
  if (column && *column < frame.column_count()) {
    if (std::optional<Value> v = DataFrame::value_at(frame.columns()[*column], row))
      return {std::move(*v), true};
  }
  return {Value::null(), false};
}

bool names_title(const DirGraph& g, std::string_view type, std::string_view property) {
  return g.resolve_property_alias(type, property) == "title";
}

// The unique tuples an admission would hold, and whether they may be held: for an endpoint that
// exists its current values with the new title, for a stub the values it will be created with.
struct AdmissionCheck {
  std::optional<ConstraintViolationRecord> violation;
  std::vector<UniqueKeyEntry> tuples;
};

AdmissionCheck check_admission(const DirGraph& g, const cypher::ConstraintStores& stores,
                               const TitleAdmission& a) {
  AdmissionCheck out;
  const std::string& type = a.node_type;
  const bool existing = a.existing_node.has_value();

  // Declared property types.
  if (auto per_type = stores.ddl_property_type_constraints.find(type);
      per_type != stores.ddl_property_type_constraints.end()) {
    for (const auto& [property, declared] : per_type->second) {
      std::optional<Value> v;
      if (existing) {
        if (!names_title(g, type, property)) continue;
        v = a.title;
      } else {
        v = title_admission::pending_node_property(g, a, property);
      }
      if (!v || v->is_null()) continue;
      if (auto bad = cypher::check_property_type_constraint(declared, type, property, *v)) {
        out.violation = std::move(bad);
        return out;
      }
    }
  }

  // A required title may not be written Null. A stub is exempt: it is marked provisional.
  if (existing && a.title.is_null() && g.schema_definition) {
    const auto& schemas = g.schema_definition->node_schemas;
    if (auto s = schemas.find(type); s != schemas.end()) {
      for (const std::string& field : s->second.required_fields) {
        if (!names_title(g, type, field)) continue;
        ConstraintViolationRecord r;
        r.label = type;
        r.properties = {field};
        r.detail = cypher::violation::MissingProperty{field};
        r.kind = ConstraintKind::NotNull;
        out.violation = std::move(r);
        return out;
      }
    }
  }

  // Unique constraints of the type.
  for (const auto& [key, index] : stores.unique_indexes) {
    if (key.first != type) continue;
    const std::vector<std::string>& props = key.second;
    if (existing && std::none_of(props.begin(), props.end(), [&](const std::string& p) {
          return names_title(g, type, p);
        }))
      continue;
    std::vector<Value> values;
    bool complete = true;
    for (const std::string& p : props) {
      std::optional<Value> v;
      if (!existing) {
        v = title_admission::pending_node_property(g, a, p);
      } else if (names_title(g, type, p)) {
        v = a.title;
      } else {
        const std::string_view resolved = g.resolve_property_alias(type, p);
        v = resolved == "id" ? g.backend.node_id(*a.existing_node)
                             : g.backend.node_property(*a.existing_node,
                                                       InternedKey::from_name(resolved));
      }
      if (!v || v->is_null()) {
        complete = false;
        break;
      }
      values.push_back(std::move(*v));
    }
    if (!complete) continue;
    out.tuples.push_back(UniqueKeyEntry{type, props, std::move(values)});
  }
  if (auto conflict = cypher::check_unique_conflicts(g, stores, out.tuples, existing,
                                                     existing ? *a.existing_node : 0)) {
    out.violation = std::move(conflict);
  }
  return out;
}

using ClaimKey = std::pair<std::string, std::vector<std::string>>;
using Claims = std::map<ClaimKey, absl::flat_hash_map<CompositeKey, std::size_t, IndexKeyHash>>;

std::optional<std::string> validate(DirGraph& g, const cypher::ConstraintStores& stores,
                                    const TitleAdmissionBatch& batch) {
  Claims claims;
  for (std::size_t pos = 0; pos < batch.admissions.size(); ++pos) {
    const TitleAdmission& a = batch.admissions[pos];
    AdmissionCheck check = check_admission(g, stores, a);
    if (check.violation) return cypher::constraint_violation_text(g, *check.violation);
    for (UniqueKeyEntry& t : check.tuples) {
      auto& held = claims[ClaimKey{t.label, t.properties}];
      auto [it, fresh] = held.try_emplace(t.values, pos);
      if (fresh || it->second == pos) continue;
      ConstraintViolationRecord r;
      r.label = t.label;
      r.properties = t.properties;
      r.detail = cypher::violation::Duplicate{t.values};
      r.kind = cypher::uniqueness_violation_kind(g, t.label, t.properties);
      return cypher::constraint_violation_text(g, r);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace title_admission {

void admit(TitleAdmissionBatch& batch, TitleAdmission admission, bool title_given) {
  std::optional<std::size_t> found;
  if (const auto* e = std::get_if<TitleAdmissionKey::Existing>(&admission.key.key)) {
    if (auto it = batch.existing_positions.find(e->node); it != batch.existing_positions.end())
      found = it->second;
    else
      batch.existing_positions.emplace(e->node, batch.admissions.size());
  } else {
    const auto& m = std::get<TitleAdmissionKey::Missing>(admission.key.key);
    auto& by_id = batch.missing_positions[m.node_type];
    if (auto it = by_id.find(m.id); it != by_id.end())
      found = it->second;
    else
      by_id.emplace(m.id, batch.admissions.size());
  }
  if (!found) {
    batch.admissions.push_back(std::move(admission));
    return;
  }
  TitleAdmission& slot = batch.admissions[*found];
  // A row without a title cell leaves the title the loader will write untouched, so the title
  // checked here stays the one that is stored.
  if (!title_given) admission.title = std::move(slot.title);
  slot = std::move(admission);
}

std::optional<Value> pending_node_property(const DirGraph& g, const TitleAdmission& admission,
                                           std::string_view property) {
  const std::string_view resolved = g.resolve_property_alias(admission.node_type, property);
  if (resolved == "_provisional") return Value::boolean(true);
  if (resolved == "title") {
    if (admission.title.is_null()) return std::nullopt;
    return admission.title;
  }
  if (resolved == "id") return admission.id;
  return std::nullopt;
}

}  // namespace title_admission

namespace bulk {

std::vector<Value> read_title_column(const DirGraph& g, const DataFrame& frame,
                                     std::size_t column) {
  const std::size_t rows = frame.row_count();
  std::vector<Value> out;
  out.reserve(rows);
  PinGuard pin = g.backend.pin_reads();
  noderefs::NodeValueCache cache;
  for (std::size_t r = 0; r < rows; ++r) {
    std::optional<Value> v;
    if (column < frame.column_count()) v = DataFrame::value_at(frame.columns()[column], r);
    Value cell = v ? std::move(*v) : Value::null();
    if (std::optional<Value> rebound = noderefs::rebind_value(g, cell, cache))
      cell = std::move(*rebound);
    out.push_back(std::move(cell));
  }
  return out;
}

namespace {

// Resolves one side's ids for a whole load. The type's id map is built (when due) and fetched
// once instead of per row. When every id of the map sits in its dense part (integer ids in a
// compact range, what integer id columns become) and no id names two nodes, integer ids are
// answered from those slots directly. Any other id, and every id of a map with keys outside the
// slots, goes the graph's own way, so the answers are the ones a per-row lookup gives: every node
// of the type that holds the id.
class SideResolver {
 public:
  SideResolver(const DirGraph& g, std::string_view type) {
    Arc<IdIndexSet::IdMap> map = g.id_map_of(type);
    if (!map) return;
    all_ = map;
    // With every key an integer of the dense kind, an integer or unique-id query finds exactly
    // the key of its own number: its other forms (a float, the other integer kind) match no key,
    // and a number outside the slots is no key at all.
    if (map->general_size() != 0 || map->has_repeats()) return;
    map_ = std::move(map);
  }

  // The nodes holding `id`, in node order (none: the id is missing).
  std::vector<std::uint32_t> lookup(const Value& id) const {
    if (map_) {
      std::optional<std::uint32_t> hit;
      if (id.tag() == ValueTag::UniqueId) hit = map_->find_number(id.as_unique_id());
      if (id.tag() == ValueTag::Int64) hit = map_->find_number(id.as_int64());
      if (id.tag() == ValueTag::UniqueId || id.tag() == ValueTag::Int64) {
        if (hit) return {*hit};
        return {};
      }
    }
    // The graph's lookup_all_by_id on the map fetched once: a load of string ids otherwise
    // fetches (and reference-counts) the type's map twice per row.
    if (!all_) return {};
    return find_all_id_forms(*all_, id);
  }

  // Whether integer ids are answered from the dense slots.
  bool dense() const noexcept { return static_cast<bool>(map_); }
  // The answer of `lookup` for an integer id, when dense() holds.
  std::optional<std::uint32_t> lookup_number(std::int64_t number) const noexcept {
    return map_->find_number(number);
  }

 private:
  // Held so the slots stay valid while the load reads them.
  Arc<IdIndexSet::IdMap> map_;
  // The type's map, whatever its keys (none: the type has no nodes).
  Arc<IdIndexSet::IdMap> all_;
};

}  // namespace

namespace {

// Rows one task of the parallel integer resolution takes: large enough that joining the lists
// costs little next to resolving them, small enough that a load in chunks of 100,000 rows (a
// junction table's) is still resolved side by side.
constexpr std::size_t kResolveChunk = std::size_t{1} << 14;

// Integer id cells (Int64 or UniqueId columns) read without making a Value per row.
class IntegerIds {
 public:
  explicit IntegerIds(const FrameColumn& column) {
    if (const auto* c = std::get_if<CellsOf<ColumnKind::Int64>>(&column.cells)) int64_ = c;
    if (const auto* c = std::get_if<CellsOf<ColumnKind::UniqueId>>(&column.cells)) unique_ = c;
  }
  bool usable() const noexcept { return int64_ != nullptr || unique_ != nullptr; }
  // The row's id as a number; none for a missing cell or a row past the column's end.
  std::optional<std::int64_t> at(std::size_t row) const noexcept {
    if (int64_ != nullptr) return row < int64_->size() ? (*int64_)[row] : std::nullopt;
    if (row >= unique_->size() || !(*unique_)[row]) return std::nullopt;
    return static_cast<std::int64_t>(*(*unique_)[row]);
  }
  // The Value the frame holds for a present cell.
  Value value(std::int64_t number) const {
    return int64_ != nullptr ? Value::int64(number)
                             : Value::unique_id(static_cast<std::uint32_t>(number));
  }

 private:
  const CellsOf<ColumnKind::Int64>* int64_ = nullptr;
  const CellsOf<ColumnKind::UniqueId>* unique_ = nullptr;
};

}  // namespace

EndpointResolution resolve_ids(const DirGraph& g, const DataFrame& frame,
                               std::string_view source_type, std::string_view target_type,
                               std::size_t source_column, std::size_t target_column) {
  EndpointResolution out;
  absl::flat_hash_map<Value, bool, IndexKeyHash> seen_source, seen_target;
  const std::size_t rows = frame.row_count();
  const SideResolver source_ids(g, source_type);
  const SideResolver target_ids(g, target_type);
  const IntegerIds source_numbers(frame.columns()[source_column]);
  const IntegerIds target_numbers(frame.columns()[target_column]);
  if (source_ids.dense() && target_ids.dense() && source_numbers.usable() &&
      target_numbers.usable()) {
    // Integer ids against dense slots: the same answers as the general loop below, without a
    // Value per cell. The rows are cut into chunks resolved side by side (the lookups only read);
    // the chunks' lists are then joined in row order, and the missing ids noted in that order.
    struct Part {
      std::vector<ResolvedEndpoints> resolved;
      std::vector<UnresolvedEndpoints> unresolved;
      // Per unresolved row: bit 0 set when its source is missing, bit 1 when its target is.
      std::vector<std::uint8_t> missing_sides;
      std::uint64_t null_sources = 0;
      std::uint64_t null_targets = 0;
    };
    std::vector<Part> parts = parallel::run_region(
        rows, kResolveChunk, [&](const parallel::Chunk& chunk) {
          Part p;
          p.resolved.reserve(chunk.size());
          for (std::size_t r = chunk.begin; r < chunk.end; ++r) {
            const std::optional<std::int64_t> s = source_numbers.at(r);
            if (!s) {
              ++p.null_sources;
              continue;
            }
            const std::optional<std::int64_t> t = target_numbers.at(r);
            if (!t) {
              ++p.null_targets;
              continue;
            }
            const std::optional<std::uint32_t> source = source_ids.lookup_number(*s);
            const std::optional<std::uint32_t> target = target_ids.lookup_number(*t);
            if (source && target) {
              p.resolved.push_back({r, *source, *target});
              continue;
            }
            p.unresolved.push_back({source_numbers.value(*s), r, target_numbers.value(*t)});
            p.missing_sides.push_back(static_cast<std::uint8_t>((source ? 0 : 1) | (target ? 0 : 2)));
          }
          return p;
        });
    std::size_t resolved = 0;
    for (const Part& p : parts) resolved += p.resolved.size();
    out.resolved.reserve(resolved);
    prepare_growth_for_fill(out.resolved);
    for (Part& p : parts) {
      out.skipped_source_null += p.null_sources;
      out.skipped_target_null += p.null_targets;
      out.resolved.insert(out.resolved.end(), p.resolved.begin(), p.resolved.end());
      p.resolved = std::vector<ResolvedEndpoints>();
      for (std::size_t i = 0; i < p.unresolved.size(); ++i) {
        UnresolvedEndpoints& u = p.unresolved[i];
        if (p.missing_sides[i] & 1) note_missing(out.missing_source_ids, seen_source, u.source_id);
        if (p.missing_sides[i] & 2) note_missing(out.missing_target_ids, seen_target, u.target_id);
        out.unresolved.push_back(std::move(u));
      }
    }
    return out;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    std::optional<Value> source_id = id_cell(frame, source_column, r);
    if (!source_id) {
      ++out.skipped_source_null;
      continue;
    }
    std::optional<Value> target_id = id_cell(frame, target_column, r);
    if (!target_id) {
      ++out.skipped_target_null;
      continue;
    }
    const std::vector<std::uint32_t> sources = source_ids.lookup(*source_id);
    const std::vector<std::uint32_t> targets = target_ids.lookup(*target_id);
    if (!sources.empty() && !targets.empty()) {
      // An id that several nodes hold connects each of them.
      for (std::uint32_t source : sources)
        for (std::uint32_t target : targets) out.resolved.push_back({r, source, target});
      continue;
    }
    if (sources.empty()) note_missing(out.missing_source_ids, seen_source, *source_id);
    if (targets.empty()) note_missing(out.missing_target_ids, seen_target, *target_id);
    out.unresolved.push_back({std::move(*source_id), r, std::move(*target_id)});
  }
  return out;
}

EndpointResult resolve_edge_endpoints(DirGraph& g, const DataFrame& frame,
                                      const EdgeEndpointSpec& spec,
                                      const cypher::ConstraintStores& constraints) {
  std::optional<std::size_t> source_col = frame.column_position(spec.source_id_field);
  if (!source_col) return fmt::format("Source ID column '{}' not found", spec.source_id_field);
  std::optional<std::size_t> target_col = frame.column_position(spec.target_id_field);
  if (!target_col) return fmt::format("Target ID column '{}' not found", spec.target_id_field);

  TitlePlan plan;
  // A title field that names no column is ignored.
  if (spec.source_title_field)
    plan.source_title_column = frame.column_position(*spec.source_title_field);
  if (spec.target_title_field)
    plan.target_title_column = frame.column_position(*spec.target_title_field);
  auto shares_id_column = [&](std::optional<std::size_t> c) {
    return c && (*c == *source_col || *c == *target_col);
  };
  if (shares_id_column(plan.source_title_column))
    plan.source_title_values = read_title_column(g, frame, *plan.source_title_column);
  if (shares_id_column(plan.target_title_column))
    plan.target_title_values = read_title_column(g, frame, *plan.target_title_column);

  EndpointResolution resolution =
      resolve_ids(g, frame, spec.source_type, spec.target_type, *source_col, *target_col);
  const bool source_titles = plan.source_title_column.has_value();
  const bool target_titles = plan.target_title_column.has_value();
  if (!source_titles && !target_titles)
    return std::pair<EndpointResolution, TitlePlan>{std::move(resolution), std::move(plan)};

  TitleAdmissionBatch batch;
  auto admit_side = [&](const std::string& type, std::optional<std::uint32_t> node, Value id,
                        std::optional<std::size_t> column,
                        const std::optional<std::vector<Value>>& values, std::size_t row) {
    auto [title, given] = row_title(frame, column, values, row);
    TitleAdmission a;
    a.node_type = type;
    if (node) {
      a.key.key = TitleAdmissionKey::Existing{*node};
    } else {
      a.key.key = TitleAdmissionKey::Missing{type, id};
    }
    a.existing_node = node;
    a.id = std::move(id);
    a.title = std::move(title);
    title_admission::admit(batch, std::move(a), given);
  };
  auto cell = [&](std::size_t column, std::size_t row) {
    std::optional<Value> v = DataFrame::value_at(frame.columns()[column], row);
    return v ? std::move(*v) : Value::null();
  };
  for (const ResolvedEndpoints& p : resolution.resolved) {
    const auto row = static_cast<std::size_t>(p.row);
    if (source_titles)
      admit_side(spec.source_type, p.source, cell(*source_col, row), plan.source_title_column,
                 plan.source_title_values, row);
    if (target_titles)
      admit_side(spec.target_type, p.target, cell(*target_col, row), plan.target_title_column,
                 plan.target_title_values, row);
  }
  for (const UnresolvedEndpoints& u : resolution.unresolved) {
    const auto row = static_cast<std::size_t>(u.row);
    if (source_titles)
      admit_side(spec.source_type, std::nullopt, u.source_id, plan.source_title_column,
                 plan.source_title_values, row);
    if (target_titles)
      admit_side(spec.target_type, std::nullopt, u.target_id, plan.target_title_column,
                 plan.target_title_values, row);
  }
  if (std::optional<std::string> refused = validate(g, constraints, batch)) return *refused;
  return std::pair<EndpointResolution, TitlePlan>{std::move(resolution), std::move(plan)};
}

}  // namespace bulk

}  // namespace tovlex
