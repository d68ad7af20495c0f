"""Path methods of KnowledgeGraph: shortest paths, path enumeration, reachability and connected
components, checked on small graphs whose answers are known by hand."""

import itertools

import pytest

import tovlex


@pytest.fixture
def chain():
    # a -> b -> c -> d, plus a lone node e; every relationship points forward.
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'a'}), (b:Person {id: 2, title: 'b'}), "
        "(c:Person {id: 3, title: 'c'}), (d:Person {id: 4, title: 'd'}), "
        "(e:Person {id: 5, title: 'e'}), "
        "(a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (c)-[:LIKES]->(d)"
    )
    return g


def test_shortest_path_to_itself_has_exactly_three_keys(chain):
    assert chain.shortest_path("Person", 1, "Person", 1) == {
        "path": [{"type": "Person", "title": "a", "id": 1}],
        "connections": [],
        "length": 0,
    }
    assert chain.shortest_path_length("Person", 1, "Person", 1) == 0
    assert chain.shortest_path_ids("Person", 1, "Person", 1) == [1]


def test_shortest_path_family_agrees_on_one_path(chain):
    path = chain.shortest_path("Person", 1, "Person", 4)
    assert [n["id"] for n in path["path"]] == [1, 2, 3, 4]
    assert path["connections"] == ["KNOWS", "KNOWS", "LIKES"]
    assert path["length"] == 3
    assert chain.shortest_path_ids("Person", 1, "Person", 4) == [1, 2, 3, 4]
    indices = chain.shortest_path_indices("Person", 1, "Person", 4)
    assert len(indices) == 4 and all(isinstance(i, int) for i in indices)
    assert chain.shortest_path_length("Person", 1, "Person", 4) == 3


@pytest.mark.parametrize("method", ["shortest_path", "shortest_path_ids",
                                    "shortest_path_indices", "shortest_path_length"])
def test_unreachable_target_gives_none(chain, method):
    assert getattr(chain, method)("Person", 1, "Person", 5) is None


@pytest.mark.parametrize("direction, found", [
    (None, True), ("any", True), ("both", True),
    ("incoming", True), ("in", True),
    ("outgoing", False), ("out", False),
])
def test_direction_is_taken_from_the_source(chain, direction, found):
    # From d back to a runs against every relationship.
    length = chain.shortest_path_length("Person", 4, "Person", 1, direction=direction)
    assert (length == 3) if found else (length is None)
    assert chain.are_connected("Person", 4, "Person", 1, direction=direction) is found


def test_connection_types_and_via_types_restrict_the_walk(chain):
    assert chain.shortest_path_length("Person", 1, "Person", 4,
                                      connection_types=["KNOWS"]) is None
    assert chain.shortest_path_length("Person", 1, "Person", 3,
                                      connection_types=("KNOWS",)) == 2
    assert chain.shortest_path_length("Person", 1, "Person", 3, connection_types=[]) is None
    # The endpoints are not subject to via_types; intermediate nodes are.
    assert chain.shortest_path_length("Person", 1, "Person", 2, via_types=["Nobody"]) == 1
    assert chain.shortest_path_length("Person", 1, "Person", 3, via_types=["Nobody"]) is None
    with pytest.raises(TypeError):
        chain.shortest_path_length("Person", 1, "Person", 3, connection_types="KNOWS")


def test_lookup_errors_in_check_order(chain):
    cases = [
        (dict(direction="OUT", source_id=99, target_id=98),
         "Invalid direction 'OUT'. Use 'outgoing', 'incoming', or 'any'"),
        (dict(source_id=99, target_id=98), "Source node with id Int64(99) not found in type 'Person'"),
        (dict(source_id=1, target_id=98), "Target node with id Int64(98) not found in type 'Person'"),
        (dict(source_id="1", target_id=2), 'Source node with id String("1") not found in type \'Person\''),
    ]
    for method in ["shortest_path", "shortest_path_ids", "shortest_path_indices",
                   "shortest_path_length", "all_paths", "are_connected"]:
        for kwargs, message in cases:
            kwargs = dict(kwargs)
            args = ("Person", kwargs.pop("source_id"), "Person", kwargs.pop("target_id"))
            with pytest.raises(tovlex.ArgumentError) as info:
                getattr(chain, method)(*args, **kwargs)
            assert str(info.value).endswith(message), (method, str(info.value))
            assert info.value.code == "InvalidArgument"


