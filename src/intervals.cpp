/*
 * intervals.cpp: the Cox proportional hazards fit of (start, stop] interval
 * data (counting-process form: time-varying covariates, delayed entry,
 * several events per subject).
 *
 *   coxfit_intervals(max_iter, start, time, status, covariates, offset,
 *                    weights, stratum_end, start_order, ties_method,
 *                    conv_eps, chol_tol, init_coef, do_scale)
 *
 * takes the arguments of coxfit6 in the same order and form, with two
 * more: `start`, the start of each row's interval (time is its stop), and
 * `start_order`, the 1-based positions of the rows sorted by stratum and
 * then ascending start (any order among equal starts).  It returns the same
 * named list of eight.  A row is at risk at t when start < t <= time.
 *
 * The rows come sorted as for coxfit6, by stratum and ascending time.  The
 * walk is that of the right-censored fit (pass.h): backwards over the tied
 * sets, each row entering the risk-set sums at its own time.  Before the
 * tied set at time t is added, the rows whose start is at or after t leave:
 * start_order gives them in turn, from the largest start down, each
 * subtracting the terms it added.
 *
 * Subtraction loses precision when large terms leave a small risk set: the
 * rounding errors of the sums are of the order of the largest values the
 * sums held, not of what is left.  The risk sum and the diagonal of the
 * cross-product sums are sums of non-negative terms; every other element is
 * bounded by them (|sum of r x_i| <= sqrt(R S_ii), |S_ij| <= sqrt(S_ii S_jj)
 * by Cauchy-Schwarz).  So the error of every sum stays within a fixed
 * factor of that of sums built by addition alone, as long as each of these
 * p + 1 sums stays above a fixed fraction of the largest value it held since
 * the sums were formed.  Before a tied set with events is closed, any that
 * fell below it sets off the re-forming of all the sums from the rows at
 * risk, which the walk keeps in a list.  Rows leave with the very terms they
 * entered with (their risks are formed by the same operations), so a row
 * that enters and leaves changes the sums only by rounding.
 *
 * The boundary checks everything the walk's safety rests on: start < time
 * in every row, times sorted within strata, start_order a permutation that
 * keeps each stratum's positions and sorts them by start.
 */
#include "pass.h"

namespace {

// A mass sum (the risk sum or a diagonal cross-product sum) below this
// fraction of the largest value it held since the sums were formed has
// lost too much to rounding: the sums are formed again.
constexpr double kept_fraction = 1.0 / 16;

// Rows ahead in the order of start whose values are fetched early.
constexpr int prefetch_ahead = 8;

// The risk of row k at coefficients b, by the operations of fill_block():
// the offset plus the products in ascending covariate order, clamped, then
// exp() times the weight.
PASS_INLINE double row_risk(const cox_data &d, const double *b, int k)
{
    double lin_pred = d.offset[k];
    for (int i = 0; i < d.p; i++)
        lin_pred = lin_pred + b[i] * d.covariates[i][k];
    lin_pred = clamp(lin_pred);
    return std::exp(lin_pred) * d.weights[k];
}

// Take the terms of a row (covariates x, risk) out of the running sums:
// the same products that add_products() added.
PASS_INLINE void subtract_products(int p, const double *__restrict x,
                                   double *__restrict xrisk, double risk,
                                   double *__restrict xsum, double *const *xxsum)
{
    for (int i = 0; i < p; i++) {
        xrisk[i] = x[i] * risk;
        xsum[i] = xsum[i] - xrisk[i];
    }
    for (int j = 0; j < p; j++) {
        const double xj = x[j];
        double *__restrict col = xxsum[j];
        for (int i = j; i < p; i++)
            col[i] = col[i] - xrisk[i] * xj;
    }
}

// The rows leaving the risk set, for the walk of pass.h.
struct interval_exits {
    const double *b;          // coefficients of the pass
    const double *start;      // start of each sorted row
    const int *start_order;   // 1-based positions by stratum, then start
    int *next;                // the rows at risk: a list in ascending
    int *prev;                // position, linked both ways
    double *peak_diag;        // largest diagonal sums since they were formed
    double peak_risk;         // largest risk sum since then
    int head;                 // first row of the list, -1 when empty
    int pending;              // entry of start_order that leaves next
    int stratum_last;         // last position of the current stratum
    bool left;                // rows left since the sums were formed

    PASS_INLINE void stratum(const cox_data &d, int k)
    {
        head = -1;
        pending = k;
        stratum_last = k;
        left = false;
        peak_risk = 0;
        clear(peak_diag, d.p);
    }

