"""scripts/check_file_writes finds a road that replaces a file without the write gateway."""
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_file_writes"


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)], capture_output=True,
                          text=True, timeout=60)


def test_the_source_tree_has_no_write_outside_the_gateway():
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                         timeout=60)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


def test_a_new_road_that_replaces_a_file_by_itself_is_found(tmp_path):
    road = tmp_path / "cli" / "new_road.cpp"
    road.parent.mkdir(parents=True)
    road.write_text(
        "void a() { ::rename(tmp, path); }\n"
        "void b() { int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644); }\n"
        "void c() { std::filesystem::rename(tmp, path); }\n"
        "void d() { write_file_atomic(path, bytes); }\n"
        "void e() { graph_file::save_to_path(slot, path); }\n"
        "// ::rename(tmp, path) in a comment, and in a text:\n"
        "const char* t = \"rename(\";\n"
        "const char* r = R\"(save_to_path(slot, path))\";\n")
    gated = tmp_path / "cli" / "gated_road.cpp"
    gated.write_text("void f() { auto w = GuardedWrite::begin(path, {}); save_to_path(s, p); }\n")
    out = check(tmp_path)
    assert out.returncode == 1
    found = [line.split(": ")[0] for line in out.stdout.splitlines() if line.startswith("src/")]
    assert found == [f"src/cli/new_road.cpp:{n}" for n in (1, 2, 3, 4, 5)], out.stdout
