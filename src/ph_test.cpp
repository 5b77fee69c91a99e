/*
 * ph_test.cpp: the walk behind the proportional-hazards test of a fit.
 *
 *   cox_ph_walk(order, start_order, start, time, status, weights, offset,
 *               shift, strata, x, coef, means, use, efron, transform, pooled,
 *               pooled_start)
 *
 * reads the fitted rows in their sorted order (order: 1-based indices into
 * the caller's rows, sorted by stratum and then time; start and
 * start_order, the rows' starts and the sorted positions ordered by stratum
 * and start, both NULL for data without late entries; see layout.h) and
 * gives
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
 * sorted order already is) and, with starts, `pooled_start` (the sorted
 * positions in ascending start over every stratum; NULL with `pooled`):
 *   km        1 - S(t-), S the Kaplan-Meier estimate of the fitted rows with
 *             their weights: S(t-) = prod over event times s < t of
 *             (1 - d_s / n_s), d_s the weight of the events at s and n_s
 *             that of the rows at risk at s (start < s <= time);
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
 * (the same under Breslow or without ties); a row with a start takes off
 * Lg at the last event time at or before it, summed over its own event
 * times from a tree (layout.h).  Mg is a martingale residual in
 * which each event time counts with weight c_t, so that one read of the
 * covariates gives U.  (Centring x changes nothing in exact arithmetic,
 * since sum_i w_i Mg_i = 0 in each stratum; it keeps the sums small.)
 *
 * The steps: the layout (layout.h: the records at the sorted positions, the
 * event times, h and h_tied from S0 and the tied sums); the transform over
 * the pooled order (with starts, the weight at risk loses the rows whose
 * start is at or after s, and is formed again from the rows at risk when it
 * falls below 1/16 of its peak); per stratum a forward walk (Lg and each
 * row's w_i Mg_i), every sum in the sorted (or, for the transform, the
 * pooled) order.  Then each w_i Mg_i goes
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
#include "layout.h"
#include "residual_parts.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over a chunk's rows update independent elements, each in its
// own fixed order; vectorising them keeps every result bit for bit the
// same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::event_layout;
using tolvanex::read_ints;
using tolvanex::row_record;
using tolvanex::transient;

enum class transform_kind { km, rank, identity, log };

/* ---- argument checks ----------------------------------------------------- */

// A permutation of the sorted positions 1 .. m (name) whose rows ascend in
// key (key[k] at sorted position k), so that every row is read once.
void check_positions(const int *pos, std::int64_t m, const double *key, const char *name,
                     const char *what)
{
    int *seen = transient<int>(m);
    for (std::int64_t k = 0; k < m; k++) seen[k] = 0;
    for (std::int64_t q = 0; q < m; q++) {
        const int k = pos[q];
        if (k == NA_INTEGER || k < 1 || k > m || seen[k - 1])
            Rf_error("'%s' must be a permutation of 1 to %lld (element %lld)", name,
                     static_cast<long long>(m), static_cast<long long>(q + 1));
        seen[k - 1] = 1;
        if (q > 0 && key[k - 1] < key[pos[q - 1] - 1])
            Rf_error("'%s' must order the sorted rows by %s (element %lld)", name, what,
                     static_cast<long long>(q + 1));
    }
}

/* ---- the transformed times ---------------------------------------------- */

