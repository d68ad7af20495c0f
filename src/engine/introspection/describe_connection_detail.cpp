/*
 * Writes a deep-dive for each named connection type by combining one scan over the graph's edges
 * with what the graph already holds as cached connectivity, metadata, constraints and indexes. The
 * public function resolves all names against the schema overview first, and only then lets
 * describe_one append to the output, so an unknown name leaves no half-written element.
 * describe_one gathers pair counts, property statistics and sample edges in a single pass, then
 * prints them in a fixed order. Sorting by count or by name before printing keeps interning order
 * out of the pair and property lists.
 */
#include "engine/introspection/describe_connection_detail.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/graph/schema/cached_connectivity.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/introspection/describe_options.h"
#include "engine/introspection/describe_type_detail.h"
#include "engine/introspection/describe_values.h"

namespace tovlex::introspection {

namespace {

// Also the ceiling of the reported unique count: a property with 1000 distinct values reads 16, so
// 16 means "16 or more".
constexpr std::size_t kDistinctEdgeValues = 16;
constexpr std::size_t kSampleEdges = 2;
constexpr std::size_t kSampleEdgeAttributes = 4;

// Properties with these names are dropped from both the property list and the sample edges, though
// the scan still gathers statistics for them.
bool is_provenance(std::string_view name) {
  return name == "modified_by" || name == "updated_at" || name == "git_sha";
}

// A NaN counts as absent just like a null, so it adds nothing to non_null, the kind or the
// distinct values.
bool recorded(const Value& v) {
  return !v.is_null() && !(v.is_float64() && std::isnan(v.as_float64()));
}

// Orders the distinct values of a property. Values that cmp reports as equal collapse into one
// entry, and the first entry of the set is the smallest.
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const noexcept { return a.cmp(b) < 0; }
};

struct PropRecord {
  std::uint64_t non_null = 0;
  std::string_view kind;
  std::set<Value, ValueLess> values;
};

struct SampleEdge {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::vector<KeyValue> properties;
};

// Gives "type:title". A node that has no view gives an empty label, and one without a type gives
// ":title"; only the title is subject to truncation.
std::string endpoint_label(const DirGraph& graph, std::uint32_t node,
                           std::optional<std::uint64_t> truncate) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return {};
  std::optional<InternedKey> type = graph.backend.node_type_of(node);
  std::string label = type ? graph.interner.resolve(*type) : std::string();
  label += ':';
  label += describe_value_text(view->title(), truncate);
  return label;
}

