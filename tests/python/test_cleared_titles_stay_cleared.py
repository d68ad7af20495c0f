"""A cleared name or title stays cleared: live, after a save and after another open, on every
storage, a disk graph reopened from its folder included (its persisted titles must not come
back at the next save), whichever road clears it (Cypher, the fluent update(), add_nodes)."""
import pandas as pd
import pytest

import tovlex
from storage_stores import STORAGES, Store

def by_cypher(g):
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {k: i, name: 'n' + toString(i), a: i})")
    g.cypher("CREATE (:P {k: 4, title: 'Dr'}), (:P {k: 5, name: 'ann', title: 'Dr Ann'})")


def by_add_nodes(g):
    # `name` is the type's title field, so the name is the title.
    g.add_nodes(pd.DataFrame({"k": [1, 2, 3], "name": ["n1", "n2", "n3"], "a": [1, 2, 3]}),
                "P", "k", "name")
    g.cypher("CREATE (:P {k: 4, title: 'Dr'})")


MAKERS = {"cypher": by_cypher, "add_nodes": by_add_nodes}
BEFORE = {1: ("n1", "n1"), 2: ("n2", "n2"), 3: ("n3", "n3"), 4: ("Dr", "Dr"), 5: ("ann", "Dr Ann")}


def cypher(statement):
    def clear(g):
        stats = g.cypher(statement).stats
        return g, stats["properties_removed"] + stats["properties_set"]
    return clear


def update(k, props):
    def clear(g):
        done = g.select("P").where({"k": k}).update(props, keep_selection=False)
        return done["graph"], done["nodes_updated"]
    return clear


def replace_row(k, props):
    def clear(g):
        report = g.add_nodes(pd.DataFrame({"k": [k], **props}), "P", "k", "name",
                             conflict_handling="replace")
        return g, report["nodes_updated"]
    return clear


# (write, {maker: {k: (name, title)} it changes}); a maker left out does not apply (on a
# type whose title field is `name`, a write of `title` alone is refused). A node
# made with a title only reads its title under `name` too; once its stored name is gone, a node
# with a title of its own does the same. The fluent writes are refused on a durable graph's
# views, so they run on the other storages.
CLEARS = {
    "remove name": (cypher("MATCH (n:P {k: 2}) REMOVE n.name"),
                    {"cypher": {2: (None, None)}, "add_nodes": {2: (None, None)}}),
    "replace map without the name": (cypher("MATCH (n:P {k: 1}) SET n = {k: 1, a: 10}"),
                                     {"cypher": {1: (None, None)}}),
    "replace map without the title field": (cypher("MATCH (n:P {k: 1}) SET n = {a: 10}"),
                                            {"add_nodes": {1: (None, None)}}),
    "remove title": (cypher("MATCH (n:P {k: 2}) REMOVE n.title"), {"cypher": {2: (None, None)}}),
    "null title": (cypher("MATCH (n:P {k: 2}) SET n.title = NULL"), {"cypher": {2: ("n2", None)}}),
    "remove a title given alone": (cypher("MATCH (n:P {k: 4}) REMOVE n.title"),
                                   {"cypher": {4: (None, None)}}),
    "remove the title field": (cypher("MATCH (n:P {k: 4}) REMOVE n.name"),
                               {"add_nodes": {4: (None, None)}}),
    "remove title then name": (cypher("MATCH (n:P {k: 5}) REMOVE n.title, n.name"),
                               {"cypher": {5: (None, None)}}),
    "null title then remove name": (
        cypher("MATCH (n:P {k: 5}) SET n.title = NULL REMOVE n.name"),
        {"cypher": {5: (None, None)}}),
    "remove the name beside a title": (cypher("MATCH (n:P {k: 5}) REMOVE n.name"),
                                       {"cypher": {5: ("Dr Ann", "Dr Ann")}}),
    "update the name to null": (update(2, {"name": None}),
                                {"cypher": {2: (None, None)}, "add_nodes": {2: (None, None)}}),
    "update the title to null": (update(2, {"title": None}), {"cypher": {2: ("n2", None)}}),
    "update the title beside a name to null": (update(5, {"title": None}),
                                               {"cypher": {5: ("ann", None)}}),
    "add_nodes replaces the title field by null": (replace_row(2, {"name": [None], "a": [2]}),
                                                   {"add_nodes": {2: (None, None)}}),
}
CASES = [(clear, maker) for clear in sorted(CLEARS) for maker in MAKERS
         if maker in CLEARS[clear][1]]
FLUENT = ("update",)


def cypher_state(g):
    rows = g.cypher("MATCH (n:P) RETURN n.k AS k, n.name AS name, n.title AS title").to_list()
    return {r["k"]: (r["name"], r["title"]) for r in rows}


def fluent_titles(g):
    df = g.select("P").to_df()
    keys = df["k"] if "k" in df else df["id"]
    return {k: (None if pd.isna(t) else t) for k, t in zip(keys, df["title"])}


@pytest.mark.parametrize("storage, clear, maker",
                         [(s, c, m) for s in STORAGES for c, m in CASES
                          if not (s.startswith("durable") and c.startswith(FLUENT))])
def test_a_cleared_name_or_title_stays_cleared_across_saves(tmp_path, storage, clear, maker):
    store = Store(storage, tmp_path)
    g = store.new()
    MAKERS[maker](g)
    if storage == "reopened disk":
        g = store.reopen(g)
    before = {k: v for k, v in BEFORE.items() if maker == "cypher" or k < 5}
    assert cypher_state(g) == before
    write, changes = CLEARS[clear]
    changed = changes[maker]
    g, count = store.write(g, write)
    assert count >= 1
    want = {**before, **changed}
    assert cypher_state(g) == want
    for _ in range(2):
        g = store.reopen(g)
        assert cypher_state(g) == want, "a save brought a cleared value back"
        assert fluent_titles(g) == {k: t for k, (_, t) in want.items()}
