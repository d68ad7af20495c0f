/*
 * Turns mended text cells into deferred warnings, one per column that has any, each with a capped
 * list of examples beside the full count. Relationship cells arrive in one mixed list and are
 * grouped here by type and key, while the other entry point gets its rows already grouped by
 * column and asks the caller for their ids.
 */
#include "engine/io/file/mended_texts.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/deferred_warnings.h"

namespace tovlex {

namespace {

// Falls back from `(:Type {id: ...})` to `(:Type)` for a null id, and to `()` when the graph gives
// no identity for the node.
std::string mended_end_name(const DirGraph& g, std::uint32_t node) {
  const std::optional<std::pair<std::string, Value>> identity = g.node_type_name_and_id(node);
  if (!identity) return "()";
  if (identity->second.is_null()) return fmt::format("(:{})", identity->first);
  return fmt::format("(:{} {{id: {}}})", identity->first, mended_node_name(identity->second));
}

}  // namespace

void warn_of_mended_relationship_texts(const DirGraph& g,
                                       std::span<const MendedRelationshipCell> cells) {
  struct Column {
    InternedKey type;
    InternedKey key;
    std::vector<const MendedRelationshipCell*> cells;
  };
  // Kept in order of first appearance, which is also the order of the warnings; the pointers
  // borrow from `cells`.
  std::vector<Column> columns;
  for (const MendedRelationshipCell& cell : cells) {
    auto column = std::find_if(columns.begin(), columns.end(), [&](const Column& c) {
      return c.type == cell.type && c.key == cell.key;
    });
    // The insert may reallocate, so the iterator it returns replaces the old one.
    if (column == columns.end()) column = columns.insert(columns.end(), {cell.type, cell.key, {}});
    column->cells.push_back(&cell);
  }
  for (const Column& column : columns) {
    const std::string* type = g.interner.find(column.type);
    const std::string* key = g.interner.find(column.key);
    const std::string type_name = type != nullptr ? *type : std::string("?");
    std::vector<std::string> named;
    for (const MendedRelationshipCell* cell : column.cells) {
      if (named.size() == kMendedIdsShown) break;
      named.push_back(fmt::format("{}-[:{}]->{}", mended_end_name(g, cell->source), type_name,
                                  mended_end_name(g, cell->target)));
    }
    defer_warning(mended_text_warning(type_name, key != nullptr ? *key : std::string("?"), named,
                                      column.cells.size(), "relationship"));
  }
}

void warn_of_mended_texts(std::string_view type, std::span<const MendedTextLog::Entry> mended,
                          const std::function<Value(std::uint32_t row)>& id_of) {
  for (const MendedTextLog::Entry& column : mended) {
    if (column.rows.empty()) continue;
    std::vector<Value> ids;
    for (std::uint32_t row : column.rows) {
      // Stops before `id_of` is called for a row that would not be shown.
      if (ids.size() == kMendedIdsShown) break;
      ids.push_back(id_of(row));
    }
    defer_warning(mended_text_warning(type, column.column, ids, column.rows.size()));
  }
}

}  // namespace tovlex
