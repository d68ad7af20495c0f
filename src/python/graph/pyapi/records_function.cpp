// tovlex.from_records_native: a new graph built from a records document (JSON text).
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/open_graph.h"
#include "engine/mutation/bulk/json_records.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/module_functions.h"

namespace tovlex::py {
namespace {

constexpr const char* kRecordsParams[] = {"records_json"};
// Keyword-only values follow the positional ones in argv, in this order: storage is slot 1, path
// slot 2 and on_missing_endpoint slot 3.
constexpr KeywordOnlyParam kRecordsKeywords[] = {
    {"storage", false}, {"path", false}, {"on_missing_endpoint", false}};
constexpr FunctionDescription kRecordsDesc{nullptr, "from_records_native", kRecordsParams, 0, 1,
                                           kRecordsKeywords};

PyRef from_records_native(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kRecordsDesc, call, argv);
  const std::string text = arg_str(argv[0], "records_json");
  const std::optional<std::string> storage = opt_str(argv[1], "storage");
  const std::optional<std::string> path = opt_path(argv[2], "path");
  const std::optional<std::string> on_missing = opt_str(argv[3], "on_missing_endpoint");
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw_value_error(fmt::format("invalid JSON: {}", e.what()));
  }
  // Must come before the assignment below, because indexing a JSON array or number by a string key
  // throws in nlohmann::json.
  if (!document.is_object()) throw_value_error("from_records: top-level JSON must be an object");
  if (on_missing) document["on_missing_endpoint"] = *on_missing;
  // Raising a Python exception needs the GIL, which is released during the build. Both kinds of
  // failure are therefore parked in these locals and raised after the inner scope ends.
  std::optional<EngineError> failure;
  std::optional<std::string> refused;
  std::vector<std::string> warnings;
  Arc<DirGraph> graph;
  {
    // No Python object may be touched until this scope closes. The build works only on the C++
    // copies of the arguments made above.
    AllowThreads nogil;
    try {
      // An absent or empty storage text is a memory graph; every refusal is a ValueError
      // carrying the refusal's own text.
      graph = create_graph_for_storage(storage, path);
      // from_records reports a bad document by returning its text, while EngineError is caught
      // separately; both end as ValueError.
      refused = from_records(graph, document, &warnings);
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) throw_value_error(failure->message());
  if (refused) throw_value_error(*refused);
  // Reached only when the build succeeded, so a refused document raises its error without warnings
  // about a graph the caller never receives.
  for (const std::string& w : warnings) warn_after_load(w);
  // The local reference is moved into the new handle, so this function keeps no share of the
  // graph.
  return knowledge_graph_into_py(KnowledgeGraphHandle::from_graph(std::move(graph)));
}

PyMethodDef from_records_def = method_kw<&from_records_native>(
    "from_records_native",
    "from_records_native(records_json, *, storage=None, path=None, on_missing_endpoint=None)\n"
    "--\n\n"
    "Build a new graph from a records document: a JSON object with 'nodes' (groups of node "
    "records of one type), 'connections' (groups of connection records of one type) and "
    "'on_missing_endpoint' ('vivify', 'drop' or 'error'). A given on_missing_endpoint replaces "
    "the document's own. A bad document raises ValueError. Records merged into an earlier "
    "record's node or relationship, records without an id and records dropped for a missing "
    "endpoint are named by warnings, as add_nodes and add_relationships name them.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::FromRecordsNative, from_records_def)

}  // namespace tovlex::py
