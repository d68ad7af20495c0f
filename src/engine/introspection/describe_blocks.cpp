/*
 * Writes the XML blocks from which introspection documents are put together, covering
 * instructions, schema version, ontology, conventions and query hints. Each block function appends
 * to the caller's string with an indent of two spaces, so the caller supplies the enclosing
 * element and decides the order. Blocks that depend on stored declarations append nothing when
 * there are none, whereas the conventions and extensions blocks write their element on each call.
 * The extensions block looks at what the graph holds to select among the fixed hint texts, which
 * reach the output unescaped. No state is kept between calls.
 */
#include "engine/introspection/describe_blocks.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/format.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/utf8.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/languages/cypher/executor/csv_output.h"

namespace tovlex::introspection {

namespace {

// The hint texts are written as they stand: the indexing text carries its own entities, and the
// bare ">" of the relationship semantic text is allowed in an attribute.
constexpr std::string_view kTimeseriesHint =
    R"TXT(ts_avg(n.ch, start?, end?), ts_sum, ts_min, ts_max, ts_count, ts_first, ts_last, ts_delta, ts_at, ts_series — date args: 'YYYY', 'YYYY-M', 'YYYY-M-D' or DateTime properties. NaN skipped.)TXT";
constexpr std::string_view kSpatialHint =
    R"TXT(distance(a,b)→m, contains(a,b), intersects(a,b), centroid(n), area(n)→m², perimeter(n)→m)TXT";
// The lexical, hybrid and semantic hints come in pairs, one text for nodes and one for
// relationships, because a graph can have the index or the vectors on one side only.
constexpr std::string_view kLexicalNodeHint =
    R"TXT(text_bm25(n, 'prop', 'query text') — BM25 relevance of the node's indexed text; 0.0 = indexed but shares no word with the query, null = no document for that row. Build with build_text_index(node_type, property).)TXT";
constexpr std::string_view kLexicalRelHint =
    R"TXT(relationships: text_bm25(r, 'prop', 'query text') over an index built with CALL db.relationship_text_index.build({type:'T', text_column:'prop'}))TXT";
constexpr std::string_view kHybridNodeHint =
    R"TXT(score_fuse(text_bm25(n, 'prop', $q), vector_score(n, 'col_emb', $qv)) — one score from both lanes (weights: a trailing list, e.g. [0.7, 0.3]). A lane that cannot see a row scores null and drops out of the average rather than zeroing it; all lanes absent = null. Rank with ORDER BY … DESC LIMIT k.)TXT";
constexpr std::string_view kHybridRelHint =
    R"TXT(relationships: score_fuse(text_bm25(r, 'prop', $q), vector_score(r, 'prop_emb', $qv)))TXT";
constexpr std::string_view kSemanticNodeHint =
    R"TXT(text_score(n, 'col', 'query'|[0.1,0.2,...], metric) — similarity; a list query is scored as your query vector, a string query is embedded via set_embedder() (metric: 'cosine'|'poincare'|'dot_product'|'euclidean'); vector_score(n, 'col_emb', $v) scores against a vector (ORDER BY … DESC LIMIT k is served from the store, through HNSW once indexed); embedding_norm(n, 'col_emb') — L2 norm (hierarchy depth in Poincaré space); CALL db.node_embeddings.query({type:'T' | types:['A','B'], text_column:'col', vector:$v | text:'query', top_k:10}) YIELD node, score, search_method, type ranks whole stores, and db.node_embeddings.set / .embed / .build_index / .list manage them in a query (db.embeddings.* routes by entity); describe(cypher=['node_semantic']) has the details)TXT";
constexpr std::string_view kSemanticRelHint =
    R"TXT(relationships: vector_score(r, 'col_emb', $v) / text_score(r, 'col', 'query'|[...]) score a matched relationship, and embedding(r, 'col_emb') returns its stored vector (vector_score(r2, 'col_emb', embedding(r1, 'col_emb')) is relationship-to-relationship similarity) (ORDER BY … DESC LIMIT k is served from the store, through HNSW once indexed; {exact:true} forces exact); CALL db.relationship_embeddings.query({type:'T' | types:['A','B'], text_column:'col', vector:$v | text:'query', top_k:10}) YIELD relationship, score, search_method, type ranks a whole store (HNSW once db.relationship_embeddings.build_index has run; stores are per relationship type and text column — types:['A','B'], or neither type nor types, ranks several merged into one top-k, and MATCH ()-[r:A|B]->() … ORDER BY vector_score(r, …) DESC LIMIT k merges when every type carries the store; describe(cypher=['relationship_semantic']) has the details; deleting an embedded relationship or an endpoint drops that index to none until build_index runs again, and refresh_index refuses while there is none))TXT";
// This text, the rules text and the indexing text are also handed out by the accessors further
// down, so an edit here changes more than the extensions block.
constexpr std::string_view kAlgorithmsHint =
    R"TXT(CALL proc() YIELD node, col — score (pagerank/betweenness/degree/closeness), community (louvain/leiden/label_propagation), component (connected_components), coreness (k_core), coefficient (clustering_coefficient), cluster (cluster), dependency_count (ready_set — nodes whose outgoing-E dependencies all satisfy a `done` predicate). Algorithms take optional {node_type, relationship} scoping.)TXT";
constexpr std::string_view kRulesHint =
    R"TXT(CALL proc(...) YIELD ... — structural validators. Unary: orphan_node, self_loop, missing_required_edge, missing_inbound_edge, duplicate_title, duplicate_id, null_property. Pair: cycle_2step, inverse_violation, parallel_edges. Schema: type_domain_violation, type_range_violation, edge_property_violation (ontology property checks). Cardinality: cardinality_violation. Triple: transitivity_violation. Projection: outline({root, root_type?, edge}) YIELD node, depth, parent_id, node_type, node_id_type, parent_type, parent_id_type, node_token, parent_token (BFS tree; tokens are result-local identity keys; render via tovlex.outline). Compose with WHERE/RETURN/aggregation as normal Cypher rows.)TXT";
constexpr std::string_view kTemporalHint =
    R"TXT(valid_at(entity, date, 'from', 'to'), valid_during(entity, start, end, 'from', 'to') — temporal filtering on nodes/edges. NULL = open-ended.)TXT";
constexpr std::string_view kBugReportHint =
    R"TXT(bug_report(query, result, expected, description) — file a Cypher bug report to reported_bugs.md.)TXT";
constexpr std::string_view kIndexingHint =
    R"TXT(Properties annotated indexed='eq' serve indexed equality lookup via MATCH (n:T {prop: value}); indexed='eq,prefix' also accelerates WHERE n.prop STARTS WITH 'x' (the sorted disk-backed string index only); indexed='range' accelerates &lt;, &lt;=, &gt;, &gt;= and ORDER BY. Prefer anchored queries over unanchored scans; Python and the MCP server apply a default Cypher deadline of 3 minutes (override per-call with timeout_ms, or globally in Python with set_default_timeout); the CLI and the Bolt server apply none.)TXT";

// Placed between double quotes without escaping, so the wording must not contain a double quote,
// an ampersand or a less-than sign. The pieces are joined as they stand, hence the space that ends
// each one but the last.
constexpr std::string_view kOntologyNote =
    "declared semantic layer (annotations, not axioms — SKOS in spirit): no-arg rule procedures "
    "and CALL ontology_audit() read these declarations; distinct from the parent_types "
    "ownership tiering";

// Shared by classes and relationships. An empty list or map adds no attribute at all. Each
// attribute starts with its own space, so it can be appended directly after the previous one.
void append_shape_attrs(std::string& attrs, const TextList& required, const TextMap& types) {
  if (!required.empty()) {
    std::string joined;
    // Required names keep the order in which they are stored: id then name becomes "id, name".
    // Escaping is applied once to the joined text, not name by name.
    for (const std::string& name : required) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    attrs += " required_properties=\"" + xml_escape(joined) + "\"";
  }
  if (!types.empty()) {
    // The pairs are copied and sorted by property name so that the output does not depend on the
    // iteration order of the map. With b of type int and a of type string the result is "a:
    // string, b: int".
    std::vector<std::pair<std::string, std::string>> sorted(types.begin(), types.end());
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& [name, type] : sorted) {
      if (!joined.empty()) joined += ", ";
      joined += name;
      joined += ": ";
      joined += type;
    }
    attrs += " property_types=\"" + xml_escape(joined) + "\"";
  }
}

// A null filter means no filtering, so each class passes. Otherwise the class has to be related
// through the ontology to one of the given names, which lets in more than the names themselves.
bool passes_filter(const DirGraph& graph, const std::vector<std::string>* filter,
                   std::string_view class_name) {
  return filter == nullptr ||
         ontology_related_to_any(*graph.ontology, std::span<const std::string>(*filter),
                                 class_name);
}

}  // namespace

