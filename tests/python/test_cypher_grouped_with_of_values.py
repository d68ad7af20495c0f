"""A MATCH into a WITH of values into a grouping (messages by year and length class): the answers
and the failures are the same whether the query pool has one worker (the WITH's values stream
into the grouping however many rows there are) or several (enough rows are projected by the
WITH in parallel first), on memory and disk graphs, and they are the ones worked out here from
the fixture's own rows.

The fixture has more rows than a parallel projection starts at, node types with and without the
property, a creation date of each kind (integer, float, and, in one fixture, text), missing lengths, and creators of
which some lack the label the pattern asks for."""
import json
import math
import os
import subprocess
import sys

import pytest

POSTS = 6000
YEAR = 100000000

FIXTURE = [
    "CREATE (:Tag {id: 0})",
    "UNWIND range(0, 39) AS i CREATE (:Person {id: i, creationDate: 201000000000 + i})",
    "UNWIND range(0, 3) AS i CREATE (:Bot {id: i})",
    "UNWIND range(0, 9) AS i CREATE (:Forum {id: i, creationDate: 201000000000 + i})",
    f"UNWIND range(0, {POSTS - 1}) AS i MATCH (u:Person {{id: i % 40}}) "
    f"CREATE (:Post {{id: i, creationDate: (2010 + i % 3) * {YEAR} + i, "
    "length: CASE WHEN i % 97 = 0 THEN null ELSE i % 211 END})-[:HAS_CREATOR]->(u)",
    "UNWIND range(0, 3) AS i MATCH (b:Bot {id: i}) "
    "CREATE (:Post {id: 100000 + i, creationDate: 201100000000 + i, length: 5})-[:HAS_CREATOR]->(b)",
    "MATCH (u:Person {id: 0}) "
    "CREATE (:Note {creationDate: 201100000000.5, length: 100})-[:HAS_CREATOR]->(u), "
    "(:Note {length: 20})-[:HAS_CREATOR]->(u)",
    # A type whose creation dates are all floats.
    "UNWIND range(0, 4) AS i MATCH (u:Person {id: i}) "
    "CREATE (:Essay {creationDate: 201000000000.25 + i, length: 50 + i})-[:HAS_CREATOR]->(u)",
]
# A text among the creation dates: a WITH reading them may then fail on some row, so it is not
# streamed into the grouping; without it, it is.
TEXT_NOTE = ("MATCH (u:Person {id: 0}) "
             "CREATE (:Note {creationDate: 'early', length: 10})-[:HAS_CREATOR]->(u)")
# Written to a reopened disk graph after its save.
LATER = ("MATCH (u:Person {id: 1}) CREATE (:Post {id: 200000, creationDate: 201000000005, "
         "length: 300})-[:HAS_CREATOR]->(u)")

SUMMARY = ("MATCH (m{label})-[:HAS_CREATOR]->(:Person) WHERE m.creationDate < $date "
           "WITH m.creationDate / {divisor} AS year, m.length AS length "
           "RETURN year, CASE WHEN length < 40 THEN 0 WHEN length < 80 THEN 1 WHEN length < 160 THEN 2 "
           "ELSE 3 END AS lengthClass, count(*) AS n, sum(length) AS total "
           "ORDER BY year DESC, lengthClass")


def messages(written_later, with_text):
    """(label, creationDate, length, creator is a Person) of every node with a HAS_CREATOR."""
    out = [("Post", (2010 + i % 3) * YEAR + i, None if i % 97 == 0 else i % 211, True)
           for i in range(POSTS)]
    out += [("Post", 201100000000 + i, 5, False) for i in range(4)]
    out += [("Note", 201100000000.5, 100, True), ("Note", None, 20, True)]
    if with_text:
        out.append(("Note", "early", 10, True))
    out += [("Essay", 201000000000.25 + i, 50 + i, True) for i in range(5)]
    if written_later:
        out.append(("Post", 201000000005, 300, True))
    return out


def length_class(length):
    if length is None:
        return 3
    return 0 if length < 40 else 1 if length < 80 else 2 if length < 160 else 3


def expected_residues(written_later, with_text):
    """-creationDate % 7 (the dividend's sign kept) and whether length - 1 is below 100, with
    the count and the sum of length - 1."""
    groups = {}
    for _, created, length, by_person in messages(written_later, with_text):
        if not by_person or not isinstance(created, (int, float)):
            continue
        r = -math.fmod(created, 7) if isinstance(created, float) else -(created % 7)
        c = 0 if length is not None and length - 1 < 100 else 1
        n, total = groups.get((r, c), (0, 0))
        groups[(r, c)] = (n + 1, total + (length - 1 if length is not None else 0))
    return [[r, c, groups[(r, c)][0], groups[(r, c)][1]] for r, c in sorted(groups)]


def expected_summary(written_later, with_text, label, date):
    groups = {}
    for kind, created, length, by_person in messages(written_later, with_text):
        if not by_person or (label and kind != label):
            continue
        if not isinstance(created, (int, float)) or not created < date:
            continue
        year = created // YEAR if isinstance(created, int) else created / YEAR
        n, total = groups.get((year, length_class(length)), (0, 0))
        groups[(year, length_class(length))] = (n + 1, total + (length or 0))
    keys = sorted(groups, key=lambda k: (-k[0], k[1]))
    return [[year, cls, groups[(year, cls)][0], groups[(year, cls)][1]] for year, cls in keys]


