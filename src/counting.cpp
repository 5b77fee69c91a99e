/*
 * counting.cpp: weighted numbers at risk and weighted events per code of a
 * second integer vector, at each event time of the layout, and the
 * K-sample score and variance formed from them.
 *
 *   cox_count_walk(order, start_order, start, time, status, weights,
 *                  offset, shift, strata, x, coef, means, use, efron,
 *                  code, n_codes, event_weight, pooled_risk, pooled_event)
 *
 * The arguments up to efron are those every walk after the fit reads
 * (layout.h; start and start_order NULL without late entries); only the
 * order, times, status, weights, strata and starts matter here, the risks
 * are not formed.  code holds each caller's row's code, 1 .. n_codes (its
 * group, or its cause).  At event time e (the layout's event times, run by
 * run and in time order) and code g:
 *
 *   Y_g(e)  the sum of the weights of the rows of code g at risk at e
 *           (start < t <= time),
 *   d_g(e)  the sum of the weights of the rows of code g with status 1 and
 *           time t.
 *
 * With event_weight, pooled_risk and pooled_event NULL the result is the
 * list time, stratum (the run's stratum code, 1 without strata), risk and
 * event (events x n_codes matrices of Y_g and d_g).
 *
 * With the three given (double vectors over the event times: the weight
 * w(e), the pooled Y(e) and d(e)) it is instead the list score, variance,
 * observed, expected of
 *
 *   U_g  = sum_e w (d_g - E_g),  E_g = Y_g d / Y,
 *   V_gh = sum_e c p_g (delta_gh - p_h),  p_g = Y_g / Y,
 *          c = w^2 d (Y - d) / (Y - 1) where Y > 1 and Y > d, else 0,
 *   O_g  = sum_e d_g,  E_g summed over e,
 *
 * V formed on and above the diagonal and copied below it.  The sums over e
 * are taken backwards over each run, the runs in order.
 *
 * The walk goes backwards over each run, rows adding to their code's sums
 * at their stop; with starts, before an event time t is closed the rows
 * with start >= t leave (start_order, from the largest start down).  When
 * a code's sum falls below 1/16 of the largest it held since it was formed,
 * it is formed again from that code's rows at risk, so that subtraction
 * loses nothing that matters.  Every sum is taken in an order fixed by the
 * sorted order, so a permutation of the caller's rows gives the same bits.
 */
#include <climits>
#include <cmath>
#include <cstdint>

#include "tolvanex.h"
#include "layout.h"

using tolvanex::event_layout;
using tolvanex::row_record;
using tolvanex::transient;
using tolvanex::walk_args;

