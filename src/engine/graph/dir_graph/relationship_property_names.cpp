/*
 * Resolves the keys the storage notes for one relationship type to names, skipping keys the
 * interner cannot name, and returns them sorted without duplicates.
 */
#include "engine/graph/dir_graph/relationship_property_names.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

std::optional<std::vector<std::string>> relationship_property_names(const DirGraph& graph,
                                                                    std::string_view type) {
  std::vector<std::string> names;
  const bool any = graph.backend.relationship_property_keys(
      InternedKey::from_name(type), [&](InternedKey k) {
        if (const std::string* name = graph.interner.find(k)) names.push_back(*name);
      });
  // The storage's answer decides this, not the list: a recorded type may still yield an empty
  // vector.
  if (!any) return std::nullopt;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tovlex
