#include "engine/languages/cypher/executor/fused/typed_scan_topk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/number_cells.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/typed_id_cells.h"
#include "engine/languages/cypher/executor/fused/typed_scan_runs.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {
namespace {

constexpr std::size_t kMaxTypedKeys = 4;
constexpr std::size_t kTypedCheckEvery = 10000;
// Candidates from which a parallel statement scans them in chunks on the query pool.
constexpr std::size_t kTypedParallelFrom = 4096;
// The most entries a buffer of kept ones holds beyond the limit.
constexpr std::uint64_t kTypedMostExtra = 65536;
// A parallel scan keeps at most this share (1/n) of a chunk's candidates per chunk.
constexpr std::size_t kTypedChunkShare = 4;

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
  // The key is the id and a node's record may hold its own (a graph other than a disk graph,
  // whose nodes are read from their slots).
  bool from_id = false;
  NumberCells cells;  // a property column
  // The store's ids, read by row (see id_number_cells).
  std::optional<NumberCells> ids;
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
  // The bounds as numbers of the column's kind (0 where there is none).
  std::int64_t lower_int = 0;
  std::int64_t upper_int = 0;
  double lower_float = 0.0;
  double upper_float = 0.0;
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

// One kept candidate: its keys' bits with a null flag per key, and its position.
struct Entry {
  std::array<std::uint64_t, kMaxTypedKeys> bits{};
  std::uint32_t nulls = 0;  // bit k: key k is null
  std::uint32_t position = 0;

  Cell key(std::size_t k) const { return Cell{bits[k], ((nulls >> k) & 1u) != 0}; }
  void set_key(std::size_t k, const Cell& c) {
    bits[k] = c.bits;
    nulls = (nulls & ~(1u << k)) | (c.null ? 1u << k : 0u);
  }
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
  if (cells.kind == TypedColumnKind::Int64) {
    if (c.lower) c.lower_int = c.lower->as_int64();
    if (c.upper) c.upper_int = c.upper->as_int64();
  } else {
    if (c.lower) c.lower_float = c.lower->as_float64();
    if (c.upper) c.upper_float = c.upper->as_float64();
  }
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
    return within(c.cells.ints()[row], c, c.lower_int, c.upper_int) ? Outcome::Pass : Outcome::Fail;
  }
  const double x = c.cells.floats()[row];
  // How a NaN cell meets a bound is left to the general test.
  if (std::isnan(x)) return Outcome::Undecided;
  return within(x, c, c.lower_float, c.upper_float) ? Outcome::Pass : Outcome::Fail;
}

Value key_value(const Cell& c, const KeyColumn& k) {
  if (c.null) return Value::null();
  if (k.floats) return Value::float64(cell_as<double>(c.bits));
  if (k.ids && k.ids->kind == TypedColumnKind::UniqueId)
    return Value::unique_id(static_cast<std::uint32_t>(c.bits));
  return Value::int64(cell_as<std::int64_t>(c.bits));
}

// The cell of `row` for one key; the row is below every key column's rows.
inline Cell read_key(const KeyColumn& col, std::uint32_t row) {
  if (col.ids) {
    if (col.ids->nulls[row] != 0) return Cell{};
    if (col.ids->kind == TypedColumnKind::UniqueId) return Cell{CellArray<std::uint32_t>{col.ids->cells}[row], false};
    return Cell{static_cast<std::uint64_t>(col.ids->ints()[row]), false};
  }
  if (col.cells.nulls[row] != 0) return Cell{};
  std::uint64_t bits = 0;
  std::memcpy(&bits, col.cells.cells + static_cast<std::size_t>(row) * 8, 8);
  return Cell{bits, false};
}

// The rows one key column answers for.
std::uint32_t key_rows(const KeyColumn& col) {
  if (col.ids) return col.ids->rows;
  return col.cells.rows;
}

// Everything a chunk of the scan reads, shared read-only by the chunks.
struct TypedScan {
  const CypherExecutor* exec = nullptr;
  const TypedScanRuns* runs = nullptr;
  std::vector<KeyColumn> columns;
  std::vector<Condition> conditions;
  std::uint64_t limit = 0;

  bool before(const Entry& a, const Entry& b) const {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const int c = compare_cells(a.key(k), b.key(k), columns[k]);
      if (c != 0) return c < 0;
    }
    return a.position < b.position;
  }
};

