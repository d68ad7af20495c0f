#include "engine/io/export/graph_exports.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/format.h"
#include "engine/formats/json/export_text.h"
#include "engine/formats/json/json_sink.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_scope.h"

namespace tovlex {

namespace {

constexpr std::string_view kGraphmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\"\n"
    "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns\n"
    "         http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
    "  <key id=\"node_type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
    "  <key id=\"node_title\" for=\"node\" attr.name=\"title\" attr.type=\"string\"/>\n"
    "  <key id=\"node_id\" for=\"node\" attr.name=\"id\" attr.type=\"string\"/>\n"
    "  <key id=\"node_label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n"
    "  <key id=\"node_properties\" for=\"node\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_type\" for=\"edge\" attr.name=\"connection_type\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_properties\" for=\"edge\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_label\" for=\"edge\" attr.name=\"label\" attr.type=\"string\"/>\n"
    "  <graph id=\"G\" edgedefault=\"directed\">\n";
constexpr std::string_view kGraphmlFooter = "  </graph>\n</graphml>\n";

constexpr std::string_view kGexfHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gexf xmlns=\"http://www.gexf.net/1.2draft\"\n"
    "      xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "      xsi:schemaLocation=\"http://www.gexf.net/1.2draft "
    "http://www.gexf.net/1.2draft/gexf.xsd\"\n"
    "      version=\"1.2\">\n"
    "  <meta>\n"
    "    <creator>tovlex</creator>\n"
    "    <description>Exported from KnowledgeGraph</description>\n"
    "  </meta>\n"
    "  <graph mode=\"static\" defaultedgetype=\"directed\">\n"
    "    <attributes class=\"node\">\n"
    "      <attribute id=\"0\" title=\"type\" type=\"string\"/>\n"
    "      <attribute id=\"1\" title=\"title\" type=\"string\"/>\n"
    "    </attributes>\n"
    "    <attributes class=\"edge\">\n"
    "      <attribute id=\"0\" title=\"connection_type\" type=\"string\"/>\n"
    "    </attributes>\n";

constexpr std::size_t kXmlReserve = 64 * 1024;
constexpr std::size_t kJsonReserve = 32 * 1024;

// Appends `prefix`, the escaped text and `suffix`; false (with the message kept) on a refusal.
class XmlWriter {
 public:
  explicit XmlWriter(std::string_view header) {
    out.reserve(kXmlReserve);
    out += header;
  }
  bool escaped(std::string_view prefix, std::string_view text, std::string_view suffix) {
    out += prefix;
    if (std::optional<std::string> e = append_xml_escaped(out, text)) {
      error = std::move(e);
      return false;
    }
    out += suffix;
    return true;
  }
  ExportDocument finish() {
    if (error) return ExportDocument{{}, std::move(error)};
    return ExportDocument{std::move(out), std::nullopt};
  }

  std::string out;
  std::optional<std::string> error;
};

std::string display_text(const Value& v) { return v.to_display_string(); }

// {"name":value,...} with no spaces.
void append_named_object(std::string& out, const std::vector<NamedValue>& props) {
  out.push_back('{');
  for (std::size_t k = 0; k < props.size(); ++k) {
    if (k != 0) out.push_back(',');
    append_json_string(out, props[k].name);
    out.push_back(':');
    append_export_value_text(out, props[k].value);
  }
  out.push_back('}');
}

void append_edge_object(std::string& out, const DirGraph& graph, const EdgeData& record) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : record.properties) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, graph.interner.resolve(key));
    out.push_back(':');
    append_export_value_text(out, value);
  }
  out.push_back('}');
}

}  // namespace

