#include "engine/io/file/portable/graph_body.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/io/file/codec/value_binary.h"
#include "engine/util/error.h"

namespace tovlex {

using binary_codec::Bytes;
using binary_codec::CompactError;
using binary_codec::CompactErrorKind;
using binary_codec::Reader;
using binary_codec::Writer;

namespace {

thread_local bool tls_serialize_columnar = false;
thread_local StringInterner* tls_deserialize_interner = nullptr;

[[noreturn]] void refuse() { throw CompactError(CompactErrorKind::ReadCustom); }

void write_key(Writer& w, InternedKey key) { key.serialize(w); }

// Sorted by key, one entry per key (the last of a repeated key), so equal edges give equal
// bytes whatever order their properties were set in.
void write_edge_properties(Writer& w, const std::vector<KeyValue>& props) {
  std::vector<const KeyValue*> sorted;
  sorted.reserve(props.size());
  for (const KeyValue& kv : props) sorted.push_back(&kv);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const KeyValue* a, const KeyValue* b) { return a->first < b->first; });
  std::vector<const KeyValue*> kept;
  kept.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (i + 1 == sorted.size() || sorted[i + 1]->first != sorted[i]->first)
      kept.push_back(sorted[i]);
  w.len(kept.size());
  for (const KeyValue* kv : kept) {
    write_key(w, kv->first);
    binary_codec::write_value(w, kv->second);
  }
}

// Inline node properties leave in key order too: the hash map's own order differs from run to
// run, and nothing written may depend on it.
void write_node_properties(Writer& w, const NodeData& node) {
  const InlineProps* props = node.inline_props();
  if (serialize_columnar() || props == nullptr) {
    w.len(0);
    return;
  }
  std::vector<const InlineProps::value_type*> sorted;
  sorted.reserve(props->size());
  for (const auto& kv : *props) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.len(sorted.size());
  for (const auto* kv : sorted) {
    write_key(w, kv->first);
    binary_codec::write_value(w, kv->second);
  }
}

std::vector<KeyValue> read_edge_properties(Reader& r) {
  const std::uint64_t n = r.len();
  std::vector<KeyValue> out;
  out.reserve(std::min<std::uint64_t>(n, GraphBody::kPropertyMapReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    InternedKey key = deserialize_interned_key(r);
    Value v = binary_codec::read_value(r);
    auto it = std::find_if(out.begin(), out.end(), [&](const KeyValue& kv) { return kv.first == key; });
    if (it != out.end())
      it->second = std::move(v);
    else
      out.emplace_back(key, std::move(v));
  }
  return out;
}

struct EdgeSlot {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::optional<EdgeData> data;  // empty for a vacant slot
};

}  // namespace

// ---- bindings -------------------------------------------------------------------------------

SerializeColumnarGuard::SerializeColumnarGuard() noexcept : previous_(tls_serialize_columnar) {
  tls_serialize_columnar = true;
}
SerializeColumnarGuard::~SerializeColumnarGuard() { tls_serialize_columnar = previous_; }
bool serialize_columnar() noexcept { return tls_serialize_columnar; }

DeserializeInternerGuard::DeserializeInternerGuard(StringInterner& table) noexcept
    : previous_(tls_deserialize_interner) {
  tls_deserialize_interner = &table;
}
DeserializeInternerGuard::~DeserializeInternerGuard() { tls_deserialize_interner = previous_; }
StringInterner* deserialize_interner() noexcept { return tls_deserialize_interner; }

InternedKey deserialize_interned_key(Reader& r) {
  std::string_view name = r.str();
  const InternedKey key = InternedKey::from_name(name);
  if (StringInterner* table = tls_deserialize_interner)
    if (table->try_intern(key, name)) refuse();
  return key;
}

std::vector<std::string> binary_codec::read_string_list(Reader& r) {
  const std::uint64_t n = r.len();
  std::vector<std::string> out;
  if (n <= r.remaining()) out.reserve(std::min<std::uint64_t>(n, 43690));
  for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(r.str());
  return out;
}

// ---- writing --------------------------------------------------------------------------------

void GraphBody::write_binary(const NodeGraph& graph, Bytes& out) {
  Writer w(out);
  const std::uint8_t* live = graph.node_live();
  std::size_t node_bound = graph.node_slot_count();
  while (node_bound > 0 && live[node_bound - 1] == 0) --node_bound;
  const auto* edges = graph.edge_weights();
  std::size_t edge_bound = graph.edge_slot_count();
  while (edge_bound > 0 && !edges[edge_bound - 1].has_value()) --edge_bound;

  const std::uint64_t node_count = graph.node_count();
  w.len(node_count);
  const auto* nodes = graph.node_weights();
  for (std::size_t i = 0; i < node_bound; ++i) {
    if (live[i] == 0) continue;
    const NodeData& node = *nodes[i];
    binary_codec::write_value(w, node.id);
    binary_codec::write_value(w, node.title);
    write_key(w, node.node_type);
    write_node_properties(w, node);
  }
  w.len(node_bound - node_count);
  for (std::size_t i = 0; i < node_bound; ++i)
    if (live[i] == 0) w.u32(static_cast<std::uint32_t>(i));

  w.variant(1);  // directed
  w.len(edge_bound);
  const EdgeLinks* links = graph.edge_links();
  for (std::size_t e = 0; e < edge_bound; ++e) {
    if (!edges[e].has_value()) {
      w.none();
      continue;
    }
    w.some();
    w.u32(links[e].node[0]);
    w.u32(links[e].node[1]);
    write_key(w, edges[e]->connection_type);
    write_edge_properties(w, edges[e]->properties);
  }
}

