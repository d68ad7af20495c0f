"""Declared constraints belong to the graph: a declaration holds for every later statement, is
listed by SHOW CONSTRAINTS, can be dropped, stays out of snapshots taken before it and of
statements that failed, and survives save and load. Automatic ids go on across statements."""

import pytest

import tovlex

DASH = "\u2014"
UNIQUE_EMAIL = (
    f"a node with label 'Person' and property 'email' = 'ann' already exists {DASH} the UNIQUE "
    "constraint on Person.email rejects the duplicate. Use MERGE to upsert an existing node "
    "instead of CREATE.")
NOT_NULL_NAME = (
    f"a node with label 'Person' must have the property 'name' {DASH} the NOT NULL constraint on "
    "Person.name rejects the write. Supply a non-null 'name', or drop the requirement from the "
    "node type's schema.")
AGE_TYPE = (
    "a node with label 'Person' must have a value of type INTEGER for the property 'age', but "
    f"the write supplies STRING {DASH} the PROPERTY TYPE constraint on Person.age rejects it. "
    "Supply a value of type INTEGER, or drop the constraint.")

SHOW = ("SHOW CONSTRAINTS")


def rows(g, query):
    return g.cypher(query).to_list()


def count(g, label):
    return rows(g, f"MATCH (n:{label}) RETURN count(n) AS c")[0]["c"]


@pytest.fixture(params=["memory", "mapped"])
def g(request):
    g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher("CREATE (:Person {email: 'ann', name: 'Ann', age: 30}), "
             "(:Person {email: 'bob', name: 'Bob', age: 25})")
    return g


def declare_all(g):
    g.cypher("CREATE CONSTRAINT email_unique FOR (p:Person) REQUIRE p.email IS UNIQUE")
    g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS NOT NULL")
    g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS :: INTEGER")
    g.cypher("CREATE CONSTRAINT FOR ()-[k:KNOWS]-() REQUIRE k.since IS NOT NULL")


# Each write breaks exactly one of the declarations of declare_all.
VIOLATIONS = [
    ("CREATE (:Person {email: 'ann', name: 'Ann2', age: 1})", UNIQUE_EMAIL),
    ("MERGE (p:Person {email: 'ann', name: 'Other'})", UNIQUE_EMAIL),
    ("MATCH (p:Person {email: 'bob'}) SET p.email = 'ann'", UNIQUE_EMAIL),
    ("CREATE (:Person {email: 'cy', age: 3})", NOT_NULL_NAME),
    ("MATCH (p:Person {email: 'bob'}) REMOVE p.name", NOT_NULL_NAME),
    ("MATCH (p:Person {email: 'bob'}) SET p.name = null", NOT_NULL_NAME),
    ("CREATE (:Person {email: 'cy', name: 'Cy', age: 'old'})", AGE_TYPE),
    ("MATCH (p:Person {email: 'bob'}) SET p.age = 'old'", AGE_TYPE),
]


@pytest.mark.parametrize("query,report", VIOLATIONS)
def test_later_statement_is_refused_with_the_report(g, query, report):
    declare_all(g)
    before = rows(g, "MATCH (p:Person) RETURN properties(p) AS p ORDER BY p.email")
    with pytest.raises(tovlex.ConstraintViolationError) as err:
        g.cypher(query)
    assert report in str(err.value)
    assert rows(g, "MATCH (p:Person) RETURN properties(p) AS p ORDER BY p.email") == before


def test_relationship_not_null_is_enforced_later(g):
    declare_all(g)
    with pytest.raises(tovlex.ConstraintViolationError) as err:
        g.cypher("MATCH (a:Person {email: 'ann'}), (b:Person {email: 'bob'}) "
                 "CREATE (a)-[:KNOWS]->(b)")
    assert "a relationship of type 'KNOWS' must have the property 'since'" in str(err.value)
    g.cypher("MATCH (a:Person {email: 'ann'}), (b:Person {email: 'bob'}) "
             "CREATE (a)-[:KNOWS {since: 2001}]->(b)")


