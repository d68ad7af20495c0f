"""Generating node and relationship vectors from text with a registered model: modes, counters,
batches, load/unload bracketing, and the failures that must leave the store as it was."""

import hashlib
import shutil
import sys

import pytest

import tovlex

NO_MODEL = "No embedding model registered. Call g.set_embedder(model) first."
REPORT_KEYS = ["embedded", "skipped", "skipped_existing", "reembedded_changed", "dimension"]


class FakeModel:
    """Deterministic: a hash of each text gives a small vector. `fault` picks a misbehaviour."""

    def __init__(self, dimension=2, name=None, fault=None, width=None):
        self.dimension = dimension
        if name is not None:
            self.model_id = name
        self.fault = fault
        self.width = width if width is not None else dimension
        self.batches = []
        self.events = []

    @staticmethod
    def vector_of(text, width):
        digest = hashlib.sha256(text.encode()).digest()
        return [digest[i] / 255.0 + 0.01 for i in range(width)]

    def load(self):
        self.events.append("load")
        if self.fault == "load":
            raise OSError("weights missing")

    def embed(self, texts):
        self.events.append("embed")
        self.batches.append(list(texts))
        if self.fault == "raise":
            raise RuntimeError("model crashed")
        vectors = [self.vector_of(t, self.width) for t in texts]
        if self.fault == "short":
            vectors = vectors[:-1]
        if self.fault == "nan":
            vectors[-1][0] = float("nan")
        return vectors

    def unload(self):
        self.events.append("unload")


def docs(summaries):
    g = tovlex.KnowledgeGraph()
    for i, summary in enumerate(summaries):
        g.cypher("CREATE (:Doc {id: $id, summary: $s})", params={"id": i, "s": summary})
    return g


def vectors(g, ids):
    return {i: g.node_embedding("Doc", "summary", i) for i in ids}


def test_modes_count_what_they_embed_and_record_the_model():
    g = docs(["alpha", "beta", 7, ""])
    model = FakeModel(name="m1")
    g.set_embedder(model)
    report = g.embed_node_texts("Doc", "summary", show_progress=False)
    assert list(report) == REPORT_KEYS
    assert report == {"embedded": 2, "skipped": 2, "skipped_existing": 0,
                      "reembedded_changed": 0, "dimension": 2}
    assert model.events == ["load", "embed", "unload"]
    assert g.embedding_info("Doc", "summary")["model"] == "m1"
    assert g.node_embedding("Doc", "summary", 0) == pytest.approx(FakeModel.vector_of("alpha", 2))

    g.cypher("MATCH (n:Doc {id: 1}) SET n.summary = 'gamma'")
    g.cypher("CREATE (:Doc {id: 9, summary: 'delta'})")
    # missing: only the new node.
    assert g.embed_texts("Doc", "summary", show_progress=False) == {
        "embedded": 1, "skipped": 2, "skipped_existing": 2, "reembedded_changed": 0,
        "dimension": 2}
    assert model.batches[-1] == ["delta"]
    # changed: only the text that changed since it was embedded.
    assert g.embed_texts("Doc", "summary", show_progress=False, mode="changed") == {
        "embedded": 1, "skipped": 2, "skipped_existing": 2, "reembedded_changed": 1,
        "dimension": 2}
    assert model.batches[-1] == ["gamma"]
    assert g.node_embedding("Doc", "summary", 1) == pytest.approx(FakeModel.vector_of("gamma", 2))
    # all: everything with text again.
    assert g.embed_node_texts("Doc", "summary", show_progress=False, mode="all")["embedded"] == 3


def test_text_score_ranks_after_generation():
    g = docs(["text", "something else", "more"])
    g.set_embedder(FakeModel(dimension=4))
    g.embed_texts("Doc", "summary", show_progress=False)
    rows = g.cypher("MATCH (n:Doc) RETURN n.id AS id, text_score(n, 'summary', 'text') AS s "
                    "ORDER BY s DESC").to_list()
    assert rows[0]["id"] == 0
    assert rows[0]["s"] == pytest.approx(1.0)


def test_text_score_with_a_vector_never_asks_the_model():
    g = docs(["text"])
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0]})
    model = FakeModel(fault="raise")
    g.set_embedder(model)
    rows = g.cypher("MATCH (n:Doc) RETURN text_score(n, 'summary', [1.0, 0.0]) AS s").to_list()
    assert rows[0]["s"] == pytest.approx(1.0)
    assert model.events == []


