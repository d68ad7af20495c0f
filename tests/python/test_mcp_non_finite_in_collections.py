"""The `cypher_query` answer of the graph MCP server, read through the official MCP client: a float
that is not finite reads the same inside a list, a map, a node or a relationship as it does alone
in a cell."""
import pandas as pd

import tovlex
from mcp_calls import call_tools


def preview_cells(text):
    """The cells of the preview's first row, by column."""
    lines = text.splitlines()
    header, first = lines[1].split("\t"), lines[2].split("\t")
    return dict(zip(header, first))


def test_nan_and_infinities_read_alike_at_every_depth(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "title": ["a", "b"]}), "P", "id", "title")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) "
             "SET a.v = toFloat('-Infinity') CREATE (a)-[:R {w: toFloat('NaN')}]->(b)")
    path = tmp_path / "g.tvx"
    g.save(str(path))
    queries = {
        "scalars": "RETURN toFloat('NaN') AS n, toFloat('Infinity') AS i, "
                   "-toFloat('Infinity') AS m",
        "nested": "RETURN [toFloat('NaN'), toFloat('Infinity'), 1.5] AS l, "
                  "{a: -toFloat('Infinity'), b: [[toFloat('NaN')], 2.0]} AS mp, "
                  "[{x: toFloat('Infinity')}] AS lm",
        "elements": "MATCH (a:P {id: 1})-[r:R]->() RETURN a AS node, r AS rel",
        "finite": "RETURN [1.5, 2.0, 'x', null, [1e300]] AS l, {k: 0.1} AS mp",
    }
    answers = call_tools(tmp_path, ["--graph", str(path)],
                         [("cypher_query", {"query": q}) for q in queries.values()])
    got = {name: preview_cells(text) for name, (text, error) in zip(queries, answers)
           if not error}
    assert set(got) == set(queries), answers
    assert got["scalars"] == {"n": "NaN", "i": "inf", "m": "-inf"}
    assert got["nested"] == {"l": "[NaN,inf,1.5]", "mp": '{"a":-inf,"b":[[NaN],2.0]}',
                             "lm": '[{"x":inf}]'}
    assert '"v":-inf' in got["elements"]["node"]
    assert '"properties":{"w":NaN}' in got["elements"]["rel"]
    # Finite values keep the JSON they had.
    assert got["finite"] == {"l": '[1.5,2.0,"x",null,[1e+300]]', "mp": '{"k":0.1}'}
