"""load_ntriples types a property by every value the load gives it, the same on every storage:
numbers beside each other load as floats when a float is among them (unless an integer is one a
float cannot hold), any other mix keeps each value in its own kind, whatever order the values
come in. A save and a reload give the same values back."""

import pytest

import tovlex

from test_ntriples_load import E, P, XSD, ent, lit, write

INT, DEC, DBL = f"<{XSD}integer>", f"<{XSD}decimal>", f"<{XSD}double>"

# The literals of one property, one entity each, in dump order; then what each reads back.
CASES = {
    "an integer, then floats": (['"2"^^' + INT, '"2.5"^^' + DBL, '"3"^^' + INT],
                                [2.0, 2.5, 3.0]),
    "a float, then integers": (['"1.5"^^' + DEC, '"+2"^^' + DEC, '"3"^^' + INT],
                               [1.5, 2.0, 3.0]),
    "numbers, then a text": (['"1.5"^^' + DBL, '"2"^^' + INT, '"abc"'], [1.5, 2, "abc"]),
    "a text, then numbers": (['"abc"', '"2"^^' + INT, '"2.5"^^' + DBL], ["abc", 2, 2.5]),
    "an integer no float holds": (['"0.5"^^' + DBL, '"1152921504606846977"^^' + INT],
                                  [0.5, 1152921504606846977]),
    "integers only": (['"2"^^' + INT, '"3"^^' + INT], [2, 3]),
}


def dump(literals):
    lines = []
    for i, text in enumerate(literals, start=1):
        lines += [ent(f"Q{i}", "P31", "Q5"), lit(f"Q{i}", f"<{P}P1082>", text)]
    return lines


def values(g):
    rows = g.cypher("MATCH (n) WHERE n.P1082 IS NOT NULL RETURN n.id AS id, n.P1082 AS v "
                    "ORDER BY id").to_list()
    return [(r["v"], type(r["v"]).__name__) for r in rows]


def loaded(tmp_path, storage, path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "d"))
    else:
        g = tovlex.KnowledgeGraph(**({"storage": "mapped"} if storage == "mapped" else {}))
    g.load_ntriples(path)
    return g


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("case", CASES)
def test_one_dump_loads_in_one_kind_on_every_storage(tmp_path, storage, case):
    literals, want = CASES[case]
    want = [(v, type(v).__name__) for v in want]
    g = loaded(tmp_path, storage, write(tmp_path / "d.nt", dump(literals)))
    assert values(g) == want
    if storage == "disk":
        g.save(str(tmp_path / "d"))
        g.close()
        back = tovlex.load(str(tmp_path / "d"))
    else:
        g.save(str(tmp_path / "g.tvx"))
        back = tovlex.load(str(tmp_path / "g.tvx"))
    assert values(back) == want
