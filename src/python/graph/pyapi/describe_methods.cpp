// KnowledgeGraph: the agent-facing description (describe), the MCP quickstart (explain_mcp),
// the stored instructions (set_instructions) and where a vault-built graph came from
// (source_root, source_dialect, source_fingerprint).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/introspection/describe.h"
#include "engine/introspection/describe_mcp_quickstart.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

using introspection::DescribeDetail;
using introspection::DescribeOptions;

// Used only when the caller leaves sample_truncate out. The signature text in kDescribeMethods
// shows the same 40, so the two must change together.
constexpr std::uint64_t kDefaultSampleTruncate = 40;

// Recognises numpy's boolean scalar by its type name, so numpy need not be imported or linked
// here; both names numpy has used for that type are listed. A plain int such as 1 is no flag, and
// detail_from_py refuses it.
bool is_flag(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// None and False are off, True the compact form, a list the named topics (an empty list still
// asks for the axis). Anything else, a tuple of names included, is refused.
DescribeDetail detail_from_py(PyObject* obj, const char* param, const char* refusal) {
  if (is_absent(obj)) return DescribeDetail::off();
  if (is_flag(obj))
    return arg_bool(obj, param) ? DescribeDetail::compact() : DescribeDetail::off();
  if (PyList_Check(obj)) {
    std::vector<std::string> names;
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) names.push_back(arg_str(PyList_GET_ITEM(obj, i), param));
    return DescribeDetail::named(std::move(names));
  }
  throw_type_error(refusal);
}

// A name's position here is its index in argv: "max_pairs" is the sixth name, so kg_describe reads
// it from argv[5]. Inserting a name shifts the ones after it, and the size of argv has to follow.
constexpr const char* kDescribeParams[] = {"types",  "type_search", "connections",    "cypher",
                                           "fluent", "max_pairs",   "sample_truncate"};
constexpr FunctionDescription kDescribeDesc{"KnowledgeGraph", "describe", kDescribeParams, 0, 0};

// Converts the arguments and issues the warning before it borrows the handle. Both steps can run
// Python code, such as a warnings hook, and that code may use this same graph.
PyRef kg_describe(PyObject* self, const FastArgs& call) {
  // The null start carries meaning: a slot still null after extraction was left out of the call,
  // which for sample_truncate differs from an explicit None.
  PyObject* argv[7] = {};
  extract_arguments(kDescribeDesc, call, argv);
  DescribeOptions options;
  if (!is_absent(argv[0])) options.types = arg_str_list(argv[0], "types");
  options.type_search = opt_str(argv[1], "type_search");
  options.connections =
      detail_from_py(argv[2], "connections", "connections must be bool or list of strings");
  options.cypher = detail_from_py(argv[3], "cypher", "cypher must be bool or list of strings");
  options.fluent = detail_from_py(argv[4], "fluent", "fluent must be bool or list of strings");
  options.max_pairs = opt_u64(argv[5], "max_pairs");
  // Left out it truncates at 40; an explicit None prints values whole.
  options.sample_truncate =
      argv[6] == nullptr ? std::optional<std::uint64_t>(kDefaultSampleTruncate)
                         : opt_u64(argv[6], "sample_truncate");
  options.surface = introspection::DescribeSurface::Python;
  // The warning is optional output, but under an "error" warnings filter PyErr_WarnEx returns -1
  // with the exception set. The call then ends there and no description is rendered.
  if (const std::optional<std::string> note = introspection::types_left_out_note(options, "describe()"))
    if (PyErr_WarnEx(PyExc_UserWarning, note->c_str(), 1) < 0) throw_pending();
  // Held until the text has become a Python str, because the graph and the read-only state are
  // both read through the handle.
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  return make_str(introspection::describe(*handle.graph, options, handle.read_only()));
}

PyRef kg_explain_mcp() { return make_str(introspection::mcp_quickstart_text()); }

constexpr const char* kSetInstructionsParams[] = {"text"};
// Keyword-only names take the argv slots after the positional ones, so "text" is argv[0] and
// "channel" is argv[1].
constexpr KeywordOnlyParam kSetInstructionsKeywords[] = {{"channel", false}};
constexpr FunctionDescription kSetInstructionsDesc{
    "KnowledgeGraph", "set_instructions", kSetInstructionsParams, 0, 1, kSetInstructionsKeywords};

