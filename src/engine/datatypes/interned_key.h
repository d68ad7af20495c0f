// InternedKey: a property, node type, connection type or label name as a 64-bit number.
//
// The key is the FNV-1a 64-bit hash of the name's UTF-8 bytes, so it is known from the name
// alone, without any table: column lookups and index probes by name cost one pass over the
// name. No case folding or normalisation (Name and name are different keys). A graph's
// StringInterner maps keys back to names and refuses a second name with the same key.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/datatypes/hashing.h"

namespace tovlex {

struct InternedKey {
  std::uint64_t value = 0;

  constexpr InternedKey() noexcept = default;
  constexpr explicit InternedKey(std::uint64_t v) noexcept : value(v) {}

  static constexpr InternedKey from_name(std::string_view name) noexcept {
    return InternedKey(fnv1a64(name));
  }

  constexpr std::uint64_t as_u64() const noexcept { return value; }

  // The key's name, read from the interner bound to this thread for serialization
  // (SerializeInternerGuard). Binding nothing, or a key the interner doesn't hold, is a bug of
  // the writer and throws InternalError.
  std::string_view serialized_name() const;

  // Writes the key as its name through a serializer with a `str(std::string_view)` method
  // (a length, then the bytes, in the compact binary encoding).
  template <class Writer>
  void serialize(Writer& w) const {
    w.str(serialized_name());
  }

  friend constexpr bool operator==(InternedKey a, InternedKey b) noexcept = default;
  friend constexpr auto operator<=>(InternedKey a, InternedKey b) noexcept = default;

  template <class H>
  friend H AbslHashValue(H h, InternedKey k) {
    return H::combine(std::move(h), k.value);
  }
};

// The unkeyed fast hash for maps keyed by InternedKey.
struct InternedKeyHash {
  std::size_t operator()(InternedKey k) const noexcept { return FxHash{}(k.value); }
};

}  // namespace tovlex

template <>
struct std::hash<tovlex::InternedKey> {
  std::size_t operator()(tovlex::InternedKey k) const noexcept {
    return tovlex::InternedKeyHash{}(k);
  }
};
