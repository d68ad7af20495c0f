// The graph server's own skill files: front matter and Markdown body, one per tool family. They
// describe the tools as this server registers them (names, arguments, defaults, caps); a file
// that disagreed with its tool would mislead every agent that loads it.
#include "mcp_server/skills.h"

namespace tovlex::mcp_server {

namespace {

// The opening of the four code-graph skills: the order of the tools on a code graph.
constexpr const char* kCodeGraphBanner = R"skill(> **Code-graph workflow — do these in order:** **1** `graph_overview` (map the schema) · **2** `cypher_query` (structure: defs, callers, members, types, counts, paths) · **3** `grep` (literal text ONLY — log strings, comments, config keys) · **4** `read_source` / `read_code_source(qualified_name=…)` (read bodies, cite lines).
>
> **Never `grep` for a definition, caller, or call site — that is a `cypher_query` question.** The graph already resolved the cross-file relationships grep can't see.)skill";

// Raw literal, so the text reaches the front-matter parser exactly as typed. The `---` must follow
// the opening parenthesis directly, because a newline there would put an empty line before the
// front matter. In the double-quoted YAML description, an inner quote is written `\"`; that
// backslash is for YAML and C++ leaves it alone. Only `)skill"` ends the literal, so parentheses
// and quotes in the Cypher need no care. The arrows, dashes and crosses need this source to be
// compiled as UTF-8. There is no `applies_when` here, as the skill depends on neither a particular
// graph nor an optional tool.
constexpr const char* kCypherQuery = R"skill(---
name: cypher_query
description: "Run Cypher against the active knowledge graph to answer structural questions — what calls what, what's connected to what, what types exist, what matches a predicate. TRIGGER when the user asks about graph entities by label, property, or relationship (e.g. \"functions that call X\", \"cases citing this statute\", \"wells in this field\"), needs counts/aggregations across a type, or wants to traverse multi-hop paths. ALSO TRIGGER when text search via grep would be the obvious move BUT the question is structural (\"where is X defined?\" is a graph question, not a regex question — exact, not fuzzy). SKIP for whole-file reads (use read_source), file-tree exploration (use list_source), or symbol lookups when you already have a qualified_name (use read_code_source). SKIP when you don't know the schema yet — call graph_overview first."
applies_to:
  quillet: ">=0.3.36"
  tovlex_mcp_server: ">=0.9.31"
references_tools:
  - cypher_query
references_arguments:
  - cypher_query.query
auto_inject_hint: true
# Cypher has to be right on the first call, so this one body is delivered eagerly; every other
# built-in skill is fetched with skill(name) when its routing line matches.
delivery: eager
---
# `cypher_query` methodology

## Overview

`cypher_query` runs one openCypher statement against the active graph and answers with the
rows as text. Up to 15 rows come back inline; past that the answer says how many rows there
were and how to page or narrow. Standard openCypher works as written: `MATCH`, `OPTIONAL
MATCH`, `WHERE`, `WITH`, `UNWIND`, `RETURN`, `ORDER BY`, `SKIP`, `LIMIT`, aggregates, list
comprehensions and variable-length paths. The additions that `graph_overview` lists under
`<extensions>` (procedures, text and vector search, `FORMAT CSV`) are Tovlex additions to the
language, not a dialect: a query that uses none of them is plain Cypher.

## Quick Reference

| Task | Pattern |
|---|---|
| Label and predicate | `MATCH (f:Function) WHERE f.name = 'parse' RETURN f.id, f.file_path` |
| Count | `MATCH (c:Case) RETURN count(c)` |
| Traversal | `MATCH (a:Function)-[:CALLS]->(b:Function {name: 'parse'}) RETURN a.id` |
| Variable-length path | `MATCH p = (a {id: $from})-[:CITES*1..3]->(b) RETURN length(p), b.id LIMIT 20` |
| Parameter binding | `query` = `MATCH (w:Well {field: $field}) RETURN w.name`, `params` = `{"field": "Brage"}` |
| Grouped aggregate | `MATCH (f:Function) RETURN f.module, count(*) AS n ORDER BY n DESC LIMIT 10` |
| `FORMAT CSV` | `MATCH (w:Well) RETURN w.name, w.depth FORMAT CSV` |

## Returning rows, not whole nodes

Shape the rows for the next step. When the answer feeds a later call (`read_code_source`,
another query, a tool that takes ids), return exactly the column that call takes, such as
`f.id`, and nothing else. When a person reads the answer, return the two or three properties
that make a row recognisable, ordered, with a `LIMIT`:

```cypher
MATCH (c:Case)-[:CITES]->(s:Statute {id: $statute})
RETURN c.id, c.title, c.decided ORDER BY c.decided DESC LIMIT 10
```

Aggregate in the query rather than counting rows by eye: `count(*)`, `collect(x)[..5]`,
`min`, `max` and `avg` run where the data is and return one row instead of hundreds.

Return the properties the question needs (`RETURN n.title, n.flag`), not whole nodes. A node
carries every property it has, and a page of whole nodes spends the answer on values nobody
asked for. Name the columns with `AS` when a later step reads them.

## `FORMAT CSV` for larger result sets

Append `FORMAT CSV` to get the result as CSV. Inline, the CSV body holds at most 200 data
rows; past that it is trimmed, with a notice naming the true row count and the byte size.
When the operator set `extensions.csv_http_server: true` in the manifest, the complete result
is written to a temporary file instead and the answer is a URL on the local loopback address
ending in a hash and ".csv". That is an operator setting: no query can enable it.

## Property shape

Types matter in comparisons: `n.year = 2020` does not match a year stored as the text
"2020". The overview's `sample` shows which one the graph holds.


Read property names and sample values from `graph_overview` before filtering on them. A
property that `graph_overview` reports with partial `coverage` is missing on some nodes;
`WHERE n.x = 1` silently drops those. Identifiers are usually more specific than display
names: match on `id` when you have it.

Bind values with the `params` argument (`$name` in the query, the value in `params`) instead
of pasting them into the text. A `$name` that `params` omits is an error, never an empty
result.

## Common Pitfalls

- ❌ Writing Cypher without calling `graph_overview` first — the agent guesses at node labels and property names, gets zero rows, and re-queries.
- ❌ `MATCH (n) RETURN n LIMIT 5` against a graph with millions of nodes — the planner may scan before applying LIMIT depending on shape.
- ❌ Re-querying with slightly different shapes when the first query returned 0 rows — usually means the property name is wrong (look at the schema, sample values are right there) or the label is wrong.
- ❌ Matching on a display name when the type's identifier is more specific.
- ✅ `graph_overview` first if you don't know the schema.
- ✅ Return specific properties (`RETURN n.title, n.flag`) not whole nodes.
- ✅ Use `LIMIT` aggressively while exploring.

Zero rows is information: before rewriting the query, compare each label and property name in
it with the overview. A label is case-sensitive (`Function` is not `function`), a relationship
type too (`CALLS` is not `calls`), and a property that exists on one type may be missing on
another. Check one hop at a time: first `MATCH (a:Label) RETURN count(a)`, then add the
relationship, then the predicate.

## When `cypher_query` is the wrong tool

The graph answers what its nodes and edges hold. When the question is about text inside a
file that no property stores, or about the layout of files on disk, another tool is exact:

- Reading a whole file: `read_source`.
- Walking the directory tree: `list_source`.
- Reading a symbol's body when you already hold its qualified name: `read_code_source`.
- Free text that no property holds (log strings, comments): `grep`.

## Format quirks

- Rows beyond the inline 15 are counted, not shown: narrow with `WHERE`, order with
  `ORDER BY`, or switch to `FORMAT CSV`.

- Column names are the expressions as written unless `AS` names them.
- Lists and maps print as JSON; strings print without quotes in the text table.
- A write statement is refused on a read-only server; the refusal names the clause.
- Null prints as `null`; an absent property reads as null in `RETURN`.
)skill";

// Ungated like `cypher_query`, since any graph has a schema to read. The XML sample has to keep
// the shape the tool really prints, because agents learn to read the attributes from it. Its
// numbers work together: `count="1840"` with `coverage="0.41"` means about 754 functions have a
// docstring, so a predicate on `docstring` passes over the other 1086 or so. `visibility` has
// three distinct values, under the limit of 15, and is therefore shown with `vals`; `name` has too
// many and gets one `sample`. The empty `references_properties` list says that the text relies on
// no particular property of the served graph.
constexpr const char* kGraphOverview = R"skill(---
name: graph_overview
description: "Read the active graph's schema — node types, property shapes (with example values), edge connectivity. TRIGGER as the FIRST call against any unfamiliar graph before writing Cypher; the cost is one round trip and the value is correctly-shaped queries on the next attempt. ALSO TRIGGER when you've been getting zero rows from cypher_query and suspect the schema differs from your mental model. ALSO TRIGGER when narrowing into one node type (`types=['Function']`) to see its full property catalogue with sample values. SKIP when you already have the schema cached from an earlier call in this session AND the graph hasn't been mutated. SKIP for file-system layout (use list_source) — graph_overview describes nodes/edges, not directories."
applies_to:
  quillet: ">=0.3.36"
  tovlex_mcp_server: ">=0.9.31"
references_tools:
  - graph_overview
references_arguments:
  - graph_overview.types
  - graph_overview.connections
  - graph_overview.cypher
references_properties: []
auto_inject_hint: true
---
# `graph_overview` methodology

## Overview

It is the map; `cypher_query` is the trip. Every later query is only as good as the names it
uses, and the overview is where the names are: labels, relationship types and property keys
exactly as stored, with example values that show their format (dates as text or numbers, ids
with or without prefixes, enumerations and their spellings).


`graph_overview` describes the active graph as XML: its node types with counts, the
properties of each type with their shapes and example values, and how the types connect. For
typical graphs the bare overview is under 4 KB, so one call is cheap and saves the guessing
that makes Cypher return zero rows.

## Reading the output

```xml
<type name="Function" count="1840">
  <properties>
    <p name="name" type="str" sample="parse_file"/>
    <p name="visibility" type="str" vals="public,private,crate"/>
    <p name="docstring" type="str" coverage="0.41" sample="Parse one file."/>
  </properties>
  <connections>
    <out type="CALLS" to="Function" count="5210"/>
    <in type="HAS_METHOD" from="Class" count="930"/>
  </connections>
</type>
```

- `count` on a type: how many nodes carry that label.
- `vals`: every distinct value, listed when there are at most 15 of them.
- `sample`: one example value; it shows the shape (case, separators, units).
- `coverage`: the share of nodes that carry the property; absent means fully populated.
- Connection entries name the edge type, the other end and the count, with typed edge
  properties where there are any. A `more` element means the map was capped: ask for
  `connections=True` to see all of it.

## Drill-down patterns

Go from wide to narrow, one call per step, and stop as soon as you can write the query:

1. `graph_overview()` — the bare overview: every type at a glance.
2. `graph_overview(types=['Function'])` — one type's full property catalogue with samples.
3. `graph_overview(types=['Function', 'Class'])` — several types side by side.
4. `graph_overview(connections=True)` — the full connection map.
5. `graph_overview(cypher=['MATCH', 'WHERE'])` — the Cypher reference for those topics;
   `cypher=True` gives the whole reference.
6. Then the data query itself through `cypher_query`.

## Common Pitfalls

The overview is the ground truth for names. Copy label, relationship and property names from
it character for character: `Function` versus `Func`, `CALLS` versus `CALL`, `file_path`
versus `filepath` are the usual causes of empty results.


- ❌ Skipping `graph_overview` and writing Cypher directly against a graph the agent has never seen.
- ❌ Reading the schema XML once at session start and forgetting it 10 calls later.
- ❌ Ignoring the `sample="..."` attribute on properties.
- ❌ Using `connections=True` only — without bare overview first you don't have property context.

## Behaviour notes

- The overview describes the graph as it is now: after mutations (or a rebuild of a vault)
  call it again before writing queries against the changed part.
- Types with very many properties are listed in full only when asked for by name with
  `types=[...]`; the bare overview keeps every type to a line or two.
- Relationship properties appear under the connection that carries them, with their types,
  so a `WHERE r.weight > 0.5` can be written without a probing query first.

- A manifest's `overview_prefix:` text is put in front of the bare overview; it is the
  operator's note about the graph and worth reading.
- With `builtins.temp_cleanup: on_overview`, every bare overview empties the `temp/`
  directory of earlier CSV exports.
- On disk-backed graphs the property statistics sample 200 nodes per type, so `vals` and
  `coverage` are estimates there.

## When `graph_overview` is the wrong tool

- Counting or listing nodes that match a condition: `cypher_query` (the overview's counts are
  per type, not per predicate).

- Directory layout: `list_source`.
- Actual data values beyond one sample: `cypher_query`.
- The body of a function: `read_code_source` or `read_source`.
)skill";

