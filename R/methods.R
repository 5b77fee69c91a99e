#' Summarise a Cox model fit
#'
#' The coefficient table (coefficient, hazard ratio, standard error, Wald z and
#' its p-value), confidence intervals for the hazard ratios, and the three
#' global tests of the model: likelihood ratio (from the two log partial
#' likelihoods), Wald (from the coefficients and their variance matrix) and
#' score (the score test statistic of the fit), each with its degrees of
#' freedom and p-value. All three test the coefficients against their initial
#' values, zero by default. For a fit that kept its data, also the
#' concordance of its linear predictor with its standard error (see
#' [cox_concordance()]).
#'
#' For a fit with a robust variance (`cluster` or `robust = TRUE` in
#' [cox_fit()]) the table has both standard errors, `se(coef)` (model-based)
#' and `robust se`; the z statistics, their p-values, the intervals and the
#' Wald test use the robust one, and the tests add the robust score test
#' \eqn{U(\beta_0)' B(\beta_0)^{-1} U(\beta_0)} (see [cox_fit()]). Printed,
#' the summary says that the variance is robust and by which clusters.
#' A fit with case weights that are not all whole numbers (sampling weights)
#' and neither `cluster` nor `robust = TRUE` is summarised in the same way
#' with the robust variance that `robust = TRUE` gives, every row its own
#' cluster, formed from the data the fit kept (or, for a fit from
#' [cox_fit()] that kept none, by refitting it through its call); `vcov()`
#' of such a fit is still its model-based variance.
#'
#' Printed, the tests are a table of statistic, degrees of freedom and
#' p-value, formatted column by column as [stats::printCoefmat()] formats
#' coefficient tables. For a fit with a robust variance the Wald test reads
#' `Robust Wald`, and a line under the table says that the likelihood ratio
#' and score tests assume independent rows and the robust Wald and robust
#' score tests do not. A concordance standard error of 0 or `NA` comes with
#' the note of [cox_concordance()].
#'
#' @param object A `"cox_fit"` object from [cox_fit()] or [cox_fit_matrix()].
#' @param conf.level Confidence level of the intervals.
#' @param concordance Whether to report the concordance of the fit's own rows
#'   and its standard error ([cox_concordance()]); only for a fit that kept
#'   its data.
#' @param x A `"summary.cox_fit"` object.
#' @param digits Significant digits to print.
#' @param signif.stars Whether to show significance stars, see
#'   [stats::printCoefmat()].
#' @param ... Further arguments, unused.
#' @return `summary()` returns an object of class `"summary.cox_fit"`, a list
#'   with the `call`, `n`, `nevent`, `nstrata`, `strata_by`, `weighted`,
#'   `n_zero_weight`, `na.action`, `iter`, `converged`, `ties`,
#'   `coefficients` (a matrix), `conf.int` (a matrix), `tests` (a matrix with
#'   one row per test: statistic, df, p-value), `loglik`, `conf.level`,
#'   `robust` (whether the fit has a robust variance) and, if it has,
#'   `cluster_by` (what defined the clusters, `NULL` for every row its own)
#'   and `n_clusters`, `robust_for_weights` (whether that variance was formed
#'   for non-integer weights), and `concordance` (`concordance` and
#'   `std_err` from [cox_concordance()], with its note as attribute `note`
#'   when there is one, or `NULL` when the fit kept no data or `concordance`
#'   is `FALSE`).
#'   Printed, it also says what shaped the data of the fit: the number of
#'   strata and what defined them, whether case weights were used and how
#'   many rows with weight 0 were left out, and how many rows `na.action`
#'   removed.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' s <- summary(fit)
#' s
#' s$tests
#' @export
summary.cox_fit <- function(object, conf.level = 0.95, concordance = TRUE, ...) {
    if (!is.numeric(conf.level) || length(conf.level) != 1L ||
        !(conf.level > 0 && conf.level < 1))
        stop("'conf.level' must be a single number between 0 and 1", call. = FALSE)
    # non-integer (sampling) weights: the sandwich with every row its own
    # cluster, as for robust = TRUE
    object <- with_robust(object)
    b <- object$coefficients
    se <- sqrt(diag(object$var))
    se[object$aliased] <- NA
    robust <- !is.null(object[["robust_var"]])
    # a robust fit's z, p-values and intervals use its robust variance
    used <- se
    if (robust) {
        used <- sqrt(diag(object[["robust_var"]]))
        used[object$aliased] <- NA
    }
    z <- b / used
    coefficients <- cbind(coef = b, "exp(coef)" = exp(b), "se(coef)" = se,
                          "robust se" = if (robust) used, z = z,
                          "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
    q <- stats::qnorm((1 + conf.level) / 2)
    level <- format(conf.level, digits = 3)
    conf.int <- cbind(exp(b), exp(-b), exp(b - q * used), exp(b + q * used))
    dimnames(conf.int) <- list(names(b), c("exp(coef)", "exp(-coef)",
                                           paste("lower", level),
                                           paste("upper", level)))
    df <- sum(!object$aliased)
    stats <- c(2 * (object$loglik[2L] - object$loglik[1L]), wald_statistic(object),
               object$score, if (robust) object[["robust_score"]])
    tests <- cbind(statistic = stats, df = df,
                   p = if (df > 0L) stats::pchisq(stats, df, lower.tail = FALSE) else NA)
    rownames(tests) <- c("Likelihood ratio", "Wald", "Score",
                         if (robust) "Robust score")
    check_flag(concordance, "concordance")
    concord <- if (concordance && isTRUE(object$keep_data)) {
        k <- cox_concordance(object)
        structure(c(concordance = k$concordance, std_err = k$std_err),
                  note = k$note)
    }
    structure(list(call = object$call, n = object$n, nevent = object$nevent,
                   intervals = object$intervals, n_id = object[["n_id"]],
                   nstrata = object$nstrata, strata_by = object$strata_by,
                   weighted = object$weighted,
                   n_zero_weight = object$n_zero_weight,
                   na.action = object$na.action, iter = object$iter,
                   converged = object$converged,
                   convergence_note = object[["convergence_note"]],
                   ties = object$ties,
                   coefficients = coefficients, conf.int = conf.int,
                   tests = tests, loglik = object$loglik,
                   conf.level = conf.level, robust = robust,
                   cluster_by = object[["cluster_by"]],
                   n_clusters = object[["n_clusters"]],
                   robust_for_weights = isTRUE(object$robust_for_weights),
                   concordance = concord),
              class = "summary.cox_fit")
}

print_call <- function(call) {
    if (is.null(call)) return(invisible())
    cat("Call:\n")
    print(call)
    cat("\n")
}

# The line on the rows of a fit, and lines on what shaped them: the strata,
# case weights and rows with weight 0, rows removed by na.action.  x is a fit
# or its summary; a field it lacks is left out.
rows_line <- function(x) {
    strata <- if (!is.null(x$strata_by) || isTRUE(x$nstrata > 1L))
        paste0(", ", x$nstrata, if (identical(as.integer(x$nstrata), 1L))
               " stratum" else " strata",
               if (!is.null(x$strata_by)) paste0(" (by ", x$strata_by, ")"))
    # interval data count subjects when the fit has their ids, else rows
    n <- if (!is.null(x[["n_id"]]))
        paste0(x[["n_id"]], " subjects in ", x$n, " (start, stop] intervals")
    else if (isTRUE(x$intervals))
        paste0(x$n, " (start, stop] intervals (rows, not subjects: no 'id')")
    else x$n
    paste0("n = ", n, ", number of events = ", x$nevent, strata)
}

data_notes <- function(x) {
    zero <- isTRUE(x$n_zero_weight > 0)
    weights <- if (isTRUE(x$weighted) || zero)
        paste0("Case weights used",
               if (zero) paste0("; ", x$n_zero_weight, " row",
                                if (x$n_zero_weight != 1) "s", " with weight 0 ",
                                "left out of the fit"))
    na <- x$na.action
    missing <- if (!is.null(na))
        paste0(length(na), " observation", if (length(na) != 1L) "s",
               " deleted due to missingness (", class(na)[1L], ")")
    c(weights, missing, robust_note(x), x[["convergence_note"]])
}

# The line on a robust variance: by which clusters, and how many.
robust_note <- function(x) {
    clusters <- x[["n_clusters"]]
    if (is.null(clusters)) return(NULL)
    by <- x[["cluster_by"]]
    paste0("Robust (sandwich) variance, ",
           if (is.null(by)) paste0("each row its own cluster (", clusters, ")")
           else paste0("clusters by ", by, " (", clusters, ")"),
           if (isTRUE(x$robust_for_weights)) ", for the non-integer case weights")
}

# "p = 0.0123", or "p < 2.2e-16" for a p-value below the precision shown.
p_text <- function(p, digits) {
    f <- format.pval(p, digits = digits)
    if (startsWith(f, "<")) paste("p", f) else paste("p =", f)
}

# The global tests as a table, formatted column by column.
print_tests <- function(tests, robust, digits) {
    tab <- tests
    colnames(tab) <- c("Chisq", "Df", "Pr(>Chisq)")
    labels <- rownames(tests)
    if (robust) labels[labels == "Wald"] <- "Robust Wald"
    rownames(tab) <- paste(labels, "test")
    stats::printCoefmat(tab, digits = digits, signif.stars = FALSE,
                        P.values = TRUE, has.Pvalue = TRUE, cs.ind = NULL,
                        tst.ind = 1L, zap.ind = 2L, na.print = "NA")
    if (robust)
        cat("The likelihood ratio and score tests assume independent rows;\n",
            "the robust Wald and robust score tests do not.\n", sep = "")
}

# Wald statistic of the estimated coefficients against their initial values,
# with the robust variance when the fit has one.
wald_statistic <- function(object) {
    keep <- !object$aliased
    if (!any(keep)) return(NA_real_)
    d <- object$coefficients[keep] - object$init[keep]
    v <- vcov(object)[keep, keep, drop = FALSE]
    tryCatch(drop(crossprod(d, solve(v, d))), error = function(e) NA_real_)
}

#' @rdname summary.cox_fit
#' @export
print.summary.cox_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  signif.stars = getOption("show.signif.stars"),
                                  ...) {
    print_call(x$call)
    cat(paste0("  ", c(rows_line(x), data_notes(x)), "\n"), "\n", sep = "")
    if (nrow(x$coefficients) > 0L) {
        stats::printCoefmat(x$coefficients, digits = digits,
                            signif.stars = signif.stars, P.values = TRUE,
                            has.Pvalue = TRUE, na.print = "NA", ...)
        cat("\n")
        print(x$conf.int, digits = digits)
        cat("\n")
        print_tests(x$tests, x$robust, digits)
    } else {
        cat("No coefficients (null model)\n")
    }
    if (!is.null(x$concordance)) {
        cat("Concordance = ", format(x$concordance[["concordance"]], digits = digits),
            "  (se = ", format(x$concordance[["std_err"]], digits = digits), ")\n",
            sep = "")
        note <- attr(x$concordance, "note")
        if (!is.null(note)) cat("  ", note, "\n", sep = "")
    }
    cat("Log partial likelihood: ", format(x$loglik[2L], digits = digits + 3L),
        " (", format(x$loglik[1L], digits = digits + 3L), " at the start)\n",
        sep = "")
    cat(if (x$converged) "Converged" else "Did not converge", " after ", x$iter,
        " iteration", if (x$iter != 1L) "s", "; ",
        if (x$ties == "efron") "Efron" else "Breslow", " ties\n", sep = "")
    invisible(x)
}

