// The detailed Cypher topics of the CALL procedures: the graph algorithms, the data-quality
// rules, and the semantic layer (ontology, node and relationship embeddings). Each teaches the
// call form, the parameters with their defaults, the yielded columns and how to compose the call
// with MATCH, WITH and aggregation.
#include <string>

#include "engine/introspection/describe_reference_tables.h"

namespace tovlex::introspection::reference {

namespace procedure_text {

// Supplies the reference text for the CALL procedures as XML fragments and returns them as one
// table that pairs each fragment with its upper-case lookup keys. The fragments are string
// literals and the key arrays sit beside them; cypher_procedure_topics() ties the two together by
// position in a row. Two embedding topics are stored as a head and a tail, and joined() closes
// them around a shared text the first time the table is requested. A new topic therefore needs a
// fragment, a key array and a table row; without the row it does not appear in the returned table.
constexpr std::string_view kPagerank = R"XML(  <pagerank>
    <desc>Compute PageRank centrality for all nodes. Higher score = more influential.</desc>
    <syntax>CALL pagerank({params}) YIELD node, score</syntax>
    <params>
      <param name="damping_factor" type="float" default="0.85">Probability of following a link vs random jump.</param>
      <param name="max_iterations" type="int" default="100">Convergence iteration limit.</param>
      <param name="tolerance" type="float" default="1e-6">Convergence threshold.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
      <param name="node_type" type="string|list">Scope to a node label (subgraph). In-memory graphs only.</param>
      <param name="where" type="string">Predicate over the node variable `n`, e.g. 'n.is_test = false AND n.is_external = false'. In-memory graphs only. Applies to all centrality and community procedures (pagerank, degree, betweenness, closeness, louvain, leiden, label_propagation).</param>
    </params>
    <examples>
      <ex desc="basic">CALL pagerank() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="filtered">CALL pagerank({connection_types: 'CITES'}) YIELD node, score WHERE node.year &gt;= 2000 RETURN node.title, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="scoped to library functions">CALL pagerank({node_type: 'Function', where: 'n.is_test = false AND n.is_external = false'}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </pagerank>
)XML";

// The raw literal ends only at the sequence of closing parenthesis, XML and quote, so the body can
// hold attribute quotes and calls such as betweenness() without escapes. Everything between the
// delimiters is output, including the two leading spaces and the final newline, which keep
// fragments indented and on separate lines when they are printed one after another. Reformatting
// the literal changes the text a user sees.
constexpr std::string_view kBetweenness = R"XML(  <betweenness>
    <desc>Compute betweenness centrality. High score = node lies on many shortest paths (bridge/broker).</desc>
    <syntax>CALL betweenness({params}) YIELD node, score</syntax>
    <params>
      <param name="normalized" type="bool" default="true">Normalize scores to 0..1 range.</param>
      <param name="sample_size" type="int" optional="true">Approximate by sampling N source nodes (faster for large graphs).</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL betweenness() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="sampled">CALL betweenness({sample_size: 100}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </betweenness>
)XML";

// The node_type and where filters are not listed here, because the pagerank text describes where
// once for all the centrality and community procedures. A change to that filter has to be made
// there. The example passes normalized: false to get plain connection counts: with the default
// true, a node with 5 connections out of a possible 10 would score 0.5 instead of 5.
constexpr std::string_view kDegree = R"XML(  <degree>
    <desc>Compute degree centrality (number of connections per node, optionally normalized).</desc>
    <syntax>CALL degree({params}) YIELD node, score</syntax>
    <params>
      <param name="normalized" type="bool" default="true">Normalize by max possible degree.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL degree({normalized: false}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </degree>
)XML";

// Closeness inverts the average distance, so a smaller distance gives a larger score: an average
// of 2 hops gives 0.5 and an average of 4 gives 0.25 before any normalization. That is why the
// examples sort by score DESC to put the most central nodes first. The sample_size wording matches
// the betweenness topic, so an edit to one usually belongs in both.
constexpr std::string_view kCloseness = R"XML(  <closeness>
    <desc>Compute closeness centrality (inverse of average shortest path distance). High = close to all others.</desc>
    <syntax>CALL closeness({params}) YIELD node, score</syntax>
    <params>
      <param name="normalized" type="bool" default="true">Normalize scores.</param>
      <param name="sample_size" type="int" optional="true">Approximate by sampling N source nodes (faster for large graphs).</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL closeness() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="sampled">CALL closeness({sample_size: 100}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </closeness>
)XML";

// The brackets around level in the syntax line mark an optional yield column, not Cypher list
// syntax. The basic example leaves it out and groups by community alone, while the hierarchy
// example groups by level and community together, so that groups from different levels are not
// mixed into one row. Level 0 is the finest partition, so ORDER BY level reads from small
// communities to large ones.
constexpr std::string_view kLouvain = R"XML(  <louvain>
    <desc>Community detection using multilevel Louvain modularity optimisation (hierarchical). Assigns each node a community ID; YIELD optional 'level' for the community hierarchy (level 0 = finest).</desc>
    <syntax>CALL louvain({params}) YIELD node, community [, level]</syntax>
    <params>
      <param name="resolution" type="float" default="1.0">Higher = more/smaller communities, lower = fewer/larger.</param>
      <param name="weight_property" type="string" optional="true">Edge property to use as weight.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL louvain() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC</ex>
      <ex desc="hierarchy">CALL louvain({resolution: 1.0}) YIELD node, community, level RETURN level, community, collect(node.name) AS members ORDER BY level, community</ex>
    </examples>
  </louvain>
)XML";

// The parameters and yield columns are the same as for louvain, so a query can switch between the
// two by changing only the procedure name. What the description has to make clear is the
// difference in the result: the refinement phase rules out communities that are disconnected
// inside. In the hierarchy example the slice [0..5] excludes its upper bound and so keeps at most
// five titles, at indexes 0 to 4, while size still counts the whole community.
constexpr std::string_view kLeiden = R"XML(  <leiden>
    <desc>Community detection using the Leiden algorithm (multilevel, hierarchical). Like Louvain but a refinement phase guarantees every community is well-connected (Louvain can return internally-disconnected communities). Deterministic. YIELD optional 'level' for the hierarchy (level 0 = finest).</desc>
    <syntax>CALL leiden({params}) YIELD node, community [, level]</syntax>
    <params>
      <param name="resolution" type="float" default="1.0">Higher = more/smaller communities, lower = fewer/larger.</param>
      <param name="weight_property" type="string" optional="true">Edge property to use as weight.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL leiden() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC</ex>
      <ex desc="hierarchy for GraphRAG">CALL leiden() YIELD node, community, level RETURN level, community, count(*) AS size, collect(node.title)[0..5] AS sample ORDER BY level, size DESC</ex>
    </examples>
  </leiden>
)XML";

