/*
 * Turns graph values and node types into the short texts that describe documents are built from.
 * Single values become display text or a shape text, and a property scan gathers distinct texts
 * into a cache that the caller owns and passes in. Node types get capability flags read from the
 * graph's configuration, metadata and embedding stores; a caller can then merge child flags into
 * parents before the flags become inventory tags. That merge has to run after the capability map
 * is filled, since it only updates entries already there. The remaining functions build search
 * results, embedding summaries and XML fragments for connection types.
 */
#include "engine/introspection/describe_values.h"

#include <algorithm>
#include <cmath>

#include "engine/datatypes/format.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value_text.h"
#include "engine/formats/records/debug_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/utf8.h"
#include "engine/introspection/describe_options.h"

namespace tovlex::introspection {

namespace {

// Applies only to values written through the collection path. A timestamp standing alone is
// written with a space between date and time instead of the "T".
constexpr std::string_view kCollectionTimestampPattern = "%Y-%m-%dT%H:%M:%S";

// Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, the mask gives C0 for the first
// and 80 for the second, so only the second is one.
bool is_utf8_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Counts the bytes that begin a character and does not validate the text.
std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += is_utf8_continuation(c) ? 0 : 1;
  return n;
}

// The byte length of the first `chars` characters.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) noexcept {
  // The cut lands on the first byte of the character after the kept ones, so a multi-byte
  // character is never split. For "aéb" and 2 characters, the bytes at 0 and 1 are counted, the
  // one at 2 is skipped, and 3 is returned.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_utf8_continuation(s[i])) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return s.size();
}

// A limit below 4 means no cut, because taking away the three dots would leave no character to
// show. With limit 5, "abcdefg" becomes "ab...", which is exactly 5 characters long.
void append_truncated(std::string& out, std::string_view s, std::optional<std::uint64_t> limit) {
  if (!limit || *limit < 4 || utf8_char_count(s) <= *limit) {
    out += s;
    return;
  }
  out += s.substr(0, utf8_prefix_bytes(s, static_cast<std::size_t>(*limit - 3)));
  out += "...";
}

}  // namespace

// An empty list returns true, the same as a full pass.
bool visit_nodes_until(const NodeList& nodes, FunctionRef<bool(std::uint32_t)> fn) {
  switch (nodes.shape()) {
    case NodeList::Shape::Plain:
      for (std::uint32_t n : nodes.plain_nodes())
        if (!fn(n)) return false;
      return true;
    case NodeList::Shape::Packed: {
      // Packed nodes are 4-byte little-endian numbers laid end to end. The loop condition keeps
      // each read inside the buffer, so one to three leftover bytes are not read.
      const auto bytes = nodes.packed_bytes();
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
        if (!fn(NodeList::read_le32(&bytes[i]))) return false;
      return true;
    }
    case NodeList::Shape::Chunks:
      for (const auto& chunk : nodes.chunk_list())
        for (std::uint32_t n : chunk)
          if (!fn(n)) return false;
      return true;
  }
  return true;
}

std::string describe_value_text(const Value& v, std::optional<std::uint64_t> sample_truncate) {
  std::string out;
  switch (v.tag()) {
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); break;
    case ValueTag::Int64: append_int(out, v.as_int64()); break;
    case ValueTag::Float64: append_float_shortest(out, v.as_float64()); break;
    case ValueTag::String: append_truncated(out, v.as_str(), sample_truncate); break;
    case ValueTag::Boolean: out += v.as_bool() ? "true" : "false"; break;
    case ValueTag::DateTime: append_date(out, v.as_date().days); break;
    case ValueTag::Point:
      out += '(';
      append_float_shortest(out, v.as_point().lat);
      out += ',';
      append_float_shortest(out, v.as_point().lon);
      out += ')';
      break;
    // Null adds nothing, so its text is the empty string.
    case ValueTag::Null: break;
    case ValueTag::NodeRef:
      out += "node#";
      append_uint(out, v.as_node_ref());
      break;
    // All three parts are written even when zero: one month and three seconds give
    // "dur(M=1,D=0,S=3)".
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out += "dur(M=";
      append_int(out, d.months);
      out += ",D=";
      append_int(out, d.days);
      out += ",S=";
      append_int(out, d.seconds);
      out += ')';
      break;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      append_date(out, t.date.days);
      out += ' ';
      append_time_of_day(out, t.seconds, t.nanos);
      break;
    }
    // The sample limit is not passed on here, so strings inside a collection are not shortened by
    // it.
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map:
      append_collection_value(out, v, kCollectionTimestampPattern);
      break;
  }
  return out;
}

