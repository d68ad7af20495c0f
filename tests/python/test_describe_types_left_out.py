"""A describe call that names node types beside another axis gets that axis's document, in place
of the types' detail; every door that takes both says so, and a call of the types alone or of the
axis alone says nothing."""
import json
import subprocess
import warnings

import pytest

import tovlex

from console_scripts import installed_console_script
from mcp_calls import call_tools

TOVLEX = installed_console_script("tovlex")
LEFT_OUT = ("the detail of types=[Doc] is left out: type_search, connections, cypher and fluent "
            "make the document in place of the types' detail. Ask for the types in a call of "
            "their own.")


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("describe") / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'a'})-[:CITES]->(:Doc {id: 2, body: 'b'})")
    g.save(str(path))
    return path


def python_door(path, types, connections):
    g = tovlex.load(str(path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        text = g.describe(types=types, connections=connections)
    return text, [str(w.message) for w in caught]


def cli_door(path, types, connections):
    args = [TOVLEX, "describe", str(path)] + (["--types", ",".join(types)] if types else [])
    out = subprocess.run(args + (["--connections"] if connections else []), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout, [line[len("warning: "):] for line in out.stderr.splitlines()
                        if line.startswith("warning: ")]


def session_door(path, types, connections):
    request = {"op": "describe", **({"types": types} if types else {}),
               **({"connections": True} if connections else {})}
    out = subprocess.run([TOVLEX, "session", str(path)], input=json.dumps(request) + "\n",
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    answer = json.loads(out.stdout.splitlines()[0])
    return answer["description"], answer.get("warnings", [])


def mcp_door(path, types, connections):
    arguments = {**({"types": types} if types else {}),
                 **({"connections": True} if connections else {})}
    [(text, is_error)] = call_tools(path.parent, ["--graph", str(path)],
                                    [("graph_overview", arguments)])
    assert not is_error, text
    notes = [line[len("Note: "):] for line in text.splitlines() if line.startswith("Note: ")]
    return text, notes


# (door, how it is called, what it calls itself in the note)
DOORS = [("describe()", python_door), ("tovlex describe", cli_door),
         ("op=describe", session_door), ("graph_overview", mcp_door)]


@pytest.mark.parametrize("name, door", DOORS, ids=[d[0] for d in DOORS])
def test_types_beside_another_axis_are_named_as_left_out(saved, name, door):
    text, said = door(saved, ["Doc"], True)
    assert '<conn type="CITES"' in text and '<type name="Doc"' not in text
    assert said == [f"{name}: {LEFT_OUT}"]
    for types, connections in [(["Doc"], False), (None, True)]:
        text, said = door(saved, types, connections)
        assert said == [], (types, connections)
        assert ('<type name="Doc"' in text) == bool(types)
