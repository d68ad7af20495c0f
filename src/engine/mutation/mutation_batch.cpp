#include "engine/mutation/mutation_batch.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/storage/column_spill.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/mutation/node_write_undo.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

constexpr std::uint64_t kStreamingRows = 1000;
constexpr std::string_view kProvisional = "_provisional";

// The stores of the types receiving nodes while they are out of the backend. Whatever happens
// during the pass, each goes back in: a store left out would lose every row of its type.
class StoreHandover {
 public:
  explicit StoreHandover(DirGraph& g) : g_(g) {}
  StoreHandover(const StoreHandover&) = delete;
  StoreHandover& operator=(const StoreHandover&) = delete;
  ~StoreHandover() { install(); }

  void take(std::string_view type, InternedKey key, Arc<ColumnStore> store) {
    stores_.emplace_back(std::string(type), key, std::move(store));
  }
  // The writable store of a type taken above; the last one found is remembered, so runs of one
  // type cost no search.
  ColumnStore& store_of(std::string_view type) {
    if (current_ < stores_.size() && std::get<0>(stores_[current_]) == type)
      return std::get<2>(stores_[current_]).make_mut();
    for (std::size_t i = 0; i < stores_.size(); ++i) {
      if (std::get<0>(stores_[i]) == type) {
        current_ = i;
        return std::get<2>(stores_[i]).make_mut();
      }
    }
    TOVLEX_CHECK(false, "the store of a pending node's type was installed just above");
    __builtin_unreachable();
  }
  void install() {
    for (auto& [type, key, store] : stores_) g_.backend.insert_column_store(key, std::move(store));
    stores_.clear();
  }

 private:
  DirGraph& g_;
  std::vector<std::tuple<std::string, InternedKey, Arc<ColumnStore>>> stores_;
  std::size_t current_ = 0;
};

std::uint64_t create_nodes(MutationBatch& b, DirGraph& g) {
  if (b.nodes.empty()) return 0;
  // Distinct types in first-push order, each with every key its pending nodes carry.
  std::vector<std::string> types;
  absl::flat_hash_map<std::string, std::vector<InternedKey>> keys_of;
  for (const PendingNode& n : b.nodes) {
    auto [it, fresh] = keys_of.try_emplace(n.node_type);
    if (fresh) types.push_back(n.node_type);
    for (const auto& [k, v] : n.properties) it->second.push_back(k);
  }

  StoreHandover handover(g);
  for (const std::string& type : types) {
    const InternedKey key = g.interner.intern(type);
    const bool existed = g.backend.column_store_for_type(key) != nullptr;
    ColumnStore& store = ensure_column_store_for_push(g, g.type_keys, type);
    batch::log_store_before(g, key, &store, !existed);
    handover.take(type, key, g.backend.remove_column_store(key));
  }

  std::uint64_t created = 0;
  for (PendingNode& n : b.nodes) {
    const InternedKey type_key = g.interner.intern(n.node_type);
    ColumnStore& store = handover.store_of(n.node_type);
    store.push_id(n.id);
    store.push_title(n.title);
    const std::uint32_t row = store.push_row(n.properties);
    // The id and title live in the store's columns; the record carries Null for both.
    const std::uint32_t node = g.backend.add_node(NodeData::columnar(type_key, row));
    // Room for the rest once the first write has settled which graph takes them.
    if (created == 0) g.backend.reserve(b.nodes.size() - 1, 0);
    if (RecordingGraph* wrapper = g.backend.recording_mut(); wrapper && wrapper->durable)
      wrapper->records.emplace_back(capture::NodeTouched{n.id, type_key, node, true});
    batch::add_to_type_index(g, n.node_type, node);
    if (!g.node_text_indexes.empty()) text_index_delta_for_type(g, node, n.node_type);
    ++created;
  }
  handover.install();
  // The keys join the type's registry only now: a store created above takes the kinds of its
  // registered columns from the type's metadata, and a key new in this batch gets a column of
  // its first value's kind instead.
  for (const std::string& type : types) g.register_type_keys(type, keys_of[type]);
  b.nodes.clear();
  g.invalidate_edge_type_caches();
  return created;
}

bool node_is_live(const DirGraph& g, std::uint32_t node) {
  return g.backend.node_record(node) != nullptr;
}

