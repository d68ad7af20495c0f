"""The tool framework's MCP server over stdio beside a server on the official Python MCP SDK
(`mcp`, its MCPServer, formerly FastMCP) with the same two tools: `ping` round trips per second,
and the latency of a tools/call whose text result is 1 MB. The framework budgets that result
(a preview of at most 16384 bytes reaches the client and the whole is retained for expansion);
the SDK server sends the whole megabyte.

Both servers run as child processes and are driven by one client in this process, which writes
one JSON-RPC line and reads the answer line before sending the next; the client is the same for
both, so the difference is the servers'. The framework side is the test stub server
(build/dev/tovlex_mcp_stub, or TOVLEX_MCP_STUB).

Usage: python bench/python/mcp_server_bench.py [pings] [calls]
"""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MEGABYTE = 1_000_000

PEER = """
import sys
from mcp.server.mcpserver import MCPServer

app = MCPServer("peer")

@app.tool()
def ping(message: str = "pong") -> str:
    return message

@app.tool()
def big(bytes: int = 20000) -> str:
    return "".join(chr(97 + i % 26) for i in range(bytes))

app.run()
"""


class LineClient:
    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.out = self.proc.stdout
        self.next_id = 0

    def call(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        line = self.out.readline()
        answer = json.loads(line)
        assert answer.get("id") == self.next_id and "error" not in answer, answer
        return answer["result"], len(line)

    def start(self):
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def measure(client, pings, calls):
    for _ in range(200):
        client.call("ping")
    rates = []
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(pings):
            client.call("ping")
        rates.append(pings / (time.perf_counter() - start))
    latencies = []
    received = 0
    for _ in range(calls):
        start = time.perf_counter()
        _, received = client.call("tools/call", {"name": "big", "arguments": {"bytes": MEGABYTE}})
        latencies.append(time.perf_counter() - start)
    return max(rates), statistics.median(latencies), min(latencies), received


def echo_floor(pings):
    """The same client against `cat`, which sends each line straight back: the round trip of
    the pipes, the scheduler and the client alone."""
    proc = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for i in range(pings):
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "ping"}).encode()
                             + b"\n")
            json.loads(proc.stdout.readline())
        best = max(best, pings / (time.perf_counter() - start))
    proc.stdin.close()
    proc.wait()
    return best


def main():
    pings = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    stub = os.environ.get("TOVLEX_MCP_STUB", str(ROOT / "build/dev/tovlex_mcp_stub"))
    import mcp
    version = getattr(mcp, "__version__", None)
    if version is None:
        from importlib.metadata import version as dist_version
        version = dist_version("mcp")
    print(f"load average {os.getloadavg()[0]:.1f}; {pings} pings x3 (best), {calls} calls (median)")
    rows = {}
    for name, cmd in (("tovlex framework", [stub]),
                      (f"mcp {version} MCPServer", [sys.executable, "-c", PEER])):
        client = LineClient(cmd)
        client.start()
        rows[name] = measure(client, pings, calls)
        client.close()
    for name, (rate, median, best, received) in rows.items():
        print(f"{name:28s} ping {rate:9,.0f} round trips/s   1 MB call {median * 1e3:8.2f} ms "
              f"median ({best * 1e3:.2f} best), {received:,} bytes received")
    (t_rate, t_med, _, _), (p_rate, p_med, _, _) = rows.values()
    print(f"{'cat (echo floor)':28s} ping {echo_floor(pings):9,.0f} round trips/s")
    print(f"ping rate tovlex / peer {t_rate / p_rate:.2f}x; 1 MB call time tovlex / peer "
          f"{t_med / p_med:.3f}")


if __name__ == "__main__":
    main()
