# Front door of the Tavelin build.
#   make test   install missing packages, configure, build, run every test
#   make demo   build and run the server in the foreground on a sample configuration
#   make package   the Debian package of the build: $(BUILD)/tavelin_<version>_amd64.deb
#   make asan   the same test suite built with AddressSanitizer and UBSan
#   make tsan   the host and session tests built with ThreadSanitizer
#   make fuzz   the libFuzzer targets (clang), each run FUZZ_TIME seconds or FUZZ_RUNS inputs

BUILD     ?= build
TYPE      ?= RelWithDebInfo
WERROR    ?= OFF
JOBS      ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?=
FUZZ_RUNS ?=
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS ?=

.PHONY: all deps configure build test demo package asan tsan fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh
	@scripts/install-browser.sh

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

# A build directory of its own: clang with the fuzzer's instrumentation, ASan and UBSan.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVELIN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	FUZZ_TIME="$(FUZZ_TIME)" FUZZ_RUNS="$(FUZZ_RUNS)" FUZZ_JOBS="$(FUZZ_JOBS)" \
	  FUZZ_TARGETS="$(FUZZ_TARGETS)" fuzz/run.sh $(FUZZ_BUILD)

demo: build
	@scripts/demo.sh $(BUILD)

package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz demo-run
