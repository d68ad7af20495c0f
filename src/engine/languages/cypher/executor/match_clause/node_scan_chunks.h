// The chunked node scan: a long list of candidate nodes is cut into fixed-size chunks that are
// tested in parallel against a node pattern's labels and property conditions, and the accepted
// nodes are joined back in candidate order. Column filters decide most nodes straight from the
// cells of their type's column store, so only undecided nodes pay for the full property test.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/number_cell_test.h"
#include "engine/languages/cypher/executor/match_clause/text_cell_test.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
class ColumnStore;
class TypedColumn;
struct ColRef;
struct NodeScanContext;
}  // namespace tovlex

namespace tovlex::cypher {

// Shared by the chunks of one scan: the first failure's text wins.
struct ScanFailureSlot {
  std::mutex mu;
  std::optional<std::string> error;
  std::atomic<bool> failed{false};

  void record(std::string text);
};

enum class ColumnFilterMode : std::uint8_t {
  // A string condition on the raw bytes of a string column.
  StringFastPath,
  // A string condition on the cell read through the column's string reader.
  StringCellRead,
  // Any condition on the cell as a value.
  General,
};

struct ColumnFilterEntry {
  // The heap column whose cells decide the condition; null when the store reads each cell
  // through its heap column, write overlay and mapped part (`slot`, `mapped_column`, `key`), as
  // a store over a disk graph's mapped columns does.
  const TypedColumn* column = nullptr;
  const PropertyMatcher* condition = nullptr;
  // Rows marked as removed may still pass this entry.
  bool allows_marked_rows = false;
  ColumnFilterMode mode = ColumnFilterMode::General;
  std::optional<std::uint16_t> slot;
  const ColRef* mapped_column = nullptr;
  InternedKey key;
  // A comparison decided on the raw number cells of the heap column, or of the mapped column
  // where nothing stands beside it for the key.
  std::optional<NumberCellTest> numbers;
  // A text condition decided on the raw bytes of the key's string column.
  std::optional<TextCellTest> texts;
  // The field reads something else where the node holds no value under its key ("name" the
  // title, "type" and "label" the type name): a row without a cell is left undecided.
  bool falls_back = false;
  // A text equality: a cell of another kind never equals the text.
  bool text_equality = false;
};

struct ColumnFilter {
  // The filter also reads the node's id or title, which must then be held by the store.
  bool needs_identity = false;
  const ColumnStore* store = nullptr;
  std::vector<ColumnFilterEntry> entries;
};

enum class ColumnFilterOutcome : std::uint8_t { Fail, Pass, Undecided };

struct NodeScanRequest {
  std::vector<std::uint32_t> candidates;
  std::uint64_t chunk_size = 0;
  std::vector<InternedKey> label_keys;
  // (property name, condition), tested in order.
  std::vector<std::pair<std::string, const PropertyMatcher*>> predicates;
  std::optional<ColumnFilter> column_filter;
  Deadline deadline;
  const CancelFlag* cancel = nullptr;
};

struct NodeScanChunksResult {
  std::vector<std::uint32_t> nodes;
  std::optional<std::string> failure;
  bool ok() const noexcept { return !failure.has_value(); }
};

// Every chunk on the query thread pool; accepted nodes in candidate order, or the first failure.
// A chunk size of 0 is a broken invariant.
NodeScanChunksResult scan_node_chunks(const NodeScanContext& ctx, const NodeScanRequest& request);

// The accepted nodes of candidates [begin, end), in candidate order.
std::vector<std::uint32_t> scan_node_chunk(const NodeScanContext& ctx, const NodeScanRequest& request,
                                           std::size_t begin, std::size_t end, ScanFailureSlot& slot);

ColumnFilterOutcome column_filter_scan(const NodeScanContext& ctx, const ColumnFilter& filter,
                                       std::uint32_t row);

// The cell of `row`, or none when the row is past the column or holds null.
std::optional<Value> read_column_cell(const TypedColumn& column, std::uint32_t row);

// Equals (with a String value), StartsWith, Contains and EndsWith on raw bytes; any other
// condition is a broken invariant.
bool string_condition_matches(const PropertyMatcher& condition, std::string_view bytes);

}  // namespace tovlex::cypher
