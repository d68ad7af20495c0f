/*
 * Issues Python UserWarnings about side effects of a write, and throws when a warnings filter has
 * turned one into an exception.
 */
#include "python/graph/pyapi/write_warnings.h"

#include <fmt/format.h>

#include "python/binding/errors.h"

namespace tovlex::py {

void warn_of_a_write_on_a_copy(const KnowledgeGraphHandle& handle, const ChainedWriteText& text) {
  // The handle itself counts as one holder, so a count of 2 or more means the graph is shared.
  const std::size_t holders = handle.graph.strong_count();
  if (holders < 2) return;
  const std::string message = fmt::format(
      "{} was called on a chained graph view ({} holders of the graph). The mutation lands on a "
      "temporary clone — either capture the return value (`{}`) or {}. The original graph "
      "variable will NOT see these {}.",
      text.call, holders, text.capture, text.alternative, text.unseen);
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw_pending();
}

void warn_of_lost_vector_indexes(const DirGraph& graph,
                                 const std::vector<IndexedVectorStore>& before) {
  // With no indexes beforehand none can be lost, so the graph is not examined.
  if (before.empty()) return;
  for (const std::string& text : lost_vector_index_warnings(graph, before))
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
}

}  // namespace tovlex::py
