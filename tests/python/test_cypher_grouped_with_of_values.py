"""A MATCH into a WITH of values into a grouping (messages by year and length class): the answers
and the failures are the same whether the query pool has one worker (the WITH's values stream
into the grouping however many rows there are) or several (enough rows are projected by the
WITH in parallel first), on memory and disk graphs, and they are the ones worked out here from
the fixture's own rows.

The fixture has more rows than a parallel projection starts at, node types with and without the
property, a creation date of each kind (integer, float, text), missing lengths, and creators of
which some lack the label the pattern asks for."""
import json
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
    "(:Note {creationDate: 'early', length: 10})-[:HAS_CREATOR]->(u), "
    "(:Note {length: 20})-[:HAS_CREATOR]->(u)",
]
# Written to a reopened disk graph after its save.
LATER = ("MATCH (u:Person {id: 1}) CREATE (:Post {id: 200000, creationDate: 201000000005, "
         "length: 300})-[:HAS_CREATOR]->(u)")

SUMMARY = ("MATCH (m{label})-[:HAS_CREATOR]->(:Person) WHERE m.creationDate < $date "
           "WITH m.creationDate / {divisor} AS year, m.length AS length "
           "RETURN year, CASE WHEN length < 40 THEN 0 WHEN length < 80 THEN 1 WHEN length < 160 THEN 2 "
           "ELSE 3 END AS lengthClass, count(*) AS n, sum(length) AS total "
           "ORDER BY year DESC, lengthClass")


def messages(written_later):
    """(label, creationDate, length, creator is a Person) of every node with a HAS_CREATOR."""
    out = [("Post", (2010 + i % 3) * YEAR + i, None if i % 97 == 0 else i % 211, True)
           for i in range(POSTS)]
    out += [("Post", 201100000000 + i, 5, False) for i in range(4)]
    out += [("Note", 201100000000.5, 100, True), ("Note", "early", 10, True), ("Note", None, 20, True)]
    if written_later:
        out.append(("Post", 201000000005, 300, True))
    return out


def length_class(length):
    if length is None:
        return 3
    return 0 if length < 40 else 1 if length < 80 else 2 if length < 160 else 3


def expected_summary(written_later, label, date):
    groups = {}
    for kind, created, length, by_person in messages(written_later):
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
g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(storage="disk", path=path)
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

STORAGES = ["memory", "disk", "disk, reopened", "disk, reopened and written since"]


def answers(storage, workers, tmp_path):
    env = dict(os.environ, TOVLEX_QUERY_THREADS=str(workers))
    path = str(tmp_path / f"graph-{workers}")
    cases = json.dumps([[text, params] for _, text, params, _ in CASES])
    done = subprocess.run([sys.executable, "-c", CHILD, storage, path, json.dumps(FIXTURE), LATER, cases],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("storage", STORAGES)
def test_summary_answers_with_one_worker_and_several(storage, tmp_path):
    one = answers(storage, 1, tmp_path)
    several = answers(storage, 3, tmp_path)
    written_later = storage == "disk, reopened and written since"
    for index, (name, _, params, (kind, detail)) in enumerate(CASES):
        for run, parallel in ((2 * index, False), (2 * index + 1, True)):
            label = f"{name}, parallel={parallel}"
            assert one[run] == several[run], label
            if kind == "summary":
                assert one[run] == {"rows": expected_summary(written_later, detail, params["date"])}, label
            else:
                assert "error" in one[run], label
                assert detail in one[run]["message"].lower(), (label, one[run])
