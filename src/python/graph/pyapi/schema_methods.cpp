// KnowledgeGraph: the declared schema (define, read, clear, validate, verify unique keys), the
// schema lock, the user's schema version and parent types.
//
// The methods that change what a saved graph holds (the declared schema, the version, parent
// types) are logged writes like any other change: the write guard first, then one log frame
// before they return. The schema lock belongs to the handle's session and is not saved.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/selection/selection_retrieval.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/schema_definition_parse.h"
#include "engine/graph/schema/schema_keys.h"
#include "engine/graph/schema/schema_validation.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/mutation/schema_install.h"
#include "engine/mutation/unique_verification.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex::py {

namespace {

// Turns Python calls about the declared schema into reads and changes of the DirGraph behind the
// handle, and turns the answers into plain dicts and lists. A method extracts its arguments, then
// borrows the object: shared to read, exclusive where the graph is prepared for writing. A saved
// change keeps one order: guard_write, prepare_graph_for_write, the change itself through the
// returned reference, then run_logged_write. The schema lock and the unique key check use only the
// prepare step of these. The tables at the end attach the functions to the KnowledgeGraph class.
PyRef py_text(std::string_view s) { return make_str(s); }

// PyList_New(n) makes n empty slots and PyList_SET_ITEM takes over the reference it is given,
// hence release(). If make_str throws halfway, the list is freed with some slots still empty,
// which CPython allows. An empty vector gives an empty list, not None.
PyRef py_text_list(const std::vector<std::string>& names) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]).release());
  return list;
}

// PyDict_SetItem takes its own references, unlike PyList_SET_ITEM, so key and value stay owned by
// their PyRef here and must not be released. A release() would leak one reference per entry.
PyRef py_text_map(const TextMap& map) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [k, v] : map) {
    PyRef key = make_str(k);
    if (PyDict_SetItem(dict.get(), key.get(), make_str(v).get()) < 0) throw_pending();
  }
  return dict;
}

// The parser's refusal as the Python class of its kind. A KeyError carries the text as its only
// argument, so args[0] reads it unquoted.
[[noreturn]] void raise_parse_error(const SchemaParseError& error) {
  // Each case leaves by throwing, so none needs a break and none falls into the next.
  switch (error.kind) {
    case SchemaParseError::Kind::WrongType: throw_type_error(error.message);
    case SchemaParseError::Kind::BadValue: throw_value_error(error.message);
    case SchemaParseError::Kind::UnknownKey: {
      PyRef text = make_str(error.message);
      PyErr_SetObject(PyExc_KeyError, text.get());
      // The Python error is already set at this point; the C++ exception only carries control out
      // to the binding layer. Throwing it without a pending error would leave Python with nothing
      // to raise.
      throw PyErrAlreadySet{};
    }
  }
  // Reached only by a kind outside the enumerators above. The function is [[noreturn]], so running
  // off its end would be undefined behaviour; this throw closes that path.
  throw_value_error(error.message);
}

// ---- define_schema, clear_schema, has_schema, schema_definition -------------------------------

constexpr const char* kDefineParams[] = {"schema_dict"};
constexpr KeywordOnlyParam kDefineKeywords[] = {{"replace", false}};
constexpr FunctionDescription kDefineDesc{"KnowledgeGraph", "define_schema", kDefineParams, 0, 1,
                                          kDefineKeywords};

// The warning of a replacing installation, issued before anything changes: a filter that turns
// it into an error stops the call with the graph as it was.
void warn_replaced_constraints(const std::vector<std::string>& items) {
  // With no constraint lost there is nothing to warn about, so a replace that drops nothing stays
  // silent even under a filter that makes warnings errors.
  if (items.empty()) return;
  const std::string text = fmt::format(
      "define_schema(replace=True) stops enforcing {} constraint(s) on types this call did not "
      "declare: {}. Drop `replace=True` to merge instead, leaving undeclared types untouched.",
      items.size(), fmt::join(items, ", "));
  // PyErr_WarnEx takes a C string, which ends at the first NUL. A declared name containing one
  // would cut the list of lost constraints short, so the call is refused before the warning goes
  // out.
  if (text.find('\0') != std::string::npos)
    throw_value_error("constraint descriptor contained an interior NUL");
  // A negative result means that a warnings filter turned the warning into an exception; that
  // exception is already pending and is passed on as it is.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
}

