// KnowledgeGraph: the writes made from a selection chain. create_relationships (and its
// spelling create_connections) stores the chain as relationships; connection_types lists the
// relationship types under the word connection.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/selection/ancestor_properties.h"
#include "engine/selection/chain_connections.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/connection_summary_py.h"
#include "python/graph/pyapi/kg_reports.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/write_guard.h"
#include "python/graph/pyapi/write_warnings.h"

namespace tovlex::py {

namespace {

// The order is a contract with chain_create_arguments, which reads these by position:
// connection_type is argv[0] and target_type is argv[5].
constexpr const char* kChainCreateParams[] = {"connection_type", "keep_selection",
                                              "conflict_handling", "properties",
                                              "source_type", "target_type"};
// This description and the next differ only in the method name. Both share one parameter list, so
// the two spellings accept the same arguments.
constexpr FunctionDescription kCreateRelationshipsDesc{"KnowledgeGraph", "create_relationships",
                                                       kChainCreateParams, 0, 1};
constexpr FunctionDescription kCreateConnectionsDesc{"KnowledgeGraph", "create_connections",
                                                     kChainCreateParams, 0, 1};

// The call's arguments as owned C++ values. chain_create hands the engine string views into this
// struct, so it has to outlive the create_chain_connections call.
struct ChainCreateArgs {
  std::string connection_type;
  bool keep_selection = false;
  std::optional<std::string> conflict_handling;
  std::optional<ChainPropertyCopy> properties;
  std::optional<std::string> source_type;
  std::optional<std::string> target_type;
};

ChainCreateArgs chain_create_arguments(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(desc, call, argv);
  ChainCreateArgs a;
  a.connection_type = arg_str(argv[0], "connection_type");
  // Left out means false here, whereas add_properties treats a missing keep_selection as true.
  a.keep_selection = !is_absent(argv[1]) && arg_bool(argv[1], "keep_selection");
  a.conflict_handling = opt_str(argv[2], "conflict_handling");
  PyObject* properties = is_absent(argv[3]) ? nullptr : arg_dict(argv[3], "properties");
  a.source_type = opt_str(argv[4], "source_type");
  a.target_type = opt_str(argv[5], "target_type");
  // An empty dict still sets a.properties, to an empty map, so the engine can tell properties={}
  // from an omitted argument. The entries are converted after source_type and target_type have
  // been read.
  if (properties != nullptr) {
    ChainPropertyCopy copy;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its key and value, so both are copied into C++ strings at once. For {'B':
    // ['a', 'b']} the map gets the entry B with the names a and b.
    while (PyDict_Next(properties, &pos, &key, &value)) {
      std::string type = arg_str(key, "properties");
      copy.insert_or_assign(std::move(type), arg_str_list(value, "properties"));
    }
    a.properties = std::move(copy);
  }
  return a;
}

// The view points into the caller's string and is valid only as long as that string. An absent
// text stays absent and does not become an empty one.
std::optional<std::string_view> chain_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The catalogue check of a locked schema after a write on a copy: a refusal puts the graph of
// before the write back.
void check_locked_catalogue(KnowledgeGraphHandle& handle, Arc<DirGraph> before) {
  // The guard compares the catalogue of before with that of the written graph, so before may be
  // moved from only in the catch branch. The bare throw passes the original exception on with its
  // type intact.
  try {
    guard_locked_catalogue(*before, *handle.graph);
  } catch (...) {
    handle.graph = std::move(before);
    throw;
  }
}

// Shared body of both spellings; desc tells it which one was called. The arguments are converted
// before the borrow is taken, the checks come before the write, and the result goes into a derived
// handle while self also keeps the written graph.
PyRef chain_create(PyObject* self, const FastArgs& call, const FunctionDescription& desc) {
  const ChainCreateArgs a = chain_create_arguments(desc, call);
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);

  // The handle writes its own copy of a graph others hold: say so before anything changes, so a
  // warning turned into an error leaves everything as it was.
  warn_of_a_write_on_a_copy(
      handle, {fmt::format("create_relationships('{}')", a.connection_type),
               fmt::format("g = g.select(...).create_relationships('{}')", a.connection_type),
               "use the equivalent `add_relationships(data=cypher_result, ...)` form", "edges"});
  guard_write(handle);

  // Under a locked schema the write runs on a copy that is dropped when it brought new names.
  Arc<DirGraph> before;
  // This second reference keeps the old graph alive and makes it shared, so the write below cannot
  // happen in place. With an unlocked schema before stays empty and the catalogue check is
  // skipped.
  if (handle.graph->schema_locked) before = handle.graph;
  // Takes handle.graph by reference because the handle's Arc may be pointed at a fresh copy. Use
  // the returned reference from here on, not one obtained earlier.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  ConnectionUpsertResult result = create_chain_connections(
      graph, *handle.selection, a.connection_type, chain_view(a.conflict_handling), a.properties,
      chain_view(a.source_type), chain_view(a.target_type));
  if (auto* message = std::get_if<std::string>(&result))
    throw EngineError::invalid_argument(*message);
  // Runs before the logged write, so relationships refused by the locked catalogue do not reach
  // it.
  if (before) check_locked_catalogue(handle, std::move(before));
  run_logged_write(handle);