def test_empty_type_name_is_refused_where_the_type_is_scanned(chain):
    for method in ["shortest_path", "all_paths", "are_connected"]:
        with pytest.raises(tovlex.ArgumentError, match="Node type cannot be empty$"):
            getattr(chain, method)("", 1, "Person", 2)


def test_float_id_matches_an_integer_id(chain):
    assert chain.shortest_path_length("Person", 1.0, "Person", 2) == 1


def test_timeout_zero_means_no_deadline(chain):
    assert chain.shortest_path_length("Person", 1, "Person", 4, timeout_ms=0) == 3
    assert chain.are_connected("Person", 1, "Person", 4, timeout_ms=0) is True
    assert len(chain.all_paths("Person", 1, "Person", 4, timeout_ms=0)) == 1
    with pytest.raises(OverflowError, match="timeout_ms"):
        chain.shortest_path_length("Person", 1, "Person", 4, timeout_ms=-1)


@pytest.fixture
def weighted():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:N {id: 1, title: 'a'}), (b:N {id: 2, title: 'b'}), (c:N {id: 3, title: 'c'}), "
        "(a)-[:R {w: 10}]->(c), (a)-[:R {w: 1.5}]->(b), (b)-[:R {w: 2}]->(c)"
    )
    return g


def test_weighted_path_takes_the_lightest_route(weighted):
    path = weighted.shortest_path("N", 1, "N", 3, weight_property="w")
    assert [n["id"] for n in path["path"]] == [1, 2, 3]
    assert path["weight"] == pytest.approx(3.5)
    assert set(path) == {"path", "connections", "length", "weight"}
    assert weighted.shortest_path_length("N", 1, "N", 3, weight_property="w") == pytest.approx(3.5)
    # Relationships without the property weigh 1 each.
    assert weighted.shortest_path_length("N", 1, "N", 3, weight_property="missing") == 1.0
    assert weighted.shortest_path_length("N", 1, "N", 3) == 1


def test_negative_weight_is_an_error_not_a_missing_path(weighted):
    weighted.cypher("MATCH (:N {id: 2})-[r:R]->(:N {id: 3}) SET r.w = -4")
    with pytest.raises(tovlex.ArgumentError, match="'w'"):
        weighted.shortest_path_length("N", 1, "N", 3, weight_property="w")
    with pytest.raises(tovlex.ArgumentError, match="'w'"):
        weighted.shortest_path("N", 1, "N", 3, weight_property="w")


@pytest.fixture
def triangle():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:T {id: 1, title: 'a'}), (b:T {id: 2, title: 'b'}), (c:T {id: 3, title: 'c'}), "
        "(a)-[:E]->(b), (b)-[:E]->(c), (a)-[:E]->(c)"
    )
    return g


def test_all_paths_enumerates_simple_paths(triangle):
    paths = triangle.all_paths("T", 1, "T", 3)
    assert sorted([n["id"] for n in p["path"]] for p in paths) == [[1, 2, 3], [1, 3]]
    for p in paths:
        assert p["length"] == len(p["path"]) - 1
        assert p["connections"] == ["E"] * p["length"]
    cases = [  # (max_hops, max_results, number of paths)
        (0, None, 0), (1, None, 1), (2, None, 2), (None, 0, 0), (None, 1, 1),
    ]
    for max_hops, max_results, count in cases:
        found = triangle.all_paths("T", 1, "T", 3, max_hops=max_hops, max_results=max_results)
        assert len(found) == count, (max_hops, max_results)
    # The target is reached whatever its type; the middle node must pass via_types.
    direct = triangle.all_paths("T", 1, "T", 3, via_types=["Other"])
    assert [[n["id"] for n in p["path"]] for p in direct] == [[1, 3]]
    assert triangle.all_paths("T", 1, "T", 1) == [
        {"path": [{"type": "T", "title": "a", "id": 1}], "connections": [], "length": 0}]