// Texts are compared after shortening, so different values can merge: with limit 5, "abcdef" and
// "abxyzw" both become "ab..." and are kept once. The linear search preserves first-seen order but
// makes the cost quadratic in the number of distinct texts.
std::vector<std::string> distinct_value_texts(const std::vector<Value>& values,
                                              std::optional<std::uint64_t> sample_truncate) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const Value& v : values) {
    std::string text = describe_value_text(v, sample_truncate);
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  return texts;
}

// The depth check comes first and bounds the recursion for nested data. Four nested lists around
// an integer give "list<list<list<list<...>>>>", since the integer sits at depth 4.
std::string infer_value_shape(const Value& v, std::size_t depth) {
  if (depth >= 4) return "...";
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "integer";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "boolean";
    case ValueTag::DateTime:
    case ValueTag::Timestamp: return "datetime";
    case ValueTag::Point: return "Point";
    case ValueTag::Null: return "Null";
    case ValueTag::NodeRef: return "NodeRef";
    case ValueTag::Duration: return "Duration";
    case ValueTag::Node: return "Node";
    case ValueTag::Relationship: return "Relationship";
    case ValueTag::Path: return "Path";
    case ValueTag::List: {
      const ValueList& items = v.as_list();
      if (items.empty()) return "list<?>";
      // The first item alone decides the element shape, so a list of 1 and "a" reads
      // "list<integer>".
      return "list<" + infer_value_shape(items[0], depth + 1) + ">";
    }
    case ValueTag::Map: {
      std::string out = "map{";
      bool first = true;
      for (const PropEntry& e : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += e.name;
        out += ": ";
        out += infer_value_shape(e.value, depth + 1);
      }
      out += '}';
      return out;
    }
  }
  return "Null";
}

void distinct_value_sample(DescribeValueSampleCache& cache, const DirGraph& graph,
                           std::string_view type, std::string_view property) {
  auto key = std::make_pair(std::string(type), std::string(property));
  // Presence of the key is what counts, so a pair cached with an empty set is not scanned again
  // either.
  if (cache.contains(key)) return;
  std::set<std::string> texts;
  if (std::optional<NodeList> nodes = graph.nodes_of_type(type)) {
    const InternedKey prop_key = InternedKey::from_name(property);
    // Lives until the end of this block, so it covers every property read of the scan.
    PinGuard pin = graph.backend.pin_reads();
    visit_nodes_until(*nodes, [&](std::uint32_t node) {
      // Tested before the property is read, so the scan ends at the first node after the set is
      // full. Repeated texts do not grow the set and so do not use up the limit.
      if (texts.size() >= kDistinctValueSampleLimit) return false;
      std::optional<Value> value = graph.backend.node_property(node, prop_key);
      if (!value || value->is_null()) return true;
      if (value->is_float64() && std::isnan(value->as_float64())) return true;
      // The four plain kinds use the display text without a limit; every other kind, booleans and
      // dates included, uses the debug text.
      switch (value->tag()) {
        case ValueTag::UniqueId:
        case ValueTag::Int64:
        case ValueTag::Float64:
        case ValueTag::String: texts.insert(describe_value_text(*value, std::nullopt)); break;
        default: texts.insert(debug_text(*value)); break;
      }
      return true;
    });
  }
  cache.emplace(std::move(key), std::move(texts));
}

