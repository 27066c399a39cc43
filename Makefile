# Every target sets up what it needs on a fresh machine: Debian packages,
# a virtual environment, the build.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
DEB_PACKAGES := g++ libroaring-dev libboost1.81-dev libgtest-dev libcli11-dev
# What the tests use beyond the build: dbm.gnu in Debian's interpreter, which
# corvid.dbm is checked beside; chattr and mount, for files the file system
# refuses to write and small tmpfs mounts (both need root as well); strace,
# which shows what a persist forces to the disk.
TEST_DEB_PACKAGES := python3-gdbm e2fsprogs mount strace
CLANG_PACKAGES := clang-16 libclang-rt-16-dev clang-format-16
FUZZ_SECONDS ?= 30
CRASH_KILLS ?= 250
VACUUM_KILLS ?= 200
TXN_KILLS ?= 300
MULTI_KILLS ?= 100
AUTO_KILLS ?= 100
VACUUM_RECORDS ?= 300000
PY_PACKAGES := pytest scikit-build-core cmake ninja mypy
DEMO_DIR ?= demo-data
ASAN_LIB = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)

.PHONY: all deps test-deps clang-deps venv build wheel wheels check-aarch64 sdist demo test ctest pytest asan-test tsan crash \
	bench-deps bench-maintenance bench-scale bench-batch bench-index bench-log bench-uring bench-processes \
  faults hostile fuzz bench install-check format clean docs

all: build

# Installs those of the Debian packages $(1) that are missing (apt-get
# update first).
define install-missing
	@missing=""; for p in $(1); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install-missing,$(DEB_PACKAGES))

test-deps:
	$(call install-missing,$(TEST_DEB_PACKAGES))

