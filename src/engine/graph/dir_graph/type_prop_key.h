// Keys of the per-(node type, property) maps: the index layers of the graph object and the
// distinct-value cache beside it.
//
// (node type, property) and (node type, sorted property names), hashed with SipHash under a
// per-map key. Lookups may use string views, so probing a map allocates nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/hashing.h"

namespace tovlex {

using TypePropKey = std::pair<std::string, std::string>;
using TypePropsKey = std::pair<std::string, std::vector<std::string>>;

class TypePropHash {
 public:
  using is_transparent = void;
  TypePropHash() noexcept : key_(SipKey::random()) {}
  std::size_t operator()(std::pair<std::string_view, std::string_view> k) const noexcept;
  std::size_t operator()(const TypePropKey& k) const noexcept {
    return (*this)(std::pair<std::string_view, std::string_view>(k.first, k.second));
  }
  std::size_t operator()(std::pair<std::string_view, std::span<const std::string>> k) const noexcept;
  std::size_t operator()(const TypePropsKey& k) const noexcept {
    return (*this)(std::pair<std::string_view, std::span<const std::string>>(k.first, k.second));
  }

 private:
  SipKey key_;
};

struct TypePropEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    if (std::string_view(a.first) != std::string_view(b.first)) return false;
    if constexpr (requires { std::string_view(a.second); }) {
      return std::string_view(a.second) == std::string_view(b.second);
    } else {
      if (a.second.size() != b.second.size()) return false;
      for (std::size_t i = 0; i < a.second.size(); ++i)
        if (a.second[i] != b.second[i]) return false;
      return true;
    }
  }
};

}  // namespace tovlex
