/*
 * residuals.cpp: the walk behind the residuals of a fit and its robust
 * (sandwich) variance, for right-censored and (start, stop] data alike.
 *
 *   cox_residual_walk(order, start_order, start, time, status, weights,
 *                     offset, shift, strata, x, coef, means, use, efron,
 *                     what, var, cluster)
 *
 * reads the fitted rows in their sorted order (order: 1-based indices into
 * the caller's rows, sorted by stratum and then time; start and
 * start_order, the rows' starts and the sorted positions ordered by stratum
 * and start, both NULL for data without late entries; see layout.h) and
 * gives, as `what` asks, one of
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
 * the rows at risk (start < t <= time), S0_tied and S1_tied the same over the d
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
 * A row before the first event time of its stratum has 0 for both.  A row
 * with a start takes off what the sums held at the last event time at or
 * before it: cumhaz_i = L_i - L(start_i) and A_i - A(start_i), summed over
 * its own event times from a tree (layout.h), so that nothing large is
 * subtracted.  So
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
 * The steps, each over plain arrays.  The layout (layout.h) gives each
 * fitted row's record at its sorted position, the event times and, from S0
 * and the tied sums, h, h_tied and L.  Then the covariates, block_cols
 * columns at a time: scattered into sorted order (each caller's row, read in
 * order, writes one short run of doubles), walked backwards for S1 and the
 * tied sums (with S0 again; rows leaving at their start when there are
 * starts), hence abar, dA and dA_tied at each event time, added forwards
 * into A (and into a tree when there are starts), and each row's residual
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
#include <type_traits>

#include "layout.h"
#include "residual_parts.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over a block's columns and over output rows update independent
// elements, each in its own fixed order; vectorising them keeps every result
// bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::block_sums;
using tolvanex::event_layout;
using tolvanex::row_record;
using tolvanex::tied_term;
using tolvanex::transient;

// Covariates walked together: a scattered row of a block is a few
// contiguous doubles.
constexpr int block_cols = 4;

using output = tolvanex::residual_output;

// The arguments, checked: those of every walk, and what this one gives.
struct walk_data : tolvanex::walk_args {
    output what;
    const double *var;    // p x p, or nullptr
    const int *cluster;   // codes 1 .. clusters, or nullptr: one per row
    std::int64_t clusters;
};

// Per event time, one block of columns, block_cols values each: A(t) and
// abar(t); per Efron set of several events A(t-) + dA_tied(t); with starts
// the increments dA(t) at the leaves of a tree and dA_tied(t) per set.
struct block_events {
    double *cum_mean;
    double *abar;
    double *cum_mean_tied;
    double *mean_tree;
    double *dmean_tied;
};

static_assert(std::is_trivially_destructible<walk_data>::value
                  && std::is_trivially_destructible<block_events>::value,
              "alive across R errors, which jump over destructors");

/* ---- one block of columns ------------------------------------------------ */

// At event time e of the backward walk, from the block's sums: abar, dA
// (into cum_mean) and for an Efron set of several terms dA_tied (into
// cum_mean_tied), until forward_block adds them up.
template <int W>
void close_block(const event_layout &l, std::int64_t e, const block_sums<W> &s,
                 block_events &be)
{
    double mean_sum[W] = {0}, dmean[W] = {0}, dmean_tied[W] = {0};
    const int count = l.terms[e];
    for (int t = 0; t < count; t++) {
        const tied_term q = tolvanex::term_of(count, t, s.risk, s.tie_risk, s.tie_weight);
        const double keep = 1 - q.frac;
        for (int c = 0; c < W; c++) {
            const double mean = (s.x[c] - q.frac * s.tie_x[c]) / q.denom;
            const double mh = mean * q.hazard;
            mean_sum[c] = mean_sum[c] + mean;
            dmean[c] = dmean[c] + mh;
            dmean_tied[c] = dmean_tied[c] + keep * mh;
        }
    }
    double *abar = be.abar + e * W;
    double *dm = be.cum_mean + e * W;
    for (int c = 0; c < W; c++) {
        abar[c] = mean_sum[c] / static_cast<double>(count);
        dm[c] = dmean[c];
    }
    if (be.mean_tree)
        for (int c = 0; c < W; c++) be.mean_tree[(l.events + e) * W + c] = dmean[c];
    if (l.tied_slot[e] >= 0) {
        const std::int64_t at = l.tied_slot[e] * static_cast<std::int64_t>(W);
        for (int c = 0; c < W; c++) be.cum_mean_tied[at + c] = dmean_tied[c];
        if (be.dmean_tied)
            for (int c = 0; c < W; c++) be.dmean_tied[at + c] = dmean_tied[c];
    }
}

