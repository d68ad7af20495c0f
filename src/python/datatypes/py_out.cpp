/*
 * Turns engine Values into new Python objects, the way back from py_to_value. value_to_py picks
 * the conversion by tag; lists, property maps, nodes, relationships and paths call back into it
 * for what they hold, so nesting in the data becomes recursion here. Each step returns an owning
 * PyRef, so when a nested conversion throws, the partly built containers are released on the way
 * out. No state is kept between calls, but the date conversions need the datetime C API loaded
 * first.
 */
#include "python/datatypes/py_out.h"

#include "python/datatypes/datetime_api.h"

#include <string>

#include "engine/datatypes/format.h"
#include "engine/datatypes/prop_map.h"
#include "python/binding/errors.h"
#include "python/datatypes/python_stack.h"

namespace tovlex::py {

namespace {

PyRef new_dict() { return checked(PyDict_New()); }

// Splits the second of the day into clock fields and drops digits below a microsecond: seconds
// 3725 with nanos 1999 gives 01:02:05.000001. The result is naive, since Py_None is passed as its
// zone.
PyRef timestamp_to_py(const Timestamp& ts) {
  ensure_datetime_api();
  const Date::Civil civil = ts.date.to_civil();
  std::uint32_t nanos = ts.nanos;
  // A nanos value of a billion or more marks a leap second: seconds 86399 with nanos 1250000000
  // comes out as 23:59:59.250000.
  if (nanos >= 1'000'000'000u) {
    // datetime has no second 60: fold the leap second into the second before and say so.
    nanos -= 1'000'000'000u;
    if (PyErr_WarnEx(PyExc_UserWarning, kLeapSecondWarning, 0) < 0) {
      // A warnings filter set to "error" turns the warning into an exception. It is reported and
      // cleared here so that the conversion goes on, and the constructor below doesn't run with an
      // error pending.
      PyErr_WriteUnraisable(nullptr);
    }
  }
  const int hour = static_cast<int>(ts.seconds / 3600);
  const int minute = static_cast<int>(ts.seconds / 60 % 60);
  const int second = static_cast<int>(ts.seconds % 60);
  // The constructor refuses what datetime cannot hold (years outside 1..9999) with its own
  // ValueError, which is the caller's error.
  return checked(PyDateTimeAPI->DateTime_FromDateAndTime(
      civil.year, civil.month, civil.day, hour, minute, second, static_cast<int>(nanos / 1000),
      Py_None, PyDateTimeAPI->DateTimeType));
}

// A calendar date as a datetime.date. datetime.date holds the years 1 to 9999 only; a date
// outside them keeps its ISO text ("+10000-01-01", "-0001-12-31"), which loses nothing.
PyRef date_to_py(Date date) {
  const Date::Civil civil = date.to_civil();
  // Tested before the constructor, which would raise for such years. Callers can therefore get a
  // str where they expect a date.
  if (civil.year < 1 || civil.year > 9999) return make_str(format_date(date.days));
  ensure_datetime_api();
  return checked(PyDateTimeAPI->Date_FromDate(civil.year, civil.month, civil.day,
                                              PyDateTimeAPI->DateType));
}

PyRef list_to_py(const ValueList& list) {
  return with_python_stack([&] {
    PyRef out = checked(PyList_New(static_cast<Py_ssize_t>(list.size())));
    Py_ssize_t i = 0;
    for (const Value& item : list) {
      // PyList_SET_ITEM takes over the reference, hence release(). If an item throws, the
      // remaining slots are still NULL, which list deallocation accepts.
      PyList_SET_ITEM(out.get(), i++, value_to_py(item).release());
    }
    return out;
  });
}

}  // namespace

PyRef prop_map_to_py(const PropMap& map) {
  return with_python_stack([&] {
    PyRef out = new_dict();
    for (const PropEntry& entry : map) {
      PyRef key = make_str(entry.name);
      PyRef value = value_to_py(entry.value);
      // Unlike the list macro, PyDict_SetItem takes its own references, so key and value stay
      // owned here and are dropped after each entry.
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) throw_pending();
    }
    return out;
  });
}

