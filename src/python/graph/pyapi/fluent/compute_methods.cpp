// KnowledgeGraph: the chained methods that compute over the current selection level and may
// store what they computed: calculate, count, statistics, unique_values, collect_children and
// update.
//
// A store runs on a writable copy of the handle's graph (the write guard first, the logged write
// after) and hands back a new handle carrying the report; the calling handle keeps its
// selection and reports. A store that fails puts the handle's previous graph back, so nothing
// of a half-done write stays behind.
#include <fmt/format.h>

#include "engine/core/selection_calculate.h"
#include "engine/core/selection_ops.h"
#include "engine/core/selection_retrieval.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/property_update.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/fluent/result_dicts.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

std::optional<std::size_t> cm_level_index(PyObject* obj) {
  std::optional<std::uint64_t> v = opt_u64(obj, "level_index");
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

void cm_set_item(PyObject* dict, std::string_view key, const PyRef& value) {
  PyRef k = make_str(key);
  if (PyDict_SetItem(dict, k.get(), value.get()) != 0) throw_pending();
}

bool cm_flag(PyObject* obj, const char* param) { return !is_absent(obj) && arg_bool(obj, param); }

OperationReport cm_calc_report(CalcStoreReport r) {
  OperationReport out;
  out.operation = std::move(r.operation);
  out.timestamp = r.timestamp;
  out.processing_time_ms = r.processing_time_ms;
  out.errors = std::move(r.errors);
  out.counters = CalculationReport{std::move(r.expression), r.nodes_processed, r.nodes_updated,
                                   r.nodes_with_errors, r.is_aggregation};
  return out;
}

// Runs `write` on the handle's graph made writable and logs it. On any failure the handle gets
// its previous graph back before the error travels on.
template <typename Write>
auto cm_guarded_write(KnowledgeGraphHandle& handle, Write&& write) {
  check_write_allowed(handle);
  Arc<DirGraph> before = handle.graph;
  try {
    DirGraph& graph = prepare_graph_for_write(handle.graph);
    auto result = write(graph);
    run_logged_write(handle);
    return result;
  } catch (...) {
    handle.graph = std::move(before);
    throw;
  }
}

// The new handle of a store, with its report recorded.
PyRef cm_derived(KnowledgeGraphHandle& handle, bool keep_selection, OperationReport report) {
  KnowledgeGraphHandle result = derive_handle(handle, keep_selection);
  result.record_report(std::move(report));
  return knowledge_graph_into_py(std::move(result));
}

// ---- calculate -------------------------------------------------------------------------------

constexpr const char* kCalculateParams[] = {"expression", "level_index", "store_as",
                                            "keep_selection", "aggregate_connections"};
constexpr FunctionDescription kCalculateDesc{"KnowledgeGraph", "calculate", kCalculateParams, 0, 1};

PyRef kg_calculate(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kCalculateDesc, call, argv);
  const std::string expression = arg_str(argv[0], "expression");
  const std::optional<std::size_t> level_index = cm_level_index(argv[1]);
  const std::optional<std::string> store_as = opt_str(argv[2], "store_as");
  const bool keep_selection = cm_flag(argv[3], "keep_selection");
  const bool aggregate_connections = cm_flag(argv[4], "aggregate_connections");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  auto evaluation_error = [&](const std::string& message) {
    return EngineError::invalid_argument(
        fmt::format("Error evaluating expression '{}': {}", expression, message));
  };
  if (!store_as) {
    const Arc<DirGraph> graph = handle.graph;
    const Arc<CurrentSelection> selection = handle.selection;
    CalcOutcome outcome;
    {
      AllowThreads unlocked;
      // Nothing is stored: the engine only reads the graph it is given.
      outcome = calculate_expression(const_cast<DirGraph&>(*graph), *selection, expression,
                                     level_index, std::nullopt, aggregate_connections);
    }
    if (outcome.failure) throw evaluation_error(*outcome.failure);
    std::vector<ComputedValue>& results = outcome.results;
    if (!results.empty() && std::all_of(results.begin(), results.end(),
                                        [](const ComputedValue& r) { return r.error.has_value(); }))
      throw_value_error(
          fmt::format("Error in calculation '{}': {}", expression, *results.front().error));
    std::erase_if(results, [](const ComputedValue& r) { return r.error.has_value(); });
    if (results.empty())
      throw EngineError::invalid_argument(
          fmt::format("No valid results found for expression '{}'", expression));
    return parent_values_to_py(results);
  }
  const Arc<CurrentSelection> selection = handle.selection;
  CalcStoreReport report = cm_guarded_write(handle, [&](DirGraph& graph) {
    CalcOutcome outcome;
    {
      AllowThreads unlocked;
      outcome = calculate_expression(graph, *selection, expression, level_index, store_as,
                                     aggregate_connections);
    }
    if (outcome.failure) throw evaluation_error(*outcome.failure);
    return std::move(*outcome.stored);
  });
  return cm_derived(handle, keep_selection, cm_calc_report(std::move(report)));
}

