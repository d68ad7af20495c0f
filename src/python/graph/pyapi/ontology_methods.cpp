// KnowledgeGraph: the declared ontology (define, read back, clear) and its materialised labels
// (materialize, dematerialize, drift).
//
// The four methods that change the graph are logged writes: on a durable graph the changes of
// one call, the ontology declaration among them, become one log frame.
#include <string>
#include <variant>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/ontology_apply.h"
#include "engine/graph/schema/ontology_document.h"
#include "engine/graph/schema/ontology_install.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// An unset optional leaves the key out altogether, while a set but empty string is still written
// as "", so the two stay distinguishable in the dict that ontology() returns.
void put_ontology_text(PyObject* dict, std::string_view key, const std::optional<std::string>& v) {
  if (v) dict_set(dict, key, make_str(*v));
}

// False is expressed by the missing key, so a caller reading the dict has to treat an absent flag
// as false. The value false is never written.
void put_ontology_flag(PyObject* dict, std::string_view key, bool v) {
  if (v) dict_set(dict, key, py_bool(true));
}

// Used for the name lists inside declarations and for the warnings of define_ontology. An empty
// input gives an empty list, not None.
PyRef ontology_text_list(const TextList& names) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  // PyList_SET_ITEM takes over the reference it is given, hence release(). Should make_str throw
  // halfway, the remaining slots are still null, which the list's own cleanup tolerates.
  for (std::size_t i = 0; i < names.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]).release());
  return list;
}

// The part that classes and relationships share. The two keys are independent: a declaration may
// carry either, both or neither, and an empty container adds no key.
void put_ontology_contract(PyObject* dict, const TextList& required, const TextMap& types) {
  if (!required.empty()) dict_set(dict, "required_properties", ontology_text_list(required));
  if (types.empty()) return;
  PyRef out = checked(PyDict_New());
  for (const auto& [property, type] : types) dict_set(out.get(), property, make_str(type));
  dict_set(dict, "property_types", out);
}

void put_ontology_enforcement(PyObject* dict, EnforcementLevel level,
                              const EnforcementOverrides& overrides) {
  // Advisory is the default and so is left out. This applies to the level alone: an override set
  // to Advisory is still written below by its name, since it says something about one particular
  // check.
  if (level != EnforcementLevel::Advisory)
    dict_set(dict, "enforcement", make_str(enforcement_level_name(level)));
  if (overrides.empty()) return;
  PyRef out = checked(PyDict_New());
  for (const auto& [check, severity] : overrides)
    dict_set(out.get(), check, make_str(enforcement_level_name(severity)));
  dict_set(dict, "enforcement_overrides", out);
}

// The stored form of a class: defaults left out (ontology() hands the keys out byte-sorted).
PyRef class_decl_to_py(const ClassDecl& d) {
  PyRef out = checked(PyDict_New());
  put_ontology_text(out.get(), "is_a", d.is_a);
  put_ontology_flag(out.get(), "abstract", d.abstract);
  put_ontology_text(out.get(), "description", d.description);
  put_ontology_contract(out.get(), d.required_properties, d.property_types);
  put_ontology_enforcement(out.get(), d.enforcement, d.enforcement_overrides);
  put_ontology_text(out.get(), "by", d.by);
  return out;
}

PyRef relationship_decl_to_py(const RelationshipDecl& d) {
  PyRef out = checked(PyDict_New());
  put_ontology_text(out.get(), "domain", d.domain);
  put_ontology_text(out.get(), "range", d.range);
  put_ontology_contract(out.get(), d.required_properties, d.property_types);
  put_ontology_text(out.get(), "inverse_name", d.inverse_name);
  put_ontology_flag(out.get(), "inverse_enforced", d.inverse_enforced);
  // Both bounds are optional. A minimum of 1 without a maximum gives {"min": 1}, and a minimum of
  // 0 is still written, because the test asks whether the bound is set and not whether it is
  // non-zero.
  if (d.cardinality) {
    PyRef bounds = checked(PyDict_New());
    if (d.cardinality->min) dict_set(bounds.get(), "min", py_u64(*d.cardinality->min));
    if (d.cardinality->max) dict_set(bounds.get(), "max", py_u64(*d.cardinality->max));
    dict_set(out.get(), "cardinality", bounds);
  }
  put_ontology_flag(out.get(), "required", d.required);
  put_ontology_flag(out.get(), "transitive", d.transitive);
  put_ontology_flag(out.get(), "ancestry", d.ancestry);
  put_ontology_flag(out.get(), "symmetric", d.symmetric);
  put_ontology_enforcement(out.get(), d.enforcement, d.enforcement_overrides);
  // Maps each check name to the list of names exempted from it. A check whose list is empty keeps
  // its key with [].
  if (!d.exempt.empty()) {
    PyRef exempt = checked(PyDict_New());
    for (const auto& [check, classes] : d.exempt)
      dict_set(exempt.get(), check, ontology_text_list(classes));
    dict_set(out.get(), "exempt", exempt);
  }
  put_ontology_text(out.get(), "description", d.description);
  return out;
}