namespace {

bool is_internal_type(std::string_view name) noexcept {
  return name == kSkillNodeType || name == kRecipeNodeType;
}

TypeCapabilities capabilities_of(const DirGraph& graph, std::string_view type) {
  TypeCapabilities caps;
  const std::string name(type);
  caps.timeseries = graph.timeseries_configs.contains(name);
  if (auto it = graph.spatial_configs.find(name); it != graph.spatial_configs.end()) {
    caps.location = it->second.location.has_value() || !it->second.points.empty();
    caps.geometry = it->second.geometry.has_value() || !it->second.shapes.empty();
  }
  // Falls back to the declared property types when the spatial configuration gives no location.
  // One property declared as "point", in any ASCII case, is enough.
  if (!caps.location) {
    if (auto it = graph.node_type_metadata->find(name); it != graph.node_type_metadata->end()) {
      for (const auto& [prop, type_name] : it->second)
        if (ascii_iequals(type_name, "point")) {
          caps.location = true;
          break;
        }
    }
  }
  for (const auto& [key, store] : graph.node_embeddings)
    if (key.first == type) {
      caps.embeddings = true;
      break;
    }
  return caps;
}

}  // namespace

CapabilityMap type_capabilities_all(const DirGraph& graph) {
  CapabilityMap caps;
  for (const TypeIndexEntry& entry : type_index_entries_all(graph.type_indices))
    if (!is_internal_type(entry.name)) caps[entry.name] = capabilities_of(graph, entry.name);
  return caps;
}

// Unlike the function above, this one does not filter internal types: a listed name is kept if the
// type index holds it. A repeated name just rewrites its entry.
CapabilityMap type_capabilities_of(const DirGraph& graph, const std::vector<std::string>& names) {
  CapabilityMap caps;
  for (const std::string& name : names)
    if (graph.nodes_of_type(name)) caps[name] = capabilities_of(graph, name);
  return caps;
}

void propagate_child_capabilities(CapabilityMap& caps,
                                  const std::map<std::string, std::string>& parent_types) {
  // The child flags are copied before any parent changes, which keeps the merge to one level
  // whatever the map order. If C is a child of B and B of A, a flag set only on C reaches B but
  // not A.
  std::vector<std::pair<std::string, TypeCapabilities>> pending;
  for (const auto& [child, parent] : parent_types)
    if (auto it = caps.find(child); it != caps.end()) pending.emplace_back(parent, it->second);
  for (const auto& [parent, flags] : pending) {
    auto it = caps.find(parent);
    // A parent without an entry is skipped, not added.
    if (it == caps.end()) continue;
    it->second.timeseries |= flags.timeseries;
    it->second.location |= flags.location;
    it->second.geometry |= flags.geometry;
    it->second.embeddings |= flags.embeddings;
  }
}

std::string describe_capability_tags(const TypeCapabilities& caps) {
  std::string out;
  auto add = [&](bool on, std::string_view tag) {
    if (!on) return;
    if (!out.empty()) out += ',';
    out += tag;
  };
  add(caps.timeseries, "ts");
  add(caps.geometry, "geo");
  add(caps.location, "loc");
  add(caps.embeddings, "vec");
  return out;
}

std::string type_inventory_token(std::string_view name, std::uint64_t n, std::uint64_t p,
                                 const TypeCapabilities& caps) {
  // The same letters mean different ranges in the two positions: "vl" is 10000 or more nodes, but
  // fewer than 4 properties. "Well" with 250 nodes, 12 properties and the timeseries and
  // embeddings flags gives "Well[m,m,ts,vec]".
  const std::string_view size = n < 10 ? "vs" : n < 100 ? "s" : n < 1000 ? "m" : n < 10000 ? "l" : "vl";
  const std::string_view props = p < 4 ? "vl" : p < 9 ? "l" : p < 16 ? "m" : p < 31 ? "h" : "vh";
  std::string out = xml_escape(name);
  out += '[';
  out += size;
  out += ',';
  out += props;
  const std::string tags = describe_capability_tags(caps);
  if (!tags.empty()) {
    out += ',';
    out += tags;
  }
  out += ']';
  return out;
}

