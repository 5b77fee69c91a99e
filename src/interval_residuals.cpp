/*
 * interval_residuals.cpp: the residuals, the robust (sandwich) variance and
 * the proportional-hazards test of a fit of (start, stop] interval data.
 *
 *   cox_interval_residual_walk(order, start_order, start, time, status,
 *                              weights, offset, shift, strata, x, coef,
 *                              means, use, efron, what, var, cluster)
 *   cox_interval_ph_walk(order, start_order, start, time, status, weights,
 *                        offset, shift, strata, x, coef, means, use, efron,
 *                        transform, pooled, pooled_start)
 *
 * take the arguments of cox_residual_walk and cox_ph_walk with the rows'
 * start times and `start_order` added: the 1-based sorted positions (1 ..
 * length(order)) ordered by stratum and then ascending start.  The first
 * gives what cox_residual_walk gives for the same `what`, the second what
 * cox_ph_walk gives; `pooled_start` orders the sorted positions by start
 * over every stratum (NULL, with `pooled` NULL, for one stratum).
 *
 * A row is at risk at the event times s with start < s <= time.  With the
 * notation of residuals.cpp (S0, S1 over the rows at risk, the tied sets'
 * terms, h, h_tied, dA, dA_tied, L(t), A(t) summed over the event times
 * s <= t of the stratum), a row whose interval begins at start_i has
 *
 *   cumhaz_i = L_i - L(start_i),   cmean_i = A_i - A(start_i),
 *   M_i = d_i - ex_i cumhaz_i,
 *   L_i = d_i (x_i - abar(T_i)) - ex_i (x_i cumhaz_i - cmean_i),
 *
 * where L_i and A_i are taken at its stop time as for right-censored data
 * (Efron's gradual exit of a tied event included).  The test's U is the
 * weighted sum over the events of c(T_k) s_k, the Schoenfeld residuals
 * formed by the same walk; its Kaplan-Meier transform counts at s the
 * weight of the rows with start < s <= time.
 *
 * The walk, per stratum, goes backwards over the event times: rows enter the
 * sums at their stop, and before an event time t is closed the rows whose
 * start is at or after t leave (start_order gives them from the largest
 * start down), subtracting the very terms they added.  Subtraction loses
 * precision when large terms leave a small risk set, so, as in the fit of
 * interval data, the risk sum and the diagonal sums of r x_j^2 of the
 * columns being summed are watched: when any falls below 1/16 of the largest
 * value it held since the sums were formed, every sum is formed again from
 * the rows at risk (kept in a list).  Cauchy-Schwarz bounds the other sums
 * by these.  Then a forward pass adds up L and A, and each row's residual is
 * formed in sorted order.  The caller's rows are read once in their order
 * and written at their sorted positions; every sum over rows is taken in an
 * order fixed by the sorted order, so permuting the caller's rows gives the
 * same bits.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "residual_parts.h"
#include "walk.h"

namespace {

using tolvanex::read_doubles;
using tolvanex::read_ints;
using tolvanex::transient;

constexpr double kept_fraction = 1.0 / 16;
constexpr int block_cols = 4;
constexpr std::int64_t chunk = 256;

using output = tolvanex::residual_output;

// The arguments, checked: those of every walk, the rows' starts and what
// this walk gives.
struct walk_data : tolvanex::walk_args {
    const int *start_order;   // 1-based sorted positions by stratum, start
    const double *start;
    output what;
    const double *var;        // p x p, or nullptr
    const int *cluster;       // codes 1 .. clusters, or nullptr: one per row
    std::int64_t clusters;
};

struct row_record {
    double time, start, weight, ex;
    int status, stratum;
};

// Runs (strata) and event times; per sorted row the index of the event time
// at or before its stop (stop_event) and at or before its start
// (start_event), -1 when there is none in its stratum.
struct layout {
    std::int64_t runs;
    std::int64_t *run_start, *run_event;
    std::int64_t events;
    int *event_lo;
    double *event_time;
    int *terms;
    int *tied_slot;
    std::int64_t tied_sets;
    int *stop_event, *start_event;
    double *cumhaz, *cumhaz_tied;
    double *hazard_tree;   // h(t) at the leaves events .. 2 events - 1
    double *hazard_tied;   // h_tied(t) per slot
};

// Per event time and block column: A(t), abar(t); per tied slot A(t-) + dA_tied.
struct block_events {
    double *cum_mean, *abar, *cum_mean_tied;
    double *mean_tree;     // dA(t) at the leaves, W values per node
    double *dmean_tied;    // dA_tied(t) per slot
};

// The rows at risk, for forming the sums again: a list with removal by
// swapping in the last entry.
struct live_list {
    int *rows;
    int *slot;
    std::int64_t count;
};

static_assert(std::is_trivially_destructible<walk_data>::value
                  && std::is_trivially_destructible<row_record>::value
                  && std::is_trivially_destructible<layout>::value
                  && std::is_trivially_destructible<block_events>::value
                  && std::is_trivially_destructible<live_list>::value,
              "alive across R errors, which jump over destructors");

/* ---- the rows in sorted order ------------------------------------------- */

