/*
 * Presents the engine's report records to Python as objects whose properties are converted afresh
 * on each read. A getter fetches the record held in the instance through vault_of or export_of and
 * builds a new Python value from it, so nothing done to that value flows back. The getters are
 * gathered in property and slot tables, one method block per class, which the registrations near
 * the end submit. The make functions move a finished record into a new instance, while
 * warn_values_not_kept works on a bare record and needs no Python object for it.
 */
#include "python/graph/pyapi/vault_reports.h"

#include <fmt/format.h>

#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"

namespace tovlex::py {

namespace {

// The reference points into the Python object, so it is good only while `self` is alive. The
// getters use it within one call and do not store it.
const okf::VaultReport& vault_of(PyObject* self) { return content<okf::VaultReport>(self); }
const okf::ExportReport& export_of(PyObject* self) { return content<okf::ExportReport>(self); }

// A new list of str copies: changing it leaves the report as it was.
PyRef str_list(const std::vector<std::string>& items) {
  // The list is owned by a PyRef from the start, so an exception thrown while a later item is
  // converted releases the half-filled list. An empty vector gives an empty list, not None.
  PyRef list = checked(PyList_New(0));
  for (const std::string& item : items) list_append(list.get(), make_str(item));
  return list;
}

// std::map iterates in key order and a Python dict keeps insertion order, so the keys come out
// sorted: counts for "b" and "a" are listed as a, then b.
PyRef count_dict(const std::map<std::string, std::uint64_t>& counts) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [name, count] : counts) dict_set(dict.get(), std::string_view(name), py_u64(count));
  return dict;
}

// ---- VaultReport ----

PyRef vault_ok(PyObject* self) { return py_bool(vault_of(self).ok()); }
PyRef vault_errors(PyObject* self) { return str_list(vault_of(self).errors); }
PyRef vault_warnings(PyObject* self) { return str_list(vault_of(self).warnings); }

// Builds the whole dict on each access, so a caller reading several counts does better to keep the
// result. The key strings are what Python code looks up; renaming one breaks those callers even if
// the C++ field stays.
PyRef vault_counts(PyObject* self) {
  const okf::VaultReport& r = vault_of(self);
  PyRef d = checked(PyDict_New());
  dict_set(d.get(), "files_scanned", py_u64(r.files_scanned));
  dict_set(d.get(), "concepts", py_u64(r.concepts));
  dict_set(d.get(), "nodes_by_label", count_dict(r.nodes_by_label));
  dict_set(d.get(), "edges_by_type", count_dict(r.edges_by_type));
  dict_set(d.get(), "dangling", py_u64(r.dangling));
  dict_set(d.get(), "folder_notes", py_u64(r.folder_notes));
  dict_set(d.get(), "missing_attachments", py_u64(r.missing_attachments));
  dict_set(d.get(), "ambiguous_attachments", py_u64(r.ambiguous_attachments));
  dict_set(d.get(), "indexes_declared", py_u64(r.indexes_declared));
  dict_set(d.get(), "text_indexes_built", py_u64(r.text_indexes_built));
  dict_set(d.get(), "skills_imported", py_u64(r.skills_imported));
  dict_set(d.get(), "recipes_imported", py_u64(r.recipes_imported));
  dict_set(d.get(), "forced_splits", py_u64(r.forced_splits));
  PyRef targets = checked(PyList_New(0));
  // Each target becomes a (label, property) tuple: label "Person" with property "bio" gives
  // ("Person", "bio"). They stay a list and not a dict because one label may have several
  // properties.
  for (const auto& [label, property] : r.embed_targets) {
    PyRef pair = checked(PyTuple_New(2));
    // PyTuple_SET_ITEM steals the reference, hence release(); without it the string would be
    // released twice. Should the second make_str throw, slot 1 is still null, which tuple
    // deallocation accepts.
    PyTuple_SET_ITEM(pair.get(), 0, make_str(label).release());
    PyTuple_SET_ITEM(pair.get(), 1, make_str(property).release());
    list_append(targets.get(), pair);
  }
  dict_set(d.get(), "embed_targets", targets);
  return d;
}

PyRef vault_str(PyObject* self) { return make_str(okf::report_text(vault_of(self))); }

// Gives the sizes of the lists, not their contents: a failing report with two errors and no
// warnings reads <VaultReport ok=False errors=2 warnings=0>. The bool is spelled out because fmt
// would print it in lower case.
PyRef vault_repr(PyObject* self) {
  const okf::VaultReport& r = vault_of(self);
  return make_str(fmt::format("<VaultReport ok={} errors={} warnings={}>",
                              r.ok() ? "True" : "False", r.errors.size(), r.warnings.size()));
}

// The list and dict properties return a new object per read, so report.errors.append(x) changes a
// temporary and the next read does not show it.
const PyGetSetDef kVaultReportProperties[] = {
    property<&vault_ok>("ok", "Whether the vault passed — no errors, and no warnings under `strict`."),
    property<&vault_errors>(
        "errors", "Findings that make the vault fail its checks, in the order the build found them."),
    property<&vault_warnings>("warnings",
                              "Findings that are legitimate in a real vault but worth seeing."),
    property<&vault_counts>("counts", "What the build counted, as a dict."),
};

