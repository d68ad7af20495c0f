"""The data frames of query results, column kind by column kind: each column's dtype, and its
values equal to the rows the same result hands to to_list(), on memory and disk graphs, for a
result read when it is built and for one read later (more rows than are read at once)."""

import datetime
import math

import pytest

import tovlex

pd = pytest.importorskip("pandas")

# Text columns take the dtype pandas gives a list of Python strs (object before pandas 3).
TEXT = str(pd.Series(["a"]).dtype)

CREATE = (
    "UNWIND range(0, $n - 1) AS i CREATE (:T {i: i, f: toFloat(i) / 2, b: i % 2 = 0, "
    "s: 'x' + toString(i), u: 'ü' + toString(i), d: date('2024-01-02') , "
    "dt: datetime('2024-01-02T03:04:05'), du: duration({days: 1, hours: 2}), "
    "ni: CASE WHEN i % 3 = 0 THEN null ELSE i END, "
    "nf: CASE WHEN i % 3 = 0 THEN null ELSE 1.5 END, "
    "nb: CASE WHEN i % 3 = 0 THEN null ELSE true END, "
    "ns: CASE WHEN i % 3 = 0 THEN null ELSE 'a' END, "
    "mx: CASE WHEN i % 2 = 0 THEN 'a' ELSE i END, "
    "mb: CASE WHEN i % 2 = 0 THEN 'a' ELSE true END, "
    "l: [i, 1], m: {k: i}, "
    "nd: CASE WHEN i % 3 = 0 THEN null ELSE date('2024-01-02') END})"
)

# (what the column returns, its dtype)
KINDS = [
    ("t.i", "int64"),
    ("t.f", "float64"),
    ("t.b", "bool"),
    ("t.s", TEXT),
    ("t.u", TEXT),
    ("t.d", "object"),
    ("t.dt", "datetime64[us]"),
    ("t.du", "object"),
    ("t.ni", "Int64"),
    ("t.nf", "float64"),
    ("t.nb", "object"),
    ("t.ns", TEXT),
    ("t.mx", "object"),
    ("t.mb", "object"),
    ("t.l", "object"),
    ("t.m", "object"),
    ("t.nd", "object"),
    ("t", "object"),
    ("t.i + 1", "int64"),
    ("t.s + 'y'", TEXT),
]

# 12 rows are read when the result is built; 10,050 stay with the query until they are read.
SIZES = [12, 10_050]


@pytest.fixture(scope="module", params=[(s, n) for s in ["memory", "disk"] for n in SIZES],
                ids=lambda p: f"{p[0]}-{p[1]}")
def graph(request, tmp_path_factory):
    storage, n = request.param
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("kinds") / "g"))
    else:
        g = tovlex.KnowledgeGraph()
    g.cypher(CREATE, params={"n": n})
    g.cypher("MATCH (a:T) WHERE a.i < 4 MATCH (b:T {i: a.i + 1}) CREATE (a)-[:NEXT {w: a.i}]->(b)")
    return g


def missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v))


def same_cell(cell, value):
    if value is None:
        return missing(cell)
    if isinstance(value, datetime.datetime):
        return isinstance(cell, pd.Timestamp) and cell == pd.Timestamp(value)
    return type(cell) is type(value) and cell == value


def assert_frame_matches_rows(frame, rows, columns):
    assert list(frame.columns) == columns and len(frame) == len(rows)
    for name in columns:
        cells = frame[name].tolist()
        values = [row[name] for row in rows]
        bad = [(i, c, v) for i, (c, v) in enumerate(zip(cells, values)) if not same_cell(c, v)]
        assert not bad[:3], name


@pytest.mark.parametrize("expr, dtype", KINDS, ids=[k[0] for k in KINDS])
def test_a_column_of_each_kind(graph, expr, dtype):
    query = f"MATCH (t:T) RETURN {expr} AS c ORDER BY t.i" if expr != "t" else \
        "MATCH (t:T) RETURN t AS c"
    frame = graph.cypher(query).to_df()
    assert str(frame["c"].dtype) == dtype
    assert_frame_matches_rows(frame, graph.cypher(query).to_list(), ["c"])


def test_many_columns_in_one_frame(graph):
    exprs = [e for e, _ in KINDS if e != "t"]
    query = "MATCH (t:T) RETURN " + ", ".join(f"{e} AS c{k}" for k, e in enumerate(exprs))
    frame = graph.cypher(query).to_df()
    names = [f"c{k}" for k in range(len(exprs))]
    assert [str(frame[c].dtype) for c in names] == [d for e, d in KINDS if e != "t"]
    assert_frame_matches_rows(frame, graph.cypher(query).to_list(), names)


