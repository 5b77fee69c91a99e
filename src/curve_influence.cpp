/*
 * curve_influence.cpp: the cluster parts of the robust variance of the
 * baseline hazard and of the survival curves of a fit.
 *
 *   cox_curve_influence(order, start_order, start, time, status, weights,
 *                       offset, strata, x, coef, means, efron, cluster,
 *                       score, var, out_stratum, out_time)
 *
 * reads the fitted rows in their sorted order (order: 1-based indices into
 * the caller's rows, sorted by stratum and then time) and gives, at each
 * output row j (stratum out_stratum[j], time out_time[j], sorted by stratum
 * in the order of the fit and by time within it):
 *
 *   va     sum over clusters g of a_g(t)^2;
 *   cross  V sum over clusters g of a_g(t) U_g (one column per covariate),
 *
 * where a_g(t) is the cluster's summed influence on the baseline cumulative
 * hazard L0(t) of the stratum at fixed coefficients, U_g the cluster's sum
 * of w_i L_i (score residuals, `score`, n x p) and V `var`, so that V U_g is
 * the cluster's dfbeta.  cluster holds codes 1 .. G (NULL: every fitted row
 * its own cluster).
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
 * (right-censored rows: alpha(s_i) = 0).  So a cluster's influence is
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

#include "columns.h"
#include "tied_set.h"

using tolvanex::close_tied_set;

namespace {

using tolvanex::columns;
using tolvanex::column_count;
using tolvanex::read_doubles;
using tolvanex::transient;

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

struct row_rec {
    double time, start, weight, risk;
    std::int64_t row;    // caller's row, 0-based
    std::int64_t group;  // cluster, 0-based
    int status, stratum;
};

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


}  // namespace

SEXP cox_curve_influence(SEXP order, SEXP start_order, SEXP start, SEXP time,
                         SEXP status, SEXP weights, SEXP offset, SEXP strata,
                         SEXP x, SEXP coef, SEXP means, SEXP efron, SEXP cluster,
                         SEXP score, SEXP var, SEXP out_stratum, SEXP out_time,
                         SEXP with_clusters)
{
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    const std::int64_t n = XLENGTH(time);
    const double *tm = REAL(time);
    if (TYPEOF(order) != INTSXP || XLENGTH(order) > n)
        Rf_error("'order' must be an integer vector of at most %lld rows",
                 static_cast<long long>(n));
    const std::int64_t m = XLENGTH(order);
    const int *ord = INTEGER(order);
    const bool intervals = !Rf_isNull(start);
    const double *st = intervals ? read_doubles(start, n, "start") : nullptr;
    const int *st_ord = nullptr;
    if (intervals) {
        st_ord = tolvanex::read_ints(start_order, m, "start_order");
    }
    const int *stat = tolvanex::read_ints(status, n, "status");
    const double *w = read_doubles(weights, n, "weights");
    const double *off = read_doubles(offset, n, "offset");
    const int *strat = Rf_isNull(strata) ? nullptr : tolvanex::read_ints(strata, n, "strata");
    const int p = column_count(x, n);
    const double *b = read_doubles(coef, p, "coef");
    const double *mu = read_doubles(means, p, "means");
    if (TYPEOF(efron) != INTSXP || XLENGTH(efron) != 1 ||
        (INTEGER(efron)[0] != 0 && INTEGER(efron)[0] != 1))
        Rf_error("'efron' must be 0L or 1L");
    const bool ef = INTEGER(efron)[0] == 1;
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

    // the rows at their sorted positions, checked there
    std::int64_t *seen = transient<std::int64_t>(n);
    for (std::int64_t i = 0; i < n; i++) seen[i] = 0;
    row_rec *rows = transient<row_rec>(m);
    std::int64_t groups = cl ? 0 : m;
    for (std::int64_t k = 0; k < m; k++) {
        const int o = ord[k];
        if (o == NA_INTEGER || o < 1 || o > n)
            Rf_error("'order' must hold rows 1 .. %lld (position %lld)",
                     static_cast<long long>(n), static_cast<long long>(k + 1));
        const std::int64_t i = o - 1;
        if (seen[i]++) Rf_error("'order' must not list a row twice (row %lld)",
                                static_cast<long long>(i + 1));
        row_rec &r = rows[k];
        r.row = i;
        r.time = tm[i];
        r.start = intervals ? st[i] : 0;
        r.weight = w[i];
        r.status = stat[i];
        r.stratum = strat ? strat[i] : 1;
        if (!std::isfinite(r.time) || (intervals && !(std::isfinite(r.start) &&
                                                      r.start < r.time)))
            Rf_error("'time' must be finite%s (row %lld)",
                     intervals ? " and above a finite 'start'" : "",
                     static_cast<long long>(i + 1));
        if (!(r.weight > 0) || !std::isfinite(r.weight))
            Rf_error("'weights' of the rows in 'order' must be positive (row %lld)",
                     static_cast<long long>(i + 1));
        if (r.status != 0 && r.status != 1)
            Rf_error("'status' must be 0 or 1 (row %lld)", static_cast<long long>(i + 1));
        if (strat && (r.stratum == NA_INTEGER || r.stratum < 1))
            Rf_error("'strata' must hold codes from 1 (row %lld)",
                     static_cast<long long>(i + 1));
        if (k > 0 && (r.stratum < rows[k - 1].stratum ||
                      (r.stratum == rows[k - 1].stratum && r.time < rows[k - 1].time)))
            Rf_error("'order' must sort the rows by stratum and time (position %lld)",
                     static_cast<long long>(k + 1));
        if (cl) {
            if (cl[i] == NA_INTEGER || cl[i] < 1)
                Rf_error("'cluster' must hold codes from 1 (row %lld)",
                         static_cast<long long>(i + 1));
            r.group = cl[i] - 1;
            if (cl[i] > groups) groups = cl[i];
        } else {
            r.group = k;
        }
    }
    if (intervals) {
        for (std::int64_t k = 0; k < m; k++) seen[k] = 0;
        for (std::int64_t k = 0; k < m; k++) {
            const int s = st_ord[k];
            if (s == NA_INTEGER || s < 1 || s > m || seen[s - 1]++)
                Rf_error("'start_order' must list each sorted position once (element %lld)",
                         static_cast<long long>(k + 1));
            if (k > 0) {
                const row_rec &a = rows[st_ord[k - 1] - 1], &c = rows[s - 1];
                if (c.stratum < a.stratum || (c.stratum == a.stratum && c.start < a.start))
                    Rf_error("'start_order' must sort the rows by stratum and start "
                             "(element %lld)", static_cast<long long>(k + 1));
            }
        }
    }
    for (std::int64_t j = 1; j < J; j++)
        if (o_st[j] < o_st[j - 1] || (o_st[j] == o_st[j - 1] && !(o_tm[j] > o_tm[j - 1])))
            Rf_error("'out_stratum' and 'out_time' must be sorted (element %lld)",
                     static_cast<long long>(j + 1));

    // risks w exp(eta), the covariates read column by column in the caller's order
    columns xc;
    xc.n = n;
    xc.p = p;
    tolvanex::point_columns(x, xc);
    double *eta = transient<double>(n);
    tolvanex::centred_lin_pred(xc, off, b, mu, eta);
    for (std::int64_t k = 0; k < m; k++)
        rows[k].risk = rows[k].weight * std::exp(eta[rows[k].row]);

    // U_g, the clusters' sums of w_i L_i, column by column (column-major,
    // groups x p), each column's rows added in sorted order; with every
    // row its own cluster U is not formed: w_i L_i is read where needed
    const std::int64_t gp = groups * static_cast<std::int64_t>(p);
    double *U = nullptr;
    if (cl) {
        U = transient<double>(gp);
        for (std::int64_t k = 0; k < gp; k++) U[k] = 0;
        for (int c = 0; c < p; c++) {
            double *u = U + static_cast<std::int64_t>(c) * groups;
            const double *col = sc + static_cast<std::int64_t>(c) * n;
            for (std::int64_t k = 0; k < m; k++)
                u[rows[k].group] = u[rows[k].group] + rows[k].weight * col[rows[k].row];
        }
    }

    if (TYPEOF(with_clusters) != LGLSXP || XLENGTH(with_clusters) != 1 ||
        LOGICAL(with_clusters)[0] == NA_LOGICAL)
        Rf_error("'with_clusters' must be TRUE or FALSE");
    const bool keep = LOGICAL(with_clusters)[0] == 1;
    if (J > INT_MAX || groups > INT_MAX ||
        (keep && J > 0 && groups > R_XLEN_T_MAX / J))
        Rf_error("too many output rows or clusters");
    SEXP va_s = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(J)));
    // with_clusters: each cluster's a_g(t) at each output row (groups x J)
    SEXP at_s = PROTECT(Rf_allocMatrix(REALSXP, keep ? static_cast<int>(groups) : 0,
                                       keep ? static_cast<int>(J) : 0));
    double *a_at = REAL(at_s);
    SEXP cross_s = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(J), p));
    double *va = REAL(va_s), *cross = REAL(cross_s);
    for (std::int64_t j = 0; j < J; j++) va[j] = 0;
    for (std::int64_t k = 0; k < J * p; k++) cross[k] = 0;

    double *ev_time = transient<double>(m), *ev_haz = transient<double>(m);
    double *ev_a = transient<double>(m), *ev_beta = transient<double>(m);
    double *ev_alpha = transient<double>(m), *ev_dw = transient<double>(m);
    double *ev_s0 = transient<double>(m), *ev_tie = transient<double>(m);
    int *ev_d = transient<int>(m);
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
    double *ctilde = transient<double>(J * static_cast<std::int64_t>(p));
    double *o_alpha = transient<double>(J);

    std::int64_t j0 = 0;
    std::int64_t block = 0;
    for (std::int64_t lo = 0; lo < m; block++) {
        std::int64_t hi = lo;
        const int code = rows[lo].stratum;
        while (hi < m && rows[hi].stratum == code) hi++;
        while (j0 < J && o_st[j0] < code) j0++;
        std::int64_t j1 = j0;
        while (j1 < J && o_st[j1] == code) j1++;

        // event times of the stratum, forward
        std::int64_t E = 0;
        for (std::int64_t k = lo; k < hi;) {
            std::int64_t g = k;
            double tw = 0;
            int d = 0;
            for (; g < hi && rows[g].time == rows[k].time; g++)
                if (rows[g].status == 1) {
                    d++;
                    tw = tw + rows[g].weight;
                }
            if (d > 0) {
                ev_time[E] = rows[k].time;
                ev_d[E] = d;
                ev_dw[E] = tw;
                E++;
            }
            k = g;
        }
        // S0 and the tied risk at each event time, backward: rows join at
        // their time and (interval data) leave once their start is not
        // below the event time
        {
            dd risk{0, 0};
            std::int64_t e = E - 1, sp = hi - 1;
            for (std::int64_t k = hi; k > lo;) {
                const double t = rows[k - 1].time;
                double tie = 0;
                std::int64_t g = k - 1;
                for (; g >= lo && rows[g].time == t; g--) {
                    dd_add(risk, rows[g].risk);
                    if (rows[g].status == 1) tie = tie + rows[g].risk;
                }
                if (intervals)
                    for (; sp >= lo && rows[st_ord[sp] - 1].start >= t; sp--)
                        dd_add(risk, -rows[st_ord[sp] - 1].risk);
                if (e >= 0 && ev_time[e] == t) {
                    ev_s0[e] = dd_value(risk);
                    ev_tie[e] = tie;
                    e--;
                }
                k = g + 1;
            }
        }
        double alpha = 0;
        for (std::int64_t e = 0; e < E; e++) {
            close_tied_set(ef, ev_s0[e], ev_tie[e], ev_d[e], ev_dw[e], &ev_haz[e],
                           &ev_a[e], &ev_beta[e]);
            alpha = alpha + ev_a[e];
            ev_alpha[e] = alpha;
        }
        // each row's alpha(s_i), the starts taken in their order, and exit
        // term K_i, the rows in theirs: e counts the event times passed
        if (intervals) {
            std::int64_t e = 0;
            for (std::int64_t q = lo; q < hi; q++) {
                const std::int64_t k = st_ord[q] - 1;
                while (e < E && ev_time[e] <= rows[k].start) e++;
                as[k] = e > 0 ? ev_alpha[e - 1] : 0;
            }
        } else {
            for (std::int64_t k = lo; k < hi; k++) as[k] = 0;
        }
        std::int64_t e = 0;
        for (std::int64_t k = lo; k < hi; k++) {
            const row_rec &r = rows[k];
            while (e < E && ev_time[e] <= r.time) e++;
            const double aT = e > 0 ? ev_alpha[e - 1] : 0;
            double kk = -(r.risk * (aT - as[k]));
            // an event's time is the last event time passed
            if (r.status == 1)
                kk = (r.weight * (ev_haz[e - 1] / ev_dw[e - 1]) + r.risk * ev_beta[e - 1]) + kk;
            K[k] = kk;
        }

        // the forward walk over the output rows of the stratum
        const std::int64_t L = j1 - j0;
        const double *ot = o_tm + j0;
        cs.srr = dd{0, 0};
        cs.srq = dd{0, 0};
        cs.sqq = dd{0, 0};
        for (std::int64_t k = lo; k < hi; k++) {
            xbin[k] = static_cast<int>(L);
            ebin[k] = intervals ? static_cast<int>(L) : 0;
        }
        if (!intervals)
            for (std::int64_t k = lo; k < hi; k++)
                update(cs, rows[k].group, block, rows[k].risk, 0, 1);
        std::int64_t xp = lo, ep = lo;
        for (std::int64_t j = 0; j < L; j++) {
            const double t = ot[j];
            if (intervals)
                for (; ep < hi && rows[st_ord[ep] - 1].start < t; ep++) {
                    const std::int64_t k = st_ord[ep] - 1;
                    const row_rec &r = rows[k];
                    update(cs, r.group, block, r.risk, r.risk * as[k], 1);
                    ebin[k] = static_cast<int>(j);
                }
            for (; xp < hi && rows[xp].time <= t; xp++) {
                const row_rec &r = rows[xp];
                update(cs, r.group, block, -r.risk, K[xp] - r.risk * as[xp], -1);
                xbin[xp] = static_cast<int>(j);
            }
            const double at = alpha_at(ev_time, ev_alpha, E, t);
            o_alpha[j0 + j] = at;
            va[j0 + j] = ((at * at) * dd_value(cs.srr) - 2 * (at * dd_value(cs.srq))) +
                         dd_value(cs.sqq);
            if (keep) {
                double *col = a_at + (j0 + j) * groups;
                for (std::int64_t g = 0; g < groups; g++)
                    col[g] = cs.stamp[g] == block + 1 ? cs.Q[g] - at * cs.R[g] : 0;
            }
        }

        // the cross sums, one column c at a time: the rows (in sorted
        // order) add r U_c and their exit or entry terms times U_c into
        // their bins; the sums over rows at risk of r U_c (P_R) and of the
        // Q terms (P_Q) at each output row follow, and -alpha P_R + P_Q
        double *xr = bins, *xq = bins + (L + 1);
        double *er = bins + 2 * (L + 1), *eq = bins + 3 * (L + 1);
        for (int c = 0; c < p; c++) {
            for (std::int64_t k = 0; k < 4 * (L + 1); k++) bins[k] = 0;
            const double *col = cl ? U + static_cast<std::int64_t>(c) * groups
                                   : sc + static_cast<std::int64_t>(c) * n;
            for (std::int64_t k = lo; k < hi; k++) {
                const row_rec &r = rows[k];
                const double u = cl ? col[r.group] : r.weight * col[r.row];
                const int xb = xbin[k];
                xr[xb] = xr[xb] + r.risk * u;
                if (intervals) {
                    const int eb = ebin[k];
                    xq[xb] = xq[xb] + (K[k] - r.risk * as[k]) * u;
                    er[eb] = er[eb] + r.risk * u;
                    eq[eb] = eq[eb] + (r.risk * as[k]) * u;
                } else {
                    xq[xb] = xq[xb] + K[k] * u;
                }
            }
            if (!intervals) {
                // at risk at output row j: the rows leaving in later bins,
                // summed from the last (er is free without entries)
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
                ctilde[(j0 + j) * p + c] = pq - o_alpha[j0 + j] * pr;
            }
        }
        // V times the sums
        for (std::int64_t j = j0; j < j1; j++)
            for (int r = 0; r < p; r++) {
                double sum = 0;
                for (int c = 0; c < p; c++)
                    sum = sum + v[r + c * p] * ctilde[j * p + c];
                cross[j + static_cast<std::int64_t>(r) * J] = sum;
            }
        lo = hi;
        j0 = j1;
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
