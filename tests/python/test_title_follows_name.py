"""A title given apart from the name stays when the name changes; a title that came from the
name follows it, at CREATE, SET, REMOVE and MERGE alike, on every storage."""
import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]

# Node 1 has an explicit title beside its name, node 2 a title from its name.
MADE = "CREATE (:Q {id: 1, name: 'ann', title: 'Dr Ann'}), (:Q {id: 2, name: 'bob'})"


def new_graph(storage, tmp_path):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    return tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g"))


def state(g):
    rows = g.cypher("MATCH (n:Q) RETURN n.id AS id, n.title AS t, properties(n) AS p "
                    "ORDER BY id").to_list()
    return {r["id"]: (r["t"], r["p"].get("name")) for r in rows}


# (statements after MADE, {id: (title, name)}).
CASES = {
    "set": (["MATCH (n:Q) SET n.name = n.name + 'ie'"],
            {1: ("Dr Ann", "annie"), 2: ("bobie", "bobie")}),
    "set_plus_map": (["MATCH (n:Q) SET n += {name: 'x'}"], {1: ("Dr Ann", "x"), 2: ("x", "x")}),
    "merge_on_match": (["MERGE (n:Q {id: 1}) ON MATCH SET n.name = 'Annie'",
                        "MERGE (n:Q {id: 2}) ON MATCH SET n.name = 'Bobby'"],
                       {1: ("Dr Ann", "Annie"), 2: ("Bobby", "Bobby")}),
    "merge_set": (["UNWIND [1, 2] AS i MERGE (n:Q {id: i}) SET n.name = 'm' + toString(i)"],
                  {1: ("Dr Ann", "m1"), 2: ("m2", "m2")}),
    "remove_name": (["MATCH (n:Q) REMOVE n.name"], {1: ("Dr Ann", "Dr Ann"), 2: (None, None)}),
    "remove_title": (["MATCH (n:Q {id: 1}) REMOVE n.title"], {1: (None, "ann"), 2: ("bob", "bob")}),
    "title_then_name": (["MATCH (n:Q) SET n.title = 'T' + toString(n.id)",
                         "MATCH (n:Q) SET n.name = 'N'"], {1: ("T1", "N"), 2: ("T2", "N")}),
    # A replacing map is the node CREATE would make of it: a name alone gives the title.
    "replace_by_name": (["MATCH (n:Q) SET n = {name: 'z'}"], {1: ("z", "z"), 2: ("z", "z")}),
    "replace_by_title": (["MATCH (n:Q) SET n = {title: 'w'}"], {1: ("w", "w"), 2: ("w", "w")}),
    "replace_by_both": (["MATCH (n:Q) SET n = {title: 'w', name: 'v'}"],
                        {1: ("w", "v"), 2: ("w", "v")}),
    "replace_by_other": (["MATCH (n:Q) SET n = {age: 3}"], {1: (None, None), 2: (None, None)}),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_name_write_keeps_an_explicit_title(tmp_path, storage, case):
    statements, want = CASES[case]
    g = new_graph(storage, tmp_path)
    g.cypher(MADE)
    assert state(g) == {1: ("Dr Ann", "ann"), 2: ("bob", "bob")}
    for statement in statements:
        g.cypher(statement)
    assert state(g) == want
    if storage != "memory":
        g.save(str(tmp_path / "g"))
        g.close()
        assert state(tovlex.open(str(tmp_path / "g"))) == want


def test_a_bulk_loaded_title_stays_when_cypher_changes_the_name():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["ann"], "title": ["Dr Ann"]}), "Q", "id", "title")
    g.cypher("MATCH (n:Q) SET n.name = n.name + 'ie'")
    assert state(g) == {1: ("Dr Ann", "annie")}
    # Where the name column is the title field, the name is the title.
    g.add_nodes(pd.DataFrame({"id": [2], "name": ["bob"]}), "R", "id", "name")
    g.cypher("MATCH (n:R) SET n.name = n.name + 'ie'")
    assert g.cypher("MATCH (n:R) RETURN n.title AS t, n.name AS n").to_list() == [
        {"t": "bobie", "n": "bobie"}]


