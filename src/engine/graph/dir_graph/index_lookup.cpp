// Equality, IN, composite, range and id lookups over the graph's index layers.
//
// Every lookup answers none when no index can serve it (the caller then scans) and a list,
// possibly empty, when an index answered. Equality probes every stored key form that a scan
// would call equal (lookup_value_forms), so an index never changes a query's answer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/datatypes/lookup_value_forms.h"
#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/id_forms_lookup.h"
#include "engine/graph/dir_graph/id_index_warnings.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

constexpr std::uint64_t kMaxCompositeCombinations = 64;

using SV = std::pair<std::string_view, std::string_view>;

template <class Layer>
IndexStats stats_of(const Layer& layer) {
  IndexStats s;
  s.unique_values = layer.len();
  for (const auto& e : layer.collect_entries()) s.total_entries += e.nodes->size();
  s.avg_entries = s.unique_values == 0
                      ? 0.0
                      : static_cast<double>(s.total_entries) / static_cast<double>(s.unique_values);
  return s;
}

// A double converted to an integer the way range bounds need: saturating, NaN as 0.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}

std::optional<double> exact_number(const Value& v) {
  double f = 0;
  if (v.is_unique_id()) {
    f = v.as_unique_id();
  } else if (v.is_int64()) {
    f = static_cast<double>(v.as_int64());
  } else if (v.is_float64()) {
    f = v.as_float64();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(f) || std::fabs(f) >= kExactIntegerBound) return std::nullopt;
  return f;
}

bool reads_as_date(const Value& v) {
  return v.is_string() &&
         (parse_date_text(v.as_str()).has_value() || parse_timestamp_text(v.as_str()).has_value());
}

struct SubRange {
  RangeBound lower;
  RangeBound upper;
};

bool bound_is(const RangeBound& b, bool (Value::*pred)() const noexcept) {
  return b.kind == RangeBound::Kind::Unbounded || (b.value.*pred)();
}

// Whether a key lies inside the query's own bounds in the condition sense.
bool key_admitted(const Value& key, const RangeBound& lower, const RangeBound& upper) {
  if (lower.kind != RangeBound::Kind::Unbounded) {
    CompareOutcome c = value_compare(key, lower.value);
    if (c == CompareOutcome::Incomparable) return false;
    if (lower.kind == RangeBound::Kind::Excluded ? c != CompareOutcome::Greater
                                                 : c == CompareOutcome::Less) {
      return false;
    }
  }
  if (upper.kind != RangeBound::Kind::Unbounded) {
    CompareOutcome c = value_compare(key, upper.value);
    if (c == CompareOutcome::Incomparable) return false;
    if (upper.kind == RangeBound::Kind::Excluded ? c != CompareOutcome::Less
                                                 : c == CompareOutcome::Greater) {
      return false;
    }
  }
  return true;
}

