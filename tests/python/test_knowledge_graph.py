"""KnowledgeGraph: construction, repr, copies, query defaults, read-only mode and the statistics
of the last committed write."""

import copy
import threading

import pytest

import tovlex

STAT_KEYS = [
    "nodes_created", "relationships_created", "properties_set", "nodes_deleted",
    "relationships_deleted", "properties_removed", "indexes_added", "indexes_removed",
    "constraints_added", "constraints_removed",
]

READ_ONLY_TEXT = (
    "Invalid argument: Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, MERGE, and schema "
    "DDL (CREATE INDEX / DROP INDEX) are disabled. Use kg.read_only(False) to re-enable mutations."
)


# ---- construction and repr ---------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, {"storage": None}, {"storage": "memory"},
                                    {"storage": "default"}, {"path": "ignored/without/storage"}])
def test_constructor_gives_an_empty_memory_graph(kwargs):
    assert repr(tovlex.KnowledgeGraph(**kwargs)) == "KnowledgeGraph(0 nodes, 0 edges)"


@pytest.mark.parametrize("kwargs, message", [
    ({"storage": "Memory"},
     "Invalid argument: Unknown storage mode 'Memory'. Expected 'memory', 'mapped', or 'disk'."),
    ({"storage": ""},
     "Invalid argument: Unknown storage mode ''. Expected 'memory', 'mapped', or 'disk'."),
    ({"storage": "disk"}, "Invalid argument: storage mode 'disk' requires a directory path"),
])
def test_constructor_refuses_bad_storage(kwargs, message):
    with pytest.raises(tovlex.ArgumentError) as info:
        tovlex.KnowledgeGraph(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args, kwargs, message", [
    (("memory",), {}, "KnowledgeGraph.__new__() takes 0 positional arguments but 1 was given"),
    (("a", "b"), {}, "KnowledgeGraph.__new__() takes 0 positional arguments but 2 were given"),
    ((), {"mode": "memory"}, "KnowledgeGraph.__new__() got an unexpected keyword argument 'mode'"),
])
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tovlex.KnowledgeGraph(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_storage_of_wrong_type_names_the_parameter():
    with pytest.raises(TypeError) as info:
        tovlex.KnowledgeGraph(storage=1)
    assert "while processing 'storage'" in info.value.__notes__


def test_class_docstring_starts_with_the_signature():
    assert tovlex.KnowledgeGraph.__text_signature__ == "(*, storage=None, path=None)"
    assert "KnowledgeGraph" in tovlex.__all__


@pytest.mark.parametrize("count, text", [(999, "999"), (1234, "1,234")])
def test_repr_groups_thousands(count, text):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:N {i: i})", params={"n": count})
    assert repr(g) == f"KnowledgeGraph({text} nodes, 0 edges)"


# ---- copies ------------------------------------------------------------------------------------


@pytest.mark.parametrize("make_copy", [lambda g: g.copy(), copy.copy, copy.deepcopy])
def test_copies_carry_the_defaults(make_copy):
    g = tovlex.KnowledgeGraph()
    g.set_default_timeout(123)
    g.set_default_row_limit(7)
    c = make_copy(g)
    assert c is not g
    assert (c.get_default_timeout(), c.get_default_row_limit()) == (123, 7)
    assert c.get_default_max_work_units() is None
    g.set_default_timeout(None)
    assert c.get_default_timeout() == 123


def test_deepcopy_requires_its_memo_argument():
    with pytest.raises(TypeError) as info:
        tovlex.KnowledgeGraph().__deepcopy__()
    assert str(info.value) == (
        "KnowledgeGraph.__deepcopy__() missing 1 required positional argument: '_memo'")


@pytest.mark.parametrize("make_copy", [lambda g: g.copy(), copy.copy, copy.deepcopy])
def test_writes_to_a_copy_do_not_reach_the_source(make_copy):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann'})")
    c = make_copy(g)
    c.cypher("CREATE (:Person {name: 'Bob'})")
    g.cypher("CREATE (:Person {name: 'Cid'})")
    names = lambda h: [r["n.name"] for r in h.cypher(
        "MATCH (n:Person) RETURN n.name ORDER BY n.name")]
    assert names(g) == ["Ann", "Cid"]
    assert names(c) == ["Ann", "Bob"]
    assert c.last_mutation_stats["nodes_created"] == 1


# ---- query defaults ----------------------------------------------------------------------------

