#include "engine/mutation/bulk/fresh_edges.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/huge_pages.h"

namespace tovlex::bulk {

namespace {

// A row whose (source, target) pair came up in an earlier row: its position and the position of
// the pair's first row.
struct Repeat {
  std::size_t row = 0;
  std::size_t first = 0;
};

// The repeated rows in row order; nothing when the rows are not ordered by source.
std::optional<std::vector<Repeat>> repeated_pairs(std::span<const ResolvedEndpoints> rows) {
  // A short run is searched pairwise; a long one is sorted by target.
  constexpr std::size_t kPairwise = 16;
  std::vector<Repeat> out;
  std::vector<std::pair<std::uint32_t, std::size_t>> by_target;
  std::size_t i = 0;
  while (i < rows.size()) {
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].source == rows[i].source) ++j;
    if (j < rows.size() && rows[j].source < rows[i].source) return std::nullopt;
    if (j - i <= kPairwise) {
      for (std::size_t b = i + 1; b < j; ++b) {
        for (std::size_t a = i; a < b; ++a) {
          if (rows[a].target == rows[b].target) {
            out.push_back(Repeat{b, a});
            break;
          }
        }
      }
    } else {
      by_target.clear();
      for (std::size_t r = i; r < j; ++r) by_target.emplace_back(rows[r].target, r);
      std::sort(by_target.begin(), by_target.end());
      const std::size_t from = out.size();
      for (std::size_t k = 1, first = by_target[0].second; k < by_target.size(); ++k) {
        if (by_target[k].first != by_target[k - 1].first) {
          first = by_target[k].second;
          continue;
        }
        out.push_back(Repeat{by_target[k].second, first});
      }
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                [](const Repeat& x, const Repeat& y) { return x.row < y.row; });
    }
    i = j;
  }
  return out;
}

bool holds_containers(ColumnKind kind) {
  return kind == ColumnKind::List || kind == ColumnKind::Map;
}

// Gives back the pages of rows [from, to) of the load's scratch arrays: the endpoints and the
// property cells of a kind that needs no destruction.
void release_rows(std::span<ResolvedEndpoints> rows, std::span<FrameColumn> cells,
                  std::size_t from, std::size_t to) {
  if (from >= to) return;
  release_pages(rows.data() + from, (to - from) * sizeof(ResolvedEndpoints));
  for (FrameColumn& column : cells) {
    std::visit(
        [&](auto& values) {
          using Cell = typename std::decay_t<decltype(values)>::value_type;
          if constexpr (std::is_trivially_destructible_v<Cell>) {
            if (to <= values.size())
              release_pages(values.data() + from, (to - from) * sizeof(Cell));
          }
        },
        column.cells);
  }
}

}  // namespace