// This entry belongs to the four that apply to every server, so the `tool_registered` gate alone
// keeps it away from a server that does not register `save_graph`. The gate follows the tool, not
// writable mode: with only `builtins.save_graph: true` the skill is offered although mutations
// stay refused, which is why the body explains the two switches separately. The quoted refusals
// under "Error modes" are what an agent compares with the answer it got, so a reworded message in
// the tool needs the same change here. `references_arguments` is empty because the text passes no
// argument to the tool.
constexpr const char* kSaveGraph = R"skill(---
name: save_graph
description: "Persist the active graph to its bound `.tvx` file after mutating Cypher (CREATE / SET / DELETE / MERGE / REMOVE). TRIGGER after a chain of mutations the user explicitly wants kept. ALSO TRIGGER when the user says \"save\" or \"commit\" in the context of graph edits. SKIP for exploratory mutations the user is iterating on. The tool registers when `builtins.save_graph: true` or writable mode is enabled."
applies_to:
  quillet: ">=0.3.36"
  tovlex_mcp_server: ">=0.9.31"
references_tools:
  - save_graph
references_arguments: []
auto_inject_hint: true
applies_when:
  tool_registered: save_graph
---
# `save_graph` methodology

## Overview

Saving is a deliberate step, not a side effect: a server can run many mutations without ever
touching the file, and nothing reaches the disk until `save_graph` is called. That makes it
safe to try a change, look at the result with a read query, and decide.


