// Writing a whole disk graph as the base segment "seg_000" of a directory.
//
// Files, relative to the target directory: seg_000/ with the six sections (node_slots.bin,
// out_offsets.bin, out_edges.bin, in_offsets.bin, in_edges.bin, edge_endpoints.bin), the
// relationship-property pair (edge_prop_offsets.bin, edge_prop_heap.bin; both empty when no
// relationship has properties), the connection-type index and peer-count arrays when the graph
// has them, and the property-index bundles it carries; then overflow_edges.bin.zst (only when
// edges wait in the overflow lists), seg_manifest.json and disk_graph_meta.json. The files are
// written plainly: the target is a private generation stage that is synced as a whole before it
// is published, and the graph's own files are never written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/formats/codec/storage_payloads.h"
#include "engine/util/error.h"
#include "engine/util/zstd_frame.h"

namespace tovlex {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFullWriteChunk = 8192;
constexpr int kFullWriteZstdLevel = 3;
constexpr const char* kDerivedBundlePrefixes[] = {"property_index_v2_", "global_index_v2_"};

// A plain file written in one go; the error names the path.
class FullWriteFile {
 public:
  explicit FullWriteFile(std::string path) : path_(std::move(path)) {
    f_ = std::fopen(path_.c_str(), "wb");
    if (f_ == nullptr) throw EngineError::io("create", path_, errno);
  }
  ~FullWriteFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  FullWriteFile(const FullWriteFile&) = delete;
  FullWriteFile& operator=(const FullWriteFile&) = delete;
  void write(const void* data, std::size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, f_) != n) throw EngineError::io("write", path_, errno);
  }
  void close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) throw EngineError::io("write", path_, errno);
  }

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
};

template <class T>
void full_write_array(const std::string& path, const MmapOrVec<T>& a) {
  FullWriteFile f(path);
  const std::span<const std::byte> bytes = a.as_bytes();
  f.write(bytes.data(), bytes.size());
  f.close();
}

void full_write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  FullWriteFile f(path);
  f.write(bytes.data(), bytes.size());
  f.close();
}

std::string full_write_join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// Whether `path` lies inside `dir` (both taken lexically).
bool full_write_inside(const std::string& path, const std::string& dir) {
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(dir).lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// Published generation files are never changed after publication (writers build new files in
// their working directories), so a new generation can share an unchanged one through a hard link
// instead of writing its bytes again. `published` is the graph's generations directory, empty
// when the target is not one of its stages.
bool full_write_link(const std::string& src, std::uint64_t bytes, const std::string& dest,
                     const std::string& published) {
  if (published.empty() || src.empty() || !full_write_inside(src, published)) return false;
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes)
    return false;
  return ::link(src.c_str(), dest.c_str()) == 0;
}

// The array written to `path`, or linked to the published file it is mapped from when it holds
// exactly that file's bytes.
template <class T>
void full_write_or_link(const std::string& path, const MmapOrVec<T>& a, const std::string& published) {
  if (a.is_mapped() && full_write_link(a.path(), a.len() * sizeof(T), path, published)) return;
  full_write_array(path, a);
}

std::uint64_t full_write_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(path, ec);
  if (ec) throw EngineError::io("read the size of", path, ec.value());
  return n;
}

}  // namespace

std::vector<SegmentSummary> DiskGraph::summarize_base_segment() const {
  SegmentSummary s;
  s.segment_id = 0;
  s.node_id_lo = 0;
  s.node_id_hi = static_cast<std::uint32_t>(node_count_);
  s.edge_count = edge_count_;
  for (std::uint64_t k : sections_->conn_types.as_slice()) s.conn_types.insert(k);
  for (const auto& [node, list] : overflow_out_) {
    for (const AdjacencyEntry& a : list) {
      if (a.edge == kNoIndex) continue;
      if (removed_edges_.contains(a.edge)) s.conn_types.insert(0);
      else s.conn_types.insert(edge_endpoint(a.edge).connection_type.as_u64());
    }
  }
  for (const auto& [key, store] : stores_) s.node_type_counts[key.as_u64()] = store->row_count;
  return {s};
}

