// The fluent API reference texts: the compact overview of every method group and the detailed
// topic blocks with examples. Signatures and defaults follow the Python methods; a method whose
// signature changes changes here too.
#include "engine/introspection/describe_reference_tables.h"

namespace tovlex::introspection::reference {

namespace fluent_text {

// Holds the static help text for the fluent Python API and hands it out through the two accessors
// at the end. One constant carries the short overview of the method groups, and each further text
// constant is a detailed block on one topic. Each block is paired in kFluentTopics with the array
// of words it can be asked for by, so a caller takes the overview from fluent_overview_body(), or
// the table from fluent_topics() and picks a row by key. Everything is constexpr data with static
// lifetime, so nothing is assembled or escaped at run time and the accessors can be called in any
// order.
constexpr std::string_view kFluentOverview = R"XML(  <note>Selection model: most methods return a new KnowledgeGraph with updated selection. Data is materialised only on retrieval (collect, to_df, etc.).</note>
  <group name="selection">
    <method sig="select(node_type, sort=None, limit=None, temporal=None, include_secondary=False)">Start a selection with every node of a type (secondary labels too with include_secondary=True).</method>
    <method sig="where(conditions, sort=None, limit=None)">Filter by property: exact, comparison (&gt;,&lt;,&gt;=,&lt;=), string (contains, starts_with, ends_with, regex), in, is_null, is_not_null, negated variants.</method>
    <method sig="where_any(conditions, sort=None, limit=None)">Keep nodes matching at least one of a list of condition dicts (OR).</method>
    <method sig="where_connected(connection_type, direction=None)">Keep nodes that have at least one relationship of the type.</method>
    <method sig="where_orphans(include_orphans=None, sort=None, limit=None)">Keep (or drop) nodes without any relationship.</method>
    <method sig="sort(sort, ascending=None)">Order the nodes of each group by one or more properties.</method>
    <method sig="limit(max_per_group)">Keep at most this many nodes per parent group.</method>
    <method sig="offset(n)">Skip the first n nodes per parent group (pagination).</method>
    <method sig="expand(hops=None)">Add the neighbours within the given number of hops (default 1) to the selection.</method>
  </group>
  <group name="traversal">
    <method sig="traverse(connection_type, level_index=None, direction=None, sort_target=None, limit=None, new_level=None, at=None, during=None, temporal=None, target_type=None, where=None, where_connection=None)">Follow relationships of one type to the nodes at the other end; targets are grouped by the node they were reached from.</method>
    <method sig="compare(target_type, method, *, filter=None, sort=None, limit=None)">Relate the selection to another node type by geometry, distance, text similarity or clusters.</method>
    <method sig="add_properties(properties, keep_selection=None)">Copy or aggregate properties of ancestor levels onto the selected nodes.</method>
    <method sig="create_relationships(connection_type, keep_selection=None, ...)">Write relationships from each parent to the selected nodes of its group.</method>
  </group>
  <group name="spatial">
    <method sig="set_spatial(node_type, *, location=None, geometry=None, points=None, shapes=None)">Declare which properties hold a node type's coordinates or WKT geometry.</method>
    <method sig="near_point(center_lat, center_lon, max_distance, lat_field=None, lon_field=None)">Keep nodes within a distance in degrees (fast, approximate).</method>
    <method sig="near_point_m(center_lat, center_lon, max_distance_m, lat_field=None, lon_field=None)">Keep nodes within a geodesic distance in meters.</method>
    <method sig="within_bounds(min_lat, max_lat, min_lon, max_lon, lat_field=None, lon_field=None)">Keep nodes inside a latitude/longitude box.</method>
    <method sig="contains_point(lat, lon, geometry_field=None)">Keep nodes whose geometry contains the point.</method>
    <method sig="intersects_geometry(query_wkt, geometry_field=None)">Keep nodes whose geometry intersects a WKT shape.</method>
    <method sig="bounds(lat_field=None, lon_field=None, as_shapely=False)">Bounding box of the selection.</method>
    <method sig="centroid(lat_field=None, lon_field=None, as_shapely=False)">Mean location of the selection.</method>
  </group>
  <group name="temporal">
    <method sig="valid_at(date=None, date_from_field=None, date_to_field=None)">Keep nodes valid on a date (default today); open ends count as valid.</method>
    <method sig="valid_during(start_date, end_date, date_from_field=None, date_to_field=None)">Keep nodes whose validity overlaps a date range.</method>
  </group>
  <group name="retrieval">
    <method sig="collect(limit=None)">Materialise the selected nodes as node dicts.</method>
    <method sig="collect_grouped(group_by, *, parent_info=False, flatten_single_parent=True)">Materialise the nodes grouped by their parent.</method>
    <method sig="to_df(*, include_type=True, include_id=True)">The selected nodes as a pandas DataFrame.</method>
    <method sig="cypher(query).to_gdf(geometry_column='geometry', crs=None)">A query result as a geopandas GeoDataFrame built from its WKT column.</method>
    <method sig="ids()">The ids of the selected nodes.</method>
    <method sig="node(node_type, node_id)">Look one node up by type and id (None when absent).</method>
    <method sig="count(level_index=None, group_by_parent=None, store_as=None)">Number of selected nodes, optionally per parent or stored as a property.</method>
    <method sig="len()">Number of selected nodes.</method>
    <method sig="sample(n)">A random sample of the selected nodes.</method>
    <method sig="titles(limit=None, indices=None, flatten_single_parent=None)">The titles of the selected nodes, grouped by parent.</method>
    <method sig="get_properties(properties, limit=None, indices=None)">Chosen properties of the selected nodes as tuples.</method>
  </group>
  <group name="statistics">
    <method sig="statistics(property, level_index=None, group_by=None)">Count, mean, standard deviation, min, max and sum of a numeric property.</method>
    <method sig="calculate(expression, level_index=None, store_as=None, keep_selection=None)">Evaluate an arithmetic or aggregate expression over the selection, optionally storing it.</method>
    <method sig="unique_values(property, group_by_parent=None, level_index=None)">Distinct values of a property.</method>
    <method sig="degrees()">Number of relationships of each selected node.</method>
  </group>
  <group name="algorithms">
    <method sig="shortest_path(source_type, source_id, target_type, target_id, ...)">One shortest path between two nodes as a list of node dicts (None when unreachable).</method>
    <method sig="shortest_path_length(source_type, source_id, target_type, target_id, ...)">Hop count of the shortest path (None when unreachable).</method>
    <method sig="shortest_path_lengths_batch(node_type, pairs, connection_types=None)">Hop counts for many (source, target) pairs in one call.</method>
    <method sig="shortest_path_lengths_from(source_type, source_id, target_type=None)">Hop counts from one node to every reachable node.</method>
    <method sig="are_connected(source_type, source_id, target_type, target_id, ...)">Whether any path joins the two nodes.</method>
    <method sig="all_paths(source_type, source_id, target_type, target_id, max_hops=None, ...)">Enumerate all paths (max_hops defaults to 5).</method>
    <method sig="pagerank(damping_factor=None, max_iterations=None, tolerance=None, ...)">PageRank centrality (damping_factor defaults to 0.85).</method>
    <method sig="betweenness_centrality(normalized=None, sample_size=None, ...)">Betweenness centrality, optionally sampled.</method>
    <method sig="louvain_communities(weight_property=None, resolution=None, ...)">Community detection (Louvain; resolution defaults to 1.0).</method>
    <method sig="connected_components(weak=None, titles_only=None)">Connected component analysis (weak defaults to True).</method>
  </group>
  <group name="vectors">
    <method sig="set_embedder(model)">Register the model that embeds texts (an object with dimension and embed()).</method>
    <method sig="embed_texts(node_type, text_column, batch_size=256, show_progress=True, ...)">Embed a text property with the registered model into the store text_column + '_emb'.</method>
    <method sig="search_text(text_column, query, top_k=10, metric=None, to_df=False)">Rank the selection by similarity to a query text.</method>
    <method sig="vector_search(text_column, query_vector, top_k=10, metric=None, to_df=False)">Rank the selection by similarity to a query vector.</method>
  </group>
  <group name="timeseries">
    <method sig="set_timeseries(node_type, *, resolution, channels=None, units=None)">Declare a node type's time-series channels and resolution.</method>
    <method sig="add_timeseries(node_type, *, data, fk, time_key, channels, resolution=None)">Load time-series rows and attach them to their nodes.</method>
    <method sig="timeseries(node_id, channel=None, start=None, end=None)">Read one node's series, optionally one channel and a time window.</method>
  </group>
  <group name="mutation">
    <method sig="update(properties, keep_selection=None)">Set properties on every selected node, in the returned graph: g = g.select(...).update({...})['graph'] keeps it.</method>
  </group>
  <group name="loading">
    <method sig="add_nodes(data, node_type, unique_id_field, node_title_field=None, columns=None, ...)">Upsert nodes from a DataFrame.</method>
    <method sig="add_relationships(data, connection_type, source_type, source_id_field, target_type, target_id_field, ...)">Add relationships from a DataFrame, matching endpoints by id.</method>
    <method sig="extend(other, conflict_handling=None)">Merge another graph into this one.</method>
    <method sig="tovlex.from_blueprint(blueprint_path, ...)">Build a graph from a blueprint JSON file and its CSV inputs.</method>
    <method sig="tovlex.from_records_native(records_json, ...)">Build a graph from inline JSON records.</method>
  </group>
  <group name="export">
    <method sig="export(path, format=None, selection_only=None)">Write GraphML, GEXF, D3 JSON, CSV or SQL, chosen by format or by the file ending.</method>
    <method sig="export_csv(path, selection_only=None, verbose=False)">Write a CSV directory tree with a reload blueprint.</method>
    <method sig="save(path=None, *, fsync=True)">Binary .tvx v6 file (columnar, supports larger-than-RAM loading).</method>
    <method sig="tovlex.load(path, *, storage=None, defer_index_rebuild=None, max_load_mb=None)">Load a saved .tvx file.</method>
  </group>
  <group name="set_ops">
    <method sig="union(other)">Nodes selected in either handle.</method>
    <method sig="intersection(other)">Nodes selected in both handles.</method>
    <method sig="difference(other)">Nodes selected here but not in the other handle.</method>
  </group>
  <group name="indexes">
    <method sig="create_index(node_type, property)">Hash equality index (serves = and IN).</method>
    <method sig="create_range_index(node_type, property)">B-tree range index (serves the ordering comparisons).</method>
    <method sig="create_composite_index(node_type, properties)">Equality index over several properties together.</method>
  </group>
  <group name="skills">
    <method sig="list_skills()">Markdown methodology this graph carries about itself, name + description only. Stored under the TovlexSkill system label, which every node-type listing hides.</method>
    <method sig="get_skill(name)">One skill with its Markdown body.</method>
    <method sig="set_skill(name, description, body='', references_tools=None, delivery='lazy')">Create or replace a skill, returning it as stored.</method>
    <method sig="delete_skill(name)">Remove a skill; False when there was none by that name.</method>
    <method sig="import_skills(path) / export_skills(path)">Read SKILL.md files (one file, or every .md in a directory), or write every skill to a directory as name.md.</method>
  </group>
  <group name="recipes">
    <method sig="list_recipes()">Named, parameterised, read-only Cypher this graph carries for itself, keyed (recipe, name). Stored under the TovlexRecipe system label, which every node-type listing hides.</method>
    <method sig="get_recipe(recipe, name)">One recipe query with its Cypher and parameter schema.</method>
    <method sig="set_recipe(recipe, name, description, cypher, parameters=None, recipe_description=None, tool=None)">Store a query. Refused unless the Cypher is read-only and the parameter schema matches its $parameters exactly. tool= names an MCP tool an agent host serves the query under directly.</method>
    <method sig="delete_recipe(recipe, name)">Remove one recipe query.</method>
    <method sig="import_recipes(path) / export_recipes(path)">Import a JSON recipe catalogue (same-keyed queries replaced), or write every recipe query out as one.</method>
  </group>
  <group name="transactions">
    <method sig="begin(timeout_ms=None)">Read-write transaction on a private copy; commit() publishes it. Use as context manager.</method>
    <method sig="begin_read(timeout_ms=None)">Read-only transaction over a snapshot. Use as context manager.</method>
  </group>
)XML";

// Comparison operators are spelled as XML entities even inside the Python examples, because a bare
// less-than sign would break the markup; a reader sees the plain operator after decoding.
// Backslash escapes are not processed in a raw literal, so the regex example reaches the reader
// exactly as typed. Two operators in one dict must both hold: the comparison example keeps prices
// from 100 to 500, both ends included. In the pagination example, offset(20) and limit(10) give
// the 21st to 30th node by name within a group. The expand method is described in the overview and
// not listed here.
constexpr std::string_view kSelection = R"XML(  <selection>
    <desc>Select and filter nodes using method chaining. All filter methods return a new lazy selection.</desc>
    <methods>
      <m sig="select(node_type, sort=None, limit=None, temporal=None, include_secondary=False)">Start from every node of a type; sort and limit apply at once. include_secondary=True also takes nodes that carry the type as a secondary label.</m>
      <m sig="where(conditions, sort=None, limit=None)">Keep nodes whose properties satisfy every condition of the dict: a plain value is equality; an operator dict takes =, !=, &gt;, &lt;, &gt;=, &lt;=, contains, starts_with, ends_with, regex, in, not_in, is_null, is_not_null and the negated string forms.</m>
      <m sig="where_any(conditions, sort=None, limit=None)">Keep nodes satisfying at least one condition dict of the list (OR of ANDs).</m>
      <m sig="where_connected(connection_type, direction=None)">Keep nodes with at least one relationship of the type; direction 'outgoing' or 'incoming', None for either.</m>
      <m sig="where_orphans(include_orphans=None, sort=None, limit=None)">Keep only nodes without relationships (include_orphans=False keeps the connected ones instead).</m>
      <m sig="sort(sort, ascending=None)">Order each group by a property name, a (name, ascending) tuple or a list of them.</m>
      <m sig="limit(max_per_group) / offset(n)">Pagination (both are per parent group).</m>
    </methods>
    <examples>
      <ex desc="exact match">graph.select('Product').where({'category': 'tools'})</ex>
      <ex desc="comparison">graph.select('Product').where({'price': {'&gt;=': 100, '&lt;=': 500}})</ex>
      <ex desc="string search">graph.select('Product').where({'name': {'contains': 'drill'}})</ex>
      <ex desc="IN list">graph.select('Product').where({'category': {'in': ['tools', 'garden']}})</ex>
      <ex desc="null check">graph.select('Product').where({'discontinued': {'is_null': True}})</ex>
      <ex desc="regex">graph.select('Product').where({'sku': {'regex': '^TL-[0-9]+$'}})</ex>
      <ex desc="OR logic">graph.select('Product').where_any([{'category': 'tools'}, {'price': {'&lt;': 10}}])</ex>
      <ex desc="pagination">graph.select('Product').sort('name').offset(20).limit(10).collect()</ex>
    </examples>
  </selection>
)XML";

