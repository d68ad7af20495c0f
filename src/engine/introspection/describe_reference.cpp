// Topic selection of the reference texts and the hints that close the compact forms.
#include "engine/introspection/describe_reference.h"

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/introspection/describe_reference_tables.h"

namespace tovlex::introspection {

namespace {

using reference::ReferenceTopic;

// Selects reference texts by topic name, wraps them in one root element and appends everything to
// the caller's string. An empty topic list goes to the compact overview, whose closing hint
// depends on the surface. Otherwise each name is case-folded, looked up in static tables, and its
// body appended in the caller's order. The returned optional holds an error message, so nullopt
// means success. The name lists here only feed that message and are separate from the tables, so a
// new topic has to be entered in both places.
constexpr std::string_view kCypherTopicList =
    "MATCH, WHERE, FILTER, RETURN, FINISH, WITH, HAVING, ORDER BY, OFFSET, UNWIND, UNION, "
    "CALL_SUBQUERY, CASE, CREATE, INSERT, SET, DELETE, NODETACH DELETE, REMOVE, MERGE, EXPLAIN, "
    "PROFILE, operators, functions, patterns, spatial, temporal, pagerank, betweenness, degree, "
    "closeness, louvain, leiden, label_propagation, connected_components, k_core, "
    "clustering_coefficient, cluster, orphan_node, self_loop, cycle_2step, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, duplicate_id, null_property, inverse_violation, "
    "transitivity_violation, cardinality_violation, type_domain_violation, type_range_violation, "
    "parallel_edges, ontology, node_semantic, relationship_semantic";

// The names agents are pointed at; aliases such as collect still resolve.
constexpr std::string_view kFluentTopicList =
    "select, where, traverse, compare, spatial, temporal, retrieval, statistics, algorithms, "
    "vectors, timeseries, mutation, loading, export, indexes, set_ops, subgraph, schema, "
    "transactions";

// Compares exactly and in table order, so the first entry holding the key wins. The result points
// into the table's own array, which therefore has to outlive the call.
const ReferenceTopic* find_topic(std::span<const ReferenceTopic> table, std::string_view key) {
  for (const ReferenceTopic& topic : table)
    for (std::string_view accepted : topic.keys)
      if (accepted == key) return &topic;
  return nullptr;
}

// Expects an upper-cased key. Clauses are tried before expressions and procedures, so a key
// present in two tables resolves to the earlier one.
const ReferenceTopic* find_cypher_topic(std::string_view key) {
  for (std::span<const ReferenceTopic> table :
       {reference::cypher_clause_topics(), reference::cypher_expression_topics(),
        reference::cypher_procedure_topics()})
    if (const ReferenceTopic* topic = find_topic(table, key)) return topic;
  return nullptr;
}

void append_hint(std::string& out, DescribeSurface surface, std::string_view python_form,
                 std::string_view cli_form) {
  out += "  <hint>Use ";
  switch (surface) {
    case DescribeSurface::Python:
      out += "describe(";
      out += python_form;
      out += ')';
      break;
    case DescribeSurface::Cli:
      out += "tovlex describe GRAPH ";
      out += cli_form;
      break;
    case DescribeSurface::Mcp:
      out += "graph_overview(";
      out += python_form;
      out += ')';
      break;
  }
  out += " for detailed docs with examples.</hint>\n";
}

}  // namespace

void describe_cypher_overview(std::string& out, DescribeSurface surface) {
  const std::string_view body = reference::cypher_overview_body();
  // The 128 spare bytes cover hint and closing tag: the longest form, Cli, takes 112 + 10 = 122.
  out.reserve(out.size() + body.size() + 128);
  out += body;
  append_hint(out, surface, "cypher=['MATCH','cluster','spatial',...]",
              "--cypher-topics MATCH,cluster,spatial");
  // Only the closing tag is added here, so the body has to open the cypher root itself; the fluent
  // overview writes both tags.
  out += "</cypher>\n";
}

std::optional<std::string> describe_reference_cypher(std::string& out,
                                                     std::span<const std::string> topics,
                                                     DescribeSurface surface) {
  if (topics.empty()) {
    describe_cypher_overview(out, surface);
    return std::nullopt;
  }
  out += "<cypher>\n";
  for (const std::string& name : topics) {
    // The folded name is a temporary, but the pointer refers to the table and stays valid after
    // it.
    const ReferenceTopic* topic = find_cypher_topic(to_upper_full(name));
    // For the topics match and foo, out keeps the opening tag and the MATCH block with no closing
    // tag, and the message shows foo as the caller spelled it.
    if (topic == nullptr)
      return fmt::format("Unknown Cypher topic '{}'. Available: {}", name, kCypherTopicList);
    out += topic->body;
  }
  out += "</cypher>\n";
  return std::nullopt;
}

void describe_fluent_overview(std::string& out, DescribeSurface surface) {
  const std::string_view body = reference::fluent_overview_body();
  out.reserve(out.size() + body.size() + 128);
  out += "<fluent_api>\n";
  out += body;
  append_hint(out, surface, "fluent=['traverse','where','spatial',...]",
              "--fluent-topics traverse,where,spatial");
  out += "</fluent_api>\n";
}

std::optional<std::string> describe_reference_fluent(std::string& out,
                                                     std::span<const std::string> topics,
                                                     DescribeSurface surface) {
  if (topics.empty()) {
    describe_fluent_overview(out, surface);
    return std::nullopt;
  }
  out += "<fluent_api>\n";
  for (const std::string& name : topics) {
    // Names are folded down here, not up, so a fluent key has to be stored in lower case to be
    // found.
    const ReferenceTopic* topic = find_topic(reference::fluent_topics(), to_lower_full(name));
    if (topic == nullptr)
      return fmt::format("Unknown fluent API topic '{}'. Available: {}", name, kFluentTopicList);
    out += topic->body;
  }
  out += "</fluent_api>\n";
  return std::nullopt;
}

}  // namespace tovlex::introspection
