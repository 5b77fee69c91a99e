/*
 * cumulative_incidence.cpp: the Aalen-Johansen estimates of competing
 * causes from the baseline walk over data without covariates, in one pass
 * over each group's event times.
 *
 *   cox_aj_values(risk, weight, full, first, size, cause_weight, cause_count,
 *                 z, scale)
 *
 * At event time j of a group (first, size: its 0-based run of the walk's
 * rows, in time order): Y = risk[j] the weight at risk, d = weight[j] that of
 * the events, d_k = cause_weight[j, k] that of cause k, and full[j] true
 * where every row at risk has an event.  With S the all-cause product limit
 * (S_- its value before j) and A the running sum of a_j = d / (Y (Y - d))
 * (0 where full; A_- before j):
 *
 *   S = S_- (1 - d / Y)  (0 where full),
 *   F_k += s,  s = S_- h,  h = d_k / Y,
 *   V_k += s (s A_- + 2 (P_k - C_k)) + b,  b = S_-^2 h (1 - h) / Y,
 *   C_k += s / Y,  P_k += s A_-  (P_k and C_k taken before the step),
 *
 * which is sum_j [F_k(t) - F_k(t_j)]^2 a_j + b_j - 2 [F_k(t) - F_k(t_j)] c_j,
 * c_j = S_- d_k / Y^2, kept up to date as each F_k grows.  A cause's values
 * change only at its own event times and are carried to the others.
 * std_err = sqrt(max(V, 0)); the limits at normal quantile z on the scale
 * 0 log-log (symmetric on log(-log(1 - F)), NA where F >= 1), 1 log, 2
 * plain, within [0, 1] and the point 0 where F = 0.  Returns the list surv,
 * estimate, std_err, lower, upper (rows x causes) and events (groups x
 * causes, the events counted).
 */
#include <cmath>
#include <cstdint>

#include "tolvanex.h"
#include "columns.h"

namespace {

void limits(double f, double se, double z, int scale, double *lower, double *upper)
{
    if (scale == 0) {
        const double l = -std::log1p(-(f < 1 ? f : 1));
        const double spread = std::exp(z * se / ((1 - f) * l));
        *lower = -std::expm1(-l / spread);
        *upper = -std::expm1(-l * spread);
    } else if (scale == 1) {
        const double spread = std::exp(z * se / f);
        const double up = f * spread;
        *lower = f / spread;
        *upper = up > 1 ? 1 : up;
    } else {
        const double lo = f - z * se, up = f + z * se;
        *lower = lo < 0 ? 0 : lo;
        *upper = up > 1 ? 1 : up;
    }
    if (f == 0) *lower = *upper = 0;
    if (scale == 0 && f >= 1) *lower = *upper = NA_REAL;
}

}  // namespace

SEXP cox_aj_values(SEXP risk, SEXP weight, SEXP full, SEXP first, SEXP size,
                   SEXP cause_weight, SEXP cause_count, SEXP z, SEXP scale)
{
    if (TYPEOF(risk) != REALSXP) Rf_error("'risk' must be a double vector");
    const std::int64_t J = XLENGTH(risk);
    const double *y = REAL(risk);
    const double *dw = tolvanex::read_doubles(weight, J, "weight");
    if (TYPEOF(full) != LGLSXP || XLENGTH(full) != J)
        Rf_error("'full' must be a logical vector of length %lld", static_cast<long long>(J));
    const int *fl = LOGICAL(full);
    if (TYPEOF(first) != INTSXP) Rf_error("'first' must be an integer vector");
    const std::int64_t G = XLENGTH(first);
    const int *fi = INTEGER(first);
    const int *si = tolvanex::read_ints(size, G, "size");
    tolvanex::check_runs(fi, si, G, J, "risk");
    if (TYPEOF(cause_weight) != REALSXP || !Rf_isMatrix(cause_weight) ||
        Rf_nrows(cause_weight) != J)
        Rf_error("'cause_weight' must be a double matrix with %lld rows",
                 static_cast<long long>(J));
    const int K = Rf_ncols(cause_weight);
    if (TYPEOF(cause_count) != INTSXP || !Rf_isMatrix(cause_count) ||
        Rf_nrows(cause_count) != J || Rf_ncols(cause_count) != K)
        Rf_error("'cause_count' must be an integer matrix of the shape of 'cause_weight'");
    const double *cw = REAL(cause_weight);
    const int *cc = INTEGER(cause_count);
    if (TYPEOF(z) != REALSXP || XLENGTH(z) != 1 || !std::isfinite(REAL(z)[0]))
        Rf_error("'z' must be a finite number");
    if (TYPEOF(scale) != INTSXP || XLENGTH(scale) != 1 || INTEGER(scale)[0] < 0 ||
        INTEGER(scale)[0] > 2)
        Rf_error("'scale' must be 0L, 1L or 2L");
    const double zz = REAL(z)[0];
    const int sc = INTEGER(scale)[0];

    SEXP items[6];
    items[0] = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(J)));
    for (int q = 1; q < 5; q++)
        items[q] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(J), K));
    items[5] = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(G), K));
    double *surv = REAL(items[0]);
    double *est = REAL(items[1]), *err = REAL(items[2]);
    double *lower = REAL(items[3]), *upper = REAL(items[4]);
    int *events = INTEGER(items[5]);
    for (std::int64_t q = 0; q < G * K; q++) events[q] = 0;
    // per cause: F, C, P, V and the carried values
    double *state = tolvanex::transient<double>(8 * static_cast<std::int64_t>(K));
    for (std::int64_t g = 0; g < G; g++) {
        double S = 1, A = 0;
        for (std::int64_t q = 0; q < 8 * static_cast<std::int64_t>(K); q++) state[q] = 0;
        for (std::int64_t j = fi[g]; j < static_cast<std::int64_t>(fi[g]) + si[g]; j++) {
            const double d = dw[j], yj = y[j];
            const double before = S;
            const double factor = fl[j] ? 0 : 1 - d / yj;
            S = S * factor;
            surv[j] = S;
            const double a_before = A;
            A = A + (fl[j] ? 0 : d / (yj * (yj - d)));
            for (int k = 0; k < K; k++) {
                double *st = state + 8 * static_cast<std::int64_t>(k);
                const std::int64_t at = j + static_cast<std::int64_t>(k) * J;
                if (cc[at] > 0) {
                    events[g + static_cast<std::int64_t>(k) * G] += cc[at];
                    const double h = cw[at] / yj;
                    const double step = before * h;
                    st[0] = st[0] + step;
                    const double c_before = st[1], p_before = st[2];
                    st[1] = st[1] + step / yj;
                    st[2] = st[2] + step * a_before;
                    const double b = before * before * h * (1 - h) / yj;
                    const double grow = step * (step * a_before + 2 * (p_before - c_before)) + b;
                    st[3] = st[3] + grow;
                    st[4] = st[0];
                    st[5] = std::sqrt(st[3] > 0 ? st[3] : 0);
                    limits(st[4], st[5], zz, sc, &st[6], &st[7]);
                }
                est[at] = st[4];
                err[at] = st[5];
                lower[at] = st[6];
                upper[at] = st[7];
            }
        }
    }
    const char *labels[6] = {"surv", "estimate", "std_err", "lower", "upper", "events"};
    SEXP result = PROTECT(tolvanex::named_list(items, labels, 6));
    UNPROTECT(7);
    return result;
}
