/*
 * Lets Python code observe how objects convert to engine values and back, and build values that no
 * plain Python object describes. Each hook unpacks its call against a constant description,
 * converts the argument, and hands back ordinary Python objects. A tagged tuple goes through
 * build_value, which calls itself for list items and hands nodes and relationships to their own
 * builders. The last function attaches the hooks to a module from one table.
 */
#include "python/value_hooks.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_frame.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"

namespace tovlex::py {

namespace {

constexpr const char* kObjParam[] = {"obj"};
constexpr FunctionDescription kRoundtripDesc{nullptr, "_roundtrip_value", kObjParam, 1, 1};
constexpr FunctionDescription kTypesDesc{nullptr, "_value_types", kObjParam, 1, 1};
constexpr FunctionDescription kMakeDesc{nullptr, "_make_value", kObjParam, 1, 1};

PyRef roundtrip_value(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(kRoundtripDesc, call, a);
  return value_to_py(py_to_value(a[0]));
}

// The variant names of a converted value, shaped like the value: "Int64", [..] for a List,
// {..} for a Map.
PyRef types_of(const Value& v) {
  // Recurses with the value's own shape: a Map holding a List of one Int64 under "a" gives {"a":
  // ["Int64"]}, and an empty List gives []. PyList_Append takes its own reference, so the
  // temporary made for each item is released at the end of the statement.
  if (v.is_list()) {
    PyRef out = checked(PyList_New(0));
    for (const Value& item : v.as_list()) {
      if (PyList_Append(out.get(), types_of(item).get()) < 0) throw_pending();
    }
    return out;
  }
  if (v.is_map()) {
    PyRef out = checked(PyDict_New());
    for (const PropEntry& e : *v.as_map()) {
      // A dict also takes its own references to key and value, so both temporaries may die here.
      // The names become plain dict keys.
      if (PyDict_SetItem(out.get(), make_str(e.name).get(), types_of(e.value).get()) < 0) {
        throw_pending();
      }
    }
    return out;
  }
  return make_str(v.type_name());
}

PyRef value_types(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(kTypesDesc, call, a);
  return types_of(py_to_value(a[0]));
}

// ---- building engine-only variants -------------------------------------------------------------

Value build_value(PyObject* desc);

// Returns a borrowed reference that lives only as long as the tuple. PyTuple_GET_SIZE does no type
// check, so callers must have established that this is a tuple. Slot 0 holds the tag, so fields
// start at 1; surplus trailing fields are ignored.
PyObject* item(PyObject* tuple, Py_ssize_t i) {
  if (i >= PyTuple_GET_SIZE(tuple)) throw_value_error("value description is too short");
  return PyTuple_GET_ITEM(tuple, i);
}

// The check follows the conversion, so what counts is the engine kind the object became, not its
// Python type.
Arc<PropMap> props_of(PyObject* obj) {
  Value v = py_to_value(obj);
  if (!v.is_map()) throw_value_error("properties must be a dict");
  return v.as_map();
}

// Slot 0 is not compared with "Node": inside a path the position already says what the tuple is.
// The tuple check is needed because path entries arrive here without passing through build_value.
NodeValue node_of(PyObject* desc) {
  if (!PyTuple_Check(desc)) throw_value_error("a node description is a tuple");
  return NodeValue(arg_u32(item(desc, 1), "id"), arg_str_list(item(desc, 2), "labels"),
                   props_of(item(desc, 3)));
}

RelValue rel_of(PyObject* desc) {
  if (!PyTuple_Check(desc)) throw_value_error("a relationship description is a tuple");
  // The description has no field for the incarnation, so every relationship built here carries the
  // same fixed one.
  return RelValue(arg_u32(item(desc, 1), "id"), arg_u32(item(desc, 2), "start"),
                  arg_u32(item(desc, 3), "end"), arg_str(item(desc, 4), "type"),
                  props_of(item(desc, 5)), RelationshipIncarnation{7, 1});
}

template <class T, class F>
std::vector<T> each_of(PyObject* seq, F&& f) {
  // PySequence_Fast gives back a list or tuple itself and copies any other iterable into a new
  // list. Holding the result keeps that container alive while the loop reads borrowed items from
  // it. The size is read again on each pass.
  PyRef fast = checked(PySequence_Fast(seq, "expected a sequence"));
  std::vector<T> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    out.push_back(f(PySequence_Fast_GET_ITEM(fast.get(), i)));
  }
  return out;
}

Value build_value(PyObject* desc) {
  // Only a non-empty tuple that starts with a str can be a description. Everything else, such as 5
  // or (1, 2), takes the ordinary conversion.
  if (!PyTuple_Check(desc) || PyTuple_GET_SIZE(desc) == 0 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(desc, 0))) {
    return py_to_value(desc);
  }
  const std::string tag = arg_str(PyTuple_GET_ITEM(desc, 0), "tag");
  if (tag == "UniqueId") return Value::unique_id(arg_u32(item(desc, 1), "value"));
  if (tag == "NodeRef") return Value::node_ref(arg_u32(item(desc, 1), "value"));
  if (tag == "Date") {
    // from_days yields no date for a day number it cannot represent, which becomes a Python
    // ValueError instead of a dereferenced empty optional.
    std::optional<Date> d = Date::from_days(arg_i64(item(desc, 1), "days"));
    if (!d) throw_value_error("day number out of range");
    return Value::date_time(*d);
  }
  if (tag == "Timestamp") {
    std::optional<Date> d = Date::from_days(arg_i64(item(desc, 1), "days"));
    if (!d) throw_value_error("day number out of range");
    return Value::timestamp(*d, arg_u32(item(desc, 2), "seconds"), arg_u32(item(desc, 3), "nanos"));
  }
  if (tag == "Point") return Value::point(arg_f64(item(desc, 1), "lat"), arg_f64(item(desc, 2), "lon"));
  if (tag == "Duration") {
    return Value::duration(static_cast<std::int32_t>(arg_i64(item(desc, 1), "months")),
                           static_cast<std::int32_t>(arg_i64(item(desc, 2), "days")),
                           arg_i64(item(desc, 3), "seconds"));
  }
  if (tag == "Node") return Value::node(node_of(desc));
  if (tag == "Rel") return Value::relationship(rel_of(desc));
  if (tag == "Path") {
    PathValue path;
    // Nodes and relationships are read as two separate sequences, and nothing here checks that
    // their counts or ids fit together.
    path.nodes = each_of<NodeValue>(item(desc, 1), node_of);
    path.rels = each_of<RelValue>(item(desc, 2), rel_of);
    return Value::path(std::move(path));
  }
  // Items go through build_value again, so a list may mix plain objects with further descriptions,
  // as in ('List', [1, ('UniqueId', 2)]).
  if (tag == "List") return Value::list(each_of<Value>(item(desc, 1), build_value));
  if (tag == "Nested") {
    // A list nested `depth` times around Int64 1 (or the given inner value), built without
    // recursion.
    const std::uint64_t depth = arg_u64(item(desc, 1), "depth");
    // Depth 0 returns the inner value unwrapped. ('Nested', 2) starts with 1, becomes [1] after
    // the first pass and [[1]] after the second.
    Value v = PyTuple_GET_SIZE(desc) > 2 ? build_value(item(desc, 2)) : Value::int64(1);
    for (std::uint64_t i = 0; i < depth; ++i) {
      ValueList wrap;
      // Moving hands the growing value into its new wrapper, so a pass need not copy the layers
      // built so far.
      wrap.push_back(std::move(v));
      v = Value::list(std::move(wrap));
    }
    return v;
  }
  // An unknown tag is no error: the tuple is converted as plain data, so ('abc', 1) is treated
  // like any other tuple.
  return py_to_value(desc);
}

