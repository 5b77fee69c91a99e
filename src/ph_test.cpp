/*
 * ph_test.cpp: the walk behind the proportional-hazards test of a fit.
 *
 *   cox_ph_walk(order, time, status, weights, offset, shift, strata, x,
 *               coef, means, use, efron, transform, pooled)
 *
 * reads the fitted rows in their sorted order (order: 1-based indices into
 * the caller's rows, sorted by stratum and then time) and gives
 *
 *   time, weights  the time and case weight w_k of each event row, in
 *            sorted order;
 *   g        the transformed time g_k of each event row;
 *   event_weight  W = sum_k w_k over the event rows;
 *   g_mean   gbar = (sum_k w_k g_k) / W;
 *   g_ss     G = sum_k w_k (g_k - gbar)^2;
 *   score    U = sum_k w_k (g_k - gbar) s_k, the weighted sum of the
 *            Schoenfeld residuals s_k = x_k - abar(t_k) times the centred
 *            transformed times (0 for columns j with use[j] FALSE).
 *
 * transform: 0 "km", 1 "rank", 2 "identity", 3 "log".  The transforms look
 * at the rows of every stratum together, in the order `pooled` (1-based
 * sorted positions in ascending time; NULL when there is one stratum, whose
 * sorted order already is):
 *   km        1 - S(t-), S the Kaplan-Meier estimate of the fitted rows with
 *             their weights: S(t-) = prod over event times s < t of
 *             (1 - d_s / n_s), d_s the weight of the events at s and n_s
 *             that of the rows with time >= s;
 *   rank      the rank of t among the event rows, ties given their mean rank;
 *   identity  t;   log  log t (-Inf or NaN for t <= 0, which the caller
 *             refuses).
 *
 * The quantities are those of residuals.cpp: eta_i = cap(offset_i - shift +
 * (x_i - means)'b), ex_i = exp(eta_i), r_i = w_i ex_i; at an event time t of
 * a stratum with d tied events of weight dw, S0 and S0_tied the risk sums
 * over the rows at risk and over the tied events, K = d terms (Efron) or 1
 * (Breslow) with f_k = k / d (0 for Breslow), D_k = S0 - f_k S0_tied and
 * hz_k = (dw / K) / D_k; h(t) = sum_k hz_k, h_tied(t) = sum_k (1 - f_k) hz_k.
 *
 * U is formed without the Schoenfeld residuals themselves.  With c_t =
 * g(t) - gbar, the events at t add c_t (sum of w_i x_i over them minus dw
 * abar(t)), and dw abar(t) = sum_k hz_k (S1 - f_k S1_tied); exchanging the
 * sums over event times and rows,
 *
 *   U = sum_i w_i (x_i - means) Mg_i,   Mg_i = d_i c(T_i) - ex_i Lg_i,
 *
 * where Lg(t) = sum over event times s <= t of the stratum of c_s h(s), a
 * row has Lg_i = Lg(T_i), and an event has Lg(T_i-) + c(T_i) h_tied(T_i)
 * (the same under Breslow or without ties).  Mg is a martingale residual in
 * which each event time counts with weight c_t, so that one read of the
 * covariates gives U.  (Centring x changes nothing in exact arithmetic,
 * since sum_i w_i Mg_i = 0 in each stratum; it keeps the sums small.)
 *
 * The steps: the rows' sorted positions; over chunks of the caller's rows
 * in their order, the linear predictors and each fitted row written at its
 * sorted position; the transform over the pooled order; per stratum a
 * backward walk (S0 and the tied sums, hence h and h_tied at each event
 * time) and a forward one (Lg and each row's w_i Mg_i), every sum in the
 * sorted (or, for the transform, the pooled) order.  Then each w_i Mg_i goes
 * back to its caller's row, and U is summed over the caller's rows in their
 * order, each column read once, on the fixed grids of grid_sum.h: those
 * sums are exact, so they do not depend on the order of the rows either.
 * So a permutation of the caller's rows gives the same bits, and the
 * covariates are never moved.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "grid_sum.h"
#include "walk.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over a chunk's rows update independent elements, each in its
// own fixed order; vectorising them keeps every result bit for bit the
// same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::read_ints;
using tolvanex::row_record;
using tolvanex::transient;

enum class transform_kind { km, rank, identity, log };

// The arguments, checked: those of every walk, and the transform's.
struct walk_data : tolvanex::walk_args {
    transform_kind transform;
    const int *pooled;    // 1-based sorted positions, or nullptr
};

// The fitted rows in sorted order.
struct sorted_rows {
    row_record *rec;
    double *risk;         // w exp(eta)
    int *event;           // index of the row's event, -1 for a censored row
    double *hazard;       // at the first row of a time with events: h(t)
    double *hazard_tied;  // and h_tied(t)
    double *mg;           // w_i Mg_i (in the storage of risk, once a stratum's
                          // backward walk is done with it)
};

static_assert(std::is_trivially_destructible<walk_data>::value
                  && std::is_trivially_destructible<sorted_rows>::value,
              "alive across R errors, which jump over destructors");

/* ---- argument checks ----------------------------------------------------- */

