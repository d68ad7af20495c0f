#include "engine/io/export/graph_exports.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"
#include "engine/formats/json/export_text.h"
#include "engine/formats/json/json_sink.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/io/export/export_losses.h"
#include "engine/io/export/export_scope.h"
#include "engine/io/export/own_field_names.h"
#include "engine/util/parallel.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kGraphmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\"\n"
    "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns\n"
    "         http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
    "  <key id=\"node_type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
    "  <key id=\"node_title\" for=\"node\" attr.name=\"title\" attr.type=\"string\"/>\n"
    "  <key id=\"node_id\" for=\"node\" attr.name=\"id\" attr.type=\"";
// The node_id key's type follows: the kind every exported id shares, else "string".
constexpr std::string_view kGraphmlHeaderRest =
    "\"/>\n"
    "  <key id=\"node_label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n"
    "  <key id=\"node_properties\" for=\"node\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <key id=\"node_labels\" for=\"node\" attr.name=\"labels\" attr.type=\"string\"/>\n"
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
// A file export hands its text on whenever this much has gathered.
constexpr std::size_t kSinkPiece = 1 << 20;

// The document being written: one growing string, or pieces handed to a sink.
class Output {
 public:
  Output(const ExportSink* sink, std::size_t reserve) : sink_(sink) {
    out.reserve(sink_ != nullptr ? kSinkPiece + kSinkPiece / 4 : reserve);
  }
  // Called between elements: a full piece goes to the sink.
  void piece() {
    if (sink_ != nullptr && out.size() >= kSinkPiece) {
      (*sink_)(out);
      out.clear();
    }
  }
  // Appends a finished stretch of the document. A sink is handed the stretch itself, after
  // what has gathered before it, so a large stretch is never copied.
  void put(std::string_view text) {
    if (sink_ == nullptr || text.size() < kSinkPiece / 4) {
      out += text;
      piece();
      return;
    }
    if (!out.empty()) {
      (*sink_)(out);
      out.clear();
    }
    (*sink_)(text);
  }
  std::string finish() {
    if (sink_ == nullptr) return std::move(out);
    if (!out.empty()) (*sink_)(out);
    out.clear();
    return {};
  }

  std::string out;

 private:
  const ExportSink* sink_;
};

bool is_d3_node_key(std::string_view name) {
  return name == "id" || name == "type" || name == "title" || name == "labels";
}
bool is_d3_link_key(std::string_view name) {
  return name == "source" || name == "target" || name == "type";
}

// Type and property names, resolved and escaped once per export: a graph has few of them and
// every element repeats them.
class NameTexts {
 public:
  struct Entry {
    std::string json;            // the name as a JSON string literal
    bool node_own_key = false;   // "id", "type", "title", "labels": a D3 node object's own keys
    bool link_own_key = false;   // "source", "target", "type": a D3 link object's own keys
    // The name a property of this name is written under in a node / a link object, as a JSON
    // string literal: the name itself, or for one of the object's own keys the first free
    // "<name>_2", "<name>_3", ... that no key of the graph holds.
    std::string node_json;
    std::string link_json;
  };

  // `tally` (optional) counts the properties written under another name.
  explicit NameTexts(const DirGraph& graph, RenameTally* tally = nullptr)
      : graph_(graph), tally_(tally) {}

  const Entry& entry(InternedKey key) {
    // A graph has a handful of keys: a short list is searched before the map.
    for (const auto& [k, e] : recent_)
      if (k == key.value) return *e;
    auto [it, inserted] = entries_.try_emplace(key.value);
    if (inserted) {
      const std::string& name = export_type_name(graph_, key);
      append_json_string(it->second.json, name);
      it->second.node_own_key = is_d3_node_key(name);
      it->second.link_own_key = is_d3_link_key(name);
      auto written_as = [&](bool own, bool (*is_own)(std::string_view)) {
        if (!own) return it->second.json;
        std::string literal;
        append_json_string(literal, free_field_name(name, [&](std::string_view candidate) {
                             return is_own(candidate) ||
                                    graph_.interner.contains(InternedKey::from_name(candidate));
                           }));
        return literal;
      };
      it->second.node_json = written_as(it->second.node_own_key, is_d3_node_key);
      it->second.link_json = written_as(it->second.link_own_key, is_d3_link_key);
    }
    if (recent_.size() < kRecent) recent_.emplace_back(key.value, &it->second);
    return it->second;
  }
  const std::string& json(InternedKey key) { return entry(key).json; }

