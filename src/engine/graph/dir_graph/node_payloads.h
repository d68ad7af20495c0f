// Node payloads and type metadata: node time series, parent types, spatial and time-series
// configurations, the schema lookups of a type's keys, and the sorted per-type name lists.
//
// Every setter of saved state hands the capture wrapper one change record holding the complete
// new value (never a delta), so the write-ahead log can replay it onto any graph. Setters
// replace whole values; nothing is merged.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value.h"
#include "engine/formats/records/text_map.h"
#include "engine/formats/sections/section_codecs.h"

namespace tovlex {

class DirGraph;
class GraphBackend;
struct WalRecord;
struct SpatialConfig;
struct TimeseriesConfig;

// Node index -> its time series (time index and channels), ordered so it saves as it is.
using NodeTimeseriesMap = binary_codec::TimeSeriesMap;

// Hands a change record to the capture wrapper; dropped unless the backend is a wrapper with
// capture switched on.
void record_change(GraphBackend& backend, WalRecord record);

// (type name, id) of a live node, the id read from its type's store when the record keeps none.
std::optional<std::pair<std::string, Value>> node_type_name_and_id(const DirGraph& g,
                                                                   std::uint32_t node);

// Adds (or replaces) one channel of a node's time series; the node's type configuration, when
// it has one, learns the channel name. The failure message, with nothing changed, when the node
// has no time series or the values do not match its time index.
std::optional<std::string> add_ts_channel(DirGraph& g, NodeTimeseriesMap& series,
                                          std::uint32_t node, std::string channel,
                                          std::vector<double> values);

// Replaces a node's time series.
void set_node_timeseries(DirGraph& g, NodeTimeseriesMap& series, std::uint32_t node,
                         TimeSeries value);

// Sets (or, with none, clears) a type's parent type.
void set_parent_type(DirGraph& g, std::string_view child, std::optional<std::string> parent);

void set_spatial_config(DirGraph& g, std::string_view type, SpatialConfig config);
void set_timeseries_config(DirGraph& g, std::string_view type, TimeseriesConfig config);

// The declared primary key of a type, or none.
std::optional<std::string> schema_primary_key(const DirGraph& g, std::string_view type);
// The declared unique property tuples of a type, in declaration order; empty when none.
std::vector<TextList> schema_unique_properties(const DirGraph& g, std::string_view type);

// Per-type name sets with the ordered list kept beside them while deferred writes are pending.
struct TypeNameSets {
  absl::flat_hash_map<std::string, std::set<std::string>, SipStringHash, std::equal_to<>> sets;
  std::vector<std::pair<std::string, std::vector<std::string>>> ordered;
};

// Every (type name, names) pair sorted by type name: from the ordered list while writes are
// pending, else from the sets.
std::vector<std::pair<std::string, std::vector<std::string>>> sorted_string_list_map(
    const TypeNameSets& names, bool has_pending_writes);

}  // namespace tovlex
