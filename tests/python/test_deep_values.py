"""Deeply nested and very large values: JSON read by parse_json and by the records loader,
lists and maps built by a statement, reduce() under the statement's limits, and the collection
safety limit of built strings and lists."""

import json
import os
import signal
import subprocess
import sys
import threading

import pytest

import tovlex
from tovlex import tovlex as native

LIMIT = 128  # levels of nesting a saved graph can hold, a scalar counting one
TOO_DEEP_TAIL = ("nests lists and maps more than 128 levels deep, the most a saved graph can "
                 "hold. Flatten the value, or store it as text.")
BUILT_TOO_DEEP = ("value cannot be built: it would nest lists and maps more than 128 levels deep, "
                  "the most a saved graph can hold. Flatten the value, or store it as text.")
SAFETY = "exceeding the 256 MiB collection safety limit"
CHILD_PATIENCE_S = 120  # a child that has not finished by then is hung


def arrays(levels, inner=""):
    return "[" * levels + inner + "]" * levels


def python_nested(levels):
    """`levels` levels: lists around an integer."""
    v = 1
    for _ in range(levels - 1):
        v = [v]
    return v


def run_child(script, *args):
    """Runs `script` in a fresh interpreter, so that a crash ends the child, not the test run."""
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                          text=True, timeout=CHILD_PATIENCE_S)


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


# ---- parse_json ---------------------------------------------------------------------------------

def test_parse_json_of_a_very_deep_document_is_null_in_a_child_process():
    script = ("import sys, tovlex\n"
              "t = '[' * 30000 + ']' * 30000\n"
              "print(tovlex.KnowledgeGraph().cypher('RETURN parse_json($t) AS v',\n"
              "                                     params={'t': t}).to_list())\n")
    out = run_child(script)
    assert (out.returncode, out.stdout.strip()) == (0, "[{'v': None}]"), out.stderr


@pytest.mark.parametrize("text, reads", [
    # 128 levels are a value a graph can hold; one more is bad JSON for parse_json.
    (arrays(LIMIT), True),
    (arrays(LIMIT - 1, "1"), True),
    (arrays(LIMIT - 1, '{"a": 1}'), False),
    (arrays(LIMIT, "1"), False),
    (arrays(LIMIT + 1), False),
    (arrays(100000), False),
], ids=["128-arrays", "127-arrays-around-a-scalar", "127-arrays-around-an-object",
        "128-arrays-around-a-scalar", "129-arrays", "100000-arrays"])
def test_parse_json_reads_what_a_graph_can_hold(g, text, reads):
    got = g.cypher("RETURN parse_json($t) AS v", params={"t": text}).to_list()[0]["v"]
    assert got == (json.loads(text) if reads else None)


# ---- the records loader -------------------------------------------------------------------------

def records_text(value_text, group="nodes"):
    """A records document whose first record carries `value_text` (JSON) under 'v'."""
    nodes = '{"type": "T", "id_field": "id", "records": [{"id": 1, "v": %s}]}'
    knows = ('{"type": "R", "source_type": "T", "source_id_field": "a", "target_type": "T", '
             '"target_id_field": "b", "records": [{"a": 1, "b": 1, "v": %s}]}')
    if group == "nodes":
        return '{"nodes": [%s]}' % (nodes % value_text)
    return '{"nodes": [%s], "connections": [%s]}' % (nodes % "1", knows % value_text)


def refusal(context):
    return f"{context}.records[0]: property 'v' cannot be stored: its value {TOO_DEEP_TAIL}"


def test_records_loader_refuses_a_very_deep_value_in_a_child_process():
    script = ("import sys\n"
              "from tovlex import tovlex as native\n"
              "doc = ('{\"nodes\": [{\"type\": \"T\", \"id_field\": \"id\", \"records\": '\n"
              "       '[{\"id\": 1, \"v\": ' + '[' * 30000 + ']' * 30000 + '}]}]}')\n"
              "try:\n"
              "    native.from_records_native(doc)\n"
              "    print('accepted')\n"
              "except ValueError as e:\n"
              "    print(e)\n")
    out = run_child(script)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == refusal("from_records: nodes[0]")


@pytest.mark.parametrize("group, context", [
    ("nodes", "from_records: nodes[0]"),
    ("connections", "from_records: connections[0]"),
])
@pytest.mark.parametrize("value_text", [arrays(LIMIT + 1), arrays(LIMIT, "1"), arrays(1000),
                                        arrays(LIMIT - 1, '{"a": [1]}')],
                         ids=["129-arrays", "128-arrays-around-a-scalar", "1000-arrays",
                              "deep-object"])
def test_records_loader_refuses_at_load_what_a_save_could_not_write(group, context, value_text):
    with pytest.raises(ValueError) as info:
        native.from_records_native(records_text(value_text, group))
    assert str(info.value) == refusal(context)


@pytest.mark.parametrize("group, read", [
    ("nodes", "MATCH (n:T) RETURN n.v AS v"),
    ("connections", "MATCH ()-[r:R]->() RETURN r.v AS v"),
])
def test_records_loader_keeps_a_value_as_deep_as_a_save_can_write(group, read, tmp_path):
    g = native.from_records_native(records_text(arrays(LIMIT - 1, "1"), group))
    want = [{"v": python_nested(LIMIT)}]
    assert g.cypher(read).to_list() == want
    path = str(tmp_path / "deep.tvx")
    g.save(path)
    assert tovlex.load(path).cypher(read).to_list() == want