def test_batches_follow_batch_size():
    g = docs([f"t{i}" for i in range(5)])
    model = FakeModel()
    g.set_embedder(model)
    g.embed_node_texts("Doc", "summary", batch_size=2, show_progress=False)
    assert [len(b) for b in model.batches] == [2, 2, 1]
    assert model.events.count("load") == 1 and model.events[-1] == "unload"


@pytest.mark.parametrize("fault, mode, error, message", [
    ("short", "all", ValueError, "the model returned 1 vectors for 2 texts"),
    ("nan", "all", ValueError,
     "the model returned an invalid vector: vector coordinate 0 must be finite (got NaN)"),
    ("raise", "all", RuntimeError, "embedder.embed() failed: RuntimeError: model crashed"),
    ("load", "all", RuntimeError, "embedder.load() failed: OSError: weights missing"),
    ("wide", "all", ValueError, "the model returned a vector of dimension 3 (expected 2)"),
])
def test_a_failing_model_leaves_the_store_as_it_was(fault, mode, error, message):
    g = docs(["one", "two"])
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0]})
    before = vectors(g, [0, 1])
    model = FakeModel(fault=None if fault == "wide" else fault, width=3 if fault == "wide" else None)
    g.set_embedder(model)
    with pytest.raises(error) as raised:
        g.embed_texts("Doc", "summary", mode=mode, show_progress=False)
    assert str(raised.value) == message
    assert vectors(g, [0, 1]) == before
    # unload follows every load that succeeded, whatever went wrong after it.
    assert model.events[-1] == ("load" if fault == "load" else "unload")


def test_model_and_metric_rules():
    g = docs(["one", "two"])
    g.set_embedder(FakeModel(name="m1"))
    g.embed_texts("Doc", "summary", show_progress=False)
    g.cypher("MATCH (n:Doc {id: 1}) SET n.summary = 'changed'")
    g.set_embedder(FakeModel(name="m2"))
    with pytest.raises(ValueError, match=r"^the existing embedding store was generated by model "
                       r"'m1', but the current model is 'm2'; use mode='all' to rebuild the store$"):
        g.embed_texts("Doc", "summary", mode="changed", show_progress=False)
    g.set_embedder(FakeModel())
    with pytest.raises(ValueError, match="but the current model is unknown;"):
        g.embed_texts("Doc", "summary", mode="changed", show_progress=False)
    with pytest.raises(ValueError, match=r"^Store metric is 'cosine', but this call requested "
                       r"'euclidean'; embed with mode='all' to rebuild the store under 'euclidean'$"):
        g.embed_texts("Doc", "summary", metric="euclidean", show_progress=False)
    with pytest.raises(ValueError, match=r"^Unknown metric 'L2'\."):
        g.embed_texts("Doc", "summary", metric="L2", show_progress=False)
    g.set_embedder(FakeModel(name="m2"))
    g.embed_texts("Doc", "summary", mode="all", metric="euclidean", show_progress=False)
    info = g.embedding_info("Doc", "summary")
    assert (info["model"], info["metric"]) == ("m2", "euclidean")


def test_a_model_of_another_dimension_needs_mode_all():
    g = docs(["one", "two"])
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0]})
    g.set_embedder(FakeModel(dimension=4))
    with pytest.raises(ValueError) as raised:
        g.embed_texts("Doc", "summary", show_progress=False)
    assert str(raised.value) == (
        "embed_texts(): the model produces 4-d vectors but the existing 'Doc.summary_emb' store "
        "is 2-d — embedding the rest would mix dimensions and corrupt search. Re-embed the whole "
        "column with mode='all' to rebuild at the new dimension, or "
        "remove_embeddings('Doc', 'summary') first.")
    assert g.node_embedding_dim("Doc", "summary") == 2
    assert g.embed_texts("Doc", "summary", mode="all", show_progress=False)["dimension"] == 4
    assert g.node_embedding_dim("Doc", "summary") == 4


@pytest.mark.parametrize("call, message", [
    (lambda g: g.embed_texts("Doc", "summary", mode="ALL"),
     "embed_texts(mode=ALL): unknown mode. Use 'missing' (default), 'changed' (re-embed nodes "
     "whose text changed), or 'all'."),
    (lambda g: g.embed_texts("Nope", "summary"), "Node type 'Nope' does not exist in the graph"),
    (lambda g: g.embed_texts("Doc", "summary", entity="edge"),
     "embed_texts(entity='edge'): entity must be 'node' (the default) or 'relationship'"),
    (lambda g: g.embed_relationship_texts("CITES", "note", mode='a"b'),
     "embed_relationship_texts(mode=\"a\\\"b\"): unknown mode. Use 'missing' (default), "
     "'changed' (re-embed relationships whose text changed), or 'all'."),
])
def test_bad_arguments_are_value_errors(call, message):
    g = docs(["one"])
    g.set_embedder(FakeModel())
    with pytest.raises(ValueError) as raised:
        call(g)
    assert str(raised.value) == message


