#' tolvanex: fast, bit-reproducible Cox proportional hazards fits
#'
#' Fits Cox proportional hazards models to right-censored survival data, or to
#' (start, stop] intervals of follow-up (time-varying covariates, delayed
#' entry), by Newton-Raphson iteration with step halving, with Breslow or Efron
#' handling of tied event times, strata, case weights and offsets. Every
#' operation of the compiled fit is rounded on its own in a fixed order, so
#' results are the same bit for bit whatever the compiler flags.
#'
#' Users fit models with [cox_fit()] (a formula) or [cox_fit_matrix()] (a
#' covariate matrix). The compiled library exports its entry point `coxfit6`,
#' the fit of interval data `coxfit_intervals`, and the small matrix kernels
#' they are built from (`cholesky2`, `chsolve2`, `chinv2`, `dmatrix`,
#' `coxsafe`) as C functions; R finds them by name, as the library registers
#' no routines.
#'
#' @keywords internal
#' @useDynLib tolvanex
#' @importFrom stats coef confint logLik model.matrix nobs predict vcov
"_PACKAGE"
