// A prepared constant list for IN tests (x IN [constants]).
//
// Planning turns a literal IN list into a MembershipSet once, so that each row tests its value
// against the prepared set instead of evaluating and scanning the list. Short lists are
// scanned. From nine members on, the set carries a MembershipIndex that answers most probes
// with one hash lookup; members that cannot be hashed exactly (numbers of 2^53 and beyond,
// where a float and an integer differ by less than one unit, and every structured value) stay
// in a small residual list that is compared one by one. Hashed and scanned answers are the
// same for every probe: the keys fold exactly the values that coerced equality calls equal
// (integers, unique ids and integral floats share one key space; a date is the timestamp of its
// midnight; a text is also indexed under its one-element list text form).
//
// The set is immutable once built; copies share the index, and any number of threads may probe
// it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/datatypes/value_compare.h"
#include "engine/util/arc.h"

namespace tovlex::cypher {

// The exact hashed form of a scalar member.
struct MembershipKey {
  enum class Kind : std::uint8_t { Int, Float, Bool, Timestamp };
  Kind kind = Kind::Int;
  std::int64_t word = 0;       // Int: the integer; Float: the bits; Bool: 0/1; Timestamp: days
  std::uint32_t seconds = 0;   // Timestamp only
  std::uint32_t nanos = 0;     // Timestamp only

  bool operator==(const MembershipKey&) const = default;

  template <class H>
  friend H AbslHashValue(H h, const MembershipKey& k) {
    return H::combine(std::move(h), k.kind, k.word, k.seconds, k.nanos);
  }
};

class MembershipIndex {
 public:
  // Builds the index of `values` (Nulls and NaNs are not indexed).
  explicit MembershipIndex(const std::vector<Value>& values);
  ~MembershipIndex();
  MembershipIndex(const MembershipIndex&) = delete;
  MembershipIndex& operator=(const MembershipIndex&) = delete;

  // Three-valued membership: True when found, Unknown when only an unknown comparison with a
  // residual member remains (a Null probe against a non-empty residual included), else False.
  tovlex::Truth contains(const Value& probe) const;

  const std::vector<Value>& residual() const noexcept { return residual_; }

 private:
  tovlex::Truth scan_residual(const Value& probe) const;

  // The hash sets live in the source file, keeping hash-table headers out of the statement
  // tree's includes.
  struct Sets;
  std::vector<Value> residual_;
  std::unique_ptr<Sets> sets_;
};

class MembershipSet {
 public:
  // Lists shorter than this are scanned; from this size on they are indexed.
  static constexpr std::size_t kIndexThreshold = 9;

  MembershipSet() = default;
  // All of `values`, in their order, nulls included.
  explicit MembershipSet(std::vector<Value> values);
  static MembershipSet from_values(std::vector<Value> values) {
    return MembershipSet(std::move(values));
  }

  const std::vector<Value>& values() const noexcept { return values_; }
  bool has_null() const noexcept { return has_null_; }
  // Present exactly when the list has kIndexThreshold or more members.
  const Arc<MembershipIndex>& index() const noexcept { return index_; }
  bool empty() const noexcept { return values_.empty(); }

  // Two-valued membership (EXISTS subqueries): an unknown answer counts as not found, and a
  // Null probe is never found.
  bool contains(const Value& probe) const;

  // The three-valued `probe IN list` of conditions: False for an empty list, Unknown for a
  // Null probe; found is True; a miss is Unknown when the list holds a Null (or a comparison
  // was unknown), else False.
  tovlex::Truth contains_ternary(const Value& probe) const;

  // Same members in the same order; the index is derived from them.
  bool operator==(const MembershipSet& o) const noexcept { return values_ == o.values_; }

 private:
  std::vector<Value> values_;
  Arc<MembershipIndex> index_;
  bool has_null_ = false;
};

}  // namespace tovlex::cypher
