// KnowledgeGraph.list_recipes / get_recipe / set_recipe / delete_recipe: the recipe queries a
// graph carries, as dicts. Storage and validation are the engine's recipe store; this is the
// argument handling, the default parameter document, the group description a new query of an
// existing recipe inherits, and the logged write.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/datatypes/value.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/recipes/catalog.h"
#include "engine/recipes/recipe_store.h"
#include "engine/util/error.h"
#include "okf/recipe_files.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/store_writes.h"

namespace tovlex::py::recipe_methods {

namespace {

using recipes::RecipeRecord;

// The parameter document of a Python object, with integers kept as a JSON reader keeps them:
// exact up to the unsigned 64-bit range, a double beyond. The schema checks then judge a bound
// given here exactly as one read from a .json catalogue. Anything but dicts, lists and ints
// converts as every other Python value does.
nlohmann::json parameters_from_py(PyObject* obj) {
  // Dicts, lists and tuples are walked here rather than converted whole, so that an integer at any
  // depth of nesting reaches the integer branch below. Handing the container to py_to_value would
  // bypass that branch for the items inside it.
  if (PyDict_Check(obj)) {
    nlohmann::json out = nlohmann::json::object();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      // A single key that is not a str abandons the partly built object and sends the whole dict
      // through the generic conversion. Integers inside that dict then skip the exact handling
      // below.
      if (!PyUnicode_Check(key)) return value_to_json(py_to_value(obj));
      out[arg_str(key, "parameters")] = parameters_from_py(value);
    }
    return out;
  }
  // The PySequence_Fast macros do no checking of their own and are valid only on a list or tuple,
  // which this test guarantees.
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    nlohmann::json out = nlohmann::json::array();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(parameters_from_py(PySequence_Fast_GET_ITEM(obj, i)));
    return out;
  }
  // bool is a subclass of int in Python, so without the second test True would be stored as the
  // number 1.
  if (PyLong_Check(obj) && !PyBool_Check(obj)) {
    int overflow = 0;
    // An out-of-range value sets overflow to 1 or -1 by its sign and raises nothing. For example,
    // 2**63 gives 1 and is kept exactly as unsigned below, 2**64 fails there too and becomes a
    // double, and -(2**63) - 1 gives -1 and goes straight to the double.
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is both a legitimate value and the error return, so only a pending exception tells the
    // two apart.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(v);
    PyErr_Clear();
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
        return static_cast<std::uint64_t>(u);
      // The failed unsigned conversion left an OverflowError pending. It must be cleared before
      // the next C API call, or it would surface later although the value converts as a double.
      PyErr_Clear();
    }
    // An integer beyond the range of a double fails here as well, and that Python exception is
    // passed on to the caller.
    const double d = PyLong_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) throw_pending();
    return d;
  }
  return value_to_json(py_to_value(obj));
}

constexpr const char* kKeyParams[] = {"recipe", "name"};
constexpr FunctionDescription kGetDesc{"KnowledgeGraph", "get_recipe", kKeyParams, 0, 2};
constexpr FunctionDescription kDeleteDesc{"KnowledgeGraph", "delete_recipe", kKeyParams, 0, 2};
constexpr const char* kSetParams[] = {"recipe",     "name",
                                      "description", "cypher",
                                      "parameters", "recipe_description",
                                      "tool"};
// The first four of the seven names are required. Their order fixes the argv slots that
// kg_set_recipe reads by number, so a name added or moved here has to be matched there.
constexpr FunctionDescription kSetDesc{"KnowledgeGraph", "set_recipe", kSetParams, 0, 4};
constexpr const char* kPathParams[] = {"path"};
constexpr FunctionDescription kImportDesc{"KnowledgeGraph", "import_recipes", kPathParams, 0, 1};
constexpr FunctionDescription kExportDesc{"KnowledgeGraph", "export_recipes", kPathParams, 0, 1};

// Listing, reading and setting share this conversion, so a recipe query has the same keys
// whichever method returned it. A query without a tool still has the "tool" key, holding None.
PyRef recipe_to_pydict(const RecipeRecord& r) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "recipe", make_str(r.recipe));
  dict_set(out.get(), "name", make_str(r.name));
  dict_set(out.get(), "description", make_str(r.description));
  dict_set(out.get(), "parameters", value_to_py(value_from_json(r.parameters)));
  dict_set(out.get(), "cypher", make_str(r.cypher));
  dict_set(out.get(), "recipe_description", make_str(r.recipe_description));
  dict_set(out.get(), "tool", r.tool ? make_str(*r.tool) : PyRef::borrow(Py_None));
  return out;
}

PyRef kg_list_recipes(PyObject* self) {
  SharedBorrow borrow(self, kSingleOwnerMessage);
  const std::vector<RecipeRecord> records = recipes::recipe_list(*handle_of(self).graph);
  PyRef out = checked(PyList_New(0));
  for (const RecipeRecord& r : records) list_append(out.get(), recipe_to_pydict(r));
  return out;
}

