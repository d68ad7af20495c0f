"""Point lookups through the graph MCP server's `cypher_query`: 10,000 calls of
`MATCH (n:P {id: $id}) RETURN n.name` on a 100,000-node graph, each one tools/call line written
and its answer read over stdio (a raw JSON-RPC line client), beside the same lookups in-process
(`KnowledgeGraph.cypher`) and beside a stdio server on the official SDK (`mcp`, its MCPServer,
formerly FastMCP) whose tool runs the lookup through tovlex.

Server time is the round trip less the in-process time of the same lookup. One run.

Usage: python bench/python/mcp_cypher_bench.py [lookups] [nodes]
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time

import pandas as pd

import tovlex

QUERY = "MATCH (n:P {id: $id}) RETURN n.name"
ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"
PEER = """
import json
import sys
import tovlex
from mcp.server.mcpserver import MCPServer

graph = tovlex.load(sys.argv[1])
app = MCPServer("peer")

@app.tool()
def lookup(id: int) -> str:
    rows = graph.cypher("MATCH (n:P {id: $id}) RETURN n.name", params={"id": id}).to_list()
    return json.dumps(rows)

app.run()
"""


class LineClient:
    def __init__(self, cmd):
        # Buffered both ways (the writer flushes each line): an unbuffered readline reads one byte
        # per system call, which costs about 1 ms per KB of answer and swamps what is measured.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def call(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer.get("id") == self.next_id and "error" not in answer, answer
        return answer["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def timed_calls(client, ids, arguments):
    for i in ids[:200]:
        client.call("tools/call", arguments(i))
    start = time.perf_counter()
    for i in ids:
        result = client.call("tools/call", arguments(i))
        assert not result.get("isError"), result
    return (time.perf_counter() - start) / len(ids)


def main():
    lookups = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    nodes = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    ids = [random.Random(7).randrange(nodes) for _ in range(lookups)]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "g.tvx")
        g = tovlex.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": range(nodes), "name": [f"name-{i}" for i in range(nodes)]}),
                    "P", "id")
        g.save(path)
        graph = tovlex.load(path)
        for i in ids[:200]:
            graph.cypher(QUERY, params={"id": i}).to_list()
        start = time.perf_counter()
        for i in ids:
            graph.cypher(QUERY, params={"id": i}).to_list()
        in_process = (time.perf_counter() - start) / lookups

        ours = LineClient([sys.executable, "-c", ENTRY, "--graph", path])
        check = ours.call("tools/call", {"name": "cypher_query",
                                         "arguments": {"query": QUERY, "params": {"id": 5}}})
        assert check["content"][0]["text"].startswith("1 row(s):\nn.name\nname-5\n"), check
        server = timed_calls(ours, ids, lambda i: {"name": "cypher_query",
                                                   "arguments": {"query": QUERY, "params": {"id": i}}})
        ours.close()

        peer_script = os.path.join(tmp, "peer.py")
        with open(peer_script, "w") as f:
            f.write(PEER)
        peer = LineClient([sys.executable, peer_script, path])
        sdk = timed_calls(peer, ids, lambda i: {"name": "lookup", "arguments": {"id": i}})
        peer.close()

    from importlib.metadata import version
    print(f"{lookups} lookups on {nodes} nodes, load {os.getloadavg()[0]:.1f}")
    print(f"in-process KnowledgeGraph.cypher: {in_process * 1e3:.3f} ms per lookup")
    print(f"tovlex MCP server round trip: {server * 1e3:.3f} ms; server time {(server - in_process) * 1e3:.3f} ms")
    print(f"mcp {version('mcp')} MCPServer round trip: {sdk * 1e3:.3f} ms; server time "
          f"{(sdk - in_process) * 1e3:.3f} ms")
    print(f"tovlex / SDK round trip: {server / sdk:.2f}")


if __name__ == "__main__":
    main()