ExportDocument export_graphml(const DirGraph& graph, ExportNodes selected) {
  XmlWriter w(kGraphmlHeader);
  ExportScope scope(graph, selected);
  std::string scratch;
  for (std::uint32_t i : scope.nodes()) {
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    std::string& out = w.out;
    out += "    <node id=\"n";
    append_uint(out, i);
    out += "\">\n";
    const std::string title = display_text(export_node_title(*view));
    if (!w.escaped("      <data key=\"node_type\">",
                   export_type_name(graph, view->record->node_type), "</data>\n") ||
        !w.escaped("      <data key=\"node_title\">", title, "</data>\n") ||
        !w.escaped("      <data key=\"node_label\">", title, "</data>\n") ||
        !w.escaped("      <data key=\"node_id\">", display_text(export_node_id(*view)),
                   "</data>\n"))
      return w.finish();
    std::vector<NamedValue> props = view->named_properties(graph.interner);
    if (!props.empty()) {
      scratch.clear();
      append_named_object(scratch, props);
      if (!w.escaped("      <data key=\"node_properties\">", scratch, "</data>\n"))
        return w.finish();
    }
    out += "    </node>\n";
  }
  std::uint64_t counter = 0;
  for (std::uint32_t i : scope.nodes()) {
    if (!graph.backend.node_record(i)) continue;
    bool failed = false;
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      if (failed) return;
      std::string& out = w.out;
      out += "    <edge id=\"e";
      append_uint(out, counter);
      out += "\" source=\"n";
      append_uint(out, source);
      out += "\" target=\"n";
      append_uint(out, target);
      out += "\">\n";
      const std::string& type = export_type_name(graph, record.connection_type);
      if (!w.escaped("      <data key=\"edge_type\">", type, "</data>\n") ||
          !w.escaped("      <data key=\"edge_label\">", type, "</data>\n")) {
        failed = true;
        return;
      }
      if (!record.properties.empty()) {
        scratch.clear();
        append_edge_object(scratch, graph, record);
        if (!w.escaped("      <data key=\"edge_properties\">", scratch, "</data>\n")) {
          failed = true;
          return;
        }
      }
      out += "    </edge>\n";
      ++counter;
    });
    if (failed) return w.finish();
  }
  w.out += kGraphmlFooter;
  return w.finish();
}

ExportDocument export_gexf(const DirGraph& graph, ExportNodes selected) {
  XmlWriter w(kGexfHeader);
  ExportScope scope(graph, selected);
  w.out += "    <nodes>\n";
  for (std::uint32_t i : scope.nodes()) {
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    const std::string title = display_text(export_node_title(*view));
    std::string& out = w.out;
    out += "      <node id=\"";
    append_uint(out, i);
    if (!w.escaped("\" label=\"", title, "\">\n        <attvalues>\n") ||
        !w.escaped("          <attvalue for=\"0\" value=\"",
                   export_type_name(graph, view->record->node_type), "\"/>\n") ||
        !w.escaped("          <attvalue for=\"1\" value=\"", title,
                   "\"/>\n        </attvalues>\n      </node>\n"))
      return w.finish();
  }
  w.out += "    </nodes>\n    <edges>\n";
  std::uint64_t counter = 0;
  for (std::uint32_t i : scope.nodes()) {
    if (!graph.backend.node_record(i)) continue;
    bool failed = false;
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      if (failed) return;
      std::string& out = w.out;
      out += "      <edge id=\"";
      append_uint(out, counter);
      out += "\" source=\"";
      append_uint(out, source);
      out += "\" target=\"";
      append_uint(out, target);
      out += "\">\n        <attvalues>\n";
      if (!w.escaped("          <attvalue for=\"0\" value=\"",
                     export_type_name(graph, record.connection_type),
                     "\"/>\n        </attvalues>\n      </edge>\n")) {
        failed = true;
        return;
      }
      ++counter;
    });
    if (failed) return w.finish();
  }
  w.out += "    </edges>\n  </graph>\n</gexf>\n";
  return w.finish();
}

std::string export_d3_json(const DirGraph& graph, ExportNodes selected) {
  ExportScope scope(graph, selected);
  std::string nodes;
  std::string links;
  constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;
  std::uint32_t bound = 0;
  for (std::uint32_t i : scope.nodes()) bound = std::max(bound, i + 1);
  std::vector<std::uint32_t> position(bound, kNoPosition);
  std::uint32_t written = 0;
  constexpr std::string_view kSeparator = ",\n    ";
  for (std::uint32_t i : scope.nodes()) {
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    if (written != 0) nodes += kSeparator;
    nodes += "{\"id\":";
    append_export_value_text(nodes, export_node_id(*view));
    nodes += ",\"type\":";
    append_json_string(nodes, export_type_name(graph, view->record->node_type));
    nodes += ",\"title\":";
    append_export_value_text(nodes, export_node_title(*view));
    for (const NamedValue& p : view->named_properties(graph.interner)) {
      if (p.name == "id" || p.name == "type" || p.name == "title") continue;
      nodes.push_back(',');
      append_json_string(nodes, p.name);
      nodes.push_back(':');
      append_export_value_text(nodes, p.value);
    }
    nodes.push_back('}');
    position[i] = written++;
  }
  bool any_link = false;
  for (std::uint32_t i : scope.nodes()) {
    if (i >= bound || position[i] == kNoPosition) continue;
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      if (target >= bound || position[target] == kNoPosition) return;
      if (any_link) links += kSeparator;
      any_link = true;
      links += "{\"source\":";
      append_uint(links, position[source]);
      links += ",\"target\":";
      append_uint(links, position[target]);
      links += ",\"type\":";
      append_json_string(links, export_type_name(graph, record.connection_type));
      for (const auto& [key, value] : record.properties) {
        const std::string& name = graph.interner.resolve(key);
        if (name == "type" || name == "source" || name == "target") continue;
        links.push_back(',');
        append_json_string(links, name);
        links.push_back(':');
        append_export_value_text(links, value);
      }
      links.push_back('}');
    });
  }
  std::string out;
  out.reserve(std::max(kJsonReserve, nodes.size() + links.size() + 64));
  out += "{\n  \"nodes\": [\n    ";
  out += nodes;
  out += "\n  ],\n  \"links\": [\n    ";
  out += links;
  out += "\n  ]\n}";
  return out;
}

