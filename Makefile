# Set-up and checks. `make demo`, `make test` and `make check` each work on a fresh machine.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
# The one g++ Release build of the module and of the C++ tests: scikit-build-core
# drives CMake there for `make wheel` (pyproject.toml names the folder), and
# `make cpp-test` runs the tests built beside the module. Warnings are errors,
# as in every build of the checks; a plain `pip install .` keeps them warnings
# and builds no tests.
WHEEL_BUILD := build/wheel
WHEEL_DEFINES := NORVANE_BUILD_TESTS=ON NORVANE_WERROR=ON
DATA := examples/data/mammals-37taxa-424genes.tre
DEMO_TAXA := Human Chimpanzee Gorilla Mouse Rat
SAN_BUILD := build/sanitize
SAN_CXX := g++
FUZZ_BUILD := build/fuzz
# Debian's clang 16: clang 14 lacks the builtin that libstdc++'s std::source_location
# needs, and 16 ships its fuzzing runtime as a package of its own.
FUZZ_CXX := clang++-16
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_TIME ?= 600
FUZZ_SMOKE_TIME ?= 25
# A failed allocation must come back as null: the library reports it itself.
ASAN_CHECKS := allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Pinned, so that every machine lays out and judges the code alike: clang-format's
# layout changes between major versions. All are pip packages (clang-format and
# ruff carry their own binary), so they go into .venv like the test tools, on
# any system; mypy judges python/norvane against numpy's own types.
LINT_TOOLS := clang-format==23.1.5 ruff==0.17.7 mypy==2.5.0 numpy
# mypy finds the extension module's types here: its stub, as the package's
# __init__, beside the modules of python/norvane.
TYPECHECK := build/typecheck
# The pytest suites run on this many processes (pytest-xdist), and the C++
# builds of the checks on as many jobs: the processor count, at most 8. Past 8
# the longest tests bound the wall time, and many tests start a thread per
# core of their own, so more workers only crowd a shared machine.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); echo $$(( n < 8 ? n : 8 )))
PYTEST_PARALLEL := -n $(JOBS)
# `make test` leaves out the few heaviest cases (the `slow` mark, pyproject.toml);
# `make check` runs them in `py-test-slow` and in every other suite.
FAST_TESTS := -m "not slow"
# The oldest and the newest supported CPython; `make check` runs the Python suite
# on each in a venv of its own (.venv-3.8, ...) against the same wheel as .venv.
PY_VERSIONS := 3.8 3.13
PYENV_ROOT ?= $(HOME)/.pyenv
# CPython $(1): python$(1) on PATH when it runs (a pyenv shim may not), else the
# newest $(1).N under pyenv; empty when there is neither.
python_for = $(or $(shell python$(1) -c 'import sys; print(sys.executable)' 2>/dev/null),$\
  $(lastword $(shell ls -d $(PYENV_ROOT)/versions/$(1).*[0-9]/bin/python$(1) 2>/dev/null | sort -V)))

.PHONY: native-deps native-deps-x86_64 native-deps-aarch64 gtest demo test check lint lint-tools format wheel install \
	test-tools cpp-test py-test py-test-slow packaging-test sanitize fuzz-tools fuzz-build fuzz fuzz-smoke bench bench-batch clean docs docs-tools

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

# zlib's headers and static archive (gzip input), from Debian's archive when missing.
# The name carries the architecture: once zlib1g-dev:arm64 is installed beside
# it, a bare zlib1g-dev is ambiguous and dpkg -s fails.
native-deps:
	@dpkg -s zlib1g-dev:$$(dpkg --print-architecture) >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq zlib1g-dev; }

# The same for the processor of a portable wheel: zlib1g-dev:arm64 for aarch64.
native-deps-x86_64: native-deps
native-deps-aarch64: native-deps
	@dpkg -s zlib1g-dev:arm64 >/dev/null 2>&1 || { dpkg --add-architecture arm64 && apt-get update -qq \
		&& DEBIAN_FRONTEND=noninteractive apt-get install -y -qq zlib1g-dev:arm64; }

# GoogleTest from Debian's archive: the C++ tests are built with the module.
gtest:
	@dpkg -s libgtest-dev >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev; }

# Builds the wheel and the C++ tests in $(WHEEL_BUILD) (scikit-build-core
# drives CMake); `make install` puts the wheel into .venv.
wheel: $(VPY) native-deps gtest
	rm -rf build/dist
	$(VPY) -m pip wheel --quiet --no-deps --wheel-dir build/dist $(WHEEL_DEFINES:%=-C cmake.define.%) .

# The module is always replaced; its dependencies are installed only when missing.
install: wheel
	$(VPY) -m pip install --quiet --force-reinstall --no-deps build/dist/norvane-*.whl
	$(VPY) -m pip install --quiet build/dist/norvane-*.whl