// The point to keep when editing is that each traverse call adds a level grouped by source,
// because limits and counts are then read per source and not over the whole result. With two
// companies that have three and five matching people, a later limit of 2 leaves two people for
// each company, four in all. The full traverse signature stands here and in kFluentOverview, so a
// new parameter goes into both. A direction of None means both ways, which is why the examples
// where the way matters pass it explicitly.
constexpr std::string_view kTraversal = R"XML(  <traversal>
    <desc>Move from the selected nodes along relationships. Each traversal adds a selection level whose nodes are grouped by the node they were reached from, so later limit, count and collect_grouped work per source.</desc>
    <methods>
      <m sig="traverse(connection_type, level_index=None, direction=None, sort_target=None, limit=None, new_level=None, at=None, during=None, temporal=None, target_type=None, where=None, where_connection=None)">Follow edges. direction: 'outgoing', 'incoming', or None (both).</m>
      <m sig="add_properties(properties, keep_selection=None)">Copy properties of ancestor levels onto the selected nodes, or aggregate them (count, sum, mean, std) per node.</m>
      <m sig="create_relationships(connection_type, keep_selection=None, ...)">Write one relationship of the type from each parent to every node of its group.</m>
    </methods>
    <examples>
      <ex desc="basic outgoing">graph.select('Person').where({'name': 'Ada'}).traverse('KNOWS', direction='outgoing').collect()</ex>
      <ex desc="incoming with filter">graph.select('Company').traverse('WORKS_AT', direction='incoming', where={'age': {'&gt;': 30}})</ex>
      <ex desc="target type filter">graph.select('Person').traverse('LIKES', target_type='Book')</ex>
      <ex desc="multi-hop chain">graph.select('Person').traverse('WORKS_AT').traverse('LOCATED_IN').titles()</ex>
    </examples>
  </traversal>
)XML";

