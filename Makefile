# The two commands that matter: `make demo` and `make test`. Both install what is missing first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_DEB  ?= build-deb
BUILD_FUZZ ?= build-fuzz
BUILD_COVERAGE ?= build-coverage
FUZZ_SECONDS ?= 60
FUZZ_COVERAGE_SECONDS ?= 30
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build build-asan build-fuzz test test-normal test-asan demo bench stress fuzz \
        fuzz-coverage install deb package-check clean

# The build and sanitizer trees run their programs in place: the paths compiled into them point
# into the tree (the defaults are the installed locations, for make install and make deb).
in_tree = -DTAVLEN_CODESIGN_ANCHORS=$(abspath $(1))/codesign/root.crt

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(call in_tree,$(BUILD)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON $(call in_tree,$(BUILD_ASAN)) >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

# The other compiler family: clang builds every program and tool, and the libFuzzer targets,
# everything instrumented for them (AddressSanitizer, UndefinedBehaviorSanitizer, coverage).
build-fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVLEN_FUZZ=ON $(call in_tree,$(BUILD_FUZZ)) >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers tavlen-installable

# Every fuzz target for FUZZ_SECONDS each; what they learn stays in BUILD_FUZZ, out of the tree.
fuzz: build-fuzz
	@./scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

# How much of each parser the fuzzers reach: a clang build instrumented for source-based
# coverage fuzzes every target for FUZZ_COVERAGE_SECONDS from its seeds, runs what it kept once
# more and prints line and branch coverage of each parser's own files. Not part of make test.
fuzz-coverage: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD_COVERAGE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVLEN_FUZZ=ON -DTAVLEN_FUZZ_COVERAGE=ON $(call in_tree,$(BUILD_COVERAGE)) >/dev/null
	@cmake --build $(BUILD_COVERAGE) -j $(JOBS) --target fuzzers
	@./scripts/fuzz-coverage $(BUILD_COVERAGE) $(FUZZ_COVERAGE_SECONDS)

test-normal: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

# The sanitizer run comes first so that the last lines printed are the normal build's summary;
# both must pass.
test: build build-asan build-fuzz
	@echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	@cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)
	@echo "== tests"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@echo "== a short fuzz pass under clang"
	@./scripts/fuzz $(BUILD_FUZZ) 10
	@echo "== the Debian package, installed and run"
	@$(MAKE) --no-print-directory package-check

demo: build
	@./scripts/demo $(BUILD)

bench: build
	@./scripts/bench $(BUILD)

# Concurrent credential requests against gnome-keyring, directly and through the agent:
# 8 workers x 500 requests, and sets racing on new accounts; then the Dock rebuilder killed at
# random moments 300 times. Each prints what it saw.
stress: build
	@./tests/with-user-manager ./tests/run-unprivileged $(BUILD)/bin credentials-stress \
	  tavlen-account-credentials -- --path both --workers 8 --ops 500 --accounts 50 --race-rounds 20
	@TAVLEN_BIN_DIR=$(CURDIR)/$(BUILD)/bin $(BUILD)/bin/dock-kill-stress --kills 300

# Installs into PREFIX (default /usr/local); the paths compiled into the programs follow it. As
# with the package, the programs are signed with the build folder's development identity and
# its root becomes the installed anchors.
PREFIX ?= /usr/local
BUILD_INSTALL ?= build-install
install: deps
	@cmake -S . -B $(BUILD_INSTALL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTAVLEN_SIGN_WITH_DEVELOPMENT_IDENTITY=ON >/dev/null
	@cmake --build $(BUILD_INSTALL) -j $(JOBS) --target tavlen-installable
	@cmake --install $(BUILD_INSTALL)

# The Debian package, from its own build folder: prefix /usr, configuration in /etc, the
# programs signed with that folder's development identity, whose root the package installs as
# its trust anchors. Only what the package holds is built.
deb: deps
	@cmake -S . -B $(BUILD_DEB) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
	  -DTAVLEN_SIGN_WITH_DEVELOPMENT_IDENTITY=ON >/dev/null
	@cmake --build $(BUILD_DEB) -j $(JOBS) --target tavlen-installable
	@cd $(BUILD_DEB) && cpack -G DEB >/dev/null && ls $(abspath $(BUILD_DEB))/tavlen-os-tools_*.deb

# Installs the package on this machine (as root), runs each installed program once, and
# removes the package again. Needs the peer helpers of the normal build.
package-check: deb build
	@./scripts/package-check $(BUILD_DEB) $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_DEB) $(BUILD_INSTALL) $(BUILD_FUZZ) $(BUILD_COVERAGE)
