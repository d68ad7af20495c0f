/*
 * Both scans walk the backend's live edge indices and look up each edge's record, skipping an
 * index that has none. They differ in how they match the type: by interned key, or by the text the
 * key resolves to.
 */
#include "engine/graph/storage/edge_scans.h"

#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

std::vector<std::pair<std::optional<std::string>, std::uint32_t>> edges_with_text_of_type(
    const GraphBackend& backend, InternedKey type, std::string_view property) {
  const InternedKey key = InternedKey::from_name(property);
  std::vector<std::pair<std::optional<std::string>, std::uint32_t>> out;
  EdgeIndexIter edges = backend.edge_indices();
  while (const std::optional<std::uint32_t> e = edges.next()) {
    const EdgeData* data = backend.edge_record(*e);
    if (data == nullptr || data->connection_type != type) continue;
    std::optional<std::string> text;
    for (const auto& [k, v] : data->properties) {
      // The first entry with this key settles the result. An edge 7 whose property is missing or
      // is a number is still listed, as an empty text paired with 7.
      if (k != key) continue;
      if (v.is_string()) text = std::string(v.as_str());
      break;
    }
    out.emplace_back(std::move(text), *e);
  }
  return out;
}

std::vector<std::uint32_t> edges_of_type_name(const GraphBackend& backend,
                                              const StringInterner& interner,
                                              std::string_view type_name) {
  std::vector<std::uint32_t> out;
  EdgeIndexIter edges = backend.edge_indices();
  while (const std::optional<std::uint32_t> e = edges.next()) {
    const EdgeData* data = backend.edge_record(*e);
    if (data != nullptr && interner.resolve(data->connection_type) == type_name) out.push_back(*e);
  }
  return out;
}

}  // namespace tovlex
