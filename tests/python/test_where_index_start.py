"""where() with an equality index gives the nodes a scan gives, in selection order.

The index answers per node type, so the selection's types decide which indexes are asked; a
selection holding several types, one without an index, a deleted node and a node that carries
the type as a secondary label must keep exactly the scanned answer.
"""

import pandas as pd
import pytest

import tovlex


def build(storage, path):
    kwargs = {"storage": storage}
    if storage == "disk":
        kwargs["path"] = path
    g = tovlex.KnowledgeGraph(**kwargs)
    g.add_nodes(pd.DataFrame({"id": range(40), "p": [i % 7 for i in range(40)]}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": range(100, 120), "p": [i % 5 for i in range(20)]}), "Q", "id")
    g.cypher("MATCH (n:P {id: 3}) DETACH DELETE n")
    g.cypher("MATCH (n:Q {id: 104}) SET n:P")
    return g


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_indexed_where_keeps_the_scanned_answer(storage, tmp_path):
    plain = build(storage, str(tmp_path / "a"))
    indexed = build(storage, str(tmp_path / "b"))
    indexed.create_index("P", "p")
    cases = [
        lambda g: g.select("P").where({"p": 3}),
        lambda g: g.select("P").where({"p": 4, "id": 11}),
        lambda g: g.select("P", include_secondary=True).where({"p": 4}),
        lambda g: g.where({"p": 3}),
        lambda g: g.where({"p": 0}).where({"p": 0}),
        lambda g: g.select("P").where({"p": 99}),
    ]
    for make in cases:
        expected = make(plain).to_df()
        got = make(indexed).to_df()
        pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True))
