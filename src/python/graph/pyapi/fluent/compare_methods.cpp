// KnowledgeGraph.compare: relate the current level's nodes to a target node type by shapes,
// positions, embedding similarity or clustering. Returns a new handle with one more level; the
// handle it was called on keeps its selection. The comparison runs with the interpreter lock held.
#include <fmt/format.h>

#include "engine/selection/selection_compare.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/fluent/traverse_args.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// The value of `key` in the method dict, or null when the key is not there.
PyObject* cmp_dict_item(PyObject* dict, const char* key) {
  // The caller gets a reference the dict owns, so the value has to be converted while the dict
  // still holds it. A key set to None is present and comes back as Python's None, not as null.
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  if (v == nullptr && PyErr_Occurred()) throw_pending();
  return v;
}

// Turns the method argument into settings for the engine. Only the keys read here count; others
// are ignored, so {'type': 'distance', 'max': 5} leaves max_m unset. The type name itself is not
// checked in this function.
ComparisonMethod cmp_method_from(PyObject* obj) {
  ComparisonMethod m;
  // The short form: 'contains' means the same as {'type': 'contains'}, with the other settings
  // left at their defaults.
  if (PyUnicode_Check(obj)) {
    m.type = arg_str(obj, "method");
    return m;
  }
  if (!PyDict_Check(obj))
    throw_type_error(
        "method= must be a string (e.g. 'contains') or a dict (e.g. {'type': 'distance', "
        "'max_m': 5000})");
  PyObject* type = cmp_dict_item(obj, "type");
  if (type == nullptr)
    throw_value_error("method dict must contain 'type' key (e.g. {'type': 'contains'})");
  m.type = arg_str(type, "type");
  // The text is kept aside so that the error below can quote it, and it is parsed after the other
  // settings have been converted.
  std::optional<std::string> resolve;
  if (PyObject* v = cmp_dict_item(obj, "resolve")) resolve = arg_str(v, "resolve");
  if (PyObject* v = cmp_dict_item(obj, "max_m")) m.max_m = arg_f64(v, "max_m");
  if (PyObject* v = cmp_dict_item(obj, "geometry")) m.geometry = arg_str(v, "geometry");
  if (PyObject* v = cmp_dict_item(obj, "property")) m.property = arg_str(v, "property");
  if (PyObject* v = cmp_dict_item(obj, "threshold")) m.threshold = arg_f64(v, "threshold");
  if (PyObject* v = cmp_dict_item(obj, "metric")) m.metric = arg_str(v, "metric");
  if (PyObject* v = cmp_dict_item(obj, "algorithm")) m.algorithm = arg_str(v, "algorithm");
  if (PyObject* v = cmp_dict_item(obj, "features")) m.features = arg_str_list(v, "features");
  if (PyObject* v = cmp_dict_item(obj, "k")) m.k = arg_u64(v, "k");
  if (PyObject* v = cmp_dict_item(obj, "eps")) m.eps = arg_f64(v, "eps");
  if (PyObject* v = cmp_dict_item(obj, "min_samples")) m.min_samples = arg_u64(v, "min_samples");
  if (resolve) {
    m.resolve = parse_resolve_mode(*resolve);
    // Reached only when the caller gave a mode, so an empty result means unknown text. An absent
    // key leaves m.resolve at its default without an error.
    if (!m.resolve)
      throw EngineError::invalid_argument(fmt::format(
          "Unknown resolve mode: '{}'. Valid: 'centroid', 'closest', 'geometry'", *resolve));
  }
  return m;
}

// A selection without a level counts as 0 nodes, so a plan step can be written for it too.
std::uint64_t cmp_level_count(const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  return level == nullptr ? 0 : level->node_count();
}

constexpr const char* kCompareParams[] = {"target_type", "method"};
// These follow the two positional names in argv: filter is slot 2, sort 3, limit 4, level_index 5
// and new_level 6. A new entry needs a larger argv in kg_compare.
constexpr KeywordOnlyParam kCompareKeywords[] = {
    {"filter", false}, {"sort", false}, {"limit", false}, {"level_index", false},
    {"new_level", false}};
constexpr FunctionDescription kCompareDesc{"KnowledgeGraph", "compare", kCompareParams, 0, 2,
                                           kCompareKeywords};

