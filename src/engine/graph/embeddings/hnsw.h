// HnswIndex: the approximate nearest-neighbour graph over an embedding store's slots.
//
// Only the type exists so far: an embedding store keeps an optional index behind its own lock,
// drops it on every vector removal and copies it with the store. The index build fills this
// record with its layers and entry point.
#pragma once

namespace tovlex {

struct HnswIndex {
  bool operator==(const HnswIndex&) const = default;
};

}  // namespace tovlex
