#include "engine/io/file/disk/disk_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <exception>
#include <set>

#include <fmt/format.h>
#include <zstd.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/id_index_file.h"
#include "engine/graph/dir_graph/id_map.h"
#include "engine/graph/storage/type_index.h"
#include "engine/graph/dir_graph/reindex.h"
#include "engine/graph/schema/relationship_embedding_section.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/graph/storage/disk/disk_load_timing.h"
#include "engine/graph/storage/disk/generation_hold.h"
#include "engine/formats/codec/compact.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/disk/fast_load_indexes.h"
#include "engine/io/file/legacy_endpoint_refs.h"
#include "engine/io/file/disk/metadata_sidecars.h"
#include "engine/io/file/disk/type_index_file.h"
#include "engine/io/file/disk/unified_columns.h"
#include "engine/io/file/disk/mended_columns.h"
#include "engine/io/file/mended_texts.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/io/file/portable/column_sections.h"
#include "engine/io/file/portable/graph_assembly.h"
#include "engine/io/file/portable/index_sections.h"
#include "engine/io/file/portable/key_slots.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/save_metadata.h"
#include "engine/formats/records/file_metadata.h"
#include "engine/formats/sections/section_codecs.h"
#include "engine/util/deferred_warnings.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"
#include "engine/util/zstd_frame.h"


namespace tovlex::disk {

namespace {

namespace fs = std::filesystem;
using binary_codec::Bytes;
using binary_codec::ByteView;

constexpr char kLoadColumnPackMagic[8] = {'T', 'V', 'X', 'C', 'O', 'L', 'v', '2'};

std::string load_join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

bool load_entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void load_invalid(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

std::string load_error_text(const std::exception& e) {
  if (const auto* engine = dynamic_cast<const EngineError*>(&e)) return engine->message();
  return e.what();
}

[[noreturn]] void sidecar_corrupt(std::string_view file, const std::string& why) {
  load_invalid(fmt::format(
      "disk graph sidecar '{}' exists but is corrupt ({}); refusing to load the graph with this "
      "data silently missing. Restore '{}' from a backup, rebuild the graph, or delete the file "
      "to load without it.",
      file, why, file));
}

// The decompressed bytes of a sidecar file. A single frame that records its content size is
// decompressed straight into a buffer of that size; anything else, or any fault, goes through
// the streaming decoder, which gives the error.
std::vector<std::uint8_t> load_decompressed(const std::string& path) {
  const std::string stored = read_file(path);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stored.data()),
                                            stored.size());
  const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  // A declared size is trusted for the allocation only as far as the frame could plausibly
  // expand: a damaged header never forces a huge buffer.
  const std::uint64_t plausible = std::uint64_t{1024} * bytes.size() + (std::uint64_t{1} << 20);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared <= binary_codec::kSectionPayloadLimit && declared <= plausible &&
      ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()) == bytes.size()) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(declared));
    const std::size_t got =
        ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (!ZSTD_isError(got) && got == out.size()) return out;
  }
  return zstd_decompress_all(bytes, binary_codec::kSectionPayloadLimit);
}

// Refuses a generation holding a FIFO, socket or device where the load reads files (the
// generation itself, its segment directories and its column pack directories): reading one
// would wait for a writer forever or read something that is no file of the graph.
void refuse_special_files(const std::string& gen) {
  const auto check_dir = [](const fs::path& dir, const auto& descend) -> void {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;  // an unreadable directory is reported by the read that needs it
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;  // dangling: left to the reader
      if (S_ISDIR(st.st_mode)) {
        descend(it->path());
        continue;
      }
      if (!S_ISREG(st.st_mode))
        load_invalid(fmt::format("disk graph file '{}' is not a regular file; refusing to read it",
                                 it->path().string()));
    }
  };
  const auto leaf = [](const fs::path&) {};
  check_dir(fs::path(gen), [&](const fs::path& sub) {
    const std::string name = sub.filename().string();
    if (name.starts_with("seg_")) check_dir(sub, leaf);
    if (name == "columns") check_dir(sub, [&](const fs::path& type_dir) { check_dir(type_dir, leaf); });
  });
}

