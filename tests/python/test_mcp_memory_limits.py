"""The MCP server and the engine's threads under an address-space limit (RLIMIT_AS): requests are
refused for memory only when memory is short, a request whose own arguments do not fit is
answered with the out-of-memory error instead of ending the server, and threads cost little
more than their stacks. The server runs as a child with the limit set before the package loads;
crash probes have timeouts."""
import json
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex
from test_mcp_request_lines import INITIALIZE, INITIALIZED

OUT_OF_MEMORY = -32603


def limited_entry(limit):
    return textwrap.dedent(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
        import tovlex
        tovlex._run_mcp_server(sys.argv[1:])
    """)


@pytest.fixture
def people(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:Person {id: i, age: i})")
    g.save(str(tmp_path / "g.tvx"))
    (tmp_path / "g_mcp.yaml").write_text(textwrap.dedent("""\
        tools:
          - name: sized
            description: The size of a list.
            cypher: "RETURN size($x) AS n"
        extensions:
          cypher_recipes:
            lists:
              description: Lists.
              queries:
                size:
                  description: The size of a list.
                  cypher: "RETURN size($x) AS n"
                  parameters: {type: object, properties: {x: {type: array}}, required: [x],
                               additionalProperties: false}
    """))
    return tmp_path / "g.tvx"


def big_call(tool):
    zeros = ",".join(["0"] * 5_000_000)
    if tool == "cypher_query":
        arguments = '{"query":"RETURN size($x) AS n","params":{"x":[%s]}}' % zeros
    elif tool == "objects":
        arguments = '{"query":"RETURN size($x) AS n","params":{"x":[%s]}}' % ",".join(
            ["{}"] * 2_000_000)
        tool = "cypher_query"
    elif tool == "recipe":
        arguments = '{"recipe":"lists","query":"size","variables":{"x":[%s]}}' % zeros
        tool = "run_recipe_query"
    else:
        arguments = '{"x":[%s]}' % zeros
    return ('{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
            % (tool, arguments)).encode()


# From a limit where the line cannot even be held to one where it is carried out.
@pytest.mark.parametrize("limit_mib", [256, 384, 512, 768, 1024])
@pytest.mark.parametrize("tool", ["cypher_query", "sized", "objects", "recipe"])
def test_a_request_whose_arguments_do_not_fit_is_answered_and_the_server_goes_on(
        tmp_path, people, limit_mib, tool):
    lines = [json.dumps(INITIALIZE).encode(), json.dumps(INITIALIZED).encode(), big_call(tool),
             b'{"jsonrpc":"2.0","id":8,"method":"ping"}']
    done = subprocess.run([sys.executable, "-c", limited_entry(limit_mib << 20), "--graph",
                           str(people)], input=b"\n".join(lines) + b"\n", capture_output=True,
                          cwd=tmp_path, timeout=240)
    assert b"terminate called" not in done.stderr, done.stderr[-2000:]
    assert done.returncode == 0, done.stderr[-2000:]
    answers = {a["id"]: a for a in map(json.loads, done.stdout.splitlines())}
    assert sorted(answers) == [0, 7, 8], done.stdout[-2000:]
    assert answers[8]["result"] == {}
    big = answers[7]
    if "error" in big:
        assert big["error"]["code"] == OUT_OF_MEMORY, big
        assert "ran out of memory" in big["error"]["message"]
    elif tool == "recipe":
        assert big["result"]["structuredContent"]["result"]["rows"] == [[5_000_000]], big
    else:
        expected = 2_000_000 if tool == "objects" else 5_000_000
        assert big["result"]["structuredContent"]["rows"] == [[expected]], big


@pytest.fixture
def twenty_thousand(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20000) AS i CREATE (:P {id: i, g: i % 7})")
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path / "g.tvx"


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_concurrent_queries_under_a_1_gib_limit_are_all_answered(tmp_path, twenty_thousand,
                                                                 storage):
    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", limited_entry(1 << 30), "--graph", str(twenty_thousand), "--storage", storage],
        cwd=str(tmp_path))
    failures = []

    async def one(session):
        result = await session.call_tool(
            "cypher_query", {"query": "MATCH (p:P) WHERE p.id % 7 = 3 RETURN count(p) AS c"})
        if result.is_error or result.structured_content["rows"] != [[2857]]:
            failures.append(result.content[0].text if result.content else result)

    async def main():
        with open(tmp_path / "err.log", "w") as errlog, anyio.fail_after(240):
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for _ in range(10):
                        async with anyio.create_task_group() as group:
                            for _ in range(8):
                                group.start_soon(one, session)

    anyio.run(main)
    assert failures == [], failures[:3]


THREADS = textwrap.dedent("""
    import resource, sys, threading
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20000) AS i CREATE (:P {id: i, g: i % 7})")
    errors = []

    def work():
        try:
            for _ in range(20):
                rows = g.cypher("MATCH (p:P) WHERE p.id % 7 = 3 RETURN count(p) AS c").to_list()
                assert rows == [{"c": 2857}], rows
        except BaseException as error:
            errors.append(repr(error))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(errors)
""")


def test_python_threads_querying_under_a_1_gib_limit_all_start_and_succeed():
    done = subprocess.run([sys.executable, "-c", THREADS], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "[]", (done.stdout, done.stderr[-2000:])


# The server started with `argv[1]` MiB of address space left over what it maps once the package
# is loaded: the libraries opened on first use (ICU, 30 MB of data) do not fit.
LITTLE_ROOM_ENTRY = textwrap.dedent("""
    import resource, sys
    import tovlex
    from address_space import mapped_bytes
    resource.setrlimit(resource.RLIMIT_AS,
                       (mapped_bytes() + int(sys.argv[1]) * 1024 * 1024, resource.RLIM_INFINITY))
    tovlex._run_mcp_server(sys.argv[2:])
""")


def test_a_query_first_needing_a_library_that_cannot_be_mapped_is_answered_as_out_of_memory(
        tmp_path):
    from address_space import child_env
    tovlex.KnowledgeGraph().save(str(tmp_path / "empty.tvx"))
    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", LITTLE_ROOM_ENTRY, "16", "--graph", str(tmp_path / "empty.tvx")],
        cwd=str(tmp_path), env=child_env())
    answers = []

    async def main():
        with open(tmp_path / "err.log", "w") as errlog, anyio.fail_after(120):
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    try:
                        result = await session.call_tool(
                            "cypher_query", {"query": "RETURN toLower('ÄÖ') AS x"})
                        answers.append(result.structured_content)
                    except Exception as error:  # the SDK raises the JSON-RPC error
                        answers.append(str(error))
                    result = await session.call_tool(
                        "cypher_query", {"query": "RETURN 40 + 2 AS n"})
                    answers.append(result.structured_content["rows"])

    anyio.run(main)
    assert "ran out of memory" in answers[0], answers
    assert answers[1] == [[42]], answers
