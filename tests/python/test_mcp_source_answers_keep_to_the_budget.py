"""A source tool's answer keeps to the response budget whatever the size of the file behind it:
read_source of a log past the server's retention capacity, and grep over it, answer a cut that
names the file's size and the arguments that read on, and reading on with them gives the next
lines of the file. Driven by the official MCP client against `tovlex mcp --graph`, whose source
root is the graph's folder, where logs live."""
import json
import os
import re
import subprocess
import sys

import anyio
from mcp import ClientSession, StdioServerParameters, stdio_client

import tovlex

LINES = 1_700_000  # about 37 MB: past the 32 MiB a result can be kept for expansion


def row(i):
    return f"{i:08d} entry of the service log"


def write_log(path, lines):
    with open(path, "w") as out:
        step = 100_000
        for lo in range(1, lines + 1, step):
            out.write("".join(row(i) + "\n" for i in range(lo, min(lo + step, lines + 1))))


def serve(args, cwd, calls):
    params = StdioServerParameters(command=sys.executable, args=["-m", "tovlex", "mcp", *args],
                                   cwd=str(cwd))

    async def run():
        with anyio.fail_after(240), open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    tools = {t.name: t.description for t in (await client.list_tools()).tools}
                    out = []
                    for tool, arguments in calls:
                        result = await client.call_tool(tool, arguments)
                        out.append(result)
                    return tools, out

    return anyio.run(run)


def answer_size(result):
    return len(json.dumps(result.model_dump(by_alias=True, exclude_none=True),
                          ensure_ascii=False, separators=(",", ":")).encode())


def text_of(result):
    assert len(result.content) == 1 and not result.is_error
    return result.content[0].text.split('\n\nSkill "')[0]


NOTE = re.compile(r"\[\.\.\. cut to keep to the response budget of (\d+) bytes: (\S+) is (\d+) "
                  r"bytes in (\d+) lines, and (?:lines (\d+)-(\d+) are shown|line \d+ alone .*?)\. "
                  r"Read the rest with start_line=(\d+), end_line=(\d+), max_chars=(\d+)"
                  r"( and the same grep)?\]$")


def continuation(text):
    m = NOTE.search(text)
    assert m, text[-600:]
    return m


def test_a_log_past_the_retention_capacity_is_cut_and_read_on(tmp_path):
    folder = tmp_path / "svc"
    folder.mkdir()
    tovlex.KnowledgeGraph().save(str(folder / "g.tvx"))
    log = folder / "service.log"
    write_log(log, LINES)
    size = log.stat().st_size
    # grep reads whole files of up to 32 MiB: its answer is cut over this one.
    write_log(folder / "recent.log", 300_000)
    calls = [
        ("read_source", {"file_path": "service.log"}),
        ("read_source", {"file_path": "service.log", "_response": {"max_bytes": 6000}}),
        ("read_source", {"file_path": "service.log", "start_line": 1000, "max_chars": 1 << 30}),
        ("read_source", {"file_path": "service.log", "grep": "7 entry", "grep_context": 0}),
        ("grep", {"pattern": "entry", "max_results": 1_000_000}),
        ("read_source", {"file_path": "service.log", "_response": {"mode": "full"}}),
    ]
    tools, answers = serve(["--graph", str(folder / "g.tvx")], folder, calls)
    for name in ("read_source", "grep"):
        assert "response budget" in tools[name]

    plain, small, ranged, searched, grepped, full = answers
    for result, budget in ((plain, 16384), (small, 6000), (ranged, 16384), (searched, 16384),
                           (grepped, 16384)):
        assert answer_size(result) <= budget
        # No preview envelope, and never the whole result past the budget.
        assert "quillet/response_budget" not in (result.meta or {}), result.meta

    # The plain read: the first lines of the file, then the note that reads on.
    text = text_of(plain)
    m = continuation(text)
    assert (int(m[1]), m[2], int(m[3]), int(m[4])) == (16384, "service.log", size, LINES)
    first, last, start, end = int(m[5]), int(m[6]), int(m[7]), int(m[8])
    assert (first, start, end) == (1, last + 1, LINES)
    body = text[:m.start()].rstrip("\n").split("\n")
    assert body[0] == f"service.log  ({LINES} lines)"
    assert body[1:last + 1] == [row(i) for i in range(1, last + 1)]

    m_small = continuation(text_of(small))
    assert int(m_small[1]) == 6000 and int(m_small[6]) < last

    # A slice asked for with a max_chars past the budget keeps to the budget; it starts where
    # it was asked to.
    m_ranged = continuation(text_of(ranged))
    assert int(m_ranged[5]) == 1000 and int(m_ranged[8]) == LINES
    assert text_of(ranged).split("\n")[1] == row(1000)

    # A search: the lines shown are the file's, and reading on starts after the last whole one.
    text = text_of(searched)
    m = continuation(text)
    assert m[10] == " and the same grep"
    shown = [(int(n), line) for n, line in re.findall(r"\n\s*(\d+): (.*)", text[:m.start()])]
    assert shown[:3] == [(i, row(i)) for i in (7, 17, 27)]
    assert all(line == row(n) for n, line in shown[:-1])
    assert int(m[7]) == shown[-2][0] + 1

    # grep over the roots: cut, naming where to read on with read_source.
    text = text_of(grepped)
    m = re.search(r"cut to keep to the response budget of 16384 bytes after (\d+) matches; the "
                  r"next one is at or after recent\.log line (\d+)\. Read on there with "
                  r"read_source\(file_path='recent\.log', grep=<this pattern>, "
                  r"start_line=(\d+), max_chars=(\d+)\)", text)
    assert m, text[-600:]
    listed = re.findall(r"^recent\.log:(\d+):(.*)$", text, re.M)
    assert len(listed) == int(m[1]) and int(m[2]) == int(listed[-1][0]) + 1
    assert all(line == row(int(n)) for n, line in listed)

    # Full mode is bounded too: never the whole file in one answer.
    text = text_of(full)
    m = continuation(text)
    assert len(text.encode()) < size and int(m[1]) <= 32 << 20

    # Reading on with the arguments the first answer named gives the next lines.
    _, (more,) = serve(["--graph", str(folder / "g.tvx")], folder, [
        ("read_source", {"file_path": "service.log", "start_line": start, "end_line": end,
                         "max_chars": int(continuation(text_of(plain))[9])})])
    text = text_of(more)
    assert text.split("\n")[1] == row(start)
    assert continuation(text)[5] == str(start)


def test_a_revision_is_cut_alike(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    write_log(root / "old.log", 20_000)
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    for args in (["init", "-q", "-b", "main"], ["add", "."], ["commit", "-q", "-m", "one"]):
        subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", *args],
                       cwd=root, env=env, check=True, capture_output=True)
    (root / "old.log").write_text("changed since\n")
    _, (answer,) = serve(["--source-root", str(root)], root, [
        ("read_source", {"file_path": "old.log", "rev": "HEAD", "_response": {"max_bytes": 4096}})])
    assert answer_size(answer) <= 4096
    text = text_of(answer)
    m = continuation(text)
    assert m[2] == "old.log@HEAD" and int(m[4]) == 20_000
    assert text.split("\n")[1:int(m[6]) + 1] == [row(i) for i in range(1, int(m[6]) + 1)]
