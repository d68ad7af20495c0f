// Value: the one value type of the engine.
//
// Properties, ids, titles, query parameters, expression results, result cells, index keys and
// logged mutations are all Values, and columns, rows and maps hold them by the million, so a
// Value is kept to 24 bytes: an 8-byte tag word and a 16-byte payload. Strings and lists carry a
// compact owned buffer (pointer, 32-bit length, 32-bit capacity) instead of std::string or
// std::vector; node, relationship and path values live behind one owning pointer; a map is a
// shared PropMap.
//
// Ownership: copying a Value copies what it owns (the elements of a short list, the node,
// relationship or path structure, the bytes of a short string) but never a PropMap, a long
// string's bytes or a long list's elements: maps, the `properties` of structured values, string
// buffers of kSharedTextBytes or more and list buffers of kSharedListItems or more are shared and
// copied only when a writer makes them exclusive. Rows that repeat one long text or list (UNWIND,
// expansions, collected lists) so hold one copy of it.
//
// Two orderings exist. Value::cmp (also operator<=>) is the storage order that ordered maps and
// range index levels use; compare_values_for_order is the query order of ORDER BY. Keep them
// apart: they disagree across variants and between numbers.
#pragma once

#include <atomic>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/hashing.h"
#include "engine/util/arc.h"

namespace tovlex {

class Value;
class PropMap;
struct PropEntry;

// The variant tags. The numbers are fixed: stored data uses them as variant numbers.
enum class ValueTag : std::uint8_t {
  UniqueId = 0,
  Int64 = 1,
  Float64 = 2,
  String = 3,
  Boolean = 4,
  DateTime = 5,
  Point = 6,
  Null = 7,
  NodeRef = 8,
  Duration = 9,
  Node = 10,
  Relationship = 11,
  Path = 12,
  List = 13,
  Map = 14,
  Timestamp = 15,
};

inline constexpr int kValueTagCount = 16;

// The variant's name as messages show it ("Int64", "List", ...).
std::string_view value_type_name(ValueTag tag) noexcept;

// ---- scalar payloads ------------------------------------------------------------------------

// A calendar date (proleptic Gregorian, no time of day): days since 1970-01-01.
struct Date {
  std::int32_t days = 0;

  // The supported range: -262143-01-01 to 262142-12-31, the years the date parser accepts.
  // Date arithmetic whose result falls outside it gives Null.
  static constexpr std::int32_t kMinYear = -262143;
  static constexpr std::int32_t kMaxYear = 262142;
  static constexpr std::int32_t kMinDays = -96465292;
  static constexpr std::int32_t kMaxDays = 95026236;

  struct Civil {
    std::int32_t year;
    std::uint8_t month;  // 1..12
    std::uint8_t day;    // 1..31
    bool operator==(const Civil&) const = default;
  };

  // The date `days` after 1970-01-01, or nothing outside the supported range.
  static std::optional<Date> from_days(std::int64_t days) noexcept;
  // The date of a calendar day, or nothing when the day doesn't exist or is out of range.
  static std::optional<Date> from_civil(std::int32_t year, unsigned month, unsigned day) noexcept;
  // Year, month and day. Defined for every int32 day number.
  Civil to_civil() const noexcept;

  auto operator<=>(const Date&) const = default;
};

struct Point {
  double lat = 0.0;
  double lon = 0.0;
};

// Three independent components; none is ever normalised into another (1 month is not 30 days,
// 86400 seconds are not a day).
struct Duration {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t seconds = 0;

  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;  // months, then days, then seconds
};

// A date and a time of day. `nanos` of 1,000,000,000 or more marks a leap second (shown as
// second 60).
struct Timestamp {
  Date date;
  std::uint32_t seconds = 0;  // since midnight
  std::uint32_t nanos = 0;    // fraction of the second

