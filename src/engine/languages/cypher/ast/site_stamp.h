// A mark an EXISTS { } or COUNT { } node of the tree carries for the executor's subquery memo.
//
// The memo of a statement remembers answers per subquery node. The first time it meets a node it
// finds the node's record (comparing the trees where another node had the address before) and
// writes where the record sits into the node's stamp; every later look-up reads the stamp alone.
// The stamp lives in the node, so a node made later at the same address starts blank and is
// never taken for the one before. Bookkeeping, not meaning: a copy, a node assigned to and a
// moved-to node start blank, it takes no part in equality and is left out of the debug text.
// Read and written from any query thread (relaxed order: the memo reads what the stamp names
// under its own lock).
#pragma once

#include <atomic>
#include <cstdint>

namespace tovlex::cypher {

class SiteStamp {
 public:
  SiteStamp() = default;
  SiteStamp(const SiteStamp&) noexcept {}
  SiteStamp& operator=(const SiteStamp&) noexcept {
    value_.store(0, std::memory_order_relaxed);
    return *this;
  }
  bool operator==(const SiteStamp&) const noexcept { return true; }

  // 0 while no memo has met the node.
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(std::uint64_t stamp) const noexcept { value_.store(stamp, std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint64_t> value_{0};
};

}  // namespace tovlex::cypher
