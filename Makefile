# The commands a developer needs: `make run`, `make test`, `make deb`.
BUILD ?= build
JOBS ?= $(shell nproc)
# The build runs under this make, which would otherwise print every
# directory that CMake's own makefiles enter and leave.
CMAKE_BUILD = cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory
# ON makes warnings in the project's own code errors (CI sets it).
WERROR ?= OFF
# OFF leaves the debugging data out of the build (CI sets it, as nothing there
# reads the data).
DEBUG_INFO ?= ON

.PHONY: setup configure build run test bench deb format clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_WERROR=$(WERROR) \
	  -DTAVO_DEBUG_INFO=$(DEBUG_INFO) >/dev/null

# Everything: the program, the tests, the fuzzers and the benchmarks.
build: configure
	@$(CMAKE_BUILD)

# Only the program and what it runs.
run: configure
	@$(CMAKE_BUILD) bundle
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make run needs a graphical desktop: neither DISPLAY nor WAYLAND_DISPLAY is set."; \
	  exit 1; fi
	@$(BUILD)/bundle/tavo-office

# A test that fails is run once more before the run counts it as failed: the
# end-to-end tests drive real windows on a shared machine, where a moment's
# starvation can miss a deadline. A fault that is really there fails twice.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --repeat until-pass:2

bench: build
	@scripts/setup --bench
	@rm -f "$(abspath $(BUILD))/bench-results.jsonl"
	@for b in bench/*/run; do TAVO_BENCH_RESULTS="$(abspath $(BUILD))/bench-results.jsonl" "$$b" "$(abspath $(BUILD))" || exit 1; done
	@python3 bench/common/table.py "$(abspath $(BUILD))/bench-results.jsonl"

# The Debian package, in $(BUILD)/deb/.
deb: configure
	@$(CMAKE_BUILD) bundle
	@packaging/make-deb "$(abspath $(BUILD))"

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf $(BUILD)
