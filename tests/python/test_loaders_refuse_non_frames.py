"""Every loader that takes a data frame refuses anything else with a TypeError that names the
argument and says what to pass, before anything is written."""

import pytest

import tovlex

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


class ColumnsOnly:
    """Has text column labels but none of the frame methods a loader calls."""

    columns = ["id", "a", "b", "t", "v"]


# (label, value, what the refusal says about it)
BAD_INPUTS = [
    ("list of dicts", [{"id": 1, "a": 1, "b": 2}], r"is not a DataFrame \(got list\)"),
    ("dict of lists", {"id": [1], "a": [1], "b": [2]}, r"is not a DataFrame \(got dict\)"),
    ("None", None, r"is not a DataFrame \(got None\)"),
    ("numpy array", np.array([[1, 2]]), r"is not a DataFrame \(got ndarray\)"),
    ("str", "id", r"is not a DataFrame \(got str\)"),
    ("columns but no frame methods", ColumnsOnly(), r"is not a DataFrame \(got .*ColumnsOnly\)"),
    ("integer column labels", pd.DataFrame([[1, 2]]),
     r"is not a DataFrame with string column names — pass a pandas DataFrame whose columns are "
     r"strings \(df\.columns = df\.columns\.astype\(str\) renames them\)$"),
]
NOT_A_FRAME_ADVICE = (r" — pass a pandas DataFrame \(pd\.DataFrame\(rows\) for a list of dicts; "
                      r"\.to_pandas\(\) for a polars or Arrow table\)$")


def node_spec(data):
    return {"node_type": "N", "unique_id_field": "id", "node_title_field": "id", "data": data}


def edge_spec(data):
    return {"source_type": "N", "target_type": "N", "connection_name": "E", "data": data}


GOOD_NODES = pd.DataFrame({"id": [5, 6]})
GOOD_EDGES = pd.DataFrame({"source_id": [0], "target_id": [1]})

# (entry point, call with the bad value, the argument the refusal names)
ENTRY_POINTS = [
    ("add_nodes", lambda g, d: g.add_nodes(d, "N", "id"), "data"),
    ("add_nodes keyword", lambda g, d: g.add_nodes(data=d, node_type="N", unique_id_field="id"),
     "data"),
    ("add_relationships", lambda g, d: g.add_relationships(d, "E", "N", "a", "N", "b"), "data"),
    ("replace_relationships",
     lambda g, d: g.replace_relationships(d, "E", "N", "a", "N", "b"), "data"),
    ("add_connections", lambda g, d: g.add_connections(d, "E", "N", "a", "N", "b"), "data"),
    ("add_nodes_bulk", lambda g, d: g.add_nodes_bulk([node_spec(d)]), r"nodes\[0\]\['data'\]"),
    # A good spec before the bad one must not load either.
    ("add_nodes_bulk second spec",
     lambda g, d: g.add_nodes_bulk([node_spec(GOOD_NODES), node_spec(d)]),
     r"nodes\[1\]\['data'\]"),
    ("add_connections_bulk second spec",
     lambda g, d: g.add_connections_bulk([edge_spec(GOOD_EDGES), edge_spec(d)]),
     r"connections\[1\]\['data'\]"),
    ("add_relationships_bulk",
     lambda g, d: g.add_relationships_bulk([edge_spec(d)]), r"connections\[0\]\['data'\]"),
    ("add_connections_from_source",
     lambda g, d: g.add_connections_from_source([edge_spec(d)]), r"connections\[0\]\['data'\]"),
    ("add_timeseries",
     lambda g, d: g.add_timeseries("N", data=d, fk="id", time_key=["t"], channels=["v"],
                                   resolution="day"), "data"),
]
RELATIONSHIP_LOADERS = {"add_relationships", "replace_relationships", "add_connections"}


def graph(storage, tmp_path):
    g = (tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else tovlex.KnowledgeGraph(storage=storage))
    g.add_nodes(pd.DataFrame({"id": [0, 1], "name": ["x", "y"]}), "N", "id")
    g.add_relationships(pd.DataFrame({"a": [0], "b": [1]}), "E", "N", "a", "N", "b")
    return g


def snapshot(g):
    nodes = g.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p ORDER BY n.id").to_list()
    edges = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b").to_list()
    return nodes, edges, sorted(g.node_types)


@pytest.mark.parametrize("storage", ["default", "mapped", "disk"])
def test_every_frame_loader_refuses_what_is_not_a_frame(storage, tmp_path):
    g = graph(storage, tmp_path)
    before = snapshot(g)
    for entry, call, param in ENTRY_POINTS:
        for label, value, said in BAD_INPUTS:
            if value is None and entry in RELATIONSHIP_LOADERS:
                # There, data=None means "no frame": the call needs a query instead.
                with pytest.raises(ValueError, match="^Must specify either 'data' \\(DataFrame\\) "
                                                     "or 'query'"):
                    call(g, value)
                assert snapshot(g) == before
                continue
            advice = "" if label == "integer column labels" else NOT_A_FRAME_ADVICE
            with pytest.raises(TypeError, match=f"^{param} {said}{advice}") as info:
                call(g, value)
            assert snapshot(g) == before, (entry, label, str(info.value))
    # The graph still takes a proper frame afterwards.
    assert g.add_nodes(GOOD_NODES, "N", "id")["nodes_created"] == 2


def test_query_mode_of_add_relationships_is_not_a_frame_read():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [0, 1]}), "N", "id")
    report = g.add_relationships(None, "E", "N", "a", "N", "b",
                                 query="MATCH (x:N {id: 0}), (y:N {id: 1}) RETURN x.id AS a, "
                                       "y.id AS b")
    assert report["connections_created"] == 1


def test_table_property_and_blueprint_keep_their_own_refusals(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1]}), "N", "id")
    before = snapshot(g)
    for value in ([{"a": 1}], {"a": [1]}, None, "a"):
        with pytest.raises(TypeError, match=r"^set_table_property expects a pandas DataFrame "
                                            r"\(no \.columns\.tolist\(\)\)$"):
            g.set_table_property("N", 1, "t", value)
    assert snapshot(g) == before

    bp = tmp_path / "bp.json"
    bp.write_text('{"files": {"a": {"format": "frame"}}, "nodes": {"P": {"file": "a"}}}')
    for value in ([{"id": 1}], None, np.array([1]), ColumnsOnly(), pd.DataFrame([[1]])):
        with pytest.raises(TypeError) as info:
            tovlex.from_blueprint(str(bp), frames={"a": value})
        assert str(info.value) == (
            "frames['a'] is not a DataFrame with string column names — pass a pandas DataFrame "
            "(or anything with .to_pandas()) whose columns are strings")
