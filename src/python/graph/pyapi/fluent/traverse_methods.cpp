// KnowledgeGraph: traverse, and the temporal declarations, context and validity filters
// (set_temporal, date, valid_at, valid_during).
//
// traverse and the validity filters return a new handle whose selection carries the step; the
// handle they were called on keeps its own. date returns a handle that differs only in the moment
// that counts as now. set_temporal changes the graph held by the handle, through the same write
// guard and log as every other declaration.
#include <fmt/format.h>

#include "engine/selection/selection_ops.h"
#include "engine/selection/selection_traverse.h"
#include "engine/datatypes/date_parse.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/fluent/traverse_args.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// A selection without a current level counts as 0 nodes, so plan steps can be recorded without a
// check beforehand.
std::uint64_t trav_level_count(const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  return level == nullptr ? 0 : level->node_count();
}

// The first day of the period a date text names; the parser's message as an ArgumentError.
cypher::ParsedDate trav_parse_date(std::string_view text) {
  cypher::DateParseResult r = cypher::parse_date_string(text);
  if (!r) throw EngineError::invalid_argument(r.error());
  return r.date();
}

// (start, end): a tuple (or tuple subclass) of exactly two str.
std::pair<std::string, std::string> trav_date_pair(PyObject* obj, const char* param) {
  // Lists are refused: during=["2019", "2020"] is a wrong type even though it has two items.
  if (!PyTuple_Check(obj)) throw_wrong_type(obj, "tuple", param);
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 2) {
    // throw_for_param receives only the parameter's name, so the Python error has to be set before
    // the call.
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("expected a tuple of length 2, got one of length {}", n).c_str());
    throw_for_param(param);
  }
  return {arg_str(PyTuple_GET_ITEM(obj, 0), param), arg_str(PyTuple_GET_ITEM(obj, 1), param)};
}

// Copies the validity declarations of a connection type into the executor's own config type, in
// the order they were declared. A type without declarations gives an empty vector, which
// kg_traverse takes to mean that no validity filter applies.
std::vector<cypher::TemporalConfig> trav_edge_configs(const DirGraph& graph,
                                                      const std::string& connection_type) {
  std::vector<cypher::TemporalConfig> out;
  auto it = graph.temporal_edge_configs.find(connection_type);
  if (it == graph.temporal_edge_configs.end()) return out;
  for (const TemporalConfig& c : it->second) out.push_back({c.valid_from, c.valid_to});
  return out;
}

// ---- traverse --------------------------------------------------------------------------------

// The types of the nodes a traversal's target conditions read: the target types it keeps, else
// the types the connection type leads to in the directions walked, a direction counting only
// when the selection's nodes (by the type of the first) can start it.
std::vector<std::string> trav_target_types(const DirGraph& graph, const CurrentSelection& selection,
                                           const TraverseRequest& request) {
  // An explicit list wins outright, even an empty one, and the metadata is then not consulted.
  if (request.target_types) return *request.target_types;
  std::vector<std::string> out;
  if (!graph.connection_type_metadata) return out;
  auto it = graph.connection_type_metadata->find(request.connection_type);
  if (it == graph.connection_type_metadata->end()) return out;
  // Empty when the type can't be told; walked then lets every requested direction through instead
  // of ruling one out.
  const std::optional<std::string> from = current_level_node_type(graph, selection);
  // Suppose WORKS_AT leads from Person to Company, the selection holds Person nodes and no
  // direction is given. Outgoing counts because Person is among the source types, which adds
  // Company. Incoming would have to start at Company, so it adds nothing, and the result is
  // Company alone.
  auto walked = [&](bool asked, const std::set<std::string>& starts) {
    return asked && (!from || starts.contains(*from));
  };
  const auto& ends = it->second;
  // Each test excludes only the opposite word, so no direction means both. A type found at both
  // ends, such as Person in a Person-to-Person connection, is then listed twice.
  if (walked(!request.direction || *request.direction != "incoming", ends.source_types))
    out.insert(out.end(), ends.target_types.begin(), ends.target_types.end());
  if (walked(!request.direction || *request.direction != "outgoing", ends.target_types))
    out.insert(out.end(), ends.source_types.begin(), ends.source_types.end());
  return out;
}

constexpr const char* kTraverseParams[] = {"connection_type", "level_index", "direction",
                                           "sort_target",     "limit",       "new_level",
                                           "at",              "during",      "temporal",
                                           "target_type",     "where",       "where_connection"};
constexpr FunctionDescription kTraverseDesc{"KnowledgeGraph", "traverse", kTraverseParams, 0, 1};

