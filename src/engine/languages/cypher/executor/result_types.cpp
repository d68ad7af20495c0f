/*
 * Keeps the per-row bindings of a running query and guards the reading of its final table.
 * Look-ups and binds of each kind share one scan by name, so a row's four lists behave alike. Rows
 * travel between steps through a stream whose `next` and `take_rest` share one cursor; draining
 * prefers the bulk route. At the end, callers are expected to pass the graph check and then an
 * index or range check before reading deferred rows, and finished values lose their identity
 * stamps, with shared containers copied only where something changes.
 */
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/chunked_array.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Variable names are short, and a row looks its bindings up many times per row: a byte loop
// beats a memcmp call on names of a few bytes, which often differ only in their last byte.
inline bool same_name(const std::string& a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  // Names over 16 bytes go to the library compare, where the call pays for itself.
  if (n > 16) return std::string_view(a) == b;
  const char* x = a.data();
  const char* y = b.data();
  // Runs from the last byte back, so "n1" against "n2" is settled by the first comparison. An
  // empty name never enters the loop and equals another empty one.
  for (std::size_t i = n; i > 0; --i) {
    if (x[i - 1] != y[i - 1]) return false;
  }
  return true;
}

template <class T>
const T* find_named(const NamedBindings<T>& list, std::string_view name) noexcept {
  for (const auto& entry : list) {
    if (same_name(entry.name, name)) return &entry.value;
  }
  return nullptr;
}

// `Name` is std::string&& (moved in when appended) or const std::string& (copied then).
template <class T, class Name>
void set_or_append(NamedBindings<T>& list, Name&& name, T&& value) {
  // Scanning before appending is what keeps one entry per name, which the hinted look-ups rely on.
  // `name` is consumed only by the append below; on a replacement the caller's string is left as
  // it was.
  for (auto& entry : list) {
    if (same_name(entry.name, name)) {
      entry.value = std::move(value);
      return;
    }
  }
  // Built in place: the name is copied (or moved) once, not into a temporary and then moved again.
  list.emplace_back(std::forward<Name>(name), std::move(value));
}

