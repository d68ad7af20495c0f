// Spatial and temporal roles that a loader's column_types mapping gives to columns.
//
// Besides plain column types ("int", "string", ...), a type word can say that a column holds a
// latitude, a longitude, a geometry, a shape or the start or end of a validity period. These
// parsers pick such words out of the (column, type word) pairs, build the type's SpatialConfig
// or TemporalConfig, and hand back the pairs with each role word replaced by the plain type the
// column is loaded as. Pure functions: no Python, no graph.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/formats/records/type_config_records.h"

namespace tovlex::py {

using ColumnTypePairs = std::vector<std::pair<std::string, std::string>>;

struct SpatialColumns {
  std::optional<SpatialConfig> config;
  ColumnTypePairs pairs;
};
struct TemporalColumns {
  std::optional<TemporalConfig> config;
  ColumnTypePairs pairs;
};
struct TemporalLocationColumns {
  std::optional<SpatialConfig> spatial;
  std::optional<TemporalConfig> temporal;
  ColumnTypePairs pairs;
};

// location.lat / location.lon / geometry / point.<name>.lat|lon / shape.<name>, any letter case.
std::variant<SpatialColumns, std::string> parse_spatial_column_types(ColumnTypePairs pairs);
// validFrom / validTo, any letter case; both or neither.
std::variant<TemporalColumns, std::string> parse_temporal_columns(ColumnTypePairs pairs);
// The spatial parser, then the temporal one over its result.
std::variant<TemporalLocationColumns, std::string> parse_temporal_location_config(
    ColumnTypePairs pairs);

}  // namespace tovlex::py
