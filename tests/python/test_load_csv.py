"""LOAD CSV from local files: sources and their refusals, records as rows, batches on the read
and write paths, and the all-or-nothing import."""

import os

import pytest

import tovlex

HTTP_TAIL = (
    ". The tovlex engine is deliberately network-free — it carries no HTTP client, so there is "
    "nothing to fetch with. Download the file first and load it with `LOAD CSV FROM "
    "'file:///path/to/file.csv'`, or fetch and parse it in your own code (for example pandas "
    "`read_csv(url)`) and pass the rows in as a parameter.")


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


def write_csv(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def numbers_csv(tmp_path, n, name="n.csv"):
    return write_csv(tmp_path, name, "v\n" + "".join(f"{i}\n" for i in range(n)))


def node_count(g):
    return g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]


def refused_sources(tmp_path):
    empty = write_csv(tmp_path, "empty.csv", "")
    return [
        ("HTTPS://example.org/a.csv",
         "LOAD CSV cannot read over HTTP(S): HTTPS://example.org/a.csv" + HTTP_TAIL),
        ("s3://bucket/x.csv",
         "LOAD CSV does not support the `s3:` URL scheme: s3://bucket/x.csv. Supported sources "
         "are `file://` URLs and plain local filesystem paths."),
        ("file://server/data/x.csv",
         "LOAD CSV does not support host-qualified file URLs: file://server/data/x.csv. Use a "
         "local path — `file:///absolute/path.csv` (three slashes) or a plain relative path."),
        ("", "LOAD CSV FROM was given an empty path"),
        ("file://", "LOAD CSV does not support host-qualified file URLs: file://. Use a local "
                    "path — `file:///absolute/path.csv` (three slashes) or a plain relative path."),
        (None, "LOAD CSV FROM evaluated to null — check the parameter you passed"),
        (42, "LOAD CSV FROM expects a string path or file:// URL, got Int64"),
        ([empty], "LOAD CSV FROM expects a string path or file:// URL, got List"),
        (empty, f"LOAD CSV WITH HEADERS was given an empty file: {os.path.realpath(empty)}"),
        (str(tmp_path / "missing.csv"),
         f"LOAD CSV cannot open {tmp_path / 'missing.csv'}: No such file or directory"),
    ]


@pytest.mark.parametrize("write", [False, True], ids=["read", "write"])
def test_refused_sources_fail_with_their_texts_and_write_nothing(g, tmp_path, write):
    tail = "CREATE (:T {v: r.v})" if write else "RETURN r"
    for source, message in refused_sources(tmp_path):
        with pytest.raises(tovlex.CypherExecutionError) as err:
            g.cypher(f"LOAD CSV WITH HEADERS FROM $src AS r {tail}", params={"src": source})
        assert str(err.value) == "Cypher execution error: " + message, source
    assert node_count(g) == 0


FIFO_CSV = """
import sys, tovlex
g = tovlex.KnowledgeGraph()
for tail in ("RETURN r", "CREATE (:T {v: r.v})"):
    try:
        g.cypher(f"LOAD CSV WITH HEADERS FROM $src AS r {tail}", params={"src": sys.argv[1]},
                 timeout_ms=None if sys.argv[2] == "None" else int(sys.argv[2]))
        print("read")
    except tovlex.CypherExecutionError as e:
        print(e)
"""


