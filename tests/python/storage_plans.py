"""Fixtures of the write tests that run each probe on every storage under every plan: `storage`
(memory, mapped, disk), `plan` (the statement options of the default plan, the parallel one and
the plain one) and `new_graph(*statements)`, which makes a fresh graph of the storage and runs
the statements on it. A test module imports the three names it uses."""
import itertools

import pytest

import tovlex

PLANS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}


@pytest.fixture(params=["memory", "mapped", "disk"])
def storage(request):
    return request.param


@pytest.fixture(params=list(PLANS))
def plan(request):
    return PLANS[request.param]


def graph_maker(storage, tmp_path):
    """make(*statements): a fresh graph of `storage` (a disk one in a new folder of tmp_path)
    with the statements run on it."""
    count = itertools.count()

    def make(*statements):
        if storage == "disk":
            g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / f"g{next(count)}"))
        else:
            g = tovlex.KnowledgeGraph(storage=storage)
        for statement in statements:
            g.cypher(statement)
        return g

    return make


@pytest.fixture
def new_graph(storage, tmp_path):
    """new_graph(*statements) makes a fresh graph of the fixture's storage and runs them."""
    return graph_maker(storage, tmp_path)
