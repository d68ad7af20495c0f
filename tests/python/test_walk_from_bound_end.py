"""A pattern whose written start is free and whose far end an earlier clause binds is walked
from the bound end: each input row meets one node's relationships instead of every start
candidate's. Its rows still come in the order the written walk gives them (start candidates in
scan order, then each one's relationships in adjacency order), so rows returned without a sort,
DISTINCT's first-met order and LIMIT after a sort on tied keys are those of the plain plan.

The fixture has parallel memberships, a forum that is a member of itself, memberships deleted
and added again (so adjacency is not in creation order everywhere), forums of equal id (ties
for ORDER BY id) and persons reached twice by the first clause."""
from collections import Counter

import pytest

import tovlex

PASS = "optimize_pattern_start_node"


def make_graph(storage, tmp_path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(0, 5) AS i CREATE (:Person {id: i})")
    g.cypher("UNWIND range(0, 7) AS i CREATE (:Forum {id: 100 + i % 5, k: i})")
    g.cypher("MATCH (a:Person), (b:Person) WHERE b.id = (a.id + 1) % 6 CREATE (a)-[:KNOWS]->(b)")
    # memberships: forum k -> person (k * 7 + j) % 6, joinDate (k + j) % 9; two parallel ones
    g.cypher("UNWIND range(0, 7) AS k UNWIND range(0, 4) AS j "
             "MATCH (f:Forum {k: k}), (p:Person {id: (k * 7 + j) % 6}) "
             "CREATE (f)-[:HAS_MEMBER {joinDate: (k + j) % 9}]->(p)")
    g.cypher("MATCH (f:Forum {k: 3}), (p:Person {id: 2}) "
             "CREATE (f)-[:HAS_MEMBER {joinDate: 8}]->(p), (f)-[:HAS_MEMBER {joinDate: 8}]->(p)")
    g.cypher("MATCH (:Forum)-[m:HAS_MEMBER]->() WHERE m.joinDate = 2 DELETE m")
    g.cypher("MATCH (f:Forum {k: 1}), (p:Person {id: 4}) CREATE (f)-[:HAS_MEMBER {joinDate: 7}]->(p)")
    # a forum that is a person too, and a member of itself
    g.cypher("CREATE (x:Forum:Person {id: 6, k: 8}) CREATE (x)-[:HAS_MEMBER {joinDate: 9}]->(x)")
    g.cypher("MATCH (x:Person {id: 6}), (p:Person {id: 5}) CREATE (p)-[:KNOWS]->(x)")
    return g


FRIENDS = "MATCH (p:Person {id: 0})-[:KNOWS*1..3]-(f:Person) WHERE f.id <> 0 "
TWICE = FRIENDS  # the same friend comes once per walk reaching it
ONCE = FRIENDS + "WITH DISTINCT f "

QUERIES = {
    "ic5": ONCE + "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) WHERE m.joinDate > 3 "
                  "WITH DISTINCT forum RETURN forum.id AS id, forum.k AS k ORDER BY id LIMIT 4",
    "rows": ONCE + "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) WHERE m.joinDate > 3 "
                   "RETURN f.id AS f, forum.k AS forum, m.joinDate AS d",
    "reached twice": TWICE + "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) "
                             "RETURN f.id AS f, forum.k AS forum, m.joinDate AS d",
    "incoming": ONCE + "MATCH (forum:Forum)<-[m:HAS_MEMBER]-(f) RETURN f.id AS f, forum.k AS forum",
    "either way": ONCE + "MATCH (forum:Forum)-[m:HAS_MEMBER]-(f) "
                         "RETURN f.id AS f, forum.k AS forum, m.joinDate AS d",
    "collect": ONCE + "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) "
                      "RETURN f.id AS f, collect(forum.k) AS forums",
    "limit": ONCE + "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) RETURN f.id AS f, forum.k AS forum LIMIT 7",
}


def rows(result):
    return [tuple(sorted(r.items())) for r in result.to_list()]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("name", list(QUERIES))
def test_rows_come_in_the_written_walks_order(storage, name, tmp_path):
    g = make_graph(storage, tmp_path)
    q = QUERIES[name]
    plain = rows(g.cypher(q, disable_optimizer=True))
    assert plain, "the fixture gives rows"
    assert rows(g.cypher(q)) == plain
    assert rows(g.cypher(q, parallel=True)) == plain


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_matches_are_those_of_the_relationships(storage, tmp_path):
    g = make_graph(storage, tmp_path)
    friends = Counter(r["f"] for r in g.cypher(
        "MATCH (p:Person {id: 0})-[:KNOWS*1..3]-(f:Person) WHERE f.id <> 0 RETURN DISTINCT f.k AS k, f.id AS f").to_list())
    members = g.cypher("MATCH (forum:Forum)-[m:HAS_MEMBER]->(x:Person) "
                       "RETURN forum.k AS forum, x.id AS f, m.joinDate AS d").to_list()
    want = Counter((r["f"], r["forum"], r["d"]) for r in members if r["f"] in friends and r["d"] > 3)
    got = Counter(tuple(r[c] for c in ("f", "forum", "d")) for r in g.cypher(QUERIES["rows"]).to_list())
    assert got == want


@pytest.mark.parametrize("name", ["ic5", "rows", "reached twice", "either way"])
def test_the_walk_starts_at_the_bound_end(name):
    g = make_graph("memory", None)
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + QUERIES[name]).to_list()]
    assert "OptimizerPass " + PASS in steps


