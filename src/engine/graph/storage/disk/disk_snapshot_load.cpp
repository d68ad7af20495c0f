// DiskGraph::load_snapshot: reopening the files a save wrote.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_column.h"
#include "engine/graph/storage/disk/disk_entry_types_file.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_load_timing.h"
#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/storage_payloads.h"
#include "engine/util/legacy_refusal.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/zstd_frame.h"

namespace tovlex {

namespace {

namespace fs = std::filesystem;

// Makes the cache directory names of loads within one process differ: the process id alone would
// repeat, and two loads could start on the same clock reading. Only distinctness matters, not the
// value.
std::atomic<std::uint64_t> g_snapshot_cache_counter{0};

std::string snap_join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// Looks at the directory entry itself, so a symbolic link whose target is gone still counts as
// present. A lookup that fails counts as absent rather than throwing.
bool snap_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

[[noreturn]] void snap_invalid(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

struct SnapSegmentDir {
  std::uint32_t id = 0;
  std::string path;
};

// Direct subdirectories named "seg_<u32>" (symbolic links are not followed), by id.
std::vector<SnapSegmentDir> snap_list_segment_dirs(const std::string& dir) {
  // The result is sorted by number, so seg_10 comes after seg_9. The merge depends on this order,
  // since a segment's position decides where its nodes and edges start in the merged numbering.
  std::vector<SnapSegmentDir> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives an empty list instead of an error here; snap_load_csr
  // turns an empty list into its own refusal.
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    const fs::file_status st = it->symlink_status(tec);
    if (tec || !fs::is_directory(st)) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("seg_")) continue;
    std::string_view digits(name);
    digits.remove_prefix(4);
    // from_chars takes no plus sign, so one is dropped by hand: seg_+7 has id 7, while seg_++7 is
    // passed over.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint32_t id = 0;
    const auto [end_at, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest of the name must be a number that fits 32 bits. seg_12a stops before its end
    // and seg_4294967296 is out of range, so both are passed over like unrelated directories.
    if (err != std::errc() || end_at != digits.data() + digits.size()) continue;
    out.push_back({id, it->path().string()});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapSegmentDir& a, const SnapSegmentDir& b) { return a.id < b.id; });
  return out;
}

// The connection-type index and the peer counts of a directory: optional, never failing.
void snap_open_derived(DiskSections& s, const std::string& dir) {
  // The contents are not tested at this point. The merge tests each run's offsets before it
  // follows them, and check_keyed_runs tests the whole index when check_saved_relationships runs.
  s.conn_types = disk_column::open_optional<std::uint64_t>(snap_join(dir, "conn_type_index_types"));
  s.conn_offsets =
      disk_column::open_optional<std::uint64_t>(snap_join(dir, "conn_type_index_offsets"));
  s.conn_sources =
      disk_column::open_optional<std::uint32_t>(snap_join(dir, "conn_type_index_sources"));
  s.peer_types = disk_column::open_optional<std::uint64_t>(snap_join(dir, "peer_count_types"));
  s.peer_offsets = disk_column::open_optional<std::uint64_t>(snap_join(dir, "peer_count_offsets"));
  s.peer_entries = disk_column::open_optional<std::uint32_t>(snap_join(dir, "peer_count_entries"));
}

// The twelve sections of one directory: the six core ones with the counts of the record (a
// missing or short one is refused), the derived ones optional.
DiskSections snap_open_sections(const std::string& dir, const DiskGraphMeta& meta,
                                const std::string& cache) {
  DiskSections s;
  s.node_slots = disk_column::open_known<NodeSlot>(snap_join(dir, "node_slots"),
                                                   meta.node_slots_len, cache);
  s.out_offsets = disk_column::open_known<std::uint64_t>(snap_join(dir, "out_offsets"),
                                                         meta.out_offsets_len, cache);
  s.out_edges = disk_column::open_known<AdjacencyEntry>(snap_join(dir, "out_edges"),
                                                        meta.out_edges_len, cache);
  s.in_offsets = disk_column::open_known<std::uint64_t>(snap_join(dir, "in_offsets"),
                                                        meta.in_offsets_len, cache);
  s.in_edges = disk_column::open_known<AdjacencyEntry>(snap_join(dir, "in_edges"),
                                                       meta.in_edges_len, cache);
  s.endpoints = disk_column::open_known<EdgeEndpoint>(snap_join(dir, "edge_endpoints"),
                                                      meta.edge_endpoints_len, cache);
  snap_open_derived(s, dir);
  // The type bytes the save wrote beside the sections, when the record names them; without them
  // (an older generation, a damaged file or one of another generation) typed walks make them as on sections built here.
  s.entry_types->adopt(disk_open_entry_types(dir, s, meta.entry_types_digest));
  return s;
}

[[noreturn]] void snap_segment_damaged(const SnapSegmentDir& seg, const std::string& what) {
  throw EngineError::file_format(seg.path, fmt::format("damaged disk graph segment: {}", what));
}

// The twelve sections of one segment of several: core sections counted from their size.
DiskSections snap_open_segment(const std::string& dir, const std::string& cache) {
  // The record holds one count per section, which cannot describe several segments, so the counts
  // come from the files. Whether the arrays fit each other is left to snap_merge_segments, which
  // must test that before it reads a row.
  DiskSections s;
  s.node_slots = disk_column::open_counted<NodeSlot>(snap_join(dir, "node_slots"), cache);
  s.out_offsets = disk_column::open_counted<std::uint64_t>(snap_join(dir, "out_offsets"), cache);
  s.out_edges = disk_column::open_counted<AdjacencyEntry>(snap_join(dir, "out_edges"), cache);
  s.in_offsets = disk_column::open_counted<std::uint64_t>(snap_join(dir, "in_offsets"), cache);
  s.in_edges = disk_column::open_counted<AdjacencyEntry>(snap_join(dir, "in_edges"), cache);
  s.endpoints = disk_column::open_counted<EdgeEndpoint>(snap_join(dir, "edge_endpoints"), cache);
  snap_open_derived(s, dir);
  return s;
}

// Several segments merged into one in-memory CSR: node slots and endpoints concatenated, every
// node's relationships segment by segment, edge indices rebased by the segment's edge base; the
// connection-type index and the peer counts merged by key. Each segment decompresses into its
// own cache directory. A segment whose arrays do not fit together is refused.
DiskSections snap_merge_segments(const std::vector<SnapSegmentDir>& dirs,
                                 const std::string& cache) {
  // One segment with its place in the merged graph: its node slots become [lo, hi), and edge_base
  // is the number of endpoint records before its own. With global set, its offset rows are indexed
  // by merged node number instead of counting from its own first node.
  struct Part {
    DiskSections s;
    std::uint64_t lo = 0, hi = 0;
    std::uint32_t edge_base = 0;
    bool global = false;
  };
  std::vector<Part> parts;
  std::uint64_t nodes = 0, edges = 0;
  for (const SnapSegmentDir& d : dirs) {
    Part p;
    // The section files have the same names in every segment, so each needs its own directory
    // under the load's cache; in a shared one their decompressed copies would collide.
    p.s = snap_open_segment(d.path, snap_join(cache, fmt::format("seg_{}", d.id)));
    p.lo = nodes;
    p.hi = nodes + p.s.node_slots.len();
    // With 100 endpoint records in the earlier segments, this one's edge 7 becomes edge 107, which
    // is where its endpoint record lands when the endpoints are concatenated below.
    p.edge_base = static_cast<std::uint32_t>(edges);
    // A segment of n slots needs n + 1 offsets for its own nodes, and more than that means rows
    // for the whole graph. With 3 slots starting at node 5, 4 offsets are local rows for nodes 5
    // to 7, while 9 offsets are global rows for nodes 0 to 7.
    p.global = p.s.out_offsets.len() > p.s.node_slots.len() + 1;
    if (!p.global && (p.s.out_offsets.len() < p.s.node_slots.len() + 1 ||
                      p.s.in_offsets.len() < p.s.node_slots.len() + 1))
      snap_segment_damaged(d, fmt::format("{} node slots but {} out and {} in offsets",
                                          p.s.node_slots.len(), p.s.out_offsets.len(),
                                          p.s.in_offsets.len()));
    nodes = p.hi;
    edges += p.s.endpoints.len();
    parts.push_back(std::move(p));
  }
  DiskSections m;
  // Slots are appended in the order in which lo and hi were given out, so slot i of a segment
  // lands at lo + i. Changing the order here would detach the nodes from their rows.
  for (const Part& p : parts) {
    for (std::uint64_t i = 0; i < p.s.node_slots.len(); ++i) m.node_slots.push(p.s.node_slots.get(i));
  }
  for (const Part& p : parts) {
    for (std::uint64_t i = 0; i < p.s.endpoints.len(); ++i) m.endpoints.push(p.s.endpoints.get(i));
  }
  // The leading zero makes row g span offsets g to g + 1 for every node, the first included, and
  // leaves nodes + 1 offsets at the end.
  m.out_offsets.push(0);
  m.in_offsets.push(0);
  // Appends to `into` what segment k holds for merged node g in one direction, or nothing if it
  // has no row for g. parts and dirs run in parallel, so k also finds the directory to name in a
  // refusal.
  const auto take = [&](std::size_t k, std::uint64_t g, const MmapOrVec<std::uint64_t>& offs,
                        const MmapOrVec<AdjacencyEntry>& list, MmapOrVec<AdjacencyEntry>& into) {
    const Part& p = parts[k];
    std::uint64_t r = 0;
    if (p.global) {
      // A global segment may have fewer rows than the merged graph has nodes; later nodes simply
      // get nothing from it. The test also keeps the read of offset r + 1 inside the array.
      if (g + 1 >= offs.len()) return;
      r = g;
    } else {
      // A local segment holds rows for its own nodes only. The length test made when the parts
      // were collected guarantees that offset r + 1 exists for each of them.
      if (g < p.lo || g >= p.hi) return;
      r = g - p.lo;
    }
    // Both ends are tested before an entry is read or pushed: a row must not run backwards or end
    // past the segment's entry list.
    const std::uint64_t from = offs.get(r), to = offs.get(r + 1);
    if (from > to || to > list.len())
      snap_segment_damaged(dirs[k], fmt::format("row {} spans entries {}..{} of {}", r, from, to,
                                                list.len()));
    for (std::uint64_t e = from; e < to; ++e) {
      const AdjacencyEntry a = list.get(e);
      into.push(AdjacencyEntry{a.peer, p.edge_base + a.edge});
    }
  };
  // The merged entry arrays only grow at the end, so a node's entries from all segments must be in
  // place before its closing offset is pushed. If node g has 2 entries in one segment and 3 in
  // another, its row is 5 long, with the lower segment's entries first.
  for (std::uint64_t g = 0; g < nodes; ++g) {
    for (std::size_t k = 0; k < parts.size(); ++k)
      take(k, g, parts[k].s.out_offsets, parts[k].s.out_edges, m.out_edges);
    m.out_offsets.push(m.out_edges.len());
    for (std::size_t k = 0; k < parts.size(); ++k)
      take(k, g, parts[k].s.in_offsets, parts[k].s.in_edges, m.in_edges);
    m.in_offsets.push(m.in_edges.len());
  }

  // Connection-type index: per key, each segment's sources (rebased unless global).
  std::map<std::uint64_t, std::vector<std::size_t>> conn;
  // The ordered map yields the keys in ascending order, which check_keyed_runs demands of the type
  // section, and the segments of a key are listed in segment order.
  for (std::size_t k = 0; k < parts.size(); ++k)
    for (std::uint64_t i = 0; i < parts[k].s.conn_types.len(); ++i)
      conn[parts[k].s.conn_types.get(i)].push_back(k);
  std::uint64_t total = 0;
  for (const auto& [key, segs] : conn) {
    m.conn_types.push(key);
    m.conn_offsets.push(total);
    for (std::size_t k : segs) {
      const DiskSections& s = parts[k].s;
      // Sources of a local segment count from its own first node: with lo at 5, source 2 becomes
      // node 7. A global segment already uses merged numbers.
      const std::uint32_t add = parts[k].global ? 0 : static_cast<std::uint32_t>(parts[k].lo);
      // The search needs no bound, because the key was taken from this very segment's types.
      std::uint64_t i = 0;
      while (s.conn_types.get(i) != key) ++i;
      // The run must have a closing offset, must not go backwards and must end within the sources;
      // the copy below relies on all three.
      if (i + 1 >= s.conn_offsets.len() || s.conn_offsets.get(i) > s.conn_offsets.get(i + 1) ||
          s.conn_offsets.get(i + 1) > s.conn_sources.len())
        snap_segment_damaged(dirs[k], "connection-type index offsets do not fit its sources");
      for (std::uint64_t q = s.conn_offsets.get(i); q < s.conn_offsets.get(i + 1); ++q)
        m.conn_sources.push(s.conn_sources.get(q) + add);
      total += s.conn_offsets.get(i + 1) - s.conn_offsets.get(i);
    }
  }
  // Closes the last run. With no keys at all, the offsets are a single zero, a form
  // check_keyed_runs accepts for an index without types.
  m.conn_offsets.push(total);

  // Peer counts: summed per (type, peer), capped at the largest u32.
  std::map<std::uint64_t, std::map<std::uint32_t, std::uint64_t>> peers;
  // Entries are pairs of peer and count, and the offsets number pairs, not values. A run from 3 to
  // 5 therefore reads values 6 to 9, and its end is compared with half the entry length.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const DiskSections& s = parts[k].s;
    for (std::uint64_t i = 0; i < s.peer_types.len(); ++i) {
      auto& entry = peers[s.peer_types.get(i)];
      if (i + 1 >= s.peer_offsets.len() || s.peer_offsets.get(i) > s.peer_offsets.get(i + 1) ||
          s.peer_offsets.get(i + 1) > s.peer_entries.len() / 2)
        snap_segment_damaged(dirs[k], "peer-count offsets do not fit its entries");
      for (std::uint64_t q = s.peer_offsets.get(i); q < s.peer_offsets.get(i + 1); ++q)
        entry[s.peer_entries.get(2 * q)] += s.peer_entries.get(2 * q + 1);
    }
  }
  total = 0;
  for (const auto& [key, counts] : peers) {
    m.peer_types.push(key);
    m.peer_offsets.push(total);
    // The sums are kept in 64 bits and capped only when stored: 4294967290 and 10 from two
    // segments give 4294967295, where a plain cast would wrap to 4. Peers come out in ascending
    // order within each type.
    for (const auto& [peer, count] : counts) {
      m.peer_entries.push(peer);
      m.peer_entries.push(static_cast<std::uint32_t>(
          std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max())));
    }
    // Counts pairs, to match the offsets; each pair has added two values to peer_entries.
    total += counts.size();
  }
  m.peer_offsets.push(total);
  return m;
}