// Builds a TraverseRequest from the arguments, runs it on a copy of the handle and returns that
// copy. Whatever needs Python objects, such as parsing the filter dicts and the sort spec, is done
// before the engine runs, because the engine call gives up the GIL.
PyRef kg_traverse(PyObject* self, const FastArgs& call) {
  PyObject* argv[12] = {};
  extract_arguments(kTraverseDesc, call, argv);
  TraverseRequest request;
  request.connection_type = arg_str(argv[0], "connection_type");
  request.level_index = opt_u64(argv[1], "level_index");
  request.direction = opt_str(argv[2], "direction");
  request.limit = opt_u64(argv[4], "limit");
  // Assigned only when given, so that the request's own default otherwise stands.
  if (!is_absent(argv[5])) request.new_level = arg_bool(argv[5], "new_level");
  const std::optional<std::string> at = opt_str(argv[6], "at");
  std::optional<std::pair<std::string, std::string>> during;
  if (!is_absent(argv[7])) during = trav_date_pair(argv[7], "during");
  const bool temporal = is_absent(argv[8]) || arg_bool(argv[8], "temporal");
  // Only the dict type is checked here; the conditions inside are parsed further down, once the
  // plain arguments have been accepted.
  PyObject* where = is_absent(argv[10]) ? nullptr : arg_dict(argv[10], "where");
  PyObject* where_connection = is_absent(argv[11]) ? nullptr : arg_dict(argv[11], "where_connection");

  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  // Taken before the traversal changes the selection, since the plan step below records the size
  // it started from.
  const std::uint64_t before = trav_level_count(*result.selection);
  if (!is_absent(argv[9])) request.target_types = str_or_str_list(argv[9], "target_type");
  if (where != nullptr) request.target_conditions = parse_filter_dict(where);
  if (where_connection != nullptr) request.connection_conditions = parse_filter_dict(where_connection);
  if (!is_absent(argv[3])) request.sort = parse_sort_spec(argv[3], nullptr);

  // The validity window: switched off, given for this call, or the handle's context; dates are
  // parsed (and refused) even when the connection type declares no validity.
  const DirGraph& graph = *result.graph;
  // The first source that applies wins: temporal=False, then at, then during, then the handle's
  // context. With both at and during given, during is not parsed. A context of TemporalAll matches
  // none of the branches and leaves the window empty, which means no validity filter.
  std::optional<std::pair<Date, Date>> window;
  if (!temporal) {
    // no window
  } else if (at) {
    // A single moment is a window whose ends are equal: at="2020" gives 2020-01-01 to 2020-01-01.
    const Date d = trav_parse_date(*at).date;
    window.emplace(d, d);
  } else if (during) {
    // Both ends are the first day of the period named, so ("2019", "2020") runs from 2019-01-01 to
    // 2020-01-01. The range set by date() differs, as its end is moved to the last day of the
    // period.
    const Date start = trav_parse_date(during->first).date;
    const Date end = trav_parse_date(during->second).date;
    window.emplace(start, end);
  } else if (const auto* ctx_at = std::get_if<cypher::TemporalAt>(&result.temporal_context)) {
    window.emplace(ctx_at->date, ctx_at->date);
  } else if (const auto* ctx_during =
                 std::get_if<cypher::TemporalDuring>(&result.temporal_context)) {
    // The stored end was already moved to the last day of its period by kg_date, so it is used
    // unchanged.
    window.emplace(ctx_during->start, ctx_during->end);
  } else if (std::holds_alternative<cypher::TemporalToday>(result.temporal_context)) {
    const Date today = cypher::current_utc_date();
    window.emplace(today, today);
  }
  // A window matters only for a connection type with declared validity. For any other type
  // request.temporal stays unset and relationships are followed whatever their dates.
  if (window) {
    std::vector<cypher::TemporalConfig> configs = trav_edge_configs(graph, request.connection_type);
    if (!configs.empty())
      request.temporal = TemporalFilter::during(window->first, window->second, std::move(configs));
  }

  std::vector<std::string> warnings;
  // The warnings are gathered before the traversal runs because trav_target_types reads the node
  // type of the current level, which must still be the one the traversal starts from.
  if (request.target_types)
    warnings = unknown_node_type_warnings(graph, *request.target_types, "traverse(target_type)");
  if (request.target_conditions)
    for (std::string& w : unknown_filter_property_warnings(
        graph, NodesOfTypes{trav_target_types(graph, *result.selection, request)},
        condition_keys({*request.target_conditions}), "traverse()"))
      warnings.push_back(std::move(w));
  if (request.connection_conditions)
    for (std::string& w : unknown_relationship_property_warnings(
             graph, request.connection_type, condition_keys({*request.connection_conditions}),
             "traverse(where_connection)"))
      warnings.push_back(std::move(w));
  // The check is on property names alone, so the sort directions are dropped.
  if (request.sort) {
    std::vector<std::string> keys;
    for (const auto& [key, ascending] : *request.sort) keys.push_back(key);
    for (std::string& w : unknown_filter_property_warnings(
             graph, NodesOfTypes{trav_target_types(graph, *result.selection, request)}, keys,
             "traverse(sort_target)", "so the sort does nothing"))
      warnings.push_back(std::move(w));
  }
  {
    // The GIL is released for this block only, so nothing inside may touch a Python object. The
    // request holds converted C++ values by now, and result keeps the graph alive. warn_all and
    // the creation of the new handle come after the block because they need the GIL.
    AllowThreads unlocked;
    traverse_selection(graph, result.selection.make_mut(), request);
  }
  CurrentSelection& selection = result.selection.make_mut();
  // The step stores the size after the traversal first and the size before it last: 3 nodes
  // leading to 7 are recorded as 7, "TRAVERSE", the connection type, 3.
  selection.execution_plan.push_back(
      PlanStep{trav_level_count(selection), "TRAVERSE", request.connection_type, before});
  warn_all(warnings);
  return knowledge_graph_into_py(std::move(result));
}

