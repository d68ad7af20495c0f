/*
 * Answers the schema calls by gathering facts from the graph's metadata, its index and constraint
 * listings and the schema overview, then cutting each candidate row down to the columns the query
 * yields. The dispatcher at the end compares the lower-cased name with its cases and hands over to
 * one row builder. Multi-column builders fill a map from column name to value, which schema_row
 * turns into a result row; plain name listings bind their one value directly. The two property
 * statistics work differently: they walk the nodes of one type and poll the deadline and cancel
 * flag on the way. Nothing is kept between calls.
 */
#include "engine/languages/cypher/executor/procedures/schema_procedures.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/index_listing.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/schema/schema_read.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// One procedure row: its values by column name.
using SchemaColumns = std::map<std::string_view, Value>;

// Walks the yield items, not the columns, so the row binds in the order the query asked for. The
// value is copied out of the map, which lets one column be yielded twice under two aliases.
ResultRow schema_row(const std::vector<YieldItem>& items, SchemaColumns columns) {
  ResultRow row;
  for (const YieldItem& item : items) {
    auto it = columns.find(item.name);
    // A yield item that names no column of this procedure binds nothing and raises no error here.
    if (it == columns.end()) continue;
    row.bind_value(item.alias ? *item.alias : item.name, it->second);
  }
  return row;
}

// A single-column listing: the one value goes under every yield item.
ResultRow single_value_row(const std::vector<YieldItem>& items, const Value& value) {
  ResultRow row;
  for (const YieldItem& item : items) row.bind_value(item.alias ? *item.alias : item.name, value);
  return row;
}

Value schema_string_list(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(Value::string(s));
  return Value::list(std::move(out));
}

// Counts are unsigned in the engine and signed in query values, so a count above the Int64 maximum
// would come out negative.
Value schema_count(std::uint64_t n) { return Value::int64(static_cast<std::int64_t>(n)); }