Mutating Cypher changes the graph in memory. `save_graph` writes the whole graph back to the
`.tvx` file it was loaded from, so the changes outlive the server.

## When the tool isn't registered

The tool registers with `builtins.save_graph: true` in the manifest or in writable mode
(`--writable`, or `extensions.writable: true`). The switch alone does not authorise Cypher
mutations; writable mode does. When the tool is missing, tell the user the operator can
enable it. Never write the file by other means: the graph lives in memory and the file format
is not text. On a write-enabled server `save_graph_as` writes to another path.

## What gets saved

The file is replaced as a whole: a save writes every node and edge, then swaps the new file in,
so a reader of the file never sees half a save. Indexes and the schema travel with the graph.

Everything in the graph: nodes, edges and schema metadata. Not saved: the embedder's state,
the source-tool bindings and the workspace state; they belong to the server, not the graph.

## When to call it

A good rhythm: run the mutations, check them with a read query (`MATCH ... RETURN count(*)`),
then save once. When the user is still iterating ("try it with the other label"), do not save
between attempts; save when they say the result is what they want.

Save once after a coherent chain of mutations, not after each statement: each call writes
the whole file. The writer lease is held only between the first unsaved change and the save
that publishes it, so do not leave unsaved changes lying around while other clients wait.

## Sharing the file with other servers

The writer lease is what keeps two writers apart. A server takes it with its first unsaved
change and gives it back when the save that publishes the change succeeds; meanwhile other
servers can still read the last saved version. A server that wants to write while another
holds the lease is refused, and tries again after the holder saved. If the file changed under
you (another server saved first), your save is refused rather than overwriting their work.


Several servers may read one file; one writes at a time. A refused write is never a lost
write: nothing changed on disk, and the graph in memory still holds your changes.

## Error modes

Each refusal leaves the file as it was and the graph in memory as it was. Read the message:
it names which case it is, and each case has exactly one remedy below.


- "save_graph requires --graph mode (no source path bound)." — expected in workspace or
  source-root mode: there is no file to save to.
- Another client has the file open for writing — keep querying, retry after that client
  saves, then call `reload_graph`. Never delete the `.lock` file.
- The file changed on disk since it was loaded — there is no merge. Either `save_graph_as`
  to another path, or `reload_graph(discard_unsaved=true)` and redo the changes; tell the user
  which one was taken.
- "has unsaved changes" from `reload_graph`, `load_graph` or `create_graph` — save first, or
  discard with `reload_graph(discard_unsaved=true)`, the only spelling for discarding.
- An operating-system error on write — pass it to the user verbatim.
- A read-only graph fails its mutations before any save.
)skill";

// Gated on the tool, because the query-first advice ends in a `fetch_images` call. The three caps
// act together: four images of 4 MiB would make 16 MiB and break the 12 MiB limit per call, so
// three images of full size fill a call, and four fit only when they average 3 MiB or less. The
// figures here are defaults in fixed text, while an operator may lower them in the manifest; the
// body therefore sends the reader to the tool description for the values in force. Change a
// default in the tool and this paragraph has to change with it.
constexpr const char* kFetchImages = R"skill(---
name: fetch_images
description: "How to get at the pictures this server's vault contains without pulling megabytes you did not ask for. TRIGGER when a note references an image and the answer depends on what the image shows, when a query returned `Image` nodes and you must decide which to look at, or when `fetch_images` refused something. SKIP when the image is decoration, when the note's text already answers the question, and for every non-image file — `fetch_images` delivers images only."
applies_to:
  quillet: ">=0.4.12"
  tovlex_mcp_server: ">=0.17.8"
