/*
 * Implements the tagged union Value with the strings, lists, nodes, relationships and paths it
 * carries. Strings and lists from a threshold capacity up live in buffers with an atomic holder
 * count just before the data, so copying them adds a holder; shorter ones are duplicated. Code
 * that changes such a buffer must first make it its own. Value switches on its tag to copy, move,
 * destroy, compare and hash its payload, and the tag must match the live payload at every step.
 * Equality and hashing follow the same rules, so equal scalars feed a hasher alike.
 */
#include "engine/datatypes/value.h"

#include <mimalloc.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/datatypes/civil.h"
#include "engine/datatypes/prop_map.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// Indexed by the numeric value of the tag in value_type_name, so the order here must follow the
// values of ValueTag.
constexpr std::string_view kTypeNames[kValueTagCount] = {
    "UniqueId", "Int64",    "Float64", "String",       "Boolean", "DateTime",
    "Point",    "Null",     "NodeRef", "Duration",     "Node",    "Relationship",
    "Path",     "List",     "Map",     "Timestamp",
};

// Buffers of strings and lists hold 32-bit lengths; anything larger is treated like an
// allocation failure.
std::uint32_t checked_u32_len(std::size_t n, const char* what) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error(what);
  return static_cast<std::uint32_t>(n);
}

// Null is accepted for a request of zero bytes; otherwise it becomes bad_alloc, so callers need no
// test of their own.
void* checked_alloc(std::size_t bytes) {
  void* p = mi_malloc(bytes);
  if (p == nullptr && bytes != 0) throw std::bad_alloc();
  return p;
}

// Growth policy of both buffers: double, at least 4, capped at the 32-bit length limit.
std::size_t grown_capacity(std::size_t cap, std::size_t need) {
  // With cap 4, a need of 5 gives 8 and a need of 100 gives 100. Callers check `need` against the
  // 32-bit limit first, since the final cap could otherwise return less than was asked for.
  std::size_t c = cap < 4 ? 4 : cap * 2;
  if (c < need) c = need;
  if (c > std::numeric_limits<std::uint32_t>::max()) c = std::numeric_limits<std::uint32_t>::max();
  return c;
}

}  // namespace

std::string_view value_type_name(ValueTag tag) noexcept {
  auto i = static_cast<unsigned>(tag);
  // A tag value outside the table gives "Unknown" instead of reading past its end.
  return i < kValueTagCount ? kTypeNames[i] : std::string_view("Unknown");
}

// ---- Date ---------------------------------------------------------------------------------------

std::optional<Date> Date::from_days(std::int64_t days) noexcept {
  // The range is tested on the 64-bit number, before the narrowing below could wrap it.
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return Date{static_cast<std::int32_t>(days)};
}

std::optional<Date> Date::from_civil(std::int32_t year, unsigned month, unsigned day) noexcept {
  // The month is tested before days_in_month is asked about it, and the day against the real
  // length of that month, so 30 February gives nothing.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month))
    return std::nullopt;
  return from_days(days_from_civil(year, month, day));
}

Date::Civil Date::to_civil() const noexcept {
  const CivilDate c = civil_from_days(days);
  return Civil{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month),
               static_cast<std::uint8_t>(c.day)};
}

// ---- Timestamp ----------------------------------------------------------------------------------

Timestamp Timestamp::now_utc() {
  const UtcInstant now = utc_instant(utc_now());
  const std::optional<Date> date = Date::from_days(now.days());
  // from_days gives nothing outside the calendar, so this check has to stand before the
  // dereference.
  TOVLEX_CHECK(date.has_value(), "the current date is within the supported calendar");
  return Timestamp{*date, now.second_of_day(), now.nanos};
}

// ---- CompactString ------------------------------------------------------------------------------

namespace {

// What stands before the bytes of a shared string buffer: the number of copies holding it.
struct TextCount {
  std::atomic<std::uint64_t> holders;
};
constexpr std::size_t kTextCountBytes = sizeof(TextCount);
static_assert(kTextCountBytes == 8);

// Valid only for a pointer made by new_counted_text. For a plain buffer it would point before the
// start of the block.
TextCount* text_count(char* data) noexcept {
  return reinterpret_cast<TextCount*>(data - kTextCountBytes);
}

// A counted buffer of `cap` bytes held once.
char* new_counted_text(std::uint32_t cap) {
  void* block = checked_alloc(kTextCountBytes + cap);
  ::new (block) TextCount{1};
  return static_cast<char*>(block) + kTextCountBytes;
}

}  // namespace

