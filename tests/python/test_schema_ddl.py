"""Index and constraint DDL through KnowledgeGraph.cypher(): counters, refusals, names and write
scopes."""

import pytest

import tovlex

PREFIX = "Cypher execution error: "
SUPPORTED = "BOOLEAN, STRING, INTEGER, FLOAT, DATE, LOCAL DATETIME, DURATION, POINT"


def counts(view):
    s = view.stats
    return (s["indexes_added"], s["indexes_removed"], s["constraints_added"],
            s["constraints_removed"])


def listing(g):
    return (g.cypher("SHOW INDEXES").to_list(), g.cypher("SHOW CONSTRAINTS").to_list())


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', email: 'a@x', age: 30, a: 1, b: 2})"
             "-[:KNOWS {since: 2020}]->(:Person {name: 'Bo', email: 'b@x', age: 40, a: 2})")
    g.cypher("CREATE (:Company {name: 'Acme'})")
    return g


def test_create_index_counts_each_structure_once(g):
    assert counts(g.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")) == (1, 0, 0, 0)
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")
    assert str(info.value) == PREFIX + (
        "an index named 'Person.email' already exists. Add IF NOT EXISTS to make this statement "
        "a no-op, or DROP it first.")
    assert counts(g.cypher("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.email)")) == (0, 0, 0, 0)
    # The range index comes with the equality index; once both stand, repeating changes nothing.
    assert counts(g.cypher("CREATE RANGE INDEX IF NOT EXISTS FOR (n:Person) ON (n.email)")) == (
        2, 0, 0, 0)
    assert counts(g.cypher("CREATE RANGE INDEX IF NOT EXISTS FOR (n:Person) ON (n.email)")) == (
        0, 0, 0, 0)
    assert counts(g.cypher("CREATE RANGE INDEX FOR (n:Person) ON (n.age)")) == (2, 0, 0, 0)

    # A name given to CREATE INDEX is not kept: the listing shows the canonical name.
    assert counts(g.cypher("CREATE INDEX pair FOR (n:Person) ON (n.a, n.b)")) == (1, 0, 0, 0)
    with pytest.raises(tovlex.CypherExecutionError, match=r"an index named 'Person\.\(a,b\)' "):
        g.cypher("CREATE INDEX FOR (n:Person) ON (n.b, n.a)")
    assert [(r["name"], r["type"]) for r in g.cypher("SHOW INDEXES").to_list()] == [
        ("Person.(a,b)", "PROPERTY"), ("Person.age", "PROPERTY"), ("Person.age", "RANGE"),
        ("Person.email", "PROPERTY"), ("Person.email", "RANGE")]

    # DROP INDEX removes every structure kept under the name.
    assert counts(g.cypher("DROP INDEX Person.email")) == (0, 2, 0, 0)
    assert counts(g.cypher("DROP INDEX FOR (n:Person) ON (n.a, n.b)")) == (0, 1, 0, 0)
    assert counts(g.cypher("DROP INDEX Nope.x IF EXISTS")) == (0, 0, 0, 0)
    assert counts(g.cypher("DROP INDEX FOR (n:Person) ON (n.nope) IF EXISTS")) == (0, 0, 0, 0)


def test_drop_index_of_an_unknown_name_lists_what_is_installed():
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("DROP INDEX Nope.x")
    assert str(info.value) == PREFIX + (
        "no index named 'Nope.x' exists. Tovlex index names are canonical — 'Label.property' for "
        "a single property, 'Label.(a,b)' for composite, 'relationship:Type.property' for a "
        "relationship index — and a name given to CREATE INDEX is not stored; no indexes are "
        "installed. Use the canonical name, or the descriptor form `DROP INDEX FOR (n:Label) ON "
        "(n.property)`.")
    g.cypher("CREATE (:P {x: 1})")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.x)")
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("DROP INDEX relationship:R.w")
    assert str(info.value).startswith(PREFIX + (
        "no index named 'relationship:R.w' exists: no relationship vector or text index is "
        "installed on 'R.w'."))
    assert str(info.value).endswith("(the vectors stay); installed: P.x.")