// The best `limit` entries offered to it, in no order. Entries gather in a buffer that is cut
// back to the best `limit` by a selection whenever it holds as many again (at most 65536 more);
// after a cut, an entry that does not come before the worst one kept is dropped at once.
class KeptEntries {
 public:
  KeptEntries(const TypedScan& scan, std::size_t expected) : scan_(scan) {
    const std::uint64_t limit = scan.limit;
    room_ = static_cast<std::size_t>(std::min<std::uint64_t>(
        limit + std::clamp<std::uint64_t>(limit, 64, kTypedMostExtra), std::numeric_limits<std::size_t>::max() / 2));
    entries_.reserve(std::min<std::size_t>({room_, expected, std::size_t{1} << 20}));
  }

  // The worst entry kept at the last cut, if there was one.
  const Entry* worst() const { return worst_ ? &*worst_ : nullptr; }

  void offer(const Entry& e) {
    if (worst_ && !scan_.before(e, *worst_)) return;
    entries_.push_back(e);
    if (entries_.size() >= room_) cut();
  }

  std::vector<Entry> finish() && {
    if (entries_.size() > scan_.limit) cut();
    return std::move(entries_);
  }

 private:
  void cut() {
    const auto limit = static_cast<std::ptrdiff_t>(scan_.limit);
    auto before = [this](const Entry& a, const Entry& b) { return scan_.before(a, b); };
    std::nth_element(entries_.begin(), entries_.begin() + (limit - 1), entries_.end(), before);
    entries_.resize(static_cast<std::size_t>(limit));
    worst_ = entries_.back();
  }

  const TypedScan& scan_;
  std::size_t room_ = 0;
  std::vector<Entry> entries_;
  std::optional<Entry> worst_;
};