// Sorting gives db.labels a fixed order and also fixes the node ids of the visualization, which
// are positions in this list.
std::vector<std::string> schema_sorted_labels(const DirGraph& graph) {
  std::vector<std::string> names = node_type_names(graph);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<ResultRow> schema_single_column_rows(const std::vector<YieldItem>& items,
                                          const std::vector<std::string>& names) {
  std::vector<ResultRow> rows;
  rows.reserve(names.size());
  for (const std::string& name : names)
    rows.push_back(single_value_row(items, Value::string(name)));
  return rows;
}

// Reads recorded metadata, not the nodes themselves. The set merges a name used by several types
// into one key and yields the result in sorted order. Either metadata table may be absent, in
// which case it adds nothing.
std::vector<std::string> schema_property_keys(const DirGraph& graph) {
  std::set<std::string> keys;
  if (graph.node_type_metadata) {
    for (const auto& [type, properties] : *graph.node_type_metadata) {
      // What only the graph's own skill and recipe nodes hold is no key of the user's data.
      if (is_internal_node_type(type)) continue;
      for (const auto& [name, kind] : properties) keys.insert(name);
    }
  }
  if (graph.connection_type_metadata) {
    for (const auto& [type, meta] : *graph.connection_type_metadata) {
      for (const auto& [name, kind] : meta.property_types) keys.insert(name);
    }
  }
  return {keys.begin(), keys.end()};
}

// Takes any sequence of name and value pairs; the later of two equal names wins. The map keeps
// views of the names, so these must point at storage that outlives this call, because the pairs
// themselves are gone when it returns.
template <class Pairs>
SchemaColumns schema_as_columns(Pairs pairs) {
  SchemaColumns columns;
  for (auto& [name, value] : pairs) columns.insert_or_assign(name, std::move(value));
  return columns;
}

std::vector<ResultRow> schema_index_rows(const DirGraph& graph,
                                         const std::vector<YieldItem>& items) {
  std::vector<ResultRow> rows;
  for (const IndexListingRow& index : index_listing_rows(graph))
    rows.push_back(schema_row(items, schema_as_columns(schema_ddl::index_row_values(index))));
  return rows;
}

std::vector<ResultRow> schema_constraint_rows(const DirGraph& graph,
                                              const std::vector<YieldItem>& items) {
  std::vector<ResultRow> rows;
  for (const schema_ddl::ConstraintListingRow& c : schema_ddl::constraint_listing_rows(graph))
    rows.push_back(schema_row(items, schema_as_columns(schema_ddl::constraint_row_values(c))));
  return rows;
}

// "Int64" and friends as the typed schema reports them.
std::string reported_type_name(const std::string& recorded) {
  if (recorded == "Int64" || recorded == "Int32" || recorded == "UniqueId") return "Long";
  if (recorded == "Float64" || recorded == "Float32") return "Double";
  return recorded;
}

// One (property, reported type) pair, or none for a row without a property.
using SchemaTypedProperty = std::optional<std::pair<std::string, std::string>>;

// Builds the columns that the node and the relationship schemas share. The observation count of a
// property is the total passed in, not a count of its holders: a property recorded as Int64 on a
// type with 10 nodes gives types ["Long"] and 10 of 10 observations. Without a property the name
// and types are null and the count is 0, while the total still shows. No constraint is consulted
// for the mandatory column.
SchemaColumns schema_typed_columns(const SchemaTypedProperty& property, std::uint64_t total) {
  SchemaColumns columns;
  columns["propertyName"] = property ? Value::string(property->first) : Value::null();
  columns["propertyTypes"] =
      property ? schema_string_list({property->second}) : Value::null();
  columns["mandatory"] = Value::boolean(false);
  columns["propertyObservations"] = schema_count(property ? total : 0);
  columns["totalObservations"] = schema_count(total);
  return columns;
}

// The typed properties sorted by name, or one entry without a property when there are none.
std::vector<SchemaTypedProperty> schema_with_empty_row(
    std::vector<std::pair<std::string, std::string>> typed) {
  std::sort(typed.begin(), typed.end());
  std::vector<SchemaTypedProperty> out;
  if (typed.empty()) {
    // One empty entry keeps a type without properties visible, since the callers emit one row per
    // entry.
    out.emplace_back(std::nullopt);
    return out;
  }
  for (auto& entry : typed) out.emplace_back(std::move(entry));
  return out;
}

std::vector<ResultRow> node_type_property_rows(const SchemaOverview& overview,
                                               const std::vector<YieldItem>& items) {
  std::vector<ResultRow> rows;
  for (const NodeTypeOverview& type : overview.node_types) {
    std::vector<std::pair<std::string, std::string>> typed;
    for (const auto& [name, recorded] : type.properties) {
      // A property recorded as "Null" has no type to report and is left out. If that removes all
      // properties of the type, the type still gets its single row without a property.
      if (recorded == "Null") continue;
      typed.emplace_back(name, reported_type_name(recorded));
    }
    for (const SchemaTypedProperty& property : schema_with_empty_row(std::move(typed))) {
      SchemaColumns columns = schema_typed_columns(property, type.count);
      columns["nodeType"] = Value::string(fmt::format(":`{}`", type.name));
      columns["nodeLabels"] = schema_string_list({type.name});
      rows.push_back(schema_row(items, std::move(columns)));
    }
  }
  return rows;
}

// Emits one row per property of each connection type. With `apoc` set, rows also carry the
// endpoint labels and are repeated for each pair of source and target type. Property names come
// from the overview, their types from the connection metadata.
std::vector<ResultRow> rel_type_property_rows(const DirGraph& graph,
                                              const SchemaOverview& overview,
                                              const std::vector<YieldItem>& items, bool apoc) {
  std::vector<ResultRow> rows;
  for (const ConnectionTypeOverview& record : overview.connection_types) {
    // Borrowed from the graph's metadata and left null when the connection type has no entry
    // there; its properties are then all reported as "Any".
    const TextMap* recorded = nullptr;
    if (graph.connection_type_metadata) {
      auto it = graph.connection_type_metadata->find(record.type);
      if (it != graph.connection_type_metadata->end()) recorded = &it->second.property_types;
    }
    std::vector<std::pair<std::string, std::string>> typed;
    for (const std::string& name : record.properties) {
      std::string type = "Any";
      if (recorded != nullptr) {
        auto it = recorded->find(name);
        if (it != recorded->end()) {
          if (it->second == "Null") continue;
          type = reported_type_name(it->second);
        }
      }
      typed.emplace_back(name, std::move(type));
    }
    // Prepared once and left unchanged, because the lambda below walks the same list again for
    // each endpoint pair.
    const std::vector<SchemaTypedProperty> properties = schema_with_empty_row(std::move(typed));
    const auto emit = [&](const std::optional<std::string>& source,
                          const std::optional<std::string>& target) {
      for (const SchemaTypedProperty& property : properties) {
        SchemaColumns columns = schema_typed_columns(property, record.count);
        columns["relType"] = Value::string(fmt::format(":`{}`", record.type));
        // Only the apoc form has these two columns. An unknown endpoint gives an empty list, not
        // null.
        if (apoc) {
          columns["sourceNodeLabels"] =
              source ? schema_string_list({*source}) : schema_string_list({});
          columns["targetNodeLabels"] =
              target ? schema_string_list({*target}) : schema_string_list({});
        }
        rows.push_back(schema_row(items, std::move(columns)));
      }
    };
    // Without known types on both sides the nested loops below would emit nothing, so the type
    // would vanish from the answer; one pass with no endpoints prevents that.
    if (!apoc || record.source_types.empty() || record.target_types.empty()) {
      emit(std::nullopt, std::nullopt);
      continue;
    }
    // Every source is combined with every target, and nothing here checks that an edge joins a
    // given pair. Two sources, three targets and two properties give 2 * 3 * 2 = 12 rows.
    for (const std::string& source : record.source_types) {
      for (const std::string& target : record.target_types) emit(source, target);
    }
  }
  return rows;
}

// Builds a small graph of the schema: one node per label and one relationship per connection type
// and endpoint pair. The answer is a single row holding both lists, and an empty graph still gets
// that row, with empty lists.
std::vector<ResultRow> schema_visualization_rows(const DirGraph& graph,
                                                 const std::vector<YieldItem>& items) {
  const std::vector<std::string> labels = schema_sorted_labels(graph);
  const std::vector<IndexListingRow> indexes = index_listing_rows(graph);
  const std::vector<schema_ddl::ConstraintListingRow> constraints =
      schema_ddl::constraint_listing_rows(graph);
  std::map<std::string, std::uint32_t> ids;
  std::vector<Value> nodes;
  for (const std::string& label : labels) {
    // Taken before the push, so the id equals the node's position in `nodes`. The relationships
    // below refer to their ends by these ids.
    const auto id = static_cast<std::uint32_t>(nodes.size());
    ids.emplace(label, id);
    std::vector<std::string> index_names;
    for (const IndexListingRow& index : indexes) {
      // An index can belong to several labels or types, so its owners are searched; a constraint
      // is compared with its one label.
      const auto& owners = index.labels_or_types;
      if (std::find(owners.begin(), owners.end(), label) != owners.end())
        index_names.push_back(index.name);
    }
    std::vector<std::string> constraint_names;
    for (const schema_ddl::ConstraintListingRow& c : constraints) {
      if (c.label == label) constraint_names.push_back(c.name);
    }
    Arc<PropMap> properties = PropMap::from_entries(
        {{"name", Value::string(label)},
         {"indexes", schema_string_list(index_names)},
         {"constraints", schema_string_list(constraint_names)}});
    NodeValue node(id, {label}, std::move(properties));
    // The id is a position in this answer and not that of a stored node, so the value is flagged
    // as virtual.
    node.virtual_node = true;
    nodes.push_back(Value::node(std::move(node)));
  }
  std::vector<Value> relationships;
  for (const ConnectionTypeOverview& record : schema_overview_build(graph)) {
    for (const std::string& source : record.source_types) {
      for (const std::string& target : record.target_types) {
        auto from = ids.find(source);
        auto to = ids.find(target);
        // An endpoint type that is not among the labels has no node to attach to. Skipping comes
        // before the id is taken, so relationship ids stay gapless.
        if (from == ids.end() || to == ids.end()) continue;
        const auto id = static_cast<std::uint32_t>(relationships.size());
        relationships.push_back(Value::relationship(
            RelValue(id, from->second, to->second, record.type, PropMap::empty_shared())));
      }
    }
  }
  std::vector<ResultRow> rows;
  rows.push_back(schema_row(items, {{"nodes", Value::list(std::move(nodes))},
                                    {"relationships", Value::list(std::move(relationships))}}));
  return rows;
}

// A missing parameter and one of another type get the same error. The procedure comes before the
// parameter name here, the reverse of the helper with the same name in rule_support.h; both are
// string views, so swapped arguments still compile.
std::string required_string_param(const ProcedureParams& params, std::string_view procedure,
                                   std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end() || !it->second.is_string())
    throw EngineError::cypher_execution(
        fmt::format("{}() requires a `{}` string param", procedure, name));
  return std::string(it->second.as_str());
}

