/*
 * pass.h: the risk-set pass and the Newton-Raphson driver, shared by the
 * right-censored fit (coxfit6.cpp) and the fit of (start, stop] intervals
 * (intervals.cpp).  Internal to the library: nothing here is exported.
 *
 * Plain functions over plain arrays and column views: centring and scaling,
 * the risk-set pass (Breslow and Efron), the Newton driver and the
 * back-transformation; and the steps both R boundaries take: the checks of
 * the arguments they share, the results and working storage, the fit
 * proper and the result list.
 *
 * The data arrive sorted: strata in contiguous runs, ascending time within
 * each, stratum_end[k] = 1 at the last observation of a run.  The pass walks
 * them backwards so that the risk set grows by addition; a fit whose rows
 * also leave the risk set says how through the walk's `exits`.
 */
#ifndef TOLVANEX_PASS_H
#define TOLVANEX_PASS_H

#include "tolvanex.h"

#include <R_ext/Utils.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__GNUC__) && !defined(__clang__)
// The loops over covariates update independent accumulators, each in its own
// fixed order; vectorising them keeps every result bit for bit the same.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#if defined(__GNUC__)
// The pass's helpers are folded into each build of the pass.
#define PASS_INLINE inline __attribute__((always_inline))
#else
#define PASS_INLINE inline
#endif

