# Thin front end over CMake. Each target installs missing Debian packages,
# configures and builds first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
WINDOWS_DIR ?= build-windows
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
# Warnings in the project's own code are errors; WERROR=OFF builds anyway
# (another compiler may warn where this one does not).
WERROR ?= ON

.PHONY: all deps configure build demo test test-mpis test-multinode test-slurm test-sanitize test-octave fuzz bench package octave-package test-package windows windows-test clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMPI_BUILD_TESTS=ON -DQVMPI_BUILD_EXAMPLES=ON -DQVMPI_BUILD_BENCH=ON -DQVMPI_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# QVMPI_DEMO_HOSTS=node1,node2 runs it across those machines (MPICH's -hosts).
demo: build
	@QVMPI_DEMO_HOSTS="$(QVMPI_DEMO_HOSTS)" cmake --build $(BUILD_DIR) --target run-demo

# Tests labelled "long" (the long soak) are left out: run them with
# `cd build && ctest -L long`. The entries on other MPIs are test-mpis'.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE "long|other_mpi"

# The launcher tests against other MPICH builds, each started with its own
# launcher and loaded through QVMPI_MPI_LIBRARY. Each is built once from
# Debian's source package into ~/.cache/qvmpi/mpi (tools/build-mpi.sh) and
# reused afterwards. TEST_MPIS lists them as VERSION:DEVICE.
TEST_MPIS ?= 4.2.1:ch3:nemesis 4.2.1:ch4:ucx
test-mpis: build
	@sh tools/test-mpis.sh $(BUILD_DIR) $(JOBS) $(TEST_MPIS)

# Jobs across simulated machines (network, UTS, IPC and mount namespaces on
# this box; needs root, and says SKIPPED without it): the demo on 2 machines x
# 2 labs (x 1 on fewer than 4 cores) against one lab, a gateway-against-raw
# ping-pong between them, the bytes on their veths, deadlock detection and
# recovery; then the demo again on MULTINODE_MPI (VERSION:DEVICE, built once
# into the cache like test-mpis'; empty for none).
MULTINODE_MPI ?= 4.2.1:ch4:ucx
test-multinode: build
	@prefix=""; \
	if [ -n "$(MULTINODE_MPI)" ]; then \
	    spec="$(MULTINODE_MPI)"; prefix=$$(sh tools/build-mpi.sh "$${spec%%:*}" "$${spec#*:}") || exit 1; \
	fi; \
	QVMN_MPI_PREFIX="$$prefix" bash tests/multinode/run-tests.sh $(BUILD_DIR)

# Jobs under a private one-node Slurm (munged, slurmctld and slurmd with their
# own configuration, key and ports in a temporary folder, stopped at the end):
# srun --mpi=pmi2, salloc + mpiexec.mpich, sbatch + qvmpirun, scancel of
# waiting and computing labs, the wrong launcher mode and too many labs.
# Needs root (installs Slurm, munge and Octave when missing); says SKIPPED
# with the reason where Slurm cannot run.
test-slurm:
	@if [ "$$(id -u)" != 0 ]; then echo "test-slurm: SKIPPED, needs root to run slurmd and munged; nothing was tested"; \
	else sh tools/install-deps.sh slurm-wlm slurm-client munge iproute2 octave liboctave-dev && \
	$(MAKE) --no-print-directory build CMAKE_ARGS="-DQVMPI_BUILD_OCTAVE=ON $(CMAKE_ARGS)" && \
	bash tests/slurm/run-tests.sh $(BUILD_DIR); fi

# Installs Octave when missing (it pulls in Open MPI and switches the plain
# mpiexec; the tests use mpiexec.mpich) and the info reader Octave's doc
# calls, then builds and runs the Octave tests.
test-octave:
	@sh tools/install-deps.sh octave liboctave-dev info
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMPI_BUILD_OCTAVE=ON -DQVMPI_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target qvmpi qvmpi_octave qvmpi_octave_help qvtest_failing_dlclose
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L octave

# The Debian package build/qvmpi_<version>_amd64.deb (cpack), with the Octave
# part (Octave is installed when missing).
package:
	@sh tools/install-deps.sh octave liboctave-dev
	@$(MAKE) --no-print-directory build CMAKE_ARGS="-DQVMPI_BUILD_OCTAVE=ON $(CMAKE_ARGS)"
	@cd $(BUILD_DIR) && cpack -G DEB

# The Octave package build/qvmpi-<version>.tar.gz, for Octave's pkg install.
octave-package:
	@sh tools/install-deps.sh octave liboctave-dev
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DQVMPI_BUILD_OCTAVE=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR) --target octave-package

# Both packages installed as users install them, then removed again; lintian
# checks the Debian one.
test-package: package octave-package
	@sh tools/install-deps.sh lintian
	@sh tests/package/package_test.sh $(BUILD_DIR)

# Leak checks on, with the suppressions of what MPICH and UCX keep
# (tests/sanitizers/lsan.supp); undefined behaviour stops a test.
#
# intercept_tls_get_addr=0: the runtime's own bookkeeping of dynamic TLS
# (the thread-local blocks of libraries loaded with dlopen, such as MPICH
# and UCX) guesses a block's bounds from the 16 bytes before it when the
# block starts 16 bytes into a page. glibc allocates these blocks with
# malloc, so those bytes are the allocator's chunk header, and the leak
# check at exit then scans a range starting at a small number and crashes
# ("Tracer caught signal 11"). Whether it happens depends only on where
# the heap puts the block. Without that bookkeeping the blocks are
# ordinary heap chunks, reached and scanned through each thread's block
# table. tests/sanitizers/dynamic_tls_probe.cpp shows both.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:intercept_tls_get_addr=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DQVMPI_SANITIZE=ON -DQVMPI_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900 -LE long

# libFuzzer targets in a clang build of their own, each run FUZZ_SECONDS.
fuzz:
	@sh tools/install-deps.sh clang libclang-rt-14-dev llvm
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DQVMPI_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMPI_BUILD_TESTS=ON -DQVMPI_BUILD_EXAMPLES=ON -DQVMPI_BUILD_BENCH=ON -DQVMPI_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_DIR) --target qvmpi_fuzzers -j $(JOBS)
	@sh tests/fuzz/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The figures, the table and the plot build/bench/pingpong.png (gnuplot is
# installed when missing).
bench: build
	@sh tools/install-deps.sh gnuplot-nox
	@cmake --build $(BUILD_DIR) --target run-bench

# Windows x64 DLLs and their tests, cross-built with MinGW-w64 (posix thread
# model) in $(WINDOWS_DIR). windows-test runs them under Wine, in a Wine
# prefix of that folder, several labs through Linux's MPICH (a Winelib
# msmpi.dll built with wineg++), and compares the DLL's exports with the
# Linux library's (which it builds).
windows:
	@sh tools/install-deps.sh g++-mingw-w64-x86-64-posix
	@cmake -S . -B $(WINDOWS_DIR) -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMPI_BUILD_TESTS=ON -DQVMPI_WERROR=$(WERROR) \
		-DQVMPI_LINUX_GATEWAY=$(CURDIR)/$(BUILD_DIR)/lib/libqvmpi.so $(CMAKE_ARGS) >/dev/null
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)

windows-test:
	@sh tools/install-deps.sh g++-mingw-w64-x86-64-posix wine64 wine64-tools libwine-dev
	@$(MAKE) --no-print-directory windows configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target qvmpi
	@cd $(WINDOWS_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(WINDOWS_DIR)
