// Node bindings looked up at a remembered position, with the check at the hint inlined: the
// loops that read a row's bindings once per joined row mostly find them where they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// Whether the row's node binding at `hint` is the one named `name`.
[[gnu::always_inline]] inline bool binding_at_hint_is(const ResultRow& row, const std::string& name,
                                                      std::size_t hint) noexcept {
  if (hint >= row.nodes.size()) return false;
  const std::string& at = row.nodes[hint].name;
  // Names are a few bytes: a byte loop, not a memcmp call.
  const std::size_t n = name.size();
  if (at.size() != n) return false;
  const char* x = at.data();
  const char* y = name.data();
  std::size_t i = 0;
  while (i < n && x[i] == y[i]) ++i;
  return i == n;
}

// row.node_binding_at(name, hint), the hit at the hint answered without a call.
[[gnu::always_inline]] inline std::optional<std::uint32_t> hinted_node_binding(const ResultRow& row, const std::string& name,
                                                        std::size_t& hint) noexcept {
  if (binding_at_hint_is(row, name, hint)) return row.nodes[hint].value;
  return row.node_binding_at(name, hint);
}

// The same lookup into `node`, true when the row binds `name` as a node. For the loops that run
// once per row: the optional above, merged from its two roads, is built in a stack slot byte by
// byte and read back whole, a store-forwarding stall at every row; a plain index and a flag are not.
[[gnu::always_inline]] inline bool hinted_node_binding_into(const ResultRow& row, const std::string& name,
                                                            std::size_t& hint, std::uint32_t& node) noexcept {
  if (binding_at_hint_is(row, name, hint)) {
    node = row.nodes[hint].value;
    return true;
  }
  const std::optional<std::uint32_t> found = row.node_binding_at(name, hint);
  if (!found.has_value()) return false;
  node = found.value();
  return true;
}

// row.node_binding(name) into `node`, true when the row binds `name` as a node, without the call:
// for the reads that look a variable up at every row (a property read, a variable's value) and
// have no place to keep a hint. The first entry of the name, as node_binding() finds it.
[[gnu::always_inline]] inline bool node_binding_into(const ResultRow& row, std::string_view name,
                                                     std::uint32_t& node) noexcept {
  const std::size_t n = name.size();
  const char* y = name.data();
  for (const auto& entry : row.nodes) {
    if (entry.name.size() != n) continue;
    // Names are a few bytes and often differ only in their last one: a byte loop from the end.
    const char* x = entry.name.data();
    std::size_t i = n;
    while (i > 0 && x[i - 1] == y[i - 1]) --i;
    if (i == 0) {
      node = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace tovlex::cypher
