/*
 * Maps a type's scan candidates to store rows and folds neighbours into runs, which a process-wide
 * cache may hand to later statements. A lookup tries the cache first, then walks the candidates
 * and decides whether the result is worth keeping. One node that cannot be read by row makes the
 * whole answer not plain, so callers must test that flag before using the runs.
 */
#include "engine/languages/cypher/executor/fused/typed_scan_runs.h"

#include <optional>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {
namespace typed_runs_detail {

// Runs shorter than this on average are found again by each statement rather than kept.
constexpr std::size_t kKeptMinRunLength = 32;
constexpr std::size_t kCheckEvery = 10000;

// Runs are reused only when all four fields match; a store that gained rows, for instance, misses.
struct RunsKey {
  RetrievalGraphState graph;
  std::string type;
  std::uint64_t store_id = 0;
  std::uint32_t store_rows = 0;
  friend bool operator==(const RunsKey&, const RunsKey&) = default;
};

RetrievalAnswerCache<RunsKey, TypedScanRuns>& runs_cache() {
  static RetrievalAnswerCache<RunsKey, TypedScanRuns> cache;
  return cache;
}

// Walks the candidates in scan order, since a run's position is an index into that order. A type
// without candidates yields a plain result with no runs.
TypedScanRuns find_runs(const CypherExecutor& exec, const std::string& type, InternedKey type_key,
                        const ColumnStore& store) {
  const DirGraph& graph = exec.graph();
  const DiskGraph* disk = graph.backend.as_disk();
  NodePattern labels;
  labels.node_type = type;
  const std::vector<std::uint32_t> candidates = fused_node_candidates(exec, labels);
  TypedScanRuns out;
  out.candidates = static_cast<std::uint32_t>(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The test also holds at i = 0, so an expired or cancelled statement stops before the first
    // node is read.
    if (i % kCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const std::uint32_t node = candidates[i];
    std::uint32_t row = 0;
    if (disk != nullptr) {
      // A node that is more than its saved row has a record of its own.
      const std::optional<NodeSlot> slot = disk->plain_node_slot(node);
      // A default TypedScanRuns has plain false, so this return refuses the type as a whole and
      // drops the runs found so far.
      if (!slot || slot->node_type != type_key) return TypedScanRuns{};
      row = slot->row;
    } else {
      const NodeData* record = graph.backend.node_record(node);
      if (record == nullptr || !record->is_columnar() || record->node_type != type_key)
        return TypedScanRuns{};
      // An id in the record only clears the flag: the rows still stand for the nodes, and scans
      // that do not read the id can use them.
      if (!record->id.is_null()) out.ids_in_column = false;
      row = record->row();
    }
    if (store.is_tombstoned(row)) return TypedScanRuns{};
    // Nodes 10, 11, 12 on rows 4, 5, 9 give two runs: position 0 with length 2, then position 2
    // with length 1.
    if (extends_last_run(out.runs, node, row)) continue;
    out.runs.push_back(TypedScanRun{static_cast<std::uint32_t>(i), node, row, 1});
  }
  // Runs follow candidate order and their rows may jump back, so the last run need not hold the
  // highest row.
  for (const TypedScanRun& run : out.runs) out.row_end = std::max(out.row_end, run.row + run.length);
  out.plain = true;
  return out;
}

}  // namespace typed_runs_detail

std::shared_ptr<const TypedScanRuns> typed_scan_runs(const CypherExecutor& exec,
                                                     const std::string& type, InternedKey type_key,
                                                     const ColumnStore& store) {
  using namespace typed_runs_detail;
  // A statement with an identity neither reads the shared cache nor adds to it.
  const bool shareable = exec.identity() == nullptr;
  const RunsKey key{retrieval_graph_state(exec), type, store.store_id, store.row_count};
  if (shareable) {
    if (std::shared_ptr<const TypedScanRuns> known = runs_cache().find(key)) return known;
  }
  auto found = std::make_shared<const TypedScanRuns>(find_runs(exec, type, type_key, store));
  // Short runs cost about as much to keep as the records they stand for.
  const bool worth_keeping =
      !found->plain || found->runs.size() * kKeptMinRunLength <= std::size_t{found->candidates};
  // With 3200 candidates, 100 runs are kept and 101 are not. A refusal is kept too, which spares
  // later statements the walk that led to it.
  if (shareable && worth_keeping) runs_cache().put(key, found);
  return found;
}

}  // namespace tovlex::cypher