def test_without_a_model_only_a_pass_with_nothing_to_embed_succeeds():
    g = docs(["one", "two"])
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0]})
    assert g.embed_texts("Doc", "summary", show_progress=False) == {
        "embedded": 0, "skipped": 0, "skipped_existing": 2, "reembedded_changed": 0,
        "dimension": 2}
    g.cypher("CREATE (:Doc {id: 5, summary: 'new'})")
    with pytest.raises(RuntimeError, match=r"^No embedding model registered\. Call "):
        g.embed_texts("Doc", "summary", show_progress=False)
    assert g.node_embedding("Doc", "summary", 5) is None


def test_set_embedder_with_a_float_dimension_keeps_the_earlier_model():
    g = docs(["one"])
    g.set_embedder(FakeModel(dimension=3))
    with pytest.raises(TypeError):
        g.set_embedder(FakeModel(dimension=384.0))
    assert g.embed_texts("Doc", "summary", show_progress=False)["dimension"] == 3


def test_progress_bar_opens_with_the_total_advances_per_batch_and_closes(capsys):
    import tqdm

    g = docs(["a", "b", "c"])
    g.set_embedder(FakeModel())
    g.embed_texts("Doc", "summary", batch_size=2)
    err = capsys.readouterr().err
    # The bar's last refresh shows every text done, in the engine's own words.
    last = err.replace("\r", "\n").strip().splitlines()[-1]
    assert last.startswith("Embedding Doc.summary: 100%")
    assert " 3/3 " in last and "text/s" in last
    assert len(tqdm.tqdm._instances) == 0  # closed
    g.embed_texts("Doc", "summary", mode="all", show_progress=False)
    assert capsys.readouterr().err == ""


def test_without_tqdm_the_run_is_silent(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    g = docs(["a"])
    g.set_embedder(FakeModel())
    assert g.embed_texts("Doc", "summary")["embedded"] == 1


# ---- relationships ----

def cites():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Doc {id: i})")
    for source, target, note in [(1, 2, "first"), (2, 3, "second"), (3, 4, None)]:
        g.cypher("MATCH (a:Doc {id: $a}), (b:Doc {id: $b}) CREATE (a)-[:CITES {note: $n}]->(b)",
                 params={"a": source, "b": target, "n": note})
    return g


def rel_vector(g, source, target):
    return g.relationship_embedding("CITES", "note", (source, target))


def test_relationship_generation_modes():
    g = cites()
    model = FakeModel(name="m1")
    g.set_embedder(model)
    report = g.embed_relationship_texts("CITES", "note", batch_size=0, show_progress=False)
    assert report == {"embedded": 2, "skipped": 1, "skipped_existing": 0,
                      "reembedded_changed": 0, "dimension": 2}
    # batch_size 0: one text per model call.
    assert model.batches == [["first"], ["second"]]
    assert rel_vector(g, 1, 2) == pytest.approx(FakeModel.vector_of("first", 2))
    g.cypher("MATCH (:Doc {id: 2})-[r:CITES]->() SET r.note = 'again'")
    assert g.embed_texts("CITES", "note", entity="relationship", mode="changed",
                         show_progress=False) == {
        "embedded": 1, "skipped": 1, "skipped_existing": 1, "reembedded_changed": 1,
        "dimension": 2}
    assert model.batches[-1] == ["again"]
    # Mode all drops the vector of a relationship whose text is gone.
    g.cypher("MATCH (:Doc {id: 1})-[r:CITES]->() SET r.note = ''")
    g.embed_relationship_texts("CITES", "note", mode="all", show_progress=False)
    assert rel_vector(g, 1, 2) is None
    assert rel_vector(g, 2, 3) is not None


