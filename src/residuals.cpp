/*
 * residuals.cpp: the walk behind the residuals of a fit and its robust
 * (sandwich) variance.
 *
 *   cox_residual_walk(order, time, status, weights, offset, shift, strata, x,
 *                     coef, means, use, efron, what, var, cluster)
 *
 * reads the fitted rows in their sorted order (order: 1-based indices into
 * the caller's rows, sorted by stratum and then time) and gives, as `what`
 * asks, one of
 *
 *   "martingale"         M_i, one per caller's row (NA for rows not fitted);
 *   "deviance"           sign(M_i) sqrt(-2 (M_i + d_i log(d_i - M_i))), the same;
 *   "score"              L_i, n x p (NA rows for rows not fitted);
 *   "dfbeta"             V (w_i L_i), n x p (0 for rows not fitted);
 *   "dfbetas"            the same, column j divided by sqrt(V_jj);
 *   "schoenfeld"         s_i, one row per fitted event in sorted order;
 *   "scaled_schoenfeld"  b + W V s_i, W the total weight of the events;
 *   "sandwich"           g_c = sum over the rows of cluster c of w_i L_i,
 *                        the meat B = sum over c of g_c g_c', the score
 *                        U = sum over c of g_c and, with var, V B V.
 *
 * Columns j with use[j] FALSE are not computed: they come back as 0.
 *
 * The quantities.  Row i has weight w_i, status d_i, covariates x_i centred
 * at `means`, linear predictor eta_i = cap(offset_i - shift + x_i'b) (the cap
 * to [-200, 22] of the fit), ex_i = exp(eta_i) and risk r_i = w_i ex_i.  At
 * an event time t of a stratum, S0 = sum of r_i and S1 = sum of r_i x_i over
 * the rows at risk (time >= t), S0_tied and S1_tied the same over the d
 * tied events, dw their total weight.  The tied set has K terms: K = d under
 * Efron, K = 1 under Breslow; term k has fraction f_k = k / d (0 for
 * Breslow), weight wbar = dw / K, denominator D_k = S0 - f_k S0_tied, mean
 * m_k = (S1 - f_k S1_tied) / D_k and hazard hz_k = wbar / D_k.  Then
 *
 *   abar(t) = (sum_k m_k) / K                the mean the events are compared with,
 *   h(t) = sum_k hz_k,                       h_tied(t) = sum_k (1 - f_k) hz_k,
 *   dA(t) = sum_k m_k hz_k,                  dA_tied(t) = sum_k (1 - f_k) m_k hz_k,
 *
 * and over the event times s <= t of the stratum L(t) = sum h(s) and A(t) =
 * sum dA(s).  A row at risk through the event time e(i), the last one at or
 * before its time, has cumhaz_i = L(e(i)) and A_i = A(e(i)); an event tied
 * with others under Efron leaves the risk set gradually over its own tied
 * set, so it has L(t-) + h_tied(t) and A(t-) + dA_tied(t) at its own time t.
 * A row before the first event time of its stratum has 0 for both.  So
 *
 *   M_i = d_i - ex_i cumhaz_i,
 *   L_i = d_i (x_i - abar(T_i)) - ex_i (x_i cumhaz_i - A_i),
 *   s_i = x_i - abar(T_i)   (events).
 *
 * sum_i w_i L_i is the score of the fit and sum_i w_i M_i is 0 in each
 * stratum.  Every sum over rows is taken in the sorted order and the sums
 * over clusters in the order of their codes, so that a permutation of the
 * caller's rows gives the same bits.
 *
 * The steps, each over plain arrays.  One read of the caller's rows in
 * order gives each fitted row's record (time, weight, exp(eta), status,
 * stratum) at its sorted position, the linear predictors formed a chunk of
 * rows at a time; per stratum a backward walk gives S0 and the tied sums,
 * hence h and h_tied at each event time, and a forward one L.  Then the
 * covariates, block_cols columns at a time: scattered into sorted order (each
 * caller's row, read in order, writes one short run of doubles), walked
 * backwards for S1 and the tied sums (with S0 again), hence abar, dA and
 * dA_tied at each event time, added forwards into A, and each row's residual
 * formed in sorted order, so that the walk's sums are read in sequence.  The
 * per-row types go through a row-major stage in the caller's order (one
 * short run written per row) and are then copied into the output's columns;
 * the Schoenfeld residuals and the clusters' sums are in sorted order already.
 * Memory besides the output: about 100 bytes per row (the records, the
 * scattered block, the stage) and 85 per event time, plus, for "sandwich",
 * the clusters' sums (p doubles per cluster).
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "residual_parts.h"
#include "walk.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over a block's columns and over output rows update independent
// elements, each in its own fixed order; vectorising them keeps every result
// bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::row_record;
using tolvanex::tied_term;
using tolvanex::transient;

// Covariates walked together: a scattered row of a block is a few
// contiguous doubles.
constexpr int block_cols = 4;

// Caller's rows read together.
constexpr std::int64_t chunk = 256;

using output = tolvanex::residual_output;

// The arguments, checked: those of every walk, and what this one gives.
struct walk_data : tolvanex::walk_args {
    output what;
    const double *var;    // p x p, or nullptr
    const int *cluster;   // codes 1 .. clusters, or nullptr: one per row
    std::int64_t clusters;
};

// Stratum runs and event times.  An event time's tied set has `terms[e]`
// terms (its d events under Efron, 1 under Breslow); a set of several Efron
// terms has a slot among the `tied_sets`.
struct layout {
    std::int64_t runs;
    std::int64_t *run_start;    // runs + 1
    std::int64_t *run_event;    // runs + 1: index of each run's first event time
    std::int64_t events;        // event times, over all runs
    int *event_lo;              // first sorted row with the event's time
    int *terms;
    int *tied_slot;             // -1 for a set of one term
    std::int64_t tied_sets;
    double *cumhaz;             // per event time: L(t)
    double *cumhaz_tied;        // per slot: L(t-) + h_tied(t)
};

// Per event time, one block of columns, block_cols values each: A(t) and
// abar(t); per Efron set of several events A(t-) + dA_tied(t).
struct block_events {
    double *cum_mean;
    double *abar;
    double *cum_mean_tied;
};

static_assert(std::is_trivially_destructible<walk_data>::value
                  && std::is_trivially_destructible<layout>::value
                  && std::is_trivially_destructible<block_events>::value,
              "alive across R errors, which jump over destructors");

/* ---- argument checks ----------------------------------------------------- */


