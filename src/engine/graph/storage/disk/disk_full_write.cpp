// Writing a whole disk graph as the base segment "seg_000" of a directory.
//
// Files, relative to the target directory: seg_000/ with the six sections (node_slots.bin,
// out_offsets.bin, out_edges.bin, in_offsets.bin, in_edges.bin, edge_endpoints.bin), the
// relationship-property pair (edge_prop_offsets.bin, edge_prop_heap.bin; both empty when no
// relationship has properties), the connection-type index and peer-count arrays when the graph
// has them, and the property-index bundles it carries; then overflow_edges.bin.zst (only when
// edges wait in the overflow lists), seg_manifest.json and disk_graph_meta.json. The files are
// written plainly: the target is a private generation stage that is synced as a whole before it
// is published, and the graph's own files are never written. Sections the graph built in its
// working directory are moved into the target rather than copied (see full_write_move).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_entry_types_file.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/graph/storage/disk/disk_property_index.h"
#include "engine/graph/storage/disk/disk_property_registry.h"
#include "engine/formats/codec/storage_payloads.h"
#include "engine/util/durable_file.h"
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

}  // namespace

namespace {
bool full_write_link(const std::string& src, std::uint64_t bytes, const std::string& dest,
                     const std::string& published);
}  // namespace

// The type byte of every adjacency entry of the segment just written to `seg` (its node slots,
// endpoint records and adjacency arrays), made from those files as the open maps them and
// written beside them. Sections without adjacency entries, of one type, or of more types than a
// byte names, write none.
void DiskGraph::write_entry_types(const std::string& seg, std::uint64_t slots,
                                  std::uint64_t endpoints, std::uint64_t out_entries,
                                  std::uint64_t in_entries, const std::string& shared_from,
                                  const std::string& published) const {
  // A file left in the folder by an earlier write is not these sections' (the meta written
  // after names the digest of the one found here).
  std::error_code gone;
  fs::remove(full_write_join(seg, kDiskEntryTypesFile), gone);
  if (out_entries == 0 && in_entries == 0) return;
  // The bytes follow from the records, the adjacency and the node bound alone: where the
  // segment holds the very record and adjacency files of a published one whose sound file was
  // made from as many slots, records and entries, that file is this segment's too (its digest,
  // which the meta records, with it).
  if (!shared_from.empty() &&
      disk_entry_types_file_fits(shared_from, slots, endpoints, out_entries, in_entries)) {
    const std::string src = full_write_join(shared_from, kDiskEntryTypesFile);
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(src, size_error);
    if (!size_error &&
        full_write_link(src, size, full_write_join(seg, kDiskEntryTypesFile), published))
      return;
  }
  DiskSections written;
  if (endpoints > 0)
    written.endpoints = MmapOrVec<EdgeEndpoint>::open_existing(
        full_write_join(seg, kDiskEdgeEndpointsFile), endpoints);
  if (out_entries > 0)
    written.out_edges = MmapOrVec<AdjacencyEntry>::open_existing(
        full_write_join(seg, kDiskOutEdgesFile), out_entries);
  if (in_entries > 0)
    written.in_edges = MmapOrVec<AdjacencyEntry>::open_existing(
        full_write_join(seg, kDiskInEdgesFile), in_entries);
  const std::unique_ptr<DiskEntryTypes> bytes = build_disk_entry_types(written, slots, endpoints);
  // One type: the walks never read the bytes (DiskSections::sole_edge_type).
  if (!bytes || bytes->types.size() < 2) return;
  const std::vector<std::uint8_t> head = disk_entry_types_head(*bytes, slots, endpoints);
  FullWriteFile f(full_write_join(seg, kDiskEntryTypesFile));
  f.write(head.data(), head.size());
  f.write(bytes->out.data(), bytes->out.size());
  f.write(bytes->in.data(), bytes->in.size());
  f.close();
}

namespace {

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

// The device and inode of the file whose shared mapping holds `addr`, from the process's own
// mapping table; none when the address lies in no file mapping or the table cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> full_write_mapped_file(const void* addr) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::nullopt;
  const auto at = reinterpret_cast<std::uintptr_t>(addr);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long lo = 0, hi = 0, offset = 0, inode = 0;
    unsigned int major = 0, minor = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &lo, &hi, perms, &offset, &major, &minor,
                    &inode) != 7)
      continue;
    if (at < lo || at >= hi) continue;
    if (perms[3] == 's' && offset == 0 && inode != 0)
      found = std::pair<std::uint64_t, std::uint64_t>(makedev(major, minor), inode);
    break;
  }
  std::fclose(maps);
  return found;
}

