"""set_embedder: registering, replacing and unbinding a Python embedding model, what snapshots of
a graph take of it, and how statements embed their query texts with it."""

import gc
import weakref

import pytest

import tovlex

NO_MODEL_START = (
    "Embedding query text for text_score() or CALL db.node_embeddings.query / "
    "db.relationship_embeddings.query({text: ...}) requires a registered embedding model."
)

SET_EMBEDDER_DOC = """set_embedder($self, model)
--

Register or unbind an embedding model on the graph.

Pass a model object to register; pass ``None`` to unbind the
currently-registered embedder.

The model must have:
- ``dimension: int`` — the embedding vector size
- ``embed(texts: list[str]) -> list[list[float]]`` — batch embedding method

After registering, ``embed_texts()`` and ``search_text()`` use the
registered model automatically.  The model is **not** serialized —
call ``set_embedder()`` again after ``load()``."""


class Model:
    """A well-behaved model that records what it is asked, in order."""

    def __init__(self, dimension=2):
        self.dimension = dimension
        self.batches = []
        self.events = []

    def load(self):
        self.events.append("load")

    def embed(self, texts):
        self.events.append("embed")
        self.batches.append(list(texts))
        return [[float(i)] * self.dimension for i in range(len(texts))]

    def unload(self):
        self.events.append("unload")


def released(ref, graph):
    """True once the object behind `ref` is gone. A release made without the interpreter lock
    is queued until the next call into the extension, so one harmless call comes first."""
    graph.cypher("RETURN 1")
    gc.collect()
    return ref() is None


def held_model(graph):
    model = Model()
    graph.set_embedder(model)
    return weakref.ref(model)


@pytest.fixture(scope="module")
def planner_embeds_query_texts():
    g = tovlex.KnowledgeGraph()
    model = Model()
    g.set_embedder(model)
    try:
        g.cypher("RETURN text_score(null, 'summary', 'probe') AS s")
    except tovlex.CypherError:
        pass
    return model.batches == [["probe"]]


@pytest.fixture
def needs_text_collection(planner_embeds_query_texts):
    # A failed probe would make every test below fail for the same reason; say it once, clearly.
    assert planner_embeds_query_texts, "the planner no longer hands text_score() texts to the model"


def failure_text(graph, query):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        graph.cypher(query)
    return str(info.value)


# ---- registration ------------------------------------------------------------------------------


def test_docstring():
    assert tovlex.KnowledgeGraph.set_embedder.__doc__ == SET_EMBEDDER_DOC.split("\n--\n\n", 1)[1]
    assert tovlex.KnowledgeGraph.set_embedder.__text_signature__ == "($self, model)"


def test_unbinding_a_graph_without_model_is_not_an_error():
    g = tovlex.KnowledgeGraph()
    assert g.set_embedder(None) is None
    assert g.set_embedder(None) is None


class RaisingProperty:
    def __init__(self, exc):
        self.exc = exc

    def __get__(self, obj, owner=None):
        raise self.exc


def model_class(**attributes):
    return type("Candidate", (), attributes)


def embed(self, texts):
    return [[0.0] for _ in texts]


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("attributes", [
    {"dimension": True, "embed": embed},
    {"dimension": 0, "embed": embed},
    {"dimension": 2 ** 64 - 1, "embed": embed},
    {"dimension": Index(), "embed": embed},
    # Only presence is checked at registration; a bad embed shows at the first embedding.
    {"dimension": 3, "embed": "not callable"},
    # Name lookups never fail a registration, whatever they raise or hold.
    {"dimension": 3, "embed": embed, "model_id": RaisingProperty(RuntimeError("no id")),
     "model_name": 5},
    {"dimension": 3, "embed": embed, "model_id": "", "model_name": "mini"},
], ids=["bool", "zero", "u64-max", "__index__", "embed-not-callable", "odd-names", "empty-id"])
def test_accepted_models(attributes):
    g = tovlex.KnowledgeGraph()
    model = model_class(**attributes)()
    assert g.set_embedder(model) is None
    ref = weakref.ref(model)
    del model
    gc.collect()
    assert ref() is not None, "the graph does not hold the registered model"