/* ---- the rows in sorted order ------------------------------------------- */

// Rows a and b are in one tied group: same stratum and time.
bool same_group(const row_record *rec, std::int64_t a, std::int64_t b)
{
    return rec[a].stratum == rec[b].stratum && rec[a].time == rec[b].time;
}

// Counts the runs and event times (sizes only).
void count_layout(const walk_data &d, const row_record *rec, layout &l)
{
    l.runs = 0;
    l.events = 0;
    std::int64_t k = 0;
    while (k < d.m) {
        if (k == 0 || rec[k].stratum != rec[k - 1].stratum) l.runs++;
        std::int64_t g = k;
        bool event = false;
        for (; g < d.m && same_group(rec, k, g); g++) event = event || rec[g].status == 1;
        if (event) l.events++;
        k = g;
    }
}

// Fills the runs, each event time's first row, its number of terms and its
// slot among the Efron sets of several terms.
void fill_layout(const walk_data &d, const row_record *rec, layout &l)
{
    std::int64_t b = 0, e = 0;
    l.tied_sets = 0;
    std::int64_t k = 0;
    while (k < d.m) {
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
            l.terms[e] = d.efron ? tied : 1;
            l.tied_slot[e] = l.terms[e] > 1 ? static_cast<int>(l.tied_sets++) : -1;
            e++;
        }
        k = g;
    }
    l.run_start[b] = d.m;
    l.run_event[b] = e;
}

