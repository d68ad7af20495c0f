"""A property the user stored as `type` or `score` is read under that name by every reader, as
Cypher reads it; the engine's own node type or similarity moves to a free key, with a warning."""
import warnings

import pytest

import tovlex

DOCS = ("CREATE (:Doc {id: 1, type: 'journal', score: 3.0, body: 'a'}), "
        "(:Doc {id: 2, type: 'book', score: 1.0, body: 'b'}), "
        "(:Doc {id: 3, type: 'journal', score: 2.0, body: 'c'}), (:Note {id: 9, body: 'n'})")


@pytest.fixture(params=["memory", "mapped", "disk", "durable"])
def graph(request, tmp_path):
    if request.param == "memory":
        g = tovlex.KnowledgeGraph()
    elif request.param == "durable":
        g = tovlex.open(str(tmp_path / "g.tvx"), durable="full")
    else:
        g = tovlex.KnowledgeGraph(storage=request.param, path=str(tmp_path / "g"))
    g.cypher(DOCS)
    yield g
    if request.param == "durable":
        g.close()


def moved(caught, method, key, to):
    return [str(w.message) for w in caught
            if f"{method}: a property named '{key}'" in str(w.message) and f"under '{to}'" in str(w.message)]


def test_where_reads_the_stored_type_before_the_node_type(graph):
    cypher = graph.cypher("MATCH (d) WHERE d.type = 'journal' RETURN d.id AS id ORDER BY id")
    assert [r["id"] for r in cypher.to_list()] == [1, 3]
    # (condition, ids): a node storing no `type` is read by its node type, as in Cypher.
    for condition, want in [({"type": "journal"}, [1, 3]), ({"type": "Doc"}, []),
                            ({"type": "Note"}, [9])]:
        got = [*graph.select("Doc").where(condition).ids(),
               *graph.select("Note").where(condition).ids()]
        assert sorted(got) == want, condition
    # select() names the node type whatever the nodes store.
    assert sorted(graph.select("Doc").ids()) == [1, 2, 3]
    assert graph.select("Note").ids() == [9]


def test_the_fluent_readers_agree_on_a_stored_type(graph):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = graph.select("Doc").to_df().sort_values("id")
        rows = sorted(graph.select("Doc").collect().to_list(), key=lambda r: r["id"])
        stats = graph.properties("Doc")
        described = graph.describe(types=["Doc"])
    assert list(df["type"]) == ["journal", "book", "journal"]
    assert list(df["node_type"]) == ["Doc"] * 3
    assert [(r["type"], r["node_type"]) for r in rows] == [("journal", "Doc"), ("book", "Doc"),
                                                          ("journal", "Doc")]
    assert stats["type"]["values"] == ["book", "journal"]
    assert stats["node_type"]["values"] == ["Doc"]
    assert '<prop name="type"' in described
    for method in ["to_df", "collect", "properties"]:
        assert moved(caught, method, "type", "node_type"), method
    # The readers that already read the property say the same.
    assert sorted(graph.select("Doc").unique_values("type")["Root"]) == ["book", "journal"]
    nx_types = {d["body"]: (d.get("type"), d["node_type"])
                for _, d in graph.to_networkx().nodes(data=True)}
    assert nx_types == {"a": ("journal", "Doc"), "b": ("book", "Doc"), "c": ("journal", "Doc"),
                        "n": (None, "Note")}


def test_a_type_without_a_stored_type_keeps_its_columns(graph):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        df = graph.select("Note").to_df()
        stats = graph.properties("Note")
    assert list(df["type"]) == ["Note"] and "node_type" not in df
    assert stats["type"]["values"] == ["Note"]


