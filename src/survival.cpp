/*
 * survival.cpp: the walk behind the baseline hazard and the survival curves
 * of a fit.
 *
 *   cox_baseline_walk(order, time, status, weights, offset, strata, x, coef,
 *                     means, efron, at, factor, profiles)
 *
 * reads the fitted rows in their sorted order (order: 1-based indices into
 * the caller's rows, sorted by stratum and then time) and gives, for each
 * stratum and each output time (every distinct event time of the stratum,
 * or every value of `at`):
 *
 *   n_risk, n_event, n_censor  counts of rows (unweighted);
 *   hazard   the baseline hazard increment dL0 at that event time (at `at`,
 *            the increments since the previous output time);
 *   cumhaz   L0(t) = sum over event times s <= t of dL0(s);
 *   cumvar   the hazard's own variance term, sum over s <= t of the
 *            sum over terms k of wbar / D_k^2;
 *   mean     A(t) (one column per covariate), the sum over s <= t and over
 *            terms k of wbar E_k / D_k^2, so that for a profile with
 *            centred covariates c the derivative of its cumulative hazard in
 *            the coefficients is exp(c'b) (c L0(t) - A(t)); computed only
 *            when `factor` has rows or `profiles` columns (else 0 rows);
 *   quad     for each column c of `profiles`, |M (c L0(t) - A(t))|^2, i.e.
 *            h' V h with V = M'M (`factor` is M);
 *   strata   per stratum run: its code, rows and events.
 *
 * Here, at an event time s of a stratum, with d tied events of total weight
 * dw, wbar = dw / d, the linear predictor eta_i = offset_i + (x_i - means)'b,
 * risk r_i = w_i exp(eta_i), S0 = sum of r_i over rows with time >= s, S1
 * the same sum of r_i (x_i - means), and S0_tied, S1_tied those sums over the
 * d events at s:
 *   Breslow: one term, D = S0, E = S1, weight dw:  dL0 = dw / S0;
 *   Efron:   terms k = 0 .. d-1, D_k = S0 - (k/d) S0_tied,
 *            E_k = S1 - (k/d) S1_tied, each of weight wbar:
 *            dL0 = sum_k wbar / D_k.
 *
 * A(t) is not built from S1 at every event time (which needs the p sums of
 * every event time to be kept and then added forward).  Exchanging the two
 * sums, A(t) = sum over rows i of r_i (x_i - means) g_i(t), where
 * g_i(t) = alpha(min(t, T_i)) - [i an event at T_i <= t] beta(T_i), with
 * alpha(t) = sum over s <= t of a(s), a(s) = sum_k wbar / D_k^2 and
 * beta(s) = sum_k (k/d) wbar / D_k^2 (zero for Breslow).  So
 *   A(t) = sum over rows with T_i <= t of r_i (x_i - means) g_i(T_i)
 *          + alpha(t) * (sum over rows with T_i > t of r_i (x_i - means)).
 * The steps: the risks r_i, reading the covariates column by column in the
 * caller's order (each row's linear predictor is its own sum, in the same
 * order of columns whatever the row order); per stratum a backward walk over
 * the sorted rows (S0 and the tied sums, hence dL0, a and beta at each event
 * time, and the risk of each sorted row) and a forward one (L0, the variance
 * term and alpha at each output time, the counts, and each sorted row's
 * g_i(T_i) and bin: the first output time at or after T_i); then per
 * covariate the rows, in their sorted order, add r_i (x_i - means) and that
 * times g_i into their bins, whose partial sums over the outputs give both
 * parts of A(t).  Every sum over rows is taken in the sorted order, which
 * the fit makes canonical, so no result depends on the caller's row order.
 *
 *   cox_baseline_walk_intervals(order, start, time, ...)
 *
 * gives the same for interval (start, stop] data, a row at risk at t when
 * start < t <= time.  Its backward walk takes the rows out of S0 and S1 at
 * their start (in the order of start, then sorted position), re-forming the
 * sums from the rows at risk when they lose too much to subtraction, and
 * keeps each event time's increment of A(t), a S1 - beta S1_tied; A(t) is
 * then their forward sum (the exchange of sums above would subtract one
 * sum over the rows at risk from another, with no such guard).
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "columns.h"
#include "tied_set.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over output rows update independent elements, each in its own
// fixed order; vectorising them keeps every result bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

using tolvanex::close_tied_set;

namespace {

// Output rows whose quadratic forms are formed together.
constexpr std::int64_t quad_block = 512;

using tolvanex::columns;
using tolvanex::numeric_type;
using tolvanex::column_count;
using tolvanex::read_doubles;

// The column pointers of x, checked by column_count().
void read_columns(SEXP x, std::int64_t n, int p, columns &c)
{
    c.n = n;
    c.p = p;
    tolvanex::point_columns(x, c);
}


// What the walks read of the row at a sorted position, together in one
// record so that moving a row to its position touches one cache line.
struct sorted_row {
    double time;
    double weight;
    double risk;   // w exp(eta)
    int status;
    int stratum;   // 1 without strata
};

// The sorted data and settings the walk reads.
struct walk_data {
    std::int64_t m;       // fitted rows
    const int *order;     // 1-based, as R gives them
    const double *time;
    const int *status;
    const double *weights;
    const double *offset;
    const int *strata;    // nullptr: one stratum
    columns x;
    const double *coef;
    const double *means;
    bool efron;
    const double *at;     // nullptr: every event time
    std::int64_t n_at;
    const double *factor; // r x p
    int r;
    const double *profiles;  // p x q
    int q;
    // time, status and stratum code at each sorted position, gathered once
    // after the checks so that the walks read them in order
    const sorted_row *s_rows;
};

// Stratum runs of the sorted rows and their event times.
struct layout {
    std::int64_t blocks;
    std::int64_t *start;   // blocks + 1 entries
    std::int64_t *first_event;  // index of the block's first event time
    std::int64_t events;   // distinct event times, over all blocks
    std::int64_t out;      // output rows
};

// The caller's row (0-based) at sorted position k.
std::int64_t row(const walk_data &d, std::int64_t k) { return d.order[k] - 1; }

// position[i] = the sorted position of row i, -1 for rows not fitted;
// raises an R error naming 'order' if it lists a row twice.
void find_positions(const walk_data &d, std::int64_t n, std::int64_t *position)
{
    for (std::int64_t i = 0; i < n; i++) position[i] = -1;
    for (std::int64_t k = 0; k < d.m; k++) {
        const std::int64_t i = row(d, k);
        if (position[i] >= 0)
            Rf_error("'order' must not list a row twice (row %lld)",
                     static_cast<long long>(i + 1));
        position[i] = k;
    }
}

// Each fitted row's record written at its sorted position, the rows read
// in the caller's order: sequential reads, one out-of-order write per row.
void place_rows(const walk_data &d, std::int64_t n, const std::int64_t *position,
                const double *risk, sorted_row *rows)
{
    for (std::int64_t i = 0; i < n; i++) {
        const std::int64_t k = position[i];
        if (k < 0) continue;
        sorted_row &r = rows[k];
        r.time = d.time[i];
        r.weight = d.weights[i];
        r.risk = risk[i];
        r.status = d.status[i];
        r.stratum = d.strata ? d.strata[i] : 1;
    }
}

// Counts runs and event times over the sorted rows; checks the stratum
// codes, the weights, status and times, and that the rows are sorted.
// Raises R errors naming the argument (and the caller's row), before any
// walk reads the values.
void find_layout(const walk_data &d, layout &l)
{
    l.blocks = 0;
    l.events = 0;
    int last_code = 0;
    double last_time = 0;
    bool group_has_event = false;
    for (std::int64_t k = 0; k < d.m; k++) {
        const int code = d.s_rows[k].stratum;
        const double t = d.s_rows[k].time;
        const int status = d.s_rows[k].status;
        if (d.strata && (code == NA_INTEGER || code < 1))
            Rf_error("'strata' must hold codes from 1 (row %lld)",
                     static_cast<long long>(row(d, k) + 1));
        if (!(d.s_rows[k].weight > 0))
            Rf_error("'weights' of the rows in 'order' must be positive (row %lld)",
                     static_cast<long long>(row(d, k) + 1));
        if (status != 0 && status != 1)
            Rf_error("'status' must be 0 or 1 (row %lld)",
                     static_cast<long long>(row(d, k) + 1));
        if (!std::isfinite(t))
            Rf_error("'time' must be finite (row %lld)",
                     static_cast<long long>(row(d, k) + 1));
        const bool new_block = k == 0 || code != last_code;
        if (k > 0 && code < last_code)
            Rf_error("'order' must sort the rows by stratum (position %lld)",
                     static_cast<long long>(k + 1));
        if (!new_block && t < last_time)
            Rf_error("'order' must sort the rows by time within each stratum "
                     "(position %lld)", static_cast<long long>(k + 1));
        if (new_block) l.blocks++;
        if (new_block || t != last_time) group_has_event = false;
        // an event time is counted at the first event of its (stratum, time)
        if (status == 1 && !group_has_event) {
            l.events++;
            group_has_event = true;
        }
        last_code = code;
        last_time = t;
    }
}

bool same_sorted_stratum(const walk_data &d, std::int64_t a, std::int64_t b)
{
    return d.s_rows[a].stratum == d.s_rows[b].stratum;
}

// Fills the run starts and each run's first event index.
void fill_layout(const walk_data &d, layout &l)
{
    std::int64_t b = 0, e = 0;
    for (std::int64_t k = 0; k < d.m; k++) {
        if (k == 0 || !same_sorted_stratum(d, k - 1, k)) {
            l.start[b] = k;
            l.first_event[b] = e;
            b++;
        }
        const double t = d.s_rows[k].time;
        const bool group_start = k == 0 || !same_sorted_stratum(d, k - 1, k) ||
                                 d.s_rows[k - 1].time != t;
        if (group_start) {
            // a tied group with at least one event is one event time
            for (std::int64_t k2 = k; k2 < d.m && same_sorted_stratum(d, k, k2) &&
                                      d.s_rows[k2].time == t; k2++)
                if (d.s_rows[k2].status == 1) { e++; break; }
        }
    }
    l.start[l.blocks] = d.m;
    l.out = d.at ? l.blocks * d.n_at : l.events;
}

// Output storage, all column-major with `out` rows.
struct walk_out {
    std::int64_t out;
    int *stratum;
    double *time, *n_risk, *n_event, *n_censor, *hazard, *cumhaz, *cumvar;
    double *alpha;  // alpha(t) of each output row
    double *mean;   // out x p: A(t)
    double *quad;   // out x q
};

// Working values: the weighted risk w_i exp(eta_i) of each row in the
// caller's order, and at each sorted position k g_i(T_i) and the bin of
// its row.
struct row_values {
    double *risk;
    double *s_g;
    int *s_bin;
};

// risk_i = w_i exp(eta_i) for every row of positive weight (those not in
// the order are never read), reading the covariates column by column in
// the caller's order (sequential reads).
void row_risks(const walk_data &d, row_values &v)
{
    tolvanex::centred_lin_pred(d.x, d.offset, d.coef, d.means, v.risk);
    for (std::int64_t i = 0; i < d.x.n; i++)
        v.risk[i] = d.weights[i] > 0 ? d.weights[i] * std::exp(v.risk[i]) : 0;
}

// The backward walk over one run: S0 and the tied sums at each event time,
// hence dL0, a and beta.
void backward(const walk_data &d, const layout &l, std::int64_t b,
              double *ev_haz, double *ev_a, double *ev_beta)
{
    const std::int64_t lo = l.start[b], hi = l.start[b + 1];
    double risk_sum = 0;
    std::int64_t e = (b + 1 < l.blocks ? l.first_event[b + 1] : l.events) - 1;
    std::int64_t k = hi;
    while (k > lo) {
        const double t = d.s_rows[k - 1].time;
        double tie_risk = 0, tie_weight = 0;
        int tied = 0;
        std::int64_t g = k - 1;
        for (; g >= lo && d.s_rows[g].time == t; g--) {
            const double r = d.s_rows[g].risk;
            risk_sum = risk_sum + r;
            if (d.s_rows[g].status == 1) {
                tie_risk = tie_risk + r;
                tie_weight = tie_weight + d.s_rows[g].weight;
                tied++;
            }
        }
        if (tied > 0) {
            close_tied_set(d.efron, risk_sum, tie_risk, tied, tie_weight,
                           &ev_haz[e], &ev_a[e], &ev_beta[e]);
            e--;
        }
        k = g + 1;
    }
}

// The forward walk over one run: L0, the variance term and alpha at each
// output time, the counts, and each row's g_i(T_i) and bin.  The bins of
// run b are base .. base + L (L its output rows): a row's bin is the first
// output time at or after its time (L: after the last).
void forward(const walk_data &d, const layout &l, std::int64_t b,
             std::int64_t base, const double *ev_haz, const double *ev_a,
             const double *ev_beta, walk_out &o, row_values &v)
{
    const std::int64_t lo = l.start[b], hi = l.start[b + 1];
    const int code = d.s_rows[lo].stratum;
    double cumhaz = 0, cumvar = 0, alpha = 0, haz_since = 0;
    double events_since = 0, censored_since = 0;
    std::int64_t e = l.first_event[b] - 1;   // last event time passed
    const std::int64_t first_out = d.at ? b * d.n_at : l.first_event[b];
    std::int64_t emitted = 0;                // output rows written
    std::int64_t at_pos = 0;
    std::int64_t passed = 0;                 // rows passed
    std::int64_t last_size = 0;              // rows of the last group passed
    double last_time = 0;
    const std::int64_t size = hi - lo;
    auto emit_at = [&](std::int64_t j, double t) {
        const std::int64_t below = passed - (passed > 0 && last_time == t ? last_size : 0);
        o.stratum[j] = code;
        o.time[j] = t;
        o.n_risk[j] = static_cast<double>(size - below);
        o.n_event[j] = events_since;
        o.n_censor[j] = censored_since;
        o.hazard[j] = haz_since;
        o.cumhaz[j] = cumhaz;
        o.cumvar[j] = cumvar;
        o.alpha[j] = alpha;
        haz_since = 0;
        events_since = 0;
        censored_since = 0;
        emitted++;
    };
    std::int64_t k = lo;
    while (k < hi) {
        const double t = d.s_rows[k].time;
        if (d.at)
            while (at_pos < d.n_at && d.at[at_pos] < t) {
                emit_at(first_out + at_pos, d.at[at_pos]);
                at_pos++;
            }
        std::int64_t g = k;
        bool has_event = false;
        int events = 0, censored = 0;
        for (; g < hi && d.s_rows[g].time == t; g++) {
            if (d.s_rows[g].status == 1) { has_event = true; events++; }
            else censored++;
        }
        if (has_event) {
            e++;
            cumhaz = cumhaz + ev_haz[e];
            cumvar = cumvar + ev_a[e];
            alpha = alpha + ev_a[e];
            haz_since = haz_since + ev_haz[e];
        }
        if (v.s_g)
        for (std::int64_t kk = k; kk < g; kk++) {
            v.s_g[kk] = d.s_rows[kk].status == 1 ? alpha - ev_beta[e] : alpha;
            v.s_bin[kk] = static_cast<int>(base + emitted);
        }
        passed = g - lo;
        last_size = g - k;
        last_time = t;
        if (d.at) {
            events_since += events;
            censored_since += censored;
        } else if (has_event) {
            // censored rows count at the last event time at or before theirs
            events_since = events;
            censored_since = censored;
            emit_at(e, t);
        } else if (e >= l.first_event[b]) {
            o.n_censor[e] += censored;
        }
        k = g;
    }
    if (d.at)
        for (; at_pos < d.n_at; at_pos++) emit_at(first_out + at_pos, d.at[at_pos]);
}

// Covariates taken together by mean_columns().  Their values are moved to
// the rows' sorted positions, interleaved (mean_block values per position,
// within one cache line), so that the covariates are read sequentially in the
// caller's order and each row costs one out-of-order write, not one
// out-of-order read per covariate.
constexpr int mean_block = 4;

// sorted[k * mean_block + c] = x[row at k, j0 + c], c < width, reading the
// columns in the caller's order; position[i] is the sorted position of row
// i (-1: not fitted).  Each row's values go out together, to one line.
template <typename T>
void scatter_rows(const T *const *cols, int width, std::int64_t n,
                  const std::int64_t *position, double *sorted)
{
    for (std::int64_t i = 0; i < n; i++) {
        const std::int64_t k = position[i];
        if (k < 0) continue;
        double *to = sorted + k * mean_block;
        for (int c = 0; c < width; c++) to[c] = static_cast<double>(cols[c][i]);
    }
}

// The block's columns into their sorted positions: together when they are
// all of one type (the common case), else one at a time.
void scatter_block(const walk_data &d, std::int64_t n, const std::int64_t *position,
                   int j0, int width, double *sorted)
{
    bool real = true, whole = true;
    for (int c = 0; c < width; c++) {
        real = real && d.x.real[j0 + c];
        whole = whole && !d.x.real[j0 + c];
    }
    if (real) {
        scatter_rows(d.x.real + j0, width, n, position, sorted);
    } else if (whole) {
        scatter_rows(d.x.whole + j0, width, n, position, sorted);
    } else {
        for (int c = 0; c < width; c++) {
            if (d.x.real[j0 + c])
                scatter_rows(d.x.real + j0 + c, 1, n, position, sorted + c);
            else
                scatter_rows(d.x.whole + j0 + c, 1, n, position, sorted + c);
        }
    }
}

// The contributions of the block's covariates added into their bins, the
// rows in sorted order: bins[c][2b] gets r_i (x_ij - m_j) and
// bins[c][2b + 1] that times g_i, b the row's bin.
void fill_bins(const walk_data &d, const double *sorted, const double *m, int width,
               const row_values &v, double *const *bins)
{
    for (std::int64_t k = 0; k < d.m; k++) {
        const std::int64_t b = v.s_bin[k];
        const double r = d.s_rows[k].risk, g = v.s_g[k];
        const double *xk = sorted + k * mean_block;
        for (int c = 0; c < width; c++) {
            const double rx = r * (xk[c] - m[c]);
            bins[c][2 * b] = bins[c][2 * b] + rx;
            bins[c][2 * b + 1] = bins[c][2 * b + 1] + rx * g;
        }
    }
}

// A(t) = sum over rows with T_i <= t of r_i (x_i - means) g_i(T_i)
//        + alpha(t) * sum over rows with T_i > t of r_i (x_i - means),
// mean_block covariates at a time: the sorted rows add into the bins of
// their output times, whose partial sums give both parts.
void mean_columns(const walk_data &d, const layout &l, std::int64_t n,
                  const std::int64_t *base, const row_values &v, walk_out &o,
                  double *bin_store, const std::int64_t *position, double *sorted)
{
    const std::int64_t count_bins = o.out + l.blocks;
    for (int j0 = 0; j0 < d.x.p; j0 += mean_block) {
        const int width = d.x.p - j0 < mean_block ? d.x.p - j0 : mean_block;
        double *bins[mean_block];
        for (int c = 0; c < width; c++) {
            bins[c] = bin_store + 2 * count_bins * c;
            for (std::int64_t k = 0; k < 2 * count_bins; k++) bins[c][k] = 0;
        }
        scatter_block(d, n, position, j0, width, sorted);
        fill_bins(d, sorted, d.means + j0, width, v, bins);
        for (int c = 0; c < width; c++) {
            double *col = o.mean + static_cast<std::int64_t>(j0 + c) * o.out;
            for (std::int64_t b = 0; b < l.blocks; b++) {
                const std::int64_t first = d.at ? b * d.n_at : l.first_event[b];
                const std::int64_t count = d.at ? d.n_at
                    : (b + 1 < l.blocks ? l.first_event[b + 1] : l.events) - first;
                // bins base[b] + 0 .. count; output first + s has bin base[b] + s
                const double *bb = bins[c] + 2 * base[b];
                double later = 0;
                for (std::int64_t s = count - 1; s >= 0; s--) {
                    later = later + bb[2 * (s + 1)];
                    col[first + s] = later;
                }
                double upto = 0;
                for (std::int64_t s = 0; s < count; s++) {
                    upto = upto + bb[2 * s + 1];
                    col[first + s] = upto + o.alpha[first + s] * col[first + s];
                }
            }
        }
    }
}

// quad[j, q] = |u_q L0(t_j) - M A(t_j)|^2 for each output row j and profile
// q, summed over k = 0 .. r-1 in order.  The outputs are taken in blocks,
// with the loops over them innermost: each element keeps its own order of
// operations, and the loops vectorise.
TOLVANEX_CLONES
void quadratic_forms(const walk_data &d, walk_out &o, const double *u, double *ma)
{
    const int p = d.x.p;
    const std::int64_t out = o.out;
    for (std::int64_t lo = 0; lo < out; lo += quad_block) {
        const std::int64_t len = out - lo < quad_block ? out - lo : quad_block;
        const double *cumhaz = o.cumhaz + lo;
        for (int q = 0; q < d.q; q++) {
            double *quad = o.quad + q * out + lo;
            for (std::int64_t j = 0; j < len; j++) quad[j] = 0;
        }
        for (int k = 0; k < d.r; k++) {
            // ma = row k of M times A(t) over the block
            for (std::int64_t j = 0; j < len; j++) ma[j] = 0;
            for (int c = 0; c < p; c++) {
                const double f = d.factor[k + c * d.r];
                const double *a = o.mean + static_cast<std::int64_t>(c) * out + lo;
                for (std::int64_t j = 0; j < len; j++) ma[j] = ma[j] + f * a[j];
            }
            for (int q = 0; q < d.q; q++) {
                const double uk = u[k + q * d.r];
                double *quad = o.quad + q * out + lo;
                for (std::int64_t j = 0; j < len; j++) {
                    const double h = cumhaz[j] * uk - ma[j];
                    quad[j] = quad[j] + h * h;
                }
            }
        }
    }
}


// ---- interval (start, stop] data ----------------------------------------
//
// A row is at risk at t when start < t <= time.  The backward walk adds
// each tied set as for right-censored rows; before the set at t is added,
// the rows whose start is at or after t leave, in order of start from the
// largest down, each subtracting the very terms it added.  Subtraction loses
// precision when large terms leave a small risk set, so the sums are formed
// again from the rows at risk (kept in a list) when the risk sum, or for the
// covariate sums the risk sum or a diagonal sum of r x_j^2, fell below
// kept_fraction of the largest value it held since the sums were formed;
// every S1 element is bounded by sqrt(S0 * sum r x_j^2) (Cauchy-Schwarz).
// The risk sum keeps its own record, so the baseline hazard has the same
// bits whether or not the covariate sums are walked.  A(t) is the forward
// sum of its increments a(s) S1(s) - beta(s) S1_tied(s) at the event times.

constexpr double kept_fraction = 1.0 / 16;

struct interval_walk {
    const double *s_start;      // start at each sorted position
    std::int64_t *by_start;     // sorted positions by stratum, then start
                                // (then position)
    const double *sx;           // m x p centred covariates by sorted
                                // position (row-major), nullptr: no A(t)
    int p;
    std::int64_t *next, *prev;  // the rows at risk, linked both ways
    double *s1, *s1_tied, *diag, *peak_diag;   // p each
    double *ev_da;              // events x p: the increments of A
    double *ev_time;            // each event time
};

// by_start: the positions of each stratum's run sorted by start, equal
// starts by position, so that the order depends on the sorted data alone.
void order_by_start(const layout &l, const double *s_start, std::int64_t *by_start)
{
    for (std::int64_t b = 0; b < l.blocks; b++) {
        const std::int64_t lo = l.start[b], hi = l.start[b + 1];
        for (std::int64_t k = lo; k < hi; k++) by_start[k] = k;
        std::sort(by_start + lo, by_start + hi, [s_start](std::int64_t a, std::int64_t c) {
            return s_start[a] < s_start[c] || (s_start[a] == s_start[c] && a < c);
        });
    }
}

// The terms of the row at sorted position k (risk r) added to or taken
// from the covariate sums: the same products either way.
inline void move_terms(interval_walk &w, double r, std::int64_t k, bool add)
{
    const double *xk = w.sx + k * w.p;
    if (add) {
        for (int j = 0; j < w.p; j++) {
            const double rx = r * xk[j];
            w.s1[j] = w.s1[j] + rx;
            w.diag[j] = w.diag[j] + rx * xk[j];
        }
    } else {
        for (int j = 0; j < w.p; j++) {
            const double rx = r * xk[j];
            w.s1[j] = w.s1[j] - rx;
            w.diag[j] = w.diag[j] - rx * xk[j];
        }
    }
}

// The backward walk over one run of interval data: dL0, a and beta at each
// event time, and with covariates the increments of A.
void backward_intervals(const walk_data &d, const layout &l, std::int64_t b,
                        interval_walk &w, double *ev_haz, double *ev_a,
                        double *ev_beta)
{
    const std::int64_t lo = l.start[b], hi = l.start[b + 1];
    const int p = w.p;
    const bool with_x = w.sx != nullptr;
    double risk_sum = 0, peak_risk = 0;   // the risk sum and its record
    double x_peak_risk = 0;               // the risk sum's record since the
                                          // covariate sums were formed
    if (with_x)
        for (int j = 0; j < p; j++) w.s1[j] = w.diag[j] = w.peak_diag[j] = 0;
    std::int64_t head = -1;
    std::int64_t pending = hi - 1;        // entry of by_start that leaves next
    std::int64_t e = (b + 1 < l.blocks ? l.first_event[b + 1] : l.events) - 1;
    std::int64_t k = hi;
    while (k > lo) {
        const double t = d.s_rows[k - 1].time;
        // rows with start >= t leave; their time is above t, so they entered
        for (; pending >= lo && w.s_start[w.by_start[pending]] >= t; pending--) {
            const std::int64_t j = w.by_start[pending];
            const double r = d.s_rows[j].risk;
            risk_sum = risk_sum - r;
            if (with_x) move_terms(w, r, j, false);
            if (w.prev[j] >= 0) w.next[w.prev[j]] = w.next[j];
            else head = w.next[j];
            if (w.next[j] >= 0) w.prev[w.next[j]] = w.prev[j];
        }
        double tie_risk = 0, tie_weight = 0;
        int tied = 0;
        if (with_x)
            for (int j = 0; j < p; j++) w.s1_tied[j] = 0;
        std::int64_t g = k - 1;
        for (; g >= lo && d.s_rows[g].time == t; g--) {
            const double r = d.s_rows[g].risk;
            risk_sum = risk_sum + r;
            if (with_x) move_terms(w, r, g, true);
            w.next[g] = head;
            w.prev[g] = -1;
            if (head >= 0) w.prev[head] = g;
            head = g;
            if (d.s_rows[g].status == 1) {
                tie_risk = tie_risk + r;
                tie_weight = tie_weight + d.s_rows[g].weight;
                tied++;
                if (with_x) {
                    const double *xg = w.sx + g * p;
                    for (int j = 0; j < p; j++)
                        w.s1_tied[j] = w.s1_tied[j] + r * xg[j];
                }
            }
        }
        if (risk_sum > peak_risk) peak_risk = risk_sum;
        if (risk_sum > x_peak_risk) x_peak_risk = risk_sum;
        if (with_x)
            for (int j = 0; j < p; j++)
                if (w.diag[j] > w.peak_diag[j]) w.peak_diag[j] = w.diag[j];
        if (tied > 0) {
            if (risk_sum < kept_fraction * peak_risk) {
                risk_sum = 0;
                for (std::int64_t i = head; i >= 0; i = w.next[i])
                    risk_sum = risk_sum + d.s_rows[i].risk;
                peak_risk = risk_sum;
            }
            if (with_x) {
                bool low = risk_sum < kept_fraction * x_peak_risk;
                for (int j = 0; j < p; j++)
                    low = low || w.diag[j] < kept_fraction * w.peak_diag[j];
                if (low) {
                    for (int j = 0; j < p; j++) w.s1[j] = w.diag[j] = 0;
                    for (std::int64_t i = head; i >= 0; i = w.next[i])
                        move_terms(w, d.s_rows[i].risk, i, true);
                    x_peak_risk = risk_sum;
                    for (int j = 0; j < p; j++) w.peak_diag[j] = w.diag[j];
                }
            }
            close_tied_set(d.efron, risk_sum, tie_risk, tied, tie_weight,
                           &ev_haz[e], &ev_a[e], &ev_beta[e]);
            w.ev_time[e] = t;
            if (with_x) {
                double *da = w.ev_da + e * p;
                for (int j = 0; j < p; j++)
                    da[j] = ev_a[e] * w.s1[j] - ev_beta[e] * w.s1_tied[j];
            }
            e--;
        }
        k = g + 1;
    }
}

// n_risk of run b's output rows, which the forward walk gave as the rows
// with time >= t, less the rows whose start is at or after t.
void interval_counts(const walk_data &d, const layout &l, std::int64_t b,
                     const interval_walk &w, walk_out &o)
{
    const std::int64_t lo = l.start[b], hi = l.start[b + 1];
    const std::int64_t first = d.at ? b * d.n_at : l.first_event[b];
    const std::int64_t count = d.at ? d.n_at
        : (b + 1 < l.blocks ? l.first_event[b + 1] : l.events) - first;
    std::int64_t below = lo;   // entries of by_start with start < t
    for (std::int64_t s = 0; s < count; s++) {
        const double t = o.time[first + s];
        while (below < hi && w.s_start[w.by_start[below]] < t) below++;
        o.n_risk[first + s] = o.n_risk[first + s] - static_cast<double>(hi - below);
    }
}

// A(t) of run b's output rows: the sums of the increments over its event
// times up to t, in time order.
void interval_means(const walk_data &d, const layout &l, std::int64_t b,
                    const interval_walk &w, walk_out &o, double *acc)
{
    const int p = w.p;
    const std::int64_t e0 = l.first_event[b];
    const std::int64_t e1 = b + 1 < l.blocks ? l.first_event[b + 1] : l.events;
    for (int j = 0; j < p; j++) acc[j] = 0;
    if (!d.at) {
        for (std::int64_t e = e0; e < e1; e++)
            for (int j = 0; j < p; j++) {
                acc[j] = acc[j] + w.ev_da[e * p + j];
                o.mean[e + static_cast<std::int64_t>(j) * o.out] = acc[j];
            }
        return;
    }
    std::int64_t e = e0;
    for (std::int64_t s = 0; s < d.n_at; s++) {
        for (; e < e1 && w.ev_time[e] <= d.at[s]; e++)
            for (int j = 0; j < p; j++) acc[j] = acc[j] + w.ev_da[e * p + j];
        const std::int64_t row = b * d.n_at + s;
        for (int j = 0; j < p; j++)
            o.mean[row + static_cast<std::int64_t>(j) * o.out] = acc[j];
    }
}

// The walk of both entry points; start is R_NilValue for right-censored
// data.
SEXP baseline_walk(SEXP order, SEXP start, SEXP time, SEXP status, SEXP weights,
                   SEXP offset, SEXP strata, SEXP x, SEXP coef, SEXP means,
                   SEXP efron, SEXP at, SEXP factor, SEXP profiles)
{
    walk_data d;
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    const std::int64_t n = XLENGTH(time);
    if (TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector");
    d.m = XLENGTH(order);
    const int *ord = INTEGER(order);
    for (std::int64_t k = 0; k < d.m; k++)
        if (ord[k] == NA_INTEGER || ord[k] < 1 || ord[k] > n)
            Rf_error("'order' must hold row numbers from 1 to %lld (element %lld)",
                     static_cast<long long>(n), static_cast<long long>(k + 1));
    d.time = REAL(time);
    const bool intervals = !Rf_isNull(start);
    const double *start_values = intervals ? read_doubles(start, n, "start") : nullptr;
    if (TYPEOF(status) != INTSXP || XLENGTH(status) != n)
        Rf_error("'status' must be an integer vector of length %lld",
                 static_cast<long long>(n));
    d.status = INTEGER(status);
    d.weights = read_doubles(weights, n, "weights");
    d.offset = read_doubles(offset, n, "offset");
    if (Rf_isNull(strata)) {
        d.strata = nullptr;
    } else {
        if (TYPEOF(strata) != INTSXP || XLENGTH(strata) != n)
            Rf_error("'strata' must be NULL or an integer vector of length %lld",
                     static_cast<long long>(n));
        d.strata = INTEGER(strata);
    }
    const int p = column_count(x, n);
    d.coef = read_doubles(coef, p, "coef");
    d.means = read_doubles(means, p, "means");
    if (TYPEOF(efron) != INTSXP || XLENGTH(efron) != 1 ||
        (INTEGER(efron)[0] != 0 && INTEGER(efron)[0] != 1))
        Rf_error("'efron' must be 0L or 1L");
    d.efron = INTEGER(efron)[0] == 1;
    if (Rf_isNull(at)) {
        d.at = nullptr;
        d.n_at = 0;
    } else {
        if (TYPEOF(at) != REALSXP)
            Rf_error("'at' must be NULL or a double vector");
        d.at = REAL(at);
        d.n_at = XLENGTH(at);
        for (std::int64_t j = 0; j < d.n_at; j++)
            if (!std::isfinite(d.at[j]) || (j > 0 && !(d.at[j] > d.at[j - 1])))
                Rf_error("'at' must hold finite, increasing times (element %lld)",
                         static_cast<long long>(j + 1));
    }
    if (TYPEOF(factor) != REALSXP || !Rf_isMatrix(factor) || Rf_ncols(factor) != p)
        Rf_error("'factor' must be a double matrix with %d columns", p);
    d.factor = REAL(factor);
    d.r = Rf_nrows(factor);
    if (TYPEOF(profiles) != REALSXP || !Rf_isMatrix(profiles) ||
        Rf_nrows(profiles) != p)
        Rf_error("'profiles' must be a double matrix with %d rows", p);
    d.profiles = REAL(profiles);
    d.q = Rf_ncols(profiles);
    d.order = ord;
    // the rows are moved to their sorted positions, and their values are
    // checked there, before any walk
    read_columns(x, n, p, d.x);
    std::int64_t *position = reinterpret_cast<std::int64_t *>(
        R_alloc(n + 1, sizeof(std::int64_t)));
    find_positions(d, n, position);
    row_values v;
    v.risk = reinterpret_cast<double *>(R_alloc(n + 1, sizeof(double)));
    row_risks(d, v);
    sorted_row *s_rows = reinterpret_cast<sorted_row *>(
        R_alloc(d.m + 1, sizeof(sorted_row)));
    place_rows(d, n, position, v.risk, s_rows);
    d.s_rows = s_rows;
    layout l;
    find_layout(d, l);
    l.start = reinterpret_cast<std::int64_t *>(R_alloc(l.blocks + 1, sizeof(std::int64_t)));
    l.first_event = reinterpret_cast<std::int64_t *>(R_alloc(l.blocks + 1, sizeof(std::int64_t)));
    fill_layout(d, l);
    // the starts at the sorted positions, each below its row's time
    double *s_start = nullptr;
    if (intervals) {
        s_start = tolvanex::transient<double>(d.m);
        for (std::int64_t k = 0; k < d.m; k++) {
            const std::int64_t i = row(d, k);
            const double a = start_values[i];
            if (!(a < d.time[i]) || !std::isfinite(a))
                Rf_error("'start' must be finite and less than 'time' (row %lld)",
                         static_cast<long long>(i + 1));
            s_start[k] = a;
        }
    }
    if (l.out + l.blocks > INT_MAX) Rf_error("too many output rows");
    const int out = static_cast<int>(l.out);

    const char *labels[10] = {"stratum", "time", "n_risk", "n_event", "n_censor",
                              "hazard", "cumhaz", "cumvar", "mean", "quad"};
    SEXP items[10];
    items[0] = PROTECT(Rf_allocVector(INTSXP, out));
    for (int k = 1; k < 8; k++) items[k] = PROTECT(Rf_allocVector(REALSXP, out));
    items[8] = PROTECT(Rf_allocMatrix(REALSXP, d.r > 0 || d.q > 0 ? out : 0, p));
    items[9] = PROTECT(Rf_allocMatrix(REALSXP, out, d.q));
    walk_out o;
    o.out = out;
    o.stratum = INTEGER(items[0]);
    o.time = REAL(items[1]);
    o.n_risk = REAL(items[2]);
    o.n_event = REAL(items[3]);
    o.n_censor = REAL(items[4]);
    o.hazard = REAL(items[5]);
    o.cumhaz = REAL(items[6]);
    o.cumvar = REAL(items[7]);
    o.mean = REAL(items[8]);
    o.quad = REAL(items[9]);

    const std::int64_t ev = l.events + 1;
    double *ev_haz = reinterpret_cast<double *>(R_alloc(ev, sizeof(double)));
    double *ev_a = reinterpret_cast<double *>(R_alloc(ev, sizeof(double)));
    double *ev_beta = reinterpret_cast<double *>(R_alloc(ev, sizeof(double)));
    o.alpha = reinterpret_cast<double *>(R_alloc(out + 1, sizeof(double)));
    // A(t) is needed for the quadratic forms, or asked for by a factor
    // with rows; without either, the baseline alone, it is left out, and
    // so is the storage only it needs
    const bool with_mean = d.r > 0 || d.q > 0;
    const std::int64_t bins = l.out + l.blocks;
    double *bin_sums = nullptr, *sorted = nullptr;
    v.s_g = nullptr;
    v.s_bin = nullptr;
    if (with_mean && !intervals) {
        v.s_g = reinterpret_cast<double *>(R_alloc(d.m + 1, sizeof(double)));
        v.s_bin = reinterpret_cast<int *>(R_alloc(d.m + 1, sizeof(int)));
        bin_sums = reinterpret_cast<double *>(
            R_alloc(2 * bins * mean_block + 1, sizeof(double)));
        sorted = reinterpret_cast<double *>(
            R_alloc(d.m * mean_block + 1, sizeof(double)));
    }
    std::int64_t *base = reinterpret_cast<std::int64_t *>(
        R_alloc(l.blocks + 1, sizeof(std::int64_t)));
    double *ma = reinterpret_cast<double *>(R_alloc(quad_block, sizeof(double)));
    // u = M c for each profile
    double *u = reinterpret_cast<double *>(
        R_alloc(static_cast<std::int64_t>(d.r) * d.q + 1, sizeof(double)));
    for (int q = 0; q < d.q; q++)
        for (int k = 0; k < d.r; k++) {
            double s = 0;
            for (int c = 0; c < p; c++)
                s = s + d.factor[k + c * d.r] * d.profiles[c + q * p];
            u[k + q * d.r] = s;
        }
    for (int k = 0; k < out; k++) o.n_censor[k] = 0;

    interval_walk w;
    if (intervals) {
        w.s_start = s_start;
        w.p = p;
        w.by_start = tolvanex::transient<std::int64_t>(d.m);
        order_by_start(l, s_start, w.by_start);
        w.next = tolvanex::transient<std::int64_t>(d.m);
        w.prev = tolvanex::transient<std::int64_t>(d.m);
        w.ev_time = tolvanex::transient<double>(l.events);
        w.sx = nullptr;
        w.ev_da = nullptr;
        w.s1 = tolvanex::transient<double>(4 * static_cast<std::int64_t>(p));
        w.s1_tied = w.s1 + p;
        w.diag = w.s1 + 2 * p;
        w.peak_diag = w.s1 + 3 * p;
        if (with_mean) {
            // the centred covariates at the sorted positions, each row's
            // values read across the columns and written together
            double *sx = tolvanex::transient<double>(d.m * p);
            for (std::int64_t i = 0; i < n; i++) {
                const std::int64_t k = position[i];
                if (k < 0) continue;
                for (int j = 0; j < p; j++)
                    sx[k * p + j] = d.x.at(j, i) - d.means[j];
            }
            w.sx = sx;
            w.ev_da = tolvanex::transient<double>(l.events * p);
        }
        // forward() fills g and the bins only for the right-censored means
        v.s_g = nullptr;
        v.s_bin = nullptr;
    }

    std::int64_t next = 0;
    for (std::int64_t b = 0; b < l.blocks; b++) {
        base[b] = next;
        next += (d.at ? d.n_at : (b + 1 < l.blocks ? l.first_event[b + 1] : l.events)
                 - l.first_event[b]) + 1;
        if (intervals) {
            backward_intervals(d, l, b, w, ev_haz, ev_a, ev_beta);
            forward(d, l, b, base[b], ev_haz, ev_a, ev_beta, o, v);
            interval_counts(d, l, b, w, o);
            if (with_mean) interval_means(d, l, b, w, o, w.s1);
        } else {
            backward(d, l, b, ev_haz, ev_a, ev_beta);
            forward(d, l, b, base[b], ev_haz, ev_a, ev_beta, o, v);
        }
    }
    if (with_mean) {
        if (!intervals) mean_columns(d, l, n, base, v, o, bin_sums, position, sorted);
        quadratic_forms(d, o, u, ma);
    }

    // rows and events of each stratum
    SEXP runs = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(l.blocks), 3));
    double *rv = REAL(runs);
    for (std::int64_t b = 0; b < l.blocks; b++) {
        double events = 0;
        for (std::int64_t k = l.start[b]; k < l.start[b + 1]; k++)
            events += d.s_rows[k].status;
        rv[b] = d.s_rows[l.start[b]].stratum;
        rv[b + l.blocks] = static_cast<double>(l.start[b + 1] - l.start[b]);
        rv[b + 2 * l.blocks] = events;
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 11));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 11));
    for (int k = 0; k < 10; k++) {
        SET_VECTOR_ELT(result, k, items[k]);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    }
    SET_VECTOR_ELT(result, 10, runs);
    SET_STRING_ELT(names, 10, Rf_mkChar("strata"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(13);
    return result;
}

}  // namespace

SEXP cox_baseline_walk(SEXP order, SEXP time, SEXP status, SEXP weights,
                       SEXP offset, SEXP strata, SEXP x, SEXP coef, SEXP means,
                       SEXP efron, SEXP at, SEXP factor, SEXP profiles)
{
    return baseline_walk(order, R_NilValue, time, status, weights, offset, strata,
                         x, coef, means, efron, at, factor, profiles);
}

SEXP cox_baseline_walk_intervals(SEXP order, SEXP start, SEXP time, SEXP status,
                                 SEXP weights, SEXP offset, SEXP strata, SEXP x,
                                 SEXP coef, SEXP means, SEXP efron, SEXP at,
                                 SEXP factor, SEXP profiles)
{
    if (Rf_isNull(start)) Rf_error("'start' must be a double vector");
    return baseline_walk(order, start, time, status, weights, offset, strata,
                         x, coef, means, efron, at, factor, profiles);
}

namespace {

// Interval scales of the curves, as cox_survival() numbers them.
enum interval_scale { scale_log = 0, scale_log_log = 1, scale_plain = 2, scale_none = 3 };

// The values of one curve at one output time, from the baseline L0, its
// variance term and the profile's quadratic form, for a profile of
// relative risk `risk`:
//   cumhaz = risk L0,  std_err = risk sqrt(cumvar + quad),  surv = exp(-cumhaz),
// and the limits at normal quantile z on the chosen scale:
//   log:      surv / exp(z se) and surv exp(z se) (at most 1);
//   log-log:  exp(-cumhaz exp(+-z se / cumhaz)) (the point where cumhaz = 0);
//   plain:    surv -+ z surv se, within [0, 1].
void curve_point(double risk, double base, double var, double quad, double z,
                 int scale, double *cumhaz, double *std_err, double *surv,
                 double *lower, double *upper)
{
    const double ch = risk * base;
    const double se = risk * std::sqrt(var + quad);
    const double s = std::exp(-ch);
    *cumhaz = ch;
    *std_err = se;
    *surv = s;
    if (scale == scale_log) {
        const double spread = std::exp(z * se);
        const double up = s * spread;
        *lower = s / spread;
        *upper = up > 1 ? 1 : up;
    } else if (scale == scale_log_log) {
        const double ratio = ch == 0 ? 0 : z * se / ch;
        *lower = std::exp(-ch * std::exp(ratio));
        *upper = std::exp(-ch * std::exp(-ratio));
    } else if (scale == scale_plain) {
        const double half = z * s * se;
        const double lo = s - half, up = s + half;
        *lower = lo < 0 ? 0 : lo;
        *upper = up > 1 ? 1 : up;
    } else {
        *lower = NA_REAL;
        *upper = NA_REAL;
    }
}

}  // namespace

SEXP cox_survival_curves(SEXP cumhaz, SEXP cumvar, SEXP quad, SEXP first,
                         SEXP size, SEXP profile, SEXP risk, SEXP z, SEXP scale)
{
    if (TYPEOF(cumhaz) != REALSXP) Rf_error("'cumhaz' must be a double vector");
    const std::int64_t out = XLENGTH(cumhaz);
    const double *base = REAL(cumhaz);
    const double *var = read_doubles(cumvar, out, "cumvar");
    if (TYPEOF(quad) != REALSXP || !Rf_isMatrix(quad) || Rf_nrows(quad) != out)
        Rf_error("'quad' must be a double matrix with %lld rows",
                 static_cast<long long>(out));
    const double *qf = REAL(quad);
    const int q = Rf_ncols(quad);
    if (TYPEOF(first) != INTSXP) Rf_error("'first' must be an integer vector");
    const std::int64_t curves = XLENGTH(first);
    if (TYPEOF(size) != INTSXP || XLENGTH(size) != curves)
        Rf_error("'size' must be an integer vector of length %lld",
                 static_cast<long long>(curves));
    if (TYPEOF(profile) != INTSXP || XLENGTH(profile) != curves)
        Rf_error("'profile' must be an integer vector of length %lld",
                 static_cast<long long>(curves));
    const double *rr = read_doubles(risk, curves, "risk");
    if (TYPEOF(z) != REALSXP || XLENGTH(z) != 1 || !std::isfinite(REAL(z)[0]))
        Rf_error("'z' must be a finite number");
    if (TYPEOF(scale) != INTSXP || XLENGTH(scale) != 1 || INTEGER(scale)[0] < 0 ||
        INTEGER(scale)[0] > 3)
        Rf_error("'scale' must be 0L, 1L, 2L or 3L");
    const int *fi = INTEGER(first), *si = INTEGER(size), *pi = INTEGER(profile);
    std::int64_t total = 0;
    for (std::int64_t c = 0; c < curves; c++) {
        if (fi[c] == NA_INTEGER || si[c] == NA_INTEGER || fi[c] < 0 || si[c] < 0 ||
            static_cast<std::int64_t>(fi[c]) + si[c] > out)
            Rf_error("'first' and 'size' must give rows within 'cumhaz' (curve %lld)",
                     static_cast<long long>(c + 1));
        if (pi[c] == NA_INTEGER || pi[c] < 1 || pi[c] > q)
            Rf_error("'profile' must hold columns of 'quad' (curve %lld)",
                     static_cast<long long>(c + 1));
        total += si[c];
    }
    const double zz = REAL(z)[0];
    const int sc = INTEGER(scale)[0];
    const char *labels[5] = {"surv", "cumhaz", "std_err", "lower", "upper"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    double *col[5];
    for (int k = 0; k < 5; k++) {
        SEXP v = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total));
        SET_VECTOR_ELT(result, k, v);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
        col[k] = REAL(v);
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    std::int64_t at = 0;
    for (std::int64_t c = 0; c < curves; c++) {
        const double *quad_c = qf + static_cast<std::int64_t>(pi[c] - 1) * out;
        for (std::int64_t j = fi[c]; j < static_cast<std::int64_t>(fi[c]) + si[c];
             j++, at++)
            curve_point(rr[c], base[j], var[j], quad_c[j], zz, sc, &col[1][at],
                        &col[2][at], &col[0][at], &col[3][at], &col[4][at]);
    }
    UNPROTECT(2);
    return result;
}

// The weighted column means of the covariates over the fitted rows,
// sum_k w_k x_k / sum_k w_k with the sums taken in the sorted order
// (order: 1-based rows), so that the bits do not depend on the caller's
// row order.  With every weight 1 they are the fit's own plain means.
SEXP cox_weighted_means(SEXP x, SEXP order, SEXP weights)
{
    if (TYPEOF(weights) != REALSXP) Rf_error("'weights' must be a double vector");
    const std::int64_t n = XLENGTH(weights);
    const int p = column_count(x, n);
    if (TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector");
    const std::int64_t m = XLENGTH(order);
    const int *ord = INTEGER(order);
    for (std::int64_t k = 0; k < m; k++)
        if (ord[k] == NA_INTEGER || ord[k] < 1 || ord[k] > n)
            Rf_error("'order' must hold row numbers from 1 to %lld (element %lld)",
                     static_cast<long long>(n), static_cast<long long>(k + 1));
    const double *w = REAL(weights);
    columns c;
    read_columns(x, n, p, c);
    double total = 0;
    for (std::int64_t k = 0; k < m; k++) total = total + w[ord[k] - 1];
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
    double *mean = REAL(out);
    for (int j = 0; j < p; j++) {
        double sum = 0;
        for (std::int64_t k = 0; k < m; k++) {
            const std::int64_t i = ord[k] - 1;
            sum = sum + w[i] * c.at(j, i);
        }
        mean[j] = sum / total;
    }
    UNPROTECT(1);
    return out;
}

// For each query (stratum code, time), the walk's row (1-based) of the
// last output time at or before the time in that stratum: 0 when there is
// none or the stratum has no rows in the walk, NA for an NA time.  The
// walk's rows (w_stratum, w_time) run by stratum, each run sorted by time,
// which is checked; each query is a binary search within its run, so the
// cost does not grow with the number of strata.
SEXP cox_last_event(SEXP w_stratum, SEXP w_time, SEXP n_codes, SEXP code,
                    SEXP time)
{
    if (TYPEOF(w_time) != REALSXP) Rf_error("'w_time' must be a double vector");
    const std::int64_t m = XLENGTH(w_time);
    const int *ws = tolvanex::read_ints(w_stratum, m, "w_stratum");
    const double *wt = REAL(w_time);
    if (TYPEOF(n_codes) != INTSXP || XLENGTH(n_codes) != 1 ||
        INTEGER(n_codes)[0] == NA_INTEGER || INTEGER(n_codes)[0] < 0)
        Rf_error("'n_codes' must be a non-negative integer");
    const int k = INTEGER(n_codes)[0];
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    const std::int64_t n = XLENGTH(time);
    const int *qc = tolvanex::read_ints(code, n, "code");
    const double *qt = REAL(time);
    // each code's run [first, last) of the walk's rows
    std::int64_t *first = reinterpret_cast<std::int64_t *>(
        R_alloc(static_cast<std::size_t>(k) + 1, sizeof(std::int64_t)));
    std::int64_t *last = reinterpret_cast<std::int64_t *>(
        R_alloc(static_cast<std::size_t>(k) + 1, sizeof(std::int64_t)));
    for (int c = 0; c <= k; c++) first[c] = last[c] = -1;
    for (std::int64_t j = 0; j < m; j++) {
        const int c = ws[j];
        if (c == NA_INTEGER || c < 1 || c > k)
            Rf_error("'w_stratum' must hold codes from 1 to %d (row %lld)", k,
                     static_cast<long long>(j + 1));
        if (!(wt[j] == wt[j]))
            Rf_error("'w_time' must not be NA (row %lld)", static_cast<long long>(j + 1));
        const bool new_run = j == 0 || ws[j - 1] != c;
        if (new_run) {
            if (first[c] >= 0)
                Rf_error("'w_stratum' must hold each code in one run (row %lld)",
                         static_cast<long long>(j + 1));
            first[c] = j;
        } else if (!(wt[j - 1] < wt[j])) {
            Rf_error("'w_time' must increase within each stratum (row %lld)",
                     static_cast<long long>(j + 1));
        }
        last[c] = j + 1;
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n)));
    int *at = INTEGER(out);
    for (std::int64_t i = 0; i < n; i++) {
        const double t = qt[i];
        const int c = qc[i];
        if (!(t == t)) { at[i] = NA_INTEGER; continue; }
        if (c == NA_INTEGER || c < 1 || c > k || first[c] < 0) { at[i] = 0; continue; }
        // the first row of the run whose time exceeds t
        std::int64_t lo = first[c], hi = last[c];
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (wt[mid] <= t) lo = mid + 1; else hi = mid;
        }
        at[i] = lo > first[c] ? static_cast<int>(lo) : 0;
    }
    UNPROTECT(1);
    return out;
}