// g of every event row (numbered in sorted order, event_of[k] >= 0), over
// the rows of every stratum in ascending time (by_time: sorted positions,
// 1-based); with starts by_start orders them by start.
void transform_times(const event_layout &l, const int *event_of, transform_kind kind,
                     const int *by_time, const int *by_start, double *g)
{
    const row_record *rec = l.rec;
    const std::int64_t m = l.m;
    auto at = [by_time](std::int64_t q) -> std::int64_t { return by_time[q] - 1; };
    if (kind == transform_kind::identity || kind == transform_kind::log) {
        for (std::int64_t k = 0; k < m; k++)
            if (event_of[k] >= 0)
                g[event_of[k]] = kind == transform_kind::log ? std::log(rec[k].time) : rec[k].time;
        return;
    }
    if (kind == transform_kind::rank) {
        // events before this time, and the events at it
        std::int64_t before = 0;
        for (std::int64_t q = 0; q < m;) {
            const double t = rec[at(q)].time;
            std::int64_t end = q, tied = 0;
            for (; end < m && rec[at(end)].time == t; end++) tied += rec[at(end)].status;
            const double rank = static_cast<double>(before) + static_cast<double>(tied + 1) / 2;
            for (std::int64_t r = q; r < end; r++)
                if (event_of[at(r)] >= 0) g[event_of[at(r)]] = rank;
            before += tied;
            q = end;
        }
        return;
    }
    // Kaplan-Meier: n_s, the weight of the rows at risk, from the largest
    // time down (rows enter at their time and, with starts, leave once s is
    // at or below their start, the weight then formed again from the rows at
    // risk when it falls below 1/16 of its peak); then S(t-) forwards over
    // the times.
    double *at_risk = transient<double>(m);
    int *rows = by_start ? transient<int>(m) : nullptr;
    int *slot = by_start ? transient<int>(m) : nullptr;
    std::int64_t count = 0, s = m - 1;
    double weight = 0, peak = 0;
    for (std::int64_t q = m - 1; q >= 0;) {
        const double t = rec[at(q)].time;
        std::int64_t lo = q;
        for (; lo >= 0 && rec[at(lo)].time == t; lo--) {
            const int k = static_cast<int>(at(lo));
            weight = weight + rec[k].weight;
            if (by_start) {
                slot[k] = static_cast<int>(count);
                rows[count++] = k;
            }
        }
        if (by_start) {
            if (weight > peak) peak = weight;
            bool left = false;
            for (; s >= 0; s--) {
                const int k = by_start[s] - 1;
                if (l.start[k] < t) break;
                weight = weight - rec[k].weight;
                const int moved = rows[--count];
                rows[slot[k]] = moved;
                slot[moved] = slot[k];
                left = true;
            }
            if (left && weight < tolvanex::kept_fraction * peak) {
                weight = 0;
                for (std::int64_t r = 0; r < count; r++) weight = weight + rec[rows[r]].weight;
                peak = weight;
            }
        }
        for (std::int64_t r = lo + 1; r <= q; r++) at_risk[r] = weight;
        q = lo;
    }
    double surv = 1;
    for (std::int64_t q = 0; q < m;) {
        const double t = rec[at(q)].time;
        std::int64_t end = q;
        double event_weight = 0;
        for (; end < m && rec[at(end)].time == t; end++)
            if (rec[at(end)].status == 1) event_weight = event_weight + rec[at(end)].weight;
        const double value = 1 - surv;
        for (std::int64_t r = q; r < end; r++)
            if (event_of[at(r)] >= 0) g[event_of[at(r)]] = value;
        if (event_weight > 0) surv = surv * (1 - event_weight / at_risk[q]);
        q = end;
    }
}

/* ---- the weighted martingale residuals ---------------------------------- */

// w_i Mg_i of every sorted row, c holding g - gbar at each event row: per
// event time its c h(t) (and c h_tied(t) per tied set), their sums Lg over
// each run (and a tree over them with starts), and each row's Lg_i.
void weighted_residuals(const event_layout &l, const int *event_of, const double *c,
                        double *mg)
{
    const std::int64_t events = l.events;
    double *cum = transient<double>(events);
    double *cum_tied = transient<double>(l.tied_sets);
    double *tree = l.start ? transient<double>(2 * events) : nullptr;
    double *value_tied = l.start ? transient<double>(l.tied_sets) : nullptr;
    for (std::int64_t b = 0; b < l.runs; b++) {
        double sum = 0;
        for (std::int64_t e = l.run_event[b]; e < l.run_event[b + 1]; e++) {
            // the centred time of the events here: one value per time
            std::int64_t k = l.event_lo[e];
            while (event_of[k] < 0) k++;
            const double ct = c[event_of[k]];
            const int slot = l.tied_slot[e];
            if (slot >= 0) {
                const double v = ct * l.hazard_tied[slot];
                cum_tied[slot] = sum + v;
                if (value_tied) value_tied[slot] = v;
            }
            const double v = ct * l.hazard[e];
            sum = sum + v;
            cum[e] = sum;
            if (tree) tree[events + e] = v;
        }
    }
    if (tree) tolvanex::build_tree<1>(tree, events);
    for (std::int64_t k = 0; k < l.m; k++) {
        const row_record &r = l.rec[k];
        double lg;
        tolvanex::row_sum<1>(l, k, cum, cum_tied, tree, value_tied, &lg);
        const double resid = r.status == 1 ? c[event_of[k]] - r.ex * lg : -(r.ex * lg);
        mg[k] = r.weight * resid;
    }
}

}  // namespace

