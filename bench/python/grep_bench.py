"""The framework's `grep` tool (grep_roots: ignore-aware walk, RE2, line search) beside GNU grep
(`grep -rn`) over the same generated tree: 20,000 files of about 10 KB (about 200 MB) in a git
repository with one .gitignore that excludes one directory, which GNU grep is told to skip with
--exclude-dir (as it is told to skip .git). Two patterns: a literal and an alternation, each found
on a few lines of a few hundred files, so both searches read every file.

The framework side is the stub server (build/dev/tovlex_mcp_stub, or TOVLEX_MCP_STUB) with
`--source-root`; the time is one tools/call (with max_results large enough for every match and
the full response mode), measured from writing the request line to reading the answer, after
initialize, so process start is not counted. GNU grep's time includes its process start (a few
milliseconds). Each figure is the median of the runs; both sides alternate in the same run.

Usage: python bench/python/grep_bench.py [runs]
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STUB = os.environ.get("TOVLEX_MCP_STUB", str(ROOT / "build/dev/tovlex_mcp_stub"))
FILES = 20_000
WORDS = ["alpha", "beta", "gamma", "delta", "return", "value", "index", "count", "buffer", "node",
         "graph", "edge", "token", "parse", "write", "read", "state", "error", "result", "item"]


def make_tree(base):
    rng = random.Random(7)
    subprocess.run(["git", "init", "-q", str(base)], check=True)
    (base / ".gitignore").write_text("ignored/\n")
    lines_per_file = 200
    for i in range(FILES):
        d = base / ("ignored" if i % 100 == 99 else f"d{i % 50:02d}") / f"s{i % 7}"
        d.mkdir(parents=True, exist_ok=True)
        lines = []
        for j in range(lines_per_file):
            words = " ".join(rng.choice(WORDS) for _ in range(7))
            lines.append(f"    let v{j} = {words};")
        if i % 50 == 0:
            lines[rng.randrange(lines_per_file)] = "    // FIXME: needle_literal here"
        if i % 60 == 0:
            lines[rng.randrange(lines_per_file)] = "    zebra_marker or quokka_marker"
        (d / f"f{i}.rs").write_text("\n".join(lines) + "\n")


class Stub:
    def __init__(self, root):
        self.proc = subprocess.Popen([STUB, "--source-root", str(root)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.proc.stdin.write(line.encode() + b"\n")
        while True:
            answer = json.loads(self.proc.stdout.readline())
            if answer.get("id") == self.next_id:
                return answer

    def grep(self, pattern):
        start = time.perf_counter()
        answer = self.request("tools/call", {"name": "grep", "arguments": {
            "pattern": pattern, "max_results": 1_000_000, "_response": {"mode": "full"}}})
        elapsed = time.perf_counter() - start
        text = answer["result"]["content"][0]["text"]
        return elapsed, sum(1 for line in text.split("\n") if ":" in line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def gnu_grep(root, pattern):
    start = time.perf_counter()
    out = subprocess.run(["grep", "-rnE", "--exclude-dir=.git", "--exclude-dir=ignored", pattern, "."],
                         cwd=root, capture_output=True, check=True).stdout
    return time.perf_counter() - start, out.count(b"\n")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    base = Path(tempfile.mkdtemp(prefix="grep_bench_"))
    try:
        t0 = time.perf_counter()
        make_tree(base)
        size = sum(p.stat().st_size for p in base.rglob("*.rs"))
        print(f"tree: {FILES} files, {size / 1e6:.0f} MB, generated in {time.perf_counter() - t0:.1f} s")
        print(f"load average: {os.getloadavg()[0]:.1f}")
        stub = Stub(base)
        for label, pattern in [("literal", "needle_literal"), ("alternation", "zebra_marker|quokka_marker")]:
            ours, theirs = [], []
            for _ in range(runs):
                t, n_ours = stub.grep(pattern)
                ours.append(t)
                t, n_theirs = gnu_grep(base, pattern)
                theirs.append(t)
            assert n_ours == n_theirs, (label, n_ours, n_theirs)
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{label}: {n_ours} matches; tovlex grep {a:.3f} s, GNU grep {b:.3f} s, ratio {a / b:.2f}")
        stub.close()
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