// The best `limit` entries of the candidates [begin, end), in no order, or nothing when some
// candidate's cells cannot answer.
std::optional<std::vector<Entry>> scan_chunk(const TypedScan& scan, std::size_t begin,
                                             std::size_t end, const parallel::Chunk* chunk) {
  const CypherExecutor& exec = *scan.exec;
  const std::vector<TypedScanRun>& runs = scan.runs->runs;
  const std::vector<KeyColumn>& columns = scan.columns;
  const std::size_t n_keys = columns.size();
  const KeyColumn& first_key = columns.front();
  KeptEntries kept(scan, end - begin);
  Entry probe;
  // The run holding position `begin`: the last one starting at or before it.
  auto run = std::upper_bound(runs.begin(), runs.end(), begin,
                              [](std::size_t at, const TypedScanRun& r) { return at < r.position; });
  if (run != runs.begin()) --run;
  std::size_t since_check = kTypedCheckEvery;
  for (std::size_t at = begin; at < end && run != runs.end(); ++run) {
    const std::size_t run_end = std::min<std::size_t>(end, std::size_t{run->position} + run->length);
    for (; at < run_end; ++at) {
      if (++since_check >= kTypedCheckEvery) {
        since_check = 0;
        if (chunk != nullptr && chunk->stopped()) return std::move(kept).finish();
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
      }
      const std::uint32_t row = run->row + static_cast<std::uint32_t>(at - run->position);
      bool pass = true;
      for (const Condition& c : scan.conditions) {
        const Outcome o = test(c, row);
        if (o == Outcome::Undecided) return std::nullopt;
        if (o == Outcome::Fail) {
          pass = false;
          break;
        }
      }
      if (!pass) continue;
      // A candidate its first key already places after the worst kept entry (or level with it,
      // when it is the only key: the later candidate loses the tie) is dropped before the other
      // keys are read.
      const Cell first = read_key(first_key, row);
      if (const Entry* worst = kept.worst()) {
        const int c = compare_cells(first, worst->key(0), first_key);
        if (c > 0 || (c == 0 && n_keys == 1)) continue;
      }
      probe.set_key(0, first);
      for (std::size_t k = 1; k < n_keys; ++k) probe.set_key(k, read_key(columns[k], row));
      probe.position = static_cast<std::uint32_t>(at);
      kept.offer(probe);
    }
  }
  return std::move(kept).finish();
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

  TypedScan scan;
  scan.exec = &exec;
  scan.limit = limit;
  std::vector<KeyColumn>& columns = scan.columns;
  for (const FusedSortKey& key : keys) {
    const auto* access = key.expression.as<Expression::PropertyAccess>();
    if (access == nullptr || access->variable != variable) return std::nullopt;
    const std::string_view resolved = graph.resolve_property_alias(type, access->property);
    KeyColumn k;
    k.ascending = key.ascending;
    k.nulls_last = key.nulls_last;
    if (resolved == "id") {
      // A disk graph's saved nodes read their ids from the store's mapped part.
      if (disk != nullptr && !store.mapped) return std::nullopt;
      k.ids = id_number_cells(store);
      if (!k.ids) return std::nullopt;
      k.from_id = disk == nullptr;
    } else {
      if (reads_beside_the_cell(resolved)) return std::nullopt;
      std::optional<NumberCells> cells = number_cells_of(store, InternedKey::from_name(resolved));
      if (!cells) return std::nullopt;
      k.cells = *cells;
      k.floats = cells->kind == TypedColumnKind::Float64;
    }
    columns.push_back(k);
  }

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
      scan.conditions.push_back(std::move(*c));
    }
  }

  // The candidates' rows; every one of them must be covered by the columns read.
  const std::shared_ptr<const TypedScanRuns> runs = typed_scan_runs(exec, type, type_key, store);
  if (!runs->plain) return std::nullopt;
  scan.runs = runs.get();
  for (const KeyColumn& col : columns) {
    if (runs->row_end > key_rows(col)) return std::nullopt;
    // A record's own id stands before the column's.
    if (col.from_id && !runs->ids_in_column) return std::nullopt;
  }
  for (const Condition& c : scan.conditions) {
    if (runs->row_end > c.cells.rows) return std::nullopt;
  }

  auto before = [&scan](const Entry& a, const Entry& b) { return scan.before(a, b); };
  const std::size_t n = runs->candidates;
  std::vector<Entry> kept;
  // The chunks read only the columns' cell arrays, whatever graph holds them. A chunk that keeps
  // about as many entries as it scans drops nothing, and is left to one scan of them all.
  // One chunk per worker: each chunk fills its own buffer before it drops candidates, so fewer
  // chunks keep fewer entries.
  const std::size_t workers = std::max<std::size_t>(parallel::pool_size(), 1);
  const std::size_t chunk_len = std::max<std::size_t>((n + workers - 1) / workers, 1);
  if (exec.parallel && n >= kTypedParallelFrom && limit <= chunk_len / kTypedChunkShare) {
    std::vector<std::optional<std::vector<Entry>>> parts =
        parallel::run_region(n, chunk_len, [&](const parallel::Chunk& c) {
          return scan_chunk(scan, c.begin, c.end, &c);
        });
    for (auto& part : parts) {
      if (!part) return std::nullopt;
      kept.insert(kept.end(), part->begin(), part->end());
    }
    // Each chunk kept its best `limit`; the best `limit` of them all are the whole scan's (the
    // order is total, ties broken by candidate position, so no chunk order is needed).
    if (kept.size() > limit) {
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end(), before);
      kept.resize(static_cast<std::size_t>(limit));
    }
  } else {
    std::optional<std::vector<Entry>> all = scan_chunk(scan, 0, n, nullptr);
    if (!all) return std::nullopt;
    kept = std::move(*all);
  }
  // The skipped entries are told apart by a selection and dropped unsorted.
  const auto first = sort_after_skip(kept.begin(), kept.end(), skip, before);

  const std::vector<TypedScanRun>& all_runs = runs->runs;
  const std::size_t n_keys = columns.size();
  std::vector<TypedTopKRow> out;
  out.reserve(static_cast<std::size_t>(kept.end() - first));
  for (auto it = first; it != kept.end(); ++it) {
    const Entry& e = *it;
    auto run = std::upper_bound(all_runs.begin(), all_runs.end(), e.position,
                                [](std::uint64_t at, const TypedScanRun& r) { return at < r.position; });
    --run;
    TypedTopKRow row;
    row.node = run->node + static_cast<std::uint32_t>(e.position - run->position);
    row.keys.reserve(n_keys);
    for (std::size_t k = 0; k < n_keys; ++k) row.keys.push_back(key_value(e.key(k), columns[k]));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher
