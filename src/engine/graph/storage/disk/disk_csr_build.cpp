// Building a disk graph from an in-memory one, and the relationship-property file pair.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_section_build.h"
#include "engine/graph/storage/disk/edge_text_mending.h"
#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/text_mending.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex {

namespace {

std::string disk_build_join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Never returns, and the callers lean on that: the code after each failed check goes straight on
// to use the offsets or the mapped bytes.
[[noreturn]] void disk_props_damaged(const std::string& path, const std::string& what) {
  throw EngineError::file_format(
      path, fmt::format("damaged relationship-property file: {}; the file is refused rather "
                        "than read as relationships without properties",
                        what));
}

}  // namespace

// Creates the file or replaces what it held. With `n` of 0 `data` is not touched and may be null,
// which is how an empty file is written.
void disk_build_write_file(const std::string& path, const void* data, std::size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw EngineError::io("create", path, errno);
  const bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
  // Kept before fclose, which may set errno itself and hide why the write failed.
  const int err = errno;
  // The close comes first in the condition so that it runs after a failed write too. Its own
  // result counts as well, since buffered bytes may reach the disk only then.
  if (std::fclose(f) != 0 || !ok) throw EngineError::io("write", path, ok ? errno : err);
}

// ---------------------------------------------------------------------------------------------
// property records

void disk_encode_property_list(const EdgeProperties& props, std::vector<std::uint8_t>& out) {
  // The record is the number of properties, then a key and a value for each.
  // disk_decode_property_list reads them in this same order, so the two must change together.
  binary_codec::Writer w(out);
  w.len(props.size());
  for (const auto& [k, v] : props) {
    w.u64(k.as_u64());
    binary_codec::write_value(w, v);
  }
}

EdgeProperties disk_decode_property_list(std::span<const std::uint8_t> bytes) {
  binary_codec::Reader r(bytes);
  const std::uint64_t n = r.len();
  // Every property takes at least one byte, so a count above the bytes left cannot be true.
  // Without this test a damaged count would reach reserve and ask for a huge allocation.
  if (n > r.remaining()) throw binary_codec::CompactError(binary_codec::CompactErrorKind::UnexpectedEnd);
  EdgeProperties out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    const InternedKey key(r.u64());
    out.emplace_back(key, binary_codec::read_value(r));
  }
  // The caller hands over exactly one record, so bytes left over mean that the offsets and the
  // record disagree.
  if (!r.at_end())
    throw EngineError::file_io(fmt::format("payload has {} trailing bytes", r.remaining()),
                               IoKind::InvalidData);
  return out;
}

EdgeProperties PersistedEdgeProps::read(std::uint32_t e) const {
  const std::uint64_t start = offsets.get(e);
  // Widened before adding 1: in 32 bits the highest index would wrap round to 0.
  const std::uint64_t end = offsets.get(static_cast<std::uint64_t>(e) + 1);
  // subspan does not check its range, so a bad pair of offsets has to be stopped here.
  if (start > end || end > heap.len())
    disk_props_damaged(heap_path, fmt::format("the record of relationship {} lies outside the "
                                              "file ({}..{} of {} bytes)",
                                              e, start, end, heap.len()));
  // No properties take no bytes at all, not even a count, so there is nothing to decode.
  if (start == end) return {};
  const std::span<const std::uint8_t> all = heap.as_slice();
  try {
    // A text an earlier release saved with bytes that are not UTF-8 reads mended, never as is.
    std::optional<binary_codec::TextMending> mending;
    // The object is not passed to the decoder; it has to stay alive until the decode below
    // returns. Records are decoded without it only when the list of mended ones is known and `e`
    // is not in it.
    if (!mended_known || holds_mended_text(e)) mending.emplace();
    return disk_decode_property_list(all.subspan(start, end - start));
  } catch (const std::exception& err) {
    // Whatever the decoder throws comes out as one error that names the heap file and the
    // relationship.
    disk_props_damaged(heap_path,
                       fmt::format("the record of relationship {} does not decode: {}", e, err.what()));
  }
}

bool PersistedEdgeProps::holds_mended_text(std::uint32_t e) const noexcept {
  if (mended.empty()) return false;
  // Needs `mended` sorted by edge. The search stops at the first entry not below `e`, which may
  // belong to a later relationship: with entries for 3 and 9, looking for 5 lands on 9, hence the
  // comparison at the end.
  const auto at = std::lower_bound(
      mended.begin(), mended.end(), e,
      [](const MendedEdgeText& m, std::uint32_t edge) { return m.edge < edge; });
  return at != mended.end() && at->edge == e;
}

// ---------------------------------------------------------------------------------------------
// the file pair

EdgePropertyStoreWriter::EdgePropertyStoreWriter(std::string dir) : dir_(std::move(dir)) {}

// Takes relationships in rising order; those without properties may be skipped. If 0 has a 10-byte
// record and 3 comes next, the offsets become 0, 10, 10, 10: relationships 1 and 2 get empty
// ranges and 3 starts at 10.
void EdgePropertyStoreWriter::append(std::uint32_t e, const EdgeProperties& props) {
  if (props.empty()) return;
  TOVLEX_CHECK(offsets_.size() <= e, "edge properties appended out of order");
  while (offsets_.size() < e) offsets_.push_back(heap_.size());
  // Has to come before the encoding, while the heap's size is still where this record starts.
  offsets_.push_back(heap_.size());
  disk_encode_property_list(props, heap_);
}

std::shared_ptr<const PersistedEdgeProps> EdgePropertyStoreWriter::finish(
    std::uint32_t edge_count) {
  const std::string offsets_path = disk_build_join(dir_, kDiskEdgePropOffsetsFile);
  const std::string heap_path = disk_build_join(dir_, kDiskEdgePropHeapFile);
  // Two empty files stand for no properties at all: open_edge_property_files answers null for an
  // empty offsets file, matching the null returned here.
  if (heap_.empty()) {
    disk_build_write_file(offsets_path, nullptr, 0);
    disk_build_write_file(heap_path, nullptr, 0);
    return nullptr;
  }
  while (offsets_.size() < edge_count) offsets_.push_back(heap_.size());
  // One closing offset beyond the last relationship, so that read can take the end of record `e`
  // from entry `e` + 1. `edge_count` must be above the last index appended.
  offsets_.push_back(heap_.size());
  disk_build_write_file(offsets_path, offsets_.data(), offsets_.size() * sizeof(std::uint64_t));
  disk_build_write_file(heap_path, heap_.data(), heap_.size());
  // Swapping with an empty vector gives the memory back, which clear would not, before the files
  // are opened.
  std::vector<std::uint64_t>().swap(offsets_);
  std::vector<std::uint8_t>().swap(heap_);
  return open_edge_property_files(dir_, EdgeTextCheck::Written);
}

std::shared_ptr<const PersistedEdgeProps> open_edge_property_files(const std::string& dir,
                                                                   EdgeTextCheck check) {
  namespace fs = std::filesystem;
  const std::string offsets_path = disk_build_join(dir, kDiskEdgePropOffsetsFile);
  const std::string heap_path = disk_build_join(dir, kDiskEdgePropHeapFile);
  std::error_code ec;
  const std::uintmax_t offsets_bytes = fs::file_size(offsets_path, ec);
  if (ec || offsets_bytes == 0) return nullptr;
  const std::uintmax_t heap_bytes = fs::file_size(heap_path, ec);
  // Once there are offsets, a missing heap is an error and not an absence of properties.
  if (ec) throw EngineError::io("open", heap_path, ec.value());
  // The smallest valid array is one start and the closing offset, 16 bytes. 24 bytes describe two
  // relationships; 20 are refused.
  if (offsets_bytes % sizeof(std::uint64_t) != 0 || offsets_bytes < 2 * sizeof(std::uint64_t))
    disk_props_damaged(offsets_path, fmt::format("{} bytes is not a whole offsets array",
                                                 offsets_bytes));
  auto out = std::make_shared<PersistedEdgeProps>();
  out->offsets_path = offsets_path;
  out->heap_path = heap_path;
  out->offsets = MmapOrVec<std::uint64_t>::open_existing(offsets_path,
                                                         offsets_bytes / sizeof(std::uint64_t));
  if (heap_bytes > 0) out->heap = MmapOrVec<std::uint8_t>::open_existing(heap_path, heap_bytes);
  // Offsets must start at 0, never decrease and end at the heap's size; a record is then
  // always inside the heap.
  const std::span<const std::uint64_t> offs = out->offsets.as_slice();
  if (offs.front() != 0) disk_props_damaged(offsets_path, "the first offset is not 0");
  for (std::size_t k = 1; k < offs.size(); ++k)
    if (offs[k] < offs[k - 1])
      disk_props_damaged(offsets_path, fmt::format("offset {} goes backwards", k));
  if (offs.back() != heap_bytes)
    disk_props_damaged(offsets_path, fmt::format("the last offset {} is not the heap size {}",
                                                 offs.back(), heap_bytes));
  // Under `Written` the list stays empty yet counts as known, so reads skip mending. Under
  // `MendEachRead` it counts as unknown, and every read mends.
  if (check == EdgeTextCheck::Look) out->mended = find_mended_edge_texts(*out);
  out->mended_known = check != EdgeTextCheck::MendEachRead;
  return out;
}

