"""Result rows in a form in which two runs of a statement compare exactly (a float by its bits,
a value with its type, so that 1, 1.0 and True differ), and the small graphs the Cypher rewrite
tests build once per storage mode."""
import math

import pytest

import tovlex


def exact_value(v):
    if isinstance(v, float):
        return ("float", "nan" if math.isnan(v) else v.hex())
    if isinstance(v, list):
        return ("list", tuple(exact_value(x) for x in v))
    if isinstance(v, dict):
        return ("map", tuple(sorted((k, repr(exact_value(x))) for k, x in v.items())))
    return (type(v).__name__, v)


def exact_rows(result, ordered=False):
    """The rows of `result`, each a tuple of (column, value); sorted unless `ordered`."""
    out = [tuple((k, exact_value(v)) for k, v in r.items()) for r in result.to_list()]
    return out if ordered else sorted(out, key=repr)


def assert_rows_of_the_plain_roads(g, query, plain_order=False):
    """The rows of `query` are those of the rows built whole (streaming=False), in their order,
    and those of the plain plan (disable_optimizer=True); in its order too with `plain_order`."""
    got = exact_rows(g.cypher(query), ordered=True)
    assert got == exact_rows(g.cypher(query, streaming=False), ordered=True)
    plain = exact_rows(g.cypher(query, disable_optimizer=True), ordered=plain_order)
    assert (got if plain_order else sorted(got, key=repr)) == plain


def assert_like_the_plain_plan(g, query, ordered=False):
    """`query` gives the rows of the plain plan (disable_optimizer=True), in its order with
    `ordered`, or fails with the same message."""
    try:
        plain = exact_rows(g.cypher(query, disable_optimizer=True), ordered=ordered)
    except Exception as error:
        with pytest.raises(Exception) as got:
            g.cypher(query).to_list()
        assert str(got.value) == str(error)
        return
    assert exact_rows(g.cypher(query), ordered=ordered) == plain


def graph_on(storage, tmp_path_factory, build):
    """build(graph) for a new graph of `storage` ("memory", "mapped" or "disk")."""
    if storage == "disk":
        path = tmp_path_factory.mktemp("graph") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=storage))


def graphs_on_every_storage(build, name="g"):
    """A module-scoped fixture called `name`: the graph build(graph) makes, on memory, mapped and
    disk storage in turn. Assign it to a name of the test module."""

    @pytest.fixture(scope="module", params=["memory", "mapped", "disk"], name=name)
    def graph(request, tmp_path_factory):
        return graph_on(request.param, tmp_path_factory, build)

    return graph


def cypher_failure(g, query, **options):
    """The message of the Cypher error `query` raises under `options` (the test fails if none)."""
    with pytest.raises(tovlex.CypherError) as caught:
        g.cypher(query, **options)
    return str(caught.value)


def explain_names(g, query, step):
    """Whether the EXPLAIN of `query` names `step` (an optimizer pass or an operation)."""
    return any(step in str(r.get("operation")) for r in g.cypher("EXPLAIN " + query).to_list())


def build_people(g, knows=""):
    """Nine persons (age, nick and score missing on some; scores 0.0 and -0.0), four products (one
    without a category) and three cities, with KNOWS (a chain 1 -> ... -> 6, 6 -> 1, 2 -> 3 twice,
    4 knowing itself, 9 knowing no one; `knows` is the relationships' property map), BOUGHT
    (product 1 by persons 1-8, a few others; 9 buys nothing) and LIVES_IN (persons 1-7 in cities
    1 and 2; city 3 has no one, 8 and 9 live nowhere). Returns the graph."""
    g.cypher("UNWIND range(1, 9) AS i CREATE (:Person {id: i, "
             "age: CASE WHEN i % 4 = 0 THEN null ELSE 20 + i END, "
             "nick: CASE i % 3 WHEN 0 THEN 'alpha' WHEN 1 THEN 'beta' ELSE null END, "
             "score: CASE i % 3 WHEN 0 THEN -0.0 WHEN 1 THEN 0.0 ELSE null END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Product {id: i, "
             "category: CASE WHEN i = 4 THEN null ELSE 'c' + toString(i % 2) END})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:City {id: i})")
    # KNOWS: a chain 1 -> ... -> 6, 6 -> 1, 2 -> 3 twice, 4 knows itself, 9 knows no one.
    g.cypher("UNWIND [[1, 2], [2, 3], [2, 3], [3, 4], [4, 4], [4, 5], [5, 6], [6, 1], [7, 2], "
             "[8, 7]] AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) "
             "CREATE (a)-[:KNOWS " + knows + "]->(b)")
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), (p:Product {id: 1}) "
             "CREATE (a)-[:BOUGHT]->(p)")
    g.cypher("UNWIND [[1, 2], [2, 2], [3, 3], [5, 4], [6, 3]] AS e "
             "MATCH (a:Person {id: e[0]}), (p:Product {id: e[1]}) CREATE (a)-[:BOUGHT]->(p)")
    # LIVES_IN: city 3 has no one; 8 and 9 live nowhere.
    g.cypher("UNWIND range(1, 7) AS i MATCH (a:Person {id: i}), (c:City {id: i % 2 + 1}) "
             "CREATE (a)-[:LIVES_IN]->(c)")
    return g
