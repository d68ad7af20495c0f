"""A Ctrl-C that comes after a console-script command finished (on its way back to the script, or
while the interpreter ends) leaves the command's outcome as it was: its status, its output and
nothing more. The child runs the console script's own entry with its arguments and raises SIGINT
at exactly that moment, so no timing is involved."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import tovlex

if os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)

# Runs `tovlex ARGS...` as the console script does; MOMENT says when SIGINT is raised:
#   none       never (the command's own outcome)
#   returning  right after the native command returned, before the script sees its result
#   exiting    in an exit handler, while the interpreter ends
CHILD = textwrap.dedent("""
    import atexit, signal, sys
    from tovlex import _cli, tovlex as native
    moment = sys.argv[1]
    sys.argv = ["tovlex"] + sys.argv[2:]
    real = native._run_cli

    def run_then_ctrl_c(*args, **kwargs):
        try:
            return real(*args, **kwargs)
        finally:
            signal.raise_signal(signal.SIGINT)

    if moment == "returning":
        native._run_cli = run_then_ctrl_c
    elif moment == "exiting":
        atexit.register(signal.raise_signal, signal.SIGINT)
    sys.exit(_cli.main())
""")


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    path = tmp_path_factory.mktemp("late") / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.save(str(path))
    return str(path)


def run(moment, args):
    out = subprocess.run([sys.executable, "-c", CHILD, moment, *args], capture_output=True,
                         text=True, timeout=120)
    return out.returncode, out.stdout, out.stderr


@pytest.mark.parametrize("args", [
    ["describe", "{g}"],                                          # prints inside its Ctrl-C hook
    ["query", "{g}", "MATCH (p:P) RETURN count(p) AS c"],         # the own-process road
    ["export-text", "{g}"],                                       # a stoppable command
    ["schema-version", "{g}"],                                    # a command without a hook
    ["query", "{g}", "RETURN nope("],                             # a failing command keeps its 1
])
@pytest.mark.parametrize("moment", ["returning", "exiting"])
def test_a_ctrl_c_after_the_command_finished_changes_nothing(graph, moment, args):
    args = [a.format(g=graph) for a in args]
    own = run("none", args)
    assert own[1] or own[2], own
    assert run(moment, args) == own