#' Methods for Cox model fits
#'
#' The usual extractors for a `"cox_fit"` object. `coef()` gives the
#' coefficients (`NA` for columns dropped as linearly dependent); `vcov()` their
#' variance matrix (the robust one for a fit with `cluster` or `robust = TRUE`,
#' unless `type = "model"`), with `NA` rows and columns for dropped
#' coefficients unless `complete = FALSE` leaves them out; `logLik()` the log
#' partial likelihood at the fit, with `df` the number of estimated
#' coefficients and `nobs` the number of events, so that [stats::AIC()] and
#' [stats::BIC()] work; `nobs()` the number of events; `confint()` Wald
#' confidence intervals for the coefficients, from the variance `vcov()`
#' gives; `model.matrix()` the covariate matrix of the fit, one row per
#' observation kept (after `na.action`, rows with weight 0 included), in the
#' order of the data.
#'
#' For fits from [cox_fit()], `terms()` and `formula()` give the terms and the
#' formula of the model, and `model.frame()` its model frame: the one the fit
#' kept, or, when it kept none (`keep_data = FALSE`) or `data`, `subset` or
#' `na.action` are given, one built again from the call, as for
#' [stats::lm()] fits. With these, [stats::update()], [stats::drop1()],
#' [stats::add1()] and [stats::step()] work as for `glm` fits (see
#' [anova.cox_fit()]). A fit from [cox_fit_matrix()] has no formula: these
#' three give an error.
#'
#' Other generics give the Cox-model quantity that takes their place:
#' \itemize{
#'   \item `deviance()` is \eqn{-2} times the log partial likelihood at the
#'     fit. It is not a deviance against a saturated model (a Cox model has
#'     none), but differences between nested fits are likelihood ratio
#'     statistics, which is what [stats::step()] uses it for.
#'   \item `fitted()` is the linear predictor of the fit's own observations,
#'     centred at the means, with offsets: `predict(object)`.
#'   \item `weights()` are the case weights of the observations of the fit
#'     (1 when none were given, 0 for rows with weight 0), in the order of the
#'     data and padded with `NA` for rows dropped by `na.exclude`.
#'   \item `variable.names()` are the names of the coefficients, only the
#'     estimated ones unless `full = TRUE`; `case.names()` the row names of the
#'     observations of the fit.
#' }
#' `model.matrix()`, `fitted()`, `weights()` and `case.names()` need the data
#' the fit kept, and give an error for a fit with `keep_data = FALSE`.
#'
#' `df.residual()` and `sigma()` give an error, since a Cox model has
#' neither residual degrees of freedom (its tests are asymptotic chi-square
#' and normal ones) nor a scale parameter. [residuals()][residuals.cox_fit]
#' has a page of its own.
#'
#' @param x,object,formula A `"cox_fit"` object.
#' @param digits Significant digits to print.
#' @param complete For `vcov()`: keep dropped coefficients as `NA` rows and
#'   columns.
#' @param type For `vcov()`: `"robust"` for the robust (sandwich) variance of
#'   a fit with `cluster` or `robust = TRUE`, which is the default for such
#'   fits, or `"model"` for the model-based one (the inverse of the
#'   information matrix), the only one of other fits.
#' @param parm Coefficients for `confint()`, by name or position; all by
#'   default.
#' @param level Confidence level, a number between 0 and 1.
#' @param full For `variable.names()`: also the names of coefficients dropped
#'   as linearly dependent.
#' @param ... Further arguments, unused; for `model.frame()`, `data`,
#'   `subset` or `na.action` to build the model frame with instead of the
#'   fit's own.
#' @return See the description and the details.
#' @name cox_fit-methods
#' @importFrom stats case.names deviance df.residual fitted formula model.frame
#'   residuals sigma terms variable.names weights
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' print(fit)
#' coef(fit)
#' vcov(fit)
#' logLik(fit)
#' AIC(fit)
#' nobs(fit)
#' confint(fit)
#' head(model.matrix(fit))
#' formula(fit)
#' update(fit, . ~ . + pair)
#' deviance(fit)
#' head(fitted(fit))
NULL