void describe_one(const DirGraph& graph, const ConnectionTypeOverview& record,
                  const std::optional<std::vector<TypeConnectivity>>& cached,
                  std::uint64_t max_pairs, std::optional<std::uint64_t> truncate,
                  std::string& out) {
  const std::string& name = record.type;
  // The type is the element's name when it can be one, else the type attribute of a
  // <connection> element.
  const bool plain = is_plain_xml_name(name);
  const std::string element = plain ? name : "connection";
  if (plain)
    out += fmt::format("  <{} count=\"{}\">\n", element, record.count);
  else
    out += fmt::format("  <connection type=\"{}\" count=\"{}\">\n", xml_escape(name),
                       record.count);
  const InternedKey key = InternedKey::from_name(name);

  std::map<std::pair<std::string, std::string>, std::uint64_t> pairs;
  // Cached connectivity replaces counting altogether. A cache that has no row for this type
  // therefore yields an empty endpoints element, not a fallback to the scan.
  const bool count_pairs = !cached.has_value();
  if (cached)
    for (const TypeConnectivity& row : *cached)
      if (row.connection_type == name) pairs[{row.source_type, row.target_type}] = row.count;

  // Property statistics are skipped only when metadata exists for the type and lists no
  // properties. A type without a metadata entry is still scanned, since nothing is known about it.
  bool collect_props = true;
  if (auto it = graph.connection_type_metadata->find(name);
      it != graph.connection_type_metadata->end())
    collect_props = !it->second.property_types.empty();

  std::map<InternedKey, PropRecord> stats;
  std::vector<SampleEdge> samples;
  PinGuard pin = graph.backend.pin_reads();
  EdgeIndexIter edges = graph.backend.edge_indices();
  // This walks the edges of all types and filters by key, so describing several types costs one
  // scan for each.
  while (const std::optional<std::uint32_t> e = edges.next()) {
    const EdgeData* data = graph.backend.edge_record(*e);
    if (data == nullptr || data->connection_type != key) continue;
    const auto ends = graph.backend.edge_endpoints(*e);
    // An edge without endpoints is left out of everything below: pairs, property statistics and
    // samples.
    if (!ends) continue;
    if (count_pairs) {
      const std::optional<InternedKey> from = graph.backend.node_type_of(ends->first);
      const std::optional<InternedKey> to = graph.backend.node_type_of(ends->second);
      if (from && to) ++pairs[{graph.interner.resolve(*from), graph.interner.resolve(*to)}];
    }
    if (collect_props)
      for (const KeyValue& kv : data->properties) {
        if (!recorded(kv.second)) continue;
        PropRecord& rec = stats[kv.first];
        ++rec.non_null;
        const std::string_view kind = value_kind_name(kv.second.tag());
        // The first recorded value sets the kind and a differing one turns it into "mixed", which
        // a later value of the first kind does not undo.
        if (rec.kind.empty()) rec.kind = kind;
        else if (rec.kind != kind) rec.kind = "mixed";
        // Caps memory for properties with many values. The set keeps the first 16 distinct values
        // met in scan order, while non_null goes on counting.
        if (rec.values.size() < kDistinctEdgeValues) rec.values.insert(kv.second);
      }
    if (samples.size() < kSampleEdges)
      samples.push_back({ends->first, ends->second,
                         std::vector<KeyValue>(data->properties.begin(), data->properties.end())});
    // Stopping early is allowed only when neither counts nor statistics are needed, because both
    // must see every edge of the type. With cached pairs and no declared properties the scan ends
    // at the second sample.
    if (!count_pairs && !collect_props && samples.size() >= kSampleEdges) break;
  }

  std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> sorted(pairs.begin(),
                                                                                    pairs.end());
  // Largest counts come first. The pairs arrive from a map ordered by source and then target name,
  // and the stable sort keeps that order among equal counts.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::uint64_t total = sorted.size();
  if (total <= max_pairs) out += "    <endpoints>\n";
  else out += fmt::format("    <endpoints total=\"{}\" shown=\"{}\">\n", total, max_pairs);
  // Sums the edges of the pairs that are not listed. With counts 7, 5 and 2 and max_pairs 2, the
  // first two are printed and the closing line says 1 more pair with 2 edges; max_pairs 0 lists
  // none.
  std::uint64_t hidden_edges = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (i < max_pairs)
      out += fmt::format("      <pair from=\"{}\" to=\"{}\" count=\"{}\"/>\n",
                         xml_escape(sorted[i].first.first), xml_escape(sorted[i].first.second),
                         sorted[i].second);
    else hidden_edges += sorted[i].second;
  }
  if (total > max_pairs)
    out += fmt::format("      <more pairs=\"{}\" edges=\"{}\"/>\n", total - max_pairs,
                       hidden_edges);
  out += "    </endpoints>\n";

  std::vector<std::pair<std::string, const PropRecord*>> props;
  // The statistics are keyed by interned key, so names are resolved here and sorted below. The
  // pointers stay valid because the map no longer changes.
  for (const auto& [k, rec] : stats) {
    const std::string& prop = graph.interner.resolve(k);
    if (!is_provenance(prop)) props.emplace_back(prop, &rec);
  }
  std::sort(props.begin(), props.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!props.empty()) {
    out += "    <properties>\n";
    for (const auto& [prop, rec] : props) {
      std::string line = fmt::format("      <prop name=\"{}\" type=\"{}\" non_null=\"{}\" unique=\"{}\"",
                                     xml_escape(prop), rec->kind, rec->non_null, rec->values.size());
      // At the cap the list may be incomplete, so a single sample stands for it: the smallest of
      // the values kept. Exactly 16 distinct values also take this branch; 15 are listed in full,
      // joined by "|".
      if (rec->values.size() >= kDistinctEdgeValues) {
        line += " sample=\"" + xml_escape(describe_value_text(*rec->values.begin(), truncate)) + "\"";
      } else {
        const std::vector<Value> values(rec->values.begin(), rec->values.end());
        line += " vals=\"" +
                xml_escape(fmt::format("{}", fmt::join(distinct_value_texts(values, truncate), "|"))) +
                "\"";
      }
      if (graph.constraint_stores().rel_ddl_not_null_constraints.contains(
              TypePropertyKey{name, prop}))
        line += " constraint=\"not_null\"";
      if (std::optional<PropertyType> t = cypher::declared_property_type(
              graph.constraint_stores().rel_ddl_property_type_constraints, name, prop))
        line += fmt::format(" declared_type=\"{}\"", cypher::property_type_display(*t));
      out += line + "/>\n";
    }
    out += "    </properties>\n";
  }

  for (const EmbeddingSummary& s : embedding_summaries(graph, name, true))
    out += fmt::format("    <embeddings text_col=\"{}\" dim=\"{}\" count=\"{}\"{}/>\n",
                       xml_escape(s.name), s.dim, s.count, s.hnsw ? " index=\"hnsw\"" : "");
  describe_text_indexes_xml(out, "    ", graph.edge_text_indexes, name);

  out += "    <samples>\n";
  for (const SampleEdge& s : samples) {
    std::string line = fmt::format("      <edge from=\"{}\" to=\"{}\"",
                                   xml_escape(endpoint_label(graph, s.start, truncate)),
                                   xml_escape(endpoint_label(graph, s.end, truncate)));
    // Holds pointers into the sample's own copy of the properties, which outlives this loop body.
    std::vector<std::pair<std::string, const Value*>> attrs;
    for (const KeyValue& kv : s.properties) {
      if (!recorded(kv.second)) continue;
      const std::string& prop = graph.interner.resolve(kv.first);
      if (!is_provenance(prop)) attrs.emplace_back(prop, &kv.second);
    }
    std::sort(attrs.begin(), attrs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // A property whose name cannot be an attribute of the element (not a plain name, or the
    // name of one of its own attributes) is a child element naming it.
    std::string children;
    // Attributes are sorted by name and already free of nulls, NaN and provenance, so the four
    // shown are the first four alphabetically and an absent value uses up no place.
    for (std::size_t i = 0; i < attrs.size() && i < kSampleEdgeAttributes; ++i) {
      const std::string& prop = attrs[i].first;
      const std::string value = xml_escape(describe_value_text(*attrs[i].second, truncate));
      if (is_plain_xml_name(prop) && prop != "from" && prop != "to")
        line += fmt::format(" {}=\"{}\"", prop, value);
      else
        children += fmt::format("        <property name=\"{}\" value=\"{}\"/>\n",
                                xml_escape(prop), value);
    }
    // Child elements were collected apart because the start tag must be complete before they can
    // follow; without any, the element closes itself.
    if (children.empty()) out += line + "/>\n";
    else out += line + ">\n" + children + "      </edge>\n";
  }
  out += "    </samples>\n";
  // Uses the element name chosen at the top, so a type whose name is not plain closes as
  // connection.
  out += fmt::format("  </{}>\n", element);
}

}  // namespace

