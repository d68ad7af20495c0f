"""A reopened disk graph answers the ordinary read shapes (extremes and sums, top-k, grouping, an
equality filter then ORDER BY ... LIMIT, a collect per group, count(DISTINCT) over an expansion,
conditions on both ends of an expansion, a grouping by a neighbour's property, a chain) exactly as
the memory graph built from the same statements does: freshly opened, and after writes since the
save that leave some rows outside the saved columns (new nodes, SET of a scanned property, a SET
to null, deleted nodes, texts and lists where numbers were, NaN scores, a float among whole
numbers, a new value of the sort key)."""
import pandas as pd
import pytest

import tovlex
from exact_rows import exact_rows

PERSONS = 240


def person_frame():
    rows = []
    for i in range(PERSONS):
        rows.append({
            "id": i,
            "name": f"p{i}",
            # Some persons have no age or no score: a saved column with null cells.
            "age": None if i % 13 == 5 else 18 + (i * 7) % 50,
            "score": None if i % 17 == 3 else round(((i * 37) % 1000) / 10.0, 1),
        })
    frame = pd.DataFrame(rows)
    frame["age"] = frame["age"].astype("Int64")
    return frame


def follows_frame():
    pairs = sorted({(i, (i * 5 + k * 11 + 1) % PERSONS) for i in range(PERSONS) for k in range(3)})
    return pd.DataFrame(pairs, columns=["src", "dst"])


