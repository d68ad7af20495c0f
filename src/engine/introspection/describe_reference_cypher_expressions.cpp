// The detailed Cypher topics of expressions: operators, the full function vocabulary by group,
// pattern syntax, and the spatial and temporal functions.
#include <string>

#include "engine/introspection/describe_reference_tables.h"

namespace tovlex::introspection::reference {

// Also the summary of the node_semantic topic: an agent that reads either gets the same rules.
const std::string_view kNodeSemanticText =
    "text_score(n, 'col', 'query'|[0.1,0.2,...] [, metric] [, {exact:true}]) — similarity score; "
    "exact:true bypasses HNSW, otherwise a compatible top-k may use it; result diagnostics report "
    "actual_mode and fallback_reason (also under PROFILE), while EXPLAIN reports only the "
    "requested policy. A list query is scored as the query vector; a string query is embedded "
    "through set_embedder(). Metrics: 'cosine', 'poincare', 'dot_product', 'euclidean'. "
    "embedding_norm(n, 'col_emb') — L2 norm of the embedding vector (hierarchy depth in Poincaré "
    "space: 0 = root, about 1 = leaf). embedding(n, 'col_emb') — the stored vector as a list of "
    "floats (null when the node has none), as in vector_score(m, 'col_emb', embedding(n, "
    "'col_emb')) for node-to-node similarity. A node with no vector scores null, and openCypher "
    "sorts null first, so ORDER BY score DESC LIMIT k returns unembedded nodes first; a type with "
    "unembedded members is still answered from its store: the null-scored nodes first in type "
    "order, then the store's ranking, and row_coverage is reported only when all k rows are null "
    "or the store's order differs from the type's. Adding WHERE vector_score(n, 'col_emb', $v) IS "
    "NOT NULL (or the text_score form) to the MATCH leaves them out and is served from the store "
    "at the store procedure's cost; vector_search and search_text never return them";

// Also the summary of the relationship_semantic topic.
const std::string_view kRelationshipSemanticText =
    "vector_score(r, 'col_emb', $v), text_score(r, 'col', 'query'|[...] [, metric]) and "
    "embedding_norm(r, 'col_emb') score a bound relationship against its relationship embedding "
    "store, exactly, row by row. embedding(r, 'col_emb') returns the stored vector (null when it "
    "has none), so vector_score(r2, 'col_emb', embedding(r1, 'col_emb')) scores one relationship "
    "against another. The top-k shape RETURN … vector_score(r, …) AS s ORDER BY s DESC LIMIT k "
    "(or text_score) is served from the store as for nodes: a plain single-type pattern whose "
    "every relationship is embedded goes straight to the store, any other shape scores its rows; "
    "WITH r, vector_score(r, …) AS s ORDER BY s DESC LIMIT k RETURN startNode(r)… is served the "
    "same way; an undirected (a)-[r:T]-(b) uses the index and returns each relationship once per "
    "orientation; an alternation [r:A|B] or an untyped [r] merges per-store answers when every "
    "type in play carries the store (a type without it raises the scalar's error). HNSW answers "
    "(approximate) when an index is online, and {exact:true} as the final argument forces exact; "
    "the answer equals the unfused query's up to ties (which rows tied at the cut make the top k "
    "can differ between HNSW and exact), and result diagnostics report the route. A relationship "
    "with no vector scores null and openCypher sorts null first, so a DESC top-k returns "
    "unembedded relationships first, and a type whose relationships are not all embedded is "
    "answered by row scan (row_coverage); adding WHERE vector_score(r, 'col_emb', $v) IS NOT NULL "
    "to the MATCH is served from the store at the store procedure's cost; "
    "db.relationship_embeddings.query never returns them. Stores are per (relationship type, text "
    "column). To rank a whole relationship store without a pattern, CALL "
    "db.relationship_embeddings.query({type:'T', text_column:'col', vector:$v | text:'query', "
    "top_k:10}) YIELD relationship, score, search_method, type, which uses HNSW once "
    "db.relationship_embeddings.build_index has run; types:['A','B'] (or neither type nor types: "
    "every store for text_column) ranks several stores merged into one top-k.";

namespace expression_text {

// A regex has to cover the whole value: '.*active' matches 'inactive', while 'active' alone does
// not. In the concat example a single missing operand makes the whole result null, so a node
// without a block gets no label; wrapping the operand in coalesce avoids that. The less-than and
// greater-than signs of the comparison group are entities because the block is appended without
// any escaping step.
constexpr std::string_view kOperators = R"XML(  <operators>
    <desc>All supported operators with semantics.</desc>
    <group name="math" desc="Arithmetic">+ (add), - (subtract), * (multiply), / (divide)</group>
    <group name="string" desc="String concatenation">|| — null propagates: 'a' || null = null. Auto-converts numbers: 'v' || 42 = 'v42'.</group>
    <group name="comparison" desc="Comparison">= (equal), &lt;&gt; (not equal), &lt;, &gt;, &lt;=, &gt;=, IN (list membership)</group>
    <group name="logical" desc="Boolean">AND, OR, NOT, XOR</group>
    <group name="null" desc="Null checks">IS NULL, IS NOT NULL</group>
    <group name="regex" desc="Regex match">=~ 'pattern' — matches the WHOLE value (not a substring): 'inactive' =~ 'active' is false. Wrap with .* to search. Case-sensitive by default; use (?i) for case-insensitive.</group>
    <group name="predicates" desc="String predicates">CONTAINS, STARTS WITH, ENDS WITH — case-sensitive substring checks.</group>
    <examples>
      <ex desc="concat with number">RETURN n.name || '-' || n.block AS label</ex>
      <ex desc="regex case-insensitive">WHERE n.name =~ '(?i)troll.*'</ex>
      <ex desc="IN list">WHERE n.status IN ['active', 'producing']</ex>
    </examples>
  </operators>
)XML";

// First part of the functions block. It opens the functions element and leaves it open, so it is
// well-formed only once the tail follows, and it ends in a newline so the next group starts on its
// own line. Examples traced: round(3456 / 1000.0, 1) gives 3.5, and toUpper(left('Troll', 3))
// gives 'TRO'. For score_fuse with weights [3, 1], scores 0.8 and 0.4 give (2.4 + 0.4) / 4 = 0.7;
// if the second lane is null its weight goes too, and the result is 0.8, not 0.6.
constexpr std::string_view kFunctionsHead = R"XML(  <functions>
    <desc>All built-in functions grouped by category.</desc>
    <group name="math">abs(x), ceil(x)/ceiling(x), floor(x), round(x [,decimals]), sqrt(x), sign(x), log(x)/ln(x), log10(x), exp(x), pow(x,y), pi(), rand(), randomUUID(), toInteger(x)/toInt(x), toFloat(x)</group>
    <group name="trig">sin(x), cos(x), tan(x), asin(x), acos(x), atan(x), atan2(y,x), cot(x), haversin(x), degrees(x), radians(x). Angles in radians; NULL/non-numeric → NULL.</group>
    <group name="string">toString(x), toUpper(s), toLower(s), trim(s), lTrim(s), rTrim(s), replace(s,from,to), substring(s,start[,len]), left(s,n), right(s,n), split(s,delim), reverse(s), size(s)</group>
    <group name="text_predicates">text_edit_distance(a,b) — Levenshtein; text_normalize(s) — lowercase + strip punct + collapse whitespace; text_jaccard(a,b[,sep]) — token Jaccard; text_ngrams(s,n) — char n-grams; text_contains_any(s, needles) / text_starts_with_any(s, prefixes) — variadic or list arg</group>
    <group name="geometry">geom_buffer(geom, meters); geom_convex_hull(geoms); geom_union/intersection/difference(g1, g2); geom_is_valid(geom); geom_length(geom). Accept WKT strings, node variables, or Points; return WKT strings.</group>
    <group name="aggregate">count(*)/count(expr), sum(expr), avg(expr), min(expr), max(expr), collect(expr), stDev(expr)/std(expr), variance(expr)/var_samp(expr), median(expr), percentile_cont(expr,p), percentile_disc(expr,p)</group>
    <group name="graph">size(list), length(path), id(node) — the node's own id FIELD (same as n.id), not an engine-assigned identifier and not a positional index, labels(node), type(rel), coalesce(expr,...) — first non-null, range(start,end[,step]) — checked inclusive list subject to the max_work_units budget and a 256 MiB materialization ceiling, keys(node)/keys(rel)/keys(map) — sorted key names, properties(node)/properties(rel) — full property map (a relationship's keys and map also carry its type), start_node(rel)/end_node(rel) — endpoints</group>
    <group name="list">reduce(acc = init, x IN list | body) — fold accumulator over list; any/all/none/single(x IN list WHERE pred); [x IN list WHERE pred | map_expr] — comprehension</group>
    <group name="json">parse_json(s)/from_json(s) — parse a JSON string into a structured map/list/scalar (null on invalid). Use it to predicate over properties stored as JSON, e.g. code-graph Function.parameters / Class.fields: any(p IN parse_json(f.parameters) WHERE p.type_annotation = 'Dataset')</group>
    <examples>
      <ex desc="round precision">RETURN round(n.depth / 1000.0, 1) AS depth_km</ex>
      <ex desc="coalesce">RETURN coalesce(n.nickname, n.name) AS label</ex>
      <ex desc="string">RETURN toUpper(left(n.name, 3)) AS prefix</ex>
      <ex desc="aggregate">MATCH (n:Field) RETURN n.status, count(*) AS fields, avg(n.depth) AS mean_depth</ex>
    </examples>
    <group name="temporal">date(str)/datetime(str), localdatetime()/localtime()/time() (wall-clock now as ISO strings; 1-arg parse form), date_diff(d1,d2), date ± N (add/sub days), date - date → days (int), d.year/d.month/d.day</group>
    <group name="window">row_number() OVER (...), rank() OVER (...), dense_rank() OVER (...). Syntax: func() OVER (PARTITION BY expr ORDER BY expr [DESC]). PARTITION BY optional.</group>
    <group name="lexical">text_bm25(n, 'prop', 'query text') — BM25 relevance of the node's indexed text; needs build_text_index(node_type, property) first (error if absent). text_bm25(r, 'prop', 'query text') does the same for a relationship binding or value (collect(r)[0], UNWIND, the relationship column of db.relationship_embeddings.query) over an index built with CALL db.relationship_text_index.build({type, text_column}). 0.0 = indexed but shares no word with the query, null = the index has no document for that row. Composes with WHERE and ORDER BY score DESC LIMIT k</group>
    <group name="hybrid">score_fuse(s1, s2, ... [, [w1, w2, ...]]) — one score out of several ranked lanes, e.g. score_fuse(text_bm25(n, 'body', $q), vector_score(n, 'body_emb', $qv)) ORDER BY score DESC LIMIT k; over relationships, score_fuse(text_bm25(r, 'evidence', $q), vector_score(r, 'evidence_emb', $qv)). Equal weight by default; a trailing list weights the lanes in order (weights must be finite and >= 0, one per score). A lane that could not see the row (null, NaN, inf) drops out of the average together with its weight instead of scoring 0; null only when every lane is absent. For Reciprocal Rank Fusion, rank the lanes first with rank() OVER (ORDER BY lane DESC) in a WITH, then fuse 1.0/(60+rank) — RRF needs ranks over the whole result, which no per-row scalar can see.</group>
)XML";