def make_tied_graph(storage, tmp_path):
    """One forum met twice or more from each member: parallel memberships of other dates, a
    membership the other way, some of them written after a disk graph is saved and reopened
    and one of those deleted again; persons 1 and 2 are the friends of person 0."""
    path = str(tmp_path / "t")
    g = (tovlex.KnowledgeGraph(storage="disk", path=path) if storage.startswith("disk")
         else tovlex.KnowledgeGraph(storage=storage))
    g.cypher("UNWIND range(0, 2) AS i CREATE (:Person {id: i})")
    g.cypher("MATCH (a:Person {id: 0}), (b:Person) WHERE b.id > 0 CREATE (a)-[:KNOWS]->(b)")
    g.cypher("UNWIND range(0, 2) AS k CREATE (:Forum {id: 100 + k})")
    g.cypher("MATCH (f:Forum), (p:Person) WHERE p.id > 0 UNWIND range(1, 3) AS j "
             "CREATE (f)-[:HAS_MEMBER {d: f.id * 10 + p.id * 3 + j}]->(p)")
    g.cypher("MATCH (f:Forum {id: 101}), (p:Person {id: 1}) CREATE (p)-[:HAS_MEMBER {d: 7}]->(f)")
    if storage != "disk":
        g.cypher("MATCH (:Forum)-[m:HAS_MEMBER]->(:Person {id: 2}) WHERE m.d % 3 = 0 DELETE m")
    if storage.startswith("disk, "):
        g.save(path)
        g.close()
        g = tovlex.open(path)
        g.cypher("MATCH (f:Forum {id: 100}), (p:Person {id: 2}) "
                 "CREATE (f)-[:HAS_MEMBER {d: 1}]->(p), (p)-[:HAS_MEMBER {d: 2}]->(f), (f)-[:HAS_MEMBER {d: 3}]->(p)")
        g.cypher("MATCH (:Forum {id: 100})-[m:HAS_MEMBER {d: 1}]->() DELETE m")
    return g


TIED = {
    "rows out": "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) RETURN f.id AS f, forum.id AS forum, m.d AS d",
    "rows either way": "MATCH (forum:Forum)-[m:HAS_MEMBER]-(f) RETURN f.id AS f, forum.id AS forum, m.d AS d",
    "first date per forum": "MATCH (forum:Forum)-[m:HAS_MEMBER]-(f) "
                            "RETURN forum.id AS forum, f.id AS f, head(collect(m.d)) AS d",
    "tied sort, limit": "MATCH (forum:Forum)-[m:HAS_MEMBER]-(f) "
                        "RETURN forum.id AS forum, m.d AS d ORDER BY forum LIMIT 5",
}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk", "disk, reopened and written since"])
@pytest.mark.parametrize("name", list(TIED))
def test_a_start_met_more_than_once_keeps_its_relationships_order(storage, name, tmp_path):
    g = make_tied_graph(storage, tmp_path)
    q = "MATCH (:Person {id: 0})-[:KNOWS]->(f:Person) WITH f " + TIED[name]
    plain = rows(g.cypher(q, disable_optimizer=True))
    assert len(plain) >= 5, "the fixture gives rows"
    assert "OptimizerPass " + PASS in [r["operation"] for r in g.cypher("EXPLAIN " + q).to_list()]
    assert rows(g.cypher(q)) == plain
    assert rows(g.cypher(q, parallel=True)) == plain
