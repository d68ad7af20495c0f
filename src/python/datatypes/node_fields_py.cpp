#include "python/datatypes/node_fields_py.h"

#include <cstdint>
#include <variant>

#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"

namespace tovlex::py {

namespace {

StrCell record_title_cell(const Value& title) {
  if (title.is_null()) return StrCell::null();
  if (title.is_string()) return StrCell::borrowed(title.as_str());
  return StrCell::not_string();
}

// Whether make_str copies the text straight into a compact ASCII str (two or more characters,
// every byte below 0x80); the str's hash is then the interpreter's hash of those bytes.
bool made_as_ascii(std::string_view text) {
  if (text.size() < 2) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The interpreters whose str hash is the hash of the compact text's bytes.
constexpr bool kStrHashIsByteHash = PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000;

template <class T>
bool fixed_cell_present(const FixedColumnData<T>& column, std::uint64_t row) {
  return row < column.nulls.len() && column.nulls.get(row) == 0 && row < column.data.len();
}

}  // namespace

StrCell node_title_cell(const NodeView& view) {
  const Value& own = view.record->title;
  if (!own.is_null() || view.store == nullptr) return record_title_cell(own);
  const ColumnStore& store = *view.store;
  // A store cell that is missing leaves the record's (Null) title.
  if (store.title_column) return store.title_column->get_str(view.row);
  if (store.mapped) return store.mapped->get_title_str(view.row);
  return StrCell::null();
}

PyRef node_id_to_py(const NodeView& view) {
  const Value& own = view.record->id;
  if (!own.is_null() || view.store == nullptr) return value_to_py(own);
  const ColumnStore& store = *view.store;
  if (!store.mapped && store.id_column) {
    // The usual columns of integer ids are read without building a Value; a null cell leaves the
    // record's (Null) id.
    const ColumnData& data = store.id_column->data();
    if (const auto* ints = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
      if (!fixed_cell_present(*ints, view.row)) return value_to_py(own);
      return checked(PyLong_FromLongLong(ints->data.get(view.row)));
    }
    if (const auto* ids = std::get_if<FixedColumnData<std::uint32_t>>(&data)) {
      if (!fixed_cell_present(*ids, view.row)) return value_to_py(own);
      return checked(PyLong_FromUnsignedLong(ids->data.get(view.row)));
    }
  }
  const ValueRef id = view.id_ref();
  return value_to_py(id ? *id : own);
}

KeyText key_text(std::string_view text) {
  KeyText key{text, -1};
  if (kStrHashIsByteHash && made_as_ascii(text)) {
    key.hash = _Py_HashBytes(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  return key;
}

PyRef key_text_to_str(const KeyText& key) {
  PyRef s = make_str(key.text);
  if (key.hash != -1 && PyUnicode_IS_COMPACT_ASCII(s.get())) {
    reinterpret_cast<PyASCIIObject*>(s.get())->hash = key.hash;
  }
  return s;
}

}  // namespace tovlex::py