// The storage-order sub-ranges that can hold keys between the bounds; none when the bounds are
// of a kind the range index cannot serve.
std::optional<std::vector<SubRange>> sub_ranges_for(const RangeBound& lower, const RangeBound& upper) {
  using K = RangeBound::Kind;
  std::vector<SubRange> out;
  const bool lower_open = lower.kind == K::Unbounded;
  const bool upper_open = upper.kind == K::Unbounded;
  if (lower_open && upper_open) {
    out.push_back({RangeBound::unbounded(), RangeBound::unbounded()});
    return out;
  }
  if (lower_open) out.push_back({RangeBound::included(Value::null()), RangeBound::included(Value::null())});

  auto keep_if_ordered = [&](SubRange r) {
    const auto c = r.lower.value.cmp(r.upper.value);
    if (c < 0 || (r.lower.value == r.upper.value && r.lower.kind == K::Included &&
                  r.upper.kind == K::Included)) {
      out.push_back(std::move(r));
    }
  };

  if (bound_is(lower, &Value::is_string) && bound_is(upper, &Value::is_string)) {
    if ((!lower_open && reads_as_date(lower.value)) || (!upper_open && reads_as_date(upper.value))) {
      return std::nullopt;
    }
    keep_if_ordered({lower_open ? RangeBound::included(Value::string("")) : lower,
                     upper_open ? RangeBound::excluded(Value::date_time(Date{Date::kMinDays}))
                                : upper});
    return out;
  }
  if (bound_is(lower, &Value::is_boolean) && bound_is(upper, &Value::is_boolean)) {
    keep_if_ordered({lower_open ? RangeBound::included(Value::boolean(false)) : lower,
                     upper_open ? RangeBound::included(Value::boolean(true)) : upper});
    return out;
  }

  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  if (!lower_open) {
    std::optional<double> n = exact_number(lower.value);
    if (!n) return std::nullopt;
    lo = *n;
  }
  if (!upper_open) {
    std::optional<double> n = exact_number(upper.value);
    if (!n) return std::nullopt;
    hi = *n;
  }
  const bool lo_incl = lower.kind != K::Excluded;
  const bool hi_incl = upper.kind != K::Excluded;
  if (hi < lo || (lo == hi && (!lo_incl || !hi_incl))) return std::vector<SubRange>{};

  const std::int64_t ilo = lower_open ? std::numeric_limits<std::int64_t>::min()
                           : lower.kind == K::Excluded ? saturating_i64(std::floor(lo)) + 1
                                                       : saturating_i64(std::ceil(lo));
  const std::int64_t ihi = upper_open ? std::numeric_limits<std::int64_t>::max()
                           : upper.kind == K::Excluded ? saturating_i64(std::ceil(hi)) - 1
                                                       : saturating_i64(std::floor(hi));
  if (ilo <= ihi) {
    const std::int64_t ulo = std::max<std::int64_t>(ilo, 0);
    const std::int64_t uhi = std::min<std::int64_t>(ihi, std::numeric_limits<std::uint32_t>::max());
    if (ulo <= uhi) {
      out.push_back({RangeBound::included(Value::unique_id(static_cast<std::uint32_t>(ulo))),
                     RangeBound::included(Value::unique_id(static_cast<std::uint32_t>(uhi)))});
    }
    out.push_back({RangeBound::included(Value::int64(ilo)), RangeBound::included(Value::int64(ihi))});
  }
  out.push_back({lo_incl ? RangeBound::included(Value::float64(lo)) : RangeBound::excluded(Value::float64(lo)),
                 hi_incl ? RangeBound::included(Value::float64(hi)) : RangeBound::excluded(Value::float64(hi))});
  return out;
}

// The id map of a type's nodes. While every id is an integer of one kind (what loads from
// integer columns give) the ids are gathered as numbers and built in one pass, which needs no
// Value or hash per node; the first id of another kind sends everything gathered so far, then
// the rest, through the general inserts. Both go in node order, so the nodes of a repeated id
// are held in node order either way.
// Below this many nodes one thread gathers the ids sooner than the pool starts.
constexpr std::size_t kParallelIdGatherFrom = 65536;
constexpr std::size_t kIdGatherChunk = 32768;

// The integer ids of a type's nodes gathered on the pool, chunk by chunk in node order, when
// every id present is an integer of one kind; nullopt as soon as any chunk meets another kind
// (the caller then takes the general path, which decides what such a map holds). The chunks'
// runs are kept as they were gathered: joining them would only copy every id once more into
// fresh memory.
struct GatheredIds {
  struct Run {
    std::vector<std::int64_t> numbers;
    std::vector<std::uint32_t> owners;
  };
  std::optional<ValueTag> tag;
  std::vector<Run> runs;
};

// The id of a columnar node whose store keeps its ids in a heap column of integers or unique
// ids, when its cell holds one: what NodeView::id() reads there, as its tag and number (an id
// held in the record or a mapped part, an empty cell, any other column kind: nothing, and the
// caller asks the view).
template <class T>
std::optional<std::int64_t> fixed_cell(const TypedColumn& column, std::uint32_t row) {
  const auto* c = std::get_if<FixedColumnData<T>>(&column.data());
  if (c == nullptr || row >= c->nulls.len() || c->nulls.get(row) != 0 || row >= c->data.len())
    return std::nullopt;
  return static_cast<std::int64_t>(c->data.get(row));
}