DEFAULTS = [
    ("set_default_timeout", "get_default_timeout", "timeout_ms"),
    ("set_default_max_work_units", "get_default_max_work_units", "max_work_units"),
    ("set_default_row_limit", "get_default_row_limit", "row_limit"),
]


@pytest.mark.parametrize("setter, getter, param", DEFAULTS)
def test_default_setters_store_clear_and_convert(setter, getter, param):
    g = tovlex.KnowledgeGraph()
    assert getattr(g, getter)() is None
    assert getattr(g, setter)(0) is None
    assert getattr(g, getter)() == 0
    getattr(g, setter)(**{param: 2**64 - 1})
    assert getattr(g, getter)() == 2**64 - 1
    getattr(g, setter)()
    assert getattr(g, getter)() is None
    getattr(g, setter)(5)
    getattr(g, setter)(None)
    assert getattr(g, getter)() is None

    for bad, exc in [(-1, OverflowError), (2**64, OverflowError), ("5", TypeError),
                     (1.5, TypeError)]:
        with pytest.raises(exc) as info:
            getattr(g, setter)(bad)
        assert f"while processing '{param}'" in info.value.__notes__
    assert getattr(g, getter)() is None


def test_default_timeout_of_zero_means_no_deadline_unless_the_call_names_one():
    g = tovlex.KnowledgeGraph()
    assert g.cypher("RETURN 1").diagnostics["timeout_ms"] == 180000
    g.set_default_timeout(0)
    assert g.cypher("RETURN 1").diagnostics["timeout_ms"] is None
    assert g.cypher("RETURN 1", timeout_ms=50).diagnostics["timeout_ms"] == 50
    g.set_default_timeout(5)
    assert g.cypher("RETURN 1", timeout_ms=0).diagnostics["timeout_ms"] is None
    g.set_default_timeout()
    assert g.cypher("RETURN 1").diagnostics["timeout_ms"] == 180000


def test_default_row_limit_applies_until_a_call_overrides_it():
    g = tovlex.KnowledgeGraph()
    g.set_default_row_limit(2)
    r = g.cypher("UNWIND range(1, 5) AS x RETURN x")
    assert [row["x"] for row in r] == [1, 2]
    assert (r.diagnostics["row_limit"], r.diagnostics["total_rows"]) == (2, 5)
    assert len(g.cypher("UNWIND range(1, 5) AS x RETURN x", row_limit=4)) == 4


def test_default_work_budget_applies_until_a_call_overrides_it():
    g = tovlex.KnowledgeGraph()
    g.set_default_max_work_units(10)
    with pytest.raises(tovlex.CypherExecutionError, match="max_work_units budget of 10"):
        g.cypher("UNWIND range(1, 100) AS x RETURN collect(x) AS c")
    assert len(g.cypher("UNWIND range(1, 100) AS x RETURN collect(x) AS c",
                        max_work_units=1000)[0]["c"]) == 100


# ---- read-only mode ----------------------------------------------------------------------------


def test_read_only_toggles_and_queries():
    g = tovlex.KnowledgeGraph()
    assert g.read_only() is False
    assert g.read_only(None) is False
    assert g.read_only(True) is True
    assert g.read_only() is True
    assert g.read_only(enabled=False) is False
    with pytest.raises(TypeError) as info:
        g.read_only(1)
    assert "while processing 'enabled'" in info.value.__notes__


@pytest.mark.parametrize("query", [
    "CREATE (:A)",
    "EXPLAIN CREATE (:A)",
    "MATCH (n) SET n.x = 1",
    "MATCH (n) DETACH DELETE n",
    "MERGE (:A {x: 1})",
])
def test_read_only_refuses_writes_before_they_run(query):
    g = tovlex.KnowledgeGraph()
    g.read_only(True)
    with pytest.raises(tovlex.ArgumentError) as info:
        g.cypher(query)
    assert str(info.value) == READ_ONLY_TEXT
    assert g.last_mutation_stats is None
    # Reads still run.
    assert g.cypher("RETURN 1 AS one")[0] == {"one": 1}


def test_read_only_syntax_error_comes_first():
    g = tovlex.KnowledgeGraph()
    g.read_only(True)
    with pytest.raises(tovlex.CypherSyntaxError):
        g.cypher("CREATE (:A")


def test_read_only_off_again_accepts_writes():
    g = tovlex.KnowledgeGraph()
    g.read_only(True)
    g.read_only(False)
    g.cypher("CREATE (:A)")
    assert repr(g) == "KnowledgeGraph(1 nodes, 0 edges)"