// Unlike louvain and leiden, this topic offers no resolution, weight_property or level, so a query
// copied from those topics has to drop them. The description says the method is non-deterministic,
// which means community IDs and sizes may differ between runs and should not be stored as stable
// identifiers. The max_iterations default of 100 bounds the run when labels keep changing.
constexpr std::string_view kLabelPropagation = R"XML(  <label_propagation>
    <desc>Community detection using label propagation. Fast, non-deterministic. Each node adopts its neighbors' majority label.</desc>
    <syntax>CALL label_propagation({params}) YIELD node, community</syntax>
    <params>
      <param name="max_iterations" type="int" default="100">Iteration limit.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL label_propagation() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC</ex>
    </examples>
  </label_propagation>
)XML";

// Scoping here uses a relationship key, whereas the centrality topics call their filter
// connection_types; the two names are not interchangeable in the text. The square brackets in the
// syntax line mean the whole map can be left out. Direction is ignored, so with edges a to b and c
// to b all three nodes share one component, although a cannot reach c along the arrows. The
// isolated example works by collecting each component and keeping those with one member.
constexpr std::string_view kConnectedComponents = R"XML(  <connected_components>
    <desc>Weakly connected components: nodes in one component reach each other ignoring edge direction. The optional parameter map `{node_type, relationship}` (each a string or a list) scopes the analysis to a node-type universe and relationship types, to analyse a single-relationship projection (such as the components of a social graph) rather than the whole graph.</desc>
    <syntax>CALL connected_components([{node_type, relationship}]) YIELD node, component</syntax>
    <examples>
      <ex desc="basic">CALL connected_components() YIELD node, component RETURN component, count(*) AS size ORDER BY size DESC</ex>
      <ex desc="scoped to a relationship">CALL connected_components({node_type: 'Person', relationship: 'KNOWS'}) YIELD node, component RETURN component, count(*) AS size ORDER BY size DESC</ex>
      <ex desc="find isolated">CALL connected_components() YIELD node, component WITH component, collect(node.name) AS members WHERE size(members) = 1 RETURN members</ex>
    </examples>
  </connected_components>
)XML";

// The comparison is written as &gt;= because the fragment is XML, and a reader has to unescape it
// before running the query. For a worked case, four people who all know each other have degree 3
// within their group, so each has coreness at least 3 and passes the example filter; a separate
// triangle gives coreness 2 and is dropped. The alias named in the text is backed by the CORENESS
// entry in kKCoreKeys.
constexpr std::string_view kKCore = R"XML(  <k_core>
    <desc>K-core decomposition: the coreness of each node is the largest k for which the node belongs to a subgraph where every vertex has degree at least k. The optional `{node_type, relationship}` (a string or a list each) scopes it to a single-relationship projection; filtering `WHERE coreness &gt;= k` extracts the k-core itself.</desc>
    <syntax>CALL k_core([{node_type, relationship}]) YIELD node, coreness</syntax>
    <aliases>coreness</aliases>
    <examples>
      <ex desc="dense core of a social graph">CALL k_core({node_type: 'Person', relationship: 'KNOWS'}) YIELD node, coreness WHERE coreness &gt;= 3 RETURN node.name, coreness ORDER BY coreness DESC</ex>
    </examples>
  </k_core>
)XML";

// A node with 4 neighbours has 4 * 3 / 2 = 6 possible links among them, so 3 existing links give a
// coefficient of 0.5. With fewer than 2 neighbours there is no possible pair and the ratio would
// divide by zero, which is why the text states 0 for that case. The scoping map is described by
// reference to connected_components, so that topic must keep its explanation.
constexpr std::string_view kClusteringCoefficient = R"XML(  <clustering_coefficient>
    <desc>Local clustering coefficient per node: the fraction of the possible links among its neighbours that exist, in [0, 1]; nodes with degree below 2 are 0. The optional `{node_type, relationship}` scopes it as for connected_components.</desc>
    <syntax>CALL clustering_coefficient([{node_type, relationship}]) YIELD node, coefficient</syntax>
    <aliases>local_clustering_coefficient</aliases>
    <examples>
      <ex desc="most-cliquey people">CALL clustering_coefficient({node_type: 'Person', relationship: 'KNOWS'}) YIELD node, coefficient RETURN node.name, coefficient ORDER BY coefficient DESC LIMIT 10</ex>
    </examples>
  </clustering_coefficient>
)XML";

