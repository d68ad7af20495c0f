#include "engine/languages/cypher/executor/fused/far_end_labels.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/graph/storage/memory_graph.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"

namespace tovlex::cypher {
namespace {

// One answer per table and side; the weak handle keeps the table's address from being reused by
// another table while the entry lives.
struct FarEndEntry {
  Weak<PeerCounts> table;
  const PeerCounts* address = nullptr;
  int far_side = 0;
  std::optional<InternedKey> type;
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

std::optional<InternedKey> sole_type(const GraphSlots& slots, const CountMap& ends,
                                     const Deadline& deadline) {
  std::optional<InternedKey> sole;
  std::uint64_t seen = 0;
  for (const auto& [node, n] : ends) {
    check_scan_deadline(deadline, seen++);
    const NodeData* r = slots.graph.node_weight(node);
    if (r == nullptr || (sole && *sole != r->node_type)) return std::nullopt;
    sole = r->node_type;
  }
  return sole;
}

}  // namespace

std::optional<InternedKey> table_far_end_type(const GraphBackend& backend,
                                              const SharedPeerTable& table,
                                              const Deadline& deadline) {
  const MemoryGraph* memory = backend.innermost().as_memory();
  if (memory == nullptr || !table.memory) return std::nullopt;
  const int far_side = 1 - table.direction;
  const PeerCounts* address = table.memory.get();
  {
    std::lock_guard<std::mutex> lock(far_end_mutex());
    for (const FarEndEntry& e : far_end_entries())
      if (e.address == address && e.far_side == far_side && !e.table.expired()) return e.type;
  }
  const std::optional<InternedKey> type =
      sole_type(*memory, table.memory->element(far_side), deadline);
  std::lock_guard<std::mutex> lock(far_end_mutex());
  std::vector<FarEndEntry>& entries = far_end_entries();
  std::erase_if(entries, [](const FarEndEntry& e) { return e.table.expired(); });
  if (entries.size() >= kFarEndEntries) entries.erase(entries.begin());
  entries.push_back(FarEndEntry{Weak<PeerCounts>(table.memory), address, far_side, type});
  return type;
}

}  // namespace tovlex::cypher