// Instructions are guidance, not data: the change is not logged and reaches the file with the
// next save, so derived handles may set them too.
PyRef kg_set_instructions(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSetInstructionsDesc, call, argv);
  std::string text = arg_str(argv[0], "text");
  // Leaving the channel out selects a default-constructed string as the key, which is stored and
  // erased in the same way as a named channel.
  const std::string channel = opt_str(argv[1], "channel").value_or(std::string());
  {
    // The exclusive borrow covers just the change and ends before self is returned. make_writable
    // has to come first, since the graph object may be shared, for example with a read running on
    // another thread, and must not change under it.
    ExclusiveBorrow borrow(self);
    DirGraph& graph = DirGraph::make_writable(handle_of(self).graph);
    // Empty text erases the entry instead of storing an empty one. Clearing a channel that was
    // never set leaves the instructions as they were.
    if (text.empty())
      graph.graph_instructions.erase(channel);
    else
      graph.graph_instructions[channel] = std::move(text);
  }
  // A new reference to the same handle, so calls can be chained:
  // g.set_instructions("a").set_instructions("b", channel="x").
  return PyRef::borrow(self);
}

// None stands for "not recorded" alone; a recorded but empty text still comes back as a str.
PyRef optional_text(const std::optional<std::string>& text) {
  return text ? make_str(*text) : PyRef::borrow(Py_None);
}

// The Python str is built while the borrow is held, because the text is read straight from the
// graph and is not copied first.
PyRef kg_source_root(PyObject* self) {
  SharedBorrow borrow(self);
  return optional_text(handle_of(self).graph->source_root);
}

PyRef kg_source_dialect(PyObject* self) {
  SharedBorrow borrow(self);
  return optional_text(handle_of(self).graph->source_dialect);
}

PyRef kg_source_fingerprint(PyObject* self) {
  SharedBorrow borrow(self);
  // This reference points into the graph, so it may be used only while the borrow above lives. The
  // optional is tested, not the number: a fingerprint of 0 is returned as 0 and not as None.
  const std::optional<std::uint64_t>& fingerprint = handle_of(self).graph->source_fingerprint;
  return fingerprint ? py_u64(*fingerprint) : PyRef::borrow(Py_None);
}

// In each text the part before "--" is the signature that Python's introspection shows. It is not
// checked against the parameter tables above, so a changed name or default must be edited in both
// places. explain_mcp is static because its text depends on no graph.
const PyMethodDef kDescribeMethods[] = {
    method_kw<&kg_describe>(
        "describe",
        "describe($self, types=None, type_search=None, connections=None, cypher=None, "
        "fluent=None, max_pairs=None, sample_truncate=40)\n--\n\n"
        "Return an XML description of this graph for AI agents (progressive disclosure).\n\n"
        "    types: node type detail (None = inventory, list = focused)\n"
        "The other four axes, any of them together, make the document in place of the types'\n"
        "detail (types is then left out: ask for it in a call of its own):\n"
        "    type_search: search types by name with neighbourhood fan-out\n"
        "    connections: True = overview, list = deep-dive\n"
        "    cypher: True = compact, list = detailed topics\n"
        "    fluent: True = compact, list = detailed topics\n"),
    static_noargs<&kg_explain_mcp>(
        "explain_mcp",
        "explain_mcp()\n--\n\n"
        "Return a self-contained XML quickstart for setting up a Tovlex MCP server."),
    method_kw<&kg_set_instructions>(
        "set_instructions",
        "set_instructions($self, text, *, channel=None)\n--\n\n"
        "Set free-text instructions rendered verbatim at the top of describe().\n\n"
        "An empty text removes the channel's instructions. Instructions are guidance, not data:\n"
        "they are not written to the write-ahead log, so on a durable graph only save() keeps\n"
        "them, and a crash before the next save loses them."),
};

// Each entry supplies a getter and a doc text; the values are read from the handle's current graph
// at every access.
const PyGetSetDef kDescribeProperties[] = {
    property<&kg_source_root>("source_root", "The directory this graph was built from, or None."),
    property<&kg_source_dialect>("source_dialect",
                                 "The dialect okf.build() read source_root with, or None."),
    property<&kg_source_fingerprint>(
        "source_fingerprint",
        "What okf.fingerprint() said about source_root at build time, or None."),
};

const MethodBlock kDescribeBlock{kDescribeMethods, kDescribeProperties, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kDescribeBlock,
                           block_priority(BlockOrder::KgDescribe))

}  // namespace tovlex::py
