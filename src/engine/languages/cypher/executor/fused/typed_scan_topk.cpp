#include "engine/languages/cypher/executor/fused/typed_scan_topk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/number_cells.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"

namespace tovlex::cypher {
namespace {

constexpr std::size_t kMaxTypedKeys = 4;
constexpr std::size_t kTypedCheckEvery = 10000;

// Names that read something other than the stored cell when the cell is missing.
bool reads_beside_the_cell(std::string_view name) {
  return name == "title" || name == "name" || name == "type" || name == "label" || name == "node_type";
}

// One number: the bits of an int64 or a double, or none.
struct Cell {
  std::uint64_t bits = 0;
  bool null = true;
};

// Where one sort key's numbers come from.
struct KeyColumn {
  bool from_id = false;
  NumberCells cells;  // a property column
  // The heap id column: whole numbers, or unique ids (`uids`).
  const FixedColumnData<std::int64_t>* ids = nullptr;
  const FixedColumnData<std::uint32_t>* uids = nullptr;
  std::uint32_t id_rows = 0;
  // A disk graph's saved ids, read by row (its nodes that are just their saved row).
  std::optional<IdCells> saved_ids;
  bool floats = false;
  bool ascending = true;
  bool nulls_last = true;
};

// A condition of the pattern on one number column: the cell within [lower, upper].
struct Condition {
  NumberCells cells;
  std::optional<Value> lower;
  bool lower_inclusive = true;
  std::optional<Value> upper;
  bool upper_inclusive = true;
};

enum class Outcome : std::uint8_t { Fail, Pass, Undecided };

template <class T>
T cell_as(std::uint64_t bits) {
  T x;
  std::memcpy(&x, &bits, sizeof(T));
  return x;
}

// -1, 0 or 1 as the numbers compare in an ORDER BY (NaN above every number, equal to NaN).
int compare_floats(double a, double b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_cells(const Cell& a, const Cell& b, const KeyColumn& k) {
  if (a.null || b.null) {
    if (a.null == b.null) return 0;
    return (a.null == k.nulls_last) ? 1 : -1;
  }
  int c = 0;
  if (k.floats) {
    c = compare_floats(cell_as<double>(a.bits), cell_as<double>(b.bits));
  } else {
    const auto x = cell_as<std::int64_t>(a.bits);
    const auto y = cell_as<std::int64_t>(b.bits);
    c = x < y ? -1 : (x > y ? 1 : 0);
  }
  return k.ascending ? c : -c;
}

struct Entry {
  std::array<Cell, kMaxTypedKeys> keys;
  std::uint64_t position = 0;
};

// Bounds of one kind with the column: an int64 column takes int64 bounds, a float64 column
// float64 bounds that are not NaN. Anything else is left to the general road.
bool bound_fits(const Value& v, const NumberCells& cells) {
  if (cells.kind == TypedColumnKind::Int64) return v.is_int64();
  return v.is_float64() && !std::isnan(v.as_float64());
}

std::optional<Condition> condition_of(const PropertyMatcher& m, const NumberCells& cells,
                                      const ParamMap& params) {
  using PM = PropertyMatcher;
  Condition c;
  c.cells = cells;
  if (const auto* x = m.as<PM::Equals>()) {
    c.lower = c.upper = x->value;
  } else if (const auto* x = m.as<PM::EqualsParam>()) {
    auto it = params.find(x->name);
    if (it == params.end()) return std::nullopt;
    c.lower = c.upper = it->second;
  } else if (const auto* x = m.as<PM::GreaterThan>()) {
    c.lower = x->value;
    c.lower_inclusive = false;
  } else if (const auto* x = m.as<PM::GreaterOrEqual>()) {
    c.lower = x->value;
  } else if (const auto* x = m.as<PM::LessThan>()) {
    c.upper = x->value;
    c.upper_inclusive = false;
  } else if (const auto* x = m.as<PM::LessOrEqual>()) {
    c.upper = x->value;
  } else if (const auto* x = m.as<PM::Range>()) {
    c.lower = x->lower;
    c.lower_inclusive = x->lower_inclusive;
    c.upper = x->upper;
    c.upper_inclusive = x->upper_inclusive;
  } else {
    return std::nullopt;
  }
  if (c.lower && !bound_fits(*c.lower, cells)) return std::nullopt;
  if (c.upper && !bound_fits(*c.upper, cells)) return std::nullopt;
  return c;
}

template <class T>
bool within(T x, const Condition& c, T lower, T upper) {
  if (c.lower && (c.lower_inclusive ? x < lower : x <= lower)) return false;
  if (c.upper && (c.upper_inclusive ? x > upper : x >= upper)) return false;
  return true;
}

Outcome test(const Condition& c, std::uint32_t row) {
  if (row >= c.cells.rows) return Outcome::Undecided;
  if (c.cells.nulls[row] != 0) return Outcome::Fail;
  if (c.cells.kind == TypedColumnKind::Int64) {
    const std::int64_t x = c.cells.ints()[row];
    const std::int64_t lo = c.lower ? c.lower->as_int64() : 0;
    const std::int64_t hi = c.upper ? c.upper->as_int64() : 0;
    return within(x, c, lo, hi) ? Outcome::Pass : Outcome::Fail;
  }
  const double x = c.cells.floats()[row];
  // How a NaN cell meets a bound is left to the general test.
  if (std::isnan(x)) return Outcome::Undecided;
  const double lo = c.lower ? c.lower->as_float64() : 0.0;
  const double hi = c.upper ? c.upper->as_float64() : 0.0;
  return within(x, c, lo, hi) ? Outcome::Pass : Outcome::Fail;
}

Value key_value(const Cell& c, const KeyColumn& k) {
  if (c.null) return Value::null();
  if (k.floats) return Value::float64(cell_as<double>(c.bits));
  if (k.uids != nullptr || (k.saved_ids && k.saved_ids->unique))
    return Value::unique_id(static_cast<std::uint32_t>(c.bits));
  return Value::int64(cell_as<std::int64_t>(c.bits));
}

}  // namespace

std::optional<std::vector<TypedTopKRow>> typed_scan_top_k(const CypherExecutor& exec,
                                                          const NodePattern& node,
                                                          const std::string& variable,
                                                          const std::vector<FusedSortKey>& keys,
                                                          std::uint64_t limit, std::uint64_t skip) {
  const DirGraph& graph = exec.graph();
  if (limit == 0 || keys.empty() || keys.size() > kMaxTypedKeys) return std::nullopt;
  if (!node.node_type || !node.extra_labels.empty() || node.alt_labels || !node.label_params.empty())
    return std::nullopt;
  if (!scan_columnar_allowed(graph)) return std::nullopt;
  // A disk graph's nodes are read from their slots: a node that is just its saved row has no
  // record of its own, and any other node sends the statement to the general road.
  const DiskGraph* disk = graph.backend.as_disk();
  const std::string& type = *node.node_type;
  if (!graph.subtypes_of(type).empty()) return std::nullopt;
  const InternedKey type_key = InternedKey::from_name(type);
  const Arc<ColumnStore>* held = graph.backend.column_store_for_type(type_key);
  if (held == nullptr || held->get() == nullptr) return std::nullopt;
  const ColumnStore& store = **held;

  std::vector<KeyColumn> columns;
  for (const FusedSortKey& key : keys) {
    const auto* access = key.expression.as<Expression::PropertyAccess>();
    if (access == nullptr || access->variable != variable) return std::nullopt;
    const std::string_view resolved = graph.resolve_property_alias(type, access->property);
    KeyColumn k;
    k.ascending = key.ascending;
    k.nulls_last = key.nulls_last;
    if (resolved == "id" && disk != nullptr) {
      k.saved_ids = mapped_id_cells_of(store);
      if (!k.saved_ids) return std::nullopt;
    } else if (resolved == "id") {
      // The store's id column, when the store has no mapped part to read it from first.
      if (store.mapped || !store.id_column) return std::nullopt;
      const ColumnData& data = store.id_column->data();
      k.from_id = true;
      k.ids = std::get_if<FixedColumnData<std::int64_t>>(&data);
      k.uids = std::get_if<FixedColumnData<std::uint32_t>>(&data);
      if (k.ids != nullptr) {
        k.id_rows = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({k.ids->data.len(), k.ids->nulls.len(), store.row_count}));
      } else if (k.uids != nullptr) {
        k.id_rows = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({k.uids->data.len(), k.uids->nulls.len(), store.row_count}));
      } else {
        return std::nullopt;
      }
    } else {
      if (reads_beside_the_cell(resolved)) return std::nullopt;
      std::optional<NumberCells> cells = number_cells_of(store, InternedKey::from_name(resolved));
      if (!cells) return std::nullopt;
      k.cells = *cells;
      k.floats = cells->kind == TypedColumnKind::Float64;
    }
    columns.push_back(k);
  }

