// The detailed Cypher topics of the clauses: description, syntax, worked examples and the
// pitfalls that matter in this engine.
#include "engine/introspection/describe_reference_tables.h"

namespace tovlex::introspection::reference {

namespace clause_text {

// Holds the detailed texts of the Cypher clauses and the table that makes them selectable. Each
// text is a complete XML element with a trailing newline, appended verbatim under a shared cypher
// root, so escaping has to be done in the literal itself. Key arrays list the upper-case names
// that select a text, and the table joins the two. All of it is compile-time constant data, so the
// exported span stays valid for the whole program. A new clause needs a text, a key array, a table
// row and a name in the list of the unknown-topic message.
constexpr std::string_view kMatch = R"XML(  <MATCH>
    <desc>Pattern-match nodes and relationships. OPTIONAL MATCH returns nulls for non-matching patterns (left join).</desc>
    <syntax>MATCH (n:Label {prop: val})-[r:TYPE]-&gt;(m)</syntax>
    <examples>
      <ex desc="all nodes of type">MATCH (f:Field) RETURN f.name</ex>
      <ex desc="with relationship">MATCH (w:Well)-[:BELONGS_TO]-&gt;(f:Field) RETURN w.name, f.name</ex>
      <ex desc="variable-length path">MATCH (a:Person)-[:KNOWS*1..3]-&gt;(b:Person) RETURN a.name, b.name</ex>
      <ex desc="inline property filter">MATCH (f:Field {status: 'active'}) RETURN f.name</ex>
      <ex desc="optional match">MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]-&gt;(f:Person) RETURN p.name, f.name</ex>
    </examples>
    <pitfall name="cartesian product from multiple OPTIONAL MATCH">
      Multiple OPTIONAL MATCH clauses create a cross-product of all matched paths.
      If a node connects to 10 prospects × 5 plays × 3 licences = 150 rows per node.
      Fix: break with WITH to collapse dimensions before expanding the next.
      <bad>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) OPTIONAL MATCH (w)-[:B]-&gt;(b) OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w, collect(a), collect(b), collect(c)</bad>
      <good>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) WITH w, collect(DISTINCT a.title) AS as_ OPTIONAL MATCH (w)-[:B]-&gt;(b) WITH w, as_, collect(DISTINCT b.title) AS bs OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w.title, as_, bs, collect(DISTINCT c.title) AS cs</good>
    </pitfall>
  </MATCH>
)XML";

// The raw string needs its XML delimiter: the description "regex (whole value)" contains a closing
// parenthesis followed by a quote, which would end an undelimited raw literal there. In the
// boolean example a node with neither status nor abandoned evaluates to null, not true, and is
// dropped.
constexpr std::string_view kWhere = R"XML(  <WHERE>
    <desc>Filter results by predicate. Supports comparison, null checks, regex, string predicates, boolean logic.</desc>
    <examples>
      <ex desc="comparison">WHERE n.depth &gt; 3000</ex>
      <ex desc="string contains">WHERE n.name CONTAINS 'Troll'</ex>
      <ex desc="starts/ends with">WHERE n.name STARTS WITH '35' AND n.name ENDS WITH 'A'</ex>
      <ex desc="regex (whole value)">WHERE n.name =~ '35/9-.*'</ex>
      <ex desc="null check">WHERE n.status IS NOT NULL</ex>
      <ex desc="IN list">WHERE n.status IN ['active', 'producing']</ex>
      <ex desc="boolean">WHERE n.depth &gt; 1000 AND (n.status = 'active' OR NOT n.abandoned)</ex>
    </examples>
  </WHERE>
)XML";

// Second example traced: with no Field node, OPTIONAL MATCH yields one row where n is null, and
// FILTER then removes it, leaving zero rows. The same predicate as an attached WHERE would leave
// that null row in place.
constexpr std::string_view kFilter = R"XML(  <FILTER>
    <desc>Standalone row filter, equivalent to WITH * WHERE predicate. After OPTIONAL MATCH it removes null-extended rows whose predicate is null; an attached WHERE instead constrains the optional pattern and preserves the outer row.</desc>
    <syntax>FILTER predicate</syntax>
    <examples>
      <ex desc="post-match filter">MATCH (n:Field) FILTER n.depth &gt; 3000 RETURN n.name</ex>
      <ex desc="drop optional misses">OPTIONAL MATCH (n:Field) FILTER n IS NOT NULL RETURN n</ex>
    </examples>
  </FILTER>
)XML";

