#' Likelihood ratio and Wald tests and model selection for Cox model fits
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
#' values, is an error: remove those rows from the data first. So is one
#' whose data changed since the fit (other values of the response, the
#' weights or the variables of the model; for a fit with `keep_data = FALSE`,
#' its own model refitted through its call must give its coefficients and
#' log likelihood): fit the model to the current data first.
#'
#' \strong{Rows that are not independent.} The likelihood ratio tests and
#' the AIC take the rows as independent, each case weight counting rows.
#' For a fit with `cluster` or `robust = TRUE`, or with case weights that are
#' not all whole numbers (sampling weights), the tests are robust Wald tests
#' instead, and the heading says so: for coefficients \eqn{J} of a model
#' with estimate \eqn{\hat\beta}{b} and robust variance \eqn{V_R},
#' \deqn{W_J = \hat\beta_J' (V_{R,JJ})^{-1} \hat\beta_J}{W_J = b_J' (V_R[J, J])^{-1} b_J}
#' on \eqn{|J|} degrees of freedom. For non-integer weights without
#' `cluster` or `robust = TRUE` the robust variance is the sandwich with
#' every row its own cluster, formed as `robust = TRUE` forms it (see
#' [cox_fit()]). `anova()` of one fit tests each term in the model with the
#' terms before it, refitted with the same clusters; of several fits, the
#' coefficients the larger model has and the smaller lacks, with the larger
#' one's robust variance (the fits must have robust variances from the same
#' clusters); `drop1()` each term in the fit; `add1()` each term added, in
#' the larger fit refitted with the same clusters. `test = "LRT"` still gives
#' the likelihood ratio tests, with a note in the heading that they assume
#' independent rows, as does the heading of `drop1()` and `add1()` without a
#' test, whose AIC assumes the same. [stats::step()] on such a fit warns
#' once that its AIC assumes independent rows.
#'
#' @param object A `"cox_fit"` object; for `drop1()`, `add1()` and `anova()`
#'   of one fit, a fit from [cox_fit()].
#' @param fit A `"cox_fit"` object.
#' @param ... For `anova()`, further `"cox_fit"` objects to compare with
#'   `object`; otherwise unused.
#' @param test `"Chisq"`: likelihood ratio tests for a fit of independent
#'   rows, robust Wald tests for one with clusters, `robust = TRUE` or
#'   non-integer weights (see Details); `"LRT"`: likelihood ratio tests;
#'   `"Wald"`: Wald tests, with the robust variance where there is one to
#'   use and the model-based one otherwise. For `drop1()` and `add1()` also
#'   `"none"` (the default), no test.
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
#'   the null model and one per term, with columns `loglik`, `Chisq` (the
#'   likelihood ratio or Wald statistic), `Df` and `Pr(>Chi)`. Of several:
#'   one row per model with columns `loglik`, `Model Df` (its estimated
#'   coefficients), `Chisq`, `Df` and `Pr(>Chi)`. `drop1()` and `add1()`:
#'   `Df`, `AIC` and, with a test, `LRT` (or `Wald`) and `Pr(>Chi)`, as for
#'   `glm` fits. `extractAIC()` returns the two numbers `c(edf, AIC)`.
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
#' # matched pairs as clusters: robust Wald tests
#' paired <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia,
#'                   cluster = pair)
#' anova(paired)
#' drop1(paired, test = "Chisq")
#' @importFrom stats add1 anova drop1 extractAIC
#' @export
anova.cox_fit <- function(object, ..., test = c("Chisq", "LRT", "Wald")) {
    test <- check_choice(test, c("Chisq", "LRT", "Wald"), "test")
    more <- list(...)
    named <- names(more)
    if (!is.null(named) && any(named != ""))
        stop("anova() of Cox fits compares \"cox_fit\" objects; it has no ",
             "argument ", paste(sQuote(named[named != ""], FALSE),
                                collapse = ", "), call. = FALSE)
    if (length(more) == 0L)
        return(anova_terms(object, test_kind(test, robust_inference(object))))
    fits <- c(list(object), more)
    bad <- !vapply(fits, inherits, NA, "cox_fit")
    if (any(bad))
        stop("anova() compares \"cox_fit\" objects, but argument ",
             which(bad)[1L], " is a ", class(fits[[which(bad)[1L]]])[1L],
             call. = FALSE)
    robust <- any(vapply(fits, robust_inference, NA))
    anova_fits(fits, test_kind(test, robust))
}

