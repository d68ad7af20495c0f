"""A node has one title: every reader agrees on it after every kind of write, and a reload."""
import base64
import json

import networkx
import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]


def new_graph(storage, tmp_path):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    return tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g"))


def titles(g, label="P"):
    """(id, n.title, the title properties(n) gives) of every node of the label, by id."""
    rows = g.cypher(f"MATCH (n:{label}) RETURN n.id AS id, n.title AS t, properties(n) AS p "
                    "ORDER BY id").to_list()
    return [(r["id"], r["t"], r["p"].get("title")) for r in rows]


def assert_one_title(g, want, label="P"):
    """`want` is {id: title}: the node readers and the type's statistics agree with it."""
    assert titles(g, label) == [(i, t, t) for i, t in sorted(want.items())]
    stats = g.properties(label)["title"]
    present = sorted({t for t in want.values() if t is not None})
    assert stats["non_null"] == sum(t is not None for t in want.values())
    assert stats["values"] == present
    # The fluent reads the same titles.
    got = g.select(label).to_df().sort_values("id")
    assert [None if pd.isna(t) else t for t in got["title"]] == [want[i] for i in sorted(want)]


def by_create(g):
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i, title: 't' + toString(i)})")


def by_single_creates(g):
    for i in (1, 2, 3):
        g.cypher("CREATE (:P {id: $i, title: $t, age: 40})", params={"i": i, "t": f"t{i}"})


def by_merge(g):
    g.cypher("MERGE (n:P {id: 1, title: 't1'})")
    g.cypher("MERGE (n:P {id: 2}) ON CREATE SET n.title = 't2'")
    g.cypher("UNWIND [3] AS i MERGE (n:P {id: i}) SET n.title = 't' + toString(i)")


def by_add_nodes(g):
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": ["t1", "t2", "t3"]}), "P", "id", "title")


WRITERS = [by_create, by_single_creates, by_merge, by_add_nodes]

# (statement, {id: title} after it), applied in order to the nodes a writer made.
CHANGES = [
    ("MATCH (n:P) SET n.title = n.title + 'x'", {1: "t1x", 2: "t2x", 3: "t3x"}),
    ("MATCH (n:P {id: 1}) REMOVE n.title", {1: None, 2: "t2x", 3: "t3x"}),
    ("MATCH (n:P {id: 2}) SET n += {title: 'plus'}", {1: None, 2: "plus", 3: "t3x"}),
    ("MATCH (n:P {id: 3}) SET n = {title: 'whole'}", {1: None, 2: "plus", 3: "whole"}),
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("write", WRITERS, ids=lambda f: f.__name__)
def test_one_title_through_writes_and_a_reload(tmp_path, storage, write):
    g = new_graph(storage, tmp_path)
    write(g)
    assert_one_title(g, {1: "t1", 2: "t2", 3: "t3"})
    want = None
    for statement, want in CHANGES:
        g.cypher(statement)
        assert_one_title(g, want)
    if storage == "memory":
        path = str(tmp_path / "g.tvx")
        g.save(path)
        assert_one_title(tovlex.load(path), want)
        assert_one_title(tovlex.open(path, storage="mapped", lock=False), want)
    else:
        g.save(str(tmp_path / "g"))
        g.close()
        assert_one_title(tovlex.open(str(tmp_path / "g")), want)


@pytest.mark.parametrize("storage", STORAGES)
def test_fluent_update_sets_the_one_title(tmp_path, storage):
    g = new_graph(storage, tmp_path)
    by_create(g)
    report = g.select("P").where({"id": 2}).update({"title": "fluent"})
    assert report["nodes_updated"] == 1
    assert_one_title(report["graph"], {1: "t1", 2: "fluent", 3: "t3"})


def test_name_gives_the_title_and_an_explicit_title_wins():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'ann'}), (:P {id: 2, name: 'bob', title: 'Dr Bob'})")
    rows = g.cypher("MATCH (n:P) RETURN n.id AS id, n.title AS t, n.name AS name "
                    "ORDER BY id").to_list()
    assert rows == [{"id": 1, "t": "ann", "name": "ann"}, {"id": 2, "t": "Dr Bob", "name": "bob"}]
    assert g.properties("P")["title"]["values"] == ["Dr Bob", "ann"]