// Reads the first relationship record before the open's large reads start: the open reads it
// to learn whether one connection type holds every relationship, and on a cold start a read
// queued behind the node slots and the saved indexes waits for most of them. Advisory: any
// trouble is left to the open, which reads the record again through its mapping.
void warm_first_endpoint_record(const std::string& gen) {
  for (const char* name : {"seg_000/edge_endpoints.bin", "edge_endpoints.bin"}) {
    // Non-blocking: a FIFO planted in place of the file never holds the open up.
    const int fd = ::open(load_join(gen, name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    char record[16];
    (void)::pread(fd, record, sizeof record, 0);
    ::close(fd);
    return;
  }
}

// The type name of a column pack directory ("t" and the hex of the name's bytes).
std::optional<std::string> pack_type_name(std::string_view dir) {
  if (dir.size() % 2 != 1 || dir.front() != 't') return std::nullopt;
  std::string out;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 1; i < dir.size(); i += 2) {
    const int hi = nibble(dir[i]), lo = nibble(dir[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (column_pack_dir_name(out) != dir) return std::nullopt;
  return out;
}

// One "columns/<type>/columns.zst", decompressed and framed. A fault is kept, to be raised
// only if the load goes on to use the pack.
struct LoadColumnPack {
  std::string dir_name;
  std::string file;
  std::string type;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> content;
  std::vector<std::string> names;
  Arc<ColumnKeyMap> layout;
  ColumnKindMap kinds;
  std::exception_ptr failure;
};

// The column packs of a generation as read from its files, before the graph is known: this runs
// beside the snapshot load. Nothing is thrown; a fault is raised by load_column_packs, where a
// sequential load would have met it.
struct LoadColumnPackFiles {
  bool present = false;
  std::vector<LoadColumnPack> packs;
  std::exception_ptr failure;
};

[[noreturn]] void refuse_column_pack(const std::string& file, const std::string& why) {
  throw EngineError::file_format(file, fmt::format("invalid column pack: {}", why));
}

LoadColumnPackFiles read_column_pack_files(const std::string& gen) {
  LoadColumnPackFiles out;
  try {
    const std::string columns = load_join(gen, "columns");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(columns, ec))) return out;
    out.present = true;
    fs::directory_iterator it(columns, ec);
    if (ec) throw EngineError::io("list", columns, ec.value());
    std::vector<fs::path> dirs;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) throw EngineError::io("list", columns, ec.value());
      dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end());
    out.packs = parallel::collect(dirs.size(), [&](std::size_t i) {
      LoadColumnPack pack;
      try {
        pack.dir_name = dirs[i].filename().string();
        pack.file = (dirs[i] / "columns.zst").string();
        std::optional<std::string> type = pack_type_name(pack.dir_name);
        if (!type)
          refuse_column_pack(pack.file,
                             fmt::format("'{}' does not name a node type", pack.dir_name));
        pack.type = std::move(*type);
        try {
          pack.content = load_decompressed(pack.file);
        } catch (const std::exception& e) {
          refuse_column_pack(pack.file, load_error_text(e));
        }
        if (pack.content.size() < 12 ||
            !std::equal(kLoadColumnPackMagic, kLoadColumnPackMagic + 8,
                        reinterpret_cast<const char*>(pack.content.data())))
          refuse_column_pack(pack.file, "unknown header");
        for (int b = 0; b < 4; ++b)
          pack.rows |= static_cast<std::uint32_t>(pack.content[8 + b]) << (8 * b);
        try {
          pack.names = graph_file::scan_packed_column_names(
              ByteView(pack.content.data() + 12, pack.content.size() - 12));
        } catch (const std::exception& e) {
          refuse_column_pack(pack.file, load_error_text(e));
        }
      } catch (...) {
        pack.content = {};
        pack.failure = std::current_exception();
      }
      return pack;
    });
  } catch (...) {
    out.packs.clear();
    out.failure = std::current_exception();
  }
  return out;
}

// The column store of every "columns/<type>/columns.zst" of the generation, checked against the
// rows the node slots point at.
void load_column_packs(DirGraph& g, DiskGraph& disk, LoadColumnPackFiles files,
                       const std::set<std::string>& mapped_types) {
  if (!files.present) return;
  if (files.failure) std::rethrow_exception(files.failure);
  // Rows the live nodes of each type need.
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> rows_needed;
  if (disk.sections().slot_types_known) {
    for (const DiskSlotTypeCount& c : disk.sections().slot_types) rows_needed[c.type] = c.row_bound;
  } else {
    // Nodes of one type usually follow each other: the last type's entry is kept at hand.
    std::optional<InternedKey> last_type;
    std::uint64_t* need = nullptr;
    for (std::uint64_t i = 0; i < disk.node_slot_capacity(); ++i) {
      const NodeSlot slot = disk.node_slot(static_cast<std::uint32_t>(i));
      if (!slot.live()) continue;
      if (!last_type || !(*last_type == slot.node_type)) {
        need = &rows_needed[slot.node_type];  // refetched whenever an entry may be added
        last_type = slot.node_type;
      }
      *need = std::max<std::uint64_t>(*need, static_cast<std::uint64_t>(slot.row) + 1);
    }
  }
  std::vector<LoadColumnPack>& packs = files.packs;
  // A type the column file holds keeps its mapped store; its pack is not used.
  std::erase_if(packs, [&](const LoadColumnPack& pack) {
    const std::optional<std::string> type = pack_type_name(pack.dir_name);
    return type && mapped_types.contains(*type);
  });
  for (const LoadColumnPack& pack : packs)
    if (pack.failure) std::rethrow_exception(pack.failure);
  const auto refuse = [](const std::string& file, const std::string& why) -> void {
    refuse_column_pack(file, why);
  };
  for (LoadColumnPack& pack : packs) {
    const InternedKey type_key = InternedKey::from_name(pack.type);
    if (auto collision = g.interner.try_intern(type_key, pack.type))
      load_invalid(collision->message());
    if (auto need = rows_needed.find(type_key); need != rows_needed.end() && need->second > pack.rows)
      refuse(pack.file,
             fmt::format("{} rows; the nodes of '{}' use {}", pack.rows, pack.type, need->second));
    std::vector<InternedKey> keys;
    keys.reserve(pack.names.size());
    for (const std::string& n : pack.names) {
      const InternedKey key = InternedKey::from_name(n);
      if (auto collision = g.interner.try_intern(key, n)) load_invalid(collision->message());
      keys.push_back(key);
    }
    try {
      pack.layout = make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
    } catch (const std::exception& e) {
      refuse(pack.file, load_error_text(e));
    }
    if (auto meta = g.node_type_metadata->find(pack.type); meta != g.node_type_metadata->end())
      pack.kinds.insert(meta->second.begin(), meta->second.end());
  }
  const StringInterner& names = g.interner;
  // The texts a pack's decoding mends (an earlier release could save bytes that are not UTF-8)
  // are named once every pack has loaded.
  std::vector<MendedTextLog> mended(packs.size());
  std::vector<Arc<ColumnStore>> stores = parallel::collect(packs.size(), [&](std::size_t i) {
    const LoadColumnPack& pack = packs[i];
    try {
      MendedTextLog::Scope scope(&mended[i], pack.type);
      return make_arc<ColumnStore>(ColumnStore::read_packed_section(
          pack.layout, pack.kinds, names,
          ByteView(pack.content.data() + 12, pack.content.size() - 12), pack.rows, std::nullopt));
    } catch (const std::exception& e) {
      refuse(pack.file, load_error_text(e));
    }
    return Arc<ColumnStore>();
  });
  for (std::size_t i = 0; i < packs.size(); ++i) {
    const ColumnStore& store = *stores[i];
    warn_of_mended_texts(packs[i].type, mended[i].take(), [&](std::uint32_t row) {
      return store_id(store, row).value_or(Value::null());
    });
    g.backend.insert_column_store(InternedKey::from_name(packs[i].type), std::move(stores[i]));
  }
}

