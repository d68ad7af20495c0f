// KnowledgeGraph: the chained methods that compute over the current selection level and may
// store what they computed: calculate, count, statistics, unique_values, collect_children and
// update.
//
// A store runs on a writable copy of the handle's graph (the write guard first, the logged write
// after) and hands back a new handle carrying the report; the calling handle keeps its
// selection and reports. A store that fails puts the handle's previous graph back, so nothing
// of a half-done write stays behind.
#include <set>

#include <fmt/format.h>

#include "engine/selection/calc_expr.h"
#include "engine/selection/filter_property_lint.h"
#include "engine/selection/selection_calculate.h"
#include "engine/selection/selection_ops.h"
#include "engine/selection/selection_retrieval.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/property_lists.h"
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
#include "python/graph/pyapi/write_guard.h"
#include "python/graph/pyapi/write_warnings.h"

namespace tovlex::py {

namespace {

// An absent argument stays apart from 0: nullopt leaves the choice of level to the computation,
// while 0 names the first entry of the selection's levels.
std::optional<std::size_t> cm_level_index(PyObject* obj) {
  std::optional<std::uint64_t> v = opt_u64(obj, "level_index");
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

// An absent flag is false and arg_bool is not asked. A parameter whose default is true or depends
// on the selection, such as group_by_parent, must not go through here.
bool cm_flag(PyObject* obj, const char* param) { return !is_absent(obj) && arg_bool(obj, param); }

// Takes the engine's report by value so that its strings and lists can be moved out; callers hand
// it over with std::move and must not read it afterwards.
OperationReport cm_calc_report(CalcStoreReport r) {
  OperationReport out;
  out.operation = std::move(r.operation);
  out.timestamp = r.timestamp;
  out.processing_time_ms = r.processing_time_ms;
  out.errors = std::move(r.errors);
  out.warnings = std::move(r.warnings);
  // The fields are filled by position, and neighbouring counters could be swapped without a
  // compile error, so the order here has to follow the declaration of CalculationReport.
  out.counters = CalculationReport{std::move(r.expression), r.nodes_processed, r.nodes_updated,
                                   r.nodes_with_errors, r.is_aggregation};
  return out;
}

// The way to make a stored value through the graph itself, offered by the warning of a store on a
// copy.
constexpr const char* kCmCypherAlternative = "use the equivalent `g.cypher(\"MATCH ... SET ...\")` form";

// How a store through a chained view names itself in the warning of a write on a copy.
ChainedWriteText cm_store_text(std::string call, std::string capture) {
  return {std::move(call), std::move(capture), kCmCypherAlternative, "values"};
}

// Runs `write` on the handle's graph made writable and logs it. On any failure the handle gets
// its previous graph back before the error travels on. A graph other handles hold is copied
// first, which the warning of `text` tells.
template <typename Write>
auto cm_guarded_write(KnowledgeGraphHandle& handle, const ChainedWriteText& text, Write&& write) {
  // A refused write leaves here, before the warning is given and before the graph is touched.
  guard_write(handle);
  // This stands before `before` takes one more hold on the graph, and outside the try: nothing has
  // changed yet, so an error raised here needs no restoring.
  warn_of_a_write_on_a_copy(handle, text);
  // This second reference keeps the old graph alive while handle.graph is made writable. Both the
  // schema check and the restore in the catch rest on it still being the graph as it was before
  // the write.
  Arc<DirGraph> before = handle.graph;
  try {
    DirGraph& graph = prepare_graph_for_write(handle.graph);
    // The result is held back until the schema check and the log have passed, so a caller never
    // receives the report of a write that was undone. It also means that `write` has to return a
    // value.
    auto result = write(graph);
    // A locked schema takes no property the types do not know (the graph of before goes back).
    guard_locked_catalogue(*before, *handle.graph);
    // Logging follows the schema check, so a write the locked schema refuses never reaches the
    // log. It stays inside the try so that a failure to log also puts the old graph back.
    run_logged_write(handle);
    return result;
  } catch (...) {
    handle.graph = std::move(before);
    throw;
  }
}

// The new handle of a store, with its report recorded.
PyRef cm_derived(KnowledgeGraphHandle& handle, bool keep_selection, OperationReport report) {
  // Called after cm_guarded_write has returned, so the derived handle starts from the written
  // graph. The report goes on the derived handle only.
  KnowledgeGraphHandle result = derive_handle(handle, keep_selection);
  result.record_report(std::move(report));
  return knowledge_graph_into_py(std::move(result));
}

// ---- calculate -------------------------------------------------------------------------------

constexpr const char* kCmCalculateParams[] = {"expression", "level_index", "store_as",
                                            "keep_selection", "aggregate_connections"};
// The order of the names fixes the slots of argv: expression is argv[0] and aggregate_connections
// is argv[4]. A new parameter needs a larger argv in the method, and one put in the middle shifts
// the indices read there.
constexpr FunctionDescription kCmCalculateDesc{"KnowledgeGraph", "calculate", kCmCalculateParams, 0, 1};

// Works in one of two modes. Without store_as it evaluates on the graph as it stands and turns the
// results into Python values; with store_as the evaluation runs inside cm_guarded_write, and the
// answer is a new handle with the report. Property warnings are given before either mode starts.
PyRef kg_calculate(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kCmCalculateDesc, call, argv);
  const std::string expression = arg_str(argv[0], "expression");
  const std::optional<std::size_t> level_index = cm_level_index(argv[1]);
  const std::optional<std::string> store_as = opt_str(argv[2], "store_as");
  const bool keep_selection = cm_flag(argv[3], "keep_selection");
  const bool aggregate_connections = cm_flag(argv[4], "aggregate_connections");

  // The arguments are converted before the borrow is taken. The borrow then lasts to the end of
  // the call, including the stretches where the GIL is released and other Python threads may reach
  // the same object.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  // The names the expression reads on the selected nodes (a connection aggregate reads the
  // relationships instead).
  if (!level_index && !aggregate_connections) {
    // Parsed here only to learn which names the expression reads. An expression that does not
    // parse gives no warning at this point and simply goes on to the calculation.
    CalcResultOf<CalcExpr> parsed = calc_expr::parse_calculation(expression);
    if (const CalcExpr* tree = std::get_if<CalcExpr>(&parsed))
      warn_all(unknown_filter_property_warnings(*handle.graph, &*handle.selection,
                                                calc_expr::collect_identifiers(*tree),
                                                "calculate()", "so the expression reads null"));
  }
  // Shared by both modes, so a failed evaluation reads the same whether or not the result was to
  // be stored.
  auto evaluation_error = [&](const std::string& message) {
    return EngineError::invalid_argument(
        fmt::format("Error evaluating expression '{}': {}", expression, message));
  };
  if (!store_as) {
    // Local references to the graph and the selection keep both alive for the whole evaluation,
    // which runs without the GIL.
    const Arc<DirGraph> graph = handle.graph;
    const Arc<CurrentSelection> selection = handle.selection;
    CalcOutcome outcome;
    {
      // The block ends before any error is thrown or Python object is built, because both of those
      // need the GIL again.
      AllowThreads unlocked;
      outcome = calculate_expression(*graph, *selection, expression, level_index,
                                     aggregate_connections);
    }
    if (outcome.failure) throw evaluation_error(*outcome.failure);
    std::vector<ComputedValue>& results = outcome.results;
    // Raises only when every result failed, and quotes the first error for all of them. An empty
    // list is kept out by the first test, since all_of is true on an empty range and front() would
    // then have nothing to return.
    if (!results.empty() && std::all_of(results.begin(), results.end(),
                                        [](const ComputedValue& r) { return r.error.has_value(); }))
      throw_value_error(
          fmt::format("Error in calculation '{}': {}", expression, *results.front().error));
    // Single failures are dropped without a message: of 5 results with 2 errors, 3 are returned.
    // If all 5 had failed, the check above would already have raised.
    std::erase_if(results, [](const ComputedValue& r) { return r.error.has_value(); });
    // Reached with nothing left only when the evaluation gave no results at all, for the case
    // where all of them failed has been dealt with above.
    if (results.empty())
      throw EngineError::invalid_argument(
          fmt::format("No valid results found for expression '{}'", expression));
    return parent_values_to_py(results);
  }
  const Arc<CurrentSelection> selection = handle.selection;
  const ChainedWriteText text =
      cm_store_text(fmt::format("calculate(store_as='{}')", *store_as),
                    fmt::format("g = g.select(...).calculate(..., store_as='{}')", *store_as));
  // The lambda gets the writable graph, while the selection comes from the reference taken just
  // before.
  CalcStoreReport report = cm_guarded_write(handle, text, [&](DirGraph& graph) {
    CalcOutcome outcome;
    {
      AllowThreads unlocked;
      outcome = calculate_expression(graph, *selection, expression, level_index, store_as,
                                     aggregate_connections);
    }
    // Thrown from inside the guarded write on purpose: the exception is what makes
    // cm_guarded_write put the previous graph back.
    if (outcome.failure) throw evaluation_error(*outcome.failure);
    // Relies on calculate_expression filling `stored` whenever it reports no failure; the optional
    // is not tested here.
    return std::move(*outcome.stored);
  });
  return cm_derived(handle, keep_selection, cm_calc_report(std::move(report)));
}

// ---- count -----------------------------------------------------------------------------------

constexpr const char* kCmCountParams[] = {"level_index", "group_by_parent", "store_as",
                                        "keep_selection", "group_by"};
constexpr FunctionDescription kCmCountDesc{"KnowledgeGraph", "count", kCmCountParams, 0, 0};

// The modes are tried in a fixed order: group_by first, then store_as, then the count per parent,
// and last the plain number of nodes on one level. A call with group_by therefore returns its dict
// and stores nothing, even if store_as is given too.
PyRef kg_count(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kCmCountDesc, call, argv);
  const std::optional<std::size_t> level_index = cm_level_index(argv[0]);
  // Three states are kept: true, false and not given. The last can only be settled once the
  // selection is known, further down.
  const std::optional<bool> by_parent_arg =
      is_absent(argv[1]) ? std::nullopt : std::optional<bool>(arg_bool(argv[1], "group_by_parent"));
  const std::optional<std::string> store_as = opt_str(argv[2], "store_as");
  const bool keep_selection = cm_flag(argv[3], "keep_selection");
  const std::optional<std::string> group_by = opt_str(argv[4], "group_by");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  const Arc<CurrentSelection> selection = handle.selection;
  // Not given, the choice follows the depth of the selection: with 1 level the answer is a plain
  // number, with 2 or more it is grouped by parent. An explicit False on a deep selection still
  // gives the plain number.
  const bool by_parent = by_parent_arg.value_or(selection->levels.size() >= 2);
  if (group_by) {
    if (!level_index)
      warn_all(unknown_filter_property_warnings(*handle.graph, &*selection, {*group_by},
                                                "count(group_by)",
                                                "so every node counts under 'null'"));
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    {
      AllowThreads unlocked;
      counts = count_by_value(*handle.graph, *selection, *group_by, level_index);
    }
    PyRef dict = checked(PyDict_New());
    for (const auto& [key, n] : counts) dict_set(dict.get(), key, checked(PyLong_FromUnsignedLongLong(n)));
    return dict;
  }
  if (store_as) {
    const ChainedWriteText text =
        cm_store_text(fmt::format("count(store_as='{}')", *store_as),
                      fmt::format("g = g.select(...).count(store_as='{}')", *store_as));
    // The count and the store are one engine call, so both see the same writable graph.
    CalcStoreReport report = cm_guarded_write(handle, text, [&](DirGraph& graph) {
      std::pair<std::optional<CalcStoreReport>, std::optional<std::string>> outcome;
      {
        AllowThreads unlocked;
        outcome = count_store(graph, *selection, level_index, by_parent, *store_as);
      }
      // The second member carries the error text, and the first is read only when there is none.
      // Throwing here, with the GIL held again, also undoes the write.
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
  // Defaults to the last level: with 3 levels the index is 2. With no levels it becomes 0 instead
  // of wrapping around below zero, and the range check that follows then raises for index 0, as 0
  // >= 0.
  const std::size_t index = level_index.value_or(selection->levels.empty() ? 0 : selection->levels.size() - 1);
  if (index >= selection->levels.size())
    throw_value_error(fmt::format("No valid level found at index {}", index));
  return checked(PyLong_FromUnsignedLongLong(selection->levels[index].node_count()));
}

// ---- statistics ------------------------------------------------------------------------------

constexpr const char* kCmStatisticsParams[] = {"property", "level_index", "group_by"};
constexpr FunctionDescription kCmStatisticsDesc{"KnowledgeGraph", "statistics", kCmStatisticsParams,
                                              0, 1};

// A missing figure becomes None, so a column keeps its place for that row.
PyRef cm_opt_float(const std::optional<double>& v) {
  return v ? checked(PyFloat_FromDouble(*v)) : PyRef::borrow(Py_None);
}

// With group_by the answer is a dict of summaries, one for each group. Without it the answer is a
// dict of columns, equally long lists with one entry per row. Nothing is stored in either form, so
// a shared borrow is enough.
PyRef kg_statistics(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kCmStatisticsDesc, call, argv);
  const std::string property = arg_str(argv[0], "property");
  const std::optional<std::size_t> level_index = cm_level_index(argv[1]);
  std::optional<std::string> group_by = opt_str(argv[2], "group_by");
  // An empty name counts as no grouping, so the call falls through to the column form.
  if (group_by && group_by->empty()) group_by.reset();

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const Arc<DirGraph> graph = handle.graph;
  const Arc<CurrentSelection> selection = handle.selection;
  if (!level_index) {
    std::vector<std::string> names{property};
    if (group_by) names.push_back(*group_by);
    warn_all(unknown_filter_property_warnings(*graph, &*selection, names, "statistics()",
                                              "so there is nothing to count"));
  }
  if (group_by) {
    std::vector<std::pair<std::string, GroupStatistics>> groups;
    {
      AllowThreads unlocked;
      groups = statistics_group(*graph, *selection, property, *group_by, level_index);
    }
    PyRef out = checked(PyDict_New());
    for (const auto& [key, s] : groups) {
      PyRef summary = checked(PyDict_New());
      dict_set(summary.get(), "count", checked(PyLong_FromUnsignedLongLong(s.count)));
      // In this form a figure that could not be computed is left out of the summary, so callers
      // have to test for the key. The column form below puts None in its place instead.
      if (s.sum) dict_set(summary.get(), "sum", cm_opt_float(s.sum));
      if (s.mean) dict_set(summary.get(), "mean", cm_opt_float(s.mean));
      if (s.min) dict_set(summary.get(), "min", cm_opt_float(s.min));
      if (s.max) dict_set(summary.get(), "max", cm_opt_float(s.max));
      if (s.std) dict_set(summary.get(), "std", cm_opt_float(s.std));
      dict_set(out.get(), key, summary);
    }
    return out;
  }
  std::vector<StatisticsRow> rows;
  {
    AllowThreads unlocked;
    rows = statistics_rows(*graph, *selection, level_index, property);
  }
  // The position of each name is the column number used by the append calls below. Moving a name
  // here without moving its number there would put the values under the wrong heading.
  static constexpr const char* kColumns[] = {
      "parent_idx", "parent_type", "parent_title", "parent_id", "property", "value_type",
      "children_count", "property_count", "valid_count", "sum", "avg", "min", "max"};
  std::vector<PyRef> lists;
  // Each column needs a list of its own; repeating one reference would make all columns fill the
  // same list.
  for (std::size_t i = 0; i < std::size(kColumns); ++i) lists.push_back(checked(PyList_New(0)));
  auto append = [&](std::size_t column, PyRef item) {
    // PyList_Append takes its own reference, so the one held by `item` is released normally when
    // the lambda returns.
    if (PyList_Append(lists[column].get(), item.get()) != 0) throw_pending();
  };
  // Values that refer to nodes are resolved against the same graph the rows were computed from,
  // and only then converted for Python.
  auto opt_value = [&](const std::optional<Value>& v) {
    return v ? value_to_py(resolve_value_noderefs(*graph, *v)) : PyRef::borrow(Py_None);
  };
  // Each row adds exactly one entry to every column. Skipping a column for a missing value would
  // shift the later rows against the other lists.
  for (const StatisticsRow& row : rows) {
    append(0, row.parent_idx ? checked(PyLong_FromUnsignedLong(*row.parent_idx))
                             : PyRef::borrow(Py_None));
    append(1, make_str(row.parent_type));
    append(2, opt_value(row.parent_title));
    append(3, opt_value(row.parent_id));
    // The property is the same for all rows, but it is repeated so that this column is as long as
    // the rest.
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
  for (std::size_t i = 0; i < std::size(kColumns); ++i) dict_set(out.get(), kColumns[i], lists[i]);
  return out;
}

// ---- unique_values ---------------------------------------------------------------------------

constexpr const char* kCmUniqueParams[] = {"property", "group_by_parent", "level_index", "indices",
                                         "store_as", "max_length", "keep_selection"};
constexpr FunctionDescription kCmUniqueDesc{"KnowledgeGraph", "unique_values", kCmUniqueParams, 0, 1};

// Turns a Python sequence into node indices, with arg_u32 converting each item.
std::vector<std::uint32_t> cm_index_list(PyObject* obj) {
  // A str passes PySequence_Check, so without the first test it would be taken apart into
  // characters. Sets, dicts and generators are not sequences and are refused too.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj))
    throw_type_error("indices must be a sequence of node indices");
  // Gives a list or tuple whose items can be read directly. The items are borrowed from `seq`,
  // which therefore has to outlive the loop.
  PyRef seq = checked(PySequence_Fast(obj, "indices must be a sequence of node indices"));
  std::vector<std::uint32_t> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(arg_u32(PySequence_Fast_GET_ITEM(seq.get(), i), "indices"));
  return out;
}

// Collects the values per group first, from the graph as it stands. Without store_as the groups
// become a dict of lists; with it each group is turned into one text and written on its parent
// node.
PyRef kg_unique_values(PyObject* self, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kCmUniqueDesc, call, argv);
  const std::string property = arg_str(argv[0], "property");
  // Unlike the other flags, this one is true when absent.
  const bool by_parent = is_absent(argv[1]) || arg_bool(argv[1], "group_by_parent");
  const std::optional<std::size_t> level_index = cm_level_index(argv[2]);
  std::optional<std::vector<std::uint32_t>> indices;
  // An empty list is not the same as no list: it still reaches unique_values as a pointer to an
  // empty vector, while an absent argument gives nullptr.
  if (!is_absent(argv[3])) indices = cm_index_list(argv[3]);
  const std::optional<std::string> store_as = opt_str(argv[4], "store_as");
  const std::optional<std::uint64_t> max_length = opt_u64(argv[5], "max_length");
  const bool keep_selection = cm_flag(argv[6], "keep_selection");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (!level_index)
    warn_all(unknown_filter_property_warnings(*handle.graph, &*handle.selection, {property},
                                              "unique_values()", "so there are no values"));
  const std::vector<GroupedValues> groups =
      unique_values(*handle.graph, *handle.selection, property, level_index, by_parent,
                    indices ? &*indices : nullptr);
  if (!store_as) {
    std::vector<std::string> labels;
    std::vector<std::optional<std::uint32_t>> parents;
    for (const GroupedValues& g : groups) {
      labels.push_back(g.name);
      parents.push_back(g.parent);
    }
    // The keys are worked out from all labels and parents together, because two parents may carry
    // the same title and a plain label would let the later group overwrite the earlier one in the
    // dict.
    const std::vector<std::string> keys = parent_group_keys(labels, parents);
    PyRef out = checked(PyDict_New());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      PyRef list = checked(PyList_New(0));
      for (const Value& v : groups[i].values) {
        PyRef item = value_to_py(resolve_value_noderefs(*handle.graph, v));
        if (PyList_Append(list.get(), item.get()) != 0) throw_pending();
      }
      dict_set(out.get(), keys[i], list);
    }
    return out;
  }
  // max_length matters on this path only; the dict returned above holds the values uncut.
  const std::vector<ListingEntry> listing = value_display_for_listing(
      groups, max_length ? std::optional<std::size_t>(*max_length) : std::nullopt);
  std::vector<PropertyUpdateEntry> entries;
  for (const ListingEntry& e : listing) entries.emplace_back(e.parent, e.text);
  // Refuses the store when there are groups but none has a parent to write on, as happens with an
  // ungrouped selection. No groups at all is not an error: the store then runs with an empty list.
  // The check stands before the guarded write, so a refusal does not touch the graph.
  if (!entries.empty() &&
      std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.first.has_value(); }))
    throw_value_error(fmt::format(
        "No valid nodes found to store '{}' unique values: the level's groups have no parent "
        "node to store them on.",
        *store_as));
  const ChainedWriteText text = cm_store_text(
      fmt::format("unique_values('{}', store_as='{}')", property, *store_as),
      fmt::format("g = g.select(...).unique_values('{}', store_as='{}')", property, *store_as));
  cm_guarded_write(handle, text, [&](DirGraph& graph) {
    return update_node_properties(graph, entries, *store_as);
  });
  // This store answers with the calling object itself, as a new reference, and not with a derived
  // handle. Dropping the selection therefore acts on the caller's own handle, and happens only
  // once the write has succeeded.
  if (!keep_selection) reset_selection(handle.selection);
  return PyRef::borrow(self);
}

