// KnowledgeGraph: cypher() and the members that steer or report on it (query defaults,
// read-only mode, the statistics of the last committed write).
#include <optional>

#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// Stores and reads back the query defaults of a handle, switches its read-only flag, turns the
// counters of the last committed write into a dict, and publishes these together with cypher() on
// the KnowledgeGraph class. One setter and one getter template serve the three defaults, with the
// field chosen at compile time through a pointer to member. The setters and read_only() convert
// their argument first and then take an exclusive borrow, while the pure readers take a shared
// one. All state lives in KnowledgeGraphHandle: a derived handle gets its own copy of the defaults
// but shares the read-only flag.
PyRef int_or_none(const std::optional<std::uint64_t>& value) {
  if (!value) return PyRef::borrow(Py_None);
  return checked(PyLong_FromUnsignedLongLong(*value));
}

// ---- query defaults ---------------------------------------------------------------------------

using DefaultField = std::optional<std::uint64_t> KnowledgeGraphHandle::*;

// Converts the argument before taking the borrow, so a value that is refused leaves the stored
// default as it was. None and 0 stay apart: None empties the field, while 0 is stored as a value,
// so the getter then gives 0 and not None.
template <DefaultField Field>
PyRef set_default(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                  const char* param) {
  PyObject* argv[1] = {};
  extract_arguments(desc, call, argv);
  std::optional<std::uint64_t> value = opt_u64(argv[0], param);
  ExclusiveBorrow borrow(self);
  handle_of(self).*Field = value;
  return PyRef::borrow(Py_None);
}

template <DefaultField Field>
PyRef get_default(PyObject* self) {
  SharedBorrow borrow(self);
  return int_or_none(handle_of(self).*Field);
}

// Each of these lists names one parameter, which is why the function bodies pass a one-slot argv;
// a second name would need a larger array there.
constexpr const char* kTimeoutParams[] = {"timeout_ms"};
constexpr const char* kBudgetParams[] = {"max_work_units"};
constexpr const char* kRowLimitParams[] = {"row_limit"};
constexpr const char* kEnabledParams[] = {"enabled"};
constexpr FunctionDescription kSetTimeoutDesc{"KnowledgeGraph", "set_default_timeout",
                                              kTimeoutParams, 0, 0};
constexpr FunctionDescription kSetBudgetDesc{"KnowledgeGraph", "set_default_max_work_units",
                                             kBudgetParams, 0, 0};
constexpr FunctionDescription kSetRowLimitDesc{"KnowledgeGraph", "set_default_row_limit",
                                               kRowLimitParams, 0, 0};
constexpr FunctionDescription kReadOnlyDesc{"KnowledgeGraph", "read_only", kEnabledParams, 0, 0};

// A plain function per setter, because the method table takes functions of (self, call) and the
// template also needs the description and the parameter name.
PyRef set_default_timeout(PyObject* self, const FastArgs& call) {
  return set_default<&KnowledgeGraphHandle::default_timeout_ms>(self, call, kSetTimeoutDesc,
                                                                "timeout_ms");
}
PyRef set_default_max_work_units(PyObject* self, const FastArgs& call) {
  return set_default<&KnowledgeGraphHandle::default_max_work_units>(self, call, kSetBudgetDesc,
                                                                    "max_work_units");
}
PyRef set_default_row_limit(PyObject* self, const FastArgs& call) {
  return set_default<&KnowledgeGraphHandle::default_row_limit>(self, call, kSetRowLimitDesc,
                                                               "row_limit");
}

// ---- read-only mode ---------------------------------------------------------------------------

PyRef read_only(PyObject* self, const FastArgs& call) {
  // Starts as null, so a parameter the caller left out can be told from one that was passed.
  PyObject* argv[1] = {};
  extract_arguments(kReadOnlyDesc, call, argv);
  std::optional<bool> enabled;
  // An empty `enabled` is not the same as false: read_only() only asks for the mode,
  // read_only(False) turns it off.
  if (!is_absent(argv[0])) enabled = arg_bool(argv[0], "enabled");
  // Exclusive even for a call that only asks, since one body serves both uses.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  // The store goes through the shared pointer, so handles derived from this one change mode with
  // it, while a copy() has a flag of its own. The release order pairs with the acquire load in
  // read_only().
  if (enabled) handle.read_only_flag->store(*enabled, std::memory_order_release);
  return PyRef::borrow(handle.read_only() ? Py_True : Py_False);
}

