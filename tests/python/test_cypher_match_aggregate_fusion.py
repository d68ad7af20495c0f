"""MATCH ... RETURN/WITH <group>, count(...) counted per group node gives the rows of the plain plan.

Every query runs with the optimizer and with disable_optimizer=True over a small graph made to
trip the counting paths: a self-loop under an undirected pattern, two parallel relationships
(count vs count DISTINCT), two people sharing a name (property groups that merge), a node of
another type at the far end, a person without relationships, a deleted person, and (in the
labelled variant) a node carrying Person as a secondary label.
"""

import pytest

import tovlex


def build(storage, path=None):
    g = (tovlex.KnowledgeGraph(storage=storage) if path is None
         else tovlex.KnowledgeGraph(storage=storage, path=path))
    g.cypher(
        "CREATE (:Person {id: 1, name: 'Ann'}), (:Person {id: 2, name: 'Bob'}), "
        "(:Person {id: 3, name: 'Cid'}), (:Person {id: 4, name: 'Dan'}), "
        "(:Person {id: 5, name: 'Ann'}), (:Person {id: 6, name: 'Fay'}), "
        "(:Company {id: 10, name: 'Acme'}), (:Company {id: 11, name: 'Beta'}), "
        "(:Robot {id: 20, name: 'R1'})")
    g.cypher(
        "MATCH (ann:Person {id: 1}), (bob:Person {id: 2}), (cid:Person {id: 3}), "
        "(dan:Person {id: 4}), (eve:Person {id: 5}), (acme:Company {id: 10}), "
        "(beta:Company {id: 11}), (r:Robot {id: 20}) "
        "CREATE (ann)-[:KNOWS]->(bob), (ann)-[:KNOWS]->(cid), (ann)-[:KNOWS]->(dan), "
        "(ann)-[:KNOWS]->(ann), (bob)-[:KNOWS]->(cid), (bob)-[:KNOWS]->(cid), "
        "(cid)-[:KNOWS]->(dan), (eve)-[:KNOWS]->(ann), (r)-[:KNOWS]->(bob), "
        "(ann)-[:WORKS_AT]->(acme), (bob)-[:WORKS_AT]->(acme), (cid)-[:WORKS_AT]->(beta), "
        "(eve)-[:WORKS_AT]->(acme)")
    # A deleted person leaves no count behind on either side.
    g.cypher("CREATE (:Person {id: 9, name: 'Gone'})")
    g.cypher("MATCH (x:Person {id: 9}), (ann:Person {id: 1}), (bob:Person {id: 2}) "
             "CREATE (x)-[:KNOWS]->(ann), (bob)-[:KNOWS]->(x), (x)-[:WORKS_AT]->(:Company {id: 12})")
    g.cypher("MATCH (x:Person {id: 9}) DETACH DELETE x")
    return g


@pytest.fixture(params=["memory", "mapped", "disk"])
def g(request, tmp_path):
    # Built as a disk graph with changes after its build: its counts come from each node's
    # adjacency (a freshly converted one reads its stored histogram, tested below).
    if request.param == "disk":
        return build("disk", str(tmp_path / "g"))
    return build(request.param)


@pytest.fixture
def labelled(g):
    # R1 carries Person as a secondary label: MATCH (a:Person) matches it, the Person type's own
    # node list does not hold it.
    g.cypher("MATCH (r:Robot) SET r:Person")
    return g


def as_set(result):
    return sorted(repr(list(r.items())) for r in result.to_list())


def in_order(result):
    return [repr(list(r.items())) for r in result.to_list()]


def operations(g, query):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]


RETURN_AGG = "FusedMatchReturnAggregate"
WITH_AGG = "FusedMatchWithAggregate"