demo: install
	$(VPY) examples/tally.py $(DATA) $(DEMO_TAXA)

lint-tools: $(VPY)
	$(VPY) -m pip install --quiet $(LINT_TOOLS)

# Every tracked C++ file as .clang-format lays it out (`make format` rewrites
# them so) and within its layer (packaging/check_layers.py), every tracked
# Python file clean under ruff and laid out as `ruff format` lays it out
# (pyproject.toml; `make format` rewrites them so), and python/norvane clean
# under mypy.
lint: lint-tools
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 $(VENV)/bin/clang-format --dry-run --Werror
	$(VPY) packaging/check_layers.py src
	git ls-files -z '*.py' '*.pyi' | xargs -0 $(VENV)/bin/ruff check --no-cache
	git ls-files -z '*.py' '*.pyi' | xargs -0 $(VENV)/bin/ruff format --no-cache --check
	rm -rf $(TYPECHECK)/norvane && mkdir -p $(TYPECHECK)/norvane && cp stubs/norvane-stubs/__init__.pyi $(TYPECHECK)/norvane/
	MYPYPATH=$(TYPECHECK):python $(VENV)/bin/mypy --explicit-package-bases --namespace-packages \
		--cache-dir $(TYPECHECK)/cache python/norvane

format: lint-tools
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 $(VENV)/bin/clang-format -i
	git ls-files -z '*.py' '*.pyi' | xargs -0 $(VENV)/bin/ruff format --no-cache

# GoogleTest, valgrind and IQ-TREE 2 (the gene concordance oracle) from Debian's
# archive; pytest and the checkers into .venv.
test-tools: $(VPY) gtest
	@command -v valgrind >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; }
	@command -v iqtree2 >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq iqtree; }
	$(VPY) -m pip install --quiet -r tests/requirements.txt

# The C++ tests of the wheel's build.
cpp-test: wheel
	ctest --test-dir $(WHEEL_BUILD) --output-on-failure --no-tests=error --parallel $(JOBS)

py-test: install test-tools
	$(VPY) -m pytest tests/python $(PYTEST_PARALLEL) $(FAST_TESTS)

# The cases `make test` leaves out.
py-test-slow: install test-tools
	$(VPY) -m pytest tests/python $(PYTEST_PARALLEL) -m slow

# The built wheel, the stubs under mypy and the release checks, on the default
# interpreter (tests/packaging).
packaging-test: install test-tools
	$(VPY) -m pytest tests/packaging $(PYTEST_PARALLEL)

# py-test-3.8 and so on: the suite on that CPython, or a note that it is missing.
# The wheel goes in first without its dependencies, so that it replaces an
# install of the same version, then with them, so that pip adds what it declares.
py-test-%: wheel
	@py="$(call python_for,$*)"; venv=.venv-$*; \
	if [ -z "$$py" ]; then echo "SKIPPED: Python tests on CPython $*: no python$* on PATH or in $(PYENV_ROOT)/versions"; exit 0; fi; \
	set -ex; \
	test -x $$venv/bin/python || { "$$py" -m venv $$venv && $$venv/bin/python -m pip install --quiet --upgrade pip; }; \
	$$venv/bin/python -m pip install --quiet -r tests/requirements.txt; \
	$$venv/bin/python -m pip install --quiet --force-reinstall --no-deps build/dist/norvane-*.whl; \
	$$venv/bin/python -m pip install --quiet build/dist/norvane-*.whl; \
	$$venv/bin/python -m pytest tests/python $(PYTEST_PARALLEL)

# The C++ tests and the module built with ASan and UBSan (NORVANE_SANITIZE),
# then the C++ tests and the suite of tests/python run under them. The module is
# imported from the build directory, so .venv's own install stays as it is;
# the interpreter runs with the ASan runtime preloaded and Python's allocator
# on malloc, so that ASan sees every object. CPython leaves memory allocated at
# exit on purpose, so leak detection is off for the interpreter.
sanitize: install test-tools
	cmake -S . -B $(SAN_BUILD) -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DNORVANE_WERROR=ON -DNORVANE_SANITIZE=ON -DNORVANE_BUILD_TESTS=ON \
		-DNORVANE_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY))
	cmake --build $(SAN_BUILD) --parallel $(JOBS)
	ASAN_OPTIONS=$(ASAN_CHECKS) $(UBSAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure --no-tests=error --parallel $(JOBS)
	ASAN_OPTIONS=$(ASAN_CHECKS):detect_leaks=0 $(UBSAN_ENV) LD_PRELOAD=$$($(SAN_CXX) -print-file-name=libasan.so) \
		PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(SAN_BUILD)) $(VPY) -m pytest tests/python $(PYTEST_PARALLEL)

