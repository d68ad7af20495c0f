/*
 * Builds the prepared form of an IN list and answers probes against it. MembershipSet keeps the
 * values and, for long lists, a MembershipIndex. The index derives the keys of members and probes
 * with the same functions, so equal scalars meet in the hash sets, and only a miss goes on to the
 * residual members. It skips nulls, so MembershipSet remembers them itself and turns a
 * three-valued miss into Unknown.
 */
#include "engine/languages/cypher/ast/membership_set.h"

#include <absl/container/flat_hash_set.h>

#include <bit>
#include <cmath>
#include <functional>
#include <optional>

namespace tovlex::cypher {

struct MembershipIndex::Sets {
  absl::flat_hash_set<MembershipKey> scalars;
  // Members are query text, so the string set is keyed against chosen collisions.
  absl::flat_hash_set<std::string, SipStringHash, std::equal_to<>> strings;
};

namespace {

// 2^53: from this magnitude on, neighbouring doubles are more than one unit apart, so a float
// and an integer can no longer be matched through a shared integer key alone.
constexpr double kExactFloatLimit = 9007199254740992.0;
constexpr std::int64_t kExactIntLimit = 9007199254740992LL;

MembershipKey int_key(std::int64_t i) { return {MembershipKey::Kind::Int, i, 0, 0}; }

// 3.0 takes the Int key 3 and so meets the integer 3, while 2.5 is keyed by its bits. The range
// test comes before the cast because casting a double too large for int64 is undefined.
std::optional<MembershipKey> float_key(double f) {
  if (std::isnan(f)) return std::nullopt;
  if (std::abs(f) < kExactFloatLimit && f == std::trunc(f)) {
    return int_key(static_cast<std::int64_t>(f));
  }
  // Zeros are integral and took the Int key above, so the bits are canonical here.
  return MembershipKey{MembershipKey::Kind::Float, std::bit_cast<std::int64_t>(f), 0, 0};
}

MembershipKey timestamp_key(const Timestamp& t) {
  return {MembershipKey::Kind::Timestamp, t.date.days, t.seconds, t.nanos};
}

// Both ends are compared directly, as taking the absolute value would overflow for the smallest
// int64. The limit itself counts as inexact: 9007199254740993 rounds to it when converted to
// double.
bool int_is_inexact_as_float(std::int64_t i) {
  return i >= kExactIntLimit || i <= -kExactIntLimit;
}

// The key of a scalar probe or member; nothing for kinds without one (and for NaN).
std::optional<MembershipKey> key_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return int_key(v.as_unique_id());
    case ValueTag::Int64: return int_key(v.as_int64());
    case ValueTag::Float64: return float_key(v.as_float64());
    case ValueTag::Boolean: return MembershipKey{MembershipKey::Kind::Bool, v.as_bool() ? 1 : 0, 0, 0};
    case ValueTag::DateTime: return timestamp_key(Timestamp{v.as_date(), 0, 0});
    case ValueTag::Timestamp: return timestamp_key(v.as_timestamp());
    default: return std::nullopt;
  }
}

}  // namespace

// ---- MembershipIndex ----

MembershipIndex::MembershipIndex(const std::vector<Value>& values)
    : sets_(std::make_unique<Sets>()) {
  auto& scalars = sets_->scalars;
  auto& strings = sets_->strings;
  for (const Value& v : values) {
    switch (v.tag()) {
      case ValueTag::Null: break;
      case ValueTag::UniqueId:
      case ValueTag::Boolean:
      case ValueTag::DateTime:
      case ValueTag::Timestamp: scalars.insert(*key_of(v)); break;
      case ValueTag::Int64:
        scalars.insert(int_key(v.as_int64()));
        // Hashed and residual at once: an equal integer probe hits the key, while a float probe of
        // that size is keyed by its bits and can meet this member only in the residual scan.
        if (int_is_inexact_as_float(v.as_int64())) residual_.push_back(v);
        break;
      case ValueTag::Float64: {
        const double f = v.as_float64();
        if (std::isnan(f)) break;  // NaN equals nothing
        scalars.insert(*float_key(f));
        if (std::abs(f) >= kExactFloatLimit) residual_.push_back(v);
        break;
      }
      case ValueTag::String: {
        const std::string_view s = v.as_str();
        strings.emplace(std::string(s));
        // Both forms are stored, and contains tries both forms of the probe, so the inner text may
        // come from either side.
        if (auto inner = list_text_inner(s)) strings.emplace(std::string(*inner));
        break;
      }
      default: residual_.push_back(v); break;
    }
  }
}

