# Front door of the Tavelin build.
#   make test   install missing packages, configure, build, run every test
#   make demo   build and run the server in the foreground on a sample configuration
#   make asan   the same test suite built with AddressSanitizer and UBSan
#   make tsan   the host and session tests built with ThreadSanitizer

BUILD     ?= build
TYPE      ?= RelWithDebInfo
WERROR    ?= OFF
JOBS      ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build test demo asan tsan bench clean

all: build

deps:
	@scripts/install-deps.sh

# Order-only on deps: under make -j the packages are still there before cmake runs.
$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DTAVELIN_WERROR=$(WERROR) $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

asan:
	$(MAKE) test BUILD=build-asan TYPE=Debug CMAKE_ARGS=-DTAVELIN_SANITIZE=address,undefined

tsan:
	$(MAKE) test BUILD=build-tsan TYPE=Debug CMAKE_ARGS=-DTAVELIN_SANITIZE=thread CTEST_ARGS="-L tsan"

demo: build
	@scripts/demo.sh $(BUILD)

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan demo-run