# libFuzzer needs clang and its runtime; both come from Debian's archive.
fuzz-tools:
	@command -v $(FUZZ_CXX) >/dev/null 2>&1 && dpkg -s $(FUZZ_PACKAGES) >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(FUZZ_PACKAGES); }

fuzz-build: fuzz-tools native-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DNORVANE_WERROR=ON -DNORVANE_BUILD_FUZZ=ON -DNORVANE_BUILD_MODULE=OFF \
		-DNORVANE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) --parallel $(JOBS)

# Each fuzz target for FUZZ_TIME seconds (fuzz/README.md).
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

# The short run of `make check`: the regression corpus, then a little fuzzing.
fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)

# The answer to a change: the lint, the C++ tests and the Python suite on the
# default interpreter, one g++ build for both.
test: lint cpp-test py-test

# What CI runs: `make test` first, then its slow cases, the sanitizers and the
# fuzz smoke, the suite on the oldest and newest CPython, the release files
# with their aarch64 run, the macOS link check, the packaging tests and the
# documentation site.
check: test py-test-slow sanitize fuzz-smoke $(PY_VERSIONS:%=py-test-%) dist macos-check packaging-test docs

# The documentation site (docs/) into build/docs: Sphinx with every warning an
# error and every internal reference checked (-n), the tutorials executed; then
# headless Chromium (Debian's package) screenshots three pages into
# build/docs/screenshots and tests/docs checks each shows its title and a figure.
DOCS_OUT := build/docs
docs-tools: $(VPY)
	@command -v chromium >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium; }
	$(VPY) -m pip install --quiet -r docs/requirements.txt -r tests/requirements.txt

docs: install docs-tools
	rm -rf $(DOCS_OUT) docs/generated
	$(VPY) -m sphinx -b html -n -W --keep-going -q docs $(DOCS_OUT)
	$(VPY) -m pytest tests/docs -q

# norvane against its peers and the two floors at three sizes; rewrites
# bench/RESULTS.md and its plot. The peers and matplotlib go into .venv, the
# generated tree files (about 520 MB) into bench/out. Takes several minutes.
BENCH_ARGS ?= --write --command "make bench"
# TreeSet.read against TreeSet(path), gzip and DendroPy on the medium and large
# files; rewrites the "Reading files" block of bench/RESULTS.md.
READ_BENCH_ARGS ?= --write --command "make bench"
# Then the group counts against tskit's count_topologies, the enumeration
# crossover and a genome of trees (bench/groups_bench.py, "Groups of taxa").
bench: install
	$(VPY) -m pip install --quiet -r bench/requirements.txt
	$(VPY) bench/run.py $(BENCH_ARGS)
	$(VPY) bench/read_bench.py $(READ_BENCH_ARGS)
	$(VPY) bench/compact_bench.py --write --command "make bench$(if $(BASELINE_PYTHON), BASELINE_PYTHON=$(BASELINE_PYTHON))" $(if $(BASELINE_PYTHON),--baseline $(BASELINE_PYTHON))
	$(VPY) bench/branches_bench.py --write --command "make bench"
	$(VPY) bench/groups_bench.py --write --command "make bench"
	$(VPY) bench/tree_sequence_bench.py --write --command "make bench"
	$(VPY) bench/rooting_study.py --write --command "make bench"

# Release files (packaging/): the sdist and two portable wheels in build/release,
# both abi3 and tagged manylinux_2_28 for x86_64 and aarch64: scikit-build-core
# drives the same CMake build with Zig's clang and libc++ in place of g++, for
# the processor of the wheel, against the symbols of glibc 2.28
# (packaging/zig-toolchain.cmake); ziglang, auditwheel, wheel and twine come
# into .venv, and Zig's cache lives in build/zig-cache. auditwheel picks each
# wheel's oldest consistent tag (it repairs for this machine's processor only)
# and `wheel tags` sets the manylinux_2_28 tag of the glibc Zig linked against.
# Checked by auditwheel show, twine check and packaging/check_release.py; the
# x86-64 wheel installed with its dependencies into fresh environments of the
# oldest and newest supported CPython (DIST_PYTHONS), and the sdist built with
# plain pip and the machine's own compiler in a clean folder and tested there
# too; the aarch64 wheel installed for Debian's arm64 CPython and tested under
# qemu-user (packaging/arm64_python.sh fetches both), where its counts on the
# bundled data must equal the x86-64 wheel's. `make wheel` and `pip install .`
# stay the g++ build.
DIST := build/release
DIST_ARCHS := x86_64 aarch64
DIST_PLATFORMS := $(DIST_ARCHS:%=manylinux_2_28_%)
DIST_PYTHONS ?= 3.8 3.13
PORTABLE_BUILD := build/portable
ARM64_ROOT := build/arm64-root
ARM64_SITE := build/arm64-site
ZIG_CACHE := $(abspath build/zig-cache)
ZIG_ENV = NORVANE_ZIG="$$($(VPY) -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')" \
	ZIG_GLOBAL_CACHE_DIR=$(ZIG_CACHE) ZIG_LOCAL_CACHE_DIR=$(ZIG_CACHE)