bool write_fresh_edges(DirGraph& g, ConnectionWriteBatch& batch, std::string_view connection_type,
                       std::span<ResolvedEndpoints> rows, std::span<FrameColumn> cells,
                       std::span<const PropertyColumn> columns) {
  if (rows.empty() || rows.size() >= kNoIndex) return false;
  if (!batch.writes_rows_alone(g, connection_type)) return false;
  if (std::any_of(cells.begin(), cells.end(),
                  [](const FrameColumn& c) { return holds_containers(c.kind); }))
    return false;
  const std::optional<std::vector<Repeat>> found = repeated_pairs(rows);
  if (!found) return false;
  const std::vector<Repeat>& repeats = *found;
  const ConflictHandling mode = batch.conflict_mode;
  if (!repeats.empty() && mode == ConflictHandling::Replace) return false;

  const auto start = std::chrono::steady_clock::now();
  const InternedKey type = g.interner.intern(connection_type);
  // The rows that create a relationship are the ones no repeat names; the j-th repeat has
  // repeats[j].row - j of them before it.
  auto row_of = [&](std::size_t k) {
    const Repeat* first = repeats.data();
    auto earlier = [&](const Repeat& r) {
      return r.row - static_cast<std::size_t>(&r - first) <= k;
    };
    const auto before = std::partition_point(repeats.begin(), repeats.end(), earlier);
    return k + static_cast<std::size_t>(before - repeats.begin());
  };
  auto created_at = [&](std::size_t row) {
    const auto before = std::partition_point(repeats.begin(), repeats.end(),
                                             [&](const Repeat& r) { return r.row < row; }) -
                        repeats.begin();
    return row - static_cast<std::size_t>(before);
  };
  // Number columns (a junction table's usual properties) give their values straight from the
  // cells, without the general per-cell conversion; they give the same values.
  struct NumberCells {
    const CellsOf<ColumnKind::Float64>* floats = nullptr;
    const CellsOf<ColumnKind::Int64>* ints = nullptr;
  };
  std::vector<NumberCells> numbers(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    numbers[c].floats = std::get_if<CellsOf<ColumnKind::Float64>>(&cells[c].cells);
    numbers[c].ints = std::get_if<CellsOf<ColumnKind::Int64>>(&cells[c].cells);
  }
  auto fields = [&](std::size_t row, EdgeProperties& out) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (const auto* floats = numbers[c].floats) {
        if (row < floats->size() && (*floats)[row])
          out.emplace_back(columns[c].key, Value::float64(*(*floats)[row]));
        continue;
      }
      if (const auto* ints = numbers[c].ints) {
        if (row < ints->size() && (*ints)[row])
          out.emplace_back(columns[c].key, Value::int64(*(*ints)[row]));
        continue;
      }
      std::optional<Value> v = DataFrame::value_at(cells[c], row);
      if (v && !v->is_null()) out.emplace_back(columns[c].key, std::move(*v));
    }
  };
  // Every row counts as staged, repeated ones too: a key is noted once any row holds a value
  // under it, typed by the first such value. Read before any cell is given back.
  std::vector<std::optional<Value>> first_values(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t r = 0; r < rows.size() && !first_values[c]; ++r) {
      std::optional<Value> v = DataFrame::value_at(cells[c], r);
      if (v && !v->is_null()) first_values[c] = std::move(v);
    }
  }

  // The relationships go in in steps: each step's rows are given back once written, so the load
  // never holds both all its scratch and all its new relationships.
  constexpr std::size_t kSteps = 8;
  const std::size_t count = rows.size() - repeats.size();
  const std::size_t step = std::max<std::size_t>(1, (count + kSteps - 1) / kSteps);
  std::uint32_t base = 0;
  std::uint64_t merged = 0;
  std::size_t next_repeat = 0;
  std::size_t released = 0;
  for (std::size_t from = 0; from < count; from += step) {
    const std::size_t n = std::min(step, count - from);
    const std::optional<std::uint32_t> first = g.backend.append_edges(
        n, from == 0 ? count : n,
        [&](std::size_t k) {
          const ResolvedEndpoints& r = rows[row_of(from + k)];
          return EdgeEnds{r.source, r.target};
        },
        [&](std::size_t k, EdgeData& edge) {
          edge.connection_type = type;
          fields(row_of(from + k), edge.properties);
        });
    if (from == 0) {
      if (!first) return false;
      base = *first;
      for (std::size_t c = 0; c < columns.size(); ++c)
        if (first_values[c]) batch.note_key(columns[c].key, &*first_values[c]);
    } else {
      TOVLEX_CHECK(first == base + from, "write_fresh_edges: a later step was not appended");
    }
    // Later rows of a pair merge into its relationship in row order, each once the rows before
    // it are written; Skip keeps the first row's.
    const std::size_t done = from + n < count ? row_of(from + n) : rows.size();
    for (; next_repeat < repeats.size() && repeats[next_repeat].row < done; ++next_repeat) {
      if (mode == ConflictHandling::Skip) continue;
      const Repeat& r = repeats[next_repeat];
      EdgeData* edge =
          g.backend.edge_weight_mut(base + static_cast<std::uint32_t>(created_at(r.first)));
      if (!edge) continue;
      EdgeProperties incoming;
      fields(r.row, incoming);
      merge_edge_properties(*edge, incoming, mode);
      ++merged;
    }
    release_rows(rows, cells, released, done);
    released = done;
  }
  g.invalidate_edge_type_caches();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  batch.note_written(count, merged, took.count());
  return true;
}

}  // namespace tovlex::bulk