// One eps default serves two units, and the text has to keep them apart: in property mode 0.5 is a
// plain euclidean distance, while in spatial mode it means half a metre. The spatial example
// therefore passes 50000, which is 50 km. Leaving out properties is what selects spatial mode. The
// property example sets normalize because depth and temperature have different ranges, and the
// larger one would otherwise dominate the distance. Unlike the procedures above, this one takes
// its nodes from a preceding MATCH.
constexpr std::string_view kCluster = R"XML(  <cluster>
    <desc>Cluster nodes using DBSCAN or K-means. Reads nodes from preceding MATCH clause.</desc>
    <syntax>MATCH (n:Type) CALL cluster({params}) YIELD node, cluster RETURN ...</syntax>
    <modes>
      <mode name="spatial">Omit 'properties' — auto-detects lat/lon from set_spatial() config. Uses haversine distance. eps is in meters. Geometry centroids used as fallback for WKT types.</mode>
      <mode name="property">Specify properties: ['col1','col2'] — euclidean distance on numeric values. Use normalize: true when feature scales differ.</mode>
    </modes>
    <params>
      <param name="method" type="string" default="dbscan">'dbscan' or 'kmeans'.</param>
      <param name="eps" type="float" default="0.5">DBSCAN: max neighborhood distance. In meters for spatial mode.</param>
      <param name="min_points" type="int" default="3">DBSCAN: min neighbors to form a core point.</param>
      <param name="k" type="int" default="5">K-means: number of clusters.</param>
      <param name="max_iterations" type="int" default="100">K-means: iteration limit.</param>
      <param name="normalize" type="bool" default="false">Property mode: scale features to [0,1] before clustering.</param>
      <param name="properties" type="list" optional="true">Numeric property names for property mode. Omit for spatial mode.</param>
    </params>
    <yields>node (the matched node), cluster (int — cluster ID; -1 = noise for DBSCAN)</yields>
    <examples>
      <ex desc="spatial DBSCAN">MATCH (f:Field) CALL cluster({method: 'dbscan', eps: 50000, min_points: 2}) YIELD node, cluster RETURN cluster, count(*) AS n, collect(node.name) AS fields ORDER BY n DESC</ex>
      <ex desc="property K-means">MATCH (w:Well) CALL cluster({method: 'kmeans', k: 4, properties: ['depth', 'temperature'], normalize: true}) YIELD node, cluster RETURN cluster, count(*) AS n ORDER BY cluster</ex>
      <ex desc="spatial K-means">MATCH (f:Field) CALL cluster({method: 'kmeans', k: 3}) YIELD node, cluster RETURN cluster, collect(node.name) AS fields ORDER BY cluster</ex>
    </examples>
  </cluster>
)XML";

// In the description, braces such as {type} stand for the value of the parameter with that name, a
// convention the rule topics below share; the braces in the syntax line are a real Cypher map.
// Zero edges in any direction is stricter than the missing-edge rules: a node with one incoming
// edge and no outgoing ones is not an orphan, though it can still be reported by
// missing_required_edge.
constexpr std::string_view kOrphanNode = R"XML(  <orphan_node>
    <desc>Yields nodes of {type} that have zero edges in any direction. Almost always ingest artifacts.</desc>
    <syntax>CALL orphan_node({type: 'Wellbore'}) YIELD node</syntax>
    <yield>node — bound to the orphaned NodeIndex (use node.id, node.title, etc.)</yield>
    <examples>
      <ex desc="count orphans">CALL orphan_node({type: 'Wellbore'}) YIELD node RETURN count(*) AS orphans</ex>
      <ex desc="top-5 orphan ids">CALL orphan_node({type: 'Wellbore'}) YIELD node RETURN node.id ORDER BY node.id LIMIT 5</ex>
    </examples>
  </orphan_node>
)XML";

// The rule needs both a type and an edge, so it checks one relationship at a time: a node that
// loops through KNOWS is not reported when the call names CITES. The description leaves room for
// legitimate loops, since whether a row is an error depends on what the edge means in the graph.
constexpr std::string_view kSelfLoop = R"XML(  <self_loop>
    <desc>Yields nodes of {type} that have an outgoing {edge} whose target is themselves. Always a data error in tree-shaped hierarchies; sometimes legitimate for self-referential domain edges.</desc>
    <syntax>CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node</syntax>
    <yield>node — bound to the self-looping NodeIndex</yield>
    <examples>
      <ex desc="find self-citations">CALL self_loop({type: 'Case', edge: 'CITES'}) YIELD node RETURN node.title</ex>
    </examples>
  </self_loop>
)XML";

