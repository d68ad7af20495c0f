// The read-only schema statements: SHOW INDEXES, SHOW CONSTRAINTS, SHOW FUNCTIONS,
// SHOW PROCEDURES and SHOW ONTOLOGY.
//
// Each one lists what the graph (or a fixed catalogue) holds as a table of its own: the result
// rows carry one projected value per column, so they leave the read pipeline like the rows of
// a RETURN.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/schema/index_listing.h"
#include "engine/formats/records/schema_records.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher::schema_ddl {

// Whether `command` only reads (the SHOW forms), so that the read pipeline may run it.
bool is_schema_read(const SchemaCommand& command);

// Lists what `command` asks for. A schema change that reaches this function is refused as an
// internal error.
RowSet run_schema_read(const DirGraph& graph, const SchemaCommand& command);

// One declared constraint as SHOW CONSTRAINTS lists it.
struct ConstraintListingRow {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  bool relationship = false;
  ConstraintKind kind = ConstraintKind::Unique;
  std::optional<PropertyType> property_type;
};

// Every constraint of the graph (unique indexes, required node properties and declared keys,
// node property types, relationship NOT NULL, relationship property types), sorted by name,
// then by type text.
std::vector<ConstraintListingRow> constraint_listing_rows(const DirGraph& graph);
// "UNIQUENESS", "NODE_KEY", "NODE_PROPERTY_EXISTENCE", "RELATIONSHIP_PROPERTY_TYPE", ...
std::string constraint_listing_type(const ConstraintListingRow& row);
// The smallest registered name of the same entity, kind, label and property set (property order
// ignored; a key row also takes a uniqueness, then an existence name), else the canonical
// descriptor ("Person.email", "Person.(first, last)").
// The (column, value) pairs of one row of SHOW INDEXES / db.indexes and of SHOW CONSTRAINTS /
// db.constraints, in column order.
std::vector<std::pair<std::string_view, Value>> index_row_values(const IndexListingRow& index);
std::vector<std::pair<std::string_view, Value>> constraint_row_values(const ConstraintListingRow& c);

std::string constraint_display_name(const DirGraph& graph, bool relationship, ConstraintKind kind,
                                    const std::string& label,
                                    const std::vector<std::string>& properties);

}  // namespace tovlex::cypher::schema_ddl
