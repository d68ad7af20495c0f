"""An unlabelled MATCH whose pattern sets conditions on properties, over a graph whose node types
alternate in the order the nodes were made: every node is judged by the conditions of its own
type's columns, whichever type the node before it had."""
import pytest

import tovlex

LABELS = ["A", "B", "C", "D"]
# Each type its own properties, in its own order: a type's columns are not another's.
SHAPES = {
    "A": lambda i: {"k": i % 3, "x": i},
    "B": lambda i: {"x": i, "y": "b", "k": i % 2},
    "C": lambda i: {"x": i},
    "D": lambda i: {"k": float(i % 3), "x": i, "z": [i]},
}
NODES = [(LABELS[i % len(LABELS)] if i % 7 else LABELS[(i // 7) % len(LABELS)], i) for i in range(120)]


def props_of(label, i):
    return SHAPES[label](i)


CASES = {
    "one equality": ("{k: 1}", lambda p: p.get("k") == 1),
    "two equalities": ("{k: 1, x: 45}", lambda p: p.get("k") == 1 and p.get("x") == 45),
    "a property only one type has": ("{y: 'b', k: 1}", lambda p: p.get("y") == "b" and p.get("k") == 1),
}


def graph(storage, tmp_path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    for label, i in NODES:
        g.cypher(f"CREATE (n:{label}) SET n = $p", params={"p": props_of(label, i)})
    return g


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_an_unlabelled_scan_over_alternating_types_keeps_the_nodes_its_conditions_keep(storage, tmp_path):
    g = graph(storage, tmp_path)
    problems = []
    for name, (pattern, keeps) in sorted(CASES.items()):
        want = [i for label, i in NODES if keeps(props_of(label, i))]
        assert want, name
        for limit in ("", " LIMIT 3"):
            text = f"MATCH (n {pattern}) RETURN n.x AS x{limit}"
            expected = want[:3] if limit else want
            for plan, options in {"default": {}, "parallel": {"parallel": True},
                                  "plain": {"disable_optimizer": True}}.items():
                got = [row["x"] for row in g.cypher(text, **options).to_list()]
                got = got if limit else sorted(got)
                if got != expected:
                    problems.append(f"{text}, plan {plan}: {got} != {expected}")
    assert not problems, "\n".join(problems)