namespace {

// The rows at risk of each code: code g's rows sit in rows[base[g] ..
// base[g] + count[g]), removed by moving its last entry into the gap.
struct code_lists {
    std::int64_t *base;
    std::int64_t *count;
    std::int64_t *slot;   // m: a row's place in its code's list
    int *rows;            // m
};

// The per-code sums while walking a run.
struct code_sums {
    double *risk;   // K: Y_g
    double *peak;   // K: the largest Y_g since it was formed
    double *event;  // K: d_g at the current event time
};

// What the walk writes at each event time: the matrices, or the sums of
// the score and variance.
struct count_out {
    double *risk, *event;          // events x K, or nullptr
    double *time;
    int *stratum;
    const double *weight, *pooled_risk, *pooled_event;  // nullptr: matrices
    double *score, *variance, *observed, *expected;     // K, K x K, K, K
    double *share;                                      // K: p_g
};

// Adds event time e's terms to the score, variance and totals.
void add_scores(const count_out &o, int K, std::int64_t e, const code_sums &s)
{
    const double w = o.weight[e], y = o.pooled_risk[e], d = o.pooled_event[e];
    // y >= d, but a y from sums with rows leaving may fall below d by a
    // rounding: that term is 0 too
    const double c = y > 1 && y > d ? w * w * d * (y - d) / (y - 1) : 0;
    for (int g = 0; g < K; g++) {
        const double expected = s.risk[g] * d / y;
        o.score[g] = o.score[g] + w * (s.event[g] - expected);
        o.observed[g] = o.observed[g] + s.event[g];
        o.expected[g] = o.expected[g] + expected;
        o.share[g] = s.risk[g] / y;
    }
    if (c == 0) return;
    for (int h = 0; h < K; h++) {
        double *col = o.variance + static_cast<std::int64_t>(h) * K;
        const double ph = o.share[h];
        for (int g = 0; g < h; g++) col[g] = col[g] - c * o.share[g] * ph;
        col[h] = col[h] + c * ph * (1 - ph);
    }
}

// Code g's sum formed again from its rows at risk.
void form_code(const row_record *rec, const code_lists &lv, int g, code_sums &s)
{
    double sum = 0;
    const int *rows = lv.rows + lv.base[g];
    for (std::int64_t q = 0; q < lv.count[g]; q++) sum = sum + rec[rows[q]].weight;
    s.risk[g] = sum;
    s.peak[g] = sum;
}

template <bool Starts>
void walk_run(const event_layout &l, std::int64_t b, const int *code, int K,
              code_lists &lv, code_sums &s, const count_out &o)
{
    const row_record *rec = l.rec;
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    for (int g = 0; g < K; g++) {
        s.risk[g] = s.peak[g] = 0;
        lv.count[g] = 0;
    }
    std::int64_t k = hi - 1, q = hi - 1;  // q: position in start_order
    for (std::int64_t e = last - 1; e >= first; e--) {
        for (int g = 0; g < K; g++) s.event[g] = 0;
        for (; k >= l.event_lo[e]; k--) {
            const int g = code[k];
            s.risk[g] = s.risk[g] + rec[k].weight;
            if (rec[k].status == 1) s.event[g] = s.event[g] + rec[k].weight;
            if (Starts) {
                lv.slot[k] = lv.count[g];
                lv.rows[lv.base[g] + lv.count[g]++] = static_cast<int>(k);
            }
        }
        if (Starts) {
            for (int g = 0; g < K; g++)
                if (s.risk[g] > s.peak[g]) s.peak[g] = s.risk[g];
            const double t = l.event_time[e];
            for (; q >= lo; q--) {
                const int r = l.start_order[q] - 1;
                if (l.start[r] < t) break;
                const int g = code[r];
                s.risk[g] = s.risk[g] - rec[r].weight;
                int *rows = lv.rows + lv.base[g];
                const int moved = rows[--lv.count[g]];
                rows[lv.slot[r]] = moved;
                lv.slot[moved] = lv.slot[r];
                if (s.risk[g] < tolvanex::kept_fraction * s.peak[g])
                    form_code(rec, lv, g, s);
            }
        }
        if (o.risk) {
            o.time[e] = l.event_time[e];
            const int st = rec[l.event_lo[e]].stratum;
            o.stratum[e] = st > 0 ? st : 1;  // the records hold 0 without strata
            for (int g = 0; g < K; g++) {
                o.risk[e + static_cast<std::int64_t>(g) * l.events] = s.risk[g];
                o.event[e + static_cast<std::int64_t>(g) * l.events] = s.event[g];
            }
        } else {
            add_scores(o, K, e, s);
        }
    }
}

}  // namespace

