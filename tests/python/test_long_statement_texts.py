"""A statement of more than 524,288 tokens is refused as it is tokenized, with a message that
points to parameters and the bulk loaders; the entries show the message and go on. Parsing takes
memory in proportion to a statement's tokens, so the statements within the limit, and the caches
that keep parsed statements and plans, stay within a few hundred MiB, and a long string literal
(one token) costs its length: the probes run in children under an address-space limit."""
import resource
import subprocess
import sys
import textwrap

import pytest

import tovlex
from mcp_calls import call_tools

MIB = 1 << 20
LIMIT_TEXT = "has more than 524288 tokens (names, numbers, symbols and literals), past the limit"
TOKENS = 1 << 19


def run_limited(code, address_space):
    """Runs `code` in a child whose address space is limited; returns its output."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=300, preexec_fn=limit)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout


# Each was a MemoryError under 2 GiB: every token of the text took tens of bytes before the
# statement's fault (or its end) was found.
LONG_TEXTS = {
    "parentheses": "'(' * (24 << 20)",
    "a written list": "'RETURN size([' + '1,' * (12 << 20) + '1]) AS n'",
    "a sum": "'RETURN 1' + '+1' * (12 << 20)",
    "a list just past the limit": "'RETURN size([' + '1,' * ((1 << 18) - 2) + '1]) AS n'",
}

ENTRIES = {
    "graph": "g.cypher(text)",
    "explain": "g.cypher('EXPLAIN ' + text)",
    "session": "g.session().cypher(text)",
    "cursor": "g.session().cursor().cypher(text)",
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("text", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
def test_a_long_text_is_refused_with_the_limit_and_the_graph_goes_on(text, entry):
    out = run_limited(f"""
        import tovlex
        g = tovlex.KnowledgeGraph()
        text = {text}
        try:
            {entry}
            print("no error")
        except tovlex.CypherSyntaxError as e:
            print(e)
        del text
        print(g.cypher("MATCH (n) RETURN count(n) AS c").to_list())
    """, address_space=2 << 30)
    assert LIMIT_TEXT in out and "as parameters ($name)" in out, out
    assert out.splitlines()[-1] == "[{'c': 0}]", out


def test_a_long_string_literal_costs_its_length():
    # One token of 24 MiB: written into the text or passed as a parameter, it is stored whole,
    # within an address space far below what tens of bytes a character would take.
    out = run_limited("""
        import tovlex
        g = tovlex.KnowledgeGraph()
        text = 'a' * (24 << 20)
        g.cypher("CREATE (:Doc {id: 1, text: '" + text + "'})")
        g.cypher("CREATE (:Doc {id: 2, text: $text})", params={"text": text})
        del text
        print(g.cypher("MATCH (d:Doc) RETURN d.id AS id, size(d.text) AS n ORDER BY id").to_list())
    """, address_space=1 << 30)
    assert out.strip() == f"[{{'id': 1, 'n': {24 * MIB}}}, {{'id': 2, 'n': {24 * MIB}}}]", out


def test_the_same_values_pass_as_a_parameter():
    g = tovlex.KnowledgeGraph()
    values = [1] * (TOKENS // 2 + 10)
    with pytest.raises(tovlex.CypherSyntaxError, match="has more than 524288 tokens"):
        g.cypher("RETURN size(" + repr(values) + ") AS n")
    assert g.cypher("RETURN size($v) AS n", params={"v": values}).to_list() == [{"n": len(values)}]


# The costliest statements within the limit: a written list of a quarter of a million numbers
# (tested for membership, which plans a set of them), of maps, of negated numbers.
WORST_WITHIN = {
    "membership list": ("'MATCH (n) WHERE n.id IN [' + '1,' * (TOKENS // 2 - 40) + '1] "
                        "RETURN count(*) AS c'", "[{'c': 1}]"),
    "list": ("'RETURN size([' + '1,' * (TOKENS // 2 - 20) + '1]) AS c'", f"[{{'c': {TOKENS // 2 - 19}}}]"),
    "maps": ("'RETURN size([' + '{a:1},' * (TOKENS // 6 - 4) + '{a:1}]) AS c'",
             f"[{{'c': {TOKENS // 6 - 3}}}]"),
    "negations": ("'RETURN size([' + '-1,' * (TOKENS // 3 - 7) + '-1]) AS c'",
                  f"[{{'c': {TOKENS // 3 - 6}}}]"),
}


@pytest.mark.parametrize("text, expected", WORST_WITHIN.values(), ids=WORST_WITHIN.keys())
def test_the_costliest_statements_within_the_limit_run_in_little_memory(text, expected):
    out = run_limited(f"""
        import tovlex
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:N {{id: 1}})")
        TOKENS = 1 << 19
        text = {text}
        print(g.cypher(text, timeout_ms=0).to_list())
    """, address_space=768 * MIB)
    assert out.strip() == expected


def test_many_distinct_long_statements_do_not_pile_up_in_the_caches():
    # Each kept statement of a written list of a quarter of a million numbers took about 50 MiB between
    # the parsed statement and its plan: twenty of them took 1 GiB.
    out = run_limited("""
        import tovlex
        g = tovlex.KnowledgeGraph()
        for i in range(20):
            text = f"RETURN {i} + size([" + "1," * ((1 << 18) - 20) + "1]) AS n"
            [row] = g.cypher(text, timeout_ms=0).to_list()
            assert row == {"n": i + (1 << 18) - 19}, row
        print(g.cypher("RETURN 'done' AS d").to_list())
    """, address_space=1 << 30)
    assert out.strip() == "[{'d': 'done'}]"


def test_the_mcp_query_tool_reports_the_limit_and_serves_the_next_call(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Kept {id: 1})")
    g.save(str(path))
    long_query = "RETURN size([" + "1," * MIB + "1]) AS n"
    [(refused, refused_is_error), (after, after_is_error)] = call_tools(
        tmp_path, ["--graph", str(path)],
        [("cypher_query", {"query": long_query}),
         ("cypher_query", {"query": "MATCH (k:Kept) RETURN k.id AS id"})])
    assert refused_is_error and LIMIT_TEXT in refused and "$name" in refused, refused
    assert not after_is_error and "1" in after, after


@pytest.mark.parametrize("how", ["piped line", ".read file"])
def test_the_shell_prints_the_limit_and_goes_on(how, tmp_path):
    long_statement = "RETURN size([" + "1," * MIB + "1]) AS n;\n"
    if how == ".read file":
        (tmp_path / "long.cypher").write_text(long_statement)
        long_statement = ".read long.cypher\n"
    stdin = "CREATE (:Kept);\n" + long_statement + "RETURN 424242 AS alive;\n.save g.tvx\n"
    run = subprocess.run([sys.executable, "-m", "tovlex"], input=stdin.encode(),
                         capture_output=True, cwd=tmp_path, timeout=120)
    out, err = run.stdout.decode(), run.stderr.decode()
    # The refused statement is reported, the rest runs, and piped input ends non-zero for it.
    assert run.returncode == 1, err[-2000:]
    [error, count] = err.splitlines()
    assert error.startswith("error: ") and LIMIT_TEXT in error and "$name" in error, error
    assert count.startswith("Error: 1 of the statements"), count
    assert "424242" in out
    kept = tovlex.load(str(tmp_path / "g.tvx"))
    assert kept.cypher("MATCH (k:Kept) RETURN count(k) AS c").to_list() == [{"c": 1}]