  // Counts one property written under another name: of a link (else a node) of the type
  // `holder_type`.
  void note_renamed(bool link, InternedKey holder_type, InternedKey property) {
    if (tally_ != nullptr) ++renamed_[{link, holder_type.value, property.value}];
  }
  // Hands the counts to the tally; called once a run of elements is made.
  void flush() {
    if (tally_ == nullptr || renamed_.empty()) return;
    std::map<RenameTally::Key, std::uint64_t> counts;
    for (const auto& [hit, n] : renamed_) {
      const auto& [link, type, property] = hit;
      const InternedKey property_key{property};
      const std::string& name = export_type_name(graph_, property_key);
      const Entry& e = entry(property_key);
      const std::string& literal = link ? e.link_json : e.node_json;
      counts[RenameTally::Key{link ? "relationship" : "node",
                              export_type_name(graph_, InternedKey{type}), name,
                              literal.substr(1, literal.size() - 2)}] += n;
    }
    tally_->add(counts);
    renamed_.clear();
  }
  // The name escaped for XML, or the refusal.
  const XmlEscaped& xml(InternedKey key) {
    auto [it, inserted] = xml_.try_emplace(key.value);
    if (inserted) it->second = export_xml_escape(export_type_name(graph_, key));
    return it->second;
  }

 private:
  const DirGraph& graph_;
  RenameTally* tally_;
  std::map<std::tuple<bool, std::uint64_t, std::uint64_t>, std::uint64_t> renamed_;
  // Node-based map: entries keep their address while others are added.
  absl::node_hash_map<std::uint64_t, Entry> entries_;
  absl::node_hash_map<std::uint64_t, XmlEscaped> xml_;
  static constexpr std::size_t kRecent = 16;
  std::vector<std::pair<std::uint64_t, const Entry*>> recent_;
};

// Appends `prefix`, the escaped text and `suffix`; false (with the message kept) on a refusal.
class XmlWriter {
 public:
  XmlWriter(std::string_view header, const ExportSink* sink) : doc(sink, kXmlReserve) {
    doc.out += header;
  }
  bool escaped(std::string_view prefix, std::string_view text, std::string_view suffix) {
    doc.out += prefix;
    if (std::optional<std::string> e = append_xml_escaped(doc.out, text)) {
      error = std::move(e);
      return false;
    }
    doc.out += suffix;
    return true;
  }
  bool name(std::string_view prefix, const XmlEscaped& escaped_name, std::string_view suffix) {
    if (escaped_name.error) {
      error = escaped_name.error;
      return false;
    }
    doc.out += prefix;
    doc.out += escaped_name.text;
    doc.out += suffix;
    return true;
  }
  ExportDocument finish() {
    if (error) return ExportDocument{{}, std::move(error)};
    return ExportDocument{doc.finish(), std::nullopt};
  }

  Output doc;
  std::optional<std::string> error;
};

std::string display_text(const Value& v) { return v.to_display_string(); }

// An id or title as a document a reader loads writes it where only text fits: a list or map
// with every digit of its floats.
std::string exact_text(const Value& v) { return format_exact_display_string(v); }

// {"name":value,...} with no spaces, names given as JSON literals.
void append_property_object(std::string& out, const std::vector<KeyValue>& props,
                            NameTexts& names) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : props) {
    if (!first) out.push_back(',');
    first = false;
    out += names.json(key);
    out.push_back(':');
    append_export_value_text(out, value);
  }
  out.push_back('}');
}