void DiskGraph::write_full_segment(const std::string& target_dir, bool relationship_embeddings) {
  const std::string seg = full_write_join(target_dir, "seg_000");
  std::error_code ec;
  fs::create_directories(seg, ec);
  if (ec) throw EngineError::io("create directory", seg, ec.value());

  // The generations directory when the target is a stage inside it: unchanged published files
  // are shared with the new generation.
  std::string published;
  if (!graph_dir_.empty()) {
    const std::string generations = full_write_join(graph_dir_, kDiskGenerationsDir);
    if (full_write_inside(target_dir, generations)) published = generations;
  }

  // Node slots, overrides and appended slots included.
  const std::uint64_t slots = node_slot_capacity();
  if (slot_overrides_.empty() && appended_slots_.empty() && sections_->node_slots.is_mapped() &&
      sections_->node_slots.len() == slots &&
      full_write_link(sections_->node_slots.path(), slots * sizeof(NodeSlot),
                      full_write_join(seg, kDiskNodeSlotsFile), published)) {
  } else {
    FullWriteFile f(full_write_join(seg, kDiskNodeSlotsFile));
    std::vector<NodeSlot> chunk;
    chunk.reserve(kFullWriteChunk);
    for (std::uint64_t i = 0; i < slots; ++i) {
      chunk.push_back(node_slot(static_cast<std::uint32_t>(i)));
      if (chunk.size() == kFullWriteChunk || i + 1 == slots) {
        f.write(chunk.data(), chunk.size() * sizeof(NodeSlot));
        chunk.clear();
      }
    }
    f.close();
  }
  full_write_or_link(full_write_join(seg, kDiskOutOffsetsFile), sections_->out_offsets, published);
  full_write_or_link(full_write_join(seg, kDiskOutEdgesFile), sections_->out_edges, published);
  full_write_or_link(full_write_join(seg, kDiskInOffsetsFile), sections_->in_offsets, published);
  full_write_or_link(full_write_join(seg, kDiskInEdgesFile), sections_->in_edges, published);
  // Endpoints; a removed relationship is written vacant.
  const std::uint64_t endpoints = endpoint_count();
  if (appended_endpoints_.empty() && removed_edges_.empty() && sections_->endpoints.is_mapped() &&
      sections_->endpoints.len() == endpoints &&
      full_write_link(sections_->endpoints.path(), endpoints * sizeof(EdgeEndpoint),
                      full_write_join(seg, kDiskEdgeEndpointsFile), published)) {
  } else {
    FullWriteFile f(full_write_join(seg, kDiskEdgeEndpointsFile));
    std::vector<EdgeEndpoint> chunk;
    chunk.reserve(kFullWriteChunk);
    for (std::uint64_t e = 0; e < endpoints; ++e) {
      const auto idx = static_cast<std::uint32_t>(e);
      chunk.push_back(removed_edges_.contains(idx) ? EdgeEndpoint{} : edge_endpoint(idx));
      if (chunk.size() == kFullWriteChunk || e + 1 == endpoints) {
        f.write(chunk.data(), chunk.size() * sizeof(EdgeEndpoint));
        chunk.clear();
      }
    }
    f.close();
  }
  // The derived arrays of the sections, and the property-index bundles the graph carries.
  const auto derived = [&](const char* name, const auto& array) {
    if (!array.empty()) full_write_or_link(full_write_join(seg, name), array, published);
  };
  derived(kDiskConnTypesFile, sections_->conn_types);
  derived(kDiskConnOffsetsFile, sections_->conn_offsets);
  derived(kDiskConnSourcesFile, sections_->conn_sources);
  derived(kDiskPeerTypesFile, peer_histogram().peer_types);
  derived(kDiskPeerOffsetsFile, peer_histogram().peer_offsets);
  derived(kDiskPeerEntriesFile, peer_histogram().peer_entries);
  std::vector<std::string> sources;
  if (!data_dir_.empty()) sources.push_back(data_dir_);
  if (working_dir_) sources.push_back(working_dir_->seg);
  for (const std::string& src : sources) {
    if (src == seg || !fs::is_directory(src, ec)) continue;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      bool carried = false;
      for (const char* p : kDerivedBundlePrefixes) carried = carried || name.rfind(p, 0) == 0;
      if (!carried) continue;
      const std::string dest = full_write_join(seg, name);
      // A later source replaces the entry; never writes through a link into a published file.
      fs::remove(dest, ec);
      ec.clear();
      const std::uintmax_t size = it->file_size(ec);
      if (!ec && full_write_link(it->path().string(), size, dest, published)) continue;
      ec.clear();
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
      if (ec) throw EngineError::io("copy", it->path().string(), ec.value());
    }
    if (ec) throw EngineError::io("list", src, ec.value());
  }

  if (!overflow_out_.empty() || !overflow_in_.empty()) {
    std::vector<std::uint8_t> payload;
    try {
      payload = binary_codec::encode_overflow_edges(overflow_out_, overflow_in_);
      payload = zstd_compress_frame(payload, kFullWriteZstdLevel);
    } catch (const std::exception& e) {
      throw EngineError::file_io(e.what(), IoKind::Other);
    }
    full_write_bytes(full_write_join(target_dir, "overflow_edges.bin.zst"), payload);
  }

  // Relationship properties of every live relationship below the next index: records that sit
  // unchanged in the persisted store are copied as they are, the others encoded.
  {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> heap;
    const std::span<const std::uint8_t> persisted_heap =
        persisted_props_ ? persisted_props_->heap.as_slice() : std::span<const std::uint8_t>();
    for (std::uint32_t e = 0; e < next_edge_idx_; ++e) {
      if (!edge_live(e) || removed_edges_.contains(e)) continue;
      const EdgeProperties* props = nullptr;
      std::uint64_t start = 0, end = 0;
      if (auto it = pending_edges_.find(e); it != pending_edges_.end()) {
        props = &it->second.properties;
      } else if (auto ov = prop_overlay_.find(e); ov != prop_overlay_.end()) {
        if (ov->second.deleted) continue;
        props = &ov->second.props;
      } else if (persisted_props_ && e < persisted_props_->records()) {
        start = persisted_props_->offsets.get(e);
        end = persisted_props_->offsets.get(static_cast<std::uint64_t>(e) + 1);
        // A damaged record is refused (with the store's own message), never written on.
        if (start > end || end > persisted_heap.size()) persisted_props_->read(e);
      }
      if (props != nullptr ? props->empty() : start == end) continue;
      while (offsets.size() < e) offsets.push_back(heap.size());
      offsets.push_back(heap.size());
      if (props != nullptr) {
        disk_encode_property_list(*props, heap);
      } else {
        heap.insert(heap.end(), persisted_heap.begin() + static_cast<std::ptrdiff_t>(start),
                    persisted_heap.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    if (!heap.empty()) {
      while (offsets.size() < next_edge_idx_) offsets.push_back(heap.size());
      offsets.push_back(heap.size());
    }
    full_write_bytes(full_write_join(seg, kDiskEdgePropOffsetsFile),
                     {reinterpret_cast<const std::uint8_t*>(offsets.data()),
                      heap.empty() ? 0 : offsets.size() * sizeof(std::uint64_t)});
    full_write_bytes(full_write_join(seg, kDiskEdgePropHeapFile), heap);
  }
  const std::uint64_t offsets_bytes = full_write_size(full_write_join(seg, kDiskEdgePropOffsetsFile));
  const std::uint64_t heap_bytes = full_write_size(full_write_join(seg, kDiskEdgePropHeapFile));

  const std::string manifest = write_segment_manifest_pretty(summarize_base_segment());
  full_write_bytes(full_write_join(target_dir, "seg_manifest.json"),
                   {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
  sealed_nodes_bound_ = static_cast<std::uint32_t>(node_count_);

  DiskGraphMeta meta;
  meta.node_count = node_count_;
  meta.node_slots_len = slots;
  meta.edge_count = edge_count_;
  meta.next_edge_idx = next_edge_idx_;
  meta.out_offsets_len = sections_->out_offsets.len();
  meta.out_edges_len = sections_->out_edges.len();
  meta.in_offsets_len = sections_->in_offsets.len();
  meta.in_edges_len = sections_->in_edges.len();
  meta.edge_endpoints_len = endpoints;
  meta.free_node_slots = free_node_slots_;
  meta.csr_sorted_by_type = false;
  meta.has_tombstones = has_tombstones_ || !removed_edges_.empty();
  meta.edge_properties_meta = {offsets_bytes / sizeof(std::uint64_t), heap_bytes};
  meta.sealed_nodes_bound = sealed_nodes_bound_;
  const std::string text = meta.write_pretty_json(relationship_embeddings);
  full_write_bytes(full_write_join(target_dir, "disk_graph_meta.json"),
                   {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void DiskGraph::adopt_published_dir(const std::string& root,
                                    std::shared_ptr<DiskWriterLease> lease) {
  if (graph_dir_ != root && working_dir_) {
    // The files of the old working directory may still be mapped; they stay until released.
    retained_working_.push_back(std::move(working_dir_));
    working_dir_.reset();
  }
  graph_dir_ = root;
  lease_ = std::move(lease);
}

}  // namespace tovlex
