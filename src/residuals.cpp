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
 * The steps: the linear predictors, column by column in the caller's order;
 * per stratum a backward walk (S0 and the tied sums, hence the terms) and a
 * forward one (L and each row's e(i) and cumhaz_i); then the covariates a
 * few columns at a time: scattered into sorted order, walked backwards for
 * S1 and the tied sums, hence abar, dA and dA_tied at each event time, added
 * forwards into A, and each row's residual formed in sorted order.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "columns.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over a block's columns and over output rows update independent
// elements, each in its own fixed order; vectorising them keeps every result
// bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::columns;
using tolvanex::numeric_type;

// Covariates walked together: one scattered row of a block is a few
// contiguous doubles.
constexpr int block_cols = 4;

// Output rows transformed by V together.
constexpr std::int64_t row_block = 256;

enum class output {
    martingale, score, dfbeta, dfbetas, schoenfeld, scaled_schoenfeld, sandwich
};

// The arguments, checked.
struct walk_data {
    std::int64_t n;       // caller's rows
    std::int64_t m;       // fitted rows
    const int *order;     // 1-based, as R gives them
    const double *time;
    const int *status;
    const double *weights;
    const double *offset;
    double shift;
    const int *strata;    // nullptr: one stratum
    columns x;
    const double *coef;
    const double *means;
    const int *use;
    bool efron;
    output what;
    const double *var;    // p x p, or nullptr
    const int *cluster;   // codes 1 .. clusters, or nullptr: one per row
    std::int64_t clusters;
};

// The fitted rows in sorted order.
struct sorted_rows {
    double *time;
    int *status;
    int *stratum;         // nullptr: one stratum
    double *weight;
    double *ex;           // exp(eta)
    double *risk;         // w exp(eta)
    std::int64_t *event;  // e(i), -1 before the first event time
    unsigned char *tied;  // an Efron event tied with others
    double *cumhaz;
};

// Stratum runs, event times and the terms of their tied sets.
struct layout {
    std::int64_t runs;
    std::int64_t *run_start;    // runs + 1
    std::int64_t *run_event;    // runs + 1: index of each run's first event time
    std::int64_t events;        // event times, over all runs
    std::int64_t *event_lo;     // first sorted row with the event's time
    int *terms;                 // K of each event time
    std::int64_t *term_start;   // events + 1
    double *frac;               // per term: f_k
    double *denom;              // D_k
    double *hazard;             // hz_k
    double *cumhaz;             // per event time: L(t)
    double *cumhaz_tied;        // L(t-) + h_tied(t)
};

// Per event time, one block of columns: abar, A and A(t-) + dA_tied(t),
// block_cols values each.
struct block_events {
    double *abar;
    double *cum_mean;
    double *cum_mean_tied;
};

static_assert(std::is_trivially_destructible<walk_data>::value
                  && std::is_trivially_destructible<sorted_rows>::value
                  && std::is_trivially_destructible<layout>::value
                  && std::is_trivially_destructible<block_events>::value,
              "alive across R errors, which jump over destructors");

template <typename T>
T *transient(std::int64_t count)
{
    return reinterpret_cast<T *>(R_alloc(static_cast<std::size_t>(count) + 1, sizeof(T)));
}

/* ---- argument checks ----------------------------------------------------- */

int column_count(SEXP x, std::int64_t n)
{
    if (TYPEOF(x) == VECSXP) {
        if (XLENGTH(x) > INT_MAX) Rf_error("'x' has too many columns");
        const int p = static_cast<int>(XLENGTH(x));
        for (int j = 0; j < p; j++) {
            SEXP v = VECTOR_ELT(x, j);
            if (!numeric_type(v) || Rf_isMatrix(v) || XLENGTH(v) != n)
                Rf_error("'x' must be a list of numeric vectors of length %lld "
                         "(column %d is not)", static_cast<long long>(n), j + 1);
        }
        return p;
    }
    if (!numeric_type(x) || !Rf_isMatrix(x) || Rf_nrows(x) != n)
        Rf_error("'x' must be a numeric matrix with %lld rows or a list of "
                 "numeric columns", static_cast<long long>(n));
    return Rf_ncols(x);
}

const double *read_doubles(SEXP v, std::int64_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %lld", name,
                 static_cast<long long>(n));
    return REAL(v);
}

