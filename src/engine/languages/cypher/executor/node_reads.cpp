#include "engine/languages/cypher/executor/node_reads.h"

#include <algorithm>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::cypher {

namespace {

// The point of a (lat field, lon field) pair, when both fields hold numbers.
std::optional<Value> point_from_fields(const NodeView& view, const TypePropertyKey& fields) {
  ValueRef lat = view.property_ref(InternedKey::from_name(fields.first));
  if (!lat) return std::nullopt;
  std::optional<double> la = spatial_number(*lat);
  if (!la) return std::nullopt;
  ValueRef lon = view.property_ref(InternedKey::from_name(fields.second));
  if (!lon) return std::nullopt;
  std::optional<double> lo = spatial_number(*lon);
  if (!lo) return std::nullopt;
  return Value::point(*la, *lo);
}

// The virtual keys of a type's spatial configuration. A key whose fields are missing or not
// numeric falls through to the next rule, so a point or shape may share the name "location".
Value spatial_property(const NodeView& view, std::string_view name, const SpatialConfig& config) {
  if (name == "location" && config.location) {
    if (auto p = point_from_fields(view, *config.location)) return std::move(*p);
  }
  if (name == "geometry" && config.geometry) {
    if (ValueRef g = view.property_ref(InternedKey::from_name(*config.geometry))) return *g;
  }
  if (auto it = config.points.find(std::string(name)); it != config.points.end()) {
    if (auto p = point_from_fields(view, it->second)) return std::move(*p);
  }
  if (auto it = config.shapes.find(std::string(name)); it != config.shapes.end()) {
    return view.property_ref(InternedKey::from_name(it->second)).to_value();
  }
  return Value::null();
}

// Whether the graph declares an id or title alias for some type. Most declare none: the type's
// name is then not looked up.
bool has_aliases(const DirGraph& graph) {
  return !graph.id_field_aliases->empty() || !graph.title_field_aliases->empty();
}

// `name` on a node of the view's type, with the type's id and title aliases mapped to "id" and
// "title".
std::string_view resolved_name(const DirGraph& graph, const NodeView& view,
                               std::string_view name) {
  const std::string& type_name = graph.interner.resolve(view.record->node_type);
  return graph.resolve_property_alias(type_name, name);
}

}  // namespace

std::optional<double> spatial_number(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Float64: return v.as_float64();
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    default: return std::nullopt;
  }
}

Value node_builtin_property(const NodeView& view, std::string_view name, InternedKey key,
                            const DirGraph& graph) {
  // id and title answer from the record (or its type's columns) before any stored property.
  if (name == "title") return view.title();
  if (name == "id") return view.id();
  if (ValueRef stored = view.property_ref(key)) return *stored;
  // A missing property (most are missing on some nodes) looks the type's name up only when the
  // answer needs it.
  if (name == "node_type" || name == "label" || name == "type") {
    return Value::string(graph.interner.resolve(view.record->node_type));
  }
  if (name == "name") return view.title();
  if (graph.spatial_configs.empty()) return Value::null();
  const std::string& type_name = graph.interner.resolve(view.record->node_type);
  auto it = graph.spatial_configs.find(type_name);
  if (it == graph.spatial_configs.end()) return Value::null();
  return spatial_property(view, name, it->second);
}

Value node_property_with_aliases(const NodeView& view, std::string_view name,
                                 const DirGraph& graph) {
  if (!has_aliases(graph))
    return node_builtin_property(view, name, InternedKey::from_name(name), graph);
  const std::string_view resolved = resolved_name(graph, view, name);
  return node_builtin_property(view, resolved, InternedKey::from_name(resolved), graph);
}

AliasedPropertyReader::AliasedPropertyReader(const DirGraph& graph, std::string_view name)
    : graph_(graph),
      name_(name),
      key_(InternedKey::from_name(name)),
      aliased_(has_aliases(graph)) {}

Value AliasedPropertyReader::read(const NodeView& view) {
  if (!aliased_) return node_builtin_property(view, name_, key_, graph_);
  const InternedKey type = view.record->node_type;
  if (by_type_.empty() || by_type_.back().type != type) {
    auto met = std::find_if(by_type_.begin(), by_type_.end(),
                            [&](const Resolved& r) { return r.type == type; });
    if (met == by_type_.end()) {
      const std::string_view resolved = resolved_name(graph_, view, name_);
      by_type_.push_back(Resolved{type, resolved, InternedKey::from_name(resolved)});
    } else {
      std::iter_swap(met, by_type_.end() - 1);
    }
  }
  const Resolved& r = by_type_.back();
  return node_builtin_property(view, r.name, r.key, graph_);
}

Value node_id_value(const GraphBackend& backend, std::uint32_t index) {
  std::optional<Value> id = backend.node_id(index);
  return id ? std::move(*id) : Value::null();
}

std::optional<NodeValue> node_value_for_index(const DirGraph& graph, std::uint32_t index) {
  // On a disk graph the view's record is a pinned copy; it must outlive the projection.
  PinGuard pin = graph.backend.pin_reads();
  std::optional<NodeView> view = graph.backend.node_view(index);
  if (!view) return std::nullopt;
  return materialize_node_value(index, *view, graph.node_value_context());
}

}  // namespace tovlex::cypher