const PyType_Slot kVaultReportSlots[] = {
    slot_unary<&vault_repr>(Py_tp_repr),
    slot_unary<&vault_str>(Py_tp_str),
};

const MethodBlock kVaultReportBlock{{}, kVaultReportProperties, kVaultReportSlots};

// ---- ExportReport ----

template <std::uint64_t okf::ExportReport::*Field>
PyRef export_count(PyObject* self) {
  // The member is a template argument, so each count gets its own plain function for the property
  // table. Only std::uint64_t members fit; a field of another type does not compile and needs its
  // own getter, as the two string lists have.
  return py_u64(export_of(self).*Field);
}

PyRef export_ok(PyObject* self) { return py_bool(export_of(self).ok()); }
PyRef export_refusals(PyObject* self) { return str_list(export_of(self).refusals); }
PyRef export_warnings(PyObject* self) { return str_list(export_of(self).warnings); }
PyRef export_str(PyObject* self) { return make_str(okf::export_report_text(export_of(self))); }

// Shows four file counts only; the remaining counts and the text of refusals and warnings are
// reached through the properties or str().
PyRef export_repr(PyObject* self) {
  const okf::ExportReport& r = export_of(self);
  return make_str(fmt::format("<ExportReport written={} unchanged={} deleted={} refused={}>",
                              r.files_written, r.files_unchanged, r.files_deleted,
                              r.files_refused));
}

using R = okf::ExportReport;

// files_refused and refusals are read from separate members of the record. Nothing here derives
// one from the other, so their agreement rests on the code that fills the report.
const PyGetSetDef kExportReportProperties[] = {
    property<&export_ok>("ok", "Whether the export wrote everything it wanted to — no refusals."),
    property<&export_count<&R::files_written>>("files_written", "Files created or replaced."),
    property<&export_count<&R::files_unchanged>>(
        "files_unchanged",
        "Files already byte-identical to what the export would write, so left alone."),
    property<&export_count<&R::files_deleted>>(
        "files_deleted", "Manifest-owned files whose node is gone from the graph, removed."),
    property<&export_count<&R::files_refused>>("files_refused",
                                               "Writes and deletions declined for safety."),
    property<&export_refusals>("refusals", "One line per refusal, in path order."),
    property<&export_count<&R::edge_properties_dropped>>(
        "edge_properties_dropped",
        "Edge properties dropped — frontmatter lists carry targets, not properties."),
    property<&export_count<&R::attachments_copied>>(
        "attachments_copied", "Attachment files copied in from the source root."),
    property<&export_count<&R::attachments_unresolved>>(
        "attachments_unresolved", "Attachment nodes whose bytes could not be copied."),
    property<&export_count<&R::skills_written>>("skills_written",
                                                "Skill files written under `.tovlex/skills/`."),
    property<&export_count<&R::recipes_written>>(
        "recipes_written", "Recipe files written under `.tovlex/recipes/`."),
    property<&export_warnings>(
        "warnings", "One line per declared edge table the export could not write as asked."),
};

const PyType_Slot kExportReportSlots[] = {
    slot_unary<&export_repr>(Py_tp_repr),
    slot_unary<&export_str>(Py_tp_str),
};

const MethodBlock kExportReportBlock{{}, kExportReportProperties, kExportReportSlots};

}  // namespace

// Bound before use; the registrations' names are made from their lines.
TOVLEX_CLASS_CONTENT(vault_report_class, okf::VaultReport)
TOVLEX_CLASS_CONTENT(export_report_class, okf::ExportReport)

PyRef make_vault_report(okf::VaultReport report) {
  // The record arrives by value and is moved on, so a caller that passes a temporary or uses
  // std::move avoids copying its lists and maps.
  return make_instance<okf::VaultReport>(vault_report_class, std::move(report));
}

PyRef make_export_report(okf::ExportReport report) {
  return make_instance<okf::ExportReport>(export_report_class, std::move(report));
}

// The vault submodule's two classes.
TOVLEX_SUBMIT_METHOD_BLOCK(vault_report_class, kVaultReportBlock,
                           block_priority(BlockOrder::VaultReport))

// Kept on a line of its own: the registration's name is made from the line.
TOVLEX_SUBMIT_METHOD_BLOCK(export_report_class, kExportReportBlock,
                           block_priority(BlockOrder::ExportReport))

void warn_values_not_kept(const okf::VaultReport& report, const char* call) {
  // Besides keeping quiet when there is nothing to say, this return protects front() below, which
  // is undefined on an empty vector.
  if (report.values_not_kept.empty()) return;
  // For call "okf.open" and three entries the text starts "okf.open: the graph does not hold 3
  // value(s)" and quotes only the first entry, so the message stays short however many there are.
  const std::string text = fmt::format(
      "{}: the graph does not hold {} value(s) or front matter(s) of the notes as the files "
      "write them (the first: {}); okf.validate() of the folder lists every finding",
      call, report.values_not_kept.size(), report.values_not_kept.front());
  // Needs the interpreter lock, so callers run it after the engine block has ended. Under a filter
  // that makes warnings errors it throws, and the caller then returns no graph.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
}

}  // namespace tovlex::py