// The version is written even when there are no classes or relationships; those two sections
// appear only when they have entries. The tree is built in the order of the code, and kg_ontology
// then passes it through keys_in_byte_order.
PyRef ontology_store_to_py(const OntologyStore& store) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "version", py_u64(store.version));
  if (!store.classes.empty()) {
    PyRef classes = checked(PyDict_New());
    for (const auto& [name, decl] : store.classes)
      dict_set(classes.get(), name, class_decl_to_py(decl));
    dict_set(out.get(), "classes", classes);
  }
  if (!store.relationships.empty()) {
    PyRef relationships = checked(PyDict_New());
    for (const auto& [name, decl] : store.relationships)
      dict_set(relationships.get(), name, relationship_decl_to_py(decl));
    dict_set(out.get(), "relationships", relationships);
  }
  return out;
}

// ---- define_ontology, ontology, clear_ontology ------------------------------------------------

constexpr const char* kDefineOntologyParams[] = {"ontology_dict"};
constexpr FunctionDescription kDefineOntologyDesc{"KnowledgeGraph", "define_ontology",
                                                  kDefineOntologyParams, 0, 1};

// The document is turned into an engine value and parsed before the write guard and before a
// writable graph is asked for, so a malformed one is refused without the graph being involved.
PyRef kg_define_ontology(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kDefineOntologyDesc, call, argv);
  ExclusiveBorrow borrow(self);
  PyObject* dict = arg_dict(argv[0], "ontology_dict");
  KnowledgeGraphHandle& handle = handle_of(self);
  std::variant<OntologyStore, std::string> parsed = parse_ontology_document(py_to_value(dict));
  if (auto* refused = std::get_if<std::string>(&parsed)) throw_value_error(*refused);
  guard_write(handle);
  // This can replace handle.graph with a copy when the graph is shared, so the reference has to be
  // taken from its result, and any reference obtained earlier may point at the old graph.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::variant<std::vector<std::string>, std::string> installed =
      ontology::install_declaration(graph, std::move(std::get<OntologyStore>(parsed)));
  // A refusal by the installer leaves here, ahead of run_logged_write, so the refused call does
  // not go on to the logging step.
  if (auto* refused = std::get_if<std::string>(&installed)) throw_value_error(*refused);
  run_logged_write(handle);
  const auto& warnings = std::get<std::vector<std::string>>(installed);
  return ontology_text_list(warnings);
}

// A copy of `value` whose dicts, at every depth, hold their keys in byte order (code point order
// of str keys is the byte order of their UTF-8). Lists keep their order; other values are shared.
PyRef keys_in_byte_order(PyObject* value) {
  if (PyList_Check(value)) {
    const Py_ssize_t n = PyList_GET_SIZE(value);
    PyRef out = checked(PyList_New(n));
    // The items read are borrowed from the source list; each recursive result is an owned
    // reference that the new list takes over.
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.get(), i, keys_in_byte_order(PyList_GET_ITEM(value, i)).release());
    return out;
  }
  if (!PyDict_Check(value)) return PyRef::borrow(value);
  // PyDict_Keys returns a new list, so sorting it leaves the source dict as it was. Keys that
  // cannot be compared with each other make the sort fail, and that Python error is passed on.
  PyRef keys = checked(PyDict_Keys(value));
  if (PyList_Sort(keys.get()) < 0) throw_pending();
  PyRef out = checked(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    PyObject* item = PyDict_GetItemWithError(value, key);
    if (item == nullptr) throw_pending();
    // A dict iterates in insertion order, so adding the keys sorted is what fixes the order. For
    // example version, classes, relationships comes out as classes, relationships, version, and a
    // class "Person" precedes "agent" because upper-case letters have lower code points. SetItem
    // takes its own reference, so the temporary copy may go away afterwards.
    if (PyDict_SetItem(out.get(), key, keys_in_byte_order(item).get()) < 0) throw_pending();
  }
  return out;
}

PyRef kg_ontology(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  // None stands for two cases: no store at all, and a store that declares nothing. In the second
  // case the store's version is not reported either. The null test must come first, as the second
  // test dereferences the store.
  if (!graph.ontology || !graph.ontology->declares_anything()) return PyRef::borrow(Py_None);
  return keys_in_byte_order(ontology_store_to_py(*graph.ontology).get());
}

