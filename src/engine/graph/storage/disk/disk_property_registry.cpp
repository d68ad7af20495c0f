/*
 * Turns a graph's live nodes into (text, node) lists, writes them as bundles and answers later
 * lookups from an in-memory cache backed by the bundle directories. A build runs write_dir,
 * collect and the bundle writer in that order, then stores the index, its change record and
 * finally clears the pair's marks. A lookup passes the exclusion marks, the cache and the
 * directory search, and for typed indexes a currency check comes last. Cache, marks and records
 * sit behind separate locks that are taken one after another rather than nested, and they are
 * released before graph scans and bundle reads or writes.
 */
#include "engine/graph/storage/disk/disk_property_registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <tuple>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/durable_file.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

using RegistryTypedKey = DiskPropertyIndexes::TypedKey;

// Both halves are copied into owned strings, because the maps and sets keep the key after the
// caller's views are gone.
RegistryTypedKey registry_key(std::string_view type, std::string_view property) {
  return {std::string(type), std::string(property)};
}

// Clamps instead of casting straight away: 4,294,967,296 slots would wrap to 0 in 32 bits, while
// here they give 4,294,967,295. The builds and state_current share this function, so a recorded
// bound and the present count are compared on the same scale.
std::uint32_t registry_node_count(const DiskGraph& g) {
  const std::uint64_t n = g.node_slot_capacity();
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The first directory that holds the bundle decides: an index, or its error.
template <class Open>
DiskPropertyIndexes::IndexPtr registry_open_first(const std::vector<std::string>& dirs,
                                                  Open&& open) {
  // A null result moves on to the next directory, but an exception from open leaves the loop at
  // once, so later directories are not tried after an error. The order of dirs is therefore a
  // priority order.
  for (const std::string& dir : dirs) {
    if (DiskPropertyIndexes::IndexPtr index = open(dir)) return index;
  }
  return nullptr;
}

// A non-empty String value's text.
std::optional<std::string> registry_nonempty_text(const std::optional<Value>& v) {
  // An absent value, a value of another kind and an empty string all give nullopt, so the caller
  // has a single test for "nothing to index".
  if (!v || !v->is_string() || v->as_str().empty()) return std::nullopt;
  return std::string(v->as_str());
}

}  // namespace

// The family is created on the first call, so a registry constructed during static initialisation
// finds it ready when its members join their locks to it.
fork_safety::LockFamily& disk_index_lock_family() {
  // Never destroyed: graphs may still be dropped by static destructors at exit.
  static auto* family = new fork_safety::LockFamily(fork_safety::Rank::StorageIndexes);
  return *family;
}

// The mutexes and fork memberships are not assigned, since they belong to this object's own locks.
// Copying a cache table copies shared pointers, so both objects then refer to the same opened
// indexes.
DiskPropertyIndexes& DiskPropertyIndexes::operator=(const DiskPropertyIndexes& o) {
  if (this == &o) return *this;
  // Each table is copied out under the other object's lock and put in place under this one's,
  // so no thread ever holds the locks of two objects at once.
  auto copy = [](std::shared_mutex& from_mu, auto read, std::shared_mutex& to_mu, auto write) {
    // The lambda is called on the spot so that its shared lock ends as soon as the copy is made,
    // before the exclusive lock below is requested. Holding both could deadlock two threads that
    // assign a pair of registries to each other.
    auto taken = [&] {
      std::shared_lock theirs(from_mu);
      return read();
    }();
    std::unique_lock mine(to_mu);
    write(std::move(taken));
  };
  copy(o.typed_mu_, [&] { return o.typed_; }, typed_mu_, [&](auto v) { typed_ = std::move(v); });
  copy(o.global_mu_, [&] { return o.global_; }, global_mu_,
       [&](auto v) { global_ = std::move(v); });
  copy(
      o.sets_mu_,
      [&] {
        // The three sets share one lock and travel as one tuple, so the copy cannot combine marks
        // from different moments.
        return std::make_tuple(o.dropped_typed_, o.excluded_typed_, o.excluded_global_);
      },
      sets_mu_,
      [&](auto v) {
        dropped_typed_ = std::move(std::get<0>(v));
        excluded_typed_ = std::move(std::get<1>(v));
        excluded_global_ = std::move(std::get<2>(v));
      });
  copy(
      o.records_mu_, [&] { return std::make_pair(o.typed_records_, o.global_records_); },
      records_mu_,
      [&](auto v) {
        typed_records_ = std::move(v.first);
        global_records_ = std::move(v.second);
      });
  indexes_written_ = o.indexes_written_;
  return *this;
}

