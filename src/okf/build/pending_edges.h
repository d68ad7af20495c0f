// The relationships a vault build gathers before it writes any: every phase records rows under
// (edge type, source label, target label), and the edge emission writes each key with one bulk
// load at the end, when every node they join exists.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/datatypes/prop_map.h"

namespace tovlex::okf {

struct PendingEdgeRow {
  std::string source_id;
  std::string target_id;
  std::vector<PropEntry> properties;
};

// (edge type, source label, target label), compared in that order byte-wise.
using PendingEdgeKey = std::tuple<std::string, std::string, std::string>;

struct PendingEdges {
  std::map<PendingEdgeKey, std::vector<PendingEdgeRow>> rows;
  // Edge types whose every row is an edge of its own, even when two rows join the same pair of
  // nodes (two embeds of one file in one note are two references, each with its ordinal and
  // text); the rows of any other type join one edge per pair.
  std::set<std::string> one_edge_per_row;

  void add(const std::string& edge, const std::string& source_label,
           const std::string& target_label, PendingEdgeRow row) {
    rows[PendingEdgeKey{edge, source_label, target_label}].push_back(std::move(row));
  }
  // Appends the source's rows of each key after the rows already held under it.
  void merge(PendingEdges&& source);
};

}  // namespace tovlex::okf