// The lookup has two steps: the entry of the given channel, then the default entry. A call without
// a channel asks for the default at once. None is returned when neither exists, so a graph that
// has instructions only for other channels gives no text here. The result is a copy and does not
// depend on the graph's lifetime.
std::optional<std::string> instructions_for_channel(const DirGraph& graph,
                                                    std::optional<std::string_view> channel) {
  const auto& all = graph.graph_instructions;
  if (all.empty()) return std::nullopt;
  if (auto it = all.find(std::string(channel.value_or(""))); it != all.end()) return it->second;
  if (auto it = all.find(std::string()); it != all.end()) return it->second;
  return std::nullopt;
}

void describe_instructions_block(std::string& out, const DirGraph& graph) {
  // Documents built through this block carry the default instructions only; text stored for a
  // particular channel has to be fetched with instructions_for_channel by the code serving that
  // channel.
  std::optional<std::string> text = instructions_for_channel(graph, std::nullopt);
  if (!text) return;
  out += "  <instructions>";
  out += xml_escape_text(*text);
  out += "</instructions>\n";
}

void describe_user_schema_version(std::string& out, const DirGraph& graph) {
  // Zero stands for a version that was not set, and the element is then left out rather than
  // written with a 0.
  if (graph.user_schema_version == 0) return;
  out += "  <user-schema-version>";
  append_uint(out, graph.user_schema_version);
  out += "</user-schema-version>\n";
}

