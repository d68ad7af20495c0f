"""Centrality, community and degree methods of KnowledgeGraph on small graphs whose answers are
known by hand."""

import time

import pytest

import tovlex


def make_graph(edges, titles=None, node_type="N"):
    g = tovlex.KnowledgeGraph()
    nodes = sorted({n for edge in edges for n in edge[:2]} | set(titles or {}))
    for n in nodes:
        title = (titles or {}).get(n, f"n{n}")
        g.cypher(f"CREATE (:{node_type} {{id: $i, title: $t}})", params={"i": n, "t": title})
    for s, t, *rest in edges:
        rel = rest[0] if rest else "E"
        g.cypher(f"MATCH (a:{node_type} {{id: $s}}), (b:{node_type} {{id: $t}}) "
                 f"CREATE (a)-[:{rel}]->(b)", params={"s": s, "t": t})
    return g


def scores(view):
    return {row["id"]: row["score"] for row in view.to_list()}


def test_betweenness_on_a_chain_scores_the_middle():
    g = make_graph([(1, 2), (2, 3)])
    view = g.betweenness_centrality()
    assert view.columns == ["type", "title", "id", "score"]
    assert scores(view) == {1: 0.0, 2: pytest.approx(1.0), 3: 0.0}
    assert view.to_list()[0] == {"type": "N", "title": "n2", "id": 2, "score": pytest.approx(1.0)}
    with pytest.raises(tovlex.ArgumentError, match="sample_size must be greater than 0$"):
        g.betweenness_centrality(sample_size=0)
    with pytest.raises(tovlex.ArgumentError, match="sample_size must be greater than 0$"):
        g.closeness_centrality(sample_size=0)


def test_degree_and_closeness_on_a_star():
    # Centre 0 joined to four leaves.
    g = make_graph([(0, 1), (0, 2), (0, 3), (0, 4)])
    degree = scores(g.degree_centrality())
    assert degree[0] == pytest.approx(1.0)
    assert all(degree[leaf] == pytest.approx(0.25) for leaf in range(1, 5))
    raw = scores(g.degree_centrality(normalized=False))
    assert raw[0] == pytest.approx(4.0)
    # The same scores as the closeness procedure.
    closeness = scores(g.closeness_centrality())
    rows = g.cypher("CALL closeness() YIELD node, score RETURN node.id AS id, score").to_list()
    assert closeness == {r["id"]: pytest.approx(r["score"]) for r in rows}
    assert len(set(closeness[leaf] for leaf in range(1, 5))) == 1
    # By hand, with n = 5 nodes: distances run along the edges towards the scored node, so the
    # centre is reached by nobody (0.0); a leaf is reached by the centre alone at distance 1:
    # r - 1 = 1 reaching node over a distance sum of 1 gives 1/1, normalised by (r-1)/(n-1) = 1/4.
    assert closeness == {0: 0.0, 1: pytest.approx(0.25), 2: pytest.approx(0.25),
                         3: pytest.approx(0.25), 4: pytest.approx(0.25)}
    assert scores(g.closeness_centrality(normalized=False)) == {
        0: 0.0, 1: pytest.approx(1.0), 2: pytest.approx(1.0), 3: pytest.approx(1.0),
        4: pytest.approx(1.0)}


@pytest.mark.parametrize(
    "edges, normalized, expected",
    [
        # leaves pointing in: the centre is reached by all four at distance 1 -> 4/4, times 4/4
        ([(1, 0), (2, 0), (3, 0), (4, 0)], True, {0: 1.0, 1: 0.0, 2: 0.0, 3: 0.0, 4: 0.0}),
        # a chain 1 -> 2 -> 3: node 3 is reached by 2 (1 step) and 1 (2 steps) -> 2/3, times 2/2;
        # node 2 by 1 alone -> 1/1, times 1/2
        ([(1, 2), (2, 3)], True, {1: 0.0, 2: 0.5, 3: 2 / 3}),
        ([(1, 2), (2, 3)], False, {1: 0.0, 2: 1.0, 3: 2 / 3}),
        # two parts: 2 is reached by 1 only, 4 by 3 only: partly reachable nodes are scaled by
        # (r-1)/(n-1) = 1/3
        ([(1, 2), (3, 4)], True, {1: 0.0, 2: 1 / 3, 3: 0.0, 4: 1 / 3}),
    ],
)
def test_closeness_against_hand_computations(edges, normalized, expected):
    got = scores(make_graph(edges).closeness_centrality(normalized=normalized))
    assert got == {k: pytest.approx(v) for k, v in expected.items()}


def test_pagerank_is_a_distribution_and_respects_symmetry():
    g = make_graph([(1, 2), (2, 3), (3, 1)])
    ranks = scores(g.pagerank())
    assert sum(ranks.values()) == pytest.approx(1.0)
    assert ranks[1] == pytest.approx(ranks[2]) == pytest.approx(ranks[3])