// The literal 1000.0 keeps the division in floating point, so a depth of 3500 gives 3.5. In the
// aggregation example the plain column is the implicit grouping key: statuses active, active,
// closed give two rows with counts 2 and 1. Of the window functions, row_number separates tied
// scores while rank gives them the same number.
constexpr std::string_view kReturn = R"XML(  <RETURN>
    <desc>Project columns to output. Supports DISTINCT, aliases (AS), expressions, aggregations.</desc>
    <examples>
      <ex desc="basic">MATCH (n:Field) RETURN n.name</ex>
      <ex desc="alias">MATCH (n:Field) RETURN n.name AS field</ex>
      <ex desc="distinct">MATCH (n:Field) RETURN DISTINCT n.status</ex>
      <ex desc="expression">MATCH (n:Field) RETURN n.name, n.depth / 1000.0 AS depth_km</ex>
      <ex desc="aggregation">MATCH (n:Field) RETURN n.status, count(*) AS fields</ex>
      <ex desc="having">RETURN n.type, count(*) AS cnt HAVING cnt > 5</ex>
      <ex desc="window">RETURN n.name, row_number() OVER (ORDER BY n.score DESC) AS rn</ex>
      <ex desc="window-partition">RETURN n.name, rank() OVER (PARTITION BY n.dept ORDER BY n.score DESC) AS r</ex>
    </examples>
  </RETURN>
)XML";

constexpr std::string_view kFinish = R"XML(  <FINISH>
    <desc>Terminal alternative to RETURN. Executes the preceding read or write pipeline, preserves side effects, and returns no rows or columns.</desc>
    <syntax>query FINISH</syntax>
    <examples>
      <ex desc="read without results">MATCH (n:Field) FINISH</ex>
      <ex desc="write without results">MATCH (n:Field) SET n.checked = true FINISH</ex>
    </examples>
  </FINISH>
)XML";

// In the first example w is gone after WITH, because only f and wells are projected. Its WHERE
// sees aggregated rows: a field with 6 wells passes, one with 5 does not. In the last example
// ORDER BY and LIMIT belong to WITH, so later clauses get at most 10 rows.
constexpr std::string_view kWith = R"XML(  <WITH>
    <desc>Intermediate projection and aggregation. Creates a new scope — only variables listed in WITH are available in subsequent clauses.</desc>
    <examples>
      <ex desc="filter after aggregation">MATCH (w:Well)-[:BELONGS_TO]-&gt;(f:Field) WITH f, count(w) AS wells WHERE wells &gt; 5 RETURN f.name, wells</ex>
      <ex desc="pipe between matches">MATCH (p:Person) WITH p MATCH (p)-[:KNOWS]-&gt;(f:Person) RETURN p.name, f.name</ex>
      <ex desc="limit intermediate">MATCH (f:Field) WITH f ORDER BY f.depth DESC LIMIT 10 RETURN f.name</ex>
    </examples>
  </WITH>
)XML";

// The predicate can use the alias because it runs after grouping. With counts active 3 and closed
// 2, the first example keeps only active, as its comparison is strict; the second keeps a type
// with exactly 5 nodes.
constexpr std::string_view kHaving = R"XML(  <HAVING>
    <desc>Post-aggregation filter. Applies after grouping/aggregation in RETURN or WITH. Equivalent to WHERE but for aggregated results.</desc>
    <syntax>RETURN group_expr, agg_func() AS alias HAVING predicate</syntax>
    <examples>
      <ex desc="filter by count">MATCH (n:Field) RETURN n.status, count(*) AS cnt HAVING cnt &gt; 2</ex>
      <ex desc="with WITH">MATCH (n) WITH n.type AS t, count(*) AS c HAVING c >= 5 RETURN t, c</ex>
    </examples>
  </HAVING>
)XML";

// The element name has an underscore because an XML name cannot contain a space. SKIP 20 LIMIT 10
// returns rows 21 to 30, the third page of ten. DESC binds to a single key, so the multi-key
// example sorts status ascending and depth descending within equal status.
constexpr std::string_view kOrderBy = R"XML(  <ORDER_BY>
    <desc>Sort results. Default ascending; append DESC for descending. Combine with SKIP or its exact synonym OFFSET, plus LIMIT, for pagination.</desc>
    <syntax>ORDER BY expr [DESC] [SKIP n | OFFSET n] [LIMIT n]</syntax>
    <examples>
      <ex desc="ascending">MATCH (n:Field) RETURN n.name ORDER BY n.name</ex>
      <ex desc="descending">MATCH (n:Field) RETURN n.name, n.depth ORDER BY n.depth DESC</ex>
      <ex desc="pagination">ORDER BY n.name SKIP 20 LIMIT 10</ex>
      <ex desc="offset synonym">ORDER BY n.name OFFSET 20 LIMIT 10</ex>
      <ex desc="multi-key">MATCH (n:Field) RETURN n.status, n.name ORDER BY n.status, n.depth DESC</ex>
    </examples>
  </ORDER_BY>
)XML";

