/*
 * Tests candidate nodes against labels and property conditions in parallel chunks and joins the
 * accepted ones in candidate order. A node goes from the label test to the column filter and then
 * to the full property conditions, and the filter can settle the answer before that last step. The
 * chunks share one failure slot: the first text recorded there stops the others at their next
 * check, and the scan then returns that text with no nodes. A read pin on the graph's backend is
 * held while the chunks run.
 */
#include "engine/languages/cypher/executor/match_clause/node_scan_chunks.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/node_view_reader.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {

namespace {

// Candidates between two looks at the failure slot, the deadline and the cancel flag; a larger
// value makes a stopped scan react later.
constexpr std::size_t kChunkCheckInterval = 4096;

bool is_string_condition(const PropertyMatcher& m) {
  if (const auto* eq = m.as<PropertyMatcher::Equals>()) return eq->value.is_string();
  return m.as<PropertyMatcher::StartsWith>() != nullptr || m.as<PropertyMatcher::Contains>() != nullptr ||
         m.as<PropertyMatcher::EndsWith>() != nullptr;
}

bool node_accepted(const NodeScanContext& ctx, const NodeScanRequest& request, NodeViewReader& reader,
                   std::uint32_t node) {
  const DirGraph& g = *ctx.graph;
  for (InternedKey label : request.label_keys) {
    if (!g.node_has_label(node, label)) return false;
  }
  if (request.predicates.empty()) return true;
  std::optional<NodeView> view = reader.view(node);
  if (!view) return false;
  // A row number has meaning only in the store that holds the node, so a node kept in another
  // store, or in none, skips the filter and takes the property test below.
  if (request.column_filter && view->store != nullptr && view->store == request.column_filter->store) {
    switch (column_filter_scan(ctx, *request.column_filter, view->row)) {
      case ColumnFilterOutcome::Pass: return true;
      case ColumnFilterOutcome::Fail: return false;
      case ColumnFilterOutcome::Undecided: break;
    }
  }
  const std::string* type_name = g.interner.find(view->record->node_type);
  if (type_name == nullptr) return false;
  for (const auto& [name, condition] : request.predicates) {
    const std::string_view resolved = g.resolve_property_alias(*type_name, name);
    if (!node_matches_condition(ctx, *view, *type_name, resolved, InternedKey::from_name(resolved), *condition)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ScanFailureSlot::record(std::string text) {
  std::lock_guard lock(mu);
  // The text is written before the flag is raised, and a later failure finds the flag set under
  // the lock and leaves the text alone.
  if (!failed.load()) error = std::move(text);
  failed.store(true);
}

std::vector<std::uint32_t> scan_node_chunk(const NodeScanContext& ctx, const NodeScanRequest& request,
                                           std::size_t begin, std::size_t end, ScanFailureSlot& slot) {
  std::vector<std::uint32_t> accepted;
  NodeViewReader reader(ctx.graph->backend);
  for (std::size_t i = begin; i < end; ++i) {
    // Counted from the chunk's own begin, so the stops are looked at before its first candidate
    // too: a chunk starting at 10000 checks at 10000, 14096 and so on.
    if ((i - begin) % kChunkCheckInterval == 0) {
      if (slot.failed.load(std::memory_order_relaxed)) break;
      if (request.deadline.expired()) {
        slot.record(std::string(kNodeScanTimedOutText));
        break;
      }
      if (request.cancel != nullptr && request.cancel->is_cancelled()) {
        slot.record(std::string(kQueryCancelledText));
        break;
      }
    }
    const std::uint32_t node = request.candidates[i];
    if (node_accepted(ctx, request, reader, node)) accepted.push_back(node);
  }
  return accepted;
}

NodeScanChunksResult scan_node_chunks(const NodeScanContext& ctx, const NodeScanRequest& request) {
  TOVLEX_CHECK(request.chunk_size != 0, "node scan chunk size must not be 0");
  const std::size_t n = request.candidates.size();
  const std::size_t chunk = static_cast<std::size_t>(request.chunk_size);
  ScanFailureSlot slot;
  PinGuard pin = ctx.graph->backend.pin_reads();
  std::vector<std::vector<std::uint32_t>> parts;
  try {
    parts = parallel::run_region(n, chunk, [&](const parallel::Chunk& c) {
      return scan_node_chunk(ctx, request, c.begin, c.end, slot);
    });
  } catch (const EngineError& e) {
    // An EngineError that leaves the region becomes the scan's failure unless a chunk has already
    // recorded one; exceptions of other types pass through.
    slot.record(e.message());
  }
  NodeScanChunksResult out;
  // Chunks that broke off return partial lists, so a failure must be handled before the parts are
  // joined.
  if (slot.failed.load()) {
    std::lock_guard lock(slot.mu);
    out.failure = slot.error.value_or(std::string(parallel::kRegionFailedText));
    return out;
  }
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.nodes.reserve(total);
  for (const auto& p : parts) out.nodes.insert(out.nodes.end(), p.begin(), p.end());
  return out;
}

ColumnFilterOutcome column_filter_scan(const NodeScanContext& ctx, const ColumnFilter& filter,
                                       std::uint32_t row) {
  const ColumnStore& store = *filter.store;
  // Id and title must both have values in this row, else the filter gives no answer and the node
  // goes to the full test.
  if (filter.needs_identity) {
    const bool held = store.id_column && store.id_column->has_value_at(row) && store.title_column &&
                      store.title_column->has_value_at(row);
    if (!held) return ColumnFilterOutcome::Undecided;
  }
  const bool marked = row >= store.row_count || store.is_tombstoned(row);
  // An entry whose field reads something else for a row without a cell decides nothing for the
  // row; the others may still fail it.
  bool undecided = false;
  // The entries are joined by AND, and a failing one ends the loop even after an undecided one: an
  // absent cell that falls back, followed by a failing entry, gives Fail; followed by a passing
  // one, it gives Undecided.
  for (const ColumnFilterEntry& entry : filter.entries) {
    if (!entry.allows_marked_rows && marked) return ColumnFilterOutcome::Fail;
    // Whether the row holds a value under the entry's key, and whether it passes.
    bool present = true;
    bool ok = false;
    bool decided = false;
    if (entry.texts) {
      switch (entry.texts->test(row)) {
        case TextCellTest::Outcome::Pass: ok = decided = true; break;
        case TextCellTest::Outcome::Fail: decided = true; break;
        case TextCellTest::Outcome::Absent: present = false; decided = true; break;
        // Leaves decided false, so the cell is read by the entry's mode below.
        case TextCellTest::Outcome::Uncovered: break;
      }
    }
    if (!decided) {
      switch (entry.mode) {
        case ColumnFilterMode::StringFastPath:
        case ColumnFilterMode::StringCellRead: {
          // Both string modes need a non-null column; a row past its end reads as null.
          const StrCell cell = row < entry.column->len() ? entry.column->get_str(row) : StrCell::null();
          present = !cell.is_null();
          ok = cell.is_string() && string_condition_matches(*entry.condition, cell.view());
          break;
        }
        case ColumnFilterMode::General: {
          if (entry.numbers) {
            if (const std::optional<bool> passed = entry.numbers->passes(row)) {
              ok = *passed;
              // A number that fails is still present, NaN included, and must not be taken for a
              // missing cell that falls back: for > 5, a cell of 3 gives ok false and present
              // true, while a null mark gives false for both.
              present = ok || entry.numbers->nulls[row] == 0;
              break;
            }
          }
          if (entry.column == nullptr) {
            const ValueRef cell = store.get_in_slot(row, entry.slot, entry.mapped_column, entry.key);
            present = cell && !cell->is_null();
            ok = present && (!entry.text_equality || cell->is_string()) &&
                 property_matcher_matches_value(ctx, *cell, *entry.condition);
            break;
          }
          std::optional<Value> cell = read_column_cell(*entry.column, row);
          present = cell.has_value();
          ok = present && (!entry.text_equality || cell->is_string()) &&
               property_matcher_matches_value(ctx, *cell, *entry.condition);
          break;
        }
      }
    }
    // Must come before the check of ok, which is false for an absent cell and would reject the
    // node outright.
    if (!present && entry.falls_back) {
      undecided = true;
      continue;
    }
    if (!ok) return ColumnFilterOutcome::Fail;
  }
  return undecided ? ColumnFilterOutcome::Undecided : ColumnFilterOutcome::Pass;
}

std::optional<Value> read_column_cell(const TypedColumn& column, std::uint32_t row) {
  if (row >= column.len()) return std::nullopt;
  std::optional<Value> v = column.get(row);
  if (v && v->is_null()) return std::nullopt;
  return v;
}

bool string_condition_matches(const PropertyMatcher& condition, std::string_view bytes) {
  TOVLEX_CHECK(is_string_condition(condition),
               "internal error: entered unreachable code: guarded by the matches! above");
  if (const auto* eq = condition.as<PropertyMatcher::Equals>()) return bytes == eq->value.as_str();
  if (const auto* sw = condition.as<PropertyMatcher::StartsWith>()) return bytes.starts_with(sw->text);
  if (const auto* c = condition.as<PropertyMatcher::Contains>()) return bytes.find(c->text) != std::string_view::npos;
  const auto* ew = condition.as<PropertyMatcher::EndsWith>();
  return bytes.ends_with(ew->text);
}

}  // namespace tovlex::cypher
