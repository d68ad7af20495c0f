"""describe() of named node types and of named connection types: the focused document with its
instructions, state and version lines, the <type> element (properties, example query,
connections, supporting types, samples), the connection deep-dive, and the refusals of unknown
names, which never come with a partial document."""
import sys
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import tovlex


def works_at_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Alice'}), (:Person {id: 2, title: 'Bob'}), "
             "(:Contractor {id: 3, title: 'Carl'}), (:Company {id: 10, title: 'Acme'})")
    g.cypher("MATCH (p:Person {id: 1}), (c:Company) CREATE (p)-[:WORKS_AT {since: 2019}]->(c)")
    g.cypher("MATCH (p:Person {id: 2}), (c:Company) CREATE (p)-[:WORKS_AT {since: 2021}]->(c)")
    g.cypher("MATCH (p:Contractor), (c:Company) CREATE (p)-[:WORKS_AT]->(c)")
    return g


WORKS_AT_DEEP_DIVE = """\
<connections>
  <WORKS_AT count="3">
    <endpoints>
      <pair from="Person" to="Company" count="2"/>
      <pair from="Contractor" to="Company" count="1"/>
    </endpoints>
    <properties>
      <prop name="since" type="int" non_null="2" unique="2" vals="2019|2021"/>
    </properties>
    <samples>
      <edge from="Person:Alice" to="Company:Acme" since="2019"/>
      <edge from="Person:Bob" to="Company:Acme" since="2021"/>
    </samples>
  </WORKS_AT>
</connections>
"""


def test_connection_deep_dive_golden():
    g = works_at_graph()
    assert g.describe(connections=["WORKS_AT"]) == WORKS_AT_DEEP_DIVE


def test_deep_dive_reads_the_connectivity_cache_when_it_is_current():
    g = works_at_graph()
    g.rebuild_caches()
    assert g.describe(connections=["WORKS_AT"]) == WORKS_AT_DEEP_DIVE
    # A write after the warm-up must not leave the old pair counts in the document.
    g.cypher("MATCH (p:Contractor), (c:Company) CREATE (p)-[:WORKS_AT]->(c)")
    text = g.describe(connections=["WORKS_AT"])
    assert '<WORKS_AT count="4">' in text
    assert '<pair from="Contractor" to="Company" count="2"/>' in text


def test_deep_dive_pair_cut_and_repeated_names():
    g = works_at_graph()
    text = g.describe(connections=["WORKS_AT", "WORKS_AT"], max_pairs=1)
    assert text.count('<WORKS_AT count="3">') == 2
    assert ('    <endpoints total="2" shown="1">\n'
            '      <pair from="Person" to="Company" count="2"/>\n'
            '      <more pairs="1" edges="1"/>\n'
            '    </endpoints>\n') in text
    zero = g.describe(connections=["WORKS_AT"], max_pairs=0)
    assert ('    <endpoints total="2" shown="0">\n      <more pairs="2" edges="3"/>\n'
            in zero)
    assert g.describe(connections=[]) == "<connections>\n</connections>\n"


def test_deep_dive_property_statistics():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a'}), (:B {id: 2, title: 'b'})")
    for i in range(20):
        g.cypher(f"MATCH (a:A), (b:B) CREATE (a)-[:R {{n: {i}, m: {i if i % 2 else repr(str(i))}, "
                 f"updated_at: 'x', nan: 0.0/0.0}}]->(b)")
    text = g.describe(connections=["R"])
    assert '<prop name="m" type="mixed" non_null="20"' in text
    # Sixteen distinct values are kept: a sample instead of the list.
    assert '<prop name="n" type="int" non_null="20" unique="16" sample="' in text
    assert "updated_at" not in text
    assert 'name="nan"' not in text


def test_connection_type_names_are_escaped():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'x<y'})-[:`R&D` {note: '\"q\"'}]->(:B {id: 2, title: 'b'})")
    text = g.describe(connections=["R&D"])
    assert '  <connection type="R&amp;D" count="1">' in text
    assert 'from="A:x&lt;y"' in text
    assert 'note="&quot;q&quot;"' in text