// A section the graph built in its own working directory goes into the stage by a rename
// instead of a copy: the working directory holds nothing but this graph's private build files,
// never read back by their names once built, and the mapping stays on the moved file, so the
// graph reads the same bytes as before. The file is looked for under the array's own path and,
// as a build makes its sections aside and renames them into the section directory `sections`,
// under the same name there. It must be exactly the array's bytes and the very file the array
// maps (a later build may have put another file under the name). The moved file has one link,
// so the stage's publication flushes it like a written one. False when any of that does not
// hold or the rename fails (another file system): the caller writes the bytes.
template <class T>
bool full_write_move(const MmapOrVec<T>& a, const std::string& dest, const std::string& working,
                     const std::string& sections) {
  if (working.empty() || !a.is_mapped() || a.len() == 0) return false;
  std::string src = a.path();
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0 && !sections.empty())
    src = full_write_join(sections, fs::path(a.path()).filename().string());
  if (!full_write_inside(src, working)) return false;
  if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) != a.len() * sizeof(T))
    return false;
  const auto mapped = full_write_mapped_file(a.as_bytes().data());
  if (!mapped || mapped->first != static_cast<std::uint64_t>(st.st_dev) ||
      mapped->second != static_cast<std::uint64_t>(st.st_ino))
    return false;
  return ::rename(src.c_str(), dest.c_str()) == 0;
}

// The array written to `path`, linked to the published file it is mapped from when it holds
// exactly that file's bytes, or moved there from the working directory (full_write_move).
template <class T>
void full_write_or_link(const std::string& path, const MmapOrVec<T>& a, const std::string& published,
                        const std::string& working, const std::string& sections) {
  if (a.is_mapped() && full_write_link(a.path(), a.len() * sizeof(T), path, published)) return;
  if (full_write_move(a, path, working, sections)) return;
  full_write_array(path, a);
}

std::uint64_t full_write_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(path, ec);
  if (ec) throw EngineError::io("read the size of", path, ec.value());
  return n;
}

}  // namespace