// (data directory, sections) of the layout the record names.
std::pair<std::string, DiskSections> snap_load_csr(const std::string& dir,
                                                   const DiskGraphMeta& meta,
                                                   const std::string& cache) {
  // Layout 0 keeps the sections directly in the snapshot directory; any other version looks for
  // them in segment directories.
  if (meta.csr_layout_version == 0) return {dir, snap_open_sections(dir, meta, cache)};
  const std::vector<SnapSegmentDir> segments = snap_list_segment_dirs(dir);
  if (segments.empty())
    throw EngineError::file_io(
        fmt::format("csr_layout_version={} but no seg_NNN/ directory found under {}",
                    meta.csr_layout_version, dir),
        IoKind::Other);
  // The record's counts fit only a lone segment, so several are counted and merged instead. The
  // first segment still serves as the data directory, from which load_snapshot opens the
  // relationship property files.
  if (segments.size() > 1) return {segments.front().path, snap_merge_segments(segments, cache)};
  return {segments.front().path, snap_open_sections(segments.front().path, meta, cache)};
}

using SnapAdjacency = absl::node_hash_map<std::uint32_t, std::vector<AdjacencyEntry>>;

// Turns the decoded lists of one direction into the graph's form, refusing any node or edge number
// the mapped sections do not hold. Later code can then index the sections with these numbers.
SnapAdjacency snap_adjacency(binary_codec::OverflowEdgeMap decoded, std::uint64_t nodes,
                             std::uint64_t edges, const std::string& path) {
  SnapAdjacency out;
  out.reserve(decoded.size());
  for (auto& [node, list] : decoded) {
    if (node >= nodes)
      throw EngineError::file_format(
          path, fmt::format("overflow list of node {} beyond the {} node slots", node, nodes));
    std::vector<AdjacencyEntry>& into = out[node];
    into.reserve(list.size());
    for (const auto& [peer, edge] : list) {
      // The numbers of a vacant entry are not tested, since it names no relationship; it is kept
      // so that the list retains its length and order.
      if (edge != kNoIndex && (peer >= nodes || edge >= edges))
        throw EngineError::file_format(
            path, fmt::format("overflow entry (node {}, edge {}) beyond the {} node slots and {} "
                              "relationships",
                              peer, edge, nodes, edges));
      into.push_back(AdjacencyEntry{peer, edge});
    }
  }
  return out;
}

}  // namespace