@pytest.mark.parametrize("fault, error, message", [
    ("short", ValueError, "embedder returned 1 vectors for 2 relationship texts"),
    ("raise", RuntimeError, "embedder.embed() failed: RuntimeError: model crashed"),
])
def test_a_failing_relationship_pass_changes_nothing(fault, error, message):
    g = cites()
    g.set_relationship_embeddings("CITES", "note", [
        {"source": 1, "target": 2, "vector": [1.0, 0.0]}])
    g.set_embedder(FakeModel(fault=fault))
    with pytest.raises(error) as raised:
        g.embed_relationship_texts("CITES", "note", mode="all", show_progress=False)
    assert str(raised.value) == message
    assert rel_vector(g, 1, 2) == [1.0, 0.0]
    assert rel_vector(g, 2, 3) is None


def test_relationship_dimension_conflict_and_missing_model():
    g = cites()
    g.set_relationship_embeddings("CITES", "note", [
        {"source": 1, "target": 2, "vector": [1.0, 0.0]}])
    with pytest.raises(RuntimeError, match=r"^No embedding model registered"):
        g.embed_relationship_texts("CITES", "note", show_progress=False)
    g.set_embedder(FakeModel(dimension=3))
    with pytest.raises(ValueError) as raised:
        g.embed_relationship_texts("CITES", "note", show_progress=False)
    assert str(raised.value).startswith(
        "embed_relationship_texts(): the model produces 3-d vectors but the existing "
        "'CITES.note_emb' relationship store is 2-d — ")


def test_the_model_cannot_swap_itself_out_mid_run():
    g = docs(["a", "b"])
    refusals = []

    class Meddler(FakeModel):
        def embed(self, texts):
            try:
                g.set_embedder(None)
            except Exception as exc:  # the handle is held by the run
                refusals.append(str(exc))
            return super().embed(texts)

    model = Meddler()
    g.set_embedder(model)
    assert g.embed_texts("Doc", "summary", batch_size=1, show_progress=False)["embedded"] == 2
    assert [r.split(":")[0] for r in refusals] == ["Already borrowed", "Already borrowed"]
    # The registration is as it was: a later run still has a model.
    g.cypher("CREATE (:Doc {id: 7, summary: 'c'})")
    assert g.embed_texts("Doc", "summary", show_progress=False)["embedded"] == 1


def test_generated_vectors_come_back_after_a_crash(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (a:Doc {id: 1, summary: 'one'}), (b:Doc {id: 2, summary: 'two'}),"
             " (a)-[:CITES {note: 'why'}]->(b)")
    g.save()
    g.set_embedder(FakeModel(name="m1"))
    g.embed_texts("Doc", "summary", show_progress=False)
    g.embed_texts("CITES", "note", entity="relationship", show_progress=False)
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    del g
    recovered = tovlex.open(copy)
    assert recovered.node_embedding("Doc", "summary", 2) == pytest.approx(
        FakeModel.vector_of("two", 2))
    assert recovered.embedding_info("Doc", "summary")["model"] == "m1"
    assert rel_vector(recovered, 1, 2) == pytest.approx(FakeModel.vector_of("why", 2))
    # The text hashes came back too: nothing changed, nothing is embedded again.
    model = FakeModel(name="m1")
    recovered.set_embedder(model)
    assert recovered.embed_texts("Doc", "summary", mode="changed",
                                 show_progress=False)["skipped_existing"] == 2
    assert model.batches == []


# ---- the server's embedder factory ----

class Config:
    """What a factory builds from its configuration text."""

    def __init__(self, text):
        import json
        self.dimension = json.loads(text)["dimension"]

    def embed(self, texts):
        return [[0.5] * self.dimension for _ in texts]


class NoEmbed:
    dimension = 2


def raising_factory(text):
    raise ValueError("no such model")


@pytest.mark.parametrize("factory, expected", [
    (Config, [0.5, 0.5, 0.5]),
    (raising_factory, "embedder factory raised: ValueError: no such model"),
    (lambda text: object(),
     "embedder factory returned an object missing the EmbeddingModel protocol (need `dimension` "
     "+ `embed`): AttributeError: 'object' object has no attribute 'dimension'"),
])
def test_factory_builds_a_model_from_its_configuration_text(factory, expected):
    # The configuration may carry credentials: no failure text repeats it.
    config = '{"dimension": 3, "api_key": "sk-secret"}'
    got = tovlex.tovlex._embedder_from_factory(factory, config)
    assert got == expected
    assert "sk-secret" not in str(got)


def test_a_factory_model_without_embed_fails_at_its_first_use():
    with pytest.raises(RuntimeError, match=r"^embedder\.embed\(\) failed: AttributeError: "):
        tovlex.tovlex._embedder_from_factory(lambda text: NoEmbed(), "{}")