/* ---- the terms of the tied sets and the cumulative hazards -------------- */

// Term t of event e's tied set, from the risk-set sums at e.
inline tied_term term_at(const layout &l, std::int64_t e, int t, double risk_sum,
                         double tie_risk, double tie_weight)
{
    return tolvanex::term_of(l.terms[e], t, risk_sum, tie_risk, tie_weight);
}

// Over one run: backwards, S0 and the tied sums at each event time, hence
// h(t) and h_tied(t); then forwards, L(t) and L(t-) + h_tied(t).
void cumulative_hazard(const row_record *rec, layout &l, std::int64_t b)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    std::int64_t e = last - 1;
    double risk_sum = 0, tie_risk = 0, tie_weight = 0;
    for (std::int64_t k = hi - 1; k >= lo; k--) {
        const double risk = rec[k].weight * rec[k].ex;
        risk_sum = risk_sum + risk;
        if (rec[k].status == 1) {
            tie_risk = tie_risk + risk;
            tie_weight = tie_weight + rec[k].weight;
        }
        if (e < first || k != l.event_lo[e]) continue;
        double h = 0, h_tied = 0;
        for (int t = 0; t < l.terms[e]; t++) {
            const tied_term q = term_at(l, e, t, risk_sum, tie_risk, tie_weight);
            h = h + q.hazard;
            h_tied = h_tied + (1 - q.frac) * q.hazard;
        }
        l.cumhaz[e] = h;
        if (l.tied_slot[e] >= 0) l.cumhaz_tied[l.tied_slot[e]] = h_tied;
        tie_risk = 0;
        tie_weight = 0;
        e--;
    }
    double cumhaz = 0;
    for (e = first; e < last; e++) {
        if (l.tied_slot[e] >= 0)
            l.cumhaz_tied[l.tied_slot[e]] = cumhaz + l.cumhaz_tied[l.tied_slot[e]];
        cumhaz = cumhaz + l.cumhaz[e];
        l.cumhaz[e] = cumhaz;
    }
}

// Calls f(k, e, tied) for the sorted rows of run b: e = e(k) (-1 before the
// run's first event time), tied whether row k is an Efron event tied with
// others.
template <typename F>
void each_row(const row_record *rec, const layout &l, std::int64_t b, F f)
{
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    std::int64_t e = first - 1;
    for (std::int64_t k = l.run_start[b]; k < l.run_start[b + 1]; k++) {
        while (e + 1 < last && l.event_lo[e + 1] <= k) e++;
        const bool before = e < first;
        f(k, before ? -1 : e, !before && rec[k].status == 1 && l.tied_slot[e] >= 0);
    }
}

inline double row_cumhaz(const layout &l, std::int64_t e, bool tied)
{
    return e < 0 ? 0 : (tied ? l.cumhaz_tied[l.tied_slot[e]] : l.cumhaz[e]);
}


/* ---- one block of columns ------------------------------------------------ */

// The centred values of the block's columns at caller's rows lo .. lo+len-1:
// xc[c * chunk + t].
template <int W>
void read_chunk(const walk_data &d, const int *cols, std::int64_t lo, std::int64_t len,
                double *xc)
{
    for (int c = 0; c < W; c++) {
        const int j = cols[c];
        const double m = d.means[j];
        double *dst = xc + c * chunk;
        if (d.x.real[j]) {
            const double *src = d.x.real[j] + lo;
            for (std::int64_t t = 0; t < len; t++) dst[t] = src[t] - m;
        } else {
            const int *src = d.x.whole[j] + lo;
            for (std::int64_t t = 0; t < len; t++) dst[t] = static_cast<double>(src[t]) - m;
        }
    }
}