// The sig attributes here show the accepted forms of the second argument, not the full signature;
// the keyword-only filter, sort and limit are listed in the compare entry of the overview.
// Geometry tests that need no settings are passed as a plain string, while the others are a dict
// whose 'type' entry selects the method. The relation is read from the selected node to the
// target: select('Block').compare('Well', 'contains') asks which wells lie in each block, so
// swapping the two types asks a different question. In the distance example, max_m of 50000 means
// 50 km.
constexpr std::string_view kCompare = R"XML(  <compare>
    <desc>Relate the selected nodes to the nodes of another type without stored relationships: by geometry, by distance, by text similarity or by clustering. The matches form a new selection level grouped by the selected node.</desc>
    <methods>
      <m sig="compare(target_type, 'contains')">Targets whose location lies inside the selected node's geometry.</m>
      <m sig="compare(target_type, 'intersects')">Targets whose geometry overlaps the selected node's geometry.</m>
      <m sig="compare(target_type, {'type': 'distance', 'max_m': meters})">Targets within a geodesic distance in meters.</m>
      <m sig="compare(target_type, {'type': 'text_score', 'property': column, 'threshold': t})">Targets whose embedding of the text column is at least this similar.</m>
      <m sig="compare(target_type, {'type': 'cluster', ...})">Cluster the selected and target nodes together and pair nodes that share a cluster.</m>
    </methods>
    <examples>
      <ex desc="spatial containment">graph.select('Block').compare('Well', 'contains').collect_grouped('Block')</ex>
      <ex desc="distance">graph.select('Field').compare('Field', {'type': 'distance', 'max_m': 50000})</ex>
      <ex desc="semantic">graph.select('Paper').compare('Paper', {'type': 'text_score', 'property': 'abstract', 'threshold': 0.8})</ex>
      <ex desc="clustering">graph.select('Well').compare('Well', {'type': 'cluster', 'method': 'dbscan', 'eps': 5000})</ex>
    </examples>
  </compare>
)XML";