// ---- last mutation statistics -------------------------------------------------------------------

PyRef last_mutation_stats(PyObject* self) {
  // `stats` below refers into the handle, so the borrow has to last until the dict is filled; a
  // write committed in between would replace the counters being read.
  SharedBorrow borrow(self);
  const std::optional<cypher::MutationStats>& stats = handle_of(self).last_mutation_stats;
  // Empty until commit_cypher_write stores something. A handle from derive_handle starts empty
  // again, one from with_selection brings the source's statistics along.
  if (!stats) return PyRef::borrow(Py_None);
  PyRef dict = checked(PyDict_New());
  // The values and kKeys are matched by position alone, so a counter added to one needs its name
  // at the same index in the other.
  const auto counters = stats->counters();
  for (std::size_t i = 0; i < counters.size(); ++i) {
    PyRef value = checked(PyLong_FromUnsignedLongLong(counters[i]));
    PyRef key = make_str(cypher::MutationStats::kKeys[i]);
    // PyDict_SetItem takes references of its own, so `key` and `value` drop theirs at the end of
    // each round. On failure the Python error is already set, and unwinding releases the partly
    // filled dict.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_pending();
  }
  return dict;
}

// The first line of each text, up to the `--`, is what CPython exposes as the signature. Nothing
// compares it with the parameter lists above, so a renamed parameter has to be changed in both
// places.
const PyMethodDef kKgCoreMethods[] = {
    method_kw<&set_default_timeout>(
        "set_default_timeout",
        "set_default_timeout($self, timeout_ms=None)\n--\n\n"
        "Set a default query timeout (milliseconds) applied to all cypher() calls.\n\n"
        "None falls through to the built-in default (180_000 ms / 3 min); 0 disables the deadline "
        "for every query unless a per-call `timeout_ms` overrides; any positive value is used as "
        "the default. Per-query `timeout_ms` always overrides this setting."),
    method_noargs<&get_default<&KnowledgeGraphHandle::default_timeout_ms>>(
        "get_default_timeout",
        "get_default_timeout($self)\n--\n\n"
        "Get the current default query timeout in milliseconds, or None."),
    method_kw<&set_default_max_work_units>(
        "set_default_max_work_units",
        "set_default_max_work_units($self, max_work_units=None)\n--\n\n"
        "Set a default per-query work budget applied to all cypher() calls."),
    method_noargs<&get_default<&KnowledgeGraphHandle::default_max_work_units>>(
        "get_default_max_work_units",
        "get_default_max_work_units($self)\n--\n\n"
        "Get the current default per-query work budget, or None."),
    method_kw<&set_default_row_limit>(
        "set_default_row_limit",
        "set_default_row_limit($self, row_limit=None)\n--\n\n"
        "Set a default cap on the result rows every cypher() call retains."),
    method_noargs<&get_default<&KnowledgeGraphHandle::default_row_limit>>(
        "get_default_row_limit",
        "get_default_row_limit($self)\n--\n\n"
        "Get the current default result-row cap, or None."),
    method_kw<&read_only>("read_only",
                          "read_only($self, enabled=None)\n--\n\n"
                          "Set or query read-only mode for the Cypher layer."),
    method_kw<&kg_cypher>(
        "cypher",
        "cypher($self, query, *, to_df=False, params=None, timeout_ms=None, max_work_units=None, "
        "row_limit=None, streaming=True, parallel=False, disable_optimizer=False, "
        "disabled_passes=None, write_scope=None, git_sha=None, modified_by=None)\n--\n\n"
        "Run Cypher reads and writes; write_scope limits mutations such as DETACH DELETE by "
        "stored type; return a ResultView or a DataFrame when to_df=True."),
};

// Each access builds a new dict, so changing the one returned does not touch the handle.
const PyGetSetDef kKgCoreProperties[] = {
    property<&last_mutation_stats>(
        "last_mutation_stats",
        "Mutation statistics from the last Cypher mutation query "
        "(CREATE/SET/DELETE/REMOVE/MERGE)."),
};

const MethodBlock kCoreBlock{kKgCoreMethods, kKgCoreProperties, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kCoreBlock, block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