const int *read_ints(SEXP v, std::int64_t n, const char *name)
{
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be an integer vector of length %lld", name,
                 static_cast<long long>(n));
    return INTEGER(v);
}

output read_what(SEXP what)
{
    if (TYPEOF(what) != STRSXP || XLENGTH(what) != 1 || STRING_ELT(what, 0) == NA_STRING)
        Rf_error("'what' must be a single string");
    const char *w = CHAR(STRING_ELT(what, 0));
    const char *names[7] = {"martingale", "score", "dfbeta", "dfbetas", "schoenfeld",
                            "scaled_schoenfeld", "sandwich"};
    for (int k = 0; k < 7; k++)
        if (std::strcmp(w, names[k]) == 0) return static_cast<output>(k);
    Rf_error("'what' must be one of \"martingale\", \"score\", \"dfbeta\", "
             "\"dfbetas\", \"schoenfeld\", \"scaled_schoenfeld\", \"sandwich\"");
}

/* ---- the rows in sorted order ------------------------------------------- */

// Gathers time, status, stratum and weight into sorted order, checking that
// the order sorts the rows by stratum and time, that every fitted row has a
// status of 0 or 1 and a finite positive weight, and that no row repeats
// (rank[i] is the sorted position of row i, -1 if not fitted).
void sort_rows(const walk_data &d, std::int64_t *rank, sorted_rows &s)
{
    for (std::int64_t i = 0; i < d.n; i++) rank[i] = -1;
    for (std::int64_t k = 0; k < d.m; k++) {
        const std::int64_t i = d.order[k] - 1;
        if (rank[i] >= 0)
            Rf_error("'order' must not repeat a row (element %lld)",
                     static_cast<long long>(k + 1));
        rank[i] = k;
        s.time[k] = d.time[i];
        s.status[k] = d.status[i];
        s.weight[k] = d.weights[i];
        if (s.stratum) s.stratum[k] = d.strata[i];
    }
    for (std::int64_t k = 0; k < d.m; k++) {
        if (s.status[k] != 0 && s.status[k] != 1)
            Rf_error("'status' must be 0 or 1 for the rows in 'order' (element %lld "
                     "of 'order')", static_cast<long long>(k + 1));
        if (!(s.weight[k] > 0) || !std::isfinite(s.weight[k]))
            Rf_error("'weights' must be finite and positive for the rows in "
                     "'order' (element %lld of 'order')", static_cast<long long>(k + 1));
        if (!std::isfinite(s.time[k]))
            Rf_error("'time' must be finite for the rows in 'order' (element %lld "
                     "of 'order')", static_cast<long long>(k + 1));
        if (k == 0) continue;
        const bool same = !s.stratum || s.stratum[k] == s.stratum[k - 1];
        if ((s.stratum && s.stratum[k] < s.stratum[k - 1]) ||
            (same && s.time[k] < s.time[k - 1]))
            Rf_error("'order' must sort the rows by stratum and then time "
                     "(element %lld)", static_cast<long long>(k + 1));
    }
}

bool same_stratum(const sorted_rows &s, std::int64_t a, std::int64_t b)
{
    return !s.stratum || s.stratum[a] == s.stratum[b];
}

// Counts the runs and event times (sizes only).
void count_layout(const walk_data &d, const sorted_rows &s, layout &l)
{
    l.runs = 0;
    l.events = 0;
    std::int64_t k = 0;
    while (k < d.m) {
        if (k == 0 || !same_stratum(s, k - 1, k)) l.runs++;
        std::int64_t g = k;
        bool event = false;
        for (; g < d.m && same_stratum(s, k, g) && s.time[g] == s.time[k]; g++)
            event = event || s.status[g] == 1;
        if (event) l.events++;
        k = g;
    }
}

