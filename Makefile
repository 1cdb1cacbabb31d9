# Entry points: `make test` (install, build, run every test) and `make demo`.
PYTHON ?= python3
JOBS ?= $(shell nproc)
# The builds of `make test` turn a compiler warning of our sources into an error (WERROR=OFF
# lets a compiler newer than the project's build with its new warnings shown).
WERROR ?= ON
CMAKE_COMMON = -G Ninja -DQEL_BUILD_TESTS=ON -DQEL_WERROR=$(WERROR) -DPython_EXECUTABLE=$$(command -v $(PYTHON))
# Sanitizer trees: AddressSanitizer at -O0 (a third of the compile time of -O1 with the
# sanitizers, which dominates a cold build); ThreadSanitizer keeps -O1, as it needs to run at
# speed (with the tests at -O0 too, a TLS test's 32 MiB bodies slowed past its server's
# timeout). -g1 keeps the line tables the reports need, without the full debug info.
ASAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
TSAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

.PHONY: deps test test-asan test-tsan test-python test-python-asan test-typing test-wheel build-asan build-tsan python wheel demo clean format format-check

deps:
	bash scripts/install-deps.sh

test: deps
	$(MAKE) format-check
	$(MAKE) test-asan test-tsan test-python test-typing
	$(MAKE) test-wheel

# Every C++ test under AddressSanitizer + UndefinedBehaviorSanitizer.
build-asan:
	cmake -S . -B build/asan $(CMAKE_COMMON) $(ASAN_FLAGS) -DQEL_SANITIZE=address
	cmake --build build/asan -j $(JOBS)

# Run 8 at a time whatever the cores, as under ThreadSanitizer below: the tests mostly wait.
ASAN_TEST_JOBS ?= 8
test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(ASAN_TEST_JOBS) --timeout 600

# The platform runtime, async primitives, HTTP engine and the core client's suites (read and
# write streams, quota limiter, part store, disk cache, folder operations, ...) under
# ThreadSanitizer.
build-tsan:
	cmake -S . -B build/tsan $(CMAKE_COMMON) $(TSAN_FLAGS) -DQEL_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target platform_tests platform_http_tests qelnativeclient_core_tests

# The tests run 8 at a time whatever the cores: under the sanitizer they still spend most of their
# time waiting (on the emulators, timers and the code under test: together they use about an
# eighth of their run time in CPU), so more at once shortens the run without starving any.
TSAN_TEST_JOBS ?= 8
test-tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(TSAN_TEST_JOBS) -L tsan --timeout 600

# The extension module, installed with pip, and the pytest suites. The build (platform, SDKs and
# core in Release, then the module) takes minutes when cold: pip -v shows its progress.
python:
	@echo "Building and installing the extension module with $(JOBS) jobs (build/py)..."
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation -v \
	  -C cmake.define.QEL_WERROR=$(WERROR) .

test-python: python
	$(PYTHON) -m pytest -q tests

# The module's type stub (qelnativeclient/qelnativeclient.pyi, installed with the module): mypy's
# stubtest holds it against the installed module, and the README's example with its types
# (tests/typed_example.py) passes mypy --strict against it.
test-typing: python
	$(PYTHON) -m mypy.stubtest qelnativeclient
	$(PYTHON) -m mypy --strict --cache-dir build/mypy-cache tests/typed_example.py

# The pytest suites against the module built with AddressSanitizer (its own venv and tree,
# build/venv-asan and build/py-asan): finds the memory faults of the binding and the layers below
# that a Release module shows only as a rare crash. Not part of `make test`: the sanitized module
# build alone takes a good part of CI's time.
ASAN_PRELOAD = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so.6)
test-python-asan:
	$(PYTHON) -m venv --system-site-packages build/venv-asan
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) build/venv-asan/bin/python -m pip install --no-build-isolation -q \
	  -C build-dir=build/py-asan -C cmake.build-type=RelWithDebInfo -C cmake.define.QEL_SANITIZE=address .
	LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 \
	  build/venv-asan/bin/python -m pytest -q tests --ignore=tests/test_wheel.py

# The Release wheel, repaired by auditwheel into a manylinux wheel that carries the libraries it
# links (scripts/build-wheel.sh), written to dist/; built in build/py, as `make python` builds.
wheel:
	PYTHON=$(PYTHON) JOBS=$(JOBS) bash scripts/build-wheel.sh

# The repaired wheel installed into a fresh virtual environment (tests/test_wheel.py).
test-wheel: wheel
	QEL_WHEEL=$$(ls dist/qelnativeclient-*.whl) $(PYTHON) -m pytest -q tests/test_wheel.py

# Writes, lists and reads back a few objects through the module against the local emulator.
demo: deps python
	$(PYTHON) scripts/demo.py

# Every C++ source of the tree is kept in the project style (.clang-format) and
# every Python file under tests/, bench/ and scripts/ and the module's type stub in
# ruff's; `make format` applies both, `make format-check` (run first by `make test`)
# lists what differs.
# clang-format comes pinned from PyPI so that Debian 12 and 13 format alike.
FORMAT_DIRS = platform orb-qel-sdk orb-pav-sdk morv-qel-sdk qelnativeclient-core qelnativeclient tests bench
FORMAT_FILES = $(shell find $(FORMAT_DIRS) -name build -prune -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print 2>/dev/null | sort)
PY_DIRS = tests bench scripts qelnativeclient/qelnativeclient.pyi
CLANG_FORMAT ?= $(shell $(PYTHON) -c "import clang_format, os; print(os.path.join(os.path.dirname(clang_format.__file__), 'data', 'bin', 'clang-format'))" 2>/dev/null || echo clang-format)
RUFF ?= $(PYTHON) -m ruff

format:
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)
	@$(RUFF) format -q $(PY_DIRS)
	@$(RUFF) check -q --fix $(PY_DIRS)

format-check:
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)
	@$(RUFF) format -q --check $(PY_DIRS)
	@$(RUFF) check -q $(PY_DIRS)

clean:
	rm -rf build dist
