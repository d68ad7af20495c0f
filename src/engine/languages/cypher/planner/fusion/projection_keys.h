// Key texts of projection items and expressions, as the fusion passes compare them.
//
// A fusion pass has to tell which RETURN item an ORDER BY item names (ORDER BY age after
// RETURN n.age AS age, or ORDER BY n.age after an unaliased RETURN n.age). Both sides of such a
// comparison are produced here; the texts are never shown to users (column names come from
// expression_to_text) and are only compared with each other.
#pragma once

#include <string>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// "{variable}.{property}" for a property access, the name of a variable, "name(arg, arg)" for a
// call (DISTINCT not shown, so count(x) and count(DISTINCT x) share a key), and for every other
// kind the full structural dump of the tree: equal trees give equal texts, different trees
// different ones.
std::string projection_key_text(const Expression& e);

// The item's alias when it has one, else the key text of its expression.
std::string projection_item_key(const ReturnItem& item);

}  // namespace tovlex::cypher