// The two distance filters take the same kind of centre but different units, and a mix-up gives a
// plausible call with a very different reach. By the figure in the text, 0.5 degrees is about 55
// km north to south, while 25000 meters is 25 km. A degree of longitude shrinks with latitude: at
// 60.5 north it is roughly half of its length at the equator, which is why the degree filter is
// called approximate. within_bounds takes both latitudes first and then both longitudes, so the
// example covers 58 to 62 north and 1 to 5 east.
constexpr std::string_view kSpatial = R"XML(  <spatial>
    <desc>Location and geometry filters. A node type first declares which properties hold its coordinates or WKT geometry with set_spatial; the filters then read that configuration unless fields are passed.</desc>
    <methods>
      <m sig="set_spatial(node_type, *, location=None, geometry=None, points=None, shapes=None)">Declare location=('lat', 'lon') and/or geometry='wkt_column' (named extra points and shapes too).</m>
      <m sig="near_point(center_lat, center_lon, max_distance, lat_field=None, lon_field=None)">Filter by distance in degrees (fast, approximate). ~111km per degree at equator.</m>
      <m sig="near_point_m(center_lat, center_lon, max_distance_m, lat_field=None, lon_field=None)">Geodesic distance filter in meters (WGS84, Vincenty).</m>
      <m sig="within_bounds(min_lat, max_lat, min_lon, max_lon, lat_field=None, lon_field=None)">Keep nodes inside the box, bounds included.</m>
      <m sig="contains_point(lat, lon, geometry_field=None)">Keep nodes whose geometry contains the point.</m>
      <m sig="intersects_geometry(query_wkt, geometry_field=None)">Keep nodes whose geometry intersects the WKT shape.</m>
      <m sig="bounds(lat_field=None, lon_field=None, as_shapely=False)">Bounding box of the selection as a dict (or a shapely box).</m>
      <m sig="centroid(lat_field=None, lon_field=None, as_shapely=False)">Mean location of the selection as a dict (or a shapely point).</m>
    </methods>
    <examples>
      <ex desc="setup">graph.set_spatial('Field', location=('lat', 'lon'))</ex>
      <ex desc="near point (degrees)">graph.select('Field').near_point(60.5, 3.5, 0.5)</ex>
      <ex desc="near point (meters)">graph.select('Field').near_point_m(60.5, 3.5, 25000)</ex>
      <ex desc="bounding box">graph.select('Field').within_bounds(58.0, 62.0, 1.0, 5.0)</ex>
      <ex desc="point in polygon">graph.select('Block').contains_point(60.5, 3.5)</ex>
    </examples>
  </spatial>
)XML";

// The boundary rules stated here are the contract a reader relies on, so they must match the
// filters. Both ends are inclusive: a contract that starts on 2024-06-01 is valid at 2024-06-01,
// and one that starts on 2024-12-31 still overlaps the range example. A missing start or end
// counts as unbounded on that side, so a node with neither date passes both filters. The custom
// columns example passes the two field names by keyword, which lets the reader see which one is
// the start and which the end.
constexpr std::string_view kTemporal = R"XML(  <temporal>
    <desc>Validity filters over date properties. A node is valid when its start lies on or before the date and its end on or after it; a missing start or end is open-ended.</desc>
    <methods>
      <m sig="valid_at(date=None, date_from_field=None, date_to_field=None)">Keep nodes valid on the date (today when omitted).</m>
      <m sig="valid_during(start_date, end_date, date_from_field=None, date_to_field=None)">Keep nodes whose validity overlaps the range, both ends included.</m>
    </methods>
    <examples>
      <ex desc="point in time">graph.select('Contract').valid_at('2024-06-01')</ex>
      <ex desc="range overlap">graph.select('Contract').valid_during('2024-01-01', '2024-12-31')</ex>
      <ex desc="custom columns">graph.select('Licence').valid_at('2020-01-01', date_from_field='granted', date_to_field='expires')</ex>
    </examples>
  </temporal>
)XML";

// These are the calls that end a lazy chain, so the description tells the reader where the cost of
// copying arises. Their results differ in shape: node dicts, a dict keyed by parent, a DataFrame,
// a GeoDataFrame, plain ids or tuples. The to_gdf entry is written as cypher(query).to_gdf(...)
// because it belongs to a query result and not to a selection. The node lookup goes through the id
// index and gives None for an unknown id, whereas the existence check example counts a filtered
// selection, with the greater-than sign written as an entity.
constexpr std::string_view kRetrieval = R"XML(  <retrieval>
    <desc>Materialise the selection. Until one of these is called nothing is copied out of the graph.</desc>
    <methods>
      <m sig="collect(limit=None)">The selected nodes as node dicts (type, id, title and properties).</m>
      <m sig="collect_grouped(group_by, *, parent_info=False, flatten_single_parent=True)">The nodes as a dict keyed by the parent they were reached from.</m>
      <m sig="to_df(*, include_type=True, include_id=True)">A pandas DataFrame, one row per selected node.</m>
      <m sig="cypher(query).to_gdf(geometry_column='geometry', crs=None)">A query result as a geopandas GeoDataFrame built from its WKT column.</m>
      <m sig="ids()">The ids of the selected nodes.</m>
      <m sig="node(node_type, node_id)">One node by type and id through the id index, None when absent.</m>
      <m sig="count(level_index=None, group_by_parent=None, store_as=None)">Number of selected nodes, per parent when asked, or stored on each parent as a property.</m>
      <m sig="len()">Number of selected nodes.</m>
      <m sig="sample(n)">A random sample of n selected nodes.</m>
      <m sig="titles(limit=None, indices=None, flatten_single_parent=None)">The titles, grouped by parent.</m>
      <m sig="get_properties(properties, limit=None, indices=None)">Tuples of the chosen properties per node.</m>
    </methods>
    <examples>
      <ex desc="collect all">graph.select('Field').collect()</ex>
      <ex desc="to dataframe">graph.select('Field').where({'status': 'active'}).to_df()</ex>
      <ex desc="single lookup">graph.node('Field', 'TROLL')</ex>
      <ex desc="existence check">graph.select('Field').where({'name': 'Troll'}).len() &gt; 0</ex>
      <ex desc="count by group">graph.select('Field').traverse('HAS_WELL').count(group_by_parent=True)</ex>
      <ex desc="random sample">graph.select('Well').sample(5)</ex>
    </examples>
  </retrieval>
)XML";

// Grouping comes from two sources that should not be confused: group_by names a property, while
// the per-parent results follow the level made by an earlier traverse. In the calculate example,
// avg(depth) is therefore worked out for the wells of each field, and store_as gives the name
// under which the result is kept. For the expression in the method text, a parent with two nodes
// of volume 10 and 30 yields 40 / 2 = 20. Storing a result is a write, so the rule about keeping
// the returned graph, given in kMutation, applies to it as well.
constexpr std::string_view kStatistics = R"XML(  <statistics>
    <desc>Numbers over the selection: descriptive statistics of a property, computed expressions, distinct values and degrees.</desc>
    <methods>
      <m sig="statistics(property, level_index=None, group_by=None)">Count, mean, standard deviation, min, max and sum of a numeric property, per group with group_by.</m>
      <m sig="calculate(expression, level_index=None, store_as=None, keep_selection=None)">Evaluate an expression such as 'sum(volume) / count(*)' per parent, or store a per-node expression as a property.</m>
      <m sig="unique_values(property, group_by_parent=None, level_index=None)">Distinct values of a property, per parent when asked.</m>
      <m sig="degrees()">Relationship count of each selected node.</m>
    </methods>
    <examples>
      <ex desc="basic stats">graph.select('Well').statistics('depth')</ex>
      <ex desc="grouped stats">graph.select('Field').traverse('HAS_WELL').statistics('depth', group_by='status')</ex>
      <ex desc="calculate">graph.select('Field').traverse('HAS_WELL').calculate('avg(depth)', store_as='mean_well_depth')</ex>
      <ex desc="unique">graph.select('Well').unique_values('status')</ex>
    </examples>
  </statistics>
)XML";

