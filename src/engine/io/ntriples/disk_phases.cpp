#include "engine/io/ntriples/disk_phases.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/mapped_pages.h"
#include "engine/graph/storage/type_index.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/ntriples/load_events.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"
#include "engine/util/thread_start.h"

namespace tovlex::ntriples {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void disk_debug_line(std::string_view text) {
  if (build_debug_enabled()) log_line(text);
}

std::string disk_error_text(const std::exception& e) {
  if (const auto* ee = dynamic_cast<const EngineError*>(&e)) return ee->message();
  return e.what();
}

// Every byte sequence that is not UTF-8 shown as U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = s.substr(i);
    const std::optional<Utf8Error> err = utf8_first_error(rest);
    if (!err) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    i += err->valid_up_to + (err->error_len == 0 ? rest.size() - err->valid_up_to : err->error_len);
  }
  return out;
}

// Starts writing the section files the edge index build left in `dir` out to storage, on a
// thread of its own, joined on every path. The files go into the published generation as they
// are (the publication moves them) and its publication flushes them: begun beside the
// finalising phase, most of the writing is done by then instead of all of it waiting inside that
// flush. Only a start: the flush still waits for the rest and reports any failure. A file that
// is not there is skipped; without a thread nothing is started early.
class SectionWriteback {
 public:
  explicit SectionWriteback(std::string dir) {
    if (dir.empty()) return;
    try {
      thread_ = start_thread("a section writeback", [dir = std::move(dir)] { start(dir); });
    } catch (const std::exception&) {
    }
  }
  ~SectionWriteback() {
    if (thread_.joinable()) thread_.join();
  }
  SectionWriteback(const SectionWriteback&) = delete;
  SectionWriteback& operator=(const SectionWriteback&) = delete;

 private:
  static void start(const std::string& dir) noexcept {
    for (const char* name :
         {kDiskNodeSlotsFile, kDiskOutOffsetsFile, kDiskInOffsetsFile, kDiskOutEdgesFile,
          kDiskInEdgesFile, kDiskEdgeEndpointsFile, kDiskConnTypesFile, kDiskConnOffsetsFile,
          kDiskConnSourcesFile, kDiskPeerTypesFile, kDiskPeerOffsetsFile, kDiskPeerEntriesFile}) {
      char path[PATH_MAX];
      if (std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), name) >= static_cast<int>(sizeof path))
        continue;
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    }
  }

  std::thread thread_;
};

}  // namespace

DiskGraph* disk_of(DirGraph& g) {
  if (g.backend.kind() != GraphBackend::Kind::Disk) return nullptr;
  return std::get<std::unique_ptr<DiskGraph>>(g.backend.variant()).get();
}

bool relink_disk_slot(DiskGraph& disk, std::uint32_t node, std::optional<InternedKey> type,
                      std::optional<std::uint32_t> row) {
  if (node >= disk.node_slot_capacity()) return false;
  NodeSlot slot = disk.node_slot(node);
  if (!slot.live()) return false;
  if (type) slot.node_type = *type;
  if (row) slot.row = *row;
  disk.set_node_slot(node, slot);
  return true;
}

bool relink_loaded_node(GraphBackend& backend, std::uint32_t node, std::optional<InternedKey> type,
                        std::optional<std::uint32_t> row) {
  GraphBackend& in = backend.innermost_mut();
  if (in.kind() == GraphBackend::Kind::Disk)
    return relink_disk_slot(*std::get<std::unique_ptr<DiskGraph>>(in.variant()), node, type, row);
  NodeData* record = in.node_slot_mut(node);
  if (record == nullptr) return false;
  if (type) record->node_type = *type;
  if (row) record->properties = ColumnarRow{*row};
  return true;
}

void prepare_disk_workspace(DiskGraph& disk) {
  try {
    disk.ensure_working_dir();
  } catch (const std::exception& e) {
    fail(fmt::format("Failed to prepare the disk build workspace: {}", disk_error_text(e)), e);
  }
  // Phase 2's records go to a file of the workspace, so that a dump's edges need no memory of
  // their own on the way to the edge index. A file an earlier load left there goes first; the
  // graph's own one (its data directory) is never touched. Without the file the records stay
  // on the heap.
  const std::string dir = disk_build_dir(disk);
  if (!dir.empty() && dir != disk.data_dir() && disk.pending_edge_count() == 0) {
    const fs::path file = fs::path(dir) / "_pending_edges.bin";
    std::error_code ec;
    fs::remove(file, ec);
    try {
      disk.map_pending_edges(file.string());
    } catch (const std::exception&) {
    }
  }
}

