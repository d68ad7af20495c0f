"""Error answers that name no request carry "id": null, and a key a message repeats is refused
wherever it stands (the envelope, params, a tool's arguments, a query's parameter map), since a
JSON reader keeps only its last value. Raw lines: the SDK client can send neither such lines nor
repeated keys."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tovlex
from test_mcp_request_lines import INVALID_PARAMS, INVALID_REQUEST, NOT_JSON, Raw, call


@pytest.fixture
def served(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1}), (:A {id: 2})")
    g.save(str(tmp_path / "g.tvx"))
    (tmp_path / "g_mcp.yaml").write_text(textwrap.dedent("""\
        tools:
          - name: find_a
            description: The A with this id.
            cypher: "MATCH (a:A {id: $id}) RETURN a.id AS id"
    """))
    servers = []

    def start(env=None):
        server = Raw(["--graph", str(tmp_path / "g.tvx")], tmp_path, env=env)
        servers.append(server)
        server.start()
        return server

    yield start
    for server in servers:
        server.kill()


def ping_is_served(server, id=99):
    server.send({"jsonrpc": "2.0", "id": id, "method": "ping"})
    assert server.next() == {"jsonrpc": "2.0", "id": id, "result": {}}


@pytest.mark.parametrize("line,code,message", [
    (b"hello", NOT_JSON, None),
    (b"[]", INVALID_REQUEST, None),
    (b"null", INVALID_REQUEST, None),
    (b"42", INVALID_REQUEST, None),
    (b'"str"', INVALID_REQUEST, None),
    (b'{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', INVALID_REQUEST, None),
    (b'{"jsonrpc":"2.0","id":true,"method":"ping"}', INVALID_REQUEST, None),
    (b'{"jsonrpc":"2.0","id":18,"id":19,"method":"ping"}', INVALID_REQUEST, "duplicate field `id`"),
    (b'{"jsonrpc":"2.0","id":18,"method":"ping","method":"tools/list"}', INVALID_REQUEST,
     "duplicate field `method`"),
    (b'{"jsonrpc":"2.0","jsonrpc":"2.0","id":18,"method":"ping"}', INVALID_REQUEST,
     "duplicate field `jsonrpc`"),
])
def test_an_answer_to_a_line_without_a_readable_id_carries_a_null_id(served, line, code, message):
    server = served()
    server.write(line + b"\n")
    answer = server.next()
    assert "id" in answer and answer["id"] is None, answer
    assert answer["error"]["code"] == code, answer
    if message:
        assert message in answer["error"]["message"]
    ping_is_served(server)
    assert server.close() == 0


def test_a_line_past_the_limit_without_a_readable_id_gets_a_null_id(served):
    server = served(env=dict(os.environ, TOVLEX_MCP_MAX_LINE_MB="1"))
    server.write(b"x" * (2 << 20) + b"\n")
    answer = server.next()
    assert answer["id"] is None and answer["error"]["code"] == INVALID_REQUEST, answer
    ping_is_served(server)
    assert server.close() == 0


def test_a_repeated_key_in_a_notification_is_not_answered(served):
    server = served()
    server.write(b'{"jsonrpc":"2.0","method":"notifications/x","method":"notifications/y"}\n')
    ping_is_served(server)
    assert server.close() == 0


def params_line(id, params_text):
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":%s}' % (id, params_text)).encode()


# The line; what the answer is: an error (code, message) or a tool error result (text part).
REPEATED = [
    pytest.param(call(1, "expand_response", '{"result_id":"r1","result_id":"r2"}'),
                 ("error", INVALID_PARAMS, "duplicate field `result_id`"), id="expand_response"),
    pytest.param(call(2, "find_a", '{"id":2,"id":1}'),
                 ("result", None, "duplicate field `id`"), id="manifest-tool"),
    pytest.param(call(3, "cypher_query", '{"query":"RETURN $p AS a","params":{"p":1,"p":2}}'),
                 ("result", None, "duplicate field `p`"), id="query-parameters"),
    pytest.param(call(4, "cypher_query",
                      '{"query":"RETURN $p AS a","params":{"p":{"k":1,"k":2}}}'),
                 ("result", None, "duplicate field `k`"), id="map-inside-a-parameter"),
    pytest.param(call(5, "cypher_query", '{"query":"RETURN 1 AS a","query":"RETURN 2 AS a"}'),
                 ("result", None, "Invalid arguments: duplicate field `query`"), id="query-twice"),
    pytest.param(params_line(6, '{"name":"grep","name":"cypher_query",'
                                '"arguments":{"query":"RETURN 1 AS a"}}'),
                 ("error", INVALID_PARAMS, "duplicate field `name`"), id="tool-name-twice"),
    pytest.param(params_line(7, '{"name":"cypher_query","arguments":{"query":"RETURN 1 AS a"},'
                                '"arguments":{"query":"RETURN 2 AS a"}}'),
                 ("error", INVALID_PARAMS, "duplicate field `arguments`"), id="arguments-twice"),
]


@pytest.mark.parametrize("line,expected", REPEATED)
def test_a_repeated_key_is_refused_and_nothing_runs(served, line, expected):
    server = served()
    server.write(line + b"\n")
    answer = server.next()
    kind, code, text = expected
    assert answer["id"] == json.loads(line)["id"]
    if kind == "error":
        assert answer["error"] == {"code": code, "message": text}, answer
    else:
        result = answer["result"]
        assert result["isError"] is True, answer
        assert text in result["content"][0]["text"], answer
        assert "structuredContent" not in result or "rows" not in result["structuredContent"]
    ping_is_served(server)
    # The same call without the repeat runs.
    server.write(call(8, "find_a", '{"id":2}') + b"\n")
    assert server.next()["result"]["structuredContent"]["rows"] == [[2]]
    assert server.close() == 0


def test_a_repeated_key_in_a_session_request_is_refused(tmp_path):
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    lines = ['{"op":"response_expand","handle":"tvr_%s","handle":"tvr_%s","id":1}'
             % ("1" * 32, "2" * 32),
             '{"op":"query","query":"RETURN $p AS a","params":{"p":1,"p":2},"id":2}',
             '{"op":"query","query":"RETURN 3 AS a","id":3}']
    done = subprocess.run([sys.executable, "-m", "tovlex", "session", "g.tvx"], cwd=tmp_path,
                          input=("\n".join(lines) + "\n").encode(), capture_output=True,
                          timeout=60)
    answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert len(answers) == 3, done
    assert answers[0] == {"error": "duplicate field `handle`", "ok": False, "op": "parse"}
    assert answers[1] == {"error": "duplicate field `p`", "ok": False, "op": "parse"}
    assert answers[2] == {"id": 3, "ok": True, "op": "query", "rows": [{"a": 3}]}