void append_edge_object(std::string& out, const EdgeData& record, NameTexts& names) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : record.properties) {
    if (!first) out.push_back(',');
    first = false;
    out += names.json(key);
    out.push_back(':');
    append_export_value_text(out, value);
  }
  out.push_back('}');
}

// The node's properties whose names the interner holds, in the view's order.
std::vector<KeyValue> resolved_properties(const NodeView& view, const StringInterner& interner) {
  std::vector<KeyValue> props = view.properties();
  std::erase_if(props, [&](const KeyValue& kv) { return !interner.contains(kv.first); });
  return props;
}

// Appends the node's labels as a JSON list of texts, its type first, when it holds a label
// beside its type; false (nothing appended) when it holds none.
bool append_label_list(std::string& out, const DirGraph& graph, std::uint32_t node,
                       InternedKey type, NameTexts& names) {
  const std::vector<InternedKey> secondary = graph.secondary_label_keys(node);
  if (secondary.empty()) return false;
  out.push_back('[');
  out += names.json(type);
  for (const InternedKey label : secondary) {
    out.push_back(',');
    out += names.json(label);
  }
  out.push_back(']');
  return true;
}

// Counts a value of the `properties` JSON text that a JSON reader gets back as another kind.
void note_json_value(ValueLossTally& tally, bool relationship, std::string_view type,
                     std::string_view property, const Value& v) {
  if (v.is_null() || v.is_int64() || v.is_unique_id() || v.is_string() || v.is_boolean()) return;
  if (v.is_float64()) {
    const double d = v.as_float64();
    // A whole float is written without a fraction, which a JSON reader takes as an integer.
    if (std::isfinite(d) && d == std::trunc(d))
      tally.add(relationship, type, property, "whole float", "numbers without a fraction",
                "integers");
    // JSON has no NaN or infinity.
    if (!std::isfinite(d)) tally.add(relationship, type, property, "non-finite float", "null", "nulls");
    return;
  }
  if (v.is_date_time() || v.is_timestamp()) {
    tally.add(relationship, type, property, export_kind_word(v), "text", "texts");
    return;
  }
  tally.add(relationship, type, property, export_kind_word(v),
            "variant-tagged JSON objects ({\"Kind\": value})", "such objects");
  // JSON has no NaN or infinity inside a list or map either.
  if (holds_non_finite_float(v))
    tally.add(relationship, type, property, "non-finite float", kNonFiniteInsideHow, "nulls");
}

// The GraphML type of the node_id key: "long", "double" or "boolean" when every id of the
// scope is of that kind (a reader then gets the ids back as they are), else "string".
std::string_view graphml_id_type(const DirGraph& graph, const ExportScope& scope) {
  std::string_view shared;
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    const Value id = export_node_id(*view);
    std::string_view kind = "string";
    if (id.is_int64() || id.is_unique_id()) {
      kind = "long";
    } else if (id.is_float64() && std::isfinite(id.as_float64())) {
      kind = "double";
    } else if (id.is_boolean()) {
      kind = "boolean";
    }
    if (kind == "string") return kind;
    if (shared.empty()) shared = kind;
    if (shared != kind) return "string";
  }
  return shared.empty() ? "string" : shared;
}

// Counts an id or a title written as text that is not text in the graph. A null id is written
// as the empty text, which a reader cannot tell from an empty text id.
void note_text_field(ValueLossTally& tally, std::string_view type, std::string_view field,
                     const Value& v) {
  if (v.is_null() && field == "id")
    tally.add(false, type, field, "null", "empty text", "empty texts");
  if (v.is_null() || v.is_string()) return;
  tally.add(false, type, field, export_kind_word(v), "text", "texts");
}

}  // namespace