void load_secondary_labels(DirGraph& g, const std::string& gen) {
  const char* file = "secondary_labels.bin.zst";
  const std::string path = load_join(gen, file);
  if (!load_entry_exists(path)) return;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = load_decompressed(path);
  } catch (const std::exception& e) {
    sidecar_corrupt(file, load_error_text(e));
  }
  bool known = false;
  try {
    known = graph_file::decode_secondary_labels(ByteView(bytes.data(), bytes.size()), g);
  } catch (const std::exception& e) {
    sidecar_corrupt(file, load_error_text(e));
  }
  if (!known) sidecar_corrupt(file, "secondary_labels.bin.zst decompressed but its header is unrecognised");
}

// Every live node slot names a type the graph knows and a row its type's store holds.
void check_loaded_slots(const DirGraph& g, const DiskGraph& disk) {
  const ColumnStoreMap& stores = disk.column_stores();
  // The open's count of the slots per type answers without reading them again; any fault it
  // shows is looked for slot by slot below, to name the first node at fault.
  if (disk.sections().slot_types_known) {
    bool sound = true;
    for (const DiskSlotTypeCount& c : disk.sections().slot_types) {
      const auto store = stores.find(c.type);
      if (g.interner.find(c.type) == nullptr ||
          (store != stores.end() && c.row_bound > store->second->row_count))
        sound = false;
    }
    if (sound) return;
  }
  // Nodes of one type usually follow each other: the last type's answers are kept.
  std::optional<InternedKey> last_type;
  std::uint64_t last_rows = 0;
  for (std::uint64_t i = 0; i < disk.node_slot_capacity(); ++i) {
    const NodeSlot slot = disk.node_slot(static_cast<std::uint32_t>(i));
    if (!slot.live()) continue;
    if (last_type && *last_type == slot.node_type && slot.row < last_rows) continue;
    const std::string* type = g.interner.find(slot.node_type);
    if (type == nullptr)
      throw EngineError::file_format(
          disk.data_dir(), fmt::format("damaged disk graph node slots: node {} has the unknown "
                                       "node type {}",
                                       i, slot.node_type.value));
    const auto store = stores.find(slot.node_type);
    if (store != stores.end() && slot.row >= store->second->row_count)
      throw EngineError::file_format(
          disk.data_dir(), fmt::format("damaged disk graph node slots: node {} uses row {} of "
                                       "the {} rows of '{}'",
                                       i, slot.row, store->second->row_count, *type));
    last_type = slot.node_type;
    last_rows = store != stores.end() ? store->second->row_count
                                      : std::numeric_limits<std::uint64_t>::max();
  }
}

// Whether `nodes` (ascending, one list per type) are exactly the live nodes of each type: every
// listed node is live and of its list's type, and the lists hold as many nodes as the graph has.
// The reason when they are not.
// The position of the first of `count` nodes (the i-th given by `node_at(i)`) that is not a
// live node of `key`, checked in chunks on the pool.
template <class NodeAt>
std::optional<std::size_t> first_node_not_of_type(const DiskGraph& disk, InternedKey key,
                                                  std::size_t count, NodeAt&& node_at) {
  const std::uint64_t capacity = disk.node_slot_capacity();
  // At load nothing has changed since the open: the slots are the opened section's, and when
  // they are all live and of one type only the bound is left to check.
  const std::span<const NodeSlot> slots = disk.sections().node_slots.as_slice();
  TOVLEX_CHECK(slots.size() == capacity, "a loading disk graph holds only its opened slots");
  const std::optional<InternedKey>& sole = disk.sections().sole_node_type;
  if (sole && !(*sole == key)) return count == 0 ? std::nullopt : std::optional<std::size_t>(0);
  const bool all_of_key = sole.has_value();
  const std::vector<std::optional<std::size_t>> found = parallel::run_region(
      count, std::size_t{1} << 16, [&](const parallel::Chunk& c) -> std::optional<std::size_t> {
        for (std::size_t i = c.begin; i < c.end; ++i) {
          const std::uint32_t node = node_at(i);
          if (node >= capacity) return i;
          if (all_of_key) continue;
          const NodeSlot& slot = slots[node];
          if (!slot.live() || !(slot.node_type == key)) return i;
        }
        return std::nullopt;
      });
  for (const std::optional<std::size_t>& at : found)
    if (at) return at;
  return std::nullopt;
}

