"""KnowledgeGraph.load_ntriples over small generated dumps: plain and compressed inputs, filters,
limits, labelled types, edges, progress events, cancellation and the refusals."""

import bz2
import gzip
import os
import signal
import subprocess
import sys
import time

import pytest

import tovlex

E = "http://www.wikidata.org/entity/"
P = "http://www.wikidata.org/prop/direct/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"
DESC = "http://schema.org/description"
XSD = "http://www.w3.org/2001/XMLSchema#"


def ent(q, pred, obj):
    return f"<{E}{q}> <{P}{pred}> <{E}{obj}> ."


def lit(q, pred, text):
    return f"<{E}{q}> {pred} {text} ."


def label(q, text, lang="en"):
    return lit(q, f"<{LABEL}>", f'"{text}"@{lang}')


MUST_SHOW = [
    ent("Q1", "P31", "Q5"),
    label("Q1", "Ada"),
    lit("Q1", f"<{P}P1082>", f'"+42"^^<{XSD}decimal>'),
    label("Q5", "human"),
]

# A few entities of two types, labels in two languages, a description, typed values and edges
# (one to an item that is not in the dump).
DUMP = [
    ent("Q1", "P31", "Q5"),
    label("Q1", "Ada"),
    label("Q1", "Ada L.", "de"),
    lit("Q1", f"<{DESC}>", '"mathematician"@en'),
    lit("Q1", f"<{P}P569>", f'"1815-12-10T00:00:00Z"^^<{XSD}dateTime>'),
    lit("Q1", f"<{P}P1082>", f'"1.5"^^<{XSD}decimal>'),
    ent("Q1", "P27", "Q145"),
    ent("Q2", "P31", "Q5"),
    label("Q2", "Charles"),
    ent("Q2", "P26", "Q1"),
    ent("Q2", "P27", "Q999"),
    ent("Q145", "P31", "Q6256"),
    label("Q145", "United Kingdom"),
    lit("Q145", f"<{P}P1082>", f'"+67000000"^^<{XSD}decimal>'),
    label("Q5", "human"),
    label("Q6256", "country"),
    "<http://example.org/other> <http://example.org/p> \"not an item\" .",
]


def write(path, lines):
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return str(path)


def load(lines, tmp_path, name="dump.nt", graph=None, **kw):
    g = graph if graph is not None else tovlex.KnowledgeGraph()
    result = g.load_ntriples(write(tmp_path / name, lines), **kw)
    return g, result


def rows(g, query):
    return [tuple(r.values()) for r in g.cypher(query)]


def snapshot(g):
    """Everything a load writes, in a form two loads can be compared by."""
    nodes = rows(g, "MATCH (n) RETURN labels(n), n.id, n.title, n.nid ORDER BY n.nid")
    edges = rows(g, "MATCH (a)-[r]->(b) RETURN a.nid, type(r), b.nid ORDER BY a.nid, type(r), b.nid")
    return nodes, edges


def test_counts_in_order_and_labelled_type(tmp_path):
    g, result = load(MUST_SHOW, tmp_path)
    assert list(result) == ["entities", "edges", "edges_skipped", "triples_scanned", "seconds"]
    assert {k: v for k, v in result.items() if k != "seconds"} == {
        "entities": 2, "edges": 1, "edges_skipped": 0, "triples_scanned": 4}
    assert isinstance(result["seconds"], float)
    assert rows(g, "MATCH (n:human) RETURN n.title, n.P1082, n.nid") == [("Ada", 42, "Q1")]
    # The renamed type keeps its id lookup.
    assert rows(g, "MATCH (n:human {id: 1}) RETURN n.title") == [("Ada",)]
    assert rows(g, "MATCH (n:Entity) RETURN n.title, n.id") == [("human", 5)]