namespace {

bool is_provenance_key(std::string_view name) {
  return name == "updated_at" || name == "git_sha" || name == "modified_by";
}

struct TextEdge {
  std::string type;
  std::string source;
  std::string target;
  std::string properties;
};

}  // namespace

std::string graph_to_text(const DirGraph& graph) {
  const GraphBackend& backend = graph.backend;
  const PinGuard pin = backend.pin_reads();
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> by_type;
  std::vector<std::uint32_t> live;
  {
    NodeIndexIter it = backend.node_indices();
    while (std::optional<std::uint32_t> i = it.next()) live.push_back(*i);
  }
  for (std::uint32_t i : live) {
    std::optional<InternedKey> type = backend.node_type_of(i);
    if (!type) continue;
    by_type[graph.interner.resolve(*type)].push_back(i);
  }
  // Id texts are read once per node: the sorts and the relationship lines all need them.
  auto id_text = [&](std::uint32_t i) -> std::string {
    std::optional<NodeView> view = backend.node_view(i);
    return view ? display_text(export_node_id(*view)) : std::string();
  };

  std::string out;
  for (auto& [type, indices] : by_type) {
    std::vector<std::pair<std::string, std::uint32_t>> keyed;
    keyed.reserve(indices.size());
    for (std::uint32_t i : indices) keyed.emplace_back(id_text(i), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "# ";
    out += type;
    out += " (";
    append_uint(out, keyed.size());
    out += " node(s))\n";
    std::vector<std::pair<std::string, std::string>> props;
    for (const auto& [id, i] : keyed) {
      std::optional<NodeView> view = backend.node_view(i);
      out += "  ";
      out += id;
      out += " | ";
      if (view) out += display_text(export_node_title(*view));
      props.clear();
      if (view) {
        for (NamedValue& p : view->named_properties(graph.interner)) {
          if (p.name == "id" || p.name == "title" || p.name == "type" ||
              is_provenance_key(p.name))
            continue;
          props.emplace_back(std::move(p.name), display_text(p.value));
        }
      }
      if (!props.empty()) {
        std::stable_sort(props.begin(), props.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out += " | ";
        for (std::size_t k = 0; k < props.size(); ++k) {
          if (k != 0) out += ", ";
          out += props[k].first;
          out.push_back('=');
          out += props[k].second;
        }
      }
      out.push_back('\n');
    }
    out.push_back('\n');
  }

  std::vector<TextEdge> edges;
  std::vector<std::pair<std::string, std::string>> props;
  for (std::uint32_t i : live) {
    std::string source_id;
    bool have_source_id = false;
    EdgeCursor cursor = backend.edges(i);
    while (std::optional<EdgeRef> e = cursor.next()) {
      if (!backend.node_record(e->target)) continue;
      const EdgeData* record = e->data != nullptr ? e->data : backend.edge_record(e->edge);
      if (record == nullptr) continue;
      if (!have_source_id) {
        source_id = id_text(i);
        have_source_id = true;
      }
      props.clear();
      for (const auto& [key, value] : record->properties) {
        const std::string& name = graph.interner.resolve(key);
        if (is_provenance_key(name)) continue;
        props.emplace_back(name, display_text(value));
      }
      std::stable_sort(props.begin(), props.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string text;
      for (std::size_t k = 0; k < props.size(); ++k) {
        if (k != 0) text += ", ";
        text += props[k].first;
        text.push_back('=');
        text += props[k].second;
      }
      edges.push_back(TextEdge{graph.interner.resolve(record->connection_type), source_id,
                               id_text(e->target), std::move(text)});
    }
  }
  if (edges.empty()) return out;
  std::stable_sort(edges.begin(), edges.end(), [](const TextEdge& a, const TextEdge& b) {
    if (a.type != b.type) return a.type < b.type;
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    return a.properties < b.properties;
  });
  out += "# edges (";
  append_uint(out, edges.size());
  out += ")\n";
  for (const TextEdge& e : edges) {
    out += "  (";
    out += e.source;
    out += ")-[";
    out += e.type;
    out += "]->(";
    out += e.target;
    out.push_back(')');
    if (!e.properties.empty()) {
      out += " {";
      out += e.properties;
      out.push_back('}');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace tovlex