// Fills the runs, each event time's first row and its number of terms.
std::int64_t fill_layout(const walk_data &d, const sorted_rows &s, layout &l)
{
    std::int64_t b = 0, e = 0, terms = 0;
    std::int64_t k = 0;
    while (k < d.m) {
        if (k == 0 || !same_stratum(s, k - 1, k)) {
            l.run_start[b] = k;
            l.run_event[b] = e;
            b++;
        }
        std::int64_t g = k;
        int tied = 0;
        for (; g < d.m && same_stratum(s, k, g) && s.time[g] == s.time[k]; g++)
            tied += s.status[g];
        if (tied > 0) {
            l.event_lo[e] = k;
            l.terms[e] = d.efron ? tied : 1;
            l.term_start[e] = terms;
            terms += l.terms[e];
            e++;
        }
        k = g;
    }
    l.run_start[b] = d.m;
    l.run_event[b] = e;
    l.term_start[e] = terms;
    return terms;
}

/* ---- linear predictors, terms and cumulative hazards -------------------- */

template <typename T>
void add_column_term(const T *col, std::int64_t n, double m, double b, double *lin_pred)
{
    for (std::int64_t i = 0; i < n; i++)
        lin_pred[i] = lin_pred[i] + (static_cast<double>(col[i]) - m) * b;
}

// eta_i for every caller's row, column by column in the caller's order
// (sequential reads); each row's sum takes the columns in ascending order,
// so its bits do not depend on where the row is.  Then ex and risk in
// sorted order.
void row_risks(const walk_data &d, const std::int64_t *rank, double *lin_pred,
               sorted_rows &s)
{
    for (std::int64_t i = 0; i < d.n; i++) lin_pred[i] = d.offset[i] - d.shift;
    for (int j = 0; j < d.x.p; j++) {
        const double b = d.coef[j], m = d.means[j];
        if (!d.use[j] || b == 0) continue;
        if (d.x.real[j]) add_column_term(d.x.real[j], d.n, m, b, lin_pred);
        else add_column_term(d.x.whole[j], d.n, m, b, lin_pred);
    }
    for (std::int64_t i = 0; i < d.n; i++) {
        const std::int64_t k = rank[i];
        if (k < 0) continue;
        const double ex = std::exp(coxsafe(lin_pred[i]));
        s.ex[k] = ex;
        s.risk[k] = s.weight[k] * ex;
    }
}

// The backward walk over one run: S0 and the tied sums at each event time,
// hence the terms D_k and hz_k of its tied set.
void backward_terms(const sorted_rows &s, layout &l, std::int64_t b)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    std::int64_t e = l.run_event[b + 1] - 1;
    double risk_sum = 0, tie_risk = 0, tie_weight = 0;
    for (std::int64_t k = hi - 1; k >= lo; k--) {
        risk_sum = risk_sum + s.risk[k];
        if (s.status[k] == 1) {
            tie_risk = tie_risk + s.risk[k];
            tie_weight = tie_weight + s.weight[k];
        }
        if (e >= l.run_event[b] && k == l.event_lo[e]) {
            const int count = l.terms[e];
            const double wbar = tie_weight / count;
            // d, the events of the set, is K under Efron; Breslow has f = 0
            for (int t = 0; t < count; t++) {
                const std::int64_t q = l.term_start[e] + t;
                const double f = static_cast<double>(t) / static_cast<double>(count);
                l.frac[q] = f;
                l.denom[q] = risk_sum - f * tie_risk;
                l.hazard[q] = wbar / l.denom[q];
            }
            tie_risk = 0;
            tie_weight = 0;
            e--;
        }
    }
}