// The row count follows the list length: range(1, 5) includes both ends and gives five rows, while
// an empty list gives none and so drops its input row.
constexpr std::string_view kUnwind = R"XML(  <UNWIND>
    <desc>Expand a list expression into individual rows. Each element becomes a new row bound to the alias.</desc>
    <syntax>UNWIND expression AS variable</syntax>
    <examples>
      <ex desc="literal list">UNWIND [1, 2, 3] AS x RETURN x</ex>
      <ex desc="collected list">MATCH (f:Field) WITH collect(f.name) AS names UNWIND names AS name RETURN name</ex>
      <ex desc="range">UNWIND range(1, 5) AS i RETURN i</ex>
    </examples>
  </UNWIND>
)XML";

// A field and a discovery both named Troll give one row with UNION and two with UNION ALL. Both
// halves alias the column to name because the column names have to agree.
constexpr std::string_view kUnion = R"XML(  <UNION>
    <desc>Combine result sets from two queries. UNION removes duplicates; UNION ALL keeps all rows. Column names must match.</desc>
    <syntax>query1 UNION [ALL] query2</syntax>
    <examples>
      <ex desc="basic union">MATCH (n:Field) RETURN n.name AS name UNION MATCH (n:Discovery) RETURN n.name AS name</ex>
      <ex desc="union all">MATCH (n:Field) RETURN n.name AS name UNION ALL MATCH (n:Discovery) RETURN n.name AS name</ex>
    </examples>
  </UNION>
)XML";

// First example traced: 3 companies and 10 persons give 3 rows, each with total 10. In the
// named-scope example a person without outgoing KNOWS stays with c = 0, since count yields a row
// even when nothing matches; returning f itself would drop that person.
constexpr std::string_view kCallSubquery = R"XML(  <CALL_SUBQUERY>
    <desc>Nested read subquery, executed once per input row even with no imports. Modern CALL (x, y), CALL (*), and CALL () scopes are explicit and global through WITH and every set arm. Legacy CALL { WITH x ... } imports bare variables in each arm. Result rows inner-join with their outer row; zero rows drop it, while an aggregate such as count returns a zero row. UNION and UNION ALL are supported in the body; INTERSECT and EXCEPT are Tovlex extensions. Only terminal RETURN columns escape, and they may not collide with outer names. Writes, unit bodies, and IN TRANSACTIONS are not supported.</desc>
    <syntax>CALL [(vars | * | )] { &lt;read body ending in RETURN&gt; [UNION [ALL] ...] }</syntax>
    <examples>
      <ex desc="empty scope, still per row">MATCH (c:Company) CALL () { MATCH (n:Person) RETURN count(n) AS total } RETURN c.name, total</ex>
      <ex desc="modern named scope">MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]-&gt;(f) RETURN count(f) AS c } RETURN p.name, c</ex>
      <ex desc="global scope across set arms">MATCH (p:Person) CALL (*) { RETURN p.name AS value UNION ALL RETURN p.name + '!' AS value } RETURN value</ex>
      <ex desc="legacy import">MATCH (p:Person) CALL { WITH p MATCH (p)-[:KNOWS]-&gt;(f) RETURN count(f) AS c } RETURN p.name, c</ex>
    </examples>
  </CALL_SUBQUERY>
)XML";

// A missing depth makes the comparison null, which is not true, so the generic example files such
// a field under 'shallow'. A missing status likewise ends in ELSE 0.
constexpr std::string_view kCase = R"XML(  <CASE>
    <desc>Conditional expression. Two forms: simple (CASE expr WHEN val THEN ...) and generic (CASE WHEN cond THEN ...).</desc>
    <syntax>CASE WHEN condition THEN value [WHEN ... THEN ...] [ELSE default] END</syntax>
    <examples>
      <ex desc="generic">MATCH (f:Field) RETURN f.name, CASE WHEN f.depth &gt; 3000 THEN 'deep' ELSE 'shallow' END AS band</ex>
      <ex desc="simple">MATCH (f:Field) RETURN f.name, CASE f.status WHEN 'active' THEN 1 ELSE 0 END AS active</ex>
    </examples>
  </CASE>
)XML";

