/*
 * Keeps values in two flat arrays while rows share one set of names, and switches to a vector of
 * whole rows when one does not fit. The first row sets the layout; `add` compares each later row
 * with it, while `add_alike` relies on its caller for that. Readers call `prepare` once and then
 * `load` per row, and both branch on `spilled_`, so either form reads the same way.
 */
#include "engine/languages/cypher/executor/match_clause/compact_rows.h"

#include <utility>

namespace tovlex::cypher {

namespace {

template <class T>
bool same_names(const NamedBindings<T>& a, const NamedBindings<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name) return false;
  }
  return true;
}

}  // namespace

bool CompactRows::fits(const ResultRow& row) const {
  return row.paths.empty() && row.projected.empty() && same_names(row.nodes, layout_.nodes) &&
         same_names(row.edges, layout_.edges);
}

void CompactRows::add(const ResultRow& row) {
  if (!spilled_ && !has_layout_) {
    if (row.paths.empty() && row.projected.empty()) {
      layout_.nodes = row.nodes;
      layout_.edges = row.edges;
      has_layout_ = true;
    } else {
      spilled_ = true;
    }
  }
  // Must run before `count_` grows: spill() rebuilds exactly `count_` rows, and this row's values
  // are not in the arrays yet.
  if (!spilled_ && !fits(row)) spill();
  ++count_;
  if (spilled_) {
    full_.push_back(row);
    return;
  }
  for (const auto& n : row.nodes) nodes_.push_back(n.value);
  for (const auto& e : row.edges) edges_.push_back(e.value);
}

void CompactRows::add_alike(const ResultRow& row) {
  if (spilled_ || !has_layout_) {
    add(row);
    return;
  }
  ++count_;
  for (const auto& n : row.nodes) nodes_.push_back(n.value);
  for (const auto& e : row.edges) edges_.push_back(e.value);
}

void CompactRows::spill() {
  full_.reserve(count_ + 1);
  // prepare() and load() read the arrays only while `spilled_` is false, so the flag is set last.
  ResultRow row = prepare();
  for (std::size_t k = 0; k < count_; ++k) {
    load(k, row);
    full_.push_back(row);
  }
  nodes_ = {};
  edges_ = {};
  spilled_ = true;
}

ResultRow CompactRows::prepare() const {
  if (spilled_) return ResultRow{};
  return layout_;
}

void CompactRows::load(std::size_t k, ResultRow& row) const {
  if (spilled_) {
    row = full_[k];
    return;
  }
  const std::size_t n = layout_.nodes.size();
  const std::size_t e = layout_.edges.size();
  // Row k starts at k * n: with 3 nodes per row, row 2 reads nodes_[6] to nodes_[8].
  for (std::size_t i = 0; i < n; ++i) row.nodes[i].value = nodes_[k * n + i];
  for (std::size_t i = 0; i < e; ++i) row.edges[i].value = edges_[k * e + i];
}

std::vector<ResultRow> CompactRows::release() {
  std::vector<ResultRow> out;
  if (spilled_) {
    out = std::move(full_);
  } else {
    out.reserve(count_);
    ResultRow row = prepare();
    for (std::size_t k = 0; k < count_; ++k) {
      load(k, row);
      out.push_back(row);
    }
  }
  *this = CompactRows{};
  return out;
}

}  // namespace tovlex::cypher
