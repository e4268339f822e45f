# The two commands that matter: `make demo` and `make test`. Both install what is missing first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build build-asan test test-normal test-asan demo bench stress clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

test-normal: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

# The sanitizer run comes first so that the last lines printed are the normal build's summary;
# both must pass.
test: build build-asan
	@echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	@cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)
	@echo "== tests"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@./scripts/demo $(BUILD)

bench: build
	@./scripts/bench $(BUILD)

# Concurrent credential requests against gnome-keyring, directly and through the agent:
# 8 workers x 500 requests, and sets racing on new accounts; prints what it saw.
stress: build
	@TAVLEN_BIN_DIR=$(CURDIR)/$(BUILD)/bin ./tests/with-keyring $(BUILD)/bin/credentials-stress \
	  --path both --workers 8 --ops 500 --accounts 50 --race-rounds 20

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