// ---- count -----------------------------------------------------------------------------------

constexpr const char* kCountParams[] = {"level_index", "group_by_parent", "store_as",
                                        "keep_selection", "group_by"};
constexpr FunctionDescription kCountDesc{"KnowledgeGraph", "count", kCountParams, 0, 0};

PyRef kg_count(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kCountDesc, call, argv);
  const std::optional<std::size_t> level_index = cm_level_index(argv[0]);
  const std::optional<bool> by_parent_arg =
      is_absent(argv[1]) ? std::nullopt : std::optional<bool>(arg_bool(argv[1], "group_by_parent"));
  const std::optional<std::string> store_as = opt_str(argv[2], "store_as");
  const bool keep_selection = cm_flag(argv[3], "keep_selection");
  const std::optional<std::string> group_by = opt_str(argv[4], "group_by");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  const Arc<CurrentSelection> selection = handle.selection;
  const bool by_parent = by_parent_arg.value_or(selection->levels.size() >= 2);
  if (group_by) {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    {
      AllowThreads unlocked;
      counts = count_by_value(*handle.graph, *selection, *group_by, level_index);
    }
    PyRef dict = checked(PyDict_New());
    for (const auto& [key, n] : counts) cm_set_item(dict.get(), key, checked(PyLong_FromUnsignedLongLong(n)));
    return dict;
  }
  if (store_as) {
    CalcStoreReport report = cm_guarded_write(handle, [&](DirGraph& graph) {
      std::pair<std::optional<CalcStoreReport>, std::optional<std::string>> outcome;
      {
        AllowThreads unlocked;
        outcome = count_store(graph, *selection, level_index, by_parent, *store_as);
      }
      if (outcome.second) throw_value_error(*outcome.second);
      return std::move(*outcome.first);
    });
    return cm_derived(handle, keep_selection, cm_calc_report(std::move(report)));
  }
  if (by_parent) {
    std::vector<ComputedValue> counts;
    {
      AllowThreads unlocked;
      counts = count_by_parent(*handle.graph, *selection, level_index);
    }
    return parent_values_to_py(counts);
  }
  const std::size_t index = level_index.value_or(selection->levels.empty() ? 0 : selection->levels.size() - 1);
  if (index >= selection->levels.size())
    throw_value_error(fmt::format("No valid level found at index {}", index));
  return checked(PyLong_FromUnsignedLongLong(selection->levels[index].node_count()));
}

// ---- statistics ------------------------------------------------------------------------------

constexpr const char* kStatisticsParams[] = {"property", "level_index", "group_by"};
constexpr FunctionDescription kStatisticsDesc{"KnowledgeGraph", "statistics", kStatisticsParams,
                                              0, 1};

PyRef cm_opt_float(const std::optional<double>& v) {
  return v ? checked(PyFloat_FromDouble(*v)) : PyRef::borrow(Py_None);
}