def test_all_paths_counts_match_brute_force_on_a_small_grid():
    # A 3x3 undirected grid; count simple paths from corner to corner by brute force.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 8) AS i CREATE (:G {id: i, title: toString(i)})")
    edges = [(i, i + 1) for i in range(9) if i % 3 != 2] + [(i, i + 3) for i in range(6)]
    for s, t in edges:
        g.cypher("MATCH (a:G {id: $s}), (b:G {id: $t}) CREATE (a)-[:E]->(b)",
                 params={"s": s, "t": t})
    adjacency = {i: set() for i in range(9)}
    for s, t in edges:
        adjacency[s].add(t)
        adjacency[t].add(s)

    def brute(max_hops):
        count = 0

        def walk(node, seen):
            nonlocal count
            if node == 8:
                count += 1
                return
            if len(seen) - 1 == max_hops:
                return
            for nxt in adjacency[node]:
                if nxt not in seen:
                    walk(nxt, seen | {nxt})

        walk(0, {0})
        return count

    for max_hops in range(0, 9):
        assert len(g.all_paths("G", 0, "G", 8, max_hops=max_hops)) == brute(max_hops), max_hops
    # Hop counts agree with a breadth-first search on every pair.
    for s, t in itertools.product(range(9), repeat=2):
        expected = abs(s // 3 - t // 3) + abs(s % 3 - t % 3)
        assert g.shortest_path_length("G", s, "G", t) == expected


def test_connected_components_weak_and_strong(chain):
    weak = chain.connected_components()
    assert sorted(sorted(n["id"] for n in comp) for comp in weak) == [[1, 2, 3, 4], [5]]
    assert len(weak[0]) == 4  # largest first
    assert list(weak[0][0]) == ["type", "title", "id"]
    strong = chain.connected_components(weak=False)
    assert sorted(sorted(n["id"] for n in comp) for comp in strong) == [[1], [2], [3], [4], [5]]
    titles = chain.connected_components(titles_only=True)
    assert sorted(sorted(c) for c in titles) == [["a", "b", "c", "d"], ["e"]]
    assert tovlex.KnowledgeGraph().connected_components() == []
    with pytest.raises(TypeError):
        chain.connected_components(weak="yes")


def test_non_string_titles_read_differently_per_method():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:N {id: 1, title: 42})-[:E]->(:N {id: 2, title: 'two'})")
    path = g.all_paths("N", 1, "N", 2)[0]["path"]
    assert [n["title"] for n in path] == ["Int64(42)", "two"]
    assert g.shortest_path("N", 1, "N", 2)["path"][0]["title"] == "Int64(42)"
    assert sorted(g.connected_components(titles_only=True)[0]) == ["", "two"]


@pytest.fixture
def two_types():
    # Person 1 - Person 2 - Company 1 - Person 3, all KNOWS/WORKS relationships pointing right.
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'a'}), (b:Person {id: 2, title: 'b'}), "
        "(c:Company {id: 1, title: 'c'}), (d:Person {id: 3, title: 'd'}), "
        "(x:Person {id: 9, title: 'x'}), "
        "(a)-[:KNOWS]->(b), (b)-[:WORKS]->(c), (c)-[:EMPLOYS]->(d)"
    )
    return g


def test_lengths_from_requested_ids(two_types):
    g = two_types
    assert g.shortest_path_lengths_from("Person", 1, target_ids=[3, 9, 1, 2]) == {
        3: 3, 9: None, 1: 0, 2: 1}
    assert list(g.shortest_path_lengths_from("Person", 1, target_ids=[3, 2])) == [3, 2]
    assert g.shortest_path_lengths_from("Person", 1, target_ids=[]) == {}
    assert g.shortest_path_lengths_from("Person", 1, target_ids=[3], max_hops=2) == {3: None}
    assert g.shortest_path_lengths_from("Person", 1, "Company", [1]) == {1: 2}
    with pytest.raises(tovlex.ArgumentError,
                       match="Target node with id Int64\\(7\\) not found in type 'Person'$"):
        g.shortest_path_lengths_from("Person", 1, target_ids=[7])
    with pytest.raises(TypeError):
        g.shortest_path_lengths_from("Person", 1, target_ids="3")


def test_lengths_from_discovery(two_types):
    g = two_types
    assert g.shortest_path_lengths_from("Person", 1, target_type="Person") == {1: 0, 2: 1, 3: 3}
    assert g.shortest_path_lengths_from("Person", 1, max_hops=0) == {1: 0}
    found = g.shortest_path_lengths_from("Person", 3, max_hops=2)
    assert found == {3: 0, 1: 1, 2: 2}
    assert list(found.values()) == sorted(found.values())
    # Person 1 and Company 1 are both reached: ids collide across types.
    with pytest.raises(tovlex.ArgumentError) as info:
        g.shortest_path_lengths_from("Person", 1, max_hops=5)
    assert str(info.value).endswith(
        "shortest_path_lengths_from() found two nodes sharing id 1; ids are unique per type, "
        "not across types, so pass target_type= to pick one id namespace.")