def test_entities_properties_and_edges(tmp_path):
    g, result = load(DUMP, tmp_path)
    assert result["entities"] == 5
    assert result["triples_scanned"] == 16  # the line of another subject never reaches the parse
    assert (result["edges"], result["edges_skipped"]) == (5, 1)
    assert rows(g, "MATCH (n:human) RETURN n.nid, n.title ORDER BY n.nid") == [
        ("Q1", "Ada L."), ("Q2", "Charles")]
    assert rows(g, "MATCH (n {nid: 'Q1'}) RETURN n.description, n.P569, n.P1082, n.P31") == [
        ("mathematician", "1815-12-10T00:00:00Z", 1.5, "Q5")]
    assert rows(g, "MATCH (n:country) RETURN n.title, n.P1082") == [("United Kingdom", 67000000)]
    assert sorted(rows(g, "MATCH (a)-[r]->(b) RETURN a.nid, type(r), b.nid")) == [
        ("Q1", "P27", "Q145"), ("Q1", "P31", "Q5"), ("Q145", "P31", "Q6256"),
        ("Q2", "P26", "Q1"), ("Q2", "P31", "Q5")]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_repeated_values_keep_the_last_and_nothing_carries_to_the_next_entity(tmp_path, storage):
    # Q1 gives a property twice with others between (the later value wins), three labels and two
    # descriptions (the last of each), and its properties out of name order. Q2, right after it,
    # has no label, description, type or property: it must not inherit any of Q1's.
    lines = [label("Q5", "human"),
             ent("Q1", "P31", "Q5"),
             lit("Q1", f"<{P}P9>", '"first"'),
             label("Q1", "Ada"), label("Q1", "Ada L.", "de"), label("Q1", "Ada F.", "fr"),
             lit("Q1", f"<{DESC}>", '"one"@en'),
             lit("Q1", f"<{P}P1082>", f'"+42"^^<{XSD}decimal>'),
             lit("Q1", f"<{P}P2>", '"two"'),
             lit("Q1", f"<{P}P9>", '"last"'),
             lit("Q1", f"<{DESC}>", '"two"@de'),
             ent("Q1", "P27", "Q2"),
             ent("Q2", "P26", "Q1"),
             ent("Q3", "P31", "Q5"), label("Q3", "Charles")]
    g = (tovlex.KnowledgeGraph() if storage == "memory" else
         tovlex.KnowledgeGraph(storage="mapped") if storage == "mapped" else
         tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    g, result = load(lines, tmp_path, graph=g)
    assert result["entities"] == 4
    q = ("MATCH (n) RETURN n.nid, labels(n), n.title, n.description, n.P9, n.P2, n.P1082, n.P31 "
         "ORDER BY n.nid")
    assert rows(g, q) == [
        ("Q1", ["human"], "Ada F.", "two", "last", "two", 42, "Q5"),
        ("Q2", ["Entity"], "Q2", None, None, None, None, None),
        ("Q3", ["human"], "Charles", None, None, None, None, "Q5"),
        ("Q5", ["Entity"], "human", None, None, None, None, None)]
    assert sorted(rows(g, "MATCH (a)-[r]->(b) RETURN a.nid, type(r), b.nid")) == [
        ("Q1", "P27", "Q2"), ("Q1", "P31", "Q5"), ("Q2", "P26", "Q1"), ("Q3", "P31", "Q5")]


def test_languages_predicates_labels_types_and_limits(tmp_path):
    g, _ = load(DUMP, tmp_path, languages=["en"])
    assert rows(g, "MATCH (n {nid: 'Q1'}) RETURN n.title") == [("Ada",)]

    # No direct property is kept: labels stay, every node is an Entity, no edge.
    g, result = load(DUMP, tmp_path, predicates=[])
    assert (result["entities"], result["edges"]) == (5, 0)
    assert rows(g, "MATCH (n:Entity) RETURN count(n)") == [(5,)]
    assert rows(g, "MATCH (n {nid: 'Q145'}) RETURN n.title, n.P1082") == [("United Kingdom", None)]

    g, result = load(DUMP, tmp_path, predicates={"P31", "P1082"},
                     predicate_labels={"P1082": "population", "P26": "spouse"})
    assert result["edges"] == 3
    assert rows(g, "MATCH (n:country) RETURN n.population") == [(67000000,)]

    # A mapped type code names the type; an entry that is not str -> str is skipped.
    g, _ = load(DUMP, tmp_path, node_types={5: "Ignored", "Q5": "Person"})
    assert rows(g, "MATCH (n:Person) RETURN count(n)") == [(2,)]
    assert rows(g, "MATCH (n:Ignored) RETURN count(n)") == [(0,)]

    g, result = load(DUMP, tmp_path, max_entities=2)
    assert result["entities"] == 2
    assert rows(g, "MATCH (n) RETURN n.nid ORDER BY n.nid") == [("Q1",), ("Q2",)]

    g, result = load(DUMP, tmp_path, max_entities=0)
    assert (result["entities"], result["edges"]) == (0, 0)

    g, result = load(DUMP, tmp_path, max_triples=3)
    assert (result["triples_scanned"], result["entities"]) == (3, 1)


def test_types_sharing_a_label_merge_in_order(tmp_path):
    lines = [
        ent("Q1", "P31", "Q5"), label("Q1", "Ada"),
        lit("Q1", f"<{P}P1082>", f'"7"^^<{XSD}integer>'),
        ent("Q2", "P31", "Q215627"), label("Q2", "Bob"),
        lit("Q2", f"<{P}P734>", '"Smith"'),
        ent("Q3", "P31", "Q5"), label("Q3", "Cy"),
        label("Q5", "person"), label("Q215627", "person"),
    ]
    g, result = load(lines, tmp_path)
    assert result["entities"] == 5
    assert rows(g, "MATCH (n:person) RETURN n.title, n.P1082, n.P734") == [
        ("Ada", 7, None), ("Cy", None, None), ("Bob", None, "Smith")]
    assert rows(g, "MATCH (n:person {id: 2}) RETURN n.title") == [("Bob",)]
    assert rows(g, "MATCH (n:Q5) RETURN count(n)") == [(0,)]


def test_types_merge_into_a_type_the_graph_held(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:human {id: 100, title: 'Old', age: 3})")
    load(MUST_SHOW, tmp_path, graph=g)
    assert rows(g, "MATCH (n:human) RETURN n.title, n.age, n.P1082 ORDER BY n.title") == [
        ("Ada", None, 42), ("Old", 3, None)]
    assert rows(g, "MATCH (n:human {id: 100}) RETURN n.title") == [("Old",)]


COMPRESSED = [
    ("dump.gz", "gzip"), ("dump.zst", "zstd"), ("dump.zstd", "zstd"), ("dump.bz2", "bzip2")]


@pytest.mark.parametrize("name,codec", COMPRESSED)
def test_compressed_inputs_in_several_parts_load_like_plain(tmp_path, name, codec):
    plain, _ = load(DUMP, tmp_path)
    half = len(DUMP) // 2
    parts = ["\n".join(DUMP[:half]) + "\n", "\n".join(DUMP[half:]) + "\n"]
    path = tmp_path / name
    with open(path, "wb") as f:
        for part in parts:  # two gzip members, zstd frames or bzip2 streams
            data = part.encode()
            if codec == "gzip":
                f.write(gzip.compress(data))
            elif codec == "bzip2":
                f.write(bz2.compress(data))
            else:
                f.write(subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                                       check=True).stdout)
    g = tovlex.KnowledgeGraph()
    result = g.load_ntriples(str(path))
    assert result["entities"] == 5 and result["triples_scanned"] == 16
    assert snapshot(g) == snapshot(plain)


def test_upper_case_ending_reads_as_plain(tmp_path):
    g, result = load(MUST_SHOW, tmp_path, name="dump.BZ2")
    assert result["entities"] == 2


