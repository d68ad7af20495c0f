"""vector_score() and text_score() ranking nodes by their stored embeddings, and the failures a
query gets when the embedding store it names does not exist."""

import math

import pytest

import tovlex

pd = pytest.importorskip("pandas")

VECTORS = {1: [1.0, 0.0], 2: [0.6, 0.8], 3: [0.0, 1.0], 4: [4.0, 3.0]}


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": list(VECTORS), "vec": list(VECTORS.values())})
    graph.add_nodes(frame, "Doc", "id", column_types={"vec": "embedding"})
    return graph


def ranking(graph, query, **params):
    rows = graph.cypher(query, params=params).to_list() if params else graph.cypher(query).to_list()
    return [(row["n.id"], row["s"]) for row in rows]


def score(metric, q, v):
    dot = sum(a * b for a, b in zip(q, v))
    if metric == "cosine":
        return dot / (math.hypot(*q) * math.hypot(*v))
    if metric == "dot_product":
        return dot
    return -math.dist(q, v)


@pytest.mark.parametrize("metric, order", [
    ("cosine", [2, 4, 3, 1]),
    ("dot_product", [4, 2, 3, 1]),
    ("euclidean", [2, 3, 1, 4]),  # nearer is higher
])
def test_vector_score_ranks_by_each_metric(g, metric, order):
    q = [0.6, 0.8]
    got = ranking(g, "MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', [0.6, 0.8], "
                     f"'{metric}') AS s ORDER BY s DESC")
    assert [i for i, _ in got] == order
    assert [s for _, s in got] == pytest.approx([score(metric, q, VECTORS[i]) for i in order],
                                                abs=1e-5)


def test_the_default_metric_is_cosine(g):
    got = ranking(g, "MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', $q) AS s "
                     "ORDER BY s DESC", q=[1.0, 0.0])
    assert [i for i, _ in got] == [1, 4, 2, 3]
    assert [s for _, s in got] == pytest.approx([1.0, 0.8, 0.6, 0.0], abs=1e-6)


class Model:
    dimension = 2

    def embed(self, texts):
        return [[0.0, 1.0] for _ in texts]


def test_text_score_ranks_as_the_vector_its_model_returns(g):
    g.set_embedder(Model())
    by_text = ranking(g, "MATCH (n:Doc) RETURN n.id, text_score(n, 'vec', 'query') AS s "
                         "ORDER BY s DESC")
    by_vector = ranking(g, "MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', [0.0, 1.0]) "
                           "AS s ORDER BY s DESC")
    assert by_text == by_vector
    assert [i for i, _ in by_text] == [3, 2, 4, 1]


def failure_text(graph, query):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        graph.cypher(query)
    return str(info.value)


@pytest.mark.parametrize("query, message", [
    ("MATCH (n:Doc) RETURN vector_score(n, 'vec', [1.0, 0.0]) AS s",
     "vector_score(): no embedding 'vec' found for node type 'Doc'. Did you mean 'vec_emb'? "
     "vector_score() takes the embedding store name; text_score(n, 'vec', <query text>) takes "
     "the text column."),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1.0, 0.0]) AS s",
     "vector_score(): no embedding 'body_emb' found for node type 'Doc'"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'vec_emb', [1.0, 0.0, 0.0]) AS s",
     "vector_score(): query vector dimension 3 does not match embedding dimension 2"),
    ("MATCH (n:Doc) RETURN text_score(n, 'body', 'query') AS s",
     "text_score(): no embedding for property 'body' on node type 'Doc'. Embed it first with "
     "embed_texts('Doc', 'body')."),
    ("MATCH (n:Doc) RETURN text_score(n, 'vec_emb', 'query') AS s",
     "text_score(): no embedding for property 'vec_emb' on node type 'Doc'. 'vec_emb' is the "
     "embedding store of 'vec'. Did you mean 'vec'? text_score(n, 'vec', <query text>) takes "
     "the text column."),
])
def test_missing_store_messages_reach_python(g, query, message):
    g.set_embedder(Model())
    assert message in failure_text(g, query)


# The query the message offers runs as written, also for a relationship type that needs
# backticks.
@pytest.mark.parametrize("rel", ["HAS_PART", "HAS PART", "MATCH"])
def test_the_embed_hint_of_a_relationship_type_runs(rel):
    g = tovlex.KnowledgeGraph()
    g.set_embedder(Model())
    g.cypher(f"CREATE (:A {{id: 1}})-[:`{rel}` {{t: 'x'}}]->(:B {{id: 2}})")
    query = f"MATCH ()-[r:`{rel}`]->() RETURN text_score(r, 't', 'x') AS s"
    hint = failure_text(g, query).split("Embed it first with ", 1)[1]
    assert hint.endswith(".")
    g.cypher(hint[:-1])
    assert g.cypher(query).to_list() == [{"s": pytest.approx(1.0)}]
