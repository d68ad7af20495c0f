"""scripts/check_file_writes finds a road that replaces a file without the write gateway."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_file_writes"


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)], capture_output=True,
                          text=True, timeout=60)


def test_the_source_tree_has_no_write_outside_the_gateway():
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                         timeout=60)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


# Each form that creates, replaces, truncates or removes a file, with a line that only looks
# like one beside it.
FORMS = [
    ("::rename(tmp, path);", "rename"),
    ("std::filesystem::rename(tmp, path);", "filesystem rename"),
    ("int fd = ::open(p, O_WRONLY | O_TRUNC);", "open with O_TRUNC"),
    ("int fd = ::open(p, O_WRONLY | O_CREAT, 0644);", "open with O_CREAT"),
    ("::ftruncate(fd, 0);", "ftruncate"),
    ("std::ofstream out(path);", "ofstream"),
    ("std::ofstream out(path, std::ios::trunc);", "ofstream with trunc"),
    ("std::fstream io(path, std::ios::out);", "fstream"),
    ('FILE* f = fopen(path, "w");', "fopen w"),
    ('FILE* f = std::fopen(path, "ab");', "fopen a"),
    ("FILE* f = fopen(path, mode);", "fopen with its mode in a variable"),
    ("FILE* f = fopen(path, modes[kind]);", "fopen with its mode looked up"),
    ('FILE* f = fopen(path,', "fopen with its mode on the next line"),
    ('std::freopen(path, "w", stdout);', "freopen"),
    ("std::freopen(path, mode, stdout);", "freopen with its mode in a variable"),
    ('FILE* f = fopen64(path, "w");', "fopen64"),
    ('FILE* f = fdopen(fd, "r+");', "fdopen r+"),
    ("int fd = ::creat(path, 0644);", "creat"),
    ("int fd = ::creat64(path, 0644);", "creat64"),
    ("::ftruncate64(fd, 0);", "ftruncate64"),
    ("fs::resize_file(path, 0);", "resize_file"),
    ("std::filebuf buf;", "filebuf"),
    ("buf_.open(path, std::ios::out | std::ios::trunc);", "open of a filebuf declared elsewhere"),
    ("log_->open(path, std::ios_base::app);", "open of a stream to append"),
    ("fs::copy_file(a, b, fs::copy_options::overwrite_existing);", "copy_file"),
    ("std::filesystem::copy(a, b);", "filesystem copy"),
    ("int fd = mkstemp(name);", "mkstemp"),
    ("::unlink(path.c_str());", "unlink"),
    ("::unlinkat(dir, name, 0);", "unlinkat"),
    ("bool gone = ok && ::unlink(p);", "unlink after a condition"),
    ("else ::rename(tmp, path);", "rename after else"),
    ("std::remove(path.c_str());", "remove of cstdio"),
    ("fs::remove(path, ec);", "filesystem remove"),
    ("std::filesystem::remove_all(dir, ec);", "remove_all"),
    ("remove_file_if_exists(path);", "remove_file_if_exists"),
    ("write_file_atomic(path, bytes);", "write_file_atomic"),
    ("auto f = DurableFile::open(path);", "DurableFile::open"),
    ("graph_file::save_to_path(slot, path);", "a graph writer"),
]
NOT_WRITES = [
    "#include <fstream>",
    "std::ifstream in(path);",
    'FILE* f = fopen(path, "rb");',
    'FILE* f = ::fopen(name.c_str(), "r");',
    'freopen("/dev/null", "r", stdin);',
    'throw error("fopen(path, mode) failed");',
    "auto made = create(path);",
    "creator(path);",
    "auto size = fs::file_size(path);",
    "v.erase(std::remove(v.begin(), v.end(), x), v.end());",
    "void remove(MutationStats& stats) {",
    "set.remove(key);",
    "truncate_file(fd, a, b);",
    "in.open(path, std::ios::in);",
    "void truncate(std::uint64_t rows);",
    "unlink(l.node[0], Direction::Outgoing, e, next);",
    "std::optional<std::string> save_disk(DirGraph& g, const std::string& target);",
    "void write_file_atomic(const std::string& target, std::string_view bytes);",
    "// ::rename(tmp, path) in a comment",
    'const char* t = "rename(";',
    'const char* r = R"(save_to_path(slot, path))";',
]


# A header's inline functions write like a source's; its declarations write nothing.
@pytest.mark.parametrize("suffix", [".cpp", ".h"])
def test_every_form_outside_the_gateway_is_found_and_nothing_else(tmp_path, suffix):
    road = tmp_path / "cli" / f"new_road{suffix}"
    road.parent.mkdir(parents=True)
    lines = [code for code, _ in FORMS] + NOT_WRITES
    road.write_text("".join(f"{line}\n" for line in lines))
    out = check(tmp_path)
    assert out.returncode == 1
    found = {int(line.split(":")[1]) for line in out.stdout.splitlines()
             if line.startswith("src/")}
    missed = [name for n, (_, name) in enumerate(FORMS, 1) if n not in found]
    assert missed == [], out.stdout
    wrong = [lines[n - 1] for n in sorted(found) if n > len(FORMS)]
    assert wrong == [], out.stdout


def test_a_file_naming_the_gateway_may_call_a_graph_writer_but_not_replace_files(tmp_path):
    gated = tmp_path / "cli" / "gated_road.cpp"
    gated.parent.mkdir(parents=True)
    gated.write_text("void f() { auto w = GuardedWrite::begin(path, {}); save_to_path(s, p); }\n"
                     "void g() { write_file_atomic(path, bytes); }\n")
    out = check(tmp_path)
    found = [line.split(": ")[0] for line in out.stdout.splitlines() if line.startswith("src/")]
    assert found == ["src/cli/gated_road.cpp:2"], out.stdout


def test_an_export_reaches_the_atomic_writer_only_through_the_gateway():
    """The files that write at a path their caller names are not on the allow-list."""
    text = SCRIPT.read_text()
    for road in ("python/graph/pyapi/export_methods.cpp", "engine/recipes/catalog.cpp",
                 "engine/algorithms/vector/embedding_file.cpp", "cli/dispatch.cpp",
                 "engine/introspection/bug_report.cpp"):
        assert f'"{road}"' not in text, road
