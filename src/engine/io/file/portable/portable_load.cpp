#include "engine/io/file/portable/portable_load.h"
#include "engine/datatypes/format.h"

#include "engine/io/file/disk/disk_load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/schema/relationship_embedding_section.h"
#include "engine/io/file/portable/column_sections.h"
#include "engine/io/file/portable/graph_assembly.h"
#include "engine/io/file/wal_sidecar_checks.h"
#include "engine/io/file/portable/index_sections.h"
#include "engine/io/file/portable/key_slots.h"
#include "engine/io/file/legacy_endpoint_refs.h"
#include "engine/io/file/portable/load_memory.h"
#include "engine/io/file/portable/save_metadata.h"
#include "engine/io/file/mended_texts.h"
#include "engine/io/file/portable/topology_section.h"
#include "engine/formats/sections/section_codecs.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/file_mappings.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_file {

namespace {

using binary_codec::BinaryCodecError;
using binary_codec::kSectionPayloadLimit;

constexpr std::string_view kLabelMagic = "TVXSLBL1";

[[noreturn]] void invalid(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

[[noreturn]] void os_failure(std::string_view action, const std::string& path, int err) {
  throw EngineError::file_io(fmt::format("{} '{}': {}", action, path, std::strerror(err)),
                             io_kind_from_errno(err));
}

std::string conversion_from_disk(std::string_view target) {
  return fmt::format(
      "this graph is a disk-mode directory, which cannot be converted to '{}': the directory *is* "
      "the graph (CSR + mmap), not a payload a portable backend could adopt. Open a `.tvx` file "
      "rather than a disk-graph directory, or export the data and rebuild it in the mode you "
      "want.",
      target);
}

std::string conversion_to_disk(std::string_view current) {
  return fmt::format(
      "a '{}' graph cannot be converted to disk mode in place: a disk graph is a directory, not a "
      "file. Call `enable_disk_mode()` on the opened graph and save it to a directory path, or "
      "create the directory graph directly.",
      current);
}

std::string conversion_while_logged(std::string_view target) {
  return fmt::format(
      "cannot switch storage mode to '{}' on a graph with write-ahead logging already attached. "
      "Open the graph in the mode you want, then enable durability.",
      target);
}

constexpr std::string_view kOldEmbeddingFormat =
    "This .tvx was saved with an older embedding format (before per-vector model id + text-hash "
    "provenance, tovlex 0.10.29). Its embeddings can't be loaded by this binary. The graph's "
    "nodes/edges are fine — reload, re-run embed_texts()/add_embeddings() to rebuild the vectors, "
    "and save again. (Embeddings are a rebuildable cache; only the vector section broke.)";

// Decodes a compact-binary section payload under the envelope rules: at most 2 GiB, read
// exactly.
template <class F>
auto decode_compact(const Bytes& payload, F&& decode) {
  check_compact_payload_envelope(payload);
  try {
    try {
      return decode(ByteView(payload));
    } catch (const binary_codec::CompactError& e) {
      throw BinaryCodecError::decode(e.what());
    }
  } catch (const BinaryCodecError& e) {
    invalid(fmt::format("binary deserialization failed: {}", e.text()));
  }
}

// Bytes of a file: read into memory, or mapped read-only for the duration of the load.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() {
    if (map_ != nullptr) unmap_file_mapping(map_, map_len_);
  }

  static void open(const std::string& path, FileBytes& out) {
    // A FIFO or device named as the graph file is refused, never waited on.
    const int fd = open_regular_file_for_read(path);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) os_failure("reading the metadata of", path, errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kMapThresholdBytes) {
      out.heap_.resize(static_cast<std::size_t>(size));
      std::size_t done = 0;
      while (done < out.heap_.size()) {
        ssize_t n = ::read(fd, out.heap_.data() + done, out.heap_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) os_failure("reading", path, errno);
        if (n == 0) break;  // the file shrank since its size was taken
        done += static_cast<std::size_t>(n);
      }
      out.heap_.resize(done);
      out.view_ = ByteView(out.heap_);
      return;
    }
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      invalid("memory map length overflows isize");
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      throw EngineError::file_io(
          fmt::format("memory-mapping {} bytes of '{}': {}", size, path, std::strerror(err)),
          io_kind_from_errno(err));
    }
    out.map_ = map;
    out.map_len_ = static_cast<std::size_t>(size);
    out.view_ = ByteView(static_cast<const std::uint8_t*>(map), out.map_len_);
  }

  ByteView view() const noexcept { return view_; }

 private:
  Bytes heap_;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
  ByteView view_;
};