def load_frame(how, tmp_path, frame, node_type, id_field, title_field=None):
    """Loads `frame` through one of the bulk roads; gives the graph and the report (None for a
    road that gives none)."""
    if how == "add_nodes":
        g = tovlex.KnowledgeGraph()
        report = g.add_nodes(frame, node_type, id_field, title_field)
        return g, report
    if how == "records":
        group = {"type": node_type, "id_field": id_field, "records": frame.to_dict("records")}
        if title_field:
            group["title_field"] = title_field
        return tovlex.from_records_native(json.dumps({"nodes": [group]})), None
    frame.to_csv(tmp_path / "rows.csv", index=False)
    spec = {"csv": "rows.csv", "pk": id_field}
    if title_field:
        spec["title"] = title_field
    (tmp_path / "bp.json").write_text(json.dumps({"nodes": {node_type: spec}}))
    return tovlex.from_blueprint(str(tmp_path / "bp.json")), None


BULK_ROADS = ["add_nodes", "records", "blueprint"]


@pytest.mark.parametrize("how", BULK_ROADS)
def test_a_title_column_gives_the_titles_when_no_title_field_is_named(tmp_path, how):
    frame = pd.DataFrame({"fid": [1, 2], "title": ["Casablanca", "Vertigo"], "year": [1942, 1958]})
    g, report = load_frame(how, tmp_path, frame, "Film", "fid")
    if report is not None:
        assert report["has_errors"] is False
    rows = g.cypher("MATCH (n:Film) RETURN n.fid AS id, n.title AS t, n.year AS y, "
                    "properties(n).title AS p ORDER BY id").to_list()
    assert rows == [{"id": 1, "t": "Casablanca", "y": 1942, "p": "Casablanca"},
                    {"id": 2, "t": "Vertigo", "y": 1958, "p": "Vertigo"}]
    assert g.properties("Film")["title"]["values"] == ["Casablanca", "Vertigo"]


def test_a_title_column_updates_the_titles_of_existing_nodes():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": [2], "title": ["two"]}), "P", "id")
    assert titles(g) == [(1, 1, 1), (2, "two", "two")]


@pytest.mark.parametrize("how", BULK_ROADS)
def test_a_title_column_beside_another_title_field_is_refused(tmp_path, how):
    frame = pd.DataFrame({"id": [1], "name": ["ann"], "title": ["Dr"]})
    with pytest.raises(Exception) as info:
        load_frame(how, tmp_path, frame, "P", "id", "name")
    message = str(info.value)
    assert "'title' column" in message and "'name'" in message
    if how == "add_nodes":
        # Nothing was written, and the same rows load once the columns say which is the title.
        g = tovlex.KnowledgeGraph()
        with pytest.raises(Exception):
            g.add_nodes(frame, "P", "id", "name")
        assert g.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]
        g.add_nodes(frame, "P", "id", "title")
        assert titles(g) == [(1, "Dr", "Dr")]
        assert g.cypher("MATCH (n:P) RETURN n.name AS n").to_list() == [{"n": "ann"}]


def test_graphml_writes_the_title_once(tmp_path):
    g = tovlex.KnowledgeGraph()
    by_create(g)
    g.cypher("MATCH (n:P) SET n.title = n.title + 'x'")
    path = tmp_path / "g.graphml"
    g.export(str(path))
    read = networkx.read_graphml(path)
    for _, data in read.nodes(data=True):
        assert data["title"] == f"t{data['id']}x"
        assert "title" not in json.loads(data.get("properties") or "{}")