PyRef make_value(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(kMakeDesc, call, a);
  return value_to_py(build_value(a[0]));
}

constexpr const char* kFramePositional[] = {"frame", "columns"};
constexpr KeywordOnlyParam kFrameKeywordOnly[] = {{"column_types", false}, {"id_columns", false},
                                                  {"mode", false},         {"strict", false},
                                                  {"whole_floats", false}};
constexpr FunctionDescription kFrameDesc{nullptr, "_frame_columns", kFramePositional, 0, 1,
                                         kFrameKeywordOnly};

// The columns a pandas frame converts to: [(name, kind, [cell or None, ...]), ...].
PyRef frame_columns(PyObject* /*module*/, const FastArgs& call) {
  // One slot per parameter in declaration order: frame and columns first, then the five
  // keyword-only ones from a[2] to a[6].
  PyObject* a[7];
  extract_arguments(kFrameDesc, call, a);
  std::optional<std::vector<std::string>> columns;
  // Left out, columns stays nullopt, which the conversion can tell apart from an empty list. For
  // id_columns both cases become the same empty vector.
  if (!is_absent(a[1])) columns = arg_str_list(a[1], "columns");
  PyObject* column_types = is_absent(a[2]) ? nullptr : a[2];
  std::vector<std::string> id_columns =
      is_absent(a[3]) ? std::vector<std::string>{} : arg_str_list(a[3], "id_columns");
  const std::int64_t mode = is_absent(a[4]) ? 0 : arg_i64(a[4], "mode");
  // This check must precede the cast to MessageMode below, so that only 0, 1 or 2 reaches the
  // enum.
  if (mode < 0 || mode > 2) throw_value_error("mode is 0 (warn), 1 (raise) or 2 (silent)");
  const bool strict = !is_absent(a[5]) && arg_bool(a[5], "strict");
  const bool whole = !is_absent(a[6]) && arg_bool(a[6], "whole_floats");

  DataFrame frame = dataframe_to_records(a[0], id_columns, columns, column_types, whole,
                                         static_cast<MessageMode>(mode), strict);
  PyRef out = checked(PyList_New(0));
  for (const FrameColumn& column : frame.columns()) {
    PyRef cells = checked(PyList_New(0));
    for (std::size_t r = 0; r < column.size(); ++r) {
      // A cell without a value comes back as nullopt and is shown as None, so each cell list is as
      // long as its column.
      std::optional<Value> v = DataFrame::value_at(column, r);
      PyRef cell = v ? value_to_py(*v) : PyRef::borrow(Py_None);
      if (PyList_Append(cells.get(), cell.get()) < 0) throw_pending();
    }
    // "N" hands the two released strings over to the tuple, while "O" adds a reference and leaves
    // `cells` owning its own. Swapping the codes would leak or over-release.
    PyRef entry = checked(Py_BuildValue("(NNO)", make_str(column.name).release(),
                                        make_str(column_kind_name(column.kind)).release(),
                                        cells.get()));
    if (PyList_Append(out.get(), entry.get()) < 0) throw_pending();
  }
  return out;
}

