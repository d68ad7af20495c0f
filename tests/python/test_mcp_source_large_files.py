"""read_source reads only what its slice needs, and grep passes over files too large to search:
a few lines of a 400 MB log are read by a server under a 768 MiB address-space limit, and the
answers stay those of a plain evaluation of the whole text (written below) for the slices, line
endings, characters split across read chunks, cuts and searches. Driven by the official MCP
client; the memory probes run the server in a child under the limit."""
import os
import shutil
import subprocess
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters, stdio_client

LIMIT = 768 << 20
LIMITED = ("import os, resource, sys; "
           "resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), int(sys.argv[1]))); "
           "os.execv(sys.executable, [sys.executable, '-m', 'tovlex', 'mcp', *sys.argv[2:]])")


def serve(root, calls, limit=None):
    args = ["--source-root", str(root)]
    if limit is None:
        params = StdioServerParameters(command=sys.executable, args=["-m", "tovlex", "mcp", *args],
                                       cwd=str(root))
    else:
        params = StdioServerParameters(command=sys.executable, args=["-c", LIMITED, str(limit), *args],
                                       cwd=str(root))

    async def run():
        with anyio.fail_after(240), open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as client:
                    await client.initialize()
                    out = []
                    for tool, arguments in calls:
                        # Whole answers: the comparison is of the tool's text, not of a preview.
                        result = await client.call_tool(tool, {**arguments, "_response": {"mode": "full"}})
                        out.append((result.content[0].text.split('\n\nSkill "')[0], result.is_error))
                    await client.send_ping()
                    return out

    return anyio.run(run)


# ---- the plain evaluation: the whole text split into lines, then sliced, searched and cut ----

def split_lines(text):
    out, start = [], 0
    while start < len(text):
        nl = text.find("\n", start)
        if nl < 0:
            out.append(text[start:])
            break
        line = text[start:nl]
        out.append(line[:-1] if line.endswith("\r") else line)
        start = nl + 1
    return out


def cut(text, max_chars, matches=0):
    data = text.encode()
    if max_chars is None or len(data) <= max_chars:
        return text
    at = max_chars
    while at > 0 and (data[at] & 0xC0) == 0x80:
        at -= 1
    note = (f"\n\n[... truncated at {max_chars} chars — {matches} matches total]" if matches
            else f"\n\n[... truncated at {max_chars} chars]")
    return data[:at].decode() + note


def expected(label, text, a):
    lines = split_lines(text)
    total = len(lines)
    ranged = "start_line" in a or "end_line" in a
    start, end = 1, total
    if ranged:
        start = max(a.get("start_line", 1), 1)
        end = min(a.get("end_line", total), total)
    selected = lines[min(start - 1, total):][:max(end - start + 1, 0)]
    if "grep" not in a:
        body = "\n".join(selected)
        head = f"{label}  (lines {start}-{end} of {total})" if ranged else f"{label}  ({total} lines)"
        return cut(f"{head}\n{body}", a.get("max_chars"))
    hits = [i for i, line in enumerate(selected) if a["grep"] in line]
    shown = min(len(hits), a.get("max_matches", len(hits)))
    ctx = a.get("grep_context", 2)
    groups = []
    for i in hits[:shown]:
        lo, hi = max(i - ctx, 0), min(i + ctx, len(selected) - 1)
        if groups and lo <= groups[-1][1] + 1:
            groups[-1][1] = max(groups[-1][1], hi)
        else:
            groups.append([lo, hi])
    summary = f"showing {shown} of {len(hits)} matches" if shown < len(hits) else f"{len(hits)} matches"
    text_out = f"{label}  ({summary} in {total} lines)"
    if not groups:
        return text_out
    text_out += "\n--".join("".join(f"\n{start + i:>6}: {selected[i]}" for i in range(lo, hi + 1))
                            for lo, hi in groups)
    return cut(text_out, a.get("max_chars"), len(hits))


FILES = {
    "crlf.txt": "a\r\nb\r\n\r\nc",
    "tail_cr.txt": "x\ny\r",
    "empty.txt": "",
    "newline.txt": "\n",
    "blank_end.txt": "one\n\n\n",
    # Characters of two, three and four bytes across the 64 KiB read chunks.
    "wide.txt": "é" * 40000 + "\n" + "€😀" * 20000 + "\nend € line\n" + "😀" * 30000,
    "many.txt": "\n".join(f"line {i}{' hit' if i % 7 == 0 else ''}\r" for i in range(1, 30001)) + "\n",
    "one_long_line.txt": "ab€" * 100000,
}