def person_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Alice', age: 30}), "
             "(:Person {id: 2, title: 'Bob', age: 40}), (:Company {id: 10, title: 'Acme'}), "
             "(:PersonDetail {id: 100, title: 'd'})")
    g.cypher("MATCH (p:Person), (c:Company) CREATE (p)-[:WORKS_AT]->(c)")
    g.set_parent_type("PersonDetail", "Person")
    g.set_instructions('Keep <b> & "quoted" it\'s')
    g.set_schema_version(3)
    g.read_only(True)
    return g


PERSON_FOCUSED = """\
<graph tovlex_version="0.18.1">
  <instructions>Keep &lt;b&gt; &amp; &quot;quoted&quot; it's</instructions>
  <read-only>Cypher mutations are disabled</read-only>
  <user-schema-version>3</user-schema-version>
  <type name="Person" count="2">
    <properties>
      <prop name="age" type="Int64" unique="2" vals="30|40"/>
    </properties>
    <example query="MATCH (n:Person {id: 1}) RETURN n"/>
    <connections>
      <out type="WORKS_AT" target="Company" count="2"/>
    </connections>
    <supporting>PersonDetail[vs,vl]</supporting>
    <samples>
      <node id="1" title="Alice" age="30"/>
      <node id="2" title="Bob" age="40"/>
    </samples>
  </type>
</graph>"""


def test_focused_document_golden():
    assert person_graph().describe(types=["Person"]) == PERSON_FOCUSED


def test_focused_document_keeps_repeats_and_ignores_types_once_an_axis_is_on():
    g = person_graph()
    text = g.describe(types=["Company", "Company"])
    assert text.count('<type name="Company" count="1">') == 2
    assert text.endswith("  </type>\n</graph>")
    assert g.describe(types=["Person"], cypher=True) == g.describe(cypher=True)


def titled_graph():
    g = tovlex.KnowledgeGraph()
    long_title = "T" * 60
    nodes = [f"(:Doc {{id: 1, title: '{long_title}', email: 'e1@x'}})"]
    for i in range(2, 11):
        email = f", email: 'e{i}@x'" if i <= 3 else ""
        nodes.append(f"(:Doc {{id: {i}, title: 'd{i}'{email}}})")
    g.cypher("CREATE " + ", ".join(nodes))
    return g, long_title


def test_sample_truncation_and_coverage():
    g, long_title = titled_graph()
    text = g.describe(types=["Doc"])
    assert f'<node id="1" title="{"T" * 37}..."' in text
    assert 'coverage="30%"' in text
    whole = g.describe(types=["Doc"], sample_truncate=None)
    assert f'<node id="1" title="{long_title}"' in whole


def test_property_filters_and_markers():
    g = tovlex.KnowledgeGraph()
    for i in range(250):
        extra = ", rare: 'r'" if i == 0 else ""
        g.cypher(f"CREATE (:N {{id: {i}, title: 't{i}', flag: false, note: 'n{i % 20}'{extra}}})")
    g.cypher("CREATE INDEX FOR (n:N) ON (n.note)")
    text = g.describe(types=["N"])
    assert 'name="flag"' not in text
    assert '<prop name="rare" type="String" unique="1" coverage="&lt;1%" vals="r"/>' in text or \
        '<prop name="rare"' in text and 'coverage="&lt;1%"' in text
    assert '<prop name="note"' in text and 'unique="16+" approx="true"' in text
    assert 'indexed="eq"' in text


MISSING = [
    ({"types": ["Persn"]},
     "Invalid argument: Node type 'Persn' not found. Did you mean 'Person'? "
     "Available: Company, Person, PersonDetail"),
    ({"types": ["Person", "Nope", "Other"]},
     "Invalid argument: Node type 'Nope' not found. Available: Company, Person, PersonDetail"),
    ({"connections": ["WORKS_AT", "NOPE"]},
     "Invalid argument: Connection type 'NOPE' not found. Available: WORKS_AT"),
]


@pytest.mark.parametrize("kwargs,message", MISSING)
def test_unknown_names_are_refused_whole(kwargs, message):
    with pytest.raises(tovlex.ArgumentError) as info:
        person_graph().describe(**kwargs)
    assert str(info.value) == message


def test_missing_type_error_of_two_types():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1}), (:Company {id: 2})")
    with pytest.raises(tovlex.ArgumentError) as info:
        g.describe(types=["Persn"])
    assert str(info.value) == ("Invalid argument: Node type 'Persn' not found. Did you mean "
                               "'Person'? Available: Company, Person")