  // keep_selection decides what the derived handle carries over from the chain. The load report is
  // recorded on that handle, which is the one the caller receives, and not on self.
  KnowledgeGraphHandle derived = derive_handle(handle, a.keep_selection);
  derived.record_report(
      OperationReport::from_load(std::get<ConnectionOperationReport>(result)));
  return knowledge_graph_into_py(std::move(derived));
}

// method_kw takes the function as a template argument, so each Python spelling needs a function of
// its own that supplies its description.
PyRef kg_create_relationships(PyObject* self, const FastArgs& call) {
  return chain_create(self, call, kCreateRelationshipsDesc);
}

PyRef kg_create_connections(PyObject* self, const FastArgs& call) {
  return chain_create(self, call, kCreateConnectionsDesc);
}

constexpr const char* kAddPropertiesParams[] = {"properties", "keep_selection"};
constexpr FunctionDescription kAddPropertiesDesc{"KnowledgeGraph", "add_properties",
                                                 kAddPropertiesParams, 0, 1};

// A sequence whose items are all str (a bare str, bytes or a dict is not one).
std::optional<std::vector<std::string>> ancestor_name_list(PyObject* value) {
  // str and bytes pass Python's sequence check, so without this test 'ab' would be read as the two
  // names 'a' and 'b'. A dict is turned away here because ancestor_specs reads it as a mapping.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || PyDict_Check(value) ||
      !PySequence_Check(value))
    return std::nullopt;
  // Returns a list or tuple as it is and copies other sequences into a new list. Either way items
  // owns a reference, which keeps the borrowed items below alive.
  PyRef items = PyRef::steal(PySequence_Fast(value, "properties"));
  if (!items) {
    // A sequence that fails while being read counts as not being a name list. The pending Python
    // error must be cleared, because ancestor_specs goes on to raise its own.
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> names;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // One item of another type rejects the whole list: ['a', 1] yields nothing, and ancestor_specs
    // then reports "Got: list".
    if (!PyUnicode_Check(item)) return std::nullopt;
    names.push_back(arg_str(item, "properties"));
  }
  return names;
}

// Turns the properties dict into one spec per ancestor type, in the dict's order. The shape of
// each value picks the form: a list of names copies, a dict renames or aggregates, and anything
// else is refused with its Python type name.
AncestorSpecs ancestor_specs(PyObject* properties) {
  AncestorSpecs specs;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(properties, &pos, &key, &value)) {
    std::string type = arg_str(key, "properties");
    AncestorPropertySpec spec;
    if (std::optional<std::vector<std::string>> names = ancestor_name_list(value)) {
      // An empty list means every property, not none: {'B': []} becomes CopyAll and {'B': ['a']}
      // becomes CopyNamed. The test has to precede the move of names below.
      spec.form = names->empty() ? AncestorPropertySpec::Form::CopyAll
                                 : AncestorPropertySpec::Form::CopyNamed;
      spec.names = std::move(*names);
    } else if (PyDict_Check(value)) {
      spec.form = AncestorPropertySpec::Form::Mapped;
      PyObject* target = nullptr;
      PyObject* expression = nullptr;
      Py_ssize_t inner = 0;
      // The key is the new property name and the value is the source property or expression, so
      // {'n': 'count(*)'} gives the pair ("n", "count(*)"). Both sides must be strings.
      while (PyDict_Next(value, &inner, &target, &expression))
        spec.mapped.emplace_back(arg_str(target, "properties"), arg_str(expression, "properties"));
    } else {
      throw EngineError::invalid_argument(fmt::format(
          "Value for type '{}' must be a list (copy) or dict (rename/aggregate). Got: {}", type,
          Py_TYPE(value)->tp_name));
    }
    specs.emplace_back(std::move(type), std::move(spec));
  }
  return specs;
}

