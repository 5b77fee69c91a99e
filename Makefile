# tolvanex: build, test and run the example.
#   make example   set up, build, install into ./lib and fit the bundled data
#   make test      set up, build from a clean tree and run every test

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/lib
BUILD   := $(CURDIR)/build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

export R_LIBS := $(LIB)

.PHONY: all deps build example test test-cpp test-r test-bitexact check bench clean

all: build

deps:
	@tools/install-deps

build: deps
	@mkdir -p $(LIB)
	MAKEFLAGS= $(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

example: build
	$(RSCRIPT) tools/example.R

test: deps
	$(MAKE) clean
	$(MAKE) build
	$(MAKE) test-cpp
	$(MAKE) test-r
	$(MAKE) test-bitexact
	$(MAKE) check

# C++ unit tests of the kernels and the fit (GoogleTest, run by ctest).
test-cpp: deps
	cmake -S tests/cpp -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/cpp -j $(JOBS)
	cd $(BUILD)/cpp && ctest --output-on-failure -j $(JOBS)

# R-level tests (testthat) against the package installed in ./lib.
test-r: build
	$(RSCRIPT) tools/run-r-tests.R $(LIB)

# The package built with -O3 -march=native gives the same bits.
test-bitexact: build
	tests/bitexact/run.sh $(LIB) $(BUILD)/bitexact

# R CMD check --as-cran on the built tarball.
check: deps
	tools/check-package $(BUILD)/check

# Benchmarks (not part of the tests).
bench: build
	$(RSCRIPT) bench/bench-fit.R
	$(RSCRIPT) bench/bench-interface.R

clean:
	rm -rf $(LIB) $(BUILD) tolvanex.Rcheck tolvanex_*.tar.gz
	rm -f src/*.o src/*.so