# (query, fused clause EXPLAIN names, rows compared in order)
QUERIES = [
    # property grouping: Ann (id 1) and Ann (id 5) form one group
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS n", RETURN_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a, count(b) AS n", RETURN_AGG, False),
    ("MATCH (a)-[:KNOWS]->(b:Person) RETURN b.id AS id, count(*) AS n", RETURN_AGG, False),
    ("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.id AS id, count(*) AS n", RETURN_AGG, False),
    # undirected: Ann's self-loop counts once
    ("MATCH (a:Person)-[:KNOWS]-(b) RETURN a.id AS id, count(*) AS n", RETURN_AGG, False),
    # the robot at the far end is not a Person
    ("MATCH (a)-[:KNOWS]->(b:Person) RETURN a.id AS id, count(*) AS n", RETURN_AGG, False),
    ("MATCH (a:Person)<-[:KNOWS]-(b:Robot) RETURN a.id AS id, count(*) AS n", RETURN_AGG, False),
    ("MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.id AS id, count(r) AS n", RETURN_AGG, False),
    # a property of the far end folded per match
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a, sum(b.id) AS s", RETURN_AGG, False),
    # Bob's two relationships to Cid count once
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a, count(DISTINCT b) AS n", RETURN_AGG, False),
    ("MATCH (a:Person)-[:KNOWS|WORKS_AT]->(b) RETURN a.id AS id, count(*) AS n", RETURN_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS i, a.name AS nm, count(*) AS n", RETURN_AGG,
     False),
    ("MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n", RETURN_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b {name: 'Cid'}) RETURN a.id AS id, count(*) AS n", RETURN_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Nobody) RETURN a.id AS id, count(*) AS n", RETURN_AGG, False),
    # two hops, grouped at either end
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:WORKS_AT]->(c) RETURN a, count(*) AS n", RETURN_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:WORKS_AT]->(c:Company) RETURN c, count(*) AS n", RETURN_AGG,
     False),
    # the second hop may not reuse the first one's relationship
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a, count(*) AS n", RETURN_AGG, False),
    ("MATCH (a)<-[:KNOWS]-(b:Person)-[:KNOWS]->(c:Person) RETURN c, count(*) AS n", RETURN_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:WORKS_AT]->(c) RETURN a, count(*) AS n", RETURN_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS|WORKS_AT]->(b)-[:KNOWS]->(c:Person|Robot) RETURN a, count(*) AS n",
     RETURN_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n HAVING n > 1", RETURN_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS n HAVING count(*) > 2",
     RETURN_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n HAVING n > 9", RETURN_AGG,
     False),
    # top-k folded into the clause, and the pruning hint under a two-key ORDER BY
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n ORDER BY n DESC LIMIT 2",
     RETURN_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n ORDER BY n LIMIT 1",
     RETURN_AGG, True),
    ("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 2",
     RETURN_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS n ORDER BY n DESC LIMIT 1",
     RETURN_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS n "
     "ORDER BY n DESC, name LIMIT 2", RETURN_AGG, True),
    ("MATCH (:Person)-[:KNOWS]->(p:Person) RETURN p.id AS id, count(*) AS followers "
     "ORDER BY followers DESC, id LIMIT 10", RETURN_AGG, True),
    # the ORDER BY names the count by its expression
    ("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.id AS id, count(*) ORDER BY count(*) DESC, id "
     "LIMIT 3", RETURN_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) ORDER BY count(*) DESC LIMIT 1",
     RETURN_AGG, True),
    # count only
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*) AS c", RETURN_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person) RETURN count(*) AS c", RETURN_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:WORKS_AT]->(c) RETURN count(*) AS c", RETURN_AGG, True),
    # distinct count of one end over every match: the walk marks the far nodes it reaches
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT b) AS n", RETURN_AGG, True),
    ("MATCH (a:Person)<-[:KNOWS]-(b:Person) RETURN count(DISTINCT b) AS n", RETURN_AGG, True),
    ("MATCH (a)-[:KNOWS]->(b) RETURN count(DISTINCT a) AS n", RETURN_AGG, True),
    # Ann reaches herself only over her self-loop taken twice, which is no match
    ("MATCH (p:Person {id: 1})-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) "
     "RETURN count(DISTINCT f) AS n", RETURN_AGG, True),
    ("MATCH (f)<-[:KNOWS]-(m)<-[:KNOWS]-(p:Person {id: 1}) RETURN count(DISTINCT f) AS n",
     RETURN_AGG, True),
    ("MATCH (p:Person)-[:KNOWS]->(m)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS x, "
     "count(DISTINCT f) AS y", RETURN_AGG, True),
    ("MATCH (p:Person)-[:KNOWS|WORKS_AT]->(m)-[:KNOWS]->(f:Person|Robot) "
     "RETURN count(DISTINCT f) AS n", RETURN_AGG, True),
    ("MATCH (p:Robot)-[:KNOWS]->(m:Person)-[:WORKS_AT]->(f:Company) RETURN count(DISTINCT f) AS n",
     RETURN_AGG, True),
    ("MATCH (p:Person {id: 99})-[:KNOWS]->(m)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n",
     RETURN_AGG, True),
    ("MATCH (p:Person)-[:KNOWS]->(m)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n HAVING n > 2",
     RETURN_AGG, True),
    ("MATCH (p:Person)-[:KNOWS]->(m)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n HAVING n > 9",
     RETURN_AGG, True),
    # WITH
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c RETURN a.id AS id, c", WITH_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(*) AS c WHERE c > 1 RETURN a.id AS id, c",
     WITH_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(DISTINCT b) AS c RETURN a.id AS id, c",
     WITH_AGG, False),
    ("MATCH (a)-[:KNOWS]->(b:Person) WITH b, count(a) AS c RETURN b.name AS name, c", WITH_AGG,
     False),
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c RETURN a.id AS id, c "
     "ORDER BY c DESC LIMIT 1", WITH_AGG, True),
    # the WHERE decides which groups the top-k may pick from
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c WHERE c < 3 RETURN a.id AS id, c "
     "ORDER BY c DESC LIMIT 1", WITH_AGG, True),
    # a renamed group variable is no longer bound as itself after the WITH
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a AS p, count(b) AS c MATCH (a:Company) "
     "RETURN count(*) AS n", WITH_AGG, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[r2:WORKS_AT]->(c) WITH b, count(r2) AS k "
     "RETURN b.id AS id, k", WITH_AGG, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) MATCH (a)-[r2:WORKS_AT]->(c) WITH a, count(*) AS k "
     "RETURN a.id AS id, k", WITH_AGG, False),
]