// The order of the steps matters: the record supplies the counts for opening the sections, and the
// finished graph supplies the bounds for testing the overflow lists. Any refusal throws, so the
// caller gets a complete graph or none. The second value returned is the path of this load's cache
// directory.
std::pair<std::unique_ptr<DiskGraph>, std::string> DiskGraph::load_snapshot(
    const std::string& dir) {
  // ---- metadata ----
  auto began = load_timing::start();
  const std::string meta_path = snap_join(dir, "disk_graph_meta.json");
  const std::string meta_text = read_file(meta_path);
  DiskGraphMeta meta;
  try {
    // Parse failures of either kind are rethrown as file errors. The file is read before the try
    // block, so a failed read keeps its own error.
    meta = DiskGraphMeta::deserialize(meta_text);
  } catch (const EngineError& e) {
    throw EngineError::file_io(e.message(), IoKind::Other);
  } catch (const std::exception& e) {
    throw EngineError::file_io(e.what(), IoKind::Other);
  }
  // Together with the next test this admits edge property formats 2 and 3 only: lower ones get the
  // legacy refusal, higher ones an invalid-data error.
  if (meta.serde_codec_version != DiskGraphMeta::kSerdeCodecVersion ||
      meta.edge_properties_format < 2)
    throw legacy_persistence_refusal("disk graph snapshot");
  if (meta.edge_properties_format > 3)
    snap_invalid(fmt::format("unsupported edge property format {}", meta.edge_properties_format));
  load_timing::report("dg.meta_parse", began);

  // A private cache directory per load: two loads, or two graphs, never share a decompressed
  // copy. Created only when a compressed section is read.
  const std::string cache = snap_join(
      snap_join(dir, "_zst_cache"),
      fmt::format("load-{}-{}-{}", ::getpid(), g_snapshot_cache_counter.fetch_add(1),
                  std::chrono::steady_clock::now().time_since_epoch().count()));

  // ---- sections ----
  began = load_timing::start();
  // data_dir is dir itself in layout 0 and a segment directory otherwise. The property files are
  // sought in data_dir, the overflow lists and the manifest in dir.
  auto [data_dir, sections] = snap_load_csr(dir, meta, cache);
  load_timing::report("dg.segment_csr", began);

  // ---- relationship properties ----
  began = load_timing::start();
  // Only the presence of the variable counts: set to an empty text, it still selects MendEachRead.
  std::shared_ptr<const PersistedEdgeProps> props = open_edge_property_files(
      data_dir, std::getenv("TOVLEX_SKIP_UTF8_VALIDATION") == nullptr
                    ? EdgeTextCheck::Look
                    : EdgeTextCheck::MendEachRead);
  {
    // A missing store counts as zero offsets and zero bytes. That suits a record of zeros, while a
    // record that expects properties is refused instead of loading without them.
    const std::uint64_t offsets = props ? props->offsets.len() : 0;
    const std::uint64_t heap = props ? props->heap.len() : 0;
    if (offsets != meta.edge_properties_meta.offsets_len ||
        heap != meta.edge_properties_meta.heap_len)
      throw EngineError::file_format(
          snap_join(data_dir, kDiskEdgePropOffsetsFile),
          fmt::format("relationship property store holds {} offsets and {} heap bytes; "
                      "disk_graph_meta.json records {} and {}",
                      offsets, heap, meta.edge_properties_meta.offsets_len,
                      meta.edge_properties_meta.heap_len));
  }
  load_timing::report("dg.edge_properties", began);

  std::unique_ptr<DiskGraph> g = from_saved_sections(std::move(sections), std::move(props),
                                                     meta.edge_count, meta.has_tombstones);
  if (meta.relationship_property_keys)
    g->relationship_keys_ = RelationshipPropertyKeys::from_listing(*meta.relationship_property_keys);
  // The record and the sections must describe the same graph: the live node slots, the endpoint
  // records, and without vacancies every record live.
  if (g->node_count_ != meta.node_count || meta.edge_count > g->mapped_edges_ ||
      (!meta.has_tombstones && meta.edge_count != g->mapped_edges_) ||
      g->mapped_edges_ != meta.next_edge_idx)
    throw EngineError::file_format(
        meta_path,
        fmt::format("records {} nodes, {} relationships and next index {}; the sections hold {} "
                    "live nodes and {} relationship records{}",
                    meta.node_count, meta.edge_count, meta.next_edge_idx, g->node_count_,
                    g->mapped_edges_, meta.has_tombstones ? "" : ", none of them removed"));
  // The range is tested first, so that no slot past the mapped ones is looked up. The list is
  // handed to the graph further down, after every slot on it has been found vacant.
  for (std::uint32_t slot : meta.free_node_slots)
    if (slot >= g->mapped_nodes_ || g->sections_->node_slots.get(slot).live())
      throw EngineError::file_format(
          meta_path, fmt::format("free node slot {} is not a vacant slot", slot));

  // ---- overflow adjacency ----
  began = load_timing::start();
  {
    const std::string path = snap_join(dir, "overflow_edges.bin.zst");
    std::error_code ec;
    // The file is optional: without it both overflow maps stay empty. A file that is present but
    // cannot be decompressed or decoded fails the load.
    if (fs::exists(fs::status(path, ec)) && !ec) {
      const std::string stored = read_file(path);
      std::vector<std::uint8_t> payload;
      try {
        payload = zstd_decompress_all(
            {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
            binary_codec::kSectionPayloadLimit);
      } catch (const std::exception& e) {
        throw EngineError::file_io(e.what(), IoKind::Other);
      }
      std::pair<binary_codec::OverflowEdgeMap, binary_codec::OverflowEdgeMap> maps;
      try {
        maps = binary_codec::decode_overflow_edges(payload, payload.capacity());
      } catch (const binary_codec::BinaryCodecError& e) {
        throw EngineError::file_io(e.text(), IoKind::Other);
      }
      g->overflow_out_ =
          snap_adjacency(std::move(maps.first), g->mapped_nodes_, g->mapped_edges_, path);
      g->overflow_in_ =
          snap_adjacency(std::move(maps.second), g->mapped_nodes_, g->mapped_edges_, path);
    }
  }
  load_timing::report("dg.overflow_edges", began);

  // ---- segment manifest ----
  began = load_timing::start();
  std::size_t segments = 0;
  {
    const std::string path = snap_join(dir, "seg_manifest.json");
    if (snap_exists(path)) {
      try {
        segments = read_segment_manifest(read_file(path)).size();
      } catch (...) {
        // The manifest only summarises the segments; an unreadable one is left out.
        segments = 0;
      }
    }
  }
  load_timing::report("dg.segment_manifest", began);

  // Taken over unchanged, since each slot was tested above.
  g->free_node_slots_ = meta.free_node_slots;
  g->sealed_nodes_bound_ = meta.sealed_nodes_bound;
  // Applies only when the record gives no bound although the manifest lists segments; the recorded
  // node count then stands in. An unreadable manifest counts as no segments and leaves the bound
  // at zero.
  if (g->sealed_nodes_bound_ == 0 && segments > 0)
    g->sealed_nodes_bound_ = static_cast<std::uint32_t>(meta.node_count);
  g->graph_dir_ = dir;
  g->data_dir_ = data_dir;
  // What the generation holds is what the graph starts from: a save that only adds seals.
  DiskGraph::PublishedMark mark;
  mark.generation = dir;
  mark.node_slots = g->mapped_nodes_;
  mark.endpoints = g->mapped_edges_;
  // A graph of n node slots needs n + 1 offsets in each direction for every slot to have a row.
  // The sections may hold fewer, so this is measured rather than assumed.
  mark.rows_complete = g->sections_->out_offsets.len() >= g->mapped_nodes_ + 1 &&
                       g->sections_->in_offsets.len() >= g->mapped_nodes_ + 1;
  // Reads the maps filled above, so the mark has to be made after the overflow file is loaded.
  mark.overflow = !g->overflow_out_.empty() || !g->overflow_in_.empty();
  g->published_ = std::move(mark);
  // A graph saved before the keys were kept reads them from its relationships, once.
  if (!meta.relationship_property_keys) g->note_saved_relationship_keys();
  // The path is returned whether or not anything was decompressed, so it may name a directory that
  // does not exist.
  return {std::move(g), cache};
}

// Asks the system to read both offset sections ahead, since finding any node's entries starts with
// its offsets. This is advice only: the result is ignored, and a refusal costs nothing but later
// page faults.
void DiskGraph::prefetch_hot_regions() const {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const MmapOrVec<std::uint64_t>* offsets : {&sections_->out_offsets, &sections_->in_offsets}) {
    // Sections on the heap have no file to read ahead, and an empty one has no range to advise.
    if (!offsets->is_mapped() || offsets->empty()) continue;
    const auto start = reinterpret_cast<std::uintptr_t>(offsets->as_slice().data());
    // madvise needs an address on a page boundary, so the start is rounded down and the length
    // grows by the same amount. With 4096-byte pages, a start at 10000 becomes 8192 and the length
    // gains 1808 bytes, so the end stays where it was.
    const std::uintptr_t aligned = start & ~(page - 1);
    const std::size_t len = offsets->len() * sizeof(std::uint64_t) + (start - aligned);
    (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_WILLNEED);
  }
}

}  // namespace tovlex