def test_writes_that_keep_the_constraints_pass(g):
    declare_all(g)
    g.cypher("CREATE (:Person {email: 'cy', name: 'Cy', age: 3})")
    g.cypher("MATCH (p:Person {email: 'bob'}) SET p.email = 'bobby', p.age = 26")
    # The old key is free again, and so is the key of a deleted node.
    g.cypher("CREATE (:Person {email: 'bob', name: 'Bob2'})")
    g.cypher("MATCH (p:Person {email: 'ann'}) DETACH DELETE p")
    g.cypher("CREATE (:Person {email: 'ann', name: 'Ann2'})")
    assert count(g, "Person") == 4


def test_show_constraints_lists_the_declarations(g):
    assert rows(g, SHOW) == []
    declare_all(g)
    assert rows(g, SHOW) == [
        {"name": "KNOWS.since", "type": "RELATIONSHIP_PROPERTY_EXISTENCE",
         "entityType": "RELATIONSHIP", "labelsOrTypes": ["KNOWS"], "properties": ["since"],
         "propertyType": None},
        {"name": "Person.age", "type": "NODE_PROPERTY_TYPE", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["age"], "propertyType": "INTEGER"},
        {"name": "Person.name", "type": "NODE_PROPERTY_EXISTENCE", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["name"], "propertyType": None},
        {"name": "email_unique", "type": "UNIQUENESS", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["email"], "propertyType": None},
    ]


@pytest.mark.parametrize("drop,allowed", [
    ("DROP CONSTRAINT email_unique", "CREATE (:Person {email: 'ann', name: 'A', age: 1})"),
    ("DROP CONSTRAINT `Person.name`", "CREATE (:Person {email: 'x', age: 1})"),
    ("DROP CONSTRAINT `Person.age`", "CREATE (:Person {email: 'x', name: 'X', age: 'old'})"),
])
def test_drop_constraint_withdraws_it(g, drop, allowed):
    declare_all(g)
    g.cypher(drop)
    assert g.last_mutation_stats["constraints_removed"] == 1
    assert len(rows(g, SHOW)) == 3
    g.cypher(allowed)


def test_drop_of_an_unknown_constraint_names_what_is_declared(g):
    g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS NOT NULL")
    with pytest.raises(tovlex.KgError) as err:
        g.cypher("DROP CONSTRAINT nope")
    assert "no constraint named 'nope' exists" in str(err.value)
    assert "declared: Person.name" in str(err.value)
    g.cypher("DROP CONSTRAINT nope IF EXISTS")
    assert len(rows(g, SHOW)) == 1


def test_declaration_over_violating_data_is_refused_and_leaves_nothing(g):
    g.cypher("CREATE (:Person {email: 'ann', name: 'Dup'})")
    with pytest.raises(tovlex.ConstraintCreationError):
        g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    with pytest.raises(tovlex.ConstraintCreationError):
        g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.email, p.age) IS NODE KEY")
    assert rows(g, SHOW) == []


def test_snapshot_taken_before_a_declaration_does_not_see_it(g):
    frozen = g.freeze()
    copy = g.copy()
    declare_all(g)
    assert rows(frozen, SHOW) == []
    assert rows(copy, SHOW) == []
    copy.cypher("CREATE (:Person {email: 'ann', age: 'old'})")
    assert count(copy, "Person") == 3
    # and the other way round: a copy's declarations stay out of its source
    copy.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS NOT NULL")
    assert len(rows(g, SHOW)) == 4


def test_failed_statement_leaves_no_constraint_behind(g):
    with pytest.raises(tovlex.KgError):
        g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE "
                 "WITH 1 AS x RETURN x / (x - 1)")
    assert rows(g, SHOW) == []
    g.cypher("CREATE (:Person {email: 'ann', name: 'Ann2'})")


def test_failed_statement_leaves_unique_index_as_before(g):
    g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    with pytest.raises(tovlex.KgError):
        g.cypher("CREATE (:Person {email: 'cy', name: 'Cy'}) WITH 1 AS x RETURN x / (x - 1)")
    # the rolled-back node's key was never kept
    g.cypher("CREATE (:Person {email: 'cy', name: 'Cy'})")
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher("CREATE (:Person {email: 'cy', name: 'Cy again'})")


