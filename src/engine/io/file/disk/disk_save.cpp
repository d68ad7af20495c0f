#include "engine/io/file/disk/disk_save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/id_index_file.h"
#include "engine/graph/schema/relationship_embedding_section.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_load_timing.h"  // TOVLEX_LOAD_TIMING stage lines of a save
#include "engine/graph/storage/disk/disk_property_registry.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/graph/storage/disk/generation_hold.h"
#include "engine/graph/storage/disk/mapped_pages.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/formats/codec/compact.h"
#include "engine/io/file/disk/disk_load.h"
#include "engine/io/file/disk/generation_contents.h"
#include "engine/io/file/disk/generation_files.h"
#include "engine/io/file/disk/type_index_file.h"
#include "engine/io/file/portable/graph_assembly.h"
#include "engine/io/file/portable/index_sections.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/portable/save_metadata.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/io/file/disk/unified_columns.h"
#include "engine/formats/records/column_records.h"
#include "engine/formats/records/file_metadata.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/formats/sections/section_codecs.h"
#include "engine/util/deferred_warnings.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"
#include "engine/util/zstd_frame.h"
#include "engine/util/thread_start.h"

// A step that fails for lack of memory (std::bad_alloc, a library that cannot be mapped among
// them) is not turned into the step's error text: it goes on up as itself, so the caller sees
// MemoryError.
namespace tovlex {

namespace {

namespace fs = std::filesystem;
using binary_codec::Bytes;

constexpr int kSidecarZstdLevel = 3;
constexpr char kColumnPackMagic[8] = {'T', 'V', 'X', 'C', 'O', 'L', 'v', '2'};

std::string save_join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

void save_put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Creates or truncates `path` and writes `bytes`; the error text, else nothing.
std::optional<std::string> save_write_plain(const std::string& path,
                                            std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::string(std::strerror(errno));
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) return std::string(std::strerror(ok ? errno : err));
  return std::nullopt;
}

// A framed sidecar of an encoded payload (embeddings, relationship embeddings, time series).
template <class Encode>
std::optional<std::string> save_framed(const std::string& dir, std::string_view file,
                                       std::string_view label, Encode&& encode) {
  Bytes framed;
  try {
    framed = disk_sidecar::frame(encode());
  } catch (const binary_codec::BinaryCodecError& e) {
    return fmt::format("{} serialization failed: {}", label, e.text());
  } catch (const EngineError& e) {
    return fmt::format("{} serialization failed: {}", label, e.message());
  }
  Bytes packed;
  try {
    packed = zstd_compress_frame(framed, kSidecarZstdLevel);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{} compression failed: {}", label, e.what());
  }
  if (auto err = save_write_plain(save_join(dir, file), packed))
    return fmt::format("Failed to write {}: {}", label, *err);
  return std::nullopt;
}

DiskGraph* save_disk_of(DirGraph& g) {
  if (g.backend.kind() != GraphBackend::Kind::Disk) return nullptr;
  return std::get<std::unique_ptr<DiskGraph>>(g.backend.variant()).get();
}

unsigned __int128 save_now_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string save_u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  for (; v > 0; v /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  return s;
}

std::atomic<std::uint64_t> g_conversion_counter{0};

// A title column of the Mixed kind whose every row holds an integer of one kind (titles that
// default to the id) goes into its pack as a column of that kind: the same values, read back
// without decoding one value per row. Any other store is packed as it is.
std::optional<ColumnStore> pack_with_integer_titles(const ColumnStore& store) {
  if (store.mapped || !store.title_column) return std::nullopt;
  const auto* mixed = std::get_if<MixedColumnData>(&store.title_column->data());
  if (mixed == nullptr || mixed->values.empty() || mixed->values.size() != store.row_count)
    return std::nullopt;
  const Value& first = mixed->values.front();
  if (!first.is_int64() && !first.is_unique_id()) return std::nullopt;
  for (const Value& v : mixed->values)
    if (v.tag() != first.tag()) return std::nullopt;
  TypedColumn titles = TypedColumn::new_for_type_name(column_type_name_for(first));
  for (const Value& v : mixed->values)
    if (!titles.push(v).stored()) return std::nullopt;
  ColumnStore narrowed = store;
  narrowed.title_column = make_arc<TypedColumn>(std::move(titles));
  return narrowed;
}

}  // namespace