  // Now, in UTC, from the engine's one wall clock (engine/util/clock.h): what argument-less
  // temporal functions answer and what auto-timestamped writes stamp.
  static Timestamp now_utc();

  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;  // date, then seconds, then nanos
};

// ---- compact owned buffers ------------------------------------------------------------------

// A string buffer of this capacity or more carries a reference count in front of its bytes
// and is shared by copies; a shorter one is copied.
inline constexpr std::size_t kSharedTextBytes = 256;

// The UTF-8 bytes of a String value: pointer, 32-bit length, 32-bit capacity. Not
// NUL-terminated; use view(). A buffer of kSharedTextBytes or more is shared by copies (an
// atomic count before the bytes) and made exclusive by the first write (append, reserve).
class CompactString {
 public:
  CompactString() noexcept = default;
  explicit CompactString(std::string_view s);
  CompactString(const CompactString& o);
  CompactString(CompactString&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  CompactString& operator=(const CompactString& o);
  CompactString& operator=(CompactString&& o) noexcept;
  ~CompactString();

  std::string_view view() const noexcept { return {data_, size_}; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }

  void append(std::string_view s);
  void reserve(std::size_t n);

  // Whether the bytes are shared with another copy.
  bool shares_buffer() const noexcept;

  bool operator==(const CompactString& o) const noexcept { return view() == o.view(); }

 private:
  bool counted() const noexcept { return cap_ >= kSharedTextBytes; }
  // Gives up this copy's hold on the buffer, freeing it with the last one.
  void release() noexcept;
  // Moves the bytes into an exclusive buffer of at least `cap` bytes.
  void reallocate(std::size_t cap);

  char* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

// A list buffer of this capacity or more carries a reference count in front of its elements and
// is shared by copies; a shorter one is copied.
inline constexpr std::size_t kSharedListItems = 16;

// The owned elements of a List value: pointer, 32-bit length, 32-bit capacity. A buffer of
// kSharedListItems or more is shared by copies (an atomic count before the elements) and made
// exclusive by the first writable access: every non-const accessor (data, begin, end, [], front,
// back, span_mut) and every change (push_back, emplace_back, pop_back, resize) first gives this
// copy elements of its own. Read a list that may be shared through a const reference, and take
// no writable pointer or reference into a list that is then copied and written through.
class ValueList {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  ValueList() noexcept = default;
  ValueList(std::initializer_list<Value> init);
  explicit ValueList(std::vector<Value>&& v);
  ValueList(const ValueList& o);
  ValueList(ValueList&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  ValueList& operator=(const ValueList& o);
  ValueList& operator=(ValueList&& o) noexcept;
  ~ValueList();

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  Value* data() { make_exclusive(); return data_; }
  const Value* data() const noexcept { return data_; }
  Value* begin() { make_exclusive(); return data_; }
  Value* end();
  const Value* begin() const noexcept { return data_; }
  const Value* end() const noexcept;
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const noexcept;
  Value& front();
  Value& back();
  const Value& front() const noexcept;
  const Value& back() const noexcept;
  std::span<const Value> span() const noexcept;
  std::span<Value> span_mut();

  void reserve(std::size_t n);
  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back();
  // Empties the list; a shared buffer is left to its other holders.
  void clear() noexcept;
  // Grows with Null elements or drops elements from the end.
  void resize(std::size_t n);
  // Copies of the elements into a std::vector.
  std::vector<Value> to_vector() const;

  // Whether the elements are shared with another copy.
  bool shares_buffer() const noexcept {
    return counted() && holders()->load(std::memory_order_acquire) > 1;
  }

  bool operator==(const ValueList& o) const noexcept;

 private:
  bool counted() const noexcept { return cap_ >= kSharedListItems; }
  // The number of copies holding a counted buffer, kept in the 8 bytes before the elements.
  std::atomic<std::uint64_t>* holders() const noexcept {
    return reinterpret_cast<std::atomic<std::uint64_t>*>(
               reinterpret_cast<char*>(data_) - sizeof(std::atomic<std::uint64_t>));
  }
  // Gives this copy elements of its own when its buffer is shared.
  void make_exclusive() {
    if (shares_buffer()) reallocate(cap_);
  }
  // Moves (or, from a shared buffer, copies) the elements into an exclusive buffer of `cap`.
  void reallocate(std::size_t cap);
  // Gives up this copy's hold on the buffer, destroying the elements and freeing the buffer with
  // the last one, and leaves the list empty.
  void release() noexcept;
  void grow_for(std::size_t extra);

  Value* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

// ---- structured payloads --------------------------------------------------------------------

// A node materialised as a value.
struct NodeValue {
  std::uint32_t id = 0;
  std::vector<std::string> labels;  // in the order given when the value was built
  Arc<PropMap> properties;          // shared, never null (an empty map by default)
  // A node made up by a listing (the schema's node types), not read from a slot: `id` numbers
  // it within the listing and names no node of the graph. Takes part in neither equality,
  // hashing nor ordering.
  bool virtual_node = false;

  NodeValue();
  NodeValue(std::uint32_t id, std::vector<std::string> labels, Arc<PropMap> properties);

  bool operator==(const NodeValue& o) const noexcept;
};

// Which statement and which generation of an edge a relationship value was read from. It takes
// part in neither equality, hashing nor ordering.
struct RelationshipIncarnation {
  std::uint64_t statement_nonce = 0;
  std::uint32_t generation = 0;
  bool operator==(const RelationshipIncarnation&) const = default;
};

// A relationship materialised as a value.
struct RelValue {
  std::uint32_t id = 0;
  std::uint32_t start_id = 0;
  std::uint32_t end_id = 0;
  std::string rel_type;
  Arc<PropMap> properties;  // shared, never null
  std::optional<RelationshipIncarnation> incarnation;

  RelValue();
  RelValue(std::uint32_t id, std::uint32_t start_id, std::uint32_t end_id, std::string rel_type,
           Arc<PropMap> properties,
           std::optional<RelationshipIncarnation> incarnation = std::nullopt);

  // Ignores `incarnation`.
  bool operator==(const RelValue& o) const noexcept;
};

struct PathValue {
  std::vector<NodeValue> nodes;  // in path order
  std::vector<RelValue> rels;    // in path order

  bool operator==(const PathValue& o) const noexcept;
};

// ---- Value ----------------------------------------------------------------------------------

class Value {
 public:
  // ---- construction ----
  Value() noexcept : tag_(ValueTag::Null) { u_.i64 = 0; }  // Null
  Value(const Value& o);
  // Moves and destruction of scalars stay inline: they are most of the values an evaluation
  // makes and drops.
  Value(Value&& o) noexcept : tag_(ValueTag::Null) {
    if (holds_resource(o.tag_)) {
      move_from(o);
    } else {
      u_.i64 = 0;
      std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&o.u_), sizeof(u_));
      tag_ = o.tag_;
      o.tag_ = ValueTag::Null;
    }
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept {
    if (!holds_resource(tag_) && !holds_resource(o.tag_)) {
      if (this != &o) {
        std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&o.u_), sizeof(u_));
        tag_ = o.tag_;
        o.tag_ = ValueTag::Null;
      }
      return *this;
    }
    return move_assign_resource(o);
  }
  ~Value() {
    if (holds_resource(tag_)) destroy();
  }

  static Value null() noexcept { return Value(); }
  static Value unique_id(std::uint32_t v) noexcept;
  static Value int64(std::int64_t v) noexcept;
  static Value float64(double v) noexcept;
  static Value string(std::string_view s);
  static Value string(CompactString s) noexcept;
  static Value boolean(bool b) noexcept;
  static Value date_time(Date d) noexcept;
  static Value point(double lat, double lon) noexcept;
  static Value point(Point p) noexcept { return point(p.lat, p.lon); }
  static Value node_ref(std::uint32_t index) noexcept;
  static Value duration(Duration d) noexcept;
  static Value duration(std::int32_t months, std::int32_t days, std::int64_t seconds) noexcept {
    return duration(Duration{months, days, seconds});
  }
  static Value node(NodeValue n);
  static Value relationship(RelValue r);
  static Value path(PathValue p);
  static Value list(ValueList l) noexcept;
  static Value list(std::vector<Value> l);
  static Value list(std::initializer_list<Value> l);
  static Value map(Arc<PropMap> m) noexcept;  // a null pointer gives an empty map
  // A Map value built from entries (sorted, later duplicates win).
  static Value map(std::vector<PropEntry> entries);
  static Value timestamp(Timestamp t) noexcept;
  static Value timestamp(Date d, std::uint32_t seconds, std::uint32_t nanos) noexcept {
    return timestamp(Timestamp{d, seconds, nanos});
  }

  // ---- inspection ----
  ValueTag tag() const noexcept { return tag_; }
  std::string_view type_name() const noexcept { return value_type_name(tag_); }

  bool is_null() const noexcept { return tag_ == ValueTag::Null; }
  bool is_unique_id() const noexcept { return tag_ == ValueTag::UniqueId; }
  bool is_int64() const noexcept { return tag_ == ValueTag::Int64; }
  bool is_float64() const noexcept { return tag_ == ValueTag::Float64; }
  bool is_string() const noexcept { return tag_ == ValueTag::String; }
  bool is_boolean() const noexcept { return tag_ == ValueTag::Boolean; }
  bool is_date_time() const noexcept { return tag_ == ValueTag::DateTime; }
  bool is_point() const noexcept { return tag_ == ValueTag::Point; }
  bool is_node_ref() const noexcept { return tag_ == ValueTag::NodeRef; }
  bool is_duration() const noexcept { return tag_ == ValueTag::Duration; }
  bool is_node() const noexcept { return tag_ == ValueTag::Node; }
  bool is_relationship() const noexcept { return tag_ == ValueTag::Relationship; }
  bool is_path() const noexcept { return tag_ == ValueTag::Path; }
  bool is_list() const noexcept { return tag_ == ValueTag::List; }
  bool is_map() const noexcept { return tag_ == ValueTag::Map; }
  bool is_timestamp() const noexcept { return tag_ == ValueTag::Timestamp; }
  // UniqueId, Int64 or Float64.
  bool is_number() const noexcept {
    return tag_ == ValueTag::UniqueId || tag_ == ValueTag::Int64 || tag_ == ValueTag::Float64;
  }

  // ---- payload access ----
  // Each accessor requires its variant; asking a value of another variant is a bug and throws
  // InternalError.
  std::uint32_t as_unique_id() const { check(ValueTag::UniqueId); return u_.u32; }
  std::int64_t as_int64() const { check(ValueTag::Int64); return u_.i64; }
  double as_float64() const { check(ValueTag::Float64); return u_.f64; }
  std::string_view as_str() const { check(ValueTag::String); return u_.str.view(); }
  const CompactString& as_compact_string() const { check(ValueTag::String); return u_.str; }
  bool as_bool() const { check(ValueTag::Boolean); return u_.b; }
  Date as_date() const { check(ValueTag::DateTime); return u_.date; }
  Point as_point() const { check(ValueTag::Point); return u_.point; }
  std::uint32_t as_node_ref() const { check(ValueTag::NodeRef); return u_.u32; }
  const Duration& as_duration() const { check(ValueTag::Duration); return u_.duration; }
  const NodeValue& as_node() const { check(ValueTag::Node); return *u_.node; }
  const RelValue& as_rel() const { check(ValueTag::Relationship); return *u_.rel; }
  const PathValue& as_path() const { check(ValueTag::Path); return *u_.path; }
  const ValueList& as_list() const { check(ValueTag::List); return u_.list; }
  const Arc<PropMap>& as_map() const { check(ValueTag::Map); return u_.map; }
  const Timestamp& as_timestamp() const { check(ValueTag::Timestamp); return u_.ts; }

  // Writable access to owned structure. A Map's PropMap stays shared: write it through
  // PropMap::insert / PropMap::make_exclusive on the returned pointer.
  ValueList& as_list_mut() { check(ValueTag::List); return u_.list; }
  CompactString& as_compact_string_mut() { check(ValueTag::String); return u_.str; }
  NodeValue& as_node_mut() { check(ValueTag::Node); return *u_.node; }
  RelValue& as_rel_mut() { check(ValueTag::Relationship); return *u_.rel; }
  PathValue& as_path_mut() { check(ValueTag::Path); return *u_.path; }
  Arc<PropMap>& as_map_mut() { check(ValueTag::Map); return u_.map; }

  // The float value of a number (UniqueId, Int64 to the nearest double, Float64); nothing for
  // the other variants. Inline: returned through memory from a call, the optional is written
  // a byte at a time and read back whole, a store-forwarding stall in every arithmetic step.
  std::optional<double> number_as_f64() const noexcept {
    switch (tag_) {
      case ValueTag::UniqueId: return static_cast<double>(u_.u32);
      case ValueTag::Int64: return static_cast<double>(u_.i64);
      case ValueTag::Float64: return u_.f64;
      default: return std::nullopt;
    }
  }

  // ---- equality and hashing ----
  // Equal within one variant, and a UniqueId with the Int64 of its number; Int64 1 and Float64 1.0
  // differ. NaN equals NaN, +0.0 -0.0, Null Null; a relationship's incarnation is ignored.
  friend bool operator==(const Value& a, const Value& b) noexcept { return a.equals(b); }

  // Feed the value into a hash state; equal values feed equal sequences.
  void hash_fx(FxHasher& h) const noexcept;
  void hash_sip(SipHasher13& h) const noexcept;

  // ---- storage order ----
  // Groups by variant first (Null < Boolean < UniqueId < Int64 < Float64 < String < DateTime <
  // Duration < Point < NodeRef < List < Map < Node < Relationship < Path < Timestamp), then
  // orders within the variant.
  std::strong_ordering cmp(const Value& o) const noexcept;
  friend std::strong_ordering operator<=>(const Value& a, const Value& b) noexcept {
    return a.cmp(b);
  }

  // Lexicographic helpers shared by both orders. Property values inside compare in the storage
  // order in both.
  static std::strong_ordering cmp_node(const NodeValue& a, const NodeValue& b) noexcept;
  static std::strong_ordering cmp_rel(const RelValue& a, const RelValue& b) noexcept;
  static std::strong_ordering cmp_path(const PathValue& a, const PathValue& b) noexcept;
  static std::strong_ordering cmp_props(std::span<const PropEntry> a,
                                        std::span<const PropEntry> b) noexcept;
  static std::strong_ordering cmp_slice(const PropMap& a, const PropMap& b) noexcept;

  // ---- text renderings (defined with the other renderings in value_text.cpp) ----
  std::string to_display_string() const;
  std::string to_cypher_string() const;
  std::string to_csv_text() const;
  std::string to_csv_nested_text() const;

  void swap(Value& o) noexcept;

 private:
  bool equals(const Value& o) const noexcept;
  void check(ValueTag want) const {
    if (tag_ != want) bad_access(want);
  }
  [[noreturn]] void bad_access(ValueTag want) const;
  void destroy() noexcept;
  void copy_from(const Value& o);
  void move_from(Value& o) noexcept;
  Value& move_assign_resource(Value& o) noexcept;
  // Variants whose payload owns memory or a reference.
  static constexpr bool holds_resource(ValueTag t) noexcept {
    return t == ValueTag::String || t == ValueTag::List || t == ValueTag::Map || t == ValueTag::Node ||
           t == ValueTag::Relationship || t == ValueTag::Path;
  }

  union Payload {
    Payload() noexcept : i64(0) {}
    ~Payload() {}
    std::uint32_t u32;  // UniqueId, NodeRef
    std::int64_t i64;
    double f64;
    bool b;
    Date date;
    Point point;
    Duration duration;
    Timestamp ts;
    CompactString str;
    ValueList list;
    NodeValue* node;
    RelValue* rel;
    PathValue* path;
    Arc<PropMap> map;
  };

  ValueTag tag_;
  Payload u_;
};

static_assert(sizeof(Value) <= 24, "Value must stay within 24 bytes");

// The query order (ORDER BY): classes in the order Map < Node < NodeRef < Relationship < List <
// Path < DateTime and Timestamp < Duration < Point < String < Boolean < numbers < Null, numbers
// compared exactly across UniqueId, Int64 and Float64. Weak: Int64 2 and Float64 2.0, or a
// DateTime and a Timestamp at its midnight, are equivalent without being equal.
std::weak_ordering compare_values_for_order(const Value& a, const Value& b) noexcept;

// ---- hash functors for hash tables ----------------------------------------------------------

// Unkeyed: for internal maps whose keys are not chosen from outside.
struct ValueHashFx {
  std::size_t operator()(const Value& v) const noexcept {
    FxHasher h;
    v.hash_fx(h);
    return static_cast<std::size_t>(h.finish());
  }
};

// Keyed with a random key per functor (so per map): for maps keyed by user data.
class ValueHashSip {
 public:
  ValueHashSip() noexcept : key_(SipKey::random()) {}
  explicit ValueHashSip(SipKey key) noexcept : key_(key) {}
  std::size_t operator()(const Value& v) const noexcept {
    SipHasher13 h(key_);
    v.hash_sip(h);
    return static_cast<std::size_t>(h.finish());
  }