// ---- collect_children ------------------------------------------------------------------------

constexpr const char* kCollectChildrenParams[] = {"property", "where", "sort", "limit",
                                          "store_as", "max_length", "keep_selection"};
constexpr FunctionDescription kCollectChildrenDesc{"KnowledgeGraph", "collect_children", kCollectChildrenParams,
                                           0, 0};

// Narrows a temporary view by where, sort and limit, then gathers the property of the remaining
// children per parent. The joined texts are either returned in a dict or written on the parents
// under store_as.
PyRef kg_collect_children(PyObject* self, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kCollectChildrenDesc, call, argv);
  const std::string property =
      is_absent(argv[0]) ? std::string("title") : arg_str(argv[0], "property");
  PyObject* where = is_absent(argv[1]) ? nullptr : arg_dict(argv[1], "where");
  const std::optional<std::uint64_t> limit = opt_u64(argv[3], "limit");
  const std::optional<std::string> store_as = opt_str(argv[4], "store_as");
  const std::optional<std::uint64_t> max_length_arg = opt_u64(argv[5], "max_length");
  const std::optional<std::size_t> max_length =
      max_length_arg ? std::optional<std::size_t>(*max_length_arg) : std::nullopt;
  const bool keep_selection = cm_flag(argv[6], "keep_selection");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  std::vector<ChildValueGroup> groups;
  std::vector<std::string> warnings;
  {
    // The filtered view lives for the reading only: a store below then finds the graph held as
    // before the call.
    KnowledgeGraphHandle working = with_selection(handle);
    // With a filter, sort and limit go into the same selection_where call. Without one they are
    // applied as separate steps in the other branch.
    if (where != nullptr) {
      ConditionMap conditions = parse_filter_dict(where);
      // The names have to be read from the conditions here, because the call to selection_where
      // moves the conditions away.
      warnings = unknown_filter_property_warnings(*working.graph, &*working.selection,
                                                  condition_keys({conditions}),
                                                  "collect_children()");
      std::optional<SortSpec> sort;
      if (!is_absent(argv[2])) sort = parse_sort_spec(argv[2], nullptr);
      // make_mut gives the view a selection of its own to change, so the filter does not show in
      // the selection of the calling handle.
      selection_where(*working.graph, working.selection.make_mut(), std::move(conditions),
                      sort ? &*sort : nullptr, limit);
    } else {
      // Sorting comes before the limit, so the limit keeps the first entries of the sorted order.
      // The other way round it would keep whichever came first and merely sort those.
      if (!is_absent(argv[2]))
        selection_sort(*working.graph, working.selection.make_mut(),
                       parse_sort_spec(argv[2], nullptr));
      if (limit) selection_limit(*working.graph, working.selection.make_mut(), *limit);
    }
    for (std::string& w : unknown_filter_property_warnings(
             *working.graph, &*working.selection, {property}, "collect_children(property)",
             "so there is nothing to collect"))
      warnings.push_back(std::move(w));
    // Declared after everything else in this block, so it is destroyed first: the GIL is back
    // before the view and the other locals are released. No Python call may follow it inside the
    // block.
    AllowThreads unlocked;
    groups = collect_children_format(*working.graph, *working.selection, property);
  }
  // Warnings about the filter and about the property are given together, once the GIL is held
  // again and before anything is stored.
  warn_all(warnings);
  if (!store_as) {
    // Parents that share a title keep apart: the later ones get "_2", "_3", ...
    std::vector<std::string> labels;
    std::vector<std::optional<std::uint32_t>> parents;
    for (const ChildValueGroup& g : groups) {
      labels.push_back(g.label);
      parents.push_back(g.parent);
    }
    const std::vector<std::string> keys = parent_group_keys(labels, parents);
    PyRef out = checked(PyDict_New());
    for (std::size_t i = 0; i < groups.size(); ++i)
      dict_set(out.get(), keys[i], make_str(join_child_values(groups[i].value_texts, max_length)));
    return out;
  }
  // Each parent gets one string value. The entries are complete before the write begins, so the
  // store works from texts gathered on the unchanged graph.
  std::vector<PropertyUpdateEntry> entries;
  for (const ChildValueGroup& g : groups)
    entries.emplace_back(g.parent, Value::string(join_child_values(g.value_texts, max_length)));
  const ChainedWriteText text = cm_store_text(
      fmt::format("collect_children(store_as='{}')", *store_as),
      fmt::format("g = g.select(...).collect_children(store_as='{}')", *store_as));
  NodeOperationReport report = cm_guarded_write(handle, text, [&](DirGraph& graph) {
    return update_node_properties(graph, entries, *store_as);
  });
  return cm_derived(handle, keep_selection, OperationReport::from_load(report));
}