# Saved by a build that also kept CREATE's title among the properties: P 1 made with title 't1',
# P 2 retitled 'new2' by SET, P 3's title removed, Q 1 made with name 'a' and title 'b'.
OLD_FILE = (
    "UkdGBgIDAAAAwwMAAHsiYXV0b192YWN1dW1fdGhyZXNob2xkIjowLjMsImNvbHVtbl9zZWN0aW9ucyI6W3siY29sdW1ucyI6"
    "eyJ0aXRsZSI6InN0cmluZyJ9LCJjb21wcmVzc2VkX3NpemUiOjk1LCJyb3dfY291bnQiOjMsInR5cGVfbmFtZSI6IlAifSx7"
    "ImNvbHVtbnMiOnsibmFtZSI6InN0cmluZyIsInRpdGxlIjoic3RyaW5nIn0sImNvbXByZXNzZWRfc2l6ZSI6OTEsInJvd19j"
    "b3VudCI6MSwidHlwZV9uYW1lIjoiUSJ9XSwiY29tcG9zaXRlX2luZGV4X2tleXMiOltdLCJjb25uZWN0aW9uX3R5cGVfbWV0"
    "YWRhdGEiOnt9LCJjb3JlX2RhdGFfdmVyc2lvbiI6MywiZW1iZWRkaW5nc19jb21wcmVzc2VkX3NpemUiOjAsImlkX2ZpZWxk"
    "X2FsaWFzZXMiOnt9LCJsaWJyYXJ5X3ZlcnNpb24iOiIwLjE4LjEiLCJuZXh0X2F1dG9faWRzIjp7IlAiOjQsIlEiOjJ9LCJu"
    "b2RlX3R5cGVfbWV0YWRhdGEiOnsiUCI6eyJ0aXRsZSI6IlN0cmluZyJ9LCJRIjp7Im5hbWUiOiJTdHJpbmciLCJ0aXRsZSI6"
    "IlN0cmluZyJ9fSwicGFyZW50X3R5cGVzIjp7fSwicHJvcGVydHlfaW5kZXhfa2V5cyI6W10sInJhbmdlX2luZGV4X2tleXMi"
    "OltdLCJzY2hlbWFfZGVmaW5pdGlvbiI6bnVsbCwic2Vjb25kYXJ5X2xhYmVsc19jb21wcmVzc2VkX3NpemUiOjAsInNlY3Rp"
    "b25fZGlnZXN0cyI6eyJjb2x1bW5zOlAiOjE2Mjg3ODU1NTksImNvbHVtbnM6USI6MTIxNzUzMTk0NiwidG9wb2xvZ3kiOjMx"
    "NzYyMzc4ODR9LCJzcGF0aWFsX2NvbmZpZ3MiOnt9LCJ0ZW1wb3JhbF9lZGdlX2NvbmZpZ3MiOnt9LCJ0ZW1wb3JhbF9ub2Rl"
    "X2NvbmZpZ3MiOnt9LCJ0aW1lc2VyaWVzX2NvbXByZXNzZWRfc2l6ZSI6MCwidGltZXNlcmllc19jb25maWdzIjp7fSwidGlt"
    "ZXNlcmllc19kYXRhX3ZlcnNpb24iOjIsInRpdGxlX2ZpZWxkX2FsaWFzZXMiOnt9LCJ0b3BvbG9neV9jb21wcmVzc2VkX3Np"
    "emUiOjMwLCJ2ZWN0b3JfaW5kZXhfY29tcHJlc3NlZF9zaXplIjowfSi1L/0kGI0AAFgEBwcBUABRAAABAAEAOEoRcbfxYCi1"
    "L/0kppUCAGJEDhaQRekASL7dNgp4dwdzM6juetR+6/4pwZ9ASru7+KsKJUoTtzuEd9uP9PTo9nBtLIlNAVtiip34hQkAMEsZ"
    "BGCBMQgUUWSA0cBoYGhlcAe9qcvOKLUv/SScdQIAtAMEAAAABABuYW1lBgBzdHJpbmcSAAEAYQAFAHRpdGxiAAYAX19pZF9f"
    "BgBpbnQ2NGQCAgAJAF9fX19hAAYASmCMBFGCLDA1IsAaGdwBcIgFoQ=="
)


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_a_file_saved_with_title_copies_loads_with_the_titles_it_showed(tmp_path, storage):
    path = tmp_path / "old.tvx"
    path.write_bytes(base64.b64decode("".join(OLD_FILE)))
    g = tovlex.load(str(path)) if storage == "memory" else tovlex.open(
        str(path), storage="mapped", lock=False)
    assert_one_title(g, {1: "t1", 2: "new2", 3: None})
    assert titles(g, "Q") == [(1, "a", "a")]
    assert g.properties("Q")["title"]["values"] == ["a"]


@pytest.mark.parametrize("storage", STORAGES)
def test_a_title_column_gives_the_titles_on_every_storage(tmp_path, storage):
    g = new_graph(storage, tmp_path)
    report = g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": ["t1", "t2", "t3"],
                                       "age": [1, 2, 3]}), "P", "id")
    assert report["has_errors"] is False
    assert_one_title(g, {1: "t1", 2: "t2", 3: "t3"})
    with pytest.raises(Exception, match="'title' column"):
        g.add_nodes(pd.DataFrame({"id": [4], "name": ["n"], "title": ["t"]}), "R", "id", "name")
    assert_one_title(g, {1: "t1", 2: "t2", 3: "t3"})
    assert g.cypher("MATCH (n:R) RETURN count(n) AS c").to_list() == [{"c": 0}]