# The kind of test asked for: "Chisq" is the likelihood ratio test for a fit
# of independent rows and the robust Wald test for one with clusters or
# sampling weights; "LRT" and "Wald" are those tests whatever the fit.
test_kind <- function(test, robust) {
    switch(test, none = "none", LRT = "lr", Wald = "wald",
           Chisq = if (robust) "wald" else "lr")
}

# Sequential tests of the terms of one formula fit: likelihood ratio tests
# of each model against the one before it, or Wald tests of each term's
# coefficients in the model with the terms before it.
anova_terms <- function(object, kind) {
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
    robust <- robust_inference(object)
    if (kind == "wald" && robust) object <- with_robust(object)
    clusters <- if (kind == "wald" && robust) kept_clusters(object)
    loglik <- double(K + 1L)
    edf <- integer(K + 1L)
    wald <- rep(NA_real_, K + 1L)
    wald_df <- rep(NA_integer_, K + 1L)
    for (k in seq_len(K + 1L) - 1L) {
        sub <- if (k == K) object else refit_columns(object, assign <= k)
        loglik[k + 1L] <- sub$loglik[2L]
        edf[k + 1L] <- sum(!sub$aliased)
        if (kind == "wald" && k > 0L) {
            if (robust && k < K)
                sub <- kept_robust(sub, clusters, object[["cluster_by"]])
            j <- which(assign[assign <= k] == k & !sub$aliased)
            wald[k + 1L] <- wald_of(sub, j, robust)
            wald_df[k + 1L] <- length(j)
        }
    }
    df <- c(NA, diff(edf))
    chisq <- if (kind == "wald") wald else c(NA, 2 * diff(loglik))
    if (kind == "wald") df <- wald_df
    table <- data.frame(loglik = loglik, Chisq = chisq, Df = df,
                        "Pr(>Chi)" = lr_p(chisq, df), check.names = FALSE,
                        row.names = c("NULL", labels))
    structure(table, heading = c(
        paste0(test_title(kind, robust, object),
               " of a Cox model (log partial likelihood)\n"),
        paste0("Model: ", model_label(object), "\n"),
        if (kind == "wald")
            "Terms added sequentially (first to last), each tested in the model with the terms before it\n"
        else "Terms added sequentially (first to last)\n",
        test_note(kind, robust, object, "\n")),
        class = c("anova", "data.frame"))
}

# Tests of fits against the one before each: likelihood ratio tests, or Wald
# tests of the coefficients the larger of the two has and the smaller has
# not, with the larger one's variance.
anova_fits <- function(fits, kind) {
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
    robust <- any(vapply(fits, robust_inference, NA))
    loglik <- vapply(fits, function(f) f$loglik[2L], double(1))
    edf <- vapply(fits, function(f) sum(!f$aliased), integer(1))
    df <- c(NA, diff(edf))
    if (kind == "wald") {
        if (robust) fits <- same_clusters(lapply(fits, with_robust))
        chisq <- c(NA, vapply(seq_along(fits)[-1L], function(i)
            nested_wald(fits[[i - 1L]], fits[[i]], robust, i), double(1)))
        p <- lr_p(chisq, abs(df))
    } else {
        chisq <- c(NA, 2 * diff(loglik))
        # a smaller model after a larger one is tested the other way round
        p <- lr_p(chisq * sign(df), abs(df))
    }
    table <- data.frame(loglik = loglik, "Model Df" = edf, Chisq = chisq,
                        Df = df, "Pr(>Chi)" = p, check.names = FALSE,
                        row.names = paste("Model", seq_along(fits)))
    models <- vapply(seq_along(fits), function(i)
        paste0("Model ", i, ": ", model_label(fits[[i]])), "")
    robust_fit <- fits[[which.max(vapply(fits, robust_inference, NA))]]
    structure(table, heading = c(
        paste0(test_title(kind, robust, robust_fit),
               " of Cox models (log partial likelihood)\n"),
        paste0(paste(models, collapse = "\n"), "\n"),
        test_note(kind, robust, robust_fit, "\n")),
        class = c("anova", "data.frame"))
}

# The Wald test of model b against model a (or a against b, whichever has
# more coefficients): the coefficients of the larger that the smaller does
# not estimate, which must estimate none that the larger lacks.
nested_wald <- function(a, b, robust, i) {
    big <- if (sum(!b$aliased) >= sum(!a$aliased)) b else a
    small <- if (identical(big, b)) a else b
    have <- names(big$coefficients)[!big$aliased]
    had <- names(small$coefficients)[!small$aliased]
    if (length(have) == length(had)) return(NA_real_)
    if (!all(had %in% have))
        stop("the Wald test compares nested models, whose larger one has ",
             "every coefficient of the smaller, but models ", i - 1L, " and ",
             i, " are not nested: ", paste(setdiff(had, have), collapse = ", "),
             " not in the larger; use test = \"LRT\"", call. = FALSE)
    wald_of(big, match(setdiff(have, had), names(big$coefficients)), robust)
}