# ---- last mutation statistics ------------------------------------------------------------------


def test_last_mutation_stats_start_absent_and_reads_keep_them():
    g = tovlex.KnowledgeGraph()
    assert g.last_mutation_stats is None
    g.cypher("RETURN 1")
    g.cypher("EXPLAIN CREATE (:A)")
    assert g.last_mutation_stats is None
    with pytest.raises(AttributeError):
        g.last_mutation_stats = {}


def test_last_mutation_stats_follow_committed_writes_only():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A)")
    stats = g.last_mutation_stats
    assert list(stats) == STAT_KEYS
    assert stats == dict.fromkeys(STAT_KEYS, 0) | {"nodes_created": 1}
    g.cypher("MATCH (a:A) RETURN a")
    assert g.last_mutation_stats == stats
    with pytest.raises(tovlex.CypherExecutionError):
        g.cypher("MATCH (a:A) SET a.x = 1 / 0")
    assert g.last_mutation_stats == stats
    g.cypher("MATCH (a:A) DETACH DELETE a")
    assert g.last_mutation_stats["nodes_deleted"] == 1


# ---- borrows -----------------------------------------------------------------------------------

SINGLE_OWNER_START = (
    "KnowledgeGraph accessed concurrently from another thread while it was being used elsewhere. "
    "A KnowledgeGraph is single-owner:"
)


def _planner_embeds_query_texts():
    """Whether a statement's text_score() query text reaches the registered model."""
    g = tovlex.KnowledgeGraph()
    texts = []

    class Recorder:
        dimension = 2

        def embed(self, batch):
            texts.extend(batch)
            return [[0.0, 1.0] for _ in batch]

    g.set_embedder(Recorder())
    try:
        g.cypher("RETURN text_score(null, 'summary', 'probe') AS s")
    except tovlex.CypherError:
        pass
    return texts == ["probe"]


def _refusals_while_a_statement_parks_in_the_model(g, calls):
    """The messages of `calls`, each made from the main thread while a write statement on
    another thread holds `g` and parks inside the model's embed()."""
    # A write releases the interpreter lock only while a model is registered, and the engine
    # reaches Python again only through the model: the writer parks inside embed() while it
    # holds the handle, and the main thread is refused without waiting.
    # Without a text to embed no write calls the model, and nothing below could be observed.
    assert _planner_embeds_query_texts(), "text_score() texts no longer reach the model"
    inside_embed = threading.Event()
    refused = threading.Event()

    class ParkingEmbedder:
        dimension = 2

        def embed(self, texts):
            inside_embed.set()
            refused.wait(60)  # only a safety net: the main thread sets it right after its calls
            return [[0.0, 1.0] for _ in texts]

    g.set_embedder(ParkingEmbedder())

    def write():
        try:
            g.cypher("CREATE (:Doc {summary: 'b'}) RETURN text_score(null, 'summary', 'query') AS s")
        except Exception:  # the statement's own outcome is not what this test is about
            pass

    writer = threading.Thread(target=write)
    writer.start()
    assert inside_embed.wait(60), "the write never called the model"
    errors = []
    for call in calls:
        try:
            call()
        except RuntimeError as e:
            errors.append(str(e))
    refused.set()
    writer.join()
    return errors


def test_second_thread_during_a_write_gets_the_single_owner_message():
    g = tovlex.KnowledgeGraph()
    errors = _refusals_while_a_statement_parks_in_the_model(
        g, (lambda: g.cypher("RETURN 1"), lambda: g.set_embedder(None)))
    assert len(errors) == 2
    assert errors[0].startswith(SINGLE_OWNER_START)
    # It points at what ships with the package, not at a document that does not.
    assert "docs/" not in errors[0] and "help(tovlex.Session)" in errors[0]
    assert errors[1].startswith("Already borrowed: another call on this object is still running")
    assert "g.session()" in errors[1]


def test_a_fluent_reader_beside_a_running_statement_is_told_of_the_concurrent_use():
    # A fluent read from another thread is refused without waiting, and the refusal names the
    # concurrent use and the handles made for it.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, summary: 'a'})")
    errors = _refusals_while_a_statement_parks_in_the_model(
        g, (lambda: g.select("Doc"), lambda: g.select("Doc").where({"id": 1})))
    assert len(errors) == 2
    for error in errors:
        assert error.startswith("Already borrowed: another call on this object is still running "
                                "(on another thread"), error
        assert "g.session()" in error and "g.freeze()" in error