def test_lengths_from_refusals_in_order(two_types):
    g = two_types
    cases = [
        (dict(), "shortest_path_lengths_from() will not walk to every node in the graph. Bound "
                 "it with one of: target_ids=[...] (an answer per requested id), "
                 "target_type='T' (only reached nodes of that type), or max_hops=N (only nodes "
                 "within N hops)."),
        (dict(max_hops=1, direction="sideways"),
         "Invalid direction 'sideways'. Use 'outgoing', 'incoming', or 'any'"),
        (dict(target_type="Robot", source_id=99),
         "Source node with id Int64(99) not found in type 'Person'"),
        (dict(target_type="Robot", target_ids=[1]),
         "Unknown target_type 'Robot'. It is an ID NAMESPACE and result filter, not a traversal "
         "restriction \u2014 use via_types for that."),
    ]
    for kwargs, message in cases:
        source = kwargs.pop("source_id", 1)
        with pytest.raises(tovlex.ArgumentError) as info:
            g.shortest_path_lengths_from("Person", source, **kwargs)
        assert str(info.value).endswith(message)


def test_lengths_batch(two_types):
    g = two_types
    assert g.shortest_path_lengths_batch("Person", [(1, 1)]) == [0]
    assert g.shortest_path_lengths_batch("Person", [(1, 3), (1, 9), (3, 1)]) == [3, None, 3]
    assert g.shortest_path_lengths_batch("Person", [(1, 3)], direction="incoming") == [None]
    assert g.shortest_path_lengths_batch("Person", []) == []
    assert g.shortest_path_lengths_batch("Person", [(1, 2)], timeout_ms=0) == [1]
    for bad in ([[1, 3]], [(1, 2, 3)], "12"):
        with pytest.raises(TypeError):
            g.shortest_path_lengths_batch("Person", bad)
    # A missing id anywhere is reported before anything is searched.
    with pytest.raises(tovlex.ArgumentError,
                       match="Node with id Int64\\(42\\) not found in type 'Person'$"):
        g.shortest_path_lengths_batch("Person", [(1, 2), (2, 42)])


def test_batch_agrees_with_pair_lengths_on_a_grid():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 15) AS i CREATE (:G {id: i})")
    g.cypher("MATCH (a:G), (b:G) WHERE b.id = a.id + 1 AND a.id % 4 <> 3 CREATE (a)-[:E]->(b)")
    g.cypher("MATCH (a:G), (b:G) WHERE b.id = a.id + 4 CREATE (a)-[:E]->(b)")
    pairs = list(itertools.product(range(16), repeat=2))
    for direction in (None, "outgoing", "incoming"):
        batch = g.shortest_path_lengths_batch("G", pairs, direction=direction)
        single = [g.shortest_path_length("G", s, "G", t, direction=direction) for s, t in pairs]
        assert batch == single
        for (s, t), hops in zip(pairs, batch):
            manhattan = abs(s // 4 - t // 4) + abs(s % 4 - t % 4)
            forward = t // 4 >= s // 4 and t % 4 >= s % 4
            if direction is None:
                assert hops == manhattan
            elif direction == "outgoing":
                assert hops == (manhattan if forward else None)


def test_a_passed_deadline_is_an_error_not_an_answer():
    # A complete graph on 11 nodes has millions of simple paths between two nodes; a 1 ms deadline
    # stops the enumeration long before the end.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 10) AS i CREATE (:K {id: i})")
    g.cypher("MATCH (a:K), (b:K) WHERE a.id < b.id CREATE (a)-[:E]->(b)")
    # The timeout class the Cypher form raises.
    with pytest.raises(tovlex.CypherTimeoutError) as info:
        g.all_paths("K", 0, "K", 10, max_hops=10, timeout_ms=1)
    assert "timed out" in str(info.value)
    assert "0 means no deadline" in str(info.value)
    assert "limit 1ms" in str(info.value)


# Titles whose bytes exercise the copy into a str: empty, one character, plain ASCII of eight
# bytes and more, and text outside ASCII at the start, in the middle, after the first eight bytes
# and at the very end.
COLUMN_TITLES = ["", "a", "abcdefgh", "abcdefghijklmnopq", "é", "日本語", "abcdefghé",
                 "ab\u00e9cdefghijk", "x" * 17 + "ü", "🙂 smile", "tab\there"]


def column_graph(ids, titles, disk):
    import warnings

    import pandas as pd

    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ids, "title": titles}), "N", "id", "title")
    chain = pd.DataFrame({"s": ids[:-1], "t": ids[1:]})
    g.add_relationships(chain, "E", "N", "s", "N", "t")
    if disk:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.enable_disk_mode()
    return g


