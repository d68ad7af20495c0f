// The nodes the far end of a one-hop walk may be, marked once for a statement.
//
// A statement that walks one hop from many rows (a COUNT { } per row) tests the far end's labels
// and conditions on every node it reaches, each a read at a random place. The scan of the far
// end's nodes reads its columns in order, about a tenth of such a read per node: once the walks
// have reached an eighth as many nodes as the graph holds (so that the scan costs about what the
// walks spent so far, and never much more than the walks would have), the nodes the far end's
// pattern matches are found once by the node
// scan (indexes and column filters included) and marked in a set of node slots; every later
// walk then tests a reached node by one bit. The set is the scan's answer for the pattern, so
// it changes no count, only its cost. It is kept only for a statement that reads and keeps its
// subquery memo (the graph stays as it was for the statement's whole run).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

// Node slots, one bit each.
struct NodeSlotSet {
  std::vector<std::uint64_t> words;
  bool holds(std::uint32_t node) const noexcept {
    const std::size_t w = node >> 6;
    return w < words.size() && ((words[w] >> (node & 63)) & 1) != 0;
  }
};

// Shared by the walks of one subquery in one statement; callable from any query thread.
class FarEndNodes {
 public:
  // The set, once made; null before.
  std::shared_ptr<const NodeSlotSet> set() const { return std::atomic_load(&set_); }

  // Adds the nodes one walk reached; makes the set of `far`'s nodes when the walks have reached
  // enough (the one walk that first sees so makes it, the others go on without it meanwhile). A
  // scan that fails (deadline, cancel) leaves no set and is not tried again: the walks
  // test their nodes one by one as before and meet the same limits.
  void note_reached(const CypherExecutor& exec, const NodePattern& far, std::uint64_t reached);

 private:
  std::atomic<std::uint64_t> reached_{0};
  std::atomic<bool> tried_{false};
  std::shared_ptr<const NodeSlotSet> set_;
};

}  // namespace tovlex::cypher