template <class ForEachType>
std::optional<std::string> saved_type_lists_disagree(const DiskGraph& disk, ForEachType&& each) {
  std::uint64_t listed = 0;
  std::optional<std::string> why;
  each([&](const std::string& type, const NodeList& nodes) {
    if (why) return;
    const InternedKey key = InternedKey::from_name(type);
    std::optional<std::uint32_t> stray;
    if (nodes.shape() == NodeList::Shape::Packed) {
      const std::uint8_t* bytes = nodes.packed_bytes().data();
      const auto node_at = [bytes](std::size_t i) { return NodeList::read_le32(bytes + 4 * i); };
      if (auto at = first_node_not_of_type(disk, key, nodes.size(), node_at)) stray = node_at(*at);
    } else {
      std::vector<std::uint32_t> copied;
      std::span<const std::uint32_t> all = nodes.plain_nodes();
      if (nodes.shape() != NodeList::Shape::Plain) {
        copied = nodes.to_vec();
        all = copied;
      }
      const auto node_at = [all](std::size_t i) { return all[i]; };
      if (auto at = first_node_not_of_type(disk, key, all.size(), node_at)) stray = node_at(*at);
    }
    if (stray) why = fmt::format("node {} is not a live node of '{}'", *stray, type);
    listed += nodes.size();
  });
  if (!why && listed != disk.node_count())
    why = fmt::format("{} nodes listed, the graph has {}", listed, disk.node_count());
  return why;
}

// Whether the saved lists are plainly the live nodes of their types without reading a slot:
// every slot is live and of one type, that type lists as many nodes as there are slots, the last
// of them below their number (the reader has checked that each list strictly ascends, so the
// list is every slot), and no other type lists a node.
bool saved_lists_are_the_sole_type(const DiskGraph& disk, const TypeIndexFile& saved) {
  const std::optional<InternedKey>& sole = disk.sections().sole_node_type;
  if (!sole) return false;
  const std::uint64_t capacity = disk.node_slot_capacity();
  bool listed = false;
  for (const auto& [type, entry] : saved.entries) {
    if (!(InternedKey::from_name(type) == *sole)) {
      if (entry.count != 0) return false;
      continue;
    }
    const std::optional<std::span<const std::uint8_t>> nodes = saved.find_nodes(type);
    if (!nodes || entry.count != capacity || entry.count != disk.node_count() ||
        nodes->size() != 4ull * entry.count)
      return false;
    if (entry.count > 0 && NodeList::read_le32(nodes->data() + nodes->size() - 4) >= capacity)
      return false;
    listed = true;
  }
  return listed || capacity == 0;
}

// Key slots from the declared metadata; a graph without any derives them from its nodes, which
// rebuilds the type index on the way, so the installed one is put back afterwards.
void register_key_slots_keeping_index(DirGraph& g) {
  if (graph_file::register_declared_key_slots(g)) return;
  TypeIndex installed = g.type_indices;
  graph_file::rebuild_type_key_slots(g);
  g.type_indices = std::move(installed);
}

// The type index, from the first usable of: type_indices.bin (read in place as the index's
// read-only base; damage refuses the load), type_indices.bin.zst (any trouble is passed over),
// a scan of the node slots. Saved lists must be exactly the live nodes of each type, so a damaged
// file never answers with nodes of another type.
void install_type_index(DirGraph& g, const DiskGraph& disk, const std::string& gen,
                        Arc<TypeIndexFile> opened) {
  if (Arc<TypeIndexFile> saved = opened ? std::move(opened) : open_type_indices_file(gen, g.interner)) {
    for (const auto& [type, entry] : saved->entries)
      if (!saved->find_nodes(type))
        load_invalid(fmt::format("invalid type_indices.bin: the nodes of '{}' exceed the file", type));
    if (saved_lists_are_the_sole_type(disk, *saved)) {
      g.type_indices.owned.clear();
      g.type_indices.shadow.clear();
      g.type_indices.base = std::move(saved);
      register_key_slots_keeping_index(g);
      return;
    }
    if (auto why = saved_type_lists_disagree(disk, [&](auto&& visit) {
          for (const auto& [type, entry] : saved->entries)
            visit(type, NodeList::packed(*saved->find_nodes(type)));
        }))
      load_invalid(fmt::format("invalid type_indices.bin: {}", *why));
    g.type_indices.owned.clear();
    g.type_indices.shadow.clear();
    g.type_indices.base = std::move(saved);
    register_key_slots_keeping_index(g);
    return;
  }
  const std::string zst = load_join(gen, "type_indices.bin.zst");
  if (load_entry_exists(zst)) {
    std::optional<TypeNodeIndex> lists;
    try {
      const std::vector<std::uint8_t> bytes = load_decompressed(zst);
      lists = fast_load::read_type_indices(bytes, g.interner);
    } catch (const std::exception&) {
      lists.reset();
    }
    if (lists && !saved_type_lists_disagree(disk, [&](auto&& visit) {
          for (const auto& [type, nodes] : *lists) visit(type, NodeList::plain(nodes));
        })) {
      replace_type_index(g.type_indices, std::move(*lists));
      register_key_slots_keeping_index(g);
      return;
    }
  }
  graph_file::rebuild_type_key_slots(g);
}

