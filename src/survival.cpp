/*
 * survival.cpp: the walk behind the baseline hazard and the survival curves
 * of a fit, and the curves' values from it.
 *
 *   cox_baseline_walk(order, start_order, start, time, status, weights,
 *                     offset, shift, strata, x, coef, means, use, efron,
 *                     at, factor, profiles)
 *
 * reads the fit's kept data through the per-event layout (layout.h: the
 * arguments up to efron as it takes them; start and start_order NULL for
 * right-censored data) and gives, for each stratum and each output time
 * (every event time of the stratum, or every value of `at`, finite and
 * increasing):
 *
 *   n_risk, n_event, n_censor  counts of rows (unweighted): the rows at risk
 *            (start < t <= time), the events at t (at `at`: since the
 *            previous output time) and the censored rows from t up to the
 *            next event time (at `at`: since the previous output time);
 *   hazard   the baseline hazard increment dL0 at that event time (at `at`,
 *            the increments since the previous output time);
 *   cumhaz   L0(t) = sum over event times s <= t of dL0(s);
 *   cumvar   the hazard's own variance term, sum over s <= t of
 *            a(s) = sum over terms k of wbar / D_k^2;
 *   mean     A(t) (one column per covariate), the sum over s <= t and over
 *            terms k of wbar E_k / D_k^2, so that for a profile with
 *            centred covariates c the derivative of its cumulative hazard in
 *            the coefficients is exp(c'b) (c L0(t) - A(t)); computed only
 *            when `factor` (r x p) has rows or `profiles` (p x q) columns
 *            (else 0 rows);
 *   quad     for each column c of `profiles`, |M (c L0(t) - A(t))|^2, i.e.
 *            h' V h with V = M'M (`factor` is M);
 *   risk     S0 at that event time (NA at `at`);
 *   weight   dw, the events' total case weight (at `at`: since the previous
 *            output time);
 *   strata   per stratum run: its code (1 without strata), rows and events.
 *
 * Here, at an event time s of a stratum, with d tied events of total weight
 * dw, wbar = dw / d, risk r_i = w_i exp(eta_i) (eta_i as in layout.h), S0 the
 * sum of r_i over the rows at risk, S1 the same sum of r_i (x_i - means),
 * and S0_tied, S1_tied those sums over the d events at s:
 *   Breslow: one term, D = S0, E = S1, weight dw:  dL0 = dw / S0;
 *   Efron:   terms k = 0 .. d-1, f_k = k/d, D_k = S0 - f_k S0_tied,
 *            E_k = S1 - f_k S1_tied, each of weight wbar:
 *            dL0 = sum_k wbar / D_k.
 * dL0 is the layout's h(s) and L0 its L(s); a(s) and
 * beta(s) = sum_k f_k wbar / D_k^2 (zero for Breslow) come from its S0 and
 * tied sums.  A(t) is the forward sum over the event times s <= t of its
 * increments a(s) S1(s) - beta(s) S1_tied(s), whose S1 sums come from the
 * layout's block walk over a few columns at a time (rows leaving at their
 * start, the sums formed again when they lose too much to subtraction).
 * Every sum over rows is in the sorted order, so no result depends on the
 * caller's row order.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "layout.h"

#if defined(__GNUC__) && !defined(__clang__)
// The loops over output rows update independent elements, each in its own
// fixed order; vectorising them keeps every result bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

using tolvanex::block_sums;
using tolvanex::columns;
using tolvanex::column_count;
using tolvanex::event_layout;
using tolvanex::live_list;
using tolvanex::read_doubles;
using tolvanex::transient;
using tolvanex::walk_args;

// Output rows whose quadratic forms are formed together.
constexpr std::int64_t quad_block = 512;

// Columns of A(t) walked together (fewer at the end of the columns): each
// block is a walk over the rows, and its scatter writes half a cache line
// per row.
constexpr int mean_width = 4;

// The column pointers of x, checked by column_count().
void read_columns(SEXP x, std::int64_t n, int p, columns &c)
{
    c.n = n;
    c.p = p;
    tolvanex::point_columns(x, c);
}

// The curves' own arguments.
struct curve_args {
    const double *at;     // nullptr: every event time
    std::int64_t n_at;
    const double *factor; // r x p
    int r;
    const double *profiles;  // p x q
    int q;
};

void read_curve_args(SEXP at, SEXP factor, SEXP profiles, int p, curve_args &c)
{
    if (Rf_isNull(at)) {
        c.at = nullptr;
        c.n_at = 0;
    } else {
        if (TYPEOF(at) != REALSXP)
            Rf_error("'at' must be NULL or a double vector");
        c.at = REAL(at);
        c.n_at = XLENGTH(at);
        for (std::int64_t j = 0; j < c.n_at; j++)
            if (!std::isfinite(c.at[j]) || (j > 0 && !(c.at[j] > c.at[j - 1])))
                Rf_error("'at' must hold finite, increasing times (element %lld)",
                         static_cast<long long>(j + 1));
    }
    if (TYPEOF(factor) != REALSXP || !Rf_isMatrix(factor) || Rf_ncols(factor) != p)
        Rf_error("'factor' must be a double matrix with %d columns", p);
    c.factor = REAL(factor);
    c.r = Rf_nrows(factor);
    if (TYPEOF(profiles) != REALSXP || !Rf_isMatrix(profiles) ||
        Rf_nrows(profiles) != p)
        Rf_error("'profiles' must be a double matrix with %d rows", p);
    c.profiles = REAL(profiles);
    c.q = Rf_ncols(profiles);
}

// Output storage, all column-major with `out` rows.
struct walk_out {
    std::int64_t out;
    int *stratum;
    double *time, *n_risk, *n_event, *n_censor, *hazard, *cumhaz, *cumvar;
    double *risk, *weight;  // S0 (NA at `at`) and the events' weight
    double *mean;   // out x p: A(t)
    double *quad;   // out x q
};

static_assert(std::is_trivially_destructible<curve_args>::value
                  && std::is_trivially_destructible<walk_out>::value,
              "alive across R errors, which jump over destructors");

// The first output row of run b.
std::int64_t first_out(const event_layout &l, const curve_args &c, std::int64_t b)
{
    return c.at ? b * c.n_at : l.run_event[b];
}

// Run b's stratum code as the output gives it: 1 without strata.
int run_code(const event_layout &l, bool strata, std::int64_t b)
{
    return strata ? l.rec[l.run_start[b]].stratum : 1;
}

// The counts, the hazard and its cumulative sums of run b's output rows,
// and a and beta of each event time when they are wanted (a, beta not
// null).  A row is at risk at t when start < t <= time: the rows from the
// first with time >= t, less those whose start is at or after t
// (start_order gives the run's rows by start).
void fill_counts(const event_layout &l, const curve_args &c, int code, std::int64_t b,
                 double *a, double *beta, walk_out &o)
{
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    std::int64_t q = lo;  // entries of start_order with start < t
    auto late = [&](double t) -> std::int64_t {
        if (!l.start) return 0;
        while (q < hi && l.start[l.start_order[q] - 1] < t) q++;
        return hi - q;
    };
    double cumvar = 0;
    // a(s) of event time e, kept when asked for
    auto var = [&](std::int64_t e) -> double {
        double va, vb;
        tolvanex::tied_variance(l, e, &va, &vb);
        if (a) {
            a[e] = va;
            beta[e] = vb;
        }
        return va;
    };
    if (!c.at) {
        for (std::int64_t e = first; e < last; e++) {
            const double t = l.event_time[e];
            const std::int64_t from = l.event_lo[e];
            const std::int64_t next = e + 1 < last ? l.event_lo[e + 1] : hi;
            cumvar = cumvar + var(e);
            o.stratum[e] = code;
            o.time[e] = t;
            o.n_risk[e] = static_cast<double>(hi - from - late(t));
            o.n_event[e] = l.tied[e];
            // censored rows count at the last event time at or before theirs
            o.n_censor[e] = static_cast<double>(next - from - l.tied[e]);
            o.hazard[e] = l.hazard[e];
            o.cumhaz[e] = l.cumhaz[e];
            o.cumvar[e] = cumvar;
            o.risk[e] = l.risk_sum[e];
            o.weight[e] = l.tie_weight[e];
        }
        return;
    }
    const std::int64_t base = first_out(l, c, b);
    std::int64_t e = first;
    std::int64_t below = lo, upto = lo;  // rows with time < t, <= t
    double cumhaz = 0;
    for (std::int64_t s = 0; s < c.n_at; s++) {
        const double t = c.at[s];
        double hazard = 0, weight = 0;
        std::int64_t events = 0;
        for (; e < last && l.event_time[e] <= t; e++) {
            hazard = hazard + l.hazard[e];
            weight = weight + l.tie_weight[e];
            cumvar = cumvar + var(e);
            cumhaz = l.cumhaz[e];
            events += l.tied[e];
        }
        const std::int64_t before = upto;
        while (below < hi && l.rec[below].time < t) below++;
        if (upto < below) upto = below;
        while (upto < hi && l.rec[upto].time <= t) upto++;
        const std::int64_t j = base + s;
        o.stratum[j] = code;
        o.time[j] = t;
        o.n_risk[j] = static_cast<double>(hi - below - late(t));
        o.n_event[j] = static_cast<double>(events);
        o.n_censor[j] = static_cast<double>(upto - before - events);
        o.hazard[j] = hazard;
        o.cumhaz[j] = cumhaz;
        o.cumvar[j] = cumvar;
        o.risk[j] = NA_REAL;
        o.weight[j] = weight;
    }
    // the block walk reads a and beta after the last output time as well
    if (a)
        for (; e < last; e++) var(e);
}

// A(t) for W columns (cols: their indices): the block walk gives each
// event time's increment a S1 - beta S1_tied, which are then summed
// forwards over each run to its output times.  At every event time the
// increments go straight to the output rows and are summed there; at `at`
// they are kept in inc (W per event time).  xc and xs are the scatter's
// storage.
template <int W>
void mean_block(const walk_args &d, const event_layout &l, const curve_args &c,
                const int *cols, const double *a, const double *beta, double *xc,
                double *xs, double *inc, live_list &lv, walk_out &o)
{
    tolvanex::scatter_block<W>(d, cols, l.rank, xc, xs);
    double *col[W];
    for (int k = 0; k < W; k++) col[k] = o.mean + static_cast<std::int64_t>(cols[k]) * o.out;
    if (!c.at) {
        tolvanex::walk_runs<W>(l, xs, lv, [a, beta, &col](std::int64_t e,
                                                         const block_sums<W> &s) {
            for (int k = 0; k < W; k++) col[k][e] = a[e] * s.x[k] - beta[e] * s.tie_x[k];
        });
    } else {
        tolvanex::walk_runs<W>(l, xs, lv, [a, beta, inc](std::int64_t e,
                                                         const block_sums<W> &s) {
            double *to = inc + e * W;
            for (int k = 0; k < W; k++) to[k] = a[e] * s.x[k] - beta[e] * s.tie_x[k];
        });
    }
    for (std::int64_t b = 0; b < l.runs; b++) {
        const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
        if (!c.at) {
            for (int k = 0; k < W; k++) {
                double *v = col[k];
                double acc = 0;
                for (std::int64_t e = first; e < last; e++) {
                    acc = acc + v[e];
                    v[e] = acc;
                }
            }
            continue;
        }
        double acc[W];
        for (int k = 0; k < W; k++) acc[k] = 0;
        const std::int64_t base = first_out(l, c, b);
        std::int64_t e = first;
        for (std::int64_t s = 0; s < c.n_at; s++) {
            for (; e < last && l.event_time[e] <= c.at[s]; e++)
                for (int k = 0; k < W; k++) acc[k] = acc[k] + inc[e * W + k];
            for (int k = 0; k < W; k++) col[k][base + s] = acc[k];
        }
    }
}

// A(t) for every column, mean_width at a time and the last 1 to 3 in
// blocks of 2 and 1.
void mean_columns(const walk_args &d, const event_layout &l, const curve_args &c,
                  const double *a, const double *beta, walk_out &o)
{
    const int p = d.x.p;
    double *xc = transient<double>(mean_width * tolvanex::scatter_chunk);
    // each sorted row's values within one cache line (64 bytes), so that
    // the scatter's out-of-order writes touch one line per row
    double *xs = reinterpret_cast<double *>(
        (reinterpret_cast<std::uintptr_t>(transient<double>(l.m * mean_width + 8)) + 63) &
        ~static_cast<std::uintptr_t>(63));
    double *inc = c.at ? transient<double>(l.events * mean_width) : nullptr;
    live_list lv = tolvanex::live_storage(l);
    int cols[mean_width];
    for (int j0 = 0; j0 < p;) {
        const int left = p - j0;
        const int w = left >= mean_width ? mean_width : left >= 2 ? 2 : 1;
        for (int k = 0; k < w; k++) cols[k] = j0 + k;
        if (w == mean_width) mean_block<mean_width>(d, l, c, cols, a, beta, xc, xs, inc, lv, o);
        else if (w == 2) mean_block<2>(d, l, c, cols, a, beta, xc, xs, inc, lv, o);
        else mean_block<1>(d, l, c, cols, a, beta, xc, xs, inc, lv, o);
        j0 += w;
    }
}

// quad[j, q] = |u_q L0(t_j) - M A(t_j)|^2 for each output row j and profile
// q, summed over k = 0 .. r-1 in order.  The outputs are taken in blocks,
// with the loops over them innermost: each element keeps its own order of
// operations, and the loops vectorise.
TOLVANEX_CLONES
void quadratic_forms(const curve_args &c, int p, walk_out &o, const double *u, double *ma)
{
    const std::int64_t out = o.out;
    for (std::int64_t lo = 0; lo < out; lo += quad_block) {
        const std::int64_t len = out - lo < quad_block ? out - lo : quad_block;
        const double *cumhaz = o.cumhaz + lo;
        for (int q = 0; q < c.q; q++) {
            double *quad = o.quad + q * out + lo;
            for (std::int64_t j = 0; j < len; j++) quad[j] = 0;
        }
        for (int k = 0; k < c.r; k++) {
            // ma = row k of M times A(t) over the block
            for (std::int64_t j = 0; j < len; j++) ma[j] = 0;
            for (int col = 0; col < p; col++) {
                const double f = c.factor[k + col * c.r];
                const double *a = o.mean + static_cast<std::int64_t>(col) * out + lo;
                for (std::int64_t j = 0; j < len; j++) ma[j] = ma[j] + f * a[j];
            }
            for (int q = 0; q < c.q; q++) {
                const double uk = u[k + q * c.r];
                double *quad = o.quad + q * out + lo;
                for (std::int64_t j = 0; j < len; j++) {
                    const double h = cumhaz[j] * uk - ma[j];
                    quad[j] = quad[j] + h * h;
                }
            }
        }
    }
}

}  // namespace

SEXP cox_baseline_walk(SEXP order, SEXP start_order, SEXP start, SEXP time, SEXP status,
                       SEXP weights, SEXP offset, SEXP shift, SEXP strata, SEXP x,
                       SEXP coef, SEXP means, SEXP use, SEXP efron, SEXP at,
                       SEXP factor, SEXP profiles)
{
    walk_args d;
    tolvanex::read_walk_args(order, start_order, start, time, status, weights, offset,
                             shift, strata, x, coef, means, use, efron, d);
    const int p = d.x.p;
    curve_args c;
    read_curve_args(at, factor, profiles, p, c);
    event_layout l;
    tolvanex::build_layout(d, l);
    // the codes as the records hold them, read in sorted order
    if (d.strata)
        for (std::int64_t k = 0; k < d.m; k++) {
            const int code = l.rec[k].stratum;
            if (code == NA_INTEGER || code < 1)
                Rf_error("'strata' must hold codes from 1 for the rows in 'order' "
                         "(element %lld of 'order')", static_cast<long long>(k + 1));
        }
    const std::int64_t out = c.at ? l.runs * c.n_at : l.events;
    if (out > INT_MAX) Rf_error("too many output rows");
    // A(t) is needed for the quadratic forms, or asked for by a factor
    // with rows; without either, the baseline alone, it is left out
    const bool with_mean = c.r > 0 || c.q > 0;

    const char *labels[12] = {"stratum", "time", "n_risk", "n_event", "n_censor",
                              "hazard", "cumhaz", "cumvar", "mean", "quad", "risk",
                              "weight"};
    SEXP items[12];
    items[0] = PROTECT(Rf_allocVector(INTSXP, out));
    for (int k = 1; k < 8; k++) items[k] = PROTECT(Rf_allocVector(REALSXP, out));
    items[8] = PROTECT(Rf_allocMatrix(REALSXP, with_mean ? static_cast<int>(out) : 0, p));
    items[9] = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(out), c.q));
    items[10] = PROTECT(Rf_allocVector(REALSXP, out));
    items[11] = PROTECT(Rf_allocVector(REALSXP, out));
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
    o.risk = REAL(items[10]);
    o.weight = REAL(items[11]);

    double *a = with_mean ? transient<double>(l.events) : nullptr;
    double *beta = with_mean ? transient<double>(l.events) : nullptr;
    for (std::int64_t b = 0; b < l.runs; b++)
        fill_counts(l, c, run_code(l, d.strata != nullptr, b), b, a, beta, o);
    if (with_mean) {
        mean_columns(d, l, c, a, beta, o);
        // u = M c for each profile
        double *u = transient<double>(static_cast<std::int64_t>(c.r) * c.q);
        for (int q = 0; q < c.q; q++)
            for (int k = 0; k < c.r; k++) {
                double s = 0;
                for (int col = 0; col < p; col++)
                    s = s + c.factor[k + col * c.r] * c.profiles[col + q * p];
                u[k + q * c.r] = s;
            }
        quadratic_forms(c, p, o, u, transient<double>(quad_block));
    }

    // rows and events of each stratum
    SEXP runs = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(l.runs), 3));
    double *rv = REAL(runs);
    for (std::int64_t b = 0; b < l.runs; b++) {
        double events = 0;
        for (std::int64_t e = l.run_event[b]; e < l.run_event[b + 1]; e++)
            events += l.tied[e];
        rv[b] = run_code(l, d.strata != nullptr, b);
        rv[b + l.runs] = static_cast<double>(l.run_start[b + 1] - l.run_start[b]);
        rv[b + 2 * l.runs] = events;
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 13));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 13));
    for (int k = 0; k < 12; k++) {
        SET_VECTOR_ELT(result, k, items[k]);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    }
    SET_VECTOR_ELT(result, 12, runs);
    SET_STRING_ELT(names, 12, Rf_mkChar("strata"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(15);
    return result;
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
    double *col[5];
    SEXP result = PROTECT(tolvanex::double_columns(labels, 5, total, col));
    std::int64_t at = 0;
    for (std::int64_t c = 0; c < curves; c++) {
        const double *quad_c = qf + static_cast<std::int64_t>(pi[c] - 1) * out;
        for (std::int64_t j = fi[c]; j < static_cast<std::int64_t>(fi[c]) + si[c];
             j++, at++)
            curve_point(rr[c], base[j], var[j], quad_c[j], zz, sc, &col[1][at],
                        &col[2][at], &col[0][at], &col[3][at], &col[4][at]);
    }
    UNPROTECT(1);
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
    std::int64_t m;
    const int *ord = tolvanex::read_order(order, n, &m);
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
