// Node bindings looked up at a remembered position, with the check at the hint inlined: the
// loops that read a row's bindings once per joined row mostly find them where they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// row.node_binding_at(name, hint), the hit at the hint answered without a call.
inline std::optional<std::uint32_t> hinted_node_binding(const ResultRow& row, const std::string& name,
                                                        std::size_t& hint) noexcept {
  if (hint < row.nodes.size()) {
    const NamedBinding<std::uint32_t>& at = row.nodes[hint];
    if (at.name.size() == name.size() && std::memcmp(at.name.data(), name.data(), name.size()) == 0) {
      return at.value;
    }
  }
  return row.node_binding_at(name, hint);
}

}  // namespace tovlex::cypher
