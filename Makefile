# Thin wrapper over CMake. `make demo` and `make test` are all a new machine
# needs: each installs the missing Debian packages first.

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build demo test test-sanitize fuzz clean

all: build

setup:
	@scripts/setup-deps base

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@scripts/setup-deps check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: setup
	@scripts/setup-deps check
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DORVIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS)

# --- install, package, developer tooling --------------------------------------

PREFIX ?= /usr/local
DESTDIR ?=
# Pinned to what `scripts/setup-deps tools` installs: another clang-format
# version lays out some constructs differently.
CLANG_FORMAT ?= clang-format-14
CLANG_TIDY ?= clang-tidy-19
FORMAT_FILES = $(shell find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null | LC_ALL=C sort)
TIDY_FILES = $(wildcard src/*.cpp)

.PHONY: help install package format format-check tidy

# `make help`: one line per target, from help_<target>, for the targets that
# this Makefile defines.
HELP_TARGETS = build demo test test-sanitize bench fuzz clean install package format format-check tidy help
help_build = configure and build the program and the tests (BUILD, BUILD_TYPE, CMAKE_FLAGS)
help_demo = run directory mode on examples/sample/ into a scratch store
help_test = build and run the whole test suite
help_test-sanitize = the test suite under AddressSanitizer and UBSan, in BUILD-sanitize
help_bench = build and run the benchmarks (BENCH_FLAGS=--quick for a smoke run)
help_fuzz = build the libFuzzer targets with clang 19, run each FUZZ_SECONDS seconds
help_clean = remove the build trees
help_install = install binary, manual page and completion into DESTDIR + PREFIX
help_package = build the Debian package orvin_csv_<version>_<arch>.deb in BUILD
help_format = reformat the C++ sources of src/ tests/ bench/ fuzz/ in place
help_format-check = fail if a C++ source is not laid out as clang-format 14 would
help_tidy = run clang-tidy 19 with .clang-tidy over src/; any finding fails
help_help = this list

help:
	@echo "Targets (BUILD=$(BUILD) BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR)):"
	@printf '  %-15s %s\n' $(foreach t,$(HELP_TARGETS),$(if $(shell grep -qE '^$(t):' $(firstword $(MAKEFILE_LIST)) && echo y),'$(t)' '$(help_$(t))'))

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build
	@scripts/setup-deps package
	cmake --build $(BUILD) --target package

format:
	@scripts/setup-deps tools
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@scripts/setup-deps tools
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

tidy: setup
	@scripts/setup-deps tools
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	printf '%s\n' $(TIDY_FILES) | xargs -P $(JOBS) -n 1 $(CLANG_TIDY) -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz

# libFuzzer targets under clang-19 with ASan and UBSan, in a build folder of
# their own; each target runs FUZZ_SECONDS seconds from the seeds in
# fuzz/corpus/.
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/setup-deps base fuzz
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DORVIN_BUILD_FUZZERS=ON -DORVIN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers
	fuzz/run $(BUILD)-fuzz $(FUZZ_SECONDS)

# Benchmarks against the floors of the same work (see BENCHMARKS.md).
# BENCH_FLAGS=--quick for a smoke run; bench/run --help lists the sizes.
BENCH_FLAGS ?=
.PHONY: bench
bench:
	@scripts/setup-deps base bench
	bench/run $(BENCH_FLAGS)
