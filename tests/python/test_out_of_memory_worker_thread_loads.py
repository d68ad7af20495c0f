"""A load that a worker thread starts with little address space left fails with MemoryError (or
finishes); the process lives on and answers afterwards. The N-Triples loader starts threads of
its own (a reader and parse workers): a start the system refuses must be an out-of-memory
failure, never a thread destroyed while it runs (which ends the process). Each child runs one
load under the cap."""

import subprocess
import sys
import textwrap

import pytest
from address_space import child_env

CHILD = textwrap.dedent(
    r"""
    import os, sys
    import tovlex
    from tovlex import okf
    from address_space import outcome_in_worker_under_cap

    kind, root, left_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    n = 3000

    def prepare():
        if kind in ("ntriples", "rdf", "ntriples_bz2", "ntriples_disk"):
            with open(os.path.join(root, "d.nt"), "w") as f:
                for i in range(1, n + 1):
                    f.write(f'<http://www.wikidata.org/entity/Q{i}> '
                            f'<http://www.w3.org/2000/01/rdf-schema#label> "item {i}"@en .\n')
            if kind == "ntriples_bz2":
                import bz2
                with open(os.path.join(root, "d.nt"), "rb") as f:
                    data = f.read()
                with open(os.path.join(root, "d.nt.bz2"), "wb") as f:
                    f.write(bz2.compress(data, 1))
        elif kind in ("blueprint", "load_csv"):
            with open(os.path.join(root, "p.csv"), "w") as f:
                f.write("id,name\n" + "".join(f"{i},name {i}\n" for i in range(n)))
            with open(os.path.join(root, "bp.json"), "w") as f:
                f.write('{"nodes": {"P": {"csv": "p.csv", "pk": "id"}}}')
        elif kind == "delimited":
            with open(os.path.join(root, "p.tsv"), "w") as f:
                f.write("id\tname\n" + "".join(f"{i}\tname {i}\n" for i in range(n)))
            with open(os.path.join(root, "bp.json"), "w") as f:
                f.write('{"files": {"t": {"format": "delimited", "path": "p.tsv",'
                        ' "delimiter": "\\t"}}, "nodes": {"P": {"file": "t", "pk": "id"}}}')
        elif kind == "xlsx":
            import openpyxl
            book = openpyxl.Workbook()
            book.active.append(["id", "name"])
            for i in range(n):
                book.active.append([i, f"name {i}"])
            book.save(os.path.join(root, "p.xlsx"))
            with open(os.path.join(root, "bp.json"), "w") as f:
                f.write('{"files": {"w": {"format": "xlsx", "path": "p.xlsx"}},'
                        ' "nodes": {"P": {"file": "w", "pk": "id"}}}')
        elif kind in ("vault", "vault_first_use"):
            os.mkdir(os.path.join(root, "v"))
            for i in range(200):
                with open(os.path.join(root, "v", f"note{i}.md"), "w") as f:
                    f.write(f"# Note {i}\n\nLinks to [[note{(i + 1) % 200}]].\n\n- a\n- b\n")

    def load():
        if kind in ("ntriples", "ntriples_bz2", "ntriples_disk"):
            g = disk_graph if kind == "ntriples_disk" else tovlex.KnowledgeGraph()
            g.load_ntriples(os.path.join(root, "d.nt.bz2" if kind == "ntriples_bz2" else "d.nt"))
        elif kind == "rdf":
            g = tovlex.load_rdf(os.path.join(root, "d.nt"))
        elif kind in ("blueprint", "xlsx", "delimited"):
            g = tovlex.from_blueprint(os.path.join(root, "bp.json"))
        elif kind in ("vault", "vault_first_use"):
            g = okf.build(os.path.join(root, "v"), dialect="obsidian")
        else:
            g = tovlex.KnowledgeGraph()
            g.cypher(f"LOAD CSV WITH HEADERS FROM 'file://{root}/p.csv' AS row "
                     "CREATE (:P {id: toInteger(row.id)})")
        return g

    prepare()
    # A disk graph is made before the cap: the load into it is what runs under it.
    if kind == "ntriples_disk":
        disk_graph = tovlex.KnowledgeGraph(storage="disk", path=os.path.join(root, "disk"))
    # The vault build opens ICU and the Markdown reader on its first use. "vault" builds once
    # before the cap, as a process that has built a vault before; "vault_first_use" opens them
    # under the cap, where the open fails and must come back as MemoryError.
    if kind == "vault":
        load()
    outcome = outcome_in_worker_under_cap(load, left_mib * 1024 * 1024)
    # The process lives on: a load after the cap is lifted answers.
    g = tovlex.KnowledgeGraph()
    assert g.cypher("UNWIND range(1, 3) AS i RETURN count(i) AS c").scalar() == 3
    print(outcome, flush=True)
    """
)


@pytest.mark.parametrize("kind", ["ntriples", "rdf", "blueprint", "xlsx", "vault",
                                  "vault_first_use", "load_csv"])
def test_a_load_from_a_worker_thread_near_the_memory_limit_raises_memory_error(tmp_path, kind):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    outcomes = []
    for left_mib in (4, 8, 16, 40, 64, 128):
        root = tmp_path / f"run{left_mib}"
        root.mkdir()
        done = subprocess.run([sys.executable, str(script), kind, str(root), str(left_mib)],
                              capture_output=True, text=True, timeout=120,
                              env=child_env(OPENBLAS_NUM_THREADS="1"))
        assert done.returncode == 0, (left_mib, done.returncode, done.stderr[-2000:])
        outcomes.append(done.stdout.strip())
    assert set(outcomes) <= {"finished", "MemoryError"}, outcomes
    # The smallest room is too small for the load: the failure was reached, not avoided.
    assert outcomes[0] == "MemoryError", outcomes


# Every road builds the query pool on its first parallel region, here under the cap. Between
# the rooms above lie the ones where the pool's workers just fit: before the pool left room
# beyond their stacks, a worker the scheduler started there could not start the next one and the
# process ended with SIGABRT and nothing reported.
@pytest.mark.parametrize("kind", ["ntriples", "ntriples_bz2", "ntriples_disk", "rdf", "blueprint",
                                  "delimited", "xlsx", "vault_first_use", "load_csv"])
def test_a_first_parallel_load_in_the_rooms_where_the_pool_just_fits_never_ends_the_process(
        tmp_path, kind):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    failures = []
    for left_mib in range(20, 100, 4):
        root = tmp_path / f"run{left_mib}"
        root.mkdir()
        done = subprocess.run([sys.executable, str(script), kind, str(root), str(left_mib)],
                              capture_output=True, text=True, timeout=120,
                              env=child_env(OPENBLAS_NUM_THREADS="1"))
        if done.returncode != 0 or done.stdout.strip() not in ("finished", "MemoryError"):
            failures.append((left_mib, done.returncode, done.stderr[-600:]))
    assert not failures, failures
