/*
 * Finds the file's node by comparing ids over the "File" type list, then walks its outgoing edges
 * once and turns each "DEFINES" target that resolves into an entry. Sorting and counting come
 * after the walk, so the summary covers exactly the entries returned. A file that defines nothing
 * gives an empty table, not none.
 */
#include "engine/selection/file_toc.h"

#include <algorithm>
#include <map>

#include "engine/selection/title_text.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

std::int64_t file_toc_int(const NodeView& view, std::string_view name) {
  ValueRef v = view.property_by_name(name);
  return v && v->is_int64() ? v->as_int64() : 0;
}

}  // namespace

std::optional<FileToc> file_toc(const DirGraph& graph, std::string_view file_path) {
  PinGuard pin = graph.backend.pin_reads();
  std::optional<std::uint32_t> file;
  if (std::optional<NodeList> files = graph.nodes_of_type("File")) {
    files->for_each([&](std::uint32_t n) {
      // Returning ends only this one call, not the walk, so later nodes are passed over here; this
      // keeps the first match when several share the id.
      if (file) return;
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) return;
      ValueRef id = view->id_ref();
      if (id && id->is_string() && id->as_str() == file_path) file = n;
    });
  }
  if (!file) return std::nullopt;

  FileToc toc;
  const InternedKey defines = InternedKey::from_name("DEFINES");
  EdgeCursor edges = graph.backend.edges_directed(*file, Direction::Outgoing);
  while (std::optional<EdgeRef> edge = edges.next()) {
    if (edge->connection_type != defines) continue;
    std::optional<NodeView> view = graph.backend.node_view(edge->target);
    if (!view) continue;
    FileTocEntry entry;
    entry.type = graph.interner.resolve(view->record->node_type);
    entry.name = title_or_empty(view->title());
    ValueRef id = view->id_ref();
    if (id && id->is_string()) entry.qualified_name = std::string(id->as_str());
    entry.line_number = file_toc_int(*view, "line_number");
    entry.end_line = file_toc_int(*view, "end_line");
    ValueRef signature = view->property_by_name("signature");
    if (signature && signature->is_string()) entry.signature = std::string(signature->as_str());
    toc.entries.push_back(std::move(entry));
  }
  // Entries with no usable line number hold 0 and so come before positive lines: 12, 0, 12 becomes
  // 0, 12, 12, the two 12s still in edge order.
  std::stable_sort(toc.entries.begin(), toc.entries.end(),
                   [](const FileTocEntry& a, const FileTocEntry& b) {
                     return a.line_number < b.line_number;
                   });
  // The ordered map is what puts the summary's names in ascending order.
  std::map<std::string, std::uint64_t> counts;
  for (const FileTocEntry& e : toc.entries) ++counts[e.type];
  toc.summary.assign(counts.begin(), counts.end());
  return toc;
}

}  // namespace tovlex