// The id(a) &lt; id(b) condition does two jobs. For nodes with ids 3 and 7 that point at each
// other, only the pair (3, 7) is yielded and not (7, 3) as well. It also excludes a node that
// points at itself, because an id is not less than itself; that case belongs to self_loop. The
// yield names are node_a and node_b, so queries must use these and not a and b.
constexpr std::string_view kCycle2Step = R"XML(  <cycle_2step>
    <desc>Yields (node_a, node_b) pairs where a -[edge]-&gt; b -[edge]-&gt; a, both nodes of {type}, with id(a) &lt; id(b) (deduplicated).</desc>
    <syntax>CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b</syntax>
    <yield>node_a, node_b — two NodeIndex bindings (named to avoid CASE's reserved END keyword)</yield>
    <examples>
      <ex desc="find reciprocal pairs">CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b RETURN node_a.name, node_b.name</ex>
    </examples>
  </cycle_2step>
)XML";

// The direction check is documented because a reversed edge would otherwise look like a total
// failure: if Wellbore is only the target of an edge, every Wellbore lacks it as an outgoing edge.
// In the composed example, WITH collect(w.id) folds the matched wellbores into one row before the
// CALL, and the WHERE after YIELD then narrows the result to those ids. The arrow in its MATCH is
// stored as &lt;- to keep the XML well formed.
constexpr std::string_view kMissingRequiredEdge = R"XML(  <missing_required_edge>
    <desc>Yields nodes of {type} that have NO outgoing {edge}. Direction-validated: refuses to execute when {type} is on the target side of {edge} in the graph's actual schema, suggesting missing_inbound_edge instead.</desc>
    <syntax>CALL missing_required_edge({type: 'Wellbore', edge: 'IN_LICENCE'}) YIELD node</syntax>
    <yield>node — bound to the violating NodeIndex</yield>
    <examples>
      <ex desc="wellbores missing licence link">CALL missing_required_edge({type: 'Wellbore', edge: 'IN_LICENCE'}) YIELD node RETURN node.title</ex>
      <ex desc="composed: PL057 wellbores missing DRILLED_BY">MATCH (l:Licence {title: '057'})&lt;-[:IN_LICENCE]-(w:Wellbore) WITH collect(w.id) AS pl057 CALL missing_required_edge({type: 'Wellbore', edge: 'DRILLED_BY'}) YIELD node WHERE node.id IN pl057 RETURN count(*)</ex>
    </examples>
  </missing_required_edge>
)XML";

// Here type is the target side of the edge: the example asks for Discovery nodes that no
// IN_DISCOVERY edge points at. The description leans on missing_required_edge for the direction
// check, so the two topics have to change together. Only the existence of an edge counts, so a
// single incoming edge is enough to keep a node out of the result.
constexpr std::string_view kMissingInboundEdge = R"XML(  <missing_inbound_edge>
    <desc>Yields nodes of {type} that have NO incoming {edge}. Mirror of missing_required_edge with the same direction validation in reverse.</desc>
    <syntax>CALL missing_inbound_edge({type: 'Discovery', edge: 'IN_DISCOVERY'}) YIELD node</syntax>
    <yield>node — bound to the violating NodeIndex</yield>
    <examples>
      <ex desc="discoveries with no source wellbore">CALL missing_inbound_edge({type: 'Discovery', edge: 'IN_DISCOVERY'}) YIELD node RETURN node.title</ex>
    </examples>
  </missing_inbound_edge>
)XML";

// Rows are per node and not per group: three Prospect nodes titled Alpha give three rows, and the
// second example turns them into one row with copies = 3. Counting the raw rows therefore gives
// the number of nodes involved, not the number of repeated titles. A title shared by nodes of two
// different types does not count.
constexpr std::string_view kDuplicateTitle = R"XML(  <duplicate_title>
    <desc>Yields one row per node of {type} whose title is shared with at least one other node of the same type. Aggregate downstream to get per-group rollups.</desc>
    <syntax>CALL duplicate_title({type: 'Prospect'}) YIELD node</syntax>
    <yield>node — bound to a NodeIndex whose title appears more than once</yield>
    <examples>
      <ex desc="all duplicates">CALL duplicate_title({type: 'Prospect'}) YIELD node RETURN node.title, node.id ORDER BY node.title</ex>
      <ex desc="group + count">CALL duplicate_title({type: 'Prospect'}) YIELD node RETURN node.title AS title, count(*) AS copies ORDER BY copies DESC</ex>
    </examples>
  </duplicate_title>
)XML";

// It follows the same row-per-node rule as duplicate_title but compares ids. The cause named in
// the text is a CREATE that runs once for each matched row: a MATCH returning 4 rows followed by a
// CREATE with a fixed id makes 4 nodes with that id, and all 4 are yielded.
constexpr std::string_view kDuplicateId = R"XML(  <duplicate_id>
    <desc>Yields one row per node of {type} whose id is shared with at least one other node of the same type. The identity-column sibling of duplicate_title — handy after bulk writes, since a CREATE fanned out over a multi-row MATCH can mint duplicate-id nodes. Aggregate downstream for per-group rollups.</desc>
    <syntax>CALL duplicate_id({type: 'Artifact'}) YIELD node</syntax>
    <yield>node — bound to a NodeIndex whose id appears more than once</yield>
    <examples>
      <ex desc="all duplicates">CALL duplicate_id({type: 'Artifact'}) YIELD node RETURN node.id, node.title ORDER BY node.id</ex>
      <ex desc="group + count">CALL duplicate_id({type: 'Artifact'}) YIELD node RETURN node.id AS id, count(*) AS copies ORDER BY copies DESC</ex>
    </examples>
  </duplicate_id>
)XML";