// CREATE adds without looking for an existing match, unlike MERGE. The relationship example
// matches both nodes first in order to link them; if either is missing there is no row and nothing
// is created.
constexpr std::string_view kCreate = R"XML(  <CREATE>
    <desc>Create new nodes and relationships with properties.</desc>
    <examples>
      <ex desc="node">CREATE (f:Field {name: 'Troll'})</ex>
      <ex desc="relationship">MATCH (w:Well {name: '31/2-1'}), (f:Field {name: 'Troll'}) CREATE (w)-[:BELONGS_TO]-&gt;(f)</ex>
      <ex desc="with properties">CREATE (p:Person {name: 'Ada', born: 1815})-[:KNOWS {since: 1833}]-&gt;(q:Person {name: 'Charles'})</ex>
    </examples>
  </CREATE>
)XML";

// The ampersand between labels is written as an entity because the text goes out unchanged, and a
// bare one would make the XML malformed.
constexpr std::string_view kInsert = R"XML(  <INSERT>
    <desc>Create nodes and directed relationships with Cypher 25 static label/type syntax. Introduce labels with : or IS and use &amp; between multiple node labels; a relationship has exactly one type. Dynamic labels/types, dynamic property maps, path assignment, colon-separated multiple labels, relationship type alternation, and undirected or variable-length relationships are rejected.</desc>
    <examples>
      <ex desc="node">INSERT (n IS Person&amp;Actor {name: 'Ada'})</ex>
      <ex desc="relationship">INSERT (a:Person)-[r IS KNOWS {since: 2020}]-&gt;(b:Person)</ex>
    </examples>
  </INSERT>
)XML";

constexpr std::string_view kSet = R"XML(  <SET>
    <desc>Set or update properties on existing nodes/relationships.</desc>
    <examples>
      <ex desc="set property">MATCH (f:Field {name: 'Troll'}) SET f.status = 'producing'</ex>
      <ex desc="set multiple">MATCH (f:Field {name: 'Troll'}) SET f.status = 'producing', f.operator = 'Equinor'</ex>
    </examples>
  </SET>
)XML";

// One block answers for DELETE, REMOVE and NODETACH DELETE, so its examples cover all three.
// Bodies are not deduplicated: asking for delete and remove together prints it twice.
constexpr std::string_view kDelete = R"XML(  <DELETE>
    <desc>Delete nodes or relationships. NODETACH DELETE explicitly uses plain DELETE semantics and refuses nodes that still have relationships; DETACH DELETE removes those relationships too. REMOVE drops individual properties or labels.</desc>
    <examples>
      <ex desc="delete node">MATCH (n:Field {name: 'Test'}) DETACH DELETE n</ex>
      <ex desc="explicit non-detach">MATCH (n:Field {name: 'Test'}) NODETACH DELETE n</ex>
      <ex desc="delete relationship">MATCH (w:Well)-[r:BELONGS_TO]-&gt;(f:Field {name: 'Test'}) DELETE r</ex>
      <ex desc="remove property">MATCH (f:Field {name: 'Troll'}) REMOVE f.temp</ex>
    </examples>
  </DELETE>
)XML";

// ON MATCH traced: a company without seen gets coalesce(null, 0) + 1 = 1, and the next run gives
// 2. Without coalesce, null + 1 would stay null. When the company is newly created this branch is
// skipped and seen stays unset.
constexpr std::string_view kMerge = R"XML(  <MERGE>
    <desc>Match existing node/relationship or create if it doesn't exist (upsert). ON CREATE SET and ON MATCH SET for conditional property updates.</desc>
    <examples>
      <ex desc="basic">MERGE (c:Company {name: 'Equinor'})</ex>
      <ex desc="on create">MERGE (c:Company {name: 'Equinor'}) ON CREATE SET c.founded = 1972</ex>
      <ex desc="on match">MERGE (c:Company {name: 'Equinor'}) ON MATCH SET c.seen = coalesce(c.seen, 0) + 1</ex>
    </examples>
  </MERGE>
)XML";

// The angle brackets around the placeholder in the syntax line are entities; written raw, an XML
// parser would read them as a tag.
constexpr std::string_view kExplain = R"XML(  <EXPLAIN>
    <desc>Show query plan without executing. Returns a ResultView with columns [step, operation, estimated_rows].</desc>
    <syntax>EXPLAIN &lt;any Cypher query&gt;</syntax>
    <examples>
      <ex desc="basic plan">EXPLAIN MATCH (f:Field) WHERE f.depth &gt; 3000 RETURN f.name</ex>
      <ex desc="inspect fused optimization">EXPLAIN MATCH (n:Person) RETURN count(n)</ex>
    </examples>
    <notes>Cardinality estimates use type_indices counts. Fused optimizations shown as single steps. Each variable-length edge adds an Expand row after its Match row, with estimated_rows null (no cardinality model covers var-length expansion). A ClosureProbe :Super (Member, ...) row after a Match row means that pattern's materialized-ontology closure is answered from the member types' indexes instead of a scan; no row means no probe (open label, unindexed member, or nothing materialized). estimated_rows is null on it, and a parameter-supplied value leaves the row off because the plan renders before the parameter binds.</notes>
  </EXPLAIN>
)XML";

