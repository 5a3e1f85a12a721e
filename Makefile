# Thin wrapper over CMake and its presets (CMakePresets.json: default,
# release, sanitize, tsan, fuzz, and dev = default with warnings as errors).
# `make demo` and `make test` are all a new machine needs: each installs the
# missing Debian packages first.

PRESET ?= default
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The development targets treat warnings as errors; a plain `cmake` build
# (a user's or a packager's) does not. WERROR=OFF turns it off here too.
WERROR ?= ON
CTEST_FLAGS ?= --output-on-failure
CONFIGURE = cmake --preset $(PRESET) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORVIN_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: all setup build demo test test-sanitize test-tsan fuzz clean

all: build

setup:
	@scripts/setup-deps base

build: setup
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@scripts/setup-deps check
	ctest --test-dir $(BUILD) $(CTEST_FLAGS) -j $(JOBS)

test-sanitize: setup
	@scripts/setup-deps check
	cmake --preset sanitize -S . -B $(BUILD)-sanitize -DORVIN_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)-sanitize $(CTEST_FLAGS) -j $(JOBS)

# The suite under ThreadSanitizer, in BUILD-tsan; its program and the tests'
# runs of directory mode read by the plain calls (the sanitizer sees none of
# the kernel's writes into io_uring's shared memory). tests/tsan.supp says
# why each report it hides is not about the program's own data. Left out,
# as they cannot run under the sanitizer:
# - HostileStore.MemoryLimit* and HostileTree.MemoryLimit*: the sanitizer
#   cannot start under a limit on the address space;
# - StoreCallSweep.*: it fails each system call of a run in turn, the
#   sanitizer's own mmap calls among them, after which it cannot go on (the
#   store's calls are made on one thread; ASan and UBSan run the sweep).
TSAN_EXCLUDE = ^(Hostile(Store|Tree)\.MemoryLimit.*|StoreCallSweep\..*)$$
TSAN_OPTIONS_ALL = halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp

test-tsan: setup
	@scripts/setup-deps check
	cmake --preset tsan -S . -B $(BUILD)-tsan -DORVIN_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" ctest --test-dir $(BUILD)-tsan $(CTEST_FLAGS) -j $(JOBS) -E '$(TSAN_EXCLUDE)'

# --- install, package, developer tooling --------------------------------------

PREFIX ?= /usr/local
DESTDIR ?=
# Pinned to what `scripts/setup-deps tools` installs: another clang-format
# version lays out some constructs differently.
CLANG_FORMAT ?= clang-format-14
CLANG_TIDY ?= clang-tidy-19
FORMAT_FILES = $(shell find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null | LC_ALL=C sort)
TIDY_FILES = $(shell find src -name '*.cpp' | LC_ALL=C sort)

.PHONY: help install uninstall package format format-check tidy