    PASS_INLINE void enter(int k)
    {
        next[k] = head;
        prev[k] = -1;
        if (head >= 0)
            prev[head] = k;
        head = k;
    }

    PASS_INLINE void unlink(int k)
    {
        if (prev[k] >= 0)
            next[prev[k]] = next[k];
        else
            head = next[k];
        if (next[k] >= 0)
            prev[next[k]] = prev[k];
    }

    // The mass sums only grow while rows enter, and only shrink while they
    // leave, so their largest values are those met when rows start to leave.
    PASS_INLINE void note_peaks(const cox_data &d, const cox_work &w,
                                double risk_sum)
    {
        if (risk_sum > peak_risk)
            peak_risk = risk_sum;
        for (int i = 0; i < d.p; i++)
            if (w.risk_xxsum[i][i] > peak_diag[i])
                peak_diag[i] = w.risk_xxsum[i][i];
    }

    // The rows of this stratum whose start is at or after t leave.  They
    // entered already: their time is after t.
    PASS_INLINE void leave(const cox_data &d, cox_work &w, double t,
                           double &risk_sum)
    {
        bool first = true;
        while (pending >= 0
               && (pending == stratum_last || d.stratum_end[pending] != 1)) {
            const int k = start_order[pending] - 1;
            if (start[k] < t)
                break;
            if (first) {
                note_peaks(d, w, risk_sum);
                first = false;
            }
            // the rows that leave next are far apart in memory: their
            // covariates are fetched ahead
            if (pending >= prefetch_ahead) {
                const int ahead = start_order[pending - prefetch_ahead] - 1;
                for (int i = 0; i < d.p; i++)
                    __builtin_prefetch(d.covariates[i] + ahead);
                __builtin_prefetch(d.offset + ahead);
                __builtin_prefetch(d.weights + ahead);
            }
            const double risk = row_risk(d, b, k);
            for (int i = 0; i < d.p; i++)
                w.obs_x[i] = d.covariates[i][k];
            risk_sum = risk_sum - risk;
            subtract_products(d.p, w.obs_x, w.obs_xrisk, risk, w.risk_xsum,
                              w.risk_xxsum);
            unlink(k);
            left = true;
            pending--;
        }
    }

    // The risk-set sums formed from the rows at risk, by addition alone.
    PASS_INLINE void form_sums(const cox_data &d, cox_work &w, double &risk_sum)
    {
        risk_sum = 0;
        clear(w.risk_xsum, d.p);
        clear_lower(w.risk_xxsum, d.p);
        for (int k = head; k >= 0; k = next[k]) {
            const double risk = row_risk(d, b, k);
            for (int i = 0; i < d.p; i++)
                w.obs_x[i] = d.covariates[i][k];
            risk_sum = risk_sum + risk;
            add_products(d.p, w.obs_x, w.obs_xrisk, risk, w.risk_xsum,
                         w.risk_xxsum);
        }
    }