CompactString::CompactString(std::string_view s) {
  // An empty text allocates nothing and leaves the members at their initial values.
  if (s.empty()) return;
  std::uint32_t n = checked_u32_len(s.size(), "string longer than 4 GiB");
  // The capacity picks the layout: from kSharedTextBytes up a count precedes the text, below that
  // the block is plain. Freeing and reallocating must follow the same choice.
  data_ = n >= kSharedTextBytes ? new_counted_text(n) : static_cast<char*>(checked_alloc(n));
  std::memcpy(data_, s.data(), n);
  // There is no spare room at first, so the first non-empty append reallocates.
  size_ = cap_ = n;
}

CompactString::CompactString(const CompactString& o) {
  if (!o.counted()) {
    // A short string with reserved room but no text copies as one without a buffer.
    if (o.size_ == 0) return;
    data_ = static_cast<char*>(checked_alloc(o.size_));
    std::memcpy(data_, o.data_, o.size_);
    size_ = cap_ = o.size_;
    return;
  }
  // Relaxed order is enough for taking a hold: `o` already holds the buffer, so the count cannot
  // drop to zero meanwhile.
  text_count(o.data_)->holders.fetch_add(1, std::memory_order_relaxed);
  data_ = o.data_;
  size_ = o.size_;
  cap_ = o.cap_;
}

CompactString& CompactString::operator=(const CompactString& o) {
  // The copy is finished before this string gives anything up, so a failed allocation leaves it as
  // it was.
  if (this != &o) *this = CompactString(o);
  return *this;
}

CompactString& CompactString::operator=(CompactString&& o) noexcept {
  // Without this test a self-move would release the very buffer it is about to take.
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

CompactString::~CompactString() { release(); }

// Leaves data_, size_ and cap_ as they were: callers overwrite them or are ending the object, and
// reallocate counts on size_ surviving.
void CompactString::release() noexcept {
  if (!counted()) {
    mi_free(data_);
    return;
  }
  TextCount* count = text_count(data_);
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
  // acquire-release order makes the other holders' earlier use of the buffer happen before it is
  // freed.
  if (count->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    count->~TextCount();
    mi_free(count);
  }
}

bool CompactString::shares_buffer() const noexcept {
  return counted() && text_count(data_)->holders.load(std::memory_order_acquire) > 1;
}

// `cap` must be at least size_, which stays unchanged. Short buffers are resized plainly, a
// counted buffer with one holder is resized together with its count, and a shared one, or a plain
// one that grows past the threshold, is replaced by a fresh counted buffer.
void CompactString::reallocate(std::size_t cap) {
  std::uint32_t c = checked_u32_len(cap, "string longer than 4 GiB");
  if (c < kSharedTextBytes) {
    // Never counted: a buffer only grows here, and a counted one is kSharedTextBytes or more.
    void* p = mi_realloc(data_, c);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = c;
    return;
  }
  // Resizing may move the block, count included, which would leave any other holder with a
  // dangling pointer; hence the test for a single holder.
  if (counted() && !shares_buffer()) {
    void* p = mi_realloc(text_count(data_), kTextCountBytes + c);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p) + kTextCountBytes;
    cap_ = c;
    return;
  }
  char* fresh = new_counted_text(c);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  // Comes after the copy, because it may free the old text, and before the new members are set,
  // because it works on the old ones.
  release();
  data_ = fresh;
  cap_ = c;
}

void CompactString::reserve(std::size_t n) {
  // A buffer that is large enough stays as it is, even when shared; append does its own test for
  // that.
  if (n <= cap_) return;
  reallocate(n);
}

void CompactString::append(std::string_view s) {
  if (s.empty()) return;
  std::size_t need = static_cast<std::size_t>(size_) + s.size();
  // Keeps grown_capacity from capping below `need`, and the narrowing of `need` at the end from
  // losing bits.
  checked_u32_len(need, "string longer than 4 GiB");
  if (need > cap_ || shares_buffer()) {
    // `s` may view this very buffer, which the reallocation moves (or, when shared, leaves to
    // the other copies); keep its offset.
    bool inside = data_ != nullptr && s.data() >= data_ && s.data() < data_ + size_;
    std::size_t offset = inside ? static_cast<std::size_t>(s.data() - data_) : 0;
    // A shared buffer with enough room is reallocated at its present capacity, just to give this
    // string its own copy.
    reallocate(need > cap_ ? grown_capacity(cap_, need) : cap_);
    if (inside) s = std::string_view(data_ + offset, s.size());
  }
  // By now no other copy holds the buffer, so writing behind size_ cannot disturb one.
  std::memmove(data_ + size_, s.data(), s.size());
  size_ = static_cast<std::uint32_t>(need);
}

// ---- ValueList ----------------------------------------------------------------------------------