// Gives the level alone when there are no overrides, otherwise the level, a semicolon and the
// exceptions, in the form "LEVEL; rule_a=MODE, rule_b=MODE". The map is ordered, so the rules come
// out sorted by name and the text is the same from call to call.
std::string ontology_enforcement_text(EnforcementLevel level,
                                      const std::map<std::string, EnforcementLevel>& overrides) {
  std::string out(enforcement_level_name(level));
  if (overrides.empty()) return out;
  out += "; ";
  bool first = true;
  for (const auto& [rule, mode] : overrides) {
    if (!first) out += ", ";
    first = false;
    out += rule;
    out += '=';
    out += enforcement_level_name(mode);
  }
  return out;
}

// Classes are written first, then relationships, each as one self-closing element. The filter
// narrows the lines but not the enclosing element: if nothing passes, an opening and a closing tag
// with no lines between them remain.
void describe_ontology_block(std::string& out, const DirGraph& graph,
                             const std::vector<std::string>* filter) {
  const OntologyStore& ontology = *graph.ontology;
  if (ontology.classes.empty() && ontology.relationships.empty()) return;
  // These totals are for the whole ontology, also under a filter, so they can be higher than the
  // number of lines that follow.
  out += fmt::format("  <ontology classes=\"{}\" relationships=\"{}\" note=\"{}\">\n",
                     ontology.classes.size(), ontology.relationships.size(), kOntologyNote);
  for (const auto& [name, c] : ontology.classes) {
    if (!passes_filter(graph, filter, name)) continue;
    std::string attrs = "name=\"" + xml_escape(name) + "\"";
    if (c.abstract) attrs += " abstract=\"true\"";
    if (c.is_a) attrs += " is_a=\"" + xml_escape(*c.is_a) + "\"";
    // The count appears only if the graph has a node list for that name. A class that is declared
    // but has no such list goes without the attribute instead of showing zero.
    if (std::optional<NodeList> nodes = graph.nodes_of_type(name))
      attrs += fmt::format(" count=\"{}\"", nodes->size());
    // The remark is part of the attribute's value, so a program reading this attribute has to
    // expect it after the discriminator's name.
    if (c.by) attrs += " by=\"" + xml_escape(*c.by) + " (unenforced discriminator)\"";
    if (c.description) attrs += " desc=\"" + xml_escape(*c.description) + "\"";
    append_shape_attrs(attrs, c.required_properties, c.property_types);
    // Apart from the name, this is the one attribute written for each class, even where there are
    // no overrides; the others appear only when they are set.
    attrs += " enforcement=\"" + ontology_enforcement_text(c.enforcement, c.enforcement_overrides) +
             "\"";
    out += "    <class " + attrs + "/>\n";
  }
  for (const auto& [name, r] : ontology.relationships) {
    // Under a filter a relationship stays if at least one end is a declared class that passes. An
    // end naming an undeclared class does not count, so a relationship with neither end declared
    // is left out here although the unfiltered block shows it.
    if (filter != nullptr) {
      const bool keep =
          (r.domain && ontology.classes.contains(*r.domain) && passes_filter(graph, filter, *r.domain)) ||
          (r.range && ontology.classes.contains(*r.range) && passes_filter(graph, filter, *r.range));
      if (!keep) continue;
    }
    std::string attrs = "name=\"" + xml_escape(name) + "\"";
    if (r.domain) attrs += " from=\"" + xml_escape(*r.domain) + "\"";
    if (r.range) attrs += " to=\"" + xml_escape(*r.range) + "\"";
    if (r.inverse_name) attrs += " inverse=\"" + xml_escape(*r.inverse_name) + "\"";
    if (r.required) attrs += " required=\"true\"";
    // Either bound may be open, and the dots are written regardless. A minimum of 1 without a
    // maximum gives "1..", a maximum of 5 without a minimum gives "..5", and two bounds of 1 give
    // "1..1".
    if (r.cardinality) {
      attrs += " cardinality=\"";
      if (r.cardinality->min) append_uint(attrs, *r.cardinality->min);
      attrs += "..";
      if (r.cardinality->max) append_uint(attrs, *r.cardinality->max);
      attrs += '"';
    }
    if (r.transitive) attrs += " transitive=\"true\"";
    // The value includes the variable-length pattern for following the relationship over one or
    // more steps, so it is not a plain "true" like its neighbours.
    if (r.ancestry) attrs += " ancestry=\"true (walk with *1..)\"";
    if (r.symmetric) attrs += " symmetric=\"true\"";
    append_shape_attrs(attrs, r.required_properties, r.property_types);
    attrs += " enforcement=\"" + ontology_enforcement_text(r.enforcement, r.enforcement_overrides) +
             "\"";
    // Two tests are needed: the list may be empty, and the formatter may return nothing for a list
    // that is not. In both cases the attribute is omitted.
    if (!r.exempt.empty())
      if (std::optional<std::string> lists = cypher::format_keyed_lists(r.exempt))
        attrs += " exempt=\"" + xml_escape(*lists) + "\"";
    if (r.description) attrs += " desc=\"" + xml_escape(*r.description) + "\"";
    out += "    <relationship " + attrs + "/>\n";
  }
  out += "  </ontology>\n";
}

