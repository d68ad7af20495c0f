/*
 * Keeps the node lists of each type across three places: owned layers, the read-only base and the
 * shadow set that hides base entries. Lookups ask them in a fixed order: an owned list wins, then
 * a shadowed name counts as absent, then the base is tried. Readers get borrowed views through
 * nodes_of_type; writers go through type_index_entry, which first turns the list into one level
 * that nobody else shares. A view points into the index's own memory, so it must not be used after
 * that type's list has changed.
 */
#include "engine/graph/storage/type_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/util/error.h"

namespace tovlex {

std::uint64_t TypeIndexLayer::size() const noexcept {
  std::uint64_t n = 0;
  for (const auto& l : levels) n += l->size();
  return n;
}

TypeIndexLevel& TypeIndexLayer::flat_mut() {
  if (levels.empty()) {
    levels.push_back(make_arc<TypeIndexLevel>());
  } else if (levels.size() > 1) {
    // The levels are copied, not moved from, because other copies of the graph may still read
    // them.
    TypeIndexLevel merged;
    merged.reserve(size());
    for (const auto& l : levels) merged.insert(merged.end(), l->begin(), l->end());
    levels.clear();
    levels.push_back(make_arc<TypeIndexLevel>(std::move(merged)));
  }
  // A single level that is still shared is copied here; after a merge the level is new and already
  // sole.
  TypeIndexLevel& level = levels[0].make_mut();
  TOVLEX_CHECK(levels[0].is_unique(), "a flattened bucket owns its single level");
  return level;
}

// With levels shared A, owned B, shared C, owned D, first is 1 and the result is A followed by one
// level holding B, C and D. C is copied although it is shared, since the concatenation order must
// stay the same.
void TypeIndexLayer::merge_owned_levels() {
  if (levels.size() < 2) return;
  std::size_t first = 0;
  while (first < levels.size() && !levels[first].is_unique()) ++first;
  if (first + 1 >= levels.size()) return;  // none owned, or only the top
  TypeIndexLevel* lowest = levels[first].get_mut();
  TOVLEX_CHECK(lowest != nullptr,
               "internal error: entered unreachable code: position proved sole ownership");
  TypeIndexLevel merged = std::move(*lowest);
  for (std::size_t k = first + 1; k < levels.size(); ++k) {
    if (TypeIndexLevel* owned = levels[k].get_mut()) {
      merged.insert(merged.end(), owned->begin(), owned->end());
    } else {
      merged.insert(merged.end(), levels[k]->begin(), levels[k]->end());
    }
    levels[k].reset();
  }
  // Also drops the slot at first, whose vector was moved out above.
  levels.resize(first);
  levels.push_back(make_arc<TypeIndexLevel>(std::move(merged)));
}

void TypeIndex::merge_owned_levels() {
  for (auto& [type, layer] : owned) layer.merge_owned_levels();
}

// An empty span means a known type without nodes, while nullopt means unknown. For offset 8 and
// count 3 the list takes 12 bytes, so the region must hold at least 20.
std::optional<std::span<const std::uint8_t>> TypeIndexFile::find_nodes(std::string_view type) const {
  if (entries.empty()) return std::nullopt;
  auto it = entries.find(type);
  if (it == entries.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.count == 0) return std::span<const std::uint8_t>();
  const std::uint64_t length = std::uint64_t{e.count} * 4;
  // Tested before the addition, which could otherwise wrap and pass the bounds test below.
  if (e.offset > UINT64_MAX - length) return std::nullopt;
  if (e.offset + length > region.size()) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(region.data()) + e.offset,
                                       length);
}

std::uint64_t NodeList::size() const noexcept {
  switch (shape_) {
    case Shape::Plain: return plain_.size();
    case Shape::Packed: return packed_.size() / 4;
    case Shape::Chunks: {
      std::uint64_t n = 0;
      for (const auto& c : chunks_) n += c.size();
      return n;
    }
  }
  return 0;
}

