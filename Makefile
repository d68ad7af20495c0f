# The README's commands. Every target runs setup first; setup is quick when nothing is missing.
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)
PY := .venv/bin/python
# One target only, e.g. `make build TARGET=tovlex_tests` (default: everything).
TARGET ?=

.PHONY: setup build test test-cpp test-python test-sanitize demo bench clean

setup:
	@scripts/setup

build: setup
	@start=$$(date +%s); mkdir -p $(BUILD_DIR) \
	&& { cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	       -DPython3_EXECUTABLE=$(CURDIR)/$(PY) $(CMAKE_ARGS) > $(BUILD_DIR).configure.log 2>&1 \
	     || { cat $(BUILD_DIR).configure.log; exit 1; }; } \
	&& cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TARGET),--target $(TARGET)) \
	&& echo "build: $(BUILD_DIR) built in $$(( $$(date +%s) - start )) s with $(JOBS) jobs"
	@# Point the venv at the freshly built package in the build tree and write its commands
	@# (`tovlex`, `tovlex-mcp-server`) into .venv/bin.
	@$(PY) -c 'import sysconfig, pathlib; pathlib.Path(sysconfig.get_paths()["purelib"], "tovlex_dev.pth").write_text("$(CURDIR)/$(BUILD_DIR)/pkg\n")'
	@$(PY) scripts/install_launchers

# The Python tests are independent of each other, so pytest-xdist spreads them over JOBS workers.
PYTEST := $(PY) -m pytest tests/python -q -n $(JOBS)

test: build
	@scripts/check_layers
	@scripts/check_file_writes
	@scripts/check_fork_locks
	@scripts/check_thread_starts
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(PYTEST)

test-cpp: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@$(PYTEST)

# The C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, in a build
# folder of their own (a full compile of the engine and the tests; not part of CI). The engine is
# compiled at -O1, the sanitizers' usual level: instrumented code at -O2 compiles far slower for
# no better reports. Any report of undefined behaviour fails its test. The tests run in one
# process (a process per test pays the instrumented binary's start-up every time, hours in all),
# and a death test starts the binary afresh instead of forking it, so the child holds none of
# the parent's pool threads, whose buffers LeakSanitizer would report; the leak check at the
# end covers every test.
SANITIZE_DIR ?= build/asan

test-sanitize: setup
	@start=$$(date +%s); mkdir -p $(SANITIZE_DIR) \
	&& { cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=None \
	       -DCMAKE_CXX_FLAGS="-O1 -DNDEBUG" -DCMAKE_C_FLAGS="-O1 -DNDEBUG" \
	       -DPython3_EXECUTABLE=$(CURDIR)/$(PY) -DTOVLEX_SANITIZE=address,undefined \
	       -DTOVLEX_BUILD_BENCH=OFF > $(SANITIZE_DIR).configure.log 2>&1 \
	     || { cat $(SANITIZE_DIR).configure.log; exit 1; }; } \
	&& cmake --build $(SANITIZE_DIR) -j $(JOBS) --target tovlex_tests \
	&& cd $(SANITIZE_DIR) \
	&& UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
	   ./tovlex_tests --gtest_death_test_style=threadsafe \
	&& echo "test-sanitize: passed in $$(( $$(date +%s) - start )) s"

demo: build
	@$(PY) examples/demo.py

# Persons in the peer benchmark's social graph: make bench BENCH_SCALE=20000 for a quick run.
BENCH_SCALE ?= 100000
BENCH_PEERS := kuzu ladybug networkx igraph geographiclib scipy hnswlib faiss-cpu

# The peers are used only by the benchmarks, so they are installed here rather than by setup,
# before the first benchmark that compares with them; one that cannot be installed shows as n/a in
# the tables. A benchmark that fails stops the run. (kuzu and ladybug cannot be imported into one
# process, so they are checked apart.)
bench: build
	@start=$$(date +%s); \
	{ { $(PY) -c 'import kuzu, networkx, igraph, geographiclib, scipy, hnswlib, faiss' && $(PY) -c 'import ladybug'; } 2>/dev/null \
	  || $(PY) -m pip install -q --disable-pip-version-check $(BENCH_PEERS) \
	  || echo "bench: could not install all of $(BENCH_PEERS); those missing show as n/a"; } \
	&& $(BUILD_DIR)/tovlex_bench --benchmark_min_time=0.1s \
	&& for f in bench/python/*.py; do \
	     case "$$f" in */peer_bench.py|*/social_graph.py|*/proc_memory.py|*/bench_timing.py) continue;; esac; \
	     echo "== $$f"; $(PY) "$$f" || { echo "bench: $$f failed"; exit 1; }; \
	   done \
	&& $(PY) bench/python/peer_bench.py --scale $(BENCH_SCALE) \
	&& echo "bench: all benchmarks ran in $$(( $$(date +%s) - start )) s"

clean:
	rm -rf build