@pytest.mark.parametrize("order", ["list_first", "frame_first", "frame_twice", "one_row_first"])
def test_frame_and_rows_of_one_result(graph, order):
    r = graph.cypher("MATCH (t:T) RETURN t.i AS i, t.s AS s, t.f AS f, t.ns AS ns")
    if order == "list_first":
        rows = r.to_list()
        frame = r.to_df()
    elif order == "frame_first":
        frame = r.to_df()
        rows = r.to_list()
    elif order == "frame_twice":
        r.to_df()
        frame = r.to_df()
        rows = r.to_list()
    else:
        first = r[len(r) - 1]
        frame = r.to_df()
        rows = r.to_list()
        assert rows[-1] == first
    assert [str(frame[c].dtype) for c in frame.columns] == ["int64", TEXT, "float64", TEXT]
    assert_frame_matches_rows(frame, rows, ["i", "s", "f", "ns"])


def test_relationships_and_their_properties(graph):
    frame = graph.cypher("MATCH (a:T)-[r:NEXT]->(b:T) RETURN a.i AS a, r AS r, r.w AS w, "
                         "b.s AS b ORDER BY a").to_df()
    assert [str(frame[c].dtype) for c in frame.columns] == ["int64", "object", "int64", TEXT]
    assert frame["a"].tolist() == [0, 1, 2, 3] and frame["b"].tolist() == ["x1", "x2", "x3", "x4"]
    assert all(isinstance(v, dict) for v in frame["r"])


def test_an_empty_result(graph):
    frame = graph.cypher("MATCH (t:T) WHERE t.i < 0 RETURN t.i AS i, t.s AS s").to_df()
    assert frame.shape == (0, 2) and list(frame.columns) == ["i", "s"]
    assert [str(d) for d in frame.dtypes] == ["object", "object"]


# ---- frames read column by column against rows read one by one ----------------------------------

LOADED = 10_050


@pytest.fixture(scope="module", params=["memory", "disk"])
def loaded(request, tmp_path_factory):
    """Persons loaded from a frame whose id and title columns have their own names, so that
    `id`, `title` and the column names all answer; a city for some of them."""
    people = pd.DataFrame({
        "pid": range(LOADED),
        "label": [f"n{i}" for i in range(LOADED)],
        "score": [i / 4 for i in range(LOADED)],
        "tag": [None if i % 5 == 0 else f"t{i % 7}" for i in range(LOADED)],
    })
    if request.param == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("loaded") / "g"))
    else:
        g = tovlex.KnowledgeGraph()
    g.add_nodes(people, "P", "pid", "label")
    g.add_nodes(pd.DataFrame({"id": [0, 1], "name": ["c0", "c1"]}), "C", "id")
    g.add_relationships(pd.DataFrame({"p": range(0, LOADED, 2), "c": [i % 2 for i in range(0, LOADED, 2)]}),
                        "IN", "P", "p", "C", "c")
    return g


@pytest.mark.parametrize("query", [
    "MATCH (p:P) RETURN p.pid AS pid, p.id AS id, p.title AS title, p.label AS label, "
    "p.name AS name, p.score AS score, p.tag AS tag, p.nothing AS nothing",
    "MATCH (p:P) RETURN p.id AS id, p AS p",
    "MATCH (p:P) OPTIONAL MATCH (p)-[:IN]->(c:C) RETURN p.id AS id, c.name AS city, c.id AS cid",
    "MATCH (p:P)-[r:IN]->(c:C) RETURN p.id AS id, r AS r, c.name AS city",
])
def test_frames_of_loaded_nodes_equal_their_rows(loaded, query):
    frame = loaded.cypher(query).to_df()
    rows = loaded.cypher(query).to_list()
    assert_frame_matches_rows(frame, rows, list(frame.columns))
    assert len(frame) >= LOADED // 2
    # A result that handed out a row first builds its frame from its rows: the same frame.
    read_first = loaded.cypher(query)
    read_first[0]
    pd.testing.assert_frame_equal(read_first.to_df(), frame)


def test_a_frame_lets_go_of_the_graph_and_its_rows_stay_those_of_the_query():
    from tovlex import tovlex as native
    g = tovlex.KnowledgeGraph()
    g.cypher(CREATE, params={"n": SIZES[-1]})
    r = g.cypher("MATCH (t:T) RETURN t.i AS i, t.s AS s")
    assert native._view_holds_snapshot(r)
    frame = r.to_df()
    assert not native._view_holds_snapshot(r)
    g.cypher("MATCH (t:T) SET t.s = 'written'")
    rows = r.to_list()
    assert {row["s"] for row in rows} == set(frame["s"]) and "written" not in set(frame["s"])
    assert r[5] == rows[5] and r.column("s") == frame["s"].tolist()


# ---- columns whose cells change kind, graphs written since they were built or saved ----------

CHANGING = 10_050