references_tools:
  - fetch_images
  - cypher_query
auto_inject_hint: true
applies_when:
  tool_registered: fetch_images
---
Images are **nodes, not bytes**. Every image reference in a note becomes an `Image` node whose
`id` is its vault-relative path, joined to its note by `HAS_IMAGE`. `Image` nodes carry
`path`, `text` (the alt text), `mime` and `size_bytes`, so you can decide what to look at
before you pull a single byte.

## Query first, fetch second

The alt text and the note's own words often answer the question without the picture; fetch
the image when what it shows matters (a diagram's arrows, a chart's values, a screenshot's
error message).


```cypher
MATCH (n:Note {id: $note})-[r:HAS_IMAGE]->(i:Image)
RETURN i.id, i.text, i.mime, i.size_bytes ORDER BY r.ordinal
```

Then pass the ids you need to `fetch_images(items=[...])`. `items` takes paths or `Image` ids:
under the vault model they are the same string. Absolute paths, "~", `file:` URLs and `..`
segments are refused before any lookup.

## What comes back, and the caps

Ask for what the answer needs: one diagram, not the folder. When a call is refused for size,
say so and pick a smaller image or fewer images rather than asking for the same one again.


One image block per delivered file, in request order, then one text block naming what was
delivered and what was refused and why. A partly refused call succeeds; a wholly refused one
is an error. The caps are 4 images per call, 4 MiB per image and 12 MiB per call; an operator
can lower all three in `extensions.fetch_images`, and the tool description states the live
values. Images over the cap are never resized or truncated, and `max_bytes` only lowers the
ceiling. png, jpeg, gif and webp are delivered; everything else, SVG included, is refused with
its type named. Other attachments stay queryable as `Attachment` nodes through
`HAS_ATTACHMENT`.
)skill";

// Two conditions stand before this skill: the entry is chosen for vault mode, and the gate then
// asks whether `rebuild_graph` is registered. The five rules restate what the vault build does, so
// a change to the build belongs here too. Traced through them, `people/ada.md` with `mentor:
// "[[grace]]"` gives a node labelled `People` with the id `ada`, an edge `MENTOR` to `grace`, and
// no `mentor` property. A query on `n.mentor` would thus find null, and the link has to be
// followed as a relationship. An `id:` key in the note would replace `ada` as the id.
constexpr const char* kVaultAuthoring = R"skill(---
name: vault_authoring
description: "How this server's graph is built from the markdown vault it serves: the five rules that decide what a note becomes, and what a note's own body becomes where `.tovlex/vault.yaml` declares `structure:`. TRIGGER when you are about to write or edit a `.md` note under the served directory, when a note you wrote did not appear in the graph or appeared with the wrong label, when you need to link two notes, when you are choosing frontmatter keys, or when you are converting a source corpus into notes. ALSO TRIGGER before calling `rebuild_graph` — it reports errors and warnings, and the difference matters. SKIP for read-only querying: `cypher_query` and `graph_overview` need nothing from here."
applies_to:
  quillet: ">=0.4.8"
  tovlex_mcp_server: ">=0.17.8"
references_tools:
  - rebuild_graph
  - cypher_query
auto_inject_hint: true
applies_when:
  tool_registered: rebuild_graph
---
The markdown files are canonical. The graph is built from them, every time, and whatever the
graph holds that the notes do not say is gone at the next build. Never write the graph to change the notes.

In `--vault` mode an edit is rebuilt before the next tool call, and `rebuild_graph` forces a
build now. In `--graph` mode the served graph file must be rebuilt first, then reloaded (or
the server restarted).

## Five rules decide what a note becomes

1. **The folder is the label.** `people/ada.md` becomes a node labelled `People` unless its
   frontmatter `type:` or the folder's `default_label:` says otherwise.
2. **The filename stem is the id, and the link target.** `[[ada]]` links to `people/ada.md`;
   a frontmatter `id:` overrides the stem.
3. **A wikilink-valued frontmatter key is an edge, not a property.** `mentor: "[[grace]]"`
   makes an edge `MENTOR` to `grace` and no `mentor` property.
4. **Images are note-relative and live in the vault.** `![](img/plot.png)` resolves beside
   the note; a path that leaves the vault is an error.
5. **The body is prose**, stored whole and searched; nothing in it is ever rewritten.

## What the body becomes

Without `structure:` a note's body is one text property, searched as a whole. With it, parts
of the body become nodes of their own, so that a question about one section or one step can
be answered by a query instead of by reading the note.


`.tovlex/vault.yaml` may declare types, indexes, ontology, embeddings and `structure:`.
`.tovlex/skills/` and `.tovlex/recipes/` are build inputs too: skills refresh after a graph
swap, while recipes and named recipe tools need a restart. The README's Markdown vaults entry
has more.

| you write | `structure:` rule | the graph gets |
|---|---|---|
| headings | `sections:` | `Section` nodes with `PARENT_SECTION` and `NEXT_SECTION` |
| long prose | `chunks:` | `Chunk` nodes |
| `> [!note]` callouts | `callouts:` | `Note` nodes |
| fenced code | `code_fences:` | `Example` nodes |
| numbered lists | `ordered_lists:` | `Procedure`, `ProcedureStep` and `NEXT_STEP` |
| tables | `tables:` | one node per row, or with `edges: true` one edge per row |
| a heading naming a key | `key_from_heading:` | the section relabelled, with `qualified_name` |
| `[[target|label]]` | — | the edge's `label` |