def build(g, saved_overflow=False):
    g.add_nodes(person_frame(), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": range(8), "name": [f"c{i}" for i in range(8)]}), "City", "id")
    g.add_relationships(follows_frame(), "FOLLOWS", "Person", "src", "Person", "dst")
    g.add_relationships(pd.DataFrame({"src": range(PERSONS), "dst": [i % 8 for i in range(PERSONS)]}),
                        "LIVES_IN", "Person", "src", "City", "dst")
    if saved_overflow:
        # Cells a typed column cannot hold, saved with the graph: a list and a long text.
        g.cypher("MATCH (p:Person) WHERE p.id IN [7, 8] SET p.score = [1.5, 2.5]")
        g.cypher("MATCH (p:Person) WHERE p.id = 9 SET p.age = '" + "x" * 300 + "'")
    return g


# Scenarios whose graph is saved with texts and lists in its number properties.
SAVED_OVERFLOW = {"saved texts and lists", "saved texts and lists, then writes"}

WRITES = {
    "reopened": [],
    "saved texts and lists": [],
    "saved texts and lists, then writes": [
        "UNWIND range(3000, 3004) AS i CREATE (:Person {id: i, age: 33, score: 12.5})",
        "MATCH (p:Person) WHERE p.id % 8 = 1 SET p.age = null",
    ],
    "new nodes": [
        "UNWIND range(1000, 1019) AS i CREATE (:Person {id: i, name: 'n' + toString(i), "
        "age: 20 + i % 9, score: toFloat(i % 100)})",
        "MATCH (a:Person {id: 1000}), (b:Person {id: 3}) CREATE (a)-[:FOLLOWS]->(b)",
        "MATCH (a:Person {id: 4}), (b:Person {id: 1001}) CREATE (a)-[:FOLLOWS]->(b)",
    ],
    "set scanned property": [
        "MATCH (p:Person) WHERE p.id % 7 = 0 SET p.age = p.age + 100, p.score = -1.0",
    ],
    "set to null": [
        "MATCH (p:Person) WHERE p.id % 6 = 1 SET p.age = null",
        "MATCH (p:Person) WHERE p.id % 5 = 2 REMOVE p.score",
    ],
    "deleted nodes": [
        "MATCH (p:Person) WHERE p.id % 11 = 0 DETACH DELETE p",
    ],
    "texts and lists": [
        "MATCH (p:Person) WHERE p.id % 19 = 4 SET p.age = 'old', p.score = [3.0]",
        "MATCH (p:Person) WHERE p.id = 30 SET p.name = '" + "y" * 500 + "'",
    ],
    "NaN and a float among whole numbers": [
        "MATCH (p:Person) WHERE p.id % 10 = 4 SET p.score = 0.0 / 0.0",
        "MATCH (p:Person) WHERE p.id IN [12, 40] SET p.age = 30.5",
    ],
    "set the sort key": [
        "MATCH (p:Person) WHERE p.id % 4 = 3 SET p.score = 200.0 - p.id",
    ],
    "every write": [
        "UNWIND range(2000, 2009) AS i CREATE (:Person {id: i, age: i % 40, score: 0.5})",
        "MATCH (p:Person) WHERE p.id % 7 = 3 SET p.age = p.age * 2",
        "MATCH (p:Person) WHERE p.id % 9 = 2 SET p.score = null",
        "MATCH (p:Person) WHERE p.id % 23 = 1 DETACH DELETE p",
        "MATCH (p:Person) WHERE p.id % 29 = 6 SET p.age = [1, 2]",
    ],
}

# (query, whether the rows come in a fixed order)
SHAPES = [
    ("MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi, sum(p.age) AS s, count(p.age) AS n", False),
    ("MATCH (p:Person) RETURN min(p.score) AS lo, max(p.score) AS hi, avg(p.score) AS m, count(*) AS n", False),
    ("MATCH (p:Person) WHERE p.age >= 30 AND p.score < 60.0 RETURN count(*) AS n, sum(p.age) AS s, "
     "max(p.score) AS hi", False),
    ("MATCH (p:Person {age: 25}) RETURN count(*) AS n, min(p.score) AS lo", False),
    ("MATCH (p:Person) RETURN p.id AS id, p.score AS score ORDER BY p.score DESC, p.id LIMIT 7", True),
    ("MATCH (p:Person) WHERE p.age < 40 RETURN p.name AS name ORDER BY p.age, p.id LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.age AS age, count(*) AS n, sum(p.score) AS s ORDER BY age", True),
    ("MATCH (p:Person) WHERE p.age = 30 RETURN p.id AS id, p.name AS name ORDER BY p.id LIMIT 4", True),
    ("MATCH (p:Person) WHERE p.name STARTS WITH 'p1' RETURN count(*) AS n", False),
    ("MATCH (p:Person) WITH p.age AS a, collect(p.id) AS ids RETURN a, size(ids) AS n ORDER BY a", True),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 25 RETURN count(DISTINCT b) AS n", False),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 30 AND b.score > 50.0 RETURN count(*) AS n", False),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.age AS age, count(*) AS n, max(a.score) AS hi "
     "ORDER BY age", True),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.age > 50 "
     "RETURN c.name AS city, count(*) AS n ORDER BY city", True),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, sum(p.age) AS s, min(p.age) AS lo, "
     "max(p.score) AS hi, count(p.score) AS n ORDER BY id", True),
    # folds of the far end's numbers per start node, and per far end from the start's side
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, avg(b.age) AS m, sum(b.age) AS s, "
     "min(b.score) AS lo, count(b.score) AS n ORDER BY id", True),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, min(a.age) AS lo, max(a.age) AS hi, "
     "count(*) AS n ORDER BY id", True),
    # conditions on the far end of an expansion: a number, the id, a text
    ("MATCH (a:Person) WHERE a.id < 120 OPTIONAL MATCH (a)-[:FOLLOWS]->(b:Person) WHERE b.age = 30 "
     "RETURN count(a) AS persons, count(b) AS followed", False),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 40 AND b.id IN [3, 16, 1001] "
     "RETURN a.id AS a, b.id AS b ORDER BY a, b", True),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person {name: 'p16'}) RETURN a.id AS id ORDER BY id", True),
    # the most followed, counted per target node
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS n "
     "ORDER BY n DESC, id LIMIT 6", True),
    ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS n ORDER BY id", True),
    # top-k straight from the saved columns: ties broken by the next key or by node order, nulls
    # first when descending, NaN above every number, SKIP past the end, LIMIT 0, paging by id
    ("MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10", True),
    ("MATCH (p:Person) RETURN p.age AS age ORDER BY p.age DESC LIMIT 12", True),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY p.age, p.id SKIP 3 LIMIT 9", True),
    ("MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY p.score, p.id SKIP 100 LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY p.id SKIP 120 LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY p.id DESC LIMIT 3", True),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY p.score SKIP 5000 LIMIT 3", True),
    ("MATCH (p:Person) RETURN p.id AS id ORDER BY p.score LIMIT 0", True),
    ("MATCH (p:Person) WHERE p.age = 30 RETURN p.id AS id ORDER BY p.score DESC, id LIMIT 10", True),
    ("MATCH (p:Person {age: 25}) RETURN p.id AS id, p.score AS s ORDER BY s, id SKIP 1 LIMIT 3", True),
    ("MATCH (p:Person) WHERE p.score >= 20.0 AND p.score < 70.0 RETURN p.id AS id "
     "ORDER BY p.score DESC, p.id LIMIT 8", True),
    # every node's row, its properties read as the rows are handed out
    ("MATCH (p:Person) RETURN p.id AS id, p.age AS age, p.score AS score, p.name AS name", False),
]


def apply(g, statements):
    for statement in statements:
        g.cypher(statement)
    return g


@pytest.fixture(scope="module", params=list(WRITES))
def graphs(request, tmp_path_factory):
    """(memory graph, reopened disk graph), both built the same way and given the same writes."""
    path = str(tmp_path_factory.mktemp("disk_scan") / "graph")
    saved_overflow = request.param in SAVED_OVERFLOW
    disk = build(tovlex.KnowledgeGraph(storage="disk", path=path), saved_overflow)
    disk.save(path)
    disk.close()
    disk = apply(tovlex.open(path, storage="disk"), WRITES[request.param])
    memory = apply(build(tovlex.KnowledgeGraph(), saved_overflow), WRITES[request.param])
    yield memory, disk
    disk.close()