// Sums up the capabilities over the types in the map without saying which type has which. If one
// type has a location and another has embeddings, the line ends in "location, embeddings". An
// empty map gives the short form, the same as types with no capability.
void describe_conventions_block(std::string& out, const CapabilityMap& caps) {
  std::vector<std::string_view> words;
  // Takes a pointer to a member flag, so one loop serves the four checks below. It stops at the
  // first type that has the flag.
  auto any = [&](bool TypeCapabilities::*flag) {
    for (const auto& [name, c] : caps)
      if (c.*flag) return true;
    return false;
  };
  // The order of these checks fixes the order of the words, whichever type contributes them.
  if (any(&TypeCapabilities::location)) words.push_back("location");
  if (any(&TypeCapabilities::geometry)) words.push_back("geometry");
  if (any(&TypeCapabilities::timeseries)) words.push_back("timeseries");
  if (any(&TypeCapabilities::embeddings)) words.push_back("embeddings");
  if (words.empty()) {
    out += "  <conventions>All nodes have .id and .title</conventions>\n";
    return;
  }
  out += fmt::format("  <conventions>All nodes have .id and .title. Some have: {}</conventions>\n",
                     fmt::join(words, ", "));
}

namespace {

// The text goes into the attribute raw, so a new hint must already be valid between double quotes:
// no double quote, and entities in place of less-than signs and ampersands. Several hints contain
// braces such as {type:'T'}; these survive because the text is an argument to the formatter and
// not its format string.
void hint_line(std::string& out, std::string_view tag, std::string_view text) {
  out += fmt::format("    <{} hint=\"{}\"/>\n", tag, text);
}

// Turns each flag into a text or nothing, and leaves the wording of the combined line to
// retrieval_hint_line. When that returns nothing, no line is added.
void optional_hint(std::string& out, std::string_view tag, bool node, std::string_view node_text,
                   bool rel, std::string_view rel_text) {
  std::optional<std::string> line =
      retrieval_hint_line(tag, node ? std::optional<std::string_view>(node_text) : std::nullopt,
                          rel ? std::optional<std::string_view>(rel_text) : std::nullopt);
  if (line) out += *line;
}

// Walks the property types of the node types until one equals "point", ignoring ASCII case. It
// compares the declared type, not the property's name, so a text property called point does not
// count.
bool has_point_property(const DirGraph& graph) {
  for (const auto& [type, props] : *graph.node_type_metadata)
    for (const auto& [name, type_name] : props)
      if (ascii_iequals(name, "point")) return true;
  return false;
}

}  // namespace

