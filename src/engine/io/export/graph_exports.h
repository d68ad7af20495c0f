// The graph-drawing exports and the canonical text of a graph.
//
//   export_graphml   one GraphML document: five keys per node (type, title, label, id and the
//                    node's properties as one JSON object), three per relationship; all are
//                    strings but the id's, which is long, double or boolean when every id is
//   export_gexf      one GEXF 1.2 document (static, directed): type and title per node, the
//                    relationship type per edge, no properties
//   export_d3_json   the node-link JSON of force-directed drawings: "nodes" and "links", links
//                    pointing at positions in "nodes"
//   graph_to_text    every node grouped by type and sorted by id, then every relationship
//                    sorted: a text for diffs that does not depend on insertion order and
//                    survives a save and load unchanged
//
// The three exports cover the whole graph or the given node list (see ExportScope); each
// returns the whole document at once and changes nothing in the graph. The XML ones fail on the
// first text XML cannot carry, with that message and no document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/function_ref.h"

namespace tovlex {

class DirGraph;

struct ExportDocument {
  std::string text;
  std::optional<std::string> error;  // set: no document
};

using ExportNodes = std::optional<std::span<const std::uint32_t>>;

// Where a file export sends its text: in pieces of about a mebibyte, in order, so a large
// document never sits in memory whole. With a sink the returned text is empty; after a failure
// the pieces already sent are no document and the caller drops them.
using ExportSink = FunctionRef<void(std::string_view)>;

// `warnings` (optional) gets one line per kind of value written otherwise than the graph holds
// it (GraphML: ids and titles as text, dates as text, ...; GEXF: every id and property, which
// it does not write), each with its count, and one per time series type and vector store.
ExportDocument export_graphml(const DirGraph& graph, ExportNodes selected,
                              const ExportSink* sink = nullptr,
                              std::vector<std::string>* warnings = nullptr);
ExportDocument export_gexf(const DirGraph& graph, ExportNodes selected,
                           const ExportSink* sink = nullptr,
                           std::vector<std::string>* warnings = nullptr);
// A property named like one of a node's or a link's own keys ("id", "type", "title";
// "source", "target", "type") is written under the first free name "<name>_2", ... that no
// key of the graph holds; `warnings` (optional) gets one line per such rename.
std::string export_d3_json(const DirGraph& graph, ExportNodes selected,
                           const ExportSink* sink = nullptr,
                           std::vector<std::string>* warnings = nullptr);
std::string graph_to_text(const DirGraph& graph);

}  // namespace tovlex