# Fits whose robust variances come from the same clusters, or an error.
same_clusters <- function(fits) {
    has <- vapply(fits, function(f) !is.null(f[["robust_var"]]), NA)
    by <- vapply(fits, function(f) paste(f[["cluster_by"]], collapse = " "), "")
    count <- vapply(fits, function(f) as.integer(c(f[["n_clusters"]], NA)[1L]), 0L)
    if (!all(has) || length(unique(by)) > 1L || length(unique(count)) > 1L)
        stop("robust Wald tests compare models with robust variances from the ",
             "same clusters, but ", if (!all(has)) paste0("model ",
             which(!has)[1L], " has none") else "the models' clusters differ",
             ": fit every model with the same 'cluster' (or robust = TRUE), ",
             "or use test = \"LRT\"", call. = FALSE)
    fits
}

# The Wald statistic of coefficients j (indices) of a fit against zero, with
# its robust or its model-based variance; NA when that block is singular.
wald_of <- function(fit, j, robust) {
    if (length(j) == 0L) return(NA_real_)
    v <- if (robust) fit[["robust_var"]] else fit$var
    inverse_form(fit$coefficients[j], v[j, j, drop = FALSE])
}

# b' A^{-1} b, solved on the scale of A's correlations so that covariates of
# very different scales do not make A look singular; NA when it is.
inverse_form <- function(b, a) {
    s <- sqrt(diag(a))
    if (!all(is.finite(s) & s > 0)) return(NA_real_)
    z <- b / s
    tryCatch(sum(z * solve(a / outer(s, s), z)), error = function(e) NA_real_)
}

test_title <- function(kind, robust, fit) {
    switch(kind, lr = "Likelihood ratio tests",
           wald = if (robust) paste0("Robust Wald tests (", variance_label(fit), ")")
                  else "Wald tests (model-based variance)")
}

# The note under the heading of likelihood ratio tests (or of the AIC) of a
# fit whose rows are not independent.
test_note <- function(kind, robust, fit, end = "") {
    if (!robust || kind == "wald") return(NULL)
    paste0("Note: ", if (kind == "lr") "the likelihood ratio tests assume"
           else "the AIC assumes", " independent rows (no clusters, weights ",
           "that count rows); the robust Wald tests of test = \"Chisq\" do not",
           end)
}

# What the robust variance of a fit was formed from.
variance_label <- function(fit) {
    clusters <- fit[["n_clusters"]]
    by <- fit[["cluster_by"]]
    if (is.null(clusters)) return("robust variance")
    paste0("robust variance, ",
           if (!is.null(by)) paste0("clusters by ", by, " (", clusters, ")")
           else paste0("each row its own cluster (", clusters, ")"),
           if (isTRUE(fit$robust_for_weights)) " for the non-integer case weights")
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
    step_warning(fit, parent.frame())
    edf <- sum(!fit$aliased)
    c(edf, -2 * fit$loglik[2L] + k * edf)
}

# step() asks for the AIC of its starting model first, before it numbers
# the models it visits (nm): a warning there is given once per step().
step_warning <- function(fit, caller) {
    if (robust_inference(fit) && is_step_frame(caller) &&
        !exists("nm", envir = caller, inherits = FALSE))
        warning("step() ranks the models by their AIC, which assumes ",
                "independent rows (no clusters, weights that count rows); ",
                "check the model it chooses with drop1(fit, test = \"Chisq\"), ",
                "robust Wald tests", call. = FALSE)
}

# Whether frame is that of a call to stats::step().
is_step_frame <- function(frame) {
    for (i in rev(seq_len(sys.nframe())))
        if (identical(sys.frame(i), frame))
            return(identical(sys.function(i), stats::step))
    FALSE
}