// Defaulted here because unique_ptr can destroy Sets only where the type is complete.
MembershipIndex::~MembershipIndex() = default;

tovlex::Truth MembershipIndex::contains(const Value& probe) const {
  const auto& scalars = sets_->scalars;
  const auto& strings = sets_->strings;
  if (probe.is_string()) {
    const std::string_view s = probe.as_str();
    if (strings.contains(s)) return tovlex::Truth::True;
    if (auto inner = list_text_inner(s); inner && strings.contains(*inner)) {
      return tovlex::Truth::True;
    }
  } else if (auto key = key_of(probe); key && scalars.contains(*key)) {
    return tovlex::Truth::True;
  }
  // Reached after any hash miss, and also by probes that have no key, such as a null, a NaN or a
  // list.
  return scan_residual(probe);
}

tovlex::Truth MembershipIndex::scan_residual(const Value& probe) const {
  if (residual_.empty()) return tovlex::Truth::False;
  if (probe.is_null()) return tovlex::Truth::Unknown;
  bool unknown = false;
  for (const Value& member : residual_) {
    const tovlex::Truth t = value_equals_ternary(probe, member);
    if (t == tovlex::Truth::True) return tovlex::Truth::True;
    // Unknown does not end the scan, since a later member may still be equal.
    if (t == tovlex::Truth::Unknown) unknown = true;
  }
  return unknown ? tovlex::Truth::Unknown : tovlex::Truth::False;
}

// ---- MembershipSet ----

MembershipSet::MembershipSet(std::vector<Value> values) : values_(std::move(values)) {
  for (const Value& v : values_) {
    if (v.is_null()) {
      has_null_ = true;
      break;
    }
  }
  // Nulls count towards the threshold: eight numbers and a null make nine members and get an
  // index.
  if (values_.size() >= kIndexThreshold) index_ = make_arc<MembershipIndex>(values_);
}

bool MembershipSet::contains(const Value& probe) const {
  if (index_) return index_->contains(probe) == tovlex::Truth::True;
  if (probe.is_null()) return false;
  for (const Value& member : values_) {
    if (member.is_null()) continue;
    // Two lists or two maps match only when the ternary comparison says True; its Unknown counts
    // as a miss.
    const bool structured =
        (probe.is_list() && member.is_list()) || (probe.is_map() && member.is_map());
    if (structured ? value_equals_ternary(probe, member) == tovlex::Truth::True
                   : value_equals_coerced(probe, member)) {
      return true;
    }
  }
  return false;
}

tovlex::Truth MembershipSet::contains_ternary(const Value& probe) const {
  // The empty test precedes the null test, so null IN [] is False rather than Unknown.
  if (values_.empty()) return tovlex::Truth::False;
  if (probe.is_null()) return tovlex::Truth::Unknown;
  if (index_) {
    const tovlex::Truth t = index_->contains(probe);
    if (t != tovlex::Truth::False) return t;
    // The index holds no nulls: 9 IN [1, 2, 3, 4, 5, 6, 7, 8, null] misses there and becomes
    // Unknown here.
    return has_null_ ? tovlex::Truth::Unknown : tovlex::Truth::False;
  }
  return value_equals_for_cypher(probe, values_);
}

}  // namespace tovlex::cypher