SEXP cox_ph_walk(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                 SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x, SEXP coef,
                 SEXP means, SEXP use, SEXP efron, SEXP transform, SEXP pooled,
                 SEXP pooled_start)
{
    tolvanex::walk_args d;
    tolvanex::read_walk_args(order, start_order, start, time, status, weights, offset,
                             shift, strata, x, coef, means, use, efron, d);
    const int p = d.x.p;
    if (TYPEOF(transform) != INTSXP || XLENGTH(transform) != 1 ||
        INTEGER(transform)[0] < 0 || INTEGER(transform)[0] > 3)
        Rf_error("'transform' must be 0L (km), 1L (rank), 2L (identity) or 3L (log)");
    const transform_kind kind = static_cast<transform_kind>(INTEGER(transform)[0]);
    if (Rf_isNull(pooled) && d.strata)
        Rf_error("'pooled' must be given when there are strata");
    if (!Rf_isNull(pooled_start) && (Rf_isNull(pooled) || !d.start))
        Rf_error("'pooled_start' must be NULL unless 'pooled' and 'start' are given");
    if (!Rf_isNull(pooled) && d.start && Rf_isNull(pooled_start))
        Rf_error("'pooled_start' must be given with 'pooled' and 'start'");
    const int *by_time = Rf_isNull(pooled) ? nullptr : read_ints(pooled, d.m, "pooled");
    const int *by_start = Rf_isNull(pooled_start) ? nullptr
                                                  : read_ints(pooled_start, d.m, "pooled_start");

    event_layout l;
    tolvanex::build_layout(d, l);
    const row_record *rec = l.rec;
    if (by_time) {
        double *key = transient<double>(d.m);
        for (std::int64_t k = 0; k < d.m; k++) key[k] = rec[k].time;
        check_positions(by_time, d.m, key, "pooled", "time");
        if (by_start) check_positions(by_start, d.m, l.start, "pooled_start", "start");
    } else {
        // one stratum: the sorted order is the pooled one
        int *identity = transient<int>(d.m);
        for (std::int64_t k = 0; k < d.m; k++) identity[k] = static_cast<int>(k + 1);
        by_time = identity;
        by_start = d.start_order;
    }

    // at most INT_MAX rows, so the events' numbers fit in an int
    const std::int64_t events = l.event_rows;
    int *event_of = transient<int>(d.m);
    std::int64_t q = 0;
    for (std::int64_t k = 0; k < d.m; k++)
        event_of[k] = rec[k].status == 1 ? static_cast<int>(q++) : -1;

    // g, W, gbar, G and the centred times
    int nprotect = 0;
    SEXP g_out = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP time_out = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP weight_out = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP score = PROTECT(Rf_allocVector(REALSXP, p));
    nprotect += 4;
    double *g = REAL(g_out);
    transform_times(l, event_of, kind, by_time, by_start, g);
    double event_weight = 0, weighted_g = 0;
    for (std::int64_t k = 0; k < d.m; k++) {
        if (event_of[k] < 0) continue;
        REAL(time_out)[event_of[k]] = rec[k].time;
        REAL(weight_out)[event_of[k]] = rec[k].weight;
        event_weight = event_weight + rec[k].weight;
        weighted_g = weighted_g + rec[k].weight * g[event_of[k]];
    }
    const double g_mean = events > 0 ? weighted_g / event_weight : 0;
    double *c = transient<double>(events);
    double g_ss = 0;
    for (std::int64_t k = 0; k < d.m; k++) {
        const int e = event_of[k];
        if (e < 0) continue;
        c[e] = g[e] - g_mean;
        g_ss = g_ss + rec[k].weight * (c[e] * c[e]);
    }

    double *mg = transient<double>(d.m);
    weighted_residuals(l, event_of, c, mg);

    // U, a column at a time: each column read in the caller's order, with
    // w_i Mg_i moved to the caller's rows, and summed on fixed grids whose
    // sums do not depend on the order of the rows (grid_sum.h)
    double *u = REAL(score);
    double *mg_rows = transient<double>(d.n);
    for (std::int64_t k = 0; k < d.m; k++) mg_rows[d.order[k] - 1] = mg[k];
    for (int j = 0; j < p; j++) {
        u[j] = 0;
        if (!d.use[j]) continue;
        u[j] = d.x.real[j] ? tolvanex::grid_dot(mg_rows, l.rank, d.x.real[j], d.n, d.means[j])
                           : tolvanex::grid_dot(mg_rows, l.rank, d.x.whole[j], d.n, d.means[j]);
    }

    SEXP items[7] = {time_out, weight_out, g_out, PROTECT(Rf_ScalarReal(event_weight)),
                     PROTECT(Rf_ScalarReal(g_mean)), PROTECT(Rf_ScalarReal(g_ss)), score};
    nprotect += 3;
    const char *labels[7] = {"time", "weights", "g", "event_weight", "g_mean", "g_ss",
                             "score"};
    SEXP result = tolvanex::named_list(items, labels, 7);
    UNPROTECT(nprotect);
    return result;
}
