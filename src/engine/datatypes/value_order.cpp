// The two total orders over Value. Both are pure, never allocate and recurse only into nested
// lists, maps and structured values.
#include "engine/datatypes/value_order.h"

#include <cmath>

#include "engine/datatypes/prop_map.h"

namespace tovlex {

namespace {

// Indexed by the tag's numeric value, so the entries must keep the enum's order. The ranks are all
// different, 0 to 15; were two the same, cmp would call values of those variants equal. Int64 100
// (rank 3) thus sorts before Float64 1.0 (rank 4).
constexpr std::uint8_t kStorageRank[kValueTagCount] = {
    2,   // UniqueId
    3,   // Int64
    4,   // Float64
    5,   // String
    1,   // Boolean
    6,   // DateTime
    8,   // Point
    0,   // Null
    9,   // NodeRef
    7,   // Duration
    12,  // Node
    13,  // Relationship
    14,  // Path
    10,  // List
    11,  // Map
    15,  // Timestamp
};

// Indexed in the same way, but variants that compare with each other by value share a class: the
// three number variants have 11, DateTime and Timestamp have 6. Maps come first with 0 and nulls
// last with 12.
constexpr std::uint8_t kQueryClass[kValueTagCount] = {
    11,  // UniqueId
    11,  // Int64
    11,  // Float64
    9,   // String
    10,  // Boolean
    6,   // DateTime
    8,   // Point
    12,  // Null
    2,   // NodeRef
    7,   // Duration
    1,   // Node
    3,   // Relationship
    5,   // Path
    4,   // List
    0,   // Map
    6,   // Timestamp
};

// Must equal the class of the number entries above; otherwise mixed numbers would fall through to
// Value::cmp and be ordered by variant, not by value.
constexpr std::uint8_t kNumberClass = 11;

// Ordered floats by value (+0.0 equals -0.0); NaN above every other float and equal to NaN.
std::strong_ordering cmp_float(double a, double b) noexcept {
  // All three tests fail only when at least one side is NaN. Giving NaN a fixed place keeps the
  // order total, which sorting relies on.
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  if (a == b) return std::strong_ordering::equal;
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an && bn) return std::strong_ordering::equal;
  return an ? std::strong_ordering::greater : std::strong_ordering::less;
}

// Unsigned bytes, a prefix first: what std::string_view's comparison does.
std::strong_ordering cmp_bytes(std::string_view a, std::string_view b) noexcept {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering cmp_point(const Point& a, const Point& b) noexcept {
  if (auto c = cmp_float(a.lat, b.lat); c != 0) return c;
  return cmp_float(a.lon, b.lon);
}

template <class Ord, class Seq, class Cmp>
Ord cmp_sequence(const Seq& a, const Seq& b, Cmp cmp) noexcept {
  // The first unequal pair decides; without one, the shorter sequence comes first: [1, 9] is
  // before [2], and [1] before [1, 0].
  auto n = a.size() < b.size() ? a.size() : b.size();
  for (decltype(n) i = 0; i < n; ++i) {
    Ord c = cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

// A DateTime counts as its date at midnight.
Timestamp as_instant(const Value& v) noexcept {
  if (v.tag() == ValueTag::DateTime) return Timestamp{v.as_date(), 0, 0};
  return v.as_timestamp();
}

// An integer against a float, exactly: no rounding of the integer to a double.
std::weak_ordering cmp_int_float(std::int64_t i, double f) noexcept {
  if (std::isnan(f)) return std::weak_ordering::less;
  double t = std::trunc(f);
  // 2^63 is exact as a double, while the largest Int64 is not. The range tests must precede the
  // cast, which is undefined for a value out of range, and they settle the infinities too. The
  // lower test is strict because -2^63 is itself a valid Int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (t >= kTwo63) return std::weak_ordering::less;
  if (t < -kTwo63) return std::weak_ordering::greater;
  auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return i < ti ? std::weak_ordering::less : std::weak_ordering::greater;
  // The whole parts agree, so the fraction decides. Its sign matters because trunc goes toward
  // zero: for -2 against -2.5, t is -2 and frac is -0.5, so the integer is greater.
  double frac = f - t;
  if (frac > 0) return std::weak_ordering::less;
  if (frac < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering cmp_numbers(const Value& a, const Value& b) noexcept {
  bool af = a.is_float64(), bf = b.is_float64();
  auto as_int = [](const Value& v) -> std::int64_t {
    return v.is_int64() ? v.as_int64() : static_cast<std::int64_t>(v.as_unique_id());
  };
  if (!af && !bf) return as_int(a) <=> as_int(b);
  if (af && bf) return cmp_float(a.as_float64(), b.as_float64());
  if (bf) return cmp_int_float(as_int(a), b.as_float64());
  // The helper takes the integer first, so comparing 0 with its answer turns the order round: for
  // 2.5 against 2 it says less, and the result is greater.
  return 0 <=> cmp_int_float(as_int(b), a.as_float64());
}

}  // namespace

std::uint8_t storage_rank(ValueTag tag) noexcept {
  return kStorageRank[static_cast<unsigned>(tag) & 15u];
}

std::uint8_t query_class(ValueTag tag) noexcept {
  return kQueryClass[static_cast<unsigned>(tag) & 15u];
}

// ---- helpers shared by both orders --------------------------------------------------------------

std::strong_ordering Value::cmp_props(std::span<const PropEntry> a,
                                      std::span<const PropEntry> b) noexcept {
  // Entries are paired by position, which works because both maps are sorted by name. A differing
  // name decides before the values of that pair: {a: 1, b: 9} comes before {a: 1, c: 0}.
  return cmp_sequence<std::strong_ordering>(a, b, [](const PropEntry& x, const PropEntry& y) {
    if (auto c = cmp_bytes(x.name, y.name); c != 0) return c;
    return x.value.cmp(y.value);
  });
}

std::strong_ordering Value::cmp_slice(const PropMap& a, const PropMap& b) noexcept {
  return cmp_props(a.entries(), b.entries());
}

// Labels and properties are compared only when the ids are equal, and labels count in their stored
// order.
std::strong_ordering Value::cmp_node(const NodeValue& a, const NodeValue& b) noexcept {
  if (auto c = a.id <=> b.id; c != 0) return c;
  auto labels = cmp_sequence<std::strong_ordering>(
      a.labels, b.labels,
      [](const std::string& x, const std::string& y) { return cmp_bytes(x, y); });
  if (labels != 0) return labels;
  return cmp_slice(*a.properties, *b.properties);
}

std::strong_ordering Value::cmp_rel(const RelValue& a, const RelValue& b) noexcept {
  if (auto c = a.id <=> b.id; c != 0) return c;
  if (auto c = a.start_id <=> b.start_id; c != 0) return c;
  if (auto c = a.end_id <=> b.end_id; c != 0) return c;
  if (auto c = cmp_bytes(a.rel_type, b.rel_type); c != 0) return c;
  return cmp_slice(*a.properties, *b.properties);
}

std::strong_ordering Value::cmp_path(const PathValue& a, const PathValue& b) noexcept {
  auto nodes = cmp_sequence<std::strong_ordering>(a.nodes, b.nodes, &Value::cmp_node);
  if (nodes != 0) return nodes;
  return cmp_sequence<std::strong_ordering>(a.rels, b.rels, &Value::cmp_rel);
}

// ---- storage order ------------------------------------------------------------------------------

std::strong_ordering Value::cmp(const Value& o) const noexcept {
  // The tags must match before the switch, since each case reads the same payload member from both
  // sides.
  if (tag_ != o.tag_) return storage_rank(tag_) <=> storage_rank(o.tag_);
  switch (tag_) {
    case ValueTag::UniqueId:
    case ValueTag::NodeRef: return u_.u32 <=> o.u_.u32;
    case ValueTag::Int64: return u_.i64 <=> o.u_.i64;
    case ValueTag::Float64: return cmp_float(u_.f64, o.u_.f64);
    case ValueTag::String: return cmp_bytes(u_.str.view(), o.u_.str.view());
    case ValueTag::Boolean: return u_.b <=> o.u_.b;
    case ValueTag::DateTime: return u_.date <=> o.u_.date;
    case ValueTag::Point: return cmp_point(u_.point, o.u_.point);
    case ValueTag::Null: return std::strong_ordering::equal;
    case ValueTag::Duration: return u_.duration <=> o.u_.duration;
    case ValueTag::Timestamp: return u_.ts <=> o.u_.ts;
    case ValueTag::List:
      return cmp_sequence<std::strong_ordering>(
          u_.list.span(), o.u_.list.span(),
          [](const Value& x, const Value& y) { return x.cmp(y); });
    case ValueTag::Map: return cmp_slice(*u_.map, *o.u_.map);
    case ValueTag::Node: return cmp_node(*u_.node, *o.u_.node);
    case ValueTag::Relationship: return cmp_rel(*u_.rel, *o.u_.rel);
    case ValueTag::Path: return cmp_path(*u_.path, *o.u_.path);
  }
  return std::strong_ordering::equal;
}

// ---- query order --------------------------------------------------------------------------------

std::weak_ordering compare_values_for_order(const Value& a, const Value& b) noexcept {
  // A tie here does not mean equality in storage: Int64 1 and Float64 1.0 are equivalent in this
  // order, while Value::cmp puts the Int64 first.
  std::uint8_t ca = query_class(a.tag()), cb = query_class(b.tag());
  if (ca != cb) return ca <=> cb;
  if (ca == kNumberClass) return cmp_numbers(a, b);
  switch (a.tag()) {
    case ValueTag::DateTime:
    case ValueTag::Timestamp: return as_instant(a) <=> as_instant(b);
    case ValueTag::List:
      // Elements go through the query order again, so [1] and [1.0] tie as their elements do.
      return cmp_sequence<std::weak_ordering>(a.as_list().span(), b.as_list().span(),
                                              &compare_values_for_order);
    case ValueTag::Map:
      return cmp_sequence<std::weak_ordering>(
          a.as_map()->entries(), b.as_map()->entries(),
          [](const PropEntry& x, const PropEntry& y) -> std::weak_ordering {
            if (auto c = cmp_bytes(x.name, y.name); c != 0) return c;
            return compare_values_for_order(x.value, y.value);
          });
    // Properties inside nodes, relationships and paths therefore follow the storage order, where
    // Int64 2 comes before Float64 1.0.
    default:
      // Same variant, and every remaining variant orders as in the storage order.
      return a.cmp(b);
  }
}

}  // namespace tovlex
