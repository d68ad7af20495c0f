#include "engine/mutation/bulk/fresh_edges.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"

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

}  // namespace

bool write_fresh_edges(DirGraph& g, ConnectionWriteBatch& batch, std::string_view connection_type,
                       std::span<const ResolvedEndpoints> rows, std::span<const FrameColumn> cells,
                       std::span<const PropertyColumn> columns) {
  if (rows.empty() || rows.size() >= kNoIndex) return false;
  if (!batch.writes_rows_alone(g, connection_type)) return false;
  if (std::any_of(cells.begin(), cells.end(),
                  [](const FrameColumn& c) { return holds_containers(c.kind); }))
    return false;
  std::optional<std::vector<Repeat>> repeats = repeated_pairs(rows);
  if (!repeats) return false;
  const ConflictHandling mode = batch.conflict_mode;
  if (!repeats->empty() && mode == ConflictHandling::Replace) return false;

  const auto start = std::chrono::steady_clock::now();
  const InternedKey type = g.interner.intern(connection_type);
  // The first row of each pair, in order; left empty when no pair repeats (row k is edge k).
  std::vector<std::size_t> firsts;
  if (!repeats->empty()) {
    firsts.reserve(rows.size() - repeats->size());
    std::size_t next = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (next < repeats->size() && (*repeats)[next].row == r) {
        ++next;
        continue;
      }
      firsts.push_back(r);
    }
  }
  auto row_of = [&](std::size_t k) { return firsts.empty() ? k : firsts[k]; };
  auto fields = [&](std::size_t row, EdgeProperties& out) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::optional<Value> v = DataFrame::value_at(cells[c], row);
      if (v && !v->is_null()) out.emplace_back(columns[c].key, std::move(*v));
    }
  };
  const std::size_t count = rows.size() - repeats->size();
  const std::optional<std::uint32_t> base = g.backend.append_edges(
      count,
      [&](std::size_t k) {
        const ResolvedEndpoints& r = rows[row_of(k)];
        return EdgeEnds{r.source, r.target};
      },
      [&](std::size_t k, EdgeData& edge) {
        edge.connection_type = type;
        fields(row_of(k), edge.properties);
      });
  if (!base) return false;

  // Later rows of a pair merge into its relationship in row order; Skip keeps the first row's.
  std::uint64_t merged = 0;
  if (mode != ConflictHandling::Skip) {
    for (const Repeat& r : *repeats) {
      const auto k = static_cast<std::uint32_t>(
          std::lower_bound(firsts.begin(), firsts.end(), r.first) - firsts.begin());
      EdgeData* edge = g.backend.edge_weight_mut(*base + k);
      if (!edge) continue;
      EdgeProperties incoming;
      fields(r.row, incoming);
      merge_edge_properties(*edge, incoming, mode);
      ++merged;
    }
  }
  // Every row was staged, repeated ones too: a key counts once any row holds a value under it.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::optional<Value> v = DataFrame::value_at(cells[c], r);
      if (v && !v->is_null()) {
        batch.note_key(columns[c].key, &*v);
        break;
      }
    }
  }
  g.invalidate_edge_type_caches();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  batch.note_written(count, merged, took.count());
  return true;
}

}  // namespace tovlex::bulk