std::optional<std::pair<ValueTag, std::int64_t>> heap_integer_id(const NodeView& view) {
  const ColumnStore* store = view.store;
  if (store == nullptr || store->mapped || !store->id_column || !view.record->id.is_null())
    return std::nullopt;
  if (std::optional<std::int64_t> n = fixed_cell<std::int64_t>(*store->id_column, view.row))
    return std::pair{ValueTag::Int64, *n};
  if (std::optional<std::int64_t> n = fixed_cell<std::uint32_t>(*store->id_column, view.row))
    return std::pair{ValueTag::UniqueId, *n};
  return std::nullopt;
}

std::optional<GatheredIds> gather_integer_ids(const GraphBackend& backend, const NodeList& nodes) {
  std::vector<std::uint32_t> listed;
  std::span<const std::uint32_t> order = nodes.plain_nodes();
  if (order.size() != nodes.size()) {
    listed.reserve(nodes.size());
    nodes.for_each([&](std::uint32_t n) { listed.push_back(n); });
    order = listed;
  }
  struct Part {
    bool integral = true;
    std::optional<ValueTag> tag;
    GatheredIds::Run run;
  };
  std::vector<Part> parts = parallel::run_region(order.size(), kIdGatherChunk,
                                                 [&](const parallel::Chunk& c) {
    Part part;
    part.run.numbers.reserve(c.size());
    part.run.owners.reserve(c.size());
    // One walk over the chunk's nodes finds the column store of a run of one type once, not
    // once a node.
    const std::span<const std::uint32_t> chunk = order.subspan(c.begin, c.size());
    backend.for_each_node_view(chunk, [&](std::size_t k, const NodeView& view) {
      if (!part.integral) return;
      // A present cell of a heap id column of integers or unique ids is the id the view would
      // give, read without building the value.
      if (const auto id = heap_integer_id(view)) {
        if (part.tag && *part.tag != id->first) {
          part.integral = false;
          return;
        }
        part.tag = id->first;
        part.run.numbers.push_back(id->second);
        part.run.owners.push_back(chunk[k]);
        return;
      }
      const Value v = view.id();
      if (v.is_null()) return;
      if (!(v.is_int64() || v.is_unique_id()) || (part.tag && v.tag() != *part.tag)) {
        part.integral = false;
        return;
      }
      part.tag = v.tag();
      part.run.numbers.push_back(v.is_int64() ? v.as_int64() : std::int64_t{v.as_unique_id()});
      part.run.owners.push_back(chunk[k]);
    });
    return part;
  });
  GatheredIds out;
  for (const Part& part : parts) {
    if (!part.integral) return std::nullopt;
    if (part.tag && out.tag && *part.tag != *out.tag) return std::nullopt;
    if (part.tag) out.tag = part.tag;
  }
  out.runs.reserve(parts.size());
  for (Part& part : parts) out.runs.push_back(std::move(part.run));
  return out;
}

IdIndexSet::IdMap build_id_map(const GraphBackend& backend, const NodeList& nodes) {
  if (nodes.size() >= kParallelIdGatherFrom) {
    PinGuard pin = backend.pin_reads();
    if (std::optional<GatheredIds> gathered = gather_integer_ids(backend, nodes)) {
      IdIndexSet::IdMap out;
      if (gathered->tag) {
        std::vector<std::span<const std::int64_t>> ids;
        std::vector<std::span<const std::uint32_t>> owners;
        ids.reserve(gathered->runs.size());
        owners.reserve(gathered->runs.size());
        for (const GatheredIds::Run& run : gathered->runs) {
          ids.emplace_back(run.numbers);
          owners.emplace_back(run.owners);
        }
        out = IdIndexSet::IdMap::from_integer_id_runs(*gathered->tag, ids, owners);
      }
      out.node_count = nodes.size();
      return out;
    }
  }
  std::optional<ValueTag> tag;
  std::vector<std::int64_t> numbers;
  std::vector<std::uint32_t> owners;
  std::optional<IdIndexSet::IdMap> general;
  numbers.reserve(nodes.size());
  owners.reserve(nodes.size());
  PinGuard pin = backend.pin_reads();
  nodes.for_each([&](std::uint32_t n) {
    std::optional<NodeView> view = backend.node_view(n);
    if (!view) return;
    Value v = view->id();
    if (v.is_null()) return;
    if (!general) {
      if (!tag && (v.is_int64() || v.is_unique_id())) tag = v.tag();
      if (tag && v.tag() == *tag) {
        numbers.push_back(v.is_int64() ? v.as_int64() : std::int64_t{v.as_unique_id()});
        owners.push_back(n);
        return;
      }
      general.emplace();
      general->reserve(nodes.size());
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        general->add(*tag == ValueTag::Int64
                                 ? Value::int64(numbers[i])
                                 : Value::unique_id(static_cast<std::uint32_t>(numbers[i])),
                             owners[i]);
      }
      numbers = {};
      owners = {};
    }
    general->add(std::move(v), n);
  });
  IdIndexSet::IdMap out;
  if (general) {
    out = std::move(*general);
  } else if (tag) {
    out = IdIndexSet::IdMap::from_integer_ids(*tag, numbers, owners);
  }
  out.node_count = nodes.size();
  return out;
}

}  // namespace