std::string column_pack_dir_name(std::string_view type_name) {
  std::string out = "t";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : type_name) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// ---- the generation ---------------------------------------------------------------------------

std::optional<std::string> write_column_packs(DirGraph& g, const std::string& stage_dir) {
  std::set<std::string> described;
  for (const char* rel : {"seg_000/columns_meta.bin.zst", "seg_000/columns_meta.json",
                          "columns_meta.bin.zst", "columns_meta.json"}) {
    const std::string path = save_join(stage_dir, rel);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string bytes;
    try {
      bytes = read_file(path);
    } catch (const EngineError& e) {
      return fmt::format("read {}: {}", path, e.message());
    }
    std::vector<ColumnTypeMeta> types;
    const std::string_view name(rel);
    if (name.ends_with(".zst")) {
      std::vector<std::uint8_t> raw;
      try {
        raw = zstd_decompress_all({reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size()},
                                  binary_codec::kSectionPayloadLimit + 9);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        return fmt::format("decompress columns_meta: {}", e.what());
      }
      try {
        types = disk_sidecar::decode_framed(raw, raw.capacity());
      } catch (const EngineError& e) {
        return fmt::format("parse columns_meta.bin: {}", e.message());
      }
    } else {
      try {
        types = ColumnTypeMeta::read_json_list(bytes);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        return fmt::format("parse columns_meta.json: {}", e.what());
      }
    }
    for (const ColumnTypeMeta& t : types) described.insert(t.type_name);
    break;
  }
  // The stores the flat layout can express go to one column file read in place after a reopen;
  // the others (and every store when the generation already has a column file) go to packs.
  if (described.empty() && !fs::exists(save_join(stage_dir, "seg_000/columns.bin")) &&
      !fs::exists(save_join(stage_dir, "columns.bin"))) {
    std::map<std::string, Arc<ColumnStore>> stores;
    for (const auto& [key, store] : g.backend.column_stores())
      if (const std::string* type_name = g.interner.find(key)) stores.emplace(*type_name, *store);
    if (!stores.empty()) {
      try {
        // The stage's publication flushes the column file with every other file it holds.
        described = unified_columns::write(stage_dir, stores, false).written;
      } catch (const EngineError& e) {
        return fmt::format("unified columns write failed: {}", e.message());
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        return fmt::format("unified columns write failed: {}", e.what());
      }
    }
  }
  bool made_columns = false;
  const std::string columns = save_join(stage_dir, "columns");
  for (const auto& [key, store] : g.backend.column_stores()) {
    const std::string* type_name = g.interner.find(key);
    if (type_name == nullptr || described.contains(*type_name)) continue;
    std::error_code ec;
    if (!made_columns) {
      fs::create_directories(columns, ec);
      if (ec) return fmt::format("Failed to create columns dir: {}", ec.message());
      made_columns = true;
    }
    const std::string type_dir = save_join(columns, column_pack_dir_name(*type_name));
    fs::create_directories(type_dir, ec);
    if (ec) return fmt::format("Failed to create type dir: {}", ec.message());
    Bytes section;
    try {
      if (std::optional<ColumnStore> narrowed = pack_with_integer_titles(**store))
        section = narrowed->to_packed_section(g.interner, false);
      else
        section = (*store)->to_packed_section(g.interner, false);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return fmt::format("Column pack failed: {}", e.what());
    }
    Bytes content(kColumnPackMagic, kColumnPackMagic + 8);
    save_put_u32(content, (*store)->row_count);
    content.insert(content.end(), section.begin(), section.end());
    Bytes packed;
    try {
      packed = zstd_compress_frame(content, kSidecarZstdLevel);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return fmt::format("Column compression failed: {}", e.what());
    }
    if (auto err = save_write_plain(save_join(type_dir, "columns.zst"), packed))
      return fmt::format("Failed to write columns: {}", *err);
  }
  return std::nullopt;
}

