#include "engine/graph/dir_graph/id_index_warnings.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/id_key_form.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/id_forms_lookup.h"

namespace tovlex {

namespace {
std::atomic<std::uint64_t> g_duplicate_id_warnings{0};
}  // namespace

void report_duplicate_ids(std::uint64_t duplicates, std::string_view type) {
  if (duplicates == 0) return;
  const std::uint64_t seen = g_duplicate_id_warnings.fetch_add(1, std::memory_order_relaxed);
  std::string line;
  if (seen < 5) {
    line = fmt::format(
        "warning: {} duplicate id(s) on type '{}' \xe2\x80\x94 `MATCH (n {{id: \xe2\x80\xa6}})` "
        "returns every node holding the id, and a durable graph refuses them. ids must be "
        "unique; use MERGE or dedupe the input.\n",
        duplicates, type);
  } else if (seen == 5) {
    line = "warning: further duplicate-id warnings suppressed.\n";
  } else {
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Whether an id has stored twins of another kind that an id lookup finds with it.
bool has_other_forms(const Value& id) noexcept {
  return id.is_unique_id() || id.is_int64() || id.is_float64() || id.is_timestamp() ||
         id.is_date_time();
}

}  // namespace

std::uint64_t repeated_id_nodes(const IdMap& map) {
  std::uint64_t repeats = map.repeated_nodes();
  // A unique id and the Int64 of its number are one key, whose further nodes are counted above;
  // a float form of an id is a key of its own, always in the general part.
  if (map.general_size() == 0) return repeats;
  absl::flat_hash_map<Value, std::uint64_t, ValueHashFx> keys_of_form;
  map.for_each_general_key([&](const Value& id) {
    if (!has_other_forms(id)) return;
    ++keys_of_form[id_key_form(id)];
  });
  const std::optional<ValueTag> dense = map.dense_tag();
  for (const auto& [form, keys] : keys_of_form) {
    std::uint64_t held = keys;
    // The dense kind's key of the same number, if the dense part holds one.
    if (dense && form.is_int64() && map.find_number(form.as_int64())) {
      const bool storable = *dense == ValueTag::Int64 ||
                            (form.as_int64() >= 0 &&
                             form.as_int64() <= std::int64_t{std::numeric_limits<std::uint32_t>::max()});
      if (storable) ++held;
    }
    repeats += held - 1;
  }
  return repeats;
}

bool IdIndexSet::build_with_warnings(DirGraph& g, std::string_view type, std::uint64_t added) {
  if (!g.id_indices.find(type)) return false;
  if (added == 0) return true;
  std::optional<NodeList> list = g.nodes_of_type(type);
  if (!list || list->size() < added) return false;
  std::vector<std::uint32_t> fresh;
  fresh.reserve(added);
  const std::uint64_t skip = list->size() - added;
  if (list->shape() == NodeList::Shape::Plain) {
    const std::span<const std::uint32_t> nodes = list->plain_nodes();
    fresh.assign(nodes.begin() + static_cast<std::ptrdiff_t>(skip), nodes.end());
  } else {
    std::uint64_t position = 0;
    list->for_each([&](std::uint32_t n) {
      if (position++ >= skip) fresh.push_back(n);
    });
  }
  const InternedKey type_key = InternedKey::from_name(type);
  std::vector<std::pair<Value, std::uint32_t>> pairs;
  pairs.reserve(fresh.size());
  {
    PinGuard pin = g.backend.pin_reads();
    for (std::uint32_t n : fresh) {
      const NodeData* record = g.backend.node_record(n);
      if (record == nullptr || !(record->node_type == type_key)) return false;
      std::optional<NodeView> view = g.backend.node_view(n);
      if (!view) return false;
      pairs.emplace_back(view->id(), n);
    }
  }
  std::uint64_t duplicates = 0;
  {
    std::unique_lock lock(g.id_indices.mu_);
    auto it = g.id_indices.by_type_.find(type);
    if (it == g.id_indices.by_type_.end()) return false;
    IdMap& map = it->second.make_mut();
    for (auto& [id, node] : pairs) {
      if (id.is_null()) continue;
      // Held already in this form or in another a lookup finds with it (a frame's UniqueId
      // beside a Cypher Int64).
      if (map.contains(id) || (has_other_forms(id) && !find_all_id_forms(map, id).empty()))
        ++duplicates;
      map.add(std::move(id), node);
    }
    map.node_count = list->size();
  }
  report_duplicate_ids(duplicates, type);
  return true;
}

}  // namespace tovlex