def changing_graph(storage, tmp_path, changing=True):
    """Nodes C with typed integer, float and Boolean columns and, when `changing`, a date-time
    column and properties of integers that meet a float, a text, a null or a Boolean only far
    past the first rows read at once."""
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({
        "cid": range(CHANGING),
        "n": range(CHANGING),
        "f": [i / 8 for i in range(CHANGING)],
        "b": [i % 3 == 0 for i in range(CHANGING)],
    })
    if changing:
        frame["at"] = pd.to_datetime([f"2024-01-{1 + i % 28:02d}T0{i % 10}:00:00"
                                      for i in range(CHANGING)])
    g.add_nodes(frame, "C", "cid")
    if not changing:
        return g
    late = CHANGING - 7
    g.cypher("MATCH (c:C) SET c.to_float = CASE WHEN c.cid = $late THEN 0.5 ELSE c.n END, "
             "c.to_text = CASE WHEN c.cid = $late THEN 'x' ELSE c.n END, "
             "c.to_null = CASE WHEN c.cid = $late THEN null ELSE c.n END, "
             "c.to_bool = CASE WHEN c.cid = $late THEN true ELSE c.n END, "
             "c.first_null = CASE WHEN c.cid = 0 THEN null ELSE c.n END",
             params={"late": late})
    return g


CHANGING_COLUMNS = [
    # (what the column returns, its dtype)
    ("c.cid", "int64"),
    ("c.id", "int64"),
    ("c.n", "int64"),
    ("c.f", "float64"),
    ("c.b", "bool"),
    ("c.at", "datetime64[us]"),
    ("c.to_float", "object"),
    ("c.to_text", "object"),
    ("c.to_null", "Int64"),
    ("c.to_bool", "object"),
    ("c.first_null", "Int64"),
]


def frame_of_rows(g, query):
    """The frame a result builds from its rows once it handed one out."""
    r = g.cypher(query)
    r[0]
    return r.to_df()


def assert_frame_is_that_of_its_rows(g, query):
    frame = g.cypher(query).to_df()
    assert_frame_matches_rows(frame, g.cypher(query).to_list(), list(frame.columns))
    pd.testing.assert_frame_equal(frame, frame_of_rows(g, query))
    return frame


@pytest.mark.parametrize("storage", ["memory", "disk"])
@pytest.mark.parametrize("when", ["built", "saved", "written_since_save"])
@pytest.mark.parametrize("changing", [True, False], ids=["changing", "typed"])
def test_columns_that_change_kind_far_past_the_first_rows(storage, when, changing, tmp_path):
    g = changing_graph(storage, tmp_path, changing)
    if when != "built":
        path = str(tmp_path / "saved")
        g.save(path)
        if storage == "disk":
            g.close()
            g = tovlex.open(path, storage="disk")
        else:
            g = tovlex.load(path)
    if when == "written_since_save":
        # A null written over a saved cell, a float into an integer column, a removed node and
        # new nodes: what the column holds since the save must be read, not the saved cells.
        g.cypher("MATCH (c:C) WHERE c.cid = 9000 SET c.n = null, c.b = null")
        g.cypher("MATCH (c:C) WHERE c.cid = 9001 SET c.n = 2.5")
        g.cypher("MATCH (c:C) WHERE c.cid = 9002 DETACH DELETE c")
        g.cypher("UNWIND range(0, 2) AS k CREATE (:C {cid: 20000 + k, n: k, f: 0.25, b: true})")
    columns = CHANGING_COLUMNS if changing else CHANGING_COLUMNS[:5]
    query = "MATCH (c:C) RETURN " + ", ".join(f"{e} AS k{j}" for j, (e, _) in
                                              enumerate(columns))
    frame = assert_frame_is_that_of_its_rows(g, query)
    dtypes = [d for _, d in columns]
    if when == "written_since_save":
        # The null and the float in c.n make it a column of objects, as the null over c.b does.
        dtypes[2], dtypes[4] = "object", "object"
    assert [str(frame[c].dtype) for c in frame.columns] == dtypes
    if when == "written_since_save":
        assert len(frame) == CHANGING - 1 + 3
        assert frame["k2"].iloc[9001] == 2.5 and 9002 not in set(frame["k0"])


@pytest.fixture(scope="module", params=["memory", "disk"])
def pairs(request, tmp_path_factory):
    """Persons with their ids in a column of another name and each following the next two."""
    people = pd.DataFrame({"pid": range(LOADED), "age": [20 + i % 50 for i in range(LOADED)]})
    follows = pd.DataFrame({"s": [i for i in range(LOADED) for _ in (1, 2)],
                            "t": [(i + k) % LOADED for i in range(LOADED) for k in (1, 2)]})
    if request.param == "disk":
        path = str(tmp_path_factory.mktemp("pairs") / "g")
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
    else:
        g = tovlex.KnowledgeGraph()
    g.add_nodes(people, "P", "pid")
    g.add_relationships(follows, "F", "P", "s", "P", "t")
    return g