// Whether finishing `v` would change anything; lets shared maps and lists without
// relationships pass through without a copy.
bool needs_finishing(const Value& v) noexcept {
  // Must cover the same tags as materialize_result_value: a container kind handled there but not
  // here would be skipped inside a shared list or a map, and its stamps would stay in the output.
  switch (v.tag()) {
    case ValueTag::Relationship: return v.as_rel().incarnation.has_value();
    case ValueTag::Path:
      for (const RelValue& r : v.as_path().rels) {
        if (r.incarnation) return true;
      }
      return false;
    case ValueTag::List:
      for (const Value& e : v.as_list()) {
        if (needs_finishing(e)) return true;
      }
      return false;
    case ValueTag::Map:
      for (const PropEntry& e : *v.as_map()) {
        if (needs_finishing(e.value)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

// Null covers three cases alike: the binding keeps no stamps, step `i` lies past their end, or
// that step's own entry is empty. The pointer leads into `stamps` and lasts only while that vector
// is unchanged.
const RelationshipIncarnation* PathBinding::stamp(std::size_t i) const noexcept {
  if (!stamps || i >= stamps->size()) return nullptr;
  const auto& s = (*stamps)[i];
  return s ? &*s : nullptr;
}

// Returns an optional rather than a bare index, so a node bound at index 0 stays distinct from an
// unbound name.
std::optional<std::uint32_t> ResultRow::node_binding(std::string_view name) const noexcept {
  const std::uint32_t* n = find_named(nodes, name);
  if (n == nullptr) return std::nullopt;
  return *n;
}

// A stale hint costs time, not correctness: the name at that position is compared before its value
// is used, and a mismatch falls back to the full scan. When the name is unbound, `hint` keeps its
// old value.
std::optional<std::uint32_t> ResultRow::node_binding_at(std::string_view name,
                                                        std::size_t& hint) const noexcept {
  if (hint < nodes.size() && same_name(nodes[hint].name, name)) return nodes[hint].value;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (same_name(nodes[i].name, name)) {
      hint = i;
      return nodes[i].value;
    }
  }
  return std::nullopt;
}

void ResultRow::bind_node_at(const std::string& name, std::uint32_t node, std::size_t& hint) {
  if (hint < nodes.size() && same_name(nodes[hint].name, name)) {
    nodes[hint].value = node;
    return;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (same_name(nodes[i].name, name)) {
      nodes[i].value = node;
      hint = i;
      return;
    }
  }
  // Taken before the append, so it is the new entry's position: with two nodes bound, the third
  // lands at index 2 and `hint` becomes 2.
  hint = nodes.size();
  nodes.emplace_back(name, node);
}

const EdgeBinding* ResultRow::edge_binding(std::string_view name) const noexcept {
  return find_named(edges, name);
}

const PathBinding* ResultRow::path_binding(std::string_view name) const noexcept {
  return find_named(paths, name);
}

// A name projected as Null gives a pointer to a Null value; nullptr means the name is not
// projected at all.
const Value* ResultRow::projected_value(std::string_view name) const noexcept {
  return find_named(projected, name);
}

void ResultRow::bind_node(const std::string& name, std::uint32_t node) {
  set_or_append(nodes, name, std::move(node));
}

void ResultRow::bind_node(std::string&& name, std::uint32_t node) {
  set_or_append(nodes, std::move(name), std::move(node));
}

void ResultRow::bind_edge(const std::string& name, EdgeBinding edge) {
  set_or_append(edges, name, std::move(edge));
}

void ResultRow::bind_edge(std::string&& name, EdgeBinding edge) {
  set_or_append(edges, std::move(name), std::move(edge));
}

void ResultRow::bind_path(const std::string& name, PathBinding path) {
  set_or_append(paths, name, std::move(path));
}

void ResultRow::bind_path(std::string&& name, PathBinding path) {
  set_or_append(paths, std::move(name), std::move(path));
}

// Touches only `projected`: a node, relationship or path bound under the same name stays in its
// own list.
void ResultRow::bind_value(const std::string& name, Value value) {
  set_or_append(projected, name, std::move(value));
}

void ResultRow::bind_value(std::string&& name, Value value) {
  set_or_append(projected, std::move(name), std::move(value));
}

void set_named_value(NamedBindings<Value>& list, std::string name, Value value) {
  set_or_append(list, std::move(name), std::move(value));
}

void set_named_value(NamedBindings<Value>& list, const BindingName& name, Value value) {
  for (auto& entry : list) {
    if (entry.name == name) {
      entry.value = std::move(value);
      return;
    }
  }
  list.push_back(NamedBinding<Value>{name, std::move(value)});
}

RowStream stream_of_made_rows(std::vector<std::string> columns, std::vector<ResultRow> rows) {
  struct Made {
    std::vector<ResultRow> rows;
    std::size_t next = 0;
  };
  // Both closures hold this one state, so rows already pulled by `next` are not handed out again
  // by `take_rest`. Copies of the stream share the position too.
  auto made = std::make_shared<Made>();
  made->rows = std::move(rows);
  RowStream out;
  out.columns = std::move(columns);
  out.next = [made]() -> std::optional<ResultRow> {
    if (made->next >= made->rows.size()) return std::nullopt;
    return std::move(made->rows[made->next++]);
  };
  out.take_rest = [made]() {
    std::vector<ResultRow> rest = std::move(made->rows);
    // The slots before `next` hold rows already moved out. With 5 rows and 2 yielded, the first 2
    // are erased and 3 are returned.
    if (made->next > 0) rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(made->next));
    // Empty rows with the position back at 0 make a later `next` report the end, and a second
    // `take_rest` return an empty list.
    made->rows = std::vector<ResultRow>();
    made->next = 0;
    return rest;
  };
  return out;
}

std::vector<ResultRow> drain_rows(RowStream& stream) {
  // Takes what is left, not the whole stream: rows pulled earlier through `next` are absent from
  // the result.
  if (stream.take_rest) return stream.take_rest();
  // Gathered by chunks and moved once into a list of the exact length: a list grown row by row
  // would hold up to three times the rows while it moves them.
  ChunkedArray<ResultRow> gathered;
  while (std::optional<ResultRow> row = stream.next()) gathered.push_back(std::move(*row));
  std::vector<ResultRow> out;
  gathered.move_into(out);
  return out;
}

QueryDiagnostics& QueryResult::ensure_diagnostics() {
  if (!diagnostics) diagnostics.emplace();
  return *diagnostics;
}

void check_result_graph_identity(const LazyResultTable& table, std::uint64_t graph_id,
                                 std::uint64_t graph_version) {
  // The identity comes first because a version number is only compared within one graph object;
  // two different graphs could carry equal versions.
  if (graph_id != table.graph_id) {
    throw EngineError::invalid_argument("graph", fmt::format("graph id {}", table.graph_id),
                                        fmt::format("graph id {}", graph_id));
  }
  if (graph_version != table.snapshot_version) {
    throw EngineError::invalid_argument(
        "graph", fmt::format("snapshot version {}", table.snapshot_version),
        fmt::format("snapshot version {}", graph_version));
  }
}

void check_result_row_index(std::uint64_t row_count, std::uint64_t index) {
  // With 3 rows, indexes 0 to 2 pass and 3 is refused; an empty table refuses every index.
  if (index >= row_count) {
    throw EngineError::invalid_argument("index", fmt::format("an index below {}", row_count),
                                        std::to_string(index));
  }
}

void check_result_row_range(std::uint64_t row_count, std::uint64_t start, std::uint64_t end) {
  // Together the two tests also bound `start`, since start <= end <= row_count. With 5 rows, 5..5
  // passes as empty, while 4..6 and 3..2 are refused.
  if (end < start || end > row_count) {
    throw EngineError::invalid_argument("range", fmt::format("a range within 0..{}", row_count),
                                        fmt::format("{}..{}", start, end));
  }
}

void materialize_result_value(Value& value) {
  switch (value.tag()) {
    case ValueTag::Relationship: value.as_rel_mut().incarnation.reset(); return;
    case ValueTag::Path:
      for (RelValue& r : value.as_path_mut().rels) r.incarnation.reset();
      return;
    case ValueTag::List:
      // A list shared with other rows is copied only when something in it changes.
      if (value.as_list().shares_buffer() && !needs_finishing(value)) return;
      // An unshared list is walked without a scan first; each element decides for itself whether
      // it has to be copied.
      for (Value& e : value.as_list_mut()) materialize_result_value(e);
      return;
    case ValueTag::Map: {
      if (!needs_finishing(value)) return;
      // The map may be shared with the graph or other rows: finish a private copy.
      PropMap& map = PropMap::make_exclusive(value.as_map_mut());
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (!needs_finishing(map[i].value)) continue;
        Value v = map[i].value;
        materialize_result_value(v);
        // Copied out so that the insert is not given a reference into the map it is changing. The
        // name is already present, so the entry is replaced and the loop's size holds.
        std::string name = map[i].name;
        map.insert_in_place(name, std::move(v));
      }
      return;
    }
    default: return;
  }
}

}  // namespace tovlex::cypher
