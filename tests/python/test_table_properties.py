"""Table-valued properties (a DataFrame kept as a list of maps on one node, with its column
layout recorded per type and property) and the purge of provisional stub nodes."""

import warnings

import pytest

import tovlex

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


def rows(g, query):
    return g.cypher(query).to_list()


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher("CREATE (:Well {id: 1}), (:Well {id: 2}), (:Site {id: 1})")
    return graph


def test_a_frame_round_trips_with_its_columns_and_dtypes(g):
    frame = pd.DataFrame({"depth": [1.5, 2.5], "n": [3, 4], "ok": [True, False],
                          "name": ["a", "b"]})
    assert g.set_table_property("Well", 1, "log", frame) == 2
    back = g.get_table_property("Well", 1, "log")
    assert list(back.columns) == ["depth", "n", "ok", "name"]
    assert [str(t) for t in back.dtypes] == [str(t) for t in frame.dtypes]
    pd.testing.assert_frame_equal(back, frame)
    # The value is an ordinary list of maps for Cypher.
    assert rows(g, "MATCH (w:Well {id: 1}) UNWIND w.log AS r WITH r WHERE r.n > 3 "
                   "RETURN r.name AS name") == [{"name": "b"}]


def test_missing_cells_read_back_in_nullable_dtypes(g):
    frame = pd.DataFrame({"n": pd.Series([1, None, 3], dtype="Int64"),
                          "flag": pd.Series([True, None, False], dtype="boolean"),
                          "gone": pd.Series([None, None, None], dtype="Int64")})
    assert g.set_table_property("Well", 1, "t", frame) == 3
    [stored] = rows(g, "MATCH (w:Well {id: 1}) RETURN w.t AS t")
    assert stored["t"][1] == {}
    back = g.get_table_property("Well", 1, "t")
    assert list(back.columns) == ["n", "flag", "gone"]
    assert str(back["n"].dtype) == "Int64"
    assert back["n"].isna().tolist() == [False, True, False]
    assert back["gone"].isna().all()


def test_int64_without_missing_cells_stays_int64(g):
    g.set_table_property("Well", 1, "t", pd.DataFrame({"n": np.array([1, 2], dtype="int64")}))
    assert str(g.get_table_property("Well", 1, "t")["n"].dtype) == "int64"


def test_empty_frame_and_absent_property(g):
    assert g.set_table_property("Well", 1, "t", pd.DataFrame({"a": [], "b": []})) == 0
    back = g.get_table_property("Well", 1, "t")
    assert list(back.columns) == ["a", "b"] and len(back) == 0
    # Another node of the type without the property reads the recorded columns, no rows.
    other = g.get_table_property("Well", 2, "t")
    assert list(other.columns) == ["a", "b"] and len(other) == 0


def test_the_shape_record_belongs_to_type_and_property(g):
    g.set_table_property("Well", 1, "t", pd.DataFrame({"a": [1]}))
    g.set_table_property("Well", 2, "t", pd.DataFrame({"b": ["x"], "c": ["y"]}))
    # The first node's rows are read with the second frame's columns.
    first = g.get_table_property("Well", 1, "t")
    assert list(first.columns) == ["b", "c"] and first.isna().all().all()


def test_the_index_is_not_stored(g):
    frame = pd.DataFrame({"a": [1, 2]}, index=["x", "y"])
    g.set_table_property("Well", 1, "t", frame)
    assert list(g.get_table_property("Well", 1, "t").index) == [0, 1]


def test_the_shape_record_is_saved_with_the_graph(g, tmp_path):
    g.set_table_property("Well", 1, "t", pd.DataFrame({"n": pd.Series([1, None], dtype="Int64")}))
    path = str(tmp_path / "g.tvx")
    g.save(path)
    back = tovlex.load(path).get_table_property("Well", 1, "t")
    assert str(back["n"].dtype) == "Int64" and back["n"].isna().tolist() == [False, True]