# clang, with its sanitizer runtimes, for the fuzz and ThreadSanitizer builds.
clang-deps:
	@for p in $(CLANG_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || { \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(CLANG_PACKAGES); break; }; done

$(VENV)/.ready: | deps
	python3 -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip
	$(VENV)/bin/pip install -q $(PY_PACKAGES)
	touch $@

venv: deps $(VENV)/.ready

$(VENV)/bin/corvid:
	$(MAKE) build

# Builds the abi3 wheel and installs it into the virtual environment. Its
# build directory is its own: `make wheel` and a plain `pip wheel .` build
# elsewhere, with other settings, and neither rebuilds the other.
build: venv
	$(VENV)/bin/pip install -q --no-build-isolation --force-reinstall --no-deps \
	  -C build-dir=build/dev-install .

# The portable wheels, manylinux_2_17 (glibc 2.17 and later), for x86_64 and
# aarch64, into dist/: built with zig from the package index, libc++ and
# CRoaring (fetched and checked by hash, cmake/fetch-croaring) linked in,
# checked and tagged by auditwheel (.ci/build-wheel). `make wheel` builds
# this machine's alone. The first build of each takes minutes more: zig
# builds its libc++ for the target once, into its cache.
wheels: deps
	.ci/build-wheel x86_64 dist
	.ci/build-wheel aarch64 dist
	@ls -l dist/*.whl

WHEEL_ARCH := $(shell uname -m)
wheel: deps
	.ci/build-wheel $(WHEEL_ARCH) dist

# The aarch64 wheel installed and tested in an arm64 Debian under qemu-user
# (.ci/check-aarch64: made once, about 20 minutes, kept in build/aarch64):
# the smoke test, then each test file in a process of its own.
check-aarch64: deps
	.ci/build-wheel aarch64 dist
	.ci/check-aarch64 dist/*manylinux_2_17_aarch64.whl

WHEEL_TOOLS := build
# The source distribution, and a wheel built from it alone.
sdist: venv
	$(VENV)/bin/pip install -q $(WHEEL_TOOLS)
	rm -rf build/sdist
	$(VENV)/bin/python -m build -q --sdist --no-isolation --outdir build/sdist/dist .
	cd build/sdist && tar xzf dist/*.tar.gz
	$(VENV)/bin/pip wheel -q --no-build-isolation --no-deps -w build/sdist/wheel \
	  -C build-dir=build/sdist/cmake build/sdist/corvid_kv-*/
	@ls build/sdist/dist build/sdist/wheel

demo: build
	$(PY) examples/demo.py $(DEMO_DIR)
	$(PY) examples/package_demo.py $(DEMO_DIR)-package

ctest: venv
	$(VENV)/bin/cmake -S . -B build/tests -G Ninja -DCORVID_TESTS=ON -DCORVID_PYTHON=OFF \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build/tests
	cd build/tests && $(abspath $(VENV)/bin/ctest) --output-on-failure

# A test that cannot run for want of something (the corvid program, tmpfs
# mounts, chattr, dbm.gnu, mypy) skips; with CI=true it fails instead.
pytest: build test-deps
	$(PY) -m pytest -q tests
	$(PY) -m pytest -q docs

# The documentation as HTML in docs/_build/html, the API reference read from
# the built package; any warning fails the build.
docs: build
	$(VENV)/bin/pip install -q -r docs/requirements.txt
	$(PY) -m sphinx -W --keep-going -n -q -b html docs docs/_build/html
	@echo "docs: docs/_build/html/index.html"

test: ctest pytest

# The pytest suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the runtime preloaded into the interpreter.
# The corvid program comes from `make build` (the tests run it as it is).
asan-test: venv test-deps $(VENV)/bin/corvid
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DCORVID_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build/asan --target _corvid _engine
	rm -rf build/asan/package && mkdir -p build/asan/package/corvid
	cp python/corvid/*.py python/corvid/*.pyi python/corvid/py.typed build/asan/_version.py \
	  build/asan/_engine*.so build/asan/package/corvid/
	cp src/binding/_corvid.pyi build/asan/
	LD_PRELOAD="$(ASAN_LIB)" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 CORVID_MODULE_DIR=build/asan \
	  PYTHONPATH=build/asan:build/asan/package $(PY) -m pytest -q -p no:cacheprovider tests

# The GoogleTest suite, threads of mixed operations on one store among it,
# built with clang under ThreadSanitizer (a report fails the run) and with
# the lock annotations checked at compile time.
tsan: venv clang-deps
	CC=clang-16 CXX=clang++-16 $(VENV)/bin/cmake -S . -B build/tsan -G Ninja -DCORVID_TESTS=ON \
	  -DCORVID_PYTHON=OFF -DCORVID_CLI=OFF -DCORVID_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build/tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/engine_tests --gtest_brief=1

# Corvid against its peers (installed here), N = BENCH_N keys; the table on
# stdout, raw numbers in bench/results.json, the docs' charts redrawn from
# every bench/results*.json (docs/plots.py).
BENCH_N ?= 200000
BENCH_PACKAGES := lmdb plyvel rocksdict diskcache matplotlib
bench-deps: build
	$(VENV)/bin/pip install -q $(BENCH_PACKAGES)
	@# GNU dbm, for the dbm peer: a module of Debian's interpreter.
	@dpkg -s python3-gdbm >/dev/null 2>&1 || { apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-gdbm; }

bench: bench-deps
	$(PY) bench/compare.py --n $(BENCH_N)
	$(PY) docs/plots.py

# How the cost grows with the number of keys, 10^5 to 10^7 (about half an
# hour), and the key index alone against a hash table of the same pairs.
bench-scale: bench-deps
	$(PY) bench/compare.py --scale

# Many processes on one store at once (writers on disjoint keys, readers
# beside a writer, transactions) against LMDB, SQLite and diskcache; the
# table on stdout, raw numbers in bench/results-processes.json.
bench-processes: bench-deps
	$(PY) bench/processes.py

# The automatic vacuum and persist: space on disk over time under overwrites
# and deletes (against LevelDB and LMDB), the reopen after a SIGKILL at 10^6
# keys, and the passes' cost per call; raw numbers in
# bench/results-maintenance.json.
bench-maintenance: bench-deps
	$(PY) bench/maintenance.py

# put_many against LMDB's batch on fresh memory and on memory touched before.
bench-batch: bench-deps
	$(PY) bench/batch_memory.py

bench-index: ctest
	$(VENV)/bin/cmake --build build/tests --target index_bench
	build/tests/index_bench

bench-log: ctest
	$(VENV)/bin/cmake --build build/tests --target log_bench
	build/tests/log_bench

# Two pwrite/pread calls per record against one io_uring submission of both
# (Debian's liburing-dev, installed here for this alone).
bench-uring: ctest
	@dpkg -s liburing-dev >/dev/null 2>&1 || { apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liburing-dev; }
	$(VENV)/bin/cmake -S . -B build/tests >/dev/null
	$(VENV)/bin/cmake --build build/tests --target uring_bench
	build/tests/uring_bench

# The crash harness at length: CRASH_KILLS kills of a writing child (each
# sequence with and without vacuums), and VACUUM_KILLS kills inside a vacuum
# of a store of VACUUM_RECORDS records; then TXN_KILLS kills at each
# durability of a package writer in the middle of its transactions; then
# AUTO_KILLS kills of a package writer whose automatic passes run often, and
# one at each kill point inside a pass.
crash: build
	CORVID_CRASH_KILLS=$(CRASH_KILLS) CORVID_VACUUM_KILLS=$(VACUUM_KILLS) \
	  CORVID_VACUUM_RECORDS=$(VACUUM_RECORDS) $(PY) -m pytest -q -s tests/test_crash.py
	CORVID_TXN_KILLS=$(TXN_KILLS) $(PY) -m pytest -q -s tests/test_transactions.py \
	  -k KilledMidTransaction
	CORVID_MULTI_KILLS=$(MULTI_KILLS) $(PY) -m pytest -q -s tests/test_processes.py \
	  -k SeveralWritersKilled
	CORVID_AUTO_KILLS=$(AUTO_KILLS) $(PY) -m pytest -q -s tests/test_automatic_crash.py

# The fault grids at length: a full disk at every kind of write over many key
# and value sizes (small tmpfs mounts: needs root), and damaged files
# truncated at every byte and given hostile values. make test runs a sample.
faults: build test-deps
	CORVID_FAULTS=long $(PY) -m pytest -q tests/test_full_disk.py tests/test_damage.py

# The hostile runs: links and second names planted in the directory, a
# directory moved or removed under a writer, other users, interpreter exits
# and forks while threads are inside calls, Ctrl-C in a wait, huge inputs,
# hostile record claims. HOSTILE_TRIALS repeats the exit and fork trials;
# make test runs them once.
HOSTILE_TRIALS ?= 25
hostile: build test-deps
	CORVID_HOSTILE_TRIALS=$(HOSTILE_TRIALS) $(PY) -m pytest -q tests/test_hostile.py \
	  tests/test_hostile_directory.py tests/test_boundary.py

# Each fuzz target for FUZZ_SECONDS, starting from the kept seeds; new inputs
# go to build/fuzz/corpus, findings to build/fuzz/.
fuzz: venv clang-deps
	CC=clang-16 CXX=clang++-16 $(VENV)/bin/cmake -S . -B build/fuzz -G Ninja -DCORVID_FUZZ=ON \
	  -DCORVID_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build/fuzz
	@for t in snapshot wal bitmap; do \
	  mkdir -p build/fuzz/corpus/$$t && \
	  (cd build/fuzz && ./$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	    -print_final_stats=1 corpus/$$t ../../tests/fuzz/corpus/$$t > $$t.log 2>&1; \
	    rc=$$?; tail -4 $$t.log; exit $$rc) || exit 1; \
	done

format: clang-deps
	clang-format-16 -i $$(git ls-files 'src/*.h' 'src/*.cc' 'tests/cpp/*.cc')

clean:
	rm -rf build $(VENV) docs/_build

# This machine's portable wheel in fresh virtual environments of CPython
# 3.10 to 3.13 (pyenv's), run where the system's libroaring is hidden
# (.ci/install-check): the wheel must carry everything it needs.
INSTALL_CHECK_PYTHONS = $(foreach v,3.10 3.11 3.12 3.13,$(firstword \
  $(wildcard /root/.pyenv/versions/$(v).*/bin/python$(v))))
install-check: wheel
	.ci/install-check dist/*manylinux_2_17_$(WHEEL_ARCH).whl $(INSTALL_CHECK_PYTHONS)
