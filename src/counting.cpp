/*
 * counting.cpp: weighted numbers at risk and weighted events per code of a
 * second integer vector, at each event time of the layout, and the
 * K-sample score and variance formed from them.
 *
 *   cox_count_walk(order, start_order, start, time, status, weights,
 *                  offset, shift, strata, x, coef, means, use, efron,
 *                  code, n_codes, score_weight, rho, gamma)
 *
 * The arguments up to efron are those every walk after the fit reads
 * (layout.h; start and start_order NULL without late entries), given as
 * the estimators without covariates give them: zero offsets and shift, no
 * columns, so that every row's risk is exp(0) = 1 and the layout's S0 at an
 * event time is the weighted number at risk Y and its tied weight the
 * weighted events d, the very sums of the baseline walk.  code holds each
 * caller's row's code, 1 .. n_codes (its group, or its cause).  At event
 * time e (the layout's event times, run by run and in time order) and code
 * g:
 *
 *   Y_g(e)  the sum of the weights of the rows of code g at risk at e
 *           (start < t <= time),
 *   d_g(e)  the sum of the weights of the rows of code g with status 1 and
 *           time t.
 *
 * With score_weight NULL the result is the list time, stratum (the run's
 * stratum code, 1 without strata), risk and event (Y and d), code_risk and
 * code_event (events x n_codes matrices of Y_g and d_g).
 *
 * With score_weight 0, 1, 2 or 3 the weight of event time e is w = 1, Y,
 * sqrt(Y) or S^rho (1 - S)^gamma, S the product over the run's earlier
 * event times of max(1 - h, 0), h = d / Y the layout's hazard; the result
 * is the list score, variance, observed, expected, rows, events of
 *
 *   U_g  = sum_e w (d_g - E_g),  E_g = p_g d,  p_g = Y_g / Y,
 *   V_gh = sum_e c p_g (delta_gh - p_h),
 *          c = w^2 d (Y - d) / (Y - 1) where Y > 1 and Y > d, else 0,
 *   O_g  = sum_e d_g,  E_g summed over e,
 *
 * rows the fitted rows of each code and events the number of event times.
 * V is formed on and above the diagonal and copied below it.  The sums over
 * e are taken backwards over each run, the runs in order.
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
    double *code_risk, *code_event;  // events x K, or nullptr for the scores
    const double *weight;            // w per event time (scores)
    double *score, *variance, *observed, *expected;  // K, K x K, K, K
    double *share;                                   // K: p_g
};

// Adds event time e's terms to the score, variance and totals.  The
// variance's column h takes -c p_h p_g for g < h and c p_h (1 - p_h) on
// the diagonal; the loops run over plain local pointers, which the
// compiler may take as not overlapping, so that they vectorise.
TOLVANEX_CLONES
void add_scores(const count_out &o, int K, double w, double y, double d,
                const code_sums &s)
{
    double *__restrict share = o.share;
    double *__restrict score = o.score;
    double *__restrict observed = o.observed;
    double *__restrict expected = o.expected;
    const double *__restrict risk = s.risk;
    const double *__restrict event = s.event;
    // y >= d, but a y from sums with rows leaving may fall below d by a
    // rounding: that term is 0 too
    const double c = y > 1 && y > d ? w * w * d * (y - d) / (y - 1) : 0;
    for (int g = 0; g < K; g++) share[g] = risk[g] / y;
    for (int g = 0; g < K; g++) {
        const double e_g = share[g] * d;
        score[g] = score[g] + w * (event[g] - e_g);
        observed[g] = observed[g] + event[g];
        expected[g] = expected[g] + e_g;
    }
    if (c == 0) return;
    for (int h = 0; h < K; h++) {
        double *__restrict col = o.variance + static_cast<std::int64_t>(h) * K;
        const double cph = c * share[h];
        for (int g = 0; g < h; g++) col[g] = col[g] - cph * share[g];
        col[h] = col[h] + cph * (1 - share[h]);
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
        if (o.code_risk) {
            for (int g = 0; g < K; g++) {
                o.code_risk[e + static_cast<std::int64_t>(g) * l.events] = s.risk[g];
                o.code_event[e + static_cast<std::int64_t>(g) * l.events] = s.event[g];
            }
        } else {
            add_scores(o, K, o.weight[e], l.risk_sum[e], l.tie_weight[e], s);
        }
    }
}

// w at each event time for score_weight 0 .. 3 (see the top of the file).
void event_weights(const event_layout &l, int kind, double rho, double gamma, double *w)
{
    for (std::int64_t b = 0; b < l.runs; b++) {
        double surv = 1;
        for (std::int64_t e = l.run_event[b]; e < l.run_event[b + 1]; e++) {
            const double y = l.risk_sum[e];
            switch (kind) {
            case 0: w[e] = 1; break;
            case 1: w[e] = y; break;
            case 2: w[e] = std::sqrt(y); break;
            default: {
                w[e] = std::pow(surv, rho) * std::pow(1 - surv, gamma);
                const double factor = 1 - l.hazard[e];
                surv = surv * (factor > 0 ? factor : 0);
            }
            }
        }
    }
}

}  // namespace

SEXP cox_count_walk(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                    SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x,
                    SEXP coef, SEXP means, SEXP use, SEXP efron, SEXP code,
                    SEXP n_codes, SEXP score_weight, SEXP rho, SEXP gamma)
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
    const bool scores = !Rf_isNull(score_weight);
    int kind = 0;
    double rho_v = 0, gamma_v = 0;
    if (scores) {
        if (TYPEOF(score_weight) != INTSXP || XLENGTH(score_weight) != 1 ||
            INTEGER(score_weight)[0] < 0 || INTEGER(score_weight)[0] > 3)
            Rf_error("'score_weight' must be NULL or one of 0L, 1L, 2L, 3L");
        kind = INTEGER(score_weight)[0];
        const double *r = tolvanex::read_doubles(rho, 1, "rho");
        const double *g = tolvanex::read_doubles(gamma, 1, "gamma");
        if (!(r[0] >= 0) || !std::isfinite(r[0]))
            Rf_error("'rho' must be finite and not negative");
        if (!(g[0] >= 0) || !std::isfinite(g[0]))
            Rf_error("'gamma' must be finite and not negative");
        rho_v = r[0];
        gamma_v = g[0];
    }
    if (d.strata)
        for (std::int64_t k = 0; k < d.m; k++) {
            const int s = d.strata[d.order[k] - 1];
            if (s == NA_INTEGER || s < 1)
                Rf_error("'strata' must hold codes from 1 for the rows in 'order' "
                         "(element %lld of 'order')", static_cast<long long>(k + 1));
        }
    event_layout l;
    tolvanex::build_layout(d, l);
    const std::int64_t E = l.events;
    if (!scores && E * static_cast<std::int64_t>(K) > R_XLEN_T_MAX)
        Rf_error("too many event times and codes for the matrices");

    // the codes at the sorted positions, 0-based: the caller's rows read
    // in order, each written at its place
    int *sorted_code = transient<int>(d.m);
    for (std::int64_t i = 0; i < d.n; i++) {
        const int k = l.rank[i];
        if (k < 0) continue;
        const int g = code_of[i];
        if (g == NA_INTEGER || g < 1 || g > K)
            Rf_error("'code' must hold codes from 1 to %d for the rows in 'order' "
                     "(row %lld)", K, static_cast<long long>(i + 1));
        sorted_code[k] = g - 1;
    }
    code_lists lv;
    lv.base = transient<std::int64_t>(K);
    lv.count = transient<std::int64_t>(K);
    lv.slot = l.start ? transient<std::int64_t>(d.m) : nullptr;
    lv.rows = l.start ? transient<int>(d.m) : nullptr;
    for (int g = 0; g < K; g++) lv.count[g] = 0;
    for (std::int64_t k = 0; k < d.m; k++) lv.count[sorted_code[k]]++;
    std::int64_t at = 0;
    for (int g = 0; g < K; g++) {
        lv.base[g] = at;
        at += lv.count[g];
    }
    code_sums s;
    s.risk = transient<double>(K);
    s.peak = transient<double>(K);
    s.event = transient<double>(K);

    count_out o;
    o.code_risk = o.code_event = nullptr;
    o.weight = nullptr;
    o.score = o.variance = o.observed = o.expected = o.share = nullptr;
    SEXP items[6];
    if (scores) {
        for (int j = 0; j < 6; j++)
            items[j] = PROTECT(j == 1 ? Rf_allocMatrix(REALSXP, K, K)
                               : Rf_allocVector(j < 4 ? REALSXP : INTSXP, j < 5 ? K : 1));
        o.score = REAL(items[0]);
        o.variance = REAL(items[1]);
        o.observed = REAL(items[2]);
        o.expected = REAL(items[3]);
        o.share = transient<double>(K);
        for (int g = 0; g < K; g++) {
            o.score[g] = o.observed[g] = o.expected[g] = 0;
            INTEGER(items[4])[g] = static_cast<int>(lv.count[g]);
        }
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(K) * K; j++)
            o.variance[j] = 0;
        INTEGER(items[5])[0] = static_cast<int>(E);
        double *w = transient<double>(E);
        event_weights(l, kind, rho_v, gamma_v, w);
        o.weight = w;
    } else {
        items[0] = PROTECT(Rf_allocVector(REALSXP, E));
        items[1] = PROTECT(Rf_allocVector(INTSXP, E));
        items[2] = PROTECT(Rf_allocVector(REALSXP, E));
        items[3] = PROTECT(Rf_allocVector(REALSXP, E));
        items[4] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(E), K));
        items[5] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(E), K));
        for (std::int64_t e = 0; e < E; e++) {
            REAL(items[0])[e] = l.event_time[e];
            const int st = l.rec[l.event_lo[e]].stratum;
            INTEGER(items[1])[e] = st > 0 ? st : 1;  // the records hold 0 without strata
            REAL(items[2])[e] = l.risk_sum[e];
            REAL(items[3])[e] = l.tie_weight[e];
        }
        o.code_risk = REAL(items[4]);
        o.code_event = REAL(items[5]);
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
    static const char *const score_labels[6] = {"score", "variance", "observed",
                                                "expected", "rows", "events"};
    static const char *const sum_labels[6] = {"time", "stratum", "risk", "event",
                                              "code_risk", "code_event"};
    SEXP result = tolvanex::named_list(items, scores ? score_labels : sum_labels, 6);
    UNPROTECT(6);
    return result;
}

/*
 * cox_code_events(order, code, weights, n_event, n_codes): the weighted and
 * counted events per code at each event time of a walk.  The sorted rows
 * (order, 1-based) with code > 0 are the events, in the walk's order:
 * n_event[j] of them at its event time j, one after another.  Returns the
 * list weight and count, (event times x n_codes) matrices, each weight the
 * sum of its rows' weights in the sorted order.
 */
