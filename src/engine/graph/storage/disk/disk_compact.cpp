// Compaction: folding overflow edges, removed edges and overlay slots back into CSR sections.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_section_build.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex {

namespace {

bool disk_compact_debug() { return std::getenv("TOVLEX_BUILD_DEBUG") != nullptr; }

}  // namespace

std::optional<std::pair<std::uint64_t, std::vector<std::uint32_t>>> DiskGraph::compact() {
  TOVLEX_CHECK(!undo_, "DiskGraph compaction inside a write statement");
  build_pending();
  std::uint64_t overflow = 0;
  for (const auto& [node, list] : overflow_out_) overflow += list.size();
  if (overflow == 0) return std::nullopt;

  ensure_working_dir();
  apply_pending_writes();
  if (disk_compact_debug())
    std::fprintf(stderr, "Compacting: %llu CSR edges + %llu overflow edges\n",
                 static_cast<unsigned long long>(edge_count_ > overflow ? edge_count_ - overflow : 0),
                 static_cast<unsigned long long>(overflow));

  const std::uint64_t slots = node_slot_capacity();
  const std::uint32_t old_bound = next_edge_idx_;

  // Renumbering: kept edges in the order of their old indices. An edge naming a node beyond
  // the slots is dropped like a removed one.
  std::vector<std::uint32_t> renumber(old_bound, kNoIndex);
  std::vector<std::uint64_t> out_deg(slots, 0), in_deg(slots, 0);
  std::uint32_t kept = 0;
  for (std::uint32_t e = 0; e < old_bound; ++e) {
    const EdgeEndpoint ep = edge_endpoint(e);
    if (ep.tombstone() || ep.source >= slots || ep.target >= slots) continue;
    renumber[e] = kept++;
    ++out_deg[ep.source];
    ++in_deg[ep.target];
  }

  // A fresh directory each time: the previous sections may still be mapped by copies.
  std::string dir;
  if (working_dir_) {
    dir = (std::filesystem::path(working_dir_->root) /
           fmt::format("compact-{}", disk_next_working_number()))
              .string();
    create_private_dirs(dir);
  }

  // Every section is built aside; the graph changes only once all of them exist, so a failure
  // leaves it as it was. Zero kept edges build empty edge sections over the same slots.
  DiskSections s;
  s.node_slots = disk_zeroed_section<NodeSlot>(dir, kDiskNodeSlotsFile, slots);
  for (std::uint64_t i = 0; i < slots; ++i) {
    const NodeSlot slot = node_slot(static_cast<std::uint32_t>(i));
    if (slot.live()) s.node_slots.set(i, slot);
  }
  // From here on the degree vectors are the fill cursors.
  disk_offsets_from_degrees(s, dir, out_deg, in_deg, slots);
  s.out_edges = disk_zeroed_section<AdjacencyEntry>(dir, kDiskOutEdgesFile, kept);
  s.in_edges = disk_zeroed_section<AdjacencyEntry>(dir, kDiskInEdgesFile, kept);
  s.endpoints = disk_zeroed_section<EdgeEndpoint>(dir, kDiskEdgeEndpointsFile, kept);

  absl::flat_hash_map<std::uint32_t, EdgePropEntry> props;
  std::uint64_t prop_lists = 0;
  for (std::uint32_t e = 0; e < old_bound; ++e) {
    const std::uint32_t n = renumber[e];
    if (n == kNoIndex) continue;
    const EdgeEndpoint ep = edge_endpoint(e);
    s.out_edges.set(s.out_offsets.get(ep.source) + out_deg[ep.source]++,
                    AdjacencyEntry{ep.target, n});
    s.in_edges.set(s.in_offsets.get(ep.target) + in_deg[ep.target]++,
                   AdjacencyEntry{ep.source, n});
    s.endpoints.set(n, ep);
    EdgeProperties list = edge_property_list(e);
    if (!list.empty()) {
      props.emplace(n, EdgePropEntry{false, std::move(list)});
      ++prop_lists;
    }
  }

  DiskGraphBuilder::sort_ranges_by_type(s);
  DiskGraphBuilder::build_conn_type_index(s, dir, disk_compact_debug());
  DiskGraphBuilder::build_peer_counts(s, dir, disk_compact_debug());
  sections_ = std::make_shared<DiskSections>(std::move(s));
  peer_sections_.reset();
  mapped_nodes_ = slots;
  mapped_edges_ = kept;
  slot_overrides_.clear();
  appended_slots_.clear();
  appended_endpoints_.clear();
  removed_edges_.clear();
  overflow_out_.clear();
  overflow_in_.clear();
  persisted_props_.reset();
  prop_overlay_ = std::move(props);
  prop_overlay_lists_ = prop_lists;
  edge_count_ = kept;
  next_edge_idx_ = kept;
  has_tombstones_ = false;
  saved_histogram_inexact_ = false;
  // The relationships are numbered anew: no saved generation holds them under these numbers.
  published_.reset();
  if (!dir.empty()) data_dir_ = dir;
  release_pins_now();

  if (disk_compact_debug())
    std::fprintf(stderr, "Compaction done: %llu live edges (removed %llu tombstoned)\n",
                 static_cast<unsigned long long>(kept),
                 static_cast<unsigned long long>(old_bound - kept));
  return std::make_pair(overflow, std::move(renumber));
}

}  // namespace tovlex