std::string disk_build_dir(const DiskGraph& disk) {
  if (const auto& wd = disk.working_dir(); wd && !wd->seg.empty()) return wd->seg;
  return disk.data_dir();
}

void build_edge_index(DirGraph& g, const NTriplesLoadOptions& options, ScratchReaper& reaper) {
  DiskGraph* disk = disk_of(g);
  if (disk == nullptr) return;
  if (options.verbose) log_line("[Phase 3] Building CSR edge index");
  report(options, start_event("phase3", "Phase 3: Building CSR edge index", "step", std::nullopt));
  const Clock::time_point start = Clock::now();
  try {
    DiskGraphBuilder::build_csr(*disk);
  } catch (const std::exception& e) {
    fail(fmt::format("Failed to build disk CSR: {}", disk_error_text(e)), e);
  }
  // The records are in the index now and the graph maps their file no more.
  if (const std::string dir = disk_build_dir(*disk); !dir.empty() && disk->pending_edge_count() == 0)
    reaper.remove((fs::path(dir) / "_pending_edges.bin").string());
  // The index was written through shared mappings of its files; the finalising phase reads
  // little of it, so its pages go back to the page cache instead of adding to the load's peak.
  release_shared_mappings_under(disk->graph_dir());
  const double elapsed = seconds_since(start);
  if (options.verbose) log_line(fmt::format("[Phase 3] Complete in {}", format_elapsed(elapsed)));
  report(options, complete_event("phase3", elapsed, {}));
}

