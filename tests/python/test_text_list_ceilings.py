"""text_ngrams() and split() count the list they would build, items and text together, against
the 256 MiB collection safety limit before building any of it: past the limit the statement fails
with that message at once, within an address-space limit far below what the list would take."""
import resource
import subprocess
import sys
import textwrap

import pytest

import tovlex

MIB = 1 << 20


def run_limited(code, address_space=3 << 30):
    """Runs `code` in a child whose address space is limited; returns its output."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=300, preexec_fn=limit)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout


@pytest.mark.parametrize("doublings, call, what", [
    # one MiB of text, windows of 500,000 characters: about 262 GB of text
    (20, "text_ngrams(s, 500000)", "text_ngrams()"),
    # 128 MiB of text: 134 million one-character strings
    (27, "text_ngrams(s, 1)", "text_ngrams()"),
    (27, "split(s, '')", "split()"),
    (27, "split(s, 'a')", "split()"),
])
def test_a_list_past_the_limit_is_refused_before_it_is_built(doublings, call, what):
    out = run_limited(f"""
        import tovlex
        g = tovlex.KnowledgeGraph()
        try:
            g.cypher("WITH reduce(s = 'a', i IN range(1, {doublings}) | s + s) AS s "
                     "RETURN size({call}) AS n", timeout_ms=0)
            print("no error")
        except tovlex.CypherError as e:
            print(e)
    """)
    assert what in out and "exceeding the 256 MiB collection safety limit" in out, out


@pytest.mark.parametrize("query, expected", [
    ("RETURN text_ngrams('abcd', 2) AS v", ["ab", "bc", "cd"]),
    ("RETURN text_ngrams('añb', 2) AS v", ["añ", "ñb"]),
    ("RETURN text_ngrams('ab', 3) AS v", []),
    ("RETURN text_ngrams('', 1) AS v", []),
    ("RETURN text_ngrams('abc', 3) AS v", ["abc"]),
    ("RETURN split('a,b,,c', ',') AS v", ["a", "b", "", "c"]),
    ("RETURN split('añb', '') AS v", ["a", "ñ", "b"]),
    ("RETURN split('', ',') AS v", [""]),
    ("RETURN split('a--b--', '--') AS v", ["a", "b", ""]),
    ("RETURN split('aaa', 'aa') AS v", ["", "a"]),
])
def test_lists_within_the_limit_are_as_before(query, expected):
    assert tovlex.KnowledgeGraph().cypher(query).to_list() == [{"v": expected}]


def test_a_list_just_within_the_limit_is_built():
    g = tovlex.KnowledgeGraph()
    # 4 MiB of text split into 4 Mi pieces: 128 MiB of items, within the limit
    rows = g.cypher("WITH reduce(s = 'a', i IN range(1, 22) | s + s) AS s "
                    "RETURN size(split(s, '')) AS n", timeout_ms=0).to_list()
    assert rows == [{"n": 4 * MIB}]


def test_reversing_a_large_text_costs_its_own_size():
    # 128 MiB of text reversed in an address space of 1.5 GiB: a few bytes per character at most.
    out = run_limited("""
        import tovlex
        g = tovlex.KnowledgeGraph()
        print(g.cypher("WITH reduce(s = 'aé', i IN range(1, 26) | s + s) AS s "
                       "WITH reverse(s) AS r RETURN size(r) AS n, substring(r, 0, 4) AS head",
                       timeout_ms=0).to_list())
    """, address_space=1536 * MIB)
    assert out.strip() == "[{'n': 134217728, 'head': 'éaéa'}]", out


@pytest.mark.parametrize("query, expected", [
    ("RETURN reverse('añb€c') AS v", "c€bña"),
    ("RETURN reverse('') AS v", ""),
    ("RETURN reverse('a') AS v", "a"),
    ("RETURN reverse([1, 'x', null]) AS v", [None, "x", 1]),
])
def test_reverse_keeps_characters_whole(query, expected):
    assert tovlex.KnowledgeGraph().cypher(query).to_list() == [{"v": expected}]


# What a comprehension, a filter or a reduce() builds, items and bytes: each past the collection
# ceiling, within an address space far below what it would take.
BUILDS = {
    "an 8 MiB text copied into 200 items":
        "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
        "RETURN size([x IN range(1, 200) | s]) AS n",
    "eight million lists of sixteen":
        "RETURN size([x IN range(1, 8000000) | [x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x]]) AS n",
    "a filter keeping copies of a large text":
        "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
        "RETURN size([x IN [s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s] + "
        "[s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s] WHERE size(x) > 0]) AS n",
    "a list concatenated in a loop":
        "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
        "RETURN size(reduce(acc = [], x IN range(1, 200) | acc + [s])) AS n",
    # Bodies that are not `acc + ...`: the growth of each step's result is what is charged.
    "a list grown by two items a step":
        "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
        "RETURN size(reduce(acc = [], x IN range(1, 200) | acc + [s] + [s])) AS n",
    "a list grown at its front":
        "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
        "RETURN size(reduce(acc = [], x IN range(1, 400) | [s] + acc)) AS n",
    "a list grown in a branch of CASE":
        "WITH reduce(s = 'a', i IN range(1, 23) | s + s) AS s "
        "RETURN size(reduce(acc = [], x IN range(1, 400) | "
        "CASE WHEN x > 0 THEN acc + [s] ELSE acc END)) AS n",
}


@pytest.mark.parametrize("case", list(BUILDS))
def test_what_a_comprehension_builds_is_charged_to_the_collection_budget(case):
    out = run_limited(f"""
        import tovlex
        g = tovlex.KnowledgeGraph()
        try:
            g.cypher({BUILDS[case]!r}, timeout_ms=0)
            print("no error")
        except tovlex.CypherError as e:
            print(e)
    """, address_space=2 << 30)
    assert "Query materialized" in out and "collection items while executing" in out, out
    # a list literal holding copies of the text inside the body is charged as it is made
    assert any(f"while executing {what}," in out
               for what in ("a list comprehension", "reduce()", "a list literal")), out


def test_a_comprehension_within_the_budget_answers_and_a_set_budget_refuses_it():
    g = tovlex.KnowledgeGraph()
    query = "RETURN size([x IN range(1, 1000) WHERE x % 2 = 0 | [x, x]]) AS n"
    assert g.cypher(query).to_list() == [{"n": 500}]
    # The same message as collect() under an explicit budget.
    with pytest.raises(tovlex.CypherError) as built:
        g.cypher(query, max_work_units=1200)
    with pytest.raises(tovlex.CypherError) as collected:
        g.cypher("UNWIND range(1, 1000) AS x RETURN collect([x, x]) AS c", max_work_units=1200)
    for error, label in ((built, "a list comprehension"), (collected, "collect()")):
        assert "Query consumed" in str(error.value), error.value
        assert f"collection items while executing {label}" in str(error.value), error.value


# reduce() bodies over range(1, 1000) that build 2000 items in all (a list, or a text grown by
# 64 bytes a step), or build nothing: (start, body, size of the result, built).
PAD = "x" * 64
REDUCE_BODIES = [
    ("[0, 0]", "acc + [x, x]", 2002, True),
    ("[0, 0]", "[x, x] + acc", 2002, True),
    ("[0, 0]", "acc + [x] + [x]", 2002, True),
    ("[0, 0]", "CASE WHEN x > 0 THEN acc + [x, x] ELSE acc END", 2002, True),
    ("[0, 0]", "CASE WHEN x > 0 THEN [x] + acc + [x] ELSE [] END", 2002, True),
    ("''", f"'{PAD}' + acc", 64000, True),
    # The same accumulator handed on, or replaced by one as large: nothing is built.
    ("[0, 0]", "CASE WHEN x > 0 THEN acc ELSE acc + [x] END", 2, False),
    ("[0, 0]", "[acc[0], x]", 2, False),
    ("''", f"substring('{PAD}' + acc, 0, 64)", 64, False),
]


@pytest.mark.parametrize("start, body, size, built", REDUCE_BODIES,
                         ids=[b.replace(PAD, "pad") for _, b, _, _ in REDUCE_BODIES])
def test_a_reduce_that_grows_a_list_or_text_is_charged_whatever_its_body(start, body, size, built):
    g = tovlex.KnowledgeGraph()
    query = f"RETURN size(reduce(acc = {start}, x IN range(1, 1000) | {body})) AS n"
    assert g.cypher(query).to_list() == [{"n": size}]
    # 1000 steps and 2000 items built pass a budget of 2500; the steps alone do not.
    if built:
        with pytest.raises(tovlex.CypherError) as refused:
            g.cypher(query, max_work_units=2500)
        assert "collection items while executing reduce()" in str(refused.value), refused.value
    else:
        assert g.cypher(query, max_work_units=2500).to_list() == [{"n": size}]