// ---- update ----------------------------------------------------------------------------------

constexpr const char* kCmUpdateParams[] = {"properties", "keep_selection"};
constexpr FunctionDescription kCmUpdateDesc{"KnowledgeGraph", "update", kCmUpdateParams, 0, 1};

// Checks the selection, the names and the values first, then writes one property after the other
// in a single guarded write. The returned dict holds the derived handle, the number of updates and
// the index of the report.
PyRef kg_update(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kCmUpdateDesc, call, argv);
  PyObject* properties = arg_dict(argv[0], "properties");
  const bool keep_selection = cm_flag(argv[1], "keep_selection");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  // cm_guarded_write asks this again later; asking here as well refuses a forbidden write before
  // the selection and the values are looked at.
  guard_write(handle);
  const SelectionLevel* level = handle.selection->current_level();
  if (level == nullptr) throw EngineError::invalid_argument(kNoActiveSelectionLevel);
  // A copy of the node list, taken once, so that each property is written to the same nodes.
  const std::vector<std::uint32_t> nodes = level->all_nodes();
  if (nodes.empty()) throw EngineError::invalid_argument("No nodes selected for update");
  std::vector<std::pair<std::string, Value>> pairs;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // The key and value are borrowed from the dict, so both are converted to C++ values at once. An
  // empty dict leaves no pairs; the call then still runs through the write and reports 0 updates.
  while (PyDict_Next(properties, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) throw EngineError::invalid_argument("Property names must be strings");
    pairs.emplace_back(arg_str(key, "properties"), py_to_value(value));
  }
  {
    // Each value as a SET on every node type the selection holds: the id, and `title` on a type
    // titled by another property, are refused before anything is written, as are values a
    // locked schema does not admit.
    const DirGraph& current = *handle.graph;
    // Rules depend on the type and not on the node, so the types are gathered once: 1000 nodes of
    // 2 types with 3 properties need 6 checks instead of 3000.
    std::set<std::string> types;
    {
      // The pin covers only the lookups of node types. The set holds strings of its own, so the
      // checks below can run after the pin has ended.
      PinGuard pin = current.backend.pin_reads();
      for (std::uint32_t n : nodes)
        if (std::optional<InternedKey> t = current.backend.node_type_of(n))
          types.insert(props::key_name(current.interner, *t));
    }
    // Every pair is checked against every type before the first write, so one refused name stops
    // the whole update and not just its own property.
    for (const std::string& type : types)
      for (const auto& [name, v] : pairs)
        if (std::optional<std::string> refusal = node_field_write_refusal(current, type, name))
          throw EngineError::invalid_argument(std::move(*refusal));
    if (current.schema_locked)
      for (const std::string& type : types)
        for (const auto& [name, v] : pairs) guard_locked_property(current, type, name, v);
  }
  // Counts updates and not distinct nodes: 2 properties on 3 nodes can give up to 6.
  std::uint64_t total = 0;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  const ChainedWriteText text =
      cm_store_text("update()", "g = g.select(...).update({...})['graph']");
  cm_guarded_write(handle, text, [&](DirGraph& graph) {
    for (const auto& [name, v] : pairs) {
      std::vector<PropertyUpdateEntry> entries;
      entries.reserve(nodes.size());
      for (std::uint32_t n : nodes) entries.emplace_back(n, v);
      // An engine error on one property is noted in the report and the loop goes on, so the other
      // properties are still written. As the exception ends here, cm_guarded_write does not
      // restore the old graph; an exception of another kind passes through and does.
      try {
        NodeOperationReport r = update_node_properties(graph, entries, name);
        total += r.nodes_updated;
        errors.insert(errors.end(), r.errors.begin(), r.errors.end());
        warnings.insert(warnings.end(), r.warnings.begin(), r.warnings.end());
      } catch (const EngineError& e) {
        errors.push_back(fmt::format("Error updating property '{}': {}", name, e.message()));
      }
    }
    // The value has no meaning. cm_guarded_write stores the result of the lambda in a variable,
    // which a void return would not allow.
    return 0;
  });
  OperationReport report;
  report.operation = "update";
  report.timestamp = utc_now();
  report.errors = std::move(errors);
  std::vector<std::string> said;
  // The prefix is for the Python warning only; the report keeps the plain text. This loop has to
  // run before `warnings` is moved into the report.
  for (const std::string& w : warnings) said.push_back(fmt::format("update(): {}", w));
  warn_all(said);
  report.warnings = std::move(warnings);
  report.counters = NodeReport{0, total, 0};
  KnowledgeGraphHandle result = derive_handle(handle, keep_selection);
  result.record_report(std::move(report));
  // Read before the handle is moved into its Python object below, since `result` must not be used
  // after that.
  const std::uint64_t index = result.last_operation_index;
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "graph", knowledge_graph_into_py(std::move(result)));
  dict_set(out.get(), "nodes_updated", checked(PyLong_FromUnsignedLongLong(total)));
  dict_set(out.get(), "report_index", checked(PyLong_FromUnsignedLongLong(index)));
  return out;
}