PyRef kg_statistics(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kStatisticsDesc, call, argv);
  const std::string property = arg_str(argv[0], "property");
  const std::optional<std::size_t> level_index = cm_level_index(argv[1]);
  std::optional<std::string> group_by = opt_str(argv[2], "group_by");
  if (group_by && group_by->empty()) group_by.reset();

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const Arc<DirGraph> graph = handle.graph;
  const Arc<CurrentSelection> selection = handle.selection;
  if (group_by) {
    std::vector<std::pair<std::string, GroupStatistics>> groups;
    {
      AllowThreads unlocked;
      groups = statistics_group(*graph, *selection, property, *group_by, level_index);
    }
    PyRef out = checked(PyDict_New());
    for (const auto& [key, s] : groups) {
      PyRef summary = checked(PyDict_New());
      cm_set_item(summary.get(), "count", checked(PyLong_FromUnsignedLongLong(s.count)));
      if (s.sum) cm_set_item(summary.get(), "sum", cm_opt_float(s.sum));
      if (s.mean) cm_set_item(summary.get(), "mean", cm_opt_float(s.mean));
      if (s.min) cm_set_item(summary.get(), "min", cm_opt_float(s.min));
      if (s.max) cm_set_item(summary.get(), "max", cm_opt_float(s.max));
      if (s.std) cm_set_item(summary.get(), "std", cm_opt_float(s.std));
      cm_set_item(out.get(), key, summary);
    }
    return out;
  }
  std::vector<StatisticsRow> rows;
  {
    AllowThreads unlocked;
    rows = statistics_rows(*graph, *selection, level_index, property);
  }
  static constexpr const char* kColumns[] = {
      "parent_idx", "parent_type", "parent_title", "parent_id", "property", "value_type",
      "children_count", "property_count", "valid_count", "sum", "avg", "min", "max"};
  std::vector<PyRef> lists;
  for (std::size_t i = 0; i < std::size(kColumns); ++i) lists.push_back(checked(PyList_New(0)));
  auto append = [&](std::size_t column, PyRef item) {
    if (PyList_Append(lists[column].get(), item.get()) != 0) throw_pending();
  };
  auto opt_value = [&](const std::optional<Value>& v) {
    return v ? value_to_py(resolve_value_noderefs(*graph, *v)) : PyRef::borrow(Py_None);
  };
  for (const StatisticsRow& row : rows) {
    append(0, row.parent_idx ? checked(PyLong_FromUnsignedLong(*row.parent_idx))
                             : PyRef::borrow(Py_None));
    append(1, make_str(row.parent_type));
    append(2, opt_value(row.parent_title));
    append(3, opt_value(row.parent_id));
    append(4, make_str(property));
    append(5, make_str(row.value_type));
    append(6, checked(PyLong_FromUnsignedLongLong(row.children_count)));
    append(7, checked(PyLong_FromUnsignedLongLong(row.children_count)));
    append(8, checked(PyLong_FromUnsignedLongLong(row.valid_count)));
    append(9, cm_opt_float(row.sum));
    append(10, cm_opt_float(row.avg));
    append(11, cm_opt_float(row.min));
    append(12, cm_opt_float(row.max));
  }
  PyRef out = checked(PyDict_New());
  for (std::size_t i = 0; i < std::size(kColumns); ++i) cm_set_item(out.get(), kColumns[i], lists[i]);
  return out;
}

const PyMethodDef kComputeMethods[] = {
    method_kw<&kg_calculate>(
        "calculate",
        "calculate($self, expression, level_index=None, store_as=None, keep_selection=None, "
        "aggregate_connections=None)\n--\n\n"
        "Evaluate a mathematical expression on selected nodes.\n\n"
        "Per node for a plain expression (price * 2), per parent group for an aggregate\n"
        "(sum, mean/avg/average, std, min, max, count), or over the connections between each\n"
        "parent and its children with aggregate_connections. Without store_as returns a dict\n"
        "of results; with store_as writes them as that property and returns a new graph."),
    method_kw<&kg_count>(
        "count",
        "count($self, level_index=None, group_by_parent=None, store_as=None, "
        "keep_selection=None, group_by=None)\n--\n\n"
        "Count nodes, optionally grouped by parent or by a property."),
    method_kw<&kg_statistics>(
        "statistics",
        "statistics($self, property, level_index=None, group_by=None)\n--\n\n"
        "Compute descriptive statistics for a numeric property."),
};

const MethodBlock kComputeBlock{kComputeMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kComputeBlock,
                           block_priority(BlockOrder::KgFluentSelection))

}  // namespace tovlex::py
