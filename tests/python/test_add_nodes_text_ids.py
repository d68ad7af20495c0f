"""add_nodes of a frame keyed by text: a repeated id, wherever it sits in the frame, an id the type
holds already and missing id cells give the graph a row-by-row load gives, and the ids are found
afterwards (by a lookup, by add_relationships, after a save and on every storage mode)."""
import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]


def new_graph(storage, tmp_path, name="g"):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    return tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / name))


def frame(n, repeats=(), missing=()):
    """n rows keyed "k0".."k{n-1}"; row r of `repeats` (r, s) takes row s's id; rows of `missing`
    have no id."""
    ids = [f"k{i}" for i in range(n)]
    for r, s in repeats:
        ids[r] = ids[s]
    for r in missing:
        ids[r] = None
    return pd.DataFrame({"key": pd.Series(ids, dtype=object), "v": list(range(n)),
                         "name": [f"name-{i}" for i in range(n)]})


def rows(g):
    return g.cypher("MATCH (n:T) RETURN n.id AS id, n.v AS v, n.title AS t ORDER BY id").to_list()


def one_row_at_a_time(storage, tmp_path, frames):
    g = new_graph(storage, tmp_path, "oracle")
    for f in frames:
        for r in range(len(f)):
            g.add_nodes(f.iloc[r:r + 1].reset_index(drop=True), "T", "key", node_title_field="name")
    return g


def looked_up(g, keys):
    return {k: g.cypher("MATCH (n:T {id: $k}) RETURN n.v AS v", params={"k": k}).to_list()
            for k in keys}


# (name, frames loaded in turn). A repeat next to its first row, one past the ids a load
# handles at once, one after several written groups of rows, missing ids among them, and a
# second load whose ids partly name nodes of the type already.
CASES = [
    ("adjacent repeat", [frame(40, repeats=[(1, 0)])]),
    ("repeat within a few rows", [frame(60, repeats=[(20, 3)])]),
    ("repeat after many rows", [frame(2600, repeats=[(2599, 0)])]),
    ("several repeats", [frame(2600, repeats=[(1500, 1499), (2400, 7), (2401, 7)])]),
    ("missing ids", [frame(50, missing=[0, 17, 49])]),
    ("missing ids and a repeat", [frame(50, repeats=[(30, 10)], missing=[0, 10])]),
    ("ids the type holds", [frame(30), frame(30).iloc[25:].reset_index(drop=True).assign(v=-1)]),
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name, frames", CASES, ids=[c[0] for c in CASES])
def test_the_graph_of_a_row_by_row_load(tmp_path, storage, name, frames):
    g = new_graph(storage, tmp_path)
    for f in frames:
        g.add_nodes(f, "T", "key", node_title_field="name")
    want = one_row_at_a_time(storage, tmp_path, frames)
    assert rows(g) == rows(want)
    keys = sorted({k for f in frames for k in f["key"] if k is not None})
    some = keys[:3] + keys[-3:] + ["k-absent"]
    assert looked_up(g, some) == looked_up(want, some)


@pytest.mark.parametrize("storage", STORAGES)
def test_loaded_ids_are_found_by_relationships_and_after_a_save(tmp_path, storage):
    n = 3000
    g = new_graph(storage, tmp_path)
    g.add_nodes(frame(n, missing=[5]), "T", "key", node_title_field="name")
    edges = pd.DataFrame({"s": ["k0", "k2999", "k1500"], "d": ["k1", "k0", "k1500"]})
    g.add_relationships(edges, "R", "T", "s", "T", "d")
    want_edges = [("k0", "k1"), ("k1500", "k1500"), ("k2999", "k0")]
    query = "MATCH (a:T)-[:R]->(b:T) RETURN a.id AS a, b.id AS b ORDER BY a, b"

    def check(graph):
        assert [(r["a"], r["b"]) for r in graph.cypher(query).to_list()] == want_edges
        assert graph.cypher("MATCH (n:T) RETURN count(n) AS c").scalar() == n - 1
        assert looked_up(graph, ["k0", "k2999", "k5"]) == {
            "k0": [{"v": 0}], "k2999": [{"v": 2999}], "k5": []}

    check(g)
    if storage == "memory":
        path = str(tmp_path / "g.tvx")
        g.save(path)
        check(tovlex.load(path))
        check(tovlex.open(path, storage="mapped", lock=False))
    else:
        g.save(str(tmp_path / "g"))
        g.close()
        check(tovlex.open(str(tmp_path / "g")))