# A FIFO or a directory is no file LOAD CSV reads: refused at once (a FIFO is never waited on,
# whatever the timeout), on the read and the write path.
@pytest.mark.parametrize("kind", ["fifo", "directory"])
@pytest.mark.parametrize("timeout_ms", [None, 60000])
def test_a_source_that_is_not_a_regular_file_is_refused_at_once(tmp_path, kind, timeout_ms):
    import subprocess
    import sys

    path = str(tmp_path / "src.csv")
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.mkdir(path)
    r = subprocess.run([sys.executable, "-c", FIFO_CSV, path, str(timeout_ms)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    refusal = (f"Cypher execution error: LOAD CSV cannot open {os.path.realpath(path)}: not a "
               "regular file")
    assert r.stdout.splitlines() == [refusal, refusal]


def test_missing_parameter_is_refused_before_reading(g):
    with pytest.raises(tovlex.CypherExecutionError, match=r"Missing parameter: \$nowhere"):
        g.cypher("LOAD CSV FROM $nowhere AS r RETURN r")


def test_records_become_lists_or_header_maps(g, tmp_path):
    # A record longer than the header by empty fields only loses nothing (one longer by a
    # present field is refused, see test_loaders_name_what_they_lose.py).
    path = write_csv(tmp_path, "h.csv", "x,y,z\n1,,\n1,2,3,\n")
    assert g.cypher(f"LOAD CSV WITH HEADERS FROM 'file://{path}' AS r RETURN r").to_list() == [
        {"r": {"x": "1", "y": None, "z": None}},
        {"r": {"x": "1", "y": "2", "z": "3"}},
    ]
    assert g.cypher(f"LOAD CSV FROM '{path}' AS r RETURN r").to_list() == [
        {"r": ["x", "y", "z"]}, {"r": ["1", None, None]}, {"r": ["1", "2", "3", None]}]

    semi = write_csv(tmp_path, "s.csv", 'a;"b;c"\r\n"say ""hi""";\r\n')
    assert g.cypher(f"LOAD CSV FROM '{semi}' AS r FIELDTERMINATOR ';' RETURN r").to_list() == [
        {"r": ["a", "b;c"]}, {"r": ['say "hi"', None]}]


def test_bad_utf8_names_its_data_row(g, tmp_path):
    path = write_csv(tmp_path, "bad.csv", b"h\nok\n\xff\n")
    with pytest.raises(tovlex.CypherExecutionError) as err:
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r CREATE (:T {{h: r.h}})")
    assert str(err.value).endswith(
        f"LOAD CSV failed reading {os.path.realpath(path)} at row 2: field 1 (column 'h') is not "
        "valid UTF-8 (the byte FF at byte 1); save the file as UTF-8 and load it again")
    assert node_count(g) == 0


def test_streamed_read_returns_every_row_in_file_order(g, tmp_path):
    path = numbers_csv(tmp_path, 2500)
    rows = g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r RETURN r.v AS v").to_list()
    assert [row["v"] for row in rows] == [str(i) for i in range(2500)]
    # Aggregating needs the whole file in one batch; it still sees every row.
    assert g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r RETURN count(*) AS c").to_list() \
        == [{"c": 2500}]
    assert g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r "
                    "RETURN r.v AS v ORDER BY toInteger(v) DESC LIMIT 2").to_list() == [
        {"v": "2499"}, {"v": "2498"}]


def test_profile_sums_the_batches_after_the_load_csv_line(g, tmp_path):
    path = numbers_csv(tmp_path, 2500)
    r = g.cypher(f"PROFILE LOAD CSV WITH HEADERS FROM '{path}' AS r WITH r WHERE r.v <> '7' "
                 "RETURN r.v AS v")
    assert len(r.to_list()) == 2499
    profile = r.profile
    assert profile[0]["rows_out"] == 2500
    assert [(p["rows_in"], p["rows_out"]) for p in profile] == [
        (0, 2500), (2500, 2499), (2499, 2499)]


def test_import_creates_a_node_per_row_across_batches(g, tmp_path):
    path = numbers_csv(tmp_path, 2500)
    g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r CREATE (:T {{v: toInteger(r.v)}})")
    assert g.last_mutation_stats["nodes_created"] == 2500
    assert g.cypher("MATCH (t:T) RETURN count(t) AS c, sum(t.v) AS s").to_list() == [
        {"c": 2500, "s": sum(range(2500))}]


def test_failure_in_the_third_batch_leaves_no_node(g, tmp_path):
    g.cypher("CREATE (:Keep {k: 1})")
    path = numbers_csv(tmp_path, 2500)
    with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r "
                 "CREATE (:T {v: 1 / (toInteger(r.v) - 2100)})")
    assert g.cypher("MATCH (n) RETURN labels(n) AS l").to_list() == [{"l": ["Keep"]}]