// Nodes where the property is missing or null count as nulls, the others as values, so the two add
// up to the nodes visited. The distinct count never exceeds the values.
struct SchemaPropertyCounts {
  std::uint64_t values = 0;
  std::uint64_t nulls = 0;
  std::uint64_t distinct = 0;
};

// Both parameters are checked before the type is looked up, so a bad call fails even for an
// unknown type. The distinct values are held in memory until the scan ends, so memory grows with
// their number.
SchemaPropertyCounts count_property_values(const CypherExecutor& exec, std::string_view procedure,
                                     const ProcedureParams& params) {
  const std::string type = required_string_param(params, procedure, "node_type");
  const std::string property = required_string_param(params, procedure, "property");
  const DirGraph& graph = exec.graph();
  SchemaPropertyCounts counts;
  std::optional<NodeList> nodes = graph.nodes_of_type(type);
  // An unknown type is no error: all three counts stay 0.
  if (!nodes) return counts;
  // Values of different variants never compare equal here (1, 1.0 and '1' are three values);
  // every NaN counts as one.
  absl::flat_hash_set<Value, ValueHashFx> distinct;
  const InternedKey key = InternedKey::from_name(property);
  PinGuard pin = graph.backend.pin_reads();
  std::uint64_t visited = 0;
  nodes->for_each([&](std::uint32_t node) {
    // The counter is tested before it is raised, so the first check comes before the first read. A
    // list of 10000 nodes is checked at 0, 4096 and 8192.
    if (visited % 4096 == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ++visited;
    std::optional<Value> value;
    // Id and title are read through their own accessors, so these two names must be caught before
    // the general property lookup.
    if (property == "id") {
      value = graph.backend.node_id(node);
    } else if (property == "title") {
      value = graph.backend.node_title(node);
    } else {
      value = graph.backend.node_property(node, key);
    }
    if (!value || value->is_null()) {
      ++counts.nulls;
      return;
    }
    ++counts.values;
    distinct.insert(std::move(*value));
  });
  counts.distinct = distinct.size();
  return counts;
}

}  // namespace

