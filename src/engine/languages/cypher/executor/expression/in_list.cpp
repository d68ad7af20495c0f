/*
 * Reduces the list side of IN to a span of items and leaves the membership answer to the shared
 * comparison.
 */
#include "engine/languages/cypher/executor/expression/in_list.h"

#include "engine/languages/cypher/executor/value_coercion.h"

namespace tovlex::cypher {

tovlex::Truth computed_list_membership(const Value& probe, const Value& list_value) {
  // Tested first: the list-text reading would make null an empty list, giving false instead of
  // unknown.
  if (list_value.is_null()) return tovlex::Truth::Unknown;
  if (list_value.is_list()) return value_equals_for_cypher(probe, list_value.as_list().span());
  const ValueList items = executor::value_as_list(list_value);
  return value_equals_for_cypher(probe, items.span());
}

}  // namespace tovlex::cypher
