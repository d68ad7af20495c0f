"""A library the module opens on its first use (ICU, GEOS, the Markdown reader, the RDF reader,
the workbook reader) may be first needed when the process has little address space left. Opening
it then fails in the dynamic loader: the call that needed it must raise MemoryError naming the
library, the process must live on, and the same call must answer once room is back (the library
is opened then, on the retry). Each row runs in a fresh child, where nothing has opened the
library yet."""
import platform
import subprocess
import sys
import textwrap

import pytest
from address_space import child_env

pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or platform.machine() != "x86_64",
    reason="the module defers these libraries on x86-64 Linux only")

CHILD = textwrap.dedent(
    r"""
    import os, sys
    import tovlex
    from tovlex import okf
    from address_space import address_space_left

    kind, root, library = sys.argv[1], sys.argv[2], sys.argv[3]

    def mapped():
        with open("/proc/self/maps") as f:
            return library in f.read()

    g = tovlex.KnowledgeGraph()
    if kind == "icu":
        first_use = lambda: g.cypher("RETURN toLower('ÄÖ') AS x").scalar()
    elif kind == "geos":
        g.cypher("CREATE (:N {id: 1, geometry: 'POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))'})")
        first_use = lambda: g.select("N").contains_point(2.5, 1.5).ids()
    elif kind in ("markdown", "vault_icu"):
        os.mkdir(os.path.join(root, "v"))
        # A list needs the Markdown reader; plain paragraphs do not, but the names need ICU.
        body = "- a\n- b\n" if kind == "markdown" else "Plain text.\n"
        for i in range(20):
            with open(os.path.join(root, "v", f"note{i}.md"), "w") as f:
                f.write(f"# Note {i}\n\n{body}\n[[note{(i + 1) % 20}]]\n")
        if kind == "markdown":
            g.cypher("RETURN toLower('Ä') AS x")  # ICU is open: the reader is what is missing
        first_use = lambda: okf.build(os.path.join(root, "v"), dialect="obsidian").cypher(
            "MATCH (n) RETURN count(n) AS c").scalar() > 0
    elif kind == "rdf":
        path = os.path.join(root, "d.ttl")
        with open(path, "w") as f:
            f.write("@prefix ex: <http://example.org/> .\n"
                    "ex:a ex:knows ex:b .\nex:b ex:knows ex:c .\n")
        first_use = lambda: tovlex.load_rdf(path).cypher(
            "MATCH ()-[r]->() RETURN count(r) AS c").scalar()
    elif kind == "disk":
        made = []

        def first_use():
            made.append(tovlex.KnowledgeGraph(storage="disk",
                                              path=os.path.join(root, f"g{len(made)}")))
            return made[-1].cypher("RETURN 1 AS one").scalar()
    elif kind == "xlsx":
        import openpyxl
        path = os.path.join(root, "p.xlsx")
        book = openpyxl.Workbook()
        book.active.append(["id", "name"])
        book.active.append([1, "one"])
        book.save(path)
        with open(os.path.join(root, "bp.json"), "w") as f:
            f.write('{"files": {"w": {"format": "xlsx", "path": "p.xlsx"}},'
                    ' "nodes": {"P": {"file": "w", "pk": "id"}}}')
        first_use = lambda: tovlex.from_blueprint(os.path.join(root, "bp.json")).cypher(
            "MATCH (p:P) RETURN p.name AS n").scalar()

    assert not mapped(), "opened before its first use"
    outcomes = []
    # Rooms in steps below a MiB too: what the call allocates before it needs the library
    # varies from run to run, and one of these rooms holds that but not the library.
    for left_mib in (0, 0.25, 0.5, 1, 4, 16):
        try:
            with address_space_left(int(left_mib * 1024 * 1024)):
                first_use()
            outcomes.append("finished")
        except MemoryError as error:
            outcomes.append(str(error))
    # With room again the same call answers: a failed open leaves nothing half bound.
    print(repr(first_use()))
    print(mapped())
    for outcome in outcomes:
        print(outcome)
    """
)

ROWS = [
    # kind, the library's file, what the call answers once it is opened
    ("icu", "libicuuc.so", "'äö'"),
    ("geos", "libgeos_c.so", "[1]"),
    ("markdown", "libcmark-gfm.so", "True"),
    ("vault_icu", "libicuuc.so", "True"),
    ("rdf", "libserd-0.so", "2"),
    ("xlsx", "libzip.so", "'one'"),
    # a new disk graph digests its first generation's indexes
    ("disk", "libcrypto.so", "1"),
]


@pytest.mark.parametrize("kind,library,answer", ROWS, ids=[r[0] for r in ROWS])
def test_a_deferred_library_first_needed_under_a_memory_cap_raises_memory_error(
        tmp_path, kind, library, answer):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    done = subprocess.run([sys.executable, str(script), kind, str(tmp_path), library],
                          capture_output=True, text=True, timeout=120,
                          env=child_env(OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    printed = done.stdout.splitlines()
    assert printed[:2] == [answer, "True"], done.stdout
    outcomes = printed[2:]
    # The smallest room cannot hold the library: the failure was reached, and it says which
    # library could not be opened. A larger room may let it open, and then the call finishes; a
    # room too small for the call itself is a plain MemoryError, or one naming the file it could
    # not map.
    assert any(library.split(".so")[0] in o for o in outcomes), outcomes
    assert all(o == "finished" or "cannot load" in o or o == "" or
               (o.startswith("memory-mapping '") and o.endswith("call again"))
               for o in outcomes), outcomes
