// What the data-frame loaders of KnowledgeGraph share: the invalid-row mode, the choice of the
// columns to load, the conversion of a pandas frame into the engine's DataFrame, the checks that
// refuse a load before anything is written, and the small pieces around the engine call
// (provenance for the call, report timestamps, warnings that must not end a finished load).
//
// Everything here runs on the calling thread with the interpreter lock held, except
// ProvenanceScope, which touches only the graph.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/string_interner.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "python/datatypes/py_frame.h"

namespace tovlex::py {

// How a loader treats rows it cannot load.
struct OnInvalid {
  enum Mode : std::uint8_t {
    Warn = 0,   // load the rest and warn about the skipped rows
    Error = 1,  // refuse the whole call before anything is written
    Skip = 2,   // load the rest silently
  };
  Mode mode = Warn;

  // "warn", "error" or "skip", compared exactly; anything else raises ArgumentError.
  static OnInvalid parse(std::string_view text);
  // The advisory mode of the frame conversion that matches this mode.
  MessageMode message_mode() const noexcept;
  bool operator==(const OnInvalid&) const = default;
};

// `obj` when it is a list (or a list subclass); otherwise the binding's TypeError naming `param`.
PyObject* arg_list(PyObject* obj, const char* param);

// The items of a Python list as text, read by position; items appended while the walk runs are
// not read. An item that is not a str raises the binding's TypeError.
std::vector<std::string> pylist_items(PyObject* list, const char* param);

// Why an argument does not read as a data frame.
enum class NotAFrame : std::uint8_t {
  Shape,      // no `columns` that list labels (a str is not such a list), or no `reset_index`
  TextLabels  // a column label that is not a str
};

// The column labels of `obj` when it reads as a data frame: a `columns` attribute listing str
// labels only, and a `reset_index` method (what the loaders call first). Otherwise why not, with
// no Python error left pending. Reading `columns` runs Python code; nothing else is called.
std::variant<std::vector<std::string>, NotAFrame> frame_labels_if_frame(PyObject* obj);

// The column labels of a frame argument. Anything that does not read as a data frame (a list of
// dicts, a dict, None, an array, a str, a frame with non-text column labels) raises TypeError
// naming `param` and saying what to pass instead.
std::vector<std::string> frame_column_labels(PyObject* frame, std::string_view param = "data");

// The columns a loader converts: `columns` (a list, or null for every frame column) without the
// names in `skip_columns`, with each required field added once unless it is skipped.
std::vector<std::string> select_load_columns(const std::vector<std::string>& frame_columns,
                                             const std::vector<std::string>& required,
                                             PyObject* columns, PyObject* skip_columns);

// Converts `selected` of `frame` (after dropping its index) into an engine DataFrame, in that
// order. A selected name that is not a column of the frame fails as a column access does.
DataFrame load_frame_records(PyObject* frame, const std::vector<std::string>& id_fields,
                             const std::vector<std::string>& selected, PyObject* column_types,
                             bool whole_floats_to_int, OnInvalid mode);

// In mode Error, refuses a frame with a missing or null cell in one of its id columns, naming
// the first such row (its value shown from `frame` when given, else "null"). Other modes leave
// such rows to the engine, which skips and reports them.
void check_id_columns(OnInvalid mode, std::string_view operation, const DataFrame& data,
                      const std::vector<std::string>& id_fields, PyObject* frame);

// Refuses, with InternerCollisionError, a name whose interned key is held by a different name in
// the graph's interner or among the earlier names. Nothing is interned.
void precheck_interned_names(const StringInterner& interner, const std::vector<std::string>& names);

// A UserWarning at stack level 1. A load that has finished must still return its report, so an
// exception raised by issuing the warning (a filter set to "error") is dropped.
void warn_after_load(std::string_view text);

// The engine's failure text of an upsert, raised as the typed error the engine stashed under
// exactly that text, else as ArgumentError "Invalid argument: {}". The stash is emptied.
[[noreturn]] void raise_upsert_failure(DirGraph& graph, const std::string& message);

// Installs a call's provenance values on the graph for the lifetime of the scope and puts the
// previous values back when it ends, on every path. Touches no Python object.
class ProvenanceScope {
 public:
  ProvenanceScope(DirGraph& graph, const std::optional<std::string>& git_sha,
                  const std::optional<std::string>& modified_by);
  ~ProvenanceScope();
  ProvenanceScope(const ProvenanceScope&) = delete;
  ProvenanceScope& operator=(const ProvenanceScope&) = delete;

 private:
  DirGraph& graph_;
  std::optional<std::string> saved_git_sha_;
  std::optional<std::string> saved_modified_by_;
};

}  // namespace tovlex::py