// Works in two halves. The dict is converted and parsed completely first, so a malformed schema is
// refused before the write guard is asked and before the graph is prepared. Only then come the
// guard, the optional warning, the installation and the log.
PyRef kg_define_schema(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kDefineDesc, call, argv);
  PyObject* dict = arg_dict(argv[0], "schema_dict");
  // A null slot means that replace was not passed, which counts as False. An explicit None is not
  // treated as absent here, unlike strict in validate_schema; it goes to arg_bool.
  const bool replace = argv[1] != nullptr && arg_bool(argv[1], "replace");
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  const Value value = py_to_value(dict);
  std::variant<SchemaDefinition, SchemaParseError> parsed = schema_definition_from_dict(value);
  // raise_parse_error never returns, which is what makes the std::get on the next line valid: past
  // this point the variant can only hold a SchemaDefinition.
  if (auto* error = std::get_if<SchemaParseError>(&parsed)) raise_parse_error(*error);
  const SchemaDefinition& schema = std::get<SchemaDefinition>(parsed);
  guard_write(handle);
  if (replace) {
    const DirGraph& current = *handle.graph;
    // Compares the old schema with the new one, so it has to run before install overwrites the
    // old. A graph without a declared schema passes a null pointer in place of the current
    // definition.
    warn_replaced_constraints(schema::replace_warning_items(
        current.schema_definition ? &*current.schema_definition : nullptr, schema));
  }
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // Must work on the reference returned by prepare_graph_for_write, not on the graph read for the
  // warning, and must come before run_logged_write so that the logged write covers it.
  schema::install(graph, schema, replace);
  run_logged_write(handle);
  return PyRef::borrow(self);
}

// Does not ask whether a schema is declared: clearing a graph that has none still passes the guard
// and the logged write, and returns the same object as any other call.
PyRef kg_clear_schema(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  schema::clear(graph);
  run_logged_write(handle);
  return PyRef::borrow(self);
}

PyRef kg_has_schema(PyObject* self) {
  SharedBorrow borrow(self);
  // Tests only that a definition is present. One that is present but lists no types still counts
  // as a schema.
  return py_bool(handle_of(self).graph->schema_definition.has_value());
}

// The required, optional and types keys are there even when empty, so a reader can index them
// directly. The other three appear only when they were declared, and a reader must test for them
// first.
PyRef node_declaration_to_py(const NodeSchemaDefinition& d) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "required", py_text_list(d.required_fields));
  dict_set(out.get(), "optional", py_text_list(d.optional_fields));
  dict_set(out.get(), "types", py_text_map(d.field_types));
  if (d.primary_key) dict_set(out.get(), "primary_key", py_text(*d.primary_key));
  if (d.layer) dict_set(out.get(), "layer", py_text(*d.layer));
  // The outer test asks whether a value was declared, not whether it is true. A declared False
  // gives 'auto_timestamp': False, while an undeclared one leaves the key out; merging the two
  // tests would lose that difference.
  if (d.auto_timestamp) dict_set(out.get(), "auto_timestamp", py_bool(*d.auto_timestamp));
  return out;
}

// Source and target are written for every connection type. Unlike the lists of a node declaration,
// required_properties and property_types are left out when empty, so a missing key here means that
// none were declared.
PyRef connection_declaration_to_py(const ConnectionSchemaDefinition& d) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "source", py_text(d.source_type));
  dict_set(out.get(), "target", py_text(d.target_type));
  if (d.cardinality) dict_set(out.get(), "cardinality", py_text(*d.cardinality));
  if (d.auto_timestamp) dict_set(out.get(), "auto_timestamp", py_bool(*d.auto_timestamp));
  if (!d.required_properties.empty())
    dict_set(out.get(), "required_properties", py_text_list(d.required_properties));
  if (!d.property_types.empty())
    dict_set(out.get(), "property_types", py_text_map(d.property_types));
  return out;
}

PyRef kg_schema_definition(PyObject* self) {
  SharedBorrow borrow(self);
  const std::optional<SchemaDefinition>& schema = handle_of(self).graph->schema_definition;
  // None stands for no schema at all; a schema without declarations instead gives a dict whose
  // nodes and connections are both empty.
  if (!schema) return PyRef::borrow(Py_None);
  // The result is built from new dicts at each call. Editing it in Python changes nothing in the
  // graph; a changed version has to go back through define_schema.
  PyRef nodes = checked(PyDict_New());
  for (const auto& [type, decl] : schema->node_schemas)
    dict_set(nodes.get(), type, node_declaration_to_py(decl));
  PyRef connections = checked(PyDict_New());
  for (const auto& [type, decl] : schema->connection_schemas)
    dict_set(connections.get(), type, connection_declaration_to_py(decl));
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "nodes", nodes);
  dict_set(out.get(), "connections", connections);
  return out;
}

