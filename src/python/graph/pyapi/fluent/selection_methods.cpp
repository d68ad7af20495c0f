// KnowledgeGraph: the methods that start or narrow a fluent chain (select, where, where_any,
// where_orphans, where_connected). Each returns a new handle over the same graph; the handle it
// was called on never changes. The new handle shares the selection until its method changes it,
// and then changes its own copy.
#include <fmt/format.h>

#include "engine/algorithms/algorithm_arguments.h"
#include "engine/selection/filter_property_lint.h"
#include "engine/selection/selection_ops.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/fluent/code_methods.h"
#include "python/graph/pyapi/fluent/data_methods.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/fluent/retrieval_methods.h"
#include "python/graph/pyapi/fluent/text_methods.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// The count is the level's stored one, and a selection without a level counts as 0, not as the
// whole graph as in kg_len_slot.
std::uint64_t current_count(const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  return level == nullptr ? 0 : level->node_count();
}

// The node count is read from the selection at the time of the call, so this must run after the
// operation has changed the selection. The estimate has to be taken by the caller, in kg_where
// before the change: a filter that narrows 500 nodes to 42 records 42 with an estimate of 500.
void append_plan_step(CurrentSelection& selection, const char* operation,
                      std::optional<std::string> detail, std::uint64_t estimated) {
  selection.execution_plan.push_back(
      PlanStep{current_count(selection), operation, std::move(detail), estimated});
}

// These methods have no separate ascending argument, so the direction can come only from the
// specification itself. Parsing touches Python objects and must be done before the interpreter
// lock is given back.
std::optional<SortSpec> opt_sort(PyObject* obj) {
  if (is_absent(obj)) return std::nullopt;
  return parse_sort_spec(obj, nullptr);
}

// Null tells the engine that no sort was asked for. Otherwise the pointer reaches into the
// optional, which must outlive the engine call.
const SortSpec* ptr(const std::optional<SortSpec>& s) { return s ? &*s : nullptr; }

// ---- select ----------------------------------------------------------------------------------

constexpr const char* kSelectParams[] = {"node_type", "sort", "limit", "temporal",
                                         "include_secondary"};
// Only node_type is required, so argv[0] is read without a check for absence while the other slots
// are tested first.
constexpr FunctionDescription kSelectDesc{"KnowledgeGraph", "select", kSelectParams, 0, 1};

// Works in three stages: arguments are read with the interpreter lock held, the handle is copied
// under a short borrow, and the engine then works on the copy without the lock. Only C++ values
// cross into the last stage.
PyRef kg_select(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kSelectDesc, call, argv);
  const std::string node_type = arg_str(argv[0], "node_type");
  const std::optional<std::uint64_t> limit = opt_u64(argv[2], "limit");
  const bool temporal = is_absent(argv[3]) || arg_bool(argv[3], "temporal");
  // Only an omitted include_secondary takes the default; any value that is given, None too, goes
  // through arg_bool.
  const bool include_secondary = argv[4] != nullptr && arg_bool(argv[4], "include_secondary");
  const std::optional<SortSpec> sort = opt_sort(argv[1]);

  // The borrow covers only the copy of the handle: the scan reads the copy's graph, with the
  // interpreter lock given back as the engine work of the other fluent calls is (on a fresh
  // handle it reads every node of the type), while other threads use the graph.
  KnowledgeGraphHandle result = [&] {
    ExclusiveBorrow borrow(self);
    return with_selection(handle_of(self));
  }();
  // Warnings need the interpreter lock, so an unknown type is reported here, before the lock is
  // given back. The call still goes on and selects by that name.
  warn_all(unknown_node_type_warnings(*result.graph, {node_type}, "select()"));
  {
    // No Python object may be touched until this block ends. The pin is declared after the lock
    // guard and so is released first, before the lock is taken again.
    AllowThreads unlocked;
    const DirGraph& graph = *result.graph;
    PinGuard pin = graph.backend.pin_reads();
    // The estimate has to count the same set that is selected below: every node carrying the label
    // with include_secondary, otherwise the nodes counted under the type itself.
    const std::uint64_t estimated = include_secondary ? graph.nodes_with_label(node_type).size()
                                                      : graph.type_node_count(node_type);
    // The selection may still be shared with the handle the method was called on; make_mut gives
    // this handle its own copy, so the changes below do not reach the other one.
    CurrentSelection& selection = result.selection.make_mut();
    // The plan starts afresh at each select, even when it narrows nodes chosen earlier, so
    // explain() begins with the latest SELECT.
    selection.execution_plan.clear();
    if (include_secondary) {
      selection_select(graph, selection, node_type, ptr(sort), limit);
    } else {
      selection_of_type(graph, selection, node_type, ptr(sort), limit);
    }
    // Three things must hold for the validity filter to run: temporal is not switched off, the
    // handle's context is not TemporalAll, and the type has declared validity fields. A type
    // without a declaration keeps all its selected nodes.
    if (temporal && !std::holds_alternative<cypher::TemporalAll>(result.temporal_context)) {
      auto declared = graph.temporal_configs.find(node_type);
      if (declared != graph.temporal_configs.end())
        selection_temporal_filter(graph, selection,
                                  cypher::TemporalConfig{declared->second.valid_from,
                                                         declared->second.valid_to},
                                  result.temporal_context);
    }
    // Recorded after the validity filter, so the step counts what is left: 10 selected nodes of
    // which 3 are outside the context give 7.
    append_plan_step(selection, "SELECT", node_type, estimated);
  }
  return knowledge_graph_into_py(std::move(result));
}