// Several signatures show None for parameters that have an effective default, so the prose has to
// carry the real value: 0.85 for damping_factor, 5 for max_hops, 1.0 for resolution and True for
// weak. Those four are repeated in kFluentOverview and have to change together; the 100 iterations
// of label propagation stand only here. The dots in a signature leave out shared options, and the
// examples are where directed and via_types are shown. The arrows in the community entries are not
// ASCII, so this file has to be read as UTF-8, and the view's size counts bytes, not characters.
constexpr std::string_view kAlgorithms = R"XML(  <algorithms>
    <desc>Graph algorithms on the whole graph or a chosen relationship projection: paths between nodes, centralities and communities. Results come back as Python values; the Cypher procedures give the same answers inside a query.</desc>
    <methods>
      <m sig="shortest_path(source_type, source_id, target_type, target_id, ...)">One shortest path as a list of node dicts, None when unreachable.</m>
      <m sig="shortest_path_length(source_type, source_id, target_type, target_id, ...)">Hop count of the shortest path, None when unreachable.</m>
      <m sig="shortest_path_ids(source_type, source_id, target_type, target_id, ...)">The ids along the shortest path.</m>
      <m sig="shortest_path_indices(source_type, source_id, target_type, target_id, ...)">The node indices along the shortest path.</m>
      <m sig="shortest_path_lengths_batch(node_type, pairs, connection_types=None)">Hop counts for many (source id, target id) pairs in one pass.</m>
      <m sig="shortest_path_lengths_from(source_type, source_id, target_type=None)">Hop counts from one node to every node it reaches.</m>
      <m sig="are_connected(source_type, source_id, target_type, target_id, ...)">True when any path joins the two nodes.</m>
      <m sig="all_paths(source_type, source_id, target_type, target_id, max_hops=None, max_results=None)">All paths up to max_hops (default 5); max_results caps the count.</m>
      <m sig="pagerank(damping_factor=None, max_iterations=None, tolerance=None, ...)">PageRank scores (damping_factor defaults to 0.85).</m>
      <m sig="betweenness_centrality(normalized=None, sample_size=None, ...)">Betweenness scores; sample_size approximates on large graphs.</m>
      <m sig="degree_centrality(normalized=None, connection_types=None, top_k=None)">Degree scores.</m>
      <m sig="closeness_centrality(normalized=None, sample_size=None, connection_types=None)">Closeness scores.</m>
      <m sig="louvain_communities(weight_property=None, resolution=None, ...)">Louvain communities → dict (resolution defaults to 1.0).</m>
      <m sig="label_propagation(max_iterations=None, connection_types=None)">Label propagation communities → dict (max_iterations defaults to 100).</m>
      <m sig="connected_components(weak=None, titles_only=None)">Components as lists of nodes (weak defaults to True).</m>
    </methods>
    <examples>
      <ex desc="shortest path">graph.shortest_path('Person', 'ada', 'Person', 'alan')</ex>
      <ex desc="path length">graph.shortest_path_length('Person', 'ada', 'Person', 'alan')</ex>
      <ex desc="filtered path">graph.shortest_path('Person', 'ada', 'Person', 'alan', connection_types=['KNOWS'])</ex>
      <ex desc="directed hop count">graph.shortest_path_length('Person', 'ada', 'Person', 'alan', directed=True)</ex>
      <ex desc="person-to-person only">graph.shortest_path_length('Person', 'ada', 'Person', 'alan', via_types=['Person'])</ex>
      <ex desc="one source many targets">graph.shortest_path_lengths_from('Person', 'ada', target_type='Person')</ex>
      <ex desc="pagerank">graph.pagerank(damping_factor=0.85)</ex>
      <ex desc="communities">graph.louvain_communities(resolution=1.0)</ex>
      <ex desc="components">graph.connected_components(weak=True)</ex>
    </examples>
  </algorithms>
)XML";

// Store naming is the part that trips callers: the vectors of 'abstract' live in a store called
// 'abstract_emb', yet the calls take the text column name 'abstract'. The set and add forms differ
// in what survives: with vectors for a and b stored, setting {c: vector} leaves c alone, while
// adding it leaves all three. Searching by text embeds the query first, so a model has to be
// registered, whereas vector_search takes a ready vector and does not need one for the query.
// Related calls share one sig, separated by slashes, and their description follows the same order.
constexpr std::string_view kVectors = R"XML(  <vectors>
    <desc>Embeddings and vector search. A store holds one vector per node for a (node type, text column) pair under the name text_column + '_emb'; relationships have stores of their own. Search ranks the current selection.</desc>
    <methods>
      <m sig="set_embedder(model)">Register the model (an object with dimension and embed(texts)) that embeds texts and queries.</m>
      <m sig="embed_texts(node_type, text_column, batch_size=256, show_progress=True, ...)">Embed a text property with the registered model; mode='missing' only fills nodes without a vector.</m>
      <m sig="set_embeddings(node_type, text_column, embeddings, metric=None)">Replace a store with {id: vector} entries.</m>
      <m sig="add_embeddings(node_type, text_column, embeddings, metric=None)">Upsert {id: vector} entries into a store.</m>
      <m sig="search_text(text_column, query, top_k=10, metric=None, to_df=False)">Embed the query and rank the selection by similarity.</m>
      <m sig="vector_search(text_column, query_vector, top_k=10, metric=None, to_df=False)">Rank the selection by similarity to a vector; exact unless an index serves it.</m>
      <m sig="build_vector_index(node_type, text_column, m=None, ef_construction=None, ...)">Build the HNSW index of a store for approximate search on large stores.</m>
      <m sig="refresh_vector_index(node_type, text_column) / drop_vector_index(node_type, text_column) / has_vector_index(node_type, text_column)">Catch the index up with the store, remove it, or ask whether it exists.</m>
      <m sig="embeddings(node_type, text_column) / embedding(node_type, text_column, node_id) / relationship_embeddings(relationship_type, text_column) / relationship_embedding(relationship_type, text_column, address)">Read a whole store or one vector.</m>
      <m sig="remove_embeddings(node_type, text_column) / embedding_dim(node_type, text_column)">Delete a store, or read its dimension.</m>
      <m sig="set_relationship_embeddings(relationship_type, text_column, embeddings) / add_relationship_embeddings(relationship_type, text_column, embeddings) / embed_relationship_texts(relationship_type, text_column, batch_size=256)">The relationship stores: replace, upsert or embed with the registered model.</m>
    </methods>
    <examples>
      <ex desc="setup">graph.set_embedder(model)</ex>
      <ex desc="embed">graph.embed_texts('Paper', 'abstract')</ex>
      <ex desc="index large store">graph.build_vector_index('Paper', 'abstract')</ex>
      <ex desc="text search">graph.select('Paper').search_text('abstract', 'graph databases', top_k=5)</ex>
      <ex desc="exact search">graph.select('Paper').vector_search('abstract', [0.1, 0.2, 0.3], top_k=5)</ex>
    </examples>
  </vectors>
)XML";