namespace {

// What stands before the elements of a shared list buffer: the number of copies holding it.
using ListCount = std::atomic<std::uint64_t>;
constexpr std::size_t kListCountBytes = sizeof(ListCount);
// The elements start 8 bytes into the block, so a Value with stricter alignment would be
// misplaced.
static_assert(kListCountBytes == 8 && alignof(Value) <= kListCountBytes);

// A buffer for `cap` elements, counted and held once when it is kSharedListItems or more.
Value* new_list_buffer(std::uint32_t cap) {
  // Widened before multiplying, so that the byte count is not computed in 32 bits.
  const std::size_t bytes = sizeof(Value) * static_cast<std::size_t>(cap);
  if (cap < kSharedListItems) return static_cast<Value*>(checked_alloc(bytes));
  void* block = checked_alloc(kListCountBytes + bytes);
  ::new (block) ListCount{1};
  return reinterpret_cast<Value*>(static_cast<char*>(block) + kListCountBytes);
}

// Frees a buffer whose elements are destroyed.
void free_list_buffer(Value* data, std::uint32_t cap) noexcept {
  // `cap` must be the capacity the buffer was made with, since it alone tells a plain block from a
  // counted one, whose start lies before `data`.
  if (data == nullptr) return;
  if (cap < kSharedListItems) {
    mi_free(data);
    return;
  }
  auto* count = reinterpret_cast<ListCount*>(reinterpret_cast<char*>(data) - kListCountBytes);
  count->~ListCount();
  mi_free(count);
}

}  // namespace

ValueList::ValueList(std::initializer_list<Value> init) {
  // Reserving first means that the elements go in without regrowing the buffer.
  reserve(init.size());
  for (const Value& v : init) push_back(v);
}

ValueList::ValueList(std::vector<Value>&& v) {
  reserve(v.size());
  for (Value& x : v) push_back(std::move(x));
  v.clear();
}

namespace {

// Copies the elements of the short list `src` into the empty list `dst` without recursing into
// nested lists: a list nested thousands of levels deep copies on a heap-held stack of the lists
// still being filled, not on the thread's stack. Every list is sized before it is filled, so the
// pointers kept on that stack stay valid. Other values copy directly: long lists, maps and the
// properties of nodes and relationships are shared, so their copies do not descend.
void copy_list_elements(ValueList& dst, const ValueList& src) {
  // Where to resume an outer list: its source, its half-filled copy and the index of the next
  // element.
  struct Pending {
    const ValueList* src;
    ValueList* dst;
    std::size_t next;
  };
  std::vector<Pending> pending;
  const ValueList* from = &src;
  ValueList* to = &dst;
  std::size_t next = 0;
  to->reserve(from->size());
  for (;;) {
    // The current list is complete, so work resumes in the list around it, or ends when there is
    // none.
    if (next == from->size()) {
      if (pending.empty()) return;
      from = pending.back().src;
      to = pending.back().dst;
      next = pending.back().next;
      pending.pop_back();
      continue;
    }
    const Value& item = (*from)[next++];
    if (!item.is_list() || item.as_list().capacity() >= kSharedListItems) {
      to->push_back(item);
      continue;
    }
    const ValueList& inner = item.as_list();
    // The nested copy is placed empty and then filled where it stands. The reference stays valid
    // because `to` was reserved for all its elements and will not move.
    ValueList& copy = to->emplace_back(Value::list(ValueList())).as_list_mut();
    copy.reserve(inner.size());
    // For [1, [2, 3], 4] this saves index 2 of the outer list; 2 and 3 are copied next, then the
    // saved entry is popped and 4 follows.
    pending.push_back(Pending{from, to, next});
    from = &inner;
    to = &copy;
    next = 0;
  }
}

}  // namespace

ValueList::ValueList(const ValueList& o) {
  if (o.counted()) {
    // The source keeps its own hold during the copy, so relaxed order is enough, and no element is
    // copied.
    o.holders()->fetch_add(1, std::memory_order_relaxed);
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    return;
  }
  try {
    copy_list_elements(*this, o);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the elements copied
    // so far must be released here.
    release();
    throw;
  }
}

ValueList& ValueList::operator=(const ValueList& o) {
  // As with strings, the copy is complete before the old elements are dropped, so a failure
  // changes nothing.
  if (this != &o) *this = ValueList(o);
  return *this;
}

