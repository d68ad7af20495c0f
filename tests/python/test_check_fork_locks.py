"""scripts/check_fork_locks finds a lock that no fork handler knows, in every folder of src/."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_fork_locks"

# Declarations the check must report: a standard lock in any of the forms a member, a static or
# a global takes, or a wrapper that keeps a standard lock.
REPORTED = [
    "std::mutex plain;",
    "  mutable std::shared_mutex members_;",
    "static std::recursive_mutex counted;",
    "inline static std::mutex in_class;",
    "static inline std::timed_mutex timed{};",
    "thread_local std::mutex per_thread;",
    "alignas(64) std::mutex padded;",
    "alignas(std::hardware_destructive_interference_size) mutable std::mutex padded_member;",
    "static std::mutex* leaked = new std::mutex;",
    "std::unique_ptr<std::mutex> owned;",
    "std::shared_ptr<std::shared_mutex> shared_owner = std::make_shared<std::shared_mutex>();",
    "std::array<std::mutex, 4> striped;",
    "std::vector<std::shared_mutex> per_slot;",
    "std::map<std::string, std::mutex> by_name;",
    "std::mutex c_array[8];",
    "absl::Mutex abseil;",
    "RwLock<State> defaulted{\"poisoned\"};",
    "Mutex<int> defaulted_mutex;",
    "tovlex::RwLock<std::map<int, int>, std::shared_mutex> spelled_out;",
    "Arc<RwLock<T>> shared_state;",
    "std::unique_ptr<Mutex<Queue>> boxed;",
]

# Declarations it must leave alone: the fork-safe types, guards, references, functions, and any
# lock named in a comment or a text.
SILENT = [
    "ForkSafeMutex<fork_safety::Rank::Cache> safe;",
    "mutable ForkSafeSharedMutex<fork_safety::Rank::GraphCaches> safe_shared;",
    "ChildRenewedMutex renewed;",
    "static auto* leaked_safe = new ForkSafeMutex<fork_safety::Rank::Tools>;",
    "RwLock<State, ForkSafeSharedMutex<fork_safety::Rank::Cache>> wrapped{\"poisoned\"};",
    "Mutex<std::map<int, int>, ChildRenewedMutex> wrapped_renewed;",
    "std::array<ForkSafeMutex<fork_safety::Rank::Cache>, 4> safe_striped;",
    "std::lock_guard<std::mutex> guard(mu);",
    "std::unique_lock<std::mutex> lock(mu);",
    "std::shared_lock<std::shared_mutex> reader(mu);",
    "std::scoped_lock<std::mutex, std::mutex> both(a, b);",
    "RwLock<State>::ReadGuard guard_;",
    "std::mutex& mutex() { return mutex_; }",
    "std::mutex& borrowed = owner.mutex();",
    "std::unique_lock<std::shared_mutex> lock_table();",
    "void take(std::mutex& mu);",
    "// std::mutex in_a_comment;",
    "/* std::mutex in_a_block; */",
    " * std::mutex in_a_doc_comment;",
    "const char* text = \"std::mutex in_a_text;\";",
    "return std::mutex{};",
]


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)], capture_output=True,
                          text=True, timeout=60)


def test_the_source_tree_has_no_lock_a_fork_would_leave_held():
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                         timeout=60)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


@pytest.mark.parametrize("folder", ["engine", "python", "cli", "okf", "quillet", "mcp_server",
                                    "quillet/server/deep"])
def test_each_declaration_form_is_told_apart_in_every_folder(tmp_path, folder):
    source = tmp_path / "src" / folder / "sample.h"
    source.parent.mkdir(parents=True)
    # The reported forms once more inside a block comment, which hides them.
    lines = [*REPORTED, *SILENT, "/*", *REPORTED, "*/"]
    source.write_text("\n".join(lines) + "\n")
    out = check(tmp_path / "src")
    reported = [line.split(": ")[0] for line in out.stdout.splitlines()]
    expected = [f"src/{folder}/sample.h:{1 + i}" for i in range(len(REPORTED))]
    assert reported == expected, "\n".join(
        f"{line} <- {lines[int(line.rsplit(':', 1)[1]) - 1]}" for line in reported)
    assert out.returncode == 1


def test_an_allowed_name_passes_only_in_its_own_file(tmp_path):
    # ALLOWED names src/engine/io/ntriples/bz2_parallel.cpp's `mu` ("one load").
    allowed = tmp_path / "src" / "engine" / "io" / "ntriples" / "bz2_parallel.cpp"
    elsewhere = tmp_path / "src" / "engine" / "io" / "ntriples" / "other.cpp"
    allowed.parent.mkdir(parents=True)
    allowed.write_text("struct S {\n  std::mutex mu;\n  std::mutex other;\n};\n")
    elsewhere.write_text("std::mutex mu;\n")
    out = check(tmp_path / "src")
    reported = sorted(line.split(": ")[0] for line in out.stdout.splitlines())
    assert reported == ["src/engine/io/ntriples/bz2_parallel.cpp:3",
                        "src/engine/io/ntriples/other.cpp:1"], out.stdout


def test_a_tree_of_fork_safe_locks_only_is_silent(tmp_path):
    source = tmp_path / "src" / "cli" / "sample.cpp"
    source.parent.mkdir(parents=True)
    source.write_text("\n".join(SILENT) + "\n")
    out = check(tmp_path / "src")
    assert (out.returncode, out.stdout) == (0, ""), out.stdout
