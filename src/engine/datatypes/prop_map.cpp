#include "engine/datatypes/prop_map.h"

#include <algorithm>

#include <fmt/format.h>

namespace tovlex {

namespace {

// Sorts `entries` by name (stable) and keeps, of all pairs with one name, the one given last.
template <class Entries>
void settle_entries(Entries& entries) {
  if (entries.size() < 2) return;
  const auto by_name = [](const PropEntry& a, const PropEntry& b) { return a.name < b.name; };
  // Callers that build many maps of one shape (CSV records by header) hand them over already
  // in order; those skip the sort and its scratch buffer.
  if (std::adjacent_find(entries.begin(), entries.end(), [](const PropEntry& a,
                                                            const PropEntry& b) {
        return !(a.name < b.name);
      }) == entries.end())
    return;
  std::stable_sort(entries.begin(), entries.end(), by_name);
  // Walk with a write position w: a repeated name swaps the later pair into w (so the last
  // given wins); a new name advances w first. Entries past w are the losers.
  std::size_t w = 0;
  for (std::size_t r = 1; r < entries.size(); ++r) {
    if (entries[r].name == entries[w].name) {
      std::swap(entries[w], entries[r]);
    } else {
      ++w;
      if (w != r) std::swap(entries[w], entries[r]);
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(w + 1), entries.end());
}

}  // namespace

Arc<PropMap> PropMap::from_entries(std::vector<PropEntry> entries) {
  auto map = make_arc<PropMap>();
  if (entries.empty()) return map;
  settle_entries(entries);
  PropEntries& held = map.get_mut()->entries_;
  held.reserve(entries.size());
  for (PropEntry& e : entries) held.push_back(std::move(e));
  return map;
}

Arc<PropMap> PropMap::from_held_entries(PropEntries entries) {
  auto map = make_arc<PropMap>();
  settle_entries(entries);
  map.get_mut()->entries_ = std::move(entries);
  return map;
}

const Arc<PropMap>& PropMap::empty_shared() {
  static const Arc<PropMap> empty = make_arc<PropMap>();
  return empty;
}

std::size_t PropMap::lower_bound(std::string_view name) const noexcept {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned and
  // puts a prefix first: exactly the name order of the map.
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(entries_[mid].name) < name)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

const Value* PropMap::get(std::string_view name) const noexcept {
  std::size_t i = lower_bound(name);
  if (i < entries_.size() && entries_[i].name == name) return &entries_[i].value;
  return nullptr;
}

std::optional<Value> PropMap::insert_in_place(std::string_view name, Value value) {
  std::size_t i = lower_bound(name);
  if (i < entries_.size() && entries_[i].name == name) {
    std::optional<Value> old(std::move(entries_[i].value));
    entries_[i].value = std::move(value);
    return old;
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  PropEntry{std::string(name), std::move(value)});
  return std::nullopt;
}

PropMap& PropMap::make_exclusive(Arc<PropMap>& map) {
  if (!map) map = make_arc<PropMap>();
  return map.make_mut();
}

std::optional<Value> PropMap::insert(Arc<PropMap>& map, std::string_view name, Value value) {
  return make_exclusive(map).insert_in_place(name, std::move(value));
}

bool PropMap::operator==(const PropMap& o) const noexcept {
  if (this == &o) return true;
  return entries_ == o.entries_;
}

bool prop_maps_equal(const Arc<PropMap>& a, const Arc<PropMap>& b) noexcept {
  if (Arc<PropMap>::ptr_eq(a, b)) return true;
  if (!a || !b) return (!a || a->empty()) && (!b || b->empty());
  return *a == *b;
}

std::variant<std::string, EndpointTypeError> connection_endpoint_type(std::string_view connection,
                                                                      const PropMap& entries,
                                                                      std::string_view field) {
  const Value* v = entries.get(field);
  if (v == nullptr) {
    return EndpointTypeError{
        EndpointTypeError::Kind::Missing,
        fmt::format("Connection '{}' missing required '{}' field", connection, field)};
  }
  if (!v->is_string()) {
    return EndpointTypeError{
        EndpointTypeError::Kind::NotString,
        fmt::format("Connection '{}' field '{}' must name a node type as a string, got {}",
                    connection, field, v->type_name())};
  }
  return std::string(v->as_str());
}

}  // namespace tovlex