std::optional<std::string> describe_connection_detail(const DirGraph& graph,
                                                      const std::vector<std::string>& names,
                                                      std::uint64_t max_pairs,
                                                      std::optional<std::uint64_t> sample_truncate,
                                                      std::string& out) {
  const std::vector<ConnectionTypeOverview> records = schema_overview_build(graph);
  std::vector<const ConnectionTypeOverview*> chosen;
  // Names are handled in the caller's order. A repeated name is described twice, and an empty list
  // produces an empty connections element.
  for (const std::string& name : names) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const ConnectionTypeOverview& r) { return r.type == name; });
    if (it == records.end()) {
      std::vector<std::string> available;
      for (const ConnectionTypeOverview& r : records) available.push_back(r.type);
      std::sort(available.begin(), available.end());
      return fmt::format("Connection type '{}' not found. Available: {}", name,
                         fmt::join(available, ", "));
    }
    // Points into records, which must stay unchanged until the last describe_one call.
    chosen.push_back(&*it);
  }
  // Fetched once and shared by all chosen types; when absent, each describe_one counts its pairs
  // from the edges.
  const std::optional<std::vector<TypeConnectivity>> cached = cached_type_connectivity(graph);
  out += "<connections>\n";
  for (const ConnectionTypeOverview* record : chosen)
    describe_one(graph, *record, cached, max_pairs, sample_truncate, out);
  out += "</connections>\n";
  return std::nullopt;
}

}  // namespace tovlex::introspection