def check_plain(g, query, ordered):
    shape = in_order if ordered else as_set
    assert shape(g.cypher(query)) == shape(g.cypher(query, disable_optimizer=True)), query


@pytest.mark.parametrize("query, fused, ordered", QUERIES)
def test_fused_counts_give_the_plain_rows(g, query, fused, ordered):
    assert any(op.startswith(fused) for op in operations(g, query)), operations(g, query)
    check_plain(g, query, ordered)


@pytest.mark.parametrize("query, fused, ordered", QUERIES)
def test_secondary_labels_keep_the_plain_rows(labelled, query, fused, ordered):
    check_plain(labelled, query, ordered)


@pytest.mark.parametrize(
    "query",
    [
        # the group node's labels: every one of them must hold
        "MATCH (a:Person:Robot)<-[:KNOWS]-() RETURN a.id AS id, count(*) AS n",
        "MATCH (a:Person|Robot)-[:KNOWS]->() RETURN a.id AS id, count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person:Robot) RETURN a.id AS id, count(*) AS n",
    ],
)
def test_extra_and_alternative_labels_of_the_group_node(g, labelled, query):
    check_plain(labelled, query, False)


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(DISTINCT b) AS n",
        "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(DISTINCT r) AS n",
        "MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a, count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a, count(*) AS n, count(DISTINCT b) AS d",
        "MATCH (a:Person)-[:KNOWS]-(b) RETURN count(DISTINCT b) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT b) AS n, count(*) AS c",
        "MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'Cid'}) RETURN count(DISTINCT b) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id > 2 RETURN a.id AS id, count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[r2:WORKS_AT]->(a) WITH b, count(r2) AS k "
        "RETURN b.id AS id, k",
    ],
)
def test_shapes_the_counters_do_not_answer_stay_plain(g, query):
    assert not any(op.startswith("FusedMatch") for op in operations(g, query)), query
    check_plain(g, query, False)


def test_count_on_an_empty_graph_is_one_row_of_zero():
    g = tovlex.KnowledgeGraph()
    assert g.cypher("MATCH (a:A)-[:R]->(b) RETURN count(*)").to_list() == [{"count(*)": 0}]
    assert any(op.startswith(RETURN_AGG)
               for op in operations(g, "MATCH (a:A)-[:R]->(b) RETURN count(*)"))


def test_having_that_removes_every_group_keeps_the_columns(g):
    result = g.cypher("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n HAVING n > 9")
    assert result.to_list() == []
    assert list(result.columns) == ["id", "n"]


def test_top_k_ties(g):
    # Ann, Bob and Dan (ids 1, 2, 4) tie with two followers each behind Cid (three). Grouped by
    # the node, the node created last wins the tie; grouped by a property, the group met first.
    by_node = g.cypher("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a, count(*) AS n "
                       "ORDER BY n DESC LIMIT 2").to_list()
    assert [(r["a"]["properties"]["id"], r["n"]) for r in by_node] == [(3, 3), (4, 2)]
    by_id = g.cypher("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.id AS id, count(*) AS n "
                     "ORDER BY n DESC LIMIT 2").to_list()
    assert by_id == [{"id": 3, "n": 3}, {"id": 1, "n": 2}]