#' @rdname cox_fit-methods
#' @export
print.cox_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    s <- summary(x, concordance = FALSE)
    print_call(x$call)
    if (nrow(s$coefficients) > 0L) {
        stats::printCoefmat(s$coefficients, digits = digits, signif.stars = FALSE,
                            P.values = TRUE, has.Pvalue = TRUE, na.print = "NA")
        cat("\nLikelihood ratio test = ",
            format(s$tests[1L, "statistic"], digits = digits), " on ",
            s$tests[1L, "df"], " df, ", p_text(s$tests[1L, "p"], digits), "\n",
            sep = "")
        if (s$robust)
            cat("(it assumes independent rows; see summary() for the robust tests)\n")
    } else {
        cat("No coefficients (null model)\n")
    }
    cat(paste0(c(rows_line(x), data_notes(s)), "\n"), sep = "")
    if (!x$converged && x$control$max_iter > 0L)
        cat("The fit did not converge.\n")
    invisible(x)
}

#' @rdname cox_fit-methods
#' @export
coef.cox_fit <- function(object, ...) object$coefficients

#' @rdname cox_fit-methods
#' @export
vcov.cox_fit <- function(object, complete = TRUE, type = c("robust", "model"),
                         ...) {
    asked <- !missing(type)
    type <- check_choice(type, c("robust", "model"), "type")
    robust <- !is.null(object[["robust_var"]])
    if (type == "robust" && !robust && asked)
        stop("'type': the fit has no robust variance; fit with 'cluster' or ",
             "robust = TRUE", call. = FALSE)
    v <- if (type == "robust" && robust) object[["robust_var"]] else object$var
    if (complete) {
        v[object$aliased, ] <- NA
        v[, object$aliased] <- NA
        v
    } else {
        v[!object$aliased, !object$aliased, drop = FALSE]
    }
}