PyRef node_to_py(const NodeValue& node) {
  PyRef labels = checked(PyList_New(static_cast<Py_ssize_t>(node.labels.size())));
  for (std::size_t i = 0; i < node.labels.size(); ++i) {
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(i), make_str(node.labels[i]).release());
  }
  // The properties pointer is dereferenced unchecked, so it must not be null; relationship_to_py
  // relies on the same.
  PyRef properties = prop_map_to_py(*node.properties);
  PyRef out = new_dict();
  dict_set(out.get(), "id", checked(PyLong_FromUnsignedLong(node.id)));
  dict_set(out.get(), "labels", std::move(labels));
  dict_set(out.get(), "properties", std::move(properties));
  return out;
}

PyRef relationship_to_py(const RelValue& rel) {
  PyRef properties = prop_map_to_py(*rel.properties);
  PyRef out = new_dict();
  dict_set(out.get(), "id", checked(PyLong_FromUnsignedLong(rel.id)));
  dict_set(out.get(), "start", checked(PyLong_FromUnsignedLong(rel.start_id)));
  dict_set(out.get(), "end", checked(PyLong_FromUnsignedLong(rel.end_id)));
  dict_set(out.get(), "type", make_str(rel.rel_type));
  dict_set(out.get(), "properties", std::move(properties));
  return out;
}

// Nodes and relationships go into two separate lists, each in the path's own order.
PyRef path_to_py(const PathValue& path) {
  PyRef nodes = checked(PyList_New(static_cast<Py_ssize_t>(path.nodes.size())));
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    PyList_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i), node_to_py(path.nodes[i]).release());
  }
  PyRef rels = checked(PyList_New(static_cast<Py_ssize_t>(path.rels.size())));
  for (std::size_t i = 0; i < path.rels.size(); ++i) {
    PyList_SET_ITEM(rels.get(), static_cast<Py_ssize_t>(i),
                    relationship_to_py(path.rels[i]).release());
  }
  PyRef out = new_dict();
  dict_set(out.get(), "nodes", std::move(nodes));
  dict_set(out.get(), "relationships", std::move(rels));
  return out;
}

// UniqueId and NodeRef become plain ints, which Python can't tell from an Int64. The DateTime tag
// yields a datetime.date; only Timestamp yields a datetime.datetime.
PyRef value_to_py(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId: return checked(PyLong_FromUnsignedLong(value.as_unique_id()));
    case ValueTag::Int64: return checked(PyLong_FromLongLong(value.as_int64()));
    case ValueTag::Float64: return checked(PyFloat_FromDouble(value.as_float64()));
    case ValueTag::String: return make_str(value.as_str());
    case ValueTag::Boolean: return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case ValueTag::DateTime: return date_to_py(value.as_date());
    case ValueTag::Point: {
      const Point p = value.as_point();
      PyRef out = new_dict();
      dict_set(out.get(), "latitude", checked(PyFloat_FromDouble(p.lat)));
      dict_set(out.get(), "longitude", checked(PyFloat_FromDouble(p.lon)));
      return out;
    }
    case ValueTag::Null: return PyRef::borrow(Py_None);
    case ValueTag::NodeRef: return checked(PyLong_FromUnsignedLong(value.as_node_ref()));
    case ValueTag::Duration: {
      const Duration& d = value.as_duration();
      PyRef out = new_dict();
      dict_set(out.get(), "months", checked(PyLong_FromLong(d.months)));
      dict_set(out.get(), "days", checked(PyLong_FromLong(d.days)));
      dict_set(out.get(), "seconds", checked(PyLong_FromLongLong(d.seconds)));
      return out;
    }
    // node_to_py, relationship_to_py and path_to_py don't enter with_python_stack themselves, so
    // it is done here; the list and map converters do it on their own.
    case ValueTag::Node: return with_python_stack([&] { return node_to_py(value.as_node()); });
    case ValueTag::Relationship:
      return with_python_stack([&] { return relationship_to_py(value.as_rel()); });
    case ValueTag::Path: return with_python_stack([&] { return path_to_py(value.as_path()); });
    case ValueTag::List: return list_to_py(value.as_list());
    case ValueTag::Map: return prop_map_to_py(*value.as_map());
    case ValueTag::Timestamp: return timestamp_to_py(value.as_timestamp());
  }
  // Reached only when the tag matches none of the cases above.
  throw Panic("value with an unknown variant tag");
}

}  // namespace tovlex::py