// Function objects keep a pointer to their PyMethodDef, so the table needs static storage. It has
// no terminating null entry because it is walked with a range loop, not handed to the C API as an
// array.
PyMethodDef value_hooks_hook_defs[] = {
    method_kw<&roundtrip_value>(
        "_roundtrip_value",
        "_roundtrip_value(obj, /)\n--\n\nTest aid: convert a Python object to an engine value "
        "and back."),
    method_kw<&value_types>(
        "_value_types",
        "_value_types(obj, /)\n--\n\nTest aid: the variant names of the engine value an object "
        "converts to, shaped like the value (lists for List, dicts for Map)."),
    method_kw<&make_value>(
        "_make_value",
        "_make_value(obj, /)\n--\n\nTest aid: build an engine value from a tagged tuple "
        "(('Point', lat, lon), ('Duration', months, days, seconds), ('UniqueId', n),\n"
        "('NodeRef', n), ('Date', days), ('Timestamp', days, seconds, nanos),\n"
        "('Node', id, labels, props), ('Rel', id, start, end, type, props),\n"
        "('Path', nodes, rels), ('List', descriptions), ('Nested', depth[, inner])) or any convertible object,\n"
        "and return its Python form."),
    method_kw<&frame_columns>(
        "_frame_columns",
        "_frame_columns(frame, columns=None, *, column_types=None, id_columns=(), mode=0,\n"
        "               strict=False, whole_floats=False)\n--\n\n"
        "Test aid: convert a pandas frame into the engine's typed columns and return them as\n"
        "[(name, kind, [cell or None, ...]), ...]. `mode` is 0 (warn), 1 (raise) or 2 (silent)."),
};

}  // namespace

void add_value_test_hooks(PyObject* module) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  for (PyMethodDef& def : value_hooks_hook_defs) {
    // The module becomes the function's self argument and its name becomes `__module__`. Setting
    // the attribute takes a further reference, so the local one can go. A failure throws and
    // leaves the hooks already set in place.
    PyRef function = checked(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (PyObject_SetAttrString(module, def.ml_name, function.get()) < 0) throw_pending();
  }
}

}  // namespace tovlex::py