// A permutation of 1 .. len: each sorted position once, so that every row
// is read once in the pooled order.
void check_permutation(const int *idx, std::int64_t len, const char *name)
{
    int *seen = transient<int>(len);
    for (std::int64_t k = 0; k < len; k++) seen[k] = 0;
    for (std::int64_t k = 0; k < len; k++) {
        const int v = idx[k];
        if (v == NA_INTEGER || v < 1 || v > len || seen[v - 1])
            Rf_error("'%s' must be a permutation of 1 to %lld (element %lld)", name,
                     static_cast<long long>(len), static_cast<long long>(k + 1));
        seen[v - 1] = 1;
    }
}

/* ---- the rows in sorted order ------------------------------------------- */

/* ---- the transformed times ---------------------------------------------- */

// The sorted position of the q-th row in ascending time over all strata.
inline std::int64_t pooled_at(const walk_data &d, std::int64_t q)
{
    return d.pooled ? d.pooled[q] - 1 : q;
}

// g at every event row (s.event numbers them in sorted order), read over
// the rows in pooled order, where equal times are adjacent.
void transform_times(const walk_data &d, const sorted_rows &s, double *g)
{
    if (d.transform == transform_kind::identity || d.transform == transform_kind::log) {
        for (std::int64_t k = 0; k < d.m; k++) {
            if (s.event[k] < 0) continue;
            g[s.event[k]] = d.transform == transform_kind::log ? std::log(s.rec[k].time)
                                                               : s.rec[k].time;
        }
        return;
    }
    if (d.transform == transform_kind::rank) {
        // events before this time, and the events at it
        std::int64_t before = 0;
        std::int64_t q = 0;
        while (q < d.m) {
            const double t = s.rec[pooled_at(d, q)].time;
            std::int64_t end = q, tied = 0;
            for (; end < d.m && s.rec[pooled_at(d, end)].time == t; end++)
                tied += s.rec[pooled_at(d, end)].status;
            const double rank = static_cast<double>(before) +
                                static_cast<double>(tied + 1) / 2;
            for (std::int64_t r = q; r < end; r++) {
                const std::int64_t k = pooled_at(d, r);
                if (s.event[k] >= 0) g[s.event[k]] = rank;
            }
            before += tied;
            q = end;
        }
        return;
    }
    // Kaplan-Meier: n_s is the weight at risk, summed from the largest time
    // down; then S(t-) forward over the times.
    double *at_risk = transient<double>(d.m);
    double risk_weight = 0;
    for (std::int64_t q = d.m - 1; q >= 0; q--) {
        risk_weight = risk_weight + s.rec[pooled_at(d, q)].weight;
        at_risk[q] = risk_weight;
    }
    double surv = 1;
    std::int64_t q = 0;
    while (q < d.m) {
        const double t = s.rec[pooled_at(d, q)].time;
        std::int64_t end = q;
        double event_weight = 0;
        for (; end < d.m && s.rec[pooled_at(d, end)].time == t; end++) {
            const std::int64_t k = pooled_at(d, end);
            if (s.rec[k].status == 1) event_weight = event_weight + s.rec[k].weight;
        }
        const double value = 1 - surv;
        for (std::int64_t r = q; r < end; r++) {
            const std::int64_t k = pooled_at(d, r);
            if (s.event[k] >= 0) g[s.event[k]] = value;
        }
        if (event_weight > 0) surv = surv * (1 - event_weight / at_risk[q]);
        q = end;
    }
}