def test_vector_search_keeps_the_stored_score_and_type(graph):
    graph.cypher("MATCH (d:Doc) SET d.summary = 'text'")
    graph.set_node_embeddings("Doc", "summary", {1: [1.0, 0.0], 2: [0.0, 1.0], 3: [0.7, 0.7]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows = graph.node_vector_search("summary", [1.0, 0.0], top_k=3)
    assert [r["id"] for r in rows] == [1, 3, 2]
    assert [r["score"] for r in rows] == [3.0, 2.0, 1.0]
    assert [r["type"] for r in rows] == ["journal", "journal", "book"]
    assert [r["node_type"] for r in rows] == ["Doc"] * 3
    assert rows[0]["similarity"] == pytest.approx(1.0)
    assert rows[0]["similarity"] > rows[1]["similarity"] > rows[2]["similarity"]
    assert moved(caught, "node_vector_search", "score", "similarity")
    assert moved(caught, "node_vector_search", "type", "node_type")


# What a plain model of DOCS reads under a name, as Cypher's n.<name> reads it: the stored property
# where the node has one, else the node type under "type" and "node_type".
MODEL = {1: ("Doc", {"type": "journal"}), 2: ("Doc", {"type": "book"}),
         3: ("Doc", {"type": "journal"}), 9: ("Note", {})}


def model_read(node_id, name):
    node_type, stored = MODEL[node_id]
    return stored.get(name, node_type if name in ("type", "node_type") else None)


@pytest.mark.parametrize("name", ["type", "node_type"])
def test_every_reader_of_a_name_reads_what_cypher_reads(graph, name):
    everything = lambda: graph.select("Doc").union(graph.select("Note"))
    result = graph.cypher(f"MATCH (n) RETURN n.id AS id, n.{name} AS v")
    cypher = {r["id"]: r["v"] for r in result.to_list()}
    assert cypher == {i: model_read(i, name) for i in MODEL}
    # Every node answers the name, so no reader warns that it reads null.
    assert result.warnings == []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ids = everything().ids()
        reads = {
            "get_properties": dict(zip(ids, (v for (v,) in everything().get_properties([name])))),
            "where": {i: v for v in set(cypher.values()) for i in everything().where({name: v}).ids()},
        }
        unique = everything().unique_values(name)["Root"]
        order = everything().sort(name).ids()
        counted = everything().count(group_by=name)
    for reader, got in reads.items():
        assert got == cypher, reader
    assert sorted(unique) == sorted(set(cypher.values()))
    assert [cypher[i] for i in order] == sorted(cypher[i] for i in order)
    assert counted == {v: sum(1 for x in cypher.values() if x == v) for v in set(cypher.values())}
    assert not [w for w in caught if "reads it as null" in str(w.message)]


def test_node_dicts_move_the_node_type_beside_a_stored_type(graph):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        doc = graph.node("Doc", 1)
        grouped = graph.select("Doc").collect_grouped("type")
    assert (doc["type"], doc["node_type"], doc["score"]) == ("journal", "Doc", 3.0)
    assert sorted((d["id"], d["type"], d["node_type"]) for d in grouped) == [
        (1, "journal", "Doc"), (2, "book", "Doc"), (3, "journal", "Doc")]
    assert moved(caught, "node", "type", "node_type")
    assert moved(caught, "collect_grouped", "type", "node_type")
    # A node storing no `type` keeps the node type under its usual key, without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        note = graph.node("Note", 9)
    assert note["type"] == "Note" and "node_type" not in note
    # Nodes storing `node_type` too: the node type takes a key neither property holds.
    graph.cypher("MATCH (d:Doc {id: 1}) SET d.node_type = 'stored'")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        doc = graph.node("Doc", 1)
    assert (doc["type"], doc["node_type"], doc["_node_type"]) == ("journal", "stored", "Doc")
    assert moved(caught, "node", "type", "_node_type")


def test_text_search_names_itself_when_the_similarity_moves(graph):
    graph.cypher("MATCH (d:Doc) SET d.summary = 'text'")
    graph.set_node_embeddings("Doc", "summary", {1: [1.0, 0.0], 2: [0.0, 1.0], 3: [0.7, 0.7]})

    class Embedder:
        dimension = 2

        def embed(self, texts):
            return [[1.0, 0.0] for _ in texts]

    graph.set_embedder(Embedder())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows = graph.node_search_text("summary", "q", top_k=1)
    assert (rows[0]["id"], rows[0]["score"]) == (1, 3.0)
    assert moved(caught, "node_search_text", "score", "similarity")
