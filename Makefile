# Pellix Agent 工具: `make run` starts the workbench, `make test` builds everything and runs every suite.
BUILD ?= build
JOBS ?= 2
# The fuzz targets' own build (clang, sanitizers) and how long make fuzz runs each target.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
CXX_SOURCES = $$(git ls-files '*.cpp' '*.h')
JS_PATHS = ui tests bench scripts eslint.config.js

.PHONY: all deps configure build program run package test node-for-tests lint check-format test-shell test-api test-tools test-e2e install screenshots bench format fuzz-build fuzz

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the program and the generators it is built with: the tests and benchmarks are for make test.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target pellix-desktop

run: program
	scripts/run $(BUILD)

# The Debian package, in the build folder: sudo apt install ./build/pellix-desktop_*.deb
package: program
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)

test: node-for-tests build fuzz-build
	$(MAKE) --no-print-directory lint check-format test-shell test-api test-tools test-e2e

# Before the long build: a Node too old for the tests says so now.
node-for-tests: deps
	node scripts/check-node.mjs

# Page code may only use what the oldest targeted web view (Safari 14's engine) has; its imports
# form no cycle, enter each folder by its front door, and are all preloaded by index.html. Every
# installed package admits the Node versions the README names. The vendored Markdown parser, code
# highlighter and TeX renderer are the locked packages' builds (and eslint holds them to the same
# rules as the page's own code).
lint:
	npx --no-install eslint ui/
	node scripts/check-imports.mjs
	node scripts/check-node.mjs packages
	node scripts/vendor-markdown-it.mjs --check
	node scripts/vendor-prism.mjs --check
	node scripts/vendor-temml.mjs --check

check-format:
	@clang-format --dry-run --Werror $(CXX_SOURCES) || { echo 'C++ is not formatted: run make format'; exit 1; }
	@npx --no-install prettier --check --log-level warn $(JS_PATHS) || { echo 'JavaScript is not formatted: run make format'; exit 1; }

# The fuzz targets' tests run each target over its corpus and a few thousand fixed mutations.
test-shell:
	ctest --test-dir $(BUILD) --output-on-failure
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure

test-api:
	node --test tests/api/

test-tools:
	node --test tests/tools/

test-e2e:
	node --test --test-concurrency=1 tests/e2e/

# The parsers' libFuzzer targets, built by clang with AddressSanitizer and UndefinedBehaviorSanitizer
# in a folder of their own; the program's build is untouched.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DPELLIX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every target for FUZZ_SECONDS each, from random seeds; new inputs go to a scratch folder
# (FUZZ_OUT, default a new one under /tmp). One target: make fuzz FUZZ_TARGETS=host_rule
fuzz: fuzz-build
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

install: program
	cmake --install $(BUILD)

screenshots: deps
	node scripts/screenshots.mjs $(BUILD)/screenshots

format:
	clang-format -i $(CXX_SOURCES)
	npx --no-install prettier --write --log-level warn $(JS_PATHS)