@pytest.mark.parametrize("query", [
    "MATCH (a:P)-[:F]->(b:P) RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:F]->(b:P) RETURN a.pid AS a, b.age AS b",
    "MATCH (a:P)-[:F]->(b:P) WHERE a.id < 9000 RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:F]->(b:P) WHERE a.age < 60 RETURN b.id AS b, a.age AS age",
    "MATCH (a:P)<-[:F]-(b:P) WHERE b.id >= 100 RETURN a.id AS a, b.id AS b",
])
def test_frames_of_an_expansions_pairs(pairs, query):
    from tovlex import tovlex as native
    # A filtered expansion's rows stay node pairs until they are read, like an unfiltered one's,
    # and read as the rows the statement computes at once.
    assert native._view_holds_snapshot(pairs.cypher(query))
    assert pairs.cypher(query).to_list() == pairs.cypher(query, streaming=False).to_list()
    frame = assert_frame_is_that_of_its_rows(pairs, query)
    assert [str(d) for d in frame.dtypes] == ["int64", "int64"]
    assert len(frame) > 10_000


# ---- frames of statements run on the query pool ----------------------------------------------

POOLED = 40_000  # rows enough for the pool to read a frame's columns in several chunks


@pytest.fixture(scope="module", params=["memory", "mapped", "mapped file", "disk", "reopened disk"])
def pooled(request, tmp_path_factory):
    """Nodes Q whose columns are typed throughout, or change kind in a late chunk only (a float,
    a text, a null, a Boolean past row 30,000), or hold nulls in an early chunk only; each
    following the next one."""
    folder = tmp_path_factory.mktemp("pooled")
    storage = request.param
    if "disk" in storage:
        g = tovlex.KnowledgeGraph(storage="disk", path=str(folder / "g"))
    elif storage == "mapped":
        g = tovlex.KnowledgeGraph(storage="mapped")
    else:
        g = tovlex.KnowledgeGraph()
    late = 30_001
    g.add_nodes(pd.DataFrame({
        "qid": range(POOLED),
        "n": range(POOLED),
        "f": [i / 4 for i in range(POOLED)],
        "b": [i % 3 == 0 for i in range(POOLED)],
        "s": [f"s{i}" for i in range(POOLED)],
    }), "Q", "qid")
    g.add_relationships(pd.DataFrame({"s": range(POOLED - 1), "t": range(1, POOLED)}),
                        "NEXT", "Q", "s", "Q", "t")
    g.cypher("MATCH (q:Q) SET q.to_float = CASE WHEN q.qid = $late THEN 0.5 ELSE q.n END, "
             "q.to_text = CASE WHEN q.qid = $late THEN 'x' ELSE q.n END, "
             "q.to_null = CASE WHEN q.qid = $late THEN null ELSE q.n END, "
             "q.to_bool = CASE WHEN q.qid = $late THEN true ELSE q.n END, "
             "q.early_null = CASE WHEN q.qid < 100 THEN null ELSE q.f END",
             params={"late": late})
    if storage == "mapped file":
        g.save(str(folder / "g.tvx"))
        g = tovlex.open(str(folder / "g.tvx"), storage="mapped")
    elif storage == "reopened disk":
        g.save(str(folder / "g"))
        g.close()
        g = tovlex.open(str(folder / "g"), storage="disk")
    return g


@pytest.mark.parametrize("query", [
    "MATCH (q:Q) RETURN q.id AS id, q.n AS n, q.f AS f, q.b AS b, q.s AS s",
    "MATCH (q:Q) RETURN q.to_float AS a, q.to_text AS b, q.to_null AS c, q.to_bool AS d, "
    "q.early_null AS e, q.missing AS m",
    "MATCH (a:Q)-[:NEXT]->(b:Q) WHERE a.id < 35000 RETURN a.id AS a, b.id AS b",
    "MATCH (a:Q)<-[:NEXT]-(b:Q) WHERE a.n >= 20 RETURN b.to_text AS t, a.f AS f, a AS node",
    "MATCH (a:Q)-[:NEXT]->(b:Q) WHERE NOT a.b RETURN a.id AS a, b.to_float AS f ORDER BY b.n DESC",
])
def test_a_frame_on_the_pool_is_the_serial_frame(pooled, query):
    serial = pooled.cypher(query).to_df()
    frame = pooled.cypher(query, parallel=True).to_df()
    assert len(frame) > 4 * 4096
    # values, dtypes and row order alike
    pd.testing.assert_frame_equal(frame, serial)
    assert_frame_matches_rows(frame, pooled.cypher(query, parallel=True).to_list(),
                              list(frame.columns))