// ---- validate_schema --------------------------------------------------------------------------

constexpr const char* kValidateParams[] = {"strict"};
// The last number is how many positional parameters a caller must pass: 0 here because strict may
// be left out, against 2 for set_parent_type, which needs both of its own.
constexpr FunctionDescription kValidateDesc{"KnowledgeGraph", "validate_schema", kValidateParams,
                                            0, 0};

// Flattens one finding into a dict: error_type first, then the fields of its kind, then message.
// Which keys lie between depends on error_type, so Python code should look at that before reading
// them.
PyRef finding_to_py(const SchemaDriftFinding& finding) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "error_type", py_text(drift_error_type(finding)));
  auto text = [&](std::string_view key, const std::string& value) {
    dict_set(out.get(), key, py_text(value));
  };
  auto count = [&](std::uint64_t n) {
    dict_set(out.get(), "count", checked(PyLong_FromUnsignedLongLong(n)));
  };
  // A local struct cannot use the enclosing function's variables, so it holds references to the
  // two lambdas, which write into the dict. With one overload per kind of finding, std::visit
  // stops compiling if a kind is added that no overload accepts.
  struct Visit {
    decltype(text)& t;
    decltype(count)& c;
    void operator()(const drift::MissingRequiredField& f) const {
      t("node_type", f.node_type);
      t("node_title", f.node_title);
      t("field", f.field);
    }
    void operator()(const drift::TypeMismatch& f) const {
      t("node_type", f.node_type);
      t("node_title", f.node_title);
      t("field", f.field);
      t("expected_type", f.expected_type);
      t("actual_type", f.actual_type);
    }
    // Reports expected and actual types for both ends, even if only one is wrong. With A to B
    // declared and A to C stored, the source pair is A and A and the target pair is B and C.
    void operator()(const drift::InvalidConnectionEndpoint& f) const {
      t("connection_type", f.connection_type);
      t("expected_source", f.expected_source);
      t("expected_target", f.expected_target);
      t("actual_source", f.actual_source);
      t("actual_target", f.actual_target);
    }
    void operator()(const drift::MissingConnectionProperty& f) const {
      t("connection_type", f.connection_type);
      t("source_title", f.source_title);
      t("target_title", f.target_title);
      t("property", f.property);
    }
    // Undeclared types are reported with the type name and a count, without titles of single
    // nodes. The count becomes a Python int, while the other fields are strings.
    void operator()(const drift::UndefinedNodeType& f) const {
      t("node_type", f.node_type);
      c(f.count);
    }
    void operator()(const drift::UndefinedConnectionType& f) const {
      t("connection_type", f.connection_type);
      c(f.count);
    }
  };
  std::visit(Visit{text, count}, finding);
  dict_set(out.get(), "message", py_text(drift_message(finding)));
  return out;
}

// Compares under a shared borrow and changes nothing. The findings are complete as C++ values
// before the first Python object for them is made.
PyRef kg_validate_schema(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kValidateDesc, call, argv);
  // Both a missing strict and an explicit None mean False, matching the strict=None of the
  // signature text.
  const bool strict = !is_absent(argv[0]) && arg_bool(argv[0], "strict");
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  // Without a schema the call raises instead of returning an empty list, because an empty list is
  // the answer for a graph that conforms.
  if (!graph.schema_definition) throw_runtime_error("No schema defined. Call define_schema() first.");
  const std::vector<SchemaDriftFinding> findings =
      validate_schema_report(graph, *graph.schema_definition, strict);
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(findings.size())));
  for (std::size_t i = 0; i < findings.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), finding_to_py(findings[i]).release());
  return list;
}

// ---- verify_unique_constraints ----------------------------------------------------------------