// The payload of a section read through the cursor and decompressed.
Bytes read_payload(SectionCursor& cursor, std::uint64_t size, NamedSection s) {
  return decode_section(cursor.read_section(size, named_section_key(s)));
}

std::uint32_t read_u32(ByteView b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

EmbeddingStoreMap build_node_embedding_stores(binary_codec::NodeEmbeddingStores records) {
  EmbeddingStoreMap out;
  for (auto& [key, r] : records) {
    EmbeddingStore::EntityMap to_slot(r.node_to_slot.begin(), r.node_to_slot.end());
    EmbeddingStore::EntityMap hashes(r.source_hashes.begin(), r.source_hashes.end());
    EmbeddingStore store = EmbeddingStore::from_parts(
        r.dimension, std::move(r.data), std::move(r.slot_to_node), std::move(to_slot),
        std::move(r.metric), std::move(r.model_id), std::move(hashes), r.auto_refresh_limit);
    if (std::optional<std::string> broken = store.check_invariants()) invalid(std::move(*broken));
    if (std::optional<NonFiniteComponent> bad = store.recompute_norms_checked())
      invalid(fmt::format("vector coordinate {} must be finite (got {})", bad->position,
                          format_float32_shortest(bad->value)));
    out.emplace(key, make_arc<EmbeddingStore>(std::move(store)));
  }
  return out;
}

StorageMode parse_storage_mode(std::string_view name) {
  if (auto mode = storage_mode_from_text(name)) return *mode;
  throw EngineError::file_io(fmt::format(kUnknownStorageModeText, name), IoKind::InvalidInput);
}

StorageMode recorded_storage_mode(const FileMetadata& metadata) {
  if (!metadata.storage_mode) return StorageMode::Memory;
  const std::string& name = *metadata.storage_mode;
  if (auto mode = storage_mode_from_text(name)) return *mode;
  invalid(fmt::format(
      "graph metadata records storage mode '{}', which this build does not recognise (known "
      "modes: 'memory', 'mapped', 'disk'). The graph was probably written by a newer tovlex — "
      "upgrade tovlex, or rebuild the graph from its source.",
      name));
}

std::optional<std::string> apply_storage_mode(DirGraph& g, StorageMode target) {
  const StorageMode current = g.backend.storage_mode();
  if (current == target) return std::nullopt;
  if (current == StorageMode::Disk) return conversion_from_disk(storage_mode_text(target));
  if (target == StorageMode::Disk) return conversion_to_disk(storage_mode_text(current));
  if (g.backend.kind() == GraphBackend::Kind::Recording)
    return conversion_while_logged(storage_mode_text(target));
  if (g.backend.kind() == GraphBackend::Kind::Forked) g.backend.flatten_fork();

  // The node and edge storage moves into the new backend as it is; the stores go along.
  auto rebuild = [](GraphSlots& from, GraphSlots& to) {
    to.freed_nodes = std::move(from.freed_nodes);
    to.freed_edges = std::move(from.freed_edges);
    to.holes_tracked = from.holes_tracked;
    to.column_stores = std::move(from.column_stores);
  };
  if (target == StorageMode::Mapped) {
    MemoryGraph& from = g.backend.memory_mut();
    MappedGraph to = MappedGraph::from_graph(std::move(from.graph));
    rebuild(from, to);
    g.backend = GraphBackend::mapped(make_arc<MappedGraph>(std::move(to)));
  } else {
    MappedGraph& from = g.backend.mapped_mut();
    MemoryGraph to = MemoryGraph::from_graph(std::move(from.graph));
    rebuild(from, to);
    g.backend = GraphBackend::memory(make_arc<MemoryGraph>(std::move(to)));
  }
  return std::nullopt;
}

bool decode_secondary_labels(ByteView payload, DirGraph& g) {
  if (payload.size() < 16) return false;
  if (!std::equal(kLabelMagic.begin(), kLabelMagic.end(), payload.begin(),
                  [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; }))
    return false;
  if (read_u32(payload, 8) != 1) return false;
  const std::uint32_t count = read_u32(payload, 12);

  // Names are checked and keyed first; nothing reaches the graph until every entry has read.
  std::map<std::string, std::vector<std::uint32_t>> labels;
  std::size_t at = 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (payload.size() - at < 4) invalid("secondary_labels payload truncated (name len)");
    const std::uint32_t name_len = read_u32(payload, at);
    at += 4;
    if (payload.size() - at < std::uint64_t{name_len} + 4)
      invalid("secondary_labels payload truncated (name bytes)");
    std::string name(reinterpret_cast<const char*>(payload.data() + at), name_len);
    at += name_len;
    if (auto err = binary_codec::first_utf8_error(name))
      invalid(binary_codec::describe_utf8_error(*err));
    const std::uint32_t node_count = read_u32(payload, at);
    at += 4;
    if ((payload.size() - at) / 4 < node_count)
      invalid("secondary_labels payload truncated (node list)");
    std::vector<std::uint32_t> nodes(node_count);
    for (std::uint32_t k = 0; k < node_count; ++k) nodes[k] = read_u32(payload, at + 4 * std::size_t{k});
    at += 4 * std::size_t{node_count};
    labels.insert_or_assign(std::move(name), std::move(nodes));
  }

  StringInterner names = g.interner;  // shares the map until a new name is added
  SecondaryLabelIndex index;
  for (auto& [name, nodes] : labels) {
    const InternedKey key = InternedKey::from_name(name);
    if (auto collision = names.try_intern(key, name)) invalid(collision->message());
    std::erase_if(nodes, [&](std::uint32_t n) { return g.backend.node_record(n) == nullptr; });
    if (nodes.empty()) continue;
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    index.insert_or_assign(key, std::move(nodes));
  }
  if (!index.empty()) {
    g.interner = std::move(names);
    g.secondary_labels = std::move(index);
    g.has_labels = true;
  }
  return true;
}

