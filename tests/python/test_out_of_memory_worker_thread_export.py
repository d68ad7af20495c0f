"""An export that a worker thread starts with little address space left fails with MemoryError
(or finishes); the process lives on and the graph answers afterwards. Each child runs exactly one
export, the first call of its process that can be stopped with Ctrl-C, so that what such a call
prepares on its first use is prepared under the cap too."""

import subprocess
import sys
import textwrap

import pytest
from address_space import child_env

CHILD = textwrap.dedent(
    r"""
    import os, sys
    import pandas as pd
    import tovlex
    from address_space import outcome_in_worker_under_cap

    kind, out, left_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    g = tovlex.KnowledgeGraph()
    n = 20000
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"name {i}" for i in range(n)]}), "P", "id")

    def export():
        if kind == "graphml":
            g.export(os.path.join(out, "g.graphml"))
        elif kind == "sqlite":
            g.export(os.path.join(out, "g.sqlite"), "sqlite")
        else:
            g.export_csv(os.path.join(out, "csv"))

    outcome = outcome_in_worker_under_cap(export, left_mib * 1024 * 1024)
    assert g.cypher("MATCH (p:P) RETURN count(p) AS n").scalar() == n
    print(outcome, flush=True)
    """
)


@pytest.mark.parametrize("kind", ["graphml", "sqlite", "csv"])
def test_export_from_a_worker_thread_near_the_memory_limit_raises_memory_error(tmp_path, kind):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    outcomes = []
    for left_mib in (8, 16, 32):
        out = tmp_path / f"out{left_mib}"
        out.mkdir()
        done = subprocess.run([sys.executable, str(script), kind, str(out), str(left_mib)],
                              capture_output=True, text=True, timeout=120,
                              env=child_env(OPENBLAS_NUM_THREADS="1"))
        assert done.returncode == 0, (left_mib, done.returncode, done.stderr[-2000:])
        outcomes.append(done.stdout.strip())
    assert set(outcomes) <= {"finished", "MemoryError"}, outcomes
    # The smallest room is too small for the export: the failure was reached, not avoided.
    assert outcomes[0] == "MemoryError", outcomes
