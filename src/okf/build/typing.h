// Declared property types applied to the rows a vault build writes.
//
// A vault's declaration may say that a property of a node type is an int, a date and so on.
// Front-matter values arrive as whatever YAML made of them, mostly texts; just before a row is
// written each declared column is brought to its type. A value that cannot be brought there is
// left exactly as written and reported once: typing never fails a build and never blanks a value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "okf/build/report.h"

namespace tovlex::okf {

// The value brought to the declared type ("string", "int", "float", "bool", "date", "datetime"
// or "list"), or none when it cannot be. Null stays Null whatever the type.
std::optional<Value> coerce_declared(const Value& value, std::string_view type);

// Coerces, in column order, every cell whose column has a declared type; each cell that cannot
// be coerced stays as written with the warning "`{place}`: {node_type}.{column} is declared
// `{type}` but holds {value} — left as written".
void type_note_values(std::vector<Value>& values, const std::vector<std::string>& columns,
                      const std::map<std::string, std::string>& declared,
                      std::string_view node_type, std::string_view place, VaultReport& report);

}  // namespace tovlex::okf
