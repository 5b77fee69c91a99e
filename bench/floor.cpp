/*
 * floor.cpp: the yardstick for the risk-set pass.
 *
 * floor_pass does only the work that no correct pass can avoid: it reads each
 * observation's time, status, weight, offset and covariates once, forms the
 * linear predictor (p multiply-adds) and one exp, adds the p(p+1)/2
 * cross-products (x_i * risk) * x_j to running sums, and at each distinct
 * event time adds the p(p+1)/2 sums, times one factor, to the information.
 * No strata, no clamping, no score, no log, no tie bookkeeping.
 *
 * It is compiled with the package's own flags and floating-point guard and
 * is multiversioned like the pass, so that the ratio of the two compares
 * code, not compilers.  The benchmark builds it with R CMD SHLIB.
 */
#include "tolvanex.h"

#include <cmath>
#include <cstdint>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

constexpr int block_size = 4096;

// xxsum and information are packed lower triangles: row i holds j = 0..i.
TOLVANEX_CLONES
void floor_pass(int n, int p, const double *time, const int *status,
                const double *weights, const double *offset,
                double *const *x, const double *b, double *__restrict lin_pred,
                double *__restrict risk, double *__restrict obs,
                double *__restrict xxsum, double *__restrict information)
{
    double risk_sum = 0;
    double event_weight = 0;
    bool event = false;
    for (int hi = n - 1; hi >= 0; hi -= block_size) {
        const int lo = hi >= block_size - 1 ? hi - (block_size - 1) : 0;
        const int len = hi - lo + 1;
        for (int t = 0; t < len; t++)
            lin_pred[t] = offset[lo + t];
        for (int i = 0; i < p; i++) {
            const double bi = b[i];
            const double *xi = x[i] + lo;
            for (int t = 0; t < len; t++)
                lin_pred[t] = lin_pred[t] + bi * xi[t];
        }
        for (int t = 0; t < len; t++)
            risk[t] = std::exp(lin_pred[t]) * weights[lo + t];

        for (int k = hi; k >= lo; k--) {
            const double r = risk[k - lo];
            for (int i = 0; i < p; i++)
                obs[i] = x[i][k];
            risk_sum = risk_sum + r;
            double *__restrict row = xxsum;
            for (int i = 0; i < p; i++) {
                const double xr = obs[i] * r;
                for (int j = 0; j <= i; j++)
                    row[j] = xr * obs[j] + row[j];
                row += i + 1;
            }
            if (status[k] == 1) {
                event = true;
                event_weight = event_weight + weights[k];
            }
            if (event && (k == 0 || time[k - 1] != time[k])) {
                const double factor = event_weight / risk_sum;
                const std::int64_t len_tri = static_cast<std::int64_t>(p) * (p + 1) / 2;
                for (std::int64_t e = 0; e < len_tri; e++)
                    information[e] = xxsum[e] * factor + information[e];
                event = false;
                event_weight = 0;
            }
        }
    }
}

}  // namespace

// .Call entry: the floor pass over sorted data at coefficients b; returns
// the packed information so that no work can be optimised away.
extern "C" attribute_visible SEXP bench_floor(SEXP time, SEXP status,
                                              SEXP weights, SEXP offset,
                                              SEXP covariates, SEXP b)
{
    const int n = Rf_length(time);
    const int p = Rf_ncols(covariates);
    if (Rf_length(status) != n || Rf_length(weights) != n || Rf_length(offset) != n
        || Rf_nrows(covariates) != n || Rf_length(b) != p || TYPEOF(time) != REALSXP
        || TYPEOF(status) != INTSXP || TYPEOF(weights) != REALSXP
        || TYPEOF(offset) != REALSXP || TYPEOF(covariates) != REALSXP
        || TYPEOF(b) != REALSXP)
        Rf_error("bench_floor: arguments do not match");
    const std::int64_t len_tri = static_cast<std::int64_t>(p) * (p + 1) / 2;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, len_tri));
    double *information = REAL(result);
    double *work = reinterpret_cast<double *>(
        R_alloc(2 * block_size + p + len_tri, sizeof(double)));
    double **columns = reinterpret_cast<double **>(R_alloc(p > 0 ? p : 1, sizeof(double *)));
    for (int i = 0; i < p; i++)
        columns[i] = REAL(covariates) + static_cast<std::int64_t>(i) * n;
    double *xxsum = work + 2 * block_size + p;
    for (std::int64_t e = 0; e < len_tri; e++)
        information[e] = xxsum[e] = 0;
    floor_pass(n, p, REAL(time), INTEGER(status), REAL(weights), REAL(offset),
               columns, REAL(b), work,
               work + block_size, work + 2 * block_size, xxsum, information);
    UNPROTECT(1);
    return result;
}
