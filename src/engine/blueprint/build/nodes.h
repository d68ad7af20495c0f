// The node build of one specification: which column is the id, which the title, which columns
// become properties with which types, how rows are filtered, numbered, given geometry and split
// off for time series. `prepare_node_rows` works on the whole table in memory and hands its
// rows back for the node phase to insert; `build_nodes` reads a large input in chunks and
// inserts each chunk itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/blueprint/build/spec_entry.h"
#include "engine/datatypes/data_frame.h"
#include "engine/formats/records/type_config_records.h"

namespace tovlex::blueprint::nodes {

// How a specification's rows become time series.
struct SeriesPlan {
  bool parts = false;                     // false: one date column
  std::vector<std::string> time_columns;  // the date column, or the part columns year first
  std::string resolution;
  std::vector<std::string> channels;                         // in document order
  std::vector<std::pair<std::string, std::string>> renames;  // (column, channel)
  TextOrderedMap units;
};

struct Skipped {};
struct Failed {
  std::string message;
};
struct Prepared {
  std::string type_name;
  std::string id_column;
  std::optional<std::string> title_column;  // none: the id titles the nodes
  DataFrame frame;
  std::vector<std::string> warnings;
  // Whether the frame's rows are the input's data rows one for one (nothing filtered out).
  bool rows_numbered = true;
  std::optional<SpatialConfig> spatial;
  // With a time series: every row of the node declaration, and the node rows behind `frame`
  // (one per id) through which a series finds the id its node was keyed by.
  std::shared_ptr<const RowTable> series_table;
  std::shared_ptr<const RowTable> node_rows;
  std::optional<SeriesPlan> series;
};
using PreparedNodes = std::variant<Skipped, Failed, Prepared>;

// Rows per chunk of a streamed build (TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE, default 250000).
std::uint64_t chunk_size();

// A count setting: an optional "+" and decimal digits within 64 bits; nothing otherwise.
std::optional<std::uint64_t> count_setting(const char* name);

// The id column, then every foreign-key column, then the parent key column; each once.
std::vector<std::string> key_columns(const SpecEntry& entry, const std::string& id_column);

// The table's columns in order without the skipped and excluded ones (the id and the title
// column stay even then); a repeated name once.
std::vector<std::string> property_columns(const std::vector<std::string>& columns,
                                          const std::string& id_column,
                                          const std::optional<std::string>& title_column,
                                          const std::set<std::string, std::less<>>& skipped,
                                          const std::set<std::string, std::less<>>& excluded);

// Adds the type name of each known column kind for the columns `declared` does not name.
void fill_inferred_types(TextOrderedMap& declared, const DeclaredTypes& kinds);

PreparedNodes prepare_node_rows(const SpecEntry& entry, const InputsMap& inputs, BuildCache& cache);

// A streamed build's failure. `unreadable_input` marks a failure to read the input itself
// (a streamed input is always a file that is there), which stops the whole build.
struct StreamFailure {
  std::string message;
  bool unreadable_input = false;
};

std::optional<StreamFailure> build_nodes(DirGraph& graph, const SpecEntry& entry,
                                         const InputsMap& inputs, TypedColumnCache& typed_columns,
                                         BuildReport& report);

// Attaches the series of a prepared specification to its nodes (already inserted) and merges
// the plan into the type's time-series configuration. Rows without a readable time and ids
// that name no node are left out with a warning; an impossible date ends the build.
std::optional<std::string> attach_timeseries(DirGraph& graph, const Prepared& prepared,
                                             BuildReport& report);

}  // namespace tovlex::blueprint::nodes