PyRef kg_compare(PyObject* self, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kCompareDesc, call, argv);
  // Just the type is checked here; the conditions are parsed further down, once the target type
  // and the method are known to be well formed.
  PyObject* filter = is_absent(argv[2]) ? nullptr : arg_dict(argv[2], "filter");
  const std::optional<std::uint64_t> limit = opt_u64(argv[4], "limit");
  // Accepted and checked, with no effect: a comparison always starts from the last level and
  // always adds one.
  (void)opt_u64(argv[5], "level_index");
  if (!is_absent(argv[6])) (void)arg_bool(argv[6], "new_level");

  ExclusiveBorrow borrow(self);
  // All later changes go to this new handle. If anything below throws, it is dropped and the
  // caller's handle keeps its selection.
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  // Must be read before compare_selection adds its level, because the plan step reports the size
  // of the level the comparison started from.
  const std::uint64_t before = cmp_level_count(*result.selection);
  std::optional<std::string> target_type;
  if (!is_absent(argv[0])) {
    std::vector<std::string> types = str_or_str_list(argv[0], "target_type");
    // A list is accepted as long as it names at most one type: ['A'] is the same as 'A', [] is the
    // same as no target, and ['A', 'B'] is refused with "got 2".
    if (types.size() >= 2)
      throw EngineError::invalid_argument(fmt::format(
          "compare() supports one target_type; got {}. Pass a single type, or call compare() "
          "once per type.",
          types.size()));
    if (types.size() == 1) target_type = std::move(types.front());
  }
  const ComparisonMethod method = cmp_method_from(argv[1]);
  std::optional<ConditionMap> conditions;
  if (filter != nullptr) conditions = parse_filter_dict(filter);
  std::optional<SortSpec> sort;
  if (!is_absent(argv[3])) sort = parse_sort_spec(argv[3], nullptr);

  // The filter reads the targets, all of the target type (a clustering has none and no filter).
  std::vector<std::string> warnings;
  // Collected before the comparison but issued after it, so a comparison that fails raises its own
  // error without warnings about unknown filter properties ahead of it.
  if (conditions && target_type && method.type != "cluster")
    warnings = unknown_filter_property_warnings(*result.graph, NodesOfTypes{{*target_type}},
                                                condition_keys({*conditions}), "compare()");
  // make_mut separates this selection from any handle sharing it. The reference is used again for
  // the plan step, so result.selection must not be replaced in between.
  CurrentSelection& selection = result.selection.make_mut();
  // Filter and sort go in as pointers, with null for absent. The optionals they point into live
  // until the method returns.
  compare_selection(*result.graph, selection, target_type, method,
                    conditions ? &*conditions : nullptr, sort ? &*sort : nullptr, limit);
  warn_all(warnings);
  // Going from 3 selected nodes to 10 matches of type B records 10, "COMPARE", "B" and 3. Without
  // a target type the method name stands in the third place, for example 'cluster'.
  selection.execution_plan.push_back(PlanStep{cmp_level_count(selection), "COMPARE",
                                              target_type ? *target_type : method.type, before});
  return knowledge_graph_into_py(std::move(result));
}

// The bare * in the signature text tells Python's help that what follows is passed by keyword,
// matching kCompareKeywords. The two have to be changed together, since parsing relies on the
// descriptor and not on this text.
const PyMethodDef kCompareMethods[] = {
    method_kw<&kg_compare>(
        "compare",
        "compare($self, target_type, method, *, filter=None, sort=None, limit=None, "
        "level_index=None, new_level=None)\n--\n\n"
        "Compare selected nodes against a target type using spatial, semantic, or clustering "
        "methods.\n\n"
        "method is 'contains', 'intersects', 'distance', 'text_score' or 'cluster', or a dict\n"
        "with 'type' and its settings: 'max_m' (distance), 'resolve' ('centroid', 'closest',\n"
        "'geometry'), 'geometry' (a WKT property), 'property', 'metric' and 'threshold'\n"
        "(text_score), 'algorithm' ('kmeans' with 'k', 'dbscan' with 'eps' and 'min_samples')\n"
        "and 'features' (cluster). The matches of each source node form one group of a new\n"
        "level, narrowed by filter, ordered by sort and cut to limit per group; 'cluster'\n"
        "groups the selected nodes by cluster instead."),
};

const MethodBlock kCompareBlock{kCompareMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kCompareBlock,
                           block_priority(BlockOrder::KgFluentSelection))

}  // namespace tovlex::py