ExportDocument export_graphml(const DirGraph& graph, ExportNodes selected,
                              const ExportSink* sink, std::vector<std::string>* warnings) {
  XmlWriter w(kGraphmlHeader, sink);
  ExportScope scope(graph, selected);
  const std::string_view id_type = graphml_id_type(graph, scope);
  w.doc.out += id_type;
  w.doc.out += kGraphmlHeaderRest;
  NameTexts names(graph);
  ValueLossTally losses;
  std::string scratch;
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    std::string& out = w.doc.out;
    out += "    <node id=\"n";
    append_uint(out, i);
    out += "\">\n";
    const Value title_value = export_node_title(*view);
    const Value id_value = export_node_id(*view);
    const std::string& type_name = export_type_name(graph, view->record->node_type);
    if (id_type == "string") note_text_field(losses, type_name, "id", id_value);
    note_text_field(losses, type_name, "title", title_value);
    const std::string title = exact_text(title_value);
    if (!w.name("      <data key=\"node_type\">", names.xml(view->record->node_type),
                "</data>\n") ||
        !w.escaped("      <data key=\"node_title\">", title, "</data>\n") ||
        !w.escaped("      <data key=\"node_label\">", title, "</data>\n") ||
        !w.escaped("      <data key=\"node_id\">", format_exact_text(id_value), "</data>\n"))
      return w.finish();
    std::vector<KeyValue> props = resolved_properties(*view, graph.interner);
    for (const auto& [key, value] : props)
      note_json_value(losses, false, type_name, graph.interner.resolve(key), value);
    if (!props.empty()) {
      scratch.clear();
      append_property_object(scratch, props, names);
      if (!w.escaped("      <data key=\"node_properties\">", scratch, "</data>\n"))
        return w.finish();
    }
    scratch.clear();
    if (append_label_list(scratch, graph, i, view->record->node_type, names) &&
        !w.escaped("      <data key=\"node_labels\">", scratch, "</data>\n"))
      return w.finish();
    w.doc.out += "    </node>\n";
    w.doc.piece();
  }
  std::uint64_t counter = 0;
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    if (!graph.backend.node_record(i)) continue;
    bool failed = false;
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      if (failed) return;
      std::string& out = w.doc.out;
      out += "    <edge id=\"e";
      append_uint(out, counter);
      out += "\" source=\"n";
      append_uint(out, source);
      out += "\" target=\"n";
      append_uint(out, target);
      out += "\">\n";
      const XmlEscaped& type = names.xml(record.connection_type);
      if (!w.name("      <data key=\"edge_type\">", type, "</data>\n") ||
          !w.name("      <data key=\"edge_label\">", type, "</data>\n")) {
        failed = true;
        return;
      }
      for (const auto& [key, value] : record.properties)
        note_json_value(losses, true, export_type_name(graph, record.connection_type),
                        graph.interner.resolve(key), value);
      if (!record.properties.empty()) {
        scratch.clear();
        append_edge_object(scratch, record, names);
        if (!w.escaped("      <data key=\"edge_properties\">", scratch, "</data>\n")) {
          failed = true;
          return;
        }
      }
      w.doc.out += "    </edge>\n";
      ++counter;
    });
    if (failed) return w.finish();
    w.doc.piece();
  }
  w.doc.out += kGraphmlFooter;
  if (warnings != nullptr && !w.error) {
    losses.warnings("GraphML", "", *warnings);
    note_series_and_vectors(graph, scope, "GraphML", *warnings);
  }
  return w.finish();
}