// The id map of one type from its saved (id, node) pairs, which `each` visits (ids distinct, any
// order). None when the pairs do not cover every node of the type (a type with null or repeated
// ids is left to be built from its nodes on first use); the reason in `why` when a saved node is
// not a distinct live node of the type.
template <class Each>
std::optional<IdMap> saved_id_map(const DirGraph& g, const DiskGraph& disk, const std::string& type,
                                  std::uint64_t count, std::vector<bool>& taken, Each&& each,
                                  std::optional<std::string>& why) {
  const std::uint64_t capacity = disk.node_slot_capacity();
  const InternedKey key = InternedKey::from_name(type);
  std::optional<ValueTag> tag;
  bool one_integer_kind = true;
  std::vector<std::int64_t> numbers;
  std::vector<std::uint32_t> owners;
  std::vector<std::pair<Value, std::uint32_t>> general;
  numbers.reserve(count);
  owners.reserve(count);
  each([&](const Value& id, std::uint32_t node) {
    if (why) return;
    if (node >= capacity || taken[node] || !disk.node_slot(node).live() ||
        !(disk.node_slot(node).node_type == key)) {
      why = fmt::format("node {} is not a distinct live node of '{}'", node, type);
      return;
    }
    taken[node] = true;
    if (one_integer_kind && (id.is_int64() || id.is_unique_id()) && (!tag || *tag == id.tag())) {
      tag = id.tag();
      numbers.push_back(id.is_int64() ? id.as_int64() : std::int64_t{id.as_unique_id()});
      owners.push_back(node);
      return;
    }
    if (one_integer_kind) {
      one_integer_kind = false;
      for (std::size_t i = 0; i < numbers.size(); ++i)
        general.emplace_back(*tag == ValueTag::Int64
                                 ? Value::int64(numbers[i])
                                 : Value::unique_id(static_cast<std::uint32_t>(numbers[i])),
                             owners[i]);
      numbers = {};
      owners = {};
    }
    general.emplace_back(id, node);
  });
  if (why) return std::nullopt;
  const std::optional<NodeList> nodes = g.nodes_of_type(type);
  const std::uint64_t held = one_integer_kind ? owners.size() : general.size();
  if (!nodes || nodes->size() != held) return std::nullopt;
  IdMap map;
  if (one_integer_kind && tag) {
    map = IdMap::from_integer_ids(*tag, numbers, owners);
  } else {
    // Node order, as a build from the nodes adds them.
    std::sort(general.begin(), general.end(),
              [](const auto& x, const auto& y) { return x.second < y.second; });
    map.reserve(general.size());
    for (auto& [id, node] : general) map.add(std::move(id), node);
  }
  map.node_count = nodes->size();
  return map;
}

std::uint32_t load_le32(const std::uint8_t* p) { return NodeList::read_le32(p); }

// saved_id_map over the `count` (unique id, node) pairs of an Integer entry, laid out as the ids
// then the nodes, little-endian u32 each: the nodes' slots are checked on the pool, the pairs
// are read in place into the map, without a value or a copy per id.
std::optional<IdMap> saved_unique_id_map(const DirGraph& g, const DiskGraph& disk,
                                         const std::string& type, std::uint32_t count,
                                         const std::uint8_t* ids, const std::uint8_t* nodes,
                                         std::vector<bool>& taken,
                                         std::optional<std::string>& why,
                                         std::optional<IdMap> built) {
  const InternedKey key = InternedKey::from_name(type);
  const auto node_at = [nodes](std::size_t j) { return load_le32(nodes + 4 * j); };
  const std::optional<std::size_t> stray = first_node_not_of_type(disk, key, count, node_at);
  const std::size_t checked = stray ? *stray : count;
  for (std::size_t j = 0; j < checked; ++j) {
    const std::uint32_t node = node_at(j);
    if (taken[node]) {
      why = fmt::format("node {} is not a distinct live node of '{}'", node, type);
      return std::nullopt;
    }
    taken[node] = true;
  }
  if (stray) {
    why = fmt::format("node {} is not a distinct live node of '{}'", node_at(*stray), type);
    return std::nullopt;
  }
  const std::optional<NodeList> listed = g.nodes_of_type(type);
  if (!listed || listed->size() != count) return std::nullopt;
  IdMap map = built ? std::move(*built) : IdMap::from_unique_id_words(ids, nodes, count);
  map.node_count = listed->size();
  return map;
}