#' @rdname anova.cox_fit
#' @export
drop1.cox_fit <- function(object, scope, scale = 0,
                          test = c("none", "Chisq", "LRT", "Wald"), k = 2,
                          trace = FALSE, ...) {
    test <- check_choice(test, c("none", "Chisq", "LRT", "Wald"), "test")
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
    robust <- robust_inference(object)
    kind <- test_kind(test, robust)
    kept <- isTRUE(object$keep_data)
    assign <- if (kept) attr(stats::model.matrix(object), "assign")
              else if (kind == "wald")
                  attr(model_matrix(object$terms, stats::model.frame(object),
                                    object$contrasts), "assign")
    if (!kept) check_data_unchanged(object)
    fits <- lapply(scope, function(term) {
        if (trace > 1) cat("trying - ", term, "\n", sep = "")
        if (kept) refit_columns(object, assign != match(term, labels))
        else refit_call(object, term, "-")
    })
    wald <- NULL
    if (kind == "wald") {
        full <- if (robust) with_robust(object) else object
        wald <- lapply(scope, function(term) {
            j <- which(assign == match(term, labels) & !object$aliased)
            c(wald_of(full, j, robust), length(j))
        })
        object <- full
    }
    one_term_table(object, fits, c("<none>", scope), kind, robust, k, -1,
                   "Single term deletions", wald)
}

#' @rdname anova.cox_fit
#' @export
add1.cox_fit <- function(object, scope, scale = 0,
                         test = c("none", "Chisq", "LRT", "Wald"), k = 2,
                         trace = FALSE, ...) {
    test <- check_choice(test, c("none", "Chisq", "LRT", "Wald"), "test")
    need_formula_fit(object, "add1()")
    if (missing(scope) || is.null(scope))
        stop("'scope' must give the terms to add, as a formula such as ",
             "~ . + x or as term labels", call. = FALSE)
    if (!is.character(scope))
        scope <- stats::add.scope(object, stats::update.formula(object, scope))
    if (length(scope) == 0L)
        stop("'scope' adds no terms to the model", call. = FALSE)
    robust <- robust_inference(object)
    kind <- test_kind(test, robust)
    # the robust Wald test of an added term needs the robust variance of the
    # larger fit, with the same clusters: the call carries them, or for
    # non-integer weights robust = TRUE makes every row its own
    refit_robust <- kind == "wald" && robust && is.null(object[["robust_var"]])
    if (!isTRUE(object$keep_data)) check_data_unchanged(object)
    fits <- lapply(scope, function(term) {
        if (trace > 1) cat("trying + ", term, "\n", sep = "")
        refit_call(object, term, "+", robust = refit_robust)
    })
    wald <- NULL
    if (kind == "wald") {
        had <- names(object$coefficients)
        wald <- lapply(fits, function(f) {
            j <- which(!(names(f$coefficients) %in% had) & !f$aliased)
            c(wald_of(f, j, robust), length(j))
        })
        if (robust && is.null(object[["robust_var"]]))
            object <- with_robust(object)
    }
    one_term_table(object, fits, c("<none>", scope), kind, robust, k, 1,
                   "Single term additions", wald)
}

# For a fit that kept no data, whose refits read the data again: an error if
# its own model, refitted through its call, no longer gives its coefficients
# and log likelihood (the data changed since the fit).
check_data_unchanged <- function(object) {
    again <- eval(object$call, environment(stats::formula(object)))
    if (!identical(again$coefficients, object$coefficients) ||
        !identical(again$loglik, object$loglik))
        stop("the data have changed since the fit: refitted to them, the ",
             "model itself gives other coefficients, so its refits cannot be ",
             "compared with it; fit the model to the current data first",
             call. = FALSE)
    invisible()
}

# The fit with `term` dropped (how = "-") or added ("+"), refitted through
# its call in the environment of its formula (with robust = TRUE when asked);
# an error if it uses other observations, or if the data changed since the
# fit.
refit_call <- function(object, term, how, robust = FALSE) {
    change <- stats::as.formula(paste("~ .", how, term))
    call <- stats::update(object, change, evaluate = FALSE)
    if (robust) call$robust <- TRUE
    fit <- eval(call, environment(stats::formula(object)))
    model <- if (how == "-") paste("without", term)
             else paste("with", term, "added")
    why <- rows_differ(object, fit)
    changed <- if (is.null(why) || !identical(object$n, fit$n)) NULL else why
    if (is.null(changed)) changed <- values_differ(object, fit)
    if (!is.null(changed))
        stop("the data have changed since the fit: refitted to them, the ",
             "model ", model, " has other values (", changed, "), so the two ",
             "cannot be compared; fit the model to the current data first",
             call. = FALSE)
    if (!is.null(why))
        stop("the model ", model, " is fitted to other ",
             "observations than the fit (", why, "), so the two cannot be ",
             "compared: remove the rows with missing values in the variables ",
             "of the terms from the data first", call. = FALSE)
    fit
}