#' @rdname cox_fit-methods
#' @export
logLik.cox_fit <- function(object, ...) {
    structure(object$loglik[2L], df = sum(!object$aliased),
              nobs = object$nevent, class = "logLik")
}

#' @rdname cox_fit-methods
#' @export
nobs.cox_fit <- function(object, ...) object$nevent

#' @rdname cox_fit-methods
#' @export
confint.cox_fit <- function(object, parm, level = 0.95, ...) {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
        level <= 0 || level >= 1)
        stop("'level' must be a single number between 0 and 1", call. = FALSE)
    b <- object$coefficients
    if (missing(parm)) parm <- names(b)
    else if (is.numeric(parm)) parm <- names(b)[parm]
    if (!is.character(parm) || anyNA(parm) || !all(parm %in% names(b)))
        stop("'parm' must name or number coefficients of the fit (",
             paste(names(b), collapse = ", "), ")", call. = FALSE)
    se <- sqrt(diag(vcov(object)))
    q <- stats::qnorm((1 + level) / 2)
    ci <- cbind(b - q * se, b + q * se)
    pct <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                        scientific = FALSE, digits = 3), "%")
    dimnames(ci) <- list(names(b), pct)
    ci[parm, , drop = FALSE]
}

#' @rdname cox_fit-methods
#' @export
model.matrix.cox_fit <- function(object, ...) fit_covariates(object)