@pytest.mark.parametrize("setup, create", [
    # Every created node joins a type the graph already holds.
    (["CREATE (:T {v: -1})"], "(:T {v: 1 / (toInteger(r.v) - 2100)})"),
    # Deleted nodes left free slots, which the import's first nodes take again.
    (["UNWIND range(1, 40) AS i CREATE (:T {v: -i})", "MATCH (t:T) WHERE t.v < -1 DELETE t"],
     "(:T {v: 1 / (toInteger(r.v) - 2100)})"),
    # Two types per row.
    (["CREATE (:T {v: -1})", "CREATE (:U {v: -1})"],
     "(:T {v: 1 / (toInteger(r.v) - 2100)}), (:U {v: toInteger(r.v)})"),
])
def test_failed_import_over_existing_types_restores_them(g, tmp_path, setup, create):
    for statement in setup:
        g.cypher(statement)

    def state():
        return [g.cypher(f"MATCH (t:{label}) RETURN t.v AS v ORDER BY v").to_list()
                + g.cypher(f"MATCH (t:{label}) RETURN count(t) AS c").to_list()
                for label in ("T", "U")]

    before = state()
    path = numbers_csv(tmp_path, 2500)
    with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r CREATE {create}")
    assert state() == before
    # The same import without the failing row then keeps every node.
    g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r WITH r WHERE toInteger(r.v) <> 2100 "
             f"CREATE {create}")
    assert g.cypher("MATCH (t:T) RETURN count(t) AS c").to_list() == [
        {"c": before[0][-1]["c"] + 2499}]


def test_constraint_failure_in_the_third_batch_restores_the_type_and_its_indexes(g, tmp_path):
    # The type already holds a node, so every created node joins an existing type-index entry
    # and a unique index; the clash is the 2,101st row, two batches in.
    g.cypher("CREATE CONSTRAINT v_unique FOR (t:T) REQUIRE t.v IS UNIQUE")
    g.cypher("CREATE INDEX FOR (t:T) ON (t.w)")
    g.cypher("CREATE (:T {v: 2100, w: -1})")
    path = numbers_csv(tmp_path, 2500)
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r "
                 "CREATE (:T {v: toInteger(r.v), w: toInteger(r.v) % 7})")
    assert g.cypher("MATCH (t:T) RETURN t.v AS v, t.w AS w").to_list() == [{"v": 2100, "w": -1}]
    assert g.cypher("MATCH (t:T) WHERE t.w = 3 RETURN count(t) AS c").to_list() == [{"c": 0}]
    # The keys of the undone rows are free again; the kept one still is not.
    g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r WITH r WHERE toInteger(r.v) <> 2100 "
             "CREATE (:T {v: toInteger(r.v), w: toInteger(r.v) % 7})")
    assert g.cypher("MATCH (t:T) RETURN count(t) AS c").to_list() == [{"c": 2500}]
    assert g.cypher("MATCH (t:T) WHERE t.w = 3 RETURN count(t) AS c").to_list() == [
        {"c": sum(1 for i in range(2500) if i % 7 == 3 and i != 2100)}]
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher("CREATE (:T {v: 2100})")


def test_failed_delete_import_restores_every_batch(g, tmp_path):
    g.cypher("UNWIND range(0, 2499) AS i CREATE (:T {v: i})")
    path = numbers_csv(tmp_path, 2500)
    with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r "
                 "MATCH (t:T {v: toInteger(r.v)}) "
                 "WITH t, 1 / (toInteger(r.v) - 2100) AS boom DELETE t")
    assert node_count(g) == 2500


def test_empty_file_without_headers_runs_nothing(g, tmp_path):
    path = write_csv(tmp_path, "e.csv", "")
    assert g.cypher(f"LOAD CSV FROM '{path}' AS r CREATE (:T)").to_list() == []
    assert g.last_mutation_stats["nodes_created"] == 0
    assert g.cypher(f"LOAD CSV FROM '{path}' AS r RETURN r").to_list() == []


def test_in_memory_limit_refuses_a_file_over_a_million_rows(g, tmp_path):
    path = numbers_csv(tmp_path, 1_000_001)
    real = os.path.realpath(path)
    for tail in ("RETURN count(*) AS c", "WITH count(*) AS c CREATE (:T {c: c})"):
        with pytest.raises(tovlex.CypherExecutionError) as err:
            g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r {tail}")
        assert "LOAD CSV cannot stream this query because" in str(err.value)
        assert f"— and {real} has more than 1000000 rows." in str(err.value)
    assert node_count(g) == 0
    # A streaming statement reads the same file batch by batch.
    assert g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r WITH r WHERE r.v = '1000000' "
                    "RETURN r.v AS v").to_list() == [{"v": "1000000"}]


# 2,500 rows, more than two batches, each value twice: v = 0, 0, 1, 1, ..., 1249, 1249.
def pairs_csv(tmp_path):
    return write_csv(tmp_path, "p.csv", "v\n" + "".join(f"{i // 2}\n" for i in range(2500)))