// Last part of the functions block, closing the element the head opened. Its functions take lists
// from the data itself: dot([1, 2], [3, 4]) is 3 + 8 = 11, and comparing [1, 2] with [1, 2, 3] is
// an error, whereas a null argument just gives null.
constexpr std::string_view kFunctionsTail = R"XML(    <group name="vector">dot(a,b), cosine(a,b), norm(a) — over any list-valued data (a stored list property, a literal, a parameter, collect()), not the embedding store. NULL argument → NULL; a length mismatch or a non-numeric element is an error; cosine of a zero-length vector is NULL. e.g. RETURN d.title, cosine(d.vec, $q) AS score ORDER BY score DESC</group>
  </functions>
)XML";

// Both bounds of a variable-length pattern are inclusive: along a chain a, b, c, d, e, the range
// 1..3 starting at a reaches b, c and d but not e. The list comprehension has no map part, so kept
// elements come back unchanged: of '35/9-1' and '31/2-1' only the first remains.
constexpr std::string_view kPatterns = R"XML(  <patterns>
    <desc>Pattern syntax for matching graph structures.</desc>
    <examples>
      <ex desc="labeled node">(n:Field)</ex>
      <ex desc="inline properties">(n:Field {status: 'active'})</ex>
      <ex desc="directed relationship">(a)-[:BELONGS_TO]-&gt;(b)</ex>
      <ex desc="variable-length">(a)-[:KNOWS*1..3]-&gt;(b) — path length 1 to 3</ex>
      <ex desc="any relationship">(a)--&gt;(b) or (a)-[r]-&gt;(b)</ex>
      <ex desc="list comprehension">[x IN collect(n.name) WHERE x STARTS WITH '35']</ex>
      <ex desc="map projection">n {.name, .status} — returns {name: ..., status: ...}</ex>
    </examples>
  </patterns>
)XML";