// The block's centred columns in sorted order, row k of xs holding W values;
// the caller's rows are read in order and each writes one short run.
template <int W>
void scatter_block(const walk_data &d, const int *cols, const int *rank, double *xc,
                   double *xs)
{
    for (std::int64_t lo = 0; lo < d.n; lo += chunk) {
        const std::int64_t len = d.n - lo < chunk ? d.n - lo : chunk;
        read_chunk<W>(d, cols, lo, len, xc);
        for (std::int64_t t = 0; t < len; t++) {
            const int k = rank[lo + t];
            if (k < 0) continue;
            double *dst = xs + static_cast<std::int64_t>(k) * W;
            for (int c = 0; c < W; c++) dst[c] = xc[c * chunk + t];
        }
    }
}

// The backward walk over one run for a block: S0, S1 and their tied sums,
// and at each event time abar, dA and, for an Efron set of several terms,
// dA_tied (dA into cum_mean and dA_tied into cum_mean_tied, until
// forward_block adds them up).
template <int W>
void backward_block(const row_record *rec, const layout &l, std::int64_t b,
                    const double *xs, block_events &be)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    std::int64_t e = l.run_event[b + 1] - 1;
    double risk_sum = 0, tie_risk = 0, tie_weight = 0;
    double xsum[W] = {0}, tie_xsum[W] = {0};
    for (std::int64_t k = hi - 1; k >= lo; k--) {
        const double risk = rec[k].weight * rec[k].ex;
        const double *xk = xs + k * W;
        risk_sum = risk_sum + risk;
        if (rec[k].status == 1) {
            tie_risk = tie_risk + risk;
            tie_weight = tie_weight + rec[k].weight;
            for (int c = 0; c < W; c++) {
                const double rx = xk[c] * risk;
                xsum[c] = xsum[c] + rx;
                tie_xsum[c] = tie_xsum[c] + rx;
            }
        } else {
            for (int c = 0; c < W; c++) xsum[c] = xsum[c] + xk[c] * risk;
        }
        if (e < l.run_event[b] || k != l.event_lo[e]) continue;
        double mean_sum[W] = {0}, dmean[W] = {0}, dmean_tied[W] = {0};
        for (int t = 0; t < l.terms[e]; t++) {
            const tied_term q = term_at(l, e, t, risk_sum, tie_risk, tie_weight);
            const double keep = 1 - q.frac;
            for (int c = 0; c < W; c++) {
                const double mean = (xsum[c] - q.frac * tie_xsum[c]) / q.denom;
                const double mh = mean * q.hazard;
                mean_sum[c] = mean_sum[c] + mean;
                dmean[c] = dmean[c] + mh;
                dmean_tied[c] = dmean_tied[c] + keep * mh;
            }
        }
        const double count = static_cast<double>(l.terms[e]);
        double *abar = be.abar + e * W;
        double *dm = be.cum_mean + e * W;
        for (int c = 0; c < W; c++) {
            abar[c] = mean_sum[c] / count;
            dm[c] = dmean[c];
            tie_xsum[c] = 0;
        }
        if (l.tied_slot[e] >= 0) {
            double *dmt = be.cum_mean_tied + l.tied_slot[e] * static_cast<std::int64_t>(W);
            for (int c = 0; c < W; c++) dmt[c] = dmean_tied[c];
        }
        tie_risk = 0;
        tie_weight = 0;
        e--;
    }
}

