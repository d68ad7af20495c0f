// KnowledgeGraph: the one-call digest over a code graph (explore) and filing bug reports
// (bug_report).
#include <optional>
#include <string>
#include <vector>

#include "engine/introspection/bug_report.h"
#include "engine/introspection/explore_digest.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// Binds two Python methods onto KnowledgeGraph, each through a parameter list, a
// FunctionDescription and a handler. A handler lets extract_arguments sort the call into argv
// slots, converts the slots to C++ values, takes a shared borrow and hands the work to the engine.
// The engine's text comes back as a Python string. The method table at the end joins the handlers
// to the class through the submitted block.
constexpr const char* kExploreParams[] = {"query", "max_entities", "max_depth", "include_source",
                                          "source_roots"};
constexpr FunctionDescription kExploreDesc{"KnowledgeGraph", "explore", kExploreParams, 0, 1};

PyRef kg_explore(PyObject* self, const FastArgs& call) {
  // Slots follow the order of kExploreParams, so a new or moved parameter must change that list,
  // this size and the indexes below together.
  PyObject* argv[5] = {};
  extract_arguments(kExploreDesc, call, argv);
  const std::string query = arg_str(argv[0], "query");
  explore::ExploreOptions options;
  // A null slot means the argument was omitted, and the ExploreOptions default then stands. The
  // defaults printed in the method table are text only and must be kept equal to those by hand.
  if (argv[1] != nullptr) options.max_entities = arg_u64(argv[1], "max_entities");
  if (argv[2] != nullptr) options.max_depth = arg_u64(argv[2], "max_depth");
  if (argv[3] != nullptr) options.include_source = arg_bool(argv[3], "include_source");
  options.source_budget = explore::kExploreSourceBudget;
  std::vector<std::string> roots;
  if (!is_absent(argv[4])) roots = arg_path_list(argv[4], "source_roots");
  // Held until the digest has become a Python string, since explore_digest reads the graph through
  // the handle.
  SharedBorrow borrow(self);
  return make_str(explore::explore_digest(*handle_of(self).graph, query, options, roots));
}

constexpr const char* kBugReportParams[] = {"query", "result", "expected", "description", "path"};
constexpr FunctionDescription kBugReportDesc{"KnowledgeGraph", "bug_report", kBugReportParams, 0,
                                             4};

PyRef kg_bug_report(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kBugReportDesc, call, argv);
  const std::string query = arg_str(argv[0], "query");
  const std::string result = arg_str(argv[1], "result");
  const std::string expected = arg_str(argv[2], "expected");
  const std::string description = arg_str(argv[3], "description");
  const std::optional<std::string> path = opt_path(argv[4], "path");
  // The report touches no graph state; the borrow only keeps the method's entry uniform.
  SharedBorrow borrow(self);
  const introspection::BugReportOutcome outcome =
      introspection::write_bug_report(query, result, expected, description, path);
  // The message serves both outcomes: the OSError text when saving failed, the return value
  // otherwise.
  if (!outcome.saved) throw_error(PyExc_OSError, outcome.message);
  return make_str(outcome.message);
}

// Python takes the part of each docstring before the "--" line as the signature that inspect and
// help show, so it must match the parameter lists above.
const PyMethodDef kExploreMethods[] = {
    method_kw<&kg_explore>(
        "explore",
        "explore($self, query, max_entities=10, max_depth=2, include_source=True, "
        "source_roots=None)\n--\n\n"
        "One-call codebase exploration: a Markdown digest of the code entities matching the\n"
        "query, the entities related to them and their source lines.\n\n"
        "Source files are read only inside the current directory or one of source_roots."),
    method_kw<&kg_bug_report>(
        "bug_report",
        "bug_report($self, query, result, expected, description, path=None)\n--\n\n"
        "File a bug report to `reported_bugs.md`."),
};

const MethodBlock kExploreBlock{kExploreMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kExploreBlock,
                           block_priority(BlockOrder::KgExplore))

}  // namespace tovlex::py