// In the examples the word 'month' plays two parts: as resolution it is the time step of the
// series, and as time_key it names the column of the DataFrame that holds the time. The fk column
// holds node ids, so 'well_id' links each production row to its well. units may cover part of the
// channels, as in the schema example, which gives one for 'oil' and none for 'gas'. The inline
// form passes the time key and channels through add_nodes, so the nodes and their series come from
// the same DataFrame in one call.
constexpr std::string_view kTimeseries = R"XML(  <timeseries>
    <desc>Time series attached to nodes: a node type declares its channels and resolution, rows are loaded against node ids, and each node's series is read back by channel and time window.</desc>
    <methods>
      <m sig="set_timeseries(node_type, *, resolution, channels=None, units=None)">Declare the series schema of a node type.</m>
      <m sig="add_timeseries(node_type, *, data, fk, time_key, channels, resolution=None)">Load rows of a DataFrame, matching fk to node ids.</m>
      <m sig="timeseries(node_id, channel=None, start=None, end=None)">One node's series, optionally one channel and a window.</m>
      <m sig="timeseries_config(node_type=None)">The declared series schemas.</m>
    </methods>
    <examples>
      <ex desc="schema">graph.set_timeseries('Well', resolution='month', channels=['oil', 'gas'], units={'oil': 'Sm3'})</ex>
      <ex desc="bulk load">graph.add_timeseries('Well', data=production_df, fk='well_id', time_key='month', channels=['oil', 'gas'])</ex>
      <ex desc="retrieve">graph.timeseries('W-1', channel='oil', start='2020-01', end='2020-12')</ex>
      <ex desc="inline loading">graph.add_nodes(wells_df, 'Well', 'well_id', timeseries={'time_key': 'month', 'channels': ['oil']})</ex>
    </examples>
  </timeseries>
)XML";

// The long description exists because the effect of a fluent write is easy to lose. The chain
// holds the graph through the variable and through the view, so the write goes to a copy and the
// starting variable keeps the old data. That is why the first example assigns ['graph'] back to
// graph, and the second reads its count from the returned graph. The return shapes differ too:
// update gives a dict, while create_relationships gives the graph directly. A Cypher write on the
// variable itself needs no reassignment. The dash in the update entry is a multi-byte UTF-8
// character.
constexpr std::string_view kMutation = R"XML(  <mutation>
    <desc>Write to the selected nodes. A chain (graph.select(...).where(...)) holds the graph twice, through the graph variable and through the view, so its write lands on a copy of the graph that the variable the chain started from never sees, and a UserWarning says so. Keep the result by taking the returned graph: g = g.select(...).update({...})['graph']; g = g.select(...).create_relationships('LINK'); g = g.select(...).calculate(..., store_as='x'). A write through g.cypher('MATCH ... SET ...') changes g itself. The write follows the same guards as a Cypher write (read-only mode, locked schema).</desc>
    <methods>
      <m sig="update(properties, keep_selection=None)">Batch property update; properties is a {prop: value} dict. Existing values are overwritten — there is no conflict_handling here (that argument belongs to add_nodes()). Returns a dict: the changed graph is under 'graph' (g = g.select(...).update({...})['graph'] keeps it), the count under 'nodes_updated'.</m>
    </methods>
    <examples>
      <ex desc="set property and keep the changed graph">graph = graph.select('Well').where({'status': 'plugged'}).update({'active': False})['graph']</ex>
      <ex desc="keep the selection">graph.select('Well').update({'checked': True}, keep_selection=True)['graph'].count()</ex>
    </examples>
  </mutation>
)XML";

// The order of the id and endpoint arguments is what the examples have to get right, because they
// are passed by position. For relationships it is the type, then source type and source column,
// then target type and target column. In the query example, RETURN w.field AS f, w.id AS w makes a
// DataFrame with columns f and w, and the call then names f as the field id and w as the well id.
// The three words for missing endpoints in the records entry are the literal option values. A
// semicolon joins two statements where an example needs both on one line.
constexpr std::string_view kLoading = R"XML(  <loading>
    <desc>Bring data in: nodes and relationships from DataFrames or lists of dicts, whole graphs from a blueprint or from inline records, and other graphs merged in.</desc>
    <methods>
      <m sig="add_nodes(data, node_type, unique_id_field, node_title_field=None, columns=None, ...)">Upsert nodes from a DataFrame; conflict_handling decides what happens to existing properties.</m>
      <m sig="add_relationships(data, connection_type, source_type, source_id_field, target_type, target_id_field, ...)">Add relationships from a DataFrame, matching endpoints by id.</m>
      <m sig="replace_relationships(data, connection_type, source_type, source_id_field, target_type, target_id_field, ...)">Replace the relationships of the type from the listed sources.</m>
      <m sig="add_nodes_bulk(nodes, *, git_sha=None, modified_by=None)">Several node types in one call from a list of specs.</m>
      <m sig="add_relationships_bulk(connections, *, git_sha=None, modified_by=None)">Several relationship types in one call from a list of specs.</m>
      <m sig="tovlex.from_blueprint(blueprint_path, ...)">Build a graph from a blueprint JSON and its CSV inputs.</m>
      <m sig="tovlex.from_records_native(records_json, ...)">Build from inline JSON records. Missing endpoints: 'vivify'|'drop'|'error' (atomic).</m>
    </methods>
    <examples>
      <ex desc="basic nodes">graph.add_nodes(df, 'Field', 'field_id', 'name')</ex>
      <ex desc="with spatial">graph.add_nodes(df, 'Field', 'field_id', 'name'); graph.set_spatial('Field', location=('lat', 'lon'))</ex>
      <ex desc="edges">graph.add_relationships(links_df, 'HAS_WELL', 'Field', 'field_id', 'Well', 'well_id')</ex>
      <ex desc="edges from query">graph.add_relationships(graph.cypher('MATCH (w:Well) RETURN w.field AS f, w.id AS w').to_df(), 'HAS_WELL', 'Field', 'f', 'Well', 'w')</ex>
      <ex desc="blueprint">tovlex.from_blueprint('blueprint.json')</ex>
    </examples>
  </loading>
)XML";

