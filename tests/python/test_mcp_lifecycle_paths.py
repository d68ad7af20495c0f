"""The graph paths an agent passes to a --writable server's lifecycle tools: a relative path is
taken from the server's working folder and a refusal shows where it led, and create_graph never
opens a graph that is already there. Driven through the official MCP SDK client."""
import tovlex

from mcp_calls import call_tools


def three_nodes(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1}), (:A {id: 2}), (:A {id: 3})")
    g.save(str(path))


def test_relative_paths_are_taken_from_the_working_folder(tmp_path):
    (tmp_path / "wrel").mkdir()
    three_nodes(tmp_path / "wrel" / "g.tvx")
    answers = call_tools(tmp_path, ["--graph", "wrel/g.tvx", "--writable"], [
        ("save_graph_as", {"path": "b.tvx"}),
        ("load_graph", {"path": "g.tvx"}),
        ("load_graph", {"path": "wrel/g.tvx"}),
        ("load_graph", {"path": str(tmp_path / "g.tvx")}),
    ])
    allowed = str((tmp_path / "wrel").resolve())
    for (text, failed), tool, name in zip(answers[:2], ["save_graph_as", "load_graph"], ["b.tvx", "g.tvx"]):
        assert failed
        assert text == (f"{tool} refused: {name} (relative paths are taken from the server's "
                        f"working folder, so it names {tmp_path.resolve() / name}) lies outside the "
                        f"directories this server may use ({allowed}); graph paths an agent passes "
                        "must lie under the served graph's directory or the manifest's, so pass an "
                        "absolute path under one of them"), text
    assert answers[2] == ("Loaded wrel/g.tvx (3 nodes, 0 edges).", False)
    # An absolute path is shown as it was passed.
    text, failed = answers[3]
    assert failed and text.startswith(f"load_graph refused: {tmp_path / 'g.tvx'} lies outside "), text
    assert not (tmp_path / "b.tvx").exists()


def test_create_graph_refuses_a_path_that_already_holds_something(tmp_path):
    (tmp_path / "wrel").mkdir()
    three_nodes(tmp_path / "wrel" / "g.tvx")
    three_nodes(tmp_path / "wrel" / "other.tvx")
    disk = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "wrel" / "dg"))
    disk.cypher("CREATE (:D)")
    disk.save(str(tmp_path / "wrel" / "dg"))
    del disk
    (tmp_path / "wrel" / "empty").mkdir()
    answers = call_tools(tmp_path, ["--graph", "wrel/g.tvx", "--writable"], [
        ("create_graph", {"path": "wrel/g.tvx"}),
        ("create_graph", {"path": "wrel/other.tvx"}),
        ("create_graph", {"path": "wrel/dg", "storage": "disk"}),
        ("cypher_query", {"query": "MATCH (a:A) RETURN count(a) AS n"}),
        ("create_graph", {"path": "wrel/empty", "storage": "disk"}),
    ])
    for (text, failed), name in zip(answers[:3], ["wrel/g.tvx", "wrel/other.tvx", "wrel/dg"]):
        assert failed
        assert text == (f"create_graph refused: {name} already exists; create_graph makes a new "
                        "graph only where none lies. Call load_graph to open it, or pass a new "
                        "path"), text
    # The served graph is the one the server started on, its nodes all there.
    assert answers[3][0].splitlines()[2] == "3"
    # An empty folder is where a disk graph may be made.
    assert answers[4] == ("Created empty graph at wrel/empty (active).", False)
    assert tovlex.load(str(tmp_path / "wrel" / "other.tvx")).cypher(
        "MATCH (a:A) RETURN count(a) AS n").to_list()[0]["n"] == 3
