/*
 * tolvanex.h: the six routines the tolvanex library exports, the fit of
 * interval data, the helpers its R layer calls, and the floating-point
 * guard that every unit of the library compiles under.
 *
 * Results are meant to be bit-for-bit reproducible: IEEE double, each
 * product, quotient, sum and difference rounded on its own, in the order the
 * code writes them.  Compilers may otherwise fuse a multiply and an add into
 * one instruction (GCC does so by default whenever FMA is available, e.g.
 * under -march=native) or reorder sums under -ffast-math, so the guard below
 * switches both off for every function defined after this header.  It comes
 * after the system and R headers so that their inline functions are left as
 * they are.
 */
#ifndef TOLVANEX_H
#define TOLVANEX_H

#include <cfloat>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "tolvanex needs double arithmetic without wider intermediates (FLT_EVAL_METHOD 0), e.g. SSE2 rather than x87"
#endif

#if defined(__clang__)
/* clang honours these unless told -ffp-contract=fast, which -ffast-math implies */
#if defined(__FAST_MATH__)
#error "tolvanex must not be compiled with -ffast-math: its results depend on IEEE semantics"
#endif
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "no-fast-math")
#endif

/* The hot loops are built twice where the toolchain supports it: for AVX2
 * (wider vectors, no FMA) and for the baseline, chosen when the library is
 * loaded.  Both do the same operations in the same order. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) \
    && defined(__ELF__) && !defined(TOLVANEX_NO_CLONES)
#define TOLVANEX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOLVANEX_CLONES
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The Cox model fit: twelve R objects in, a named list of eight out. */
attribute_visible SEXP coxfit6(SEXP max_iter, SEXP time, SEXP status,
                               SEXP covariates, SEXP offset, SEXP weights,
                               SEXP stratum_end, SEXP ties_method,
                               SEXP conv_eps, SEXP chol_tol, SEXP init_coef,
                               SEXP do_scale);

/* The Cox model fit of (start, stop] interval data (intervals.cpp): the
 * arguments of coxfit6 with the rows' start times and their order by
 * stratum and start added; the same named list of eight out. */
attribute_visible SEXP coxfit_intervals(SEXP max_iter, SEXP start, SEXP time,
                                        SEXP status, SEXP covariates,
                                        SEXP offset, SEXP weights,
                                        SEXP stratum_end, SEXP start_order,
                                        SEXP ties_method, SEXP conv_eps,
                                        SEXP chol_tol, SEXP init_coef,
                                        SEXP do_scale);

/* Clamp of a linear predictor to [-200, 22]; NaN is returned unchanged. */
attribute_visible double coxsafe(double x);

/* Column-pointer view of column-major storage (no copy). */
attribute_visible double **dmatrix(double *data, int column_length,
                                   int column_count);

/* Tolerant L D L' decomposition in place; returns rank, negated when a
 * pivot was clearly negative. */
attribute_visible int cholesky2(double **matrix, int n, double tolerance);

/* Solve A x = y in place in y from the decomposition. */
attribute_visible void chsolve2(double **matrix, int n, double *y);

/* Inverse of A in place from the decomposition. */
attribute_visible void chinv2(double **matrix, int n);

/* Helpers of the R layer (prepare.cpp), called with .Call: the rows of a
 * covariate matrix or list of columns gathered into a fresh double matrix,
 * and one scan giving the linear predictor and each column's range. */
attribute_visible SEXP cox_gather(SEXP x, SEXP ord);
attribute_visible SEXP cox_scan(SEXP x, SEXP rows, SEXP b);

/* The walk behind the baseline hazard and survival curves (survival.cpp):
 * per stratum and output time the counts, the baseline hazard and its
 * variance terms, and the profiles' quadratic forms.  The arguments every
 * walk after the fit takes (start and start_order NULL for right-censored
 * data; for interval data a row is at risk at t when start < t <= time),
 * then the output times, the factor of the variance and the profiles. */
attribute_visible SEXP cox_baseline_walk(SEXP order, SEXP start_order, SEXP start,
                                         SEXP time, SEXP status, SEXP weights,
                                         SEXP offset, SEXP shift, SEXP strata,
                                         SEXP x, SEXP coef, SEXP means, SEXP use,
                                         SEXP efron, SEXP at, SEXP factor,
                                         SEXP profiles);

/* The curves' values from the walk (survival.cpp): per curve its rows of
 * the walk, relative risk and interval scale. */
attribute_visible SEXP cox_survival_curves(SEXP cumhaz, SEXP cumvar, SEXP quad,
                                           SEXP first, SEXP size, SEXP profile,
                                           SEXP risk, SEXP z, SEXP scale);

/* The product-limit curves from the baseline walk of data without
 * covariates (kaplan_meier.cpp): per run of the walk's rows the survival,
 * Greenwood's standard error of -log S and the pointwise limits. */
attribute_visible SEXP cox_km_values(SEXP hazard, SEXP risk, SEXP weight, SEXP first,
                                     SEXP size, SEXP z, SEXP scale);

/* The weighted and counted events per code (a cause) at each event time of
 * a walk, from the sorted rows (counting.cpp). */