def test_damaged_compressed_input_fails_and_changes_nothing(tmp_path):
    data = gzip.compress(("\n".join(DUMP) + "\n").encode())
    path = tmp_path / "cut.gz"
    path.write_bytes(data[: len(data) - 12])
    g = tovlex.KnowledgeGraph()
    with pytest.raises(RuntimeError, match="^N-Triples reader error: unexpected end of gzip"):
        g.load_ntriples(str(path))
    assert rows(g, "MATCH (n) RETURN count(n)") == [(0,)]

    member = gzip.compress(("\n".join(MUST_SHOW) + "\n").encode())
    path = tmp_path / "junk.gz"
    path.write_bytes(member + b"junk")
    with pytest.raises(RuntimeError, match="unexpected data after the last gzip stream"):
        g.load_ntriples(str(path))
    # Zero padding after the last member (as tape and block tools leave it) is no data.
    path = tmp_path / "padded.gz"
    path.write_bytes(member + b"\0" * 512)
    assert g.load_ntriples(str(path))["entities"] == 2


def test_progress_events(tmp_path):
    events = []
    load(MUST_SHOW, tmp_path, progress=events.append)
    assert [(e["kind"], e["phase"]) for e in events] == [
        ("start", "phase1"), ("complete", "phase1"), ("start", "phase2"), ("complete", "phase2")]
    assert events[0] == {"kind": "start", "phase": "phase1",
                         "label": "Phase 1: Streaming N-triples (dump.nt)", "unit": "tri",
                         "total": None}
    complete = events[1]
    assert list(complete) == ["kind", "phase", "elapsed_s", "entities", "edges_buffered", "types",
                              "columns", "triples_scanned"]
    assert (complete["entities"], complete["edges_buffered"], complete["types"],
            complete["triples_scanned"]) == (2, 1, 2, 4)
    assert {k: events[2][k] for k in ("label", "unit", "total")} == {
        "label": "Phase 2: Creating edges", "unit": "edge", "total": 1}
    assert (events[3]["edges_created"], events[3]["edges_skipped"]) == (1, 0)

    events.clear()
    _, result = load(DUMP, tmp_path, max_triples=10, progress=events.append)
    assert events[0]["total"] == 10 and result["triples_scanned"] == 10


@pytest.mark.parametrize("callback", [
    lambda e: True,
    lambda e: 1 / 0,
], ids=["returns-true", "raises"])
def test_callback_answer_changes_nothing(tmp_path, callback):
    g, result = load(MUST_SHOW, tmp_path, progress=callback)
    assert result["entities"] == 2 and result["edges"] == 1


def interrupt_guard_installed_by_a_query():
    # A guarded statement installs the engine's SIGINT handler for the rest of the process.
    tovlex.KnowledgeGraph().cypher("RETURN 1")


def python_handler_installed_later():
    interrupt_guard_installed_by_a_query()
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.mark.parametrize("before", [None, interrupt_guard_installed_by_a_query,
                                    python_handler_installed_later])
def test_sigint_cancels_at_the_next_event_and_keeps_the_graph(tmp_path, before):
    if before is not None:
        before()
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Kept {id: 1})")
    seen = []

    def progress(event):
        seen.append(event["phase"])
        if len(seen) == 1:
            # Raised in this thread, so the handler has run before the load goes on; a signal
            # sent to the process may reach the main thread only after the load's last event.
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt, match="^load_ntriples cancelled$"):
        g.load_ntriples(write(tmp_path / "d.nt", DUMP), progress=progress)
    assert seen == ["phase1"]
    assert rows(g, "MATCH (n) RETURN labels(n), n.id") == [(["Kept"], 1)]
    # The handle is usable afterwards.
    assert g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW))["entities"] == 2


def test_refusals_before_any_change(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Kept {id: 1})")
    path = write(tmp_path / "d.nt", MUST_SHOW)
    missing = str(tmp_path / "missing.nt")
    with pytest.raises(RuntimeError) as info:
        g.load_ntriples(missing)
    assert str(info.value) == f"Cannot open {missing}: No such file or directory"

    fake = write(tmp_path / "plain.bz2", MUST_SHOW)
    with pytest.raises(RuntimeError) as info:
        g.load_ntriples(fake)
    assert str(info.value) == f"Cannot open {fake}: {fake}: no bz2 stream header found"

    with pytest.raises(TypeError, match="^progress must be callable$"):
        g.load_ntriples(path, progress=42)
    with pytest.raises(TypeError):
        g.load_ntriples(path, predicates="P31")
    with pytest.raises(TypeError):
        g.load_ntriples(path, node_types=[("Q5", "Human")])
    with pytest.raises(OverflowError):
        g.load_ntriples(path, max_entities=-1)
    with pytest.raises(TypeError):
        g.load_ntriples(path, verbose="yes")
    assert rows(g, "MATCH (n) RETURN count(n)") == [(1,)]


def test_invalid_utf8_fails_after_flushed_entities_and_changes_nothing(tmp_path):
    g = tovlex.KnowledgeGraph()
    path = tmp_path / "bad.nt"
    good = "\n".join(DUMP[:8]).encode() + b"\n"
    path.write_bytes(good + f'<{E}Q9> <{LABEL}> "caf'.encode() + b"\xff" + b'"@en .\n' + good)
    with pytest.raises(RuntimeError) as info:
        g.load_ntriples(str(path))
    assert str(info.value).startswith(
        "N-Triples input contains invalid UTF-8 in an accepted entity line: ")
    assert rows(g, "MATCH (n) RETURN count(n)") == [(0,)]


def test_large_ids_and_non_numeric_targets_keep_their_edges(tmp_path):
    lines = [ent("Q1", "P31", "Q4294967296"), label("Q1", "Big pointer"),
             label("Q4294967296", "big"), ent("Q4294967296", "P1", "Q1")]
    g, result = load(lines, tmp_path)
    assert (result["entities"], result["edges"], result["edges_skipped"]) == (2, 2, 0)
    assert rows(g, "MATCH (n {nid: 'Q4294967296'}) RETURN n.id") == [("Q4294967296",)]
    # A type code past 32 bits is no Q-number: it keeps its name.
    assert rows(g, "MATCH (n:Q4294967296) RETURN n.title") == [("Big pointer",)]


def test_non_empty_disk_graph_is_refused(tmp_path):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW))
    with pytest.raises(RuntimeError, match="disk graph that already holds nodes"):
        g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW))
    assert rows(g, "MATCH (n) RETURN count(n)") == [(2,)]