// ---- directories ----------------------------------------------------------------------------

std::vector<std::string> DiskPropertyIndexes::search_dirs(const DiskGraph& g) {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& d) {
    if (d.empty()) return;
    // Directories are compared as plain strings. When data_dir and graph_dir return the same text
    // the list holds it once, and a miss does not open the same files twice.
    for (const std::string& have : dirs)
      if (have == d) return;
    dirs.push_back(d);
  };
  if (g.working_dir()) add(g.working_dir()->seg);
  add(g.data_dir());
  add(g.graph_dir());
  return dirs;
}

std::string DiskPropertyIndexes::write_dir(DiskGraph& g) {
  // Runs first because it may give the graph a working directory, which the next line then
  // prefers. The graph directory is the fallback, and having neither is an error rather than an
  // empty path.
  g.ensure_working_dir();
  if (g.working_dir()) return g.working_dir()->seg;
  if (!g.graph_dir().empty()) return g.graph_dir();
  throw EngineError::file_io("this disk graph has no directory to keep property indexes in",
                             IoKind::InvalidInput);
}

// ---- bundles in a directory -----------------------------------------------------------------

DiskPropertyIndexes::IndexPtr DiskPropertyIndexes::open_typed_bundle(const std::string& dir,
                                                                     std::string_view type,
                                                                     std::string_view property) {
  // The identity serves twice: it yields the bundle's name and is handed to open_validate to be
  // checked against the content. The older name is opened with no identity, so nothing there is
  // compared with the requested pair. It is tried only when the first open returns null; an
  // exception from that open goes to the caller.
  const IndexIdentity identity = IndexIdentity::typed(std::string(type), std::string(property));
  if (IndexPtr v2 = DiskPropertyIndex::open_validate(
          DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::v2_name(identity)), &identity))
    return v2;
  return DiskPropertyIndex::open_validate(
      DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::legacy_name(identity)), nullptr);
}

DiskPropertyIndexes::IndexPtr DiskPropertyIndexes::open_global_bundle(const std::string& dir,
                                                                      std::string_view property) {
  const IndexIdentity identity = IndexIdentity::global(std::string(property));
  if (IndexPtr v2 = DiskPropertyIndex::open_validate(
          DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::v2_name(identity)), &identity))
    return v2;
  return DiskPropertyIndex::open_validate(
      DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::legacy_name(identity)), nullptr);
}

std::array<std::string, 8> DiskPropertyIndexes::typed_bundle_files(const std::string& dir,
                                                                   std::string_view type,
                                                                   std::string_view property) {
  const IndexIdentity identity = IndexIdentity::typed(std::string(type), std::string(property));
  const auto v2 = DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::v2_name(identity));
  const auto old = DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::legacy_name(identity));
  // The first four paths are the same ones build_typed writes to, so a drop in that directory
  // covers a fresh build as well as a bundle under the older name.
  return {v2[0], v2[1], v2[2], v2[3], old[0], old[1], old[2], old[3]};
}

// Gives all or nothing: a read error, a meta file that does not parse or one of another kind
// empties the whole result, even when earlier entries were good. A directory that cannot be opened
// also gives an empty set.
std::set<std::string> DiskPropertyIndexes::scan_global_bundles(const std::string& dir) {
  std::set<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  // Closes the directory on each way out, including the early returns and an exception from
  // parse_meta.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  constexpr std::string_view kSuffix = "_meta.bin";
  try {
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what lets the test below tell the two apart.
      errno = 0;
      const dirent* entry = ::readdir(d);
      if (entry == nullptr) {
        if (errno != 0) return {};
        break;
      }
      const std::string_view name = entry->d_name;
      if (!name.starts_with(DiskPropertyIndex::kGlobalPrefix) || !name.ends_with(kSuffix)) continue;
      const std::string path = (std::filesystem::path(dir) / name).string();
      bool regular = entry->d_type == DT_REG;
      // Some file systems do not report an entry's type. lstat does not follow symbolic links, so
      // a link is skipped here just as it is when the type is reported as a link.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      if (!regular) continue;
      const PropertyIndexMeta meta = DiskPropertyIndex::parse_meta(path);
      if (meta.kind != 1) return {};
      // The property name is taken from the parsed meta data, not from the file name, which only
      // selects candidates.
      found.insert(meta.property);
    }
  } catch (const EngineError&) {
    return {};
  }
  return found;
}

