/*
 * adjusted.cpp: the sums behind the adjusted survival curves of a fit.
 *
 *   cox_adjusted_sums(x, order, code, weights, offset, coef, means,
 *                     by_cols, by_values, base)
 *
 * On entry: x the covariates (an n-row numeric matrix or a list of n-long
 * numeric columns, the caller's row order); order the rows to average
 * over, 1-based, in the order their sums are taken; code the run (1 ..
 * runs) of each row of x, or NULL for one run; weights and offset, n
 * doubles (the offsets as the walk's baseline reads them); coef and means,
 * p doubles; by_cols the 1-based columns set to a level, by_values their
 * values (length(by_cols) x levels); base the baseline L0 of each run at
 * each output time (times x runs).
 *
 * For each level l, with the columns by_cols of row i set to the level's
 * values, c_i = x_i - means, r_i = exp(offset_i + c_i'coef) and
 * S_i(t) = exp(-r_i L0_{run(i)}(t)), it gives
 *
 *   total     sum_i w_i                           (one number)
 *   surv      sum_i w_i S_i(t)                    (times x levels)
 *   risk      sum_i w_i r_i S_i(t), per run       (times x runs x levels)
 *   cov       sum_i w_i r_i S_i(t) c_ij, per run, for the columns j not in
 *             by_cols (0 in those: constant there, they are formed from
 *             risk by the caller)                 (times x p x runs x levels)
 *
 * every sum over the rows in the order given, each output element an
 * accumulator of its own, so that the loops over times may be vectorised
 * without changing a bit.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "columns.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::columns;
using tolvanex::transient;

// Rows read together: their covariates gathered once per block.
constexpr std::int64_t row_block = 256;

struct sums_out {
    double *surv;  // times x levels
    double *risk;  // times x runs x levels
    double *cov;   // times x p x runs x levels
};

// acc[t] = acc[t] + a * u[t] over the times: one accumulator per time.
TOLVANEX_CLONES
void add_scaled(double *acc, const double *u, double a, std::int64_t times)
{
    for (std::int64_t t = 0; t < times; t++) acc[t] = acc[t] + a * u[t];
}

// exp(x) for exp_floor <= x <= 0 in plain double operations, so that the loops
// over times vectorise: x = k ln2 + f with |f| <= ln2/2 (ln2 in two parts,
// the first with trailing zeros so that k ln2_hi is exact), exp(f) by its
// Taylor polynomial to degree 13 (truncation below 1e-17 relative), and
// 2^k put into the exponent bits.  Within a few units in the last place of
// the correctly rounded value.
inline __attribute__((always_inline)) double exp_core(double x)
{
    const double inv_ln2 = 1.44269504088896338700e+00;
    const double ln2_hi = 6.93147180369123816490e-01;
    const double ln2_lo = 1.90821492927058770002e-10;
    const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to integers
    const double t = x * inv_ln2 + shifter;
    const double kd = t - shifter;
    const double f = (x - kd * ln2_hi) - kd * ln2_lo;
    double p = 1.0 / 6227020800.0;             // 1/13!
    p = p * f + 1.0 / 479001600.0;
    p = p * f + 1.0 / 39916800.0;
    p = p * f + 1.0 / 3628800.0;
    p = p * f + 1.0 / 362880.0;
    p = p * f + 1.0 / 40320.0;
    p = p * f + 1.0 / 5040.0;
    p = p * f + 1.0 / 720.0;
    p = p * f + 1.0 / 120.0;
    p = p * f + 1.0 / 24.0;
    p = p * f + 1.0 / 6.0;
    p = p * f + 0.5;
    p = p * f + 1.0;
    p = p * f + 1.0;
    std::int64_t tb, k;
    std::memcpy(&tb, &t, sizeof tb);
    const double sd = shifter;
    std::int64_t sb;
    std::memcpy(&sb, &sd, sizeof sb);
    k = tb - sb;
    const std::int64_t eb = (k + 1023) << 52;
    double scale;
    std::memcpy(&scale, &eb, sizeof scale);
    return p * scale;
}

// Below this exp() leaves the normal range; such rows take std::exp.
constexpr double exp_floor = -708.0;

// The survival terms of one row at every time: S = exp(-r L0), added to
// the level's sums of w S and w r S, with u[t] = w r S left for the
// covariate sums.  l0_max is the largest L0 of the run; s is working
// storage of `times` values.
TOLVANEX_CLONES
void row_terms(const double *l0, double l0_max, std::int64_t times, double r,
               double w, double *surv, double *risk, double *u, double *s)
{
    const double wr = w * r;
    // (values below exp_floor come out wrong here and are redone below)
    for (std::int64_t t = 0; t < times; t++) s[t] = exp_core(-(r * l0[t]));
    if (-(r * l0_max) < exp_floor)
        for (std::int64_t t = 0; t < times; t++) {
            const double x = -(r * l0[t]);
            if (x < exp_floor) s[t] = std::exp(x);
        }
    for (std::int64_t t = 0; t < times; t++) {
        surv[t] = surv[t] + w * s[t];
        u[t] = wr * s[t];
        risk[t] = risk[t] + u[t];
    }
}

}  // namespace

SEXP cox_adjusted_sums(SEXP x, SEXP order, SEXP code, SEXP weights, SEXP offset,
                       SEXP coef, SEXP means, SEXP by_cols, SEXP by_values,
                       SEXP base)
{
    if (TYPEOF(weights) != REALSXP) Rf_error("'weights' must be a double vector");
    const std::int64_t n = XLENGTH(weights);
    const int p = tolvanex::column_count(x, n);
    const double *w = REAL(weights);
    const double *off = tolvanex::read_doubles(offset, n, "offset");
    const double *b = tolvanex::read_doubles(coef, p, "coef");
    const double *mu = tolvanex::read_doubles(means, p, "means");
    std::int64_t m;
    const int *ord = tolvanex::read_order(order, n, &m);
    if (TYPEOF(base) != REALSXP || !Rf_isMatrix(base))
        Rf_error("'base' must be a double matrix (times x runs)");
    const std::int64_t times = Rf_nrows(base);
    const int runs = Rf_ncols(base);
    const double *l0 = REAL(base);
    if (runs < 1) Rf_error("'base' must have at least one column");
    const int *run = nullptr;
    if (!Rf_isNull(code)) {
        run = tolvanex::read_ints(code, n, "code");
        for (std::int64_t k = 0; k < m; k++) {
            const int s = run[ord[k] - 1];
            if (s == NA_INTEGER || s < 1 || s > runs)
                Rf_error("'code' must hold runs from 1 to %d (row %d)", runs,
                         ord[k]);
        }
    }
    if (TYPEOF(by_cols) != INTSXP) Rf_error("'by_cols' must be an integer vector");
    const int nj = static_cast<int>(XLENGTH(by_cols));
    const int *jc = INTEGER(by_cols);
    if (TYPEOF(by_values) != REALSXP || !Rf_isMatrix(by_values) ||
        Rf_nrows(by_values) != nj || Rf_ncols(by_values) < 1)
        Rf_error("'by_values' must be a double matrix with %d rows", nj);
    const int levels = Rf_ncols(by_values);
    const double *bv = REAL(by_values);
    // slot[j]: the row of by_values that sets column j, or -1
    int *slot = transient<int>(p);
    for (int j = 0; j < p; j++) slot[j] = -1;
    for (int a = 0; a < nj; a++) {
        if (jc[a] == NA_INTEGER || jc[a] < 1 || jc[a] > p || slot[jc[a] - 1] >= 0)
            Rf_error("'by_cols' must hold distinct columns from 1 to %d", p);
        slot[jc[a] - 1] = a;
    }
    columns xc;
    xc.n = n;
    xc.p = p;
    tolvanex::point_columns(x, xc);

    const std::int64_t per_run = times * static_cast<std::int64_t>(p);
    SEXP total_s = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP surv_s = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(times), levels));
    SEXP risk_s = PROTECT(Rf_allocVector(REALSXP, times * runs * levels));
    SEXP cov_s = PROTECT(Rf_allocVector(REALSXP, per_run * runs * levels));
    sums_out o{REAL(surv_s), REAL(risk_s), REAL(cov_s)};
    std::memset(o.surv, 0, sizeof(double) * times * levels);
    std::memset(o.risk, 0, sizeof(double) * times * runs * levels);
    std::memset(o.cov, 0, sizeof(double) * per_run * runs * levels);

    // the block's centred covariates (column-major, row_block rows) and
    // linear predictors per level
    double *cb = transient<double>(row_block * static_cast<std::int64_t>(p));
    double *eta = transient<double>(row_block * static_cast<std::int64_t>(levels));
    double *u = transient<double>(times);
    double *sv = transient<double>(times);
    // the largest baseline of each run, to tell the rows that need std::exp
    double *l0_max = transient<double>(runs);
    for (int s = 0; s < runs; s++) {
        double top = 0;
        for (std::int64_t t = 0; t < times; t++)
            top = std::max(top, l0[static_cast<std::int64_t>(s) * times + t]);
        l0_max[s] = top;
    }
    double total = 0;
    for (std::int64_t k0 = 0; k0 < m; k0 += row_block) {
        const std::int64_t len = m - k0 < row_block ? m - k0 : row_block;
        const int *rows = ord + k0;
        for (int j = 0; j < p; j++) {
            if (slot[j] >= 0) continue;
            double *cj = cb + j * row_block;
            const double mj = mu[j];
            for (std::int64_t k = 0; k < len; k++)
                cj[k] = xc.at(j, rows[k] - 1) - mj;
        }
        // eta = offset + sum_j c_j b_j, the columns in ascending order
        for (int l = 0; l < levels; l++) {
            double *e = eta + l * row_block;
            for (std::int64_t k = 0; k < len; k++) e[k] = off[rows[k] - 1];
            for (int j = 0; j < p; j++) {
                const double bj = b[j];
                if (slot[j] >= 0) {
                    const double term = (bv[slot[j] + nj * l] - mu[j]) * bj;
                    for (std::int64_t k = 0; k < len; k++) e[k] = e[k] + term;
                } else {
                    const double *cj = cb + j * row_block;
                    for (std::int64_t k = 0; k < len; k++)
                        e[k] = e[k] + cj[k] * bj;
                }
            }
        }
        for (std::int64_t k = 0; k < len; k++) {
            const std::int64_t i = rows[k] - 1;
            const double wi = w[i];
            total = total + wi;
            const int s = run ? run[i] - 1 : 0;
            const double *l0s = l0 + static_cast<std::int64_t>(s) * times;
            for (int l = 0; l < levels; l++) {
                const double r = std::exp(eta[k + l * row_block]);
                const std::int64_t cell = static_cast<std::int64_t>(l) * runs + s;
                row_terms(l0s, l0_max[s], times, r, wi, o.surv + l * times,
                          o.risk + cell * times, u, sv);
                double *cov = o.cov + cell * per_run;
                for (int j = 0; j < p; j++)
                    if (slot[j] < 0)
                        add_scaled(cov + j * times, u, cb[k + j * row_block], times);
            }
        }
    }
    REAL(total_s)[0] = total;
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char *labels[4] = {"total", "surv", "risk", "cov"};
    SEXP items[4] = {total_s, surv_s, risk_s, cov_s};
    for (int k = 0; k < 4; k++) {
        SET_VECTOR_ELT(result, k, items[k]);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(6);
    return result;
}