std::optional<std::pair<std::string, std::uint64_t>> type_search_candidate(
    const DirGraph& graph, std::string_view needle, const TypeIndexEntry& entry) {
  if (is_internal_type(entry.name)) return std::nullopt;
  const std::uint64_t count = entry.nodes.size();
  // A type with a parent is a supporting type and is left out even when its name would match.
  if (graph.parent_types->contains(entry.name)) return std::nullopt;
  if (needle.empty()) return std::make_pair(entry.name, count);
  // The name is folded like the caller folds the needle (full lower case), so a name outside
  // ASCII is found by itself.
  const std::string folded = to_lower_full(entry.name);
  if (folded.find(needle) == std::string::npos) return std::nullopt;
  return std::make_pair(entry.name, count);
}

std::string embedding_text_column(std::string_view column) {
  // The suffix test guarantees the four bytes removed are there. "title_emb" gives "title", and
  // "_emb" alone gives an empty name.
  if (column.size() > 3 && column.ends_with("_emb")) column.remove_suffix(4);
  return std::string(column);
}

std::vector<EmbeddingSummary> embedding_summaries(const DirGraph& graph, std::string_view type,
                                                  bool relationships) {
  const EmbeddingStoreMap& stores = relationships ? graph.edge_embeddings : graph.node_embeddings;
  std::vector<EmbeddingSummary> out;
  for (const auto& [key, store] : stores) {
    if (key.first != type) continue;
    out.push_back({embedding_text_column(key.second), store->dimension(),
                   static_cast<std::uint64_t>(store->node_to_slot().size()), store->has_index()});
  }
  // Stores named "title" and "title_emb" share the text column "title"; the stable sort keeps such
  // ties in the order of the store map.
  std::stable_sort(out.begin(), out.end(),
                   [](const EmbeddingSummary& a, const EmbeddingSummary& b) { return a.name < b.name; });
  return out;
}

// Each attribute brings its own leading space, so the result can follow a tag name directly, and
// it is empty when there is nothing to show. One store might read "title(dim=384,count=20,hnsw)".
std::string connection_search_attributes(const DirGraph& graph, std::string_view type) {
  std::string out;
  std::string stores;
  for (const EmbeddingSummary& s : embedding_summaries(graph, type, true)) {
    if (!stores.empty()) stores += ',';
    stores += s.name;
    stores += "(dim=";
    append_uint(stores, s.dim);
    stores += ",count=";
    append_uint(stores, s.count);
    if (s.hnsw) stores += ",hnsw";
    stores += ')';
  }
  if (!stores.empty()) out += " embeddings=\"" + xml_escape(stores) + "\"";
  std::vector<std::string> props;
  for (const auto& [key, index] : graph.edge_text_indexes)
    if (key.first == type) props.push_back(key.second);
  // Sorted so that the output does not depend on the order of the index container.
  std::sort(props.begin(), props.end());
  if (!props.empty()) {
    std::string joined;
    for (const std::string& p : props) {
      if (!joined.empty()) joined += ',';
      joined += p;
    }
    out += " text_index=\"" + xml_escape(joined) + "\"";
  }
  return out;
}

// The tag and hints are inserted unescaped. A hint that is present but empty still counts, so it
// yields a line, and the separator appears whenever both are present.
std::optional<std::string> retrieval_hint_line(std::string_view tag,
                                               std::optional<std::string_view> node_hint,
                                               std::optional<std::string_view> rel_hint) {
  if (!node_hint && !rel_hint) return std::nullopt;
  std::string out = "    <";
  out += tag;
  out += " hint=\"";
  if (node_hint) out += *node_hint;
  if (node_hint && rel_hint) out += "; ";
  if (rel_hint) out += *rel_hint;
  out += "\"/>\n";
  return out;
}

}  // namespace tovlex::introspection
