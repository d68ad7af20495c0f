// pandas data frames into the engine's typed DataFrame.
//
// Each requested column gets one kind, from a declared type name or from its pandas dtype (with
// a closer look at object columns), and every cell is converted to that kind; missing cells
// (pandas' own `isna`) stay missing. Cells that cannot be read are reported through the
// caller's message mode rather than dropped without a word. Everything here talks to Python
// and runs on the calling thread with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/data_frame.h"

namespace tovlex::py {

// How advisory messages reach the caller.
enum class MessageMode : std::uint8_t {
  Warn = 0,    // UserWarning, stack level 1
  Raise = 1,   // ArgumentError
  Silent = 2,  // dropped
};

// Issues `text` in `mode`; raising (ArgumentError, or a warnings filter set to "error") throws
// PyErrAlreadySet.
void emit_advisory(std::string_view text, MessageMode mode);

// The declared type name's kind (compared after full Unicode lower-casing by the caller), or
// nothing for a name outside the vocabulary.
std::optional<ColumnKind> declared_column_kind(std::string_view lowered) noexcept;

// Converts the frame's columns named in `columns` (in that order; names that are not among
// `labels` are skipped) and appends them to `target`. On failure the columns converted before
// the failing one stay in `target`.
void py_dataframe_to_rows(const std::vector<std::string>& columns,
                          const std::vector<std::string>& labels, PyObject* frame,
                          PyObject* column_types, const std::vector<std::string>& id_columns,
                          MessageMode mode, bool strict_declared_types, bool whole_floats_to_int,
                          DataFrame& target);

// The loaders' entry: resets the frame's index (dropping it), reads its column labels as text
// and converts `columns` (all labels when absent) into a new DataFrame.
DataFrame dataframe_to_records(PyObject* frame, const std::vector<std::string>& id_columns,
                               const std::optional<std::vector<std::string>>& columns,
                               PyObject* column_types, bool whole_floats_to_int, MessageMode mode,
                               bool strict_declared_types);

}  // namespace tovlex::py
