/*
 * kaplan_meier.cpp: the product-limit curves from the baseline walk over
 * data without covariates (every linear predictor 0), where the walk's
 * hazard at an event time is h = d / Y (d the weight of its events, Y that
 * of the rows at risk).
 *
 *   cox_km_values(hazard, risk, weight, first, size, z, scale)
 *
 * For each run of output rows (first, size: 0-based), in time order:
 *   surv     S = prod (1 - h), the product taken forwards from 1;
 *   cumhaz   -log S;
 *   std_err  the square root of Greenwood's sum of d / (Y (Y - d)), the
 *            standard error of -log S; NA where S = 0;
 *   lower, upper  the pointwise limits at normal quantile z on the scale of
 *            the curves of a fit (0 log, 1 log-log, 2 plain, 3 none); NA
 *            where S = 0.
 * One pass over the rows, writing each value once.
 */
#include <cmath>
#include <cstdint>

#include "tolvanex.h"
#include "columns.h"

namespace {

void limits(double s, double h, double se, double z, int scale, double *lower,
            double *upper)
{
    if (scale == 0) {
        const double spread = std::exp(z * se);
        const double up = s * spread;
        *lower = s / spread;
        *upper = up > 1 ? 1 : up;
    } else if (scale == 1) {
        const double ratio = h == 0 ? 0 : z * se / h;
        *lower = std::exp(-h * std::exp(ratio));
        *upper = std::exp(-h * std::exp(-ratio));
    } else if (scale == 2) {
        const double half = z * s * se;
        const double lo = s - half, up = s + half;
        *lower = lo < 0 ? 0 : lo;
        *upper = up > 1 ? 1 : up;
    } else {
        *lower = NA_REAL;
        *upper = NA_REAL;
    }
}

}  // namespace

SEXP cox_km_values(SEXP hazard, SEXP risk, SEXP weight, SEXP first, SEXP size, SEXP z,
                   SEXP scale)
{
    if (TYPEOF(hazard) != REALSXP) Rf_error("'hazard' must be a double vector");
    const std::int64_t out = XLENGTH(hazard);
    const double *h = REAL(hazard);
    const double *y = tolvanex::read_doubles(risk, out, "risk");
    const double *dw = tolvanex::read_doubles(weight, out, "weight");
    if (TYPEOF(first) != INTSXP) Rf_error("'first' must be an integer vector");
    const std::int64_t runs = XLENGTH(first);
    const int *fi = INTEGER(first);
    const int *si = tolvanex::read_ints(size, runs, "size");
    tolvanex::check_runs(fi, si, runs, out, "hazard");
    if (TYPEOF(z) != REALSXP || XLENGTH(z) != 1 || !std::isfinite(REAL(z)[0]))
        Rf_error("'z' must be a finite number");
    if (TYPEOF(scale) != INTSXP || XLENGTH(scale) != 1 || INTEGER(scale)[0] < 0 ||
        INTEGER(scale)[0] > 3)
        Rf_error("'scale' must be 0L, 1L, 2L or 3L");
    const double zz = REAL(z)[0];
    const int sc = INTEGER(scale)[0];
    const char *labels[5] = {"surv", "cumhaz", "std_err", "lower", "upper"};
    double *col[5];
    SEXP result = PROTECT(tolvanex::double_columns(labels, 5, out, col));
    for (std::int64_t b = 0; b < runs; b++) {
        double s = 1, var = 0;
        for (std::int64_t e = fi[b]; e < static_cast<std::int64_t>(fi[b]) + si[b]; e++) {
            // a risk set formed with rows leaving can round below its
            // events: the factor is then 0, not negative
            const double f = 1 - h[e];
            s = s * (f < 0 ? 0 : f);
            var = var + dw[e] / (y[e] * (y[e] - dw[e]));
            const double ch = -std::log(s);
            col[0][e] = s;
            col[1][e] = ch;
            if (s == 0) {
                col[2][e] = col[3][e] = col[4][e] = NA_REAL;
                continue;
            }
            const double se = std::sqrt(var);
            col[2][e] = se;
            limits(s, ch, se, zz, sc, &col[3][e], &col[4][e]);
        }
    }
    UNPROTECT(1);
    return result;
}
