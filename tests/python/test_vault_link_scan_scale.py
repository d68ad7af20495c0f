"""A note with very many link openers is read in time that grows with its length, not its square.

Each body runs in a child process with a time limit far above what the linear scan needs (well
under a second) and far below what a scan restarting at every opener takes (minutes).
"""
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import sys
    from tovlex import okf
    root, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    bodies = {
        "open": "[[a" * n,                     # openers that never close
        "piped": "[[a|" * n,                   # openers with an alias part that never closes
        "half": "[[a]" * n,                    # a single closing bracket after each
        "markdown": "[a](" * n,                # Markdown links that never close
    }
    body = bodies[kind] + "\\n[[Target]]"
    with open(root + "/a.md", "w") as f:
        f.write("---\\ntitle: A\\n---\\n" + body)
    with open(root + "/Target.md", "w") as f:
        f.write("---\\ntitle: Target\\n---\\n")
    report = okf.validate(root)
    g = okf.build(root, dialect="obsidian")
    rows = g.cypher("MATCH (a {title: 'A'})-[]->(t {title: 'Target'}) RETURN count(*) AS c").to_list()
    print(rows[0]["c"])
""")


@pytest.mark.parametrize("kind", ["open", "piped", "half", "markdown"])
def test_a_body_of_unclosed_link_openers_is_scanned_once(tmp_path, kind):
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), kind, "400000"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # The one real link at the end is still found.
    assert out.stdout.split() == ["1"]


DISTINCT_CHILD = textwrap.dedent("""
    import sys
    from tovlex import okf
    root, n = sys.argv[1], int(sys.argv[2])
    with open(root + "/a.md", "w") as f:
        f.write("---\\ntitle: A\\n---\\n" + " ".join(f"[[N{i}]]" for i in range(n)))
    g = okf.build(root, dialect="obsidian")
    print(g.cypher("MATCH (:Note {id: 'a'})-[r]->() RETURN count(r) AS c").to_list()[0]["c"])
""")


def test_a_note_of_many_distinct_links_is_read_in_linear_time(tmp_path):
    # Each link names a note not written yet: one relationship and one provisional node each.
    out = subprocess.run([sys.executable, "-c", DISTINCT_CHILD, str(tmp_path), "300000"],
                         capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["300000"]
