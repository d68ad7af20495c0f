"""bug_report(): cleaned, stamped reports filed newest first into a Markdown file."""
import os
import re

import pytest

import tovlex

STAMP = re.compile(r"### Bug Report — \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \| Tovlex v")


def normalised(text):
    """The file text with every timestamp replaced by T."""
    return STAMP.sub("### Bug Report — T | Tovlex v", text)


def section(query, result, expected, description):
    return ("---\n\n### Bug Report — T | Tovlex v" + tovlex.__version__ + "\n\n"
            "**Query:**\n```cypher\n" + query + "\n```\n\n"
            "**Result:**\n```\n" + result + "\n```\n\n"
            "**Expected:**\n```\n" + expected + "\n```\n\n"
            "**Description:**\n" + description + "\n\n")


def read(path):
    """The file's text with its line ends as written."""
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def notes(exc):
    return str(exc) + " ".join(getattr(exc, "__notes__", []))


def test_first_report_golden_and_second_comes_first(tmp_path):
    g = tovlex.KnowledgeGraph()
    path = tmp_path / "bugs.md"
    msg = g.bug_report("MATCH (n) <b>RETURN</b> n", "rows: ```3```", "4",
                       "JavaScript:alert(1)", path=str(path))
    assert msg == f"Bug report saved to {path}"
    text = path.read_text()
    assert text.startswith("# Tovlex Bug Reports\n\n---\n\n### Bug Report — ")
    first = section("MATCH (n) RETURN n", "rows: \\`\\`\\`3\\`\\`\\`", "4", "alert(1)")
    assert normalised(text) == "# Tovlex Bug Reports\n\n" + first
    assert tovlex.__version__ == "0.18.1"

    g.bug_report("RETURN 2", "1", "2", "second", path=str(path))
    assert normalised(path.read_text()) == (
        "# Tovlex Bug Reports\n\n" + section("RETURN 2", "1", "2", "second") + first)


def test_stamp_is_current_utc(tmp_path):
    import datetime
    path = tmp_path / "bugs.md"
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(path))
    after = datetime.datetime.now(datetime.timezone.utc)
    stamp = re.search(r"— (.*) UTC \|", path.read_text()).group(1)
    when = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)
    assert before <= when <= after


@pytest.mark.parametrize("text, cleaned", [
    ("<script>x</script>", "x"),
    ("a < b > c", "a < b > c"),
    ("<!-- hidden -->shown", "shown"),
    ("<a\nhref='x'>link</a>", "link"),
    # Removals that re-form what they removed are repeated until nothing is left.
    ("<<b>script>alert(1)<</b>/script>", "alert(1)"),
    ("javajavascript:script:alert(1)", "alert(1)"),
    ("JAVASCRIPT:x jAvAsCrIpT:y", "x y"),
    ("``<b>`", "\\`\\`\\`"),
    ("bell\x07 esc\x1b del\x7f c1\x85 kept\ttab\r\nlines", "bell esc del c1 kept\ttab\r\nlines"),
])
def test_cleaning(tmp_path, text, cleaned):
    path = tmp_path / "bugs.md"
    tovlex.KnowledgeGraph().bug_report(text, "r", "e", "d", path=str(path))
    assert normalised(read(path)) == "# Tovlex Bug Reports\n\n" + section(
        cleaned, "r", "e", "d")


@pytest.mark.parametrize("description, kept", [
    ("z" * 12000, "z" * 10000),
    ("€" * 9000, "€" * 9000),        # 27,000 bytes but only 9,000 characters
    ("é" * 10001, "é" * 10000),
])
def test_length_cap(tmp_path, description, kept):
    path = tmp_path / "bugs.md"
    tovlex.KnowledgeGraph().bug_report("q", "r", "e", description, path=str(path))
    text = read(path)
    assert text.endswith("\n**Description:**\n" + kept + "\n\n")
    assert text.count(description[0]) == len(kept)