def test_durable_graph_is_refused_naming_save(tmp_path):
    g = tovlex.open(str(tmp_path / "g.tvx"), durable="full")
    with pytest.raises(RuntimeError, match=r"save\(\)"):
        g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW))
    assert rows(g, "MATCH (n) RETURN count(n)") == [(0,)]


def test_read_only_graph_is_refused(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.read_only(True)
    with pytest.raises(Exception):
        g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW))
    g.read_only(False)
    assert rows(g, "MATCH (n) RETURN count(n)") == [(0,)]


def test_scratch_directory_is_private_and_removed(tmp_path, monkeypatch):
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setenv("TOVLEX_TMPDIR", str(base))
    during = []

    def progress(event):
        if not during:
            during.extend((p.name, oct(p.stat().st_mode & 0o777)) for p in base.iterdir())

    load(DUMP, tmp_path, progress=progress)
    assert len(during) == 1
    name, mode = during[0]
    assert name.startswith(f"tovlex_build_{os.getpid()}_") and mode == "0o700"
    assert list(base.iterdir()) == []


def test_verbose_lines(tmp_path, capfd):
    load(MUST_SHOW, tmp_path, verbose=True)
    err = capfd.readouterr().err
    lines = [line.split("] ", 1)[1] for line in err.splitlines()]
    assert lines[0] == f"[Phase 1] Streaming and parsing N-triples ({tmp_path / 'dump.nt'})"
    assert lines[1].startswith("[Phase 1] Complete: 2 entities, 2 types (4 columns), 1 edges "
                               "buffered in ")
    assert lines[2] == "[Phase 2] Creating edges"
    assert lines[3].startswith("[Phase 2] Complete: 1 edges created (0 skipped) in ")
    assert lines[4].startswith("[Build] Total elapsed: ")
    assert all(line.startswith("[") and line[9:11] == "] " for line in err.splitlines())


# ---- mapped graphs: the property log replayed into one column file ----

def mixed_dump(n=120):
    """n humans with every kind of value the loader keeps; one of them alone has P999."""
    lines = [label("Q5", "human")]
    for i in range(1, n + 1):
        q = f"Q{1000 + i}"
        lines += [ent(q, "P31", "Q5"), label(q, f"Person {i}"),
                  lit(q, f"<{DESC}>", f'"description {i}"@en'),
                  lit(q, f"<{P}P1082>", f'"+{i * 10}"^^<{XSD}decimal>'),
                  lit(q, f"<{P}P2048>", f'"{i}.25"^^<{XSD}decimal>'),
                  lit(q, f"<{P}P569>", f'"+{1900 + i % 90}-01-01T00:00:00Z"^^<{XSD}dateTime>'),
                  lit(q, f"<{P}P1476>", f'"title {i}"'),
                  lit(q, f"<{P}P21>", f'"{"true" if i % 2 else "false"}"^^<{XSD}boolean>'),
                  ent(q, "P26", f"Q{1000 + (i % n) + 1}")]
        if i == 7:
            lines.append(lit(q, f"<{P}P999>", '"only here"'))
    return lines


def everything(g):
    props = rows(g, "MATCH (n) RETURN n.nid, labels(n), n.id, n.title, n.description, n.P1082, "
                    "n.P2048, n.P569, n.P1476, n.P21, n.P999, n.P31 ORDER BY n.nid")
    return props, snapshot(g)[1]


@pytest.mark.parametrize("flush_mb", [None, "0"])
def test_mapped_load_gives_the_rows_of_a_memory_load(tmp_path, monkeypatch, flush_mb):
    if flush_mb is not None:
        monkeypatch.setenv("TOVLEX_FLUSH_MB", flush_mb)
    path = write(tmp_path / "d.nt", mixed_dump())
    memory = tovlex.KnowledgeGraph()
    mapped = tovlex.KnowledgeGraph(storage="mapped")
    assert memory.load_ntriples(path)["entities"] == mapped.load_ntriples(path)["entities"] == 121
    want = everything(memory)
    assert everything(mapped) == want
    assert rows(mapped, "MATCH (n {nid: 'Q1007'}) RETURN n.P999") == [("only here",)]
    assert rows(mapped, "MATCH (n {nid: 'Q1010'}) RETURN n.P21, n.P1082, n.P2048") == [(False, 100, 10.25)]
    assert len(want[1]) == 120 + 120


def many_types_dump(n=6000, types=30):
    """n items spread over `types` classes, the classes taking turns line after line so that every
    class has entities waiting in the replay at once: an integer on every item, a quantity whole
    on even and fractional on odd items (a float column), a string on most, a rare string on 3%
    (an overflow bag) and one property on a single item of 120 of its class."""
    lines = [label(f"Q{100 + t}", f"class {t}") for t in range(types)]
    for i in range(n):
        q = f"Q{1000 + i}"
        lines += [ent(q, "P31", f"Q{100 + i % types}"), label(q, f"Item {i}"),
                  lit(q, f"<{P}P1082>", f'"+{i * 3}"^^<{XSD}decimal>'),
                  lit(q, f"<{P}P2048>",
                      f'"+{i}"^^<{XSD}decimal>' if i % 2 == 0 else f'"{i}.5"^^<{XSD}decimal>')]
        if i % 11:
            lines.append(lit(q, f"<{P}P1476>", f'"title {i} {"x" * (i % 40)}"'))
        if i % 33 == 0:
            lines.append(lit(q, f"<{P}P500>", f'"rare {i}"'))
        if i == 7 * types + 3:  # the 8th of 200 items of class 3
            lines.append(lit(q, f"<{P}P999>", '"only here"'))
    return lines