PyRef kg_verify_unique_constraints(PyObject* self) {
  // Exclusive although the caller only gets a report: the check runs on a graph prepared for
  // writing, and preparing it works on the handle's own graph pointer. A shared borrow would not
  // be enough for that.
  ExclusiveBorrow borrow(self);
  DirGraph& graph = prepare_graph_for_write(handle_of(self).graph);
  const std::vector<UniqueViolation> violations = verify_unique_constraints(graph);
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(violations.size())));
  for (std::size_t i = 0; i < violations.size(); ++i) {
    const UniqueViolation& v = violations[i];
    const std::string_view kind = unique_violation_kind_text(v);
    // One record per violated constraint, however many rows collide; duplicate_tuples carries the
    // number and sample shows a single example.
    PyRef record = checked(PyDict_New());
    dict_set(record.get(), "constraint", py_text(kind));
    dict_set(record.get(), "node_type", py_text(v.node_type));
    dict_set(record.get(), "properties", py_text_list(v.properties));
    PyRef sample = checked(PyList_New(static_cast<Py_ssize_t>(v.sample.size())));
    // Values may refer to nodes of this graph. They are resolved against it before conversion,
    // since a bare reference would mean nothing to the Python caller.
    for (std::size_t j = 0; j < v.sample.size(); ++j)
      PyList_SET_ITEM(sample.get(), static_cast<Py_ssize_t>(j),
                     value_to_py(resolve_value_noderefs(graph, v.sample[j])).release());
    dict_set(record.get(), "sample", sample);
    dict_set(record.get(), "duplicate_tuples",
             checked(PyLong_FromUnsignedLongLong(v.duplicate_count)));
    dict_set(record.get(), "message", py_text(unique_violation_message(v)));
    // The finished record moves into its slot only here. If anything above throws, the record is
    // freed by its PyRef and the list by its own, with this slot still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record.release());
  }
  return list;
}

// ---- lock, version, parent types --------------------------------------------------------------

PyRef kg_set_lock(PyObject* self, bool locked) {
  ExclusiveBorrow borrow(self);
  // The flag is a field of the DirGraph, not of the handle, so setting it needs a graph prepared
  // for writing. No guard and no log frame are involved, as the flag is not part of what is saved.
  prepare_graph_for_write(handle_of(self).graph).schema_locked = locked;
  return PyRef::borrow(self);
}

// The lock is a plain flag and not a counter: after two lock_schema() calls a single
// unlock_schema() opens it again, and repeating either call changes nothing.
PyRef kg_lock_schema(PyObject* self) { return kg_set_lock(self, true); }
PyRef kg_unlock_schema(PyObject* self) { return kg_set_lock(self, false); }

PyRef kg_schema_locked(PyObject* self) {
  SharedBorrow borrow(self);
  return py_bool(handle_of(self).graph->schema_locked);
}

PyRef kg_schema_version(PyObject* self) {
  SharedBorrow borrow(self);
  return checked(PyLong_FromUnsignedLong(handle_of(self).graph->user_schema_version));
}

constexpr const char* kVersionParams[] = {"version"};
constexpr FunctionDescription kSetVersionDesc{"KnowledgeGraph", "set_schema_version",
                                              kVersionParams, 0, 1};

PyRef kg_set_schema_version(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSetVersionDesc, call, argv);
  // Converted before the borrow and the guard, so a value that is refused leaves the graph as it
  // was.
  const std::uint32_t version = arg_u32(argv[0], "version");
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  graph.user_schema_version = version;
  // Assigning the field leaves no trace for the log, so the change is recorded by hand. It has to
  // go to the backend of the prepared graph and before run_logged_write; otherwise the version
  // would change in memory without its record in the log frame.
  record_change(graph.backend, wal::SchemaVersion{version});
  run_logged_write(handle);
  return PyRef::borrow(self);
}

constexpr const char* kParentParams[] = {"node_type", "parent_type"};
constexpr FunctionDescription kSetParentDesc{"KnowledgeGraph", "set_parent_type", kParentParams,
                                             0, 2};

PyRef kg_set_parent_type(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSetParentDesc, call, argv);
  std::string node_type = arg_str(argv[0], "node_type");
  std::string parent_type = arg_str(argv[1], "parent_type");
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& current = *handle.graph;
  // Both names are checked on the current graph before the guard and the preparation. An unknown
  // type is therefore reported first, and a failing call has not touched the graph. The child is
  // checked before the parent, so with two unknown names the error is about node_type.
  if (!current.type_indices.holds(node_type))
    throw EngineError::invalid_argument(missing_node_type_text(current, node_type));
  if (!current.type_indices.holds(parent_type))
    throw EngineError::invalid_argument(fmt::format("Parent type '{}' not found", parent_type));
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // The parent name is moved from here and must not be read afterwards; an error text or log line
  // that needs it has to come earlier.
  graph.set_parent_type(node_type, std::move(parent_type));
  run_logged_write(handle);
  // Returns None, so unlike define_schema or set_schema_version this call cannot be chained.
  return PyRef::borrow(Py_None);
}