# A window function numbers or ranks the whole result, so it holds the file in memory like an
# aggregate does instead of starting again with every batch.
@pytest.mark.parametrize("tail", [
    "RETURN toInteger(r.v) AS v, row_number() OVER (ORDER BY toInteger(r.v)) AS n, "
    "rank() OVER (ORDER BY toInteger(r.v)) AS k",
    "WITH toInteger(r.v) AS v, row_number() OVER (ORDER BY toInteger(r.v)) AS n, "
    "rank() OVER (ORDER BY toInteger(r.v)) AS k RETURN v, n, k",
])
def test_window_functions_see_every_row_on_the_read_path(g, tmp_path, tail):
    rows = g.cypher(f"LOAD CSV WITH HEADERS FROM '{pairs_csv(tmp_path)}' AS r {tail}").to_list()
    assert sorted(r["n"] for r in rows) == list(range(1, 2501))
    assert all(r["k"] == 2 * r["v"] + 1 for r in rows)


@pytest.mark.parametrize("tail", [
    "WITH toInteger(r.v) AS v, row_number() OVER (ORDER BY toInteger(r.v)) AS n, "
    "rank() OVER (ORDER BY toInteger(r.v)) AS k CREATE (:W {v: v, n: n, k: k})",
    "CREATE (w:W {v: toInteger(r.v)}) WITH w, row_number() OVER (ORDER BY w.v) AS n, "
    "rank() OVER (ORDER BY w.v) AS k SET w.n = n, w.k = k",
])
def test_window_functions_see_every_row_on_the_write_path(g, tmp_path, tail):
    g.cypher(f"LOAD CSV WITH HEADERS FROM '{pairs_csv(tmp_path)}' AS r {tail}")
    rows = g.cypher("MATCH (w:W) RETURN w.v AS v, w.n AS n, w.k AS k").to_list()
    assert sorted(r["n"] for r in rows) == list(range(1, 2501))
    assert all(r["k"] == 2 * r["v"] + 1 for r in rows)
    returned = g.cypher(
        f"LOAD CSV WITH HEADERS FROM '{pairs_csv(tmp_path)}' AS r CREATE (x:X {{v: r.v}}) "
        "RETURN x.v AS v, row_number() OVER (ORDER BY toInteger(x.v)) AS n").to_list()
    assert sorted(r["n"] for r in returned) == list(range(1, 2501))


# Spreadsheet tools start a UTF-8 file with a byte-order mark; it is no part of the first name.
BOM = b"\xef\xbb\xbf"


@pytest.mark.parametrize("data, headers, tail, expected", [
    (BOM + b"a,b\n1,2\n", True, "RETURN r.a AS a, keys(r) AS k", [{"a": "1", "k": ["a", "b"]}]),
    (BOM + b'"a",b\n1,2\n', True, "RETURN r.a AS a", [{"a": "1"}]),
    (BOM + b"a,b\n1,2\n", False, "RETURN r[0] AS a", [{"a": "a"}, {"a": "1"}]),
    (BOM + b"a\n1\n", True, "CREATE (n:N {a: r.a}) RETURN n.a AS a", [{"a": "1"}]),
    (BOM, False, "RETURN r", []),
    # Only the file's first bytes: the same bytes later are data.
    (b"a\n" + BOM + b"x\n", True, "RETURN r.a AS a", [{"a": "\ufeffx"}]),
])
def test_a_leading_byte_order_mark_is_dropped(g, tmp_path, data, headers, tail, expected):
    path = write_csv(tmp_path, "bom.csv", data)
    head = "WITH HEADERS " if headers else ""
    assert g.cypher(f"LOAD CSV {head}FROM '{path}' AS r {tail}").to_list() == expected


def test_a_file_of_only_a_byte_order_mark_has_no_header(g, tmp_path):
    path = write_csv(tmp_path, "bom.csv", BOM)
    with pytest.raises(tovlex.CypherExecutionError) as err:
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r RETURN r")
    assert str(err.value) == (
        f"Cypher execution error: LOAD CSV WITH HEADERS was given an empty file: "
        f"{os.path.realpath(path)}")