// A(t) = sum over event times s <= t of dA(s), and A(t-) + dA_tied(t), in
// place over each run.
template <int W>
void forward_block(const event_layout &l, block_events &be)
{
    for (std::int64_t b = 0; b < l.runs; b++) {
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
}

// What the score residuals read of each sorted row, formed once for all
// blocks: cumhaz_i, and where its A_i is kept: ref >= 0 the event time
// (A at that time), ref <= -2 the tied set -2 - ref (A(t-) + dA_tied), -1
// none (before the first event time: L_i = 0).  A row with an event time
// at or before its start sums its A_i from the tree instead.
struct row_refs {
    double *cumhaz;
    int *ref;
};

row_refs find_refs(const event_layout &l)
{
    row_refs r;
    r.cumhaz = transient<double>(l.m);
    r.ref = transient<int>(l.m);
    for (std::int64_t k = 0; k < l.m; k++) {
        const int e = l.stop_event[k];
        r.cumhaz[k] = tolvanex::row_cumhaz(l, k);
        r.ref[k] = e < 0 ? -1 : (tolvanex::tied_row(l, k) ? -2 - l.tied_slot[e] : e);
    }
    return r;
}

// L_i of sorted row k for the block: d_i (x_i - abar) - ex_i (x_i cumhaz_i
// - A_i), x the row's W centred values; 0 before the first event time.
template <int W, bool Starts>
inline void score_row(const event_layout &l, const block_events &be, const row_refs &rr,
                      std::int64_t k, const double *x, double *out)
{
    const int ref = rr.ref[k];
    if (ref == -1) {
        for (int c = 0; c < W; c++) out[c] = 0;
        return;
    }
    const double cumhaz = rr.cumhaz[k];
    double summed[W];
    const double *cmean;
    if (Starts && l.start_event[k] >= 0) {
        tolvanex::row_sum<W>(l, k, be.cum_mean, be.cum_mean_tied, be.mean_tree,
                             be.dmean_tied, summed);
        cmean = summed;
    } else {
        cmean = ref >= 0 ? be.cum_mean + static_cast<std::int64_t>(ref) * W
                         : be.cum_mean_tied + static_cast<std::int64_t>(-2 - ref) * W;
    }
    const double ex = l.rec[k].ex;
    if (l.rec[k].status == 1) {
        const double *abar = be.abar + static_cast<std::int64_t>(l.stop_event[k]) * W;
        for (int c = 0; c < W; c++)
            out[c] = (x[c] - abar[c]) - ex * (x[c] * cumhaz - cmean[c]);
    } else {
        for (int c = 0; c < W; c++) out[c] = -(ex * (x[c] * cumhaz - cmean[c]));
    }
}

// The score residuals of the block, formed in sorted order (sequential reads
// of the walk's sums) and written to the caller's rows of the row-major
// stage, W values per row; then copied into columns cols of out (n rows),
// rows not fitted getting `unfitted`.
template <int W, bool Starts>
void emit_rows(const event_layout &l, const block_events &be, const row_refs &rr,
               const int *cols, const double *xs, double unfitted, double *stage,
               double *out)
{
    for (std::int64_t k = 0; k < l.m; k++) {
        double *dst = stage + static_cast<std::int64_t>(l.order[k] - 1) * W;
        score_row<W, Starts>(l, be, rr, k, xs + k * W, dst);
    }
    // one read of the stage, writing the W columns side by side
    double *col[W];
    for (int c = 0; c < W; c++) col[c] = out + cols[c] * l.n;
    for (std::int64_t i = 0; i < l.n; i++) {
        const double *row = stage + i * W;
        if (l.rank[i] < 0)
            for (int c = 0; c < W; c++) col[c][i] = unfitted;
        else
            for (int c = 0; c < W; c++) col[c][i] = row[c];
    }
}

// The Schoenfeld residuals of the block, the events in sorted order.
template <int W>
void emit_events(const event_layout &l, const block_events &be, const int *cols,
                 const double *xs, double *out)
{
    std::int64_t q = 0;
    for (std::int64_t k = 0; k < l.m; k++) {
        if (l.rec[k].status != 1) continue;
        const double *xk = xs + k * W;
        const double *abar = be.abar + static_cast<std::int64_t>(l.stop_event[k]) * W;
        for (int c = 0; c < W; c++) out[q + cols[c] * l.event_rows] = xk[c] - abar[c];
        q++;
    }
}

// The clusters' sums of w_i L_i for the block, adding the rows in sorted
// order: sums[g * p + j], g the cluster's code - 1.  With codes the block's
// sums are added up in `local` (W per cluster, compact) and then copied;
// with every row its own cluster (no codes), g = k and each sum is the
// row's own value.
template <int W, bool Starts>
void emit_clusters(const walk_data &d, const event_layout &l, const block_events &be,
                   const row_refs &rr, const int *cols, const double *xs, const int *code,
                   double *local, double *sums)
{
    const std::int64_t p = d.x.p;
    double value[W];
    if (code)
        for (std::int64_t k = 0; k < d.clusters * W; k++) local[k] = 0;
    for (std::int64_t k = 0; k < l.m; k++) {
        score_row<W, Starts>(l, be, rr, k, xs + k * W, value);
        const double w = l.rec[k].weight;
        if (code) {
            double *g = local + code[k] * static_cast<std::int64_t>(W);
            for (int c = 0; c < W; c++) g[c] = g[c] + w * value[c];
        } else {
            double *g = sums + k * p;
            for (int c = 0; c < W; c++) g[cols[c]] = w * value[c];
        }
    }
    if (code)
        for (std::int64_t g = 0; g < d.clusters; g++)
            for (int c = 0; c < W; c++) sums[g * p + cols[c]] = local[g * W + c];
}

struct block_work {
    const int *cluster_code;  // sorted rows' cluster code - 1, or nullptr
    double *local;            // clusters * block_cols, with codes
    double *xc;               // block_cols * scatter_chunk
    double *xs;               // m * block_cols
    double *stage;            // n * block_cols, for the per-row types
    tolvanex::live_list lv;
    block_events be;
    row_refs rr;
    double *out;
    double *sums;
};

// The block's residuals, as `what` asks, from its walked sums.
template <int W, bool Starts>
void emit_block(const walk_data &d, const event_layout &l, const int *cols, block_work &w)
{
    switch (d.what) {
    case output::score:
        emit_rows<W, Starts>(l, w.be, w.rr, cols, w.xs, NA_REAL, w.stage, w.out);
        break;
    case output::dfbeta:
    case output::dfbetas:
        emit_rows<W, Starts>(l, w.be, w.rr, cols, w.xs, 0, w.stage, w.out);
        break;
    case output::schoenfeld:
    case output::scaled_schoenfeld:
        emit_events<W>(l, w.be, cols, w.xs, w.out);
        break;
    case output::sandwich:
        emit_clusters<W, Starts>(d, l, w.be, w.rr, cols, w.xs, w.cluster_code, w.local,
                                 w.sums);
        break;
    case output::martingale:
    case output::deviance:
        break;
    }
}

template <int W>
void walk_block(const walk_data &d, const event_layout &l, const int *cols, block_work &w)
{
    tolvanex::scatter_block<W>(d, cols, l.rank, w.xc, w.xs);
    block_events &be = w.be;
    tolvanex::walk_runs<W>(l, w.xs, w.lv, [&l, &be](std::int64_t e, const block_sums<W> &s) {
        close_block<W>(l, e, s, be);
    });
    forward_block<W>(l, be);
    if (be.mean_tree) tolvanex::build_tree<W>(be.mean_tree, l.events);
    if (l.start) emit_block<W, true>(d, l, cols, w);
    else emit_block<W, false>(d, l, cols, w);
}

// Blocks of block_cols columns, and a narrower one for the rest.
void walk_blocks(const walk_data &d, const event_layout &l, const int *cols, int count,
                 block_work &w)
{
    static_assert(block_cols == 4, "the dispatch below covers widths 1 to 4");
    for (int first = 0; first < count; first += block_cols) {
        const int width = count - first < block_cols ? count - first : block_cols;
        switch (width) {
        case 4: walk_block<4>(d, l, cols + first, w); break;
        case 3: walk_block<3>(d, l, cols + first, w); break;
        case 2: walk_block<2>(d, l, cols + first, w); break;
        default: walk_block<1>(d, l, cols + first, w); break;
        }
    }
}

}  // namespace

