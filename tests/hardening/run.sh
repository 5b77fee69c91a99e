#!/usr/bin/env bash
# Runs the test suites under the tools that catch what ordinary runs miss:
#   1. AddressSanitizer and UndefinedBehaviorSanitizer: the package and the
#      C++ tests built with -fsanitize=address,undefined (UB fatal), the R
#      tests run with the sanitizer runtime preloaded (R's own leaks ignored);
#   2. valgrind memcheck: the R tests (R -d valgrind) and the C++ tests of
#      the default build;
#   3. libFuzzer (clang): the matrix kernels on arbitrary input, for a bounded
#      time, from the seed corpus in tests/fuzz/corpus.
# Each step prints its final lines; any report fails the run.
#
# usage: run.sh WORKDIR [FUZZ_SECONDS]
set -euo pipefail
work=$1
fuzz_seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

. "$top/tools/workdir.sh"
fresh_workdir "$work" "$top"
work=$(cd "$work" && pwd)

# Counts sanitizer and valgrind reports in a log.
reports() {
    grep -c -E 'ERROR: AddressSanitizer|runtime error:|ERROR SUMMARY: [1-9]|Invalid (read|write)|uninitialised' "$1" || true
}

# ---- 1. AddressSanitizer + UndefinedBehaviorSanitizer --------------------
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
printf 'CXXFLAGS = -O1 -g %s\nCXX17FLAGS = -O1 -g %s\nLDFLAGS = %s\n' "$san" "$san" "$san" \
    > "$work/Makevars-asan"
"$top/tools/copy-package" "$work/src-asan"
mkdir -p "$work/lib-asan"
R_MAKEVARS_USER="$work/Makevars-asan" R CMD INSTALL --no-multiarch --no-test-load -l "$work/lib-asan" \
    "$work/src-asan" > "$work/install-asan.log" 2>&1 || { cat "$work/install-asan.log"; exit 1; }
grep -q -- '-fsanitize=address,undefined' "$work/install-asan.log" \
    || { echo "hardening: sanitizer flags not applied"; exit 1; }

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd "$top" && LD_PRELOAD="$libasan $libubsan" Rscript tools/run-r-tests.R "$work/lib-asan") \
    > "$work/r-asan.log" 2>&1 || { tail -40 "$work/r-asan.log"; exit 1; }
tail -1 "$work/r-asan.log"
echo "hardening: R tests under ASan+UBSan: $(reports "$work/r-asan.log") reports"
[ "$(reports "$work/r-asan.log")" = 0 ] || { grep -E -A10 'AddressSanitizer|runtime error' "$work/r-asan.log" | head -60; exit 1; }

cmake -S "$top/tests/cpp" -B "$work/cpp-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANEX_SANITIZE=ON > "$work/cmake-asan.log" 2>&1 || { cat "$work/cmake-asan.log"; exit 1; }
cmake --build "$work/cpp-asan" -j "$jobs" > "$work/build-asan.log" 2>&1 \
    || { tail -40 "$work/build-asan.log"; exit 1; }
(cd "$work/cpp-asan" && ctest -j "$jobs" --output-on-failure) > "$work/ctest-asan.log" 2>&1 \
    || { tail -60 "$work/ctest-asan.log"; exit 1; }
grep 'tests passed' "$work/ctest-asan.log"
echo "hardening: C++ tests under ASan+UBSan: $(reports "$work/ctest-asan.log") reports"
[ "$(reports "$work/ctest-asan.log")" = 0 ] || exit 1
unset ASAN_OPTIONS UBSAN_OPTIONS

# ---- 2. valgrind memcheck --------------------------------------------------
# The R tests against the ordinary build in lib, and the C++ tests of the
# default build.  The -march=native C++ build is left out: on a CPU with
# AVX-512 it holds instructions that valgrind cannot decode.
if command -v valgrind >/dev/null; then
    vg="valgrind --error-exitcode=1 --leak-check=no --quiet"
    (cd "$top" && R -d "$vg" --vanilla --slave -f tools/run-r-tests.R --args "$top/lib") \
        < /dev/null > "$work/r-valgrind.log" 2>&1 || { tail -60 "$work/r-valgrind.log"; exit 1; }
    tail -1 "$work/r-valgrind.log"
    echo "hardening: R tests under valgrind: $(reports "$work/r-valgrind.log") reports"
    [ "$(reports "$work/r-valgrind.log")" = 0 ] || exit 1
    t="$top/build/cpp/tolvanex_tests_default"
    R_HOME=$(R RHOME) $vg "$t" --gtest_brief=1 < /dev/null > "$work/cpp-valgrind.log" 2>&1 \
        || { tail -40 "$work/cpp-valgrind.log"; exit 1; }
    grep -E '^\[  PASSED  \]' "$work/cpp-valgrind.log"
    echo "hardening: C++ tests under valgrind: $(reports "$work/cpp-valgrind.log") reports"
    [ "$(reports "$work/cpp-valgrind.log")" = 0 ] || exit 1
else
    echo "hardening: valgrind not installed"; exit 1
fi

# ---- 3. libFuzzer on the kernels -------------------------------------------
if command -v clang++ >/dev/null; then
    clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined -I"$(R RHOME)/include" -I/usr/share/R/include \
        "$top/tests/fuzz/fuzz_kernels.cpp" "$top/src/cholesky2.cpp" \
        "$top/src/chsolve2.cpp" "$top/src/chinv2.cpp" -o "$work/fuzz_kernels"
    mkdir -p "$work/corpus"
    cp "$top"/tests/fuzz/corpus/* "$work/corpus/"
    (cd "$work" && ./fuzz_kernels -max_total_time="$fuzz_seconds" -max_len=40000 \
        -print_final_stats=1 corpus) > "$work/fuzz.log" 2>&1 || { tail -40 "$work/fuzz.log"; exit 1; }
    grep -E '^stat::number_of_executed_units|^Done' "$work/fuzz.log"
    echo "hardening: fuzzing the kernels for $fuzz_seconds s: no crash, no invariant violated"
else
    echo "hardening: clang++ not installed: cannot fuzz"; exit 1
fi