// Three states count as null here: the property is absent, it is null, or it is an empty string.
// Other values that look empty, such as 0 or false, are not in that list. This is wider than a
// Cypher IS NULL test, which does not match an empty string, so the two can give different counts.
constexpr std::string_view kNullProperty = R"XML(  <null_property>
    <desc>Yields nodes of {type} where {property} is missing, null, or empty string.</desc>
    <syntax>CALL null_property({type: 'Person', property: 'email'}) YIELD node</syntax>
    <examples>
      <ex desc="count missing emails">CALL null_property({type: 'Person', property: 'email'}) YIELD node RETURN count(*) AS missing</ex>
    </examples>
  </null_property>
)XML";

// The check runs one way, from rel_a to rel_b. If a CITES b is stored without b CITED_BY a, the
// example call reports (a, b); a CITED_BY edge with no matching CITES edge appears only when the
// call is repeated with the two names swapped.
constexpr std::string_view kInverseViolation = R"XML(  <inverse_violation>
    <desc>Yields (a, b) pairs where (a)-[rel_a]-&gt;(b) exists but the inverse (b)-[rel_b]-&gt;(a) does not. Use when two relations are declared inverse (parent_of/child_of, manages/works_for, cites/cited_by).</desc>
    <syntax>CALL inverse_violation({rel_a: 'parent_of', rel_b: 'child_of'}) YIELD a, b</syntax>
    <examples>
      <ex desc="unidirectional citations">CALL inverse_violation({rel_a: 'CITES', rel_b: 'CITED_BY'}) YIELD a, b RETURN a.title, b.title</ex>
    </examples>
  </inverse_violation>
)XML";

// For a stored chain A to B to C to D with no shortcuts, the rule yields (A, B, C) and (B, C, D),
// one row for each two-step path whose direct edge is absent. Adding A to C removes the first
// triple but creates the path A to C to D, which in turn needs A to D. The number of rows can
// therefore be large on deep chains, and the example limits it to 20.
constexpr std::string_view kTransitivityViolation = R"XML(  <transitivity_violation>
    <desc>Yields (a, b, c) triples where (a)-[rel]-&gt;(b)-[rel]-&gt;(c) exists but the direct (a)-[rel]-&gt;(c) edge does not. Use for taxonomy / call-graph / citation-chain hygiene.</desc>
    <syntax>CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c</syntax>
    <examples>
      <ex desc="taxonomy fold">CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c RETURN a.name, b.name, c.name LIMIT 20</ex>
    </examples>
  </transitivity_violation>
)XML";

// The bounds are inclusive: with min 1 and max 1, a country with exactly one capital passes, while
// those with 0 or 2 are both yielded. The example then adds count &gt; 1 to keep only the second
// kind. The extra count column is what lets a caller tell too few from too many.
constexpr std::string_view kCardinalityViolation = R"XML(  <cardinality_violation>
    <desc>Yields nodes of {type} whose outgoing-{edge} count is outside [min, max]. Setting max=1 catches functional-property violations; min=1 catches missing-required-edge.</desc>
    <syntax>CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count</syntax>
    <examples>
      <ex desc="countries with multiple capitals">CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count WHERE count &gt; 1 RETURN node.name, count</ex>
    </examples>
  </cardinality_violation>
)XML";

// The rule looks at edges rather than nodes, so it yields both endpoints and takes no type
// parameter. One node of the wrong type with five outgoing CITES edges accounts for five offending
// edges, not one.
constexpr std::string_view kTypeDomainViolation = R"XML(  <type_domain_violation>
    <desc>Yields edges of {edge} whose source node is not of {expected_source} type. Schema integrity check.</desc>
    <syntax>CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target</syntax>
    <examples>
      <ex desc="non-case citations">CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target RETURN source.title, target.title</ex>
    </examples>
  </type_domain_violation>
)XML";

// This fragment has no examples element, so whatever reads the fragments cannot rely on one being
// present. The yield columns keep the order source, target as in type_domain_violation, although
// here it is the target that has the wrong type.
constexpr std::string_view kTypeRangeViolation = R"XML(  <type_range_violation>
    <desc>Yields edges of {edge} whose target node is not of {expected_target} type. Schema integrity check (mirror of type_domain_violation).</desc>
    <syntax>CALL type_range_violation({edge: 'CITES', expected_target: 'Case'}) YIELD source, target</syntax>
  </type_range_violation>
)XML";

// Three CITES edges from a to b give one row with count 3, of which two edges are surplus. Edges
// of different relationship types between the same pair are not compared, because the call names a
// single edge type.
constexpr std::string_view kParallelEdges = R"XML(  <parallel_edges>
    <desc>Yields (a, b) pairs connected by more than one edge of {edge}. Almost always a load-time bug (duplicate CSV rows, non-deduping upsert path).</desc>
    <syntax>CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count</syntax>
    <examples>
      <ex desc="top duplicates">CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count RETURN a.title, b.title, count ORDER BY count DESC LIMIT 10</ex>
    </examples>
  </parallel_edges>
)XML";