SEXP cox_residual_walk(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                       SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x,
                       SEXP coef, SEXP means, SEXP use, SEXP efron, SEXP what, SEXP var,
                       SEXP cluster)
{
    walk_data d;
    tolvanex::read_walk_args(order, start_order, start, time, status, weights, offset,
                             shift, strata, x, coef, means, use, efron, d);
    const int p = d.x.p;
    d.what = tolvanex::read_residual_output(what);
    d.var = tolvanex::read_variance(var, p, d.what);
    d.cluster = tolvanex::read_cluster_codes(cluster, d.n, d.order, d.m, &d.clusters);

    event_layout l;
    tolvanex::build_layout(d, l);
    const row_record *rec = l.rec;
    const bool per_row = d.what == output::score || d.what == output::dfbeta ||
                         d.what == output::dfbetas;

    if (d.what == output::martingale || d.what == output::deviance) {
        SEXP resid = PROTECT(Rf_allocVector(REALSXP, d.n));
        double *out = REAL(resid);
        const bool dev = d.what == output::deviance;
        for (std::int64_t i = 0; i < d.n; i++)
            if (l.rank[i] < 0) out[i] = NA_REAL;
        for (std::int64_t k = 0; k < d.m; k++) {
            const double m = rec[k].status - rec[k].ex * tolvanex::row_cumhaz(l, k);
            out[d.order[k] - 1] = dev ? tolvanex::deviance_residual(m, rec[k].status) : m;
        }
        UNPROTECT(1);
        return resid;
    }

    // the output, every element of it written once
    int nprotect = 0;
    SEXP resid = R_NilValue;
    double *out = nullptr;
    if (d.what != output::sandwich) {
        const std::int64_t rows = per_row ? d.n : l.event_rows;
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
    w.cluster_code = nullptr;
    w.local = nullptr;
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
        w.xc = transient<double>(block_cols * tolvanex::scatter_chunk);
        w.xs = transient<double>(d.m * width);
        w.stage = per_row ? transient<double>(d.n * width) : nullptr;
        w.lv = tolvanex::live_storage(l);
        w.be.cum_mean = transient<double>(l.events * width);
        w.be.abar = transient<double>(l.events * width);
        w.be.cum_mean_tied = transient<double>(l.tied_sets * width);
        w.be.mean_tree = l.start ? transient<double>(2 * l.events * width) : nullptr;
        w.be.dmean_tied = l.start ? transient<double>(l.tied_sets * width) : nullptr;
        if (d.what != output::schoenfeld && d.what != output::scaled_schoenfeld)
            w.rr = find_refs(l);
        walk_blocks(d, l, cols, count, w);
    }

    if (d.what == output::sandwich) {
        SEXP result = tolvanex::sandwich_result(w.sums, d.clusters, p, d.var);
        UNPROTECT(nprotect);
        return result;
    }

    if (d.what == output::dfbeta || d.what == output::dfbetas) {
        tolvanex::finish_dfbeta(out, d.n, p, d.var, d.weights, l.rank,
                                d.what == output::dfbetas);
    } else if (d.what == output::scaled_schoenfeld) {
        double event_weight = 0;
        for (std::int64_t k = 0; k < d.m; k++)
            if (rec[k].status == 1) event_weight = event_weight + rec[k].weight;
        tolvanex::finish_scaled_schoenfeld(out, l.event_rows, p, d.var, event_weight,
                                           d.coef, d.use);
    }

    // the events' rows, for the Schoenfeld residuals
    if (d.what == output::schoenfeld || d.what == output::scaled_schoenfeld) {
        SEXP rows = PROTECT(Rf_allocVector(INTSXP, l.event_rows));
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
