# Pellix Agent 工具: `make run` starts the workbench, `make test` builds everything and runs every suite.
BUILD ?= build
JOBS ?= 2
CXX_SOURCES = $$(git ls-files '*.cpp' '*.h')
JS_PATHS = ui tests bench scripts eslint.config.js

.PHONY: all deps build run test lint check-format test-shell test-api test-e2e install screenshots bench format

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run $(BUILD)

test: build
	$(MAKE) --no-print-directory lint check-format test-shell test-api test-e2e

# Page code may only use what the oldest targeted web view (Safari 14's engine) has; its imports
# form no cycle, enter each folder by its front door, and are all preloaded by index.html.
lint:
	npx --no-install eslint ui/
	node scripts/check-imports.mjs

check-format:
	@clang-format --dry-run --Werror $(CXX_SOURCES) || { echo 'C++ is not formatted: run make format'; exit 1; }
	@npx --no-install prettier --check --log-level warn $(JS_PATHS) || { echo 'JavaScript is not formatted: run make format'; exit 1; }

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
	clang-format -i $(CXX_SOURCES)
	npx --no-install prettier --write --log-level warn $(JS_PATHS)