ExportDocument export_gexf(const DirGraph& graph, ExportNodes selected, const ExportSink* sink,
                           std::vector<std::string>* warnings) {
  XmlWriter w(kGexfHeader, sink);
  ExportScope scope(graph, selected);
  NameTexts names(graph);
  ValueLossTally losses;
  w.doc.out += "    <nodes>\n";
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    const Value title_value = export_node_title(*view);
    const std::string& type_name = export_type_name(graph, view->record->node_type);
    note_text_field(losses, type_name, "title", title_value);
    // A GEXF node is named by its place in the export: the id value has no attribute.
    losses.seen(false, type_name);
    if (!export_node_id(*view).is_null()) losses.dropped(false, type_name, "id");
    for (const auto& [key, value] : resolved_properties(*view, graph.interner))
      if (!value.is_null()) losses.dropped(false, type_name, graph.interner.resolve(key));
    for (const InternedKey label : graph.secondary_label_keys(i))
      losses.dropped_label(type_name, graph.interner.resolve(label));
    const std::string title = exact_text(title_value);
    std::string& out = w.doc.out;
    out += "      <node id=\"";
    append_uint(out, i);
    if (!w.escaped("\" label=\"", title, "\">\n        <attvalues>\n") ||
        !w.name("          <attvalue for=\"0\" value=\"", names.xml(view->record->node_type),
                "\"/>\n") ||
        !w.escaped("          <attvalue for=\"1\" value=\"", title,
                   "\"/>\n        </attvalues>\n      </node>\n"))
      return w.finish();
    w.doc.piece();
  }
  w.doc.out += "    </nodes>\n    <edges>\n";
  std::uint64_t counter = 0;
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    if (!graph.backend.node_record(i)) continue;
    bool failed = false;
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      if (failed) return;
      losses.seen(true, export_type_name(graph, record.connection_type));
      for (const auto& [key, value] : record.properties)
        if (!value.is_null())
          losses.dropped(true, export_type_name(graph, record.connection_type),
                         graph.interner.resolve(key));
      std::string& out = w.doc.out;
      out += "      <edge id=\"";
      append_uint(out, counter);
      out += "\" source=\"";
      append_uint(out, source);
      out += "\" target=\"";
      append_uint(out, target);
      out += "\">\n        <attvalues>\n";
      if (!w.name("          <attvalue for=\"0\" value=\"", names.xml(record.connection_type),
                  "\"/>\n        </attvalues>\n      </edge>\n")) {
        failed = true;
        return;
      }
      ++counter;
    });
    if (failed) return w.finish();
    w.doc.piece();
  }
  w.doc.out += "    </edges>\n  </graph>\n</gexf>\n";
  if (warnings != nullptr && !w.error) {
    losses.warnings("GEXF",
                    "a GEXF document of this export carries a node's type and title and a "
                    "relationship's type",
                    *warnings);
    note_series_and_vectors(graph, scope, "GEXF", *warnings);
  }
  return w.finish();
}