@pytest.mark.parametrize("old, expected_tail", [
    # A file without an empty line gets the title, the report, then its old text.
    ("just one line", "just one line"),
    ("notes\nmore notes\n", "notes\nmore notes\n"),
])
def test_file_without_blank_line(tmp_path, old, expected_tail):
    path = tmp_path / "bugs.md"
    path.write_text(old)
    tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(path))
    assert normalised(path.read_text()) == (
        "# Tovlex Bug Reports\n\n" + section("q", "r", "e", "d") + expected_tail)


def test_default_path_is_in_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d") == (
        "Bug report saved to reported_bugs.md")
    assert (tmp_path / "reported_bugs.md").read_text().startswith("# Tovlex Bug Reports\n\n---")


def test_missing_directory_fails_and_writes_nothing(tmp_path):
    path = tmp_path / "no" / "bugs.md"
    with pytest.raises(OSError) as info:
        tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(path))
    # The system's reason, not the path alone.
    assert str(info.value) == (
        f"Failed to write bug report: create '{path}': No such file or directory")
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("content", [b"\xff\xfe old reports", b"# Tovlex Bug Reports\n\n\xc3("])
def test_existing_file_not_utf8_is_kept(tmp_path, content):
    path = tmp_path / "bugs.md"
    path.write_bytes(content)
    with pytest.raises(OSError, match="^Failed to write bug report: .*UTF-8"):
        tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(path))
    assert path.read_bytes() == content
    assert os.listdir(tmp_path) == ["bugs.md"]


def test_directory_in_place_of_the_file(tmp_path):
    (tmp_path / "bugs.md").mkdir()
    with pytest.raises(OSError, match="^Failed to write bug report: "):
        tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(tmp_path / "bugs.md"))
    assert os.listdir(tmp_path / "bugs.md") == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes files whatever their mode")
def test_unreadable_file_is_kept(tmp_path):
    path = tmp_path / "bugs.md"
    path.write_text("# Tovlex Bug Reports\n\nold\n")
    path.chmod(0o200)
    try:
        with pytest.raises(OSError, match="^Failed to write bug report: .*Permission denied"):
            tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(path))
    finally:
        path.chmod(0o600)
    assert path.read_text() == "# Tovlex Bug Reports\n\nold\n"


def test_replacement_keeps_mode_and_follows_a_link(tmp_path):
    real = tmp_path / "real.md"
    real.write_text("# Tovlex Bug Reports\n\nold\n")
    real.chmod(0o600)
    link = tmp_path / "link.md"
    os.symlink(real, link)
    assert tovlex.KnowledgeGraph().bug_report("q", "r", "e", "d", path=str(link)) == (
        f"Bug report saved to {link}")
    assert os.path.islink(link)
    assert (real.stat().st_mode & 0o777) == 0o600
    assert normalised(real.read_text()) == (
        "# Tovlex Bug Reports\n\n" + section("q", "r", "e", "d") + "old\n")
    assert sorted(os.listdir(tmp_path)) == ["link.md", "real.md"]


def test_concurrent_reporters_lose_nothing(tmp_path):
    import multiprocessing
    path = str(tmp_path / "bugs.md")
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=_file_reports, args=(path, i)) for i in range(4)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(60)
        assert p.exitcode == 0
    text = open(path, encoding="utf-8").read()
    assert text.count("### Bug Report — ") == 4 * 10
    for i in range(4):
        for j in range(10):
            assert f"**Description:**\nw{i}-{j}\n" in text


def _file_reports(path, worker):
    g = tovlex.KnowledgeGraph()
    for j in range(10):
        g.bug_report("q", "r", "e", f"w{worker}-{j}", path=path)


@pytest.mark.parametrize("kwargs, param", [
    ({"query": 1}, "query"),
    ({"result": None}, "result"),
    ({"expected": b"x"}, "expected"),
    ({"description": ["d"]}, "description"),
    ({"path": 3}, "path"),
])
def test_argument_errors_name_the_parameter(tmp_path, kwargs, param):
    args = {"query": "q", "result": "r", "expected": "e", "description": "d",
            "path": str(tmp_path / "bugs.md")}
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        tovlex.KnowledgeGraph().bug_report(**args)
    assert param in notes(info.value)
    assert not (tmp_path / "bugs.md").exists()
