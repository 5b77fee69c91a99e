/*
 * curve_influence.cpp: the cluster parts of the robust variance of the
 * baseline hazard and of the survival curves of a fit.
 *
 *   cox_curve_influence(order, start_order, start, time, status, weights,
 *                       offset, shift, strata, x, coef, means, use, efron,
 *                       cluster, score, var, out_stratum, out_time,
 *                       with_clusters)
 *
 * reads the fitted rows through the per-event layout (layout.h: the
 * arguments up to efron are those of every walk after the fit, start and
 * start_order NULL for right-censored rows) and gives, at each output row j
 * (stratum out_stratum[j], 1 without strata, and time out_time[j], sorted
 * by stratum in the order of the fit and by time within it):
 *
 *   va     sum over clusters g of a_g(t)^2;
 *   cross  V sum over clusters g of a_g(t) U_g (one column per covariate),
 *
 * where a_g(t) is the cluster's summed influence on the baseline cumulative
 * hazard L0(t) of the stratum at fixed coefficients, U_g the cluster's sum
 * of w_i L_i (score residuals, `score`, n x p) and V `var`, so that V U_g is
 * the cluster's dfbeta.  cluster holds codes 1 .. G (NULL: every fitted row
 * its own cluster); with_clusters (TRUE or FALSE) asks for a_g(t) itself
 * too, one column per output row.
 *
 * The influence of row i (weight w_i, risk r_i = w_i exp(eta_i), status
 * d_i, time T_i, start s_i, with alpha(t) the sum over event times u <= t of
 * sum_k wbar / D_k^2, beta(u) = sum_k (k/d) wbar / D_k^2 and
 * dL0(u) / dw(u) the derivative of the increment in one event's weight) is
 *
 *   t <= s_i:        0,
 *   s_i < t < T_i:   -r_i (alpha(t) - alpha(s_i)),
 *   t >= T_i:        K_i = d_i (w_i dL0(T_i) / dw(T_i) + r_i beta(T_i))
 *                          - r_i (alpha(T_i) - alpha(s_i)),
 *
 * (right-censored rows: alpha(s_i) = 0), r_i, the event times, S0 and the
 * tied sums at each being the layout's.  So a cluster's influence is
 * a_g(t) = -alpha(t) R_g(t) + Q_g(t), R_g the risk of its rows at risk and
 * Q_g the sum of their r_i alpha(s_i) and of the K_i of its rows that have
 * left; both change only at its rows' entry and exit.  The walk keeps R_g
 * and Q_g of each cluster and the sums over clusters of R_g^2, R_g Q_g and
 * Q_g^2, updated at each entry and exit (in double-double, since a sum falls
 * as rows leave), and gives va = alpha^2 S_RR - 2 alpha S_RQ + S_QQ.  The
 * cross sum is linear in the rows, sum_i a_i(t) U_g(i): each row adds
 * r_i U and its exit term into bins at its entry and exit output rows,
 * whose running sums give it at every output time.  All sums run over the
 * rows in their sorted order (entries in the order of start), so no result
 * depends on the caller's row order.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "layout.h"
#include "tied_set.h"

using tolvanex::close_tied_set;

namespace {

using tolvanex::event_layout;
using tolvanex::read_doubles;
using tolvanex::row_record;
using tolvanex::transient;
using tolvanex::walk_args;

// A sum kept as an unevaluated pair hi + lo (Knuth's two-sum), so that
// terms added and later taken out again cancel without loss.
struct dd {
    double hi, lo;
};

inline void dd_add(dd &s, double x)
{
    const double t = s.hi + x;
    const double bp = t - s.hi;
    const double err = (s.hi - (t - bp)) + (x - bp);
    s.hi = t;
    s.lo = s.lo + err;
}

inline double dd_value(const dd &s) { return s.hi + s.lo; }

// alpha at the last event time <= t among ev_time[0 .. e) (0 before the first).
inline double alpha_at(const double *ev_time, const double *ev_alpha, std::int64_t e,
                       double t)
{
    const std::int64_t k = std::upper_bound(ev_time, ev_time + e, t) - ev_time;
    return k > 0 ? ev_alpha[k - 1] : 0;
}

// The state of the clusters in the stratum being walked.
struct cluster_state {
    double *R, *Q;
    std::int64_t *count;  // rows at risk
    std::int64_t *stamp;  // stratum of the last touch, + 1
    dd srr, srq, sqq;
};

// Cluster g gains dR risk at risk (a row entering, or -r_i leaving) and dQ.
inline void update(cluster_state &c, std::int64_t g, std::int64_t block, double dR,
                   double dQ, int moved)
{
    if (c.stamp[g] != block + 1) {
        c.stamp[g] = block + 1;
        c.R[g] = 0;
        c.Q[g] = 0;
        c.count[g] = 0;
    }
    const double R0 = c.R[g], Q0 = c.Q[g];
    c.count[g] += moved;
    // a cluster without rows at risk has no risk at all, exactly
    const double R1 = c.count[g] == 0 ? 0 : R0 + dR;
    const double Q1 = Q0 + dQ;
    dd_add(c.srr, R1 * R1);
    dd_add(c.srr, -(R0 * R0));
    dd_add(c.srq, R1 * Q1);
    dd_add(c.srq, -(R0 * Q0));
    dd_add(c.sqq, Q1 * Q1);
    dd_add(c.sqq, -(Q0 * Q0));
    c.R[g] = R1;
    c.Q[g] = Q1;
}

// What each sorted row adds to the cross sums: r_i, K_i, alpha(s_i), its
// exit and entry bins and its cluster.
struct row_terms {
    const double *risk, *K, *as;
    const int *xbin, *ebin, *group;
};

// Columns of the score residuals moved to sorted order at a time, and
// output rows whose products with V are formed together.
constexpr int score_block = 4;
constexpr std::int64_t out_chunk = 256;

// Columns c0 .. c0 + width - 1 of the score residuals (n rows in the
// caller's order, column-major) at the fitted rows' sorted positions,
// score_block values per position, the caller's rows read in order.
void sorted_scores(const double *sc, std::int64_t n, int c0, int width, const int *rank,
                   double *xs)
{
    const double *col[score_block];
    for (int c = 0; c < width; c++) col[c] = sc + static_cast<std::int64_t>(c0 + c) * n;
    for (std::int64_t i = 0; i < n; i++) {
        const int k = rank[i];
        if (k < 0) continue;
        double *dst = xs + static_cast<std::int64_t>(k) * score_block;
        for (int c = 0; c < width; c++) dst[c] = col[c][i];
    }
}

// The cross sum of run b for one column, at its output rows j0 .. j1 - 1:
// the rows (in sorted order) add r u and their exit or entry terms times u
// into their bins, u being U_g of the row's cluster (cluster_col) or else
// w_i L_i (column c of xs); the sums over rows at risk of r u (P_R) and of
// the Q terms (P_Q) at each output row follow, and out[j] = -alpha P_R + P_Q.
// bins holds 4 (j1 - j0 + 1) values.
void cross_column(const event_layout &l, std::int64_t b, const row_terms &rt,
                  const double *cluster_col, const double *xs, int c, std::int64_t j0,
                  std::int64_t j1, const double *o_alpha, double *bins, double *out)
{
    const row_record *rec = l.rec;
    const bool intervals = l.start != nullptr;
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t L = j1 - j0;
    double *xr = bins, *xq = bins + (L + 1);
    double *er = bins + 2 * (L + 1), *eq = bins + 3 * (L + 1);
    for (std::int64_t k = 0; k < 4 * (L + 1); k++) bins[k] = 0;
    for (std::int64_t k = lo; k < hi; k++) {
        const double u = cluster_col ? cluster_col[rt.group[k]]
                                     : rec[k].weight * xs[k * score_block + c];
        const double r = rt.risk[k];
        const int xb = rt.xbin[k];
        xr[xb] = xr[xb] + r * u;
        if (intervals) {
            const int eb = rt.ebin[k];
            xq[xb] = xq[xb] + (rt.K[k] - r * rt.as[k]) * u;
            er[eb] = er[eb] + r * u;
            eq[eb] = eq[eb] + (r * rt.as[k]) * u;
        } else {
            xq[xb] = xq[xb] + rt.K[k] * u;
        }
    }
    if (!intervals) {
        // at risk at output row j: the rows leaving in later bins, summed
        // from the last (er is free without entries)
        double pr = 0;
        for (std::int64_t j = L; j >= 1; j--) {
            pr = pr + xr[j];
            er[j - 1] = pr;
        }
    }
    double pr = 0, pq = 0;
    for (std::int64_t j = 0; j < L; j++) {
        if (intervals) {
            pr = (pr + er[j]) - xr[j];
            pq = (pq + eq[j]) + xq[j];
        } else {
            pr = er[j];
            pq = pq + xq[j];
        }
        out[j0 + j] = pq - o_alpha[j0 + j] * pr;
    }
}

}  // namespace

SEXP cox_curve_influence(SEXP order, SEXP start_order, SEXP start, SEXP time,
                         SEXP status, SEXP weights, SEXP offset, SEXP shift,
                         SEXP strata, SEXP x, SEXP coef, SEXP means, SEXP use,
                         SEXP efron, SEXP cluster, SEXP score, SEXP var,
                         SEXP out_stratum, SEXP out_time, SEXP with_clusters)
{
    walk_args d;
    tolvanex::read_walk_args(order, start_order, start, time, status, weights, offset,
                             shift, strata, x, coef, means, use, efron, d);
    const std::int64_t n = d.n, m = d.m;
    const int p = d.x.p;
    const bool intervals = d.start != nullptr;
    const int *cl = Rf_isNull(cluster) ? nullptr : tolvanex::read_ints(cluster, n, "cluster");
    if (TYPEOF(score) != REALSXP || !Rf_isMatrix(score) || Rf_nrows(score) != n ||
        Rf_ncols(score) != p)
        Rf_error("'score' must be a double matrix with %lld rows and %d columns",
                 static_cast<long long>(n), p);
    const double *sc = REAL(score);
    if (TYPEOF(var) != REALSXP || !Rf_isMatrix(var) || Rf_nrows(var) != p ||
        Rf_ncols(var) != p)
        Rf_error("'var' must be a %d x %d double matrix", p, p);
    const double *v = REAL(var);
    if (TYPEOF(out_stratum) != INTSXP) Rf_error("'out_stratum' must be an integer vector");
    const std::int64_t J = XLENGTH(out_stratum);
    const int *o_st = INTEGER(out_stratum);
    const double *o_tm = read_doubles(out_time, J, "out_time");
    for (std::int64_t j = 1; j < J; j++)
        if (o_st[j] < o_st[j - 1] || (o_st[j] == o_st[j - 1] && !(o_tm[j] > o_tm[j - 1])))
            Rf_error("'out_stratum' and 'out_time' must be sorted (element %lld)",
                     static_cast<long long>(j + 1));
    if (TYPEOF(with_clusters) != LGLSXP || XLENGTH(with_clusters) != 1 ||
        LOGICAL(with_clusters)[0] == NA_LOGICAL)
        Rf_error("'with_clusters' must be TRUE or FALSE");
    const bool keep = LOGICAL(with_clusters)[0] == 1;

    // the cluster of each fitted row at its sorted position
    std::int64_t groups = cl ? 0 : m;
    int *group = transient<int>(m);
    for (std::int64_t k = 0; k < m; k++) {
        if (!cl) {
            group[k] = static_cast<int>(k);
            continue;
        }
        const int c = cl[d.order[k] - 1];
        if (c == NA_INTEGER || c < 1)
            Rf_error("'cluster' must hold codes from 1 (row %d)", d.order[k]);
        group[k] = c - 1;
        if (c > groups) groups = c;
    }
    if (J > INT_MAX || groups > INT_MAX ||
        (keep && J > 0 && groups > R_XLEN_T_MAX / J))
        Rf_error("too many output rows or clusters");

    event_layout l;
    tolvanex::build_layout(d, l);
    const row_record *rec = l.rec;

    SEXP va_s = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(J)));
    // with_clusters: each cluster's a_g(t) at each output row (groups x J)
    SEXP at_s = PROTECT(Rf_allocMatrix(REALSXP, keep ? static_cast<int>(groups) : 0,
                                       keep ? static_cast<int>(J) : 0));
    double *a_at = REAL(at_s);
    SEXP cross_s = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(J), p));
    double *va = REAL(va_s), *cross = REAL(cross_s);
    for (std::int64_t j = 0; j < J; j++) va[j] = 0;
    for (std::int64_t k = 0; k < J * p; k++) cross[k] = 0;

    // per event time: dL0, a, beta (tied_set.h) and alpha, the run's
    // cumulative sum of a
    const std::int64_t events = l.events;
    double *ev_haz = transient<double>(events), *ev_a = transient<double>(events);
    double *ev_beta = transient<double>(events), *ev_alpha = transient<double>(events);
    double *risk = transient<double>(m);
    for (std::int64_t k = 0; k < m; k++) risk[k] = rec[k].weight * rec[k].ex;
    double *K = transient<double>(m), *as = transient<double>(m);
    cluster_state cs;
    cs.R = transient<double>(groups);
    cs.Q = transient<double>(groups);
    cs.count = transient<std::int64_t>(groups);
    cs.stamp = transient<std::int64_t>(groups);
    for (std::int64_t g = 0; g < groups; g++) cs.stamp[g] = 0;
    // each row's exit and entry bins (the output row that first counts it
    // as left, or as at risk; L, past the last, when none) and the bins of
    // the cross sums of one column: exits' r U and exit terms, entries' r U
    // and r alpha(s) U, one per output row of the stratum and one after
    int *xbin = transient<int>(m), *ebin = transient<int>(m);
    double *bins = transient<double>(4 * (J + 1));
    // the cross sums before V, column by column (J x p, column-major)
    double *ctilde = transient<double>(J * static_cast<std::int64_t>(p));
    double *o_alpha = transient<double>(J);
    std::int64_t *out_lo = transient<std::int64_t>(l.runs);  // output rows of each run
    std::int64_t *out_hi = transient<std::int64_t>(l.runs);

    std::int64_t j0 = 0;
    for (std::int64_t block = 0; block < l.runs; block++) {
        const std::int64_t lo = l.run_start[block], hi = l.run_start[block + 1];
        const std::int64_t first = l.run_event[block];
        const std::int64_t E = l.run_event[block + 1] - first;
        const int code = d.strata ? rec[lo].stratum : 1;
        while (j0 < J && o_st[j0] < code) j0++;
        std::int64_t j1 = j0;
        while (j1 < J && o_st[j1] == code) j1++;
        out_lo[block] = j0;
        out_hi[block] = j1;

        // the tied sets closed from the layout's risk sums, forward
        double alpha = 0;
        for (std::int64_t e = first; e < first + E; e++) {
            tolvanex::close_tied_set(l.efron, l.risk_sum[e], l.tie_risk[e], l.tied[e],
                                     l.tie_weight[e], &ev_haz[e], &ev_a[e], &ev_beta[e]);
            alpha = alpha + ev_a[e];
            ev_alpha[e] = alpha;
        }
        // each row's alpha(s_i) at the event time at or before its start,
        // and exit term K_i at the one at or before its stop (for an event,
        // its own)
        for (std::int64_t k = lo; k < hi; k++) {
            const int s = intervals ? l.start_event[k] : -1;
            as[k] = s >= 0 ? ev_alpha[s] : 0;
            const int e = l.stop_event[k];
            const double aT = e >= 0 ? ev_alpha[e] : 0;
            double kk = -(risk[k] * (aT - as[k]));
            if (rec[k].status == 1)
                kk = (rec[k].weight * (ev_haz[e] / l.tie_weight[e]) + risk[k] * ev_beta[e]) + kk;
            K[k] = kk;
        }

        // the forward walk over the output rows of the stratum
        const std::int64_t L = j1 - j0;
        const double *ot = o_tm + j0;
        const double *ev_time = l.event_time + first;
        cs.srr = dd{0, 0};
        cs.srq = dd{0, 0};
        cs.sqq = dd{0, 0};
        for (std::int64_t k = lo; k < hi; k++) {
            xbin[k] = static_cast<int>(L);
            ebin[k] = intervals ? static_cast<int>(L) : 0;
        }
        if (!intervals)
            for (std::int64_t k = lo; k < hi; k++)
                update(cs, group[k], block, risk[k], 0, 1);
        std::int64_t xp = lo, ep = lo;
        for (std::int64_t j = 0; j < L; j++) {
            const double t = ot[j];
            if (intervals)
                for (; ep < hi && l.start[l.start_order[ep] - 1] < t; ep++) {
                    const std::int64_t k = l.start_order[ep] - 1;
                    update(cs, group[k], block, risk[k], risk[k] * as[k], 1);
                    ebin[k] = static_cast<int>(j);
                }
            for (; xp < hi && rec[xp].time <= t; xp++) {
                update(cs, group[xp], block, -risk[xp], K[xp] - risk[xp] * as[xp], -1);
                xbin[xp] = static_cast<int>(j);
            }
            const double at = alpha_at(ev_time, ev_alpha + first, E, t);
            o_alpha[j0 + j] = at;
            va[j0 + j] = ((at * at) * dd_value(cs.srr) - 2 * (at * dd_value(cs.srq))) +
                         dd_value(cs.sqq);
            if (keep) {
                double *col = a_at + (j0 + j) * groups;
                for (std::int64_t g = 0; g < groups; g++)
                    col[g] = cs.stamp[g] == block + 1 ? cs.Q[g] - at * cs.R[g] : 0;
            }
        }

        j0 = j1;
    }

    // the cross sums, W columns of the score residuals at a time, moved to
    // sorted order once; with clusters U_g, the clusters' sums of w_i L_i,
    // each column's rows added in sorted order (with every row its own
    // cluster U is not formed: w_i L_i is read where needed)
    const row_terms rt{risk, K, as, xbin, ebin, group};
    double *xs = transient<double>(m * static_cast<std::int64_t>(score_block));
    double *U = cl ? transient<double>(groups * static_cast<std::int64_t>(score_block))
                   : nullptr;
    for (int c0 = 0; c0 < p; c0 += score_block) {
        const int width = p - c0 < score_block ? p - c0 : score_block;
        sorted_scores(sc, n, c0, width, l.rank, xs);
        if (cl) {
            for (std::int64_t k = 0; k < groups * score_block; k++) U[k] = 0;
            for (std::int64_t k = 0; k < m; k++) {
                const double wk = rec[k].weight;
                const double *xk = xs + k * score_block;
                for (int c = 0; c < width; c++) {
                    double &u = U[c * groups + group[k]];
                    u = u + wk * xk[c];
                }
            }
        }
        for (std::int64_t block = 0; block < l.runs; block++)
            for (int c = 0; c < width; c++)
                cross_column(l, block, rt, cl ? U + c * groups : nullptr, xs, c,
                             out_lo[block], out_hi[block], o_alpha, bins,
                             ctilde + static_cast<std::int64_t>(c0 + c) * J);
    }

    // V times the sums at each run's output rows: each row's sum over c in
    // ascending order, a chunk of output rows side by side
    double *acc = transient<double>(static_cast<std::int64_t>(p) * out_chunk);
    for (std::int64_t block = 0; block < l.runs; block++)
        for (std::int64_t j0 = out_lo[block]; j0 < out_hi[block]; j0 += out_chunk) {
            const std::int64_t len = std::min(out_chunk, out_hi[block] - j0);
            for (std::int64_t k = 0; k < p * len; k++) acc[k] = 0;
            for (int c = 0; c < p; c++) {
                const double *t = ctilde + static_cast<std::int64_t>(c) * J + j0;
                for (int r = 0; r < p; r++) {
                    const double vrc = v[r + c * p];
                    double *ar = acc + r * len;
                    for (std::int64_t j = 0; j < len; j++) ar[j] = ar[j] + vrc * t[j];
                }
            }
            for (int r = 0; r < p; r++)
                std::copy(acc + r * len, acc + (r + 1) * len,
                          cross + j0 + static_cast<std::int64_t>(r) * J);
        }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_VECTOR_ELT(result, 0, va_s);
    SET_VECTOR_ELT(result, 1, cross_s);
    SET_VECTOR_ELT(result, 2, at_s);
    SET_STRING_ELT(names, 0, Rf_mkChar("va"));
    SET_STRING_ELT(names, 1, Rf_mkChar("cross"));
    SET_STRING_ELT(names, 2, Rf_mkChar("clusters"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(5);
    return result;
}