#' @rdname cox_fit-methods
#' @export
terms.cox_fit <- function(x, ...) {
    need_formula_fit(x, "terms()")
    x$terms
}

#' @rdname cox_fit-methods
#' @export
formula.cox_fit <- function(x, ...) {
    need_formula_fit(x, "formula()")
    stats::formula(x$terms)
}

#' @rdname cox_fit-methods
#' @export
model.frame.cox_fit <- function(formula, ...) {
    object <- formula
    need_formula_fit(object, "model.frame()")
    given <- list(...)
    given <- given[match(c("data", "na.action", "subset"), names(given), 0L)]
    if (length(given) == 0L && !is.null(object[["model"]]))
        return(object[["model"]])
    # The model frame built again from the call, as cox_fit() builds it: the
    # strata, evaluated in data, travel in it as an extra variable.
    call <- object$call
    env <- environment(object$terms)
    if (is.null(env)) env <- parent.frame()
    keep <- match(c("formula", "data", "subset", "weights", "na.action",
                    "offset"), names(call), 0L)
    mf <- call[c(1L, keep)]
    mf$drop.unused.levels <- TRUE
    mf$xlev <- object$xlevels
    mf$formula <- object$terms
    if (!is.null(call$strata)) {
        data <- if ("data" %in% names(given)) given$data
                else if (!is.null(call$data)) eval(call$data, env)
        where <- if (is.null(data)) env else data
        mf$strata <- strata_expression(eval(call$strata, where, env))
    }
    mf[names(given)] <- given
    mf[[1L]] <- quote(stats::model.frame)
    eval(mf, env)
}

