# Pellix Agent 工具: `make run` starts the workbench, `make test` builds everything and runs every suite.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps build run test test-shell test-api test-e2e install screenshots bench format

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run $(BUILD)

test: build
	$(MAKE) --no-print-directory test-shell test-api test-e2e

test-shell:
	ctest --test-dir $(BUILD) --output-on-failure

test-api:
	node --test tests/api/

test-e2e:
	node --test --test-concurrency=1 tests/e2e/

install: build
	cmake --install $(BUILD)

screenshots: deps
	node scripts/screenshots.mjs $(BUILD)/screenshots

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