def test_top_k_to_df_and_connection_type_forms():
    g = make_graph([(1, 2, "A"), (1, 3, "A"), (3, 4, "B")])
    assert len(g.degree_centrality(top_k=2).to_list()) == 2
    assert g.degree_centrality(top_k=0).to_list() == []
    assert len(g.degree_centrality(top_k=99).to_list()) == 4
    assert type(g.pagerank(to_df=None)) is type(g.pagerank(to_df=False))
    frame = g.degree_centrality(to_df=True, top_k=3)
    assert list(frame.columns) == ["type", "title", "id", "score"]
    assert len(frame) == 3
    only_b = scores(g.degree_centrality(connection_types="B", normalized=False))
    assert only_b == {1: 0.0, 2: 0.0, 3: 1.0, 4: 1.0}
    assert scores(g.degree_centrality(connection_types=["B"], normalized=False)) == only_b
    assert scores(g.degree_centrality(connection_types=[], normalized=False))[1] == 2.0
    with pytest.raises(tovlex.ArgumentError,
                       match="connection_types must be a string or list of strings$"):
        g.pagerank(connection_types=5)
    with pytest.raises(TypeError):
        g.louvain_communities(connection_types="B")
    assert g.pagerank(timeout_ms=0).to_list()


def test_louvain_splits_two_triangles_joined_by_one_edge():
    g = make_graph([(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (6, 4), (3, 4)])
    result = g.louvain_communities()
    assert list(result) == ["communities", "modularity", "num_communities"]
    assert result["num_communities"] == 2
    assert result["modularity"] == pytest.approx(5 / 14)
    groups = sorted(sorted(m["id"] for m in members) for members in result["communities"].values())
    assert groups == [[1, 2, 3], [4, 5, 6]]
    member = next(iter(result["communities"].values()))[0]
    assert list(member) == ["type", "title", "id"]
    propagated = g.label_propagation()
    assert sum(len(m) for m in propagated["communities"].values()) == 6
    assert propagated["num_communities"] == len(propagated["communities"])


def test_degrees_keyed_by_display_title():
    g = make_graph([(1, 2), (1, 3), (4, 1), (1, 1)], titles={1: "hub", 2: "b", 3: "c", 4: 7})
    # Two outgoing, one incoming and a self-loop counted at both ends.
    assert g.select("N").degrees() == {"hub": 5, "b": 1, "c": 1, "7": 1}
    assert tovlex.KnowledgeGraph().degrees() == {}


def test_degrees_refuses_a_shared_title():
    g = make_graph([(1, 2)], titles={1: "Alice", 2: "Alice"})
    with pytest.raises(tovlex.ArgumentError) as info:
        g.select("N").degrees()
    assert str(info.value).endswith(
        "degrees() found two nodes sharing title 'Alice'; titles are not unique, not even "
        "within one type, so use degree_centrality() instead, whose ResultView carries one row "
        "per node with its type and id.")
    assert info.value.code == "InvalidArgument"


def test_degrees_of_small_and_large_selections_agree_with_counting():
    # 30 nodes; node i links to (2 * i) % 30 and (i + 1) % 30, self-loop at node 0.
    edges = [(i, (2 * i) % 30) for i in range(30)] + [(i, (i + 1) % 30) for i in range(30)]
    g = make_graph(edges)
    expected = {f"n{i}": 0 for i in range(30)}
    for s, t in edges:
        expected[f"n{s}"] += 1
        expected[f"n{t}"] += 1
    assert g.select("N").degrees() == expected
    # One node of thirty is counted node by node rather than in one pass over the graph.
    for i in (0, 7):
        assert g.select("N").where({"title": f"n{i}"}).degrees() == {f"n{i}": expected[f"n{i}"]}


def test_degrees_over_many_edge_slots_skip_deleted_relationships():
    # Enough relationships for the count to be split into several ranges of edge slots, with
    # holes left by deleted ones between them; the expected degrees come from matching the
    # relationships that are left.
    import random

    import pandas as pd

    rng = random.Random(7)
    n = 500
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(150_000)]
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "title": [f"n{i}" for i in range(n)]}),
                "N", "id", "title")
    g.add_relationships(pd.DataFrame(edges, columns=["src", "dst"]), "E", "N", "src", "N", "dst")
    g.cypher("MATCH (a:N)-[r:E]->() WHERE a.id % 3 = 0 DELETE r")
    live = g.cypher("MATCH (a:N)-[r:E]->(b:N) RETURN a.id AS s, b.id AS t").to_list()
    assert len(live) > 65_536 and all(row["s"] % 3 != 0 for row in live)
    expected = {f"n{i}": 0 for i in range(n)}
    for row in live:
        expected[f"n{row['s']}"] += 1
        expected[f"n{row['t']}"] += 1
    assert g.select("N").degrees() == expected


