/*
 * coxfit6.cpp: the Cox proportional hazards fit of right-censored data.
 *
 * The boundary (coxfit6 at the end of this file) reads and checks the twelve
 * R objects, duplicates what R reports as shared, allocates the results and
 * the working storage and assembles the result list.  Everything numeric
 * happens in the plain functions of pass.h: centring and scaling, the
 * risk-set pass (Breslow and Efron), the Newton driver and the
 * back-transformation.
 *
 * The data arrive sorted: strata in contiguous runs, ascending time within
 * each, stratum_end[k] = 1 at the last observation of a run.  The pass walks
 * them backwards so that the risk set grows by addition; no row ever leaves
 * it.
 */
#include "pass.h"

namespace {

// One pass over the data at coefficients b (see run_pass()).
TOLVANEX_CLONES
void risk_pass(const cox_data &d, cox_work &w, const double *b,
               bool first_pass, const pass_out &out)
{
    no_exits none;
    run_pass(d, w, b, first_pass, out, none);
}

}  // namespace

double coxsafe(double x)
{
    return clamp(x);
}

SEXP coxfit6(SEXP max_iter2, SEXP time2, SEXP status2, SEXP covariates2,
             SEXP offset2, SEXP weights2, SEXP stratum_end2, SEXP ties_method2,
             SEXP conv_eps2, SEXP chol_tol2, SEXP init_coef2, SEXP do_scale2)
{
    const fit_args a = check_fit_args(max_iter2, time2, status2, covariates2,
                                      offset2, weights2, stratum_end2,
                                      ties_method2, conv_eps2, chol_tol2,
                                      init_coef2, do_scale2, false);
    const int n = a.n;
    const int p = a.p;

    // The fit writes the covariates, so it copies them when R may share them.
    const bool copy_covariates = NAMED(covariates2) > 0;
    check_fit_storage(a, copy_covariates, 0);

    // The fit writes the covariates and stratum_end: work on copies of
    // anything R may share with other variables.
    int nprotect = 0;
    if (copy_covariates) {
        covariates2 = PROTECT(Rf_duplicate(covariates2));
        nprotect++;
    }
    if (NAMED(stratum_end2) > 0) {
        stratum_end2 = PROTECT(Rf_duplicate(stratum_end2));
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
    int *stratum_end = INTEGER(stratum_end2);
    d.stratum_end = stratum_end;
    d.covariates = dmatrix(REAL(covariates2), n, p);

    fit_objects o;
    cox_work w;
    fit_result r;
    make_results(init_coef2, p, o, w, r);
    nprotect += fit_object_count;

    centre_scale(d, a.do_scale, REAL(o.means), w.scale, r.coef);
    stratum_end[n - 1] = 1;
    run_fit(d, w, a, r, [&](const double *b, bool first_pass, const pass_out &out) {
        risk_pass(d, w, b, first_pass, out);
    });

    SEXP result = result_list(o);
    UNPROTECT(nprotect);
    return result;
}
