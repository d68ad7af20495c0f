"""find, source and context over a small code graph."""
import pytest

import tovlex


def code_graph(**storage):
    g = tovlex.KnowledgeGraph(**storage)
    g.cypher(
        "CREATE (f:File {id: 'src/a/parser.rs', title: 'parser.rs'}), "
        "(pa:Function {id: 'a::parser::parse_file', title: 'parse_file', name: 'parse_file', "
        " file_path: 'src/a/parser.rs', line_number: 10, end_line: 14, "
        " signature: 'fn parse_file(p: &Path)'}), "
        "(pb:Function {id: 'b::parser::parse_file', title: 'parse_file', line_number: 3}), "
        "(run:Function {id: 'app::run', title: 'run', file_path: 'src/app.rs'}), "
        "(helper:Function {id: 'app::helper', title: 'helper'}), "
        "(cfg:Struct {id: 'app::Config', title: 'Config', line_number: 5.0, end_line: 9}), "
        "(rd:Trait {id: 'io::Reader', title: 'Reader'}), "
        "(:Widget {id: 'ui::parse_thing', title: 'parse_thing'}), "
        "(f)-[:DEFINES]->(pa), (run)-[:CALLS]->(pa), (run)-[:CALLS]->(helper), "
        "(helper)-[:CALLS]->(run), (run)-[:USES_TYPE]->(cfg), (cfg)-[:IMPLEMENTS]->(rd), "
        "(helper)-[:CALLS]->(pb)")
    return g


def ids(nodes):
    return [n["id"] for n in nodes]


def notes(exc):
    return str(exc) + " ".join(getattr(exc, "__notes__", []))


@pytest.mark.parametrize("args, kwargs, expected", [
    (("parse_file",), {}, ["a::parser::parse_file", "b::parser::parse_file"]),
    # Exact matching is case-sensitive; the folded kinds are not.
    (("PARSE",), {}, []),
    (("PARSE",), {"match_type": "contains"}, ["a::parser::parse_file", "b::parser::parse_file"]),
    (("CONF",), {"match_type": "starts_with"}, ["app::Config"]),
    (("onfig",), {"match_type": "starts_with"}, []),
    # Any other match type is exact matching.
    (("parse",), {"match_type": "fuzzy"}, []),
    (("helper",), {"match_type": "exact"}, ["app::helper"]),
    # A named type is the only one searched, also one outside the code entity types.
    (("Config",), {"node_type": "Struct"}, ["app::Config"]),
    (("run",), {"node_type": "Struct"}, []),
    (("parse_thing",), {}, []),
    (("parse_thing",), {"node_type": "Widget"}, ["ui::parse_thing"]),
    (("parse",), {"node_type": "NoSuchType", "match_type": "contains"}, []),
])
def test_find(args, kwargs, expected):
    assert ids(code_graph().find(*args, **kwargs)) == expected


def test_find_returns_node_dicts():
    [node] = code_graph().find("helper")
    assert node == {"type": "Function", "title": "helper", "id": "app::helper"}
    assert list(code_graph().find("Config")[0])[:3] == ["type", "title", "id"]


def test_source_found_dicts():
    g = code_graph()
    found = g.source("a::parser::parse_file")
    assert found == {"type": "Function", "name": "parse_file",
                     "qualified_name": "a::parser::parse_file", "file_path": "src/a/parser.rs",
                     "line_number": 10, "end_line": 14, "line_count": 5,
                     "signature": "fn parse_file(p: &Path)"}
    assert list(found) == ["type", "name", "qualified_name", "file_path", "line_number",
                           "end_line", "line_count", "signature"]
    # No end line, or a line number that is not an integer: no line count.
    assert g.source("b::parser::parse_file") == {
        "type": "Function", "name": "parse_file", "qualified_name": "b::parser::parse_file",
        "line_number": 3}
    assert g.source("Config") == {"type": "Struct", "name": "Config",
                                  "qualified_name": "app::Config", "line_number": 5.0,
                                  "end_line": 9}
    # The line count of the widest 64-bit span does not wrap around.
    g.cypher("CREATE (:Constant {id: 'k::wide', title: 'wide', line_number: $a, end_line: $b})",
             params={"a": -2**63, "b": 2**63 - 1})
    assert g.source("k::wide")["line_count"] == 2**64


