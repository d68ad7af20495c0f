"""A chain whose first node has a few nodes of very many relationships each (tags on thousands of
messages) and whose last has many nodes of few relationships each (persons who like a few
messages in a window) is walked from its last node: the relationships per node a sample of the
graph tells count a node's thousands as thousands, not as the first thousand read of them. The
rows are those of a plain evaluation of the chain written here in Python, on every storage.

The middle node has no label and stands for messages of two labels; the likes are filtered by a
window on a relationship property, and grouped by a relationship property that is missing on some
likes and of several kinds on the others.
"""

import pytest

from exact_rows import exact_value, graphs_on_every_storage

START_PASS = "optimize_pattern_start_node"
TAGS = 4
MESSAGES = 20000  # 5000 per tag: far past the relationships a sample tests per node
PERSONS = 400
LIKES = 8000
KINDS = [None, "a", 1, "1", True]


def kind_of(i):
    return KINDS[i % len(KINDS)]


def liked(i):
    """The person and message of like i, spread over both."""
    return i % PERSONS, (i * 7919) % MESSAGES


def build(g):
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:TagClass {id: i, name: 'C' + toString(i)})",
             params={"n": 2})
    g.cypher("UNWIND range(0, $n - 1) AS i MATCH (c:TagClass {id: i % 2}) "
             "CREATE (:Tag {id: i, name: 'T' + toString(i)})-[:HAS_TYPE]->(c)", params={"n": TAGS})
    for label, parity in (("Post", 0), ("Comment", 1)):
        g.cypher(f"UNWIND range(0, $n - 1) AS i WITH i WHERE i % 2 = {parity} "
                 f"MATCH (t:Tag {{id: i % {TAGS}}}) CREATE (:{label} {{id: i}})-[:HAS_TAG]->(t)",
                 params={"n": MESSAGES})
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i})", params={"n": PERSONS})
    likes = [{"p": p, "m": m, "date": i, "kind": kind_of(i)} for i, (p, m) in enumerate(liked(i) for i in range(LIKES))]
    for label, parity in (("Post", 0), ("Comment", 1)):
        part = [like for like in likes if like["m"] % 2 == parity]
        g.cypher(f"UNWIND $likes AS l MATCH (p:Person {{id: l.p}}), (m:{label} {{id: l.m}}) "
                 "CREATE (p)-[r:LIKES {date: l.date}]->(m) "
                 "FOREACH (k IN CASE WHEN l.kind IS NULL THEN [] ELSE [l.kind] END | SET r.kind = k)",
                 params={"likes": part})
    return g


g = graphs_on_every_storage(build)


def plain_groups(key, start, end):
    """{group key: matches} of Tag <- message <- like in [start, end) <- Person, as exact values."""
    out = {}
    for i in range(LIKES):
        if not start <= i < end:
            continue
        _, m = liked(i)
        k = exact_value(key(i, m % TAGS))
        out[k] = out.get(k, 0) + 1
    return out


CHAIN = "MATCH (t:Tag)<-[:HAS_TAG]-(m)<-[l:LIKES]-(:Person) WHERE l.date >= $start AND l.date < $end "
LONG_CHAIN = ("MATCH (c:TagClass)<-[:HAS_TYPE]-(t:Tag)<-[:HAS_TAG]-(m)<-[l:LIKES]-(:Person) "
              "WHERE l.date >= $start AND l.date < $end ")

CASES = [
    ("per tag name", CHAIN + "RETURN t.name AS k, count(*) AS n ORDER BY n DESC, k", lambda i, tag: f"T{tag}"),
    ("per kind of like", CHAIN + "RETURN l.kind AS k, count(*) AS n ORDER BY n DESC, k", lambda i, tag: kind_of(i)),
    ("per tag class", LONG_CHAIN + "RETURN c.name AS k, count(*) AS n ORDER BY n DESC, k", lambda i, tag: f"C{tag % 2}"),
    ("per class and kind", LONG_CHAIN + "RETURN [c.name, l.kind] AS k, count(*) AS n ORDER BY n DESC, k",
     lambda i, tag: [f"C{tag % 2}", kind_of(i)]),
]


@pytest.mark.parametrize("name,query,key", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("window", [(100, 300), (0, LIKES), (5000, 5001), (9000, 9100)])
def test_chains_from_hub_ends_count_like_the_plain_evaluation(g, name, query, key, window):
    params = {"start": window[0], "end": window[1]}
    got = {exact_value(r["k"]): r["n"] for r in g.cypher(query, params=params).to_list()}
    assert got == plain_groups(key, *window)
    plain = g.cypher(query, params=params, disable_optimizer=True).to_list()
    assert g.cypher(query, params=params).to_list() == plain


@pytest.mark.parametrize("query", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_chain_from_tags_of_thousands_of_messages_starts_at_the_persons(g, query):
    plan = g.cypher("EXPLAIN " + query, params={"start": 100, "end": 300}).to_list()
    assert any(START_PASS in str(r.get("operation")) for r in plan)
