/*
 * Holds the docstrings and class definitions of the Python-visible types, and the check that turns
 * an argument into a KnowledgeGraph object. Each definition ties a dotted type name to its text at
 * compile time, while the type object itself is asked for at run time through `type_object()`,
 * which can fail with a Python error. The argument check depends on that step: it needs the type
 * object before it can compare anything.
 */
#include "python/classes.h"

#include "python/binding/args.h"
#include "python/binding/errors.h"

namespace tovlex::py {

namespace {

// The first line follows CPython's signature convention: a type doc that starts with the type's
// own name, a parenthesised parameter list and then `--` with a blank line is split into
// `__text_signature__` and `__doc__`. The name must equal the part after the last dot of the type
// name, here `KnowledgeGraph` from `tovlex.KnowledgeGraph`; otherwise the whole text stays in
// `__doc__`. The signature only informs tools such as help() and does not parse arguments.
constexpr const char kKnowledgeGraphDoc[] =
    "KnowledgeGraph(*, storage=None, path=None)\n--\n\n"
    "The main knowledge-graph type of tovlex.\n\n"
    "A KnowledgeGraph holds its graph behind a shared pointer, so copies and derived handles\n"
    "are cheap. Read methods only read; a mutation copies the graph on write when another\n"
    "handle, view or snapshot still shares it.\n\n"
    "Supports Cypher queries, property filtering, traversals, graph algorithms,\n"
    "and code entity exploration methods (`find`, `source`, `context`, `toc`).";

constexpr const char kVaultReportDoc[] =
    "What a build or check saw: counts, errors, warnings, and the one verdict.\n\n"
    "Frozen: a report describes a build that already happened, and a caller that\n"
    "could edit it would be reporting something no build produced. `strict` is\n"
    "carried alongside because it decides `ok`, not what was found.";

constexpr const char kExportReportDoc[] =
    "What an export wrote, left alone, deleted and refused.\n\n"
    "Frozen for the same reason [`VaultReport`] is: it describes an export that\n"
    "already happened.";

constexpr const char kResultIterDoc[] =
    "Iterator for ResultView. Converts one row per __next__ call.";

// Adjacent literals join with nothing between them, so each line break must be written as an
// escape inside a literal. The arrows and the dash are not ASCII, and CPython decodes C docstrings
// as UTF-8, so this file must stay UTF-8 encoded.
constexpr const char kResultViewDoc[] =
    "Lazy result container: the rows stay native until you access them."
    "\n\nReturned by ``cypher()``, centrality methods, ``collect()`` (flat),\nand ``sample()``."
    "\n\nData is only converted to Python objects when you actually access rows\n"
    "(via iteration, indexing, ``to_list()``, or ``to_df()``).  This makes\n"
    "``cypher()`` calls fast even for large result sets — the cost is\n"
    "deferred to when you consume the data.\n\n"
    "Quick reference::\n\n"
    "```text\n"
    "r = g.cypher(\"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age\")\n\n"
    "len(r)           # row count (O(1), no conversion)\n"
    "bool(r)          # True if non-empty\n"
    "r[0]             # single row as dict  {'n.name': 'Alice', 'n.age': 30}\n"
    "r[-1]            # last row\n"
    "r[1:3]           # slice → new ResultView\n"
    "r.columns        # column names\n"
    "r.head(5)        # first 5 rows → new ResultView\n"
    "r.tail(5)        # last 5 rows → new ResultView\n"
    "r.to_list()      # all rows as list[dict]\n"
    "r.to_dicts()     # alias for to_list() (polars/pandas naming)\n"
    "r.one()          # first row as dict, or None if empty\n"
    "r.scalar()       # first column of first row, or None if empty\n"
    "r.column(\"n.age\")# all values for one column as a list\n"
    "r.to_df()        # pandas DataFrame\n"
    "r.to_gdf()       # GeoDataFrame (requires geopandas)\n"
    "r.stats          # mutation stats (CREATE/SET/DELETE only)\n"
    "r.profile        # PROFILE stats (only with \"PROFILE MATCH ...\")\n\n"
    "for row in r:    # iterate rows as dicts (one at a time)\n"
    "    print(row)\n"
    "```\n\n"
    "Indexing is row-wise (`r[i]` / `r[1:3]`); `r[\"col\"]` is unsupported (only\n"
    "`\"columns\"` / `\"rows\"` are valid string keys). For a single column use the\n"
    "explicit accessor `r.column(\"col\")` (returns a `list`), or `r.scalar()` /\n"
    "`r.one()` for the first cell / first row of small results.";

// User-visible text only: the isolation and commit rules listed here are enforced by none of the
// code in this file, so a change to transaction behaviour needs a matching edit here.
constexpr const char kTransactionDoc[] =
    "Mutable working copy during a transaction.\n\n"
    "Created by `graph.begin()`, provides a separate `DirGraph` that can be\n"
    "modified without affecting the original. Call `commit()` to apply changes\n"
    "back, or let it drop to discard.\n"
    "The source embedder binding is captured by `begin()` or `begin_read()`.\n\n"
    "Isolation semantics\n"
    "-------------------\n"
    "- Snapshot isolation: `begin()` takes a constant-time snapshot of the graph and defers\n"
    "  the working fork until the first mutation.\n"
    "- Write isolation: changes made inside the transaction are invisible to the source\n"
    "  graph until `commit()`.\n"
    "- Commit: a commit without writes is a no-op; a commit with writes swaps the owner's\n"
    "  graph for the working copy atomically.\n"
    "- No concurrent-transaction guarantees: the first commit wins, and a later commit of a\n"
    "  transaction begun on the same version raises TransactionConflictError.\n"
    "- No read snapshot across transactions: each `begin()` sees the graph as it is then.\n\n"
    "State transitions\n"
    "-----------------\n"
    "- Deferred (initial): reads go to the snapshot taken by `begin()`.\n"
    "- Materialized: after the first mutation, reads and writes go to the working copy.\n"
    "- A committed or rolled-back transaction refuses any further use.";

constexpr const char kFrozenGraphDoc[] =
    "Immutable read snapshot of a graph that can be handed between threads. See module docs.";

constexpr const char kSessionDoc[] =
    "Thread-safe, shareable handle over a graph. See module docs.\n\n"
    "Build or load a graph with a `KnowledgeGraph`, call `.session()`, then\n"
    "share the `Session` across threads: concurrent `cypher()` reads run\n"
    "lock-free; `execute()` writes serialise behind the Session's writer lock.\n"
    "The source embedder binding is captured at Session creation.";

}  // namespace

// `constinit` makes the compiler reject a definition that would need run-time initialisation, so
// these objects are ready before any dynamic initialiser runs, whatever the order of the source
// files. They stay mutable, since `type_object()` is called on them later. By CPython's convention
// the text before the last dot of a type name is its module: `tovlex.okf.VaultReport` belongs to
// `tovlex.okf`.
constinit ClassDef knowledge_graph_class{{"tovlex.KnowledgeGraph", kKnowledgeGraphDoc, false}};
constinit ClassDef vault_report_class{{"tovlex.okf.VaultReport", kVaultReportDoc, true}};
constinit ClassDef export_report_class{{"tovlex.okf.ExportReport", kExportReportDoc, true}};
constinit ClassDef result_iter_class{{"tovlex.ResultIter", kResultIterDoc, false}};
constinit ClassDef result_view_class{{"tovlex.ResultView", kResultViewDoc, true}};
constinit ClassDef transaction_class{{"tovlex.Transaction", kTransactionDoc, false}};
constinit ClassDef frozen_graph_class{{"tovlex.FrozenGraph", kFrozenGraphDoc, true}};
constinit ClassDef session_class{{"tovlex.Session", kSessionDoc, true}};

// Returns the same pointer it was given, without taking a reference, so the result is valid only
// as long as the caller keeps `obj` alive. `param` serves only the wrong-type error. Needs the
// interpreter lock and a non-null `obj`, whose type is read directly.
PyObject* extract_knowledge_graph(PyObject* obj, const char* param) {
  PyTypeObject* type = nullptr;
  try {
    type = knowledge_graph_class.type_object();
  } catch (const PyErrAlreadySet&) {
    // Reports the pending Python error through the unraisable hook and clears it, so that the
    // Panic does not leave native code with an unrelated error still set. This has to come before
    // the throw.
    PyErr_WriteUnraisable(nullptr);
    throw Panic("failed to create type object for `KnowledgeGraph`");
  }
  // The exact type is tested first because it is a plain pointer comparison; the subtype test then
  // admits Python subclasses.
  if (Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type)) return obj;
  // Must not return: the function has no value to give after this point.
  throw_wrong_type(obj, "KnowledgeGraph", param);
}

}  // namespace tovlex::py
