"""add_label() and remove_label()."""

import pytest

import tovlex


def graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i, title: 'p' + toString(i)})")
    g.cypher("CREATE (:Q {id: 1})")
    return g


def labelled(g, label):
    return sorted(r["id"] for r in g.cypher(f"MATCH (n:{label}) RETURN n.id AS id").to_list())


@pytest.mark.parametrize("ids, label, result, members", [
    ([1, 2], "Vip", {"labelled": 2, "skipped": 0}, [1, 2]),
    ([1, 1, 9], "Vip", {"labelled": 1, "skipped": 2}, [1]),
    ([], "Vip", {"labelled": 0, "skipped": 0}, []),
    ([8, 9], "Vip", {"labelled": 0, "skipped": 2}, []),
    # The primary type is never added as a label.
    ([1, 2], "P", {"labelled": 0, "skipped": 2}, [1, 2, 3]),
])
def test_add_label_counts(ids, label, result, members):
    g = graph()
    assert g.add_label("P", ids, label) == result
    assert labelled(g, label) == members


def test_add_label_twice_labels_then_skips():
    g = graph()
    assert g.add_label("P", [1, 2, 3], "Vip") == {"labelled": 3, "skipped": 0}
    assert g.add_label("P", [1, 2, 3], "Vip") == {"labelled": 0, "skipped": 3}
    # Only nodes of the named type are found by id.
    assert g.add_label("Q", [1], "Vip") == {"labelled": 1, "skipped": 0}
    assert g.cypher("MATCH (n:Vip) RETURN count(n) AS c").to_list() == [{"c": 4}]


def test_remove_label_counts():
    g = graph()
    g.add_label("P", [1, 2], "Vip")
    assert g.remove_label("P", [1, 3, 9], "Vip") == {"removed": 1, "skipped": 2}
    assert labelled(g, "Vip") == [2]
    assert g.remove_label("P", [2], "Never") == {"removed": 0, "skipped": 1}


@pytest.mark.parametrize("call, error, text", [
    (lambda g: g.add_label("Nope", [1], "Vip"), ValueError,
     "Node type 'Nope' does not exist in the graph"),
    (lambda g: g.remove_label("Nope", [], "Vip"), ValueError,
     "Node type 'Nope' does not exist in the graph"),
    (lambda g: g.add_label("P", (1, 2), "Vip"), TypeError, "list"),
    (lambda g: g.add_label("P", [1], 5), TypeError, "str"),
    (lambda g: g.remove_label("P", [1, 2], "P"), ValueError, "primary label"),
])
def test_label_refusals_change_nothing(call, error, text):
    g = graph()
    g.add_label("P", [3], "Vip")
    with pytest.raises(error, match=text):
        call(g)
    assert labelled(g, "Vip") == [3]
    assert labelled(g, "P") == [1, 2, 3]
