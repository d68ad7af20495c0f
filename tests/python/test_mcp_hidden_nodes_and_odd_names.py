"""Through the MCP server: the graph's skill nodes stay out of the property keys and cannot be
linked to, and the graph overview stays XML for names holding control characters."""
import sys
import xml.etree.ElementTree as ET

import anyio
import pandas as pd
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"


def run(path, body):
    server = StdioServerParameters(command=sys.executable,
                                   args=["-c", ENTRY, "--graph", str(path), "--writable"],
                                   cwd=str(path.parent))

    async def main():
        async with stdio_client(server) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return anyio.run(main)


def text(result):
    return result.content[0].text


def test_hidden_nodes_and_odd_names_over_mcp(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "body": ["page1\x0cpage2"], "tab\tx": [1]}), "P", "id")
    g.set_skill("find", "How to\x1b find.", body="b")
    g.save(str(path))

    async def body(session):
        keys = await session.call_tool("cypher_query", {"query": "CALL db.propertyKeys()"})
        link = await session.call_tool("cypher_query", {
            "query": "MATCH (a:P), (s:TovlexSkill) CREATE (a)-[:USES]->(s)"})
        count = await session.call_tool("cypher_query", {
            "query": "MATCH ()-[r]->() RETURN count(r) AS c"})
        overview = await session.call_tool("graph_overview", {"types": ["P"]})
        return keys, link, count, overview

    keys, link, count, overview = run(path, body)
    assert not keys.is_error
    assert "delivery" not in text(keys) and "references_tools" not in text(keys)
    assert link.is_error and "cannot start or end at a TovlexSkill" in text(link)
    assert "\n0" in text(count)
    doc = text(overview)
    start = doc.index("<graph")
    root = ET.fromstring(doc[start:doc.index("</graph>") + len("</graph>")])
    assert "tab\tx" in [v for el in root.iter() for v in el.attrib.values()]