@pytest.mark.parametrize("node_type, prop, message", [
    ("1abc", "t", "node_type \"1abc\" must be a plain identifier (letters, digits, '_')"),
    ("", "t", "node_type \"\" must be a plain identifier (letters, digits, '_')"),
    ("We ll", "t", "node_type \"We ll\" must be a plain identifier (letters, digits, '_')"),
    ("Well", "a-b", "property \"a-b\" must be a plain identifier (letters, digits, '_')"),
    ("Well", "t`) DETACH DELETE n //",
     "property \"t`) DETACH DELETE n //\" must be a plain identifier (letters, digits, '_')"),
])
def test_names_that_are_not_plain_identifiers_are_refused(g, node_type, prop, message):
    for call in (lambda: g.set_table_property(node_type, 1, prop, pd.DataFrame({"a": [1]})),
                 lambda: g.get_table_property(node_type, 1, prop)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
    assert rows(g, "MATCH (n) RETURN count(n) AS c") == [{"c": 3}]


def test_identifiers_that_pass(g):
    g.cypher("CREATE (:_Type_2 {id: 1}), (:`Größe` {id: 1})")
    g.set_table_property("_Type_2", 1, "t_1", pd.DataFrame({"a": [1]}))
    g.set_table_property("Größe", 1, "maß", pd.DataFrame({"a": [1]}))
    assert len(g.get_table_property("Größe", 1, "maß")) == 1


def test_refusals_write_nothing(g):
    with pytest.raises(ValueError) as err:
        g.set_table_property("Well", 1, "t", pd.DataFrame({"a\x1fb": [1]}))
    assert str(err.value) == ("set_table_property: column name \"a\\u{1f}b\" contains the "
                              "reserved separator U+001F")
    with pytest.raises(ValueError, match="^set_table_property: the DataFrame has no columns$"):
        g.set_table_property("Well", 1, "t", pd.DataFrame())
    with pytest.raises(TypeError, match=r"^set_table_property expects a pandas DataFrame "
                                        r"\(no \.columns\.tolist\(\)\)$"):
        g.set_table_property("Well", 1, "t", [1, 2])
    with pytest.raises(ValueError, match="^set_table_property: no Well node with id 7$"):
        g.set_table_property("Well", 7, "t", pd.DataFrame({"a": [1]}))
    assert rows(g, "MATCH (n) WHERE n.t IS NOT NULL RETURN count(n) AS c") == [{"c": 0}]
    # No record was left by the refused write: an absent property reads as an empty frame.
    assert g.get_table_property("Well", 1, "t").shape == (0, 0)
    with pytest.raises(ValueError, match="^get_table_property: no Well node with id 7$"):
        g.get_table_property("Well", 7, "t")


def test_signatures():
    kg = tovlex.KnowledgeGraph
    assert kg.set_table_property.__text_signature__ == "($self, node_type, node_id, property, data)"
    assert kg.get_table_property.__text_signature__ == "($self, node_type, node_id, property)"


# ---- provisional purge -------------------------------------------------------------------------

def test_purge_removes_unpromoted_stubs_with_their_relationships():
    g = tovlex.KnowledgeGraph()
    people = pd.DataFrame({"id": [1, 2, 3]})
    g.add_nodes(people, "Person", "id")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_relationships(pd.DataFrame({"src": [1, 8, 9], "dst": [8, 2, 3]}), "KNOWS",
                            "Person", "src", "Person", "dst")
        # 9 is promoted by a real node row; 8 stays a stub.
        g.add_nodes(pd.DataFrame({"id": [9]}), "Person", "id")
    assert g.purge_provisional() == {"nodes_purged": 1, "edges_removed": 2}
    assert [r["id"] for r in rows(g, "MATCH (p:Person) RETURN p.id AS id ORDER BY id")] == [
        1, 2, 3, 9]
    assert rows(g, "MATCH (a)-[:KNOWS]->(b) RETURN a.id AS a, b.id AS b") == [{"a": 9, "b": 3}]
    assert g.purge_provisional() == {"nodes_purged": 0, "edges_removed": 0}


def test_only_a_boolean_true_mark_is_provisional():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, _provisional: false}), (:T {id: 2, _provisional: 'true'}), "
             "(:T {id: 3, _provisional: true})")
    assert g.purge_provisional() == {"nodes_purged": 1, "edges_removed": 0}
    assert [r["id"] for r in rows(g, "MATCH (n:T) RETURN n.id AS id ORDER BY id")] == [1, 2]