/* ---- the weighted martingale residuals ---------------------------------- */

// Whether sorted rows a and b share stratum and time.
inline bool same_time(const sorted_rows &s, std::int64_t a, std::int64_t b)
{
    return s.rec[a].time == s.rec[b].time && s.rec[a].stratum == s.rec[b].stratum;
}

// The backward walk over one stratum [lo, hi): S0 and the tied sums, hence
// h(t) and h_tied(t) at the first row of each time with events.
void backward_hazard(const walk_data &d, std::int64_t lo, std::int64_t hi, sorted_rows &s)
{
    double risk_sum = 0, tie_risk = 0, tie_weight = 0;
    std::int64_t tied = 0;
    for (std::int64_t k = hi - 1; k >= lo; k--) {
        risk_sum = risk_sum + s.risk[k];
        if (s.rec[k].status == 1) {
            tie_risk = tie_risk + s.risk[k];
            tie_weight = tie_weight + s.rec[k].weight;
            tied++;
        }
        if (k > lo && same_time(s, k - 1, k)) continue;
        double h = 0, h_tied = 0;
        if (tied > 0) {
            // at most INT_MAX rows, so a tied set's size fits in an int
            const int count = d.efron ? static_cast<int>(tied) : 1;
            for (int t = 0; t < count; t++) {
                const tolvanex::tied_term q =
                    tolvanex::term_of(count, t, risk_sum, tie_risk, tie_weight);
                h = h + q.hazard;
                h_tied = h_tied + (1 - q.frac) * q.hazard;
            }
        }
        s.hazard[k] = h;
        s.hazard_tied[k] = h_tied;
        tie_risk = 0;
        tie_weight = 0;
        tied = 0;
    }
}

// The forward walk over one stratum: Lg and each row's w_i Mg_i; c holds
// g - gbar at each event row.
void forward_residuals(std::int64_t lo, std::int64_t hi, const double *c, sorted_rows &s)
{
    double cum = 0;
    std::int64_t k = lo;
    while (k < hi) {
        std::int64_t end = k + 1;
        while (end < hi && same_time(s, k, end)) end++;
        // the centred time of the events here: one value per time
        double ct = 0;
        for (std::int64_t r = k; r < end; r++)
            if (s.event[r] >= 0) {
                ct = c[s.event[r]];
                break;
            }
        const double cum_tied = cum + ct * s.hazard_tied[k];
        cum = cum + ct * s.hazard[k];
        for (std::int64_t r = k; r < end; r++) {
            const double mg = s.rec[r].status == 1 ? ct - s.rec[r].ex * cum_tied
                                               : -(s.rec[r].ex * cum);
            s.mg[r] = s.rec[r].weight * mg;
        }
        k = end;
    }
}

}  // namespace

