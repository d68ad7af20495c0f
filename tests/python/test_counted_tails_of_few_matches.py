"""A count over a chain whose last hop has few matches per node, and whose rows come to the node it
starts from about once each, walks that hop as rows of the match: a count or a test for each row
would walk the same relationships and pay a subquery per row on top. Where the rows come to that
node many times, a count for each node still pays and the hop is counted apart. How many
relationships a node has is judged from a sample of its label's nodes (for a node of no label, of
the labels its relationships join), as the graph holds them now. Answers are those of the plain
plan on memory, mapped and disk graphs.

A chain walked from either end starts where the walk reads the fewest rows: its start's rows times
what each hop reaches from them, not the fewer start nodes alone.

The graph: tags of tag classes, posts in forums, comments, messages tagged once or twice (a few
tags take most), persons who like messages on dated days (one like in three messages or so) and
create them, persons who know a dozen others."""

import random

import pytest

from exact_rows import exact_rows, explain_names, graphs_on_every_storage
from tovlex import tovlex as native

PASS = "weigh_count_only_parts"

TAGS, CLASSES, FORUMS, POSTS, COMMENTS, PERSONS = 40, 3, 200, 600, 1200, 200
rng = random.Random(5021)
MESSAGES = [("Post", i) for i in range(POSTS)] + [("Comment", i) for i in range(COMMENTS)]
HAS_TAG = [(kind, i, min(TAGS - 1, int(rng.paretovariate(1.2)) - 1))
           for kind, i in MESSAGES for _ in range(1 + (i % 4 == 0))]
LIKES = [(rng.randrange(PERSONS), kind, i, rng.randrange(1000)) for kind, i in MESSAGES if rng.random() < 0.35]
KNOWS = [(p, rng.randrange(PERSONS)) for p in range(PERSONS) for _ in range(12)]


def build(g):
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:TagClass {id: i, name: 'class' + toString(i)})",
             params={"n": CLASSES})
    g.cypher("UNWIND range(0, $n - 1) AS i MATCH (c:TagClass {id: i % $c}) "
             "CREATE (:Tag {id: i, name: 'tag' + toString(i)})-[:HAS_TYPE]->(c)", params={"n": TAGS, "c": CLASSES})
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Forum {id: i, creationDate: i * 7 % 500})",
             params={"n": FORUMS})
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i})", params={"n": PERSONS})
    g.cypher("UNWIND range(0, $n - 1) AS i MATCH (f:Forum {id: i % $f}), (p:Person {id: i % $p}) "
             "CREATE (f)-[:CONTAINER_OF]->(:Post {id: i, creationDate: i % 1000})-[:HAS_CREATOR]->(p)",
             params={"n": POSTS, "f": FORUMS, "p": PERSONS})
    g.cypher("UNWIND range(0, $n - 1) AS i MATCH (p:Person {id: (i * 7) % $p}) "
             "CREATE (:Comment {id: i, creationDate: i % 1000})-[:HAS_CREATOR]->(p)",
             params={"n": COMMENTS, "p": PERSONS})
    for kind in ("Post", "Comment"):
        g.cypher(f"UNWIND $es AS e MATCH (m:{kind} {{id: e[0]}}), (t:Tag {{id: e[1]}}) CREATE (m)-[:HAS_TAG]->(t)",
                 params={"es": [[i, t] for k, i, t in HAS_TAG if k == kind]})
        g.cypher(f"UNWIND $es AS e MATCH (p:Person {{id: e[0]}}), (m:{kind} {{id: e[1]}}) "
                 "CREATE (p)-[:LIKES {creationDate: e[2]}]->(m)",
                 params={"es": [[p, i, d] for p, k, i, d in LIKES if k == kind]})
    g.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS]->(b)",
             params={"es": [list(e) for e in KNOWS]})
    return g


g = graphs_on_every_storage(build)

