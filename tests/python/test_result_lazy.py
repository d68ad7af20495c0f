"""Results of KnowledgeGraph.cypher whose values are computed when their rows are read: values
agree with an eagerly computed result, every form of access sees the same rows, and the rows
stay those of the graph the query ran on, whatever the handle does afterwards."""

import pytest

import tovlex

AT_ONCE = 10_000  # results of at most this many rows are read in full when the view is built
N = AT_ONCE + 120  # rows of the big results, which stay deferred
holds_snapshot = tovlex.tovlex._view_holds_snapshot


def by_i(rows):
    return sorted(rows, key=lambda r: r["i"])


@pytest.fixture(scope="module")
def base():
    g = tovlex.KnowledgeGraph()
    g.cypher(f"UNWIND range(0, {N - 1}) AS i "
             "CREATE (:N {i: i, name: 'n' + toString(i), half: CASE WHEN i % 2 = 0 THEN i END})")
    g.cypher("MATCH (a:N) WHERE a.i < 60 MATCH (b:N) WHERE b.i = a.i + 1 "
             "CREATE (a)-[:NEXT {w: a.i * 10}]->(b)")
    return g


@pytest.fixture
def g(base):
    return base.copy()


EXPECTED = [{"i": i, "name": f"n{i}"} for i in range(N)]
BIG = "MATCH (n:N) RETURN n.i AS i, n.name AS name"


# ---- values --------------------------------------------------------------------------------------


@pytest.mark.parametrize("query", [
    BIG,
    # A property some nodes lack, and one no node has.
    "MATCH (n:N) RETURN n.i AS i, n.half AS half, n.nothing AS nothing",
    # Built-in fields next to stored properties.
    "MATCH (n:N) RETURN n.i AS i, n.title AS title, n.type AS type, n.id AS id",
    # Relationship properties and built-in fields, and both endpoints.
    "MATCH (a:N)-[r:NEXT]->(b:N) RETURN a.i AS i, r.w AS w, r.type AS t, b.name AS next",
    "MATCH (a:N)-[r:NEXT]->(b:N) RETURN a.i AS i, r.missing AS m",
    # An optional part that binds nothing for most rows.
    "MATCH (a:N) OPTIONAL MATCH (a)-[r:NEXT]->(b:N) RETURN a.i AS i, r.w AS w, b.i AS j",
    f"MATCH (n:N) RETURN n.i AS i SKIP 5 LIMIT {N - 20}",
])
def test_values_match_an_eager_run_of_the_same_query(g, query):
    lazy = g.cypher(query)
    eager = g.cypher(query, streaming=False)
    assert lazy.columns == eager.columns
    assert len(lazy) == len(eager) > 0
    assert by_i(lazy.to_list()) == by_i(eager.to_list())


def test_every_access_sees_the_same_rows(g):
    r = g.cypher(BIG)
    assert len(r) == N and bool(r) and r.columns == ["i", "name"]
    # Single rows first, so they are computed before any range read.
    singles = [r[k] for k in (7, -1, 0, 7)]
    whole = r.to_list()
    assert by_i(whole) == EXPECTED
    assert singles == [whole[7], whole[-1], whole[0], whole[7]]
    assert list(r) == whole
    assert r["rows"] == whole
    assert r.head(3).to_list() == whole[:3]
    assert r.tail(4).to_list() == whole[-4:]
    assert r[10:50:7].to_list() == whole[10:50:7]
    assert r[::-1].to_list() == whole[::-1]
    assert r.column("name") == [row["name"] for row in whole]
    assert r.one() == whole[0]
    assert r.scalar() == whole[0]["i"]
    assert str(r).startswith(f"shape: ({N}, 2)\n")
    with pytest.raises(IndexError, match=f"index {N} out of range for ResultView with {N} rows"):
        r[N]