# The replay writes what it buffered by type whenever its estimate passes TOVLEX_FLUSH_MB
# ("0": after every entity, "1": every few thousand, several classes at once; unset: at the end).
@pytest.mark.parametrize("flush_mb", [None, "0", "1"])
@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_many_type_replays_give_the_rows_of_a_memory_load(tmp_path, monkeypatch, storage, flush_mb):
    if flush_mb is not None:
        monkeypatch.setenv("TOVLEX_FLUSH_MB", flush_mb)
    path = write(tmp_path / "d.nt", many_types_dump())
    q = ("MATCH (n) RETURN n.nid, labels(n), n.title, n.P1082, n.P2048, n.P1476, n.P500, n.P999 "
         "ORDER BY n.nid")
    memory = tovlex.KnowledgeGraph()
    memory.load_ntriples(path)
    g = (tovlex.KnowledgeGraph(storage="mapped") if storage == "mapped" else
         tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    assert g.load_ntriples(path)["entities"] == 6030
    want = rows(memory, q)
    assert rows(g, q) == want
    assert rows(g, "MATCH (n) WHERE n.P999 IS NOT NULL RETURN n.nid, labels(n), n.P999") == [
        ("Q1213", ["class 3"], "only here")]
    assert rows(g, "MATCH (n {nid: 'Q1011'}) RETURN n.P2048, n.P1082, n.P1476") == [(11.5, 33, None)]
    assert rows(g, "MATCH (n {nid: 'Q1033'}) RETURN n.P2048, n.P500") == [(33.5, "rare 33")]
    assert rows(g, "MATCH (n {nid: 'Q1002'}) RETURN n.P2048") == [(2.0,)]
    assert rows(g, "MATCH (n:`class 29`) RETURN count(n)") == [(200,)]


def test_mapped_whole_and_fractional_decimals_keep_their_values(tmp_path):
    lines = [label("Q5", "human"),
             ent("Q1", "P31", "Q5"), lit("Q1", f"<{P}P2048>", f'"+2"^^<{XSD}decimal>'),
             ent("Q2", "P31", "Q5"), lit("Q2", f"<{P}P2048>", f'"+1.5"^^<{XSD}decimal>')]
    g, _ = load(lines, tmp_path, graph=tovlex.KnowledgeGraph(storage="mapped"))
    assert rows(g, "MATCH (n:human) RETURN n.P2048 ORDER BY n.nid") == [(2,), (1.5,)]


def test_mapped_phase1b_events_sit_between_phase1_and_phase2(tmp_path):
    events = []
    lines = [ent("Q1", "P31", "Q5"), ent("Q2", "P31", "Q5"), label("Q3", "untyped")]
    load(lines, tmp_path, graph=tovlex.KnowledgeGraph(storage="mapped"), progress=events.append)
    phases = [(e["phase"], e["kind"]) for e in events if e["kind"] != "update"]
    assert phases == [("phase1", "start"), ("phase1", "complete"), ("phase1b", "start"),
                      ("phase1b", "complete"), ("phase2", "start"), ("phase2", "complete")]
    start = next(e for e in events if e["phase"] == "phase1b" and e["kind"] == "start")
    assert (start["label"], start["unit"], start["total"]) == (
        "Phase 1b: Building columnar storage (3 entities, 2 types)", "ent", 3)
    done = next(e for e in events if e["phase"] == "phase1b" and e["kind"] == "complete")
    assert done["entities"] == 3


def test_mapped_loads_keep_their_own_values_in_turn_and_at_once(tmp_path):
    import threading

    def dump(tag, n):
        return [label("Q5", "human")] + [x for i in range(1, n + 1) for x in (
            ent(f"Q{100 + i}", "P31", "Q5"), lit(f"Q{100 + i}", f"<{P}P1476>", f'"{tag} {i}"'))]

    paths = {tag: write(tmp_path / f"{tag}.nt", dump(tag, n)) for tag, n in (("a", 300), ("b", 200))}
    first = tovlex.KnowledgeGraph(storage="mapped")
    first.load_ntriples(paths["a"])
    second = tovlex.KnowledgeGraph(storage="mapped")
    second.load_ntriples(paths["b"])
    assert rows(first, "MATCH (n {nid: 'Q107'}) RETURN n.P1476") == [("a 7",)]
    assert rows(second, "MATCH (n {nid: 'Q107'}) RETURN n.P1476") == [("b 7",)]

    graphs = {tag: tovlex.KnowledgeGraph(storage="mapped") for tag in paths}
    errors = []

    def run(tag):
        try:
            graphs[tag].load_ntriples(paths[tag])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(tag,)) for tag in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for tag, n in (("a", 300), ("b", 200)):
        assert rows(graphs[tag], "MATCH (n:human) RETURN count(n)") == [(n,)]
        assert rows(graphs[tag], "MATCH (n {nid: 'Q250'}) RETURN n.P1476") == [(f"{tag} 150",)]
    # The first graphs still read their own file.
    assert rows(first, "MATCH (n {nid: 'Q350'}) RETURN n.P1476") == [("a 250",)]


def test_non_empty_mapped_graph_is_refused_before_anything_changes(tmp_path):
    g = tovlex.KnowledgeGraph(storage="mapped")
    g.cypher("CREATE (:human {id: 1, title: 'kept', P1476: 'before'})")
    with pytest.raises(RuntimeError, match="already holds nodes"):
        g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW))
    assert rows(g, "MATCH (n) RETURN n.title, n.P1476") == [("kept", "before")]


def test_mapped_load_cancelled_in_phase1b_changes_nothing(tmp_path):
    def stop(e):
        # An interrupt raised in the callback stops the load at its next event.
        if e["phase"] == "phase1b" and e["kind"] == "start":
            raise KeyboardInterrupt

    g = tovlex.KnowledgeGraph(storage="mapped")
    with pytest.raises(KeyboardInterrupt, match="load_ntriples cancelled"):
        g.load_ntriples(write(tmp_path / "d.nt", MUST_SHOW), progress=stop)
    assert rows(g, "MATCH (n) RETURN count(n)") == [(0,)]