// Each fitted row's record at its sorted position, with its start, and
// checked: the checks of every walk, and start below time.
void fill_records(const walk_data &d, const int *rank, row_record *rec)
{
    tolvanex::fill_records(d, rank, [&](std::int64_t k, std::int64_t i,
                                        const tolvanex::row_record &r) {
        rec[k] = row_record{r.time, d.start[i], r.weight, r.ex, r.status, r.stratum};
    });
    tolvanex::check_records(
        d, [rec](std::int64_t k) -> const row_record & { return rec[k]; });
    for (std::int64_t k = 0; k < d.m; k++)
        if (!(rec[k].start < rec[k].time))
            Rf_error("'start' must be below 'time' for the rows in 'order' "
                     "(element %lld of 'order')", static_cast<long long>(k + 1));
}

// A permutation of the sorted positions 1 .. m (name), whose rows ascend in
// the key (by stratum first when by_stratum).
void check_positions(const int *pos, std::int64_t m, const row_record *rec,
                     bool by_stratum, bool by_start, const char *name)
{
    int *seen = transient<int>(m);
    for (std::int64_t k = 0; k < m; k++) seen[k] = 0;
    for (std::int64_t q = 0; q < m; q++) {
        const int k = pos[q];
        if (k == NA_INTEGER || k < 1 || k > m || seen[k - 1])
            Rf_error("'%s' must be a permutation of 1 to %lld (element %lld)", name,
                     static_cast<long long>(m), static_cast<long long>(q + 1));
        seen[k - 1] = 1;
        if (q == 0) continue;
        const row_record &a = rec[pos[q - 1] - 1], &b = rec[k - 1];
        const double ka = by_start ? a.start : a.time, kb = by_start ? b.start : b.time;
        const bool sorted = by_stratum ? (a.stratum < b.stratum ||
                                          (a.stratum == b.stratum && ka <= kb))
                                       : ka <= kb;
        if (!sorted)
            Rf_error("'%s' must order the sorted rows by %s%s (element %lld)", name,
                     by_stratum ? "stratum and then " : "",
                     by_start ? "start" : "time", static_cast<long long>(q + 1));
    }
}

bool same_group(const row_record *rec, std::int64_t a, std::int64_t b)
{
    return rec[a].stratum == rec[b].stratum && rec[a].time == rec[b].time;
}

void build_layout(const walk_data &d, const row_record *rec, layout &l)
{
    l.runs = 0;
    l.events = 0;
    for (std::int64_t k = 0; k < d.m;) {
        if (k == 0 || rec[k].stratum != rec[k - 1].stratum) l.runs++;
        std::int64_t g = k;
        bool event = false;
        for (; g < d.m && same_group(rec, k, g); g++) event = event || rec[g].status == 1;
        if (event) l.events++;
        k = g;
    }
    l.run_start = transient<std::int64_t>(l.runs + 1);
    l.run_event = transient<std::int64_t>(l.runs + 1);
    l.event_lo = transient<int>(l.events);
    l.event_time = transient<double>(l.events);
    l.terms = transient<int>(l.events);
    l.tied_slot = transient<int>(l.events);
    l.stop_event = transient<int>(d.m);
    l.start_event = transient<int>(d.m);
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
            l.terms[e] = d.efron ? tied : 1;
            l.tied_slot[e] = l.terms[e] > 1 ? static_cast<int>(l.tied_sets++) : -1;
            e++;
        }
        k = g;
    }
    l.run_start[b] = d.m;
    l.run_event[b] = e;
    // each row's event time at or before its stop, and at or before its start
    for (b = 0; b < l.runs; b++) {
        const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
        std::int64_t at = first - 1;
        for (std::int64_t k = l.run_start[b]; k < l.run_start[b + 1]; k++) {
            while (at + 1 < last && l.event_lo[at + 1] <= k) at++;
            l.stop_event[k] = static_cast<int>(at < first ? -1 : at);
            std::int64_t lo = first, hi = last;  // first event time above start
            while (lo < hi) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                if (l.event_time[mid] <= rec[k].start) lo = mid + 1;
                else hi = mid;
            }
            l.start_event[k] = static_cast<int>(lo - 1 < first ? -1 : lo - 1);
        }
    }
    l.cumhaz = transient<double>(l.events);
    l.cumhaz_tied = transient<double>(l.tied_sets);
    l.hazard_tree = transient<double>(2 * l.events);
    l.hazard_tied = transient<double>(l.tied_sets);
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

/* ---- the backward walk with rows leaving -------------------------------- */

// The running sums of a walk over W columns (W = 0: the risk sum alone).
template <int W>
struct risk_sums {
    static constexpr int S = W > 0 ? W : 1;
    double risk, risk_peak;
    double x[S], xx[S], xx_peak[S];
};

template <int W>
inline void add_row(const row_record &r, const double *xk, risk_sums<W> &s)
{
    const double risk = r.weight * r.ex;
    s.risk = s.risk + risk;
    for (int c = 0; c < W; c++) {
        const double rx = xk[c] * risk;
        s.x[c] = s.x[c] + rx;
        s.xx[c] = s.xx[c] + rx * xk[c];
    }
}

template <int W>
inline void subtract_row(const row_record &r, const double *xk, risk_sums<W> &s)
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
inline void note_peaks(risk_sums<W> &s)
{
    if (s.risk > s.risk_peak) s.risk_peak = s.risk;
    for (int c = 0; c < W; c++)
        if (s.xx[c] > s.xx_peak[c]) s.xx_peak[c] = s.xx[c];
}

// Whether a watched sum fell below kept_fraction of its peak.
template <int W>
inline bool worn(const risk_sums<W> &s)
{
    bool out = s.risk < kept_fraction * s.risk_peak;
    for (int c = 0; c < W; c++) out = out || s.xx[c] < kept_fraction * s.xx_peak[c];
    return out;
}

template <int W>
void form_sums(const row_record *rec, const double *xs, const live_list &lv,
               risk_sums<W> &s)
{
    s.risk = 0;
    for (int c = 0; c < W; c++) s.x[c] = s.xx[c] = 0;
    for (std::int64_t q = 0; q < lv.count; q++) {
        const int k = lv.rows[q];
        add_row<W>(rec[k], xs + static_cast<std::int64_t>(k) * W, s);
    }
    s.risk_peak = s.risk;
    for (int c = 0; c < W; c++) s.xx_peak[c] = s.xx[c];
}

// Over run b backwards.  W = 0: h(t) into cumhaz and h_tied(t) into
// cumhaz_tied; W > 0: abar, dA and dA_tied of the block into be.  Then
// forwards, the cumulative sums in place.
template <int W>
void walk_run(const walk_data &d, const row_record *rec, layout &l, std::int64_t b,
              const double *xs, live_list &lv, block_events &be)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    risk_sums<W> s;
    s.risk = s.risk_peak = 0;
    for (int c = 0; c < W; c++) s.x[c] = s.xx[c] = s.xx_peak[c] = 0;
    lv.count = 0;
    std::int64_t k = hi - 1, q = hi - 1;  // q: position in start_order
    for (std::int64_t e = last - 1; e >= first; e--) {
        const double t = l.event_time[e];
        double tie_risk = 0, tie_weight = 0;
        double tie_x[risk_sums<W>::S] = {0};
        for (; k >= l.event_lo[e]; k--) {
            const double *xk = xs + k * W;
            add_row<W>(rec[k], xk, s);
            lv.slot[k] = static_cast<int>(lv.count);
            lv.rows[lv.count++] = static_cast<int>(k);
            if (rec[k].status == 1 && rec[k].time == t) {
                const double risk = rec[k].weight * rec[k].ex;
                tie_risk = tie_risk + risk;
                tie_weight = tie_weight + rec[k].weight;
                for (int c = 0; c < W; c++) tie_x[c] = tie_x[c] + xk[c] * risk;
            }
        }
        note_peaks<W>(s);
        bool left = false;
        for (; q >= lo; q--) {
            const int r = d.start_order[q] - 1;
            if (rec[r].start < t) break;
            subtract_row<W>(rec[r], xs + static_cast<std::int64_t>(r) * W, s);
            const int at = lv.slot[r];
            const int moved = lv.rows[--lv.count];
            lv.rows[at] = moved;
            lv.slot[moved] = at;
            left = true;
        }
        if (left && worn<W>(s)) form_sums<W>(rec, xs, lv, s);
        const int count = l.terms[e];
        if constexpr (W == 0) {
            double h = 0, h_tied = 0;
            for (int u = 0; u < count; u++) {
                const tolvanex::tied_term g =
                    tolvanex::term_of(count, u, s.risk, tie_risk, tie_weight);
                h = h + g.hazard;
                h_tied = h_tied + (1 - g.frac) * g.hazard;
            }
            l.cumhaz[e] = h;
            l.hazard_tree[l.events + e] = h;
            if (l.tied_slot[e] >= 0) {
                l.cumhaz_tied[l.tied_slot[e]] = h_tied;
                l.hazard_tied[l.tied_slot[e]] = h_tied;
            }
        } else {
            double mean_sum[W] = {0}, dmean[W] = {0}, dmean_tied[W] = {0};
            for (int u = 0; u < count; u++) {
                const tolvanex::tied_term g =
                    tolvanex::term_of(count, u, s.risk, tie_risk, tie_weight);
                const double keep = 1 - g.frac;
                for (int c = 0; c < W; c++) {
                    const double mean = (s.x[c] - g.frac * tie_x[c]) / g.denom;
                    const double mh = mean * g.hazard;
                    mean_sum[c] = mean_sum[c] + mean;
                    dmean[c] = dmean[c] + mh;
                    dmean_tied[c] = dmean_tied[c] + keep * mh;
                }
            }
            for (int c = 0; c < W; c++) {
                be.abar[e * W + c] = mean_sum[c] / static_cast<double>(count);
                be.cum_mean[e * W + c] = dmean[c];
                be.mean_tree[(l.events + e) * W + c] = dmean[c];
            }
            if (l.tied_slot[e] >= 0)
                for (int c = 0; c < W; c++) {
                    const std::int64_t at = l.tied_slot[e] * static_cast<std::int64_t>(W) + c;
                    be.cum_mean_tied[at] = dmean_tied[c];
                    be.dmean_tied[at] = dmean_tied[c];
                }
        }
    }
    // forwards: L(t) and L(t-) + h_tied(t), or A(t) and A(t-) + dA_tied(t)
    if constexpr (W == 0) {
        double cum = 0;
        for (std::int64_t e = first; e < last; e++) {
            if (l.tied_slot[e] >= 0)
                l.cumhaz_tied[l.tied_slot[e]] = cum + l.cumhaz_tied[l.tied_slot[e]];
            cum = cum + l.cumhaz[e];
            l.cumhaz[e] = cum;
        }
    } else {
        double cum[W] = {0};
        for (std::int64_t e = first; e < last; e++) {
            double *dm = be.cum_mean + e * W;
            if (l.tied_slot[e] >= 0) {
                double *dmt = be.cum_mean_tied + l.tied_slot[e] * static_cast<std::int64_t>(W);
                for (int c = 0; c < W; c++) dmt[c] = cum[c] + dmt[c];
            }
            for (int c = 0; c < W; c++) {
                cum[c] = cum[c] + dm[c];
                dm[c] = cum[c];
            }
        }
    }
}

// Whether sorted row k is an Efron event tied with others (it leaves the
// risk set gradually over its own tied set).
inline bool tied_row(const layout &l, const row_record *rec, std::int64_t k)
{
    const int e = l.stop_event[k];
    return e >= 0 && rec[k].status == 1 && l.tied_slot[e] >= 0 &&
           rec[k].time == l.event_time[e];
}

// cumhaz_i = L_i - L(start_i): the cumulative sum when no event time of the
// stratum is at or before the start, else the sum over the row's own event
// times from the tree.
inline double row_cumhaz(const layout &l, const row_record *rec, std::int64_t k)
{
    const int e = l.stop_event[k];
    if (e < 0) return 0;
    const bool tied = tied_row(l, rec, k);
    const int s = l.start_event[k];
    if (s < 0) return tied ? l.cumhaz_tied[l.tied_slot[e]] : l.cumhaz[e];
    double sum;
    range_sum<1>(l.hazard_tree, l.events, s + 1, tied ? e : e + 1, &sum);
    return tied ? sum + l.hazard_tied[l.tied_slot[e]] : sum;
}


// L_i of sorted row k for a block: x the row's W centred values.
template <int W>
inline void score_row(const layout &l, const block_events &be, const row_record *rec,
                      std::int64_t k, const double *x, double *out)
{
    const int e = l.stop_event[k];
    if (e < 0) {
        for (int c = 0; c < W; c++) out[c] = 0;
        return;
    }
    const bool tied = tied_row(l, rec, k);
    const double cumhaz = row_cumhaz(l, rec, k);
    const std::int64_t slot = tied ? l.tied_slot[e] * static_cast<std::int64_t>(W) : 0;
    const int s = l.start_event[k];
    double cmean[W];
    if (s < 0) {
        const double *at_stop = tied ? be.cum_mean_tied + slot
                                     : be.cum_mean + static_cast<std::int64_t>(e) * W;
        for (int c = 0; c < W; c++) cmean[c] = at_stop[c];
    } else {
        range_sum<W>(be.mean_tree, l.events, s + 1, tied ? e : e + 1, cmean);
        if (tied)
            for (int c = 0; c < W; c++) cmean[c] = cmean[c] + be.dmean_tied[slot + c];
    }
    const double ex = rec[k].ex;
    const bool event = rec[k].status == 1;
    const double *abar = be.abar + static_cast<std::int64_t>(e) * W;
    for (int c = 0; c < W; c++) {
        out[c] = event ? (x[c] - abar[c]) - ex * (x[c] * cumhaz - cmean[c])
                       : -(ex * (x[c] * cumhaz - cmean[c]));
    }
}

/* ---- one block of columns ------------------------------------------------ */

// The block's centred columns at the sorted positions, W values per row.
template <int W>
void scatter_block(const walk_data &d, const int *cols, const int *rank, double *xs)
{
    for (int c = 0; c < W; c++) {
        const int j = cols[c];
        const double m = d.means[j];
        for (std::int64_t i = 0; i < d.n; i++) {
            const int k = rank[i];
            if (k < 0) continue;
            xs[static_cast<std::int64_t>(k) * W + c] = d.x.at(j, i) - m;
        }
    }
}

struct block_work {
    const int *rank;
    const int *cluster_code;  // per sorted row, 0-based, or nullptr
    double *xs;
    live_list lv;
    block_events be;
    std::int64_t event_rows;
    double *out;              // the residuals' matrix, or nullptr
    double *sums;             // clusters x p, row-major
};

template <int W>
void walk_block(const walk_data &d, const row_record *rec, layout &l, const int *cols,
                block_work &w)
{
    scatter_block<W>(d, cols, w.rank, w.xs);
    for (std::int64_t b = 0; b < l.runs; b++) walk_run<W>(d, rec, l, b, w.xs, w.lv, w.be);
    build_tree<W>(w.be.mean_tree, l.events);
    const std::int64_t p = d.x.p;
    double value[W];
    if (d.what == output::schoenfeld || d.what == output::scaled_schoenfeld) {
        std::int64_t q = 0;
        for (std::int64_t k = 0; k < d.m; k++) {
            if (rec[k].status != 1) continue;
            const double *abar = w.be.abar + static_cast<std::int64_t>(l.stop_event[k]) * W;
            for (int c = 0; c < W; c++)
                w.out[q + cols[c] * w.event_rows] = w.xs[k * W + c] - abar[c];
            q++;
        }
        return;
    }
    for (std::int64_t k = 0; k < d.m; k++) {
        score_row<W>(l, w.be, rec, k, w.xs + k * W, value);
        if (d.what == output::sandwich) {
            const std::int64_t g = w.cluster_code ? w.cluster_code[k] : k;
            double *dst = w.sums + g * p;
            for (int c = 0; c < W; c++) dst[cols[c]] = dst[cols[c]] + rec[k].weight * value[c];
        } else {
            const std::int64_t i = d.order[k] - 1;
            for (int c = 0; c < W; c++) w.out[i + cols[c] * d.n] = value[c];
        }
    }
}

void walk_blocks(const walk_data &d, const row_record *rec, layout &l, const int *cols,
                 int count, block_work &w)
{
    for (int first = 0; first < count; first += block_cols) {
        const int width = count - first < block_cols ? count - first : block_cols;
        switch (width) {
        case 4: walk_block<4>(d, rec, l, cols + first, w); break;
        case 3: walk_block<3>(d, rec, l, cols + first, w); break;
        case 2: walk_block<2>(d, rec, l, cols + first, w); break;
        default: walk_block<1>(d, rec, l, cols + first, w); break;
        }
    }
}

// The arguments both entry points share, checked, and the sorted records,
// layout and cumulative hazard.
struct prepared {
    int *rank;
    row_record *rec;
    layout l;
    std::int64_t event_rows;
};

void read_common(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                 SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x, SEXP coef,
                 SEXP means, SEXP use, SEXP efron, walk_data &d)
{
    tolvanex::read_walk_args(order, time, status, weights, offset, shift, strata, x, coef,
                             means, use, efron, d);
    d.start_order = read_ints(start_order, d.m, "start_order");
    d.start = read_doubles(start, d.n, "start");
}

void prepare(const walk_data &d, prepared &pr)
{
    pr.rank = transient<int>(d.n);
    tolvanex::rank_rows(d, pr.rank);
    pr.rec = transient<row_record>(d.m);
    fill_records(d, pr.rank, pr.rec);
    check_positions(d.start_order, d.m, pr.rec, true, true, "start_order");
    build_layout(d, pr.rec, pr.l);
    live_list lv;
    lv.rows = transient<int>(d.m);
    lv.slot = transient<int>(d.m);
    block_events none = {nullptr, nullptr, nullptr, nullptr, nullptr};
    for (std::int64_t b = 0; b < pr.l.runs; b++)
        walk_run<0>(d, pr.rec, pr.l, b, nullptr, lv, none);
    build_tree<1>(pr.l.hazard_tree, pr.l.events);
    pr.event_rows = 0;
    for (std::int64_t k = 0; k < d.m; k++) pr.event_rows += pr.rec[k].status;
}

// Working storage of the block walks over the used columns; out and sums
// filled in by the caller.
int used_columns(const walk_data &d, int *cols)
{
    int count = 0;
    for (int j = 0; j < d.x.p; j++)
        if (d.use[j]) cols[count++] = j;
    return count;
}

void block_storage(const walk_data &d, const prepared &pr, int count, block_work &w)
{
    const int width = count < block_cols ? count : block_cols;
    w.rank = pr.rank;
    w.xs = transient<double>(d.m * width);
    w.lv.rows = transient<int>(d.m);
    w.lv.slot = transient<int>(d.m);
    w.be.cum_mean = transient<double>(pr.l.events * width);
    w.be.abar = transient<double>(pr.l.events * width);
    w.be.cum_mean_tied = transient<double>(pr.l.tied_sets * width);
    w.be.mean_tree = transient<double>(2 * pr.l.events * width);
    w.be.dmean_tied = transient<double>(pr.l.tied_sets * width);
    w.event_rows = pr.event_rows;
}

/* ---- the proportional-hazards test's transforms ------------------------- */

enum class transform_kind { km, rank, identity, log };

// g of every event row (numbered in sorted order, event_of[k] >= 0), over
// the rows of every stratum in ascending time (pooled: sorted positions).
void transform_times(const walk_data &d, const row_record *rec, const int *event_of,
                     transform_kind kind, const int *pooled, const int *pooled_start,
                     double *g)
{
    auto at = [&](std::int64_t q) -> std::int64_t { return pooled[q] - 1; };
    if (kind == transform_kind::identity || kind == transform_kind::log) {
        for (std::int64_t k = 0; k < d.m; k++)
            if (event_of[k] >= 0)
                g[event_of[k]] = kind == transform_kind::log ? std::log(rec[k].time) : rec[k].time;
        return;
    }
    if (kind == transform_kind::rank) {
        std::int64_t before = 0;
        for (std::int64_t q = 0; q < d.m;) {
            const double t = rec[at(q)].time;
            std::int64_t end = q, tied = 0;
            for (; end < d.m && rec[at(end)].time == t; end++) tied += rec[at(end)].status;
            const double rank = static_cast<double>(before) + static_cast<double>(tied + 1) / 2;
            for (std::int64_t r = q; r < end; r++)
                if (event_of[at(r)] >= 0) g[event_of[at(r)]] = rank;
            before += tied;
            q = end;
        }
        return;
    }
    // Kaplan-Meier with rows leaving: n_s, the weight of the rows with
    // start < s <= time, from the largest time down (rows enter at their
    // time and leave once s is at or below their start), formed again from
    // the rows at risk when it falls below 1/16 of its peak; then S(t-)
    // forwards over the times.
    double *at_risk = transient<double>(d.m);
    int *rows = transient<int>(d.m), *slot = transient<int>(d.m);
    std::int64_t count = 0, s = d.m - 1;
    double weight = 0, peak = 0;
    for (std::int64_t q = d.m - 1; q >= 0;) {
        const double t = rec[at(q)].time;
        std::int64_t lo = q;
        for (; lo >= 0 && rec[at(lo)].time == t; lo--) {
            const int k = static_cast<int>(at(lo));
            weight = weight + rec[k].weight;
            slot[k] = static_cast<int>(count);
            rows[count++] = k;
        }
        if (weight > peak) peak = weight;
        bool left = false;
        for (; s >= 0; s--) {
            const int k = pooled_start[s] - 1;
            if (rec[k].start < t) break;
            weight = weight - rec[k].weight;
            const int moved = rows[--count];
            rows[slot[k]] = moved;
            slot[moved] = slot[k];
            left = true;
        }
        if (left && weight < kept_fraction * peak) {
            weight = 0;
            for (std::int64_t r = 0; r < count; r++) weight = weight + rec[rows[r]].weight;
            peak = weight;
        }
        for (std::int64_t r = lo + 1; r <= q; r++) at_risk[r] = weight;
        q = lo;
    }
    double surv = 1;
    for (std::int64_t q = 0; q < d.m;) {
        const double t = rec[at(q)].time;
        std::int64_t end = q;
        double event_weight = 0;
        for (; end < d.m && rec[at(end)].time == t; end++)
            if (rec[at(end)].status == 1) event_weight = event_weight + rec[at(end)].weight;
        const double value = 1 - surv;
        for (std::int64_t r = q; r < end; r++)
            if (event_of[at(r)] >= 0) g[event_of[at(r)]] = value;
        if (event_weight > 0) surv = surv * (1 - event_weight / at_risk[q]);
        q = end;
    }
}

}  // namespace

SEXP cox_interval_residual_walk(SEXP order, SEXP start_order, SEXP start, SEXP time,
                                SEXP status, SEXP weights, SEXP offset, SEXP shift,
                                SEXP strata, SEXP x, SEXP coef, SEXP means, SEXP use,
                                SEXP efron, SEXP what, SEXP var, SEXP cluster)
{
    walk_data d;
    read_common(order, start_order, start, time, status, weights, offset, shift, strata,
                x, coef, means, use, efron, d);
    const int p = d.x.p;
    d.what = tolvanex::read_residual_output(what);
    d.var = tolvanex::read_variance(var, p, d.what);
    d.cluster = tolvanex::read_cluster_codes(cluster, d.n, d.order, d.m, &d.clusters);

    prepared pr;
    prepare(d, pr);
    const row_record *rec = pr.rec;
    layout &l = pr.l;

    if (d.what == output::martingale || d.what == output::deviance) {
        SEXP resid = PROTECT(Rf_allocVector(REALSXP, d.n));
        double *out = REAL(resid);
        for (std::int64_t i = 0; i < d.n; i++)
            if (pr.rank[i] < 0) out[i] = NA_REAL;
        const bool dev = d.what == output::deviance;
        for (std::int64_t k = 0; k < d.m; k++) {
            const double m = rec[k].status - rec[k].ex * row_cumhaz(l, rec, k);
            out[d.order[k] - 1] = dev ? tolvanex::deviance_residual(m, rec[k].status) : m;
        }
        UNPROTECT(1);
        return resid;
    }

    const bool per_row = d.what == output::score || d.what == output::dfbeta ||
                         d.what == output::dfbetas;
    int nprotect = 0;
    SEXP resid = R_NilValue;
    double *out = nullptr;
    if (d.what != output::sandwich) {
        const std::int64_t rows = per_row ? d.n : pr.event_rows;
        resid = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows), p));
        nprotect++;
        out = REAL(resid);
        const double unfitted = d.what == output::score ? NA_REAL : 0;
        for (int j = 0; j < p; j++)
            for (std::int64_t i = 0; i < rows; i++)
                out[i + j * rows] = !d.use[j] ? 0 : (per_row && pr.rank[i] < 0 ? unfitted : 0);
    }
    int *cols = transient<int>(p);
    const int count = used_columns(d, cols);
    block_work w;
    w.out = out;
    w.sums = nullptr;
    w.cluster_code = nullptr;
    if (d.what == output::sandwich) {
        const std::int64_t len = d.clusters * p;
        w.sums = transient<double>(len);
        for (std::int64_t k = 0; k < len; k++) w.sums[k] = 0;
        if (d.cluster) {
            int *code = transient<int>(d.m);
            for (std::int64_t k = 0; k < d.m; k++) code[k] = d.cluster[d.order[k] - 1] - 1;
            w.cluster_code = code;
        }
    }
    if (count > 0) {
        block_storage(d, pr, count, w);
        walk_blocks(d, rec, l, cols, count, w);
    }

    if (d.what == output::sandwich) {
        SEXP result = tolvanex::sandwich_result(w.sums, d.clusters, p, d.var);
        UNPROTECT(nprotect);
        return result;
    }

    if (d.what == output::dfbeta || d.what == output::dfbetas) {
        tolvanex::finish_dfbeta(out, d.n, p, d.var, d.weights, pr.rank,
                                d.what == output::dfbetas);
    } else if (d.what == output::scaled_schoenfeld) {
        double event_weight = 0;
        for (std::int64_t k = 0; k < d.m; k++)
            if (rec[k].status == 1) event_weight = event_weight + rec[k].weight;
        tolvanex::finish_scaled_schoenfeld(out, pr.event_rows, p, d.var, event_weight,
                                           d.coef, d.use);
    }
    if (d.what == output::schoenfeld || d.what == output::scaled_schoenfeld) {
        SEXP rows = PROTECT(Rf_allocVector(INTSXP, pr.event_rows));
        nprotect++;
        int *r = INTEGER(rows);
        std::int64_t q = 0;
        for (std::int64_t k = 0; k < d.m; k++)
            if (rec[k].status == 1) r[q++] = d.order[k];
        Rf_setAttrib(resid, Rf_install("row"), rows);
    }
    UNPROTECT(nprotect);
    return resid;
}

SEXP cox_interval_ph_walk(SEXP order, SEXP start_order, SEXP start, SEXP time,
                          SEXP status, SEXP weights, SEXP offset, SEXP shift,
                          SEXP strata, SEXP x, SEXP coef, SEXP means, SEXP use,
                          SEXP efron, SEXP transform, SEXP pooled, SEXP pooled_start)
{
    walk_data d;
    read_common(order, start_order, start, time, status, weights, offset, shift, strata,
                x, coef, means, use, efron, d);
    const int p = d.x.p;
    if (TYPEOF(transform) != INTSXP || XLENGTH(transform) != 1 ||
        INTEGER(transform)[0] < 0 || INTEGER(transform)[0] > 3)
        Rf_error("'transform' must be 0L (km), 1L (rank), 2L (identity) or 3L (log)");
    const transform_kind kind = static_cast<transform_kind>(INTEGER(transform)[0]);
    if (Rf_isNull(pooled) != Rf_isNull(pooled_start))
        Rf_error("'pooled' and 'pooled_start' must both be NULL or both be given");
    d.what = output::schoenfeld;
    d.var = nullptr;
    d.cluster = nullptr;
    d.clusters = 0;

    prepared pr;
    prepare(d, pr);
    const row_record *rec = pr.rec;
    const std::int64_t events = pr.event_rows;
    const int *by_time = Rf_isNull(pooled) ? nullptr : read_ints(pooled, d.m, "pooled");
    const int *by_start = Rf_isNull(pooled) ? nullptr
                                            : read_ints(pooled_start, d.m, "pooled_start");
    if (by_time) {
        check_positions(by_time, d.m, rec, false, false, "pooled");
        check_positions(by_start, d.m, rec, false, true, "pooled_start");
    } else {
        if (pr.l.runs > 1)
            Rf_error("'pooled' must be given for rows of several strata");
        int *identity = transient<int>(d.m);
        for (std::int64_t k = 0; k < d.m; k++) identity[k] = static_cast<int>(k + 1);
        by_time = identity;
        by_start = d.start_order;
    }

    int *event_of = transient<int>(d.m);
    std::int64_t q = 0;
    for (std::int64_t k = 0; k < d.m; k++) event_of[k] = rec[k].status == 1 ? static_cast<int>(q++) : -1;

    int nprotect = 0;
    SEXP g_out = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP time_out = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP weight_out = PROTECT(Rf_allocVector(REALSXP, events));
    SEXP score = PROTECT(Rf_allocVector(REALSXP, p));
    nprotect += 4;
    double *g = REAL(g_out);
    transform_times(d, rec, event_of, kind, by_time, by_start, g);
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

    // U from the Schoenfeld residuals of the used columns, in sorted order
    double *u = REAL(score);
    for (int j = 0; j < p; j++) u[j] = 0;
    int *cols = transient<int>(p);
    const int count = used_columns(d, cols);
    if (count > 0) {
        block_work w;
        w.sums = nullptr;
        w.cluster_code = nullptr;
        w.out = transient<double>(events * p);
        block_storage(d, pr, count, w);
        walk_blocks(d, rec, pr.l, cols, count, w);
        for (int a = 0; a < count; a++) {
            const int j = cols[a];
            const double *s = w.out + static_cast<std::int64_t>(j) * events;
            double sum = 0;
            std::int64_t e = 0;
            for (std::int64_t k = 0; k < d.m; k++) {
                if (event_of[k] < 0) continue;
                sum = sum + rec[k].weight * (c[e] * s[e]);
                e++;
            }
            u[j] = sum;
        }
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