// ---------------------------------------------------------------------------------------------
// conversion

std::unique_ptr<DiskGraph> DiskGraph::bootstrap_csr(const GraphSlots& g, const std::string& dir) {
  const std::string data = disk_build_join(dir, "seg_000");
  create_private_dirs(data);
  const NodeGraph& graph = g.graph;

  // Vacant slots at the end are cut off, while those between live nodes stay, so node indices do
  // not change. With nodes 0, 1 and 4 live out of 8 slots, `n` is 5.
  std::uint64_t n = 0;
  for (std::uint64_t i = graph.node_slot_count(); i > 0; --i) {
    if (graph.node_weight(static_cast<std::uint32_t>(i - 1)) != nullptr) {
      n = i;
      break;
    }
  }
  std::vector<std::uint64_t> out_deg(n, 0), in_deg(n, 0);
  std::uint64_t live_edges = 0;
  const std::uint64_t edge_slots = graph.edge_slot_count();
  for (std::uint64_t e = 0; e < edge_slots; ++e) {
    auto ends = graph.edge_endpoints(static_cast<std::uint32_t>(e));
    if (!ends) continue;
    // The index is not checked: both ends of a relationship must be live nodes, which lie below
    // `n`.
    ++out_deg[ends->first];
    ++in_deg[ends->second];
    ++live_edges;
  }
  // kNoIndex marks an entry without a relationship, so no relationship may get it as its number.
  TOVLEX_CHECK(live_edges < kNoIndex, "too many relationships for a disk graph");

  DiskSections s;
  s.node_slots = MmapOrVec<NodeSlot>::create_zeroed(disk_build_join(data, kDiskNodeSlotsFile), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const NodeData* r = graph.node_weight(static_cast<std::uint32_t>(i));
    if (r == nullptr) continue;
    // A node that is not columnar has no row of its own and gets its slot index instead.
    const std::uint32_t row = r->is_columnar() ? r->row() : static_cast<std::uint32_t>(i);
    s.node_slots.set(i, NodeSlot{r->node_type, row, 1u});
  }
  // From here on the degree vectors are the fill cursors.
  disk_offsets_from_degrees(s, data, out_deg, in_deg, n);
  s.out_edges = disk_zeroed_section<AdjacencyEntry>(data, kDiskOutEdgesFile, live_edges);
  s.in_edges = disk_zeroed_section<AdjacencyEntry>(data, kDiskInEdgesFile, live_edges);
  s.endpoints = disk_zeroed_section<EdgeEndpoint>(data, kDiskEdgeEndpointsFile, live_edges);

  EdgePropertyStoreWriter props(data);
  std::uint32_t next = 0;
  for (std::uint64_t e = 0; e < edge_slots; ++e) {
    const EdgeData* w = graph.edge_weight(static_cast<std::uint32_t>(e));
    auto ends = graph.edge_endpoints(static_cast<std::uint32_t>(e));
    // The sections hold exactly `live_edges` entries, so this pass must not accept a relationship
    // that the counting pass left out.
    if (w == nullptr || !ends) continue;
    const auto [src, dst] = *ends;
    // Relationships are numbered without gaps: live slots 0, 2 and 5 become 0, 1 and 2. Both
    // adjacency entries and the endpoint record carry the same number, which ties them together.
    s.out_edges.set(s.out_offsets.get(src) + out_deg[src]++, AdjacencyEntry{dst, next});
    s.in_edges.set(s.in_offsets.get(dst) + in_deg[dst]++, AdjacencyEntry{src, next});
    s.endpoints.set(next, EdgeEndpoint{src, dst, w->connection_type});
    props.append(next, w->properties);
    ++next;
  }
  std::shared_ptr<const PersistedEdgeProps> store = props.finish(next);
  DiskGraphBuilder::build_conn_type_index(s, data, false);
  DiskGraphBuilder::build_peer_counts(s, data, false);
  // `s` is moved away here, so both index builds have to come before. `store` is null when no
  // relationship has properties.
  std::unique_ptr<DiskGraph> out = from_sections(std::move(s), std::move(store));
  out->relationship_keys_ = g.relationship_keys();
  out->data_dir_ = data;
  out->graph_dir_ = dir;
  return out;
}

}  // namespace tovlex