// Axis order is the trap this text warns about: latitude 60.6 and longitude 3.7 are point(60.6,
// 3.7) as a call but POINT(3.7 60.6) in WKT. Units follow from metres: an area of 2,500,000 m²
// divided by 1e6 shows as 2.5 km². The nearest-neighbour example excludes a itself, which would
// otherwise take one of the five places at distance 0. Function names end in a parenthesis just
// before a quote, so the raw string needs its delimiter.
constexpr std::string_view kSpatial = R"XML(  <spatial>
    <desc>Spatial functions for geographic queries. Requires set_spatial() config on the node type (location or geometry). All distance/area/perimeter results are in meters.</desc>
    <setup>Python: g.set_spatial('Field', location=('lat', 'lon')) or g.set_spatial('Area', geometry='wkt')</setup>
    <note>WKT uses (longitude latitude) order per OGC standard. point(lat, lon) uses latitude-first. These conventions differ — be careful when mixing them.</note>
    <functions>
      <fn name="distance(a, b)">Geodesic distance in meters between two spatial nodes. Returns Null if either node has no location.</fn>
      <fn name="contains(a, b)">True if geometry a fully contains geometry b (or point b).</fn>
      <fn name="intersects(a, b)">True if geometries a and b overlap.</fn>
      <fn name="centroid(n)">Returns {lat, lon} centroid of node's geometry.</fn>
      <fn name="area(n)">Area of node's geometry in m².</fn>
      <fn name="perimeter(n)">Perimeter of node's geometry in meters.</fn>
    </functions>
    <examples>
      <ex desc="distance between nodes">MATCH (a:Field {name: 'Troll'}), (b:Field {name: 'Oseberg'}) RETURN distance(a, b) AS meters</ex>
      <ex desc="nearest neighbors">MATCH (a:Field {name: 'Troll'}), (b:Field) WHERE b &lt;&gt; a RETURN b.name, distance(a, b) AS d ORDER BY d LIMIT 5</ex>
      <ex desc="contains check">MATCH (b:Block), (w:Well) WHERE contains(b, w) RETURN b.name, w.name</ex>
      <ex desc="area calculation">MATCH (b:Block) RETURN b.name, round(area(b) / 1e6, 1) AS km2</ex>
    </examples>
  </spatial>
)XML";

