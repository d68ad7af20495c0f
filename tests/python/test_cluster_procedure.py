"""cluster(): DBSCAN and k-means over the nodes the preceding clauses bound, by location or by
numeric properties."""

import subprocess
import sys
import textwrap

import pytest

import tovlex


def failure(g, query):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    text = str(info.value)
    prefix = "Cypher execution error: "
    assert text.startswith(prefix), text
    return text[len(prefix):]


def groups(g, query):
    out = {}
    for r in g.cypher(query).to_list():
        out.setdefault(r["cluster"], []).append(r["id"])
    return {c: sorted(ids) for c, ids in out.items()}


@pytest.fixture(scope="module")
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher("""
        CREATE (:P {id: 'a1', x: 0, y: 0.0}), (:P {id: 'a2', x: 1, y: 0.0}), (:P {id: 'a3', x: 0, y: 1}),
               (:P {id: 'b1', x: 100, y: 100.0}), (:P {id: 'b2', x: 101, y: 100.0}),
               (:P {id: 'lone', x: 500, y: 500.0}),
               (:P {id: 'nox', y: 1.0}), (:P {id: 'txt', x: 'far', y: 1.0}),
               (:City {id: 'oslo', lat: 59.91, lon: 10.75}), (:City {id: 'bygdoy', lat: 59.905, lon: 10.68}),
               (:City {id: 'rome', lat: 41.9, lon: 12.5}), (:Town {id: 'plain', lat: 1.0, lon: 1.0})
    """)
    graph.set_spatial("City", location=("lat", "lon"))
    return graph


def test_numeric_dbscan_and_kmeans(g):
    q = ("MATCH (n:P) CALL cluster({properties: ['x', 'y'], eps: 2, min_points: 1}) "
         "YIELD node, cluster RETURN node.id AS id, cluster")
    # Nodes lacking x or holding a string there are left out; the lone point is noise.
    assert groups(g, q) == {0: ["a1", "a2", "a3"], 1: ["b1", "b2"], -1: ["lone"]}
    # The property list may be written as text.
    assert groups(g, q.replace("['x', 'y']", "\"['x', 'y']\"")) == groups(g, q)
    km = groups(g, "MATCH (n:P) CALL cluster({method: 'KMeans', properties: ['x', 'y'], k: 3}) "
                   "YIELD node, cluster RETURN node.id AS id, cluster")
    assert sorted(km.values()) == [["a1", "a2", "a3"], ["b1", "b2"], ["lone"]]
    assert set(km) == {0, 1, 2}
    assert groups(g, "MATCH (n:P) CALL cluster({method: 'kmeans', properties: ['x'], k: 0}) "
                     "YIELD node, cluster RETURN node.id AS id, cluster") == {}


def test_each_node_once_and_more_min_points_than_nodes_is_all_noise(g):
    q = ("MATCH (n:P), (m:P) WHERE n.x = 100 AND m.x = 101 CALL cluster({properties: ['x'], "
         "eps: 5, min_points: 9}) YIELD node, cluster RETURN node.id AS id, cluster")
    assert groups(g, q) == {-1: ["b1", "b2"]}


def test_spatial_dbscan_in_metres(g):
    q = ("MATCH (n) WHERE n.lat IS NOT NULL CALL cluster({eps: 10000, min_points: 1}) "
         "YIELD node AS m, cluster AS c RETURN m.id AS id, c AS cluster")
    # The type without a spatial configuration is left out.
    assert groups(g, q) == {0: ["bygdoy", "oslo"], -1: ["rome"]}


@pytest.mark.parametrize("query, message", [
    ("CALL cluster() YIELD node RETURN node",
     "cluster() requires a preceding MATCH clause that binds nodes"),
    ("MATCH (n:Nothing) CALL cluster() YIELD node RETURN node",
     "cluster() requires a preceding MATCH clause that binds nodes"),
    ("MATCH (n:P) CALL cluster({method: 'hdbscan'}) YIELD node RETURN node",
     "Unknown clustering method 'hdbscan'. Available: dbscan, kmeans"),
    ("MATCH (n:P) CALL cluster({properties: ['zz']}) YIELD node RETURN node",
     'No nodes have all required numeric properties: ["zz"]'),
    # A method of another kind counts as absent, and a list without texts as no properties.
    ("MATCH (n:P) CALL cluster({method: 1, properties: [1, 2]}) YIELD node RETURN node",
     "No nodes have spatial data. Either configure spatial fields with set_spatial_config() or "
     "provide explicit 'properties' parameter."),
])
def test_refusals(g, query, message):
    assert failure(g, query) == message


def test_other_variables_are_gone_after_the_call(g):
    got = g.cypher("MATCH (n:P) CALL cluster({properties: ['x']}) YIELD node RETURN n, node.id AS id")
    assert {r["n"] for r in got.to_list()} == {None}