void load_optional_sections(std::uint32_t core_data_version, DirGraph& g, SectionCursor& cursor,
                            const std::array<std::uint64_t, kNamedSectionCount>& sizes,
                            const RewrittenProperties& rewritten) {
  auto size_of = [&](NamedSection s) { return sizes[static_cast<std::size_t>(s)]; };

  if (std::uint64_t size = size_of(NamedSection::Embeddings); size != 0) {
    if (core_data_version < 3) invalid(std::string(kOldEmbeddingFormat));
    Bytes payload = read_payload(cursor, size, NamedSection::Embeddings);
    auto stores = decode_compact(payload, [](ByteView b) { return binary_codec::decode_embeddings(b); });
    g.node_embeddings = build_node_embedding_stores(std::move(stores));
  }
  if (std::uint64_t size = size_of(NamedSection::EdgeEmbeddings); size != 0) {
    Bytes payload = read_payload(cursor, size, NamedSection::EdgeEmbeddings);
    auto records =
        decode_compact(payload, [](ByteView b) { return binary_codec::decode_edge_embeddings(b); });
    // Checked against the relationships loaded above; nothing of a broken section is kept.
    auto stores = decode_relationship_embedding_section(g, std::move(records));
    if (auto* message = std::get_if<std::string>(&stores))
      invalid(fmt::format("edge_embeddings {}", *message));
    g.edge_embeddings = std::move(std::get<EmbeddingStoreMap>(stores));
  }
  if (std::uint64_t size = size_of(NamedSection::Timeseries); size != 0) {
    Bytes payload = read_payload(cursor, size, NamedSection::Timeseries);
    g.node_timeseries =
        decode_compact(payload, [](ByteView b) { return binary_codec::decode_timeseries(b); });
  }
  if (std::uint64_t size = size_of(NamedSection::SecondaryLabels); size != 0) {
    Bytes payload = read_payload(cursor, size, NamedSection::SecondaryLabels);
    if (!decode_secondary_labels(payload, g))
      invalid("secondary_labels section has an unrecognised header");
  }
  // The index sections are caches: a damaged or truncated file still fails at the read, but an
  // index that does not decode or fails a check is only left out.
  for (NamedSection s : {NamedSection::VectorIndex, NamedSection::TextIndex,
                         NamedSection::EdgeVectorIndex, NamedSection::EdgeTextIndex}) {
    const std::uint64_t size = size_of(s);
    if (size == 0) continue;
    ByteView stored = cursor.read_section(size, named_section_key(s));
    Bytes payload;
    try {
      payload = decode_section(stored);
    } catch (const EngineError&) {
      continue;
    }
    switch (s) {
      case NamedSection::VectorIndex: restore_node_vector_indexes(payload, g); break;
      case NamedSection::TextIndex: restore_node_text_indexes(payload, g, rewritten); break;
      case NamedSection::EdgeVectorIndex: restore_relationship_vector_indexes(payload, g); break;
      case NamedSection::EdgeTextIndex:
        restore_relationship_text_indexes(payload, g, rewritten);
        break;
      default: break;
    }
  }
}

