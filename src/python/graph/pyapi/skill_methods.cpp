// KnowledgeGraph.list_skills / get_skill / set_skill / delete_skill / import_skills /
// export_skills: the skills a graph carries, as dicts, and their SKILL.md files. Storage,
// validation and the file format are the engine's; this is the argument handling and the logged
// write.
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/error.h"
#include "okf/skill_files.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/store_writes.h"

namespace tovlex::py::skill_methods {

namespace {

using recipes::Skill;

// get_skill and delete_skill share this name list, so their descriptions differ in the method name
// alone. The last number in a description agrees with the count of parameters that have no default
// in the method's signature, here 1.
constexpr const char* kNameParams[] = {"name"};
constexpr FunctionDescription kGetDesc{"KnowledgeGraph", "get_skill", kNameParams, 0, 1};
constexpr FunctionDescription kDeleteDesc{"KnowledgeGraph", "delete_skill", kNameParams, 0, 1};
constexpr const char* kSetParams[] = {"name", "description", "body", "references_tools",
                                      "delivery"};
// The order of kSetParams fixes the argv indexes used in kg_set_skill. With 2 required parameters,
// argv[2] to argv[4] may be null there and need a check before use.
constexpr FunctionDescription kSetDesc{"KnowledgeGraph", "set_skill", kSetParams, 0, 2};
constexpr const char* kPathParams[] = {"path"};
constexpr FunctionDescription kImportDesc{"KnowledgeGraph", "import_skills", kPathParams, 0, 1};
constexpr FunctionDescription kExportDesc{"KnowledgeGraph", "export_skills", kPathParams, 0, 1};

// With with_body false the "body" key is left out altogether, not set to an empty string, so a
// caller can tell a listed skill from one that was read in full. "references_tools" is a list even
// when the skill names no tools.
PyRef skill_to_pydict(const Skill& s, bool with_body) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "name", make_str(s.name));
  dict_set(out.get(), "description", make_str(s.description));
  if (with_body) dict_set(out.get(), "body", make_str(s.body));
  PyRef tools = checked(PyList_New(0));
  for (const std::string& t : s.references_tools) list_append(tools.get(), make_str(t));
  dict_set(out.get(), "references_tools", tools);
  dict_set(out.get(), "delivery", make_str(s.delivery.text()));
  return out;
}

PyRef kg_list_skills(PyObject* self) {
  // The borrow lasts for the whole loop, because the skills are read from the graph while their
  // dicts are being built.
  SharedBorrow borrow(self, kSingleOwnerMessage);
  PyRef out = checked(PyList_New(0));
  for (const Skill& s : recipes::skill_list(*handle_of(self).graph)) {
    list_append(out.get(), skill_to_pydict(s, false));
  }
  return out;
}

PyRef kg_get_skill(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kGetDesc, call, argv);
  // The name is copied into a std::string before the handle is borrowed, so a bad argument raises
  // without touching the graph.
  const std::string name = arg_str(argv[0], "name");
  SharedBorrow borrow(self, kSingleOwnerMessage);
  return skill_to_pydict(recipes::skill_get(*handle_of(self).graph, name), true);
}

PyRef kg_set_skill(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kSetDesc, call, argv);
  Skill skill;
  skill.name = arg_str(argv[0], "name");
  skill.description = arg_str(argv[1], "description");
  // A missing body keeps the default of a new Skill. An explicit None is not treated as missing
  // here: it goes to arg_str like any other value, while None for references_tools below counts as
  // not given.
  if (argv[2] != nullptr) skill.body = arg_str(argv[2], "body");
  if (argv[3] != nullptr && argv[3] != Py_None) {
    skill.references_tools = arg_str_list(argv[3], "references_tools");
  }
  // The default must stay equal to the one in the method's signature text. The conversion to text
  // happens before the borrow; the text is turned into a SkillDelivery after it, but still before
  // store_write, so the closure captures a complete skill.
  const std::string delivery = argv[4] != nullptr ? arg_str(argv[4], "delivery") : "lazy";
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  skill.delivery = recipes::SkillDelivery::parse(delivery);
  // The closure works on the graph that store_write hands it, not on handle.graph, and passes the
  // read_only flag on to skill_set. Its bool travels back through store_write and tells whether
  // the name was already taken.
  const bool existed = store_write(handle, false, [&](DirGraph& graph, bool read_only) {
    return recipes::skill_set(graph, skill, read_only);
  });
  // The reply is read back through handle.graph after the write, not built from the local skill,
  // so it shows what was stored. The exclusive borrow is still held, so no other borrower can
  // change the skill between the write and this read.
  PyRef out = skill_to_pydict(recipes::skill_get(*handle.graph, skill.name), true);
  // Replacing a skill gives existed true and so created False; a new name gives created True.
  dict_set(out.get(), "created", py_bool(!existed));
  return out;
}

PyRef kg_delete_skill(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kDeleteDesc, call, argv);
  const std::string name = arg_str(argv[0], "name");
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  // The bool of skill_delete goes through store_write unchanged and becomes the Python result.
  return py_bool(store_write(handle, true, [&](DirGraph& graph, bool read_only) {
    return recipes::skill_delete(graph, name, read_only);
  }));
}

PyRef kg_import_skills(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kImportDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  // The strings that skills_import returns come back through store_write and become the Python
  // list. The import runs inside the closure, so it changes the graph under the same exclusive
  // borrow and write path as set_skill.
  return str_list(store_write(handle, false, [&](DirGraph& graph, bool read_only) {
    return okf::skills_import(graph, path, read_only);
  }));
}

PyRef kg_export_skills(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kExportDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  // Export changes files but not the graph, so a shared borrow is enough and store_write is not
  // involved. The borrow is held until the files are written.
  SharedBorrow borrow(self, kSingleOwnerMessage);
  return str_list(recipes::skills_export(*handle_of(self).graph, path));
}

const PyMethodDef kSkillMethods[] = {
    method_noargs<&kg_list_skills>(
        "list_skills",
        "list_skills($self)\n--\n\n"
        "List the skills this graph carries, sorted by name, without their bodies."),
    method_kw<&kg_get_skill>("get_skill",
                             "get_skill($self, name)\n--\n\nRead one skill by name, body included."),
    method_kw<&kg_set_skill>(
        "set_skill",
        "set_skill($self, name, description, body=\"\", references_tools=None, "
        "delivery=\"lazy\")\n--\n\n"
        "Create or replace a skill, returning it as stored."),
    method_kw<&kg_delete_skill>(
        "delete_skill",
        "delete_skill($self, name)\n--\n\n"
        "Remove a skill; False means there was no skill by that name."),
    method_kw<&kg_import_skills>(
        "import_skills",
        "import_skills($self, path)\n--\n\n"
        "Import SKILL.md files — one file, or every `.md` in a directory."),
    method_kw<&kg_export_skills>(
        "export_skills",
        "export_skills($self, path)\n--\n\n"
        "Write every skill to a directory as `<name>.md`, creating it if needed."),
};

const MethodBlock kSkillBlock{kSkillMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSkillBlock, block_priority(BlockOrder::KgSkills))

}  // namespace tovlex::py::skill_methods
