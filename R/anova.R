#' Likelihood ratio tests and model selection for Cox model fits
#'
#' `anova()` with one fit from [cox_fit()] tests its terms one after another:
#' the model is refitted on the same observations with the first `k` terms
#' only, for `k` = 0 (the null model, no covariates) to the number of terms,
#' and each row gives the log partial likelihood after its term was added and
#' the likelihood ratio statistic of adding it, with its degrees of freedom
#' (the coefficients it adds that could be estimated) and p-value. Offsets,
#' strata, weights and the handling of ties stay those of the fit. When the
#' initial coefficients are zero, the statistics add up to the likelihood
#' ratio test of [summary()][summary.cox_fit].
#'
#' `anova()` with several fits compares them in the order given: each row
#' after the first tests the model against the one before it, by twice the
#' difference of their log partial likelihoods on the difference of their
#' numbers of estimated coefficients. The models should be nested; they must
#' have been fitted to the same observations (the same numbers of
#' observations and events and, when the fits kept their data, the same
#' times, statuses, weights and strata) with the same handling of ties,
#' otherwise there is an error.
#'
#' `extractAIC()` gives the number of estimated coefficients and the AIC
#' \eqn{-2 \log L + k \, edf}{-2 log L + k * edf} of the log partial
#' likelihood `L`. With it, [stats::drop1()], [stats::add1()] and
#' [stats::step()] work on fits from [cox_fit()] as on `glm` fits. `drop1()`
#' refits the model without each term on the observations of the fit (from
#' the data it kept; a fit with `keep_data = FALSE` is refitted through its
#' call, like `add1()` always is). A refit through the call that uses other
#' observations than the fit, because the term dropped or added has missing
#' values, is an error: remove those rows from the data first.
#'
#' @param object A `"cox_fit"` object; for `drop1()`, `add1()` and `anova()`
#'   of one fit, a fit from [cox_fit()].
#' @param fit A `"cox_fit"` object.
#' @param ... For `anova()`, further `"cox_fit"` objects to compare with
#'   `object`; otherwise unused.
#' @param test For `anova()`, `"Chisq"` or its synonym `"LRT"`: the tests are
#'   likelihood ratio tests. For `drop1()` and `add1()`, `"none"`, or
#'   `"Chisq"` (or `"LRT"`) to add the likelihood ratio statistic (`LRT`) and
#'   its p-value.
#' @param scope For `drop1()`, the terms to drop (a formula or term labels;
#'   by default every term that no other term contains); for `add1()`, the
#'   terms to add, as a formula such as `~ . + x + z` or term labels.
#' @param scale Unused: a Cox model has no scale parameter. Kept for
#'   [stats::step()], which passes it on.
#' @param k The penalty per coefficient in the AIC: 2 for the AIC,
#'   `log(nobs(object))` for a BIC with the number of events.
#' @param trace If greater than 1, `drop1()` and `add1()` say which model
#'   they fit.
#' @return `anova()`, `drop1()` and `add1()` return an object of class
#'   `c("anova", "data.frame")` with a heading. Of one fit: a row `NULL` for
#'   the null model and one per term, with columns `loglik`, `Chisq`, `Df` and
#'   `Pr(>Chi)`. Of several: one row per model with columns `loglik`,
#'   `Model Df` (its estimated coefficients), `Chisq`, `Df` and `Pr(>Chi)`.
#'   `drop1()` and `add1()`: `Df`, `AIC` and, with a test, `LRT` and
#'   `Pr(>Chi)`, as for `glm` fits. `extractAIC()` returns the two numbers
#'   `c(edf, AIC)`.
#' @seealso [cox_fit-methods] for `update()`, `terms()`, `formula()` and
#'   `deviance()`, which [stats::step()] uses too.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
#' anova(fit)
#' small <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' anova(small, fit)
#' drop1(fit, test = "Chisq")
#' add1(small, ~ . + pair, test = "Chisq")
#' step(fit, trace = 0)
#' extractAIC(fit)
#' @importFrom stats add1 anova drop1 extractAIC
#' @export
anova.cox_fit <- function(object, ..., test = "Chisq") {
    check_choice(test, c("Chisq", "LRT"), "test")
    more <- list(...)
    named <- names(more)
    if (!is.null(named) && any(named != ""))
        stop("anova() of Cox fits compares \"cox_fit\" objects; it has no ",
             "argument ", paste(sQuote(named[named != ""], FALSE),
                                collapse = ", "), call. = FALSE)
    if (length(more) == 0L) return(anova_terms(object))
    fits <- c(list(object), more)
    bad <- !vapply(fits, inherits, NA, "cox_fit")
    if (any(bad))
        stop("anova() compares \"cox_fit\" objects, but argument ",
             which(bad)[1L], " is a ", class(fits[[which(bad)[1L]]])[1L],
             call. = FALSE)
    anova_fits(fits)
}