ValueList& ValueList::operator=(ValueList&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

ValueList::~ValueList() { release(); }

void ValueList::release() noexcept {
  // Only the last holder, or the sole owner of a plain buffer, destroys the elements. Any other
  // holder just gives up its hold and leaves them to the remaining copies.
  if (data_ != nullptr &&
      (!counted() || holders()->fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    while (size_ > 0) data_[--size_].~Value();
    free_list_buffer(data_, cap_);
  }
  // The members are reset in either case, so a second release does nothing.
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

void ValueList::reallocate(std::size_t n) {
  const std::uint32_t c = checked_u32_len(n, "list longer than 2^32 elements");
  // Allocated before anything else is touched, so a failure here leaves the list intact. The new
  // capacity must be at least size_.
  Value* fresh = new_list_buffer(c);
  // Other copies still read a shared buffer, so its elements are copied, not moved. If one copy
  // throws, those already made are destroyed and the list keeps the old buffer.
  if (shares_buffer()) {
    std::uint32_t done = 0;
    try {
      for (; done < size_; ++done) ::new (static_cast<void*>(fresh + done)) Value(data_[done]);
    } catch (...) {
      while (done > 0) fresh[--done].~Value();
      free_list_buffer(fresh, c);
      throw;
    }
    release();
    // release has set size_ to zero, so the length is restored from the number of copies made.
    size_ = done;
  } else {
    for (std::uint32_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) Value(std::move(data_[i]));
      data_[i].~Value();
    }
    // The elements were moved out and destroyed one by one above, so only the memory is left to
    // free.
    free_list_buffer(data_, cap_);
  }
  data_ = fresh;
  cap_ = c;
}

void ValueList::reserve(std::size_t n) {
  // Having enough capacity does not mean having the buffer alone: a shared one stays shared here.
  if (n <= cap_) return;
  reallocate(n);
}

void ValueList::grow_for(std::size_t extra) {
  std::size_t need = static_cast<std::size_t>(size_) + extra;
  // Must precede grown_capacity, whose cap would otherwise hide a length past the limit.
  checked_u32_len(need, "list longer than 2^32 elements");
  reallocate(grown_capacity(cap_, need));
}

void ValueList::push_back(const Value& v) {
  if (size_ == cap_ || shares_buffer()) {
    // `v` may be an element of this list; copy it before the buffer moves or is left to the
    // other copies.
    Value copy(v);
    // Growing already gives the list a buffer of its own. The other branch is for a shared buffer
    // that still has room.
    if (size_ == cap_) {
      grow_for(1);
    } else {
      make_exclusive();
    }
    ::new (static_cast<void*>(data_ + size_)) Value(std::move(copy));
  } else {
    ::new (static_cast<void*>(data_ + size_)) Value(v);
  }
  // Raised only once the element exists, so a copy that throws leaves the length as it was.
  ++size_;
}

void ValueList::push_back(Value&& v) {
  if (size_ == cap_ || shares_buffer()) {
    // `v` may be an element of this list, so it is taken out before the buffer changes.
    Value moved(std::move(v));
    if (size_ == cap_) {
      grow_for(1);
    } else {
      make_exclusive();
    }
    ::new (static_cast<void*>(data_ + size_)) Value(std::move(moved));
  } else {
    ::new (static_cast<void*>(data_ + size_)) Value(std::move(v));
  }
  ++size_;
}

void ValueList::pop_back() {
  if (size_ == 0) return;
  // Other copies may still use the last element, so the list needs its own buffer before
  // destroying it.
  make_exclusive();
  data_[--size_].~Value();
}

void ValueList::clear() noexcept {
  // Giving up the hold avoids copying the elements only to destroy them. A buffer that is not
  // shared is emptied below and keeps its capacity for reuse.
  if (shares_buffer()) {
    release();
    return;
  }
  while (size_ > 0) data_[--size_].~Value();
}

void ValueList::resize(std::size_t n) {
  if (n < size_) {
    // Detaches first, since the elements cut off here may still belong to other copies.
    make_exclusive();
    while (size_ > n) data_[--size_].~Value();
    return;
  }
  reserve(n);
  // reserve does nothing when the capacity suffices, so the buffer can still be shared at this
  // point.
  make_exclusive();
  while (size_ < n) {
    ::new (static_cast<void*>(data_ + size_)) Value();
    ++size_;
  }
}

std::vector<Value> ValueList::to_vector() const { return std::vector<Value>(begin(), end()); }

bool ValueList::operator==(const ValueList& o) const noexcept {
  if (size_ != o.size_) return false;
  // Agrees with comparing element by element, because a value equals itself here: even NaN does,
  // by float_eq.
  if (data_ == o.data_) return true;  // one shared buffer
  for (std::uint32_t i = 0; i < size_; ++i)
    if (!(data_[i] == o.data_[i])) return false;
  return true;
}

// ---- structured values --------------------------------------------------------------------------

NodeValue::NodeValue() : properties(PropMap::empty_shared()) {}

// A null property map is replaced by the shared empty one, which lets feed_node dereference
// `properties` without a test.
NodeValue::NodeValue(std::uint32_t id_, std::vector<std::string> labels_,
                     Arc<PropMap> properties_)
    : id(id_),
      labels(std::move(labels_)),
      properties(properties_ ? std::move(properties_) : PropMap::empty_shared()) {}

bool NodeValue::operator==(const NodeValue& o) const noexcept {
  // Labels are compared as a sequence, so the same labels in another order make a different node.
  return id == o.id && labels == o.labels && prop_maps_equal(properties, o.properties);
}

RelValue::RelValue() : properties(PropMap::empty_shared()) {}

RelValue::RelValue(std::uint32_t id_, std::uint32_t start_id_, std::uint32_t end_id_,
                   std::string rel_type_, Arc<PropMap> properties_,
                   std::optional<RelationshipIncarnation> incarnation_)
    : id(id_),
      start_id(start_id_),
      end_id(end_id_),
      rel_type(std::move(rel_type_)),
      properties(properties_ ? std::move(properties_) : PropMap::empty_shared()),
      incarnation(incarnation_) {}

bool RelValue::operator==(const RelValue& o) const noexcept {
  // `incarnation` takes no part in equality, and feed_rel leaves it out of the hash as well.
  return id == o.id && start_id == o.start_id && end_id == o.end_id && rel_type == o.rel_type &&
         prop_maps_equal(properties, o.properties);
}

bool PathValue::operator==(const PathValue& o) const noexcept {
  return nodes == o.nodes && rels == o.rels;
}

// ---- Value: construction ------------------------------------------------------------------------

Value Value::unique_id(std::uint32_t v) noexcept {
  Value r;
  r.tag_ = ValueTag::UniqueId;
  r.u_.u32 = v;
  return r;
}

Value Value::int64(std::int64_t v) noexcept {
  Value r;
  r.tag_ = ValueTag::Int64;
  r.u_.i64 = v;
  return r;
}

Value Value::float64(double v) noexcept {
  Value r;
  r.tag_ = ValueTag::Float64;
  r.u_.f64 = v;
  return r;
}

Value Value::string(std::string_view s) { return string(CompactString(s)); }

Value Value::string(CompactString s) noexcept {
  Value r;
  ::new (static_cast<void*>(&r.u_.str)) CompactString(std::move(s));
  r.tag_ = ValueTag::String;
  return r;
}

Value Value::boolean(bool b) noexcept {
  Value r;
  r.tag_ = ValueTag::Boolean;
  r.u_.b = b;
  return r;
}

Value Value::date_time(Date d) noexcept {
  Value r;
  r.tag_ = ValueTag::DateTime;
  r.u_.date = d;
  return r;
}

Value Value::point(double lat, double lon) noexcept {
  Value r;
  r.tag_ = ValueTag::Point;
  r.u_.point = Point{lat, lon};
  return r;
}

Value Value::node_ref(std::uint32_t index) noexcept {
  Value r;
  r.tag_ = ValueTag::NodeRef;
  r.u_.u32 = index;
  return r;
}

Value Value::duration(Duration d) noexcept {
  Value r;
  r.tag_ = ValueTag::Duration;
  r.u_.duration = d;
  return r;
}

Value Value::node(NodeValue n) {
  Value r;
  // The tag is set only after the allocation has succeeded. Were it set first, a throw would leave
  // the destructor of `r` with a Node tag and no node.
  r.u_.node = new NodeValue(std::move(n));
  r.tag_ = ValueTag::Node;
  return r;
}

Value Value::relationship(RelValue rel) {
  Value r;
  r.u_.rel = new RelValue(std::move(rel));
  r.tag_ = ValueTag::Relationship;
  return r;
}

Value Value::path(PathValue p) {
  Value r;
  r.u_.path = new PathValue(std::move(p));
  r.tag_ = ValueTag::Path;
  return r;
}

Value Value::list(ValueList l) noexcept {
  Value r;
  ::new (static_cast<void*>(&r.u_.list)) ValueList(std::move(l));
  r.tag_ = ValueTag::List;
  return r;
}

Value Value::list(std::vector<Value> l) { return list(ValueList(std::move(l))); }

Value Value::list(std::initializer_list<Value> l) { return list(ValueList(l)); }

Value Value::map(Arc<PropMap> m) noexcept {
  if (!m) m = PropMap::empty_shared();  // a Map value always holds a map
  Value r;
  ::new (static_cast<void*>(&r.u_.map)) Arc<PropMap>(std::move(m));
  r.tag_ = ValueTag::Map;
  return r;
}

Value Value::map(std::vector<PropEntry> entries) {
  return map(PropMap::from_entries(std::move(entries)));
}

Value Value::timestamp(Timestamp t) noexcept {
  Value r;
  r.tag_ = ValueTag::Timestamp;
  r.u_.ts = t;
  return r;
}

// ---- Value: copy, move, destroy -----------------------------------------------------------------

void Value::copy_from(const Value& o) {
  // The caller holds a destroyed (or fresh) payload; on an exception this stays Null.
  switch (o.tag_) {
    case ValueTag::String:
      ::new (static_cast<void*>(&u_.str)) CompactString(o.u_.str);
      break;
    case ValueTag::List:
      ::new (static_cast<void*>(&u_.list)) ValueList(o.u_.list);
      break;
    case ValueTag::Map:
      ::new (static_cast<void*>(&u_.map)) Arc<PropMap>(o.u_.map);
      break;
    case ValueTag::Node:
      // A node, relationship or path has a single owning Value, so a copy needs an object of its
      // own.
      u_.node = new NodeValue(*o.u_.node);
      break;
    case ValueTag::Relationship:
      u_.rel = new RelValue(*o.u_.rel);
      break;
    case ValueTag::Path:
      u_.path = new PathValue(*o.u_.path);
      break;
    default:
      // The remaining kinds own nothing, so the whole payload is copied as bytes, whichever member
      // is live.
      std::memcpy(static_cast<void*>(&u_), &o.u_, sizeof(Payload));
      break;
  }
  // Set last: if a copy above throws, the tag does not claim a payload that was never built.
  tag_ = o.tag_;
}

// Writes over the payload of this value without releasing it, so the caller must have destroyed or
// emptied it before.
void Value::move_from(Value& o) noexcept {
  switch (o.tag_) {
    case ValueTag::String:
      ::new (static_cast<void*>(&u_.str)) CompactString(std::move(o.u_.str));
      // The tag of `o` becomes Null below, so nothing would end the emptied string's lifetime
      // later.
      o.u_.str.~CompactString();
      break;
    case ValueTag::List:
      ::new (static_cast<void*>(&u_.list)) ValueList(std::move(o.u_.list));
      o.u_.list.~ValueList();
      break;
    case ValueTag::Map:
      ::new (static_cast<void*>(&u_.map)) Arc<PropMap>(std::move(o.u_.map));
      o.u_.map.~Arc<PropMap>();
      break;
    default:
      // Scalars and the owning pointers of structured values move as raw bytes.
      std::memcpy(static_cast<void*>(&u_), &o.u_, sizeof(Payload));
      break;
  }
  tag_ = o.tag_;
  // Takes ownership away from `o`. With its old tag it would delete the same node, relationship or
  // path a second time.
  o.tag_ = ValueTag::Null;
  o.u_.i64 = 0;
}

namespace {

// Destroying a value releases its children recursively, and a query can build lists or maps
// nested far deeper than a thread's stack allows (one wrapping per row of a reduce()). Past a
// modest depth, nested containers are parked on a per-thread list instead, and the outermost
// destroy drains that list, so the recursion depth stays bounded whatever the nesting.
constexpr int kDestroyDepthLimit = 64;
// Counts the container destroys now in progress on this thread's stack.
thread_local int destroy_depth = 0;
thread_local std::vector<Value>* deferred_destroys = nullptr;

// Strings are left out: they own memory but hold no values, so they add no further depth.
bool owns_children(ValueTag tag) noexcept {
  return tag == ValueTag::List || tag == ValueTag::Map || tag == ValueTag::Node ||
         tag == ValueTag::Relationship || tag == ValueTag::Path;
}

}  // namespace

void Value::destroy() noexcept {
  const bool nested = owns_children(tag_);
  // In a list nested 200 deep, levels 1 to 64 recurse and level 65 is parked. Draining then takes
  // levels 65 to 127 and parks level 128, and so on.
  if (nested && destroy_depth >= kDestroyDepthLimit) {
    if (!deferred_destroys) deferred_destroys = new std::vector<Value>();
    deferred_destroys->push_back(std::move(*this));  // leaves *this Null
    return;
  }
  if (nested) ++destroy_depth;
  switch (tag_) {
    case ValueTag::String: u_.str.~CompactString(); break;
    case ValueTag::List: u_.list.~ValueList(); break;
    case ValueTag::Map: u_.map.~Arc<PropMap>(); break;
    case ValueTag::Node: delete u_.node; break;
    case ValueTag::Relationship: delete u_.rel; break;
    case ValueTag::Path: delete u_.path; break;
    default: break;
  }
  // A destroyed value is a valid Null, so destroying it again does nothing.
  tag_ = ValueTag::Null;
  u_.i64 = 0;
  if (!nested) return;
  // Only the outermost destroy drains. Those started by the loop run at depth 2 or more, so none
  // of them enters it again.
  if (destroy_depth == 1 && deferred_destroys) {
    while (!deferred_destroys->empty()) {
      // Taken off the list before it is destroyed, because its destruction may add to the list and
      // move its storage.
      Value parked = std::move(deferred_destroys->back());
      deferred_destroys->pop_back();
      // `parked` goes out of scope here at depth 1 and may park its own deep children.
    }
    // The list is empty between outermost destroys: free it, so that a thread that ends leaves
    // nothing behind.
    delete deferred_destroys;
    deferred_destroys = nullptr;
  }
  // Lowered only after draining. At depth 0 a parked container would act as the outermost destroy
  // and free the list under this loop.
  --destroy_depth;
}

Value::Value(const Value& o) : tag_(ValueTag::Null) { copy_from(o); }

namespace {
// Variants whose payload owns memory or a reference.
inline bool owns_payload(ValueTag t) noexcept {
  // Wider than owns_children: a string needs releasing too, although it cannot nest.
  switch (t) {
    case ValueTag::String:
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return true;
    default: return false;
  }
}
}  // namespace

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  if (!owns_payload(tag_)) {
    // Nothing to release, and `o` cannot live inside a scalar.
    tag_ = ValueTag::Null;
    copy_from(o);
    return *this;
  }
  Value copy(o);  // copy first: `o` may live inside this value
  // Comes after the copy, so if copying throws this value still holds what it had.
  destroy();
  move_from(copy);
  return *this;
}

Value& Value::move_assign_resource(Value& o) noexcept {
  if (this == &o) return *this;
  if (!owns_payload(tag_)) {
    // The old payload is a scalar, so it can be overwritten without a destroy.
    move_from(o);
    return *this;
  }
  Value moved(std::move(o));  // `o` may live inside this value
  destroy();
  move_from(moved);
  return *this;
}

void Value::swap(Value& o) noexcept {
  if (this == &o) return;
  // Each step writes into a value just emptied by a move, as move_from requires.
  Value tmp(std::move(o));
  o.move_from(*this);
  move_from(tmp);
}

// Reports both the type the accessor wanted and the type the value holds.
void Value::bad_access(ValueTag want) const {
  throw_internal(__FILE__, __LINE__,
                 std::string("Value accessor for ") + std::string(value_type_name(want)) +
                     " used on " + std::string(type_name()));
}

// ---- Value: equality ----------------------------------------------------------------------------

namespace {

// NaN equals NaN, and +0.0 equals -0.0 (as numbers).
inline bool float_eq(double a, double b) noexcept {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// A unique id is the integer it was given as: UniqueId 7 and Int64 7 are one value.
inline bool unique_id_equals_int(std::uint32_t u, std::int64_t x) noexcept {
  return x >= 0 && static_cast<std::uint64_t>(x) == u;
}

}  // namespace

bool Value::equals(const Value& o) const noexcept {
  // Across tags only UniqueId and Int64 can be equal: Int64 1 and Float64 1.0 are different values
  // here.
  if (tag_ != o.tag_) {
    if (tag_ == ValueTag::UniqueId && o.tag_ == ValueTag::Int64)
      return unique_id_equals_int(u_.u32, o.u_.i64);
    if (tag_ == ValueTag::Int64 && o.tag_ == ValueTag::UniqueId)
      return unique_id_equals_int(o.u_.u32, u_.i64);
    return false;
  }
  switch (tag_) {
    case ValueTag::UniqueId:
    case ValueTag::NodeRef: return u_.u32 == o.u_.u32;
    case ValueTag::Int64: return u_.i64 == o.u_.i64;
    case ValueTag::Float64: return float_eq(u_.f64, o.u_.f64);
    case ValueTag::String: return u_.str.view() == o.u_.str.view();
    case ValueTag::Boolean: return u_.b == o.u_.b;
    case ValueTag::DateTime: return u_.date == o.u_.date;
    case ValueTag::Point:
      return float_eq(u_.point.lat, o.u_.point.lat) && float_eq(u_.point.lon, o.u_.point.lon);
    case ValueTag::Null: return true;
    case ValueTag::Duration: return u_.duration == o.u_.duration;
    // Structured values are compared by content, not by pointer, so separate copies are equal.
    case ValueTag::Node: return *u_.node == *o.u_.node;
    case ValueTag::Relationship: return *u_.rel == *o.u_.rel;
    case ValueTag::Path: return *u_.path == *o.u_.path;
    case ValueTag::List: return u_.list == o.u_.list;
    case ValueTag::Map: return prop_maps_equal(u_.map, o.u_.map);
    case ValueTag::Timestamp: return u_.ts == o.u_.ts;
  }
  return false;
}

// ---- Value: hashing -----------------------------------------------------------------------------

namespace {

// Floats are canonicalised so that values equal by the Float64 rule hash alike.
inline std::uint64_t canonical_float_bits(double f) noexcept {
  // NaN has many bit patterns but equals itself here, so all of them hash as this one. Likewise
  // -0.0 and 0.0 differ in bits but are equal, hence the zero below.
  if (std::isnan(f)) return 0x7ff8000000000000ULL;
  if (f == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(f);
}

// The two hashers consume one feed. FxSink widens every integer to a word; SipSink writes each
// at its natural width in little-endian order.
struct FxSink {
  // A reference, so feeding the sink advances the caller's hasher directly.
  FxHasher& h;
  void u8(std::uint8_t x) noexcept { h.write_u64(x); }
  void u32(std::uint32_t x) noexcept { h.write_u64(x); }
  void u64(std::uint64_t x) noexcept { h.write_u64(x); }
  void str(std::string_view s) noexcept { h.write_str(s); }
};

struct SipSink {
  SipHasher13& h;
  void u8(std::uint8_t x) noexcept { h.write_u8(x); }
  void u32(std::uint32_t x) noexcept { h.write_u32(x); }
  void u64(std::uint64_t x) noexcept { h.write_u64(x); }
  void str(std::string_view s) noexcept { h.write_str(s); }
};

// Declared ahead because feed_props and feed_value call each other for nested values.
template <class S>
void feed_value(const Value& v, S& s) noexcept;

template <class S>
void feed_props(const PropMap& m, S& s) noexcept {
  // The count goes first, so that neighbouring containers keep their boundaries: [[1], [2]] and
  // [[1, 2]] give different feeds. The hash also depends on the order in which the map yields its
  // entries.
  s.u64(m.size());
  for (const PropEntry& e : m) {
    s.str(e.name);
    feed_value(e.value, s);
  }
}

template <class S>
void feed_node(const NodeValue& n, S& s) noexcept {
  // Covers the same fields as the equality of nodes; a field fed here but not compared there could
  // give equal nodes different hashes.
  s.u32(n.id);
  s.u64(n.labels.size());
  for (const std::string& l : n.labels) s.str(l);
  feed_props(*n.properties, s);
}

template <class S>
void feed_rel(const RelValue& r, S& s) noexcept {
  s.u32(r.id);
  s.u32(r.start_id);
  s.u32(r.end_id);
  s.str(r.rel_type);
  feed_props(*r.properties, s);
}

template <class S>
void feed_value(const Value& v, S& s) noexcept {
  // A unique id hashes as the Int64 of its number, the value it equals.
  if (v.tag() == ValueTag::UniqueId) {
    s.u64(static_cast<std::uint64_t>(ValueTag::Int64));
    // Widened to 64 bits, because SipSink writes integers at their own width: UniqueId 7 must give
    // the same bytes as Int64 7.
    s.u64(static_cast<std::uint64_t>(v.as_unique_id()));
    return;
  }
  // The tag goes first, so that a NodeRef 7 and an Int64 7 do not give the same feed.
  s.u64(static_cast<std::uint64_t>(v.tag()));
  switch (v.tag()) {
    case ValueTag::UniqueId: break;
    case ValueTag::NodeRef: s.u32(v.as_node_ref()); break;
    case ValueTag::DateTime: s.u32(static_cast<std::uint32_t>(v.as_date().days)); break;
    case ValueTag::Int64: s.u64(static_cast<std::uint64_t>(v.as_int64())); break;
    case ValueTag::Float64: s.u64(canonical_float_bits(v.as_float64())); break;
    case ValueTag::String: s.str(v.as_str()); break;
    case ValueTag::Boolean: s.u8(v.as_bool() ? 1 : 0); break;
    case ValueTag::Point: {
      Point p = v.as_point();
      s.u64(canonical_float_bits(p.lat));
      s.u64(canonical_float_bits(p.lon));
      break;
    }
    case ValueTag::Null: s.u32(0); break;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      s.u32(static_cast<std::uint32_t>(d.months));
      s.u32(static_cast<std::uint32_t>(d.days));
      s.u64(static_cast<std::uint64_t>(d.seconds));
      break;
    }
    case ValueTag::Node: feed_node(v.as_node(), s); break;
    case ValueTag::Relationship: feed_rel(v.as_rel(), s); break;
    case ValueTag::Path: {
      const PathValue& p = v.as_path();
      // Both lengths are fed, which marks where the nodes end and the relationships begin.
      s.u64(p.nodes.size());
      for (const NodeValue& n : p.nodes) feed_node(n, s);
      s.u64(p.rels.size());
      for (const RelValue& r : p.rels) feed_rel(r, s);
      break;
    }
    case ValueTag::List: {
      const ValueList& l = v.as_list();
      s.u64(l.size());
      for (const Value& e : l) feed_value(e, s);
      break;
    }
    case ValueTag::Map: feed_props(*v.as_map(), s); break;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      s.u32(static_cast<std::uint32_t>(t.date.days));
      s.u32(t.seconds);
      s.u32(t.nanos);
      break;
    }
  }
}

}  // namespace

void Value::hash_fx(FxHasher& h) const noexcept {
  // Adds to the state of `h` without finishing it, so a caller can feed several values in turn.
  // Changing the order or width of anything in the feed changes the resulting hashes.
  FxSink s{h};
  feed_value(*this, s);
}

void Value::hash_sip(SipHasher13& h) const noexcept {
  SipSink s{h};
  feed_value(*this, s);
}

}  // namespace tovlex
