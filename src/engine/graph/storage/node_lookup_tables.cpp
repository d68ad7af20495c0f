/*
 * Indexes the nodes of one type by id and by title, and reads the properties of the edges that
 * join listed nodes to a fixed node. The finished tables hold their own keys, so a lookup goes to
 * neither the backend nor a pin. The scan returns to the backend on each call and pins it for that
 * call alone.
 */
#include "engine/graph/storage/node_lookup_tables.h"

#include <utility>

#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/property_lists.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// The first edge from `from` to `to`, as the outgoing walk of `from` meets it.
std::optional<EdgeRef> lookup_first_edge_between(const GraphBackend& backend, std::uint32_t from,
                                                 std::uint32_t to) {
  EdgeCursor cursor = backend.edges_directed(from, Direction::Outgoing);
  while (std::optional<EdgeRef> e = cursor.next())
    if (e->target == to) return e;
  return std::nullopt;
}

}  // namespace

NodeLookupTables node_lookup_tables(const GraphBackend& backend, std::string node_type) {
  if (node_type.empty()) throw EngineError::invalid_argument("Node type cannot be empty");
  NodeLookupTables out;
  // The key is taken before the name is moved into the result, as the move leaves node_type
  // without its text.
  const InternedKey type_key = InternedKey::from_name(node_type);
  out.node_type = std::move(node_type);
  PinGuard pin = backend.pin_reads();
  NodeIndexIter live = backend.node_indices();
  while (std::optional<std::uint32_t> n = live.next()) {
    std::optional<NodeView> view = backend.node_view(*n);
    if (!view || view->record->node_type != type_key) continue;
    // A Null record id or title is read from the type's column store by the view.
    out.ids.insert_or_assign(view->id(), *n);
    // A later node replaces an earlier one with an equal value: if nodes 4 and 9 are both titled
    // "Oslo", the walk ends with "Oslo" leading to 9.
    out.titles.insert_or_assign(view->title(), *n);
  }
  return out;
}

std::optional<std::uint32_t> calc_value_lookup(const NodeLookupTables& tables, const Value& value) {
  if (tables.titles.empty()) return std::nullopt;
  auto it = tables.titles.find(value);
  if (it == tables.titles.end()) return std::nullopt;
  return it->second;
}

std::optional<absl::flat_hash_map<std::string, Value>> CalcNodeListScan::next() {
  PinGuard pin = backend_.pin_reads();
  while (pos_ < nodes_.size()) {
    // The position moves on before the tests, so a node passed over is not tried again by the next
    // call.
    const std::uint32_t n = nodes_[pos_++];
    std::optional<EdgeRef> e = lookup_first_edge_between(backend_, fixed_, n);
    // This searches the outgoing edges of the listed node, so it runs only when the fixed node has
    // no edge to it.
    if (!e) e = lookup_first_edge_between(backend_, n, fixed_);
    if (!e) continue;
    const EdgeData* data = e->data != nullptr ? e->data : backend_.edge_record(e->edge);
    if (data == nullptr) continue;
    absl::flat_hash_map<std::string, Value> out = props::collect_to_map(data->properties, interner_);
    out.insert_or_assign("connection_type",
                         Value::string(props::key_name(interner_, data->connection_type)));
    return out;
  }
  return std::nullopt;
}

}  // namespace tovlex