Arc<DirGraph> load_body(ByteView bytes, std::string_view container_label,
                        const LoadOptions& options) {
  PortableHead head = check_container(bytes, container_label);
  const std::optional<LoadBudget> budget = check_load_ceiling(head.metadata, options);

  const StorageMode recorded = recorded_storage_mode(head.metadata);
  if (recorded == StorageMode::Disk)
    invalid(
        "portable .tvx metadata records storage mode 'disk', but a disk-mode graph is a "
        "directory, never a portable file. Refusing to load it as one — open the disk graph's "
        "directory instead, or rebuild the file from its source.");
  if (options.storage == StorageMode::Disk)
    throw EngineError::file_io(conversion_to_disk(storage_mode_text(recorded)),
                               IoKind::InvalidInput);

  DeclaredIndexKeys declared{head.metadata.property_index_keys, head.metadata.composite_index_keys,
                             head.metadata.range_index_keys, head.metadata.unique_constraint_keys,
                             false};
  // The topology and the column sections decode side by side: the sections need nothing of
  // the graph until their stores are built, which happens in file order once the topology is
  // in, so every failure is still the one a front-to-back read would meet first. The spill
  // directory is owned by `spill_owner` until the graph takes it.
  ByteView topology_stored =
      head.cursor.read_section(head.metadata.topology_compressed_size, kTopologyKey);
  std::span<const PortableColumnSection> entries = head.metadata.column_sections;
  const std::optional<std::string> spill_base = column_spill_base(entries);
  ScratchDirs spill_owner;
  if (spill_base) spill_owner.dirs.emplace_back(*spill_base);
  std::optional<DecodedTopology> topology;
  // The type lists read the topology only; they are taken on its thread, which finishes well
  // before the column sections on a graph of many nodes.
  TypeNodeLists lists;
  std::exception_ptr topology_fault;
  PrefetchedColumnSections prefetched;
  const SectionCursor columns_cursor = head.cursor;
  parallel::for_each_chunk(2, 1, [&](const parallel::Chunk& c) {
    if (c.index == 0) {
      try {
        topology.emplace(decode_topology_payload(decode_section(topology_stored)));
        lists = type_node_lists(topology->backend);
      } catch (...) {
        topology_fault = std::current_exception();
      }
    } else {
      prefetched = prefetch_column_sections(columns_cursor, entries, spill_base);
    }
  });
  if (topology_fault) std::rethrow_exception(topology_fault);
  std::array<std::uint64_t, kNamedSectionCount> later_section_sizes{};
  for (std::size_t i = 0; i < kNamedSectionCount; ++i)
    later_section_sizes[i] = named_section_size(head.metadata, static_cast<NamedSection>(i));
  const std::vector<PortableColumnSection> column_sections = head.metadata.column_sections;

  const std::vector<MendedRelationshipCell> mended_edge_texts =
      std::move(topology->mended_edge_texts);
  DirGraph g = assemble_graph(std::move(*topology));
  topology.reset();
  {
    // The graph owns the load's spill directory from here: it is removed with the graph, also
    // when the load fails and the graph is dropped.
    std::lock_guard lock(g.scratch_dirs->mu);
    for (std::filesystem::path& p : spill_owner.dirs) g.scratch_dirs->dirs.push_back(std::move(p));
    spill_owner.dirs.clear();
  }
  apply_file_metadata(std::move(head.metadata), g, /*derive_connectivity=*/true);
  // One pass over the slots gave both the type index and the row order of the column stores
  // (the graph took the topology's slots as they were).
  rebuild_type_key_slots(g, lists);

  {
    GraphSlots& slots = g.backend.memory_mut();
    SpillDirList registry;  // the spill directory is the graph's already
    load_prefetched_column_sections(slots, lists,
                                    ColumnLoadContext{g.interner, *g.node_type_metadata, registry},
                                    head.cursor, column_sections, std::move(prefetched));
  }
  warn_of_mended_relationship_texts(g, mended_edge_texts);

  // Declared constraints are enforced from the first write on, so their unique indexes are
  // rebuilt even when the other indexes wait.
  rebuild_unique_constraint_indexes(g);
  normalize_declared_index_keys(declared);
  // The graph keeps the declarations until they are built: with the rebuild deferred that is
  // the first write or index operation, and a save meanwhile writes them as they were loaded.
  // Without deferral the same build runs here, so both ways end with the same indexes.
  g.declared_indexes.property_index_keys = std::move(declared.property_index_keys);
  g.declared_indexes.composite_index_keys = std::move(declared.composite_index_keys);
  g.declared_indexes.range_index_keys = std::move(declared.range_index_keys);
  g.declared_indexes.index_build_pending = !g.declared_indexes.property_index_keys.empty() ||
                                           !g.declared_indexes.composite_index_keys.empty() ||
                                           !g.declared_indexes.range_index_keys.empty();
  if (!options.defer_index_rebuild) ensure_deferred_indexes(g);

  // Node references stored by older builds are rewritten before anything else reads the values.
  // Indexes saved over the rewritten properties describe values that are gone.
  const NormalizedPropertyKeys normalized = normalize_legacy_endpoint_references(g, budget);
  RewrittenProperties rewritten;
  rewritten.node.insert(normalized.node_keys.begin(), normalized.node_keys.end());
  rewritten.relationship.insert(normalized.edge_keys.begin(), normalized.edge_keys.end());

  load_optional_sections(head.header.core_data_version, g, head.cursor, later_section_sizes,
                         rewritten);
  // Every byte after the metadata belongs to a section it sizes: bytes left over mean a size
  // that disagrees with its section, and the section they hold would be silently lost.
  if (head.cursor.offset() != bytes.size())
    invalid(fmt::format("{} bytes follow the last section the metadata sizes; a section size in "
                        "the metadata disagrees with the file",
                        bytes.size() - head.cursor.offset()));

  if (auto failure = apply_storage_mode(g, options.storage.value_or(recorded)))
    throw EngineError::file_io(std::move(*failure), IoKind::Other);
  // What the steps after the metadata did is the file's own state, not a write.
  g.history.keep(g.lineage_id, g.change_counter);
  return make_arc<DirGraph>(std::move(g));
}