def test_unique_keys_follow_deletes_and_the_auto_vacuum(g):
    # Deleting most of a type makes the automatic vacuum renumber the nodes; the unique index
    # must then free the deleted keys and still hold the kept ones on their new positions.
    g.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    g.cypher("UNWIND range(1, 300) AS i CREATE (:Person {email: 'u' + toString(i), name: 'U'})")
    g.cypher("MATCH (p:Person) WHERE p.email STARTS WITH 'u' AND p.email <> 'u300' "
             "DETACH DELETE p")
    g.cypher("CREATE (:Person {email: 'u7', name: 'again'})")
    for taken in ("ann", "u300", "u7"):
        with pytest.raises(tovlex.ConstraintViolationError):
            g.cypher("CREATE (:Person {email: $e, name: 'dup'})", params={"e": taken})
    assert count(g, "Person") == 4


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_constraints_survive_save_and_load(g, tmp_path, storage):
    declare_all(g)
    g.cypher("CREATE CONSTRAINT pair FOR (p:Person) REQUIRE (p.name, p.email) IS UNIQUE")
    listed = rows(g, SHOW)
    path = str(tmp_path / "people.tvx")
    g.save(path)
    loaded = tovlex.load(path, storage=storage)
    assert rows(loaded, SHOW) == listed
    for query, report in VIOLATIONS:
        with pytest.raises(tovlex.ConstraintViolationError) as err:
            loaded.cypher(query)
        assert report in str(err.value)
    # the unique index was rebuilt over the loaded nodes: a new key passes, the pair is checked
    loaded.cypher("CREATE (:Person {email: 'cy', name: 'Cy', age: 1})")
    loaded.cypher("DROP CONSTRAINT email_unique")
    with pytest.raises(tovlex.ConstraintViolationError):
        loaded.cypher("CREATE (:Person {email: 'ann', name: 'Ann'})")


def test_automatic_ids_continue_across_statements():
    g = tovlex.KnowledgeGraph()
    ids = []
    for _ in range(3):
        ids += [r["id"] for r in rows(g, "CREATE (n:T) RETURN n.id AS id")]
    ids += [r["id"] for r in rows(g, "UNWIND [1, 2] AS i CREATE (n:T) RETURN n.id AS id")]
    assert len(set(ids)) == len(ids) == 5
    assert ids == sorted(ids)
    # a given integer id moves the counter past it; deleting nodes does not hand ids out again
    g.cypher("CREATE (:T {id: 100})")
    g.cypher("MATCH (n:T) WHERE n.id <> 100 DELETE n")
    later = [r["id"] for r in rows(g, "UNWIND [1, 2] AS i CREATE (n:T) RETURN n.id AS id")]
    assert min(later) > 100
    assert not set(later) & set(ids)


def test_each_named_constraint_on_one_property_keeps_its_own_name():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT b_unique FOR (p:Person) REQUIRE p.email IS UNIQUE")
    g.cypher("CREATE CONSTRAINT a_required FOR (p:Person) REQUIRE p.email IS NOT NULL")
    g.cypher("CREATE CONSTRAINT pair FOR (p:Person) REQUIRE (p.last, p.first) IS UNIQUE")
    listed = [(r["name"], r["type"]) for r in rows(g, SHOW)]
    # A unique email that is also required lists as one key row, named by its uniqueness
    # declaration: DROP CONSTRAINT with the listed name removes the uniqueness, and the
    # existence row then shows under its own name.
    assert listed == [("b_unique", "NODE_KEY"), ("pair", "UNIQUENESS")]
    g.cypher("DROP CONSTRAINT b_unique")
    assert [(r["name"], r["type"]) for r in rows(g, SHOW)] == [
        ("a_required", "NODE_PROPERTY_EXISTENCE"), ("pair", "UNIQUENESS")]