def test_dbscan_with_an_eps_that_reaches_every_row_needs_no_memory_per_pair():
    # 8,000 rows all within eps of one another: lists of every pair would take about 250 MiB.
    # Measured in a fresh process, whose peak memory shows only this query.
    script = textwrap.dedent("""
        import resource
        import tovlex
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(1, 8000) AS i CREATE (:P {id: i, x: toFloat(i) / 8000.0})")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        row = g.cypher("MATCH (n:P) CALL cluster({properties: ['x'], eps: 10.0, min_points: 3}) "
                       "YIELD node, cluster RETURN count(*) AS n, min(cluster) AS low, "
                       "max(cluster) AS high").to_list()[0]
        grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
        print(row["n"], row["low"], row["high"], grown_mib)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    n, low, high, grown_mib = (int(v) for v in done.stdout.split())
    assert (n, low, high) == (8000, 0, 0)
    assert grown_mib < 64, f"the query's peak memory grew by {grown_mib} MiB"


STOP_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20000) AS i CREATE (:P {id: i, x: toFloat(i % 100), "
             "y: toFloat((i * 7919) % 1000)})")
    q = ("MATCH (n:P) CALL cluster(" + sys.argv[1] + ") YIELD node, cluster RETURN count(*) AS c")
    start = time.monotonic()
    try:
        if sys.argv[2] == "timeout":
            g.cypher(q, timeout_ms=300)
        else:
            threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            g.cypher(q)
        print("answered")
    except (tovlex.CypherTimeoutError, KeyboardInterrupt) as e:
        print(type(e).__name__)
    print(round(time.monotonic() - start, 2))
""")


@pytest.mark.parametrize("options", [
    "{method: 'kmeans', properties: ['x', 'y'], k: 8000}",
    "{method: 'kmeans', properties: ['x', 'y'], k: 20000, max_iterations: 1000}",
    "{properties: ['x', 'y'], eps: 2000.0, min_points: 3}",
])
@pytest.mark.parametrize("stop", ["timeout", "interrupt"])
def test_a_long_clustering_stops_at_the_deadline_and_at_ctrl_c(options, stop):
    done = subprocess.run([sys.executable, "-c", STOP_SCRIPT, options, stop],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    what, seconds = done.stdout.split()
    assert what == ("CypherTimeoutError" if stop == "timeout" else "KeyboardInterrupt")
    # The stop is seen within a few milliseconds of work, not at the end of the seeding.
    assert float(seconds) < 10, seconds


# Two tight groups and one node whose feature is no finite number, which places it nowhere.
def non_finite_graph(storage, tmp_path, bad):
    g = (tovlex.KnowledgeGraph() if storage == "memory"
         else tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g")))
    rows = [[0, 0.0, 0.0], [1, 0.1, 0.0], [8, 0.2, 0.1], [3, 10.0, 10.0], [4, 10.1, 10.0],
            [9, 10.2, 10.1], bad]
    g.cypher("UNWIND $rows AS r CREATE (:P {id: r[0], title: 'p' + toString(r[0]), x: r[1], y: r[2]})",
             params={"rows": rows})
    return g


NON_FINITE = {"nan_x": [2, float("nan"), 0.0], "inf_x": [2, float("inf"), 0.0],
              "minus_inf_y": [2, 0.0, float("-inf")]}
WANT_GROUPS = [[0, 1, 8], [3, 4, 9]]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("bad", list(NON_FINITE))
@pytest.mark.parametrize("method", ["kmeans", "dbscan"])
def test_a_nan_or_infinite_feature_leaves_the_node_out(tmp_path, storage, bad, method):
    g = non_finite_graph(storage, tmp_path, NON_FINITE[bad])
    args = "k: 2" if method == "kmeans" else "eps: 0.1, min_points: 1, normalize: true"
    result = g.cypher(f"MATCH (n:P) CALL cluster({{method: '{method}', properties: ['x', 'y'], "
                      f"{args}}}) YIELD node, cluster RETURN node.id AS id, cluster ORDER BY id")
    got = {}
    for r in result.to_list():
        got.setdefault(r["cluster"], []).append(r["id"])
    assert sorted(got.values()) == WANT_GROUPS
    name = "'x'" if bad.endswith("_x") else "'y'"
    assert result.warnings == [
        f"cluster() left out 1 node whose {name.replace(chr(39), chr(34))} is NaN or infinite, "
        "as it leaves out a node without the property"]


@pytest.mark.parametrize("bad", list(NON_FINITE))
def test_compare_cluster_leaves_a_nan_or_infinite_feature_out(tmp_path, capfd, bad):
    g = non_finite_graph("memory", tmp_path, NON_FINITE[bad])
    h = g.select("P").sort("id").compare(
        "P", {"type": "cluster", "algorithm": "kmeans", "k": 2, "features": ["x", "y"]})
    # Each cluster is listed under its first member; the left-out node is in none (nor loose).
    assert h.titles(flatten_single_parent=False) == {"p0": ["p1", "p8"], "p3": ["p4", "p9"]}
    assert "left out 1 node with a NaN or infinite feature value" in capfd.readouterr().err