// ---- reading --------------------------------------------------------------------------------

InlineProps GraphBody::read_property_map(Reader& r) {
  const std::uint64_t n = r.len();
  InlineProps out;
  out.reserve(std::min<std::uint64_t>(n, kPropertyMapReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    InternedKey key = deserialize_interned_key(r);
    out.insert_or_assign(key, binary_codec::read_value(r));
  }
  return out;
}

NodeGraph GraphBody::read_binary(Reader& r) {
  // Records grow as they are read, so memory follows the bytes actually present, never a
  // declared count.
  const std::uint64_t node_count = r.len();
  std::vector<NodeData> records;
  for (std::uint64_t i = 0; i < node_count; ++i) {
    Value id = binary_codec::read_value(r);
    Value title = binary_codec::read_value(r);
    InternedKey type = deserialize_interned_key(r);
    records.push_back(NodeData::inline_node(std::move(id), std::move(title), type,
                                            read_property_map(r)));
  }

  const std::uint64_t hole_count = r.len();
  std::vector<std::uint32_t> holes;
  if (hole_count <= r.remaining()) holes.reserve(std::min<std::uint64_t>(hole_count, kHoleReserve));
  for (std::uint64_t i = 0; i < hole_count; ++i) holes.push_back(r.u32());

  const std::uint32_t direction = r.variant();
  if (direction > 1) refuse();

  const std::uint64_t edge_slots = r.len();
  std::vector<EdgeSlot> edges;
  for (std::uint64_t e = 0; e < edge_slots; ++e) {
    EdgeSlot slot;
    if (r.option()) {
      slot.source = r.u32();
      slot.target = r.u32();
      InternedKey type = deserialize_interned_key(r);
      slot.data.emplace(type, read_edge_properties(r));
    }
    edges.push_back(std::move(slot));
  }

  // An undirected body cannot be represented; counts past the 32-bit slot space neither.
  if (direction != 1) refuse();
  if (edge_slots > kMaxSlots) refuse();
  const std::uint64_t total = node_count + hole_count;
  if (total > kMaxSlots) refuse();
  std::vector<std::uint8_t> is_hole(total, 0);
  std::uint64_t next_min = 0;
  for (std::uint32_t h : holes) {
    if (h < next_min || h >= total) refuse();
    is_hole[h] = 1;
    next_min = std::uint64_t{h} + 1;
  }
  // An edge must join two nodes: one that names a vacant slot would hang off a slot that holds
  // nothing, and later lookups would read it as a node.
  for (const EdgeSlot& s : edges) {
    if (!s.data) continue;
    if (s.source >= total || s.target >= total) refuse();
    if (is_hole[s.source] || is_hole[s.target]) refuse();
  }
  // Vacant edge slots are held by placeholder edges while the container is built, and each
  // needs a node to hang on.
  const bool has_vacant_edge =
      std::any_of(edges.begin(), edges.end(), [](const EdgeSlot& s) { return !s.data; });
  if (has_vacant_edge && total == 0) refuse();

  // Build through the container's own operations, so its free lists and edge lists are exactly
  // those of a graph that grew and shrank: every slot is filled in ascending order (vacant ones
  // with placeholders), then the placeholders are removed in ascending order, which leaves the
  // highest vacant slot at the head of each free list.
  NodeGraph g;
  g.reserve(static_cast<std::size_t>(total), edges.size());
  std::size_t next_record = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (is_hole[i])
      g.add_node(NodeData{});
    else
      g.add_node(std::move(records[next_record++]));
  }
  std::vector<std::uint32_t> vacant_edges;
  std::uint32_t parking = 0;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    EdgeSlot& s = edges[e];
    if (s.data) {
      g.add_edge(s.source, s.target, std::move(*s.data));
    } else {
      // Removing a placeholder walks its node's lists from the newest edge, so placeholders
      // are spread over all node slots to keep those walks short. With far more vacant edge
      // slots than node slots the walks still grow with the number of placeholders per node.
      g.add_edge(parking, parking, EdgeData{});
      parking = static_cast<std::uint32_t>((std::uint64_t{parking} + 1) % total);
      vacant_edges.push_back(static_cast<std::uint32_t>(e));
    }
  }
  for (std::uint32_t e : vacant_edges) g.remove_edge(e);
  for (std::uint32_t h : holes) g.remove_node(h);
  return g;
}

}  // namespace tovlex