// ---- set_temporal ----------------------------------------------------------------------------

constexpr const char* kSetTemporalParams[] = {"type_name", "valid_from", "valid_to"};
constexpr FunctionDescription kSetTemporalDesc{"KnowledgeGraph", "set_temporal",
                                               kSetTemporalParams, 0, 3};

PyRef kg_set_temporal(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kSetTemporalDesc, call, argv);
  const std::string type_name = arg_str(argv[0], "type_name");
  TemporalConfig config{arg_str(argv[1], "valid_from"), arg_str(argv[2], "valid_to")};

  // Exclusive, unlike the borrow in kg_traverse and kg_date, because this call changes the
  // receiver's own graph instead of a copy of the handle.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  // The name is looked up before the graph is taken for writing, so a refusal changes nothing.
  const bool node_type = handle.graph->type_indices.holds(type_name);
  // The node type lookup decides first: a name that is both a node type and a connection type is
  // declared as a node type.
  if (!node_type && !handle.graph->has_connection_type(type_name))
    throw EngineError::invalid_argument(
        fmt::format("'{}' is not a known node type or connection type", type_name));
  // From here on changes go through the returned reference, since preparing the graph is given
  // handle.graph itself.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // The flag after the name is true for a connection type. The two lists that follow are parallel:
  // entry i of valid_from belongs with entry i of valid_to.
  wal::TemporalDeclaration logged{type_name, !node_type, {}, {}};
  if (node_type) {
    // The names are copied into the log record before config is moved into the graph; the other
    // way round, the record would be filled from a moved-from object.
    logged.valid_from.push_back(config.valid_from);
    logged.valid_to.push_back(config.valid_to);
    // Replaces an earlier declaration, so a node type has at most one.
    graph.temporal_configs.insert_or_assign(type_name, std::move(config));
  } else {
    // Creates the list on the first declaration for this connection type. Later ones are appended
    // without a check for duplicates, so repeating a call adds a second equal entry.
    std::vector<TemporalConfig>& declared = graph.temporal_edge_configs[type_name];
    declared.push_back(std::move(config));
    // Covers the earlier declarations as well as the new one. After (a, b) and then (c, d), the
    // second call logs valid_from as a, c and valid_to as b, d.
    for (const TemporalConfig& c : declared) {
      logged.valid_from.push_back(c.valid_from);
      logged.valid_to.push_back(c.valid_to);
    }
  }
  // The declaration is logged whole, so a replay sets it as this call left it.
  record_change(graph.backend, std::move(logged));
  // Comes after record_change, so that the declaration is already recorded when the logged write
  // is carried out.
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

// ---- date ------------------------------------------------------------------------------------

constexpr const char* kDateParams[] = {"date_str", "end_str"};
constexpr FunctionDescription kDateDesc{"KnowledgeGraph", "date", kDateParams, 0, 0};