# (name, statement, parameters, what it gives: "summary" with its label, or the failure's words)
CASES = [
    ("unlabelled start", SUMMARY.format(label="", divisor=YEAR), {"date": 201200003000}, ("summary", "")),
    ("unlabelled, every row", SUMMARY.format(label="", divisor=YEAR), {"date": 999900000000},
     ("summary", "")),
    ("labelled start", SUMMARY.format(label=":Post", divisor=YEAR), {"date": 201200003000},
     ("summary", "Post")),
    ("negation and modulo",
     "MATCH (m)-[:HAS_CREATOR]->(:Person) WHERE m.creationDate < $date "
     "WITH -m.creationDate % 7 AS r, m.length - 1 AS l "
     "RETURN r, CASE WHEN l < 100 THEN 0 ELSE 1 END AS c, count(*) AS n, sum(l) AS total ORDER BY r, c",
     {"date": 999900000000}, ("residues", "")),
    ("WITH divides by zero", SUMMARY.format(label="", divisor="$zero"),
     {"date": 999900000000, "zero": 0}, ("fails", "zero")),
    ("WITH leaves the integer range",
     "MATCH (m)-[:HAS_CREATOR]->(:Person) WHERE m.creationDate < $date "
     "WITH m.creationDate * 9223372036854775807 AS big, m.length AS length "
     "RETURN big % 2 AS parity, count(*) AS n", {"date": 999900000000}, ("fails", "overflow")),
    ("grouping divides by zero",
     "MATCH (m)-[:HAS_CREATOR]->(:Person) WHERE m.creationDate < $date "
     "WITH m.creationDate / 100000000 AS year, m.length AS length "
     "RETURN year, length / $zero AS q, count(*) AS n", {"date": 999900000000, "zero": 0},
     ("fails", "zero")),
]

CHILD = r"""
import json, sys
import tovlex
storage, path, fixture, later, cases = (sys.argv[1], sys.argv[2], json.loads(sys.argv[3]),
                                        sys.argv[4], json.loads(sys.argv[5]))
if storage in ("memory", "mapped", "memory, loaded from frames"):
    g = tovlex.KnowledgeGraph(storage=storage.split(",")[0])
else:
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
if storage == "memory, loaded from frames":
    # Persons, posts and their creators as a loader puts them in columns.
    import pandas as pd
    posts, year = int(sys.argv[6]), int(sys.argv[7])
    g.add_nodes(pd.DataFrame({"id": range(40), "creationDate": [201000000000 + i for i in range(40)]}),
                "Person", "id")
    g.add_nodes(pd.DataFrame({"id": range(posts),
                              "creationDate": [(2010 + i % 3) * year + i for i in range(posts)],
                              "length": [None if i % 97 == 0 else i % 211 for i in range(posts)]}),
                "Post", "id")
    g.add_relationships(pd.DataFrame({"src": range(posts), "dst": [i % 40 for i in range(posts)]}),
                        "HAS_CREATOR", "Post", "src", "Person", "dst")
    fixture = [t for t in fixture if "CREATE (:Person" not in t and "CREATE (:Post {id: i," not in t]
for text in fixture:
    g.cypher(text)
if storage.startswith("disk, reopened"):
    g.save(path)
    g.close()
    g = tovlex.open(path)
if storage == "disk, reopened and written since":
    g.cypher(later)
out = []
for text, params in cases:
    for parallel in (False, True):
        try:
            rows = g.cypher(text, params=params, parallel=parallel).to_list()
            out.append({"rows": [list(r.values()) for r in rows]})
        except Exception as error:
            out.append({"error": type(error).__name__, "message": str(error)})
print(json.dumps(out))
"""

STORAGES = ["memory", "memory, loaded from frames", "mapped", "disk", "disk, reopened", "disk, reopened and written since"]


def answers(storage, with_text, workers, tmp_path):
    env = dict(os.environ, TOVLEX_QUERY_THREADS=str(workers))
    path = str(tmp_path / f"graph-{workers}")
    fixture = FIXTURE + [TEXT_NOTE] if with_text else FIXTURE
    cases = json.dumps([[text, params] for _, text, params, _ in CASES])
    done = subprocess.run([sys.executable, "-c", CHILD, storage, path, json.dumps(fixture), LATER, cases,
                           str(POSTS), str(YEAR)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("with_text", [False, True], ids=["numbers", "a text among them"])
@pytest.mark.parametrize("storage", STORAGES)
def test_summary_answers_with_one_worker_and_several(storage, with_text, tmp_path):
    one = answers(storage, with_text, 1, tmp_path)
    several = answers(storage, with_text, 3, tmp_path)
    written_later = storage == "disk, reopened and written since"
    for index, (name, _, params, (kind, detail)) in enumerate(CASES):
        for run, parallel in ((2 * index, False), (2 * index + 1, True)):
            label = f"{name}, parallel={parallel}"
            assert one[run] == several[run], label
            if kind == "residues":
                assert one[run] == {"rows": expected_residues(written_later, with_text)}, label
            elif kind == "summary":
                assert one[run] == {"rows": expected_summary(written_later, with_text, detail, params["date"])}, label
            else:
                assert "error" in one[run], label
                assert detail in one[run]["message"].lower(), (label, one[run])