// ---- currency -------------------------------------------------------------------------------

bool DiskPropertyIndexes::state_current(const DiskGraph& g,
                                        const std::optional<DiskIndexChangeRecord>& rec) {
  // Without a record of its own the index came from disk: it is current while the graph has
  // changed no node since it was made.
  if (!rec) return g.node_change_stamp() == 0;
  // Both conditions must hold. An index built at stamp 7 over 100 slots has the record {100, 7}:
  // it is current at stamp 7 with up to 100 slots, and stale at stamp 8 even if the slot count is
  // the same.
  return rec->stamp == g.node_change_stamp() && registry_node_count(g) <= rec->row_bound;
}

// Judges only the record, not whether an index exists: a pair nobody has built counts as current
// while the graph's stamp is 0. Callers therefore establish first that there is an index. The
// record is copied out so that the lock is released before the graph is read.
bool DiskPropertyIndexes::typed_state_check(const DiskGraph& g, std::string_view type,
                                            std::string_view property) {
  const DiskPropertyIndexes& r = g.property_indexes();
  std::optional<DiskIndexChangeRecord> rec;
  {
    std::shared_lock lock(r.records_mu_);
    auto it = r.typed_records_.find(registry_key(type, property));
    if (it != r.typed_records_.end()) rec = it->second;
  }
  return state_current(g, rec);
}

bool DiskPropertyIndexes::global_state_check(const DiskGraph& g, std::string_view property) {
  const DiskPropertyIndexes& r = g.property_indexes();
  std::optional<DiskIndexChangeRecord> rec;
  {
    std::shared_lock lock(r.records_mu_);
    auto it = r.global_records_.find(std::string(property));
    if (it != r.global_records_.end()) rec = it->second;
  }
  return state_current(g, rec);
}

// ---- lookups --------------------------------------------------------------------------------

bool DiskPropertyIndexes::has_typed(const DiskGraph& g, std::string_view type,
                                    std::string_view property) {
  const DiskPropertyIndexes& r = g.property_indexes();
  const RegistryTypedKey key = registry_key(type, property);
  {
    std::shared_lock lock(r.sets_mu_);
    if (r.excluded_typed_.contains(key)) return false;
  }
  {
    std::shared_lock lock(r.typed_mu_);
    auto it = r.typed_.find(key);
    // A null entry is a remembered "no", which is why finding the key is not enough.
    if (it != r.typed_.end()) return it->second != nullptr;
  }
  try {
    return registry_open_first(search_dirs(g), [&](const std::string& dir) {
             return open_typed_bundle(dir, type, property);
           }) != nullptr;
  } catch (const EngineError&) {
    return false;
  }
}

DiskPropertyIndexes::IndexPtr DiskPropertyIndexes::get_typed(const DiskGraph& g,
                                                             std::string_view type,
                                                             std::string_view property) {
  const DiskPropertyIndexes& r = g.property_indexes();
  const RegistryTypedKey key = registry_key(type, property);
  {
    std::shared_lock lock(r.sets_mu_);
    if (r.excluded_typed_.contains(key)) return nullptr;
  }
  IndexPtr index;
  // Kept apart from the pointer because a cached null and a missing entry both leave index null,
  // and only the missing entry may lead to file access.
  bool cached = false;
  {
    std::shared_lock lock(r.typed_mu_);
    auto it = r.typed_.find(key);
    if (it != r.typed_.end()) {
      index = it->second;
      cached = true;
    }
  }
  if (!cached) {
    try {
      index = registry_open_first(search_dirs(g), [&](const std::string& dir) {
        return open_typed_bundle(dir, type, property);
      });
    } catch (const EngineError&) {
      index = nullptr;  // a damaged bundle counts as none until it is built again
    }
    // The cache is a read-side memo: filling it changes no answer.
    std::unique_lock lock(r.typed_mu_);
    r.typed_.insert_or_assign(key, index);
  }
  // Currency is tested on each call and not cached, since the graph can change after the index was
  // opened. A stale index stays in the cache, where rebuild_all finds it.
  if (index && !typed_state_check(g, type, property)) return nullptr;
  return index;
}