std::optional<std::string> DirGraph::indexed_property_name(std::string_view type,
                                                           std::string_view property) const {
  const std::string_view resolved = resolve_property_alias(type, property);
  if (is_builtin_field(resolved)) return std::nullopt;
  if (has_property_index(type, property)) return std::string(property);
  auto via_alias = [&](std::string_view canonical,
                       const FieldAliasMap& aliases) -> std::optional<std::string> {
    if (property != canonical) {
      if (has_property_index(type, canonical)) return std::string(canonical);
      return std::nullopt;
    }
    auto it = aliases.find(std::string(type));
    if (it == aliases.end()) return std::nullopt;
    if (has_property_index(type, it->second)) return it->second;
    return std::nullopt;
  };
  if (resolved == "id") return via_alias("id", *id_field_aliases);
  if (resolved == "title") return via_alias("title", *title_field_aliases);
  return std::nullopt;
}

bool DirGraph::is_plain_property(std::optional<std::string_view> type, std::string_view first,
                                 std::string_view second) const {
  if (type) {
    if (is_builtin_field(resolve_property_alias(*type, first))) return false;
    return !is_builtin_field(resolve_property_alias(*type, second));
  }
  if (is_builtin_field(first)) return false;
  return !is_builtin_field(second);
}

std::optional<std::vector<std::uint32_t>> DirGraph::lookup_by_property(std::string_view type,
                                                                       std::string_view property,
                                                                       const Value& value) const {
  std::optional<std::string> name = indexed_property_name(type, property);
  if (!name) return std::nullopt;
  return lookup_index_entries(type, *name, value);
}

std::optional<std::vector<std::uint32_t>> DirGraph::lookup_index_entries(std::string_view type,
                                                                         std::string_view index,
                                                                         const Value& value) const {
  std::optional<std::vector<Value>> forms = lookup_value_forms(value);
  if (!forms) return std::nullopt;
  auto it = property_indices.find(SV(type, index));
  if (it == property_indices.end()) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const Value& f : *forms) {
    if (const NodeIndexList* list = it->second.get(f)) out.insert(out.end(), list->begin(), list->end());
  }
  if (forms->size() > 1) dedup_keep_first(out);
  return out;
}