def test_mapped_load_keeps_edge_order_past_a_step_of_records(tmp_path):
    # The records of a mapped load are resolved and created a quarter-million at a time; with a
    # share of their targets outside the dump, the kept ones of each step move down over the
    # skipped ones, and every edge must still join its own ends and keep its place.
    n, per = 2100, 130
    lines = [label("Q5", "human")]
    for i in range(n):
        q = 10 + i
        lines.append(ent(f"Q{q}", "P31", "Q5"))
        for j in range(per):
            target = 10 + (i * 7 + j * 13) % n if (i + j) % 5 else 9_000_000 + j
            lines.append(ent(f"Q{q}", f"P{100 + j % 3}", f"Q{target}"))
    lines.append(ent("Q5000000000", "P31", "Q5"))
    lines.append(ent("Q5000000000", "P100", "Q10"))
    path = write(tmp_path / "d.nt", lines)
    query = "MATCH (a)-[r]->(b) RETURN id(r), a.nid, type(r), b.nid ORDER BY id(r)"
    memory = tovlex.KnowledgeGraph()
    memory.load_ntriples(path)
    mapped = tovlex.KnowledgeGraph(storage="mapped")
    stats = mapped.load_ntriples(path)
    assert stats["edges"] + stats["edges_skipped"] > 262_144 + 10_000
    assert stats["edges_skipped"] > 0
    assert rows(mapped, query) == rows(memory, query)


def test_mapped_load_with_records_in_files_reads_like_a_memory_load(tmp_path):
    # 20,000 entities make the node and edge arrays of a mapped graph large enough to be kept in
    # nameless files, whose pages the load hands back as it goes; every row and edge must read
    # back as a memory load's, and later writes must land in those arrays as in memory.
    n = 20_000
    lines = [label("Q5", "human"), label("Q6", "city")]
    for i in range(n):
        q = f"Q{100 + i}"
        lines += [ent(q, "P31", "Q5" if i % 3 else "Q6"), label(q, f"Name {i}"),
                  lit(q, f"<{P}P1082>", f'"+{i}"^^<{XSD}decimal>'),
                  ent(q, "P26", f"Q{100 + (i * 7) % n}"), ent(q, "P27", f"Q{100 + (i + 1) % n}")]
    path = write(tmp_path / "d.nt", lines)

    def record_files():
        with open("/proc/self/maps") as f:
            return sum(1 for line in f if "/#" in line and line.rstrip().endswith("(deleted)"))

    before = record_files()
    memory = tovlex.KnowledgeGraph()
    mapped = tovlex.KnowledgeGraph(storage="mapped")
    assert memory.load_ntriples(path) | {"seconds": 0} == mapped.load_ntriples(path) | {"seconds": 0}
    assert record_files() > before
    query = ("MATCH (a)-[r]->(b) RETURN id(r), a.nid, labels(a), a.title, a.P1082, type(r), b.nid "
             "ORDER BY id(r)")
    want = rows(memory, query)
    assert len(want) == 3 * n  # P31, P26, P27
    assert rows(mapped, query) == want
    for g in (memory, mapped):
        g.cypher("MATCH (n {nid: 'Q150'}) DETACH DELETE n")
        g.cypher("CREATE (:human {id: 1, title: 'added'})")
        g.cypher("MATCH (a {nid: 'Q151'}), (b {title: 'added'}) CREATE (a)-[:KNOWS]->(b)")
    assert rows(mapped, query) == rows(memory, query)
    assert rows(mapped, "MATCH (n) RETURN count(n)") == rows(memory, "MATCH (n) RETURN count(n)")


def test_lines_longer_than_a_reader_batch_load_whole_in_memory_and_mapped(tmp_path):
    # The reader cuts the input into batches of a few MiB (a mapped load takes smaller ones) and
    # grows a batch for a line that does not fit. Descriptions of 1.5 and 5 MiB, each between
    # ordinary entities so the entity's lines straddle batches, must come through whole in
    # either kind of graph, with every entity around them.
    huge = {7: "a" * (3 << 19), 300: "b" * (5 << 20)}
    lines = [label("Q5", "human")]
    for i in range(600):
        q = f"Q{100 + i}"
        lines += [ent(q, "P31", "Q5"), label(q, f"Name {i}")]
        if i in huge:
            lines.append(lit(q, f"<{DESC}>", f'"{huge[i]}"@en'))
        lines.append(ent(q, "P26", f"Q{100 + (i + 1) % 600}"))
    path = write(tmp_path / "d.nt", lines)
    query = "MATCH (n) RETURN n.nid, n.title, size(coalesce(n.description, '')) ORDER BY n.nid"
    edges = "MATCH (a)-[r]->(b) RETURN a.nid, type(r), b.nid ORDER BY a.nid, type(r)"
    memory = tovlex.KnowledgeGraph()
    mapped = tovlex.KnowledgeGraph(storage="mapped")
    assert memory.load_ntriples(path)["entities"] == mapped.load_ntriples(path)["entities"] == 601
    want = rows(memory, query)
    assert ("Q107", "Name 7", 3 << 19) in want and ("Q400", "Name 300", 5 << 20) in want
    assert rows(mapped, query) == want
    assert rows(mapped, edges) == rows(memory, edges)
    assert rows(mapped, "MATCH (n {nid: 'Q400'}) RETURN n.description") == [(huge[300],)]


@pytest.mark.parametrize("existing, target, joined", [
    ("Q900", "Q900", True),     # a String id spelt as the Q-number is the edge's end
    ("Q+901", "Q901", False),   # spelt otherwise it is not, though it reads as the same number
    ("Q0904", "Q904", False),
    ("x905", "Q905", False),
    ("Q906", "Q907", False),    # an item outside the dump and the graph
])
def test_edges_to_nodes_the_graph_held_by_a_string_id(tmp_path, existing, target, joined):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:Thing {{id: '{existing}', title: 'old'}})")
    _, result = load([ent("Q1", "P31", "Q5"), label("Q1", "one"), ent("Q1", "P7", target)],
                     tmp_path, graph=g)
    # The P31 edge goes to Q5, which is neither in the dump nor in the graph.
    assert (result["edges"], result["edges_skipped"]) == (int(joined), 2 - int(joined))
    assert rows(g, "MATCH (a)-[r:P7]->(b) RETURN a.title, b.title, b.id") == \
        ([("one", "old", existing)] if joined else [])


