#include "engine/graph/dir_graph/graph_caches.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace tovlex {

namespace {

constexpr std::string_view kEdgeCountsPoisoned = "edge_type_counts RwLock poisoned";
constexpr std::string_view kConnectivityPoisoned = "type_connectivity RwLock poisoned";
constexpr std::string_view kDistinctPoisoned = "distinct value cache RwLock poisoned";

struct KeyTripleHash {
  std::size_t operator()(const std::tuple<InternedKey, InternedKey, InternedKey>& t) const noexcept {
    FxHasher h;
    h.write_u64(std::get<0>(t).value);
    h.write_u64(std::get<1>(t).value);
    h.write_u64(std::get<2>(t).value);
    return static_cast<std::size_t>(h.finish());
  }
};

}  // namespace

GraphCaches::GraphCaches()
    : edge_counts_(kEdgeCountsPoisoned),
      connectivity_(kConnectivityPoisoned),
      distinct_(make_arc<RwLock<DistinctValueCache>>(kDistinctPoisoned)) {}

GraphCaches::GraphCaches(const GraphCaches& o) : GraphCaches() {
  auto& src = const_cast<GraphCaches&>(o);
  edge_counts_.get_mut() = *src.edge_counts_.read();
  connectivity_.get_mut() = *src.connectivity_.read();
  distinct_ = o.distinct_;
}

// ---- edge caches ----

Arc<EdgeTypeCounts> GraphCaches::edge_type_counts(const DirGraph& g) {
  {
    auto r = edge_counts_.read();
    if (*r) return *r;
  }
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> by_key;
  {
    PinGuard pin = g.backend.pin_reads();
    AllEdgesIter edges = g.backend.all_edges();
    while (auto e = edges.next()) ++by_key[std::get<2>(*e)];
  }
  auto counts = make_arc<EdgeTypeCounts>();
  for (const auto& [key, n] : by_key) counts.get_mut()->emplace(g.interner.resolve(key), n);
  auto w = edge_counts_.write();
  *w = counts;
  return counts;
}

bool GraphCaches::has_edge_type_counts() { return static_cast<bool>(*edge_counts_.read()); }

std::vector<TypeConnectivity> GraphCaches::type_connectivity(const DirGraph& g) {
  {
    auto r = connectivity_.read();
    if (*r) return **r;
  }
  absl::flat_hash_map<std::tuple<InternedKey, InternedKey, InternedKey>, std::uint64_t,
                      KeyTripleHash>
      triples;
  {
    PinGuard pin = g.backend.pin_reads();
    AllEdgesIter edges = g.backend.all_edges();
    while (auto e = edges.next()) {
      const auto [source, target, type] = *e;
      std::optional<InternedKey> s = g.backend.node_type_of(source);
      std::optional<InternedKey> t = g.backend.node_type_of(target);
      if (!s || !t) continue;
      ++triples[{*s, type, *t}];
    }
  }
  std::vector<TypeConnectivity> rows;
  rows.reserve(triples.size());
  for (const auto& [k, n] : triples) {
    rows.push_back(TypeConnectivity{g.interner.resolve(std::get<0>(k)),
                                    g.interner.resolve(std::get<1>(k)),
                                    g.interner.resolve(std::get<2>(k)), n});
  }
  // Callers show these rows; a fixed order keeps them the same in every process.
  std::sort(rows.begin(), rows.end(), [](const TypeConnectivity& a, const TypeConnectivity& b) {
    return std::tie(a.source_type, a.connection_type, a.target_type) <
           std::tie(b.source_type, b.connection_type, b.target_type);
  });
  auto w = connectivity_.write();
  *w = rows;
  return rows;
}

std::optional<std::vector<TypeConnectivity>> GraphCaches::type_connectivity_cached() {
  return *connectivity_.read();
}

bool GraphCaches::has_type_connectivity() { return connectivity_.read()->has_value(); }

void GraphCaches::set_type_connectivity(std::optional<std::vector<TypeConnectivity>> rows) {
  auto w = connectivity_.write();
  *w = std::move(rows);
}

void GraphCaches::invalidate_edge_type_caches() {
  {
    auto w = edge_counts_.write();
    w->reset();
  }
  auto w = connectivity_.write();
  w->reset();
}

// ---- distinct values ----

std::optional<std::uint64_t> GraphCaches::distinct_value_count(const DirGraph& g,
                                                               std::string_view type,
                                                               std::string_view property) {
  std::optional<NodeList> nodes = g.nodes_of_type(type);
  if (!nodes) return std::nullopt;
  const std::uint64_t size = nodes->size();
  if (size == 0 || size > kDistinctValueNodeLimit) return std::nullopt;

  const std::string_view resolved = g.resolve_property_alias(type, property);
  const std::pair<std::string_view, std::string_view> probe(type, resolved);
  RwLock<DistinctValueCache>& cache = *distinct_;
  {
    auto r = cache.read();
    if (r->stamp == g.change_counter) {
      if (auto it = r->counts.find(probe); it != r->counts.end()) return it->second;
    }
  }

  absl::flat_hash_set<Value, ValueHashSip, std::equal_to<>> values;
  {
    PinGuard pin = g.backend.pin_reads();
    const InternedKey key = InternedKey::from_name(resolved);
    nodes->for_each([&](std::uint32_t n) {
      std::optional<NodeView> view = g.backend.node_view(n);
      if (!view) return;
      ValueRef v = view->get_field(type, resolved, key);
      if (v) values.insert(*v);
    });
  }
  const std::uint64_t count = values.size();
  auto w = cache.write();
  if (w->stamp != g.change_counter) {
    w->counts.clear();
    w->stamp = g.change_counter;
  }
  w->counts.insert_or_assign(TypePropKey(std::string(type), std::string(resolved)), count);
  return count;
}

}  // namespace tovlex
