// Taking one property off a node, and the constraint check every single-property write of an
// existing node runs first.
//
// The check reads the node's current values, applies the write to a copy and tests the copy
// against the declared required fields, primary key, PROPERTY TYPE constraints and unique
// indexes of the node's type. It changes nothing; on success it hands back the node's unique
// keys before and after the write so that the writer can move the node's unique-index entries
// once the write is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Removes the property `key` of `node` and gives the value it had (a stored Null included);
// none when the node does not hold it or the index names no live node. An inline property
// leaves the node's map; a column cell, or a property persisted by a disk graph, is overwritten
// with Null, which masks the old value.
std::optional<Value> take_node_property(DirGraph& graph, std::uint32_t node, InternedKey key);

// Whether the node's title is the one its "name" gives, and so follows a write of "name": the
// node stores the title's own value under "name", or has no title, or stores no name and holds
// its id as its title (a load without a title field). A title given apart from the name
// (CREATE's "title", a title column) stays when "name" changes.
bool title_follows_name(const DirGraph& graph, std::uint32_t node);

// Whether `title` is the stand-in CREATE gives a node of `type` made with no property but its
// id: "{type}_{number}". It is no given title, so the first name written replaces it.
bool is_stand_in_title(const Value& title, std::string_view type);

// The outcome of check_property_write_constraints: a violation, or the node's unique keys
// before and after the write.
struct PropertyWriteCheck {
  std::optional<ConstraintViolationRecord> violation;
  std::vector<UniqueKeyEntry> old_keys;
  std::vector<UniqueKeyEntry> new_keys;
  // A PROPERTY TYPE constraint or a uniqueness key judged the value in its kind: the write must
  // store it in that kind (keep_integer_for_constraint).
  bool judges_kind = false;
};

// Whether setting `property` of `node` (of type `type`) to `new_value` (none: removing it)
// keeps the declared constraints. A Null value counts as a removal for the required-field and
// unique tests and passes the PROPERTY TYPE test. `stores` may be null (no declared
// constraints beyond the schema's required fields).
PropertyWriteCheck check_property_write_constraints(const DirGraph& graph,
                                                    const ConstraintStores* stores,
                                                    std::string_view type, std::uint32_t node,
                                                    std::string_view property,
                                                    const std::optional<Value>& new_value);

// Moves the node's unique-index entries in the graph's stores from the check's old keys to its
// new keys. An old tuple that another node holds is left alone; with no keys to move the shared
// stores are not copied.
void update_unique_keys(DirGraph& graph, const PropertyWriteCheck& check, std::uint32_t node);

}  // namespace tovlex::cypher