def straddling_dump(n=40000, names=12, region=20000):
    """n items of 3 to 9 lines (several labels, the last one meant to win, a description, a
    value, edges), so that the reader's batches end inside items at many places. The input is
    cut into regions of `region` lines; property P80k first shows in region k on a French line
    (dropped under languages=["en"]) and is kept from region k + 3 on, once per region, on the
    first item of the region."""
    lines, want, extra = [label("Q5", "human")], {}, {}
    for i in range(n):
        q = f"Q{10 + i}"
        size = 3 + i % 7
        item = [label(q, f"old {i}", "de"), ent(q, "P31", "Q5"), label(q, f"name {i}", "en")]
        if size > 3:
            item.append(lit(q, f"<{DESC}>", f'"about {i}"@en'))
        if size > 4:
            item.append(lit(q, f"<{P}P1082>", f'"+{i}"^^<{XSD}decimal>'))
        item += [ent(q, "P26", f"Q{10 + (i + k + 1) % n}") for k in range(max(0, size - 5))]
        k, first = divmod(len(lines), region)
        if first < len(item) or i == 0:
            if k < names:
                item.append(lit(q, f"<{P}P{80000 + k}>", f'"fr {k}"@fr'))
            for name in range(max(0, k - 2)):
                if name < names:
                    item.append(lit(q, f"<{P}P{80000 + name}>", f'"en {name}"@en'))
                    extra.setdefault(name, set()).add(q)
        lines += item
        want[q] = (f"name {i}", f"about {i}" if size > 3 else None, i if size > 4 else None,
                   max(0, size - 5))
    return lines, want, extra


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_items_cut_by_reader_batches_and_names_first_met_on_dropped_lines(tmp_path, storage):
    # Every item comes through whole, however the reader's batches cut it: one node with its
    # last label, its description, value and edges. A property first met on a line the language
    # filter drops, and kept only in later batches, is interned as any other.
    lines, want, extra = straddling_dump()
    assert len(lines) > 200000 and len(extra) >= 8
    g = (tovlex.KnowledgeGraph() if storage == "memory" else
         tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    result = g.load_ntriples(write(tmp_path / "d.nt", lines), languages=["en"])
    assert result["entities"] == len(want) + 1
    got = {nid: (title, description, value, edges) for nid, title, description, value, edges in rows(
        g, "MATCH (n:human) OPTIONAL MATCH (n)-[r:P26]->() "
           "RETURN n.nid, n.title, n.description, n.P1082, count(r)")}
    assert got == want
    for name, items in extra.items():
        prop = f"P{80000 + name}"
        assert dict(rows(g, f"MATCH (n) WHERE n.{prop} IS NOT NULL RETURN n.nid, n.{prop}")) == {
            q: f"en {name}" for q in items}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_sigint_stops_a_load_without_a_callback(tmp_path, storage):
    from tovlex import tovlex as native
    lines = []
    for i in range(2_000):
        lines += [ent(f"Q{i + 1}", "P31", "Q5"), label(f"Q{i + 1}", f"n{i}")]
    path = write(tmp_path / "long.nt", lines)
    g = (tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else tovlex.KnowledgeGraph(storage=storage))
    if storage == "memory":  # the columnar storages load only into an empty graph
        g.cypher("CREATE (:Kept {id: 1})")
    before = rows(g, "MATCH (n) RETURN labels(n), n.id")
    # The guard's aid sends SIGINT to the process once the load runs inside the guard, before
    # its first look at the flag: the same Ctrl-C on every machine, however fast.
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            native._sigint_in_guard(1, 0)
            g.load_ntriples(path)
    finally:
        native._sigint_in_guard(0, 0)
    assert str(info.value) == "load_ntriples cancelled"
    assert rows(g, "MATCH (n) RETURN labels(n), n.id") == before
    # The Ctrl-C was answered once: the handle loads the file afterwards.
    assert g.load_ntriples(path)["entities"] == 2_000


@pytest.mark.parametrize("how", ["sigint", "raised by the callable"])
def test_sigint_after_a_disk_load_published_its_build_lets_the_load_stand(tmp_path, how):
    # Once the build is published in the graph's folder the load can no longer be undone: a
    # Ctrl-C that comes then does not say it was cancelled; the load ends as it would have, and
    # the interrupt reaches Python after it.
    lines = []
    for i in range(300):
        lines += [ent(f"Q{i + 1}", "P31", "Q5"), label(f"Q{i + 1}", f"n{i}")]
    path = write(tmp_path / "d.nt", lines)
    folder = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=folder)

    def progress(event):
        if (event["phase"], event["kind"]) == ("finalising", "start"):
            if how == "sigint":
                signal.raise_signal(signal.SIGINT)
            else:
                raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as info:
        g.load_ntriples(path, progress=progress)
        for _ in range(20):
            time.sleep(0.001)
    assert str(info.value) == ""  # the interpreter's own, after the call
    assert rows(g, "MATCH (n) RETURN count(n)") == [(300,)]
    g.close()
    assert rows(tovlex.open(folder), "MATCH (n) RETURN count(n)") == [(300,)]


