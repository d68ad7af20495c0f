# The README's commands. Every target runs setup first; setup is quick when nothing is missing.
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)
PY := .venv/bin/python

.PHONY: setup build test test-cpp test-python demo bench clean

setup:
	@scripts/setup

build: setup
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$(CURDIR)/$(PY) $(CMAKE_ARGS) > $(BUILD_DIR).configure.log 2>&1 \
	  || { cat $(BUILD_DIR).configure.log; exit 1; }
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@# Point the venv at the freshly built package in the build tree.
	@$(PY) -c 'import sysconfig, pathlib; pathlib.Path(sysconfig.get_paths()["purelib"], "tovlex_dev.pth").write_text("$(CURDIR)/$(BUILD_DIR)/pkg\n")'

test: build
	@scripts/check_layers
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(PY) -m pytest tests/python -q

test-cpp: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@$(PY) -m pytest tests/python -q

demo: build
	@$(PY) examples/demo.py

# Persons in the peer benchmark's social graph: make bench BENCH_SCALE=20000 for a quick run.
BENCH_SCALE ?= 100000
BENCH_PEERS := kuzu networkx igraph

bench: build
	@$(BUILD_DIR)/tovlex_bench --benchmark_min_time=0.1s
	@for f in bench/python/*.py; do case "$$f" in */peer_bench.py|*/social_graph.py|*/proc_memory.py) continue;; esac; \
	  [ -e "$$f" ] && $(PY) "$$f"; done; true
	@# The peers are used only by the benchmark, so they are installed on its first run; one that
	@# cannot be installed shows as n/a in the table.
	@$(PY) -c 'import kuzu, networkx, igraph' 2>/dev/null \
	  || $(PY) -m pip install -q --disable-pip-version-check $(BENCH_PEERS) || true
	@$(PY) bench/python/peer_bench.py --scale $(BENCH_SCALE)

clean:
	rm -rf build
