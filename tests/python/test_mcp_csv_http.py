"""The CSV-over-HTTP side server of the graph MCP server: FORMAT CSV results handed out as URLs
on 127.0.0.1 and fetched with Python's own HTTP clients, its answers to bad requests, and its
start-up when the manifest is wrong, the port is taken or the directory cannot be made. The
server runs as a subprocess driven by the official MCP client."""
import http.client
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import urllib.request

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

ENTRY = "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"
THREE_ROWS = "MATCH (n:Item) RETURN n.title AS title ORDER BY title FORMAT CSV"
URL = re.compile(r"FORMAT CSV: 3 row\(s\) written to (http://127\.0\.0\.1:(\d+)/(tovlex-[0-9a-f]+-[0-9a-f]+\.csv))\n"
                 r"Fetch with: curl (\S+)")
# (method, path, status, body); a HEAD answer has no body on the wire.
REFUSED = [
    ("GET", "/..", 400, b"invalid path"),
    ("GET", "/a/b.csv", 400, b"invalid path"),
    ("GET", "/", 400, b"invalid path"),
    ("GET", "/missing.csv", 404, b"not found"),
    ("POST", "/x.csv", 405, b"only GET is supported"),
    ("HEAD", "/x.csv", 405, b""),
    ("OPTIONS", "/anything", 204, b""),
]
NOT_STARTED = "extensions.csv_http_server is configured on this server but its listener did not start"


@pytest.fixture
def served(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, title: 'a'}), (:Item {id: 2, title: 'b'}), (:Item {id: 3, title: 'c'})")
    g.save(str(tmp_path / "g.tvx"))
    return tmp_path


def write_manifest(root, csv_http_server):
    (root / "m.yaml").write_text(f"extensions:\n  csv_http_server: {csv_http_server}\n")


def with_session(root, body):
    """Runs `body(session)` against a server on `root`'s graph and manifest; returns its result
    and the server's standard error."""
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", ENTRY, "--graph", "g.tvx", "--mcp-config", "m.yaml"],
                                   cwd=str(root))
    with tempfile.TemporaryFile("w+") as errlog:
        async def main():
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return await body(session)

        result = anyio.run(main)
        errlog.seek(0)
        return result, errlog.read()


def text(result):
    assert not result.is_error, result.content
    assert len(result.content) == 1
    return result.content[0].text