# Sequential likelihood ratio tests of the terms of one formula fit.
anova_terms <- function(object) {
    if (is.null(object$terms))
        stop("anova() of one fit tests its terms one after another, so it ",
             "needs a fit from cox_fit(); this one came from cox_fit_matrix(), ",
             "whose covariates have no terms. Compare nested fits with ",
             "anova(fit1, fit2)", call. = FALSE)
    if (!isTRUE(object$keep_data))
        stop("anova() of one fit refits it term by term on its data, which ",
             "were not kept (keep_data = FALSE): refit with keep_data = TRUE, ",
             "or compare nested fits with anova(fit1, fit2)", call. = FALSE)
    labels <- attr(object$terms, "term.labels")
    assign <- attr(stats::model.matrix(object), "assign")
    K <- length(labels)
    loglik <- double(K + 1L)
    edf <- integer(K + 1L)
    for (k in seq_len(K) - 1L) {
        sub <- refit_columns(object, assign <= k)
        loglik[k + 1L] <- sub$loglik[2L]
        edf[k + 1L] <- sum(!sub$aliased)
    }
    loglik[K + 1L] <- object$loglik[2L]
    edf[K + 1L] <- sum(!object$aliased)
    df <- c(NA, diff(edf))
    chisq <- c(NA, 2 * diff(loglik))
    table <- data.frame(loglik = loglik, Chisq = chisq, Df = df,
                        "Pr(>Chi)" = lr_p(chisq, df), check.names = FALSE,
                        row.names = c("NULL", labels))
    structure(table, heading = c(
        "Likelihood ratio tests of a Cox model (log partial likelihood)\n",
        paste0("Model: ", model_label(object), "\n"),
        "Terms added sequentially (first to last)\n"),
        class = c("anova", "data.frame"))
}

# Likelihood ratio tests of fits against the one before each.
anova_fits <- function(fits) {
    for (i in seq_along(fits)[-1L]) {
        why <- rows_differ(fits[[1L]], fits[[i]])
        if (!is.null(why))
            stop("anova() compares models fitted to the same observations, ",
                 "but models 1 and ", i, " differ: ", why, call. = FALSE)
        if (!identical(fits[[1L]]$ties, fits[[i]]$ties))
            stop("anova() compares models fitted with the same handling of ",
                 "ties, but model 1 uses ", fits[[1L]]$ties, " and model ", i,
                 " ", fits[[i]]$ties, call. = FALSE)
    }
    loglik <- vapply(fits, function(f) f$loglik[2L], double(1))
    edf <- vapply(fits, function(f) sum(!f$aliased), integer(1))
    df <- c(NA, diff(edf))
    chisq <- c(NA, 2 * diff(loglik))
    # a smaller model after a larger one is tested the other way round
    table <- data.frame(loglik = loglik, "Model Df" = edf, Chisq = chisq,
                        Df = df, "Pr(>Chi)" = lr_p(chisq * sign(df), abs(df)),
                        check.names = FALSE,
                        row.names = paste("Model", seq_along(fits)))
    models <- vapply(seq_along(fits), function(i)
        paste0("Model ", i, ": ", model_label(fits[[i]])), "")
    structure(table, heading = c(
        "Likelihood ratio tests of Cox models (log partial likelihood)\n",
        paste0(paste(models, collapse = "\n"), "\n")),
        class = c("anova", "data.frame"))
}

# p-values of likelihood ratio statistics; none where no coefficient is
# tested or the statistic is negative (the second model fits worse).
lr_p <- function(chisq, df) {
    p <- rep(NA_real_, length(chisq))
    ok <- !is.na(df) & df > 0 & !is.na(chisq) & chisq >= 0
    p[ok] <- stats::pchisq(chisq[ok], df[ok], lower.tail = FALSE)
    p
}

model_label <- function(fit) {
    what <- if (!is.null(fit$terms)) stats::formula(fit$terms) else fit$call
    if (is.null(what)) return("(no call)")
    paste(trimws(deparse(what, width.cutoff = 500L)), collapse = " ")
}

# Why two fits were not fitted to the same observations, or NULL if, as far
# as what they kept shows, they were.  Offsets are not compared: a model with
# an offset can be nested in one without it.
rows_differ <- function(a, b) {
    counts <- c(n = "observations", nevent = "events", nstrata = "strata")
    for (field in names(counts)) {
        if (is.null(a[[field]]) || is.null(b[[field]])) next
        if (a[[field]] != b[[field]])
            return(paste0(a[[field]], " and ", b[[field]], " ", counts[[field]]))
    }
    if (!isTRUE(a$keep_data) || !isTRUE(b$keep_data)) return(NULL)
    # the rows fitted are those with positive weight, in the caller's order;
    # rows with weight 0 (or dropped by na.action) do not count
    fitted_rows <- function(f, v) {
        v <- if (is.null(v)) rep(1L, length(f[["time"]])) else as.vector(v)
        v[f[["weights"]] > 0]
    }
    for (field in c("time", "status", "weights"))
        if (!identical(as.double(fitted_rows(a, a[[field]])),
                       as.double(fitted_rows(b, b[[field]]))))
            return(paste("their", field, "values differ"))
    if (is.null(a[["start"]]) != is.null(b[["start"]]))
        return("one has start times and the other not")
    if (!is.null(a[["start"]]) &&
        !identical(fitted_rows(a, a[["start"]]), fitted_rows(b, b[["start"]])))
        return("their start values differ")
    labels <- function(f) {
        s <- f[["strata"]]
        if (!is.null(s)) s <- attr(s, "levels")[s]
        fitted_rows(f, s)
    }
    if (!identical(as.character(labels(a)), as.character(labels(b))))
        return("their strata differ")
    NULL
}

