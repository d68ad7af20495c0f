"""describe() stays well-formed XML whatever characters the graph's texts and names hold, and
names with tabs and line breaks read back exactly."""
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import tovlex

ODD = ["tab\tx", "nl\nx", "cr\rx", "ff\x0cx", "esc\x1b[0m", "nul\x00x", "amp&<\">x"]


def graph(storage, tmp_path):
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    else:
        g = tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g"))
    frame = pd.DataFrame({"id": list(range(len(ODD))), "body": ODD,
                          **{name: list(range(len(ODD))) for name in ODD}})
    g.add_nodes(frame, "D", "id")
    for name in ODD:
        g.add_nodes(pd.DataFrame({"id": [1], "v": [name]}), name, "id")
    g.cypher("MATCH (a:D {id: 0}), (b:D {id: 1}) CREATE (a)-[:`esc\x1bR` {`p\tq`: 'x\x0cy'}]->(b)")
    g.cypher("MATCH (a:D {id: 0}), (b:D {id: 2}) CREATE (a)-[:`nl\nR`]->(b)")
    g.set_instructions("Read\tthis:\nfirst\x0c line\x1b.")
    g.set_skill("s", "A skill\x0c with \x1b[1m codes.", body="x")
    return g


def texts(root):
    """Every attribute value and element text of the document."""
    out = []
    for el in root.iter():
        out.extend(el.attrib.values())
        if el.text:
            out.append(el.text)
    return out


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_every_describe_form_parses(tmp_path, storage):
    g = graph(storage, tmp_path)
    calls = [{}, {"types": ["D"]}, {"types": ODD}, {"connections": True},
             {"connections": ["esc\x1bR", "nl\nR"]}, {"type_search": "esc"}]
    for kwargs in calls:
        ET.fromstring(g.describe(**kwargs))
    # Names with tab, line feed and carriage return read back exactly.
    detail = texts(ET.fromstring(g.describe(types=["D"])))
    for name in ["tab\tx", "nl\nx", "cr\rx"]:
        assert name in detail
    overview = texts(ET.fromstring(g.describe()))
    assert "tab\tx" in overview and "nl\nx" in overview
    assert "nl\nR" in texts(ET.fromstring(g.describe(connections=True)))


def test_characters_xml_cannot_hold_are_written_readably():
    g = graph("memory", None)
    doc = g.describe(types=["D"])
    assert "ff\\u000Cx" in doc and "esc\\u001B[0m" in doc and "nul\\u0000x" in doc
    root = ET.fromstring(g.describe())
    # The instructions keep their layout; the form feed and escape are named.
    assert root.find(".//instructions").text == "Read\tthis:\nfirst\\u000C line\\u001B."