std::optional<std::string> publish_metadata(const std::string& dir, std::string_view bytes) {
  const std::string target = (fs::path(dir) / "metadata.json").string();
  // The new metadata is complete on disk before the old pointer goes: a crash in between leaves
  // either the previous generation in force or the whole new metadata, never a torn file.
  try {
    write_file_atomic(target, bytes, {.follow_links = false});
  } catch (const std::exception& e) {
    return fmt::format("Failed to publish graph metadata: {}", disk_error_text(e));
  }
  const std::string current = (fs::path(dir) / "CURRENT").string();
  if (::unlink(current.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("Failed to retire the previous generation pointer: {}", std::strerror(errno));
  }
  fsync_parent_dir(current);
  return std::nullopt;
}

GlobalIndexBuild::GlobalIndexBuild(DirGraph& g) {
  if (disk_of(g) == nullptr) return;
  // Without a thread the publication builds the indexes as it would anyway.
  try {
    start(g);
  } catch (const ThreadStartError&) {
  }
}

void GlobalIndexBuild::start(DirGraph& g) {
  thread_ = start_thread("the global index build", [this, &g] {
    const std::pair<const char*, const char*> globals[] = {
        {"title", "title index build failed: {}"}, {"nid", "nid index build failed: {}"}};
    for (const auto& [property, text] : globals) {
      try {
        const Clock::time_point t = Clock::now();
        build_disk_global_index(g, property);
        disk_debug_line(fmt::format("  Built the {} index ({})", property, format_elapsed(seconds_since(t))));
      } catch (const std::bad_alloc&) {
        // Its text is made on the loader's thread: making it here could fail as well.
        out_of_memory_ = text;
        return;
      } catch (const std::exception& e) {
        record(text, e.what());
        return;
      } catch (...) {
        record(text, "unknown failure");
        return;
      }
    }
  });
}

void GlobalIndexBuild::record(const char* text, const char* what) noexcept {
  try {
    error_ = fmt::format(fmt::runtime(text), what);
  } catch (...) {
    out_of_memory_ = text;
  }
}

GlobalIndexBuild::~GlobalIndexBuild() {
  if (thread_.joinable()) thread_.join();
}

void GlobalIndexBuild::join() {
  if (!thread_.joinable()) return;
  thread_.join();
  if (out_of_memory_) fail(LoadFailure{fmt::format(fmt::runtime(out_of_memory_), "out of memory"), true});
  if (error_) fail(*error_);
  built_ = true;
}

namespace {

// The finalising phase proper: the node-type index rebuilt from the node slots, the type
// connectivity counted, and the graph published.
void finalise_disk(DirGraph& g, DiskGraph& disk_graph, bool global_indexes_built,
                   graph_file::KnownGraphFiles* known) {
  DiskGraph* disk = &disk_graph;
  // The node-type index, dropped before phase 2, comes back from the node slots: each chunk of
  // slots on the pool lists its live nodes by type, and the lists are appended in slot order, so
  // every list is ascending without a sort (and the types come in the order of their first
  // node, as in one pass over the slots).
  {
    const Clock::time_point t = Clock::now();
    g.type_indices = TypeIndex{};
    const std::uint64_t slots = disk->node_slot_capacity();
    struct Part {
      std::vector<std::pair<InternedKey, std::vector<std::uint32_t>>> types;  // by first node
    };
    std::vector<Part> parts =
        parallel::run_region(static_cast<std::size_t>(slots), [&](const parallel::Chunk& chunk) {
          Part part;
          absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> at;
          InternedKey last_key;
          std::vector<std::uint32_t>* last = nullptr;
          for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            const NodeSlot slot = disk->node_slot(static_cast<std::uint32_t>(i));
            if (!slot.live()) continue;
            if (last == nullptr || slot.node_type != last_key) {
              auto [it, fresh] = at.try_emplace(slot.node_type, part.types.size());
              if (fresh) part.types.emplace_back(slot.node_type, std::vector<std::uint32_t>{});
              last = &part.types[it->second].second;
              last_key = slot.node_type;
            }
            last->push_back(static_cast<std::uint32_t>(i));
          }
          return part;
        });
    for (Part& part : parts) {
      for (auto& [type, nodes] : part.types) {
        TypeIndexLevel& list = type_index_entry(g.type_indices, g.interner.resolve(type));
        list.insert(list.end(), nodes.begin(), nodes.end());
      }
      Part().types.swap(part.types);
    }
    disk_debug_line(fmt::format("  Rebuilt {} type indices ({})", g.type_indices.names().size(),
                           format_elapsed(seconds_since(t))));
  }

  // Connectivity counted per (source type, connection type, target type) over the built index,
  // so each triple carries its own number of relationships.
  {
    const std::vector<TypeConnectivity> triples = g.type_connectivity();
    if (!triples.empty())
      disk_debug_line(fmt::format("  Built type connectivity cache ({} triples)", triples.size()));
  }

  const std::string root = disk->graph_dir();
  if (!root.empty()) {
    const Clock::time_point t = Clock::now();
    if (!is_valid_utf8(root))
      fail(fmt::format("Cannot publish the disk build: graph root is not valid UTF-8: {}",
                       lossy_utf8(root)));
    // The generation goes in through the file-write gateway as every write of a graph does; the
    // handle loading into its own directory holds that directory's lease already.
    graph_file::WriteGuards guards;
    guards.kind = graph_file::WriteKind::DiskGeneration;
    guards.lease = graph_file::LeaseRule::Declined;
    guards.source = &g;
    guards.known = known;
    std::optional<graph_file::GuardedWrite> write;
    try {
      write.emplace(graph_file::GuardedWrite::begin(root, std::move(guards)));
    } catch (const EngineError& e) {
      fail(fmt::format("Cannot publish the disk build: {}", e.message()), e);
    }
    DiskSaveOptions save;
    save.keep_current_global_indexes = global_indexes_built;
    if (std::optional<std::string> err = save_disk(g, root, save)) fail(std::move(*err));
    write->finish();
    disk_debug_line(fmt::format("  published build as a new generation: {}",
                           format_elapsed(seconds_since(t))));
  }
}

}  // namespace

void finalise(DirGraph& g, const NTriplesLoadOptions& options, bool global_indexes_built) {
  DiskGraph* disk = disk_of(g);
  if (disk == nullptr) return;
  const Clock::time_point start = Clock::now();
  if (options.verbose) log_line("[Finalising] Building auxiliary indexes + saving metadata");
  report(options, start_event("finalising", "Finalising: Auxiliary indexes + metadata", "step",
                              std::nullopt));
  {
    const SectionWriteback writeback(disk_build_dir(*disk));
    finalise_disk(g, *disk, global_indexes_built, options.known);
  }
  // The build is the graph's now: a Ctrl-C from here on finds the load finished.
  const double elapsed = seconds_since(start);
  if (options.verbose) log_line(fmt::format("[Finalising] Complete in {}", format_elapsed(elapsed)));
  report_published(options, complete_event("finalising", elapsed, {}));
}

}  // namespace tovlex::ntriples