// The returned views refer to constants with static storage, so callers may hold on to them for
// the whole run.
std::string_view describe_algorithms_hint() { return kAlgorithmsHint; }
std::string_view describe_rules_hint() { return kRulesHint; }
std::string_view describe_indexing_hint() { return kIndexingHint; }

// Some hints depend on the graph and others are written each time. A hint tied to a feature
// appears only if the graph has the data for it, so that a reader is not pointed to functions with
// nothing to work on. The surface decides only how the suggested calls are spelled.
void describe_extensions_block(std::string& out, const DirGraph& graph, DescribeSurface surface) {
  out += "  <extensions>\n";
  if (!graph.timeseries_configs.empty()) hint_line(out, "timeseries", kTimeseriesHint);
  // The metadata scan runs only when no spatial configuration exists, as the first test already
  // settles the matter otherwise. It covers graphs that have point values but were never
  // configured.
  if (!graph.spatial_configs.empty() || has_point_property(graph))
    hint_line(out, "spatial", kSpatialHint);
  const bool node_text = !graph.node_text_indexes.empty();
  const bool rel_text = !graph.edge_text_indexes.empty();
  const bool node_vec = !graph.node_embeddings.empty();
  const bool rel_vec = !graph.edge_embeddings.empty();
  optional_hint(out, "lexical", node_text, kLexicalNodeHint, rel_text, kLexicalRelHint);
  // Fusion needs both lanes on the same side. Text indexes on nodes together with embeddings on
  // relationships produce a lexical and a semantic line but no hybrid one, while both on nodes
  // produce the hybrid line with the node text alone.
  optional_hint(out, "hybrid", node_vec && node_text, kHybridNodeHint, rel_vec && rel_text,
                kHybridRelHint);
  optional_hint(out, "semantic", node_vec, kSemanticNodeHint, rel_vec, kSemanticRelHint);
  hint_line(out, "algorithms", kAlgorithmsHint);
  hint_line(out, "rules", kRulesHint);
  // Here the text is itself the format string, so each pair of braces is a slot for a call form;
  // literal braces added to this wording would have to be doubled.
  out += fmt::format(
      "    <cypher hint=\"The supported Cypher dialect includes MATCH/OPTIONAL MATCH, "
      "WHERE/FILTER, WITH, UNWIND, RETURN/FINISH, ORDER BY with SKIP/OFFSET/LIMIT, DISTINCT, "
      "variable-length paths, scoped per-row CALL subqueries, mutations, and common aggregates. "
      "Tovlex also exposes separately documented extensions. {} for the contract, {} for "
      "detailed docs.\"/>\n",
      describe_call_form(surface, "cypher=True", "--cypher"),
      describe_call_form(surface, "cypher=['topic']", "--cypher-topics topic"));
  out += fmt::format(
      "    <fluent_api hint=\"Method-chaining API: select/where/traverse/collect. {} for "
      "reference, {} for detailed docs.\"/>\n",
      describe_call_form(surface, "fluent=True", "--fluent"),
      describe_call_form(surface, "fluent=['topic']", "--fluent-topics topic"));
  // Counts live edges, so a graph without relationships is not offered the connection listing,
  // while the Cypher and fluent references above are offered regardless.
  if (live_edge_count(graph) > 0)
    out += fmt::format(
        "    <connections hint=\"{} for all connection types, {} for deep-dive with properties "
        "and samples.\"/>\n",
        describe_call_form(surface, "connections=True", "--connections"),
        describe_call_form(surface, "connections=['TYPE']", "--connection-types TYPE"));
  hint_line(out, "temporal", kTemporalHint);
  hint_line(out, "bug_report", kBugReportHint);
  hint_line(out, "indexing", kIndexingHint);
  out += "  </extensions>\n";
}

}  // namespace tovlex::introspection