CASES = [
    {}, {"start_line": 2}, {"end_line": 1}, {"start_line": 2, "end_line": 3}, {"start_line": 0},
    {"start_line": 99999}, {"end_line": 0}, {"max_chars": 5}, {"max_chars": 0},
    {"start_line": 2, "max_chars": 70000}, {"max_chars": 65540}, {"max_chars": 131075},
    {"grep": "hit"}, {"grep": "hit", "max_matches": 3}, {"grep": "hit", "grep_context": 0},
    {"grep": "hit", "grep_context": 4, "max_chars": 200}, {"grep": "hit", "grep_context": 3},
    {"grep": "hit", "max_matches": 0}, {"grep": "end", "start_line": 2},
    {"grep": "line 2", "start_line": 100, "end_line": 5000, "max_matches": 40, "max_chars": 3000},
    {"grep": "€", "max_chars": 65537}, {"grep": "nothing"}, {"grep": "", "end_line": 3},
    {"grep": "hit", "grep_context": (1 << 63) - 1, "max_chars": 300},
]


def test_slices_and_searches_answer_as_the_whole_text_would(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    for name, text in FILES.items():
        (root / name).write_bytes(text.encode())
    calls = [(name, case) for name in FILES for case in CASES]
    answers = serve(root, [("read_source", {"file_path": name, **case}) for name, case in calls])
    for (name, case), (text, failed) in zip(calls, answers):
        assert not failed
        assert text == expected(name, FILES[name], case), (name, case)


@pytest.mark.parametrize("data", [
    b"ok\n" * 30000 + b"\xff\n",               # past the first read chunk
    b"a" * 65535 + b"\xe2\x82" + b"x\n",       # a character cut short across a chunk boundary
    b"fine\n\xe2\x82",                         # a character cut short by the end of the file
], ids=["bad-byte", "short-across-chunks", "short-at-end"])
def test_a_file_that_is_not_utf8_is_refused_whatever_slice_is_asked_for(tmp_path, data):
    root = tmp_path / "root"
    root.mkdir()
    (root / "bad.txt").write_bytes(data)
    answers = serve(root, [("read_source", {"file_path": "bad.txt", "end_line": 1}),
                           ("read_source", {"file_path": "bad.txt", "grep": "ok", "max_chars": 10})])
    assert answers == [("Error reading file: stream did not contain valid UTF-8", False)] * 2


def test_a_revision_streams_through_the_same_slices(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    text = FILES["many.txt"]
    (root / "many.txt").write_text(text, newline="")
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    for args in (["init", "-q", "-b", "main"], ["add", "."], ["commit", "-q", "-m", "one"]):
        subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", *args],
                       cwd=root, env=env, check=True, capture_output=True)
    (root / "many.txt").write_text("changed since\n")
    cases = [{"start_line": 29990}, {"grep": "hit", "max_matches": 2}, {"max_chars": 100}]
    answers = serve(root, [("read_source", {"file_path": "many.txt", "rev": "HEAD", **c}) for c in cases])
    for case, (answer, failed) in zip(cases, answers):
        assert not failed
        assert answer == expected("many.txt@HEAD", text, case), case


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    root = tmp_path_factory.mktemp("biglog")
    line = b"a log line of some forty characters ....\n"
    with open(root / "app.log", "wb") as out:
        block = line * (1 << 16)
        for _ in range((400 << 20) // len(block)):
            out.write(block)
    (root / "small.txt").write_text("a log line here\n")
    yield root, (400 << 20) // len(block) * (1 << 16)
    shutil.rmtree(root)  # 400 MB, not kept for the rest of the session


def test_a_few_lines_of_a_400_mb_log_are_read_under_a_768_mib_limit(big_log):
    root, lines = big_log
    answers = serve(root, [
        ("read_source", {"file_path": "app.log", "end_line": 1, "max_chars": 100}),
        ("read_source", {"file_path": "app.log", "start_line": lines - 1}),
        ("read_source", {"file_path": "app.log", "grep": "forty", "max_matches": 1,
                         "grep_context": 0, "max_chars": 200}),
        ("grep", {"pattern": "log line"}),
    ], limit=LIMIT)
    row = "a log line of some forty characters ...."
    assert answers[0] == (f"app.log  (lines 1-1 of {lines})\n{row}", False)
    assert answers[1] == (f"app.log  (lines {lines - 1}-{lines} of {lines})\n{row}\n{row}", False)
    assert answers[2] == (f"app.log  (showing 1 of {lines} matches in {lines} lines)\n     1: {row}",
                          False)
    # grep reads whole files, so it passes over one this large and says so.
    assert answers[3] == ("small.txt:1:a log line here\n\n(not searched, being over the 32 MiB a "
                          "search reads of one file: app.log; read_source reads a slice of a file "
                          "of any size, with its own `grep`)", False)