 private:
  SipKey key_;
};

// ---- ValueList members that need the complete Value ------------------------------------------

inline Value* ValueList::end() {
  make_exclusive();
  return data_ + size_;
}
inline const Value* ValueList::end() const noexcept { return data_ + size_; }
inline Value& ValueList::operator[](std::size_t i) {
  make_exclusive();
  return data_[i];
}
inline const Value& ValueList::operator[](std::size_t i) const noexcept { return data_[i]; }
inline Value& ValueList::front() {
  make_exclusive();
  return data_[0];
}
inline Value& ValueList::back() {
  make_exclusive();
  return data_[size_ - 1];
}
inline const Value& ValueList::front() const noexcept { return data_[0]; }
inline const Value& ValueList::back() const noexcept { return data_[size_ - 1]; }
inline std::span<const Value> ValueList::span() const noexcept { return {data_, size_}; }
inline std::span<Value> ValueList::span_mut() {
  make_exclusive();
  return {data_, size_};
}

template <class... Args>
Value& ValueList::emplace_back(Args&&... args) {
  if (size_ == cap_ || shares_buffer()) {
    // The arguments may refer to an element of this list; build the element before the buffer
    // moves or is left to the other copies.
    Value made(std::forward<Args>(args)...);
    if (size_ == cap_) grow_for(1);
    make_exclusive();
    Value* slot = ::new (static_cast<void*>(data_ + size_)) Value(std::move(made));
    ++size_;
    return *slot;
  }
  Value* slot = ::new (static_cast<void*>(data_ + size_)) Value(std::forward<Args>(args)...);
  ++size_;
  return *slot;
}

inline void swap(Value& a, Value& b) noexcept { a.swap(b); }

}  // namespace tovlex

template <>
struct std::hash<tovlex::Value> {
  std::size_t operator()(const tovlex::Value& v) const noexcept {
    return tovlex::ValueHashFx{}(v);
  }
};
