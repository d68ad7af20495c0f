/*
 * Replaces saved texts that are not UTF-8 while a disk graph is opened, and gathers which cells
 * were changed so that warnings can name them. Node columns are copied row by row into a fresh
 * heap store, with each text passing through one repair step that also records its column and row.
 * Relationship texts arrive already repaired, so for them only the cells to be named are
 * collected.
 */
#include "engine/io/file/disk/mended_columns.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/mended_text_log.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/io/file/mended_texts.h"
#include "engine/util/utf8.h"

namespace tovlex::disk {

Arc<ColumnStore> mend_mapped_texts(const ColumnStore& mapped, std::string_view type,
                                   const DirGraph& g) {
  ColumnKindMap kinds;
  if (g.node_type_metadata) {
    if (auto meta = g.node_type_metadata->find(std::string(type));
        meta != g.node_type_metadata->end())
      kinds.insert(meta->second.begin(), meta->second.end());
  }
  // The heap form keeps every column's kind; the rows are then carried over one by one.
  ColumnStore heap = mapped;
  heap.materialize_from_mapped(kinds, g.interner);
  ColumnStore fresh = heap.empty_like();
  std::vector<MendedTextLog::Entry> mended;
  // Returns a value that needs no repair unchanged. Otherwise it notes the row under the column's
  // entry, which the first bad cell of that column creates, so a column with three bad cells has
  // one entry with three rows.
  const auto mend = [&](Value v, std::string_view column, std::uint32_t row) {
    if (!v.is_string() || is_valid_utf8(v.as_str())) return v;
    auto entry = std::find_if(mended.begin(), mended.end(),
                              [&](const MendedTextLog::Entry& e) { return e.column == column; });
    if (entry == mended.end())
      entry = mended.insert(mended.end(), {std::string(type), std::string(column), {}});
    entry->rows.push_back(row);
    return Value::string(utf8_lossy(v.as_str()));
  };
  std::vector<KeyValue> row;
  for (std::uint32_t r = 0; r < heap.row_count; ++r) {
    // A missing id or title is pushed as null rather than skipped, so that both columns keep one
    // entry per row.
    fresh.push_id(mend(store_id(heap, r).value_or(Value::null()), "__id__", r));
    fresh.push_title(mend(heap.title_at(r).value_or(Value::null()), "__title__", r));
    row.clear();
    heap.read_row(r, row);
    for (KeyValue& cell : row) {
      const std::string* name = g.interner.find(cell.first);
      cell.second = mend(std::move(cell.second), name != nullptr ? *name : std::string(), r);
    }
    // Deleted rows are copied too and marked deleted again, because the recorded row numbers come
    // from the heap store but are looked up in the fresh one.
    const std::uint32_t at = fresh.push_carried_row(row);
    if (heap.is_tombstoned(r)) fresh.tombstones[at] = 1;
  }
  // Ids are read from the fresh store, so a node whose own id was bad is named by its mended id.
  warn_of_mended_texts(type, mended, [&](std::uint32_t r) {
    return store_id(fresh, r).value_or(Value::null());
  });
  return make_arc<ColumnStore>(std::move(fresh));
}

void warn_of_mended_relationship_texts(const DirGraph& g, const DiskGraph& disk) {
  std::vector<MendedRelationshipCell> cells;
  for (const MendedEdgeText& m : disk.mended_edge_texts()) {
    // Relationships no longer live are left out of the warning.
    if (!disk.edge_live(m.edge)) continue;
    const EdgeEndpoint ends = disk.edge_endpoint(m.edge);
    cells.push_back({m.edge, ends.source, ends.target, ends.connection_type, m.key});
  }
  tovlex::warn_of_mended_relationship_texts(g, cells);
}

}  // namespace tovlex::disk
