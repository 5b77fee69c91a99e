/*
 * walk.h: what the walks over a fit's kept data share (the residual and
 * proportional-hazards walks): their common arguments, checked; the sorted
 * position of each caller's row; each fitted row's record at its sorted
 * position, with its exp(eta); and the terms of a tied set of events.
 *
 * The data come in the caller's order with `order`, the 1-based indices of
 * the fitted rows sorted by stratum and then time.  eta_i = cap(offset_i -
 * shift + (x_i - means)'b), the cap to [-200, 22] of the fit, each row's sum
 * taking the columns in ascending order, so that its bits do not depend on
 * where the row is.  Internal to the library: nothing here is exported.
 */
#ifndef TOLVANEX_WALK_H
#define TOLVANEX_WALK_H

#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "columns.h"

namespace tolvanex {

// The arguments every walk takes, checked.
struct walk_args {
    std::int64_t n;       // caller's rows
    std::int64_t m;       // fitted rows
    const int *order;     // 1-based, as R gives them
    const double *time;
    const int *status;
    const double *weights;
    const double *offset;
    double shift;
    const int *strata;    // nullptr: one stratum
    columns x;
    const double *coef;
    const double *means;
    const int *use;
    bool efron;
};

// A fitted row in sorted order: what the walks read of it, in 32 bytes.
struct row_record {
    double time;
    double weight;
    double ex;            // exp(eta)
    int status;
    int stratum;          // 0 without strata
};

static_assert(std::is_trivially_destructible<walk_args>::value
                  && std::is_trivially_destructible<row_record>::value,
              "alive across R errors, which jump over destructors");
static_assert(sizeof(row_record) == 4 * sizeof(double), "one 32-byte store per row");

// Reads and checks the arguments common to the walks; raises an R error
// naming the argument otherwise.  The columns' pointers come from R's
// transient storage.
inline void read_walk_args(SEXP order, SEXP time, SEXP status, SEXP weights, SEXP offset,
                           SEXP shift, SEXP strata, SEXP x, SEXP coef, SEXP means,
                           SEXP use, SEXP efron, walk_args &d)
{
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    d.n = XLENGTH(time);
    if (d.n > INT_MAX) Rf_error("'time' is too long: at most %d rows", INT_MAX);
    if (TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector");
    d.m = XLENGTH(order);
    d.order = INTEGER(order);
    for (std::int64_t k = 0; k < d.m; k++)
        if (d.order[k] == NA_INTEGER || d.order[k] < 1 || d.order[k] > d.n)
            Rf_error("'order' must hold row numbers from 1 to %lld (element %lld)",
                     static_cast<long long>(d.n), static_cast<long long>(k + 1));
    d.time = REAL(time);
    d.status = read_ints(status, d.n, "status");
    d.weights = read_doubles(weights, d.n, "weights");
    d.offset = read_doubles(offset, d.n, "offset");
    if (TYPEOF(shift) != REALSXP || XLENGTH(shift) != 1 || !std::isfinite(REAL(shift)[0]))
        Rf_error("'shift' must be a finite double scalar");
    d.shift = REAL(shift)[0];
    d.strata = Rf_isNull(strata) ? nullptr : read_ints(strata, d.n, "strata");
    const int p = column_count(x, d.n);
    d.coef = read_doubles(coef, p, "coef");
    d.means = read_doubles(means, p, "means");
    if (TYPEOF(use) != LGLSXP || XLENGTH(use) != p)
        Rf_error("'use' must be a logical vector of length %d", p);
    d.use = LOGICAL(use);
    if (TYPEOF(efron) != INTSXP || XLENGTH(efron) != 1 ||
        (INTEGER(efron)[0] != 0 && INTEGER(efron)[0] != 1))
        Rf_error("'efron' must be 0L or 1L");
    d.efron = INTEGER(efron)[0] == 1;
    d.x.n = d.n;
    d.x.p = p;
    point_columns(x, d.x);
}

// rank[i] is the sorted position of caller's row i (-1 if not fitted);
// raises an error when a row repeats in the order.
inline void rank_rows(const walk_args &d, int *rank)
{
    for (std::int64_t i = 0; i < d.n; i++) rank[i] = -1;
    for (std::int64_t k = 0; k < d.m; k++) {
        const std::int64_t i = d.order[k] - 1;
        if (rank[i] >= 0)
            Rf_error("'order' must not repeat a row (element %lld)",
                     static_cast<long long>(k + 1));
        rank[i] = static_cast<int>(k);
    }
}

// Caller's rows whose linear predictors are summed together, column by
// column, so that their partial sums stay in cache.
constexpr std::int64_t record_chunk = 2048;

// The records of the fitted rows, in one read of the caller's rows in
// order (sequential reads): store(k, i, record) is called once for each
// fitted row, i its row and k its sorted position.
template <typename Store>
void fill_records(const walk_args &d, const int *rank, Store store)
{
    double lin_pred[record_chunk];
    for (std::int64_t lo = 0; lo < d.n; lo += record_chunk) {
        const std::int64_t len = d.n - lo < record_chunk ? d.n - lo : record_chunk;
        for (std::int64_t t = 0; t < len; t++) lin_pred[t] = d.offset[lo + t] - d.shift;
        for (int j = 0; j < d.x.p; j++) {
            const double b = d.coef[j], m = d.means[j];
            if (!d.use[j] || b == 0) continue;
            if (d.x.real[j]) add_column_term(d.x.real[j] + lo, len, m, b, lin_pred);
            else add_column_term(d.x.whole[j] + lo, len, m, b, lin_pred);
        }
        for (std::int64_t t = 0; t < len; t++) {
            const std::int64_t i = lo + t;
            const int k = rank[i];
            if (k < 0) continue;
            store(k, i, row_record{d.time[i], d.weights[i], std::exp(coxsafe(lin_pred[t])),
                                   d.status[i], d.strata ? d.strata[i] : 0});
        }
    }
}

// The fitted rows must have a status of 0 or 1, a finite time and a finite
// positive weight, and the order must sort them by stratum and time; at(k)
// is the record at sorted position k (any type with these fields).
template <typename At>
void check_records(const walk_args &d, At at)
{
    for (std::int64_t k = 0; k < d.m; k++) {
        const auto &r = at(k);
        if (r.status != 0 && r.status != 1)
            Rf_error("'status' must be 0 or 1 for the rows in 'order' (element %lld "
                     "of 'order')", static_cast<long long>(k + 1));
        if (!(r.weight > 0) || !std::isfinite(r.weight))
            Rf_error("'weights' must be finite and positive for the rows in "
                     "'order' (element %lld of 'order')", static_cast<long long>(k + 1));
        if (!std::isfinite(r.time))
            Rf_error("'time' must be finite for the rows in 'order' (element %lld "
                     "of 'order')", static_cast<long long>(k + 1));
        if (k == 0) continue;
        const auto &q = at(k - 1);
        if (r.stratum < q.stratum || (r.stratum == q.stratum && r.time < q.time))
            Rf_error("'order' must sort the rows by stratum and then time "
                     "(element %lld)", static_cast<long long>(k + 1));
    }
}

// Term t of a tied set of `count` terms (its d events under Efron, 1 under
// Breslow), from the risk-set sums at its time: the fraction f_t = t / count
// (0 for Breslow), the denominator D_t = S0 - f_t S0_tied and the hazard
// hz_t = (dw / count) / D_t.  Every walk forms them with these operations,
// so that they agree to the bit.
struct tied_term {
    double frac;
    double denom;
    double hazard;
};

inline tied_term term_of(int count, int t, double risk_sum, double tie_risk,
                         double tie_weight)
{
    tied_term out;
    out.frac = static_cast<double>(t) / static_cast<double>(count);
    out.denom = risk_sum - out.frac * tie_risk;
    out.hazard = (tie_weight / count) / out.denom;
    return out;
}

}  // namespace tolvanex

#endif