// Both ends of a validity period count. A contract from 2023-07-01 to 2024-01-01 still overlaps
// the range 2024-01-01 to 2024-12-31, because its end equals the range's start. With a null
// end_date, valid_at passes the upper check for any date, so a contract started on 2024-01-01 is
// valid on 2025-01-01. Argument order matters in date_diff, which computes d1 - d2: 2025-01-01
// against 2024-01-01 gives 366, as 2024 is a leap year, and swapping the two gives -366.
constexpr std::string_view kTemporal = R"XML(  <temporal>
    <desc>Temporal filtering functions for date-range validity checks on nodes and relationships. Works with any date/datetime string or DateTime properties. NULL fields are treated as open-ended boundaries.</desc>
    <functions>
      <fn name="date(str) / datetime(str)">Parse date string to DateTime value. Supports 'YYYY-MM-DD' format.</fn>
      <fn name="date_diff(d1, d2)">Days between two dates (d1 - d2). Same as date subtraction.</fn>
      <fn name="date + N / date - N">Add/subtract N days from a date with checked arithmetic; an unrepresentable date returns NULL.</fn>
      <fn name="add_days/add_months/add_years(date, n)">Checked date/calendar shift. Unrepresentable magnitudes return NULL.</fn>
      <fn name="date_truncate(date, unit)">Truncate to year/month/week/day.</fn>
      <fn name="duration(map) / duration * integer">Construct or scale checked month/day/second components. Overflow, fractional values, and invalid types raise a Cypher execution error.</fn>
      <fn name="date - date">Difference between two dates (returns Duration).</fn>
      <fn name="d.year / d.month / d.day">Extract year, month, or day from a DateTime value.</fn>
      <fn name="valid_at(entity, date, 'from_field', 'to_field')">True if entity.from_field &lt;= date &lt;= entity.to_field. NULL from_field = valid since beginning. NULL to_field = still valid.</fn>
      <fn name="valid_during(entity, start, end, 'from_field', 'to_field')">True if entity's validity period overlaps [start, end]. Overlap: entity.from_field &lt;= end AND entity.to_field &gt;= start. NULL = open-ended.</fn>
    </functions>
    <examples>
      <ex desc="node valid at date">MATCH (c:Contract) WHERE valid_at(c, '2024-06-01', 'start_date', 'end_date') RETURN c.title</ex>
      <ex desc="edge valid at date">MATCH (p:Person)-[r:WORKS_AT]-&gt;(c:Company) WHERE valid_at(r, '2024-06-01', 'from', 'to') RETURN p.name, c.name</ex>
      <ex desc="range overlap">MATCH (c:Contract) WHERE valid_during(c, '2024-01-01', '2024-12-31', 'start_date', 'end_date') RETURN c.title</ex>
      <ex desc="with date()">MATCH (c:Contract) WHERE date(c.start_date) &gt;= date('2024-01-01') RETURN c.title, date_diff(date('2025-01-01'), date(c.start_date)) AS days</ex>
      <ex desc="open-ended">MATCH (c:Contract) WHERE valid_at(c, '2025-01-01', 'start_date', 'end_date') RETURN c.title -- NULL end_date = still valid</ex>
    </examples>
    <null_semantics>
      <rule>NULL from_field = valid since the beginning (always passes the from check)</rule>
      <rule>NULL to_field = still valid / open-ended (always passes the to check)</rule>
      <rule>Both NULL = always valid (returns true)</rule>
    </null_semantics>
  </temporal>
)XML";

