// CREATE [RANGE] INDEX, DROP INDEX, CREATE CONSTRAINT and DROP CONSTRAINT statements.
//
// Each statement reports what it changed in the four schema counters only (indexes added and
// removed, constraints added and removed). IF NOT EXISTS / IF EXISTS turn only the "already
// there" and "not there" cases into successes with zero counters. Refusals throw and leave the
// graph as it was: a constraint the existing data breaks as a failed constraint creation, every
// other refusal as an execution error whose text names the offending item and ends with the fix.
// Under a write scope a node label must be in the scope, and a relationship type must have an
// endpoint type in it. Every constraint declaration and withdrawal, and every index built or
// dropped here, is handed to the change recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The code of a declarable property type: 0 BOOLEAN, 1 STRING, 2 INTEGER, 3 FLOAT, 4 DATE,
// 5 LOCAL DATETIME, 6 DURATION, 7 POINT (the PropertyType order), kNoPropertyType otherwise.
inline constexpr std::uint8_t kNoPropertyType = 255;
// The words of `written` upper-cased and joined by one blank, matched exactly against the eight
// names ("local   datetime" is LOCAL DATETIME; INT and LIST<INTEGER> are unknown).
std::uint8_t parse_property_type(std::string_view written);

// Refuses an index on a name that is only a secondary label, never a node type: property
// indexes are keyed by primary type, so it would never be consulted.
void check_index_label(const DirGraph& graph, const std::string& label);

// Whether the driver runs `command` here (index and constraint creation and removal).
bool is_schema_write(const SchemaCommand& command);

// Runs one schema write; the counters it changed are added to `stats`. A SHOW form is refused as
// an internal routing error.
void run_schema_write(DirGraph& graph, const SchemaCommand& command, WriteContext& ctx,
                      MutationStats& stats);

}  // namespace tovlex::cypher