std::optional<std::vector<std::uint32_t>> DirGraph::lookup_composite(
    std::string_view type, std::span<const std::string> names, std::span<const Value> values) const {
  if (names.size() != values.size()) return std::nullopt;
  for (const std::string& n : names) {
    if (is_builtin_field(resolve_property_alias(type, n))) return std::nullopt;
  }
  if (!std::is_sorted(names.begin(), names.end())) {
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    std::vector<std::string> sorted_names;
    std::vector<Value> sorted_values;
    for (std::size_t i : order) {
      sorted_names.push_back(names[i]);
      sorted_values.push_back(values[i]);
    }
    return lookup_composite(type, sorted_names, sorted_values);
  }
  auto it = composite_indices.find(std::pair<std::string_view, std::span<const std::string>>(type, names));
  if (it == composite_indices.end()) return std::nullopt;

  std::vector<std::vector<Value>> forms;
  forms.reserve(values.size());
  for (const Value& v : values) {
    std::optional<std::vector<Value>> f = lookup_value_forms(v);
    if (!f) return std::nullopt;
    forms.push_back(std::move(*f));
  }
  std::vector<std::uint32_t> out;
  for (const auto& f : forms) {
    if (f.empty()) return out;
  }
  std::uint64_t count = 1;
  for (const auto& f : forms) {
    count *= f.size();
    if (count > kMaxCompositeCombinations) return std::nullopt;
  }
  // Mixed-radix enumeration, the first value the most significant digit.
  std::vector<std::uint64_t> stride(forms.size(), 1);
  for (std::size_t j = forms.size(); j-- > 1;) stride[j - 1] = stride[j] * forms[j].size();
  CompositeKey key(forms.size());
  for (std::uint64_t k = 0; k < count; ++k) {
    for (std::size_t j = 0; j < forms.size(); ++j) {
      TOVLEX_CHECK(stride[j] != 0 && !forms[j].empty(), "a form count is at least 1");
      key[j] = forms[j][(k / stride[j]) % forms[j].size()];
    }
    if (const NodeIndexList* list = it->second.get(key)) out.insert(out.end(), list->begin(), list->end());
  }
  dedup_keep_first(out);
  return out;
}

std::optional<IndexStats> DirGraph::index_stats(std::string_view type, std::string_view property) const {
  auto it = property_indices.find(SV(type, property));
  if (it == property_indices.end()) return std::nullopt;
  return stats_of(it->second);
}

std::optional<IndexStats> DirGraph::composite_index_stats(std::string_view type,
                                                          std::span<const std::string> names) const {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  auto it = composite_indices.find(
      std::pair<std::string_view, std::span<const std::string>>(type, sorted));
  if (it == composite_indices.end()) return std::nullopt;
  return stats_of(it->second);
}

std::optional<std::vector<std::uint32_t>> DirGraph::lookup_range_index(std::string_view type,
                                                                       std::string_view property,
                                                                       const RangeBound& lower,
                                                                       const RangeBound& upper) const {
  const std::string_view resolved = resolve_property_alias(type, property);
  if (is_builtin_field(resolved)) return std::nullopt;
  auto it = range_indices.find(SV(type, resolved));
  if (it == range_indices.end()) return std::nullopt;
  std::optional<std::vector<SubRange>> ranges = sub_ranges_for(lower, upper);
  if (!ranges) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const SubRange& r : *ranges) {
    it->second.for_each_in_range(r.lower, r.upper, [&](const Value& key, const NodeIndexList& nodes) {
      if (key_admitted(key, lower, upper)) out.insert(out.end(), nodes.begin(), nodes.end());
    });
  }
  dedup_keep_first(out);
  return out;
}

Arc<IdIndexSet::IdMap> DirGraph::id_map_of(std::string_view type) const {
  std::optional<NodeList> nodes = nodes_of_type(type);
  if (!nodes) return Arc<IdIndexSet::IdMap>();
  Arc<IdIndexSet::IdMap> map = id_indices.find(type);
  if (!map || map->node_count != nodes->size()) {
    IdIndexSet::IdMap built = build_id_map(backend, *nodes);
    const std::uint64_t repeats = repeated_id_nodes(built);
    map = id_indices.insert(type, std::move(built));
    report_duplicate_ids(repeats, type);
  }
  return map;
}

std::optional<std::uint32_t> DirGraph::lookup_by_id(std::string_view type, const Value& id) const {
  const Arc<IdIndexSet::IdMap> map = id_map_of(type);
  if (!map) return std::nullopt;
  const IdIndexSet::IdMap& ids = *map;
  std::optional<std::vector<Value>> forms = lookup_value_forms(id);
  if (!forms) return ids.find(id);
  for (const Value& f : *forms) {
    if (std::optional<std::uint32_t> hit = ids.find(f)) return hit;
  }
  return std::nullopt;
}