// A(t) = sum over event times s <= t of dA(s), and A(t-) + dA_tied(t), in
// place over one run.
template <int W>
void forward_block(const layout &l, std::int64_t b, block_events &be)
{
    double cum[W] = {0};
    for (std::int64_t e = l.run_event[b]; e < l.run_event[b + 1]; e++) {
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

// L_i for one row and block: d_i (x_i - abar) - ex_i (x_i cumhaz_i - A_i),
// x the row's W centred values.
template <int W>
inline void score_row(const layout &l, const block_events &be, std::int64_t e, bool tied,
                      bool event, double ex, const double *x, double *out)
{
    if (e < 0) {
        for (int c = 0; c < W; c++) out[c] = 0;
        return;
    }
    const double cumhaz = row_cumhaz(l, e, tied);
    const double *cum_mean = tied ? be.cum_mean_tied + l.tied_slot[e] * static_cast<std::int64_t>(W)
                                  : be.cum_mean + e * W;
    if (event) {
        const double *abar = be.abar + e * W;
        for (int c = 0; c < W; c++) {
            out[c] = (x[c] - abar[c]) - ex * (x[c] * cumhaz - cum_mean[c]);
        }
    } else {
        for (int c = 0; c < W; c++) {
            out[c] = -(ex * (x[c] * cumhaz - cum_mean[c]));
        }
    }
}

// The score residuals of the block, formed in sorted order (sequential reads
// of the walk's sums) and written to the caller's rows of the row-major
// stage, W values per row; then copied into columns cols of out (n rows),
// rows not fitted getting `unfitted`.
template <int W>
void emit_rows(const walk_data &d, const row_record *rec, const layout &l,
               const block_events &be, const int *cols, const int *rank,
               const double *xs, double unfitted, double *stage, double *out)
{
    for (std::int64_t b = 0; b < l.runs; b++)
        each_row(rec, l, b, [&](std::int64_t k, std::int64_t e, bool tied) {
            double *dst = stage + static_cast<std::int64_t>(d.order[k] - 1) * W;
            score_row<W>(l, be, e, tied, rec[k].status == 1, rec[k].ex, xs + k * W, dst);
        });
    // one read of the stage, writing the W columns side by side
    double *col[W];
    for (int c = 0; c < W; c++) col[c] = out + cols[c] * d.n;
    for (std::int64_t i = 0; i < d.n; i++) {
        const double *row = stage + i * W;
        if (rank[i] < 0)
            for (int c = 0; c < W; c++) col[c][i] = unfitted;
        else
            for (int c = 0; c < W; c++) col[c][i] = row[c];
    }
}

// The Schoenfeld residuals of the block, the events in sorted order.
template <int W>
void emit_events(const row_record *rec, const layout &l, const block_events &be,
                 const int *cols, const double *xs, std::int64_t events, double *out)
{
    std::int64_t q = 0;
    for (std::int64_t b = 0; b < l.runs; b++)
        each_row(rec, l, b, [&](std::int64_t k, std::int64_t e, bool) {
            if (rec[k].status != 1) return;
            const double *xk = xs + k * W;
            const double *abar = be.abar + e * W;
            for (int c = 0; c < W; c++) out[q + cols[c] * events] = xk[c] - abar[c];
            q++;
        });
}

// The clusters' sums of w_i L_i for the block, adding the rows in sorted
// order: sums[g * p + j], g the cluster's code - 1.  With codes the block's
// sums are added up in `local` (W per cluster, compact) and then copied;
// with every row its own cluster (no codes), g = k and each sum is the
// row's own value.
template <int W>
void emit_clusters(const walk_data &d, const row_record *rec, const layout &l,
                   const block_events &be, const int *cols, const double *xs,
                   const int *code, double *local, double *sums)
{
    const std::int64_t p = d.x.p;
    double value[W];
    if (code)
        for (std::int64_t k = 0; k < d.clusters * W; k++) local[k] = 0;
    for (std::int64_t b = 0; b < l.runs; b++)
        each_row(rec, l, b, [&](std::int64_t k, std::int64_t e, bool tied) {
            score_row<W>(l, be, e, tied, rec[k].status == 1, rec[k].ex, xs + k * W, value);
            const double w = rec[k].weight;
            if (code) {
                double *g = local + code[k] * static_cast<std::int64_t>(W);
                for (int c = 0; c < W; c++) g[c] = g[c] + w * value[c];
            } else {
                double *g = sums + k * p;
                for (int c = 0; c < W; c++) g[cols[c]] = w * value[c];
            }
        });
    if (code)
        for (std::int64_t g = 0; g < d.clusters; g++)
            for (int c = 0; c < W; c++) sums[g * p + cols[c]] = local[g * W + c];
}

struct block_work {
    const int *rank;
    const int *cluster_code;  // sorted rows' cluster code - 1, or nullptr
    double *local;            // clusters * block_cols, with codes
    double *xc;               // block_cols * chunk
    double *xs;               // m * block_cols
    double *stage;            // n * block_cols, for the per-row types
    block_events be;
    std::int64_t event_rows;
    double *out;
    double *sums;
};

template <int W>
void walk_block(const walk_data &d, const row_record *rec, const layout &l,
                const int *cols, block_work &w)
{
    scatter_block<W>(d, cols, w.rank, w.xc, w.xs);
    for (std::int64_t b = 0; b < l.runs; b++) {
        backward_block<W>(rec, l, b, w.xs, w.be);
        forward_block<W>(l, b, w.be);
    }
    switch (d.what) {
    case output::score:
        emit_rows<W>(d, rec, l, w.be, cols, w.rank, w.xs, NA_REAL, w.stage, w.out);
        break;
    case output::dfbeta:
    case output::dfbetas:
        emit_rows<W>(d, rec, l, w.be, cols, w.rank, w.xs, 0, w.stage, w.out);
        break;
    case output::schoenfeld:
    case output::scaled_schoenfeld:
        emit_events<W>(rec, l, w.be, cols, w.xs, w.event_rows, w.out);
        break;
    case output::sandwich:
        emit_clusters<W>(d, rec, l, w.be, cols, w.xs, w.cluster_code, w.local, w.sums);
        break;
    case output::martingale:
    case output::deviance:
        break;
    }
}

// Blocks of block_cols columns, and a narrower one for the rest.
void walk_blocks(const walk_data &d, const row_record *rec, const layout &l,
                 const int *cols, int count, block_work &w)
{
    static_assert(block_cols == 4, "the dispatch below covers widths 1 to 4");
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

}  // namespace

SEXP cox_residual_walk(SEXP order, SEXP time, SEXP status, SEXP weights, SEXP offset,
                       SEXP shift, SEXP strata, SEXP x, SEXP coef, SEXP means,
                       SEXP use, SEXP efron, SEXP what, SEXP var, SEXP cluster)
{
    walk_data d;
    tolvanex::read_walk_args(order, time, status, weights, offset, shift, strata, x, coef,
                             means, use, efron, d);
    const int p = d.x.p;
    d.what = tolvanex::read_residual_output(what);
    d.var = tolvanex::read_variance(var, p, d.what);
    d.cluster = tolvanex::read_cluster_codes(cluster, d.n, d.order, d.m, &d.clusters);

    // the fitted rows' records in sorted order, checked
    int *rank = transient<int>(d.n);
    tolvanex::rank_rows(d, rank);
    row_record *rec = transient<row_record>(d.m);
    tolvanex::fill_records(
        d, rank, [rec](std::int64_t k, std::int64_t, const row_record &r) { rec[k] = r; });
    tolvanex::check_records(d, [rec](std::int64_t k) -> const row_record & { return rec[k]; });

    layout l;
    count_layout(d, rec, l);
    l.run_start = transient<std::int64_t>(l.runs + 1);
    l.run_event = transient<std::int64_t>(l.runs + 1);
    l.event_lo = transient<int>(l.events);
    l.terms = transient<int>(l.events);
    l.tied_slot = transient<int>(l.events);
    fill_layout(d, rec, l);
    l.cumhaz = transient<double>(l.events);
    l.cumhaz_tied = transient<double>(l.tied_sets);
    for (std::int64_t b = 0; b < l.runs; b++) cumulative_hazard(rec, l, b);
    std::int64_t event_rows = 0;
    for (std::int64_t k = 0; k < d.m; k++) event_rows += rec[k].status;
    const bool per_row = d.what == output::score || d.what == output::dfbeta ||
                         d.what == output::dfbetas;

    if (d.what == output::martingale || d.what == output::deviance) {
        SEXP resid = PROTECT(Rf_allocVector(REALSXP, d.n));
        double *out = REAL(resid);
        const bool dev = d.what == output::deviance;
        for (std::int64_t i = 0; i < d.n; i++)
            if (rank[i] < 0) out[i] = NA_REAL;
        for (std::int64_t b = 0; b < l.runs; b++)
            each_row(rec, l, b, [&](std::int64_t k, std::int64_t e, bool tied) {
                const double m = rec[k].status - rec[k].ex * row_cumhaz(l, e, tied);
                out[d.order[k] - 1] = dev ? tolvanex::deviance_residual(m, rec[k].status) : m;
            });
        UNPROTECT(1);
        return resid;
    }

    // the output, every element of it written once
    int nprotect = 0;
    SEXP resid = R_NilValue;
    double *out = nullptr;
    if (d.what != output::sandwich) {
        const std::int64_t rows = per_row ? d.n : event_rows;
        if (rows > INT_MAX) Rf_error("too many output rows");
        resid = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows), p));
        nprotect++;
        out = REAL(resid);
        for (int j = 0; j < p; j++)
            if (!d.use[j])
                for (std::int64_t i = 0; i < rows; i++) out[i + j * rows] = 0;
    }

    // the covariates, a block of columns at a time
    int *cols = transient<int>(p);
    int count = 0;
    for (int j = 0; j < p; j++)
        if (d.use[j]) cols[count++] = j;
    block_work w;
    w.rank = rank;
    w.cluster_code = nullptr;
    w.local = nullptr;
    w.event_rows = event_rows;
    w.out = out;
    w.sums = nullptr;
    if (d.what == output::sandwich) {
        // each used column of the sums is written once per block; the others
        // are 0
        const std::int64_t len = d.clusters * p;
        w.sums = transient<double>(len);
        if (count < p)
            for (std::int64_t k = 0; k < len; k++) w.sums[k] = 0;
        w.local = d.cluster ? transient<double>(d.clusters * block_cols) : nullptr;
        if (d.cluster) {
            int *code = transient<int>(d.m);
            for (std::int64_t k = 0; k < d.m; k++) code[k] = d.cluster[d.order[k] - 1] - 1;
            w.cluster_code = code;
        }
    }
    if (count > 0) {
        const int width = count < block_cols ? count : block_cols;
        w.xc = transient<double>(block_cols * chunk);
        w.xs = transient<double>(d.m * width);
        w.stage = per_row ? transient<double>(d.n * width) : nullptr;
        w.be.cum_mean = transient<double>(l.events * width);
        w.be.abar = transient<double>(l.events * width);
        w.be.cum_mean_tied = transient<double>(l.tied_sets * width);
        walk_blocks(d, rec, l, cols, count, w);
    }

    if (d.what == output::sandwich) {
        SEXP result = tolvanex::sandwich_result(w.sums, d.clusters, p, d.var);
        UNPROTECT(nprotect);
        return result;
    }

    if (d.what == output::dfbeta || d.what == output::dfbetas) {
        tolvanex::finish_dfbeta(out, d.n, p, d.var, d.weights, rank,
                                d.what == output::dfbetas);
    } else if (d.what == output::scaled_schoenfeld) {
        double event_weight = 0;
        for (std::int64_t k = 0; k < d.m; k++)
            if (rec[k].status == 1) event_weight = event_weight + rec[k].weight;
        tolvanex::finish_scaled_schoenfeld(out, event_rows, p, d.var, event_weight, d.coef,
                                           d.use);
    }

    // the events' rows, for the Schoenfeld residuals
    if (d.what == output::schoenfeld || d.what == output::scaled_schoenfeld) {
        SEXP rows = PROTECT(Rf_allocVector(INTSXP, event_rows));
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
