#!/usr/bin/env bash
# Builds the package with -O3 -march=native -ffp-contract=fast and checks that
# it gives the same bits as the ordinary build: on a battery of fits, and on the
# whole testthat suite with its exact values.  A baseline build without the
# AVX2 copies of the hot loops must give the same bits as well (this machine
# would otherwise only ever run the AVX2 copies).  Where clang++ is installed, a
# clang build with -O3 -march=native must give the same bits too.  As a
# control, a copy with the floating-point guard stripped from the sources is
# built like the first; on a machine with FMA its results must differ, or this
# check would prove nothing.
#
# usage: run.sh LIB WORKDIR   (LIB holds the ordinary build of tolvanex)
set -euo pipefail
lib=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
flags="-O3 -march=native -ffp-contract=fast"

. "$top/tools/workdir.sh"
fresh_workdir "$work" "$top"
work=$(cd "$work" && pwd)
printf 'CXXFLAGS = %s\nCXX17FLAGS = %s\n' "$flags" "$flags" > "$work/Makevars"
printf 'CPPFLAGS = -DTOLVANEX_NO_CLONES\n' > "$work/Makevars-baseline"
printf 'CXX17 = clang++\nCXXFLAGS = -O3 -march=native\nCXX17FLAGS = -O3 -march=native\n' \
    > "$work/Makevars-clang"

build() {  # build NAME MAKEVARS [strip-guard]
    local src="$work/src-$1" out="$work/lib-$1"
    mkdir -p "$out"
    "$top/tools/copy-package" "$src"
    if [ "${3:-}" = strip-guard ]; then
        sed -i -E '/#pragma (GCC optimize|clang fp|float_control)/d' "$src/src/tolvanex.h"
    fi
    R_MAKEVARS_USER="$2" R CMD INSTALL --no-multiarch -l "$out" "$src" \
        > "$work/install-$1.log" 2>&1 || { cat "$work/install-$1.log"; exit 1; }
    grep -q -- "$(sed -n 's/^[A-Z0-9]*FLAGS = //p' "$2" | head -1)" "$work/install-$1.log" \
        || { echo "flags of $2 not applied"; exit 1; }
}

fma_count() {
    if command -v objdump >/dev/null; then
        objdump -d "$1/tolvanex/libs/tolvanex.so" | grep -c -E '\bv?fn?m(add|sub)[0-9]{3}[sp]d\b|\bfn?m(add|sub)\b' || true
    else
        echo unknown
    fi
}

clones() {  # number of AVX2 copies of functions in a build
    nm "$1/tolvanex/libs/tolvanex.so" | grep -c '\.avx2$' || true
}

build native "$work/Makevars"
build unguarded "$work/Makevars" strip-guard
build baseline "$work/Makevars-baseline"
echo "AVX2 copies: ordinary build $(clones "$lib"), baseline build $(clones "$work/lib-baseline")"
[ "$(clones "$work/lib-baseline")" = 0 ] || { echo "baseline build has AVX2 copies"; exit 1; }
builds="ordinary native unguarded baseline"
if command -v clang++ >/dev/null; then
    build clang "$work/Makevars-clang"
    build clang-unguarded "$work/Makevars-clang" strip-guard
    builds="$builds clang-unguarded clang"
else
    echo "clang++ not installed: no clang build"
fi
control_fma=$(fma_count "$work/lib-unguarded")
echo "fused multiply-add instructions: ordinary build $(fma_count "$lib"), native build $(fma_count "$work/lib-native"), unguarded control $control_fma"
[ -d "$work/lib-clang" ] && echo "fused multiply-add instructions: clang build $(fma_count "$work/lib-clang"), clang unguarded control $(fma_count "$work/lib-clang-unguarded")"

for name in $builds; do
    case $name in ordinary) l=$lib ;; *) l=$work/lib-$name ;; esac
    Rscript "$here/cases.R" "$l" "$work/$name.rds"
done
Rscript "$here/compare.R" "$work/ordinary.rds" "$work/native.rds" "$work/unguarded.rds" \
    "$control_fma" ${builds##* unguarded}

# every testthat expectation, exact values included, under the native and
# the baseline builds
cd "$top"
Rscript tools/run-r-tests.R "$work/lib-native"
Rscript tools/run-r-tests.R "$work/lib-baseline"