@pytest.mark.parametrize("query, start", [
    ("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.age IS :: INT",
     "CREATE CONSTRAINT ... IS :: INT is not supported: Tovlex enforces a declared property type "
     "only for " + SUPPORTED + ", and 'INT' is not one of them"),
    ("CREATE CONSTRAINT FOR ()-[r:KNOWS]-() REQUIRE r.since IS :: ZONED DATETIME",
     "CREATE CONSTRAINT ... IS :: ZONED DATETIME is not supported: Tovlex enforces a declared "
     "property type only for " + SUPPORTED),
    ("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.id IS UNIQUE",
     "CREATE CONSTRAINT ... IS UNIQUE on 'id' is not supported: it resolves to the structural "
     "'id' field"),
    ("CREATE CONSTRAINT FOR (n:Person) REQUIRE (n.name, n.id) IS NODE KEY",
     "CREATE CONSTRAINT ... IS UNIQUE on 'id' is not supported"),
    ("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.title IS :: INTEGER",
     "CREATE CONSTRAINT ... IS :: INTEGER on 'title' is not supported: it resolves to the "
     "structural 'title' field, which is always STRING — every write supplies that field with "
     "its own type, so the constraint would reject every subsequent write to this node type. "
     "Constrain a stored property instead, or declare STRING if the structural field is what "
     "you meant."),
    ("CREATE CONSTRAINT FOR ()-[r:KNOWS]-() REQUIRE r.since IS UNIQUE",
     "CREATE CONSTRAINT ... IS UNIQUE on a relationship pattern is not supported"),
    ("CREATE INDEX FOR ()-[r:KNOWS]-() ON (r.since)",
     "CREATE INDEX on a relationship pattern is not supported: the descriptor form covers node "
     "properties only, and Tovlex has no relationship *property* index to build on type 'KNOWS'"),
    ("DROP INDEX FOR ()-[r:KNOWS]-() ON (r.since)",
     "DROP INDEX on a relationship pattern is not supported"),
    ("CREATE INDEX FOR (n:Person) ON (n.name) OPTIONS {indexProvider: 'range-1.0'}",
     "OPTIONS { ... } on CREATE INDEX is not supported: Tovlex has no index providers or "
     "per-index configuration to apply. Remove the OPTIONS block — `CREATE INDEX FOR (n:Person) "
     "ON (n.name)` creates the index."),
    ("CREATE RANGE INDEX FOR (n:Person) ON (n.a, n.b)",
     "CREATE RANGE INDEX over 2 properties is not supported"),
    ("CREATE TEXT INDEX FOR (n:Person) ON (n.name)",
     "CREATE TEXT INDEX is not supported. Neo4j's TEXT index accelerates"),
    ("CREATE LOOKUP INDEX FOR (n) ON EACH labels(n)",
     "CREATE LOOKUP INDEX is not supported. Tovlex has no token-lookup index to create"),
    ("DROP CONSTRAINT nope",
     "no constraint named 'nope' exists. A constraint is addressable by the name given to CREATE "
     "CONSTRAINT"),
])
def test_refusals_leave_the_graph_as_it_was(g, query, start):
    before = listing(g)
    with pytest.raises((tovlex.CypherExecutionError, tovlex.CypherSyntaxError)) as info:
        g.cypher(query)
    if start is not None:
        assert str(info.value).startswith(PREFIX + start), str(info.value)
    assert listing(g) == before


