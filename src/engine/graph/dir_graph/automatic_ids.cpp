// Automatic node ids: the one rule every node created without an id goes through.
//
// A node created without an id gets a UniqueId. Each node type keeps its own counter, the lowest
// such id still free for it, and every path that writes nodes with ids of their own moves the
// counter of their type past them; an id written into one type leaves every other type's ids
// alone. The counters are saved with the graph, but a graph saved before they were, or ids
// written by older code, leave a counter below ids the type holds. So the id handed out is also
// kept above the highest id the type holds, read from the type's id map (which is built from the
// nodes themselves when due, and then kept current by the writes).
#include <algorithm>
#include <limits>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {

namespace {

constexpr std::uint32_t kHighestId = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_next(std::uint64_t id) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(id + 1, kHighestId));
}

}  // namespace

std::uint32_t DirGraph::node_bound() const {
  // Every kind answers from the top of its slots down, never by a walk of every node: a walk
  // per created node made CREATE quadratic (the automatic id and the stand-in title ask it).
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* memory = in.as_memory()) return memory->node_bound();
  if (const MappedGraph* mapped = in.as_mapped()) return mapped->node_bound();
  if (const ForkedGraph* fork = in.as_forked()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{fork->base_node_bound()} + fork->appended, kHighestId));
  }
  return in.as_disk()->node_bound();
}

std::uint32_t DirGraph::next_auto_id(std::string_view type) const {
  const auto it = next_auto_ids.find(type);
  return it == next_auto_ids.end() ? 0 : it->second;
}

void DirGraph::note_written_id(std::string_view type, std::uint32_t id) {
  auto it = next_auto_ids.find(type);
  if (it == next_auto_ids.end()) it = next_auto_ids.emplace(std::string(type), 0).first;
  it->second = std::max(it->second, saturating_next(id));
}

void DirGraph::note_written_id(std::string_view type, const Value& id) {
  if (id.is_unique_id()) {
    note_written_id(type, id.as_unique_id());
  } else if (id.is_int64() && id.as_int64() >= 0 && id.as_int64() <= std::int64_t{kHighestId}) {
    note_written_id(type, static_cast<std::uint32_t>(id.as_int64()));
  }
}

std::optional<std::uint32_t> DirGraph::take_automatic_id(std::string_view type) {
  std::uint64_t id = std::max(next_auto_id(type), node_bound());
  if (const Arc<IdIndexSet::IdMap> ids = id_map_of(type)) {
    if (std::optional<std::uint32_t> held = ids->highest_small_id())
      id = std::max<std::uint64_t>(id, std::uint64_t{*held} + 1);
  }
  if (id > kHighestId) return std::nullopt;
  note_written_id(type, static_cast<std::uint32_t>(id));
  return static_cast<std::uint32_t>(id);
}

}  // namespace tovlex