namespace {

// D3 elements are made in runs of this many on the query pool, a few runs per worker at a time,
// and handed on in order. Each run resolves names through a table of its own.
constexpr std::size_t kD3NodeRun = 4096;
constexpr std::size_t kD3LinkRun = 16384;

struct D3Link {
  std::uint32_t source;
  std::uint32_t target;
  const EdgeData* record;  // valid while the scope holds its reader pin
};

// Makes items [0, n) with make(text, names, losses, k) in runs and hands each run's text to
// `emit` in order; every item after the first overall is preceded by the separator. Each run
// counts its values written in another kind in a tally of its own, added to `losses` once the
// run is handed on. The runs are made a wave at a time, and a wave is handed on while the next
// one is made, so writing a file overlaps the rendering instead of leaving the pool idle.
template <class Make, class Emit>
void render_in_runs(const DirGraph& graph, std::size_t n, std::size_t run_len, RenameTally& tally,
                    ValueLossTally& losses, Make&& make, Emit&& emit) {
  constexpr std::string_view kSeparator = ",\n    ";
  const std::size_t wave_len = run_len * 2 * parallel::pool_size();
  struct Run {
    std::string text;
    ValueLossTally losses;
  };
  auto render_wave = [&](std::size_t wave) {
    const std::size_t m = std::min(wave_len, n - wave);
    return parallel::run_region(m, run_len, [&, wave](const parallel::Chunk& c) {
      NameTexts names(graph, &tally);
      Run run;
      run.text.reserve(c.size() * 64);
      for (std::size_t k = wave + c.begin; k < wave + c.end; ++k) {
        if (k != 0) run.text += kSeparator;
        make(run.text, names, run.losses, k);
      }
      names.flush();
      return run;
    });
  };
  std::vector<Run> ready;
  auto hand_on = [&] {
    for (Run& run : ready) {
      emit(run.text);
      losses.merge(run.losses);
    }
  };
  for (std::size_t wave = 0; wave < n; wave += wave_len) {
    stop_point();
    ready = parallel::join([&] { return render_wave(wave); }, hand_on).first;
  }
  hand_on();
}

// Counts a value of a D3 object that a JSON reader gets back as another kind (see
// note_json_value). `property` gives the property's name; the values a reader gets back as they
// are, nearly all of them, cost no name lookup.
template <class Name>
void note_d3_value(ValueLossTally& tally, const DirGraph& graph, bool relationship,
                   InternedKey type, Name&& property, const Value& v) {
  if (v.is_null() || v.is_int64() || v.is_unique_id() || v.is_string() || v.is_boolean()) return;
  if (v.is_float64() && std::isfinite(v.as_float64()) &&
      v.as_float64() != std::trunc(v.as_float64()))
    return;
  note_json_value(tally, relationship, export_type_name(graph, type), property(), v);
}

// Appends `,"name":value` for each property of a node (a link when `link`) of the type
// `holder_type`, leaving out, for a node's cells, keys the interner lacks (a relationship's
// keys are always named). A property named like one of the object's own keys is written under
// its free name and counted; a value a reader gets back as another kind is counted in `losses`.
template <class Props>
void append_d3_properties(std::string& text, const DirGraph& graph, NameTexts& names,
                          ValueLossTally& losses, const Props& props, bool link,
                          InternedKey holder_type) {
  for (const auto& [key, value] : props) {
    if (!link && !graph.interner.contains(key)) continue;
    note_d3_value(losses, graph, link, holder_type,
                  [&]() -> std::string_view { return export_type_name(graph, key); }, value);
    const NameTexts::Entry& name = names.entry(key);
    text.push_back(',');
    if (link ? name.link_own_key : name.node_own_key) {
      names.note_renamed(link, holder_type, key);
      text += link ? name.link_json : name.node_json;
    } else {
      text += name.json;
    }
    text.push_back(':');
    append_export_value_text(text, value);
  }
}

std::string_view d3_key_role(const RenameTally::Key& key) {
  if (key.holder == "node") {
    if (key.property == "id") return "the node object's own key for its id";
    if (key.property == "title") return "the node object's own key for its title";
    if (key.property == "labels") return "the node object's own key for its labels";
    return "the node object's own key for its node type";
  }
  if (key.property == "source") return "the link's own key for its source node";
  if (key.property == "target") return "the link's own key for its target node";
  return "the link's own key for its relationship type";
}

}  // namespace