// Changes nothing but the temporal context of the new handle. The selection isn't filtered here;
// the context takes effect later, when kg_traverse or kg_valid_at reads it.
PyRef kg_date(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kDateDesc, call, argv);
  const std::optional<std::string> date_str = opt_str(argv[0], "date_str");
  const std::optional<std::string> end_str = opt_str(argv[1], "end_str");

  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  if (!date_str) {
    if (end_str)
      throw EngineError::invalid_argument("date() end_str requires a start date_str");
    // Stores a marker and not today's date. The date is worked out when a later call uses the
    // context, so a handle kept overnight moves on with the clock.
    result.temporal_context = cypher::TemporalToday{};
  } else if (*date_str == "all") {
    result.temporal_context = cypher::TemporalAll{};
  } else {
    const cypher::ParsedDate start = trav_parse_date(*date_str);
    if (end_str) {
      // The precision is kept along with the date because it tells how far the period reaches.
      // date("2019", "2020-02") runs from 2019-01-01 to 2020-02-29: the start is the first day of
      // its year, the end the last day of its month.
      const cypher::ParsedDate end = trav_parse_date(*end_str);
      result.temporal_context =
          cypher::TemporalDuring{start.date, cypher::period_end_date(end.date, end.precision)};
    } else {
      result.temporal_context = cypher::TemporalAt{start.date};
    }
  }
  return knowledge_graph_into_py(std::move(result));
}

// ---- valid_at, valid_during ------------------------------------------------------------------

// The validity fields of the current level: each explicit name, else the type's declaration,
// else "date_from" / "date_to".
cypher::TemporalConfig trav_validity_fields(const DirGraph& graph,
                                            const CurrentSelection& selection,
                                            std::optional<std::string> from_field,
                                            std::optional<std::string> to_field) {
  // Points into the graph's own map, so it is good only while the graph is unchanged; the names
  // are copied out before returning.
  const TemporalConfig* declared = nullptr;
  // The type's declaration is looked up only when at least one name is missing.
  if (!from_field || !to_field) {
    if (std::optional<std::string> type = current_level_node_type(graph, selection)) {
      auto it = graph.temporal_configs.find(*type);
      if (it != graph.temporal_configs.end()) declared = &it->second;
    }
  }
  cypher::TemporalConfig out;
  // Each end falls back on its own. With from_field "start" and a declaration of ("begins",
  // "ends"), the result is "start" and "ends"; without a declaration it is "start" and "date_to".
  out.valid_from = from_field ? *from_field : declared ? declared->valid_from : "date_from";
  out.valid_to = to_field ? *to_field : declared ? declared->valid_to : "date_to";
  return out;
}

// The common second half of valid_at and valid_during: copies the handle, settles the field names,
// filters the copy and records the step. It takes no borrow itself, so the caller must already
// hold one on self.
PyRef trav_validity_filtered(PyObject* self, const cypher::TemporalContext& window,
                             std::optional<std::string> from_field,
                             std::optional<std::string> to_field, const char* step,
                             const char* call) {
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  const DirGraph& graph = *result.graph;
  const cypher::TemporalConfig fields =
      trav_validity_fields(graph, *result.selection, std::move(from_field), std::move(to_field));
  // Checked while the selection is still unfiltered, so the fields are judged against the nodes
  // the caller asked about and not against those that survive.
  const std::vector<std::string> warnings = unknown_filter_property_warnings(
      graph, &*result.selection, {fields.valid_from, fields.valid_to}, call);
  // The size before filtering, read now because the filter shrinks the same selection in place.
  const std::uint64_t estimated = trav_level_count(*result.selection);
  CurrentSelection& selection = result.selection.make_mut();
  selection_temporal_filter(graph, selection, fields, window);
  selection.execution_plan.push_back(
      PlanStep{trav_level_count(selection), step, std::nullopt, estimated});
  warn_all(warnings);
  return knowledge_graph_into_py(std::move(result));
}

constexpr const char* kValidAtParams[] = {"date", "date_from_field", "date_to_field"};
constexpr FunctionDescription kValidAtDesc{"KnowledgeGraph", "valid_at", kValidAtParams, 0, 0};