// Writes ancestor properties and returns a derived handle, following the same sequence as
// chain_create: check, copy if locked, write, check the catalogue, log, derive.
PyRef kg_add_properties(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kAddPropertiesDesc, call, argv);
  PyObject* properties = arg_dict(argv[0], "properties");
  // Left out means true, so the returned handle keeps the selection unless the caller passes
  // False.
  const bool keep_selection = is_absent(argv[1]) || arg_bool(argv[1], "keep_selection");
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  // The whole dict is converted before the graph is prepared for writing, so a badly shaped value
  // is reported while nothing has changed.
  const AncestorSpecs specs = ancestor_specs(properties);
  guard_write(handle);
  warn_of_a_write_on_a_copy(handle, {"add_properties()",
                                     "g = g.select(...).traverse(...).add_properties({...})",
                                     "use the equivalent `g.cypher(\"MATCH ... SET ...\")` form",
                                     "properties"});

  Arc<DirGraph> before;
  // As in chain_create, the extra reference preserves the graph from before the write, which
  // check_locked_catalogue puts back if it refuses the new names.
  if (handle.graph->schema_locked) before = handle.graph;
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  auto result = add_properties_from_ancestors(graph, *handle.selection, specs);
  // A string in the variant is the engine's refusal, and its text becomes the message of the
  // exception.
  if (auto* message = std::get_if<std::string>(&result))
    throw EngineError::invalid_argument(*message);
  if (before) check_locked_catalogue(handle, std::move(before));
  const AncestorWriteCounts counts = std::get<AncestorWriteCounts>(result);
  run_logged_write(handle);

  KnowledgeGraphHandle derived = derive_handle(handle, keep_selection);
  // make_mut gives the derived handle a selection of its own before the step is added, so the plan
  // of the handle the method was called on does not grow. The step's first number is the
  // properties set and its last the nodes updated.
  derived.selection.make_mut().execution_plan.push_back(
      PlanStep{counts.properties_set, "ADD_PROPERTIES", std::nullopt, counts.nodes_updated});
  return knowledge_graph_into_py(std::move(derived));
}

// Describes the whole graph whatever is selected, since only the graph is passed on. The overview
// is built anew at each call, under a shared borrow because nothing is written.
PyRef kg_connection_types(PyObject* self) {
  SharedBorrow borrow(self);
  return connection_summary_to_py(schema_overview_build(*handle_of(self).graph));
}

// The text up to the "--" line in each entry is what Python shows as the signature. Keep it in
// step with kChainCreateParams and kAddPropertiesParams, which do the actual parsing.
const PyMethodDef kChainWriteMethods[] = {
    method_kw<&kg_create_relationships>(
        "create_relationships",
        "create_relationships($self, connection_type, keep_selection=None, "
        "conflict_handling=None, properties=None, source_type=None, target_type=None)\n--\n\n"
        "Materialise direct relationships from the selection chain; assign the returned graph "
        "to keep them.\n\n"
        "A chain holds its graph twice (the graph variable and the view), so the relationships\n"
        "land on a copy that the graph variable the chain started from never sees (a\n"
        "UserWarning says so): g = g.select(...).create_relationships('LINK') keeps them."),
    method_kw<&kg_create_connections>(
        "create_connections",
        "create_connections($self, connection_type, keep_selection=None, "
        "conflict_handling=None, properties=None, source_type=None, target_type=None)\n--\n\n"
        "Pointer to create_relationships(), the primary spelling; a connection is a "
        "relationship."),
    method_kw<&kg_add_properties>(
        "add_properties",
        "add_properties($self, properties, keep_selection=None)\n--\n\n"
        "Enrich selected (leaf) nodes by copying, renaming, aggregating, or computing properties "
        "from their ancestor nodes in the traversal hierarchy.\n\n"
        "{'B': ['a', 'b']} copies the listed properties of each leaf's B ancestor, {'B': []} all "
        "of them, {'B': {'new': 'old'}} one under a new name; {'B': {'n': 'count(*)', 'avg': "
        "'mean(depth)'}} writes aggregates of the leaves (count, sum, mean, min, max, std, "
        "collect) onto each B."),
    method_noargs<&kg_connection_types>(
        "connection_types",
        "connection_types($self)\n--\n\n"
        "Pointer to relationship_types(), the primary spelling; a connection is a "
        "relationship."),
};

const MethodBlock kChainWriteBlock{kChainWriteMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kChainWriteBlock,
                           block_priority(BlockOrder::KgConnectionAliases))

}  // namespace tovlex::py