namespace {

[[noreturn]] void full_write_bundle_refused(std::string_view message) {
  throw DiskPropertyIndex::meta_error(message);
}

// Every property-index bundle a new segment holds opens whole: a typed one under the identity
// its name gives, a global one whose metadata is global and whose name carries its own digest.
// A generation is never published with a bundle the next load would refuse or misread.
void validate_carried_bundles(const std::string& seg) {
  for (const auto& [type, property] : list_typed_bundles(seg)) {
    const IndexIdentity identity = IndexIdentity::typed(type, property);
    if (!DiskPropertyIndex::open_validate(
            DiskPropertyIndex::bundle_paths(seg, DiskPropertyIndex::v2_name(identity)), &identity))
      full_write_bundle_refused("typed v2 bundle is incomplete");
  }
  std::error_code ec;
  std::vector<std::string> metas;
  for (fs::directory_iterator it(seg, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 16 && name.rfind(DiskPropertyIndex::kGlobalPrefix, 0) == 0 &&
        name.ends_with("_meta.bin"))
      metas.push_back(name);
  }
  if (ec) throw EngineError::io("list", seg, ec.value());
  std::sort(metas.begin(), metas.end());
  for (const std::string& name : metas) {
    const std::string path = full_write_join(seg, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      full_write_bundle_refused("global v2 metadata path is not a regular file");
    const PropertyIndexMeta meta = DiskPropertyIndex::parse_meta(path);
    if (meta.kind != 1) full_write_bundle_refused("global filename contains typed metadata");
    const IndexIdentity identity = IndexIdentity::global(meta.property);
    const std::string stem = DiskPropertyIndex::v2_name(identity);
    if (stem + "_meta.bin" != name)
      full_write_bundle_refused("global v2 metadata digest does not match its filename");
    if (!DiskPropertyIndex::open_validate(DiskPropertyIndex::bundle_paths(seg, stem), &identity))
      full_write_bundle_refused("global v2 bundle is incomplete");
  }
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

void DiskGraph::carry_index_bundles(const std::string& seg, const std::string& published) const {
  std::error_code ec;
  // A dropped index, or one the load found unusable, stays behind (its files may still lie in
  // the opened generation).
  std::set<std::string> excluded;
  const auto exclude = [&](const auto& paths) {
    for (const std::string& p : paths) excluded.insert(fs::path(p).filename().string());
  };
  for (const auto& [type, property] : property_indexes_.uncarried_typed())
    exclude(DiskPropertyIndexes::typed_bundle_files(seg, type, property));
  for (const std::string& property : property_indexes_.uncarried_global()) {
    const IndexIdentity identity = IndexIdentity::global(property);
    exclude(DiskPropertyIndex::bundle_paths(seg, DiskPropertyIndex::v2_name(identity)));
    exclude(DiskPropertyIndex::bundle_paths(seg, DiskPropertyIndex::legacy_name(identity)));
  }
  // The directories the graph was read from (every segment of it) and its working directory.
  std::vector<std::string> sources;
  if (!data_dir_.empty()) {
    sources.push_back(data_dir_);
    const fs::path data(data_dir_);
    if (data.filename().string().rfind("seg_", 0) == 0) {
      std::vector<std::string> others;
      for (fs::directory_iterator it(data.parent_path(), ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code st;
        if (name.rfind("seg_", 0) == 0 && it->path() != data &&
            fs::is_directory(it->symlink_status(st)))
          others.push_back(it->path().string());
      }
      ec.clear();
      std::sort(others.begin(), others.end());
      sources.insert(sources.end(), others.begin(), others.end());
    }
  }
  if (working_dir_) sources.push_back(working_dir_->seg);
  for (const std::string& src : sources) {
    if (src == seg || !fs::is_directory(src, ec)) continue;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      bool carried = false;
      for (const char* p : kDerivedBundlePrefixes) carried = carried || name.rfind(p, 0) == 0;
      if (!carried || excluded.contains(name)) continue;
      const std::string dest = full_write_join(seg, name);
      // A later source replaces the entry; never writes through a link into a published file.
      fs::remove(dest, ec);
      ec.clear();
      const std::uintmax_t size = it->file_size(ec);
      if (!ec && full_write_link(it->path().string(), size, dest, published)) continue;
      ec.clear();
      // A bundle this graph built in its working directory is never written in place again (a
      // rebuild writes new files and renames them over), so the stage shares its file by a link
      // instead of a copy of every byte.
      if (working_dir_ && src == working_dir_->seg && !it->is_symlink(ec) &&
          ::link(it->path().c_str(), dest.c_str()) == 0)
        continue;
      ec.clear();
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
      if (ec) throw EngineError::io("copy", it->path().string(), ec.value());
    }
    if (ec) throw EngineError::io("list", src, ec.value());
  }
  validate_carried_bundles(seg);
}

void DiskGraph::write_edge_property_store(const std::string& seg) const {
  // Relationship properties of every live relationship below the next index: records that sit
  // unchanged in the persisted store are copied as they are, the others encoded.
  {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> heap;
    const std::span<const std::uint8_t> persisted_heap =
        persisted_props_ ? persisted_props_->heap.as_slice() : std::span<const std::uint8_t>();
    EdgeProperties mended;
    for (std::uint32_t e = 0; e < next_edge_idx_; ++e) {
      if (!edge_live(e) || removed_edges_.contains(e)) continue;
      const EdgeProperties* props = nullptr;
      std::uint64_t start = 0, end = 0;
      if (auto it = pending_edges_.find(e); it != pending_edges_.end()) {
        props = &it->second.properties;
      } else if (auto ov = prop_overlay_.find(e); ov != prop_overlay_.end()) {
        if (ov->second.deleted) continue;
        props = &ov->second.props;
      } else if (persisted_props_ && persisted_props_->holds_mended_text(e)) {
        // Its stored text is not UTF-8: the mended text is written, not the stored bytes.
        mended = persisted_props_->read(e);
        props = &mended;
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
}

namespace {

// The published segment directory the records and adjacency files of `seg` (just written) are
// hard links of, all three; empty when they are not (any was written afresh or moved).
std::string full_write_linked_sections(const DiskSections& s, const std::string& seg,
                                       const std::string& published) {
  if (published.empty() || !s.endpoints.is_mapped()) return {};
  const std::string from = fs::path(s.endpoints.path()).parent_path().string();
  if (!full_write_inside(from, published)) return {};
  for (const char* name : {kDiskEdgeEndpointsFile, kDiskOutEdgesFile, kDiskInEdgesFile}) {
    std::error_code ec;
    if (!fs::equivalent(full_write_join(seg, name), full_write_join(from, name), ec) || ec) return {};
  }
  return from;
}

}  // namespace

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

  // The graph's working directory, whose built sections move into the target.
  const std::string working = working_dir_ ? working_dir_->root : std::string();

  // Node slots, overrides and appended slots included.
  const std::uint64_t slots = node_slot_capacity();
  const bool slots_as_mapped = slot_overrides_.empty() && appended_slots_.empty() &&
                               sections_->node_slots.is_mapped() &&
                               sections_->node_slots.len() == slots;
  if (slots_as_mapped &&
      (full_write_link(sections_->node_slots.path(), slots * sizeof(NodeSlot),
                       full_write_join(seg, kDiskNodeSlotsFile), published) ||
       full_write_move(sections_->node_slots, full_write_join(seg, kDiskNodeSlotsFile), working,
                       data_dir_))) {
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
  // Offsets for every node slot: nodes added since the sections were built (none of whose
  // relationships the sections hold) get empty rows, so that a later seal's segment lines up
  // after this one.
  const auto offsets = [&](const char* name, const MmapOrVec<std::uint64_t>& a) {
    if (a.len() >= slots + 1) {
      full_write_or_link(full_write_join(seg, name), a, published, working, data_dir_);
      return a.len();
    }
    FullWriteFile f(full_write_join(seg, name));
    const std::span<const std::byte> bytes = a.as_bytes();
    f.write(bytes.data(), bytes.size());
    const std::uint64_t last = a.len() == 0 ? 0 : a.get(a.len() - 1);
    const std::vector<std::uint64_t> pad(slots + 1 - a.len(), last);
    f.write(pad.data(), pad.size() * sizeof(std::uint64_t));
    f.close();
    return slots + 1;
  };
  const std::array<std::uint64_t, 4> lens = {
      offsets(kDiskOutOffsetsFile, sections_->out_offsets), sections_->out_edges.len(),
      offsets(kDiskInOffsetsFile, sections_->in_offsets), sections_->in_edges.len()};
  full_write_or_link(full_write_join(seg, kDiskOutEdgesFile), sections_->out_edges, published,
                     working, data_dir_);
  full_write_or_link(full_write_join(seg, kDiskInEdgesFile), sections_->in_edges, published,
                     working, data_dir_);
  // Endpoints; a removed relationship is written vacant.
  const std::uint64_t endpoints = endpoint_count();
  if (appended_endpoints_.empty() && removed_edges_.empty() && sections_->endpoints.is_mapped() &&
      sections_->endpoints.len() == endpoints &&
      (full_write_link(sections_->endpoints.path(), endpoints * sizeof(EdgeEndpoint),
                       full_write_join(seg, kDiskEdgeEndpointsFile), published) ||
       full_write_move(sections_->endpoints, full_write_join(seg, kDiskEdgeEndpointsFile),
                       working, data_dir_))) {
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
  write_entry_types(seg, slots, endpoints, lens[1], lens[3],
                    full_write_linked_sections(*sections_, seg, published), published);
  // The derived arrays of the sections, and the property-index bundles the graph carries.
  const auto derived = [&](const char* name, const auto& array) {
    if (!array.empty())
      full_write_or_link(full_write_join(seg, name), array, published, working, data_dir_);
  };
  derived(kDiskConnTypesFile, sections_->conn_types);
  derived(kDiskConnOffsetsFile, sections_->conn_offsets);
  derived(kDiskConnSourcesFile, sections_->conn_sources);
  derived(kDiskPeerTypesFile, peer_histogram().peer_types);
  derived(kDiskPeerOffsetsFile, peer_histogram().peer_offsets);
  derived(kDiskPeerEntriesFile, peer_histogram().peer_entries);
  carry_index_bundles(seg, published);

  const bool overflow = !overflow_out_.empty() || !overflow_in_.empty();
  if (overflow) {
    std::vector<std::uint8_t> payload;
    try {
      payload = binary_codec::encode_overflow_edges(overflow_out_, overflow_in_);
      payload = zstd_compress_frame(payload, kFullWriteZstdLevel);
    } catch (const std::exception& e) {
      throw EngineError::file_io(e.what(), IoKind::Other);
    }
    full_write_bytes(full_write_join(target_dir, "overflow_edges.bin.zst"), payload);
  }

  write_edge_property_store(seg);
  const std::uint64_t offsets_bytes = full_write_size(full_write_join(seg, kDiskEdgePropOffsetsFile));
  const std::uint64_t heap_bytes = full_write_size(full_write_join(seg, kDiskEdgePropHeapFile));

  write_manifest_and_meta(target_dir, summarize_base_segment(), slots, endpoints,
                          has_tombstones_ || !removed_edges_.empty(),
                          {offsets_bytes / sizeof(std::uint64_t), heap_bytes},
                          relationship_embeddings, &lens);
  PublishedMark mark;
  mark.node_slots = slots;
  mark.endpoints = endpoints;
  mark.rows_complete = true;
  mark.overflow = overflow;
  staged_ = std::move(mark);
}

// The two files that close every segment write: the segment manifest and the graph's meta
// record, which also marks every node written so far as sealed.
void DiskGraph::write_manifest_and_meta(const std::string& target_dir,
                                        const std::vector<SegmentSummary>& summaries,
                                        std::uint64_t node_slots_len,
                                        std::uint64_t endpoints_len, bool tombstones,
                                        EdgePropertyStoreMeta edge_properties,
                                        bool relationship_embeddings,
                                        const std::array<std::uint64_t, 4>* adjacency_lens) {
  const std::string manifest = write_segment_manifest_pretty(summaries);
  full_write_bytes(full_write_join(target_dir, "seg_manifest.json"),
                   {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
  sealed_nodes_bound_ = static_cast<std::uint32_t>(node_count_);

  DiskGraphMeta meta;
  meta.node_count = node_count_;
  meta.node_slots_len = node_slots_len;
  meta.edge_count = edge_count_;
  meta.next_edge_idx = next_edge_idx_;
  meta.out_offsets_len = adjacency_lens ? (*adjacency_lens)[0] : sections_->out_offsets.len();
  meta.out_edges_len = adjacency_lens ? (*adjacency_lens)[1] : sections_->out_edges.len();
  meta.in_offsets_len = adjacency_lens ? (*adjacency_lens)[2] : sections_->in_offsets.len();
  meta.in_edges_len = adjacency_lens ? (*adjacency_lens)[3] : sections_->in_edges.len();
  meta.edge_endpoints_len = endpoints_len;
  meta.free_node_slots = free_node_slots_;
  meta.csr_sorted_by_type = false;
  meta.has_tombstones = tombstones;
  meta.edge_properties_meta = edge_properties;
  meta.sealed_nodes_bound = sealed_nodes_bound_;
  meta.relationship_property_keys = relationship_keys().listing();
  meta.entry_types_digest =
      disk_entry_types_recorded_digest(full_write_join(target_dir, "seg_000"));
  const std::string text = meta.write_pretty_json(relationship_embeddings);
  full_write_bytes(full_write_join(target_dir, "disk_graph_meta.json"),
                   {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

namespace {

// The section and derived files a segment directory may hold, plain or compressed; a seal shares
// them with the new generation. Column files and property-index bundles are not among them:
// columns are written afresh beside the sections, bundles carried from where they were built.
constexpr const char* kSealSharedFiles[] = {
    kDiskNodeSlotsFile,  kDiskOutOffsetsFile, kDiskOutEdgesFile,    kDiskInOffsetsFile,
    kDiskInEdgesFile,    kDiskEdgeEndpointsFile, kDiskConnTypesFile, kDiskConnOffsetsFile,
    kDiskConnSourcesFile, kDiskPeerTypesFile,  kDiskPeerOffsetsFile, kDiskPeerEntriesFile,
    kDiskEntryTypesFile};

struct SealSegmentDir {
  std::uint32_t id = 0;
  std::string name;
  std::string path;
};

// The "seg_<digits>" directories of `dir`, by id.
std::vector<SealSegmentDir> seal_segment_dirs(const std::string& dir) {
  std::vector<SealSegmentDir> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 4 || name.rfind("seg_", 0) != 0) continue;
    std::uint64_t id = 0;
    bool digits = name.size() <= 14;
    for (std::size_t i = 4; digits && i < name.size(); ++i) {
      digits = name[i] >= '0' && name[i] <= '9';
      id = id * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    std::error_code st;
    if (!digits || id > std::numeric_limits<std::uint32_t>::max() ||
        !fs::is_directory(it->symlink_status(st)))
      continue;
    out.push_back({static_cast<std::uint32_t>(id), name, it->path().string()});
  }
  if (ec) throw EngineError::io("list", dir, ec.value());
  std::sort(out.begin(), out.end(),
            [](const SealSegmentDir& a, const SealSegmentDir& b) { return a.id < b.id; });
  return out;
}

// `src` shared into `dest` by a hard link, or copied when the file system refuses the link.
void seal_share(const std::string& src, const std::string& dest) {
  if (::link(src.c_str(), dest.c_str()) == 0) return;
  std::error_code ec;
  fs::copy_file(src, dest, fs::copy_options::none, ec);
  if (ec) throw EngineError::io("copy", src, ec.value());
}

bool seal_is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <class T>
void seal_write_vector(const std::string& path, const std::vector<T>& v) {
  full_write_bytes(path, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)});
}

// One direction of the new segment's CSR over `rows` rows starting at node `base`: the entries of
// each row in relationship order, (peer, index of the relationship inside the segment).
void seal_adjacency(std::span<const EdgeEndpoint> eps, bool outgoing, std::uint64_t base,
                    std::uint64_t rows, MmapOrVec<std::uint64_t>& offsets,
                    MmapOrVec<AdjacencyEntry>& entries) {
  std::vector<std::uint64_t> start(rows + 1, 0);
  for (const EdgeEndpoint& ep : eps) ++start[(outgoing ? ep.source : ep.target) - base + 1];
  for (std::uint64_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  std::vector<AdjacencyEntry> list(eps.size());
  std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
  for (std::size_t j = 0; j < eps.size(); ++j) {
    const EdgeEndpoint& ep = eps[j];
    const std::uint64_t row = (outgoing ? ep.source : ep.target) - base;
    list[cursor[row]++] = AdjacencyEntry{outgoing ? ep.target : ep.source,
                                         static_cast<std::uint32_t>(j)};
  }
  for (std::uint64_t v : start) offsets.push(v);
  for (const AdjacencyEntry& a : list) entries.push(a);
}

}  // namespace

bool DiskGraph::can_seal_into(const std::string& root) const {
  if (!published_ || graph_dir_.empty()) return false;
  if (!same_disk_dir(root, graph_dir_)) return false;
  const PublishedMark& mark = *published_;
  // The marked generation is one of this directory's and still in force.
  if (!full_write_inside(mark.generation, full_write_join(graph_dir_, kDiskGenerationsDir)))
    return false;
  try {
    const ResolvedGraphDir current = resolve_current_generation(graph_dir_);
    if (!current.generational || fs::path(current.data_dir).lexically_normal() !=
                                     fs::path(mark.generation).lexically_normal())
      return false;
  } catch (const EngineError&) {
    return false;
  }
  if (changed_since_published_ || mark.overflow) return false;
  // Only additions: nothing below the mark changed or removed, nothing waiting for a build.
  const std::uint64_t slots = node_slot_capacity();
  const std::uint64_t endpoints = endpoint_count();
  if (pending_list_.len() != 0 || next_edge_idx_ != endpoints || slots < mark.node_slots ||
      endpoints < mark.endpoints)
    return false;
  // A new segment lines up only after segments that give each of their nodes a row; on a
  // generation holding nothing there is nothing to share, and a single segment reopens mapped
  // rather than merged.
  const bool adds = slots > mark.node_slots || endpoints > mark.endpoints;
  if (adds && (!mark.rows_complete || (mark.node_slots == 0 && mark.endpoints == 0)))
    return false;
  for (std::uint32_t e : removed_edges_)
    if (e >= mark.endpoints) return false;
  for (const auto& [e, data] : pending_edges_)
    if (e < mark.endpoints) return false;
  return true;
}

void DiskGraph::seal_to_new_segment(const std::string& target_dir, bool relationship_embeddings) {
  staged_.reset();
  const std::string generations =
      graph_dir_.empty() ? std::string() : full_write_join(graph_dir_, kDiskGenerationsDir);
  if (!generations.empty() && full_write_inside(target_dir, generations) &&
      can_seal_into(graph_dir_)) {
    write_sealed_segment(target_dir, relationship_embeddings);
  } else {
    write_full_segment(target_dir, relationship_embeddings);
  }
}

void DiskGraph::mark_published(const std::string& generation,
                               std::shared_ptr<GenerationHold> hold) {
  if (!staged_) {
    published_.reset();
    return;
  }
  published_ = std::move(staged_);
  staged_.reset();
  published_->generation = generation;
  published_->hold = std::move(hold);
  changed_since_published_ = false;
}

void DiskGraph::write_sealed_segment(const std::string& target_dir, bool relationship_embeddings) {
  const PublishedMark mark = *published_;
  const std::string published = full_write_join(graph_dir_, kDiskGenerationsDir);
  const std::string& opened = mark.generation;
  const std::vector<SealSegmentDir> old = seal_segment_dirs(opened);
  if (old.empty())
    throw EngineError::file_io(
        fmt::format("disk graph seal: no segment directories under {}", opened), IoKind::Other);

  // The marked generation's segments, shared file by file.
  for (const SealSegmentDir& d : old) {
    const std::string into = full_write_join(target_dir, d.name);
    std::error_code ec;
    fs::create_directories(into, ec);
    if (ec) throw EngineError::io("create directory", into, ec.value());
    for (const char* name : kSealSharedFiles) {
      for (const std::string& file : {std::string(name), std::string(name) + ".zst"}) {
        const std::string src = full_write_join(d.path, file);
        if (seal_is_regular(src)) seal_share(src, full_write_join(into, file));
      }
    }
  }
  const std::string seg0 = full_write_join(target_dir, old.front().name);
  // Relationship properties live in the base segment: shared while no relationship has any of
  // its own since the mark, else written whole.
  // Stored texts that are not UTF-8 are written mended, so that store is written whole too.
  bool new_props = !pending_edges_.empty() || !mended_edge_texts().empty();
  for (const auto& [e, entry] : prop_overlay_) new_props = new_props || e >= mark.endpoints;
  const std::string props[] = {kDiskEdgePropOffsetsFile, kDiskEdgePropHeapFile};
  if (!new_props && seal_is_regular(full_write_join(old.front().path, props[0])) &&
      seal_is_regular(full_write_join(old.front().path, props[1]))) {
    for (const std::string& name : props)
      seal_share(full_write_join(old.front().path, name), full_write_join(seg0, name));
  } else {
    write_edge_property_store(seg0);
  }
  carry_index_bundles(seg0, published);

  std::vector<SegmentSummary> summaries;
  try {
    summaries = read_segment_manifest(read_file(full_write_join(opened, "seg_manifest.json")));
  } catch (const std::exception&) {
    summaries.clear();
  }
  if (summaries.empty()) {
    // The manifest only summarises; one whose entries are lost is written again from the ids.
    for (const SealSegmentDir& d : old) {
      SegmentSummary s;
      s.segment_id = d.id;
      summaries.push_back(std::move(s));
    }
  }

  // The new segment: the node slots and the relationships added since the mark.
  const std::uint64_t lo = mark.node_slots;
  const std::uint64_t hi = node_slot_capacity();
  std::vector<EdgeEndpoint> added;
  added.reserve(endpoint_count() - mark.endpoints);
  for (std::uint64_t e = mark.endpoints; e < endpoint_count(); ++e)
    added.push_back(edge_endpoint(static_cast<std::uint32_t>(e)));
  const std::span<const EdgeEndpoint> eps(added);
  const bool new_segment = hi > lo || !eps.empty();
  if (new_segment) {
    bool global = false;
    for (const EdgeEndpoint& ep : eps) global = global || ep.source < lo || ep.target < lo;
    const std::uint64_t base = global ? 0 : lo;
    const std::uint64_t rows = hi - base;
    DiskSections s;
    for (std::uint64_t i = lo; i < hi; ++i) s.node_slots.push(node_slot(static_cast<std::uint32_t>(i)));
    for (const EdgeEndpoint& ep : eps) s.endpoints.push(ep);
    seal_adjacency(eps, true, base, rows, s.out_offsets, s.out_edges);
    seal_adjacency(eps, false, base, rows, s.in_offsets, s.in_edges);
    DiskGraphBuilder::build_conn_type_index(s, "", false);
    DiskGraphBuilder::build_peer_counts(s, "", false);

    SegmentSummary summary;
    summary.segment_id = old.back().id + 1;
    summary.node_id_lo = static_cast<std::uint32_t>(lo);
    summary.node_id_hi = static_cast<std::uint32_t>(hi);
    summary.edge_count = eps.size();
    for (const EdgeEndpoint& ep : eps) summary.conn_types.insert(ep.connection_type.as_u64());
    for (const NodeSlot& slot : s.node_slots.as_slice())
      if (slot.live()) ++summary.node_type_counts[slot.node_type.as_u64()];
    const std::string dir =
        full_write_join(target_dir, fmt::format("seg_{:03}", summary.segment_id));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw EngineError::io("create directory", dir, ec.value());
    full_write_array(full_write_join(dir, kDiskNodeSlotsFile), s.node_slots);
    full_write_array(full_write_join(dir, kDiskOutOffsetsFile), s.out_offsets);
    full_write_array(full_write_join(dir, kDiskOutEdgesFile), s.out_edges);
    full_write_array(full_write_join(dir, kDiskInOffsetsFile), s.in_offsets);
    full_write_array(full_write_join(dir, kDiskInEdgesFile), s.in_edges);
    full_write_array(full_write_join(dir, kDiskEdgeEndpointsFile), s.endpoints);
    const auto derived = [&](const char* name, const auto& array) {
      if (!array.empty()) full_write_array(full_write_join(dir, name), array);
    };
    derived(kDiskConnTypesFile, s.conn_types);
    derived(kDiskConnOffsetsFile, s.conn_offsets);
    derived(kDiskConnSourcesFile, s.conn_sources);
    derived(kDiskPeerTypesFile, s.peer_types);
    derived(kDiskPeerOffsetsFile, s.peer_offsets);
    derived(kDiskPeerEntriesFile, s.peer_entries);
    summaries.push_back(std::move(summary));
  }

  // Without a new segment, a generation of one segment keeps the adjacency lengths its record
  // gives for it (the live sections may be laid out otherwise).
  std::optional<std::array<std::uint64_t, 4>> lens;
  if (!new_segment && old.size() == 1) {
    DiskGraphMeta before;
    try {
      before = DiskGraphMeta::deserialize(read_file(full_write_join(opened, kDiskGraphMetaFile)));
    } catch (const EngineError& e) {
      throw EngineError::file_io(e.message(), IoKind::Other);
    }
    lens = {before.out_offsets_len, before.out_edges_len, before.in_offsets_len,
            before.in_edges_len};
  }
  write_manifest_and_meta(
      target_dir, summaries, hi, endpoint_count(), has_tombstones_ || !removed_edges_.empty(),
      {full_write_size(full_write_join(seg0, kDiskEdgePropOffsetsFile)) / sizeof(std::uint64_t),
       full_write_size(full_write_join(seg0, kDiskEdgePropHeapFile))},
      relationship_embeddings, lens ? &*lens : nullptr);
  PublishedMark next;
  next.node_slots = hi;
  next.endpoints = endpoint_count();
  next.rows_complete = mark.rows_complete || new_segment;
  next.overflow = false;
  staged_ = std::move(next);
}

void DiskGraph::adopt_published_dir(const std::string& root,
                                    std::shared_ptr<DiskWriterLease> lease) {
  if (!same_disk_dir(graph_dir_, root) && working_dir_) {
    // The files of the old working directory may still be mapped; they stay until released.
    retained_working_.push_back(std::move(working_dir_));
    working_dir_.reset();
  }
  graph_dir_ = disk_resolved_dir(root);
  // The registry the graph's copies share hands the lease back when the graph is closed.
  registry_->adopt(lease);
  lease_ = std::move(lease);
}

bool DiskGraph::holds_published_exactly() const {
  return published_ && !changed_since_published_ && pending_list_.len() == 0 &&
         pending_edges_.empty() && node_overlay_.empty() &&
         node_slot_capacity() == published_->node_slots &&
         next_edge_index() == published_->endpoints;
}

}  // namespace tovlex
