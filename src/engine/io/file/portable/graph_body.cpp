#include "engine/io/file/portable/graph_body.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/codec/text_mending.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"
#include "engine/util/huge_pages.h"
#include "engine/util/utf8.h"

namespace tovlex {

using binary_codec::ByteView;
using binary_codec::Bytes;
using binary_codec::CompactError;
using binary_codec::CompactErrorKind;
using binary_codec::Reader;
using binary_codec::Writer;

namespace {

thread_local bool tls_serialize_columnar = false;
thread_local StringInterner* tls_deserialize_interner = nullptr;
thread_local std::vector<MendedRelationshipCell>* tls_mended_edge_texts = nullptr;

// The one-byte variant index of a null Value.
constexpr std::uint8_t kNullTag = static_cast<std::uint8_t>(ValueTag::Null);

[[noreturn]] void refuse() { throw CompactError(CompactErrorKind::ReadCustom); }

void write_key(Writer& w, InternedKey key) { key.serialize(w); }

// Sorted by key, one entry per key (the last of a repeated key), so equal edges give equal
// bytes whatever order their properties were set in.
void write_edge_properties(Writer& w, std::span<const KeyValue> props) {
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

// A relationship property's value; its texts mended and the cell noted while a
// MendEdgeTextsGuard lives (`cell` names the relationship, its key filled in here).
Value read_edge_value(Reader& r, MendedRelationshipCell cell) {
  std::vector<MendedRelationshipCell>* mended = tls_mended_edge_texts;
  if (mended == nullptr) return binary_codec::read_value(r);
  binary_codec::TextMending mending;
  Value v = binary_codec::read_value(r);
  if (mending.mended() != 0) mended->push_back(cell);
  return v;
}

std::vector<KeyValue> read_edge_properties(Reader& r, MendedRelationshipCell cell) {
  const std::uint64_t n = r.len();
  std::vector<KeyValue> out;
  out.reserve(std::min<std::uint64_t>(n, GraphBody::kPropertyMapReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    InternedKey key = deserialize_interned_key(r);
    cell.key = key;
    Value v = read_edge_value(r, cell);
    auto it = std::find_if(out.begin(), out.end(), [&](const KeyValue& kv) { return kv.first == key; });
    if (it != out.end())
      it->second = std::move(v);
    else
      out.emplace_back(key, std::move(v));
  }
  return out;
}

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

MendEdgeTextsGuard::MendEdgeTextsGuard(std::vector<MendedRelationshipCell>& cells) noexcept
    : previous_(tls_mended_edge_texts) {
  tls_mended_edge_texts = &cells;
}

MendEdgeTextsGuard::~MendEdgeTextsGuard() { tls_mended_edge_texts = previous_; }
StringInterner* deserialize_interner() noexcept { return tls_deserialize_interner; }

namespace {

InternedKey intern_read_name(std::string_view name) {
  const InternedKey key = InternedKey::from_name(name);
  if (StringInterner* table = tls_deserialize_interner)
    if (table->try_intern(key, name)) refuse();
  return key;
}

// A node or relationship type's name (`kind`), refused with a message that names it when it is
// not UTF-8: a type name is matched exactly, so it is never mended.
std::string_view read_type_name(Reader& r, std::string_view kind) {
  const ByteView b = r.bytes();
  const std::string_view name(reinterpret_cast<const char*>(b.data()), b.size());
  const std::optional<Utf8Error> bad = binary_codec::first_utf8_error(name);
  if (!bad) return name;
  throw EngineError::file_io(
      fmt::format("the topology of this .tvx file holds a {} type name that is not UTF-8, '{}' "
                  "({}); this build reads only UTF-8 type names. Open the file with the release "
                  "that saved it, give the type a UTF-8 name and save it again",
                  kind, utf8_lossy(name), binary_codec::describe_utf8_error(*bad)),
      IoKind::InvalidData);
}

}  // namespace

InternedKey deserialize_interned_key(Reader& r) { return intern_read_name(r.str()); }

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
  // Slots grow as they are read, so memory follows the bytes actually present, never a
  // declared count.
  const std::uint64_t node_count = r.len();
  NodeGraph::NodeSlots nodes;
  // A record takes at least four bytes (id, title, type and property count), so the bytes left
  // bound the first reservation; the cap keeps a forged count from reserving much more than a
  // real graph of that size needs, and growth past it doubles as before.
  nodes.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({node_count, r.remaining() / 4, kSlotReserve})));
  // The records of a large graph span over a hundred megabytes: huge pages, faulted in from the
  // pool, spare the decode most of its page faults.
  prepare_growth_for_fill(nodes);
  // Nodes of one type mostly follow each other: the last type name read is kept with its key,
  // so a record of the same type neither hashes nor interns its name again.
  std::string_view last_type_name;
  InternedKey last_type;
  bool have_last_type = false;
  for (std::uint64_t i = 0; i < node_count; ++i) {
    // The record is built in its slot, so its values are moved once, not through temporaries.
    NodeData& node = nodes.emplace_back(std::in_place).value();
    // A columnar save writes most records as null id, null title, the type name of the record
    // before and no property: those bytes are matched as they stand, and the record keeps the
    // values a new one has (null id and title) with the type kept at hand.
    if (have_last_type) {
      const ByteView rest(r.raw(0).data(), r.remaining());
      const std::size_t name_len = last_type_name.size();
      if (name_len < 0x80 && rest.size() >= name_len + 4 && rest[0] == kNullTag &&
          rest[1] == kNullTag && rest[2] == name_len && rest[3 + name_len] == 0 &&
          std::memcmp(rest.data() + 3, last_type_name.data(), name_len) == 0) {
        r.raw(name_len + 4);
        node.node_type = last_type;
        continue;
      }
    }
    node.id = binary_codec::read_value(r);
    node.title = binary_codec::read_value(r);
    const std::string_view type_name = read_type_name(r, "node");
    if (!have_last_type || type_name != last_type_name) {
      last_type = intern_read_name(type_name);
      last_type_name = type_name;
      have_last_type = true;
    }
    node.node_type = last_type;
    if (InlineProps props = read_property_map(r); !props.empty()) node.properties = std::move(props);
  }