@pytest.mark.parametrize("kind", ["fifo", "zero", "fifo.bz2", "fifo.gz"])
def test_non_regular_files_are_refused_without_blocking(tmp_path, kind):
    path = str(tmp_path / ("f." + kind if kind != "zero" else "z.nt"))
    if kind == "zero":
        os.symlink("/dev/zero", path)
    else:
        os.mkfifo(path)
    r = subprocess.run([sys.executable, "-c", f"""
import tovlex
try:
    tovlex.KnowledgeGraph().load_ntriples({path!r})
except RuntimeError as e:
    print(e)
"""], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == f"Cannot open {path}: not a regular file"


STORAGES = ["memory", "mapped", "disk"]


def graph_of(storage, tmp_path):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    if storage == "mapped":
        return tovlex.KnowledgeGraph(storage="mapped")
    return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("integer_first", [True, False])
def test_integers_a_double_cannot_hold_keep_their_value_beside_doubles(tmp_path, storage,
                                                                       integer_first):
    values = [(f'"9007199254740993"^^<{XSD}integer>', 9007199254740993),
              (f'"1.5"^^<{XSD}decimal>', 1.5),
              (f'"-9223372036854775807"^^<{XSD}integer>', -9223372036854775807),
              (f'"4"^^<{XSD}integer>', 4)]
    if not integer_first:
        values = values[1:2] + values[:1] + values[2:]
    lines = [label("Q5", "human")]
    for i, (text, _) in enumerate(values):
        lines += [ent(f"Q{i + 10}", "P31", "Q5"), lit(f"Q{i + 10}", f"<{P}P1>", text)]
    g, _ = load(lines, tmp_path, graph=graph_of(storage, tmp_path))
    got = rows(g, "MATCH (n:human) RETURN n.P1 ORDER BY n.nid")
    assert [v for (v,) in got] == [v for _, v in values]
    assert type(got[[v for _, v in values].index(9007199254740993)][0]) is int


@pytest.mark.parametrize("lexical, want", [
    ("nan(1)", "nan(1)"), ("NaN(0x1)", "NaN(0x1)"), ("1e", "1e"), ("0x10", "0x10"),
    ("+-1", "+-1"), ("infinit", "infinit"),
    ("NaN", "nan"), ("-INF", float("-inf")), ("Infinity", float("inf")), ("1e400", float("inf")),
    ("-2.5E-3", -0.0025), ("+7", 7.0),
])
def test_doubles_read_alike_by_both_loaders(tmp_path, lexical, want):
    line = lit("Q1", f"<{P}P1>", f'"{lexical}"^^<{XSD}double>')
    g, _ = load([line], tmp_path)
    [(ntriples,)] = rows(g, "MATCH (n {nid: 'Q1'}) RETURN n.P1")
    [(rdf,)] = rows(tovlex.load_rdf(write(tmp_path / "d.nt", [line])), "MATCH (n) RETURN n.P1")
    for got in (ntriples, rdf):
        if want == "nan":
            assert isinstance(got, float) and got != got
        else:
            assert got == want and type(got) is type(want)


def test_mapped_loads_leave_no_build_directory(tmp_path, monkeypatch):
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setenv("TOVLEX_TMPDIR", str(base))
    path = write(tmp_path / "d.nt", DUMP)
    graphs = []
    for _ in range(3):
        g = tovlex.KnowledgeGraph(storage="mapped")
        g.load_ntriples(path)
        graphs.append(g)
        assert [p.name for p in base.iterdir() if p.name.startswith("tovlex_build_")] == []
    # The stores still read the columns whose names went.
    for g in graphs:
        assert rows(g, "MATCH (n {nid: 'Q1'}) RETURN n.title, n.P1082") == [("Ada L.", 1.5)]


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_build_directories_in_a_spill_folder_are_named_and_swept(tmp_path):
    spill = tmp_path / "spill"
    spill.mkdir()
    # What a killed load left there: one with its owner's id, long enough ago.
    stale = spill / f"tovlex_build_{dead_pid()}_abc123"
    stale.mkdir()
    (stale / "columns.bin").write_bytes(b"x" * 1000)
    os.utime(stale, (time.time() - 7200, time.time() - 7200))
    path = write(tmp_path / "d.nt", DUMP)
    seen = []

    def progress(event):
        seen.extend(p.name for p in spill.iterdir() if p.name.startswith("tovlex_") and p.name not in seen)

    g = tovlex.KnowledgeGraph(storage="mapped")
    g.set_memory_limit(1 << 30, spill_dir=str(spill))
    g.load_ntriples(path, progress=progress)
    assert seen and all(n.startswith(f"tovlex_build_{os.getpid()}_") for n in seen), seen
    assert not stale.exists()
    assert [p.name for p in spill.iterdir() if p.name.startswith("tovlex_build_")] == []
    assert rows(g, "MATCH (n {nid: 'Q1'}) RETURN n.title") == [("Ada L.",)]


@pytest.mark.parametrize("storage", STORAGES)
def test_numbered_ids_beside_text_ids_of_one_type_are_kept(tmp_path, storage):
    # Q1x is an item whose id is no Q-number: its type's ids are texts, and Q1 and Q2 keep
    # their numbers all the same, on every storage and after the graph is opened again.
    lines = [label("Q1", "one"), label("Q1x", "one-x"), label("Q2", "two"),
             ent("Q2", "P7", "Q1"), ent("Q2", "P7", "Q1x")]
    g = graph_of(storage, tmp_path)
    _, result = load(lines, tmp_path, graph=g)
    assert (result["entities"], result["edges"]) == (3, 2)
    want = [(1, "one"), ("Q1x", "one-x"), (2, "two")]
    graphs = [g]
    if storage == "disk":
        graphs.append(tovlex.load(str(tmp_path / "g")))
    else:
        g.save(str(tmp_path / "saved.tvx"))
        graphs.append(tovlex.load(str(tmp_path / "saved.tvx")))
    for h in graphs:
        assert rows(h, "MATCH (n:Entity) RETURN n.id, n.title ORDER BY n.title") == want
        assert rows(h, "MATCH (n:Entity {id: 1}) RETURN n.title") == [("one",)]
        assert rows(h, "MATCH (n:Entity {id: 'Q1x'}) RETURN n.title") == [("one-x",)]
        assert rows(h, "MATCH (:Entity {id: 2})-[:P7]->(b) RETURN b.id ORDER BY b.title") == \
            [(1,), ("Q1x",)]


@pytest.mark.parametrize("option, message", [
    ({"node_types": {"Q5": ""}}, "node_types maps 'Q5' to an empty type name"),
    ({"predicate_labels": {"P1082": ""}}, "predicate_labels maps 'P1082' to an empty property name"),
])
def test_empty_names_are_refused_before_any_change(tmp_path, option, message):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Kept {id: 1})")
    with pytest.raises(RuntimeError, match=f"^{message}"):
        load(MUST_SHOW, tmp_path, graph=g, **option)
    assert rows(g, "MATCH (n) RETURN labels(n), n.id") == [(["Kept"], 1)]
