"""Change capture goes on after a transaction of several write statements commits, on memory and
mapped graphs, and instructions given to a graph while a transaction is open survive its commit."""

import pytest

import tovlex


def changes(g):
    return [(r["operation"], r["nodeId"]) for r in g.cypher("CALL db.cdc.query()").to_list()]


def graph(storage, tmp_path):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    return tovlex.KnowledgeGraph(storage="mapped")


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("statements", [1, 2, 3])
def test_capture_goes_on_after_a_transaction_commit(storage, statements, tmp_path):
    g = graph(storage, tmp_path)
    g.cypher("CALL db.cdc.enable()")
    g.cypher("CREATE (:P {id: 0})")
    tx = g.begin()
    for i in range(1, statements + 1):
        tx.cypher("CREATE (:P {id: $i})", params={"i": i})
    tx.commit()
    g.cypher("CREATE (:P {id: 100})")
    g.cypher("MATCH (n:P {id: 0}) SET n.v = 1")
    # A second transaction after the first one goes on publishing too.
    with g.begin() as tx:
        tx.cypher("CREATE (:P {id: 200})")
        tx.cypher("CREATE (:P {id: 201})")
    expected = ([("create", 0)] + [("create", i) for i in range(1, statements + 1)]
                + [("create", 100), ("update", 0), ("create", 200), ("create", 201)])
    assert changes(g) == expected
    assert g.cypher("CALL db.cdc.status()").to_list()[0]["enabled"] is True


def holds_instructions(g, channel):
    """Whether `g` holds instructions on `channel` (None: the default one): clearing them changes
    what a save writes."""
    kwargs = {} if channel is None else {"channel": channel}
    probe = tovlex.load_bytes(g.to_bytes()) if hasattr(tovlex, "load_bytes") else g.copy()
    before = probe.to_bytes()
    probe.set_instructions("", **kwargs)
    return probe.to_bytes() != before


@pytest.mark.parametrize("channel", [None, "agents"])
def test_instructions_set_while_a_transaction_is_open_survive_its_commit(channel, tmp_path):
    kwargs = {} if channel is None else {"channel": channel}
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    tx = g.begin()
    tx.cypher("CREATE (:P {id: 2})")
    tx.cypher("CREATE (:P {id: 3})")
    g.set_instructions("Always filter by tenant.", **kwargs)
    tx.commit()
    assert g.cypher("MATCH (n:P) RETURN count(*) AS c").scalar() == 3
    assert holds_instructions(g, channel)
    if channel is None:
        assert "Always filter" in g.describe()
    path = str(tmp_path / "g.tvx")
    g.save(path)
    again = tovlex.load(path)
    assert again.cypher("MATCH (n:P) RETURN count(*) AS c").scalar() == 3
    assert holds_instructions(again, channel)
    # Cleared while a transaction is open stays cleared.
    tx = again.begin()
    tx.cypher("CREATE (:P {id: 4})")
    again.set_instructions("", **kwargs)
    tx.commit()
    assert not holds_instructions(again, channel)
    assert again.cypher("MATCH (n:P) RETURN count(*) AS c").scalar() == 4