// The id maps from id_indices.bin (damage refuses the load; Integer entries are read straight
// from the file, General ones from the map decoded when the file was opened) or else
// id_indices.bin.zst (any trouble is passed over); without either, maps are built on first use.
void install_id_indexes(DirGraph& g, const DiskGraph& disk, const std::string& gen,
                        Arc<MappedIdIndex> opened,
                        absl::flat_hash_map<std::string, IdMap> built) {
  std::vector<bool> taken(static_cast<std::size_t>(disk.node_slot_capacity()), false);
  std::vector<std::pair<std::string, IdMap>> maps;
  std::optional<std::string> why;
  if (const Arc<MappedIdIndex> saved =
          opened ? std::move(opened) : load_id_indices_file(fs::path(gen), g.interner)) {
    const std::span<const std::uint8_t> bytes = saved->bytes();
    for (const std::string& type : g.type_index_names()) {
      const MappedIdIndex::Record* rec = saved->record(type);
      if (rec == nullptr) continue;
      std::optional<IdMap> map;
      if (rec->variant == MappedIdIndex::Variant::Integer) {
        if (rec->length != 8ull * rec->count || rec->offset > bytes.size() ||
            rec->length > bytes.size() - rec->offset)
          load_invalid(fmt::format("invalid id_indices.bin: the entry of '{}' does not fit", type));
        const std::uint8_t* ids = bytes.data() + rec->offset;
        const std::uint8_t* nodes = ids + 4ull * rec->count;
        if (rec->count > 0) {
          std::optional<IdMap> ready;
          if (auto it = built.find(type); it != built.end()) ready = std::move(it->second);
          map = saved_unique_id_map(g, disk, type, rec->count, ids, nodes, taken, why,
                                    std::move(ready));
        } else {
          map = saved_id_map(g, disk, type, rec->count, taken, [](auto&&) {}, why);
        }
      } else {
        const Arc<GeneralIdMap> entry = saved->type_entry(type, *rec);
        if (!entry)
          load_invalid(fmt::format("invalid id_indices.bin: the entry of '{}' does not decode", type));
        map = saved_id_map(g, disk, type, entry->size(), taken, [&](auto&& visit) {
          for (const auto& [id, node] : *entry) visit(id, node);
        }, why);
      }
      if (why) load_invalid(fmt::format("invalid id_indices.bin: {}", *why));
      if (map) maps.emplace_back(type, std::move(*map));
    }
  } else {
    const std::string zst = load_join(gen, "id_indices.bin.zst");
    if (!load_entry_exists(zst)) return;
    std::optional<std::map<std::string, GeneralIdMap>> parsed;
    try {
      const std::vector<std::uint8_t> raw = load_decompressed(zst);
      parsed = fast_load::read_id_indices(raw, g.interner);
    } catch (const std::exception&) {
      parsed.reset();
    }
    if (!parsed) return;
    for (const auto& [type, ids] : *parsed) {
      std::optional<IdMap> map = saved_id_map(g, disk, type, ids.size(), taken, [&](auto&& visit) {
        for (const auto& [id, node] : ids) visit(id, node);
      }, why);
      if (why) return;  // a damaged fast-load copy installs nothing
      if (map) maps.emplace_back(type, std::move(*map));
    }
  }
  for (auto& [type, map] : maps) g.id_indices.insert(type, std::move(map));
}

// The saved type and id index files, opened beside the snapshot. Only a file opened without
// trouble is kept: any fault leaves it to be opened again where a sequential load opens it (the
// names the column stores add by then may be the ones it needs), and refused there.
struct LoadSavedIndexFiles {
  Arc<TypeIndexFile> types;
  Arc<MappedIdIndex> ids;
  // The id maps of the file's Integer entries, built from the file as it stands: installed only
  // once the load has checked their nodes.
  absl::flat_hash_map<std::string, IdMap> built;
};

LoadSavedIndexFiles open_saved_index_files(const std::string& gen, const StringInterner& names) {
  LoadSavedIndexFiles out;
  parallel::join(
      [&] {
        try {
          out.types = open_type_indices_file(gen, names);
        } catch (...) {
          out.types = {};
        }
      },
      [&] {
        try {
          out.ids = load_id_indices_file(fs::path(gen), names);
        } catch (...) {
          out.ids = {};
          return;
        }
        if (!out.ids) return;
        const std::span<const std::uint8_t> bytes = out.ids->bytes();
        out.ids->for_each_record([&](const std::string& type, const MappedIdIndex::Record& rec) {
          if (rec.variant != MappedIdIndex::Variant::Integer || rec.count == 0 ||
              rec.length != 8ull * rec.count || rec.offset > bytes.size() ||
              rec.length > bytes.size() - rec.offset)
            return;
          const std::uint8_t* ids = bytes.data() + rec.offset;
          out.built.emplace(type, IdMap::from_unique_id_words(ids, ids + 4ull * rec.count,
                                                              rec.count));
        });
      });
  return out;
}