namespace {

// The checkpoint `graph` was read from, as its file named it.
CheckpointMark read_mark(const DirGraph& graph) {
  const std::shared_ptr<const StateNode> node = graph.history.pinned();
  if (!node->from_checkpoint) return CheckpointMark{std::nullopt, std::nullopt, graph.checkpoint_lsn};
  return CheckpointMark{node->id, node->read_parent, graph.checkpoint_lsn};
}

Arc<DirGraph> load_path_unchecked(const std::string& path, const LoadOptions& options);

}  // namespace

Arc<DirGraph> load_path(const std::string& path, const LoadOptions& options) {
  Arc<DirGraph> graph = load_path_unchecked(path, options);
  // A log begun over another checkpoint than this one is never replayed over it.
  set_aside_foreign_log(path, read_mark(*graph));
  return graph;
}

namespace {

Arc<DirGraph> load_path_unchecked(const std::string& path, const LoadOptions& options) {
  check_path_has_no_nul(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (options.storage && *options.storage != StorageMode::Disk)
      throw EngineError::file_io(conversion_from_disk(storage_mode_text(*options.storage)),
                                 IoKind::InvalidInput);
    return disk::load_disk_dir(path);
  }
  FileBytes file;
  FileBytes::open(path, file);
  // Temporary files that killed saves left beside the graph go now.
  remove_stale_save_temps(path);
  ByteView bytes = file.view();
  if (bytes.size() < 4) invalid("File is too small to be a valid tovlex file.");
  const std::string source = fmt::format("'{}'", path);
  std::string_view label = check_header(bytes, source);
  return load_body(bytes, label, options);
}

}  // namespace

Arc<DirGraph> load_from_bytes(ByteView bytes, const LoadOptions& options) {
  if (bytes.size() < 4) invalid("Byte buffer is too small to be a valid tovlex graph.");
  std::string_view label = check_header(bytes, "the byte buffer");
  return load_body(bytes, label, options);
}

}  // namespace tovlex::graph_file