  const std::uint64_t hole_count = r.len();
  std::vector<std::uint32_t> holes;
  if (hole_count <= r.remaining()) holes.reserve(std::min<std::uint64_t>(hole_count, kHoleReserve));
  for (std::uint64_t i = 0; i < hole_count; ++i) holes.push_back(r.u32());

  const std::uint32_t direction = r.variant();
  if (direction > 1) refuse();

  const std::uint64_t edge_slots = r.len();
  NodeGraph::EdgeSlots edges;
  // (source, target) per edge slot; a vacant slot's pair is never read.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> endpoints;
  // A slot takes at least one byte (its presence flag).
  const auto edge_reserve = static_cast<std::size_t>(
      std::min<std::uint64_t>({edge_slots, r.remaining(), kSlotReserve}));
  edges.reserve(edge_reserve);
  endpoints.reserve(edge_reserve);
  for (std::uint64_t e = 0; e < edge_slots; ++e) {
    if (r.option()) {
      const std::uint32_t source = r.u32();
      const std::uint32_t target = r.u32();
      InternedKey type = intern_read_name(read_type_name(r, "relationship"));
      edges.emplace_back(std::in_place, type,
                         read_edge_properties(r, {static_cast<std::uint32_t>(e), source, target,
                                                  type, InternedKey()}));
      endpoints.emplace_back(source, target);
    } else {
      edges.emplace_back();
      endpoints.emplace_back(kNoIndex, kNoIndex);
    }
  }

  // An undirected body cannot be represented; counts past the 32-bit slot space neither.
  if (direction != 1) refuse();
  if (edge_slots > kMaxSlots) refuse();
  const std::uint64_t total = node_count + hole_count;
  if (total > kMaxSlots) refuse();
  std::uint64_t next_min = 0;
  for (std::uint32_t h : holes) {
    if (h < next_min || h >= total) refuse();
    next_min = std::uint64_t{h} + 1;
  }

  // Spread the records over their slots in place, from the top down: the records above each
  // hole move up by the number of holes below them. Every hole was read from the input, so the
  // slot array is bounded by the bytes present.
  nodes.resize(static_cast<std::size_t>(total));
  std::size_t record_end = static_cast<std::size_t>(node_count);
  std::size_t slot_end = static_cast<std::size_t>(total);
  for (auto h = holes.rbegin(); h != holes.rend(); ++h) {
    while (slot_end > *h + std::size_t{1}) nodes[--slot_end] = std::move(nodes[--record_end]);
    nodes[--slot_end].reset();
  }

  // An edge must join two nodes: one that names a vacant slot would hang off a slot that holds
  // nothing, and later lookups would read it as a node.
  for (std::size_t e = 0; e < edges.size(); ++e) {
    if (!edges[e]) continue;
    const auto [source, target] = endpoints[e];
    if (source >= total || target >= total) refuse();
    if (!nodes[source] || !nodes[target]) refuse();
  }
  // Vacant edge slots only ever lie below a live edge, which needs nodes: a body with vacant
  // edge slots and no node slot at all was not written from a graph.
  const bool has_vacant_edge =
      std::any_of(edges.begin(), edges.end(), [](const auto& s) { return !s.has_value(); });
  if (has_vacant_edge && total == 0) refuse();

  // Vacant slots are reused highest first and each node's lists run newest (highest slot) first,
  // as in the graph that was written.
  return NodeGraph::from_slots(std::move(nodes), std::move(edges), endpoints);
}

}  // namespace tovlex