`inherit:` passes frontmatter down to the nodes a note's body makes, `embed_text:` names what
is embedded, and `edge_defaults:` sets properties on every edge of a type. A rule that
matches nothing is a warning.

## Anti-patterns

Each of these either loses structure the graph could have held or breaks a link:


- One file per tiny record: use a table with `tables:` instead.
- Raw HTML tables and definition lists: they are not read as structure.
- Flattened admonitions: keep callouts as callouts.
- Unlabelled code fences: label the language.
- JSON-encoded lists in frontmatter: use YAML lists.
- "[", "]", "|" or "#" in a heading that is linked to.
- The same heading twice in one note.

## The edit loop

1. Write or edit the note.
2. Rebuild (`rebuild_graph`, or let the next tool call rebuild in `--vault` mode).
3. Read the report: fix every error, look at each warning.
4. Check the result with `cypher_query`, e.g. `MATCH (n {id: 'ada'}) RETURN labels(n), n`.


Write the note, then `rebuild_graph` (outside the server: `tovlex okf check <vault>
--strict`). Errors are defects to fix; warnings are normal while a vault is being written.
When converting a corpus, convert fifty pages first and check the graph before the rest. A
failed build leaves the previous graph serving. After moving files call `graph_overview`
again: a moved file is a relabelled node.
)skill";

// The code-graph skills are kept as a head and a tail so that `kCodeGraphBanner` can stand between
// them and is worded in one place. The head must end with the closing `---` and its newline:
// without that newline the banner would join the delimiter line and the front matter would not be
// closed. The gate looks at the graph rather than at the tool, since a write-enabled server offers
// `read_code_source` even when its graph holds no code. It is a condition that can change when the
// served graph is replaced. `Function.id` and `Class.id` are listed because the ids serve as
// `qualified_name`.
constexpr const char* kReadCodeSourceHead = R"skill(---
name: read_code_source
description: "Read source code by qualified_name — resolves a graph-indexed symbol (Function / Class / Method) to its source slice with a file_path:line header. TRIGGER when you have a qualified name from a Cypher query (e.g. `tovlex.cypher.parse`) and want the body, the agent needs to inspect a function it just located, or you're tracing the implementation of a symbol whose location you already know. ALSO TRIGGER as the second leg of cypher-then-read — `cypher_query` locates by predicate, `read_code_source` fetches the body. SKIP when you only have a file path (use `read_source` — that's the file-path-keyed tool, not this one). SKIP when the graph has no Function / Class types — most non-code graphs (legal-corpus, o&g) don't have code, and this tool will return errors against them. The framework auto-gates this skill via `applies_when` on those deployments."
applies_to:
  quillet: ">=0.3.36"
  tovlex_mcp_server: ">=0.9.31"
references_tools:
  - read_code_source
references_arguments:
  - read_code_source.qualified_name
references_properties:
  - Function.id
  - Class.id
auto_inject_hint: true
applies_when:
  graph_has_node_type: [Function, Class]
---
)skill";

constexpr const char* kReadCodeSourceTail = R"skill(

# `read_code_source` methodology

## Overview

The usual sequence is two calls:

```cypher
MATCH (f:Function) WHERE f.name = 'parse_file' RETURN f.id, f.file_path, f.line_number
```

then `read_code_source(qualified_name='<f.id from the row>')`. The header of the answer,
`// mypkg.parser.parse_file (mypkg/parser.py:120-168)`, is the citation to give the user.


`read_code_source` is the symbol-to-slice tool: give it a qualified name and it answers with
the entity's source lines under a `// name (file:start-end)` header. It saves the round trip
of `cypher_query` for the location plus `read_source` for the lines. It works only on graphs
with Function and Class nodes (code graphs built by a code-graph builder such as sorbix); a
read-only `--graph` server whose graph lacks them does not offer it, while write-enabled
servers still offer it.

## Quick Reference

| Task | Call |
|---|---|
| Read a function | `read_code_source(qualified_name='mypkg.parser.parse_file')` |
| Narrow an ambiguous name | `read_code_source(qualified_name='Parser', node_type='Class')` |
| Read part of a long body | `read_code_source(qualified_name=..., start_line=120, end_line=160)` |
| Find lines inside a body | `read_code_source(qualified_name=..., grep='retry', grep_context=3)` |
| Cap the answer | `read_code_source(qualified_name=..., max_chars=4000)` |

## Qualified-name resolution

Get the name from the graph rather than composing it: `MATCH (f:Function {name: 'parse'})
RETURN f.id, f.file_path` lists every candidate with its file, and the id you pick is the
`qualified_name` to pass.

Qualified names are the node ids. Typical shapes: Python `pkg.module.Class.method`, Rust
`crate::module::Type::method`, TypeScript `src/module.ts::Class.method`, Go
`module/pkg.Func`. Matching is exact, never fuzzy: a name that is not an id (or, failing
that, one entity's short name) finds nothing. When several entities share a name the answer
lists their ids; pass `node_type` or the full id.

## When to prefer this over `read_source`

| You have | Use |
|---|---|
| a qualified name from a query | `read_code_source` |
| a file path and a line range | `read_source` |
| a config file, README or fixture | `read_source` |
| a symbol and want only the lines mentioning X | `read_code_source` with `grep` |
| several symbols of one file | one `read_source` over the file's range |


Prefer `read_code_source` when you hold a symbol. Prefer `read_source` (file-path-keyed)
for files that are no entity (configs, docs), for paths that came from outside the graph, and
for windows that match no symbol. `start_line`, `end_line` and `grep` read part of a
symbol; the header still shows the entity's own span.

## Common Pitfalls

Reading fifty bodies one call at a time is the slow way to answer "what do these functions
have in common". Ask the graph first (signatures, callers, the files they live in), pick the
two or three that matter, and read those. When several entities sit in one file next to each
other, one `read_source` over the range is one call instead of many.


- ❌ Calling `read_code_source` with a file path instead of a qualified name.
- ❌ Calling it against a non-code graph (legal, o&g) — the tool isn't registered, and the call returns an error.
- ❌ Searching for a partial qualified name (`MyClass.method` without the leading package).
- ❌ Calling `read_code_source` repeatedly for every Function in a result set to read 50 bodies.
- ✅ Cypher first to find the qualified_name, then `read_code_source`.
- ✅ Use `f.id` from a Cypher result directly.
- ✅ When a qualified-name lookup returns "not found", check whether the entity exists at all via `cypher_query`.

## Behaviour notes

- The header always shows the entity's own span, `// name (file:start-end)`, even when
  `start_line` or `end_line` moved the window; use it to cite the definition.
- `grep` filters the entity's lines and keeps `grep_context` lines around each match (2 by
  default); an invalid pattern is reported after the header as the read's error.
