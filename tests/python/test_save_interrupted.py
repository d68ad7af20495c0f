"""Ctrl-C during a save or a describe: the call stops and leaves every file as it was, saying so,
or it finishes and says that it finished; never the one reported for the other."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

from console_scripts import installed_console_script, wait_until_it_reads

# Saves a graph over an older file while another thread sends SIGINT each delay after the save
# began; prints one JSON line per try: what save() said and what the file holds afterwards.
SAVER = textwrap.dedent("""
    import json, os, signal, sys, threading, time, tovlex
    from tovlex import tovlex as native
    path = sys.argv[1]

    def interrupt_after(delay):
        while not native._interrupt_guard_state()["handler_active"]:
            time.sleep(0.0005)
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)

    old = tovlex.KnowledgeGraph()
    old.cypher("CREATE (:Old)")
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 300000) AS i CREATE (:P {id: i, text: 'row ' + toString(i)})")
    start = time.monotonic(); g.save(path + ".timing"); took = time.monotonic() - start
    for n, delay in enumerate([0.0, 0.002, took * 0.3, took * 0.6, took * 0.9, took * 1.5]):
        target = f"{path}.{n}"     # a file the graph never wrote: only the signal decides
        old.copy().save(target)
        timer = threading.Thread(target=interrupt_after, args=(delay,))
        said = None
        try:
            timer.start()
            g.save(target)
            # A late signal lands here, after the save returned: the sender is waited for, and
            # the interpreter is given a few chances to run the handler of its signal.
            timer.join()
            for _ in range(20):
                time.sleep(0.001)
            said = "returned"
        except KeyboardInterrupt as e:
            said = str(e) or "bare"
        timer.join()
        holds = tovlex.load(target).cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]
        print(json.dumps({"delay": delay, "said": said, "holds": holds}), flush=True)
""")


def test_ctrl_c_during_save_either_keeps_the_old_file_or_says_the_save_finished(tmp_path):
    out = subprocess.run([sys.executable, "-c", SAVER, str(tmp_path / "g.tvx")],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    tries = [json.loads(line) for line in out.stdout.splitlines()]
    assert len(tries) == 6, out
    stopped = 0
    for t in tries:
        if "nothing was written" in t["said"]:
            stopped += 1
            assert t["holds"] == 1, t                      # the old file, untouched
        else:
            assert t["holds"] == 300000, t                 # the new graph, whole
    # The early signals reach the save while it encodes.
    assert stopped >= 1, tries


def test_ctrl_c_during_describe_prints_it_whole_or_not_at_all(tmp_path):
    path = tmp_path / "big.tvx"
    subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys, tovlex
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(1, 1500000) AS i CREATE (:P {id: i, name: 'n' + toString(i)})")
        g.save(sys.argv[1])
    """), str(path)], check=True, timeout=180)
    cli = installed_console_script("tovlex")

    def timed(*args):
        start = time.monotonic()
        out = subprocess.run([cli, *args], capture_output=True, text=True, timeout=120)
        return out, time.monotonic() - start

    whole, took = timed("describe", str(path))
    assert whole.returncode == 0 and whole.stdout, whole
    # Each signal comes once the command runs: once it reads the graph file (a signal while the
    # interpreter starts is the interpreter's own affair), at a point of the load, the
    # description or its printing. A command that ended before it was seen reading has printed.
    for fraction in (0.4, 0.6, 0.8, 0.95):
        start = time.monotonic()
        run = subprocess.Popen([cli, "describe", str(path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        if wait_until_it_reads(run, path):
            time.sleep(max(0.0, start + took * fraction - time.monotonic()))
            run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
        if run.returncode == 130:
            assert stdout == "", (fraction, stderr)
            assert "interrupted" in stderr
        else:
            assert run.returncode == 0, (fraction, stderr)
            assert stdout == whole.stdout
            assert stderr == whole.stderr
