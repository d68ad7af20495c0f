// A prepared constant set for IN tests (x IN [constants]).
//
// Planning turns a literal IN list into a MembershipSet once, so the executor tests membership
// without re-evaluating the list per row. This header holds only the part the statement tree
// needs: the distinct values in storage order, which makes the set's printed form and its
// equality independent of the order the values were written in.
#pragma once

#include <algorithm>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

class MembershipSet {
 public:
  MembershipSet() = default;
  explicit MembershipSet(std::vector<Value> values) : values_(std::move(values)) {
    std::sort(values_.begin(), values_.end(),
              [](const Value& a, const Value& b) { return a.cmp(b) < 0; });
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  }

  const std::vector<Value>& values() const noexcept { return values_; }
  bool contains(const Value& v) const noexcept {
    return std::binary_search(values_.begin(), values_.end(), v,
                              [](const Value& a, const Value& b) { return a.cmp(b) < 0; });
  }

  bool operator==(const MembershipSet& o) const noexcept { return values_ == o.values_; }

 private:
  std::vector<Value> values_;
};

}  // namespace tovlex::cypher