def test_constraint_declarations_count_name_and_list(g):
    assert counts(g.cypher("CREATE CONSTRAINT c FOR (n:Person) REQUIRE n.email IS UNIQUE")) == (
        0, 0, 1, 0)
    # A name is unique per graph, whatever the kind.
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CREATE CONSTRAINT c FOR (n:Person) REQUIRE n.name IS UNIQUE")
    assert str(info.value) == PREFIX + (
        "a constraint named 'c' already exists on Person.email. Constraint names are unique per "
        "graph: drop it first, or choose another name.")
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS UNIQUE")
    assert str(info.value) == PREFIX + (
        "a UNIQUE constraint on Person.email already exists. Add IF NOT EXISTS to make this "
        "statement a no-op, or DROP it first.")
    assert counts(g.cypher(
        "CREATE CONSTRAINT c IF NOT EXISTS FOR (n:Person) REQUIRE n.email IS UNIQUE")) == (
        0, 0, 0, 0)

    # Any case and any run of blanks between the words.
    g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.seen IS :: local   DateTime")
    g.cypher("CREATE CONSTRAINT since FOR ()-[r:KNOWS]-() REQUIRE r.since IS :: INTEGER")
    g.cypher("CREATE CONSTRAINT FOR ()-[r:KNOWS]-() REQUIRE r.since IS NOT NULL")
    rows = {r["name"]: (r["type"], r["entityType"], r["propertyType"])
            for r in g.cypher("SHOW CONSTRAINTS").to_list()}
    assert rows == {
        "c": ("UNIQUENESS", "NODE", None),
        "Person.seen": ("NODE_PROPERTY_TYPE", "NODE", "LOCAL DATETIME"),
        "since": ("RELATIONSHIP_PROPERTY_TYPE", "RELATIONSHIP", "INTEGER"),
        "KNOWS.since": ("RELATIONSHIP_PROPERTY_EXISTENCE", "RELATIONSHIP", None),
    }
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher("MATCH (a:Person {name: 'Ann'}) CREATE (a)-[:KNOWS {since: 'now'}]->(a)")

    assert counts(g.cypher("DROP CONSTRAINT c")) == (0, 0, 0, 1)
    assert counts(g.cypher("DROP CONSTRAINT `KNOWS.since`")) == (0, 0, 0, 1)
    assert counts(g.cypher("DROP CONSTRAINT c IF EXISTS")) == (0, 0, 0, 0)
    g.cypher("CREATE (:Person {name: 'Cy', email: 'a@x'})")


def test_a_refused_declaration_installs_no_part_of_itself(g):
    before = listing(g)
    # The second property is missing on one node: neither the key nor its NOT NULL halves stay.
    with pytest.raises(tovlex.ConstraintCreationError):
        g.cypher("CREATE CONSTRAINT k FOR (n:Person) REQUIRE (n.a, n.b) IS NODE KEY")
    with pytest.raises(tovlex.ConstraintCreationError):
        g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE (n.a, n.b) IS NOT NULL")
    with pytest.raises(tovlex.ConstraintCreationError):
        g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE (n.age, n.name) IS :: INTEGER")
    assert listing(g) == before
    g.cypher("CREATE (:Person {name: 'Cy'})")


