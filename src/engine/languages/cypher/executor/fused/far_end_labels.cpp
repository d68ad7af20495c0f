#include "engine/languages/cypher/executor/fused/far_end_labels.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"

namespace tovlex::cypher {
namespace {

// One answer per table and side; the weak handle keeps the table's address from being reused by
// another table while the entry lives (one handle is set, of the kind the table is).
struct FarEndEntry {
  Weak<PeerCounts> memory;
  Weak<TypeAdjacency> mapped;
  std::weak_ptr<const CountMap> disk;
  const void* address = nullptr;
  int far_side = 0;
  std::optional<InternedKey> type;

  // Asks without taking a share, so no table is freed under the cache's lock.
  bool expired() const { return disk.expired() && memory.expired() && mapped.expired(); }
};

// Tables of dropped graphs or data versions leave at the next look-up; the bound keeps the list
// short when many tables live at once.
constexpr std::size_t kFarEndEntries = 32;

ForkSafeMutex<fork_safety::Rank::Cache>& far_end_mutex() {
  static auto* mu = new ForkSafeMutex<fork_safety::Rank::Cache>();
  return *mu;
}

std::vector<FarEndEntry>& far_end_entries() {
  static auto* entries = new std::vector<FarEndEntry>();
  return *entries;
}

// The one type of every node `type_of` is asked about, or none.
template <class Nodes, class TypeOf>
std::optional<InternedKey> sole_type(const Nodes& nodes, TypeOf&& type_of, const Deadline& deadline) {
  std::optional<InternedKey> sole;
  std::uint64_t seen = 0;
  for (const auto& node : nodes) {
    check_scan_deadline(deadline, seen++);
    const std::optional<InternedKey> t = type_of(node);
    if (!t || (sole && *sole != *t)) return std::nullopt;
    sole = t;
  }
  return sole;
}

template <class Slots>
std::optional<InternedKey> sole_type_of_ends(const Slots& slots, const CountMap& ends,
                                             const Deadline& deadline) {
  return sole_type(
      ends,
      [&](const auto& entry) -> std::optional<InternedKey> {
        const NodeData* r = slots.graph.node_weight(entry.first);
        if (r == nullptr) return std::nullopt;
        return r->node_type;
      },
      deadline);
}

// The answer for the far side of `table`, read from the backend; `entry` gets the handle.
std::optional<InternedKey> read_far_end_type(const GraphBackend& in, const SharedPeerTable& table,
                                             InternedKey rel_type, int far_side,
                                             const Deadline& deadline, FarEndEntry& entry) {
  if (table.memory) {
    const MemoryGraph* memory = in.as_memory();
    entry.memory = Weak<PeerCounts>(table.memory);
    return sole_type_of_ends(*memory, table.memory->element(far_side), deadline);
  }
  if (table.mapped) {
    const MappedGraph* mapped = in.as_mapped();
    entry.mapped = Weak<TypeAdjacency>(table.mapped);
    return sole_type_of_ends(*mapped, far_side == 0 ? table.mapped->by_target : table.mapped->by_source,
                             deadline);
  }
  // The disk graph's table counts by target: its far side is the sources, which the
  // connection-type index lists while no relationship was added, removed or left waiting since
  // the build (a recount of the table after such changes leaves the index as it was built).
  const DiskGraph* disk = in.as_disk();
  entry.disk = table.disk;
  if (!disk->built_sections_exact()) return std::nullopt;
  const std::span<const std::uint32_t> sources = disk->sources_of_type(rel_type);
  return sole_type(
      sources, [&](std::uint32_t node) { return disk->node_type_of(node); }, deadline);
}

}  // namespace

std::optional<InternedKey> table_far_end_type(const GraphBackend& backend,
                                              const SharedPeerTable& table, InternedKey rel_type,
                                              const Deadline& deadline) {
  const GraphBackend& in = backend.innermost();
  const int far_side = 1 - table.direction;
  const void* address = nullptr;
  if (table.memory && in.as_memory() != nullptr) {
    address = table.memory.get();
  } else if (table.mapped && in.as_mapped() != nullptr) {
    address = table.mapped.get();
  } else if (table.disk && in.as_disk() != nullptr && table.direction == 0) {
    address = table.disk.get();
  } else {
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(far_end_mutex());
    for (const FarEndEntry& e : far_end_entries())
      if (e.address == address && e.far_side == far_side && !e.expired()) return e.type;
  }
  FarEndEntry entry;
  entry.address = address;
  entry.far_side = far_side;
  entry.type = read_far_end_type(in, table, rel_type, far_side, deadline, entry);
  std::lock_guard<std::mutex> lock(far_end_mutex());
  std::vector<FarEndEntry>& entries = far_end_entries();
  std::erase_if(entries, [](const FarEndEntry& e) { return e.expired(); });
  if (entries.size() >= kFarEndEntries) entries.erase(entries.begin());
  const std::optional<InternedKey> type = entry.type;
  entries.push_back(std::move(entry));
  return type;
}

}  // namespace tovlex::cypher