def node_total(g):
    return g.cypher("MATCH (n) RETURN count(n) AS n").to_list()[0]["n"]


def test_budget_below_the_node_total_fails_before_counting(g):
    nodes = node_total(g)
    message = (
        f"Query produced {nodes} work units while executing fused MATCH/RETURN aggregate, "
        f"exceeding the max_work_units budget of {nodes - 1}. Add a LIMIT clause or raise "
        "max_work_units.")
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS n",
                 max_work_units=nodes - 1)
    assert message in str(err.value)
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(*) AS c RETURN a.id, c",
                 max_work_units=nodes - 1)
    assert "while executing fused MATCH/WITH aggregate" in str(err.value)


def test_count_only_total_above_the_budget_fails(g):
    # The nodes pass the node-total check; the undirected matches, more of them, do not.
    nodes = node_total(g)
    query = "MATCH (a:Person)-[:KNOWS]-(b) RETURN count(*) AS c"
    total = g.cypher(query, disable_optimizer=True).to_list()[0]["c"]
    assert total > nodes
    with pytest.raises(Exception) as err:
        g.cypher(query, max_work_units=nodes)
    assert (f"Query produced {total} work units while executing fused pattern count, exceeding "
            f"the max_work_units budget of {nodes}.") in str(err.value)
    assert g.cypher(query, max_work_units=total).to_list() == [{"c": total}]


def test_many_group_nodes_count_on_the_pool_alike():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 4999) AS i CREATE (:P {id: i})")
    for step in ["(i * 7) % 5000", "(i + 1) % 5000"]:
        g.cypher(f"UNWIND range(0, 4999) AS i MATCH (a:P {{id: i}}), (b:P {{id: {step}}}) "
                 "CREATE (a)-[:L]->(b)")
    for query in [
        "MATCH (a:P)-[:L]->(b {id: 3}) RETURN a.id AS id, count(*) AS n",
        "MATCH (a:P)<-[:L]-(b:P) RETURN a.id AS k, count(*) AS n",
        "MATCH (a:P)-[:L]->(b)-[:L]->(c) RETURN a, count(*) AS n",
        "MATCH (a:P)-[:L]->(b) MATCH (b)-[r:L]->(c) WITH b, count(r) AS k RETURN b.id AS id, k",
        # one far node reached from anchors of different chunks counts once
        "MATCH (a:P)-[:L]->(b)-[:L]->(c) RETURN count(DISTINCT c) AS n",
        "MATCH (c)<-[:L]-(a:P) RETURN count(DISTINCT c) AS n",
    ]:
        plain = as_set(g.cypher(query, disable_optimizer=True))
        assert as_set(g.cypher(query)) == plain, query
        assert as_set(g.cypher(query, parallel=True)) == plain, query


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Machine) RETURN a.id AS id, count(*) AS n",
        "MATCH (m:Machine)-[:KNOWS]->(b) RETURN m.id AS id, count(*) AS n",
        "MATCH (m:Machine)-[:KNOWS]->(b) WITH m, count(*) AS c RETURN m.id AS id, c",
        "MATCH (a)-[:KNOWS]->(m:Machine) RETURN count(*) AS c",
    ],
)
def test_a_parent_type_keeps_the_general_plan(g, query):
    # A parent type also stands for its subtypes' nodes, which the per-node counts do not see.
    g.cypher("CREATE (:Machine {id: 30, name: 'M1'})")
    g.set_parent_type("Robot", "Machine")
    assert not any(op.startswith("FusedMatch") for op in operations(g, query)), query


@pytest.mark.parametrize(
    "query",
    [
        "UNWIND [1, 2] AS x CALL { MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*) AS c } "
        "RETURN x, c",
        "UNWIND [1, 2] AS x CALL { MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS c }"
        " RETURN x, id, c",
        # the subquery's pattern starts from an imported node: counted per outer row
        "MATCH (p:Person) CALL { WITH p MATCH (p)-[:KNOWS]->(b) RETURN count(*) AS c } "
        "RETURN p.id, c",
        "MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]->(b) RETURN p AS q, count(*) AS c } "
        "RETURN p.id, c",
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS c UNION "
        "MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.id AS id, count(*) AS c",
    ],
)
def test_subqueries_and_unions_give_the_plain_rows(g, query):
    check_plain(g, query, False)


