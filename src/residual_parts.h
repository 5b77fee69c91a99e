/*
 * residual_parts.h: what the residual walks of right-censored and of
 * interval data share around their walks: the outputs they give, their
 * checked arguments besides those of every walk, and the products with the
 * variance matrix that turn score residuals into dfbeta and dfbetas, and
 * Schoenfeld residuals into scaled ones, and clusters' sums into the
 * sandwich.  Internal to the library: nothing here is exported.
 */
#ifndef TOLVANEX_RESIDUAL_PARTS_H
#define TOLVANEX_RESIDUAL_PARTS_H

#include <cmath>
#include <cstdint>

#include "tolvanex.h"

namespace tolvanex {

enum class residual_output {
    martingale, deviance, score, dfbeta, dfbetas, schoenfeld, scaled_schoenfeld,
    sandwich
};

// 'what', one of the outputs' names; an R error naming it otherwise.
residual_output read_residual_output(SEXP what);

// Whether the output has one row per caller's row and coefficient.
inline bool per_row(residual_output what)
{
    return what == residual_output::score || what == residual_output::dfbeta ||
           what == residual_output::dfbetas;
}

// 'var', a p x p double matrix, or NULL where `what` does not need it.
const double *read_variance(SEXP var, int p, residual_output what);

// 'cluster': NULL (every fitted row its own cluster: *clusters = m), or an
// integer vector of n codes from 1 to m for the fitted rows (the rows in
// order, m of them); *clusters is then the largest code.
const int *read_cluster_codes(SEXP cluster, std::int64_t n, const int *order,
                              std::int64_t m, std::int64_t *clusters);

// The deviance residual of martingale residual m and status d, with the
// operations of the R layer's deviance_residuals() for one event or none;
// rounding can take the bracket a hair above 0, where the residual is 0.
inline double deviance_residual(double m, int d)
{
    double inner = d == 1 ? m + std::log((1 - m) / 1) : m;
    inner = -2 * inner;
    if (inner < 0) inner = 0;
    const double sign = m > 0 ? 1 : (m < 0 ? -1 : 0);
    return sign * std::sqrt(inner);
}

// dfbeta (V (w_i L_i)) and dfbetas (each column divided by sqrt(V_jj)) in
// place of the n x p score residuals out, from case weights w; rows with
// rank < 0 (not fitted) are 0.
void finish_dfbeta(double *out, std::int64_t n, int p, const double *var,
                   const double *weights, const int *rank, bool scaled);

// b + W V s_k in place of the event_rows x p Schoenfeld residuals out, W the
// total case weight of the events; columns with use FALSE stay 0.
void finish_scaled_schoenfeld(double *out, std::int64_t event_rows, int p,
                              const double *var, double event_weight, const double *coef,
                              const int *use);

// From the clusters' sums g (clusters x p, row-major, in code order): the
// list of the meat B = sum g g', the score U = sum g, V B V (NULL without
// var) and the number of clusters.
SEXP sandwich_result(const double *sums, std::int64_t clusters, int p, const double *var);

}  // namespace tolvanex

#endif