// There is no check for an existing declaration, so clearing a graph that has none takes the same
// path through guard, writable graph and logged write.
PyRef kg_clear_ontology(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  ontology::clear(prepare_graph_for_write(handle.graph));
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

// ---- materialize_ontology, dematerialize_ontology, ontology_diff ------------------------------

constexpr const char* kMaterializeParams[] = {"adopt"};
// No argument is required, so argv[0] can stay null; the is_absent test in the method turns that
// into adopt=False.
constexpr FunctionDescription kMaterializeDesc{"KnowledgeGraph", "materialize_ontology",
                                               kMaterializeParams, 0, 0};

PyRef kg_materialize_ontology(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kMaterializeDesc, call, argv);
  ExclusiveBorrow borrow(self);
  const bool adopt = !is_absent(argv[0]) && arg_bool(argv[0], "adopt");
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // Declared outside the block so that the result outlives the stretch without the interpreter
  // lock. Both alternatives are plain C++ values, which may be assigned without the lock.
  std::variant<std::vector<ontology_apply::MaterializedLabel>, std::string> done;
  {
    // No Python object may be touched in this block: adopt was converted beforehand, and the
    // refusal is raised only after the lock is back. The exclusive borrow stays held throughout,
    // while other Python threads can run and reach this same object.
    AllowThreads unlocked;
    done = ontology_apply::materialize(graph, adopt);
  }
  if (auto* refused = std::get_if<std::string>(&done)) throw_value_error(*refused);
  run_logged_write(handle);
  const auto& rows = std::get<std::vector<ontology_apply::MaterializedLabel>>(done);
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyRef record = checked(PyDict_New());
    dict_set(record.get(), "label", make_str(rows[i].label));
    dict_set(record.get(), "stamped", py_u64(rows[i].stamped));
    dict_set(record.get(), "state", make_str(managed_label_mode_name(rows[i].state)));
    // The record is handed over only once it is complete; if a step above throws, its PyRef still
    // owns it and frees it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record.release());
  }
  return list;
}

PyRef kg_dematerialize_ontology(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::uint64_t removed = 0;
  {
    AllowThreads unlocked;
    removed = graph.dematerialize_ontology();
  }
  // Raised even when no label was removed, and ahead of the logged write.
  ++graph.change_counter;
  run_logged_write(handle);
  return py_u64(removed);
}

// A pure read: it takes a shared borrow and uses neither the write guard nor the log. The rows are
// collected without the interpreter lock and turned into Python objects once it is held again.
PyRef kg_ontology_diff(PyObject* self) {
  SharedBorrow borrow(self);
  std::vector<OntologyDriftRow> rows;
  {
    const DirGraph& graph = *handle_of(self).graph;
    AllowThreads unlocked;
    rows = graph.ontology_drift();
  }
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyRef record = checked(PyDict_New());
    dict_set(record.get(), "label", make_str(rows[i].label));
    dict_set(record.get(), "state", make_str(rows[i].open ? "open" : "closed"));
    // Extra and missing are reported side by side and not netted: 3 extra and 2 missing appear as
    // those two figures, not as a drift of 1.
    dict_set(record.get(), "extra", py_u64(rows[i].extra));
    dict_set(record.get(), "missing", py_u64(rows[i].missing));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record.release());
  }
  return list;
}

// The first line of each text, up to the "--" and the blank line, is the form from which CPython
// derives the signature shown by inspect and help, so its layout matters. Its defaults are text
// only: adopt=False has to be kept in step with kg_materialize_ontology by hand.
const PyMethodDef kOntologyMethods[] = {
    method_kw<&kg_define_ontology>(
        "define_ontology",
        "define_ontology($self, ontology_dict)\n--\n\n"
        "Install the declared semantic layer (classes + relationship semantics).\n\n"
        "ontology_dict: {'version': n, 'classes': {name: {'is_a', 'abstract', 'description', "
        "'by', 'required_properties', 'property_types', 'enforcement'}}, 'relationships': "
        "{type: {'domain', 'range', 'required_properties', 'property_types', 'inverse_name', "
        "'inverse_enforced', 'cardinality', 'required', 'transitive', 'ancestry', 'symmetric', "
        "'enforcement', 'exempt', 'description'}}}. The declaration replaces the previous one "
        "whole.\n\n"
        "Returns: a list of warnings (concrete classes without a node type of that name)."),
    method_noargs<&kg_ontology>(
        "ontology",
        "ontology($self)\n--\n\n"
        "The declared semantic layer as a dict, or None when none is declared."),
    method_noargs<&kg_clear_ontology>(
        "clear_ontology",
        "clear_ontology($self)\n--\n\n"
        "Remove the declared semantic layer entirely."),
    method_kw<&kg_materialize_ontology>(
        "materialize_ontology",
        "materialize_ontology($self, adopt=False)\n--\n\n"
        "Materialize declared supertypes as real secondary labels.\n\n"
        "Returns: one dict per managed label (label, stamped, state 'closed' or 'open'). "
        "adopt=True manages a label that already has members outside the declared closure "
        "as 'open'."),
    method_noargs<&kg_dematerialize_ontology>(
        "dematerialize_ontology",
        "dematerialize_ontology($self)\n--\n\n"
        "Withdraw every materialized label; returns how many were removed."),
    method_noargs<&kg_ontology_diff>(
        "ontology_diff",
        "ontology_diff($self)\n--\n\n"
        "Drift report per managed label (extra/missing vs the declared closure)."),
};

const MethodBlock kOntologyBlock{kOntologyMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kOntologyBlock,
                           block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