def test_a_changed_name_is_found_by_its_new_title_in_an_index():
    g = tovlex.KnowledgeGraph()
    g.cypher(MADE)
    g.cypher("CREATE INDEX FOR (n:Q) ON (n.title)")
    g.cypher("CREATE INDEX FOR (n:Q) ON (n.name)")
    g.cypher("MATCH (n:Q) SET n.name = 'new'")
    got = g.cypher("MATCH (n:Q {title: 'Dr Ann'}) RETURN n.id AS id").to_list()
    assert got == [{"id": 1}]
    got = g.cypher("MATCH (n:Q {title: 'new'}) RETURN n.id AS id").to_list()
    assert got == [{"id": 2}]
    got = g.cypher("MATCH (n:Q {name: 'new'}) RETURN n.id AS id ORDER BY id").to_list()
    assert got == [{"id": 1}, {"id": 2}]


@pytest.mark.parametrize("storage", STORAGES)
def test_the_fluent_update_of_name_keeps_an_explicit_title(tmp_path, storage):
    g = new_graph(storage, tmp_path)
    g.cypher(MADE)
    report = g.select("Q").update({"name": "x"})
    assert report["nodes_updated"] == 2
    assert state(report["graph"]) == {1: ("Dr Ann", "x"), 2: ("x", "x")}