@pytest.mark.parametrize("disk", [False, True], ids=["memory", "disk"])
def test_degrees_read_titles_stored_in_columns(disk):
    # Titles loaded into a column, among them text outside ASCII and a missing one: every node
    # keeps its place in the answer, in memory and on disk alike, through the pass over the whole
    # graph and node by node.
    import warnings

    import pandas as pd

    titles = ["", "a", "abcdefgh", "abcdefghé", "é", "日本語", "x" * 17 + "ü", "🙂", "42", None]
    ids = list(range(len(titles)))
    title_column = pd.Series(titles, dtype=object)
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ids, "title": title_column}), "N", "id", "title")
    # A star around node 1 and one more relationship from node 9 to node 0.
    edges = [(1, i) for i in ids if i != 1] + [(9, 0)]
    g.add_relationships(pd.DataFrame(edges, columns=["s", "t"]), "E", "N", "s", "N", "t")
    if disk:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.enable_disk_mode()
    keys = ["", "a", "abcdefgh", "abcdefghé", "é", "日本語", "x" * 17 + "ü", "🙂", "42"]
    degree = {i: 1 for i in ids}
    degree[1] = len(ids) - 1
    degree[9] += 1
    degree[0] += 1
    # The titles "" and None both read as "": refused as a shared title over the whole level.
    with pytest.raises(tovlex.ArgumentError, match="sharing title ''"):
        g.select("N").degrees()
    for i, key in enumerate(keys + [""]):
        assert g.select("N").where({"id": i}).degrees() == {key: degree[i]}, i
    assert g.select("N").where({"id": {"<": 9}}).degrees() == {k: degree[i] for i, k in
                                                               enumerate(keys)}


@pytest.mark.parametrize("load", ["cypher", "frame"])
def test_degrees_keys_hash_like_the_same_text_made_anew(load):
    # The whole level's keys are made with a hash found before each str exists: every key must
    # hash and compare like an equal str built afterwards, or looking a title up misses it. Titles
    # on both sides of the ASCII edge, of one character, empty, and long.
    import pandas as pd

    titles = ["ab", "x", "", "0", "99999", "del\x7f", "tab\tstop", "Zürich", "日本", "a" * 70,
              "é" * 3, "€"]
    ids = list(range(len(titles)))
    edges = [(0, i) for i in ids[1:]] + [(1, 2)]
    if load == "cypher":
        g = make_graph(edges, titles=dict(zip(ids, titles)))
    else:
        g = tovlex.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": ids, "title": titles}), "N", "id", "title")
        g.add_relationships(pd.DataFrame(edges, columns=["s", "t"]), "E", "N", "s", "N", "t")
    expected = {t: 0 for t in titles}
    for s, t in edges:
        expected[titles[s]] += 1
        expected[titles[t]] += 1
    for answer in (g.select("N").degrees(), g.select("N").where({"id": {"<": 11}}).degrees()):
        for key in answer:
            made_anew = "".join(list(key))
            assert hash(key) == hash(made_anew), key
            assert answer[made_anew] == expected[key], key
        assert answer.keys() <= expected.keys()


@pytest.mark.parametrize("disk", [False, True], ids=["memory", "disk"])
def test_degrees_key_a_column_of_numbers_by_display_text(disk):
    import warnings

    import pandas as pd

    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": [7, -8, 1234567890123]}), "N", "id",
                "title")
    g.add_relationships(pd.DataFrame({"s": [1, 1], "t": [2, 3]}), "E", "N", "s", "N", "t")
    if disk:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.enable_disk_mode()
    expected = {"7": 2, "-8": 1, "1234567890123": 1}
    assert g.select("N").degrees() == expected
    assert g.select("N").where({"id": 2}).degrees() == {"-8": 1}


@pytest.fixture(scope="module")
def long_chain():
    # Every source's search walks the whole chain, and 12,000 sources run in parallel.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 12000) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND range(1, 11999) AS i MATCH (a:N {id: i}), (b:N {id: i + 1}) "
             "CREATE (a)-[:E]->(b)")
    return g


@pytest.mark.parametrize("run, error", [
    (lambda g, t: g.closeness_centrality(timeout_ms=t), tovlex.CypherTimeoutError),
    (lambda g, t: g.cypher("CALL closeness() YIELD node, score RETURN count(*) AS n",
                           timeout_ms=t).to_list(), tovlex.CypherTimeoutError),
], ids=["method", "procedure"])
def test_closeness_stops_soon_after_its_deadline(long_chain, run, error):
    start = time.perf_counter()
    run(long_chain, 0)
    full = time.perf_counter() - start
    start = time.perf_counter()
    # A 1 ms deadline may pass before the procedure starts: then the statement's own timeout
    # reports it.
    with pytest.raises(error, match="(CALL procedure|Query) timed out"):
        run(long_chain, 1)
    stopped = time.perf_counter() - start
    # Measured against the full run in the same process, so a busy machine slows both alike.
    assert stopped * 5 < full, f"the stopped run took {stopped:.3f} s of {full:.3f} s"