WINDOW = "WHERE l.creationDate >= 200 AND l.creationDate < 260 "
# (query, whether the last hop is counted apart)
CASES = {
    # each (tag, message) row meets its message about once, and a message has few likes
    "likes_of_tagged_messages_in_a_window":
        ("MATCH (t:Tag)<-[:HAS_TAG]-(m)<-[l:LIKES]-(:Person) " + WINDOW +
         "RETURN t.name AS tag, count(*) AS n ORDER BY n DESC, tag LIMIT 10", False),
    "likes_of_tagged_posts_in_a_window":
        ("MATCH (t:Tag)<-[:HAS_TAG]-(m:Post)<-[l:LIKES]-(:Person) " + WINDOW +
         "RETURN t.name AS tag, count(*) AS n ORDER BY n DESC, tag", False),
    "likes_of_tagged_messages":
        ("MATCH (t:Tag)<-[:HAS_TAG]-(m)<-[:LIKES]-(:Person) RETURN t.name AS tag, count(*) AS n", False),
    "creators_of_liked_comments":
        ("MATCH (p:Person)-[l:LIKES]->(m:Comment)-[:HAS_CREATOR]->(c:Person) " + WINDOW +
         "RETURN p.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 5", False),
    # the rows come to each person several times, and a person knows a dozen: counted once per person
    "acquaintances_of_forum_posters":
        ("MATCH (f:Forum)-[:CONTAINER_OF]->(m:Post)-[:HAS_CREATOR]->(p:Person)-[:KNOWS]->(q:Person) "
         "RETURN f.id AS id, count(*) AS n", True),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_last_hop_of_few_matches_is_walked_as_rows(g, name):
    query, counted = CASES[name]
    assert explain_names(g, query, PASS) == counted, query
    assert exact_rows(g.cypher(query)) == exact_rows(g.cypher(query, disable_optimizer=True))


def start_label(graph, query):
    # The walk of rows the plan makes; a chain counted per end property by the fused count
    # (which walks toward the keyed end on its own) is kept out of it.
    rows = graph.cypher("EXPLAIN " + query, disabled_passes=["fuse_match_return_aggregate"]).to_list()
    match_row = next(r for r in rows if str(r["operation"]).startswith("Match"))
    return match_row["operation"].split(",")[0].removeprefix("Match :")


def match_reads(graph, query, **options):
    before = native._match_reads()
    graph.cypher(query, **options).to_list()
    return native._match_reads() - before


# (the chain written from the end the walk starts at, the same chain written from its other end,
# the label of the start, whether the chain written from the other end is turned round to it, where
# the estimates tell that clearly)
STARTS = {
    # few persons but a dozen likes each, few of them in the window; many messages on each tag
    "likes_in_a_window_from_the_persons":
        ("MATCH (:Person)-[l:LIKES]->(m)-[:HAS_TAG]->(t:Tag) " + WINDOW + "RETURN t.name AS tag, count(*) AS n ORDER BY tag",
         "MATCH (t:Tag)<-[:HAS_TAG]-(m)<-[l:LIKES]-(:Person) " + WINDOW + "RETURN t.name AS tag, count(*) AS n ORDER BY tag",
         "Person", True),
    # three classes, but from them every tag's messages, each tested for its forum's date
    "forum_posts_from_the_forums":
        ("MATCH (f:Forum)-[:CONTAINER_OF]->(p:Post)-[:HAS_TAG]->(:Tag)-[:HAS_TYPE]->(tc:TagClass) "
         "WHERE f.creationDate >= 100 RETURN tc.name AS c, count(*) AS n ORDER BY c",
         "MATCH (tc:TagClass)<-[:HAS_TYPE]-(:Tag)<-[:HAS_TAG]-(p:Post)<-[:CONTAINER_OF]-(f:Forum) "
         "WHERE f.creationDate >= 100 RETURN tc.name AS c, count(*) AS n ORDER BY c",
         "Forum", None),
}


@pytest.mark.parametrize("name", sorted(STARTS))
def test_a_walk_starts_where_it_reads_fewest_rows(g, name):
    from_start, from_other_end, start, turns = STARTS[name]
    assert start_label(g, from_start) == start
    if turns is not None:
        assert (start_label(g, from_other_end) == start) == turns
    answer = exact_rows(g.cypher(from_start, disable_optimizer=True))
    assert exact_rows(g.cypher(from_start)) == answer
    assert exact_rows(g.cypher(from_other_end)) == answer
    # Turned round, the walk reads fewer rows than the one as written.
    if turns:
        kept_as_written = {"disabled_passes": ["optimize_pattern_start_node"]}
        assert match_reads(g, from_other_end) < match_reads(g, from_other_end, **kept_as_written)