SEXP cox_code_events(SEXP order, SEXP code, SEXP weights, SEXP n_event, SEXP n_codes)
{
    if (TYPEOF(weights) != REALSXP) Rf_error("'weights' must be a double vector");
    const std::int64_t n = XLENGTH(weights);
    const double *w = REAL(weights);
    const int *cd = tolvanex::read_ints(code, n, "code");
    std::int64_t m;
    const int *ord = tolvanex::read_order(order, n, &m);
    if (TYPEOF(n_event) != INTSXP) Rf_error("'n_event' must be an integer vector");
    const std::int64_t events = XLENGTH(n_event);
    const int *ne = INTEGER(n_event);
    if (TYPEOF(n_codes) != INTSXP || XLENGTH(n_codes) != 1 || INTEGER(n_codes)[0] < 0 ||
        INTEGER(n_codes)[0] == NA_INTEGER)
        Rf_error("'n_codes' must be a non-negative integer");
    const int K = INTEGER(n_codes)[0];
    std::int64_t total = 0;
    for (std::int64_t j = 0; j < events; j++) {
        if (ne[j] == NA_INTEGER || ne[j] < 1)
            Rf_error("'n_event' must hold positive counts (element %lld)",
                     static_cast<long long>(j + 1));
        total += ne[j];
    }
    if (events * static_cast<std::int64_t>(K) > R_XLEN_T_MAX)
        Rf_error("too many event times and codes");
    SEXP wt = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(events), K));
    SEXP ct = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(events), K));
    double *ws = REAL(wt);
    int *cs = INTEGER(ct);
    for (std::int64_t q = 0; q < events * static_cast<std::int64_t>(K); q++) {
        ws[q] = 0;
        cs[q] = 0;
    }
    std::int64_t j = 0, seen = 0, found = 0;
    // rows this far ahead are fetched before they are reached, so that the
    // reads at the rows' positions do not wait on memory one by one
    constexpr std::int64_t ahead = 32;
    for (std::int64_t k = 0; k < m; k++) {
        if (k + ahead < m) {
            __builtin_prefetch(cd + (ord[k + ahead] - 1));
            __builtin_prefetch(w + (ord[k + ahead] - 1));
        }
        const std::int64_t i = ord[k] - 1;
        const int c = cd[i];
        if (c == 0) continue;
        if (c == NA_INTEGER || c < 0 || c > K)
            Rf_error("'code' must hold codes from 0 to %d (element %lld of 'order')", K,
                     static_cast<long long>(k + 1));
        if (j >= events)
            Rf_error("'code' has more events than 'n_event' counts (%lld)",
                     static_cast<long long>(total));
        const std::int64_t at = j + static_cast<std::int64_t>(c - 1) * events;
        ws[at] = ws[at] + w[i];
        cs[at] += 1;
        found++;
        if (++seen == ne[j]) {
            j++;
            seen = 0;
        }
    }
    if (found != total)
        Rf_error("'code' has %lld events where 'n_event' counts %lld",
                 static_cast<long long>(found), static_cast<long long>(total));
    const char *labels[2] = {"weight", "count"};
    SEXP items[2] = {wt, ct};
    SEXP result = PROTECT(tolvanex::named_list(items, labels, 2));
    UNPROTECT(3);
    return result;
}