namespace {

// The node of an integer id when the map holds all its ids densely (no general keys, no
// repeated ids): a float form of the id would be a general key, and of its Int64 and UniqueId
// forms only the dense kind's can be stored, at the slot of its number. So one slot answers
// what probing every form would. Nothing when the map or the id is not of this case.
std::optional<std::optional<std::uint32_t>> dense_only_find(const IdMap& map,
                                                            const Value& id) noexcept {
  if (map.general_size() != 0 || map.has_repeats() || !map.dense_tag()) return std::nullopt;
  std::int64_t number = 0;
  if (id.is_int64()) {
    number = id.as_int64();
  } else if (id.tag() == ValueTag::UniqueId) {
    number = id.as_unique_id();
  } else {
    return std::nullopt;
  }
  constexpr std::int64_t kLargestUniqueId = std::numeric_limits<std::uint32_t>::max();
  const bool storable = *map.dense_tag() == ValueTag::Int64 ||
                        (number >= 0 && number <= kLargestUniqueId);
  if (!storable) return std::optional<std::uint32_t>{};
  return map.find_number(number);
}

}  // namespace

std::vector<std::uint32_t> find_all_id_forms(const IdMap& map, const Value& id) {
  std::vector<std::uint32_t> out;
  if (const auto dense = dense_only_find(map, id)) {
    if (*dense) out.push_back(**dense);
    return out;
  }
  std::optional<std::vector<Value>> forms = lookup_value_forms(id);
  if (!forms) {
    map.find_all(id, out);
  } else {
    for (const Value& f : *forms) map.find_all(f, out);
  }
  // Node order, as a read of the type's nodes meets them. A unique id and the Int64 of its
  // number are one key, so the probes of both forms meet its nodes twice: each is kept once.
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::vector<std::uint32_t> DirGraph::lookup_all_by_id(std::string_view type, const Value& id) const {
  const Arc<IdIndexSet::IdMap> map = id_map_of(type);
  if (!map) return {};
  return find_all_id_forms(*map, id);
}

std::optional<std::vector<std::string>> DirGraph::expand_parent_type(
    std::string_view type, std::span<const std::string_view> equality_keys) const {
  if (equality_keys.empty()) return std::nullopt;
  bool is_parent = false;
  for (const auto& [child, parent] : *parent_types) is_parent = is_parent || parent == type;
  if (!is_parent) return std::nullopt;
  auto has_nodes = [&](std::string_view t) {
    std::optional<NodeList> l = nodes_of_type(t);
    return l && !l->empty();
  };
  std::vector<std::string> out;
  for (std::string& sub : subtypes_of(type)) {
    if (has_nodes(sub)) out.push_back(std::move(sub));
  }
  if (has_nodes(type)) out.emplace_back(type);
  if (out.empty()) return std::nullopt;
  for (const std::string& t : out) {
    for (std::string_view key : equality_keys) {
      if (resolve_property_alias(t, key) != "id" && !indexed_property_name(t, key)) return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string> DirGraph::subtypes_of(std::string_view type) const {
  std::vector<std::string> out;
  if (parent_types->empty()) return out;
  for (const auto& [child, parent] : *parent_types) {
    std::string_view cur = child;
    // The walk is bounded so that a cycle in the parent map ends it.
    for (std::size_t steps = 0; steps <= parent_types->size(); ++steps) {
      auto p = parent_types->find(std::string(cur));
      if (p == parent_types->end()) break;
      if (p->second == type) {
        out.push_back(child);
        break;
      }
      cur = p->second;
    }
  }
  return out;
}

std::vector<std::string> DirGraph::property_index_names(std::string_view property,
                                                        std::optional<std::string_view> type) const {
  std::vector<std::string> names{std::string(property)};
  auto sorted_values = [](const FieldAliasMap& m) {
    std::vector<std::string> v;
    for (const auto& [t, field] : m) v.push_back(field);
    std::sort(v.begin(), v.end());
    return v;
  };
  if (property == "id") {
    for (auto& a : sorted_values(*id_field_aliases)) names.push_back(std::move(a));
  } else if (property == "title" || property == "name" || property == "label") {
    names.insert(names.end(), {"title", "label", "name"});
    for (auto& a : sorted_values(*title_field_aliases)) names.push_back(std::move(a));
  }
  std::vector<std::string> out;
  for (std::string& n : names) {
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    if (is_plain_property(type, property, n)) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tovlex