DiskPropertyIndexes::IndexPtr DiskPropertyIndexes::open_global(const DiskGraph& g,
                                                               std::string_view property) {
  const DiskPropertyIndexes& r = g.property_indexes();
  const std::string key(property);
  {
    std::shared_lock lock(r.global_mu_);
    auto it = r.global_.find(key);
    // Returns a cached null as well. That is how exclude_global takes effect here, as this
    // function does not look at the exclusion marks.
    if (it != r.global_.end()) return it->second;
  }
  IndexPtr index;
  try {
    index = registry_open_first(search_dirs(g), [&](const std::string& dir) {
      return open_global_bundle(dir, property);
    });
  } catch (const EngineError&) {
    index = nullptr;
  }
  std::unique_lock lock(r.global_mu_);
  r.global_.insert_or_assign(key, index);
  return index;
}

// ---- builds ---------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::uint32_t>> DiskPropertyIndexes::collect(
    const DiskGraph& g, std::optional<std::string_view> type, std::string_view property) {
  const InternedKey prop_key = InternedKey::from_name(property);
  const ColumnStoreMap& stores = g.column_stores();
  struct TypeColumn {
    const ColumnStore* store = nullptr;
    // Whether the type's store has a column for the property. It decides between reading cells and
    // falling back to the node's own title or id.
    bool has_slot = false;
  };
  enum class NodeField { None, Title, Id };
  const NodeField field = property == "title" ? NodeField::Title
                          : property == "id"  ? NodeField::Id
                                              : NodeField::None;
  const std::optional<InternedKey> only =
      type ? std::optional<InternedKey>(InternedKey::from_name(*type)) : std::nullopt;
  const std::uint64_t n = g.node_slot_capacity();
  // The slots are read in chunks on the pool; the chunks' pairs are joined in slot order, so
  // the result is the serial scan's.
  auto parts = parallel::run_region(n, [&](const parallel::Chunk& chunk) {
    std::vector<std::pair<std::string, std::uint32_t>> pairs;
    // Each type's store and slot, looked up once per chunk.
    absl::flat_hash_map<std::uint64_t, TypeColumn> per_type;
    auto column_of = [&](InternedKey t) -> const TypeColumn& {
      auto [it, fresh] = per_type.try_emplace(t.value);
      if (fresh) {
        auto s = stores.find(t);
        if (s != stores.end() && s->second) {
          it->second.store = &*s->second;
          it->second.has_slot = s->second->key_map && s->second->key_map->slot_of(prop_key).has_value();
        }
      }
      return it->second;
    };
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      const NodeSlot slot = g.node_slot(static_cast<std::uint32_t>(i));
      if (!slot.live()) continue;
      if (only && !(slot.node_type == *only)) continue;
      // The reference points into per_type and may dangle once another type is inserted, so it
      // must not be kept beyond this iteration.
      const TypeColumn& col = column_of(slot.node_type);
      if (col.store == nullptr) continue;
      const auto node = static_cast<std::uint32_t>(i);
      if (col.has_slot) {
        // Cells that hold no string are skipped. With cells "Ann", "" and 5 on nodes 3, 4 and 5, a
        // typed build collects ("Ann", 3) and ("", 4), while a global one collects only ("Ann",
        // 3).
        const StrCell cell = col.store->get_str(slot.row, prop_key);
        if (!cell.is_string()) continue;
        // A global index leaves empty strings out; a typed one keeps them.
        if (!only && cell.view().empty()) continue;
        pairs.emplace_back(std::string(cell.view()), node);
        continue;
      }
      // Without a column only the node's own fields answer, each under its own name: a type
      // lacking the property must not be found by its titles.
      std::optional<std::string> text;
      // Reached only when the type has no column of that name, so a real "title" or "id" column
      // takes precedence. Empty text is left out on this path for typed and global builds alike.
      if (field == NodeField::Title) text = registry_nonempty_text(store_title(*col.store, slot.row));
      if (field == NodeField::Id) text = registry_nonempty_text(store_id(*col.store, slot.row));
      if (text) pairs.emplace_back(std::move(*text), node);
    }
    return pairs;
  });
  // A single chunk's list is moved out whole, which spares the joining pass below.
  if (parts.size() == 1) return std::move(parts.front());
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  pairs.reserve(total);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(pairs));
  return pairs;
}