// A generic topic element with a name attribute is used here, since ontology is a subject and not
// a single callable procedure. The two breakdowns add up differently: by domain_class, violations
// of 3 and 2 sum to the rule's 5, because an edge has one source class; by property, one edge
// missing two properties counts once in the aggregate but once in each of two rows. The ancestry
// and transitive distinction matters because transitive demands stored shortcut edges, as shown
// under transitivity_violation.
constexpr std::string_view kOntology = R"XML(  <topic name="ontology">
    <summary>The declared semantic layer: an is_a forest over type names plus relationship semantics (domain/range, inverse naming, cardinality, required, transitive/ancestry/symmetric), persisted with the graph. Annotations, not axioms: it never changes what a query matches.</summary>
    <usage>Declare with define_ontology({classes: {...}, relationships: {...}}); inspect with SHOW ONTOLOGY or describe(). Audit with CALL ontology_audit() YIELD entity_kind, rule, severity, violations, exempted, total, pct, domain_class, property: entity_kind is node or edge and, with rule, identifies one scorecard row per declared check (both breakdown columns null). CALL ontology_audit({by: 'domain_class'}) instead PARTITIONS each rule into one row per violating source class, with that class's violations and pct and the rule's own severity, exempted and total; these rows sum back to the rule's violations. CALL ontology_audit({by: 'property'}) CENSUSES the required_properties and property_types rules into one row per declared property, including properties nothing fails, and an edge missing several properties counts under each, so these rows sum to at least the aggregate, never back to it. One axis at a time: the column not asked for is null. CALL edge_property_violation() YIELD relationship, check, source, target, property, properties, exempt lists the individual edges behind the required_properties and property_types counts (one row per flagged edge; properties lists every property it fails and property is the first of them; exempted ones are marked). The six rule procedures type_domain_violation, type_range_violation, missing_required_edge, cardinality_violation, inverse_violation and transitivity_violation called with no arguments check every declaration, and a domain or range naming an abstract class widens to its declared descendants. Enforcement (advisory, warn or error, or a per-check map such as {required_properties: error}) is acted on by blueprint builds: warn lands in the build report, error fails the build. Class required_properties and property_types cover primary-type nodes plus declared descendants; each ancestor contract applies independently, secondary labels do NOT enroll nodes, and aliases resolve on the actual node type; node totals count covered live nodes, with zero exemptions. CALL node_property_violation() YIELD class, check, node, property, properties lists one row per violating node per declaring class and check (no parameters), properties listing every failed field. Relationship required_properties and property_types are audited per edge. inverse_name is naming-only unless inverse_enforced: true. exempt: {required_properties: ['SourceClass']} excuses violations whose edge source is that class or a declared descendant, counting them in the exempted column instead of against severity, so one legitimately nonconforming source type cannot pin a rule at advisory; it is accepted for required_properties and property_types only. transitive: true and ancestry: true are mutually exclusive: transitive enrolls transitivity_violation, which requires a STORED closure (every a-&gt;b-&gt;c needs a stored a-&gt;c edge), while ancestry is a documentation-only annotation that the chain is meaningful and is walked with *1.., which is what a parent-pointer taxonomy (STRAT_PARENT, wdt:P279) is; declaring such a chain transitive reports 100% violations.</usage>
    <caveat>domain/range checks compare primary node types (plus declared descendants); cardinality/required count OUTGOING edges of the domain type; the by field is an unenforced documentation-only discriminator. Distinct from set_parent_type (presentation ownership).</caveat>
    <caveat>After materialize_ontology(), label POSITION decides the plan: MATCH (n:Person) is the label engine (on a closed managed label whose every live member type is indexed for the filtered property it runs per-member index probes, shown as a ClosureProbe row in EXPLAIN), while WHERE n:Person is an ordinary post-candidate predicate — it binds every node and filters per row, and nothing rewrites it into a candidate set. Put the label in the pattern. MATCH (n:A|B) matches the union with nothing materialized, and never probes.</caveat>
  </topic>
)XML";

// The head stops right after the opening summary tag, with no newline, so that the text placed
// behind it becomes the element's content. On its own the fragment is not well-formed XML; it
// makes sense only when joined with kNodeSemanticTail.
constexpr std::string_view kNodeSemanticHead = R"XML(  <topic name="node_semantic">
    <summary>)XML";

// The tail has to begin with the closing summary tag, because that closes the element
// kNodeSemanticHead left open. Two names for one store run through the text and must not be mixed:
// for a text column summary, vector_score takes 'summary_emb', while text_score and the
// text_column parameter take 'summary'. The two examples show one form each.
constexpr std::string_view kNodeSemanticTail = R"XML(</summary>
    <usage>An embedding store belongs to one node type and one text column; describe() lists it under the type as an embeddings element with text_col, dim and count, and index="hnsw" once an index is built. Vectors are written from Python with set_embeddings, add_embeddings or embed_texts, or in a query with db.node_embeddings.set or .embed, and indexed with build_vector_index or db.node_embeddings.build_index. The top-k shape MATCH (n:T) RETURN n, vector_score(n, 'col_emb', $v) AS s ORDER BY s DESC LIMIT k (or text_score) is served from the store, through HNSW once an index is online ({exact:true} as the final argument forces exact). To rank whole stores without a pattern, CALL db.node_embeddings.query({type:'T' | types:['A','B'], text_column:'col', vector:$v | text:'query', top_k:10}) YIELD node, score, search_method, type; several types merge into one top-k ordered by score, then type, then slot, one search per type. From Python, vector_search and search_text rank the current selection. db.embeddings.* routes to these procedures by default and to db.relationship_embeddings.* with entity:'relationship'.</usage>
    <caveat>vector_score and embedding_norm take the store name ('col_emb'); text_score takes the text column ('col'). A node with no vector scores null, and null sorts first under DESC. Deleting an embedded node drops that store's HNSW index to none until it is built again, and a vacuum() that compacts drops every vector index in the graph; refresh_index refuses while there is none.</caveat>
    <ex desc="store procedure">CALL db.node_embeddings.query({type:'Doc', text_column:'summary', text:'graph databases', top_k:5}) YIELD node, score RETURN node.title, score</ex>
    <ex desc="fused top-k">MATCH (d:Doc) RETURN d.title, vector_score(d, 'summary_emb', $v) AS score ORDER BY score DESC LIMIT 5</ex>
  </topic>
)XML";