// The forward walk over one run: L(t) and L(t-) + h_tied(t) at each event
// time, and each row's e(i), tie flag and cumhaz_i.
void forward_hazard(const walk_data &d, layout &l, std::int64_t b, sorted_rows &s)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    double cumhaz = 0;
    for (std::int64_t e = first; e < last; e++) {
        double h = 0, h_tied = 0;
        for (std::int64_t q = l.term_start[e]; q < l.term_start[e + 1]; q++) {
            h = h + l.hazard[q];
            h_tied = h_tied + (1 - l.frac[q]) * l.hazard[q];
        }
        l.cumhaz_tied[e] = cumhaz + h_tied;
        cumhaz = cumhaz + h;
        l.cumhaz[e] = cumhaz;
    }
    std::int64_t e = first - 1;
    for (std::int64_t k = lo; k < hi; k++) {
        while (e + 1 < last && l.event_lo[e + 1] <= k) e++;
        s.event[k] = e < first ? -1 : e;
        s.tied[k] = e >= first && s.status[k] == 1 && d.efron && l.terms[e] > 1;
        s.cumhaz[k] = e < first ? 0 : (s.tied[k] ? l.cumhaz_tied[e] : l.cumhaz[e]);
    }
}

/* ---- one block of columns ------------------------------------------------ */

// The block's columns, centred, scattered into sorted order: row k of xs
// holds width values.  The caller's rows are read in order (sequential
// reads); each writes one short run of doubles.
template <typename T>
void scatter_column(const T *col, std::int64_t n, double m, const std::int64_t *rank,
                    double *xs, int c)
{
    for (std::int64_t i = 0; i < n; i++) {
        const std::int64_t k = rank[i];
        if (k >= 0) xs[k * block_cols + c] = static_cast<double>(col[i]) - m;
    }
}

void scatter_block(const walk_data &d, const int *cols, int width,
                   const std::int64_t *rank, double *xs)
{
    for (int c = 0; c < width; c++) {
        const int j = cols[c];
        if (d.x.real[j]) scatter_column(d.x.real[j], d.n, d.means[j], rank, xs, c);
        else scatter_column(d.x.whole[j], d.n, d.means[j], rank, xs, c);
    }
    // unused lanes of a narrow block stay 0
    if (width < block_cols)
        for (std::int64_t k = 0; k < d.m; k++)
            for (int c = width; c < block_cols; c++) xs[k * block_cols + c] = 0;
}

// The backward walk over one run for a block: S1 and S1_tied, and at each
// event time abar, dA and dA_tied (dA into cum_mean, dA_tied into
// cum_mean_tied, until forward_block adds them up).
void backward_block(const sorted_rows &s, const layout &l, std::int64_t b,
                    const double *xs, block_events &be)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    std::int64_t e = l.run_event[b + 1] - 1;
    double xsum[block_cols] = {0}, tie_xsum[block_cols] = {0};
    for (std::int64_t k = hi - 1; k >= lo; k--) {
        const double r = s.risk[k];
        const double *xk = xs + k * block_cols;
        if (s.status[k] == 1) {
            for (int c = 0; c < block_cols; c++) {
                const double rx = xk[c] * r;
                xsum[c] = xsum[c] + rx;
                tie_xsum[c] = tie_xsum[c] + rx;
            }
        } else {
            for (int c = 0; c < block_cols; c++) xsum[c] = xsum[c] + xk[c] * r;
        }
        if (e < l.run_event[b] || k != l.event_lo[e]) continue;
        double mean_sum[block_cols] = {0}, dmean[block_cols] = {0},
               dmean_tied[block_cols] = {0};
        for (std::int64_t q = l.term_start[e]; q < l.term_start[e + 1]; q++) {
            const double f = l.frac[q], denom = l.denom[q], hz = l.hazard[q];
            const double keep = 1 - f;
            for (int c = 0; c < block_cols; c++) {
                const double mean = (xsum[c] - f * tie_xsum[c]) / denom;
                const double mh = mean * hz;
                mean_sum[c] = mean_sum[c] + mean;
                dmean[c] = dmean[c] + mh;
                dmean_tied[c] = dmean_tied[c] + keep * mh;
            }
        }
        const double count = static_cast<double>(l.terms[e]);
        double *abar = be.abar + e * block_cols;
        double *dm = be.cum_mean + e * block_cols;
        double *dmt = be.cum_mean_tied + e * block_cols;
        for (int c = 0; c < block_cols; c++) {
            abar[c] = mean_sum[c] / count;
            dm[c] = dmean[c];
            dmt[c] = dmean_tied[c];
            tie_xsum[c] = 0;
        }
        e--;
    }
}

// A(t) = sum over event times s <= t of dA(s), and A(t-) + dA_tied(t), in
// place over one run.
void forward_block(const layout &l, std::int64_t b, block_events &be)
{
    double cum[block_cols] = {0};
    for (std::int64_t e = l.run_event[b]; e < l.run_event[b + 1]; e++) {
        double *dm = be.cum_mean + e * block_cols;
        double *dmt = be.cum_mean_tied + e * block_cols;
        for (int c = 0; c < block_cols; c++) {
            dmt[c] = cum[c] + dmt[c];
            cum[c] = cum[c] + dm[c];
            dm[c] = cum[c];
        }
    }
}

// L_i for sorted row k, one block: d_i (x_i - abar) - ex_i (x_i cumhaz_i - A_i).
inline void score_row(const sorted_rows &s, const block_events &be, std::int64_t k,
                      const double *xs, double *out)
{
    const std::int64_t e = s.event[k];
    const double *xk = xs + k * block_cols;
    if (e < 0) {
        for (int c = 0; c < block_cols; c++) out[c] = 0;
        return;
    }
    const double ex = s.ex[k], cumhaz = s.cumhaz[k];
    const double *abar = be.abar + e * block_cols;
    const double *cum_mean = (s.tied[k] ? be.cum_mean_tied : be.cum_mean) + e * block_cols;
    if (s.status[k] == 1) {
        for (int c = 0; c < block_cols; c++)
            out[c] = (xk[c] - abar[c]) - ex * (xk[c] * cumhaz - cum_mean[c]);
    } else {
        for (int c = 0; c < block_cols; c++)
            out[c] = -(ex * (xk[c] * cumhaz - cum_mean[c]));
    }
}

// The block's residuals into their outputs.
void emit_block(const walk_data &d, const sorted_rows &s, const block_events &be,
                const double *xs, const int *cols, int width, std::int64_t event_rows,
                double *out, double *cluster_sums)
{
    const int p = d.x.p;
    double value[block_cols];
    switch (d.what) {
    case output::score:
    case output::dfbeta:
    case output::dfbetas:
        for (std::int64_t k = 0; k < d.m; k++) {
            score_row(s, be, k, xs, value);
            const std::int64_t i = d.order[k] - 1;
            for (int c = 0; c < width; c++) out[i + cols[c] * d.n] = value[c];
        }
        break;
    case output::schoenfeld:
    case output::scaled_schoenfeld: {
        std::int64_t q = 0;
        for (std::int64_t k = 0; k < d.m; k++) {
            if (s.status[k] != 1) continue;
            const double *xk = xs + k * block_cols;
            const double *abar = be.abar + s.event[k] * block_cols;
            for (int c = 0; c < width; c++) out[q + cols[c] * event_rows] = xk[c] - abar[c];
            q++;
        }
        break;
    }
    case output::sandwich:
        for (std::int64_t k = 0; k < d.m; k++) {
            score_row(s, be, k, xs, value);
            const std::int64_t g = d.cluster ? d.cluster[d.order[k] - 1] - 1 : k;
            double *sums = cluster_sums + g * p;
            const double w = s.weight[k];
            for (int c = 0; c < width; c++)
                sums[cols[c]] = sums[cols[c]] + w * value[c];
        }
        break;
    case output::martingale:
        break;
    }
}

/* ---- products with V ----------------------------------------------------- */

// rows x p block y (column-major, leading dimension ld) replaced by
// factor_i y_i V: out_ij = sum over l of (factor_i y_il) V_lj, l ascending,
// over blocks of rows so that the loops over rows vectorise.
TOLVANEX_CLONES
void times_var(double *y, std::int64_t rows, std::int64_t ld, int p, const double *var,
               const double *factor, double *tmp)
{
    for (std::int64_t lo = 0; lo < rows; lo += row_block) {
        const std::int64_t len = rows - lo < row_block ? rows - lo : row_block;
        for (int l = 0; l < p; l++) {
            const double *src = y + lo + l * ld;
            double *t = tmp + l * row_block;
            for (std::int64_t r = 0; r < len; r++) t[r] = factor[lo + r] * src[r];
        }
        for (int j = 0; j < p; j++) {
            double *dst = y + lo + j * ld;
            for (std::int64_t r = 0; r < len; r++) dst[r] = 0;
            for (int l = 0; l < p; l++) {
                const double v = var[l + j * p];
                const double *t = tmp + l * row_block;
                for (std::int64_t r = 0; r < len; r++) dst[r] = dst[r] + t[r] * v;
            }
        }
    }
}

// meat = sum over clusters (in code order) of g g', score = sum of g.
void cluster_products(const double *sums, std::int64_t clusters, int p, double *meat,
                      double *score)
{
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(p) * p; k++) meat[k] = 0;
    for (int j = 0; j < p; j++) score[j] = 0;
    for (std::int64_t g = 0; g < clusters; g++) {
        const double *v = sums + g * p;
        for (int j = 0; j < p; j++) {
            score[j] = score[j] + v[j];
            const double vj = v[j];
            double *col = meat + static_cast<std::int64_t>(j) * p;
            for (int i = j; i < p; i++) col[i] = col[i] + v[i] * vj;
        }
    }
    for (int j = 0; j < p; j++)
        for (int i = 0; i < j; i++) meat[i + static_cast<std::int64_t>(j) * p] =
                                        meat[j + static_cast<std::int64_t>(i) * p];
}

// out = V B V, each element summed in ascending index order.
void sandwich_product(const double *var, const double *meat, int p, double *tmp,
                      double *out)
{
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++) {
            double s = 0;
            for (int l = 0; l < p; l++)
                s = s + var[i + static_cast<std::int64_t>(l) * p] *
                        meat[l + static_cast<std::int64_t>(j) * p];
            tmp[i + static_cast<std::int64_t>(j) * p] = s;
        }
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++) {
            double s = 0;
            for (int l = 0; l < p; l++)
                s = s + tmp[i + static_cast<std::int64_t>(l) * p] *
                        var[l + static_cast<std::int64_t>(j) * p];
            out[i + static_cast<std::int64_t>(j) * p] = s;
        }
}

}  // namespace