std::uint64_t DiskPropertyIndexes::build_typed(DiskGraph& g, std::string_view type,
                                      std::string_view property) {
  // Comes first so that a graph without a directory throws before the cache or the marks are
  // touched.
  const std::string dir = write_dir(g);
  const RegistryTypedKey key = registry_key(type, property);
  // The count and the stamp are read before the scan. If the stamp moves while nodes are being
  // collected, the record holds the older value and the index is judged stale instead of current.
  const std::uint32_t count = registry_node_count(g);
  const std::uint64_t stamp = g.node_change_stamp();
  std::vector<std::pair<std::string, std::uint32_t>> pairs = collect(g, type, property);
  DiskPropertyIndexes& r = g.property_indexes_mut();
  {
    std::unique_lock lock(r.typed_mu_);
    // Forgets the old index before writing. If the write throws, no outdated entry remains and the
    // next lookup goes back to the directories.
    r.typed_.erase(key);
  }
  const IndexIdentity identity = IndexIdentity::typed(key.first, key.second);
  IndexPtr index = DiskPropertyIndex::write(
      DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::v2_name(identity)), std::move(pairs),
      identity);
  // Must be read before the pointer is moved into the cache, which leaves index null.
  const std::uint64_t entries = index->size();
  {
    std::unique_lock lock(r.typed_mu_);
    r.typed_.insert_or_assign(key, std::move(index));
  }
  r.indexes_written_ = true;
  {
    std::unique_lock lock(r.records_mu_);
    r.typed_records_.insert_or_assign(key, DiskIndexChangeRecord{count, stamp});
  }
  std::unique_lock lock(r.sets_mu_);
  // Clearing the marks ends the build: while the pair is in excluded_typed_, has_typed and
  // get_typed refuse it whatever the cache holds, and either mark keeps rebuild_all away from it.
  r.dropped_typed_.erase(key);
  r.excluded_typed_.erase(key);
  return entries;
}

// Follows the same steps as build_typed. Global indexes have no dropped set, so only the exclusion
// mark is cleared at the end.
std::uint64_t DiskPropertyIndexes::build_global(DiskGraph& g, std::string_view property) {
  const std::string dir = write_dir(g);
  const std::string key(property);
  const std::uint32_t count = registry_node_count(g);
  const std::uint64_t stamp = g.node_change_stamp();
  std::vector<std::pair<std::string, std::uint32_t>> pairs = collect(g, std::nullopt, property);
  DiskPropertyIndexes& r = g.property_indexes_mut();
  {
    std::unique_lock lock(r.global_mu_);
    r.global_.erase(key);
  }
  const IndexIdentity identity = IndexIdentity::global(key);
  IndexPtr index = DiskPropertyIndex::write(
      DiskPropertyIndex::bundle_paths(dir, DiskPropertyIndex::v2_name(identity)), std::move(pairs),
      identity);
  const std::uint64_t entries = index->size();
  {
    std::unique_lock lock(r.global_mu_);
    r.global_.insert_or_assign(key, std::move(index));
  }
  r.indexes_written_ = true;
  {
    std::unique_lock lock(r.records_mu_);
    r.global_records_.insert_or_assign(key, DiskIndexChangeRecord{count, stamp});
  }
  std::unique_lock lock(r.sets_mu_);
  r.excluded_global_.erase(key);
  return entries;
}

bool DiskPropertyIndexes::drop_typed(DiskGraph& g, std::string_view type,
                                     std::string_view property) {
  const std::string dir = write_dir(g);
  // Runs after write_dir, so a missing directory throws even when there is no index to drop.
  if (!has_typed(g, type, property)) return false;
  DiskPropertyIndexes& r = g.property_indexes_mut();
  const RegistryTypedKey key = registry_key(type, property);
  {
    std::unique_lock lock(r.sets_mu_);
    r.dropped_typed_.insert(key);
  }
  {
    std::unique_lock lock(r.typed_mu_);
    // Stores null instead of erasing the entry. Only the writing directory's files are removed
    // below, so an erased entry would let the next lookup open a bundle of the same pair from
    // another searched directory.
    r.typed_.insert_or_assign(key, nullptr);
  }
  {
    std::unique_lock lock(r.records_mu_);
    r.typed_records_.erase(key);
  }
  // Readers that mapped the files keep them: unlinking leaves their mappings intact.
  for (const std::string& path : typed_bundle_files(dir, type, property)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    remove_file_if_exists(path);
  }
  return true;
}

