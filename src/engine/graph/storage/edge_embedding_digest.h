// The digest of a relationship group's embedding state: the group's members (their properties,
// in member order) and, per relationship embedding store of the connection type, one cell slot
// per member. A logged patch of a group's vectors carries the digest of the state it was written
// against and of the state it produces, so replay can tell that it patches the right state.
//
// The digest is SHA-256 over a canonical stream: a tag, the members with their properties sorted
// by name (each value in the compact binary encoding), then the stores in ascending name order
// with their cells (an absent slot, or the vector's float bit patterns and the optional stamp).
// It is streamed: nothing of the whole group is built in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/graph/storage/wal_record.h"

namespace tovlex::edge_embedding_digest {

using GroupDigest = std::array<std::uint8_t, 32>;

// One member's vector in one store, borrowed.
struct CellView {
  std::span<const float> vector;
  std::optional<std::uint64_t> stamp;
};

struct StoreCells {
  std::string_view name;
  std::vector<std::optional<CellView>> cells;  // one slot per member, in member order
};

// The digest, or the reason it cannot be taken: "borrowed relationship embedding stores are not
// canonical" when the stores are not in strictly ascending name order, "cannot digest
// relationship property '{}': {}" when a property value does not encode.
std::variant<GroupDigest, std::string> digest_edge_embedding_group(
    std::span<const WalPropertyList> members, std::span<const StoreCells> stores);

// The same over a logged full state (its columns are the stores, already in name order).
std::variant<GroupDigest, std::string> digest_edge_embedding_group(
    std::span<const WalPropertyList> members, const wal::EdgeGroupEmbeddings& state);

}  // namespace tovlex::edge_embedding_digest