// Two kinds of output are described together, and they serve different ends. The binary file is
// written by save and read back by tovlex.load, which is why loading a saved graph is explained
// here and not in kLoading. The CSV tree comes back another way: export_csv('out') also writes
// out/blueprint.json, and from_blueprint on that path rebuilds the graph. A plain export picks its
// format from the file ending when none is passed, so 'graph.graphml' needs no format argument.
// The overview names the version of the .tvx format and this block does not, so a new version is
// an edit there.
constexpr std::string_view kExport = R"XML(  <export>
    <desc>Write the graph or the selection out, and save and load the binary file.</desc>
    <methods>
      <m sig="export(path, format=None, selection_only=None)">GraphML, GEXF, D3 JSON, node and edge CSV or SQLite script, chosen by format or the file ending.</m>
      <m sig="export_string(format=None, selection_only=None)">The same documents as a string (D3 JSON by default).</m>
      <m sig="export_csv(path, selection_only=None, verbose=False)">A CSV directory tree with a blueprint.json that rebuilds the graph.</m>
      <m sig="save(path=None, *, fsync=True)">Write the binary .tvx file (columnar).</m>
      <m sig="tovlex.load(path, *, storage=None, defer_index_rebuild=None, max_load_mb=None)">Load a .tvx file.</m>
    </methods>
    <examples>
      <ex desc="graphml">graph.export('graph.graphml')</ex>
      <ex desc="csv roundtrip">graph.export_csv('out'); tovlex.from_blueprint('out/blueprint.json')</ex>
      <ex desc="binary">graph.save('graph.tvx'); tovlex.load('graph.tvx')</ex>
    </examples>
  </export>
)XML";

// The choice of index follows from the condition to be served: a hash index answers equality and
// IN but has no order, so depth comparisons need the B-tree kind, as the range example shows. The
// text index is a third kind, used for BM25 ranking through text_bm25() and not for where
// conditions; it is documented here and not in kVectors, which deals with embeddings. The
// composite example passes its properties as a list in a single argument, while the
// single-property calls take a plain name. The drop calls share one entry, since each takes the
// same arguments as its create call.
constexpr std::string_view kIndexes = R"XML(  <indexes>
    <desc>Property indexes that speed up equality, range and multi-property lookups for where() and Cypher, and BM25 text indexes for ranked text retrieval.</desc>
    <methods>
      <m sig="create_index(node_type, property)">Hash equality index (serves = and IN).</m>
      <m sig="create_range_index(node_type, property)">B-tree range index (serves &lt;, &lt;=, &gt;, &gt;=).</m>
      <m sig="create_composite_index(node_type, properties)">Equality index over several properties together.</m>
      <m sig="drop_index(node_type, property) / drop_range_index(node_type, property) / drop_composite_index(node_type, properties)">Remove an index.</m>
      <m sig="list_indexes() / list_composite_indexes()">The installed indexes.</m>
      <m sig="index_stats(node_type, property)">Size and distinct-value count of an index.</m>
      <m sig="build_text_index(node_type, property, auto_refresh_limit=None)">Build a BM25 index for text_bm25() scoring.</m>
      <m sig="drop_text_index(node_type, property) / has_text_index(node_type, property)">Remove a text index, or ask whether it exists.</m>
    </methods>
    <examples>
      <ex desc="equality">graph.create_index('Person', 'email')</ex>
      <ex desc="range">graph.create_range_index('Well', 'depth')</ex>
      <ex desc="composite">graph.create_composite_index('Person', ['last_name', 'first_name'])</ex>
    </examples>
  </indexes>
)XML";

// With one handle on nodes 1, 2, 3 and the other on 2, 3, 4, union gives 1 to 4, intersection 2
// and 3, difference 1, and symmetric_difference 1 and 4. Only difference depends on which handle
// the call is made on; reversed, it gives 4. Both handles must come from the same graph, which is
// why both sides of each example start from the graph variable. symmetric_difference is listed
// here and not in the overview, so the two lists are not meant to be read as equal.
constexpr std::string_view kSetOps = R"XML(  <set_ops>
    <desc>Combine the selections of two handles over the same graph.</desc>
    <methods>
      <m sig="union(other)">Nodes selected in either.</m>
      <m sig="intersection(other)">Nodes selected in both.</m>
      <m sig="difference(other)">Nodes selected here and not in other.</m>
      <m sig="symmetric_difference(other)">Nodes selected in exactly one of the two.</m>
    </methods>
    <examples>
      <ex desc="union">graph.select('Field').where({'status': 'active'}).union(graph.select('Field').where({'operator': 'Equinor'}))</ex>
      <ex desc="intersection">graph.select('Well').where({'depth': {'&gt;': 3000}}).intersection(graph.select('Well').where({'status': 'producing'}))</ex>
    </examples>
  </set_ops>
)XML";

// The result is the subgraph induced by the selection: a relationship is kept when both of its
// ends are selected. If Ada and Alan are selected and Ada also knows Bob, the link from Ada to Bob
// is left out along with Bob. That is why the extract example calls expand(hops=1) first, which
// brings the direct neighbours in together with their links. subgraph_stats answers the question
// of size beforehand, without the cost of building the new graph.
constexpr std::string_view kSubgraph = R"XML(  <subgraph>
    <desc>Turn the selection into a graph of its own: the selected nodes with the relationships among them.</desc>
    <methods>
      <m sig="to_subgraph()">A new KnowledgeGraph holding the selected nodes and the relationships between them.</m>
      <m sig="subgraph_stats()">Node and relationship counts the subgraph would have, without building it.</m>
    </methods>
    <examples>
      <ex desc="extract">graph.select('Person').where({'team': 'core'}).expand(hops=1).to_subgraph()</ex>
      <ex desc="preview">graph.select('Person').where({'team': 'core'}).subgraph_stats()</ex>
    </examples>
  </subgraph>
)XML";

// describe() is documented here with its own parameters, among them the fluent argument, so a
// change to that method has to be carried into this block as well. The schema calls fall into two
// kinds: schema, schema_text, properties and relationship_types report what the graph holds, while
// define_schema states what it should hold and verify_unique_constraints compares the data with
// that. schema_text returns its text and does not print it, hence the print call in the example.
// The replace flag of define_schema is keyword-only, as the star in the signature shows.
constexpr std::string_view kSchema = R"XML(  <schema>
    <desc>What the graph holds: node and relationship types with counts and properties, the agent description, and the declared schema with its checks.</desc>
    <methods>
      <m sig="schema()">Node types, relationship types, indexes and constraints as a dict.</m>
      <m sig="schema_text()">The same as a short text overview.</m>
      <m sig="properties(node_type)">Each property of a type with its value types, fill rate and sample values.</m>
      <m sig="relationship_types()">Every relationship type with its count and endpoint node types.</m>
      <m sig="describe(types=None, type_search=None, connections=None, cypher=None, fluent=None, max_pairs=None, sample_truncate=40)">XML description for agents, with these references.</m>
      <m sig="define_schema(schema_dict, *, replace=False)">Declare node and relationship types with their properties and keys.</m>
      <m sig="verify_unique_constraints()">Check the declared unique constraints against the data.</m>
    </methods>
    <examples>
      <ex desc="full schema">graph.schema()</ex>
      <ex desc="text overview">print(graph.schema_text())</ex>
      <ex desc="property detail">graph.properties('Well')</ex>
    </examples>
  </schema>
)XML";