// CPython takes the text before the "--" line as the signature shown by help() and inspect. It is
// documentation only: the defaults really used are in the functions, so a changed default has to
// be edited in both places.
const PyMethodDef kMethods[] = {
    method_kw<&kg_define_schema>(
        "define_schema",
        "define_schema($self, schema_dict, *, replace=False)\n--\n\n"
        "Define the expected schema for the graph.\n\n"
        "schema_dict: {'nodes': {type: {'required': [...], 'optional': [...], 'types': {...}, "
        "'primary_key': ..., 'unique': ..., 'layer': 'managed'|'runtime', 'auto_timestamp': "
        "bool}}, 'connections': {type: {'source': ..., 'target': ..., 'cardinality': ..., "
        "'required_properties': [...], 'property_types': {...}, 'auto_timestamp': bool}}}.\n"
        "By default the declarations are merged into the current schema; replace=True installs "
        "exactly this schema and warns about the constraints it stops enforcing.\n\n"
        "Returns: This same graph (not a copy), so the call can be chained."),
    method_noargs<&kg_schema_definition>(
        "schema_definition",
        "schema_definition($self)\n--\n\n"
        "The declared schema as a dictionary, or None when no schema is defined."),
    method_noargs<&kg_has_schema>("has_schema",
                               "has_schema($self)\n--\n\nWhether the graph has a declared schema."),
    method_noargs<&kg_clear_schema>(
        "clear_schema",
        "clear_schema($self)\n--\n\n"
        "Remove the declared schema and the uniqueness constraints it enforced.\n\n"
        "Returns: This same graph (not a copy), so the call can be chained."),
    method_kw<&kg_validate_schema>(
        "validate_schema",
        "validate_schema($self, strict=None)\n--\n\n"
        "Compare the graph with its declared schema. Returns a list of findings (dicts with "
        "error_type, the finding's fields and message); empty when the graph conforms. With "
        "strict=True, node and connection types the schema does not declare are reported too."),
    method_noargs<&kg_verify_unique_constraints>(
        "verify_unique_constraints",
        "verify_unique_constraints($self)\n--\n\n"
        "Re-scan the stored data of every unique constraint. Returns one dict per violated "
        "constraint (constraint, node_type, properties, sample, duplicate_tuples, message)."),
    method_noargs<&kg_lock_schema>(
        "lock_schema",
        "lock_schema($self)\n--\n\n"
        "Lock the schema: Cypher mutations and the Python write methods must fit the known node "
        "types, connection types and property types, and reads naming an unknown label or "
        "property fail instead of warning. The lock is not saved with the graph.\n\n"
        "Returns: This same graph (not a copy), so the call can be chained."),
    method_noargs<&kg_unlock_schema>(
        "unlock_schema",
        "unlock_schema($self)\n--\n\n"
        "Unlock the schema: the checks of lock_schema() become warnings again.\n\n"
        "Returns: This same graph (not a copy), so the call can be chained."),
    method_kw<&kg_set_schema_version>(
        "set_schema_version",
        "set_schema_version($self, version)\n--\n\n"
        "Set your own data-model revision (0 to 4294967295; 0 means unversioned). It is saved "
        "with the graph.\n\n"
        "Returns: This same graph (not a copy), so the call can be chained."),
    method_kw<&kg_set_parent_type>(
        "set_parent_type",
        "set_parent_type($self, node_type, parent_type)\n--\n\n"
        "Mark a node type as a supporting (child) type of a parent core type."),
};

const PyGetSetDef kProperties[] = {
    property<&kg_schema_locked>("schema_locked", "Whether the schema is currently locked."),
    property<&kg_schema_version>("schema_version",
                              "Your own data-model revision, persisted with the graph."),
};

// The empty third member is the list of type slots; this block brings only methods and properties.
const MethodBlock kSchemaBlock{kMethods, kProperties, {}};

}  // namespace

// The class is put together from several blocks. schema_overview_methods.cpp submits another for
// the same class at the same priority, so method names must stay distinct across them.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSchemaBlock, block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