  std::vector<Condition> conditions;
  NodePattern bare = node;
  if (node.properties && !node.properties->empty()) {
    // The candidates are then the type's nodes in order, as the scan takes them when no index
    // chooses them.
    if (!graph.property_indices.empty() || !graph.composite_indices.empty() ||
        !graph.range_indices.empty() || graph.backend.innermost().as_mapped() != nullptr)
      return std::nullopt;
    for (const auto& [name, matcher] : *node.properties) {
      if (graph.resolve_property_alias(type, name) != name || name == "id" || reads_beside_the_cell(name))
        return std::nullopt;
      std::optional<NumberCells> cells = number_cells_of(store, InternedKey::from_name(name));
      if (!cells) return std::nullopt;
      std::optional<Condition> c = condition_of(matcher, *cells, exec.params());
      if (!c) return std::nullopt;
      conditions.push_back(std::move(*c));
    }
  }
  bare.properties.reset();
  const std::vector<std::uint32_t> candidates = fused_node_candidates(exec, bare);

  const std::size_t n_keys = columns.size();
  auto before = [&](const Entry& a, const Entry& b) {
    for (std::size_t k = 0; k < n_keys; ++k) {
      const int c = compare_cells(a.keys[k], b.keys[k], columns[k]);
      if (c != 0) return c < 0;
    }
    return a.position < b.position;
  };
  std::vector<Entry> heap;
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({limit, candidates.size(), 1u << 20})));
  Entry probe;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i % kTypedCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const NodeData* record = nullptr;
    std::uint32_t row = 0;
    if (disk != nullptr) {
      const std::optional<NodeSlot> slot = disk->plain_node_slot(candidates[i]);
      if (!slot || slot->node_type != type_key) return std::nullopt;
      row = slot->row;
    } else {
      record = graph.backend.node_record(candidates[i]);
      if (record == nullptr || !record->is_columnar() || record->node_type != type_key)
        return std::nullopt;
      row = record->row();
    }
    if (store.is_tombstoned(row)) return std::nullopt;
    bool kept = true;
    for (const Condition& c : conditions) {
      const Outcome o = test(c, row);
      if (o == Outcome::Undecided) return std::nullopt;
      if (o == Outcome::Fail) {
        kept = false;
        break;
      }
    }
    if (!kept) continue;
    for (std::size_t k = 0; k < n_keys; ++k) {
      const KeyColumn& col = columns[k];
      Cell& cell = probe.keys[k];
      if (col.saved_ids) {
        if (row >= col.saved_ids->rows) return std::nullopt;
        const std::optional<std::int64_t> id = col.saved_ids->at(row);
        cell = id ? Cell{static_cast<std::uint64_t>(*id), false} : Cell{};
        continue;
      }
      if (col.from_id) {
        // The record's own id stands before the column's; it must be of the column's kind.
        if (!record->id.is_null()) {
          if (col.ids != nullptr && record->id.is_int64()) {
            cell = Cell{static_cast<std::uint64_t>(record->id.as_int64()), false};
          } else if (col.uids != nullptr && record->id.is_unique_id()) {
            cell = Cell{record->id.as_unique_id(), false};
          } else {
            return std::nullopt;
          }
        } else if (row >= col.id_rows) {
          return std::nullopt;
        } else if (col.ids != nullptr) {
          if (col.ids->nulls.as_slice()[row] != 0) {
            cell = Cell{};
          } else {
            cell = Cell{static_cast<std::uint64_t>(col.ids->data.as_slice()[row]), false};
          }
        } else if (col.uids->nulls.as_slice()[row] != 0) {
          cell = Cell{};
        } else {
          cell = Cell{col.uids->data.as_slice()[row], false};
        }
        continue;
      }
      if (row >= col.cells.rows) return std::nullopt;
      if (col.cells.nulls[row] != 0) {
        cell = Cell{};
      } else {
        std::uint64_t bits = 0;
        std::memcpy(&bits, col.cells.cells + static_cast<std::size_t>(row) * 8, 8);
        cell = Cell{bits, false};
      }
    }
    probe.position = i;
    if (heap.size() < limit) {
      heap.push_back(probe);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(probe, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = probe;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  // The skipped entries are told apart by a selection and dropped unsorted.
  const auto first = sort_after_skip(heap.begin(), heap.end(), skip, before);

  std::vector<TypedTopKRow> out;
  out.reserve(static_cast<std::size_t>(heap.end() - first));
  for (auto it = first; it != heap.end(); ++it) {
    const Entry& e = *it;
    TypedTopKRow row;
    row.node = candidates[e.position];
    row.keys.reserve(n_keys);
    for (std::size_t k = 0; k < n_keys; ++k) row.keys.push_back(key_value(e.keys[k], columns[k]));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher
