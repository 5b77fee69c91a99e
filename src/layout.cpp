/*
 * layout.cpp: the per-event layout every walk after the fit reads
 * (layout.h): the arguments checked, the fitted rows' records at their
 * sorted positions, the stratum runs and event times, and the risk sums
 * S0 with the hazard terms at each event time.
 *
 * At an event time t of a stratum, S0 = sum of r_i = w_i exp(eta_i) over
 * the rows at risk, S0_tied the same over the d tied events and dw their
 * weight.  The tied set has K terms (K = d under Efron, 1 under Breslow);
 * term k has f_k = k / d (0 for Breslow), D_k = S0 - f_k S0_tied and
 * hz_k = (dw / K) / D_k, so that
 *
 *   h(t) = sum_k hz_k,   h_tied(t) = sum_k (1 - f_k) hz_k,
 *
 * and over the event times s <= t of the stratum L(t) = sum h(s).  A row
 * at risk through the event time e(i) at or before its stop has L(e(i)); a
 * tied Efron event leaves the risk set gradually over its own tied set and
 * has L(t-) + h_tied(t).  With a start, L at the last event time at or
 * before it is taken off, summed from a tree over the event times.
 */
#include <climits>
#include <cmath>
#include <cstdint>

#include "layout.h"

namespace tolvanex {

namespace {

// Caller's rows whose linear predictors are summed together, column by
// column, so that their partial sums stay in cache while each column is
// read in long sequential runs.
constexpr std::int64_t record_chunk = 65536;

// rank[i] is the sorted position of caller's row i (-1 if not fitted);
// raises an error when a row repeats in the order.
// Rows this far ahead are fetched before they are reached: the reads and
// writes at the rows' positions would otherwise wait on memory one by one.
constexpr std::int64_t ahead = 64;

void rank_rows(const walk_args &d, int *rank)
{
    for (std::int64_t i = 0; i < d.n; i++) rank[i] = -1;
    for (std::int64_t k = 0; k < d.m; k++) {
        if (k + ahead < d.m) __builtin_prefetch(rank + (d.order[k + ahead] - 1), 1);
        const std::int64_t i = d.order[k] - 1;
        if (rank[i] >= 0)
            Rf_error("'order' must not repeat a row (element %lld)",
                     static_cast<long long>(k + 1));
        rank[i] = static_cast<int>(k);
    }
}

// eta before the cap of the caller's rows lo .. lo + len - 1: the offset
// less the shift, then the columns in ascending order (those not used or
// of zero coefficient skipped).
void chunk_lin_pred(const walk_args &d, std::int64_t lo, std::int64_t len, double *lin_pred)
{
    if (d.offset)
        for (std::int64_t t = 0; t < len; t++) lin_pred[t] = d.offset[lo + t] - d.shift;
    else
        for (std::int64_t t = 0; t < len; t++) lin_pred[t] = 0.0 - d.shift;
    for (int j = 0; j < d.x.p; j++) {
        const double b = d.coef[j], m = d.means[j];
        if (!d.use[j] || b == 0) continue;
        if (d.x.real[j]) add_column_term(d.x.real[j] + lo, len, m, b, lin_pred);
        else add_column_term(d.x.whole[j] + lo, len, m, b, lin_pred);
    }
}

// The records of the fitted rows, in one read of the caller's rows in
// order (sequential reads), each written at its sorted position; with
// starts, the start beside it.  kept: eta at the sorted positions, or
// nullptr; without Risks ex is 0, and eta is formed only for kept.
template <bool Risks>
void fill_records(const walk_args &d, const int *rank, row_record *rec, double *start,
                  double *kept)
{
    const std::int64_t width = d.n < record_chunk ? d.n : record_chunk;
    double *lin_pred = transient<double>(width);
    double *ex = Risks ? transient<double>(width) : nullptr;
    // without offsets or covariates every row has the same eta: its exp is
    // taken once, the same bits as row by row
    const bool same = !d.offset && d.x.p == 0;
    for (std::int64_t lo = 0; lo < d.n; lo += record_chunk) {
        const std::int64_t len = d.n - lo < record_chunk ? d.n - lo : record_chunk;
        if ((Risks && !same) || kept) chunk_lin_pred(d, lo, len, lin_pred);
        // exp in its own pass, before the out-of-order writes
        if (Risks && same) {
            const double one = std::exp(coxsafe(0.0 - d.shift));
            for (std::int64_t t = 0; t < len; t++) ex[t] = one;
        } else if (Risks) {
            for (std::int64_t t = 0; t < len; t++) ex[t] = std::exp(coxsafe(lin_pred[t]));
        }
        for (std::int64_t t = 0; t < len; t++) {
            const std::int64_t i = lo + t;
            if (i + ahead < d.n && rank[i + ahead] >= 0)
                __builtin_prefetch(rec + rank[i + ahead], 1);
            const int k = rank[i];
            if (k < 0) continue;
            rec[k] = row_record{d.time[i], d.weights[i], Risks ? ex[t] : 0, d.status[i],
                                d.strata ? d.strata[i] : 0};
            if (start) start[k] = d.start[i];
            if (kept) kept[k] = lin_pred[t];
        }
    }
}

// The fitted rows must have a status of 0 or 1, a finite time, a finite
// positive weight and a finite start below the time, and the order must
// sort them by stratum and time.
void check_records(const walk_args &d, const row_record *rec, const double *start)
{
    for (std::int64_t k = 0; k < d.m; k++) {
        const row_record &r = rec[k];
        if (r.status != 0 && r.status != 1)
            Rf_error("'status' must be 0 or 1 for the rows in 'order' (element %lld "
                     "of 'order')", static_cast<long long>(k + 1));
        if (!(r.weight > 0) || !std::isfinite(r.weight))
            Rf_error("'weights' must be finite and positive for the rows in "
                     "'order' (element %lld of 'order')", static_cast<long long>(k + 1));
        if (!std::isfinite(r.time))
            Rf_error("'time' must be finite for the rows in 'order' (element %lld "
                     "of 'order')", static_cast<long long>(k + 1));
        if (start && !(std::isfinite(start[k]) && start[k] < r.time))
            Rf_error("'start' must be finite and below 'time' for the rows in 'order' "
                     "(element %lld of 'order')", static_cast<long long>(k + 1));
        if (k == 0) continue;
        const row_record &q = rec[k - 1];
        if (r.stratum < q.stratum || (r.stratum == q.stratum && r.time < q.time))
            Rf_error("'order' must sort the rows by stratum and then time "
                     "(element %lld)", static_cast<long long>(k + 1));
    }
}

// start_order must hold each sorted position once, sorted by stratum and
// then start.
void check_start_order(const walk_args &d, const row_record *rec, const double *start)
{
    int *seen = transient<int>(d.m);
    for (std::int64_t k = 0; k < d.m; k++) seen[k] = 0;
    for (std::int64_t q = 0; q < d.m; q++) {
        const int k = d.start_order[q];
        if (k == NA_INTEGER || k < 1 || k > d.m || seen[k - 1])
            Rf_error("'start_order' must be a permutation of 1 to %lld (element %lld)",
                     static_cast<long long>(d.m), static_cast<long long>(q + 1));
        seen[k - 1] = 1;
        if (q == 0) continue;
        const int a = d.start_order[q - 1] - 1, b = k - 1;
        if (rec[b].stratum < rec[a].stratum ||
            (rec[b].stratum == rec[a].stratum && start[b] < start[a]))
            Rf_error("'start_order' must order the sorted rows by stratum and then "
                     "start (element %lld)", static_cast<long long>(q + 1));
    }
}

bool same_group(const row_record *rec, std::int64_t a, std::int64_t b)
{
    return rec[a].stratum == rec[b].stratum && rec[a].time == rec[b].time;
}

// The runs and event times: first counted, then filled.
void find_events(const walk_args &d, event_layout &l)
{
    const row_record *rec = l.rec;
    l.runs = 0;
    l.events = 0;
    l.event_rows = 0;
    for (std::int64_t k = 0; k < d.m;) {
        if (k == 0 || rec[k].stratum != rec[k - 1].stratum) l.runs++;
        std::int64_t g = k;
        int tied = 0;
        for (; g < d.m && same_group(rec, k, g); g++) tied += rec[g].status;
        if (tied > 0) l.events++;
        l.event_rows += tied;
        k = g;
    }
    l.run_start = transient<std::int64_t>(l.runs + 1);
    l.run_event = transient<std::int64_t>(l.runs + 1);
    l.event_lo = transient<int>(l.events);
    l.event_time = transient<double>(l.events);
    l.tied = transient<int>(l.events);
    l.terms = transient<int>(l.events);
    l.tied_slot = transient<int>(l.events);
    std::int64_t b = 0, e = 0;
    l.tied_sets = 0;
    for (std::int64_t k = 0; k < d.m;) {
        if (k == 0 || rec[k].stratum != rec[k - 1].stratum) {
            l.run_start[b] = k;
            l.run_event[b] = e;
            b++;
        }
        std::int64_t g = k;
        int tied = 0;
        for (; g < d.m && same_group(rec, k, g); g++) tied += rec[g].status;
        if (tied > 0) {
            l.event_lo[e] = static_cast<int>(k);
            l.event_time[e] = rec[k].time;
            l.tied[e] = tied;
            l.terms[e] = d.efron ? tied : 1;
            l.tied_slot[e] = l.terms[e] > 1 ? static_cast<int>(l.tied_sets++) : -1;
            e++;
        }
        k = g;
    }
    l.run_start[b] = d.m;
    l.run_event[b] = e;
}

// Each row's event time at or before its stop, and with starts at or
// before its start (-1 when its stratum has none): the rows taken in
// sorted order for the stops and in start_order (checked: sorted by
// stratum and start) for the starts, each against the run's event times
// in one pass.
void find_row_events(event_layout &l)
{
    l.stop_event = transient<int>(l.m);
    l.start_event = l.start ? transient<int>(l.m) : nullptr;
    for (std::int64_t b = 0; b < l.runs; b++) {
        const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
        std::int64_t at = first - 1;
        for (std::int64_t k = l.run_start[b]; k < l.run_start[b + 1]; k++) {
            while (at + 1 < last && l.event_lo[at + 1] <= k) at++;
            l.stop_event[k] = static_cast<int>(at < first ? -1 : at);
        }
        if (!l.start) continue;
        at = first - 1;
        for (std::int64_t q = l.run_start[b]; q < l.run_start[b + 1]; q++) {
            const int k = l.start_order[q] - 1;
            while (at + 1 < last && l.event_time[at + 1] <= l.start[k]) at++;
            l.start_event[k] = static_cast<int>(at < first ? -1 : at);
        }
    }
}

// S0 and the tied sums at each event time, h and h_tied from them, and
// forwards over each run L(t) and L(t-) + h_tied(t).
void risk_sums(event_layout &l)
{
    const std::int64_t events = l.events;
    l.risk_sum = transient<double>(events);
    l.tie_risk = transient<double>(events);
    l.tie_weight = transient<double>(events);
    l.hazard = transient<double>(events);
    l.cumhaz = transient<double>(events);
    l.hazard_tied = transient<double>(l.tied_sets);
    l.cumhaz_tied = transient<double>(l.tied_sets);
    l.hazard_tree = l.start ? transient<double>(2 * events) : nullptr;
    live_list lv = live_storage(l);
    walk_runs<0>(l, nullptr, lv, [&l](std::int64_t e, const block_sums<0> &s) {
        l.risk_sum[e] = s.risk;
        l.tie_risk[e] = s.tie_risk;
        l.tie_weight[e] = s.tie_weight;
        double h = 0, h_tied = 0;
        for (int t = 0; t < l.terms[e]; t++) {
            const tied_term q = term_of(l.terms[e], t, s.risk, s.tie_risk, s.tie_weight);
            h = h + q.hazard;
            h_tied = h_tied + (1 - q.frac) * q.hazard;
        }
        l.hazard[e] = h;
        if (l.tied_slot[e] >= 0) l.hazard_tied[l.tied_slot[e]] = h_tied;
    });
    for (std::int64_t b = 0; b < l.runs; b++) {
        double cum = 0;
        for (std::int64_t e = l.run_event[b]; e < l.run_event[b + 1]; e++) {
            if (l.tied_slot[e] >= 0)
                l.cumhaz_tied[l.tied_slot[e]] = cum + l.hazard_tied[l.tied_slot[e]];
            cum = cum + l.hazard[e];
            l.cumhaz[e] = cum;
        }
    }
    if (l.start) {
        for (std::int64_t e = 0; e < events; e++) l.hazard_tree[events + e] = l.hazard[e];
        build_tree<1>(l.hazard_tree, events);
    }
}

}  // namespace

void read_walk_args(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                    SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x,
                    SEXP coef, SEXP means, SEXP use, SEXP efron, walk_args &d)
{
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    d.n = XLENGTH(time);
    if (d.n > INT_MAX) Rf_error("'time' is too long: at most %d rows", INT_MAX);
    d.order = read_order(order, d.n, &d.m);
    d.time = REAL(time);
    if (Rf_isNull(start) != Rf_isNull(start_order))
        Rf_error("'start' and 'start_order' must both be NULL or both be given");
    d.start = Rf_isNull(start) ? nullptr : read_doubles(start, d.n, "start");
    d.start_order = Rf_isNull(start) ? nullptr : read_ints(start_order, d.m, "start_order");
    d.status = read_ints(status, d.n, "status");
    d.weights = read_doubles(weights, d.n, "weights");
    d.offset = Rf_isNull(offset) ? nullptr : read_doubles(offset, d.n, "offset");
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

void caller_lin_pred(const walk_args &d, double *lin_pred)
{
    for (std::int64_t lo = 0; lo < d.n; lo += record_chunk) {
        const std::int64_t len = d.n - lo < record_chunk ? d.n - lo : record_chunk;
        chunk_lin_pred(d, lo, len, lin_pred + lo);
    }
}

void build_records(const walk_args &d, event_layout &l, double *sorted_lin_pred,
                   bool risks)
{
    l.n = d.n;
    l.m = d.m;
    l.order = d.order;
    l.efron = d.efron;
    l.start_order = d.start_order;
    l.rank = transient<int>(d.n);
    rank_rows(d, l.rank);
    l.rec = transient<row_record>(d.m);
    l.start = d.start ? transient<double>(d.m) : nullptr;
    if (risks) fill_records<true>(d, l.rank, l.rec, l.start, sorted_lin_pred);
    else fill_records<false>(d, l.rank, l.rec, l.start, sorted_lin_pred);
    check_records(d, l.rec, l.start);
    if (l.start) check_start_order(d, l.rec, l.start);
    find_events(d, l);
    find_row_events(l);
    l.risk_sum = l.tie_risk = l.tie_weight = nullptr;
    l.hazard = l.cumhaz = l.hazard_tied = l.cumhaz_tied = l.hazard_tree = nullptr;
}

void build_layout(const walk_args &d, event_layout &l)
{
    build_records(d, l, nullptr, true);
    risk_sums(l);
}

}  // namespace tolvanex
