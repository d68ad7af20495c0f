// KnowledgeGraph.add_nodes_bulk and the relationship spellings add_relationships_bulk,
// add_relationships_from_source, add_connections_bulk and add_connections_from_source: several
// node types, or several relationship types, from a list of specification dicts that each carry
// one pandas frame. Every specification is one engine upsert under the engine's defaults; the
// call ends with one selection reset and one logged write.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/schema/type_counts.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/mutation/write_prologue.h"
#include "engine/selection/selection.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/graph/pyapi/loading_methods.h"
#include "python/graph/pyapi/loading_reports.h"
#include "python/graph/pyapi/write_guard.h"

namespace tovlex::py {

namespace {

constexpr const char* kNodesParams[] = {"nodes"};
constexpr const char* kConnectionsParams[] = {"connections"};
constexpr KeywordOnlyParam kProvenanceKeywords[] = {{"git_sha", false}, {"modified_by", false}};
constexpr FunctionDescription kAddNodesBulk{"KnowledgeGraph", "add_nodes_bulk", kNodesParams, 0,
                                            1, kProvenanceKeywords};
constexpr FunctionDescription kAddRelationshipsBulk{"KnowledgeGraph", "add_relationships_bulk",
                                                    kConnectionsParams, 0, 1,
                                                    kProvenanceKeywords};
constexpr FunctionDescription kAddRelationshipsFromSource{
    "KnowledgeGraph", "add_relationships_from_source", kConnectionsParams, 0, 1,
    kProvenanceKeywords};
constexpr FunctionDescription kAddConnectionsBulk{"KnowledgeGraph", "add_connections_bulk",
                                                  kConnectionsParams, 0, 1, kProvenanceKeywords};
constexpr FunctionDescription kAddConnectionsFromSource{
    "KnowledgeGraph", "add_connections_from_source", kConnectionsParams, 0, 1,
    kProvenanceKeywords};

struct BulkArgs {
  PyObject* specs = nullptr;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
};

BulkArgs convert_bulk_arguments(const FunctionDescription& desc, const FastArgs& call,
                                PyObject* (&argv)[3]) {
  extract_arguments(desc, call, argv);
  return BulkArgs{argv[0], std::nullopt, std::nullopt};
}

// The list, then the two provenance texts, each checked in that order.
void check_bulk_arguments(BulkArgs& a, PyObject* (&argv)[3], const char* list_param) {
  a.specs = arg_list(argv[0], list_param);
  a.git_sha = opt_str(argv[1], "git_sha");
  a.modified_by = opt_str(argv[2], "modified_by");
}

// A spec's value under `key`, or null when the dict has no such key. Borrowed from the dict.
PyObject* spec_item(PyObject* spec, const char* key) {
  PyObject* value = PyDict_GetItemString(spec, key);
  if (value == nullptr && PyErr_Occurred()) throw_pending();
  return value;
}

[[noreturn]] void raise_key_error(const std::string& text) { throw_error(PyExc_KeyError, text); }

std::string required_text(PyObject* spec, const char* key, const char* spec_kind) {
  PyObject* value = spec_item(spec, key);
  if (value == nullptr) raise_key_error(fmt::format("Missing '{}' in {} spec", key, spec_kind));
  return arg_str(value, key);
}

// The number of rounds of a walk over `list`: re-read each round, never above the length it had
// when the walk began, so a list that shrinks under the walk is not read past its end.
bool next_round(PyObject* list, Py_ssize_t round, Py_ssize_t initial_length) {
  return round < std::min(initial_length, PyList_GET_SIZE(list));
}

void set_count(PyObject* result, const std::string& key, std::uint64_t count) {
  dict_set(result, std::string_view(key), py_u64(count));
}

// The name a spec's frame goes by in a refusal: "nodes[2]['data']".
std::string spec_data_param(const char* list_param, Py_ssize_t i) {
  return fmt::format("{}[{}]['data']", list_param, i);
}

// Whether the load loop below gets as far as reading a node spec's frame: a dict holding the
// three names as text and a "data" entry.
bool reaches_frame(PyObject* spec) {
  if (!PyDict_Check(spec)) return false;
  for (const char* key : {"node_type", "unique_id_field", "node_title_field"}) {
    PyObject* value = spec_item(spec, key);
    if (value == nullptr || !PyUnicode_Check(value)) return false;
  }
  return spec_item(spec, "data") != nullptr;
}

PyRef load_node_specs(KnowledgeGraphHandle& handle, const BulkArgs& a) {
  PyRef result = checked(PyDict_New());
  const Py_ssize_t length = PyList_GET_SIZE(a.specs);
  // The frames are looked at before the first spec loads, so a spec that carries something other
  // than a frame leaves the graph as it was. The look stops at the first spec the loop below
  // refuses before it reads the frame: that refusal comes first, after the specs ahead of it.
  for (Py_ssize_t i = 0; next_round(a.specs, i, length); ++i) {
    PyRef spec = PyRef::borrow(PyList_GET_ITEM(a.specs, i));
    if (!reaches_frame(spec.get())) break;
    PyRef data = PyRef::borrow(spec_item(spec.get(), "data"));
    frame_column_labels(data.get(), spec_data_param("nodes", i));
  }
  for (Py_ssize_t i = 0; next_round(a.specs, i, length); ++i) {
    PyRef spec = PyRef::borrow(PyList_GET_ITEM(a.specs, i));
    arg_dict(spec.get(), "nodes");
    const std::string node_type = required_text(spec.get(), "node_type", "node");
    const std::string unique_id_field = required_text(spec.get(), "unique_id_field", "node");
    const std::string title_field = required_text(spec.get(), "node_title_field", "node");
    PyObject* data_item = spec_item(spec.get(), "data");
    if (data_item == nullptr) {
      throw EngineError::invalid_argument("Missing 'data' in node spec");
    }
    PyRef data = PyRef::borrow(data_item);
    const std::vector<std::string> columns =
        frame_column_labels(data.get(), spec_data_param("nodes", i));
    DataFrame frame = load_frame_records(data.get(), {unique_id_field}, columns, nullptr, false,
                                         OnInvalid{OnInvalid::Warn});
    if (std::optional<std::string> hidden = bulk::hidden_id_column(frame, unique_id_field))
      throw EngineError::invalid_argument(*hidden);
    guard_locked_node_rows(*handle.graph, node_type, frame, unique_id_field, title_field, true);
    DirGraph& graph = prepare_graph_for_write(handle.graph);
    NodeUpsertResult upserted;
    {
      AllowThreads unlocked;
      ProvenanceScope provenance(graph, a.git_sha, a.modified_by);
      upserted = bulk::upsert_node_rows(graph, frame, node_type, unique_id_field,
                                        std::string_view(title_field), std::nullopt);
    }
    if (auto* message = std::get_if<std::string>(&upserted)) raise_upsert_failure(graph, *message);
    const NodeOperationReport& report = std::get<NodeOperationReport>(upserted);
    warn_merged_node_rows(report, fmt::format("add_nodes_bulk('{}')", node_type));
    set_count(result.get(), node_type, report.nodes_created + report.nodes_updated);
  }
  reset_selection(handle.selection);
  run_logged_write(handle);
  return result;
}

struct RelationshipSpec {
  std::string source_type;
  std::string target_type;
  std::string connection_name;
  PyObject* data = nullptr;  // borrowed from the entry's dict; null when absent
};

RelationshipSpec read_relationship_spec(PyObject* spec) {
  arg_dict(spec, "connections");
  RelationshipSpec s;
  s.source_type = required_text(spec, "source_type", "relationship");
  s.target_type = required_text(spec, "target_type", "relationship");
  s.connection_name = required_text(spec, "connection_name", "relationship");
  s.data = spec_item(spec, "data");
  return s;
}

}  // namespace

PyRef load_relationship_specs(KnowledgeGraphHandle& handle, PyObject* connections,
                              bool from_source, const std::optional<std::string>& git_sha,
                              const std::optional<std::string>& modified_by) {
  guard_write(handle);
  // The types present when the call starts; types this call creates do not count.
  std::unordered_set<std::string> loaded_types;
  if (from_source) {
    for (std::string& name : collect_node_type_names(*handle.graph)) {
      loaded_types.insert(std::move(name));
    }
  }
  const auto loaded = [&](const RelationshipSpec& s) {
    return !from_source || (!loaded_types.empty() && loaded_types.count(s.source_type) > 0 &&
                            loaded_types.count(s.target_type) > 0);
  };

  // First pass: every spec read and every name it would intern checked, before anything loads.
  std::vector<std::string> names;
  const Py_ssize_t length = PyList_GET_SIZE(connections);
  for (Py_ssize_t i = 0; next_round(connections, i, length); ++i) {
    PyRef spec = PyRef::borrow(PyList_GET_ITEM(connections, i));
    RelationshipSpec s = read_relationship_spec(spec.get());
    if (s.data == nullptr) raise_key_error("Missing 'data' in relationship spec");
    if (!loaded(s)) continue;
    names.push_back(s.source_type);
    names.push_back(s.target_type);
    names.push_back(s.connection_name);
    PyRef data = PyRef::borrow(s.data);
    for (std::string& column : frame_column_labels(data.get(), spec_data_param("connections", i)))
      names.push_back(std::move(column));
  }
  precheck_interned_names(handle.graph->interner, names);

  PyRef result = checked(PyDict_New());
  for (Py_ssize_t i = 0; next_round(connections, i, length); ++i) {
    PyRef spec = PyRef::borrow(PyList_GET_ITEM(connections, i));
    RelationshipSpec s = read_relationship_spec(spec.get());
    if (s.data == nullptr) {
      throw EngineError::invalid_argument("Missing 'data' in relationship spec");
    }
    if (!loaded(s)) continue;
    PyRef data = PyRef::borrow(s.data);
    const std::vector<std::string> columns =
        frame_column_labels(data.get(), spec_data_param("connections", i));
    for (const char* id_column : {"source_id", "target_id"}) {
      if (std::find(columns.begin(), columns.end(), id_column) == columns.end()) {
        throw EngineError::invalid_argument(fmt::format(
            "Relationship spec for '{}' missing required '{}' column. Available: [{}]",
            s.connection_name, id_column, fmt::join(columns, ", ")));
      }
    }
    DataFrame frame = load_frame_records(data.get(), {"source_id", "target_id"}, columns, nullptr,
                                         false, OnInvalid{OnInvalid::Warn});
    if (frame.row_count() > 0) {
      guard_locked_relationship(*handle.graph, s.connection_name, s.source_type, s.target_type);
    }
    DirGraph& graph = prepare_graph_for_write(handle.graph);
    ConnectionUpsertResult upserted;
    {
      AllowThreads unlocked;
      ProvenanceScope provenance(graph, git_sha, modified_by);
      upserted = bulk::add_connections(graph, std::move(frame), s.connection_name, s.source_type,
                                       "source_id", s.target_type, "target_id", std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt);
    }
    if (auto* message = std::get_if<std::string>(&upserted)) raise_upsert_failure(graph, *message);
    set_count(result.get(), s.connection_name,
              std::get<ConnectionOperationReport>(upserted).connections_created);
  }
  reset_selection(handle.selection);
  run_logged_write(handle);
  return result;
}

namespace {

PyRef relationship_entry(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                         bool from_source) {
  PyObject* argv[3] = {};
  BulkArgs a = convert_bulk_arguments(desc, call, argv);
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  check_bulk_arguments(a, argv, "connections");
  return load_relationship_specs(handle_of(self), a.specs, from_source, a.git_sha, a.modified_by);
}

}  // namespace

PyRef kg_add_nodes_bulk(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  BulkArgs a = convert_bulk_arguments(kAddNodesBulk, call, argv);
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  check_bulk_arguments(a, argv, "nodes");
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  return load_node_specs(handle, a);
}

PyRef kg_add_relationships_bulk(PyObject* self, const FastArgs& call) {
  return relationship_entry(self, call, kAddRelationshipsBulk, false);
}
PyRef kg_add_relationships_from_source(PyObject* self, const FastArgs& call) {
  return relationship_entry(self, call, kAddRelationshipsFromSource, true);
}
PyRef kg_add_connections_bulk(PyObject* self, const FastArgs& call) {
  return relationship_entry(self, call, kAddConnectionsBulk, false);
}
PyRef kg_add_connections_from_source(PyObject* self, const FastArgs& call) {
  return relationship_entry(self, call, kAddConnectionsFromSource, true);
}

}  // namespace tovlex::py