VENV_PATH = PATH="$(abspath $(VENV))/bin:$$PATH"

.PHONY: dist dist-tools bench-dist macos-check $(DIST_ARCHS:%=dist-wheel-%)

dist-tools: $(VPY)
	$(VPY) -m pip install --quiet -r packaging/requirements.txt

# One portable wheel for processor $*, repaired and tagged, into $(DIST).
$(DIST_ARCHS:%=dist-wheel-%): dist-wheel-%: dist-tools native-deps-%
	rm -rf $(PORTABLE_BUILD)-$* $(DIST)/unrepaired-$* $(DIST)/repaired-$*
	$(ZIG_ENV) NORVANE_ZIG_TARGET=$*-linux-gnu.2.28 _PYTHON_HOST_PLATFORM=linux-$* $(VPY) -m pip wheel --quiet --no-deps \
		--wheel-dir $(DIST)/unrepaired-$* -C build-dir=$(PORTABLE_BUILD)-$* \
		-C cmake.define.CMAKE_TOOLCHAIN_FILE=$(abspath packaging/zig-toolchain.cmake) .
	$(VENV_PATH) $(VPY) -m auditwheel repair --only-plat --wheel-dir $(DIST)/repaired-$* $(DIST)/unrepaired-$*/norvane-*.whl
	cd $(DIST)/repaired-$* && for w in norvane-*.whl; do \
		case $$w in *-manylinux_2_28_$*.whl) ;; *) $(abspath $(VPY)) -m wheel tags --remove --platform-tag manylinux_2_28_$* $$w ;; esac; \
	done
	mv $(DIST)/repaired-$*/norvane-*-manylinux_2_28_$*.whl $(DIST)/
	rm -r $(DIST)/unrepaired-$* $(DIST)/repaired-$*

dist: dist-tools
	rm -rf $(DIST)
	$(VPY) -m build --sdist --outdir $(DIST) .
	$(MAKE) $(DIST_ARCHS:%=dist-wheel-%)
	$(VENV_PATH) $(VPY) packaging/check_release.py $(DIST) $(DIST_PLATFORMS)
	$(VPY) -m twine check --strict $(DIST)/norvane-*
	$(VPY) packaging/check_install.py wheel $(DIST)/norvane-*_x86_64.whl build/release-venvs $(DIST_PYTHONS)
	$(VPY) packaging/check_install.py sdist $(DIST)/norvane-*.tar.gz $(PYTHON)
	packaging/arm64_python.sh $(ARM64_ROOT)
	$(VPY) packaging/check_aarch64.py $(DIST)/norvane-*_aarch64.whl $(ARM64_ROOT) $(ARM64_SITE) \
		"$$(ls build/release-venvs/py*/bin/python | tail -n 1)"

# The module compiled and linked for macOS on arm64 and x86_64 by Zig, as a
# check that the sdist builds there (no macOS wheel is made: it could not be
# run here). Zig brings the macOS headers and libc++; the interpreter's
# headers are this machine's, as the limited API allows.
MACOS_ARCHS := aarch64 x86_64
macos-check: dist-tools native-deps
	for arch in $(MACOS_ARCHS); do \
		$(ZIG_ENV) NORVANE_ZIG_TARGET=$$arch-macos cmake -S . -B build/macos-$$arch -DNORVANE_WERROR=ON \
			-DCMAKE_TOOLCHAIN_FILE=$(abspath packaging/zig-toolchain.cmake) -DPython_EXECUTABLE=$(abspath $(VPY)) \
			-DPython_INCLUDE_DIR="$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
		&& $(ZIG_ENV) NORVANE_ZIG_TARGET=$$arch-macos cmake --build build/macos-$$arch --parallel $(JOBS) \
		&& $(VPY) packaging/check_macho.py build/macos-$$arch/norvane/__init__.abi3.so $$arch || exit 1; \
	done

# The portable wheel against the g++ wheel of `make wheel`, load and tally on
# the medium file, in one run (bench/RESULTS.md, "Portable wheel").
bench-dist: dist wheel
	$(VPY) bench/compare_builds.py --sizes medium --reps 11 native=$(wildcard build/dist/norvane-*.whl) \
		portable=$(wildcard $(DIST)/norvane-*_x86_64.whl)

# The batch calls against a loop of single tallies and loading from memory
# against loading from the file, on the medium and large files; rewrites the
# "Batch calls" block of bench/RESULTS.md. Takes about ten minutes.
bench-batch: install
	$(VPY) bench/batch.py --write --command "make bench-batch"

clean:
	rm -rf build $(VENV) $(PY_VERSIONS:%=$(VENV)-%)