- `max_chars` cuts a long answer with a note saying where it was cut.

- Failures are plain text answers that say what to change, not errors.
- Lines are read from the server's source roots; without one the answer says how to
  configure it.
- In workspace mode the resolver follows the active repository.
)skill";

// Closed by `---` and a newline for the same reason as the `read_code_source` head. The four names
// under `references_arguments` are the arguments the tail uses in its examples and under "Tuning
// knobs", so renaming one in the tool means changing the list and the tail together. `applies_to`
// asks for a later `tovlex_mcp_server` than `read_code_source` does, 0.9.34 against 0.9.31, so
// that bound should not be levelled with the others. The description is the routing text an agent
// sees before it loads the body, which is why it carries the SKIP cases and names the tool to use
// instead.
constexpr const char* kExploreHead = R"skill(---
name: explore
description: "TRIGGER when the user (or an Explore subagent) asks a `how does X work` / `where is Y` / `trace the Z flow` question against a code graph. ONE call returns entry points (ranked by name + signature + docstring match), a 2-hop neighborhood, and grouped source slices — replacing the typical grep + read chain. SKIP for graph-schema questions (use graph_overview), exact symbol lookups when you already have a qualified_name (use read_code_source), or non-code graphs (no Function/Class nodes)."
applies_to:
  quillet: ">=0.3.36"
  tovlex_mcp_server: ">=0.9.34"
references_tools:
  - explore
references_arguments:
  - explore.query
  - explore.max_entities
  - explore.max_depth
  - explore.include_source
auto_inject_hint: true
applies_when:
  graph_has_node_type: [Function, Class]
---
)skill";

// Begins with the newlines that end the banner's quote. The knobs pull against each other because
// the source cap of about 32 KB is shared by the entry points: with the default of 10 entities
// each has some 3.2 KB on average, and with `max_entities=20` about 1.6 KB, so a wider net shows
// less of each body. `max_depth` adds related entities but no source, since only entry points are
// quoted. Ranking is by word match, name before signature before docstring, which is the reason
// for the advice on short terms. The defaults 10, 2 and true must equal those of the tool.
constexpr const char* kExploreTail = R"skill(

# `explore` methodology

## Overview

Use it as the first call on an unfamiliar subsystem, then switch to exact tools: the report
names qualified names that go straight into `read_code_source`, and relationships you can
follow further with `cypher_query`.

`explore` ranks Function, Class, Interface, Struct, Trait, Protocol and Enum nodes by lexical
match against the query (name above signature above docstring), takes the best entries,
traverses CALLS, USES_TYPE, HAS_METHOD, DEFINES and REFERENCES_FN for two hops, and reports
three sections: the entry points, the related entities, and the source of the entry points
only.

## Quick Reference

| Question | Call |
|---|---|
| How does parsing work? | `explore(query='parse')` |
| Where is retry handled? | `explore(query='retry')` |
| Just the map, no source | `explore(query='scheduler', include_source=false)` |
| A wider net | `explore(query='cache', max_entities=20)` |

## Writing good queries

Good: `explore(query='retry_policy')`, `explore(query='tokenizer')`,
`explore(query='BM25')`. Weak: `explore(query='where does the code decide to retry a failed
request')` — most of its words match nothing, and the few that do (`code`, `request`) match
everything.

The ranking is lexical, so short specific terms beat sentences: `tokenizer`, not "how does
the code turn text into tokens". Use the words the code uses: a symbol, a module name, a
term from a docstring. A query that matches nothing says so; try a synonym or
`graph_overview` for the vocabulary.

## When NOT to use

- Schema questions: `graph_overview`.
- You already hold a qualified name: `read_code_source`.
- Exact structural questions (all callers of X): `cypher_query`.
- Non-code graphs: on a domain graph the tool answers with a no-match message.

## Tuning knobs

- `max_entities` (default 10): how many entry points.
- `max_depth` (default 2): hops of the neighbourhood walk; past 3 the neighbourhood explodes.
- `include_source` (default true): whether to quote source slices.

## Source-budget cap

The budget counts the quoted source lines of all entry points together; the entry-point and
relationship sections are always complete. Entry points without a readable file (a path
outside the server's source roots, a file that moved) are listed with a note instead of lines.


The source block is cut at about 32 KB, with a marker where it stops. When you hit it,
narrow the query, lower `max_entities`, or read single entities with `read_code_source`.
)skill";

// This skill teaches an order of tools rather than one tool, so five tools are listed and none of
// them could serve as its gate; the node types decide whether there is code to analyse. There is
// no `applies_to` block, so the file states no version bounds of its own. The order of steps is
// written down three times, in this description, in the banner and in the tail's numbered list.
// The banner leaves `explore` out, while the description and the list place it after
// `cypher_query`. Whoever changes the order should compare the three, because an agent reads them
// together.
constexpr const char* kCodeGraphAnalysisHead = R"skill(---
name: code_graph_analysis
description: "TRIGGER for any structural question about a codebase — what calls / defines / extends / imports X, where the mass is, how a subsystem hangs together. Map structure with the graph FIRST (graph_overview → cypher_query → explore), then drop to grep/read_source only to confirm a detail and cite a line. SKIP only for free-text content searches the graph can't answer (log strings, comments, TODOs) — those are grep. Never grep to discover what the graph already encodes (callers, callees, inheritance, members, imports)."
references_tools:
  - cypher_query
  - graph_overview
  - explore
  - grep
  - read_source
