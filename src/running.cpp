/*
 * running.cpp: cumulative sums in plain double, for the R layer.  R's
 * cumsum() accumulates in long double, whose width depends on the platform;
 * here every step is one double operation, in the order of the elements.
 *
 *   cox_running(x, kind)
 *
 * kind 0: s_i = s_(i-1) + x_i from s_0 = 0 (cumsum);
 * kind 1: s_i = s_(i+1) + x_i from the last element down (the sums of the
 *         elements from i to the end).
 */
#include <cstdint>

#include "tolvanex.h"

SEXP cox_running(SEXP x, SEXP kind)
{
    if (TYPEOF(x) != REALSXP) Rf_error("'x' must be a double vector");
    if (TYPEOF(kind) != INTSXP || XLENGTH(kind) != 1 || INTEGER(kind)[0] < 0 ||
        INTEGER(kind)[0] > 1)
        Rf_error("'kind' must be 0L or 1L");
    const std::int64_t n = XLENGTH(x);
    const double *v = REAL(x);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
    double *s = REAL(out);
    const int k = INTEGER(kind)[0];
    if (k == 0) {
        double acc = 0;
        for (std::int64_t i = 0; i < n; i++) s[i] = acc = acc + v[i];
    } else {
        double acc = 0;
        for (std::int64_t i = n - 1; i >= 0; i--) s[i] = acc = acc + v[i];
    }
    UNPROTECT(1);
    return out;
}