PyRef kg_valid_at(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kValidAtDesc, call, argv);
  const std::optional<std::string> date = opt_str(argv[0], "date");
  std::optional<std::string> from_field = opt_str(argv[1], "date_from_field");
  std::optional<std::string> to_field = opt_str(argv[2], "date_to_field");

  // Held until the return, so that it also covers the reads of self in trav_validity_filtered.
  ExclusiveBorrow borrow(self);
  Date reference{};
  if (date) {
    // An explicit date comes first and counts as the first day of its period: "2020-03" means
    // 2020-03-01.
    reference = trav_parse_date(*date).date;
  } else if (const auto* at = std::get_if<cypher::TemporalAt>(&handle_of(self).temporal_context)) {
    reference = at->date;
  } else {
    // Reached for every context other than a single date. After date("2019", "2020") or
    // date("all"), valid_at() without a date still means today.
    reference = cypher::current_utc_date();
  }
  return trav_validity_filtered(self, cypher::TemporalAt{reference}, std::move(from_field),
                                std::move(to_field), "VALID_AT", "valid_at()");
}

constexpr const char* kValidDuringParams[] = {"start_date", "end_date", "date_from_field",
                                              "date_to_field"};
constexpr FunctionDescription kValidDuringDesc{"KnowledgeGraph", "valid_during",
                                               kValidDuringParams, 0, 2};

PyRef kg_valid_during(PyObject* self, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kValidDuringDesc, call, argv);
  const std::string start_text = arg_str(argv[0], "start_date");
  const std::string end_text = arg_str(argv[1], "end_date");
  std::optional<std::string> from_field = opt_str(argv[2], "date_from_field");
  std::optional<std::string> to_field = opt_str(argv[3], "date_to_field");

  ExclusiveBorrow borrow(self);
  // Both texts stand for the first day of their period, so valid_during("2019", "2020") ends on
  // 2020-01-01; to include all of 2020, pass "2020-12-31". The handle's date() context plays no
  // part here.
  const Date start = trav_parse_date(start_text).date;
  const Date end = trav_parse_date(end_text).date;
  return trav_validity_filtered(self, cypher::TemporalDuring{start, end}, std::move(from_field),
                                std::move(to_field), "VALID_DURING", "valid_during()");
}

// Each text opens with the signature followed by a "--" line, the form from which CPython derives
// __text_signature__ for help() and inspect. The defaults written there are documentation only, so
// a changed parameter must be updated both here and in its parameter array.
const PyMethodDef kTraverseMethods[] = {
    method_kw<&kg_traverse>(
        "traverse",
        "traverse($self, connection_type, level_index=None, direction=None, sort_target=None, "
        "limit=None, new_level=None, at=None, during=None, temporal=None, target_type=None, "
        "where=None, where_connection=None)\n--\n\n"
        "Traverse connections to discover related nodes.\n\n"
        "Follows relationships of connection_type from the nodes of a selection level (the last\n"
        "one, or level_index) in direction 'outgoing' or 'incoming' (both when None). The nodes\n"
        "found become a new level grouped by the node they were reached from (new_level=False\n"
        "regroups the source level instead). where and where_connection filter the target nodes\n"
        "and the relationships, target_type keeps targets of those node types, sort_target and\n"
        "limit order and cut each source's targets. Relationships of a type with declared\n"
        "validity are kept when valid at `at`, during the `during` (start, end) pair, or in the\n"
        "handle's date() context; temporal=False switches that off."),
    method_kw<&kg_set_temporal>(
        "set_temporal",
        "set_temporal($self, type_name, valid_from, valid_to)\n--\n\n"
        "Declare the two date properties that hold when nodes of a type (or relationships of a\n"
        "connection type) are valid. A node type keeps one declaration; a connection type keeps\n"
        "every one, tried in order."),
    method_kw<&kg_date>(
        "date",
        "date($self, date_str=None, end_str=None)\n--\n\n"
        "A handle whose temporal context is the date ('YYYY', 'YYYY-M' or 'YYYY-M-D': its first\n"
        "day), the range from date_str's first day to end_str's last day, 'all' (no temporal\n"
        "filtering), or today when no date is given."),
    method_kw<&kg_valid_at>(
        "valid_at",
        "valid_at($self, date=None, date_from_field=None, date_to_field=None)\n--\n\n"
        "Keep the selected nodes valid on a date (default: the handle's date() point, else\n"
        "today)."),
    method_kw<&kg_valid_during>(
        "valid_during",
        "valid_during($self, start_date, end_date, date_from_field=None, date_to_field=None)"
        "\n--\n\n"
        "Keep the selected nodes valid at some time between the two dates (inclusive)."),
};

// Only methods are supplied; the empty braces stand for the properties and the type slots.
const MethodBlock kTraverseBlock{kTraverseMethods, {}, {}};

}  // namespace

// The functions above have internal linkage, so this registration is what connects them to the
// class.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kTraverseBlock,
                           block_priority(BlockOrder::KgFluentSelection))

}  // namespace tovlex::py
