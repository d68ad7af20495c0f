// What a declared schema asks to be enforced: its uniqueness keys, the merge of a new schema
// into an installed one, and the constraints a replacing installation would stop enforcing.
// Pure functions over the schema records.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/formats/records/schema_records.h"

namespace tovlex::schema {

// A node type and a non-empty property tuple. Ordered by type, then by tuple element-wise.
using UniquenessKey = std::pair<std::string, std::vector<std::string>>;

// The primary keys (all but id, which node identity already makes unique) and the non-empty
// unique tuples of every node declaration, sorted, each once. None gives none.
std::vector<UniquenessKey> uniqueness_keys(const SchemaDefinition* schema);

// `base` with every declaration of `incoming` put in under its type name, replacing the whole
// declaration of that name; declarations `incoming` does not name stay.
SchemaDefinition merge(SchemaDefinition base, const SchemaDefinition& incoming);

// The constraints (primary keys, unique tuples, required fields) of the node types of `current`
// that `incoming` does not declare, as "T.p (PRIMARY KEY)", "T.(a, b) (UNIQUE)" and
// "T.p (NOT NULL)", sorted. None without a current schema.
std::vector<std::string> replace_warning_items(const SchemaDefinition* current,
                                               const SchemaDefinition& incoming);

}  // namespace tovlex::schema