// Python keeps pointers to these entries and their texts, so the table needs static storage. The
// first line of each text, up to the `--` mark, is the signature Python shows, and it should name
// the same parameters in the same order as the list used by the method.
const PyMethodDef kComputeMethods[] = {
    method_kw<&kg_calculate>(
        "calculate",
        "calculate($self, expression, level_index=None, store_as=None, keep_selection=None, "
        "aggregate_connections=None)\n--\n\n"
        "Evaluate a mathematical expression on selected nodes.\n\n"
        "Per node for a plain expression (price * 2), per parent group for an aggregate\n"
        "(sum, mean/avg/average, std, min, max, count; arithmetic between aggregates, as in\n"
        "sum(x) / count(x), is computed per group), or over the connections between each\n"
        "parent and its children with aggregate_connections. Without store_as returns a dict\n"
        "of results; with store_as writes them as that property and returns a new graph.\n"
        "A chain holds its graph twice, so that write lands on a copy the graph variable the\n"
        "chain started from never sees (a UserWarning says so):\n"
        "g = g.select(...).calculate(..., store_as='x') keeps it."),
    method_kw<&kg_count>(
        "count",
        "count($self, level_index=None, group_by_parent=None, store_as=None, "
        "keep_selection=None, group_by=None)\n--\n\n"
        "Count nodes, optionally grouped by parent or by a property."),
    method_kw<&kg_statistics>(
        "statistics",
        "statistics($self, property, level_index=None, group_by=None)\n--\n\n"
        "Compute descriptive statistics for a numeric property."),
    method_kw<&kg_unique_values>(
        "unique_values",
        "unique_values($self, property, group_by_parent=None, level_index=None, indices=None, "
        "store_as=None, max_length=None, keep_selection=None)\n--\n\n"
        "Get unique values of a property, optionally storing results."),
    method_kw<&kg_collect_children>(
        "collect_children",
        "collect_children($self, property=None, where=None, sort=None, limit=None, "
        "store_as=None, max_length=None, keep_selection=None)\n--\n\n"
        "Collect child-node property values into comma-separated lists."),
    method_kw<&kg_update>(
        "update",
        "update($self, properties, keep_selection=None)\n--\n\n"
        "Set the given property values on every node of the current selection level.\n\n"
        "Returns a dict with the new graph under 'graph', the number of node updates under\n"
        "'nodes_updated' and the index of the recorded report under 'report_index'.\n\n"
        "A chain holds its graph twice (the graph variable and the view), so the write lands\n"
        "on a copy that the graph variable the chain started from never sees (a UserWarning\n"
        "says so). Keep the result by taking the returned graph:\n"
        "g = g.select(...).update({...})['graph']."),
};

const MethodBlock kComputeBlock{kComputeMethods, {}, {}};

}  // namespace

// Adds the table to the knowledge graph class. A method that is written above but missing from the
// table cannot be reached from Python.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kComputeBlock,
                           block_priority(BlockOrder::KgFluentSelection))

}  // namespace tovlex::py