// The payload of a framed sidecar, or the corrupt-sidecar refusal; none when the file is absent.
template <class Decode>
auto load_framed_sidecar(const std::string& gen, std::string_view file, Decode&& decode)
    -> std::optional<decltype(decode(ByteView()))> {
  const std::string path = load_join(gen, file);
  if (!load_entry_exists(path)) return std::nullopt;
  try {
    const std::vector<std::uint8_t> bytes = load_decompressed(path);
    return decode(disk_sidecar::framed_payload(bytes));
  } catch (const binary_codec::CompactError& e) {
    sidecar_corrupt(file, e.what());
  } catch (const binary_codec::BinaryCodecError& e) {
    sidecar_corrupt(file, e.text());
  } catch (const std::exception& e) {
    sidecar_corrupt(file, load_error_text(e));
  }
}

// Embeddings, relationship embeddings (required when the record says the graph has them),
// time series and secondary labels.
void load_snapshot_sidecars(DirGraph& g, const std::string& gen, bool relationship_embeddings) {
  if (auto stores = load_framed_sidecar(gen, "embeddings.bin.zst", [](ByteView b) {
        return graph_file::build_node_embedding_stores(binary_codec::decode_embeddings(b));
      }))
    g.node_embeddings = std::move(*stores);
  if (relationship_embeddings) {
    const char* file = "edge_embeddings.bin.zst";
    struct stat st {};
    if (::stat(load_join(gen, file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      sidecar_corrupt(file, "required relationship-embedding sidecar is missing");
    auto records = load_framed_sidecar(
        gen, file, [](ByteView b) { return binary_codec::decode_edge_embeddings(b); });
    auto stores = decode_relationship_embedding_section(g, std::move(*records));
    if (auto* message = std::get_if<std::string>(&stores)) sidecar_corrupt(file, *message);
    g.edge_embeddings = std::move(std::get<EmbeddingStoreMap>(stores));
  }
  // The HNSW indexes, after the stores they belong to: every saved index is attached, or the
  // file is refused (an index silently left out would turn searches exact without a word).
  const std::pair<const char*, bool> vector_indexes[] = {{kDiskNodeVectorIndexFile, false},
                                                         {kDiskEdgeVectorIndexFile, true}};
  for (const auto& [file, relationships] : vector_indexes) {
    auto records = load_framed_sidecar(
        gen, file, [](ByteView b) { return binary_codec::decode_vector_index_section(b); });
    if (!records) continue;
    // The file is written only for at least one index; the decoder gives none for any fault.
    if (records->empty()) sidecar_corrupt(file, "the vector-index section does not decode");
    if (auto why = graph_file::install_vector_index_records(*records, g, relationships))
      sidecar_corrupt(file, *why);
  }
  if (auto series = load_framed_sidecar(gen, "timeseries.bin.zst", [](ByteView b) {
        return binary_codec::decode_timeseries(b);
      }))
    g.node_timeseries = std::move(*series);
  load_secondary_labels(g, gen);
}

}  // namespace

Arc<DirGraph> load_disk_dir(const std::string& path) {
  const auto total = load_timing::start();
  // The generation is held from before its first file is read until the graph lets it go.
  HeldGeneration held = hold_current_generation(path);
  const ResolvedGraphDir& resolved = held.resolved;
  const std::string& gen = resolved.data_dir;
  {
    struct stat st {};
    if (::stat(load_join(gen, kDiskGraphMetaFile).c_str(), &st) != 0)
      load_invalid("Directory does not contain a valid disk graph (missing disk_graph_meta.json)");
  }
  refuse_special_files(gen);
  DirGraph g;
  graph_file::DeclaredIndexKeys declared;

  // ---- metadata.json ----
  auto began = load_timing::start();
  const std::string metadata_path = load_join(gen, kDiskMetadataFile);
  if (load_entry_exists(metadata_path)) {
    const std::string text = read_file(metadata_path);
    FileMetadata metadata;
    try {
      metadata = FileMetadata::read_from_json(text);
    } catch (const std::exception& e) {
      load_invalid(load_error_text(e));
    }
    if (metadata.storage_mode) {
      const StorageMode mode = graph_file::parse_storage_mode(*metadata.storage_mode);
      if (mode != StorageMode::Disk)
        load_invalid(fmt::format(
            "disk graph metadata records storage mode '{}', but this is a disk-graph directory, "
            "whose only valid mode is 'disk'. Refusing to load a graph whose metadata "
            "contradicts its own layout — restore metadata.json from a backup or rebuild the "
            "graph.",
            mode == StorageMode::Mapped ? "mapped" : "memory"));
    }
    if (auto types = read_node_type_metadata_sidecar(gen))
      metadata.node_type_metadata = std::move(*types);
    if (auto types = read_connection_type_metadata_sidecar(gen))
      metadata.connection_type_metadata = std::move(*types);
    declared = graph_file::DeclaredIndexKeys{
        metadata.property_index_keys, metadata.composite_index_keys, metadata.range_index_keys,
        metadata.unique_constraint_keys, false};
    graph_file::apply_file_metadata(std::move(metadata), g, false);
  }
  load_timing::report("metadata_json", began);

  // ---- interner ----
  began = load_timing::start();
  read_interner_sidecar(gen, g.interner);
  load_timing::report("interner_load", began);

  // ---- the snapshot ----
  began = load_timing::start();
  warm_first_endpoint_record(gen);
  // The column packs and the saved index files are read (and the packs decompressed) while
  // the snapshot is opened and checked.
  std::unique_ptr<DiskGraph> disk;
  std::string cache;
  LoadColumnPackFiles pack_files;
  LoadSavedIndexFiles index_files;
  parallel::join(
      [&] {
        auto loaded = DiskGraph::load_snapshot(gen);
        disk = std::move(loaded.first);
        cache = std::move(loaded.second);
        // A damaged relationship file is refused now, not met by a later walk (or, where the
        // damaged entry still names a node, never noticed at all).
        const auto began_check = load_timing::start();
        const StringInterner& names = g.interner;
        try {
          disk->check_saved_relationships(
              [&names](InternedKey type) { return names.contains(type); });
        } catch (...) {
          std::error_code ec;
          fs::remove_all(cache, ec);
          throw;
        }
        load_timing::report("relationship_check", began_check);
      },
      [&] {
        parallel::join([&] { pack_files = read_column_pack_files(gen); },
                       [&] { index_files = open_saved_index_files(gen, g.interner); });
      });
  // Writers work under the directory the caller named, never inside the generation.
  disk->adopt_published_dir(resolved.root, nullptr);
  disk->hold_generation(std::move(held.hold));
  load_timing::report("disk_graph_load", began);
  if (std::getenv("TOVLEX_PREFETCH") != nullptr) {
    began = load_timing::start();
    disk->prefetch_hot_regions();
    load_timing::report("prefetch_hot_regions", began);
  }
  DiskGraph& disk_ref = *disk;
  g.backend = GraphBackend(GraphBackend::Variant(std::move(disk)));
  {
    std::lock_guard lock(g.scratch_dirs->mu);
    g.scratch_dirs->dirs.emplace_back(cache);
  }

  // ---- column stores, key slots and the node-type index ----
  began = load_timing::start();
  const std::set<std::string> mapped_types = unified_columns::load(g, gen);
  load_column_packs(g, disk_ref, std::move(pack_files), mapped_types);
  check_loaded_slots(g, disk_ref);
  load_timing::report("column_stores_load", began);

  began = load_timing::start();
  install_type_index(g, disk_ref, gen, std::move(index_files.types));
  load_timing::report("type_indices_load", began);

  // ---- id indexes: the saved maps are taken over; a type without one is built on first use ----
  began = load_timing::start();
  install_id_indexes(g, disk_ref, gen, std::move(index_files.ids), std::move(index_files.built));
  load_timing::report("id_indices_load", began);
  disk::warn_of_mended_relationship_texts(g, disk_ref);

  // ---- type connectivity, only when asked for eagerly; any trouble leaves it to be computed ----
  began = load_timing::start();
  if (std::getenv("TOVLEX_EAGER_TYPE_CONNECTIVITY") != nullptr && !g.has_type_connectivity()) {
    std::optional<std::vector<ConnectivityTriple>> triples;
    try {
      triples = read_type_connectivity_sidecar(gen, g.interner);
    } catch (...) {
      triples.reset();
    }
    // A list whose counts are all 0 while the graph has relationships is stale.
    const bool stale = triples && disk_ref.edge_count() > 0 &&
                       std::all_of(triples->begin(), triples->end(),
                                   [](const ConnectivityTriple& t) { return t.count == 0; });
    if (triples && !triples->empty() && !stale) {
      std::vector<TypeConnectivity> rows;
      rows.reserve(triples->size());
      for (ConnectivityTriple& t : *triples)
        rows.push_back({std::move(t.src), std::move(t.conn), std::move(t.tgt), t.count});
      g.set_type_connectivity(std::move(rows));
    }
  }
  load_timing::report("type_connectivity_load", began);

  load_snapshot_sidecars(
      g, gen, DiskGraphMeta::deserialize(read_file(load_join(gen, kDiskGraphMetaFile)))
                      .edge_properties_format == 3);

  // Unique constraints hold from the first write on; the other declared indexes are built when
  // first needed.
  graph_file::rebuild_unique_constraint_indexes(g);
  graph_file::normalize_declared_index_keys(declared);
  g.declared_indexes.property_index_keys = std::move(declared.property_index_keys);
  g.declared_indexes.composite_index_keys = std::move(declared.composite_index_keys);
  g.declared_indexes.range_index_keys = std::move(declared.range_index_keys);
  g.declared_indexes.index_build_pending = !g.declared_indexes.property_index_keys.empty() ||
                                           !g.declared_indexes.composite_index_keys.empty() ||
                                           !g.declared_indexes.range_index_keys.empty();
  graph_file::load_disk_dir_normalize(g);
  // Working directories that killed writers left behind go once the graph has loaded.
  remove_stale_working_dirs(resolved.root);
  // Generations that every reader has let go of are removed by any open as well as by saves.
  if (resolved.generational)
    for (std::string& failure : sweep_superseded_generations(resolved.root))
      defer_warning(std::move(failure));
  load_timing::report("load_disk_dir_total", total);
  // What the steps after the metadata did is the generation's own state, not a write.
  g.history.keep(g.lineage_id, g.change_counter);
  return make_arc<DirGraph>(std::move(g));
}

}  // namespace tovlex::disk