auto_inject_hint: true
applies_when:
  graph_has_node_type: [Function, Class]
---
)skill";

// Arrow direction is what the sample queries depend on. If `main` calls `parse` and `parse` calls
// `lex`, the callers query has `parse` on the right of `CALLS` and returns `main`, while the
// callees query has it on the left and returns `lex`. `EXTENDS` runs from subclass to base in the
// same way, so `Base` stands on the right. These patterns go one hop and find direct neighbours;
// indirect ones need a variable-length path such as `[:CALLS*1..3]`. The last paragraph refers to
// `code_graph_views` by name, which works because that skill is chosen under the same graph
// condition.
constexpr const char* kCodeGraphAnalysisTail = R"skill(

# Code-graph analysis: the sequencing strategy

Structure first, text last. The graph holds what a parser saw: every definition with its
file and lines, every call, every member, every import. Questions about those are answered
exactly by a query; grep can only approximate them.


1. **`graph_overview`** — learn the node types (Function, Class, Module, ...), their
   properties and the edge types before the first query.
2. **`cypher_query`** — answer the structure exactly:
   - callers: `MATCH (c:Function)-[:CALLS]->(f:Function {name: 'parse'}) RETURN c.qualified_name`
   - callees: `MATCH (f:Function {name: 'parse'})-[:CALLS]->(c) RETURN c.qualified_name`
   - members: `MATCH (k:Class {name: 'Parser'})-[:HAS_METHOD]->(m) RETURN m.name, m.line_number`
   - subclasses: `MATCH (s:Class)-[:EXTENDS]->(k:Class {name: 'Base'}) RETURN s.qualified_name`
   - where the mass is: `MATCH (f:Function) RETURN f.module, count(*) AS n ORDER BY n DESC LIMIT 10`
3. **`explore`** — a ranked first map for a topic when you do not know the names yet.
4. **`grep` and `read_source` last** — to confirm a detail and cite a line.

Each step narrows the next: the overview gives the names for the query, the query gives the
qualified names and files for reading, and reading gives the lines to cite.

**The anti-pattern:** reaching for `grep "def foo"` / `grep "class Bar"` / `grep "foo("` to discover definitions, callers, or call sites. Grep sees text, not code: it misses calls split over lines and aliased imports, and it matches comments and strings. The graph already resolved them.

**Scope to real code.** Test, benchmark, and external/stdlib nodes share the graph with library code. Filter them out before counting or ranking; `code_graph_views` has the filters.
)skill";

// No tool of its own is behind this skill: the filters, the `where` scope and `parse_json` are all
// written inside a query, so `cypher_query` is the one reference. A gate on that tool would say
// nothing about code in the graph, hence the gate on node types. The description separates it from
// plain `cypher_query`, as a simple callers lookup should not load this body as well. The double
// quotes around the description allow the braces, the colon and the single quotes of
// `{where:'...'}` to stand in YAML without escapes. As with the other heads, the final newline has
// to stay.
constexpr const char* kCodeGraphViewsHead = R"skill(---
name: code_graph_views
description: "TRIGGER when a code-graph query needs a library-only view (exclude tests/benchmarks/external code), or needs to predicate on a function's parameters / a class's fields. Use the is_test / is_benchmark / is_external boolean filters, scope graph algorithms with {where:'...'}, and parse_json() to query JSON-string properties. SKIP for plain structural queries that don't need provenance filtering (a simple callers/members lookup is just cypher_query)."
references_tools:
  - cypher_query
auto_inject_hint: true
applies_when:
  graph_has_node_type: [Function, Class]
---
)skill";

// The promise that the flags are false and never null carries the predicates. In Cypher `NOT null`
// is null and `WHERE` drops such a row, so a missing flag would remove library functions from the
// view without an error. In the hub query the caller is filtered too: a function called by 3
// library functions and 40 tests counts 3, not 43. The `WITH f, p` in the parameter query is
// required, since `UNWIND` cannot take a `WHERE` directly. `UNWIND` makes one row per parameter,
// so a function with two `Path` parameters appears twice. The `where` scope binds the name `n`.
constexpr const char* kCodeGraphViewsTail = R"skill(

# Code-graph views: provenance filters & structured fields

## Library-only views

Graph-wide rankings (most called, largest modules, central classes) are dominated by test
helpers and external calls unless those are filtered out; filter first, then rank.


`is_test`, `is_benchmark`, `is_external` and `is_generated` are real booleans on in-repo
nodes: false, never null, so `= false` is safe.

| view | predicate |
|---|---|
| library code only | `NOT f.is_test AND NOT f.is_benchmark AND NOT f.is_external` |
| tests only | `f.is_test` |
| benchmarks only | `f.is_benchmark` |
| third-party and stdlib | `f.is_external` |
| hand-written code | `NOT f.is_generated` |

The library's call hubs:

```cypher
MATCH (c:Function)-[:CALLS]->(f:Function)
WHERE NOT f.is_test AND NOT f.is_external AND NOT c.is_test
RETURN f.qualified_name, count(c) AS callers ORDER BY callers DESC LIMIT 15
```

## Scope graph algorithms to a subgraph

`pagerank`, `degree`, `betweenness`, `closeness`, `louvain`, `leiden` and
`label_propagation` take `node_type` and `where`, a predicate over `n`:
`CALL pagerank({node_type: 'Function', where: 'NOT n.is_test'})`. Only edges with both
ends in scope are traversed.

