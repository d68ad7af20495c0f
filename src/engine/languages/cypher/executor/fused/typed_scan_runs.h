// The rows of one type's nodes, as runs of consecutive nodes on consecutive rows of the type's
// column store, for scans that read the store's cell arrays by row.
//
// Finding a node's row reads its record (or its disk slot); a scan over many nodes that needs
// nothing else of the record reads the runs instead. The runs of an unchanged graph are kept for
// the read-only statements that follow (a few graphs and types at a time), when they are long
// enough to be worth keeping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/datatypes/interned_key.h"

namespace tovlex {
class ColumnStore;
}

namespace tovlex::cypher {

class CypherExecutor;

// The candidates [position, position + length) are the nodes node.. on the rows row.. .
struct TypedScanRun {
  std::uint32_t position = 0;
  std::uint32_t node = 0;
  std::uint32_t row = 0;
  std::uint32_t length = 0;
};

// Extends the last of `runs` by the `length` nodes node.. on rows row.. where they follow it, and
// says whether it did (else the caller begins a new run).
inline bool extends_last_run(std::vector<TypedScanRun>& runs, std::uint32_t node,
                             std::uint32_t row, std::uint32_t length = 1) {
  if (runs.empty()) return false;
  TypedScanRun& last = runs.back();
  if (last.node + last.length != node || last.row + last.length != row) return false;
  last.length += length;
  return true;
}

struct TypedScanRuns {
  // Every node of the type is a live row of the store (no inline record, no node of another
  // type carrying the label); else there are no runs and the rows cannot stand for the nodes.
  bool plain = false;
  // No node's record holds an id of its own: the store's id column is every node's id.
  bool ids_in_column = true;
  std::uint32_t candidates = 0;
  std::uint32_t row_end = 0;  // one past the highest row of a run
  std::vector<TypedScanRun> runs;
};

// The runs of the nodes of `type` (a pattern of that one type with no other label or condition,
// the nodes in the order the scan takes them) on the rows of `store`, the type's column store.
std::shared_ptr<const TypedScanRuns> typed_scan_runs(const CypherExecutor& exec,
                                                     const std::string& type, InternedKey type_key,
                                                     const ColumnStore& store);

}  // namespace tovlex::cypher