// It is split at the same point as the node topic, just inside the summary element. The topic name
// differs from that of the node topic because both fragments are in the same table and a reader
// must be able to tell them apart.
constexpr std::string_view kRelationshipSemanticHead = R"XML(  <topic name="relationship_semantic">
    <summary>)XML";

// It closes the summary opened by kRelationshipSemanticHead and then the topic itself. The cost
// rule in the text can be read as a number: ranking across 40 relationship types runs 40 searches,
// one for each store, before the results are merged into a single top-k. The store naming follows
// the node topic, so text_score in the last example takes 'description' and not 'description_emb'.
constexpr std::string_view kRelationshipSemanticTail = R"XML(</summary>
    <usage>An embedding store belongs to one relationship type and one text column; describe() shows it on that type's connection line as embeddings="col(dim=D,count=N)", with ",hnsw" added once an index is built. Vectors are written with db.relationship_embeddings.set or .embed in a query, or in bulk from Python with set_relationship_embeddings, add_relationship_embeddings or embed_relationship_texts, and indexed with db.relationship_embeddings.build_index. To rank across relationship types, either CALL db.relationship_embeddings.query({types:['A','B'], text_column:'col', ...}) (or leave out type and types to rank every store for text_column), which merges the stores into one top-k ordered by score, then type, then slot, each row yielding type and its own search_method; or MATCH ()-[r:A|B]-&gt;() (or an untyped ()-[r]-&gt;()) RETURN r, vector_score(r, 'col_emb', $v) AS s ORDER BY s DESC LIMIT k, served per store and merged when every type in play carries the store. Either way a cross-type ranking runs one search per relationship type (each store has its own HNSW index), so many small types cost about types × one search, and with a long tail of types the exact scan of each small store is often as fast as its index.</usage>
    <caveat>A type in play without the store raises the scalar's own error — vector_score(): no embedding 'col_emb' found for relationship type 'X', or text_score(): no embedding for property 'col' on relationship type 'X' — so name only the types that carry it. Stores declaring different metrics refuse the procedure's merge unless metric is passed. Deleting an embedded relationship or an endpoint drops that store's HNSW index to none until build_index runs again, and a vacuum() that compacts drops every vector index in the graph, node and relationship alike; refresh_index refuses while there is none.</caveat>
    <ex desc="cross-type procedure">CALL db.relationship_embeddings.query({text_column:'description', text:'who founded it?', top_k:5}) YIELD relationship, score, type RETURN type, relationship.description, score</ex>
    <ex desc="fused alternation">MATCH (s)-[r:created|works_at]->(t) RETURN s.name, type(r), t.name, text_score(r, 'description', $q) AS score ORDER BY score DESC LIMIT 5</ex>
  </topic>
)XML";

// The two embedding topics open with the function group text of the functions topic.
std::string joined(std::string_view head, std::string_view middle, std::string_view tail) {
  // Copying head into an owning string comes first because string_view has no concatenation of its
  // own and the source constants cannot be extended. The result is returned by value, so the
  // caller decides how long it lives.
  std::string s(head);
  // The middle part is inserted exactly as given, with no escaping and no separator. It must
  // therefore already be valid XML text, with any less-than sign written as &lt;. An empty middle
  // is allowed and gives a summary element with no content.
  s += middle;
  s += tail;
  return s;
}

// The keys are upper case while the text and syntax lines use lower case, so a lookup by exact
// comparison has to upper-case the requested name first: pagerank does not equal PAGERANK. Each
// key is an array even when it holds a single name, which gives all table rows the same shape and
// lets an alias be added without touching the table.
constexpr std::string_view kPagerankKeys[] = {"PAGERANK"};
constexpr std::string_view kBetweennessKeys[] = {"BETWEENNESS"};
constexpr std::string_view kDegreeKeys[] = {"DEGREE"};
constexpr std::string_view kClosenessKeys[] = {"CLOSENESS"};
constexpr std::string_view kLouvainKeys[] = {"LOUVAIN"};
constexpr std::string_view kLeidenKeys[] = {"LEIDEN"};
// The second spelling accepts the name without its underscore. Variants have to be listed one by
// one, since nothing in this table strips underscores.
constexpr std::string_view kLabelPropagationKeys[] = {"LABEL_PROPAGATION", "LABELPROPAGATION"};
constexpr std::string_view kConnectedComponentsKeys[] = {"CONNECTED_COMPONENTS",
                                                         "CONNECTEDCOMPONENTS"};
// Three spellings lead to the same fragment: the procedure name, the form without an underscore,
// and the alias CORENESS that the topic text advertises.
constexpr std::string_view kKCoreKeys[] = {"K_CORE", "KCORE", "CORENESS"};
constexpr std::string_view kClusteringCoefficientKeys[] = {"CLUSTERING_COEFFICIENT",
                                                           "CLUSTERINGCOEFFICIENT"};