def test_range_reads_before_single_rows_agree(g):
    r = g.cypher(BIG)
    middle = r[40:60].to_list()
    assert [r[k] for k in range(40, 60)] == middle
    assert r.to_list()[40:60] == middle


def test_data_frame_of_a_big_result(g):
    pd = pytest.importorskip("pandas")
    df = g.cypher(BIG, to_df=True)
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == ["i", "name"]
    assert sorted(df["i"].tolist()) == list(range(N))


def test_csv_of_a_big_result_holds_every_row(g):
    lines = g.cypher(BIG + " FORMAT CSV").splitlines()
    assert lines[0] == "i,name"
    assert sorted(lines[1:], key=lambda l: int(l.split(",")[0])) == [
        f"{i},n{i}" for i in range(N)]


# ---- the graph the rows belong to ----------------------------------------------------------------


@pytest.mark.parametrize("write", [
    "MATCH (n:N) SET n.i = n.i + 1000, n.name = 'changed'",
    "MATCH (n:N) DETACH DELETE n",
    "MATCH (n:N) REMOVE n.name",
    f"UNWIND range(1, 50) AS k CREATE (:N {{i: {N} + k, name: 'new'}})",
])
def test_rows_read_after_a_write_on_the_handle_come_from_the_query_snapshot(g, write):
    r = g.cypher(BIG)
    head = r[0]  # one row computed before the write, the others after it
    g.cypher(write)
    assert r[0] == head
    assert by_i(r.to_list()) == EXPECTED
    assert len(r) == N
    # A new query sees the write.
    assert by_i(g.cypher(BIG).to_list()) != EXPECTED


def test_small_results_are_taken_from_the_snapshot_too(g):
    r = g.cypher("MATCH (n:N) RETURN n.name AS name LIMIT 3")
    g.cypher("MATCH (n:N) SET n.name = 'changed'")
    assert all(row["name"].startswith("n") for row in r.to_list())


def test_a_view_outlives_its_graph_handle(g):
    r = g.cypher(BIG)
    del g
    assert by_i(r.to_list()) == EXPECTED


def test_views_of_one_query_are_independent(g):
    first = g.cypher(BIG)
    g.cypher("MATCH (n:N) SET n.name = 'second'")
    second = g.cypher(BIG)
    assert {row["name"] for row in second} == {"second"}
    assert by_i(first.to_list()) == EXPECTED


# ---- the graph snapshot a view holds -------------------------------------------------------------


@pytest.mark.parametrize("query, holds", [
    (f"{BIG} LIMIT {AT_ONCE}", False),
    (f"{BIG} LIMIT {AT_ONCE + 1}", True),
    (BIG, True),
    ("MATCH (a:N)-[r:NEXT]->(b:N) RETURN a.i AS i, r.w AS w", False),
])
def test_only_big_results_hold_the_graph_snapshot(g, query, holds):
    assert holds_snapshot(g.cypher(query)) is holds


@pytest.mark.parametrize("limit", [50, None])
def test_a_loop_that_writes_while_it_walks_its_result(g, limit):
    r = g.cypher(BIG if limit is None else f"{BIG} LIMIT {limit}")
    count = len(r)
    seen = []
    for row in r:
        seen.append(row)
        # A deferred view lets go of the snapshot with its last row, a small one never held it.
        assert holds_snapshot(r) is (count > AT_ONCE and len(seen) < count)
        if row["i"] % 20 == 0:
            g.cypher("MATCH (n:N) WHERE n.i = $i SET n.name = 'written'", params={"i": row["i"]})
    assert not holds_snapshot(r)
    expected = EXPECTED if limit is None else EXPECTED[:limit]
    assert by_i(seen) == by_i(expected)
    # Rows read again, after more writes, are still those of the query.
    g.cypher("MATCH (n:N) SET n.name = 'after'")
    assert r.to_list() == seen and r[-1] == seen[-1] and r.column("name") == [
        row["name"] for row in seen]
    assert {row["name"] for row in g.cypher(BIG)} == {"after"}
