#include "engine/graph/dir_graph/id_index_warnings.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {
std::atomic<std::uint64_t> g_duplicate_id_warnings{0};
}  // namespace

void report_duplicate_ids(std::uint64_t duplicates, std::string_view type) {
  if (duplicates == 0) return;
  const std::uint64_t seen = g_duplicate_id_warnings.fetch_add(1, std::memory_order_relaxed);
  std::string line;
  if (seen < 5) {
    line = fmt::format(
        "warning: {} duplicate id(s) on type '{}' \xe2\x80\x94 `MATCH (n {{id: \xe2\x80\xa6}})` "
        "returns every node holding the id, and a durable graph refuses them. ids must be "
        "unique; use MERGE or dedupe the input.\n",
        duplicates, type);
  } else if (seen == 5) {
    line = "warning: further duplicate-id warnings suppressed.\n";
  } else {
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool IdIndexSet::build_with_warnings(DirGraph& g, std::string_view type, std::uint64_t added) {
  if (!g.id_indices.find(type)) return false;
  if (added == 0) return true;
  std::optional<NodeList> list = g.nodes_of_type(type);
  if (!list || list->size() < added) return false;
  std::vector<std::uint32_t> fresh;
  fresh.reserve(added);
  const std::uint64_t skip = list->size() - added;
  if (list->shape() == NodeList::Shape::Plain) {
    const std::span<const std::uint32_t> nodes = list->plain_nodes();
    fresh.assign(nodes.begin() + static_cast<std::ptrdiff_t>(skip), nodes.end());
  } else {
    std::uint64_t position = 0;
    list->for_each([&](std::uint32_t n) {
      if (position++ >= skip) fresh.push_back(n);
    });
  }
  const InternedKey type_key = InternedKey::from_name(type);
  std::vector<std::pair<Value, std::uint32_t>> pairs;
  pairs.reserve(fresh.size());
  {
    PinGuard pin = g.backend.pin_reads();
    for (std::uint32_t n : fresh) {
      const NodeData* record = g.backend.node_record(n);
      if (record == nullptr || !(record->node_type == type_key)) return false;
      std::optional<NodeView> view = g.backend.node_view(n);
      if (!view) return false;
      pairs.emplace_back(view->id(), n);
    }
  }
  std::uint64_t duplicates = 0;
  {
    std::unique_lock lock(g.id_indices.mu_);
    auto it = g.id_indices.by_type_.find(type);
    if (it == g.id_indices.by_type_.end()) return false;
    IdMap& map = it->second.make_mut();
    for (auto& [id, node] : pairs) {
      if (id.is_null()) continue;
      if (map.contains(id)) ++duplicates;
      map.add(std::move(id), node);
    }
    map.node_count = list->size();
  }
  report_duplicate_ids(duplicates, type);
  return true;
}

}  // namespace tovlex
