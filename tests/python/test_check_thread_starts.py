"""scripts/check_thread_starts finds a thread started outside the one helper, in every folder."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_thread_starts"

# Starts the check must report.
REPORTED = [
    "thread_ = std::thread([this] { run(); });",
    "std::thread t(work);",
    "std::thread{work}.detach();",
    "std::jthread j([] {});",
    "threads_.emplace_back([this] { work(); });",
    "workers_.emplace_back(decode, std::ref(s));",
    "auto f = std::async(std::launch::async, work);",
    "int rc = pthread_create(&t, &attr, fn, arg);",
    "thrd_create(&t, fn, nullptr);",
    # A thread member (declared below) started in a constructor's initializer list.
    "Worker() : queue_(), thread_([this] { run(); }) {}",
    "explicit Pool(int n) : n_(n), columns{work} {}",
]

# Lines it must leave alone: the helper's own calls, declarations, joins, moves, comments, texts.
SILENT = [
    "thread_ = start_thread(\"the reader\", [this] { run(); });",
    "threads_.start(\"a parse worker\", [this] { work(); });",
    "std::thread thread_;",
    "std::vector<std::thread> threads_;",
    "std::thread columns;",
    "std::thread moved = std::move(other);",
    "for (std::thread& t : threads_) t.join();",
    "std::thread::id id = std::this_thread::get_id();",
    "std::thread empty{};",
    "Worker(Worker&& o) : thread_(std::move(o.thread_)) {}",
    "Worker() : thread_() {}",
    "Other() : queue_([this] { run(); }) {}",
    "// std::thread t(work);",
    "/* pthread_create(&t, nullptr, fn, nullptr); */",
    "const char* text = \"std::thread t(work);\";",
]


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)], capture_output=True,
                          text=True, timeout=60)


def test_the_source_tree_starts_every_thread_through_the_helper():
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                         timeout=60)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


@pytest.mark.parametrize("folder", ["engine", "python", "quillet", "mcp_server", "cli"])
def test_each_start_form_is_told_apart_in_every_folder(tmp_path, folder):
    source = tmp_path / "src" / folder / "sample.cpp"
    source.parent.mkdir(parents=True)
    lines = [*REPORTED, *SILENT]
    source.write_text("\n".join(lines) + "\n")
    out = check(tmp_path / "src")
    reported = [line.split(": ")[0] for line in out.stdout.splitlines()]
    expected = [f"src/{folder}/sample.cpp:{1 + i}" for i in range(len(REPORTED))]
    assert reported == expected, "\n".join(
        f"{line} <- {lines[int(line.rsplit(':', 1)[1]) - 1]}" for line in reported)
    assert out.returncode == 1


def test_only_the_helper_itself_may_start_threads(tmp_path):
    helper = tmp_path / "src" / "engine" / "util" / "thread_start.h"
    elsewhere = tmp_path / "src" / "engine" / "util" / "thread_start_extra.h"
    helper.parent.mkdir(parents=True)
    helper.write_text("return std::thread(std::forward<F>(fn));\n")
    elsewhere.write_text("return std::thread(std::forward<F>(fn));\n")
    out = check(tmp_path / "src")
    assert [line.split(": ")[0] for line in out.stdout.splitlines()] == [
        "src/engine/util/thread_start_extra.h:1"]
