// x IN list: membership with the three-valued equality of conditions.
//
// Three shapes reach a row: a list written in the query whose items are not all constant (its
// items are computed one by one, and the scan stops at the first match), a constant list
// prepared once per plan (a MembershipSet, hashed from nine members on), and a list computed by
// an expression (a parameter, a property, a function result), which may also arrive as list
// text such as "[1, 2]". All three agree: an empty list never holds anything, not even null; a
// null probe in a non-empty list is unknown; a match is true; otherwise the answer is unknown
// when any comparison was (a null member, or [1, null] against [1, 2]), else false.
#pragma once

#include "engine/datatypes/value.h"
#include "engine/datatypes/value_compare.h"

namespace tovlex::cypher {

// Folds the comparisons of `probe IN [a, b, ...]` one item at a time, so the items after a
// match are never computed. The caller settles the empty list and the null probe before the
// first item.
class InListFold {
 public:
  // Compares one more item; true when the answer is settled (the item matched).
  bool add(const Value& probe, const Value& item) noexcept {
    const tovlex::Truth t = value_equals_ternary(probe, item);
    if (t == tovlex::Truth::True) {
      found_ = true;
      return true;
    }
    if (t == tovlex::Truth::Unknown) unknown_ = true;
    return false;
  }
  tovlex::Truth result() const noexcept {
    if (found_) return tovlex::Truth::True;
    return unknown_ ? tovlex::Truth::Unknown : tovlex::Truth::False;
  }

 private:
  bool found_ = false;
  bool unknown_ = false;
};

// `probe IN list_value` where the list comes from an expression: a null list is unknown, a List
// is used as it is, and anything else goes through the list-text reading (list text gives its
// items, every other value the empty list).
tovlex::Truth computed_list_membership(const Value& probe, const Value& list_value);

}  // namespace tovlex::cypher