@pytest.mark.parametrize("disk", [False, True], ids=["memory", "disk"])
@pytest.mark.parametrize("ids", [
    list(range(len(COLUMN_TITLES))),
    [-3 - i * 1_000_000_007 for i in range(len(COLUMN_TITLES))],
    [f"key-{i}-é" for i in range(len(COLUMN_TITLES))],
], ids=["unsigned", "negative", "text"])
def test_components_read_titles_and_ids_stored_in_columns(ids, disk):
    g = column_graph(ids, COLUMN_TITLES, disk)
    (component,) = g.connected_components()
    assert sorted((m["type"], m["title"], m["id"]) for m in component) == sorted(
        ("N", t, i) for t, i in zip(COLUMN_TITLES, ids))
    assert all(type(m["id"]) is type(ids[0]) for m in component)
    (titles,) = g.connected_components(titles_only=True)
    assert sorted(titles) == sorted(COLUMN_TITLES)


@pytest.mark.parametrize("disk", [False, True], ids=["memory", "disk"])
def test_components_show_titles_that_are_not_text_as_empty(disk):
    g = column_graph([1, 2, 3], [7, None, 9], disk)
    (component,) = g.connected_components()
    assert sorted((m["id"], m["title"]) for m in component) == [(1, ""), (2, ""), (3, "")]


@pytest.mark.parametrize("n", [200, 6000])
@pytest.mark.parametrize("enabled", [True, False])
def test_components_leave_the_cycle_collector_as_they_found_it(enabled, n):
    import gc

    g = column_graph(list(range(n)), [f"t{i}" for i in range(n)], False)
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert len(g.connected_components()[0]) == n
        assert gc.isenabled() is enabled
        with pytest.raises(TypeError):
            g.connected_components(weak="yes")
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def brute_components(nodes, edges, weak):
    """Components by reachability: weak over edges both ways, strong as mutual reachability."""
    forward = {v: set() for v in nodes}
    backward = {v: set() for v in nodes}
    for s, t in edges:
        forward[s].add(t)
        backward[t].add(s)

    def reach(start, links):
        seen, todo = {start}, [start]
        while todo:
            for nxt in links[todo.pop()]:
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen

    both = {u: forward[u] | backward[u] for u in nodes}
    out, placed = [], set()
    for v in nodes:
        if v in placed:
            continue
        if weak:
            comp = reach(v, both)
        else:
            comp = reach(v, forward) & reach(v, backward)
        placed |= comp
        out.append(frozenset(comp))
    return sorted(out, key=lambda c: (len(c), sorted(c)))


@pytest.mark.parametrize("weak", [True, False], ids=["weak", "strong"])
@pytest.mark.parametrize("n", [300, 5000], ids=["small", "large"])
def test_components_agree_with_reachability_around_deleted_nodes(n, weak):
    # Small rings and chains of random lengths, some joined by a stray edge, then every
    # seventh node deleted: the deleted nodes leave holes among the node slots.
    import random

    import pandas as pd

    rng = random.Random(n)
    ids = list(range(n))
    edges, start = [], 0
    while start < n:
        size = rng.randint(1, 12)
        block = ids[start:start + size]
        edges += list(zip(block, block[1:]))
        if rng.random() < 0.5 and len(block) > 2:
            edges.append((block[-1], block[0]))
        if start and rng.random() < 0.2:
            edges.append((block[0], start - 1))
        start += size
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ids, "title": [f"n{i}" for i in ids]}), "N", "id", "title")
    g.add_relationships(pd.DataFrame(edges, columns=["s", "t"]), "E", "N", "s", "N", "t")
    g.cypher("MATCH (a:N) WHERE a.id % 7 = 3 DETACH DELETE a")
    alive = [i for i in ids if i % 7 != 3]
    kept = [(s, t) for s, t in edges if s % 7 != 3 and t % 7 != 3]
    expected = brute_components(alive, kept, weak)

    rows = g.connected_components(weak=weak)
    if weak:
        assert [len(c) for c in rows] == sorted((len(c) for c in rows), reverse=True)
    got = sorted((frozenset(m["id"] for m in c) for c in rows), key=lambda c: (len(c), sorted(c)))
    assert got == expected
    assert all(m == {"type": "N", "title": f"n{m['id']}", "id": m["id"]} for c in rows for m in c)
    titles = g.connected_components(weak=weak, titles_only=True)
    assert [[f"n{m['id']}" for m in c] for c in rows] == titles
