# tolvanex: build, test and run the example.
#   make example   set up, build, install into ./lib and fit the bundled data
#   make test      set up, build from a clean tree and run every test
#   make figures   draw the README's figure into man/figures

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/lib
BUILD   := $(CURDIR)/build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

export R_LIBS := $(LIB)

BENCH   := $(BUILD)/bench
BENCH_OUT ?= $(BENCH)/results

.PHONY: all deps build example figures test test-cpp test-r test-bitexact check bench bench-smoke \
        hardening clean

all: build

deps:
	@tools/install-deps

build: deps
	@mkdir -p $(LIB)
	MAKEFLAGS= $(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

example: build
	$(RSCRIPT) tools/example.R

figures: build
	$(RSCRIPT) tools/survival-figure.R

test: deps
	$(MAKE) clean
	$(MAKE) build
	$(MAKE) test-cpp
	$(MAKE) test-r
	$(MAKE) test-bitexact
	$(MAKE) hardening
	$(MAKE) bench-smoke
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

# The tests under AddressSanitizer+UndefinedBehaviorSanitizer and valgrind,
# and the kernels fuzzed for FUZZ_SECONDS (tests/hardening/run.sh).
hardening: build test-cpp
	tests/hardening/run.sh $(BUILD)/hardening $(FUZZ_SECONDS)

FUZZ_SECONDS ?= 60

# Benchmarks: the whole grid, writing a CSV file and a plot to $(BENCH_OUT),
# then the cost of the R layer and the post-fit benchmarks; with
# BENCH_WALKS_OLD and BENCH_WALKS_NEW (two library folders, each holding an
# installed tolvanex) also the post-fit estimators of the two builds side by
# side (bench/bench-walks.R).  Not part of the tests; bench-smoke (which is)
# runs the suite and the post-fit benchmarks on tiny data so that they keep
# working.
bench: build $(BENCH)/floor.so
	$(RSCRIPT) bench/bench.R $(BENCH)/floor.so $(BENCH_OUT)
	$(RSCRIPT) bench/bench-interface.R
	$(RSCRIPT) bench/bench-formula.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-order.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-survival.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-curves.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-robust-curves.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-concordance.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-residuals.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-ph-test.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-intervals.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-intervals-concordance.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-intervals-survival.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-intervals-residuals.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-nonparametric.R $(BENCH_OUT)
	$(RSCRIPT) bench/bench-adjusted.R $(BENCH_OUT)
	@if [ -n "$(BENCH_WALKS_OLD)" ] && [ -n "$(BENCH_WALKS_NEW)" ]; then \
	    echo '$(RSCRIPT) bench/bench-walks.R $(BENCH_OUT) $(BENCH_WALKS_OLD) $(BENCH_WALKS_NEW)'; \
	    $(RSCRIPT) bench/bench-walks.R $(BENCH_OUT) "$(BENCH_WALKS_OLD)" "$(BENCH_WALKS_NEW)"; \
	else \
	    echo "bench/bench-walks.R skipped: set BENCH_WALKS_OLD and BENCH_WALKS_NEW to compare two builds"; \
	fi

bench-smoke: build $(BENCH)/floor.so
	BENCH_N=1e3,1e4 BENCH_P=1,5 BENCH_SETTINGS=heavy:1:efron,distinct:100:breslow \
	    $(RSCRIPT) bench/bench.R $(BENCH)/floor.so $(BENCH)/smoke
	BENCH_SURVIVAL_N=2000,NA $(RSCRIPT) bench/bench-survival.R $(BENCH)/smoke
	BENCH_CURVES_N=2000,20000 BENCH_CURVES_ROUNDS=1 $(RSCRIPT) bench/bench-curves.R $(BENCH)/smoke
	BENCH_ROBUST_CURVES_N=2000 BENCH_ROUNDS=1 $(RSCRIPT) bench/bench-robust-curves.R $(BENCH)/smoke
	BENCH_CONCORDANCE_N=2000,NA $(RSCRIPT) bench/bench-concordance.R $(BENCH)/smoke
	BENCH_RESIDUALS_N=2000,NA $(RSCRIPT) bench/bench-residuals.R $(BENCH)/smoke
	BENCH_PH_N=2000,NA $(RSCRIPT) bench/bench-ph-test.R $(BENCH)/smoke
	BENCH_INTERVALS_N=2000 $(RSCRIPT) bench/bench-intervals.R $(BENCH)/smoke
	BENCH_INTERVALS_CONCORDANCE_N=2000 $(RSCRIPT) bench/bench-intervals-concordance.R $(BENCH)/smoke
	BENCH_INTERVALS_SURVIVAL_N=2000 $(RSCRIPT) bench/bench-intervals-survival.R $(BENCH)/smoke
	BENCH_INTERVALS_RESIDUALS_N=2000 $(RSCRIPT) bench/bench-intervals-residuals.R $(BENCH)/smoke
	BENCH_WALKS_N=2000 BENCH_WALKS_ROUNDS=1 $(RSCRIPT) bench/bench-walks.R $(BENCH)/smoke "$(LIB)" "$(LIB)"
	BENCH_NONPARAMETRIC_N=2000 BENCH_ROUNDS=1 $(RSCRIPT) bench/bench-nonparametric.R $(BENCH)/smoke
	BENCH_ADJUSTED_N=2000 BENCH_ROUNDS=1 $(RSCRIPT) bench/bench-adjusted.R $(BENCH)/smoke

# The floor kernel, built with the package's own Makevars.
$(BENCH)/floor.so: bench/floor.cpp src/tolvanex.h src/Makevars
	@mkdir -p $(BENCH)
	cp bench/floor.cpp $(BENCH)/floor.cpp
	cp src/Makevars $(BENCH)/Makevars
	echo 'PKG_CPPFLAGS = -I$(CURDIR)/src' >> $(BENCH)/Makevars
	cd $(BENCH) && MAKEFLAGS= $(R) CMD SHLIB -o floor.so floor.cpp

clean:
	rm -rf $(LIB) $(BUILD) tolvanex.Rcheck tolvanex_*.tar.gz
	rm -f src/*.o src/*.so