// ---- where -----------------------------------------------------------------------------------

constexpr const char* kWhereParams[] = {"conditions", "sort", "limit"};
constexpr FunctionDescription kWhereDesc{"KnowledgeGraph", "where", kWhereParams, 0, 1};
// Shares its parameter names with where; the separate description carries the method's own name.
constexpr FunctionDescription kWhereAnyDesc{"KnowledgeGraph", "where_any", kWhereParams, 0, 1};

// Filters like kg_select does its scan, with the interpreter lock given back, but adds to the
// existing plan instead of clearing it. The handle is copied under a shared borrow that ends
// before the engine work starts.
PyRef kg_where(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kWhereDesc, call, argv);
  PyObject* dict = arg_dict(argv[0], "conditions");
  const std::optional<std::uint64_t> limit = opt_u64(argv[2], "limit");
  // The dict is turned into C++ conditions here because it cannot be read once the lock is given
  // back. A malformed condition therefore raises before any handle is copied.
  ConditionMap conditions = parse_filter_dict(dict);
  const std::optional<SortSpec> sort = opt_sort(argv[1]);

  KnowledgeGraphHandle result = [&] {
    SharedBorrow borrow(self);
    return with_selection(handle_of(self));
  }();
  // Declared outside the block because the texts are found without the interpreter lock but can be
  // raised only once it is held again.
  std::vector<std::string> warnings;
  {
    AllowThreads unlocked;
    CurrentSelection& selection = result.selection.make_mut();
    // This has to come before selection_where, which changes the selection being inspected and
    // takes the conditions by move. The braces copy the map, so conditions is still whole
    // afterwards.
    warnings = unknown_filter_property_warnings(*result.graph, &selection,
                                                condition_keys({conditions}), "where()");
    // Taken before filtering, so the estimate is the number of nodes that went in, while the plan
    // step reads the number that came out.
    const std::uint64_t estimated = current_count(selection);
    selection_where(*result.graph, selection, std::move(conditions), ptr(sort), limit);
    // No detail is given, so the step carries the operation name without saying which conditions
    // were used.
    append_plan_step(selection, "WHERE", std::nullopt, estimated);
  }
  warn_all(warnings);
  return knowledge_graph_into_py(std::move(result));
}