// A profiled query really runs, so the mutation example leaves checked set on the node, whereas
// EXPLAIN would leave the graph unchanged.
constexpr std::string_view kProfile = R"XML(  <PROFILE>
    <desc>Execute query AND collect per-clause statistics. Returns normal results with a .profile property.</desc>
    <syntax>PROFILE &lt;any Cypher query&gt;</syntax>
    <profile_columns>clause (str), rows_in (int), rows_out (int), elapsed_us (int)</profile_columns>
    <examples>
      <ex desc="profile read query">PROFILE MATCH (f:Field) WHERE f.depth &gt; 3000 RETURN f.name</ex>
      <ex desc="profile mutation">PROFILE MATCH (f:Field {name: 'Troll'}) SET f.checked = true</ex>
    </examples>
    <notes>Access stats via result.profile (list of dicts). None for non-profiled queries.</notes>
  </PROFILE>
)XML";

// Keys are compared with the upper-cased name, so one stored with a lower-case letter could not be
// reached. The compact reference's closing hint uses MATCH as an example, so this key has to stay
// for that advice to work.
constexpr std::string_view kMatchKeys[] = {"MATCH"};
constexpr std::string_view kWhereKeys[] = {"WHERE"};
constexpr std::string_view kFilterKeys[] = {"FILTER"};
constexpr std::string_view kReturnKeys[] = {"RETURN"};
constexpr std::string_view kFinishKeys[] = {"FINISH"};
constexpr std::string_view kWithKeys[] = {"WITH"};
constexpr std::string_view kHavingKeys[] = {"HAVING"};
// Spellings are listed one by one because lookup neither trims nor joins words: "order by" typed
// with two spaces matches none of them. OFFSET is here because this block documents it.
constexpr std::string_view kOrderByKeys[] = {"ORDER BY", "ORDER_BY", "ORDERBY", "OFFSET"};
constexpr std::string_view kUnwindKeys[] = {"UNWIND"};
constexpr std::string_view kUnionKeys[] = {"UNION"};
// Inner spacing counts, so both brace forms are listed. The message for unknown names offers the
// underscore form.
constexpr std::string_view kCallSubqueryKeys[] = {"CALL_SUBQUERY", "CALLSUBQUERY", "CALL { }",
                                                  "CALL {}"};
constexpr std::string_view kCaseKeys[] = {"CASE"};
constexpr std::string_view kCreateKeys[] = {"CREATE"};
constexpr std::string_view kInsertKeys[] = {"INSERT"};
constexpr std::string_view kSetKeys[] = {"SET"};
constexpr std::string_view kDeleteKeys[] = {"DELETE", "REMOVE", "NODETACH DELETE",
                                            "NODETACH_DELETE"};
constexpr std::string_view kMergeKeys[] = {"MERGE"};
constexpr std::string_view kExplainKeys[] = {"EXPLAIN"};
constexpr std::string_view kProfileKeys[] = {"PROFILE"};

// Nineteen rows, one per text. No key occurs in two rows, so row order does not affect the result;
// a new alias has to keep that, because the first hit wins and would hide the later row.
constexpr ReferenceTopic kClauseTopics[] = {
    {kMatchKeys, kMatch},       {kWhereKeys, kWhere},
    {kFilterKeys, kFilter},     {kReturnKeys, kReturn},
    {kFinishKeys, kFinish},     {kWithKeys, kWith},
    {kHavingKeys, kHaving},     {kOrderByKeys, kOrderBy},
    {kUnwindKeys, kUnwind},     {kUnionKeys, kUnion},
    {kCallSubqueryKeys, kCallSubquery}, {kCaseKeys, kCase},
    {kCreateKeys, kCreate},     {kInsertKeys, kInsert},
    {kSetKeys, kSet},           {kDeleteKeys, kDelete},
    {kMergeKeys, kMerge},       {kExplainKeys, kExplain},
    {kProfileKeys, kProfile},
};

}  // namespace clause_text

// Hands out a view of constant data, not a copy, so pointers to its entries stay valid after the
// call. The Cypher lookup asks this table first.
std::span<const ReferenceTopic> cypher_clause_topics() { return clause_text::kClauseTopics; }

}  // namespace tovlex::introspection::reference