    // Before a tied set with events is closed: the sums formed again from
    // the rows at risk when a mass sum fell below kept_fraction of its peak.
    // (A NaN sum never compares below: it stays, and shows in the results.)
    PASS_INLINE void settle(const cox_data &d, cox_work &w, double,
                            double &risk_sum)
    {
        if (!left)
            return;
        bool lost = risk_sum < kept_fraction * peak_risk;
        for (int i = 0; i < d.p; i++)
            lost = lost || w.risk_xxsum[i][i] < kept_fraction * peak_diag[i];
        if (!lost)
            return;
        form_sums(d, w, risk_sum);
        left = false;
        peak_risk = 0;
        clear(peak_diag, d.p);
    }
};

static_assert(std::is_trivially_destructible<interval_exits>::value,
              "objects alive across an R long jump must be trivially destructible");

// One pass over the interval data at coefficients b (see run_pass()).
TOLVANEX_CLONES
void interval_pass(const cox_data &d, cox_work &w, interval_exits &exits,
                   const double *b, bool first_pass, const pass_out &out)
{
    exits.b = b;
    run_pass(d, w, b, first_pass, out, exits);
}

/* ---- the R boundary ----------------------------------------------------- */

// Every row's interval is non-empty, and times ascend within each stratum
// (ends: stratum_end with its last element 1).
void check_intervals(int n, const double *start, const double *time,
                     const int *ends)
{
    for (int k = 0; k < n; k++) {
        if (std::isnan(start[k]))
            Rf_error("'start' must not contain NA or NaN (element %d)", k + 1);
        if (!(start[k] < time[k]))
            Rf_error("'start' must be less than 'time' in every row: element %d "
                     "has start %g and time %g", k + 1, start[k], time[k]);
        if (k > 0 && ends[k - 1] != 1 && time[k] < time[k - 1])
            Rf_error("'time' must ascend within each stratum (element %d)", k + 1);
    }
}

// start_order holds each position once, keeps it within its stratum's run
// of positions and sorts each run by ascending start.  seen: n ints of
// scratch.
void check_start_order(int n, const int *order, const double *start,
                       const int *ends, int *seen)
{
    for (int k = 0; k < n; k++)
        seen[k] = 0;
    int lo = 0, hi = -1;  // first and last position of the current stratum
    for (int k = 0; k < n; k++) {
        if (k > hi) {
            lo = k;
            hi = k;
            while (ends[hi] != 1)
                hi++;
        }
        const int v = order[k];
        if (v == NA_INTEGER || v < 1 || v > n)
            Rf_error("'start_order' must hold positions from 1 to %d (element %d)",
                     n, k + 1);
        if (seen[v - 1])
            Rf_error("'start_order' must hold each position once (element %d)",
                     k + 1);
        seen[v - 1] = 1;
        if (v - 1 < lo || v - 1 > hi)
            Rf_error("'start_order' must keep each position within its stratum "
                     "(element %d)", k + 1);
        if (k > lo && start[v - 1] < start[order[k - 1] - 1])
            Rf_error("'start_order' must sort each stratum by start (element %d)",
                     k + 1);
    }
}

}  // namespace

SEXP coxfit_intervals(SEXP max_iter2, SEXP start2, SEXP time2, SEXP status2,
                      SEXP covariates2, SEXP offset2, SEXP weights2,
                      SEXP stratum_end2, SEXP start_order2, SEXP ties_method2,
                      SEXP conv_eps2, SEXP chol_tol2, SEXP init_coef2,
                      SEXP do_scale2)
{
    const fit_args a = check_fit_args(max_iter2, time2, status2, covariates2,
                                      offset2, weights2, stratum_end2,
                                      ties_method2, conv_eps2, chol_tol2,
                                      init_coef2, do_scale2, true);
    const int n = a.n;
    const int p = a.p;
    check_vector(start2, REALSXP, "n", n, "start", "a double");
    if (TYPEOF(start_order2) != INTSXP || XLENGTH(start_order2) != n)
        Rf_error("'start_order' must be an integer vector of length n = %d", n);

    const bool copy_covariates = NAMED(covariates2) > 0;
    check_fit_storage(a, copy_covariates, 0);

    // The stratum ends are copied, so that the caller's are never written,
    // with the last row closing a stratum.  The lists' links serve as
    // scratch for the checks.
    int *ends = reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
    const int *caller_ends = INTEGER(stratum_end2);
    for (int k = 0; k < n; k++)
        ends[k] = caller_ends[k];
    ends[n - 1] = 1;
    int *next = reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
    int *prev = reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
    const double *start = REAL(start2);
    check_intervals(n, start, REAL(time2), ends);
    check_start_order(n, INTEGER(start_order2), start, ends, next);

    int nprotect = 0;
    if (copy_covariates) {
        covariates2 = PROTECT(Rf_duplicate(covariates2));
        nprotect++;
    }

    cox_data d;
    d.n = n;
    d.p = p;
    d.time = REAL(time2);
    d.status = INTEGER(status2);
    d.weights = REAL(weights2);
    d.offset = REAL(offset2);
    d.ties_method = a.ties_method;
    d.stratum_end = ends;
    d.covariates = dmatrix(REAL(covariates2), n, p);

    fit_objects o;
    cox_work w;
    fit_result r;
    make_results(init_coef2, p, o, w, r);
    nprotect += fit_object_count;

    interval_exits exits;
    exits.b = nullptr;
    exits.start = start;
    exits.start_order = INTEGER(start_order2);
    exits.next = next;
    exits.prev = prev;
    exits.peak_diag = reinterpret_cast<double *>(R_alloc(p + 1, sizeof(double)));

    centre_scale(d, a.do_scale, REAL(o.means), w.scale, r.coef);
    run_fit(d, w, a, r, [&](const double *b, bool first_pass, const pass_out &out) {
        interval_pass(d, w, exits, b, first_pass, out);
    });

    SEXP result = result_list(o);
    UNPROTECT(nprotect);
    return result;
}