// Unlike kg_where, this keeps both the interpreter lock and the shared borrow through the engine
// work, and it records no plan step, so explain() does not show it.
PyRef kg_where_any(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kWhereAnyDesc, call, argv);
  PyObject* list = argv[0];
  // A list or a subclass of it is needed; a tuple of dicts is refused as a wrong type.
  if (!PyList_Check(list)) throw_wrong_type(list, "list", "conditions");
  const std::optional<std::uint64_t> limit = opt_u64(argv[2], "limit");
  std::vector<ConditionMap> sets;
  // The size is read again on each turn and the item is held by a PyRef, because converting a
  // condition may run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyDict_Check(item.get()))
      throw EngineError::invalid_argument("where_any expects a list of condition dicts");
    sets.push_back(parse_filter_dict(item.get()));
  }
  // An empty list is refused because no set could then be met. An empty dict in the list still
  // counts as a set and passes this test.
  if (sets.empty())
    throw EngineError::invalid_argument("where_any requires at least one condition set");
  const std::optional<SortSpec> sort = opt_sort(argv[1]);

  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  // The names are checked against the selection as it was before filtering, through read access
  // that makes no copy. make_mut is called only afterwards.
  const std::vector<std::string> warnings = unknown_filter_property_warnings(
      *result.graph, &*result.selection, condition_keys(sets), "where_any()");
  selection_where_any(*result.graph, result.selection.make_mut(), sets, ptr(sort), limit);
  // Raised after filtering, when the new selection is already complete; the original handle is
  // unchanged either way.
  warn_all(warnings);
  return knowledge_graph_into_py(std::move(result));
}

// ---- connection filters --------------------------------------------------------------------

constexpr const char* kOrphanParams[] = {"include_orphans", "sort", "limit"};
// Nothing is required here, so where_orphans() alone is a valid call.
constexpr FunctionDescription kOrphanDesc{"KnowledgeGraph", "where_orphans", kOrphanParams, 0, 0};

// Filters on the new handle while the shared borrow and the interpreter lock are held. No plan
// step is added, so explain() shows the steps recorded before it.
PyRef kg_where_orphans(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kOrphanDesc, call, argv);
  // An absent value means true, which keeps nodes without relationships. False does not switch the
  // filter off but turns it round, keeping nodes that have at least one.
  const bool include = is_absent(argv[0]) || arg_bool(argv[0], "include_orphans");
  const std::optional<std::uint64_t> limit = opt_u64(argv[2], "limit");
  const std::optional<SortSpec> sort = opt_sort(argv[1]);

  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  selection_where_orphans(*result.graph, result.selection.make_mut(), include, ptr(sort), limit);
  return knowledge_graph_into_py(std::move(result));
}

constexpr const char* kConnectedParams[] = {"connection_type", "direction"};
constexpr FunctionDescription kConnectedDesc{"KnowledgeGraph", "where_connected",
                                             kConnectedParams, 0, 1};

// Spellings are matched exactly and with regard to case: "out" and "outgoing" mean the same, while
// "Outgoing" is an error. An absent direction counts as "any".
ConnectionDirection direction_of(const std::optional<std::string>& text) {
  if (!text || *text == "any" || *text == "both") return ConnectionDirection::Either;
  if (*text == "outgoing" || *text == "out") return ConnectionDirection::Outgoing;
  if (*text == "incoming" || *text == "in") return ConnectionDirection::Incoming;
  throw EngineError::invalid_argument(
      fmt::format("Invalid direction '{}'. Use 'outgoing', 'incoming', or 'any'", *text));
}

// An unknown relationship type is only warned about, whereas an unknown direction is an error.
// Like the orphan filter, this adds no plan step.
PyRef kg_where_connected(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kConnectedDesc, call, argv);
  const std::string connection_type = arg_str(argv[0], "connection_type");
  // Converted before the borrow, so a bad direction raises without a handle having been copied.
  const ConnectionDirection direction = direction_of(opt_str(argv[1], "direction"));

  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  // The one requested type is passed as a list of names, and an empty answer means the graph knows
  // it. The warning comes before the filter runs, which then proceeds with the name as given.
  for (const graph_algorithms::UnknownName& unknown :
       graph_algorithms::unknown_relationship_types(*result.graph, {connection_type}))
    warn_all({fmt::format("where_connected() references unknown relationship type '{}' — the "
                          "graph has no such edge type, so no node is kept.{}",
                          unknown.name, unknown.suggestion)});
  selection_where_connected(*result.graph, result.selection.make_mut(), connection_type, direction);
  return knowledge_graph_into_py(std::move(result));
}

