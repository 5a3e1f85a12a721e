# Thin wrapper over CMake. `make demo` and `make test` are all a new machine
# needs: each installs the missing Debian packages first. `make help` lists
# the targets.

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build demo test test-sanitize clean

all: build

setup:
	@scripts/setup-deps base

build: setup ## configure and build the program and the tests
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build ## run directory mode on examples/sample/ into a scratch store
	@scripts/demo $(BUILD)

test: build ## build and run the whole test suite
	@scripts/setup-deps check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: setup ## the test suite under AddressSanitizer and UBSan, in a second build tree
	@scripts/setup-deps check
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DORVIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS)

clean: ## remove the build trees
	rm -rf $(BUILD) $(BUILD)-sanitize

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

help: ## list the targets
	@echo "Targets (variables: BUILD=$(BUILD) BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR)):"
	@awk -F ':[^#]*## ' '/^[a-zA-Z0-9_-]+:[^#]*## / { printf "  %-15s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

install: build ## install binary, manual page and completion into DESTDIR + PREFIX
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build ## build the Debian package orvin_csv_<version>_<arch>.deb in the build tree
	@scripts/setup-deps package
	cmake --build $(BUILD) --target package

format: ## reformat the C++ sources of src/ tests/ bench/ fuzz/ in place
	@scripts/setup-deps tools
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: ## fail if a C++ source is not laid out as clang-format would
	@scripts/setup-deps tools
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

tidy: setup ## run clang-tidy with .clang-tidy over src/; any finding fails
	@scripts/setup-deps tools
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	printf '%s\n' $(TIDY_FILES) | xargs -P $(JOBS) -n 1 $(CLANG_TIDY) -p $(BUILD) --quiet