// Compares exactly, so the name must already be in lower case. A new procedure needs its case here
// as well as its routing, or it ends in the throw at the bottom.
std::vector<ResultRow> execute_schema_procedure(CypherExecutor& exec, std::string_view lowered,
                                                const std::vector<YieldItem>& items,
                                                const ProcedureParams& params) {
  const DirGraph& graph = exec.graph();
  if (lowered == "db.labels") return schema_single_column_rows(items, schema_sorted_labels(graph));
  if (lowered == "db.relationshiptypes")
    return schema_single_column_rows(items, relationship_type_names(graph));
  if (lowered == "db.propertykeys")
    return schema_single_column_rows(items, schema_property_keys(graph));
  if (lowered == "db.indexes") return schema_index_rows(graph, items);
  if (lowered == "db.constraints") return schema_constraint_rows(graph, items);
  if (lowered == "db.schema") {
    std::vector<ResultRow> rows;
    // Lists all recorded property names in overview order, including those recorded as "Null" that
    // the typed schemas leave out. A type without properties gets an empty list.
    for (const NodeTypeOverview& type : schema_overview(graph).node_types) {
      std::vector<std::string> names;
      for (const auto& [name, recorded] : type.properties) names.push_back(name);
      rows.push_back(schema_row(items, {{"nodeType", Value::string(type.name)},
                                        {"properties", schema_string_list(names)}}));
    }
    return rows;
  }
  if (lowered == "db.schema.visualization") return schema_visualization_rows(graph, items);
  if (lowered == "db.schema.nodetypeproperties" || lowered == "apoc.meta.nodetypeproperties")
    return node_type_property_rows(schema_overview(graph), items);
  if (lowered == "db.schema.reltypeproperties" || lowered == "apoc.meta.reltypeproperties") {
    return rel_type_property_rows(graph, schema_overview(graph), items,
                                  lowered == "apoc.meta.reltypeproperties");
  }
  if (lowered == "db.graph_stats") {
    std::vector<ResultRow> rows;
    rows.push_back(schema_row(
        items, {{"node_count", schema_count(graph.node_total())},
                {"edge_count", schema_count(live_edge_count(graph))},
                {"label_count", schema_count(node_type_names(graph).size())},
                {"relationship_type_count", schema_count(relationship_type_names(graph).size())}}));
    return rows;
  }
  if (lowered == "db.property_stats" || lowered == "db.property_uniqueness") {
    // The lowered name is passed on so that a parameter error names the procedure that was called.
    const SchemaPropertyCounts counts = count_property_values(exec, lowered, params);
    std::vector<ResultRow> rows;
    if (lowered == "db.property_stats") {
      rows.push_back(schema_row(items, {{"value_count", schema_count(counts.values)},
                                        {"null_count", schema_count(counts.nulls)},
                                        {"distinct_count", schema_count(counts.distinct)}}));
    } else {
      // With no values at all the property is not reported as unique, although it has no
      // violations. Violations count the repeats beyond the first: a, a, a, b has 4 values and 2
      // distinct, so 2 violations.
      const bool unique = counts.values > 0 && counts.values == counts.distinct;
      rows.push_back(schema_row(
          items, {{"is_unique", Value::boolean(unique)},
                  {"violation_count", schema_count(counts.values - counts.distinct)},
                  {"distinct_count", schema_count(counts.distinct)}}));
    }
    return rows;
  }
  throw InternalError("schema_procedures", fmt::format(
      "internal error: entered unreachable code: non-schema procedure routed to schema "
      "dispatcher: {}",
      lowered));
}

}  // namespace tovlex::cypher