SEXP cox_count_walk(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                    SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x,
                    SEXP coef, SEXP means, SEXP use, SEXP efron, SEXP code,
                    SEXP n_codes, SEXP event_weight, SEXP pooled_risk,
                    SEXP pooled_event)
{
    walk_args d;
    tolvanex::read_walk_args(order, start_order, start, time, status, weights, offset,
                             shift, strata, x, coef, means, use, efron, d);
    if (TYPEOF(n_codes) != INTSXP || XLENGTH(n_codes) != 1 ||
        INTEGER(n_codes)[0] == NA_INTEGER || INTEGER(n_codes)[0] < 1 ||
        INTEGER(n_codes)[0] > 65536)
        Rf_error("'n_codes' must be a single integer from 1 to 65536");
    const int K = INTEGER(n_codes)[0];
    const int *code_of = tolvanex::read_ints(code, d.n, "code");
    const bool scores = !Rf_isNull(event_weight);
    if (Rf_isNull(pooled_risk) == scores || Rf_isNull(pooled_event) == scores)
        Rf_error("'event_weight', 'pooled_risk' and 'pooled_event' must all be NULL "
                 "or all be given");
    if (d.strata)
        for (std::int64_t k = 0; k < d.m; k++) {
            const int s = d.strata[d.order[k] - 1];
            if (s == NA_INTEGER || s < 1)
                Rf_error("'strata' must hold codes from 1 for the rows in 'order' "
                         "(element %lld of 'order')", static_cast<long long>(k + 1));
        }
    // the codes at the sorted positions, 0-based, checked
    int *sorted_code = transient<int>(d.m);
    for (std::int64_t k = 0; k < d.m; k++) {
        const int g = code_of[d.order[k] - 1];
        if (g == NA_INTEGER || g < 1 || g > K)
            Rf_error("'code' must hold codes from 1 to %d for the rows in 'order' "
                     "(element %lld of 'order')", K, static_cast<long long>(k + 1));
        sorted_code[k] = g - 1;
    }
    event_layout l;
    tolvanex::build_records(d, l, nullptr, false);
    const std::int64_t E = l.events;
    if (scores) {
        tolvanex::read_doubles(event_weight, E, "event_weight");
        tolvanex::read_doubles(pooled_risk, E, "pooled_risk");
        tolvanex::read_doubles(pooled_event, E, "pooled_event");
        const double *y = REAL(pooled_risk), *dw = REAL(pooled_event),
                     *w = REAL(event_weight);
        for (std::int64_t e = 0; e < E; e++)
            if (!(y[e] > 0) || !std::isfinite(y[e]) || !std::isfinite(dw[e]) ||
                !std::isfinite(w[e]))
                Rf_error("'pooled_risk' must be finite and positive, 'pooled_event' "
                         "and 'event_weight' finite (element %lld)",
                         static_cast<long long>(e + 1));
    } else if (E * static_cast<std::int64_t>(K) > R_XLEN_T_MAX) {
        Rf_error("too many event times and codes for the matrices");
    }

    code_lists lv;
    lv.base = transient<std::int64_t>(K);
    lv.count = transient<std::int64_t>(K);
    lv.slot = l.start ? transient<std::int64_t>(d.m) : nullptr;
    lv.rows = l.start ? transient<int>(d.m) : nullptr;
    if (l.start) {
        for (int g = 0; g < K; g++) lv.count[g] = 0;
        for (std::int64_t k = 0; k < d.m; k++) lv.count[sorted_code[k]]++;
        std::int64_t at = 0;
        for (int g = 0; g < K; g++) {
            lv.base[g] = at;
            at += lv.count[g];
        }
    }
    code_sums s;
    s.risk = transient<double>(K);
    s.peak = transient<double>(K);
    s.event = transient<double>(K);

    count_out o;
    int n_protect = 0;
    SEXP result, names;
    if (scores) {
        SEXP score = PROTECT(Rf_allocVector(REALSXP, K));
        SEXP variance = PROTECT(Rf_allocMatrix(REALSXP, K, K));
        SEXP observed = PROTECT(Rf_allocVector(REALSXP, K));
        SEXP expected = PROTECT(Rf_allocVector(REALSXP, K));
        n_protect += 4;
        o.risk = o.event = o.time = nullptr;
        o.stratum = nullptr;
        o.weight = REAL(event_weight);
        o.pooled_risk = REAL(pooled_risk);
        o.pooled_event = REAL(pooled_event);
        o.score = REAL(score);
        o.variance = REAL(variance);
        o.observed = REAL(observed);
        o.expected = REAL(expected);
        o.share = transient<double>(K);
        for (int g = 0; g < K; g++) o.score[g] = o.observed[g] = o.expected[g] = 0;
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(K) * K; j++)
            o.variance[j] = 0;
        result = PROTECT(Rf_allocVector(VECSXP, 4));
        names = PROTECT(Rf_allocVector(STRSXP, 4));
        n_protect += 2;
        const char *labels[4] = {"score", "variance", "observed", "expected"};
        SEXP items[4] = {score, variance, observed, expected};
        for (int j = 0; j < 4; j++) {
            SET_VECTOR_ELT(result, j, items[j]);
            SET_STRING_ELT(names, j, Rf_mkChar(labels[j]));
        }
    } else {
        SEXP out_time = PROTECT(Rf_allocVector(REALSXP, E));
        SEXP out_stratum = PROTECT(Rf_allocVector(INTSXP, E));
        SEXP risk = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(E), K));
        SEXP event = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(E), K));
        n_protect += 4;
        o.time = REAL(out_time);
        o.stratum = INTEGER(out_stratum);
        o.risk = REAL(risk);
        o.event = REAL(event);
        o.weight = o.pooled_risk = o.pooled_event = nullptr;
        o.score = o.variance = o.observed = o.expected = o.share = nullptr;
        result = PROTECT(Rf_allocVector(VECSXP, 4));
        names = PROTECT(Rf_allocVector(STRSXP, 4));
        n_protect += 2;
        const char *labels[4] = {"time", "stratum", "risk", "event"};
        SEXP items[4] = {out_time, out_stratum, risk, event};
        for (int j = 0; j < 4; j++) {
            SET_VECTOR_ELT(result, j, items[j]);
            SET_STRING_ELT(names, j, Rf_mkChar(labels[j]));
        }
    }

    for (std::int64_t b = 0; b < l.runs; b++) {
        if (l.start) walk_run<true>(l, b, sorted_code, K, lv, s, o);
        else walk_run<false>(l, b, sorted_code, K, lv, s, o);
    }
    if (scores)
        for (int h = 0; h < K; h++)
            for (int g = h + 1; g < K; g++)
                o.variance[g + static_cast<std::int64_t>(h) * K] =
                    o.variance[h + static_cast<std::int64_t>(g) * K];
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(n_protect);
    return result;
}