@pytest.mark.parametrize("text, headers, tail, expected", [
    ("v\n1\n\n2\r\n3", True, "RETURN count(*) AS c", [{"c": 3}]),
    ("v\n1\n2\n3\n", False, "RETURN count(*) AS c", [{"c": 4}]),
    ("a,b\n\"x\ny\",1\n2\n", False, "RETURN count(*) AS c, COUNT(*) AS d",
     [{"c": 3, "d": 3}]),
    ("v\n1\n2\n", True, "RETURN count(*)", [{"count(*)": 2}]),
    ("v\n", True, "RETURN count(*) AS c", [{"c": 0}]),
    ("", False, "RETURN count(*) AS c", [{"c": 0}]),
    ("v\n1\n\n2\n", True, "RETURN count(r.v) AS c", [{"c": 2}]),
    ("v\n1\n2\n", True, "RETURN count(*) AS c, 7 AS k", [{"c": 2, "k": 7}]),
])
def test_count_of_records_matches_the_rows_read(g, tmp_path, text, headers, tail, expected):
    path = write_csv(tmp_path, "c.csv", text)
    head = "WITH HEADERS " if headers else ""
    assert g.cypher(f"LOAD CSV {head}FROM '{path}' AS r {tail}").to_list() == expected


@pytest.mark.parametrize("text, fault", [
    (b"v\n1\n\xff\n", r"field 1 \(column 'v'\) is not valid UTF-8 \(the byte FF at byte 1\)"),
    (b"v\n1\n\"open\n", "opens a quote that is not closed"),
])
def test_count_refuses_a_malformed_file(g, tmp_path, text, fault):
    path = write_csv(tmp_path, "bad.csv", text)
    with pytest.raises(tovlex.CypherExecutionError, match=fault):
        g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r RETURN count(*) AS c")


@pytest.mark.parametrize("tail, expected", [
    ("RETURN r.a AS a", [{"a": "1"}, {"a": "4"}]),
    ("RETURN r AS row", [{"row": {"a": "1", "b": "2", "c": "3"}},
                         {"row": {"a": "4", "b": "5", "c": "6"}}]),
    ("RETURN r.a AS a, keys(r) AS k", [{"a": "1", "k": ["a", "b", "c"]},
                                       {"a": "4", "k": ["a", "b", "c"]}]),
    ("RETURN r['c'] AS c", [{"c": "3"}, {"c": "6"}]),
    ("WITH r AS x RETURN x.c AS c", [{"c": "3"}, {"c": "6"}]),
    ("WITH r, r.a AS a RETURN a, r.c AS c", [{"a": "1", "c": "3"}, {"a": "4", "c": "6"}]),
    ("WITH r.a AS a, r.z AS z, r.b AS b WHERE b = '5' RETURN a, z", [{"a": "4", "z": None}]),
    ("UNWIND [r.a, r.c] AS x RETURN x", [{"x": "1"}, {"x": "3"}, {"x": "4"}, {"x": "6"}]),
    ("MATCH (t:T {v: r.b}) RETURN t.v AS v, r.c AS c", [{"v": "5", "c": "6"}]),
    ("MATCH (t:T) WHERE t.v = r.b RETURN r.a AS a", [{"a": "4"}]),
])
def test_records_read_by_key_or_whole_give_the_same_values(g, tmp_path, tail, expected):
    g.cypher("CREATE (:T {v: '5'})")
    path = write_csv(tmp_path, "w.csv", "a,b,c\n1,2,3\n4,5,6\n")
    assert g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r {tail}").to_list() == expected


@pytest.mark.parametrize("tail, expected", [
    ("CREATE (:N {a: r.a, c: r.c})", [{"a": "1", "c": "3"}, {"a": "4", "c": "6"}]),
    ("MERGE (n:N {a: r.a}) ON CREATE SET n.c = r.c", [{"a": "1", "c": "3"}, {"a": "4", "c": "6"}]),
    ("CREATE (n:N) SET n = r", [{"a": "1", "b": "2", "c": "3"}, {"a": "4", "b": "5", "c": "6"}]),
    ("CREATE (n:N) SET n += r", [{"a": "1", "b": "2", "c": "3"}, {"a": "4", "b": "5", "c": "6"}]),
])
def test_import_reads_the_keys_its_clauses_use(g, tmp_path, tail, expected):
    path = write_csv(tmp_path, "w.csv", "a,b,c\n1,2,3\n4,5,6\n")
    g.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r {tail}")
    got = g.cypher("MATCH (n:N) RETURN n.a AS a, n.b AS b, n.c AS c ORDER BY a").to_list()
    assert [{k: v for k, v in row.items() if v is not None} for row in got] == expected


def test_sessions_and_transactions_may_read_local_files(g, tmp_path):
    path = write_csv(tmp_path, "s.csv", "a\n1\n")
    s = g.session()
    assert s.cypher(f"LOAD CSV WITH HEADERS FROM '{path}' AS r RETURN r.a AS a").to_list() == [
        {"a": "1"}]
