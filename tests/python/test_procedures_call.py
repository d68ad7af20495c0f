"""CALL of catalogued procedures through KnowledgeGraph.cypher() and Session.cypher(): the
catalogue listing, name and YIELD errors, the run per incoming row, the work budget, and which
paths may run a procedure that changes graph state."""

import pytest

import tovlex

READ_ONLY_GRAPH_TEXT = (
    "Invalid argument: Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, MERGE, and schema "
    "DDL (CREATE INDEX / DROP INDEX) are disabled. Use kg.read_only(False) to re-enable mutations."
)
SESSION_READ_TEXT = (
    "Invalid argument: Session.cypher() is read-only — CREATE/SET/DELETE/REMOVE/MERGE are not "
    "allowed here. Use Session.execute() for serialized writes."
)


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i})")
    return graph


def node_count(graph):
    return graph.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]


def test_list_procedures_gives_the_catalogue(g):
    rows = g.cypher("CALL list_procedures() YIELD name, yield_columns").to_list()
    assert len(rows) == 100
    assert rows[0] == {"name": "pagerank", "yield_columns": "node, score"}
    assert rows[-1]["name"] == "db.cdc.query"
    # Any capitalisation and the module prefix reach the same procedure.
    assert g.cypher("CALL TOVLEX.List_Procedures() YIELD name").to_list()[:1] == [{"name": "pagerank"}]


def test_each_incoming_row_runs_the_procedure_once(g):
    rows = g.cypher("MATCH (p:P) CALL list_procedures() YIELD name RETURN p.id AS id, name").to_list()
    assert len(rows) == 300
    assert [r["id"] for r in rows[::100]] == [1, 2, 3]


@pytest.mark.parametrize("query, start, end", [
    ("CALL nosuch()", "Unknown procedure 'nosuch'. Available: pagerank, betweenness, ", "db.cdc.query"),
    # The name is refused even when no row would run it.
    ("MATCH (n:Nobody) CALL nosuch() YIELD x RETURN x",
     "Unknown procedure 'nosuch'. Available: pagerank, betweenness, ", "db.cdc.query"),
    ("CALL list_procedures() YIELD Name",
     "Procedure 'list_procedures' does not yield 'Name'. Available: name, description, yield_columns",
     "yield_columns"),
])
def test_names_and_yield_columns_are_checked(g, query, start, end):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    text = str(info.value)
    assert text.startswith("Cypher execution error: " + start)
    assert text.endswith(end)


def test_procedure_rows_count_against_max_work_units(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CALL list_procedures() YIELD name", max_work_units=50)
    assert str(info.value) == (
        "Cypher execution error: Query produced 100 work units while executing CALL "
        "list_procedures, exceeding the max_work_units budget of 50. Add a LIMIT clause or raise "
        "max_work_units.")


def test_read_only_entries_run_reading_procedures_and_refuse_state_changing_ones(g):
    g.read_only(True)
    assert len(g.cypher("CALL list_procedures() YIELD name").to_list()) == 100
    for query in ["CALL db.cdc.enable()", "CALL tovlex.Table.Upsert({})"]:
        with pytest.raises(tovlex.ArgumentError) as info:
            g.cypher(query)
        assert str(info.value) == READ_ONLY_GRAPH_TEXT
    g.read_only(False)

    s = g.session()
    assert len(s.cypher("CALL list_procedures() YIELD name").to_list()) == 100
    with pytest.raises(tovlex.ArgumentError) as info:
        s.cypher("CALL db.cdc.enable()")
    assert str(info.value) == SESSION_READ_TEXT


@pytest.mark.parametrize("query, message", [
    # The module prefix does not send a state-changing procedure to the read path.
    ("CREATE (:A) WITH 1 AS x CALL tovlex.table.upsert({}) YIELD rows RETURN x",
     "CALL table.upsert: missing parameter 'type'"),
    ("CREATE (:A) WITH 1 AS x CALL table.upsert({}) YIELD nope RETURN x",
     "Procedure 'table.upsert' does not yield 'nope'. Available: action, rows"),
])
def test_refused_procedures_leave_the_graph_unchanged(g, query, message):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    assert str(info.value) == "Cypher execution error: " + message
    assert node_count(g) == 3


@pytest.mark.parametrize("query, message", [
    ("CREATE (:A) WITH 1 AS x CALL db.embeddings.set({entity: 'Relationship'}) YIELD stored "
     "RETURN x",
     "CALL db.embeddings.set: 'entity' must be the string literal 'node' or 'relationship' (omit "
     "it for 'node'); the route is chosen before any parameter is bound"),
    # The module prefix and capitals do not hide a generic name from the router.
    ("CALL TOVLEX.db.Embeddings.Embed({entity: 'relationship', nodes: []})",
     "CALL db.embeddings.embed: `nodes` belongs to entity:'node'; this call routes to "
     "entity:'relationship' (db.relationship_embeddings.embed)"),
])
def test_generic_store_names_are_routed_when_parsed(g, query, message):
    with pytest.raises(tovlex.CypherSyntaxError) as info:
        g.cypher(query)
    assert message in str(info.value)
    assert node_count(g) == 3
