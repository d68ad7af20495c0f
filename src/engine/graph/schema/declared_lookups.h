// Lookups of what a graph declares about a node type: the shape of a table-valued property, the
// uniqueness constraint over a set of properties, and the properties its declared schema
// requires. Shared by the write paths, schema DDL and the description of a type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/records/type_config_records.h"

namespace tovlex {

class DirGraph;

// "{type}", U+001F, "{property}": the key of table-property registrations and shapes.
std::string table_property_key(std::string_view node_type, std::string_view property);

// The shape registered for (type, property), or none.
std::optional<PropertyShape> lookup_table_property_shape(const DirGraph& graph,
                                                         std::string_view node_type,
                                                         std::string_view property);

// The properties of the uniqueness constraint declared on the type over exactly these
// properties (compared as sorted sets), or none.
std::optional<std::vector<std::string>> find_unique_constraint(
    const DirGraph& graph, std::string_view node_type, std::vector<std::string> properties);

// The properties the type's declared schema requires: its required fields in declared order,
// then its key property when not already among them. Empty without a declared schema.
std::vector<std::string> declared_constraints_of_type(const DirGraph& graph,
                                                      std::string_view node_type);

}  // namespace tovlex