std::uint64_t DiskPropertyIndexes::rebuild_all(DiskGraph& g, bool force) {
  DiskPropertyIndexes& r = g.property_indexes_mut();
  // Sets merge what the cache and the directories report, so a pair found in several places is
  // built once. If (A, x) is cached, (A, x) and (B, y) are on disk and (B, y) is dropped, only (A,
  // x) remains a candidate.
  std::set<RegistryTypedKey> typed;
  std::set<std::string> global;
  {
    std::shared_lock lock(r.typed_mu_);
    for (const auto& [key, index] : r.typed_)
      if (index) typed.insert(key);
  }
  {
    std::shared_lock lock(r.global_mu_);
    for (const auto& [key, index] : r.global_)
      if (index) global.insert(key);
  }
  for (const std::string& dir : search_dirs(g)) {
    try {
      for (auto& pair : list_typed_bundles(dir)) typed.insert(std::move(pair));
    } catch (const EngineError&) {
      // A directory whose scan fails contributes no typed pairs.
    }
    // Needs no try block of its own, because scan_global_bundles turns an EngineError into an
    // empty set.
    for (const std::string& p : scan_global_bundles(dir)) global.insert(p);
  }
  {
    // This lock has to end before the builds start: they take the same mutex exclusively, and a
    // thread that still held it shared would block itself.
    std::shared_lock lock(r.sets_mu_);
    for (auto it = typed.begin(); it != typed.end();) {
      if (r.dropped_typed_.contains(*it) || r.excluded_typed_.contains(*it)) it = typed.erase(it);
      else ++it;
    }
    for (auto it = global.begin(); it != global.end();) {
      if (r.excluded_global_.contains(*it)) it = global.erase(it);
      else ++it;
    }
  }
  std::uint64_t built = 0;
  for (const auto& [type, property] : typed) {
    // Each pair is checked just before its turn, and a current one is left alone unless force is
    // set. An exception from a build ends the loop, so later candidates stay as they were.
    if (force || !typed_state_check(g, type, property)) {
      build_typed(g, type, property);
      ++built;
    }
  }
  for (const std::string& property : global) {
    if (force || !global_state_check(g, property)) {
      build_global(g, property);
      ++built;
    }
  }
  return built;
}

// ---- loader marks ---------------------------------------------------------------------------

void DiskPropertyIndexes::exclude_typed(std::string type, std::string property) {
  RegistryTypedKey key{std::move(type), std::move(property)};
  {
    std::unique_lock lock(typed_mu_);
    typed_.insert_or_assign(key, nullptr);
  }
  std::unique_lock lock(sets_mu_);
  excluded_typed_.insert(std::move(key));
}

void DiskPropertyIndexes::exclude_global(std::string property) {
  {
    std::unique_lock lock(global_mu_);
    // The property is copied here because it is moved into the set below.
    global_.insert_or_assign(property, nullptr);
  }
  std::unique_lock lock(sets_mu_);
  excluded_global_.insert(std::move(property));
}

bool DiskPropertyIndexes::global_excluded(std::string_view property) const {
  std::shared_lock lock(sets_mu_);
  // The set's comparator is std::less<>, which lets find take the string_view without building a
  // string.
  return excluded_global_.find(property) != excluded_global_.end();
}

// Returns a separate copy made under the lock, so the caller can walk it while marks change. A
// pair that is both dropped and excluded appears once.
std::set<DiskPropertyIndexes::TypedKey> DiskPropertyIndexes::uncarried_typed() const {
  std::shared_lock lock(sets_mu_);
  std::set<TypedKey> out(dropped_typed_.begin(), dropped_typed_.end());
  out.insert(excluded_typed_.begin(), excluded_typed_.end());
  return out;
}

std::set<std::string> DiskPropertyIndexes::uncarried_global() const {
  std::shared_lock lock(sets_mu_);
  return {excluded_global_.begin(), excluded_global_.end()};
}

}  // namespace tovlex