def test_the_command_keeps_an_explicit_title(tmp_path):
    import subprocess
    import sys
    path = str(tmp_path / "g.tvx")
    g = tovlex.KnowledgeGraph()
    g.cypher(MADE)
    g.save(path)
    done = subprocess.run([sys.executable, "-m", "tovlex", "write", path, "--save",
                           "MATCH (n:Q) SET n.name = 'Annie'"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert state(tovlex.load(path)) == {1: ("Dr Ann", "Annie"), 2: ("Annie", "Annie")}


def test_the_write_ahead_log_replays_the_same_titles(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher(MADE)
    g.cypher("MATCH (n:Q) SET n.name = 'x'")
    g.cypher("MATCH (n:Q {id: 1}) REMOVE n.title")
    want = state(g)
    assert want == {1: (None, "x"), 2: ("x", "x")}
    del g
    assert state(tovlex.open(path)) == want


# A node without a stored name: its title given (CREATE's title), or its id (a load without a
# title field), or none.
NAMELESS = [
    ("given", lambda g: g.cypher("CREATE (:Q {id: 1, title: 'T'})"), "T"),
    ("from_id", lambda g: g.add_nodes(pd.DataFrame({"id": [1], "age": [3]}), "Q", "id"), "new"),
    ("none", lambda g: g.cypher("CREATE (:Q {id: 1, title: null, age: 3})"), "new"),
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("label, make, title", NAMELESS, ids=[c[0] for c in NAMELESS])
def test_a_name_given_later_keeps_a_given_title_and_replaces_a_stand_in(
        tmp_path, storage, label, make, title):
    g = new_graph(storage, tmp_path)
    make(g)
    g.cypher("MATCH (n:Q) SET n.name = 'new'")
    assert state(g) == {1: (title, "new")}
    g.cypher("MATCH (n:Q) REMOVE n.name")
    assert g.cypher("MATCH (n:Q) RETURN n.title AS t").to_list() == [
        {"t": "T" if label == "given" else None}]


# A node made with nothing but its id gets a stand-in title ("Person_0"); the first name written
# replaces it, whichever statement writes it.
NAMED_LATER = {
    "merge_set": "UNWIND [{id: 1, name: 'Ann Lee'}, {id: 2, name: 'Bo Chen'}] AS r "
                 "MERGE (p:Person {id: r.id}) SET p.name = r.name",
    "merge_on_create": "UNWIND [{id: 1, name: 'Ann Lee'}, {id: 2, name: 'Bo Chen'}] AS r "
                       "MERGE (p:Person {id: r.id}) ON CREATE SET p.name = r.name",
    "create_set": "CREATE (a:Person {id: 1}), (b:Person {id: 2}) "
                  "SET a.name = 'Ann Lee', b.name = 'Bo Chen'",
    "create_then_set": ["CREATE (:Person {id: 1}), (:Person {id: 2})",
                        "MATCH (p:Person) SET p.name = CASE p.id WHEN 1 THEN 'Ann Lee' "
                        "ELSE 'Bo Chen' END"],
    "create_then_set_map": ["CREATE (:Person {id: 1}), (:Person {id: 2})",
                            "MATCH (p:Person {id: 1}) SET p += {name: 'Ann Lee'}",
                            "MATCH (p:Person {id: 2}) SET p += {name: 'Bo Chen'}"],
}


def titles_everywhere(g):
    rows = g.cypher("MATCH (p:Person) RETURN p.id AS id, p.title AS t ORDER BY id").to_list()
    nx_graph = g.to_networkx()
    return {
        "cypher": [r["t"] for r in rows],
        "fluent": sorted(g.select("Person").titles()),
        "networkx": sorted(data["title"] for _, data in nx_graph.nodes(data=True)),
        "search": [hit["title"] for hit in g.search("Ann")],
    }


WANT_NAMED = {"cypher": ["Ann Lee", "Bo Chen"], "fluent": ["Ann Lee", "Bo Chen"],
              "networkx": ["Ann Lee", "Bo Chen"], "search": ["Ann Lee"]}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", sorted(NAMED_LATER))
def test_a_name_written_after_an_id_only_create_becomes_the_title(tmp_path, storage, case):
    statements = NAMED_LATER[case]
    g = new_graph(storage, tmp_path)
    for statement in [statements] if isinstance(statements, str) else statements:
        g.cypher(statement)
    assert titles_everywhere(g) == WANT_NAMED
    path = str(tmp_path / "saved.tvx")
    g.save(path)
    assert titles_everywhere(tovlex.load(path)) == WANT_NAMED


@pytest.mark.parametrize("storage", STORAGES)
def test_the_fluent_update_of_name_replaces_a_stand_in_title(tmp_path, storage):
    g = new_graph(storage, tmp_path)
    g.cypher("CREATE (:Person {id: 1})")
    h = g.select("Person").update({"name": "Ann Lee"})["graph"]
    assert h.cypher("MATCH (p:Person) RETURN p.title AS t").to_list() == [{"t": "Ann Lee"}]


def test_a_stand_in_title_stays_until_a_name_comes_and_a_saved_one_loads_as_it_was(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1}), (:Person {id: 2, title: 'Person_7'})")
    g.cypher("MATCH (p:Person) SET p.age = 3")
    before = g.cypher("MATCH (p:Person) RETURN p.id AS id, p.title AS t ORDER BY id").to_list()
    assert before[0]["t"].startswith("Person_") and before[1]["t"] == "Person_7"
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert loaded.cypher("MATCH (p:Person) RETURN p.id AS id, p.title AS t "
                         "ORDER BY id").to_list() == before
    loaded.cypher("MATCH (p:Person {id: 1}) SET p.name = 'Ann Lee'")
    assert loaded.cypher("MATCH (p:Person {id: 1}) RETURN p.title AS t").to_list() == [
        {"t": "Ann Lee"}]
    # A title that merely looks like a stand-in is not touched by a write of another property.
    loaded.cypher("MATCH (p:Person {id: 2}) REMOVE p.age")
    assert loaded.cypher("MATCH (p:Person {id: 2}) RETURN p.title AS t").to_list() == [
        {"t": "Person_7"}]