// CLUSTER is also the beginning of CLUSTERING_COEFFICIENT, so these two topics can be told apart
// only by comparing whole keys and not prefixes.
constexpr std::string_view kClusterKeys[] = {"CLUSTER"};
constexpr std::string_view kOrphanNodeKeys[] = {"ORPHAN_NODE"};
constexpr std::string_view kSelfLoopKeys[] = {"SELF_LOOP"};
constexpr std::string_view kCycle2StepKeys[] = {"CYCLE_2STEP"};
// This key and the other rule keys are the procedure names in upper case with their underscores
// kept, so renaming a rule means changing the key along with the fragment's tags, syntax line and
// examples.
constexpr std::string_view kMissingRequiredEdgeKeys[] = {"MISSING_REQUIRED_EDGE"};
constexpr std::string_view kMissingInboundEdgeKeys[] = {"MISSING_INBOUND_EDGE"};
constexpr std::string_view kDuplicateTitleKeys[] = {"DUPLICATE_TITLE"};
constexpr std::string_view kDuplicateIdKeys[] = {"DUPLICATE_ID"};
constexpr std::string_view kNullPropertyKeys[] = {"NULL_PROPERTY"};
constexpr std::string_view kInverseViolationKeys[] = {"INVERSE_VIOLATION"};
constexpr std::string_view kTransitivityViolationKeys[] = {"TRANSITIVITY_VIOLATION"};
constexpr std::string_view kCardinalityViolationKeys[] = {"CARDINALITY_VIOLATION"};
constexpr std::string_view kTypeDomainViolationKeys[] = {"TYPE_DOMAIN_VIOLATION"};
constexpr std::string_view kTypeRangeViolationKeys[] = {"TYPE_RANGE_VIOLATION"};
constexpr std::string_view kParallelEdgesKeys[] = {"PARALLEL_EDGES"};
// This key and the two below name subjects rather than procedures. They match the name attribute
// of their topic elements, apart from case, and the two should be kept in step.
constexpr std::string_view kOntologyKeys[] = {"ONTOLOGY"};
constexpr std::string_view kNodeSemanticKeys[] = {"NODE_SEMANTIC"};
constexpr std::string_view kRelationshipSemanticKeys[] = {"RELATIONSHIP_SEMANTIC"};

}  // namespace procedure_text

// Returns a view of a table that is built on the first call and reused by later ones. Callers must
// not modify or free what they get, and the view stays usable after the function returns because
// everything behind it has static storage.
std::span<const ReferenceTopic> cypher_procedure_topics() {
  using namespace procedure_text;
  // The string is static because a table row refers to it after this function has returned; a
  // plain local would be destroyed at that point if the row holds only a view. It is declared
  // before topics because the statics of a function are initialized in the order control reaches
  // them, and the table needs the finished text. Since C++11 this first initialization is also
  // guarded when several threads call at once.
  static const std::string node_semantic =
      joined(kNodeSemanticHead, kNodeSemanticText, kNodeSemanticTail);
  // It follows the same lifetime and ordering rule as node_semantic. Head, text and tail must all
  // come from the relationship set: the three parameters of joined() have the same type, so a
  // swapped or mixed argument would still compile and give a wrong fragment.
  static const std::string relationship_semantic =
      joined(kRelationshipSemanticHead, kRelationshipSemanticText, kRelationshipSemanticTail);
  // Each row pairs a key array with its fragment, and nothing but the position ties the two
  // together, so a mismatched pair compiles and answers a request with the wrong topic. Rows
  // follow the order of the definitions above: graph algorithms, then the data-quality rules, then
  // the semantic layer. The last two rows use the lower-case local strings instead of constants,
  // because their text is assembled at run time.
  static const ReferenceTopic topics[] = {
      {kPagerankKeys, kPagerank},
      {kBetweennessKeys, kBetweenness},
      {kDegreeKeys, kDegree},
      {kClosenessKeys, kCloseness},
      {kLouvainKeys, kLouvain},
      {kLeidenKeys, kLeiden},
      {kLabelPropagationKeys, kLabelPropagation},
      {kConnectedComponentsKeys, kConnectedComponents},
      {kKCoreKeys, kKCore},
      {kClusteringCoefficientKeys, kClusteringCoefficient},
      {kClusterKeys, kCluster},
      {kOrphanNodeKeys, kOrphanNode},
      {kSelfLoopKeys, kSelfLoop},
      {kCycle2StepKeys, kCycle2Step},
      {kMissingRequiredEdgeKeys, kMissingRequiredEdge},
      {kMissingInboundEdgeKeys, kMissingInboundEdge},
      {kDuplicateTitleKeys, kDuplicateTitle},
      {kDuplicateIdKeys, kDuplicateId},
      {kNullPropertyKeys, kNullProperty},
      {kInverseViolationKeys, kInverseViolation},
      {kTransitivityViolationKeys, kTransitivityViolation},
      {kCardinalityViolationKeys, kCardinalityViolation},
      {kTypeDomainViolationKeys, kTypeDomainViolation},
      {kTypeRangeViolationKeys, kTypeRangeViolation},
      {kParallelEdgesKeys, kParallelEdges},
      {kOntologyKeys, kOntology},
      {kNodeSemanticKeys, node_semantic},
      {kRelationshipSemanticKeys, relationship_semantic},
  };
  // The array converts to a span that takes its length from the array type, so adding a row needs
  // no separate count. No elements are copied.
  return topics;
}

}  // namespace tovlex::introspection::reference