// The difference in cost is what guides the choice: begin works on a private copy of the graph,
// while begin_read takes a snapshot at constant cost, so pure reads belong in the second.
// Statements must go through tx.cypher, because a call on the graph variable inside the block is
// not part of the transaction. The write example passes the name through a $name parameter instead
// of building the query text. The braces in that example are literal, so this text must not be
// used as a format string, where they would be taken for replacement fields.
constexpr std::string_view kTransactions = R"XML(  <transactions>
    <desc>Group reads and writes. A read-write transaction works on its own copy and publishes it on commit; a read-only one reads a fixed snapshot.</desc>
    <methods>
      <m sig="begin(timeout_ms=None)">Read-write transaction; commit() publishes, rollback() or leaving the with block on an error discards.</m>
      <m sig="begin_read(timeout_ms=None)">Read-only transaction (O(1) cost, no copy). Use as context manager.</m>
      <m sig="tx.cypher(query, params=None)">Run a statement inside the transaction.</m>
    </methods>
    <examples>
      <ex desc="read-write">with graph.begin() as tx: tx.cypher('CREATE (:Person {name: $name})', {'name': 'Ada'})</ex>
      <ex desc="read-only">with graph.begin_read() as tx: tx.cypher('MATCH (p:Person) RETURN count(p)')</ex>
    </examples>
  </transactions>
)XML";

// No key appears in more than one of these arrays, so an exact match leads to a single topic
// whatever the order of the table; a new key has to keep that up. Each array also contains the
// element name of its block, here 'selection', though not necessarily in first place, so code
// should not treat the first key as the topic's name.
constexpr std::string_view kSelectionKeys[] = {"select", "where", "selection", "filtering"};
// The method name and the element name both lead to the block, so a reader who knows just one of
// them still finds it.
constexpr std::string_view kTraversalKeys[] = {"traverse", "traversal"};
// compare has a topic of its own although the overview lists the method in the traversal group, so
// asking for 'traversal' does not show the compare forms.
constexpr std::string_view kCompareKeys[] = {"compare", "comparison"};
constexpr std::string_view kSpatialKeys[] = {"spatial"};
// Matches the overview's group name. The method names valid_at and valid_during are not keys, so
// they have to be looked up under this word.
constexpr std::string_view kTemporalKeys[] = {"temporal"};
// Of the retrieval methods, collect is the one that doubles as a key; to_df, count, titles and the
// others are reached through 'retrieval'.
constexpr std::string_view kRetrievalKeys[] = {"retrieval", "collect"};
// Here 'statistics' is at once the element name, the overview's group name and a method name, so a
// single key serves all three.
constexpr std::string_view kStatisticsKeys[] = {"statistics", "calculate"};
// Single algorithms such as pagerank or shortest_path are not keys; a caller asks for the whole
// block.
constexpr std::string_view kAlgorithmsKeys[] = {"algorithms", "graph_algorithms"};
// 'search' leads to the embedding searches. The BM25 text index is described under 'indexes', so
// the two kinds of text search have different keys.
constexpr std::string_view kVectorsKeys[] = {"vectors", "search", "embeddings"};
constexpr std::string_view kTimeseriesKeys[] = {"timeseries"};
// 'update' is the one method in this block, so both words give the same text, including the rule
// about keeping the returned graph.
constexpr std::string_view kMutationKeys[] = {"mutation", "update"};
// These keys cover bringing in rows, records and blueprints. Opening a saved binary file with
// tovlex.load is found under 'export' or 'persistence' instead.
constexpr std::string_view kLoadingKeys[] = {"loading", "data_loading"};
// 'persistence' is there for save and load, which share this block with the export formats and
// would not be looked for under 'export' alone.
constexpr std::string_view kExportKeys[] = {"export", "persistence"};
constexpr std::string_view kIndexesKeys[] = {"indexes"};
// Written with an underscore, like the group name in the overview and the element name, so a name
// copied from the overview works as a key unchanged.
constexpr std::string_view kSetOpsKeys[] = {"set_ops"};
// The overview has no subgraph group, so this key cannot be learned from the overview's group
// names.
constexpr std::string_view kSubgraphKeys[] = {"subgraph"};
// As with subgraph, there is a detailed block but no overview group for this key.
constexpr std::string_view kSchemaKeys[] = {"schema"};
constexpr std::string_view kTransactionsKeys[] = {"transactions"};

// Each row joins a key array to its text by position. All the texts have the same type, so a row
// that pairs keys with the wrong block still compiles; check both halves when adding one. A new
// topic takes three edits: the text, its key array and a row here, and without the row the text
// cannot be reached through fluent_topics(). The key arrays are named constants at namespace
// scope, so they live as long as this table. The overview's skills and recipes groups have no row,
// while compare, subgraph and schema have rows without a group of that name.
constexpr ReferenceTopic kFluentTopics[] = {
    {kSelectionKeys, kSelection},     {kTraversalKeys, kTraversal},
    {kCompareKeys, kCompare},         {kSpatialKeys, kSpatial},
    {kTemporalKeys, kTemporal},       {kRetrievalKeys, kRetrieval},
    {kStatisticsKeys, kStatistics},   {kAlgorithmsKeys, kAlgorithms},
    {kVectorsKeys, kVectors},         {kTimeseriesKeys, kTimeseries},
    {kMutationKeys, kMutation},       {kLoadingKeys, kLoading},
    {kExportKeys, kExport},           {kIndexesKeys, kIndexes},
    {kSetOpsKeys, kSetOps},           {kSubgraphKeys, kSubgraph},
    {kSchemaKeys, kSchema},           {kTransactionsKeys, kTransactions},
};

}  // namespace fluent_text

// Returns a view of the literal itself, so the call copies nothing and the result stays valid for
// the whole run of the program. The caller gets the inner lines without an enclosing element and
// has to add its own wrapper.
std::string_view fluent_overview_body() { return fluent_text::kFluentOverview; }
// The array converts to a span whose length is taken from its type, so a row added to
// kFluentTopics shows up without a count to maintain. The span refers to constant static data:
// callers may keep it, cannot change the rows through it, and may read it from several threads at
// once. Finding a topic by key is left to the caller.
std::span<const ReferenceTopic> fluent_topics() { return fluent_text::kFluentTopics; }

}  // namespace tovlex::introspection::reference