std::uint64_t apply_updates(MutationBatch& b, DirGraph& g) {
  if (b.updates.empty()) return 0;
  const InternedKey provisional = g.interner.intern(kProvisional);
  std::uint64_t updated = 0;
  for (PendingUpdate& u : b.updates) {
    if (u.policy == ConflictHandling::Skip) continue;
    if (!node_is_live(g, u.node)) continue;
    if (!g.node_text_indexes.empty()) {
      if (std::optional<InternedKey> type = g.backend.node_type_of(u.node)) {
        if (const std::string* name = g.interner.find(*type))
          invalidate_text_index_property(g, u.node, *name, std::nullopt);
      }
    }
    switch (u.policy) {
      case ConflictHandling::Replace:
        if (u.title) g.backend.set_node_title(u.node, std::move(*u.title));
        g.backend.replace_node_properties(u.node, std::move(u.properties));
        break;
      case ConflictHandling::Update:
      case ConflictHandling::Sum: {
        if (u.title) g.backend.set_node_title(u.node, std::move(*u.title));
        for (auto& [k, v] : u.properties) g.backend.set_node_property(u.node, k, std::move(v));
        // A row that names an existing stub node makes it a real node.
        if (std::optional<Value> mark = g.backend.node_property(u.node, provisional);
            mark && !mark->is_null())
          g.backend.set_node_property(u.node, provisional, Value::null());
        break;
      }
      case ConflictHandling::Preserve: {
        if (u.title) {
          std::optional<Value> current = g.backend.node_title(u.node);
          if (!current || current->is_null())
            g.backend.set_node_title(u.node, std::move(*u.title));
        }
        for (auto& [k, v] : u.properties)
          g.backend.set_node_property_if_absent(u.node, k, std::move(v));
        break;
      }
      case ConflictHandling::Skip: TOVLEX_CHECK(false, "a Skip update reached the policy dispatch");
    }
    ++updated;
  }
  b.updates.clear();
  return updated;
}

}  // namespace

// Moves column data into mapped files when the graph's stores exceed its column memory limit.
void spill_if_over_limit(DirGraph& g) {
  if (!g.memory_limit) return;
  ColumnSpillState state;
  state.memory_limit = g.memory_limit;
  const bool own_dir = !g.spill_dir.has_value();
  if (g.spill_dir) state.spill_dir = g.spill_dir->string();
  std::vector<InternedKey> keys;
  for (const auto& [key, store] : g.backend.column_stores()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::vector<SpillStoreSlot> slots;
  slots.reserve(keys.size());
  for (InternedKey key : keys) {
    const std::string* name = g.interner.find(key);
    slots.push_back({name ? std::optional<std::string>(*name) : std::nullopt,
                     g.backend.column_store_for_type_mut(key)});
  }
  column_spill::spill_columns(state, slots);
  if (!own_dir || !state.spill_dir) return;
  // A directory made here belongs to the graph: it is reused by later spills and removed with
  // the last graph that shares it. A directory the user named is never removed.
  g.spill_dir = *state.spill_dir;
  std::lock_guard lock(g.scratch_dirs->mu);
  auto& dirs = g.scratch_dirs->dirs;
  if (std::find(dirs.begin(), dirs.end(), *g.spill_dir) == dirs.end()) dirs.push_back(*g.spill_dir);
}

namespace batch {

MutationBatch with_capacity(std::uint64_t expected_rows) {
  MutationBatch b;
  const std::uint64_t cap = std::min(expected_rows, kStreamingRows);
  b.nodes.reserve(cap);
  b.updates.reserve(cap);
  b.flush_threshold = cap;
  b.mode = expected_rows < 100 ? 0 : expected_rows < kStreamingRows ? 1 : 2;
  return b;
}

void push(MutationBatch& b, BatchOp op, DirGraph& g) {
  if (auto* node = std::get_if<PendingNode>(&op)) {
    b.nodes.push_back(std::move(*node));
  } else {
    b.updates.push_back(std::move(std::get<PendingUpdate>(op)));
  }
  if (b.mode == 2 && b.nodes.size() >= b.flush_threshold) {
    auto [created, updated] = apply(b, g);
    b.nodes_created += created;
    b.nodes_updated += updated;
  }
}

BatchTotals finish(MutationBatch&& b, DirGraph& g) {
  MutationBatch owned = std::move(b);
  if (!(owned.mode == 2 && owned.nodes.empty() && owned.updates.empty())) {
    auto [created, updated] = apply(owned, g);
    owned.nodes_created += created;
    owned.nodes_updated += updated;
  }
  spill_if_over_limit(g);
  return BatchTotals{owned.nodes_created, owned.nodes_updated, owned.apply_seconds,
                     owned.reserved, owned.apply_count};
}

std::pair<std::uint64_t, std::uint64_t> apply(MutationBatch& b, DirGraph& g) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t created = create_nodes(b, g);
  const std::uint64_t updated = apply_updates(b, g);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() > 0) b.apply_seconds += std::chrono::duration<double>(elapsed).count();
  b.apply_count += 1;
  b.reserved = b.nodes.capacity() + b.updates.capacity();
  return {created, updated};
}

}  // namespace batch

EdgeData edge_data_from_names(std::string_view connection_type,
                              std::span<const std::pair<std::string, Value>> properties,
                              StringInterner& interner) {
  EdgeData out(interner.intern(connection_type));
  out.properties.reserve(properties.size());
  for (const auto& [name, v] : properties) out.properties.emplace_back(interner.intern(name), v);
  return out;
}

}  // namespace tovlex