@pytest.mark.parametrize("count,listed", [(100, True), (101, False)])
def test_missing_type_error_lists_up_to_a_hundred_types(count, listed):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE " + ", ".join(f"(:T{i:03d} {{id: 1}})" for i in range(count)))
    with pytest.raises(tovlex.ArgumentError) as info:
        g.describe(types=["Ärger"])
    text = str(info.value)
    if listed:
        assert text == ("Invalid argument: Node type 'Ärger' not found. Available: "
                        + ", ".join(f"T{i:03d}" for i in range(count)))
    else:
        assert text == (f"Invalid argument: Node type 'Ärger' not found. {count} types in "
                        "graph — use describe(type_search='ärger') to search.")


def test_disk_graph_describes_like_memory(tmp_path):
    disk = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    memory = tovlex.KnowledgeGraph()
    for g in (disk, memory):
        g.cypher("CREATE (:Person {id: 1, title: 'Alice'}), (:Person {id: 2, title: 'Bob'}), "
                 "(:Contractor {id: 3, title: 'Carl'}), (:Company {id: 10, title: 'Acme'})")
        g.cypher("MATCH (p:Person {id: 1}), (c:Company) CREATE (p)-[:WORKS_AT {since: 2019}]->(c)")
        g.cypher("MATCH (p:Person {id: 2}), (c:Company) CREATE (p)-[:WORKS_AT {since: 2021}]->(c)")
        g.cypher("MATCH (p:Contractor), (c:Company) CREATE (p)-[:WORKS_AT]->(c)")
    assert disk.describe(connections=["WORKS_AT"]) == WORKS_AT_DEEP_DIVE
    for kwargs in ({"types": ["Person", "Company"]}, {}, {"connections": True},
                   {"type_search": "o"}):
        assert disk.describe(**kwargs) == memory.describe(**kwargs), kwargs


def test_declared_constraints_and_types_are_marked():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'A', email: 'a@x', name: 'A', age: 3, code: 'c1'})"
             "-[:KNOWS {since: 1}]->"
             "(:Person {id: 2, title: 'B', email: 'b@x', name: 'B', age: 4, code: 'c2'})")
    g.define_schema({"nodes": {"Person": {"required": ["email", "name"]}}})
    for ddl in ("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE",
                "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.code IS UNIQUE",
                "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS :: INTEGER",
                "CREATE CONSTRAINT FOR ()-[k:KNOWS]-() REQUIRE k.since IS NOT NULL",
                "CREATE CONSTRAINT FOR ()-[k:KNOWS]-() REQUIRE k.since IS :: INTEGER"):
        g.cypher(ddl)
    person = g.describe(types=["Person"])
    for line in ('<prop name="age" type="Int64" unique="2" declared_type="INTEGER" vals="3|4"/>',
                 '<prop name="code" type="String" unique="2" constraint="unique" vals="c1|c2"/>',
                 '<prop name="email" type="String" unique="2" constraint="node_key" '
                 'vals="a@x|b@x"/>',
                 '<prop name="name" type="String" unique="2" constraint="not_null" vals="A|B"/>'):
        assert "      " + line + "\n" in person
    assert ('<prop name="since" type="int" non_null="1" unique="1" vals="1" '
            'constraint="not_null" declared_type="INTEGER"/>') in g.describe(connections=["KNOWS"])