# ---- values a statement builds ------------------------------------------------------------------

def test_a_statement_cannot_build_a_value_deeper_than_a_graph_holds_in_a_child_process():
    script = ("import tovlex\n"
              "try:\n"
              "    tovlex.KnowledgeGraph().cypher(\n"
              "        'RETURN size(reduce(s = [], x IN range(1, 100000) | [s])) AS n')\n"
              "    print('built')\n"
              "except tovlex.CypherExecutionError as e:\n"
              "    print(e)\n")
    out = run_child(script)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"Cypher execution error: {BUILT_TOO_DEEP}"


# Each way a statement builds a list or map, wrapping the integer 1 once per step of a fold over
# range(1, $n), with the most steps whose result a graph can hold.
WRAPS = {
    "list literal": ("RETURN reduce(s = 1, x IN range(1, $n) | [s]) AS v", 127),
    # A map's entries may be as deep as a property (it may become a node's properties).
    "map literal": ("RETURN reduce(s = 1, x IN range(1, $n) | {k: s}) AS v", 128),
    "comprehension": ("RETURN reduce(s = 1, x IN range(1, $n) | [y IN [1] | s]) AS v", 127),
    # Two levels a step: 1 + 2 * 63 = 127 levels, and a map of 128 goes into no list.
    "list plus value": ("RETURN reduce(s = 1, x IN range(1, $n) | [] + {k: s}) AS v", 63),
    "collect": ("UNWIND [1] AS i WITH reduce(s = 1, x IN range(1, $n) | {k: s}) AS m "
                "RETURN collect(m) AS v", 126),
}


@pytest.mark.parametrize("how", list(WRAPS))
def test_built_values_stop_at_the_nesting_a_save_can_hold(g, how):
    query, steps = WRAPS[how]
    assert g.cypher(query, params={"n": steps}).to_list()[0]["v"] is not None
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query, params={"n": steps + 1})
    assert str(info.value) == f"Cypher execution error: {BUILT_TOO_DEEP}"


def test_a_built_value_as_deep_as_a_graph_holds_is_stored_and_saved(g):
    g.cypher("CREATE (:N {p: reduce(s = 1, x IN range(1, $n) | [s])})", params={"n": LIMIT - 1})
    read = "MATCH (n:N) RETURN n.p AS v"
    assert tovlex.from_bytes(g.to_bytes()).cypher(read).to_list() == [{"v": python_nested(LIMIT)}]


# ---- reduce() under the statement's limits ------------------------------------------------------

# Each step runs a small comprehension, so the whole fold takes seconds.
SLOW_REDUCE = ("RETURN reduce(s = 0, x IN range(1, 8000000) | s + size([y IN range(1, 10) | y])) "
               "AS v")


def test_reduce_stops_at_the_deadline(g):
    with pytest.raises(tovlex.CypherTimeoutError):
        g.cypher(SLOW_REDUCE, timeout_ms=100)


def test_reduce_stops_at_the_work_budget(g):
    query = "RETURN reduce(s = 0, x IN $l | s + x) AS v"
    assert g.cypher(query, params={"l": list(range(1000))}, max_work_units=1000).to_list() == [
        {"v": 499500}]
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query, params={"l": list(range(1001))}, max_work_units=1000)
    assert str(info.value) == (
        "Cypher execution error: Query produced 1001 work units while executing reduce(), "
        "exceeding the max_work_units budget of 1000. Add a LIMIT clause or raise "
        "max_work_units.")


@pytest.mark.skipif(os.name != "posix", reason="POSIX signals only")
def test_ctrl_c_during_reduce_interrupts_it(g):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            g.cypher(SLOW_REDUCE, timeout_ms=0)
    finally:
        timer.cancel()
    assert str(info.value) == "Query interrupted"


def test_reduce_appends_to_its_accumulator_without_copying_it(g):
    # Quadratic copying made this take tens of seconds; it is linear now.
    got = g.cypher("RETURN size(reduce(s = [], x IN range(1, 200000) | s + [x])) AS n, "
                   "reduce(s = [], x IN range(1, 5) | s + [x]) AS l, "
                   "size(reduce(t = '', x IN range(1, 200000) | t + 'ab')) AS t").to_list()
    assert got == [{"n": 200000, "l": [1, 2, 3, 4, 5], "t": 400000}]


# ---- the collection safety limit ----------------------------------------------------------------

def test_a_string_stops_at_the_collection_safety_limit(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("RETURN size(reduce(s = 'ab', x IN range(1, 29) | s + s)) AS n")
    assert str(info.value) == ("Cypher execution error: string concatenation would build a "
                               f"string of 536870912 bytes, {SAFETY}")


def test_replace_stops_at_the_collection_safety_limit(g):
    # 2^20 matches, each replaced by 2^9 bytes: 512 MiB.
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("RETURN size(replace($t, 'a', $w)) AS n",
                 params={"t": "a" * (1 << 20), "w": "b" * (1 << 9)})
    assert str(info.value).startswith("Cypher execution error: replace() would build a string of ")
    assert str(info.value).endswith(SAFETY)


def test_a_list_stops_at_the_collection_safety_limit(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        # A budget of its own, so that the two ranges pass the query's count of collection items.
        g.cypher("RETURN size(range(1, 4500000) + range(1, 4500000)) AS n",
                 max_work_units=100_000_000)
    assert str(info.value) == ("Cypher execution error: list concatenation would materialize "
                               f"9000000 items (288000000 bytes), {SAFETY}")
