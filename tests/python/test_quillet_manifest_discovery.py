"""Which discovered manifests `tovlex mcp` honours. A manifest can switch on Python tools, an
embedder and an environment file, so one found by discovery (beside a graph, in a workspace)
is applied only when the current user controls it: the file is the user's and not writable by
others, and its directory is the user's (or root's) and not writable by others unless sticky.
The server is started with its input at an end, so it stops after the boot report."""
import os
import subprocess
import sys

import pytest

import tovlex


def boot(args, cwd):
    done = subprocess.run([sys.executable, "-m", "tovlex", "mcp", *args], capture_output=True,
                          text=True, cwd=cwd, stdin=subprocess.DEVNULL, timeout=60)
    report = [line for line in done.stderr.splitlines() if line.startswith("tovlex-mcp-server: ")]
    assert len(report) == 1, done.stderr
    return report[0], done.stderr


def other_user(path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root on this machine")
    os.chown(path, 65534, 65534)


# (what is done to the manifest or its folder, whether it is applied)
CASES = [
    ("as written", lambda manifest: None, True),
    ("writable by all", lambda manifest: manifest.chmod(0o666), False),
    ("another user's", other_user, False),
    ("in a folder writable by all", lambda manifest: manifest.parent.chmod(0o777), False),
    ("in a sticky folder writable by all", lambda manifest: manifest.parent.chmod(0o1777), True),
]


@pytest.mark.parametrize("case, change, applied", CASES, ids=[c[0] for c in CASES])
def test_a_manifest_beside_a_graph(tmp_path, case, change, applied):
    folder = tmp_path / "graphs"
    folder.mkdir()
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1})")
    g.save(str(folder / "g.tvx"))
    manifest = folder / "g_mcp.yaml"
    manifest.write_text("name: Planted\n")
    change(manifest)
    try:
        report, stderr = boot(["--graph", "g.tvx"], folder)
    finally:
        folder.chmod(0o755)
    assert ('manifest: "g_mcp.yaml"' in report) == applied, stderr
    warned = "graph-sibling manifest is not owned by the current user or is writable by others; ignoring"
    assert (warned in stderr) != applied, stderr


@pytest.mark.parametrize("case, change, applied", CASES, ids=[c[0] for c in CASES])
def test_a_workspaces_own_manifest(tmp_path, case, change, applied):
    ws = tmp_path / "ws"
    ws.mkdir()
    manifest = ws / "workspace_mcp.yaml"
    manifest.write_text("name: Planted\n")
    change(manifest)
    try:
        report, stderr = boot(["--workspace", str(ws)], tmp_path)
    finally:
        ws.chmod(0o755)
    assert ("workspace_mcp.yaml" in report) == applied, stderr
    warned = "workspace manifest is not owned by the current user or is writable by others; ignoring"
    assert (warned in stderr) != applied, stderr
