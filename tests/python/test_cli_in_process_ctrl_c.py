"""Commands of the command line run in process (tovlex._run_cli) on several threads take SIGINT
while they run and end in any order; after the last one Ctrl-C reaches Python again. Each thread
giving back the action it had replaced left another command's handler in place, and every later
Ctrl-C of the process was swallowed (a load interrupted from its progress callable ran to its
end). Run in a child, whose signal handling the test may leave broken."""
import subprocess
import sys
import textwrap

import tovlex

CHILD = textwrap.dedent("""
    import signal, sys, threading
    import tovlex
    path, nt = sys.argv[1], sys.argv[2]

    def commands():
        for _ in range(40):
            tovlex._run_cli(["query", path, "MATCH (p:P) RETURN count(p) AS c", "--format", "csv"])

    threads = [threading.Thread(target=commands) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        signal.raise_signal(signal.SIGINT)
        print("between calls: lost")
    except KeyboardInterrupt:
        print("between calls: KeyboardInterrupt")

    def progress(event):
        signal.raise_signal(signal.SIGINT)

    try:
        tovlex.KnowledgeGraph().load_ntriples(nt, progress=progress)
        print("in a load: lost")
    except KeyboardInterrupt as e:
        print(f"in a load: {e}")
""")

TRIPLES = "".join(
    f'<http://www.wikidata.org/entity/Q{i}> <http://www.w3.org/2000/01/rdf-schema#label> "n{i}"@en .\n'
    for i in range(1, 50))


def test_ctrl_c_reaches_python_after_commands_ended_on_several_threads(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:P {id: i})")
    g.save(path)
    nt = tmp_path / "d.nt"
    nt.write_text(TRIPLES)
    run = subprocess.run([sys.executable, "-c", CHILD, path, str(nt)], capture_output=True,
                         text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = [line for line in run.stdout.splitlines() if line.startswith(("between", "in a"))]
    assert lines == ["between calls: KeyboardInterrupt", "in a load: load_ntriples cancelled"], (
        lines, run.stderr[-2000:])