SEXP cox_ph_walk(SEXP order, SEXP time, SEXP status, SEXP weights, SEXP offset, SEXP shift,
                 SEXP strata, SEXP x, SEXP coef, SEXP means, SEXP use, SEXP efron,
                 SEXP transform, SEXP pooled)
{
    walk_data d;
    tolvanex::read_walk_args(order, time, status, weights, offset, shift, strata, x, coef,
                             means, use, efron, d);
    const int p = d.x.p;
    if (TYPEOF(transform) != INTSXP || XLENGTH(transform) != 1 ||
        INTEGER(transform)[0] < 0 || INTEGER(transform)[0] > 3)
        Rf_error("'transform' must be 0L (km), 1L (rank), 2L (identity) or 3L (log)");
    d.transform = static_cast<transform_kind>(INTEGER(transform)[0]);
    if (Rf_isNull(pooled)) {
        if (d.strata) Rf_error("'pooled' must be given when there are strata");
        d.pooled = nullptr;
    } else {
        d.pooled = read_ints(pooled, d.m, "pooled");
        check_permutation(d.pooled, d.m, "pooled");
    }

    // the rows in sorted order, checked, and their risks
    int *rank = transient<int>(d.n);
    tolvanex::rank_rows(d, rank);
    sorted_rows s;
    s.rec = transient<row_record>(d.m);
    s.risk = transient<double>(d.m);
    tolvanex::fill_records(d, rank,
                           [&s](std::int64_t k, std::int64_t, const row_record &r) { s.rec[k] = r; });
    tolvanex::check_records(
        d, [&s](std::int64_t k) -> const row_record & { return s.rec[k]; });
    for (std::int64_t k = 0; k < d.m; k++) s.risk[k] = s.rec[k].weight * s.rec[k].ex;
    for (std::int64_t q = 1; q < d.m; q++)
        if (s.rec[pooled_at(d, q)].time < s.rec[pooled_at(d, q - 1)].time)
            Rf_error("'pooled' must sort the rows by time (element %lld)",
                     static_cast<long long>(q + 1));

    // at most INT_MAX rows, so the events' numbers fit in an int
    int events = 0;
    s.event = transient<int>(d.m);
    for (std::int64_t k = 0; k < d.m; k++) s.event[k] = s.rec[k].status == 1 ? events++ : -1;

    // g, W, gbar, G and the centred times
    int nprotect = 0;
    SEXP g_out = PROTECT(Rf_allocVector(REALSXP, events));
    nprotect++;
    double *g = REAL(g_out);
    transform_times(d, s, g);
    double event_weight = 0, weighted_g = 0;
    for (std::int64_t k = 0; k < d.m; k++) {
        if (s.event[k] < 0) continue;
        event_weight = event_weight + s.rec[k].weight;
        weighted_g = weighted_g + s.rec[k].weight * g[s.event[k]];
    }
    const double g_mean = events > 0 ? weighted_g / event_weight : 0;
    double *c = transient<double>(events);
    double g_ss = 0;
    for (std::int64_t k = 0; k < d.m; k++) {
        const std::int64_t e = s.event[k];
        if (e < 0) continue;
        c[e] = g[e] - g_mean;
        g_ss = g_ss + s.rec[k].weight * (c[e] * c[e]);
    }

    s.hazard = transient<double>(d.m);
    s.hazard_tied = transient<double>(d.m);
    s.mg = s.risk;
    std::int64_t lo = 0;
    while (lo < d.m) {
        std::int64_t hi = lo + 1;
        while (hi < d.m && s.rec[hi].stratum == s.rec[lo].stratum) hi++;
        backward_hazard(d, lo, hi, s);
        forward_residuals(lo, hi, c, s);
        lo = hi;
    }

    // the events' times and weights
    SEXP event_time = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP event_weights = PROTECT(Rf_allocVector(REALSXP, events));
    nprotect += 2;
    for (std::int64_t k = 0; k < d.m; k++) {
        const std::int64_t e = s.event[k];
        if (e < 0) continue;
        REAL(event_time)[e] = s.rec[k].time;
        REAL(event_weights)[e] = s.rec[k].weight;
    }

    // U, a block of columns at a time
    SEXP score = PROTECT(Rf_allocVector(REALSXP, p));
    nprotect++;
    double *u = REAL(score);
    int *cols = transient<int>(p);
    int used = 0;
    for (int j = 0; j < p; j++) {
        u[j] = 0;
        if (d.use[j]) cols[used++] = j;
    }
    // Each column read in the caller's order, with w_i Mg_i moved to the
    // caller's rows, and summed on fixed grids whose sums do not depend on
    // the order of the rows (grid_sum.h).
    double *mg_rows = transient<double>(d.n);
    for (std::int64_t k = 0; k < d.m; k++) mg_rows[d.order[k] - 1] = s.mg[k];
    for (int a = 0; a < used; a++) {
        const int j = cols[a];
        u[j] = d.x.real[j] ? tolvanex::grid_dot(mg_rows, rank, d.x.real[j], d.n, d.means[j])
                           : tolvanex::grid_dot(mg_rows, rank, d.x.whole[j], d.n, d.means[j]);
    }

    const char *names[7] = {"time", "weights", "g", "event_weight", "g_mean", "g_ss",
                            "score"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 7));
    SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 7));
    nprotect += 2;
    SET_VECTOR_ELT(result, 0, event_time);
    SET_VECTOR_ELT(result, 1, event_weights);
    SET_VECTOR_ELT(result, 2, g_out);
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(event_weight));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(g_mean));
    SET_VECTOR_ELT(result, 5, Rf_ScalarReal(g_ss));
    SET_VECTOR_ELT(result, 6, score);
    for (int k = 0; k < 7; k++) SET_STRING_ELT(result_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(result, R_NamesSymbol, result_names);
    UNPROTECT(nprotect);
    return result;
}