void NodeList::append_to(std::vector<std::uint32_t>& out) const {
  switch (shape_) {
    case Shape::Plain:
      out.insert(out.end(), plain_.begin(), plain_.end());
      return;
    case Shape::Chunks:
      out.reserve(out.size() + size());
      for (const auto& c : chunks_) out.insert(out.end(), c.begin(), c.end());
      return;
    case Shape::Packed:
      if constexpr (std::endian::native == std::endian::little) {
        // The packed bytes are the little-endian indexes themselves.
        const std::size_t at = out.size();
        out.resize(at + size());
        // The length comes from whole indexes, so 10 packed bytes give 2 indexes and 8 copied
        // bytes. memcpy also copes with a source at any alignment.
        std::memcpy(out.data() + at, packed_.data(), (out.size() - at) * sizeof(std::uint32_t));
        return;
      }
      break;
  }
  out.reserve(out.size() + size());
  for_each([&](std::uint32_t n) { out.push_back(n); });
}

std::vector<std::uint32_t> NodeList::to_vec() const {
  std::vector<std::uint32_t> out;
  append_to(out);
  return out;
}

bool TypeIndex::holds(std::string_view type) const {
  if (owned.contains(type)) return true;
  if (shadow.contains(type)) return false;
  return base && base->find_nodes(type).has_value();
}

std::vector<std::string> TypeIndex::names() const {
  std::vector<std::string> out;
  out.reserve(owned.size());
  for (const auto& [name, layer] : owned) out.push_back(name);
  if (base) {
    for (const auto& [name, entry] : base->entries) {
      // Owned names are already listed, so a type present in both places appears once.
      if (!owned.contains(name) && !shadow.contains(name) && base->find_nodes(name)) {
        out.push_back(name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<NodeList> nodes_of_type(const TypeIndex& index, std::string_view type) {
  if (auto it = index.owned.find(type); it != index.owned.end()) {
    const auto& levels = it->second.levels;
    // A layer with no levels takes the chunk path and yields an empty list, not nullopt.
    if (levels.size() == 1) return NodeList::plain(*levels[0]);
    std::vector<std::span<const std::uint32_t>> parts;
    parts.reserve(levels.size());
    for (const auto& l : levels) parts.emplace_back(*l);
    return NodeList::chunks(std::move(parts));
  }
  if (index.shadow.contains(type)) return std::nullopt;
  if (index.base) {
    if (auto bytes = index.base->find_nodes(type)) return NodeList::packed(*bytes);
  }
  return std::nullopt;
}

TypeIndexLevel& type_index_entry(TypeIndex& index, std::string_view type) {
  auto it = index.owned.find(type);
  if (it == index.owned.end() && !index.shadow.contains(type) && index.base) {
    if (auto bytes = index.base->find_nodes(type)) {
      TypeIndexLevel nodes = NodeList::packed(*bytes).to_vec();
      it = index.owned.emplace(std::string(type), TypeIndexLayer(std::move(nodes))).first;
    }
  }
  // Must come after the base lookup: clearing the name first would bring a withdrawn type's old
  // list back. From here on the owned entry takes precedence over the base.
  if (auto s = index.shadow.find(type); s != index.shadow.end()) index.shadow.erase(s);
  if (it == index.owned.end()) it = index.owned.emplace(std::string(type), TypeIndexLayer()).first;
  return it->second.flat_mut();
}

// For the list [3, 5, 9] and the nodes 9, 3 the result is (0, 3), (2, 9).
std::optional<std::vector<std::pair<std::uint64_t, std::uint32_t>>> type_index_positions(
    TypeIndex& index, std::string_view type, std::span<const std::uint32_t> nodes) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  if (nodes.empty()) return out;
  // Asked first because type_index_entry would create an unknown type as a side effect.
  if (!index.holds(type)) return std::nullopt;
  const TypeIndexLevel& list = type_index_entry(index, type);
  out.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    auto pos = std::lower_bound(list.begin(), list.end(), n);
    if (pos == list.end() || *pos != n) return std::nullopt;
    out.emplace_back(static_cast<std::uint64_t>(pos - list.begin()), n);
  }
  std::sort(out.begin(), out.end());
  // A node given twice finds the same position twice, and sorting has put the two side by side.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].first == out[i - 1].first) return std::nullopt;
  }
  return out;
}

}  // namespace tovlex