@pytest.mark.parametrize("query,ordered", SHAPES)
def test_disk_graph_answers_like_the_memory_graph(graphs, query, ordered):
    memory, disk = graphs
    expected = exact_rows(memory.cypher(query), ordered=ordered)
    assert exact_rows(disk.cypher(query), ordered=ordered) == expected
    assert exact_rows(disk.cypher(query, parallel=True), ordered=ordered) == expected
    assert exact_rows(disk.cypher(query, disable_optimizer=True), ordered=ordered) == expected


ROWS = "MATCH (p:Person) RETURN p.id AS id, p.age AS age, p.score AS score ORDER BY id"


def frame_cell(v):
    if not pd.api.types.is_scalar(v):
        return list(v)
    return None if pd.isna(v) else v


def frame_rows(result):
    return [tuple(frame_cell(v) for v in row) for row in result.to_df().itertuples(index=False)]


def test_rows_handed_to_a_frame_match_the_memory_graph(graphs):
    memory, disk = graphs
    assert frame_rows(disk.cypher(ROWS)) == frame_rows(memory.cypher(ROWS))


MOST_FOLLOWED = [
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 6",
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS n ORDER BY id",
]

# Relationship changes after the counts per target were first read: added, removed, both.
RELATIONSHIP_CHANGES = {
    "added": ["MATCH (a:Person), (b:Person {id: 3}) WHERE a.id < 40 AND a.id <> 3 MERGE (a)-[:FOLLOWS]->(b)"],
    "removed": ["MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE b.id % 4 = 1 DELETE r"],
    "added and removed": [
        "MATCH (a:Person), (b:Person {id: 7}) WHERE a.id >= 100 AND a.id < 150 MERGE (a)-[:FOLLOWS]->(b)",
        "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE a.id % 3 = 0 DELETE r",
        "MATCH (p:Person) WHERE p.id % 31 = 2 DETACH DELETE p",
    ],
}


@pytest.mark.parametrize("change", list(RELATIONSHIP_CHANGES))
def test_counts_per_target_follow_relationship_changes(tmp_path, change):
    """The counts read once from the saved graph are not answered again once relationships change,
    neither before the next save nor after it, nor in the graph reopened from that save."""
    path = str(tmp_path / "graph")
    disk = build(tovlex.KnowledgeGraph(storage="disk", path=path))
    disk.save(path)
    disk.close()
    disk = tovlex.open(path, storage="disk")
    memory = build(tovlex.KnowledgeGraph())

    def same():
        for query in MOST_FOLLOWED:
            assert exact_rows(disk.cypher(query), ordered=True) == exact_rows(memory.cypher(query), ordered=True)

    same()
    apply(disk, RELATIONSHIP_CHANGES[change])
    apply(memory, RELATIONSHIP_CHANGES[change])
    same()
    disk.save(path)
    same()
    disk.close()
    disk = tovlex.open(path, storage="disk")
    same()
    disk.close()


WIDE = 4096 + 900  # rows of a frame: past one pin's worth of rows

# Writes since the save, each leaving some rows outside the saved columns.
WIDE_WRITES = {
    "reopened": [],
    "written": [
        "UNWIND range(9000, 9011) AS i CREATE (:W {id: i, n: i % 5, x: 0.25, t: 'new'})",
        "MATCH (w:W) WHERE w.id % 97 = 3 DETACH DELETE w",
        "MATCH (w:W) WHERE w.id % 89 = 5 SET w.x = 0.0 / 0.0, w.n = null",
        "MATCH (w:W) WHERE w.id = 4100 SET w.n = 1.5",
        "MATCH (w:W) WHERE w.id % 101 = 7 SET w.t = null",
    ],
}


def wide_frame():
    return pd.DataFrame({
        "id": range(WIDE),
        "n": pd.array([None if i % 31 == 2 else i % 1000 for i in range(WIDE)], dtype="Int64"),
        "x": [None if i % 37 == 1 else i / 8 for i in range(WIDE)],
        "t": [None if i % 41 == 0 else f"t{i % 300}" for i in range(WIDE)],
    })


@pytest.mark.parametrize("writes", list(WIDE_WRITES))
def test_frames_of_many_rows_match_the_memory_graph(tmp_path, writes):
    path = str(tmp_path / "wide")
    disk = tovlex.KnowledgeGraph(storage="disk", path=path)
    disk.add_nodes(wide_frame(), "W", "id")
    disk.save(path)
    disk.close()
    disk = apply(tovlex.open(path, storage="disk"), WIDE_WRITES[writes])
    memory = tovlex.KnowledgeGraph()
    memory.add_nodes(wide_frame(), "W", "id")
    apply(memory, WIDE_WRITES[writes])
    query = "MATCH (w:W) RETURN w.id AS id, w.n AS n, w.x AS x, w.t AS t"
    got, expected = disk.cypher(query).to_df(), memory.cypher(query).to_df()
    assert list(got.dtypes) == list(expected.dtypes)
    assert len(got) > 4096
    key = lambda frame: sorted(frame_rows_of(frame), key=lambda r: r[0])
    assert repr(key(got)) == repr(key(expected))
    disk.close()


def frame_rows_of(frame):
    return [tuple(frame_cell(v) for v in row) for row in frame.itertuples(index=False)]
