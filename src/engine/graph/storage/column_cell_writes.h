// Cell writes and row reads of a node type's column store, as the batch layer and the property
// writers use them.
//
// The member functions ColumnStore::read_row and ColumnStore::set_by_key are defined beside these
// helpers (column_cell_writes.cpp). A new column's kind is decided once, by a declared type the
// write names when it is one of the known column kinds, else by the written value's kind; a later
// value that does not fit turns the column into a "mixed" one that keeps every earlier value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex {

// The column kind a declared type name asks for ("int64", "float64", "uniqueid", "string",
// "bool", "date"), compared without regard to ASCII case; none for any other name, in which case
// the written value decides.
std::optional<std::string_view> declared_column_type(std::string_view declared) noexcept;

namespace column_store {

// Writes one cell of an existing column. False, with nothing changed, when the row or the slot is
// past the store. A value that does not fit the column's kind turns the column "mixed" first.
bool set_in_column(ColumnStore& store, std::uint32_t row, std::uint16_t slot, const Value& v);

// Whether the row holds a non-null value for the key: its column cell, else (unless a Null write
// cleared it) the mapped part or the overflow entry. False for a row past the end or removed.
bool has_property(const ColumnStore& store, std::uint32_t row, InternedKey key);

// The kind name of the typed column the store's mapped part holds for the key ("int64",
// "float64", "uniqueid", "bool", "date", "string"); none without a mapped part, or when the part
// keeps the key only in overflow cells or not at all. A heap column made for the key beside the
// part takes this kind, so a write meets the rules of the column it lands beside.
std::optional<std::string_view> mapped_column_kind(const ColumnStore& store, InternedKey key);

// The row's properties (see ColumnStore::read_row), returned by value.
std::vector<KeyValue> row_properties(const ColumnStore& store, std::uint32_t row);

}  // namespace column_store

}  // namespace tovlex