# Which variables of a fit's kept model frame have other values in the
# model frame of a refit, or NULL.
values_differ <- function(object, fit) {
    a <- object[["model"]]
    b <- fit[["model"]]
    if (is.null(a) || is.null(b) || nrow(a) != nrow(b)) return(NULL)
    plain <- function(v) if (is.factor(v)) as.character(v) else as.vector(v)
    for (name in intersect(names(a), names(b)))
        if (!identical(plain(a[[name]]), plain(b[[name]])))
            return(paste("those of", name, "differ"))
    NULL
}

# The table of drop1() and add1(): sign is -1 when the fits have a term
# fewer than object, 1 when they have one more; wald, for Wald tests, the
# statistic and degrees of freedom of each term.
one_term_table <- function(object, fits, rows, kind, robust, k, sign, title,
                           wald = NULL) {
    all <- c(list(object), fits)
    aic <- t(vapply(all, function(f) {
        edf <- sum(!f$aliased)
        c(edf, -2 * f$loglik[2L] + k * edf)
    }, double(2)))
    loglik <- vapply(all, function(f) f$loglik[2L], double(1))
    df <- sign * (aic[, 1L] - aic[1L, 1L])
    df[1L] <- NA
    table <- data.frame(Df = df, AIC = aic[, 2L], row.names = rows)
    if (kind == "lr") {
        lrt <- sign * 2 * (loglik - loglik[1L])
        lrt[1L] <- NA
        table$LRT <- lrt
        table[["Pr(>Chi)"]] <- lr_p(lrt, df)
    } else if (kind == "wald") {
        stat <- c(NA, vapply(wald, `[`, 0, 1L))
        table$Wald <- stat
        table[["Pr(>Chi)"]] <- lr_p(stat, c(NA, vapply(wald, `[`, 0, 2L)))
    }
    heading <- c(title, "\nModel:", model_label(object))
    if (kind == "wald")
        heading <- c(heading, paste0("\n", test_title(kind, robust, object)))
    note <- test_note(kind, robust, object)
    if (!is.null(note)) heading <- c(heading, paste0("\n", note))
    structure(table, heading = heading, class = c("anova", "data.frame"))
}

## ---- fits whose rows are not independent ---------------------------------------

# Whether the tests of a fit should use a robust variance: it has one (fitted
# with cluster or robust = TRUE), or its case weights are not whole numbers
# (sampling weights), for which the likelihood and the model-based variance
# take each weight as a count of independent rows.
robust_inference <- function(object) {
    !is.null(object[["robust_var"]]) || fractional_weights(object)
}

# Whether some case weight of a fit is not a whole number: from the weights
# it kept, or for a fit that kept none, whether it formed the sandwich of its
# non-integer weights when it was fitted (keep_weights_robust()).
fractional_weights <- function(object) {
    if (!isTRUE(object$weighted)) return(FALSE)
    if (!isTRUE(object$keep_data)) return(!is.null(object[["weights_robust"]]))
    w <- object[["weights"]]
    !is.null(w) && any(w != trunc(w))
}

# The fit with a robust variance for its tests: its own, or for non-integer
# weights the sandwich with every row its own cluster, as robust = TRUE
# forms it (from the kept data, or as the fit formed it when it kept none).
with_robust <- function(object) {
    if (!is.null(object[["robust_var"]]) || !fractional_weights(object))
        return(object)
    out <- if (isTRUE(object$keep_data)) kept_robust(object, NULL, NULL) else {
        object[c("robust_var", "robust_score", "n_clusters")] <-
            object[["weights_robust"]]
        object
    }
    out$robust_for_weights <- TRUE
    out
}

# The robust variance of a fit that kept its data, with clusters `cluster`
# (one value per kept row; NULL for every row its own).
kept_robust <- function(fit, cluster, cluster_by) {
    x <- fit_covariates(fit)
    if (!is.double(x)) storage.mode(x) <- "double"
    add_robust(fit, matrix_source(x), fit[["time"]], fit[["status"]],
               fit[["strata"]], fit[["weights"]], fit[["offset"]], cluster,
               cluster_by, fit[["start"]])
}

# The clusters of the kept rows of a formula fit (NULL for every row its own).
kept_clusters <- function(object) {
    if (is.null(object[["cluster_by"]])) return(NULL)
    cluster <- object[["model"]][["(cluster)"]]
    if (is.null(cluster))
        stop("the fit kept no clusters to refit its smaller models with",
             call. = FALSE)
    cluster
}