#' @rdname cox_fit-methods
#' @export
deviance.cox_fit <- function(object, ...) -2 * object$loglik[2L]

#' @rdname cox_fit-methods
#' @export
fitted.cox_fit <- function(object, ...) {
    need_kept_data(object, "fitted()")
    stats::predict(object)
}

#' @rdname cox_fit-methods
#' @export
weights.cox_fit <- function(object, ...) {
    need_kept_data(object, "weights()")
    w <- object[["weights"]]
    names(w) <- case_names(object)
    stats::napredict(object$na.action, w)
}

#' @rdname cox_fit-methods
#' @export
variable.names.cox_fit <- function(object, full = FALSE, ...) {
    b <- object$coefficients
    if (full) names(b) else names(b)[!object$aliased]
}

#' @rdname cox_fit-methods
#' @export
case.names.cox_fit <- function(object, ...) {
    need_kept_data(object, "case.names()")
    case_names(object)
}

#' @rdname cox_fit-methods
#' @export
df.residual.cox_fit <- function(object, ...)
    stop("a Cox fit has no residual degrees of freedom: its tests are ",
         "asymptotic chi-square and normal ones (see summary())", call. = FALSE)

#' @rdname cox_fit-methods
#' @export
sigma.cox_fit <- function(object, ...)
    stop("a Cox model has no residual standard deviation (sigma): its ",
         "baseline hazard is left free, with no scale parameter",
         call. = FALSE)

need_formula_fit <- function(object, what) {
    if (is.null(object$terms))
        stop(what, " needs a fit from cox_fit(): this one came from ",
             "cox_fit_matrix(), whose covariates are a matrix with no formula",
             call. = FALSE)
}

need_kept_data <- function(object, what) {
    if (!isTRUE(object$keep_data))
        stop(what, " needs the data of the fit, which were not kept ",
             "(keep_data = FALSE): refit with keep_data = TRUE", call. = FALSE)
}

# The row names of the kept observations: those of the model frame, or of
# the covariate matrix of a matrix fit (their numbers when it has none).
case_names <- function(object) {
    names <- if (!is.null(object[["model"]])) rownames(object[["model"]])
             else rownames(object[["x"]])
    if (is.null(names)) as.character(seq_along(object[["time"]])) else names
}

# A choice among character values as match.arg() takes it (a unique
# abbreviation will do), with an error that names the argument.
check_choice <- function(value, choices, name) {
    if (identical(value, choices)) return(choices[1L])
    k <- if (is.character(value) && length(value) == 1L && !is.na(value))
        pmatch(value, choices) else NA_integer_
    if (is.na(k))
        stop("'", name, "' must be one of ",
             paste0("\"", choices, "\"", collapse = ", "), call. = FALSE)
    choices[k]
}