@pytest.mark.parametrize("attributes, exc_type, message", [
    ({"embed": embed}, AttributeError, "model must have a 'dimension' attribute (int)"),
    ({"dimension": RaisingProperty(ValueError("lazy")), "embed": embed}, AttributeError,
     "model must have a 'dimension' attribute (int)"),
    ({"dimension": 3}, AttributeError, "model must have an 'embed' method"),
    ({"dimension": 3, "embed": RaisingProperty(KeyError("x"))}, AttributeError,
     "model must have an 'embed' method"),
    ({"dimension": 384.0, "embed": embed}, TypeError, None),
    ({"dimension": "384", "embed": embed}, TypeError, None),
    ({"dimension": -1, "embed": embed}, OverflowError, None),
    ({"dimension": 2 ** 64, "embed": embed}, OverflowError, None),
], ids=["no-dimension", "dimension-raises", "no-embed", "embed-raises", "float", "str",
        "negative", "too-large"])
def test_refused_models_keep_the_previous_one(attributes, exc_type, message):
    g = tovlex.KnowledgeGraph()
    previous = held_model(g)
    with pytest.raises(exc_type) as info:
        g.set_embedder(model_class(**attributes)())
    if message is not None:
        assert str(info.value) == message
    del info
    gc.collect()
    assert previous() is not None, "a refused model dropped the registered one"
    g.set_embedder(None)
    assert released(previous, g)


def test_replacing_unbinding_and_dropping_release_the_model():
    g = tovlex.KnowledgeGraph()
    first = held_model(g)
    second = held_model(g)
    assert released(first, g)
    assert second() is not None
    g.set_embedder(None)
    assert released(second, g)

    other = tovlex.KnowledgeGraph()
    third = held_model(other)
    del other
    assert released(third, g)


# ---- what other handles take ---------------------------------------------------------------------


SNAPSHOTS = {
    "freeze": lambda g: g.freeze(),
    "session": lambda g: g.session(),
    "begin": lambda g: g.begin(),
    "begin_read": lambda g: g.begin_read(),
}


@pytest.mark.parametrize("make", SNAPSHOTS.values(), ids=SNAPSHOTS.keys())
def test_snapshots_capture_the_binding_of_their_moment(make):
    g = tovlex.KnowledgeGraph()
    model = held_model(g)
    after = make(g)
    g.set_embedder(None)
    assert not released(model, g), "a snapshot made after set_embedder lost the model"
    del after
    assert released(model, g)

    before = make(g)
    model = held_model(g)
    g.set_embedder(None)
    assert released(model, g), "a snapshot made before set_embedder holds the model"
    del before


@pytest.mark.parametrize("derive", [lambda g: g.copy(), lambda g: g.session().cursor()],
                         ids=["copy", "session_cursor"])
def test_copies_and_cursors_share_the_model(derive):
    g = tovlex.KnowledgeGraph()
    model = held_model(g)
    duplicate = derive(g)
    g.set_embedder(None)
    assert not released(model, g)
    del duplicate
    assert released(model, g)


# ---- statements on a graph with a model ------------------------------------------------------


def test_writes_and_reads_run_with_a_model_registered():
    # With a model the write runs without the interpreter lock; its outcome must not change.
    g = tovlex.KnowledgeGraph()
    g.set_embedder(Model())
    g.cypher("CREATE (:Doc {n: 1}), (:Doc {n: 2})")
    assert g.last_mutation_stats["nodes_created"] == 2
    assert "Integer division by zero" in failure_text(
        g, "UNWIND [1, 0] AS x CREATE (:Doc {n: 10 / x})")
    assert g.last_mutation_stats["nodes_created"] == 2
    assert list(g.cypher("MATCH (d:Doc) RETURN d.n AS n ORDER BY n")) == [{"n": 1}, {"n": 2}]


