/*
 * Compares the Tag nodes a graph node is TAGGED with against the tags its exported note would
 * yield. tagged_tags counts the relationships per lower-cased tag id, and the other two functions
 * take that map: tags_build_back tests a property value against it, while tags_rebuilt joins the
 * written tags with the body's inline ones and reports the differences. Matching uses the
 * lower-cased form, but `made` keeps the spellings as written.
 */
#include "okf/export_tags.h"

#include <algorithm>
#include <set>

#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/attachments.h"
#include "okf/body_links.h"
#include "okf/config.h"
#include "okf/structure/block.h"

namespace tovlex::okf::vault_export {

TaggedTags tagged_tags(const DirGraph& graph, std::uint32_t index) {
  TaggedTags tagged;
  const GraphBackend& backend = graph.backend;
  EdgeCursor cursor = backend.edges(index);
  while (std::optional<EdgeRef> e = cursor.next()) {
    // An edge that carries no data of its own has its record looked up by edge id. Parallel edges
    // to one tag each add 1, so two of them give a count of 2.
    const EdgeData* record = e->data != nullptr ? e->data : backend.edge_record(e->edge);
    if (record == nullptr || graph.interner.resolve(record->connection_type) != "TAGGED") continue;
    const std::optional<InternedKey> type = backend.node_type_of(e->target);
    if (!type || graph.interner.resolve(*type) != "Tag") continue;
    if (std::optional<NodeView> tag = backend.node_view(e->target))
      if (const Value id = tag->id(); id.is_string()) ++tagged[to_lower_full(id.as_str())];
  }
  return tagged;
}

bool tags_build_back(const Value& value, const TaggedTags& tagged) {
  auto names_a_tag = [&](const Value& v) {
    return v.is_string() && !v.as_str().empty() && tagged.contains(to_lower_full(v.as_str()));
  };
  if (value.is_string()) return names_a_tag(value);
  // An empty list is refused here, since the loop below would accept it without having checked
  // anything.
  if (!value.is_list() || value.as_list().empty()) return false;
  for (const Value& v : value.as_list())
    if (!names_a_tag(v)) return false;
  return true;
}

namespace {

// A filter before the full scan: false skips the scan, while a needless true costs only time. In
// "## Plan #a" the heading's marks are passed over and "#a" gives true.
bool may_hold_inline_tag(std::string_view body) {
  for (std::size_t at = body.find('#'); at != std::string_view::npos; at = body.find('#', at + 1)) {
    if (at + 1 == body.size()) return false;
    const char next = body[at + 1];
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '#') return true;
  }
  return false;
}

}  // namespace

TagsRebuilt tags_rebuilt(const TaggedTags& tagged, const Value& written,
                         std::string_view body, std::string_view note_path) {
  std::set<std::string> left;  // the tags the note does not name
  for (const auto& [tag, count] : tagged) left.insert(tag);
  TagsRebuilt out;
  auto take = [&](const Value& v) {
    if (!v.is_string()) return;
    left.erase(to_lower_full(v.as_str()));
    out.made.emplace_back(v.as_str());
  };
  if (written.is_list()) {
    for (const Value& v : written.as_list()) take(v);
  } else {
    take(written);
  }
  const std::size_t written_forms = out.made.size();
  // Inline tags of the body make their Tag nodes again, whether the node is TAGGED with them
  // or not; a body without a "#" before a character a tag may start with has none (a heading's
  // marks are followed by a space or another mark).
  if (may_hold_inline_tag(body)) {
    static const VaultConfig kConfig = VaultConfig::obsidian_defaults();
    const std::string_view folder = note_folder(note_path);
    std::set<std::string> inline_tags;
    for (const std::string& tag :
         links::scan_body_links(body, structure::scan_blocks(body), folder, kConfig).tags) {
      inline_tags.insert(to_lower_full(tag));
      // Taken anew on each pass, because push_back may reallocate `made` and invalidate its
      // iterators.
      const auto written_end = out.made.begin() + static_cast<std::ptrdiff_t>(written_forms);
      if (std::find(out.made.begin(), written_end, tag) == written_end &&
          std::find(written_end, out.made.end(), tag) == out.made.end())
        out.made.push_back(tag);
    }
    for (const std::string& tag : inline_tags) {
      left.erase(tag);
      if (!tagged.contains(tag)) out.brought_back.push_back(tag);
    }
  }
  // With a count of 3, a tag the note names is listed twice in `lost` and one it does not name
  // three times. Counts must be at least 1, or the unsigned subtraction would wrap.
  for (const auto& [tag, count] : tagged) {
    const std::uint64_t made = left.contains(tag) ? 0 : 1;
    out.lost.insert(out.lost.end(), count - made, tag);
  }
  return out;
}

}  // namespace tovlex::okf::vault_export