namespace {

// Observations whose linear predictors and risks are formed together, column
// by column, before the walk adds them one at a time.
constexpr int block_size = 4096;

// The sorted data one pass reads.
struct cox_data {
    int n;
    int p;
    const double *time;
    const int *status;
    const double *weights;
    const double *offset;
    const int *stratum_end;
    double *const *covariates;  // centred (and scaled) columns of length n
    int ties_method;            // 0 Breslow, 1 Efron
};

// Working storage, all carved from one transient block.
//
// risk_xxsum and tie_xxsum hold the cross-product sums for j <= i at
// [j][i] (column j, rows j..p-1), the positions of information's elements,
// so that every update runs down contiguous columns.
struct cox_work {
    double *risk_xsum;    // sum of risk * x_i over the risk set
    double *trial_coef;   // coefficients being evaluated
    double *tie_xsum;     // Efron: sum of risk * x_i over the tied events
    double *scale;        // per-covariate scale factors
    double **risk_xxsum;  // sum of risk * x_i * x_j over the risk set
    double **tie_xxsum;   // Efron: the same over the tied events
    double *obs_x;        // covariates of the observation being added
    double *obs_xrisk;    // obs_x[i] * risk of that observation
    double *tie_mean;     // per term: a_i (Breslow) or t_i (Efron); efron_terms p-vectors
    double *tie_diff;     // Efron: risk_xsum[j] - tie_xsum[j] * f; the same
    double *lin_pred;     // clamped linear predictors of the current block
    double *risk;         // exp(lin_pred) * weight, same block
};

// Scalars of the tied set being closed.
struct tied_set {
    int count;          // events in the set
    double weight;      // sum of their case weights
    double risk_sum;    // sum of their risks (Efron)
};

// Where a pass accumulates.
struct pass_out {
    double *loglik;
    double *score;
    double **information;  // elements [j][i], j <= i, are written
};

// The clamp of a linear predictor to [-200, 22] (coxsafe); NaN passes.
PASS_INLINE double clamp(double x)
{
    if (x < -200)
        return -200;
    if (x > 22)
        return 22;
    return x;
}

inline void clear(double *x, std::int64_t len)
{
    for (std::int64_t i = 0; i < len; i++)
        x[i] = 0;
}

inline void clear_lower(double **m, int p)
{
    for (int j = 0; j < p; j++)
        for (int i = j; i < p; i++)
            m[j][i] = 0;
}

/* ---- centring and scaling ---------------------------------------------- */

// Centre every column on its plain mean and, when do_scale is 1, rescale it
// to mean absolute value 1; express the initial coefficients in those units.
inline void centre_scale(const cox_data &d, int do_scale, double *means,
                  double *scale, double *coef)
{
    const int n = d.n;
    for (int i = 0; i < d.p; i++) {
        double *x = d.covariates[i];
        double sum = 0;
        for (int k = 0; k < n; k++)
            sum = sum + x[k];
        double mean = sum / n;
        means[i] = mean;
        for (int k = 0; k < n; k++)
            x[k] = x[k] - mean;
        if (do_scale == 1) {
            double abs_sum = 0;
            for (int k = 0; k < n; k++)
                abs_sum = abs_sum + std::fabs(x[k]);
            double s = abs_sum > 0 ? n / abs_sum : 1;
            scale[i] = s;
            for (int k = 0; k < n; k++)
                x[k] = x[k] * s;
        }
    }
    for (int i = 0; i < d.p; i++) {
        if (do_scale == 1)
            coef[i] = coef[i] / scale[i];
        else
            scale[i] = 1;
    }
}

// Map coefficients, score and inverse information back to the caller's
// units, and mirror the inverse into a full symmetric matrix.
inline void back_transform(int p, const double *scale, const double *b, double *coef,
                    double *score, double **information)
{
    for (int i = 0; i < p; i++) {
        coef[i] = b[i] * scale[i];
        score[i] = score[i] / scale[i];
        information[i][i] = (scale[i] * scale[i]) * information[i][i];
        for (int j = 0; j < i; j++) {
            information[j][i] = (scale[i] * scale[j]) * information[j][i];
            information[i][j] = information[j][i];
        }
    }
}

/* ---- the risk-set pass -------------------------------------------------- */

// Clamped linear predictors and risks of observations lo..hi.  Column by
// column across the block: each observation's sum still takes its products
// in ascending covariate order onto its offset.
PASS_INLINE void fill_block(const cox_data &d, const double *b, int lo, int hi,
                            double *lin_pred, double *risk)
{
    const int len = hi - lo + 1;
    for (int t = 0; t < len; t++)
        lin_pred[t] = d.offset[lo + t];
    for (int i = 0; i < d.p; i++) {
        const double bi = b[i];
        const double *x = d.covariates[i] + lo;
        for (int t = 0; t < len; t++)
            lin_pred[t] = lin_pred[t] + bi * x[t];
    }
    for (int t = 0; t < len; t++) {
        lin_pred[t] = clamp(lin_pred[t]);
        risk[t] = std::exp(lin_pred[t]) * d.weights[lo + t];
    }
}

// Add risk * x_i and risk * x_i * x_j to the running sums.
PASS_INLINE void add_products(int p, const double *__restrict x,
                              double *__restrict xrisk, double risk,
                              double *__restrict xsum, double *const *xxsum)
{
    for (int i = 0; i < p; i++) {
        xrisk[i] = x[i] * risk;
        xsum[i] = xrisk[i] + xsum[i];
    }
    for (int j = 0; j < p; j++) {
        const double xj = x[j];
        double *__restrict col = xxsum[j];
        for (int i = j; i < p; i++)
            col[i] = xrisk[i] * xj + col[i];
    }
}

// The same for an event under Efron, which also enters the tied-set sums:
// one sweep computes each product once for both.
PASS_INLINE void add_event_products(int p, const double *__restrict x,
                                    double *__restrict xrisk, double risk,
                                    double *__restrict xsum, double *const *xxsum,
                                    double *__restrict tie_xsum,
                                    double *const *tie_xxsum)
{
    for (int i = 0; i < p; i++) {
        xrisk[i] = x[i] * risk;
        xsum[i] = xrisk[i] + xsum[i];
        tie_xsum[i] = xrisk[i] + tie_xsum[i];
    }
    for (int j = 0; j < p; j++) {
        const double xj = x[j];
        double *__restrict col = xxsum[j];
        double *__restrict tie_col = tie_xxsum[j];
        for (int i = j; i < p; i++) {
            const double product = xrisk[i] * xj;
            col[i] = product + col[i];
            tie_col[i] = product + tie_col[i];
        }
    }
}

// Breslow: every event of the tied set sees the whole risk set.  The first
// pass groups the information increment as ((. * W) / R), the passes of the
// iteration loop as (. * (W / R)).
PASS_INLINE void breslow_update(const cox_data &d, cox_work &w, double risk_sum,
                                double weight, bool first_pass, const pass_out &out)
{
    const int p = d.p;
    *out.loglik = *out.loglik - std::log(risk_sum) * weight;

    double *mean = w.tie_mean;
    for (int i = 0; i < p; i++) {
        mean[i] = w.risk_xsum[i] / risk_sum;
        out.score[i] = out.score[i] - weight * mean[i];
    }
    const double weight_per_risk = weight / risk_sum;
    for (int j = 0; j < p; j++) {
        const double xsum_j = w.risk_xsum[j];
        const double *xx = w.risk_xxsum[j];
        double *info = out.information[j];
        if (first_pass) {
            for (int i = j; i < p; i++)
                info[i] = info[i] + ((xx[i] - xsum_j * mean[i]) * weight) / risk_sum;
        } else {
            for (int i = j; i < p; i++)
                info[i] = info[i] + (xx[i] - xsum_j * mean[i]) * weight_per_risk;
        }
    }
}

// Efron: the d tied events leave the risk set in d steps, the k-th counting
// their own risk with weight 1 - k/d.  The terms are applied a few at a time:
// each sweep over the information adds up to `efron_terms` terms to every
// element, in order of k, so that every element still sees its own sequence
// of operations.  Clears the tied-set sums afterwards.
constexpr int efron_terms = 4;

PASS_INLINE void efron_sweep(int p, int terms, const double *f,
                             const double *weight_per_denom, const double *diff,
                             const double *mean, double *const *risk_xxsum,
                             double *const *tie_xxsum, double *const *information)
{
    for (int j = 0; j < p; j++) {
        const double *__restrict xx = risk_xxsum[j];
        const double *__restrict txx = tie_xxsum[j];
        double *__restrict info = information[j];
        if (terms == efron_terms) {
            const double *__restrict mean0 = mean;
            const double *__restrict mean1 = mean + p;
            const double *__restrict mean2 = mean + 2 * p;
            const double *__restrict mean3 = mean + 3 * p;
            const double diff0 = diff[j], diff1 = diff[p + j];
            const double diff2 = diff[2 * p + j], diff3 = diff[3 * p + j];
            for (int i = j; i < p; i++) {
                double v = info[i];
                v = ((xx[i] - txx[i] * f[0]) - diff0 * mean0[i]) * weight_per_denom[0] + v;
                v = ((xx[i] - txx[i] * f[1]) - diff1 * mean1[i]) * weight_per_denom[1] + v;
                v = ((xx[i] - txx[i] * f[2]) - diff2 * mean2[i]) * weight_per_denom[2] + v;
                v = ((xx[i] - txx[i] * f[3]) - diff3 * mean3[i]) * weight_per_denom[3] + v;
                info[i] = v;
            }
        } else {
            for (int c = 0; c < terms; c++) {
                const double *__restrict mean_c = mean + c * p;
                const double diff_c = diff[c * p + j];
                for (int i = j; i < p; i++)
                    info[i] = ((xx[i] - txx[i] * f[c]) - diff_c * mean_c[i])
                              * weight_per_denom[c] + info[i];
            }
        }
    }
}

PASS_INLINE void efron_update(const cox_data &d, cox_work &w, double risk_sum,
                              const tied_set &tie, const pass_out &out)
{
    const int p = d.p;
    const int count = tie.count;
    const double mean_weight = tie.weight / count;
    double f[efron_terms], weight_per_denom[efron_terms];

    for (int k0 = 0; k0 < count; k0 += efron_terms) {
        const int terms = count - k0 < efron_terms ? count - k0 : efron_terms;
        for (int c = 0; c < terms; c++) {
            const int k = k0 + c;
            double *diff = w.tie_diff + c * p;
            double *mean = w.tie_mean + c * p;
            f[c] = static_cast<double>(k) / static_cast<double>(count);
            const double denom = risk_sum - f[c] * tie.risk_sum;
            *out.loglik = *out.loglik - std::log(denom) * mean_weight;
            for (int i = 0; i < p; i++) {
                diff[i] = w.risk_xsum[i] - w.tie_xsum[i] * f[c];
                mean[i] = diff[i] / denom;
                out.score[i] = out.score[i] - mean_weight * mean[i];
            }
            weight_per_denom[c] = mean_weight / denom;
        }
        efron_sweep(p, terms, f, weight_per_denom, w.tie_diff, w.tie_mean,
                    w.risk_xxsum, w.tie_xxsum, out.information);
    }

    clear(w.tie_xsum, p);
    clear_lower(w.tie_xxsum, p);
}

// Under Efron, a tied set with a single event (f = 0 only) needs no tied-set
// sums: x * 0 is a signed zero for every finite x, and subtracting a zero
// leaves a running sum unchanged (a sum that starts at +0 is never -0).  So
// the walk defers the tied-set sums until a second event arrives, and closes
// a single-event set with the Breslow arithmetic of the iteration passes,
// which then does exactly what the Efron term does.  This needs the event's
// terms to be finite; when they are not, the affected risk-set sums are not
// finite either, which leaves a non-finite score or information, and the
// pass is then run again without the shortcut.

// The tied-set sums of the deferred first event of a set, at index k with
// risk `risk`; xk and xrisk are scratch p-vectors.
PASS_INLINE void add_first_event(const cox_data &d, cox_work &w, int k, double risk,
                                 double *__restrict xk, double *__restrict xrisk)
{
    const int p = d.p;
    for (int i = 0; i < p; i++) {
        xk[i] = d.covariates[i][k];
        xrisk[i] = xk[i] * risk;
        w.tie_xsum[i] = xrisk[i] + w.tie_xsum[i];
    }
    for (int j = 0; j < p; j++) {
        const double xj = xk[j];
        double *__restrict tie_col = w.tie_xxsum[j];
        for (int i = j; i < p; i++)
            tie_col[i] = xrisk[i] * xj + tie_col[i];
    }
}

// What a walk does beyond adding rows, at four points: when a stratum
// starts (at its last row), when it reaches the time t of a tied set
// (before adding it; the rows no longer at risk at t may leave), when a row
// enters, and before a tied set with events is closed.  In the
// right-censored fit rows never leave the risk set, and all four do
// nothing.
struct no_exits {
    PASS_INLINE void stratum(const cox_data &, int) {}
    PASS_INLINE void leave(const cox_data &, cox_work &, double, double &) {}
    PASS_INLINE void enter(int) {}
    PASS_INLINE void settle(const cox_data &, cox_work &, double, double &) {}
};

// The walk from the last observation to the first.  With `shortcut` set,
// single-event tied sets under Efron take the cheap update; returns whether
// any did.
template <class Exits>
PASS_INLINE bool walk(const cox_data &d, cox_work &w, const double *b,
                      bool first_pass, const pass_out &out, bool shortcut,
                      Exits &exits)
{
    const int p = d.p;
    const bool efron = d.ties_method == 1;
    const bool defer = efron && shortcut;
    bool shortcut_taken = false;
    double risk_sum = 0;
    int block_lo = d.n;  // lowest index of the current block
    int k = d.n - 1;

    while (k >= 0) {
        if (d.stratum_end[k] == 1) {
            risk_sum = 0;
            clear(w.risk_xsum, p);
            clear_lower(w.risk_xxsum, p);
            exits.stratum(d, k);
        }
        const double t = d.time[k];
        exits.leave(d, w, t, risk_sum);
        tied_set tie = {0, 0, 0};
        int first_event = -1;      // deferred first event of the set
        double first_risk = 0;

        while (d.time[k] == t) {
            if (k < block_lo) {
                block_lo = k >= block_size - 1 ? k - (block_size - 1) : 0;
                fill_block(d, b, block_lo, k, w.lin_pred, w.risk);
            }
            const double lin_pred = w.lin_pred[k - block_lo];
            const double risk = w.risk[k - block_lo];
            const double weight = d.weights[k];
            for (int i = 0; i < p; i++)
                w.obs_x[i] = d.covariates[i][k];

            risk_sum = risk_sum + risk;
            exits.enter(k);
            const bool event = d.status[k] == 1;
            // an Efron event enters the tied-set sums, unless it may be
            // the only one of its set
            const bool tie_sums = event && efron && (!defer || tie.count > 0);
            if (tie_sums) {
                if (defer && tie.count == 1)
                    add_first_event(d, w, first_event, first_risk, w.tie_mean,
                                    w.tie_diff);
                add_event_products(p, w.obs_x, w.obs_xrisk, risk, w.risk_xsum,
                                   w.risk_xxsum, w.tie_xsum, w.tie_xxsum);
            } else {
                add_products(p, w.obs_x, w.obs_xrisk, risk, w.risk_xsum,
                             w.risk_xxsum);
            }

            if (event) {
                if (tie.count == 0) {
                    first_event = k;
                    first_risk = risk;
                }
                tie.count++;
                tie.weight = tie.weight + weight;
                tie.risk_sum = tie.risk_sum + risk;
                *out.loglik = lin_pred * weight + *out.loglik;
                for (int i = 0; i < p; i++)
                    out.score[i] = weight * w.obs_x[i] + out.score[i];
            }

            k--;
            if (k < 0 || d.stratum_end[k] == 1)
                break;  // a tied set never crosses a stratum boundary
        }

        if (tie.count == 0)
            continue;
        exits.settle(d, w, t, risk_sum);
        if (!efron) {
            breslow_update(d, w, risk_sum, tie.weight, first_pass, out);
        } else if (defer && tie.count == 1) {
            // the Efron term with f = 0, as the Breslow update computes it
            const double f = 0.0 / 1.0;
            const double denom = risk_sum - f * tie.risk_sum;
            breslow_update(d, w, denom, tie.weight / 1.0, false, out);
            shortcut_taken = true;
        } else {
            efron_update(d, w, risk_sum, tie, out);
        }
    }
    return shortcut_taken;
}

inline bool all_finite(const double *x, int len)
{
    bool finite = true;
    for (int i = 0; i < len; i++)
        finite = finite && std::isfinite(x[i]);
    return finite;
}

// The walk with the number of covariates fixed at compile time, so that the
// loops over them of a small model carry no loop overhead.
template <int P, class Exits>
PASS_INLINE bool walk_fixed(const cox_data &data, cox_work &w, const double *b,
                            bool first_pass, const pass_out &out, bool shortcut,
                            Exits &exits)
{
    cox_data d = data;
    d.p = P;
    return walk(d, w, b, first_pass, out, shortcut, exits);
}

template <class Exits>
PASS_INLINE bool walk_any(const cox_data &d, cox_work &w, const double *b,
                          bool first_pass, const pass_out &out, bool shortcut,
                          Exits &exits)
{
    switch (d.p) {
    case 1: return walk_fixed<1>(d, w, b, first_pass, out, shortcut, exits);
    case 2: return walk_fixed<2>(d, w, b, first_pass, out, shortcut, exits);
    case 3: return walk_fixed<3>(d, w, b, first_pass, out, shortcut, exits);
    case 4: return walk_fixed<4>(d, w, b, first_pass, out, shortcut, exits);
    case 5: return walk_fixed<5>(d, w, b, first_pass, out, shortcut, exits);
    case 6: return walk_fixed<6>(d, w, b, first_pass, out, shortcut, exits);
    case 7: return walk_fixed<7>(d, w, b, first_pass, out, shortcut, exits);
    case 8: return walk_fixed<8>(d, w, b, first_pass, out, shortcut, exits);
    default: return walk(d, w, b, first_pass, out, shortcut, exits);
    }
}

// One pass over the data at coefficients b, accumulating the log partial
// likelihood, score and information into out (which the caller cleared).
// Each fit calls it from its own function built for each vector width
// (TOLVANEX_CLONES), into which it and the helpers above are inlined.  A
// pass whose shortcut met a non-finite term is run again without it.
template <class Exits>
PASS_INLINE void run_pass(const cox_data &d, cox_work &w, const double *b,
                          bool first_pass, const pass_out &out, Exits &exits)
{
    bool shortcut = true;
    while (walk_any(d, w, b, first_pass, out, shortcut, exits) && shortcut) {
        bool finite = all_finite(out.score, d.p);
        for (int j = 0; j < d.p && finite; j++)
            finite = all_finite(out.information[j] + j, d.p - j);
        if (finite)
            return;
        *out.loglik = 0;
        clear(out.score, d.p);
        clear_lower(out.information, d.p);
        shortcut = false;
    }
}

/* ---- the Newton-Raphson driver ----------------------------------------- */

struct fit_result {
    double *coef;
    double *score;
    double **information;
    double *information_data;  // its p * p elements
    double *loglik;   // [0] at the initial coefficients, [1] at coef
    double *sctest;
    int *iter;
    int *flag;
};

// R_CheckUserInterrupt() and the argument errors leave by a long jump, which
// skips destructors: everything alive during the fit must have none.
static_assert(std::is_trivially_destructible<cox_data>::value
                  && std::is_trivially_destructible<cox_work>::value
                  && std::is_trivially_destructible<fit_result>::value
                  && std::is_trivially_destructible<pass_out>::value
                  && std::is_trivially_destructible<tied_set>::value
                  && std::is_trivially_destructible<no_exits>::value,
              "objects alive across an R long jump must be trivially destructible");

// From the first pass's loglik[1], score and information: the score test and
// the first step, then Newton iterations with step halving until the relative
// change of the log partial likelihood is within conv_eps or max_iter passes
// have run.  Leaves the results in the caller's units.  pass(b, out) runs
// a pass of the iteration loop at b into out.
template <class Pass>
void newton(int p, cox_work &w, int max_iter, double conv_eps, double chol_tol,
            const fit_result &r, const Pass &pass)
{
    double *coef = r.coef;
    double *trial_coef = w.trial_coef;
    double *loglik = r.loglik;

    loglik[0] = loglik[1];
    if (p > 0) {
        double *step = w.risk_xsum;
        for (int i = 0; i < p; i++)
            step[i] = r.score[i];
        *r.flag = cholesky2(r.information, p, chol_tol);
        chsolve2(r.information, p, step);
        double sctest = 0;
        for (int i = 0; i < p; i++)
            sctest = sctest + r.score[i] * step[i];
        *r.sctest = sctest;
        for (int i = 0; i < p; i++)
            trial_coef[i] = coef[i] + step[i];
    } else {
        *r.flag = cholesky2(r.information, 0, chol_tol);
        *r.sctest = 0;
    }

    if (max_iter == 0) {
        chinv2(r.information, p);
        back_transform(p, w.scale, coef, coef, r.score, r.information);
        *r.iter = 0;
        return;
    }

    const pass_out out = {nullptr, r.score, r.information};
    bool halving = false;
    double trial_loglik = 0;
    for (int iter = 1;; iter++) {
        *r.iter = iter;
        if (iter > max_iter)
            break;
        // A fit with a huge iteration limit can be interrupted (or stopped by
        // setTimeLimit()) between passes; nothing here needs unwinding.
        R_CheckUserInterrupt();

        clear(r.score, p);
        clear(r.information_data, static_cast<std::int64_t>(p) * p);
        trial_loglik = 0;
        pass_out trial_out = out;
        trial_out.loglik = &trial_loglik;
        pass(trial_coef, trial_out);
        *r.flag = cholesky2(r.information, p, chol_tol);

        if (std::fabs(1 - loglik[1] / trial_loglik) <= conv_eps && !halving) {
            loglik[1] = trial_loglik;
            chinv2(r.information, p);
            back_transform(p, w.scale, trial_coef, coef, r.score, r.information);
            return;
        }
        if (iter == max_iter)
            break;

        if (trial_loglik < loglik[1]) {
            // worse: go halfway back towards the last accepted point
            halving = true;
            for (int i = 0; i < p; i++)
                trial_coef[i] = (trial_coef[i] + coef[i]) * 0.5;
        } else {
            halving = false;
            loglik[1] = trial_loglik;
            chsolve2(r.information, p, r.score);
            for (int i = 0; i < p; i++) {
                coef[i] = trial_coef[i];
                trial_coef[i] = trial_coef[i] + r.score[i];
            }
        }
    }

    // iteration limit reached without convergence
    loglik[1] = trial_loglik;
    chinv2(r.information, p);
    back_transform(p, w.scale, trial_coef, coef, r.score, r.information);
    *r.flag = 1000;
}
/* ---- the R boundary ----------------------------------------------------- */

// Argument checks raise an R error naming the argument.  They run before
// anything is allocated, and no object with a destructor is alive here.
inline void check_vector(SEXP x, SEXPTYPE type, const char *size_name,
                  R_xlen_t min_length, const char *name, const char *what)
{
    if (TYPEOF(x) != static_cast<int>(type) || XLENGTH(x) < min_length)
        Rf_error("'%s' must be %s vector of length at least %s = %lld",
                 name, what, size_name, static_cast<long long>(min_length));
}

inline void check_scalar(SEXP x, SEXPTYPE type, const char *name, const char *what)
{
    if (TYPEOF(x) != static_cast<int>(type) || XLENGTH(x) != 1)
        Rf_error("'%s' must be %s scalar (length 1)", name, what);
}

// A fit with many covariates needs p x p matrices that may not fit in
// memory.  Their storage is first asked for as one R vector, under an error
// handler, so that a failure names the argument instead of giving R's bare
// allocation message.  The vector is garbage at once; R's allocator collects
// it when the real pieces are taken.  Small fits skip the probe.
inline SEXP probe_body(void *len)
{
    return Rf_allocVector(REALSXP, *static_cast<R_xlen_t *>(len));
}

inline SEXP probe_failed(SEXP, void *)
{
    return R_NilValue;
}

inline void check_storage(double doubles, int p)
{
    constexpr double probe_from = 134217728.0;  // 2^27 doubles: 1 GiB
    if (doubles < probe_from)
        return;
    const double gib = doubles * sizeof(double) / 1073741824.0;
    R_xlen_t len = static_cast<R_xlen_t>(doubles);
    if (doubles > static_cast<double>(R_XLEN_T_MAX)
        || R_tryCatchError(probe_body, &len, probe_failed, nullptr) == R_NilValue)
        Rf_error("'covariates' has %d columns: the %.1f GiB of working storage "
                 "that the fit needs for them cannot be allocated", p, gib);
}

// The arguments both fits take: sizes and settings, read and checked.
struct fit_args {
    int n;            // observations: the length of offset
    int p;            // covariates: the columns of covariates
    int ties_method;  // 0 Breslow, 1 Efron
    int max_iter;
    int do_scale;
    double conv_eps;
    double chol_tol;
};

// Checks of the arguments both fits take, each raising an R error that
// names it; they run before anything is allocated.
inline fit_args check_fit_args(SEXP max_iter2, SEXP time2, SEXP status2,
                               SEXP covariates2, SEXP offset2, SEXP weights2,
                               SEXP stratum_end2, SEXP ties_method2,
                               SEXP conv_eps2, SEXP chol_tol2, SEXP init_coef2,
                               SEXP do_scale2, bool finite_weights)
{
    fit_args a;
    if (TYPEOF(offset2) != REALSXP)
        Rf_error("'offset' must be a double vector; its length is the number of observations n");
    const R_xlen_t n_long = XLENGTH(offset2);
    if (n_long < 1)
        Rf_error("'offset' has length 0: there must be at least one observation");
    if (n_long > INT_MAX)
        Rf_error("'offset' has length %lld: at most %d observations are supported",
                 static_cast<long long>(n_long), INT_MAX);
    const int n = static_cast<int>(n_long);
    a.n = n;

    check_vector(time2, REALSXP, "n", n, "time", "a double");
    check_vector(status2, INTSXP, "n", n, "status", "an integer");
    check_vector(weights2, REALSXP, "n", n, "weights", "a double");
    check_vector(stratum_end2, INTSXP, "n", n, "stratum_end", "an integer");
    if (TYPEOF(covariates2) != REALSXP || !Rf_isMatrix(covariates2))
        Rf_error("'covariates' must be a double matrix");
    const int p = Rf_ncols(covariates2);
    a.p = p;
    // Exactly n rows: the columns are read with stride n, so a taller matrix
    // would be misread.
    if (Rf_nrows(covariates2) > n)
        Rf_error("'offset' has length %d but 'covariates' has %d rows: there "
                 "must be one offset per row", n, Rf_nrows(covariates2));
    if (Rf_nrows(covariates2) < n)
        Rf_error("'covariates' must have exactly n = %d rows (the length of "
                 "'offset'), not %d", n, Rf_nrows(covariates2));
    check_vector(init_coef2, REALSXP, "p", p, "init_coef", "a double");
    check_scalar(max_iter2, INTSXP, "max_iter", "an integer");
    check_scalar(ties_method2, INTSXP, "ties_method", "an integer");
    check_scalar(conv_eps2, REALSXP, "conv_eps", "a double");
    check_scalar(chol_tol2, REALSXP, "chol_tol", "a double");
    check_scalar(do_scale2, INTSXP, "do_scale", "an integer");

    a.ties_method = Rf_asInteger(ties_method2);
    if (a.ties_method != 0 && a.ties_method != 1)
        Rf_error("'ties_method' must be 0 (Breslow) or 1 (Efron)");
    a.max_iter = Rf_asInteger(max_iter2);
    if (a.max_iter == NA_INTEGER)
        Rf_error("'max_iter' must not be NA");
    a.conv_eps = Rf_asReal(conv_eps2);
    a.chol_tol = Rf_asReal(chol_tol2);
    a.do_scale = Rf_asInteger(do_scale2);

    const double *time = REAL(time2);
    for (int k = 0; k < n; k++)
        if (std::isnan(time[k]))
            Rf_error("'time' must not contain NA or NaN (element %d)", k + 1);
    // The pass counts an event only at status 1 and multiplies by the
    // weights: any other status, or a negative or NaN weight, would give a
    // likelihood of some other data without a word.  The interval fit, whose
    // rows leave the risk sums by subtraction, needs finite weights too; the
    // right-censored fit carries an infinite one through to its results.
    const int *status = INTEGER(status2);
    for (int k = 0; k < n; k++)
        if (status[k] != 0 && status[k] != 1)
            Rf_error("'status' must be 0 (censored) or 1 (event), not %s "
                     "(element %d)", status[k] == NA_INTEGER ? "NA" : "another value",
                     k + 1);
    const double *weights = REAL(weights2);
    for (int k = 0; k < n; k++) {
        if (finite_weights && (!(weights[k] >= 0) || !std::isfinite(weights[k])))
            Rf_error("'weights' must be finite and not negative (element %d)", k + 1);
        if (!(weights[k] >= 0))
            Rf_error("'weights' must not be negative, NA or NaN (element %d)", k + 1);
    }
    return a;
}

// Doubles in the transient block of working storage: five p-vectors, the
// two p x p sums, the per-observation scratch and the block of linear
// predictors and risks.
inline size_t work_length(int p)
{
    const size_t pp = static_cast<size_t>(p) * static_cast<size_t>(p);
    return static_cast<size_t>(6 + 2 * efron_terms) * p + 2 * pp
           + 2 * static_cast<size_t>(block_size);
}

// The storage the fit needs, p x p results and working storage plus a copy
// of the covariates when they are copied, and `extra` doubles more: a fit
// too large for memory stops here, with an error naming the covariates,
// before anything is allocated.
inline void check_fit_storage(const fit_args &a, bool copy_covariates, double extra)
{
    const double pp = static_cast<double>(a.p) * a.p;
    check_storage(pp + static_cast<double>(work_length(a.p))
                      + (copy_covariates ? static_cast<double>(a.n) * a.p : 0.0)
                      + extra,
                  a.p);
}

// The result objects, in the order of the result list.
struct fit_objects {
    SEXP coef, means, u, imat, loglik, sctest, iter, flag;
};
constexpr int fit_object_count = 8;

static_assert(std::is_trivially_destructible<fit_args>::value
                  && std::is_trivially_destructible<fit_objects>::value,
              "objects alive across an R long jump must be trivially destructible");

// Allocates the results, each protected as it is made (fit_object_count
// objects on the protection stack), and the transient working storage,
// carved into w; points r at the results' data.
inline void make_results(SEXP init_coef2, int p, fit_objects &o, cox_work &w,
                         fit_result &r)
{
    const R_xlen_t pp = static_cast<R_xlen_t>(p) * p;
    o.imat = PROTECT(Rf_allocVector(REALSXP, pp));
    double **information = dmatrix(REAL(o.imat), p, p);

    double *block = reinterpret_cast<double *>(R_alloc(work_length(p), sizeof(double)));
    w.risk_xsum = block;
    w.trial_coef = w.risk_xsum + p;
    w.tie_xsum = w.trial_coef + p;
    w.scale = w.tie_xsum + p;
    double *risk_xxsum = w.scale + p;
    double *tie_xxsum = risk_xxsum + pp;
    w.obs_x = tie_xxsum + pp;
    w.obs_xrisk = w.obs_x + p;
    w.tie_mean = w.obs_xrisk + p;
    w.tie_diff = w.tie_mean + static_cast<size_t>(efron_terms) * p;
    w.lin_pred = w.tie_diff + static_cast<size_t>(efron_terms) * p;
    w.risk = w.lin_pred + block_size;
    w.risk_xxsum = dmatrix(risk_xxsum, p, p);
    w.tie_xxsum = dmatrix(tie_xxsum, p, p);

    o.coef = PROTECT(Rf_duplicate(init_coef2));
    o.means = PROTECT(Rf_allocVector(REALSXP, p));
    o.u = PROTECT(Rf_allocVector(REALSXP, p));
    o.loglik = PROTECT(Rf_allocVector(REALSXP, 2));
    o.sctest = PROTECT(Rf_allocVector(REALSXP, 1));
    o.flag = PROTECT(Rf_allocVector(INTSXP, 1));
    o.iter = PROTECT(Rf_allocVector(INTSXP, 1));

    r.coef = REAL(o.coef);
    r.score = REAL(o.u);
    r.information = information;
    r.information_data = REAL(o.imat);
    r.loglik = REAL(o.loglik);
    r.sctest = REAL(o.sctest);
    r.iter = INTEGER(o.iter);
    r.flag = INTEGER(o.flag);
}

// The fit proper, on centred (and scaled) covariates whose stratum_end
// closes a stratum at the last row: the first pass at the initial
// coefficients, then the Newton driver.  pass(b, first_pass, out) runs one
// risk-set pass.
template <class Pass>
void run_fit(const cox_data &d, cox_work &w, const fit_args &a,
             const fit_result &r, const Pass &pass)
{
    const int p = d.p;
    const std::int64_t pp = static_cast<std::int64_t>(p) * p;
    r.loglik[1] = 0;
    if (p > 0) {
        clear(r.score, p);
        clear(r.information_data, pp);
        clear(w.tie_xsum, p);
        clear(w.tie_xxsum[0], pp);
    }
    const pass_out first = {&r.loglik[1], r.score, r.information};
    pass(r.coef, true, first);
    newton(p, w, a.max_iter, a.conv_eps, a.chol_tol, r,
           [&](const double *b, const pass_out &o) { pass(b, false, o); });
}

// The named result list; the objects in o stay protected by the caller.
inline SEXP result_list(const fit_objects &o)
{
    SEXP result = PROTECT(Rf_allocVector(VECSXP, fit_object_count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, fit_object_count));
    const SEXP items[fit_object_count] = {o.coef, o.means, o.u, o.imat,
                                          o.loglik, o.sctest, o.iter, o.flag};
    const char *labels[fit_object_count] = {"coef", "means", "u", "imat",
                                            "loglik", "sctest", "iter", "flag"};
    for (int i = 0; i < fit_object_count; i++) {
        SET_VECTOR_ELT(result, i, items[i]);
        SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}

}  // namespace

#endif
