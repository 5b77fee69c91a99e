/*
 * layout.h: the per-event layout of a fit's kept data, which every walk
 * after the fit reads: the fitted rows in the fit's sorted order, the
 * stratum runs, the event times with their tied sets, each row's event
 * time at its stop and (for late entries) at its start, and the risk sums
 * S0 of the rows at risk at each event time with the hazard terms formed
 * from them.  The covariate sums S1 of a block of columns come from the
 * block walk below, with the same rows entering and leaving.
 *
 * A row is at risk at the event times s with start < s <= time.  Right-
 * censored data have no starts: every row is at risk from the first event
 * time of its stratum, nothing leaves the sums and nothing is subtracted.
 * With starts, the walks go backwards over the event times, rows entering
 * the sums at their stop; before an event time t is closed, the rows whose
 * start is at or after t leave (start_order gives them from the largest
 * start down), subtracting the very terms they added.  Subtraction loses
 * precision when large terms leave a small risk set, so the watched sums
 * (the risk sum, and in the block walk the diagonal sums r x_j^2 of its
 * columns) are formed again from the rows at risk when any falls below 1/16
 * of the largest value it held since the sums were formed; Cauchy-Schwarz
 * bounds the other sums by these.
 *
 * The data come in the caller's order with `order`, the 1-based indices of
 * the fitted rows sorted by stratum and then time.  eta_i = cap(offset_i -
 * shift + (x_i - means)'b), the cap to [-200, 22] of the fit, each row's
 * sum taking the columns in ascending order, so that its bits do not depend
 * on where the row is.  Every sum over rows is taken in an order fixed by
 * the sorted order, so a permutation of the caller's rows gives the same
 * bits.  Internal to the library: nothing here is exported.
 */
#ifndef TOLVANEX_LAYOUT_H
#define TOLVANEX_LAYOUT_H

#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "columns.h"
#include "tied_set.h"

namespace tolvanex {

// The arguments every walk takes, checked.
struct walk_args {
    std::int64_t n;       // caller's rows
    std::int64_t m;       // fitted rows
    const int *order;     // 1-based, as R gives them
    const double *time;
    const int *status;
    const double *weights;
    const double *offset;  // nullptr: every offset 0
    double shift;
    const int *strata;    // nullptr: one stratum
    columns x;
    const double *coef;
    const double *means;
    const int *use;
    bool efron;
    const double *start;      // caller's rows; nullptr: no late entries
    const int *start_order;   // 1-based sorted positions by stratum, then
                              // start; nullptr without starts
};

// A fitted row in sorted order: what the walks read of it, in 32 bytes.
struct row_record {
    double time;
    double weight;
    double ex;            // exp(eta)
    int status;
    int stratum;          // 0 without strata
};

// Stratum runs, event times and the risk sums' terms at each of them.  An
// event time's tied set has `terms[e]` terms (its events under Efron, 1
// under Breslow); a set of several terms has a slot among the tied sets.
struct event_layout {
    std::int64_t n, m;
    const int *order;     // 1-based caller's rows by sorted position
    int *rank;            // caller's row -> sorted position, -1: not fitted
    row_record *rec;      // m
    double *start;        // m, at the sorted positions; nullptr: no starts
    const int *start_order;
    bool efron;

    std::int64_t runs;
    std::int64_t *run_start;  // runs + 1: first sorted row of each run
    std::int64_t *run_event;  // runs + 1: first event time of each run
    std::int64_t events;      // event times over all runs
    int *event_lo;            // first sorted row with the event's time
    double *event_time;
    int *tied;                // events at the time
    int *terms;
    int *tied_slot;           // -1 for a set of one term
    std::int64_t tied_sets;
    std::int64_t event_rows;  // rows with status 1
    int *stop_event;          // m: event time at or before the row's time, -1
    int *start_event;         // m: event time at or before its start, -1;
                              // nullptr without starts

    // per event time: S0 and the sums over its tied events (these and the
    // hazard terms below: nullptr from build_records)
    double *risk_sum, *tie_risk, *tie_weight;
    // h(t) = sum_k hz_k and its cumulative sum L(t) over the run
    double *hazard, *cumhaz;
    // per tied slot: h_tied(t) = sum_k (1 - f_k) hz_k and L(t-) + h_tied(t)
    double *hazard_tied, *cumhaz_tied;
    // with starts: h(t) at the leaves of a tree over the event times
    double *hazard_tree;
};

static_assert(std::is_trivially_destructible<walk_args>::value
                  && std::is_trivially_destructible<row_record>::value
                  && std::is_trivially_destructible<event_layout>::value,
              "alive across R errors, which jump over destructors");
static_assert(sizeof(row_record) == 4 * sizeof(double), "one 32-byte store per row");

// Reads and checks the arguments common to the walks; raises an R error
// naming the argument otherwise.  start and start_order are both NULL for
// data without late entries.
void read_walk_args(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                    SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x,
                    SEXP coef, SEXP means, SEXP use, SEXP efron, walk_args &d);

// The layout of the fitted rows: their records at the sorted positions
// (checked: status 0 or 1, finite times, finite positive weights, start
// below time, sorted by stratum and time, start_order a permutation sorted
// by stratum and start), the runs and event times, and the risk sums with
// h, h_tied, L and L(t-) + h_tied at each event time.
void build_layout(const walk_args &d, event_layout &l);

// The variance sums of event time e's tied set from the layout's risk sums
// (tied_set.h): a = sum_k wbar / D_k^2 and beta = sum_k f_k wbar / D_k^2
// (0 for Breslow), wbar = dw / d.  Its hazard increment is the layout's
// h(t), to the bit: the same operations in the same order.
inline void tied_variance(const event_layout &l, std::int64_t e, double *a, double *beta)
{
    double hazard;
    close_tied_set(l.efron, l.risk_sum[e], l.tie_risk[e], l.tied[e], l.tie_weight[e],
                   &hazard, a, beta);
}

// The same layout without the risk sums and the hazard terms (risk_sum ..
// hazard_tree are nullptr): the records, runs, event times and each row's
// event times, for a walk that reads the rows alone.  sorted_lin_pred, when
// not nullptr, gets the fitted rows' eta before the cap at their sorted
// positions (m values).  With risks false the records' ex is left 0 and no
// exp() is taken, for a walk that ranks eta rather than summing risks; eta
// is then formed only for sorted_lin_pred.
void build_records(const walk_args &d, event_layout &l, double *sorted_lin_pred,
                   bool risks);

// eta_i before the cap, offset_i - shift + (x_i - means)'b, of every
// caller's row (n values), with the operations of the records.
void caller_lin_pred(const walk_args &d, double *lin_pred);

// Whether sorted row k is an Efron event tied with others: it leaves the
// risk set gradually over its own tied set.
inline bool tied_row(const event_layout &l, std::int64_t k)
{
    const int e = l.stop_event[k];
    return e >= 0 && l.rec[k].status == 1 && l.tied_slot[e] >= 0 &&
           l.rec[k].time == l.event_time[e];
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

/* ---- sums over a row's event times --------------------------------------- */

// Over the event times after a row's start, a difference of cumulative sums
// would lose what the sums held before the start (L(start) can dwarf the
// row's own share when the risk set was small early on).  So those sums are
// taken from a tree over the event times: node i holds the sum of nodes 2i
// and 2i + 1, the leaves events .. 2 events - 1 the terms themselves, and
// the sum over [lo, hi) adds the few nodes covering it, in an order fixed by
// the indices alone.
template <int W>
void build_tree(double *tree, std::int64_t events)
{
    for (std::int64_t i = events - 1; i >= 1; i--)
        for (int c = 0; c < W; c++)
            tree[i * W + c] = tree[2 * i * W + c] + tree[(2 * i + 1) * W + c];
}

template <int W>
void range_sum(const double *tree, std::int64_t events, std::int64_t lo, std::int64_t hi,
               double *out)
{
    double left[W] = {0}, right[W] = {0};
    for (lo += events, hi += events; lo < hi; lo >>= 1, hi >>= 1) {
        if (lo & 1) {
            for (int c = 0; c < W; c++) left[c] = left[c] + tree[lo * W + c];
            lo++;
        }
        if (hi & 1) {
            hi--;
            for (int c = 0; c < W; c++) right[c] = tree[hi * W + c] + right[c];
        }
    }
    for (int c = 0; c < W; c++) out[c] = left[c] + right[c];
}

// A row's sum of per-event values v over the event times it is at risk
// through: cum (the run's cumulative sums of v) at its stop event when it
// has no event time at or before its start, else the tree over v; for
// a tied Efron event the stop event's own term comes from tied_value (its
// share of the set).  A row with no event time at or before its stop has 0.
template <int W>
inline void row_sum(const event_layout &l, std::int64_t k, const double *cum,
                    const double *cum_tied, const double *tree, const double *tied_value,
                    double *out)
{
    const int e = l.stop_event[k];
    if (e < 0) {
        for (int c = 0; c < W; c++) out[c] = 0;
        return;
    }
    const bool tied = tied_row(l, k);
    const std::int64_t slot = tied ? l.tied_slot[e] * static_cast<std::int64_t>(W) : 0;
    const int s = l.start_event ? l.start_event[k] : -1;
    if (s < 0) {
        const double *at = tied ? cum_tied + slot : cum + static_cast<std::int64_t>(e) * W;
        for (int c = 0; c < W; c++) out[c] = at[c];
        return;
    }
    range_sum<W>(tree, l.events, s + 1, tied ? e : e + 1, out);
    if (tied)
        for (int c = 0; c < W; c++) out[c] = out[c] + tied_value[slot + c];
}

// cumhaz_i: L at the row's stop (L(t-) + h_tied(t) for a tied Efron
// event) less L at its start.
inline double row_cumhaz(const event_layout &l, std::int64_t k)
{
    double out;
    row_sum<1>(l, k, l.cumhaz, l.cumhaz_tied, l.hazard_tree, l.hazard_tied, &out);
    return out;
}

/* ---- the covariate sums of a block of columns ---------------------------- */

// Caller's rows read together when columns are moved to sorted order.
constexpr std::int64_t scatter_chunk = 256;

// The block's centred columns in sorted order, row k of xs holding W
// values; the caller's rows are read in order, a chunk at a time, and each
// writes one short run.  xc holds W * scatter_chunk doubles.
template <int W>
void scatter_block(const walk_args &d, const int *cols, const int *rank, double *xc,
                   double *xs)
{
    for (std::int64_t lo = 0; lo < d.n; lo += scatter_chunk) {
        const std::int64_t len = d.n - lo < scatter_chunk ? d.n - lo : scatter_chunk;
        for (int c = 0; c < W; c++) {
            const int j = cols[c];
            const double m = d.means[j];
            double *dst = xc + c * scatter_chunk;
            if (d.x.real[j]) {
                const double *src = d.x.real[j] + lo;
                for (std::int64_t t = 0; t < len; t++) dst[t] = src[t] - m;
            } else {
                const int *src = d.x.whole[j] + lo;
                for (std::int64_t t = 0; t < len; t++)
                    dst[t] = static_cast<double>(src[t]) - m;
            }
        }
        for (std::int64_t t = 0; t < len; t++) {
            const int k = rank[lo + t];
            if (k < 0) continue;
            double *dst = xs + static_cast<std::int64_t>(k) * W;
            for (int c = 0; c < W; c++) dst[c] = xc[c * scatter_chunk + t];
        }
    }
}

// The rows at risk, for forming the sums again: a list with removal by
// swapping in the last entry (m entries each; unused without starts).
struct live_list {
    int *rows;
    int *slot;
    std::int64_t count;
};

// The sums at an event time of the block walk: S0, S1 of the W columns, and
// the same over the time's tied events with their weight.
template <int W>
struct block_sums {
    static constexpr int S = W > 0 ? W : 1;
    double risk, risk_peak;
    double x[S], xx[S], xx_peak[S];
    double tie_risk, tie_weight;
    double tie_x[S];
};

constexpr double kept_fraction = 1.0 / 16;

template <int W, bool Starts>
inline void add_row(const row_record &r, const double *xk, block_sums<W> &s)
{
    const double risk = r.weight * r.ex;
    s.risk = s.risk + risk;
    if (r.status == 1) {
        s.tie_risk = s.tie_risk + risk;
        s.tie_weight = s.tie_weight + r.weight;
        for (int c = 0; c < W; c++) {
            const double rx = xk[c] * risk;
            s.x[c] = s.x[c] + rx;
            s.tie_x[c] = s.tie_x[c] + rx;
            if (Starts) s.xx[c] = s.xx[c] + rx * xk[c];
        }
    } else {
        for (int c = 0; c < W; c++) {
            const double rx = xk[c] * risk;
            s.x[c] = s.x[c] + rx;
            if (Starts) s.xx[c] = s.xx[c] + rx * xk[c];
        }
    }
}

template <int W>
inline void subtract_row(const row_record &r, const double *xk, block_sums<W> &s)
{
    const double risk = r.weight * r.ex;
    s.risk = s.risk - risk;
    for (int c = 0; c < W; c++) {
        const double rx = xk[c] * risk;
        s.x[c] = s.x[c] - rx;
        s.xx[c] = s.xx[c] - rx * xk[c];
    }
}

template <int W>
void form_sums(const row_record *rec, const double *xs, const live_list &lv,
               block_sums<W> &s)
{
    s.risk = 0;
    for (int c = 0; c < W; c++) s.x[c] = s.xx[c] = 0;
    for (std::int64_t q = 0; q < lv.count; q++) {
        const int k = lv.rows[q];
        const double *xk = xs + static_cast<std::int64_t>(k) * W;
        const double risk = rec[k].weight * rec[k].ex;
        s.risk = s.risk + risk;
        for (int c = 0; c < W; c++) {
            const double rx = xk[c] * risk;
            s.x[c] = s.x[c] + rx;
            s.xx[c] = s.xx[c] + rx * xk[c];
        }
    }
    s.risk_peak = s.risk;
    for (int c = 0; c < W; c++) s.xx_peak[c] = s.xx[c];
}

// Over run b backwards, the sums of the rows at risk at each event time e
// (W columns of xs, W values per sorted row; W = 0: the risk sum alone):
// close(e, sums) is called once per event time, from the last down.
template <int W, bool Starts, typename Close>
void walk_run(const event_layout &l, std::int64_t b, const double *xs, live_list &lv,
              Close close)
{
    const row_record *rec = l.rec;
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    block_sums<W> s;
    s.risk = s.risk_peak = 0;
    for (int c = 0; c < block_sums<W>::S; c++) s.x[c] = s.xx[c] = s.xx_peak[c] = 0;
    lv.count = 0;
    std::int64_t k = hi - 1, q = hi - 1;  // q: position in start_order
    for (std::int64_t e = last - 1; e >= first; e--) {
        s.tie_risk = 0;
        s.tie_weight = 0;
        for (int c = 0; c < block_sums<W>::S; c++) s.tie_x[c] = 0;
        for (; k >= l.event_lo[e]; k--) {
            add_row<W, Starts>(rec[k], xs + k * W, s);
            if (Starts) {
                lv.slot[k] = static_cast<int>(lv.count);
                lv.rows[lv.count++] = static_cast<int>(k);
            }
        }
        if (Starts) {
            if (s.risk > s.risk_peak) s.risk_peak = s.risk;
            for (int c = 0; c < W; c++)
                if (s.xx[c] > s.xx_peak[c]) s.xx_peak[c] = s.xx[c];
            const double t = l.event_time[e];
            bool left = false;
            for (; q >= lo; q--) {
                const int r = l.start_order[q] - 1;
                if (l.start[r] < t) break;
                subtract_row<W>(rec[r], xs + static_cast<std::int64_t>(r) * W, s);
                const int at = lv.slot[r];
                const int moved = lv.rows[--lv.count];
                lv.rows[at] = moved;
                lv.slot[moved] = at;
                left = true;
            }
            if (left) {
                bool worn = s.risk < kept_fraction * s.risk_peak;
                for (int c = 0; c < W; c++)
                    worn = worn || s.xx[c] < kept_fraction * s.xx_peak[c];
                if (worn) form_sums<W>(rec, xs, lv, s);
            }
        }
        close(e, static_cast<const block_sums<W> &>(s));
    }
}

// The same over every run, with or without starts.
template <int W, typename Close>
void walk_runs(const event_layout &l, const double *xs, live_list &lv, Close close)
{
    for (std::int64_t b = 0; b < l.runs; b++) {
        if (l.start) walk_run<W, true>(l, b, xs, lv, close);
        else walk_run<W, false>(l, b, xs, lv, close);
    }
}

// Storage of the live list: m entries when there are starts, none without.
inline live_list live_storage(const event_layout &l)
{
    live_list lv;
    lv.rows = l.start ? transient<int>(l.m) : nullptr;
    lv.slot = l.start ? transient<int>(l.m) : nullptr;
    lv.count = 0;
    return lv;
}

}  // namespace tolvanex

#endif
