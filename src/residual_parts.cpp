/*
 * residual_parts.cpp: the pieces the residual walks of right-censored and of
 * interval data share around their walks (see residual_parts.h): reading
 * 'what', 'var' and 'cluster', and the products with the variance matrix.
 * Every sum is taken in a fixed order (rows, clusters in code order, indices
 * ascending), so that the results do not depend on where a row was.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "columns.h"
#include "residual_parts.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over rows and over a column of the meat update independent
// elements, each in its own fixed order; vectorising them keeps every
// result bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace tolvanex {

namespace {

// Rows transformed by V together.
constexpr std::int64_t chunk = 256;

// rows x p block y (column-major, leading dimension ld) replaced by
// factor_i y_i V: out_ij = sum over l of (factor_i y_il) V_lj, l ascending,
// over chunks of rows so that the loops over rows vectorise.
TOLVANEX_CLONES
void times_var(double *y, std::int64_t rows, std::int64_t ld, int p, const double *var,
               const double *factor, double *tmp)
{
    for (std::int64_t lo = 0; lo < rows; lo += chunk) {
        const std::int64_t len = rows - lo < chunk ? rows - lo : chunk;
        for (int l = 0; l < p; l++) {
            const double *src = y + lo + l * ld;
            double *t = tmp + l * chunk;
            for (std::int64_t r = 0; r < len; r++) t[r] = factor[lo + r] * src[r];
        }
        for (int j = 0; j < p; j++) {
            double *dst = y + lo + j * ld;
            for (std::int64_t r = 0; r < len; r++) dst[r] = 0;
            for (int l = 0; l < p; l++) {
                const double v = var[l + j * p];
                const double *t = tmp + l * chunk;
                for (std::int64_t r = 0; r < len; r++) dst[r] = dst[r] + t[r] * v;
            }
        }
    }
}

// meat = sum over clusters (in code order) of g g', score = sum of g.  The
// lower triangle is accumulated, its columns from the diagonal down so
// that the loops vectorise, and mirrored: g_i g_j and g_j g_i are the same
// product, so the meat is exactly symmetric.
TOLVANEX_CLONES
void cluster_products(const double *sums, std::int64_t clusters, int p, double *meat,
                      double *score)
{
    const std::int64_t pp = p;
    for (std::int64_t k = 0; k < pp * pp; k++) meat[k] = 0;
    for (int j = 0; j < p; j++) score[j] = 0;
    for (std::int64_t g = 0; g < clusters; g++) {
        const double *v = sums + g * pp;
        for (int j = 0; j < p; j++) {
            score[j] = score[j] + v[j];
            const double vj = v[j];
            double *col = meat + j * pp;
            for (int i = j; i < p; i++) col[i] = col[i] + v[i] * vj;
        }
    }
    for (int j = 0; j < p; j++)
        for (int i = j + 1; i < p; i++) meat[j + i * pp] = meat[i + j * pp];
}

// out = V B V, each element summed in ascending index order.
void sandwich_product(const double *var, const double *meat, int p, double *tmp,
                      double *out)
{
    const std::int64_t pp = p;
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++) {
            double s = 0;
            for (int l = 0; l < p; l++) s = s + var[i + l * pp] * meat[l + j * pp];
            tmp[i + j * pp] = s;
        }
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++) {
            double s = 0;
            for (int l = 0; l < p; l++) s = s + tmp[i + l * pp] * var[l + j * pp];
            out[i + j * pp] = s;
        }
}

}  // namespace

residual_output read_residual_output(SEXP what)
{
    if (TYPEOF(what) != STRSXP || XLENGTH(what) != 1 || STRING_ELT(what, 0) == NA_STRING)
        Rf_error("'what' must be a single string");
    const char *w = CHAR(STRING_ELT(what, 0));
    const char *names[8] = {"martingale", "deviance", "score", "dfbeta", "dfbetas",
                            "schoenfeld", "scaled_schoenfeld", "sandwich"};
    for (int k = 0; k < 8; k++)
        if (std::strcmp(w, names[k]) == 0) return static_cast<residual_output>(k);
    Rf_error("'what' must be one of \"martingale\", \"deviance\", \"score\", "
             "\"dfbeta\", \"dfbetas\", \"schoenfeld\", \"scaled_schoenfeld\", "
             "\"sandwich\"");
}

const double *read_variance(SEXP var, int p, residual_output what)
{
    const bool needed = what == residual_output::dfbeta ||
                        what == residual_output::dfbetas ||
                        what == residual_output::scaled_schoenfeld;
    if (Rf_isNull(var)) {
        if (needed) Rf_error("'var' must be given for this 'what'");
        return nullptr;
    }
    if (TYPEOF(var) != REALSXP || !Rf_isMatrix(var) || Rf_nrows(var) != p ||
        Rf_ncols(var) != p)
        Rf_error("'var' must be NULL or a %d x %d double matrix", p, p);
    return REAL(var);
}

const int *read_cluster_codes(SEXP cluster, std::int64_t n, const int *order,
                              std::int64_t m, std::int64_t *clusters)
{
    *clusters = m;
    if (Rf_isNull(cluster)) return nullptr;
    const int *codes = read_ints(cluster, n, "cluster");
    *clusters = 0;
    for (std::int64_t k = 0; k < m; k++) {
        const int g = codes[order[k] - 1];
        if (g == NA_INTEGER || g < 1 || g > m)
            Rf_error("'cluster' must hold codes from 1 to the number of rows "
                     "in 'order' (%lld) for those rows (element %lld of 'order')",
                     static_cast<long long>(m), static_cast<long long>(k + 1));
        if (g > *clusters) *clusters = g;
    }
    return codes;
}

void finish_dfbeta(double *out, std::int64_t n, int p, const double *var,
                   const double *weights, const int *rank, bool scaled)
{
    double *tmp = transient<double>(chunk * (p > 0 ? p : 1));
    times_var(out, n, n, p, var, weights, tmp);
    for (std::int64_t i = 0; i < n; i++)
        if (rank[i] < 0)
            for (int j = 0; j < p; j++) out[i + static_cast<std::int64_t>(j) * n] = 0;
    if (!scaled) return;
    for (int j = 0; j < p; j++) {
        const double se = std::sqrt(var[j + static_cast<std::int64_t>(j) * p]);
        double *col = out + j * n;
        if (se > 0)
            for (std::int64_t i = 0; i < n; i++) col[i] = col[i] / se;
        else
            for (std::int64_t i = 0; i < n; i++) col[i] = 0;
    }
}

void finish_scaled_schoenfeld(double *out, std::int64_t event_rows, int p,
                              const double *var, double event_weight, const double *coef,
                              const int *use)
{
    double *tmp = transient<double>(chunk * (p > 0 ? p : 1));
    double *factor = transient<double>(event_rows);
    for (std::int64_t k = 0; k < event_rows; k++) factor[k] = event_weight;
    times_var(out, event_rows, event_rows, p, var, factor, tmp);
    for (int j = 0; j < p; j++) {
        if (!use[j]) continue;
        double *col = out + j * event_rows;
        for (std::int64_t k = 0; k < event_rows; k++) col[k] = coef[j] + col[k];
    }
}

SEXP sandwich_result(const double *sums, std::int64_t clusters, int p, const double *var)
{
    SEXP meat = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP score = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP sandwich = PROTECT(var ? Rf_allocMatrix(REALSXP, p, p) : R_NilValue);
    SEXP count = PROTECT(Rf_ScalarReal(static_cast<double>(clusters)));
    cluster_products(sums, clusters, p, REAL(meat), REAL(score));
    if (var)
        sandwich_product(var, REAL(meat), p,
                         transient<double>(static_cast<std::int64_t>(p) * p),
                         REAL(sandwich));
    SEXP items[4] = {meat, score, sandwich, count};
    const char *labels[4] = {"meat", "score", "sandwich", "clusters"};
    SEXP result = named_list(items, labels, 4);
    UNPROTECT(4);
    return result;
}

}  // namespace tolvanex
