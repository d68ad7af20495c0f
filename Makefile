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
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(PY) -m pytest tests/python -q

test-cpp: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@$(PY) -m pytest tests/python -q

demo: build
	@$(PY) examples/demo.py

bench: build
	@$(BUILD_DIR)/tovlex_bench --benchmark_min_time=0.1s
	@for f in bench/python/*.py; do [ -e "$$f" ] && $(PY) "$$f"; done; true

clean:
	rm -rf build
