"""What `import tovlex` brings into the process: the libraries only some commands use (HTTPS,
geometry, XLSX, RDF, vault notes, the shell's line editor, digests, ICU) are opened on their
first call, not at import, and work once opened."""
import platform
import subprocess
import sys

import pytest

from terminal_output import read_until_closed

pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or platform.machine() != "x86_64",
    reason="the module defers these libraries on x86-64 Linux only")

DEFERRED = ("libcurl.so", "libgeos_c.so", "libgeos.so", "libcrypto.so", "libzip.so",
            "libedit.so", "libcmark-gfm.so", "libcmark-gfm-extensions.so", "libpugixml.so",
            "libserd-0.so", "libicuuc.so")


def run_and_list_libraries(code):
    """Runs `code` in a fresh interpreter; returns what it printed and the shared objects mapped."""
    script = code + "\nprint('--maps--')\nprint(open('/proc/self/maps').read())\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True).stdout
    printed, maps = out.split("--maps--\n")
    names = {line.rsplit("/", 1)[-1] for line in maps.splitlines() if ".so" in line}
    return printed, names


def deferred_in(names):
    return sorted(lib for lib in DEFERRED if any(n.startswith(lib) for n in names))


def test_import_and_a_plain_query_open_none_of_the_deferred_libraries():
    printed, names = run_and_list_libraries(
        "import tovlex\n"
        "g = tovlex.KnowledgeGraph()\n"
        "g.cypher('CREATE (:N {name: \"a\"})')\n"
        "print(g.cypher('MATCH (n:N) RETURN n.name AS name').to_list())\n")
    assert "'a'" in printed
    assert any(n.startswith("tovlex.") for n in names)
    assert deferred_in(names) == []


def test_first_geometry_call_opens_geos_and_answers_as_before():
    # A fresh process, so the trampolines' first-call path (which must hand the real function
    # the caller's floating-point arguments untouched) is the one taken.
    printed, names = run_and_list_libraries(
        "import tovlex\n"
        "g = tovlex.KnowledgeGraph()\n"
        "for i, wkt in enumerate(['POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))',\n"
        "                         'POLYGON((10 10, 12 10, 12 12, 10 12, 10 10))'], start=1):\n"
        "    g.cypher('CREATE (n:N {id: $id, geometry: $wkt})', params={'id': i, 'wkt': wkt})\n"
        "print(g.select('N').contains_point(2.5, 1.5).ids(),\n"
        "      g.select('N').contains_point(11.25, 10.75).ids(),\n"
        "      g.select('N').contains_point(5.0, 5.0).ids())\n")
    assert printed.strip() == "[1] [2] []"
    assert "libgeos_c.so" in deferred_in(names)


def test_the_shell_on_a_terminal_edits_lines_through_the_deferred_line_editor(tmp_path):
    # Only a terminal gets the line editor; its set-up calls are variadic, which the first-call
    # path must pass on with the caller's registers as they were.
    import os
    import pty
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-m", "tovlex"], cwd=tmp_path, stdin=slave,
                                stdout=slave, stderr=slave)
        os.close(slave)
        os.write(master, b"RETURN 40 + 2 AS answer;\n.quit\n")
        code, output = read_until_closed(master, proc)
        assert code == 0
    finally:
        os.close(master)
    text = output.decode(errors="replace")
    assert "answer" in text and "42" in text