// The Python-visible methods of the fluent chain, including those implemented in the neighbouring
// sources. In each text the first line up to the "--" line is the form CPython reads as the
// signature, so it must keep that layout for inspect and help() to show the parameters. Argument
// parsing does not use these texts: a parameter added to a description such as kWhereDesc has to
// be added here by hand as well.
const PyMethodDef kSelectionMethods[] = {
    method_kw<&kg_select>(
        "select",
        "select($self, node_type, sort=None, limit=None, temporal=None, include_secondary=False)"
        "\n--\n\n"
        "Select the nodes of a type (narrowing the current level when it holds nodes); nodes "
        "of a type with declared validity are kept only when valid in the temporal context "
        "unless temporal=False."),
    method_kw<&kg_where>("where",
                         "where($self, conditions, sort=None, limit=None)\n--\n\n"
                         "Keep the selected nodes that meet every condition of a dict."),
    method_kw<&kg_where_any>(
        "where_any",
        "where_any($self, conditions, sort=None, limit=None)\n--\n\n"
        "Keep the selected nodes that meet every condition of at least one of the dicts."),
    method_kw<&kg_where_orphans>(
        "where_orphans",
        "where_orphans($self, include_orphans=None, sort=None, limit=None)\n--\n\n"
        "Keep the nodes without relationships (or, with include_orphans=False, those with one)."),
    method_kw<&kg_where_connected>(
        "where_connected",
        "where_connected($self, connection_type, direction=None)\n--\n\n"
        "Keep the nodes with a relationship of the type in the direction ('outgoing', "
        "'incoming' or 'any')."),
    method_kw<&kg_sort>(
        "sort",
        "sort($self, sort, ascending=None)\n--\n\n"
        "Order the nodes of every group of the current selection by one or more properties."),
    method_kw<&kg_limit>("limit",
                         "limit($self, max_per_group)\n--\n\n"
                         "Keep the first max_per_group nodes of every group."),
    method_kw<&kg_offset>("offset",
                          "offset($self, n)\n--\n\n"
                          "Skip the first n nodes of every group; a group of n nodes or fewer "
                          "is dropped."),
    method_kw<&kg_to_df>("to_df",
                         "to_df($self, *, include_type=True, include_id=True)\n--\n\n"
                         "Export the current selection as a pandas DataFrame."),
    method_kw<&kg_get_properties>(
        "get_properties",
        "get_properties($self, properties, limit=None, indices=None, "
        "flatten_single_parent=None)\n--\n\n"
        "Get specific properties for selected nodes."),
    method_kw<&kg_relationships>(
        "relationships",
        "relationships($self, indices=None, parent_info=None, include_node_properties=None, "
        "flatten_single_parent=True)\n--\n\n"
        "The relationships of the selected nodes, grouped by parent."),
    method_kw<&kg_connections>(
        "connections",
        "connections($self, indices=None, parent_info=None, include_node_properties=None, "
        "flatten_single_parent=True)\n--\n\n"
        "Pointer to relationships(), the primary spelling; a connection is a relationship."),
    method_kw<&kg_match_pattern>(
        "match_pattern",
        "match_pattern($self, pattern, max_matches=None)\n--\n\n"
        "Match a Cypher-like pattern against the graph.\n\n"
        "A node is (variable:Type {property: value}), each part optional, as in (), (:Type) and\n"
        "(var); relationships are -[:TYPE {property: value}]->, <-[:TYPE]- (incoming) and\n"
        "-[:TYPE]- (either direction), in chains of any length such as\n"
        "(p:Play)-[:HAS_PROSPECT]->(pr:Prospect)-[:BECAME_DISCOVERY]->(d:Discovery); a\n"
        "variable-length relationship takes a hop range, as in -[:KNOWS*1..3]->. Returns one\n"
        "dict per match, mapping each variable to its node, relationship or path."),
    method_noargs<&kg_len>(
        "len",
        "len($self)\n--\n\n"
        "Returns the count of nodes in the current selection without materialization."),
    method_noargs<&kg_ids>(
        "ids",
        "ids($self)\n--\n\n"
        "Returns just the raw ID values from the current selection as a flat list."),
    method_noargs<&kg_indices>("indices",
                               "indices($self)\n--\n\n"
                               "Returns the raw node indices in the current selection."),
    method_kw<&kg_collect>("collect",
                           "collect($self, limit=None)\n--\n\n"
                           "Materialise selected nodes as a flat ResultView."),
    method_kw<&kg_collect_grouped>(
        "collect_grouped",
        "collect_grouped($self, group_by, *, parent_info=False, flatten_single_parent=True, "
        "limit=None)\n--\n\n"
        "Materialise selected nodes grouped by a parent type in the traversal."),
    method_noargs<&kg_clear>("clear",
                             "clear($self)\n--\n\n"
                             "Clear the current selection (resets to empty)."),
    method_noargs<&kg_selection>("selection",
                                 "selection($self)\n--\n\n"
                                 "Return a text summary of the current selection state."),
    method_noargs<&kg_schema_text>(
        "schema_text",
        "schema_text($self)\n--\n\n"
        "The node and connection types the graph's type metadata records, with their property "
        "types, as text."),
    method_noargs<&kg_explain>(
        "explain",
        "explain($self)\n--\n\n"
        "Returns a string representation of the fluent chain's execution plan.\n\n"
        "One step per recorded operation (SELECT, WHERE, TRAVERSE, EXPAND, VALID_AT,\n"
        "VALID_DURING and the spatial predicates) with the node count it produced, e.g.\n"
        "\"SELECT Person (500 nodes) -> WHERE (42 nodes)\"."),
    method_kw<&kg_titles>(
        "titles",
        "titles($self, limit=None, indices=None, flatten_single_parent=None)\n--\n\n"
        "Get titles of selected nodes."),
    method_kw<&kg_union>("union",
                         "union($self, other)\n--\n\n"
                         "A new handle selecting the nodes selected by this handle or by other."),
    method_kw<&kg_intersection>(
        "intersection",
        "intersection($self, other)\n--\n\n"
        "A new handle selecting the nodes selected by both this handle and other."),
    method_kw<&kg_difference>(
        "difference",
        "difference($self, other)\n--\n\n"
        "A new handle selecting the nodes selected by this handle and not by other."),
    method_kw<&kg_symmetric_difference>(
        "symmetric_difference",
        "symmetric_difference($self, other)\n--\n\n"
        "A new handle selecting the nodes selected by exactly one of this handle and other."),
    method_kw<&kg_to_str>("to_str",
                          "to_str($self, limit=50)\n--\n\n"
                          "Format the current selection as a human-readable string."),
    method_kw<&kg_show>(
        "show",
        "show($self, columns=None, limit=200)\n--\n\n"
        "Display selected nodes with specific properties in a compact format."),
    method_kw<&kg_toc>(
        "toc",
        "toc($self, file_path)\n--\n\n"
        "The entities a File node of a code graph defines, in line order, with a count per "
        "type."),
    method_kw<&kg_find>(
        "find",
        "find($self, name, node_type=None, match_type=None)\n--\n\n"
        "The code entities whose name (else title) matches name: exactly, or with match_type\n"
        "'contains' or 'starts_with' case-insensitively. Searches node_type, else Function,\n"
        "Struct, Class, Mixin, Enum, Trait, Protocol, Interface, Module and Constant."),
    method_kw<&kg_source>(
        "source",
        "source($self, name, node_type=None)\n--\n\n"
        "Where a code entity is defined: type, name, qualified_name, file_path, line_number,\n"
        "end_line, line_count and signature. A list of names gives a list of results; an\n"
        "unknown or ambiguous name is answered inside its dict."),
    method_kw<&kg_context>(
        "context",
        "context($self, name, node_type=None, hops=None)\n--\n\n"
        "A code entity with its neighbours grouped by relationship type (incoming groups as\n"
        "called_by, used_by, ... or incoming_<TYPE>), within hops steps (default 1)."),
};

// Makes len(graph) work. Python also falls back on the length for truth when a type has no bool
// slot, so an empty selection would then test as false.
const PyType_Slot kSelectionSlots[] = {slot_len<&kg_len_slot>()};

// Joins the method table and the length slot so that they are registered together. The block
// refers to both arrays, which is why they are static data and not built on demand.
const MethodBlock kFluentSelectionBlock{kSelectionMethods, {}, kSelectionSlots};

}  // namespace

// Adds the block to the KnowledgeGraph class. Without this registration the table above would
// compile but its methods would not appear in Python. The block has internal linkage, so the
// registration has to stay in the same source.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kFluentSelectionBlock,
                           block_priority(BlockOrder::KgFluentSelection))

}  // namespace tovlex::py