#' @rdname anova.cox_fit
#' @export
extractAIC.cox_fit <- function(fit, scale = 0, k = 2, ...) {
    edf <- sum(!fit$aliased)
    c(edf, -2 * fit$loglik[2L] + k * edf)
}

#' @rdname anova.cox_fit
#' @export
drop1.cox_fit <- function(object, scope, scale = 0,
                          test = c("none", "Chisq", "LRT"), k = 2,
                          trace = FALSE, ...) {
    test <- check_choice(test, c("none", "Chisq", "LRT"), "test")
    need_formula_fit(object, "drop1()")
    labels <- attr(object$terms, "term.labels")
    if (missing(scope)) {
        scope <- stats::drop.scope(object)
    } else {
        if (!is.character(scope))
            scope <- attr(stats::terms(stats::update.formula(object, scope)),
                          "term.labels")
        if (!all(scope %in% labels))
            stop("'scope' names terms that are not in the model: ",
                 paste(setdiff(scope, labels), collapse = ", "), call. = FALSE)
    }
    kept <- isTRUE(object$keep_data)
    if (kept) assign <- attr(stats::model.matrix(object), "assign")
    fits <- lapply(scope, function(term) {
        if (trace > 1) cat("trying - ", term, "\n", sep = "")
        if (kept) refit_columns(object, assign != match(term, labels))
        else refit_call(object, term, "-")
    })
    one_term_table(object, fits, c("<none>", scope), test, k, -1,
                   "Single term deletions")
}

#' @rdname anova.cox_fit
#' @export
add1.cox_fit <- function(object, scope, scale = 0,
                         test = c("none", "Chisq", "LRT"), k = 2,
                         trace = FALSE, ...) {
    test <- check_choice(test, c("none", "Chisq", "LRT"), "test")
    need_formula_fit(object, "add1()")
    if (missing(scope) || is.null(scope))
        stop("'scope' must give the terms to add, as a formula such as ",
             "~ . + x or as term labels", call. = FALSE)
    if (!is.character(scope))
        scope <- stats::add.scope(object, stats::update.formula(object, scope))
    if (length(scope) == 0L)
        stop("'scope' adds no terms to the model", call. = FALSE)
    fits <- lapply(scope, function(term) {
        if (trace > 1) cat("trying + ", term, "\n", sep = "")
        refit_call(object, term, "+")
    })
    one_term_table(object, fits, c("<none>", scope), test, k, 1,
                   "Single term additions")
}

# The fit with `term` dropped (how = "-") or added ("+"), refitted through
# its call in the environment of its formula; an error if it uses other
# observations.
refit_call <- function(object, term, how) {
    change <- stats::as.formula(paste("~ .", how, term))
    call <- stats::update(object, change, evaluate = FALSE)
    fit <- eval(call, environment(stats::formula(object)))
    why <- rows_differ(object, fit)
    if (!is.null(why))
        stop("the model ", if (how == "-") paste("without", term)
             else paste("with", term, "added"), " is fitted to other ",
             "observations than the fit (", why, "), so the two cannot be ",
             "compared: remove the rows with missing values in the variables ",
             "of the terms from the data first", call. = FALSE)
    fit
}

# The table of drop1() and add1(): sign is -1 when the fits have a term
# fewer than object, 1 when they have one more.
one_term_table <- function(object, fits, rows, test, k, sign, title) {
    all <- c(list(object), fits)
    aic <- t(vapply(all, extractAIC.cox_fit, double(2), k = k))
    loglik <- vapply(all, function(f) f$loglik[2L], double(1))
    df <- sign * (aic[, 1L] - aic[1L, 1L])
    df[1L] <- NA
    table <- data.frame(Df = df, AIC = aic[, 2L], row.names = rows)
    if (test != "none") {
        lrt <- sign * 2 * (loglik - loglik[1L])
        lrt[1L] <- NA
        table$LRT <- lrt
        table[["Pr(>Chi)"]] <- lr_p(lrt, df)
    }
    structure(table, heading = c(title, "\nModel:", model_label(object)),
              class = c("anova", "data.frame"))
}
