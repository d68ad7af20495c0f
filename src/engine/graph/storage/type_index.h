// The node-type index: for every node type, the list of its nodes.
//
// Copies of a graph share the lists. A type's list is a stack of shared levels (concatenated in
// order); a writer flattens it into one level it owns alone before changing it, so snapshots
// keep the list they saw. A graph loaded from a file may also keep a read-only base: the node
// lists packed in the loaded type index file, read in place (4-byte little-endian node indexes
// at any alignment) until a type is first written, when the type's list moves into the owned
// map. The shadow set names types whose base entry no longer counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/hashing.h"
#include "engine/util/arc.h"

namespace tovlex {

using TypeIndexLevel = std::vector<std::uint32_t>;

// One type's node list: the levels, oldest first.
class TypeIndexLayer {
 public:
  TypeIndexLayer() = default;
  explicit TypeIndexLayer(TypeIndexLevel nodes) {
    levels.push_back(make_arc<TypeIndexLevel>(std::move(nodes)));
  }

  std::vector<Arc<TypeIndexLevel>> levels;

  std::uint64_t size() const noexcept;
  // The list as one level owned by this layer alone (levels merged or copied first; an empty
  // layer gets one new empty level).
  TypeIndexLevel& flat_mut();
  // Folds the levels from the lowest one this layer owns alone up to the top into one level;
  // the levels below it, which copies of the graph still share, are left as they are.
  void merge_owned_levels();
};

// The read-only base loaded from a type index file.
struct TypeIndexFile {
  struct Entry {
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
  };
  absl::flat_hash_map<std::string, Entry, SipStringHash, std::equal_to<>> entries;
  std::string region;  // the file's bytes, as read

  // The type's packed bytes (count * 4 of them); none for an unknown type or an entry that does
  // not fit in the region, so a damaged entry reads as an unknown type.
  std::optional<std::span<const std::uint8_t>> find_nodes(std::string_view type) const;
};

// A type's nodes as the index hands them out, borrowed, never copied.
class NodeList {
 public:
  enum class Shape : std::uint8_t { Plain, Packed, Chunks };

  static NodeList plain(std::span<const std::uint32_t> nodes) {
    NodeList l(Shape::Plain);
    l.plain_ = nodes;
    return l;
  }
  static NodeList packed(std::span<const std::uint8_t> bytes) {
    NodeList l(Shape::Packed);
    l.packed_ = bytes;
    return l;
  }
  static NodeList chunks(std::vector<std::span<const std::uint32_t>> parts) {
    NodeList l(Shape::Chunks);
    l.chunks_ = std::move(parts);
    return l;
  }

  Shape shape() const noexcept { return shape_; }
  std::uint64_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint32_t> plain_nodes() const noexcept { return plain_; }
  std::span<const std::uint8_t> packed_bytes() const noexcept { return packed_; }
  const std::vector<std::span<const std::uint32_t>>& chunk_list() const noexcept { return chunks_; }

  template <class Fn>
  void for_each(Fn&& fn) const {
    switch (shape_) {
      case Shape::Plain:
        for (std::uint32_t n : plain_) fn(n);
        break;
      case Shape::Packed:
        for (std::size_t i = 0; i + 4 <= packed_.size(); i += 4) fn(read_le32(&packed_[i]));
        break;
      case Shape::Chunks:
        for (const auto& c : chunks_)
          for (std::uint32_t n : c) fn(n);
        break;
    }
  }
  std::vector<std::uint32_t> to_vec() const;
  void append_to(std::vector<std::uint32_t>& out) const;

  static std::uint32_t read_le32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  }

 private:
  explicit NodeList(Shape s) : shape_(s) {}
  Shape shape_;
  std::span<const std::uint32_t> plain_;
  std::span<const std::uint8_t> packed_;
  std::vector<std::span<const std::uint32_t>> chunks_;
};

struct TypeIndex {
  absl::flat_hash_map<std::string, TypeIndexLayer, SipStringHash, std::equal_to<>> owned;
  absl::flat_hash_set<std::string, SipStringHash, std::equal_to<>> shadow;
  Arc<TypeIndexFile> base;  // may be null

  // Whether the index holds the type at all (owned; else not shadowed and in the base).
  bool holds(std::string_view type) const;
  // The type names the index holds, sorted byte-wise.
  std::vector<std::string> names() const;
  // TypeIndexLayer::merge_owned_levels over every type.
  void merge_owned_levels();
};

// The type's nodes, or none for a type the index does not hold.
std::optional<NodeList> nodes_of_type(const TypeIndex& index, std::string_view type);

// The type's list, made a single level owned by this index and ready to change in place
// (created empty for a new type; copied out of the base on its first write).
TypeIndexLevel& type_index_entry(TypeIndex& index, std::string_view type);

// (position, node) of each given node in the type's list, ascending by position; an empty list
// for no nodes; none when the type is unknown, a node is missing from the list (the binary
// search assumes ascending order) or a node is given twice. Flattens the type's list.
std::optional<std::vector<std::pair<std::uint64_t, std::uint32_t>>> type_index_positions(
    TypeIndex& index, std::string_view type, std::span<const std::uint32_t> nodes);

}  // namespace tovlex
