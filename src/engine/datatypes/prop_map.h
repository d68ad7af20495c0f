// PropMap: the map of the Value world.
//
// A sorted array of (name, value) entries, not a hash table: names are unique and strictly
// ascending by unsigned bytes (a name sorts before every longer name it prefixes), lookups are
// binary searches, and iteration, comparison and hashing go in name order. It is always held
// through Arc and never changed while shared: a writer first makes it exclusive
// (make_exclusive / insert), so readers holding the old map are never disturbed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/util/alloc.h"
#include "engine/util/arc.h"

namespace tovlex {

struct PropEntry {
  std::string name;
  Value value;

  bool operator==(const PropEntry&) const = default;
};

// A map's entries as it holds them (mimalloc memory, like its block).
using PropEntries = MiVector<PropEntry>;

class PropMap {
 public:
  using const_iterator = PropEntries::const_iterator;

  PropMap() = default;
  PropMap(const PropMap&) = default;  // copies every entry; nested maps stay shared
  PropMap(PropMap&&) noexcept = default;
  PropMap& operator=(const PropMap&) = default;
  PropMap& operator=(PropMap&&) noexcept = default;

  // Sorts the pairs by name (stable) and keeps, of all pairs with one name, the one given last.
  static Arc<PropMap> from_entries(std::vector<PropEntry> entries);
  // The same, taking the entries as the map will hold them (no second buffer).
  static Arc<PropMap> from_held_entries(PropEntries entries);
  // A process-wide empty map, shared; for defaults that must not allocate a map each.
  static const Arc<PropMap>& empty_shared();

  // The value stored under `name`, or nullptr.
  const Value* get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }

  // Makes `map` exclusive, then stores `value` under `name`. Returns the value it replaced, or
  // nothing when the name is new (the entry goes to its sorted position).
  static std::optional<Value> insert(Arc<PropMap>& map, std::string_view name, Value value);
  // If `map` is the only holder, the map itself; otherwise a copy of it that replaces the
  // caller's pointer (other holders keep the old map).
  static PropMap& make_exclusive(Arc<PropMap>& map);

  // As insert, on a map the caller already owns outright (one being built, or the result of
  // make_exclusive).
  std::optional<Value> insert_in_place(std::string_view name, Value value);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const PropEntry& operator[](std::size_t i) const noexcept { return entries_[i]; }
  std::span<const PropEntry> entries() const noexcept { return entries_; }

  bool operator==(const PropMap& o) const noexcept;

 private:
  // Index of the first entry whose name is not less than `name`.
  std::size_t lower_bound(std::string_view name) const noexcept;

  PropEntries entries_;
};

// Equality of two shared maps: the same map at once, else entry by entry.
bool prop_maps_equal(const Arc<PropMap>& a, const Arc<PropMap>& b) noexcept;

// Why a connection's endpoint field could not be read. Callers report the two cases as
// different error kinds (a missing key versus a wrong type), so the kind travels with the text.
struct EndpointTypeError {
  enum class Kind : std::uint8_t { Missing, NotString };
  Kind kind;
  std::string message;
};

// The node type named by the "source" or "target" field of a connection's schema entries: a copy
// of the String stored there, or the error when the field is missing or holds another variant.
std::variant<std::string, EndpointTypeError> connection_endpoint_type(std::string_view connection,
                                                                      const PropMap& entries,
                                                                      std::string_view field);

}  // namespace tovlex