@pytest.mark.parametrize("query", [
    "MATCH (:Person)-[:KNOWS]->(p:Person) RETURN p.id AS id, count(*) AS n "
    "ORDER BY n DESC, id LIMIT 3",
    "MATCH (a)-[:KNOWS]->(p:Person) RETURN p.id AS id, count(*) AS n",
])
def test_a_converted_disk_graph_counts_alike_before_and_after_changes(tmp_path, query):
    g = build("memory")
    g.enable_disk_mode(str(tmp_path / "d"))
    # Straight after the conversion the stored histogram answers; after a change it is stale and
    # the adjacency answers; rebuild_caches recounts it from the live relationships (until the
    # next change) and a compaction makes it exact again.
    steps = [lambda: None,
             lambda: g.cypher("MATCH (:Person {id: 1})-[r:KNOWS]->(:Person {id: 2}) DELETE r"),
             g.rebuild_caches,
             lambda: g.cypher("MATCH (a:Person {id: 6}), (b:Person {id: 4}) CREATE (a)-[:KNOWS]->(b)"),
             g.rebuild_caches,
             lambda: g.cypher("MATCH (:Person {id: 3})-[r:KNOWS]->(:Person {id: 4}) DELETE r"),
             g.compact,
             g.rebuild_caches]
    for step in steps:
        step()
        assert as_set(g.cypher(query)) == as_set(g.cypher(query, disable_optimizer=True))


# A grouping WITH whose key is the grouping node hands the node on: read after it as a whole
# node, renamed, through its properties, from a WHERE, an OPTIONAL MATCH or a SET.
NODE_KEY_CASES = [
    ("WITH p, count(*) AS c RETURN p.name AS n, p AS node, c ORDER BY n",
     [("a", {"k": 1, "name": "a"}, 2), ("b", {"k": 2, "name": "b"}, 1)]),
    ("WITH p AS x, count(*) AS c RETURN x.name AS n, x AS node, c ORDER BY n",
     [("a", {"k": 1, "name": "a"}, 2), ("b", {"k": 2, "name": "b"}, 1)]),
    ("WITH p, count(*) AS c WHERE p.k > 1 RETURN p.name AS n, p AS node, c",
     [("b", {"k": 2, "name": "b"}, 1)]),
    ("WITH p, count(*) AS c OPTIONAL MATCH (p)-[:S]->(t) RETURN p.name AS n, t.name AS node, c ORDER BY n",
     [("a", "t", 2), ("b", None, 1)]),
    ("WITH p, count(*) AS c SET p.c = c RETURN p.name AS n, p AS node, c ORDER BY n",
     [("a", {"c": 2, "k": 1, "name": "a"}, 2), ("b", {"c": 1, "k": 2, "name": "b"}, 1)]),
]


@pytest.mark.parametrize("tail,expected", NODE_KEY_CASES)
def test_grouping_by_a_node_hands_the_node_on(tail, expected):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {name: 'a', k: 1})-[:R]->(:Q), (a)-[:R]->(:Q), (:P {name: 'b', k: 2})-[:R]->(:Q), "
             "(a)-[:S]->(:T {name: 't'})")
    rows = g.cypher("MATCH (p:P)-[:R]->(:Q) " + tail).to_list()

    def shown(node):
        if not isinstance(node, dict):
            return node
        return {k: v for k, v in node["properties"].items() if k in ("c", "k", "name")}
    assert [(r["n"], shown(r["node"]), r["c"]) for r in rows] == expected


@pytest.mark.parametrize("tail", [
    "WITH p, count(*) AS c RETURN *",
    "WITH p, count(*) AS c WITH * RETURN p.name AS n, c",
    "WITH p, count(*) AS c CALL { WITH p RETURN p.k AS k } RETURN p, c, k",
])
def test_grouping_by_a_node_keeps_the_columns_a_star_or_call_lists(tail):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {name: 'a', k: 1})-[:R]->(:Q), (a)-[:R]->(:Q), (:P {name: 'b', k: 2})-[:R]->(:Q)")
    query = "MATCH (p:P)-[:R]->(:Q) " + tail
    fused = g.cypher(query).to_list()
    plain = g.cypher(query, disable_optimizer=True).to_list()
    assert [list(r) for r in fused] == [list(r) for r in plain]
    assert sorted(map(repr, fused)) == sorted(map(repr, plain))