@pytest.mark.usefixtures("needs_text_collection")
def test_query_texts_are_embedded_in_one_call_in_order():
    g = tovlex.KnowledgeGraph()
    model = Model()
    g.set_embedder(model)
    try:
        g.cypher("RETURN text_score(null, 'summary', 'alpha') AS a, "
                 "text_score(null, 'summary', 'beta') AS b")
    except tovlex.CypherError:
        pass  # scoring itself is not what is observed here
    assert model.batches == [["alpha", "beta"]]
    assert model.events == ["load", "embed", "unload"]

    g.cypher("EXPLAIN RETURN text_score(null, 'summary', 'gamma') AS s")
    assert model.batches == [["alpha", "beta"]], "EXPLAIN called the model"


@pytest.mark.usefixtures("needs_text_collection")
def test_without_model_the_statement_names_the_missing_registration():
    g = tovlex.KnowledgeGraph()
    text = failure_text(g, "RETURN text_score(null, 'summary', 'alpha') AS s")
    assert NO_MODEL_START in text
    assert "g.set_embedder(model)" in text


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(exc):
    def method(self, *args):
        raise exc
    return method


def answering(value):
    return lambda self, texts: value


@pytest.mark.usefixtures("needs_text_collection")
@pytest.mark.parametrize("attributes, expected", [
    ({"embed": raising(ValueError("boom"))}, "embedder.embed() failed: ValueError: boom"),
    ({"embed": raising(BadStr())}, "embedder.embed() failed: BadStr: <exception str() failed>"),
    ({"embed": "not callable"}, "embedder.embed() failed: TypeError: "),
    ({"embed": answering("0.5, 0.5")}, "embedder.embed() failed: TypeError: "),
    ({"embed": answering([0.5, 0.5])},
     "embedder.embed() failed: TypeError: 'float' object is not an instance of 'Sequence'"),
    ({"embed": answering([["a", "b"]])}, "embedder.embed() failed: TypeError: "),
    ({"embed": answering(None)}, "embedder.embed() failed: TypeError: "),
    ({"embed": answering([[0.5, 0.5], [0.5, 0.5]])},
     "text_score: model.embed() returned 2 vectors for 1 texts"),
    ({"embed": answering([[0.5]])},
     "text_score: model returned a vector of dimension 1 (expected 2)"),
    ({"embed": answering([[0.5, float("nan")]])},
     "text_score: model returned an invalid vector: vector coordinate 1 must be finite"),
    ({"embed": answering([[0.5, 0.5]]), "load": raising(OSError("no weights"))},
     "embedder.load() failed: OSError: no weights"),
], ids=["raises", "str-fails", "not-callable", "str", "flat", "strings", "none", "two-vectors",
        "narrow", "nan", "load-raises"])
def test_model_failures_fail_the_statement(attributes, expected):
    g = tovlex.KnowledgeGraph()
    g.set_embedder(model_class(dimension=2, **attributes)())
    text = failure_text(g, "RETURN text_score(null, 'summary', 'alpha') AS s")
    assert expected in text


@pytest.mark.usefixtures("needs_text_collection")
def test_numpy_answers_and_a_failing_unload_are_accepted():
    np = pytest.importorskip("numpy")
    calls = []

    class NumpyModel:
        dimension = np.int64(2)

        def embed(self, texts):
            calls.append(texts)
            return np.zeros((len(texts), 2), dtype=np.float32)

        def unload(self):
            raise RuntimeError("ignored")

    g = tovlex.KnowledgeGraph()
    g.set_embedder(NumpyModel())
    try:
        g.cypher("RETURN text_score(null, 'summary', 'alpha') AS s")
    except tovlex.CypherError as e:
        assert "embedder." not in str(e) and "text_score: model" not in str(e)
    assert calls == [["alpha"]]


@pytest.mark.usefixtures("needs_text_collection")
def test_frozen_graph_embeds_with_the_model_of_its_moment():
    g = tovlex.KnowledgeGraph()
    before = g.freeze()
    model = Model()
    g.set_embedder(model)
    after = g.freeze()
    g.set_embedder(None)
    query = "RETURN text_score(null, 'summary', 'alpha') AS s"
    assert NO_MODEL_START in failure_text(before, query)
    try:
        after.cypher(query)
    except tovlex.CypherError:
        pass
    assert model.batches == [["alpha"]]