SEXP cox_residual_walk(SEXP order, SEXP time, SEXP status, SEXP weights, SEXP offset,
                       SEXP shift, SEXP strata, SEXP x, SEXP coef, SEXP means,
                       SEXP use, SEXP efron, SEXP what, SEXP var, SEXP cluster)
{
    walk_data d;
    if (TYPEOF(time) != REALSXP) Rf_error("'time' must be a double vector");
    d.n = XLENGTH(time);
    if (d.n > INT_MAX) Rf_error("'time' is too long: at most %d rows", INT_MAX);
    if (TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector");
    d.m = XLENGTH(order);
    d.order = INTEGER(order);
    for (std::int64_t k = 0; k < d.m; k++)
        if (d.order[k] == NA_INTEGER || d.order[k] < 1 || d.order[k] > d.n)
            Rf_error("'order' must hold row numbers from 1 to %lld (element %lld)",
                     static_cast<long long>(d.n), static_cast<long long>(k + 1));
    d.time = REAL(time);
    d.status = read_ints(status, d.n, "status");
    d.weights = read_doubles(weights, d.n, "weights");
    d.offset = read_doubles(offset, d.n, "offset");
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
    d.what = read_what(what);
    const bool needs_var = d.what == output::dfbeta || d.what == output::dfbetas ||
                           d.what == output::scaled_schoenfeld;
    if (Rf_isNull(var)) {
        if (needs_var) Rf_error("'var' must be given for this 'what'");
        d.var = nullptr;
    } else {
        if (TYPEOF(var) != REALSXP || !Rf_isMatrix(var) || Rf_nrows(var) != p ||
            Rf_ncols(var) != p)
            Rf_error("'var' must be NULL or a %d x %d double matrix", p, p);
        d.var = REAL(var);
    }
    d.cluster = nullptr;
    d.clusters = d.m;
    if (!Rf_isNull(cluster)) {
        d.cluster = read_ints(cluster, d.n, "cluster");
        d.clusters = 0;
        for (std::int64_t k = 0; k < d.m; k++) {
            const int g = d.cluster[d.order[k] - 1];
            if (g == NA_INTEGER || g < 1 || g > d.m)
                Rf_error("'cluster' must hold codes from 1 to the number of rows "
                         "in 'order' (%lld) for those rows (element %lld of 'order')",
                         static_cast<long long>(d.m), static_cast<long long>(k + 1));
            if (g > d.clusters) d.clusters = g;
        }
    }

    // the rows in sorted order, checked
    sorted_rows s;
    s.time = transient<double>(d.m);
    s.status = transient<int>(d.m);
    s.stratum = d.strata ? transient<int>(d.m) : nullptr;
    s.weight = transient<double>(d.m);
    std::int64_t *rank = transient<std::int64_t>(d.n);
    sort_rows(d, rank, s);
    d.x.n = d.n;
    d.x.p = p;
    tolvanex::point_columns(x, d.x);

    layout l;
    count_layout(d, s, l);
    l.run_start = transient<std::int64_t>(l.runs + 1);
    l.run_event = transient<std::int64_t>(l.runs + 1);
    l.event_lo = transient<std::int64_t>(l.events);
    l.terms = transient<int>(l.events);
    l.term_start = transient<std::int64_t>(l.events + 1);
    const std::int64_t terms = fill_layout(d, s, l);
    l.frac = transient<double>(terms);
    l.denom = transient<double>(terms);
    l.hazard = transient<double>(terms);
    l.cumhaz = transient<double>(l.events);
    l.cumhaz_tied = transient<double>(l.events);

    s.ex = transient<double>(d.m);
    s.risk = transient<double>(d.m);
    s.event = transient<std::int64_t>(d.m);
    s.tied = transient<unsigned char>(d.m);
    s.cumhaz = transient<double>(d.m);
    double *lin_pred = transient<double>(d.n);
    row_risks(d, rank, lin_pred, s);
    for (std::int64_t b = 0; b < l.runs; b++) {
        backward_terms(s, l, b);
        forward_hazard(d, l, b, s);
    }

    // the output
    int nprotect = 0;
    SEXP resid = R_NilValue;
    std::int64_t event_rows = 0;
    for (std::int64_t k = 0; k < d.m; k++) event_rows += s.status[k];
    if (d.what == output::martingale) {
        resid = PROTECT(Rf_allocVector(REALSXP, d.n));
        nprotect++;
        double *mart = REAL(resid);
        for (std::int64_t i = 0; i < d.n; i++) mart[i] = NA_REAL;
        for (std::int64_t k = 0; k < d.m; k++)
            mart[d.order[k] - 1] = s.status[k] - s.ex[k] * s.cumhaz[k];
    } else if (d.what != output::sandwich) {
        const bool per_event = d.what == output::schoenfeld ||
                               d.what == output::scaled_schoenfeld;
        const std::int64_t rows = per_event ? event_rows : d.n;
        if (rows > INT_MAX) Rf_error("too many output rows");
        resid = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows), p));
        nprotect++;
        double *out = REAL(resid);
        const std::int64_t len = rows * p;
        for (std::int64_t k = 0; k < len; k++) out[k] = 0;
        // rows not fitted have no score residuals (and no influence: 0)
        if (d.what == output::score && d.m < d.n)
            for (std::int64_t i = 0; i < d.n; i++)
                if (rank[i] < 0)
                    for (int j = 0; j < p; j++) out[i + j * d.n] = NA_REAL;
    }
    double *cluster_sums = nullptr;
    if (d.what == output::sandwich) {
        const std::int64_t len = d.clusters * p;
        cluster_sums = transient<double>(len);
        for (std::int64_t k = 0; k < len; k++) cluster_sums[k] = 0;
    }

    // the covariates, a block of columns at a time
    if (d.what != output::martingale) {
        int *cols = transient<int>(p);
        int q = 0;
        for (int j = 0; j < p; j++)
            if (d.use[j]) cols[q++] = j;
        double *xs = transient<double>(d.m * block_cols);
        block_events be;
        be.abar = transient<double>(l.events * block_cols);
        be.cum_mean = transient<double>(l.events * block_cols);
        be.cum_mean_tied = transient<double>(l.events * block_cols);
        double *out = Rf_isNull(resid) ? nullptr : REAL(resid);
        for (int first = 0; first < q; first += block_cols) {
            const int width = q - first < block_cols ? q - first : block_cols;
            scatter_block(d, cols + first, width, rank, xs);
            for (std::int64_t b = 0; b < l.runs; b++) {
                backward_block(s, l, b, xs, be);
                forward_block(l, b, be);
            }
            emit_block(d, s, be, xs, cols + first, width, event_rows, out, cluster_sums);
        }
    }

    SEXP result;
    if (d.what == output::sandwich) {
        SEXP meat = PROTECT(Rf_allocMatrix(REALSXP, p, p));
        SEXP score = PROTECT(Rf_allocVector(REALSXP, p));
        SEXP sandwich = PROTECT(d.var ? Rf_allocMatrix(REALSXP, p, p) : R_NilValue);
        SEXP clusters = PROTECT(Rf_ScalarReal(static_cast<double>(d.clusters)));
        nprotect += 4;
        cluster_products(cluster_sums, d.clusters, p, REAL(meat), REAL(score));
        if (d.var)
            sandwich_product(d.var, REAL(meat), p,
                             transient<double>(static_cast<std::int64_t>(p) * p),
                             REAL(sandwich));
        result = PROTECT(Rf_allocVector(VECSXP, 4));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
        nprotect += 2;
        SEXP items[4] = {meat, score, sandwich, clusters};
        const char *labels[4] = {"meat", "score", "sandwich", "clusters"};
        for (int k = 0; k < 4; k++) {
            SET_VECTOR_ELT(result, k, items[k]);
            SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
        }
        Rf_setAttrib(result, R_NamesSymbol, names);
        UNPROTECT(nprotect);
        return result;
    }

    double *out = REAL(resid);
    double *tmp = transient<double>(row_block * (p > 0 ? p : 1));
    if (d.what == output::dfbeta || d.what == output::dfbetas) {
        times_var(out, d.n, d.n, p, d.var, d.weights, tmp);
        if (d.what == output::dfbetas)
            for (int j = 0; j < p; j++) {
                const double se = std::sqrt(d.var[j + static_cast<std::int64_t>(j) * p]);
                double *col = out + j * d.n;
                if (se > 0)
                    for (std::int64_t i = 0; i < d.n; i++) col[i] = col[i] / se;
                else
                    for (std::int64_t i = 0; i < d.n; i++) col[i] = 0;
            }
    } else if (d.what == output::scaled_schoenfeld) {
        double event_weight = 0;
        for (std::int64_t k = 0; k < d.m; k++)
            if (s.status[k] == 1) event_weight = event_weight + s.weight[k];
        double *factor = transient<double>(event_rows);
        for (std::int64_t k = 0; k < event_rows; k++) factor[k] = event_weight;
        times_var(out, event_rows, event_rows, p, d.var, factor, tmp);
        for (int j = 0; j < p; j++) {
            if (!d.use[j]) continue;
            double *col = out + j * event_rows;
            for (std::int64_t k = 0; k < event_rows; k++) col[k] = d.coef[j] + col[k];
        }
    }

    result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    nprotect += 2;
    SEXP rows = R_NilValue;
    if (d.what == output::schoenfeld || d.what == output::scaled_schoenfeld) {
        rows = PROTECT(Rf_allocVector(INTSXP, event_rows));
        nprotect++;
        int *r = INTEGER(rows);
        std::int64_t q = 0;
        for (std::int64_t k = 0; k < d.m; k++)
            if (s.status[k] == 1) r[q++] = d.order[k];
    }
    SET_VECTOR_ELT(result, 0, resid);
    SET_VECTOR_ELT(result, 1, rows);
    SET_STRING_ELT(names, 0, Rf_mkChar("resid"));
    SET_STRING_ELT(names, 1, Rf_mkChar("row"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(nprotect);
    return result;
}
