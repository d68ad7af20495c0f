/*
 * Answers a text search on one property by widening it to the property's alias group and taking
 * one of two routes. On a disk graph with a usable index for every alias, the index lookups are
 * merged into one node list; otherwise a single pass reads the live nodes. Both routes keep exact
 * and prefix matches apart and fall back to prefixes only when nothing matches exactly. Internal
 * nodes are dropped before the limit counts, so they take no places in the answer.
 */
#include "engine/graph/dir_graph/property_alias_search.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex {

namespace {

// The disk graph behind the backend, or null.
const DiskGraph* alias_search_disk(const DirGraph& g) {
  const GraphBackend& in = g.backend.innermost();
  // The kind is checked first because std::get throws when the variant holds another backend. The
  // returned pointer is borrowed; the backend keeps ownership.
  if (in.kind() != GraphBackend::Kind::Disk) return nullptr;
  return std::get<std::unique_ptr<DiskGraph>>(in.variant()).get();
}

// The property's global index when it may answer: present, not excluded and current.
std::shared_ptr<const DiskPropertyIndex> alias_search_index(const DiskGraph& d,
                                                            std::string_view property) {
  if (d.property_indexes().global_excluded(property)) return nullptr;
  auto index = DiskPropertyIndexes::open_global(d, property);
  // An index that opens may still be out of date, so its state is checked too. Null here sends the
  // whole search to the node scan.
  if (!index || !DiskPropertyIndexes::global_state_check(d, property)) return nullptr;
  return index;
}

bool alias_is_name_like(std::string_view a) { return a == "name" || a == "title" || a == "label"; }
bool alias_is_id_like(std::string_view a) { return a == "id" || a == "nid" || a == "qid"; }

}  // namespace

// The asked name comes first, but the order does not affect which nodes are found. A name outside
// both groups yields just itself.
std::vector<std::string> property_search_aliases(std::string_view property) {
  if (property == "id") return {"id", "nid", "qid"};
  if (property == "nid") return {"nid", "id", "qid"};
  if (property == "qid") return {"qid", "id", "nid"};
  if (property == "name") return {"name", "title", "label"};
  if (property == "title") return {"title", "label", "name"};
  if (property == "label") return {"label", "title", "name"};
  return {std::string(property)};
}

std::vector<std::uint32_t> search_field_aliases(const DirGraph& g, std::string_view text,
                                                std::string_view property, std::size_t limit) {
  std::vector<std::uint32_t> out;
  if (limit == 0) return out;
  const std::vector<std::string> aliases = property_search_aliases(property);

  // Indexes answer only when every alias has a current one (and the text is not empty, which
  // the indexes do not hold): then they give exactly what reading the nodes would.
  if (const DiskGraph* d = alias_search_disk(g); d != nullptr && !text.empty()) {
    std::vector<std::shared_ptr<const DiskPropertyIndex>> indexes;
    for (const std::string& a : aliases) {
      indexes.push_back(alias_search_index(*d, a));
      if (!indexes.back()) break;
    }
    // Both tests are needed: if the third of three aliases has no usable index, the sizes still
    // match at 3 and only the last entry is null.
    if (indexes.size() == aliases.size() && indexes.back()) {
      auto merged = [&](auto&& lookup) {
        std::vector<std::uint32_t> nodes;
        for (const auto& index : indexes) {
          std::vector<std::uint32_t> part = lookup(*index);
          nodes.insert(nodes.end(), part.begin(), part.end());
        }
        // A node may match under several aliases, and unique drops only neighbours: {4, 9} and {2,
        // 4} become {2, 4, 9}.
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        drop_internal_nodes(g, nodes);
        if (nodes.size() > limit) nodes.resize(limit);
        return nodes;
      };
      out = merged([&](const DiskPropertyIndex& i) { return i.lookup_eq(text); });
      if (!out.empty()) return out;
      return merged([&](const DiskPropertyIndex& i) {
        // The lookup is unlimited because a cut per index could lose low-numbered nodes before
        // merging and filtering.
        return i.lookup_prefix(text, std::numeric_limits<std::size_t>::max());
      });
    }
  }

  // Reading every live node in index order.
  std::vector<InternedKey> keys;
  bool name_like = false;
  bool id_like = false;
  for (const std::string& a : aliases) {
    keys.push_back(InternedKey::from_name(a));
    name_like = name_like || alias_is_name_like(a);
    id_like = id_like || alias_is_id_like(a);
  }
  std::vector<std::uint32_t> prefix;
  PinGuard pin = g.backend.pin_reads();
  // The graph's own skill and recipe nodes are no search hits.
  const std::vector<std::uint32_t> internal = internal_nodes(g);
  NodeIndexIter nodes = g.backend.node_indices();
  std::vector<Value> values;
  while (std::optional<std::uint32_t> n = nodes.next()) {
    if (std::binary_search(internal.begin(), internal.end(), *n)) continue;
    std::optional<NodeView> view = g.backend.node_view(*n);
    if (!view) continue;
    values.clear();
    for (InternedKey k : keys) {
      if (std::optional<Value> v = view->property(k)) values.push_back(std::move(*v));
    }
    if (name_like) values.push_back(view->title());
    if (id_like) values.push_back(view->id());
    bool exact = false;
    bool starts = false;
    for (const Value& v : values) {
      if (!v.is_string()) continue;
      const std::string_view s = v.as_str();
      if (s == text) {
        exact = true;
        break;
      }
      // Every string starts with an empty text, so such a search can match any node with a string
      // value.
      starts = starts || s.starts_with(text);
    }
    if (exact) {
      out.push_back(*n);
      // Only exact matches end the scan early. With limit 2 and text "ann", nodes 1 "anna" and 2
      // "annie" fill the prefix list, yet node 3 "ann" must still be reached and is returned
      // alone.
      if (out.size() == limit) return out;
    } else if (starts && prefix.size() < limit) {
      prefix.push_back(*n);
    }
  }
  return out.empty() ? prefix : out;
}

}  // namespace tovlex