namespace {

// Drops the rows of removed nodes from the column stores: a store holding more rows than its
// type has live nodes is rebuilt with one row per live node, in node index order, and the node
// slots are pointed at their new rows, every value in the kind the old row held it in (the
// rows come in slot order, so a float may well arrive before the integers beside it). Stores
// without dead rows are left as they are.
void repack_dead_rows(DirGraph& g, DiskGraph& disk) {
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> live;
  const std::uint64_t slots = disk.node_slot_capacity();
  for (std::uint64_t i = 0; i < slots; ++i) {
    const NodeSlot slot = disk.node_slot(static_cast<std::uint32_t>(i));
    if (slot.live()) ++live[slot.node_type];
  }
  std::vector<std::pair<InternedKey, const ColumnStore*>> stale;
  for (const auto& [key, store] : g.backend.column_stores()) {
    const auto it = live.find(key);
    const std::uint32_t count = it == live.end() ? 0 : it->second;
    if (count < (*store)->row_count) stale.emplace_back(key, store->get());
  }
  std::vector<KeyValue> row;
  for (const auto& [key, old] : stale) {
    ColumnStore fresh = old->empty_like();
    for (std::uint64_t i = 0; i < slots; ++i) {
      const auto node = static_cast<std::uint32_t>(i);
      NodeSlot slot = disk.node_slot(node);
      if (!slot.live() || slot.node_type != key) continue;
      fresh.push_id(store_id(*old, slot.row).value_or(Value::null()));
      fresh.push_title(store_title(*old, slot.row).value_or(Value::null()));
      row.clear();
      old->read_row(slot.row, row);
      const std::uint32_t at = fresh.push_carried_row(row);
      if (at != slot.row) {
        slot.row = at;
        disk.set_node_slot(node, slot);
      }
    }
    g.backend.insert_column_store(key, make_arc<ColumnStore>(std::move(fresh)));
  }
}

// The id indexes the graph has built and that still describe their type (built over as many
// nodes as the type has now); a stale one is left out, and the loader builds it again.
std::vector<std::pair<std::string, GeneralIdMap>> current_id_indexes(const DirGraph& g) {
  std::vector<std::pair<std::string, GeneralIdMap>> out;
  for (const std::string& type : g.type_index_names()) {
    const Arc<IdMap> map = g.id_indices.find(type);
    const std::optional<NodeList> nodes = g.nodes_of_type(type);
    if (!map || !nodes || map->node_count != nodes->size()) continue;
    GeneralIdMap ids;
    ids.reserve(map->size());
    // The first node of a repeated id is the id's own.
    map->for_each([&](const Value& id, std::uint32_t node) { ids.try_emplace(id, node); });
    out.emplace_back(type, std::move(ids));
  }
  return out;
}

// Brings the graph into its saved shape: what a bulk load left pending is built, overflow edges
// are merged into the sections and pending property writes are applied. The changes take the
// graph's working directory and lease, so this runs before the publication authority is held.
std::optional<std::string> prepare_disk_generation(DirGraph& g, const std::string& target,
                                                   const DiskSaveOptions& options) {
  DiskGraph* disk = save_disk_of(g);
  if (disk != nullptr && disk->pending_edge_count() > 0) {
    try {
      DiskGraphBuilder::build_csr(*disk);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return fmt::format("disk CSR build failed: {}", e.what());
    }
  }
  if (disk == nullptr) return std::string("save_disk requires disk mode");
  // A save that seals writes the added relationships as a segment of their own: folding them
  // into the sections first would rewrite every section.
  if (disk->has_overflow_edges() && !disk->can_seal_into(target)) {
    try {
      g.compact_disk();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return fmt::format("disk compaction failed: {}", e.what());
    }
  }
  auto stage_timer = load_timing::start();
  disk->apply_pending_writes();
  repack_dead_rows(g, *disk);
  spill_if_over_limit(g);
  load_timing::report("save.prepare_shape", stage_timer);
  stage_timer = load_timing::start();
  // The title and nid global indexes, then every stale property index, go out with the segment.
  const std::pair<const char*, const char*> globals[] = {{"title", "title index build failed: {}"},
                                                         {"nid", "nid index build failed: {}"}};
  for (const auto& [property, text] : globals) {
    if (options.keep_current_global_indexes &&
        DiskPropertyIndexes::global_state_check(*disk, property))
      continue;
    try {
      build_disk_global_index(g, property);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return fmt::format(fmt::runtime(text), e.what());
    }
    // Each index reads its values through the column file's mapping and writes its files
    // through mappings of their own: those pages stay in the files, not in the process.
    release_shared_mappings_under(disk->graph_dir());
  }
  load_timing::report("save.globals", stage_timer);
  stage_timer = load_timing::start();
  try {
    rebuild_disk_property_indexes(g, false);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("property index rebuild failed: {}", e.what());
  }
  release_shared_mappings_under(disk->graph_dir());
  load_timing::report("save.propidx", stage_timer);
  return std::nullopt;
}

// Everything of a generation but its column files and metadata.json: the segment, the sidecars,
// the type and id indexes, the embeddings, the vector indexes and the time series, in that
// order. `metadata` takes what metadata.json holds but the checkpoint identity, which comes from
// every other file once they are written; `after_columns` tells whether a failure came from a
// step that follows the column files in the writing order.
std::optional<std::string> write_generation_body(DirGraph& g, const std::string& stage_dir,
                                                 FileMetadata& metadata_out, bool& after_columns) {
  DiskGraph* disk = save_disk_of(g);
  after_columns = false;
  auto stage_timer = load_timing::start();
  try {
    disk->seal_to_new_segment(stage_dir, !g.edge_embeddings.empty());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("DiskGraph save failed: {}", e.what());
  }
  load_timing::report("save.seal", stage_timer);
  stage_timer = load_timing::start();

  FileMetadata metadata = graph_file::build_file_metadata(graph_file::declared_file_metadata(g),
                                                          StorageMode::Disk, g.core_data_version);
  if (auto err = write_node_type_metadata_sidecar(stage_dir, metadata.node_type_metadata))
    return err;
  if (auto err =
          write_connection_type_metadata_sidecar(stage_dir, metadata.connection_type_metadata))
    return err;
  if (std::optional<Bytes> labels = graph_file::encode_secondary_labels(g)) {
    if (auto err = write_compressed_sidecar(stage_dir, "secondary_labels.bin.zst",
                                            "secondary_labels", *labels))
      return err;
  }
  try {
    // The connectivity and the two per-type metadata maps live in their own sidecars.
    const std::optional<std::vector<ConnectivityTriple>> triples =
        std::move(metadata.type_connectivity);
    metadata.type_connectivity.reset();
    graph_file::strip_type_metadata(metadata);
    if (auto err = write_type_connectivity_sidecar(stage_dir, triples, g.interner)) return err;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("Metadata serialization failed: {}", e.what());
  }
  metadata_out = std::move(metadata);
  if (auto err = write_interner_sidecar(stage_dir, g.interner)) return err;
  load_timing::report("save.sidecars", stage_timer);
  stage_timer = load_timing::start();
  after_columns = true;
  // The stage's publication flushes the file with every other file it holds.
  if (auto err = write_type_indices_file(stage_dir, g.type_indices, g.interner, false)) return err;
  if (auto err = write_id_indices_file(stage_dir, current_id_indexes(g), g.interner)) return err;
  load_timing::report("save.typeidx", stage_timer);
  stage_timer = load_timing::start();
  if (!g.node_embeddings.empty()) {
    if (auto err = save_framed(stage_dir, "embeddings.bin.zst", "embeddings", [&] {
          return binary_codec::encode_embeddings(node_store_records(g.node_embeddings));
        }))
      return err;
  }
  if (!g.edge_embeddings.empty()) {
    if (auto err = save_framed(stage_dir, "edge_embeddings.bin.zst", "edge embeddings", [&] {
          return binary_codec::encode_edge_embeddings(relationship_store_records(g.edge_embeddings));
        }))
      return err;
  }
  // The HNSW indexes of both kinds of store, with their settings and pending changes: an open
  // attaches them as they were instead of building them again.
  const std::pair<const char*, bool> vector_indexes[] = {{kDiskNodeVectorIndexFile, false},
                                                         {kDiskEdgeVectorIndexFile, true}};
  for (const auto& [file, relationships] : vector_indexes) {
    std::optional<Bytes> section;
    try {
      section = relationships ? graph_file::encode_relationship_hnsw_section(g)
                              : graph_file::encode_hnsw_section(g);
    } catch (const EngineError& e) {
      return fmt::format("vector index serialization failed: {}", e.message());
    }
    if (!section) continue;
    if (auto err = save_framed(stage_dir, file, "vector indexes", [&] { return std::move(*section); }))
      return err;
  }
  if (!g.node_timeseries.empty()) {
    if (auto err = save_framed(stage_dir, "timeseries.bin.zst", "timeseries",
                               [&] { return binary_codec::encode_timeseries(g.node_timeseries); }))
      return err;
  }
  return std::nullopt;
}

std::optional<std::string> write_prepared_generation(DirGraph& g, const std::string& stage_dir) {
  DiskGraph* disk = save_disk_of(g);
  // The column files, the largest part of a generation built by a bulk load, are written on a
  // thread of their own beside the rest of the generation (on this thread, which keeps what the
  // save leaves to its caller's thread). The two sides write different files of the stage and
  // only read the graph: its node slots and sections on one side, its column stores on the
  // other, the interner on both. Of their failures the one reported is the one writing them one
  // after the other would have met first: a failure before the column files, then the column
  // files' own, then a failure after them.
  std::optional<std::string> columns_error;
  std::exception_ptr columns_failure;
  auto write_columns = [&]() noexcept {
    try {
      auto timer = load_timing::start();
      columns_error = write_column_packs(g, stage_dir);
      load_timing::report("save.columns", timer);
    } catch (...) {
      columns_failure = std::current_exception();
    }
  };
  std::thread columns;
  try {
    columns = start_thread("the column packs of a save", write_columns);
  } catch (const ThreadStartError&) {
    // The columns are written on this thread after the rest.
  }
  FileMetadata metadata;
  std::optional<std::string> body_error;
  bool body_after_columns = false;
  std::exception_ptr body_failure;
  try {
    body_error = write_generation_body(g, stage_dir, metadata, body_after_columns);
  } catch (...) {
    body_failure = std::current_exception();
  }
  const bool body_failed_first = (body_failure || body_error) && !body_after_columns;
  if (columns.joinable())
    columns.join();
  else if (!body_failed_first)
    write_columns();
  // The pages of the column file the copy into the stage read go back to the page cache once
  // both sides have ended: the release walks the process's mapping table, which must not
  // change under it while it acts on an entry.
  release_shared_mappings_under(disk->graph_dir());
  if (body_failed_first) {
    if (body_failure) std::rethrow_exception(body_failure);
    return body_error;
  }
  if (columns_failure) std::rethrow_exception(columns_failure);
  if (columns_error) return columns_error;
  if (body_failure) std::rethrow_exception(body_failure);
  if (body_error) return body_error;
  // Every other file of the generation is written: they name it, with its metadata.
  std::string metadata_text;
  try {
    graph_file::name_generation_checkpoint(
        g, metadata, [&stage_dir] { return disk::generation_contents(stage_dir); });
    metadata_text = metadata.write_pretty_json();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const EngineError& e) {
    return fmt::format("Metadata serialization failed: {}", e.message());
  } catch (const std::exception& e) {
    return fmt::format("Metadata serialization failed: {}", e.what());
  }
  // The list of the generation's files, by which a later save tells it is still whole.
  std::string files_text;
  try {
    files_text = disk::generation_files_text(stage_dir, metadata.checkpoint_id.value_or(""));
  } catch (const EngineError& e) {
    return fmt::format("Failed to list the generation: {}", e.message());
  }
  if (auto err = save_write_plain(
          save_join(stage_dir, disk::kGenerationFilesName),
          {reinterpret_cast<const std::uint8_t*>(files_text.data()), files_text.size()}))
    return fmt::format("Failed to write the generation's file list: {}", *err);
  if (auto err = save_write_plain(
          save_join(stage_dir, kDiskMetadataFile),
          {reinterpret_cast<const std::uint8_t*>(metadata_text.data()), metadata_text.size()}))
    return fmt::format("Failed to publish metadata: {}", *err);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_disk_generation(DirGraph& g, const std::string& stage_dir) {
  if (auto err = prepare_disk_generation(g, std::string(), {})) return err;
  return write_prepared_generation(g, stage_dir);
}

namespace {

// The writer lease of `target` for a save of `disk`: the one it holds there, else a new one.
// The failure text, else nothing.
std::optional<std::string> take_target_lease(DiskGraph& disk, const std::string& target,
                                             std::shared_ptr<DiskWriterLease>& lease) {
  try {
    std::shared_ptr<DiskWriterLease> held = disk.lease();
    bool reuse = false;
    if (held) {
      std::lock_guard lock(held->mu);
      // A child forked from the writer publishes nothing into the directory its parent holds.
      if (held->active && !held->owner.here())
        throw EngineError::file_io(forked_child_refusal(held->owner.pid()),
                                   IoKind::PermissionDenied);
      reuse = held->active && held->fd >= 0 && same_disk_dir(held->path, target);
    }
    lease = reuse ? held : DiskWriterRegistry::acquire(disk.registry(), target);
  } catch (const EngineError& e) {
    return fmt::format("Failed to acquire disk writer lock: {}",
                       e.kind() == ErrorKind::FileIo ? e.message() : e.display());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("Failed to acquire disk writer lock: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> save_disk(DirGraph& g, const std::string& target,
                                     const DiskSaveOptions& options) {
  DiskGraph* disk = save_disk_of(g);
  if (disk == nullptr) return std::string("save_disk requires disk mode");
  // A graph whose writing ownership has ended (its handle was closed) continues on a registry of
  // its own before it takes the target's lease.
  bool ended = false;
  {
    std::lock_guard lock(disk->registry()->mu);
    ended = disk->registry()->ended;
  }
  if (!ended && disk::generation_holds_state(g, target)) {
    // The current generation is this state, whole: nothing is written. The save still takes the
    // directory's lease as any save does, and removes the superseded generations.
    std::shared_ptr<DiskWriterLease> lease;
    if (auto err = take_target_lease(*disk, target, lease)) return err;
    disk->adopt_published_dir(target, std::move(lease));
    for (std::string& failure : sweep_superseded_generations(target))
      defer_warning(std::move(failure));
    return std::nullopt;
  }
  if (ended) disk->detach_into_copy_dir();
  auto prepare_timer = load_timing::start();
  if (auto err = prepare_disk_generation(g, target, options)) return err;
  load_timing::report("save.prepare", prepare_timer);
  std::shared_ptr<DiskWriterLease> lease;
  if (auto err = take_target_lease(*disk, target, lease)) return err;
  const bool same_dir = same_disk_dir(disk->graph_dir(), target);
  if (same_dir) {
    try {
      disk->ensure_working_dir();
    } catch (const EngineError& e) {
      return fmt::format("Failed to prepare disk workspace: {}",
                         e.kind() == ErrorKind::FileIo ? e.message() : e.display());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return fmt::format("Failed to prepare disk workspace: {}", e.what());
    }
  }
  std::unique_lock authority(lease->mu);
  if (lease->fd < 0)
    return fmt::format("Failed to retain disk publication authority: {}",
                       "disk writer ownership has ended");
  GenerationStage stage;
  try {
    stage = generation_dir_create(target);
  } catch (const EngineError& e) {
    return fmt::format("Failed to begin disk generation: {}", e.message());
  }
  auto stage_timer = load_timing::start();
  if (auto err = write_prepared_generation(g, stage.stage_dir)) return err;
  load_timing::report("save.write", stage_timer);
  stage_timer = load_timing::start();
  std::string published;
  try {
    published = generation_publish(std::move(stage));
  } catch (const EngineError& e) {
    return fmt::format("Failed to publish disk generation: {}", e.message());
  }
  load_timing::report("save.publish", stage_timer);
  stage_timer = load_timing::start();
  authority.unlock();
  disk->note_own_publication(target, fs::path(published).filename().string());
  disk->adopt_published_dir(target, std::move(lease));
  // The graph's state is the published generation's from here on: the next save seals what is
  // added since (and shares the rest) instead of writing everything again. The hold keeps the
  // generation, whose files the next save links, from being swept meanwhile.
  std::shared_ptr<GenerationHold> hold;
  try {
    HeldGeneration held = hold_current_generation(target);
    if (fs::path(held.resolved.data_dir).lexically_normal() == fs::path(published).lexically_normal())
      hold = std::move(held.hold);
  } catch (const EngineError&) {
    hold.reset();
  }
  disk->mark_published(published, std::move(hold));
  // The generations superseded before this one go unless a reader still holds them.
  for (std::string& failure : sweep_superseded_generations(target))
    defer_warning(std::move(failure));
  load_timing::report("save.after", stage_timer);
  return std::nullopt;
}

std::optional<std::string> convert_to_disk(DirGraph& g, const std::string& target) {
  const std::uint64_t n = g_conversion_counter.fetch_add(1);
  const std::string build = save_join(
      target, fmt::format(".converting-{}_{}_{}", ::getpid(), save_u128_text(save_now_nanos()), n));
  if (auto err = enable_disk_mode(g, build)) return err;
  if (auto err = save_disk(g, target)) return err;
  std::error_code ec;
  fs::remove_all(build, ec);
  if (!ec) {
    std::lock_guard lock(g.scratch_dirs->mu);
    auto& dirs = g.scratch_dirs->dirs;
    dirs.erase(std::remove(dirs.begin(), dirs.end(), fs::path(build)), dirs.end());
  }
  return std::nullopt;
}

Arc<DirGraph> create_disk_graph(const std::string& dir, bool publish_seed) {
  const auto fail = [&](const std::string& why) -> EngineError {
    return EngineError::invalid_argument(
        fmt::format("Failed to create disk graph at '{}': {}", dir, why));
  };
  const bool existing = holds_disk_graph(dir);
  if (!existing) {
    if (std::optional<std::string> entry = foreign_entry_of_graph_dir(dir))
      throw EngineError::invalid_argument(fmt::format("Failed to create disk graph at '{}': {}",
                                                      dir, foreign_graph_dir_text(dir, *entry)));
  }
  // One writer per directory: the lease first (it also creates the directory).
  std::shared_ptr<DiskWriterLease> lease;
  try {
    lease = DiskWriterRegistry::acquire(std::make_shared<DiskWriterRegistry>(), dir);
  } catch (const EngineError& e) {
    // A held lease or a directory that cannot be made stays a file error of its kind, its
    // text prefixed once.
    if (e.kind() != ErrorKind::FileIo) throw fail(e.display());
    throw EngineError::file_io(fmt::format("Failed to create disk graph at '{}': {}", dir,
                                           e.message()),
                               e.io_kind().value_or(IoKind::Other));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  if (existing) {
    // The graph the directory holds, opened as it is, writing under the lease just taken.
    Arc<DirGraph> loaded = disk::load_disk_dir(dir);
    save_disk_of(DirGraph::make_writable(loaded))->adopt_published_dir(dir, std::move(lease));
    return loaded;
  }
  // The new graph's own files go to a private directory inside it, removed with the graph:
  // nothing the directory already holds (generations, or the files of a flat disk graph) is
  // replaced; the directory changes only by publishing generations.
  // Named with this process's id, like a writer's working directory, so that the sweep of the
  // next writer removes it should this process be killed.
  // Under the lease's resolved directory, so that a later chdir does not lose it.
  std::string work = save_join(
      lease->path, fmt::format(".new-{}-{}", ::getpid(), disk_next_working_number()));
  if (::mkdir(work.c_str(), 0700) != 0) throw fail(std::strerror(errno));
  Arc<DirGraph> graph = make_arc<DirGraph>();
  DirGraph& own = DirGraph::make_writable(graph);
  {
    std::lock_guard lock(own.scratch_dirs->mu);
    own.scratch_dirs->dirs.emplace_back(work);
  }
  try {
    own.backend = GraphBackend(GraphBackend::Variant(DiskGraph::open_pending_edges(work)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  DiskGraph* own_disk = save_disk_of(own);
  if (!publish_seed) {
    own_disk->adopt_published_dir(dir, std::move(lease));
    return graph;
  }
  const auto step_failure = [&](std::string_view step, const std::string& why) {
    return EngineError::invalid_argument(fmt::format(
        "Failed to publish initial disk generation at '{}' during {}: {}", dir, step, why));
  };
  // The first generation is an empty seed graph's, written from a scratch directory, so the new
  // graph's own files are never touched by the publication.
  GenerationStage stage;
  try {
    stage = generation_dir_create(dir);
  } catch (const EngineError& e) {
    throw step_failure("begin", e.message());
  }
  std::optional<TempDir> scratch;
  try {
    scratch.emplace(".tmp");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw step_failure("scratch", e.what());
  }
  {
    DirGraph seed;
    try {
      seed.backend =
          GraphBackend(GraphBackend::Variant(DiskGraph::open_pending_edges(scratch->path())));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      throw step_failure("seed", e.what());
    }
    if (auto err = write_disk_generation(seed, stage.stage_dir)) throw step_failure("seed", *err);
  }
  std::string published;
  try {
    published = generation_publish(std::move(stage));
  } catch (const EngineError& e) {
    throw step_failure("publish", e.message());
  }
  own_disk->note_own_publication(dir, fs::path(published).filename().string());
  own_disk->adopt_published_dir(dir, std::move(lease));
  return graph;
}

}  // namespace tovlex