attribute_visible SEXP cox_code_events(SEXP order, SEXP code, SEXP weights,
                                       SEXP n_event, SEXP n_codes);

/* The Aalen-Johansen estimates of competing causes, their delta-method
 * standard errors and limits, from the baseline walk over data without
 * covariates (cumulative_incidence.cpp). */
attribute_visible SEXP cox_aj_values(SEXP risk, SEXP weight, SEXP full, SEXP first,
                                     SEXP size, SEXP cause_weight, SEXP cause_count,
                                     SEXP z, SEXP scale);

/* Cumulative sums (forwards or backwards) in plain double, one rounding
 * per step (running.cpp), for the R layer. */
attribute_visible SEXP cox_running(SEXP x, SEXP kind);

/* The weighted column means of the covariates over the fitted rows, summed
 * in their sorted order (survival.cpp): the reference profile of the curves
 * and predictions. */
attribute_visible SEXP cox_weighted_means(SEXP x, SEXP order, SEXP weights);

/* The walk's row of the last output time at or before each (stratum, time)
 * query (survival.cpp), 0 for none: predictions at each row's time. */
attribute_visible SEXP cox_last_event(SEXP w_stratum, SEXP w_time, SEXP n_codes,
                                      SEXP code, SEXP time);
/* The cluster parts of the robust variance of the baseline hazard and the
 * curves (curve_influence.cpp): at each output row the sum over clusters
 * of the squared influence on the baseline and V times the sum of that
 * influence times the clusters' summed weighted score residuals.  The
 * arguments up to efron are those of every walk after the fit (start and
 * start_order NULL without late entries). */
attribute_visible SEXP cox_curve_influence(SEXP order, SEXP start_order, SEXP start,
                                           SEXP time, SEXP status, SEXP weights,
                                           SEXP offset, SEXP shift, SEXP strata,
                                           SEXP x, SEXP coef, SEXP means, SEXP use,
                                           SEXP efron, SEXP cluster, SEXP score,
                                           SEXP var, SEXP out_stratum, SEXP out_time,
                                           SEXP with_clusters);

/* The pair counts behind the concordance (concordance.cpp): the weights of
 * the concordant, discordant, tied and comparable pairs of rows, the
 * concordance and its standard error; with start and start_order, of
 * (start, stop] rows, pairs formed through the risk sets.  order NULL:
 * every row, sorted by the count. */
attribute_visible SEXP cox_concordance_count(SEXP order, SEXP start_order, SEXP start,
                                             SEXP time, SEXP status, SEXP weights,
                                             SEXP offset, SEXP shift, SEXP strata,
                                             SEXP x, SEXP coef, SEXP means, SEXP use,
                                             SEXP efron);

/* The walk behind the residuals and the robust variance (residuals.cpp):
 * martingale, score, dfbeta(s) or (scaled) Schoenfeld residuals, or the
 * clusters' sums of the weighted score residuals and the sandwich; start
 * and start_order NULL for data without late entries. */
attribute_visible SEXP cox_residual_walk(SEXP order, SEXP start_order, SEXP start,
                                         SEXP time, SEXP status, SEXP weights,
                                         SEXP offset, SEXP shift, SEXP strata, SEXP x,
                                         SEXP coef, SEXP means, SEXP use, SEXP efron,
                                         SEXP what, SEXP var, SEXP cluster);

/* The walk behind the proportional-hazards test (ph_test.cpp): the
 * transformed event times and the score of a slope in them. */
attribute_visible SEXP cox_ph_walk(SEXP order, SEXP start_order, SEXP start, SEXP time,
                                   SEXP status, SEXP weights, SEXP offset, SEXP shift,
                                   SEXP strata, SEXP x, SEXP coef, SEXP means, SEXP use,
                                   SEXP efron, SEXP transform, SEXP pooled,
                                   SEXP pooled_start);

/* The counting walk (counting.cpp): per event time the weighted number at
 * risk and weighted events, in all and per code of a second integer
 * vector, or, given the kind of weight of the event times, the K-sample
 * score and its hypergeometric variance.  The arguments up to efron are
 * those of every walk after the fit. */
attribute_visible SEXP cox_count_walk(SEXP order, SEXP start_order, SEXP start,
                                      SEXP time, SEXP status, SEXP weights,
                                      SEXP offset, SEXP shift, SEXP strata, SEXP x,
                                      SEXP coef, SEXP means, SEXP use, SEXP efron,
                                      SEXP code, SEXP n_codes, SEXP score_weight,
                                      SEXP rho, SEXP gamma);

/* The sums behind the adjusted survival curves (adjusted.cpp): for each
 * level of the columns set, the weighted sums over the rows of the
 * survival, the risk times the survival per run, and those times the
 * centred covariates, at each output time. */
attribute_visible SEXP cox_adjusted_sums(SEXP x, SEXP order, SEXP code, SEXP weights,
                                         SEXP offset, SEXP coef, SEXP means,
                                         SEXP by_cols, SEXP by_values, SEXP base);

#ifdef __cplusplus
}
#endif

#endif
