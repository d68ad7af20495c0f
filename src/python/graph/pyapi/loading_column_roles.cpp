/*
 * Turns role words in column type pairs into spatial and temporal configs, rewriting each
 * recognised word in place to a plain load type. Every parser takes the pairs by value and returns
 * either a result or an error text, so a failed parse leaves the caller with a message and no
 * half-built config. Roles are gathered in one walk and checked for completeness afterwards, since
 * the two halves of a pair may come in any order. The combined parser feeds the pairs rewritten by
 * the spatial pass into the temporal one.
 */
#include "python/graph/pyapi/loading_column_roles.h"

#include <map>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"

namespace tovlex::py {

namespace {

// Either half may be unset during the walk; both must be set before it becomes a TypePropertyKey.
struct LatLon {
  std::optional<std::string> lat;
  std::optional<std::string> lon;
};

}  // namespace

std::variant<SpatialColumns, std::string> parse_spatial_column_types(ColumnTypePairs pairs) {
  bool any = false;
  LatLon location;
  std::optional<std::string> geometry;
  std::map<std::string, LatLon> points;
  TextMap shapes;
  for (auto& [column, type] : pairs) {
    // Lower-casing covers the whole word, so names inside it lose their case too: "Point.HQ.Lat"
    // defines point "hq". Column names keep theirs.
    const std::string word = cypher::to_lower_full(type);
    if (word == "location.lat") {
      // If two columns claim one role, the later one wins, though both are retyped.
      location.lat = column;
      type = "float";
    } else if (word == "location.lon") {
      location.lon = column;
      type = "float";
    } else if (word == "geometry") {
      geometry = column;
      type = "str";
    } else if (word.starts_with("point.")) {
      // Index 6 is just past "point.". In "point.site.lat" the second dot is at 10, giving name
      // "site" and side "lat"; "point.a.b.lat" gives side "b.lat" and is refused.
      const std::size_t second_dot = word.find('.', 6);
      const std::string side =
          second_dot == std::string::npos ? std::string() : word.substr(second_dot + 1);
      if (second_dot == std::string::npos || (side != "lat" && side != "lon")) {
        return fmt::format(
            "Invalid spatial type '{}' for column '{}'. Expected 'point.<name>.lat' or "
            "'point.<name>.lon'.",
            type, column);
      }
      LatLon& point = points[word.substr(6, second_dot - 6)];
      (side == "lat" ? point.lat : point.lon) = column;
      type = "float";
    } else if (word.starts_with("shape.")) {
      // Everything after "shape." is the name, further dots included.
      shapes[word.substr(6)] = column;
      type = "str";
    } else {
      // Skips the any flag, so plain and temporal words pass through unchanged and do not create a
      // config.
      continue;
    }
    any = true;
  }
  if (!any) return SpatialColumns{std::nullopt, std::move(pairs)};
  SpatialConfig config;
  if (location.lat.has_value() != location.lon.has_value()) {
    return std::string(
        "Incomplete location: both 'location.lat' and 'location.lon' must be specified.");
  }
  // The check above makes lat imply lon, so both can be dereferenced.
  if (location.lat) config.location = TypePropertyKey{*location.lat, *location.lon};
  // The map iterates in name order, so the incomplete point reported is the first by name, not by
  // column.
  for (const auto& [name, point] : points) {
    if (!point.lat || !point.lon) {
      return fmt::format(
          "Incomplete point '{0}': both 'point.{0}.lat' and 'point.{0}.lon' must be specified.",
          name);
    }
    config.points.emplace(name, TypePropertyKey{*point.lat, *point.lon});
  }
  config.geometry = std::move(geometry);
  config.shapes = std::move(shapes);
  return SpatialColumns{std::move(config), std::move(pairs)};
}

std::variant<TemporalColumns, std::string> parse_temporal_columns(ColumnTypePairs pairs) {
  std::optional<std::string> from;
  std::optional<std::string> to;
  for (auto& [column, type] : pairs) {
    const std::string word = cypher::to_lower_full(type);
    if (word == "validfrom") {
      from = column;
      type = "datetime";
    } else if (word == "validto") {
      to = column;
      type = "datetime";
    }
  }
  if (!from && !to) return TemporalColumns{std::nullopt, std::move(pairs)};
  if (!from || !to) {
    return std::string(
        "Incomplete temporal config: both 'validFrom' and 'validTo' column types must be "
        "specified.");
  }
  return TemporalColumns{TemporalConfig{*from, *to}, std::move(pairs)};
}

std::variant<TemporalLocationColumns, std::string> parse_temporal_location_config(
    ColumnTypePairs pairs) {
  // A spatial error returns before the temporal words are looked at.
  auto spatial = parse_spatial_column_types(std::move(pairs));
  if (auto* error = std::get_if<std::string>(&spatial)) return std::move(*error);
  auto& s = std::get<SpatialColumns>(spatial);
  auto temporal = parse_temporal_columns(std::move(s.pairs));
  if (auto* error = std::get_if<std::string>(&temporal)) return std::move(*error);
  auto& t = std::get<TemporalColumns>(temporal);
  return TemporalLocationColumns{std::move(s.config), std::move(t.config), std::move(t.pairs)};
}

}  // namespace tovlex::py