def test_source_of_a_list_keeps_input_order_with_failures_inside():
    g = code_graph()
    results = g.source(["helper", "parser::parse_file", "nope"])
    assert len(results) == 3
    assert results[0]["qualified_name"] == "app::helper"
    assert list(results[1]) == ["name", "ambiguous", "matches"]
    assert results[1]["name"] == "parser::parse_file"
    assert results[1]["ambiguous"] is True
    assert ids(results[1]["matches"]) == ["a::parser::parse_file", "b::parser::parse_file"]
    assert results[2] == {"name": "nope", "error": "Node not found: nope"}
    assert g.source([]) == []
    assert g.source("helper", node_type="Struct") == {
        "name": "helper", "error": "Node not found: helper"}


def test_context_groups_and_inverse_keys():
    g = code_graph()
    run = g.context("run")
    assert list(run)[:2] == ["node", "defined_in"]
    assert run["node"]["id"] == "app::run"
    assert run["defined_in"] == "src/app.rs"
    assert sorted(ids(run["CALLS"])) == ["a::parser::parse_file", "app::helper"]
    assert ids(run["USES_TYPE"]) == ["app::Config"]
    # CALLS also leaves run, so the calls into it keep the type's own name.
    assert ids(run["incoming_CALLS"]) == ["app::helper"]
    assert "called_by" not in run

    leaf = g.context("a::parser::parse_file")
    assert set(leaf) == {"node", "defined_in", "called_by", "defined_by"}
    assert ids(leaf["called_by"]) == ["app::run"]
    assert ids(leaf["defined_by"]) == ["src/a/parser.rs"]

    cfg = g.context("Config", node_type="Struct")
    assert set(cfg) == {"node", "IMPLEMENTS", "used_by"}
    assert ids(g.context("Reader")["implemented_by"]) == ["app::Config"]


def test_context_hops():
    g = code_graph()
    assert g.context("Reader", hops=0) == g.context("Reader")
    two = g.context("Reader", hops=2)
    assert set(two) == {"node", "implemented_by", "USES_TYPE"}
    assert ids(two["implemented_by"]) == ["app::Config"]
    # Two steps reach run, which uses Config: what the neighbourhood points at is listed too.
    assert ids(two["USES_TYPE"]) == ["app::Config"]


def test_context_ambiguous_and_unknown():
    g = code_graph()
    ambiguous = g.context("parse_file")
    assert list(ambiguous) == ["ambiguous", "matches"]
    assert ambiguous["ambiguous"] is True
    assert ids(ambiguous["matches"]) == ["a::parser::parse_file", "b::parser::parse_file"]
    assert g.context("nope") == {"error": "Node not found: nope"}
    assert g.context("") == {"error": "Node not found: "}


@pytest.mark.parametrize("call, param", [
    (lambda g: g.find(3), "name"),
    (lambda g: g.find("x", node_type=1), "node_type"),
    (lambda g: g.find("x", match_type=True), "match_type"),
    (lambda g: g.source(("a", "b")), "name"),
    (lambda g: g.source(["a", 1]), "name"),
    (lambda g: g.source("a", node_type=b"Function"), "node_type"),
    (lambda g: g.context(None), "name"),
    (lambda g: g.context("run", hops=-1), "hops"),
    (lambda g: g.context("run", hops="2"), "hops"),
])
def test_argument_errors_name_the_parameter(call, param):
    with pytest.raises((TypeError, OverflowError, ValueError)) as info:
        call(code_graph())
    assert param in notes(info.value)


def test_lookups_agree_on_mapped_storage():
    g = code_graph()
    m = code_graph(storage="mapped")
    assert m.find("parse", match_type="contains") == g.find("parse", match_type="contains")
    assert m.source(["a::parser::parse_file", "parse_file"]) == g.source(
        ["a::parser::parse_file", "parse_file"])
    for hops in (1, 2):
        assert m.context("Reader", hops=hops) == g.context("Reader", hops=hops)