PyRef kg_get_recipe(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kGetDesc, call, argv);
  const std::string recipe = arg_str(argv[0], "recipe");
  const std::string name = arg_str(argv[1], "name");
  SharedBorrow borrow(self, kSingleOwnerMessage);
  return recipe_to_pydict(recipes::recipe_get(*handle_of(self).graph, recipe, name));
}

// Assembles the full record from the arguments, fills in the group description if none was given,
// writes it, and returns the stored copy with an extra "created" flag.
PyRef kg_set_recipe(PyObject* self, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kSetDesc, call, argv);
  RecipeRecord record;
  record.recipe = arg_str(argv[0], "recipe");
  record.name = arg_str(argv[1], "name");
  record.description = arg_str(argv[2], "description");
  record.cypher = arg_str(argv[3], "cypher");
  // Kept as an optional so that an omitted description, which triggers the lookup below, stays
  // distinct from one that was given and is used as it is.
  std::optional<std::string> group = opt_str(argv[5], "recipe_description");
  record.tool = opt_str(argv[6], "tool");
  record.parameters = (argv[4] == nullptr || argv[4] == Py_None)
                          ? recipes::default_recipe_parameters()
                          : parameters_from_py(argv[4]);

  // Taken once the arguments are converted, then held across the lookup, the write and the
  // read-back, so no other user of the handle can change the recipes between those steps.
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (group) {
    record.recipe_description = std::move(*group);
  } else {
    // A new query of an existing recipe takes the group's description from its first query.
    for (const RecipeRecord& stored : recipes::recipe_list(*handle.graph)) {
      // Only the recipe is compared, not the name. If "sales" holds query "a" and "b" is now set
      // without a description, "b" takes the text stored with "a". With no match the field keeps
      // its initial value.
      if (stored.recipe == record.recipe) {
        record.recipe_description = stored.recipe_description;
        break;
      }
    }
  }
  const bool existed = store_write(handle, false, [&](DirGraph& graph, bool read_only) {
    return recipes::recipe_set(graph, record, read_only);
  });
  // Reads the query back from the store instead of converting the local record, so the caller sees
  // what the store now holds.
  PyRef out = recipe_to_pydict(recipes::recipe_get(*handle.graph, record.recipe, record.name));
  dict_set(out.get(), "created", py_bool(!existed));
  return out;
}

PyRef kg_delete_recipe(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kDeleteDesc, call, argv);
  const std::string recipe = arg_str(argv[0], "recipe");
  const std::string name = arg_str(argv[1], "name");
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  return py_bool(store_write(handle, true, [&](DirGraph& graph, bool read_only) {
    return recipes::recipe_delete(graph, recipe, name, read_only);
  }));
}

// Imports under the exclusive borrow and reports the keys that recipes_import returns, one string
// for each.
PyRef kg_import_recipes(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kImportDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  const auto keys = store_write(handle, false, [&](DirGraph& graph, bool read_only) {
    return okf::recipes_import(graph, path, read_only);
  });
  PyRef out = checked(PyList_New(0));
  // Recipe and name are joined with a slash, so recipe "sales" and name "top" come back as
  // "sales/top".
  for (const auto& [recipe, name] : keys) list_append(out.get(), make_str(recipe + "/" + name));
  return out;
}

// Exporting does not change the graph, so a shared borrow is enough. It is held until
// recipes_export returns, which keeps the recipes stable while they are written out.
PyRef kg_export_recipes(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kExportDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  SharedBorrow borrow(self, kSingleOwnerMessage);
  recipes::recipes_export(*handle_of(self).graph, path);
  return PyRef::borrow(Py_None);
}

// The text before "--" is the signature that CPython exposes through inspect.signature. It is
// separate from the parameter arrays above, so a changed name or default must be edited in both
// places.
const PyMethodDef kRecipeMethods[] = {
    method_noargs<&kg_list_recipes>(
        "list_recipes",
        "list_recipes($self)\n--\n\n"
        "List every recipe query this graph carries, sorted by recipe then name."),
    method_kw<&kg_get_recipe>("get_recipe",
                              "get_recipe($self, recipe, name)\n--\n\n"
                              "Read one recipe query by its recipe and name."),
    method_kw<&kg_set_recipe>(
        "set_recipe",
        "set_recipe($self, recipe, name, description, cypher, parameters=None, "
        "recipe_description=None, tool=None)\n--\n\n"
        "Create or replace one recipe query, returning it as stored."),
    method_kw<&kg_delete_recipe>(
        "delete_recipe",
        "delete_recipe($self, recipe, name)\n--\n\n"
        "Remove one recipe query; False means there was nothing stored there."),
    method_kw<&kg_import_recipes>(
        "import_recipes",
        "import_recipes($self, path)\n--\n\n"
        "Import a JSON recipe catalogue, replacing same-keyed queries."),
    method_kw<&kg_export_recipes>(
        "export_recipes",
        "export_recipes($self, path)\n--\n\n"
        "Write every recipe query to `path` as one JSON catalogue document."),
};

const MethodBlock kRecipeBlock{kRecipeMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kRecipeBlock, block_priority(BlockOrder::KgRecipes))

}  // namespace tovlex::py::recipe_methods