// The functions body carries the two semantic groups, whose texts live once, above.
const std::string& functions_body() {
  // The lambda runs on the first call only, and C++ makes concurrent first callers wait for that
  // one initialisation. The string then lives until the program ends and is not changed again.
  // Both matter, because the topic table keeps a view of its characters: returning a fresh string
  // by value instead would leave that view dangling.
  static const std::string body = [] {
    // The pieces have to be joined in this order: the head opens the functions element, the two
    // semantic groups go inside it, and the tail closes it.
    std::string s(kFunctionsHead);
    s += "    <group name=\"semantic\">";
    // Inserted as it stands, with no escaping, so the shared text itself has to stay free of raw
    // less-than signs and ampersands. The same holds for the relationship text below.
    s += kNodeSemanticText;
    // Ends the first group before the second one opens; without this closing tag the groups would
    // nest and the element would not balance. The four leading spaces match the indentation of the
    // groups in the head.
    s += "</group>\n    <group name=\"relationship_semantic\">";
    s += kRelationshipSemanticText;
    s += "</group>\n";
    s += kFunctionsTail;
    return s;
  }();
  return body;
}

// Stored in upper case although the element and the advertised name are lower case: the lookup
// upper-cases the request first, so operators, Operators and OPERATORS all arrive here.
constexpr std::string_view kOperatorsKeys[] = {"OPERATORS"};
// Selects the whole vocabulary at once. The names of single functions are not keys of this table,
// so a request for coalesce does not lead to this block.
constexpr std::string_view kFunctionsKeys[] = {"FUNCTIONS"};
constexpr std::string_view kPatternsKeys[] = {"PATTERNS"};
// The closing hint of the compact reference names spatial as an example topic, so renaming this
// key means changing that hint as well. The fluent API has a topic of the same name, but it is
// looked up in its own table and the two do not collide.
constexpr std::string_view kSpatialKeys[] = {"SPATIAL"};
// One key for the whole group; date, duration and the validity functions are documented inside the
// block and are not keys of their own here.
constexpr std::string_view kTemporalKeys[] = {"TEMPORAL"};

}  // namespace expression_text

// Second of the three tables the Cypher lookup walks, reached when no clause key matched. The
// using directive is local to this function, so the short constant names do not leak into the
// surrounding namespace.
std::span<const ReferenceTopic> cypher_expression_topics() {
  using namespace expression_text;
  // Static because the span returned below, and the topic pointer the lookup takes from it, are
  // used after this function has returned; an automatic array would be gone by then. Unlike the
  // clause table it cannot be constexpr, since functions_body() joins its string at run time. The
  // first call therefore builds that string, and later calls reuse both the string and the table.
  static const ReferenceTopic topics[] = {
      {kOperatorsKeys, kOperators}, {kFunctionsKeys, functions_body()},
      {kPatternsKeys, kPatterns},   {kSpatialKeys, kSpatial},
      {kTemporalKeys, kTemporal},
  };
  // The array converts to a span carrying its length, five, so a row added above is picked up
  // without any count to adjust.
  return topics;
}

}  // namespace tovlex::introspection::reference
