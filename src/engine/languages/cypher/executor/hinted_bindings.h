// Node bindings looked up at a remembered position, with the check at the hint inlined: the
// loops that read a row's bindings once per joined row mostly find them where they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// row.node_binding_at(name, hint), the hit at the hint answered without a call.
[[gnu::always_inline]] inline std::optional<std::uint32_t> hinted_node_binding(const ResultRow& row, const std::string& name,
                                                        std::size_t& hint) noexcept {
  if (hint < row.nodes.size()) {
    const NamedBinding<std::uint32_t>& at = row.nodes[hint];
    // Names are a few bytes: a byte loop, not a memcmp call.
    const std::size_t n = name.size();
    if (at.name.size() == n) {
      const char* x = at.name.data();
      const char* y = name.data();
      std::size_t i = 0;
      while (i < n && x[i] == y[i]) ++i;
      if (i == n) return at.value;
    }
  }
  return row.node_binding_at(name, hint);
}

}  // namespace tovlex::cypher
