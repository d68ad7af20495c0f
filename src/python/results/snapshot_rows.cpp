// Deferred rows of KnowledgeGraph.cypher, read against the graph object they were computed on.
//
// The reader holds a shared handle to that object. A write on the KnowledgeGraph afterwards finds
// the object shared and works on a copy, so the rows keep being computed from the data the query
// saw. Each read still checks the object's identity and version against the rows' stamp: were the
// object ever changed in place, the read is refused instead of mixing old bindings with new data.
#include <memory>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/util/error.h"
#include "python/results/result_view.h"

namespace tovlex::py {

namespace {

class SnapshotRowReader final : public DeferredRowReader {
 public:
  SnapshotRowReader(Arc<DirGraph> graph, cypher::LazyResultTable table)
      : graph_(std::move(graph)), table_(std::move(table)) {}

  std::uint64_t row_count() const noexcept override { return table_.rows.size(); }

  ResultValues row_values(std::uint64_t index) override {
    return cypher::result_row_values(table_, *graph_, index);
  }

  std::vector<ResultValues> rows_slice(std::uint64_t start, std::uint64_t end) override {
    return cypher::result_rows_slice(table_, *graph_, start, end);
  }

  std::vector<cypher::ResultColumn> columns_slice(std::uint64_t start, std::uint64_t end) override {
    return cypher::result_columns_slice(table_, *graph_, start, end);
  }

 private:
  Arc<DirGraph> graph_;
  cypher::LazyResultTable table_;
};

}  // namespace

ResultView ResultView::from_query_result(cypher::QueryResult&& result, Arc<DirGraph> graph) {
  if (!result.lazy) return from_result_rows(std::move(result));
  TOVLEX_CHECK(static_cast<bool>(graph), "deferred rows need the graph they were computed on");
  // A result read in full now (as from_deferred would) needs no reader to hold the table.
  const std::uint64_t row_count = result.lazy->rows.size();
  if (row_count <= kDeferredAtOnceRows || result.columns.empty()) {
    try {
      result.rows = cypher::result_rows_slice(*result.lazy, *graph, 0, row_count);
      result.lazy.reset();
      return from_result_rows(std::move(result));
    } catch (const EngineError&) {
      // Kept deferred below: the failure is reported when a row is first read.
    }
  }
  auto reader = std::make_unique<SnapshotRowReader>(std::move(graph), std::move(*result.lazy));
  result.lazy.reset();
  return from_deferred(std::move(result), std::move(reader));
}

}  // namespace tovlex::py