def request(port, method, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def refuses_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def test_format_csv_is_served_by_url_until_the_server_exits(served):
    write_manifest(served, "true")

    async def body(session):
        fetched = text(await session.call_tool("cypher_query", {"query": THREE_ROWS}))
        match = URL.fullmatch(fetched.split("\n\n— active graph")[0])
        assert match, fetched
        url, port, name, curl = match.group(1), int(match.group(2)), match.group(3), match.group(4)
        assert curl == url
        with urllib.request.urlopen(url, timeout=10) as response:
            got = (response.status, response.headers, response.read())
        # Requests the server refuses.
        refused = [(method, path, request(port, method, path)) for method, path, _, _ in REFUSED]
        query = request(port, "GET", "/" + name + "?download=1")
        rebound = request(port, "GET", "/" + name, {"Host": f"attacker.example:{port}"})
        # Several requests on one HTTP/1.1 connection.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        kept = []
        for _ in range(2):
            conn.request("GET", "/" + name)
            kept.append(conn.getresponse().read())
        conn.close()
        # A client that opens with the HTTP/2 preface is cut off without an answer.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            raw.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            http2 = raw.recv(1024)
        modes = (stat.S_IMODE(os.stat(served / "temp").st_mode),
                 stat.S_IMODE(os.stat(served / "temp" / name).st_mode))
        return port, got, refused, query, rebound, kept, http2, modes

    (port, got, refused, query, rebound, kept, http2, modes), stderr = with_session(served, body)
    status, headers, csv = got
    assert status == 200
    assert headers["Content-Type"] == "text/csv; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    assert "Access-Control-Allow-Origin" not in headers
    assert csv.decode().splitlines() == ["title", "a", "b", "c"]
    for (method, path, code, body_bytes), (_, _, answer) in zip(REFUSED, refused):
        assert (answer[0], answer[2]) == (code, body_bytes), (method, path)
        assert answer[1]["Access-Control-Allow-Methods"] == "GET, OPTIONS"
        assert "Content-Type" not in answer[1] and "Access-Control-Allow-Origin" not in answer[1]
    assert query[0] == 200 and query[2] == csv
    assert rebound[0] == 403 and rebound[2] == b"forbidden"
    assert kept == [csv, csv]
    assert http2 == b""
    assert modes == (0o700, 0o600)
    assert f"csv_http: http://127.0.0.1:{port}" in stderr
    assert "csv_http_server listening" in stderr
    assert refuses_connections(port)


def test_a_configured_origin_is_the_only_one_sent(served):
    write_manifest(served, "{dir: out/csv, cors_origin: 'https://app.example'}")

    async def body(session):
        fetched = text(await session.call_tool("cypher_query", {"query": THREE_ROWS}))
        port, name = URL.match(fetched).group(2, 3)
        return request(int(port), "GET", "/" + name), request(int(port), "GET", "/gone.csv")

    (ok, missing), _ = with_session(served, body)
    assert ok[0] == 200 and ok[1]["Access-Control-Allow-Origin"] == "https://app.example"
    assert missing[0] == 404 and missing[1]["Access-Control-Allow-Origin"] == "https://app.example"
    assert len(list((served / "out" / "csv").iterdir())) == 1


# Runs the entry with stdin at its end, so a start that gets through the boot fails at the
# handshake; a RuntimeError is shown on stderr.
BOOT = textwrap.dedent("""
    import sys, tovlex
    try:
        tovlex._run_mcp_server(sys.argv[1:])
    except RuntimeError as error:
        print("RuntimeError:", error, file=sys.stderr)
""")


@pytest.mark.parametrize("value, message", [
    ("{port: 70000}", "csv_http_server.port must fit in u16"),
    ("{port: -1}", "csv_http_server.port must fit in u16"),
    ("{port: 8080.5}", "csv_http_server.port must fit in u16"),
    ("{port: \"8080\"}", "csv_http_server.port must be a number (got: String(\"8080\"))"),
    ("5", "extensions.csv_http_server must be a mapping or boolean (got: Number(5))"),
    ("{cors_origin: \"https://a.example\\r\\nSet-Cookie: x=1\"}",
     "csv_http_server.cors_origin is not a valid HTTP header value (got: "
     "String(\"https://a.example\\r\\nSet-Cookie: x=1\"))"),
])
def test_a_malformed_setting_stops_the_start(served, value, message):
    write_manifest(served, value)
    done = subprocess.run([sys.executable, "-c", BOOT, "--graph", "g.tvx", "--mcp-config", "m.yaml"],
                          capture_output=True, text=True, cwd=served, stdin=subprocess.DEVNULL, timeout=60)
    errors = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert errors == [f"RuntimeError: extensions.csv_http_server parse failed: {message}"], done.stderr


@pytest.mark.parametrize("case", ["port taken", "directory is a file"])
def test_a_listener_that_cannot_start_leaves_csv_inline(served, case):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    if case == "port taken":
        write_manifest(served, f"{{port: {port}}}")
        reason = f"csv_http_server: bind 127.0.0.1:{port} failed: "
    else:
        (served / "blocked").write_text("not a directory")
        write_manifest(served, "{dir: blocked}")
        # The manifest is named by a bare file name, so the directory is relative to the working one.
        reason = "csv_http_server: failed to create directory blocked: "

    async def body(session):
        return text(await session.call_tool("cypher_query", {"query": THREE_ROWS}))

    try:
        fetched, stderr = with_session(served, body)
    finally:
        holder.close()
    assert fetched.startswith("title\na\nb\nc\n\nFORMAT CSV: " + NOT_STARTED)
    assert f"({reason}" in fetched
    assert f"csv_http: disabled ({reason}" in stderr
    assert "csv_http_server disabled: the listener did not start" in stderr
    # The advice follows the step that failed.
    assert ("free that port" in fetched) == (case == "port taken"), fetched
    assert ("`dir:`" in fetched) == (case == "directory is a file"), fetched
    if case == "directory is a file":
        assert (served / "blocked").read_text() == "not a directory"


def raw_http(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request)
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
    return reply.split(b"\r\n", 1)[0].decode()


def test_only_results_it_wrote_are_served_and_only_to_requests_naming_it(served):
    write_manifest(served, "true")

    async def body(session):
        fetched = text(await session.call_tool("cypher_query", {"query": THREE_ROWS}))
        match = URL.fullmatch(fetched.split("\n\n\u2014 active graph")[0])
        assert match, fetched
        port, name = int(match.group(2)), match.group(3)
        temp = served / "temp"
        (temp / "planted_by_someone_else.csv").write_text("secret\n")
        (temp / "tovlex-1-2.csv").write_text("secret\n")
        host = f"Host: 127.0.0.1:{port}\r\n".encode()
        close = b"Connection: close\r\n\r\n"
        return {
            "result": raw_http(port, f"GET /{name} HTTP/1.1\r\n".encode() + host + close),
            "planted": raw_http(port, b"GET /planted_by_someone_else.csv HTTP/1.1\r\n" + host + close),
            "look-alike": raw_http(port, b"GET /tovlex-1-2.csv HTTP/1.1\r\n" + host + close),
            "no Host 1.1": raw_http(port, f"GET /{name} HTTP/1.1\r\n".encode() + close),
            "no Host 1.0": raw_http(port, f"GET /{name} HTTP/1.0\r\n\r\n".encode()),
            "foreign authority": raw_http(
                port, f"GET http://evil.example/{name} HTTP/1.1\r\n".encode() + host + close),
            "own authority": raw_http(
                port, f"GET http://127.0.0.1:{port}/{name} HTTP/1.1\r\n".encode() + host + close),
        }

    answers, _ = with_session(served, body)
    assert answers == {
        "result": "HTTP/1.1 200 OK",
        "planted": "HTTP/1.1 404 Not Found",
        "look-alike": "HTTP/1.1 404 Not Found",
        "no Host 1.1": "HTTP/1.1 400 Bad Request",
        "no Host 1.0": "HTTP/1.0 400 Bad Request",
        "foreign authority": "HTTP/1.1 400 Bad Request",
        "own authority": "HTTP/1.1 200 OK",
    }