std::string export_d3_json(const DirGraph& graph, ExportNodes selected, const ExportSink* sink,
                           std::vector<std::string>* warnings) {
  ExportScope scope(graph, selected);
  RenameTally renamed;
  ValueLossTally losses;
  // Room for a typical document up front: pages never written are never touched.
  Output doc(sink, std::max(kJsonReserve, scope.nodes().size() * 96 +
                                              graph.backend.edge_index_bound() * 64));
  std::string& out = doc.out;
  auto emit = [&](const std::string& run) { doc.put(run); };
  constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;
  std::uint32_t bound = 0;
  for (std::uint32_t i : scope.nodes()) bound = std::max(bound, i + 1);
  // A link names its endpoints by their place among the written nodes.
  std::vector<std::uint32_t> position(bound, kNoPosition);
  std::vector<std::uint32_t> written;
  written.reserve(scope.nodes().size());
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    if (!graph.backend.node_view(i)) continue;
    position[i] = static_cast<std::uint32_t>(written.size());
    written.push_back(i);
  }
  out += "{\n  \"nodes\": [\n    "sv;
  render_in_runs(
      graph, written.size(), kD3NodeRun, renamed, losses,
      [&](std::string& text, NameTexts& names, ValueLossTally& run_losses, std::size_t k) {
        std::optional<NodeView> view = graph.backend.node_view(written[k]);
        const InternedKey type = view->record->node_type;
        const Value id = export_node_id(*view);
        const Value title = export_node_title(*view);
        note_d3_value(run_losses, graph, false, type, [] { return "id"sv; }, id);
        note_d3_value(run_losses, graph, false, type, [] { return "title"sv; }, title);
        text += "{\"id\":"sv;
        append_export_value_text(text, id);
        text += ",\"type\":"sv;
        text += names.json(type);
        text += ",\"title\":"sv;
        append_export_value_text(text, title);
        const std::size_t before = text.size();
        text += ",\"labels\":"sv;
        if (!append_label_list(text, graph, written[k], type, names)) text.resize(before);
        append_d3_properties(text, graph, names, run_losses, view->properties(), false, type);
        text.push_back('}');
      },
      emit);
  out += "\n  ],\n  \"links\": [\n    "sv;
  // The links are gathered per run of written nodes on the pool, then joined in node order.
  std::vector<std::vector<D3Link>> gathered =
      parallel::run_region(written.size(), kD3NodeRun, [&](const parallel::Chunk& c) {
        std::vector<D3Link> part;
        for (std::size_t k = c.begin; k < c.end; ++k) {
          scope.edges_of(written[k], [&](std::uint32_t source, std::uint32_t target,
                                         const EdgeData& record) {
            if (target >= bound || position[target] == kNoPosition) return;
            part.push_back(D3Link{source, target, &record});
          });
        }
        return part;
      });
  std::size_t link_count = 0;
  for (const std::vector<D3Link>& part : gathered) link_count += part.size();
  std::vector<D3Link> links;
  links.reserve(link_count);
  for (std::vector<D3Link>& part : gathered) {
    links.insert(links.end(), part.begin(), part.end());
    std::vector<D3Link>().swap(part);
  }
  render_in_runs(
      graph, links.size(), kD3LinkRun, renamed, losses,
      [&](std::string& text, NameTexts& names, ValueLossTally& run_losses, std::size_t k) {
        const D3Link& link = links[k];
        // The fixed head of a link is made in a local buffer and appended at once: a million
        // links make most of the document.
        char head[64];
        char* p = head;
        auto put = [&p](std::string_view piece) {
          std::memcpy(p, piece.data(), piece.size());
          p += piece.size();
        };
        put("{\"source\":"sv);
        p = std::to_chars(p, head + sizeof head, position[link.source]).ptr;
        put(",\"target\":"sv);
        p = std::to_chars(p, head + sizeof head, position[link.target]).ptr;
        put(",\"type\":"sv);
        text.append(head, static_cast<std::size_t>(p - head));
        text += names.json(link.record->connection_type);
        append_d3_properties(text, graph, names, run_losses, link.record->properties, true,
                             link.record->connection_type);
        text.push_back('}');
      },
      emit);
  out += "\n  ]\n}"sv;
  if (warnings != nullptr) {
    losses.warnings("D3 JSON", "", *warnings);
    for (std::string& w : renamed.warnings("D3 JSON", d3_key_role)) warnings->push_back(std::move(w));
    note_series_and_vectors(graph, scope, "D3 JSON", *warnings);
  }
  return doc.finish();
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
  // The graph's own skills and recipes are not data.
  drop_internal_nodes(graph, live);
  for (std::uint32_t i : live) {
    stop_point();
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
    for (std::uint32_t i : indices) {
      stop_point();
      keyed.emplace_back(id_text(i), i);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "# ";
    out += type;
    out += " (";
    append_uint(out, keyed.size());
    out += " node(s))\n";
    std::vector<std::pair<std::string, std::string>> props;
    for (const auto& [id, i] : keyed) {
      stop_point();
      std::optional<NodeView> view = backend.node_view(i);
      out += "  ";
      out += id;
      out += " | ";
      if (view) out += display_text(export_node_title(*view));
      props.clear();
      if (view) {
        // A stored "type" is data like any other property (the node type heads its group).
        for (NamedValue& p : view->named_properties(graph.interner)) {
          if (p.name == "id" || p.name == "title" || is_provenance_key(p.name)) continue;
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
    stop_point();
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
    stop_point();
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
