/*
 * Writes the full XML description of one node type: its properties with statistics, an example
 * query, connections, configured features, supporting types and a few sample nodes.
 * describe_node_type_detail drives the work and appends each section to one output string in a
 * fixed order, with the helpers adding nothing when they have nothing to show. The node count
 * decides how much is measured, since property statistics are the part that is scaled back for
 * large types. Graph text is escaped before it enters an attribute, while query literals are first
 * escaped for Cypher and then, as part of the whole query, for XML.
 */
#include "engine/introspection/describe_type_detail.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/graph/schema/cached_connectivity.h"
#include "engine/graph/schema/declared_lookups.h"
#include "engine/graph/schema/property_shape_text.h"
#include "engine/graph/schema/property_stats.h"
#include "engine/graph/storage/disk/disk_property_registry.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/introspection/describe_options.h"
#include "engine/util/error.h"

namespace tovlex::introspection {

namespace {

// Types above this many nodes get only their property names; above kSampledStatsNodes the
// statistics are measured on kStatsSample nodes.
constexpr std::uint64_t kNameOnlyNodes = 1'000'000;
constexpr std::uint64_t kSampledStatsNodes = 200'000;
constexpr std::uint64_t kStatsSample = 200;
constexpr std::uint64_t kListedValues = 15;
constexpr std::size_t kNameOnlyHintNames = 30;
// Applies to each direction on its own, so a type can have 20 outgoing and 20 incoming lines.
constexpr std::size_t kConnectionLines = 20;
constexpr std::size_t kSampleNodes = 2;
constexpr std::size_t kSampleNodeAttributes = 4;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_boolean_type(std::string_view t) { return one_of(t, {"Boolean", "boolean", "bool"}); }
bool is_string_type(std::string_view t) { return one_of(t, {"String", "string", "str"}); }

// Decides which rows stay out of the properties element. It filters display only: the example
// query still searches all rows, so a hidden id row can supply its key.
bool hidden_row(const PropertyStat& row) {
  // The node type's own row says nothing the type's name does not; a stored `type` is shown.
  if (row.node_type_row) return true;
  if (one_of(row.name, {"id", "title", "git_sha", "updated_at", "modified_by"})) return true;
  if (row.non_null == 0) return true;
  // A flag that is false wherever it is set says nothing about the type.
  if (is_boolean_type(row.type) && row.unique == 1 && row.values) {
    // Starting from non-empty keeps an empty value list from counting as all false. A flag whose
    // only value is false is hidden; one whose only value is true, or whose values are not listed,
    // stays.
    bool all_false = !row.values->empty();
    for (const Value& v : *row.values) all_false &= v.is_boolean() && !v.as_bool();
    if (all_false) return true;
  }
  return false;
}

// The prefix form is claimed only for a string property with a typed index on a disk backend; any
// other indexed property is announced for equality alone. The result starts with a space because
// it is pasted straight into an open tag.
std::string indexed_attr(const DirGraph& graph, std::string_view type, const PropertyStat& row) {
  if (!graph.has_property_index(type, row.name)) return {};
  if (is_string_type(row.type))
    if (const DiskGraph* disk = graph.backend.as_disk();
        disk != nullptr && DiskPropertyIndexes::has_typed(*disk, type, row.name))
      return " indexed=\"eq,prefix\"";
  return " indexed=\"eq\"";
}

void append_prop_line(std::string& out, const DirGraph& graph, std::string_view type,
                      std::string_view indent, const PropertyStat& row, std::uint64_t count,
                      std::string_view id_alias, std::optional<std::uint64_t> truncate) {
  std::string line = fmt::format("{}    <prop name=\"{}\" type=\"{}\" unique=\"{}{}\"", indent,
                                 xml_escape(row.name), xml_escape(row.type), row.unique,
                                 row.approx ? "+" : "");
  if (row.approx) line += " approx=\"true\"";
  // The branch needs non_null below count, so count is at least 1 and the division is defined. The
  // percentage rounds down: 999 of 1000 prints 99%, and 5 of 1000 comes to 0 and prints as below
  // 1%, so a property that is present is not reported as 0%.
  if (row.non_null < count) {
    const std::uint64_t pct = row.non_null * 100 / count;
    line += pct == 0 ? std::string(" coverage=\"&lt;1%\"") : fmt::format(" coverage=\"{}%\"", pct);
  }
  line += indexed_attr(graph, type, row);
  // Uniqueness is looked up for this property alone, as a list of one name. When the property is
  // also required, the two facts fold into node_key rather than being written as two attributes.
  const bool unique = find_unique_constraint(graph, type, {row.name}).has_value();
  const std::vector<std::string> required = declared_constraints_of_type(graph, type);
  const bool not_null = std::find(required.begin(), required.end(), row.name) != required.end();
  if (unique && not_null) line += " constraint=\"node_key\"";
  else if (unique) line += " constraint=\"unique\"";
  else if (not_null) line += " constraint=\"not_null\"";
  if (std::optional<PropertyType> t = cypher::declared_property_type(
          graph.constraint_stores().ddl_property_type_constraints, type, row.name))
    line += fmt::format(" declared_type=\"{}\"", cypher::property_type_display(*t));
  // A shape from the lookup table wins. Without one, the shape is read off a single list or map
  // value, which says nothing about the other nodes, hence the shape_inferred mark.
  if (std::optional<PropertyShape> shape = lookup_table_property_shape(graph, type, row.name)) {
    line += " shape=\"" + xml_escape(property_shape_text(*shape)) + "\"";
  } else {
    const Value* first = row.sample ? &*row.sample
                         : (row.values && !row.values->empty()) ? &row.values->front()
                                                                 : nullptr;
    if (first != nullptr && (first->is_list() || first->is_map()))
      line += " shape=\"" + xml_escape(infer_value_shape(*first)) + "\" shape_inferred=\"true\"";
  }
  // The identity values are shown whole: a cut id cannot be looked up.
  const std::optional<std::uint64_t> cut =
      !id_alias.empty() && row.name == id_alias ? std::nullopt : truncate;
  // A missing value list and an empty one differ. Listed values are joined with a bar, a missing
  // list falls back to the sample, and a list that is present but empty writes neither attribute.
  if (row.values && !row.values->empty()) {
    std::string joined;
    for (const std::string& text : distinct_value_texts(*row.values, cut)) {
      if (!joined.empty()) joined += '|';
      joined += text;
    }
    line += " vals=\"" + xml_escape(joined) + "\"";
  } else if (!row.values && row.sample) {
    line += " sample=\"" + xml_escape(describe_value_text(*row.sample, cut)) + "\"";
  }
  line += "/>\n";
  out += line;
}

// Writes a single-quoted Cypher string. With double_backslash set, C:\it's becomes 'C:\\it\'s';
// without it, backslashes pass through unchanged and only quotes are escaped.
void append_escaped_query_string(std::string& out, std::string_view s, bool double_backslash) {
  out += '\'';
  for (char c : s) {
    if (c == '\\' && double_backslash) out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += '\'';
}

// Both lists are expected in the order they should be shown, since the cut keeps the front of
// each: callers pass them largest first if the biggest connections are to survive.
void append_connections(std::string& out, std::string_view indent,
                        const std::vector<ConnectionCount>& outgoing,
                        const std::vector<ConnectionCount>& incoming) {
  if (outgoing.empty() && incoming.empty()) return;
  out += fmt::format("{}  <connections>\n", indent);
  for (std::size_t i = 0; i < outgoing.size() && i < kConnectionLines; ++i)
    out += fmt::format("{}    <out type=\"{}\" target=\"{}\" count=\"{}\"/>\n", indent,
                       xml_escape(outgoing[i].connection_type), xml_escape(outgoing[i].other_type),
                       outgoing[i].count);
  for (std::size_t i = 0; i < incoming.size() && i < kConnectionLines; ++i)
    out += fmt::format("{}    <in type=\"{}\" source=\"{}\" count=\"{}\"/>\n", indent,
                       xml_escape(incoming[i].connection_type), xml_escape(incoming[i].other_type),
                       incoming[i].count);
  // The counts are unsigned, so each subtraction is guarded to keep a short list from wrapping
  // around. With 25 outgoing and 3 incoming connections the line says out 5 and in 0.
  if (outgoing.size() > kConnectionLines || incoming.size() > kConnectionLines)
    out += fmt::format("{}    <more out=\"{}\" in=\"{}\"/>\n", indent,
                       outgoing.size() > kConnectionLines ? outgoing.size() - kConnectionLines : 0,
                       incoming.size() > kConnectionLines ? incoming.size() - kConnectionLines : 0);
  out += fmt::format("{}  </connections>\n", indent);
}

// The type's connection lists from the validated connectivity cache, else counted.
std::optional<std::pair<std::vector<ConnectionCount>, std::vector<ConnectionCount>>>
own_connection_lists(const DirGraph& graph, std::string_view type) {
  if (std::optional<std::vector<TypeConnectivity>> rows = cached_type_connectivity(graph)) {
    std::vector<ConnectionCount> outgoing, incoming;
    // The two tests are independent on purpose: a connection from a type to itself belongs in both
    // lists.
    for (const TypeConnectivity& row : *rows) {
      if (row.source_type == type)
        outgoing.push_back({row.connection_type, row.target_type, row.count});
      if (row.target_type == type)
        incoming.push_back({row.connection_type, row.source_type, row.count});
    }
    auto by_count = [](const ConnectionCount& a, const ConnectionCount& b) {
      return a.count > b.count;
    };
    // The stable sort leaves connections with equal counts in the order the cache held them.
    std::stable_sort(outgoing.begin(), outgoing.end(), by_count);
    std::stable_sort(incoming.begin(), incoming.end(), by_count);
    return std::make_pair(std::move(outgoing), std::move(incoming));
  }
  // An engine error while counting only costs the connections section: the caller gets no lists
  // and carries on with the rest of the type.
  try {
    ConnectionStats stats = connection_stats(graph, type);
    return std::make_pair(std::move(stats.outgoing), std::move(stats.incoming));
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// Lists the types whose declared parent is this one, found by scanning the whole child-to-parent
// map. Capabilities are gathered after the empty check, so a type without children does not pay
// for them.
void append_supporting(std::string& out, const DirGraph& graph, std::string_view type,
                       std::string_view indent) {
  std::vector<std::string> children;
  for (const auto& [child, parent] : *graph.parent_types)
    if (parent == type) children.push_back(child);
  if (children.empty()) return;
  const CapabilityMap caps = type_capabilities_all(graph);
  std::vector<std::pair<std::uint64_t, std::string>> tokens;
  for (const std::string& child : children) {
    const std::uint64_t count = graph.type_node_count(child);
    std::uint64_t props = 0;
    if (auto it = graph.node_type_metadata->find(child); it != graph.node_type_metadata->end())
      props = it->second.size();
    auto c = caps.find(child);
    tokens.emplace_back(count, type_inventory_token(child, count, props,
                                                    c == caps.end() ? TypeCapabilities{} : c->second));
  }
  // Larger types come first and equal counts are ordered by token text, so the output does not
  // depend on the order of the parent map.
  std::sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  out += fmt::format("{}  <supporting>", indent);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ", ";
    out += tokens[i].second;
  }
  out += "</supporting>\n";
}

// Null, false and NaN tell a reader little, so they are passed over without using up one of a
// sample node's four property places.
bool shown_sample_value(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean() && !v.as_bool()) return false;
  if (v.is_float64() && std::isnan(v.as_float64())) return false;
  return true;
}

void append_samples(std::string& out, const DirGraph& graph, std::string_view type,
                    std::string_view indent, std::optional<std::uint64_t> truncate) {
  std::optional<NodeList> nodes = graph.nodes_of_type(type);
  if (!nodes) return;
  std::vector<std::uint32_t> first;
  // The callback returns true after the first node and false after the second, so the visit asks
  // for no more nodes than are shown.
  visit_nodes_until(*nodes, [&](std::uint32_t n) {
    first.push_back(n);
    return first.size() < kSampleNodes;
  });
  // Taken before the first node view and held until the function returns, so that every view in
  // the loop is read under the same pin.
  PinGuard pin = graph.backend.pin_reads();
  std::vector<std::string> lines;
  for (std::uint32_t n : first) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    // A node without a view is skipped and not replaced, so fewer than two samples may appear;
    // with none left the whole element is omitted.
    if (!view) continue;
    std::string line = fmt::format("{}    <node id=\"{}\" title=\"{}\"", indent,
                                   xml_escape(describe_value_text(view->id(), std::nullopt)),
                                   xml_escape(describe_value_text(view->title(), truncate)));
    std::vector<NamedValue> props = view->named_properties(graph.interner);
    // Sorting by name makes the choice of the four properties independent of storage order.
    std::sort(props.begin(), props.end(),
              [](const NamedValue& a, const NamedValue& b) { return a.name < b.name; });
    std::size_t shown = 0;
    // A property whose name cannot be an attribute name is a child element naming it.
    std::string children;
    for (const NamedValue& p : props) {
      // The limit counts properties actually written, as attributes and child elements together;
      // names and values skipped below do not count.
      if (shown == kSampleNodeAttributes) break;
      if (one_of(p.name, {"id", "title", "git_sha", "updated_at", "modified_by"})) continue;
      if (!shown_sample_value(p.value)) continue;
      const std::string value = xml_escape(describe_value_text(p.value, truncate));
      if (is_plain_xml_name(p.name))
        line += fmt::format(" {}=\"{}\"", p.name, value);
      else
        children += fmt::format("{}      <property name=\"{}\" value=\"{}\"/>\n", indent,
                                xml_escape(p.name), value);
      ++shown;
    }
    // The start tag is left open until all chosen properties are seen, because attributes must
    // precede child elements. Children are therefore collected apart and placed after the closing
    // bracket.
    if (children.empty()) line += "/>\n";
    else line += fmt::format(">\n{}{}    </node>\n", children, indent);
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return;
  out += fmt::format("{}  <samples>\n", indent);
  for (const std::string& line : lines) out += line;
  out += fmt::format("{}  </samples>\n", indent);
}

}  // namespace

// Writes a value as it would stand in a query: the integer 42 stays bare, while O'Hara becomes
// 'O\'Hara'. Kinds without a case of their own become quoted display text, shortened with a limit
// of 40.
std::string example_query_literal(const Value& v) {
  std::string out;
  switch (v.tag()) {
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); break;
    case ValueTag::Int64: append_int(out, v.as_int64()); break;
    case ValueTag::Float64: append_float_shortest(out, v.as_float64()); break;
    case ValueTag::String: append_escaped_query_string(out, v.as_str(), true); break;
    case ValueTag::Boolean: out += v.as_bool() ? "true" : "false"; break;
    default: append_escaped_query_string(out, describe_value_text(v, 40), false); break;
  }
  return out;
}

// The map is keyed by type and column, so the matching columns are picked out and sorted to give
// the same order on each run. The indent is used as given; the caller adds the nesting.
void describe_text_indexes_xml(std::string& out, std::string_view indent,
                               const TextIndexMap& text_indexes, std::string_view type_name) {
  std::vector<std::string> props;
  for (const auto& [key, index] : text_indexes)
    if (key.first == type_name) props.push_back(key.second);
  std::sort(props.begin(), props.end());
  for (const std::string& p : props)
    out += fmt::format("{}<text_index text_col=\"{}\"/>\n", indent, xml_escape(p));
}

// Appends straight to the output, so the start tag must be complete before any section is written.
// A failure in the statistics is absorbed here and leaves the remaining sections in place. The
// sample_truncate limit covers property values and sample nodes, but not identity values.
void describe_node_type_detail(std::string& out, const DirGraph& graph, std::string_view type_name,
                               const TypeCapabilities& caps, std::string_view indent,
                               const ConnectionLists* connection_lists,
                               std::optional<std::uint64_t> sample_truncate) {
  const std::string type(type_name);
  const std::uint64_t count = graph.type_node_count(type);
  std::string attrs;
  std::string id_alias;
  if (auto it = graph.id_field_aliases->find(type); it != graph.id_field_aliases->end()) {
    id_alias = it->second;
    attrs += " id_alias=\"" + xml_escape(it->second) + "\"";
  }
  if (auto it = graph.title_field_aliases->find(type); it != graph.title_field_aliases->end())
    attrs += " title_alias=\"" + xml_escape(it->second) + "\"";
  if (auto it = graph.temporal_configs.find(type); it != graph.temporal_configs.end())
    attrs += " temporal_from=\"" + xml_escape(it->second.valid_from) + "\" temporal_to=\"" +
             xml_escape(it->second.valid_to) + "\"";
  out += fmt::format("{}<type name=\"{}\" count=\"{}\"{}>\n", indent, xml_escape(type), count,
                     attrs);
  // The example query must name the property users know the identity by, so an alias replaces the
  // plain id.
  const std::string id_field = id_alias.empty() ? std::string("id") : id_alias;

  // Cost falls in steps: 150,000 nodes are measured in full, 500,000 through a sample of 200, and
  // 1,500,000 get names from the metadata with no statistics and no example query.
  if (count <= kNameOnlyNodes) {
    std::optional<std::vector<PropertyStat>> rows;
    try {
      rows = property_stats(graph, type, kListedValues, count > kSampledStatsNodes, kStatsSample);
    } catch (const EngineError&) {
      // With no rows, both the properties element and the example query are left out.
      rows.reset();
    }
    if (rows) {
      // Holds pointers into the statistics rows, so those must stay unchanged until the lines are
      // written.
      std::vector<const PropertyStat*> shown;
      for (const PropertyStat& row : *rows)
        if (!hidden_row(row)) shown.push_back(&row);
      if (!shown.empty()) {
        out += fmt::format("{}  <properties>\n", indent);
        for (const PropertyStat* row : shown)
          append_prop_line(out, graph, type, indent, *row, count, id_alias, sample_truncate);
        out += fmt::format("{}  </properties>\n", indent);
      }
      // Looks for a real key value to put in the example. A row called id is preferred and the
      // alias row is the second choice; the listed values are tried before the sample. Without a
      // key the query falls back to a plain match with a limit.
      const PropertyStat* id_row = nullptr;
      for (const PropertyStat& row : *rows)
        if (row.name == "id") {
          id_row = &row;
          break;
        }
      if (id_row == nullptr)
        for (const PropertyStat& row : *rows)
          if (row.name == id_field) {
            id_row = &row;
            break;
          }
      const Value* key = nullptr;
      if (id_row != nullptr) {
        if (id_row->values && !id_row->values->empty()) key = &id_row->values->front();
        else if (id_row->sample) key = &*id_row->sample;
      }
      // Names stand as a query writes them: between backticks unless a bare word reads back.
      const std::string label = cypher::quote_identifier_for_pattern(type);
      // Doubled braces print as single ones, so a type Person with key 42 gives MATCH (n:Person
      // {id: 42}) RETURN n. The finished query is escaped for XML as a whole, after the literal
      // has been escaped for Cypher.
      const std::string query =
          key != nullptr
              ? fmt::format("MATCH (n:{} {{{}: {}}}) RETURN n", label,
                            cypher::quote_identifier_for_pattern(id_field),
                            example_query_literal(*key))
              : fmt::format("MATCH (n:{}) RETURN n LIMIT 25", label);
      out += fmt::format("{}  <example query=\"{}\"/>\n", indent, xml_escape(query));
    }
  } else if (auto it = graph.node_type_metadata->find(type); it != graph.node_type_metadata->end()) {
    std::vector<std::string> names;
    for (const auto& [name, t] : it->second)
      if (!one_of(name, {"id", "nid", "type", "title", "label", "git_sha", "updated_at",
                         "description", "modified_by"}))
        names.push_back(name);
    std::sort(names.begin(), names.end());
    if (!names.empty()) {
      std::string hint;
      // The count attribute covers all names left after filtering, not just those listed: 35 names
      // give a count of 35, the first 30 in sorted order and a trailing ellipsis.
      for (std::size_t i = 0; i < names.size() && i < kNameOnlyHintNames; ++i) {
        if (i > 0) hint += ", ";
        hint += names[i];
      }
      if (names.size() > kNameOnlyHintNames) hint += ", ...";
      // Property names are graph text like any other: escaped, so a name cannot break the
      // attribute.
      out += fmt::format("{}  <properties count=\"{}\" hint=\"{}\"/>\n", indent, names.size(),
                         xml_escape(hint));
    }
  }

  // Lists handed in by the caller are taken as complete: a type absent from them gets no
  // connections section and is not counted again. Only a null pointer makes the function gather
  // the lists itself.
  if (connection_lists != nullptr) {
    if (auto it = connection_lists->find(type); it != connection_lists->end())
      append_connections(out, indent, it->second.first, it->second.second);
  } else if (auto lists = own_connection_lists(graph, type)) {
    append_connections(out, indent, lists->first, lists->second);
  }

  // Both the capability and a stored configuration are needed; either one alone writes nothing.
  if (caps.timeseries)
    if (auto it = graph.timeseries_configs.find(type); it != graph.timeseries_configs.end()) {
      const TimeseriesConfig& c = it->second;
      std::string line = "resolution=\"" + xml_escape(c.resolution) + "\"";
      if (!c.channels.empty()) {
        std::string joined;
        for (const std::string& ch : c.channels) {
          if (!joined.empty()) joined += ',';
          // Each name is escaped before joining, so the joined text goes into the attribute
          // without a second escape, which would turn an ampersand entity into visible text.
          joined += xml_escape(ch);
        }
        line += " channels=\"" + joined + "\"";
      }
      if (!c.units.empty()) {
        std::string joined;
        for (const auto& [ch, unit] : c.units) {
          if (!joined.empty()) joined += ',';
          joined += xml_escape(ch) + "=" + xml_escape(unit);
        }
        line += " units=\"" + joined + "\"";
      }
      out += fmt::format("{}  <timeseries {}/>\n", indent, line);
    }

  if (caps.location || caps.geometry)
    if (auto it = graph.spatial_configs.find(type); it != graph.spatial_configs.end()) {
      std::string line;
      if (it->second.location)
        line += "location=\"" + xml_escape(it->second.location->first) + "," +
                xml_escape(it->second.location->second) + "\"";
      // Location and geometry share one element, with a space between them only when both exist. A
      // configuration holding neither leaves the line empty and no element is written.
      if (it->second.geometry) {
        if (!line.empty()) line += ' ';
        line += "geometry=\"" + xml_escape(*it->second.geometry) + "\"";
      }
      if (!line.empty()) out += fmt::format("{}  <spatial {}/>\n", indent, line);
    }

  for (const EmbeddingSummary& s : embedding_summaries(graph, type, false))
    out += fmt::format("{}  <embeddings text_col=\"{}\" dim=\"{}\" count=\"{}\"{}/>\n", indent,
                       xml_escape(s.name), s.dim, s.count, s.hnsw ? " index=\"hnsw\"" : "");

  // The deeper indent is a temporary string that lives until the call returns, which is long
  // enough for the view parameter.
  describe_text_indexes_xml(out, std::string(indent) + "  ", graph.node_text_indexes, type);
  append_supporting(out, graph, type, indent);
  append_samples(out, graph, type, indent, sample_truncate);
  out += fmt::format("{}</type>\n", indent);
}

}  // namespace tovlex::introspection
