// The time series of a CSV directory export: one table per node type whose exported nodes carry
// series ("series/<the type's node file name>"), one row per point: the node's id, the point's
// date and a column per channel; and the blueprint entry that reads it back, a sub-node of the
// type's own name (which adds to the type's nodes, here only their series) with a `timeseries`
// declaration of the type's resolution, channels and units.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io/export/csv_directory.h"

namespace tovlex {

class ExportSet;

struct CsvSeriesExport {
  // Node type -> its sub-node entry.
  std::map<std::string, nlohmann::json> entries;
  // The types whose series were written.
  std::set<std::string> types;
  std::uint64_t files_written = 0;
  std::vector<std::string> log;
};

// Node type -> the nodes of `groups` (node type -> the nodes its file holds) that carry a time
// series, in index order.
std::map<std::string, std::vector<std::uint32_t>> series_nodes_of(
    const DirGraph& graph, const std::map<std::string, std::vector<std::uint32_t>>& groups);

// Stages the series tables of `series` (from series_nodes_of) into `set`. A type whose nodes
// went to several files (ids of several kinds) is left out: its warning stays the caller's.
// Throws what staging a file throws.
CsvSeriesExport write_series_tables(const DirGraph& graph,
                                    const std::map<std::string, std::vector<std::uint32_t>>& series,
                                    const std::map<std::string, NodeTypeExport>& node_exports,
                                    ExportSet& set);

// The blueprint text with each entry added as a sub-node of its type, below the type's last
// entry of its own name.
std::string add_series_entries(const std::string& blueprint, const CsvSeriesExport& series);

}  // namespace tovlex