def odd_names_graph():
    """Type, property and relationship names that are no XML names, beside plain ones."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:`My Type` {id: 1, title: 'a', `First Name`: 'Ann', `a:b`: 2, xmlns: 'x',"
             " `Ålesund`: 'å'})"
             "-[:`HAS PART` {`from`: 1, `x y`: 2, to: 3, w: 4}]->(:Part {id: 2, title: 'p'})")
    g.cypher("MATCH (a:Part), (b:`My Type`) CREATE (a)-[:`R&D` {n: 1}]->(b)")
    return g


def sample_fields(elem):
    """Attributes and <property> children of a sample element, as one dict."""
    fields = {k: v for k, v in elem.attrib.items()}
    for child in elem.findall("property"):
        assert child.get("name") not in fields
        fields[child.get("name")] = child.get("value")
    return fields


def test_names_that_are_no_xml_names_parse_and_read_back():
    g = odd_names_graph()
    for kwargs in ({}, {"types": ["My Type", "Part"]}, {"connections": True},
                   {"connections": ["HAS PART", "R&D"]}):
        ET.fromstring(g.describe(**kwargs))  # well-formed in every form
    types = ET.fromstring(g.describe(types=["My Type"])).find("type")
    assert types.get("name") == "My Type"
    assert [p.get("name") for p in types.find("properties")] == [
        "First Name", "a:b", "xmlns", "Ålesund"]
    node = types.find("samples/node")
    assert sample_fields(node) == {"id": "1", "title": "a", "First Name": "Ann", "a:b": "2",
                                   "xmlns": "x", "Ålesund": "å"}
    # Plain names keep their attribute form.
    assert node.attrib == {"id": "1", "title": "a", "Ålesund": "å"}
    deep = ET.fromstring(g.describe(connections=["HAS PART", "R&D"]))
    assert [(c.tag, c.get("type")) for c in deep] == [("connection", "HAS PART"),
                                                      ("connection", "R&D")]
    edge = deep[0].find("samples/edge")
    # "from" and "to" of the relationship do not take the place of its endpoints.
    assert edge.get("from") == "My Type:a" and edge.get("to") == "Part:p"
    assert edge.attrib == {"from": "My Type:a", "to": "Part:p", "w": "4"}
    assert {f.get("name"): f.get("value") for f in edge.findall("property")} == {
        "from": "1", "x y": "2", "to": "3"}
    overview = ET.fromstring(g.describe(connections=True))
    assert sorted(c.get("type") for c in overview) == ["HAS PART", "R&D"]


@pytest.mark.parametrize("label", ["My Type", "RETURN", "null", "a`b", "1st", "Ålesund",
                                   "true", "Order", "Plain"])
def test_example_queries_of_names_that_need_quoting_run(label):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [7], "title": ["t"]}), label, "id", "title")
    query = ET.fromstring(g.describe(types=[label])).find("type/example").get("query")
    rows = g.cypher(query).to_list()
    assert [r["n"]["labels"] for r in rows] == [[label]], query
    if label == "Plain":
        assert query == "MATCH (n:Plain {id: 7}) RETURN n"


def test_example_query_quotes_an_id_field_that_needs_it():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"node id": [7], "title": ["t"]}), "T", "node id", "title")
    query = ET.fromstring(g.describe(types=["T"])).find("type/example").get("query")
    assert len(g.cypher(query).to_list()) == 1, query


def schema_key_graph(tmp_path, storage):
    kw = {"memory": {}, "mapped": {"storage": "mapped"},
          "disk": {"storage": "disk", "path": str(tmp_path / "d")}}[storage]
    g = tovlex.KnowledgeGraph(**kw)
    g.cypher("CREATE (:P {id: 1, email: 'a@x', nick: 'a'}), (:P {id: 2, email: 'b@x', nick: 'b'})")
    g.define_schema({"nodes": {"P": {"primary_key": "email", "required": ["nick"]},
                               "Q": {"primary_key": "id"}}})
    return g


EMAIL_KEY = '<prop name="email" type="String" unique="2" constraint="node_key" vals="a@x|b@x"/>'
NICK_REQUIRED = '<prop name="nick" type="String" unique="2" constraint="not_null" vals="a|b"/>'


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_schema_primary_key_is_marked_as_a_node_key(tmp_path, storage):
    """The key a schema declares is enforced unique and required: describe() says node_key,
    through Python, the command line and the MCP overview alike."""
    import anyio
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    from test_cli import run

    g = schema_key_graph(tmp_path, storage)
    with pytest.raises(Exception, match="NODE KEY"):
        g.cypher("CREATE (:P {id: 3, email: 'a@x', nick: 'c'})")
    text = g.describe(types=["P"])
    assert EMAIL_KEY in text and NICK_REQUIRED in text
    path = tmp_path / "g.tvx"
    g.save(str(path))
    out = run(["describe", str(path), "--types", "P"], cwd=tmp_path)
    assert out.returncode == 0, out
    assert EMAIL_KEY in out.stdout.decode()

    server = StdioServerParameters(
        command=sys.executable,
        args=["-c", "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])", "--graph",
              str(path)], cwd=str(tmp_path))

    async def main():
        async with stdio_client(server) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await session.call_tool("graph_overview", {"types": ["P"]})

    overview = anyio.run(main)
    assert not overview.is_error and EMAIL_KEY in overview.content[0].text