## Query structured fields (parameters / fields)

`Function.parameters`, `Function.signature` and `Class.fields` are JSON strings;
`parse_json` turns them into maps and lists. Each parameter has `name`, `type_annotation`,
`default` and `kind`:

```cypher
MATCH (f:Function) WHERE NOT f.is_test
UNWIND parse_json(f.parameters) AS p
WITH f, p WHERE p.type_annotation = 'Path'
RETURN f.qualified_name, p.name LIMIT 20
```

## Identifiers

Path-prefix scoping combines with the provenance filters; a subsystem's own code:

```cypher
MATCH (f:Function)
WHERE f.file_path STARTS WITH 'src/net/' AND NOT f.is_test
RETURN f.qualified_name, f.line_number ORDER BY f.file_path, f.line_number LIMIT 50
```


`qualified_name` and `module` are dotted paths that round-trip into `read_code_source`.
`file_path` is the key for path-prefix scoping: `WHERE f.file_path STARTS WITH 'src/net/'`.
)skill";

// The entry is chosen when there is a recipe catalogue, and the gate asks in addition for
// `run_recipe_query` to be registered. The numbered rules are tried from the top and the first
// match wins, so their order has meaning: a query with a tool of its own is settled by rule 1,
// even when a domain skill also names it and rule 2 would fit. Rule 5 has to stay last, as it
// catches whatever is left, and it is the reason `cypher_query` is among the references. Variables
// are bound as parameters, so a label or a piece of Cypher passed in one is treated as plain data.
constexpr const char* kRecipeQueries = R"skill(---
name: recipe_queries
description: "Use boot-validated named Cypher recipes for exact, repeated graph operations. TRIGGER when a domain skill names a recipe and query, or when the catalog may contain an exact operation matching the request. SKIP recipes for broader, differently scoped, or unmatched structural questions; write the needed read-only Cypher with cypher_query instead."
references_tools:
  - list_recipe_queries
  - run_recipe_query
  - cypher_query
references_arguments:
  - list_recipe_queries.recipe
  - run_recipe_query.recipe
  - run_recipe_query.query
  - run_recipe_query.variables
  - run_recipe_query.include_cypher
  - cypher_query.query
auto_inject_hint: true
applies_when:
  tool_registered: run_recipe_query
---
# Named Cypher recipe methodology

Recipes are boot-validated, parameterised, read-only operations that the operator stored
under names. They answer exactly the question they were written for; they are not a
replacement for Cypher.

## Choose the shortest correct path

Work down this list and stop at the first rule that applies:


1. **The query has its own tool: call it directly.** A recipe query that names a tool of its own is listed as that tool.
2. **A domain skill names an exact recipe and query:** call `run_recipe_query` directly with that recipe, query, and its variables.
3. **You suspect a recipe exists but do not know its name:** read the catalogue block in `run_recipe_query`'s own description — every `recipe.query`, what it answers, its variables and its `→ tool:` marker are already there.
4. **The stored operation exactly matches the requested scope:** call it.
5. **The request is broader, differently scoped, or unmatched:** fall back to raw `cypher_query` and express the requested read-only traversal directly.

`list_recipe_queries(recipe=...)` lists one recipe's queries with their variables when the
catalogue block is too short to decide.

## Exact-match boundary

A recipe that answers "invoices of one customer in one month" does not answer "invoices of
all customers", nor "invoices of one customer over a year": both are broader scopes, and both
are `cypher_query` questions.


Recipe names and descriptions define closed operations. Do not modify recipe variables to carry Cypher fragments, labels, property names, or wider traversal semantics. A variable is a value, bound as a parameter; it never changes what the query does.

`include_cypher=true` serves only to audit the stored query: it shows the Cypher the recipe
runs. A named recipe tool does not take it.
)skill";

}  // namespace

// Gives the complete list without looking at mode, graph or catalogue; `builtin_skill_entries` is
// where the choice for one server is made. In a pair the first string has to equal the `name:` in
// the front matter of the second, since nothing here compares the two and a rename must touch
// both. A new skill needs its literal, its pair in this list and, unless it applies everywhere, a
// condition in the selection. The texts do not depend on the served graph, so the same list serves
// the start-up build and later rebuilds.
const std::vector<std::pair<std::string, std::string>>& builtin_skill_files() {
  // Built on the first call and kept for the life of the process; the language makes that first
  // initialisation safe when several threads arrive together. The order is the one the registry
  // follows: four general skills, the vault one, the four for code graphs, then recipes. For the
  // code-graph entries the head is wrapped in `std::string` because two `const char*` values
  // cannot be added; after that each `+` appends to a string. The sequence must be head, banner,
  // tail: the front matter has to come first, and the tail's leading newlines have to follow the
  // banner.
  static const std::vector<std::pair<std::string, std::string>> files = {

      {"cypher_query", kCypherQuery},

      {"graph_overview", kGraphOverview},

      {"save_graph", kSaveGraph},

      {"fetch_images", kFetchImages},

      {"vault_authoring", kVaultAuthoring},

      {"read_code_source", std::string(kReadCodeSourceHead) + kCodeGraphBanner + kReadCodeSourceTail},

      {"explore", std::string(kExploreHead) + kCodeGraphBanner + kExploreTail},

      {"code_graph_analysis", std::string(kCodeGraphAnalysisHead) + kCodeGraphBanner + kCodeGraphAnalysisTail},

      {"code_graph_views", std::string(kCodeGraphViewsHead) + kCodeGraphBanner + kCodeGraphViewsTail},

      {"recipe_queries", kRecipeQueries},

  };
  // Hands out a reference to the one shared list, so a call copies no text, and a caller that
  // wants a subset has to copy the pairs it keeps. The reference remains valid until static
  // objects are destroyed at exit. A static object constructed before the first call is destroyed
  // after this list, so its destructor must not read the list.
  return files;
}

}  // namespace tovlex::mcp_server
