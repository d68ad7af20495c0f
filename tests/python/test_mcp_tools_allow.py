"""The MCP server's tool allow list and its recipe catalogue as the boot merges it (the
manifest's recipes over the graph's), seen through the official MCP SDK client."""
import subprocess
import sys
import textwrap

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

COUNT = "MATCH (n:Item) RETURN count(n) AS n"
NO_PARAMETERS = {"type": "object", "properties": {}, "required": [],
                 "additionalProperties": False}

# Runs the entry with the process's arguments (stdin at its end, so a start that gets through
# the boot fails at the handshake); a RuntimeError is shown on stderr.
ENTRY = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")


def run_entry(args, cwd):
    return subprocess.run([sys.executable, "-c", ENTRY] + list(args), capture_output=True,
                          text=True, cwd=cwd, stdin=subprocess.DEVNULL, timeout=60)


def runtime_error(done):
    lines = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert lines, done.stderr
    return lines[-1][len("RuntimeError: "):]


def items_graph(path, recipes=()):
    """Three items, and the given (recipe, query, description) recipe nodes."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, title: 'a'}), (:Item {id: 2, title: 'b'}), "
             "(:Item {id: 3, title: 'c'})")
    for recipe, query, description in recipes:
        g.set_recipe(recipe, query, description, COUNT, parameters=NO_PARAMETERS,
                     recipe_description=f"Graph {recipe}.")
    g.save(str(path))


def manifest_recipe(recipe, query, description):
    return textwrap.dedent(f"""\
          cypher_recipes:
            {recipe}:
              description: Manifest {recipe}.
              queries:
                {query}:
                  description: {description}
                  cypher: "{COUNT}"
                  parameters: {{type: object, properties: {{}}, required: [],
                               additionalProperties: false}}
    """)


async def listed_tools(cwd, errlog):
    params = StdioServerParameters(command=sys.executable,
                                   args=["-m", "tovlex", "mcp", "--graph", "g.tvx"], cwd=str(cwd))
    with open(errlog, "w") as err, anyio.fail_after(60):
        async with stdio_client(params, errlog=err) as (read, write):
            async with ClientSession(read, write) as client:
                await client.initialize()
                return {t.name for t in (await client.list_tools()).tools}


def boot_report(errlog):
    return [line for line in errlog.read_text().splitlines()
            if line.startswith("tovlex-mcp-server: ")]


def test_the_allow_list_removes_every_unlisted_tool_and_ignores_unknown_names(tmp_path):
    items_graph(tmp_path / "g.tvx")
    (tmp_path / "g_mcp.yaml").write_text(
        "extensions:\n  tools_allow: [cypher_query, list_recipe_queries, run_recipe_query, "
        "cypher_query, no_such_tool]\n")
    errlog = tmp_path / "stderr.txt"
    names = anyio.run(listed_tools, tmp_path, errlog)
    # The listing always adds the response-expansion tool, and the skill loader is registered
    # by the skill registry, which is built after the allow list is applied.
    assert names - {"expand_response", "skill"} == {"cypher_query"}, names
    assert "graph_overview" not in names and "grep" not in names


def test_the_graph_and_the_manifest_recipes_merge_into_the_boot_report(tmp_path):
    items_graph(tmp_path / "g.tvx", [("items", "count", "Graph count."),
                                     ("items", "again", "Graph again.")])
    (tmp_path / "g_mcp.yaml").write_text(
        "extensions:\n" + textwrap.indent(manifest_recipe("items", "count", "Manifest count."), "  "))
    errlog = tmp_path / "stderr.txt"
    anyio.run(listed_tools, tmp_path, errlog)
    report = boot_report(errlog)
    assert len(report) == 1, errlog.read_text()
    assert report[0].endswith("; graph recipes: 1 served, 1 overridden by the manifest"), report