def test_write_scope_confines_schema_commands_to_its_types(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CREATE INDEX FOR (n:Company) ON (n.name)", write_scope=["Person"])
    assert str(info.value) == PREFIX + (
        "write scope violation: node type 'Company' is not in the allowed write set (Person)")
    assert counts(g.cypher("CREATE INDEX FOR (n:Person) ON (n.name)", write_scope=["Person"])) == (
        1, 0, 0, 0)
    # A relationship type is reachable through an endpoint type inside the scope.
    g.cypher("CREATE CONSTRAINT FOR ()-[r:KNOWS]-() REQUIRE r.since IS NOT NULL",
             write_scope=["Person"])
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("DROP CONSTRAINT `KNOWS.since`", write_scope=["Company"])
    assert str(info.value) == PREFIX + (
        "write scope violation: relationship type 'KNOWS' has no endpoint type in the allowed "
        "write set (Company)")
    assert len(g.cypher("SHOW CONSTRAINTS").to_list()) == 1


def test_vector_rows_and_drop_index_of_every_structure_under_a_name():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 3) AS i CREATE (:Doc {id: i, summary: 'text ' + toString(i)})")
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [0.6, 0.8]})
    g.build_node_vector_index("Doc", "summary")
    g.add_node_embeddings("Doc", "summary", {3: [0.8, 0.6]})
    [vector] = g.cypher("SHOW INDEXES").to_list()
    # One vector was added after the build, and every Doc now has one.
    assert vector == {"name": "Doc.summary", "type": "VECTOR", "entityType": "NODE",
                      "labelsOrTypes": ["Doc"], "properties": ["summary"], "state": "ONLINE",
                      "stale": True, "delta": 1, "unembedded": 0}
    g.cypher("CREATE (:Doc {id: 9})")
    assert g.cypher("SHOW INDEXES").to_list()[0]["unembedded"] == 1

    g.cypher("CREATE RANGE INDEX FOR (n:Doc) ON (n.summary)")
    assert counts(g.cypher("DROP INDEX Doc.summary")) == (0, 3, 0, 0)
    assert g.cypher("SHOW INDEXES").to_list() == []
    assert g.has_node_vector_index("Doc", "summary") is False
    # The vectors stay.
    assert g.node_embedding("Doc", "summary", 1) == [0.0, 1.0]


def test_a_locked_schema_admits_indexes_and_constraints_on_what_it_knows(g):
    g.lock_schema()
    for query, message in [
        ("CREATE INDEX FOR (n:Robot) ON (n.name)",
         "schema is locked and node type 'Robot' is not declared, so no index can be created on "
         "it. Unlock the schema, or declare the type first."),
        ("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.shoe IS NOT NULL",
         "schema is locked and property 'shoe' is not declared on node type 'Person', so it cannot "
         "be constrained. Unlock the schema, or declare the property first."),
        ("CREATE CONSTRAINT FOR ()-[r:LIKES]-() REQUIRE r.w IS NOT NULL",
         "schema is locked and relationship type 'LIKES' is not declared, so no constraint can be "
         "declared on it (declared: KNOWS). Unlock the schema, or declare the type first."),
    ]:
        with pytest.raises(tovlex.CypherExecutionError) as info:
            g.cypher(query)
        assert str(info.value) == PREFIX + message
    assert counts(g.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")) == (1, 0, 0, 0)
    assert counts(g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.title IS NOT NULL")) == (
        0, 0, 1, 0)


def test_schema_declared_keys_outlive_constraint_ddl():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', email: 'a', code: 1})")
    g.cypher("CREATE CONSTRAINT mail FOR (n:Person) REQUIRE n.email IS UNIQUE")
    g.define_schema({"nodes": {"Person": {"unique": [["email"]], "primary_key": "code"}}})
    # Dropping the DDL key leaves the key the schema declares enforced.
    assert counts(g.cypher("DROP CONSTRAINT mail")) == (0, 0, 0, 1)
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher("CREATE (:Person {name: 'Bo', email: 'a', code: 2})")
    # The schema's primary key is not constraint DDL's to drop ...
    for drop in ["DROP CONSTRAINT `Person.code`", "DROP CONSTRAINT `Person.code` IF EXISTS"]:
        with pytest.raises(tovlex.CypherExecutionError,
                           match="DROP CONSTRAINT on 'Person.code' is not supported"):
            g.cypher(drop)
    # ... but a DDL constraint on the key's property is.
    g.cypher("CREATE CONSTRAINT code_type FOR (n:Person) REQUIRE n.code IS :: INTEGER")
    assert counts(g.cypher("DROP CONSTRAINT code_type")) == (0, 0, 0, 1)
    assert [r["name"] for r in g.cypher("SHOW CONSTRAINTS").to_list()] == [
        "Person.code", "Person.email"]