# `make help`: one line per target, from help_<target>, for the targets that
# this Makefile defines.
HELP_TARGETS = build demo test test-sanitize test-tsan bench fuzz clean install uninstall package dist deb autopkgtest rpm format format-check tidy help
help_build = configure and build the program and the tests (PRESET, BUILD, BUILD_TYPE, WERROR, CMAKE_FLAGS)
help_demo = run directory mode on examples/sample/ into a scratch store
help_test = build and run the whole test suite
help_test-sanitize = the test suite under AddressSanitizer and UBSan, in BUILD-sanitize
help_test-tsan = the test suite under ThreadSanitizer (plain reads), in BUILD-tsan
help_bench = build and run the benchmarks (BENCH_FLAGS=--quick for a smoke run)
help_fuzz = build the libFuzzer targets with clang 19, run each FUZZ_SECONDS seconds
help_clean = remove the build trees
help_install = install the stripped binary, manual page and completion into DESTDIR + PREFIX
help_uninstall = remove the files that the last install listed in BUILD/install_manifest.txt, below its DESTDIR
help_package = a quick binary Debian package orvin-csv_<version>_<arch>.deb from the BUILD tree (CPack)
help_dist = the source tarball orvin-csv-<version>.tar.gz of the tracked files, in BUILD-dist (the packages' version: packaging/dist)
help_deb = Debian source and binary packages with dpkg-buildpackage (suite run), lintian-checked, in BUILD-deb
help_autopkgtest = as root: the installed-package tests of debian/tests on what deb built (null runner)
help_rpm = source and binary RPMs with rpmbuild from the dist tarball (suite run), rpmlint-checked, in BUILD-rpm
help_format = reformat the C++ sources of src/ tests/ bench/ fuzz/ in place
help_format-check = fail if a C++ source is not laid out as clang-format 14 would
help_tidy = run clang-tidy 19 with .clang-tidy over src/; any finding fails
help_help = this list

help:
	@echo "Targets (BUILD=$(BUILD) BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR)):"
	@printf '  %-15s %s\n' $(foreach t,$(HELP_TARGETS),$(if $(shell grep -qE '^$(t):' $(firstword $(MAKEFILE_LIST)) && echo y),'$(t)' '$(help_$(t))'))

# `sudo make install` after `make build` installs what is built and writes
# nothing into the build tree but the install manifest, which it gives back
# to the user who ran sudo; only a missing build is built first (as a user
# would: warnings are no errors there).
# The manifest lists the installed paths without DESTDIR, so the DESTDIR of
# the install is kept beside it (install_destdir.txt): a staged install
# (DESTDIR=/tmp/stage, PREFIX=/usr) must not make a later `make uninstall`
# remove /usr/bin/orvin_csv of the system.
install:
	@[ -f $(BUILD)/CMakeCache.txt ] || $(MAKE) --no-print-directory build WERROR=OFF
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@printf '%s\n' "$(DESTDIR)" > $(BUILD)/install_destdir.txt
	@if [ -n "$${SUDO_UID:-}" ]; then chown "$$SUDO_UID:$$SUDO_GID" $(BUILD)/install_manifest.txt $(BUILD)/install_destdir.txt; fi

# Removes exactly the files that the last install listed in its manifest,
# below the DESTDIR that install went into; a DESTDIR given here must be
# that one. The manifest's last line has no line feed.
UNINSTALL_DESTDIR_GIVEN = $(filter command line environment,$(origin DESTDIR))
uninstall:
	@[ -f $(BUILD)/install_manifest.txt ] || { echo "uninstall: $(BUILD)/install_manifest.txt not found: nothing was installed from $(BUILD)" >&2; exit 1; }
	@destdir="$(DESTDIR)"; \
	if [ -f $(BUILD)/install_destdir.txt ]; then \
	  IFS= read -r recorded < $(BUILD)/install_destdir.txt || true; \
	  if [ -n "$(UNINSTALL_DESTDIR_GIVEN)" ] && [ "$$recorded" != "$$destdir" ]; then \
	    echo "uninstall: the last install from $(BUILD) went into DESTDIR='$$recorded', not '$$destdir'; nothing removed" >&2; exit 1; \
	  fi; \
	  destdir=$$recorded; \
	fi; \
	while IFS= read -r file || [ -n "$$file" ]; do \
	  target="$$destdir$$file"; \
	  if [ -e "$$target" ] || [ -L "$$target" ]; then echo "removing $$target"; rm -f -- "$$target"; fi; \
	done < $(BUILD)/install_manifest.txt

package: build
	@scripts/setup-deps package
	cmake --build $(BUILD) --target package

# --- source packages: Debian (debian/) and RPM (packaging/rpm/) --------------
# Built as distributions build them, from the tracked files as they are in
# the working tree, never from build trees or untracked files, by way of the
# tarball of packaging/dist (which leaves the work tree's `git status` as it
# was); each into a folder of its own:
#   BUILD-dist/orvin-csv-V.tar.gz and BUILD-dist/version (V)
#   BUILD-deb/   orvin-csv_V.dsc, .tar.xz, _ARCH.deb, _ARCH.changes, ...
#   BUILD-rpm/   SRPMS/orvin-csv-V-1.src.rpm, RPMS/ARCH/orvin-csv-V-1.ARCH.rpm
# V, the packages' version, follows the code: VERSION on its release tag,
# VERSION+gitYYYYMMDDHHMMSS.HASH elsewhere (packaging/dist says how).
# Both builds run the unit suite, with ORVIN_TEST_NO_ROOT set so that a build
# as root mounts nothing and switches to no other user.
DIST_VERSION = $$(cat $(BUILD)-dist/version)
DEB_ARCH = $(shell dpkg --print-architecture 2>/dev/null)
DEB_CHANGES = $(BUILD)-deb/orvin-csv_$(DIST_VERSION)_$(DEB_ARCH).changes
# Where the RPM database knows no package (a Debian system), the build
# dependencies come from dpkg and rpmbuild cannot check them.
RPMBUILD_FLAGS ?= $(if $(shell rpm -qa 2>/dev/null | head -1),,--nodeps)

.PHONY: dist deb autopkgtest rpm

dist:
	packaging/dist $(BUILD)-dist

deb: dist
	@scripts/setup-deps base debian
	@packaging/check-sources
	rm -rf $(BUILD)-deb && mkdir -p $(BUILD)-deb
	tar -xzf $(BUILD)-dist/orvin-csv-$(DIST_VERSION).tar.gz -C $(BUILD)-deb
	cd $(BUILD)-deb/orvin-csv-$(DIST_VERSION) && dpkg-buildpackage -us -uc -j$(JOBS)
	lintian --fail-on error,warning --pedantic --display-info $(DEB_CHANGES)
	@echo "$(DEB_CHANGES): lintian reports no error and no warning"

# The null runner installs the built package on this machine (and what its
# tests depend on): root only. A package that was not installed before is
# removed again afterwards (the user orvin-csv and /var/lib/orvin-csv/ that
# it made stay, as after any removal).
autopkgtest: deb
	@[ "$$(id -u)" -eq 0 ] || { echo "autopkgtest: the null runner installs the package on this machine: run it as root" >&2; exit 1; }
	rm -rf $(BUILD)-deb/autopkgtest
	@installed=$$(dpkg-query -W -f='$${Status}' orvin-csv 2>/dev/null || true); status=0; \
	autopkgtest -o $(BUILD)-deb/autopkgtest $(DEB_CHANGES) -- null || status=$$?; \
	if [ "$$installed" != "install ok installed" ]; then dpkg --purge orvin-csv >/dev/null; fi; \
	exit $$status

# The spec is the tarball's, whose Version is the packages' version.
rpm: dist
	@scripts/setup-deps base rpm
	@packaging/check-sources
	rm -rf $(BUILD)-rpm && mkdir -p $(BUILD)-rpm/SOURCES $(BUILD)-rpm/SPECS
	cp $(BUILD)-dist/orvin-csv-$(DIST_VERSION).tar.gz $(BUILD)-rpm/SOURCES/
	tar -xzf $(BUILD)-rpm/SOURCES/orvin-csv-$(DIST_VERSION).tar.gz -O orvin-csv-$(DIST_VERSION)/packaging/rpm/orvin-csv.spec \
	  >$(BUILD)-rpm/SPECS/orvin-csv.spec
	rpmbuild -ba $(RPMBUILD_FLAGS) --define "_topdir $(abspath $(BUILD)-rpm)" \
	  --define "_smp_build_ncpus $(JOBS)" $(BUILD)-rpm/SPECS/orvin-csv.spec
	rpmlint -c packaging/rpm/rpmlint.toml $(BUILD)-rpm/SPECS/orvin-csv.spec $(BUILD)-rpm/SRPMS/*.rpm $(BUILD)-rpm/RPMS/*/*.rpm

format:
	@scripts/setup-deps tools
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@scripts/setup-deps tools
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

tidy: setup
	@scripts/setup-deps tools
	$(CONFIGURE) >/dev/null
	printf '%s\n' $(TIDY_FILES) | xargs -P $(JOBS) -n 1 $(CLANG_TIDY) -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-dist $(BUILD)-deb $(BUILD)-rpm

# libFuzzer targets under clang-19 with ASan and UBSan, in a build folder of
# their own; each target runs FUZZ_SECONDS seconds from the seeds in
# fuzz/corpus/.
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/setup-deps base fuzz
	cmake --preset fuzz -S . -B $(BUILD)-fuzz -DORVIN_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers
	fuzz/run $(BUILD)-fuzz $(FUZZ_SECONDS)

# Benchmarks against the floors of the same work (see BENCHMARKS.md).
# BENCH_FLAGS=--quick for a smoke run; bench/run --help lists the sizes.
BENCH_FLAGS ?=
.PHONY: bench
bench:
	@scripts/setup-deps base bench
	bench/run $(BENCH_FLAGS)

# --- figures: the README's Performance table, BENCHMARKS.md's summary and ---
# the pictures in doc/figures/, made from FIGURES_JSON (the --json files of
# bench/run and bench/store_image, joined by bench/figures merge), so that
# they show the build, the machine and the CPUs that were measured.
# `make figures` redraws text and pictures from that file; `make
# figures-measure` measures everything first (about 12 minutes on 15 CPUs;
# as root for the cold walk and the XFS image; FIGURES_FLAGS="--rounds 3
# --cold-rounds 1 --counts 1,2,8" about 8 minutes, FIGURES_FLAGS=--quick a
# check of the pipeline in about half a minute); `make figures-check` fails
# where the README or BENCHMARKS.md is not what the file makes.
FIGURES_JSON ?= doc/figures/figures.json
FIGURES_FLAGS ?=
FIGURES_RENDER = bench/figures render $(FIGURES_JSON) --readme README.md --benchmarks BENCHMARKS.md --svg doc/figures
HELP_TARGETS += figures figures-measure figures-check
help_figures = the figures of README.md, BENCHMARKS.md and doc/figures/*.svg, from FIGURES_JSON
help_figures-measure = measure every published figure into FIGURES_JSON, then make figures (FIGURES_FLAGS=--quick)
help_figures-check = fail where README.md or BENCHMARKS.md differs from what FIGURES_JSON makes
.PHONY: figures figures-measure figures-check
figures:
	@scripts/setup-deps figures
	$(FIGURES_RENDER)

figures-measure:
	@scripts/setup-deps base bench figures
	bench/measure-figures $(FIGURES_FLAGS) --out $(FIGURES_JSON)
	@$(MAKE) --no-print-directory figures

figures-check:
	$(FIGURES_RENDER) --check
