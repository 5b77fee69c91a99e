## Adjusted survival curves of a fit: for each level of one term, the
## average over a set of rows of their predicted survival with the term set
## to that level.  The sums over the rows come from one compiled loop
## (src/adjusted.cpp); the baseline and its variance terms from the walk of
## the curves (R/survival.R).

#' Adjusted survival curves from a Cox model fit
#'
#' For each level of one term of the model, the survival averaged over a
#' set of rows, each row's own covariates kept except the term, which is set
#' to the level: the curve a population like those rows would have if every
#' row had that level.
#'
#' \strong{Estimate.} Let the rows be \eqn{i = 1, \dots, n} with weights
#' \eqn{w_i} (the fit's case weights over its own rows, or 1 for the rows
#' of `data`), \eqn{W = \sum_i w_i}, and for a level of `by` let \eqn{c_i}
#' be row \eqn{i}'s covariates with the term set to the level, centred at
#' the fit's weighted means, \eqn{r_i = \exp(o_i + c_i'\beta)}{r_i = exp(o_i + c_i'b)} its relative
#' risk (its offset \eqn{o_i} included) and \eqn{s_i} its stratum. With
#' \eqn{\Lambda_{0s}} the baseline of stratum \eqn{s} at the means (see
#' [cox_survival()]) and \eqn{S_i(t) = \exp(-r_i \Lambda_{0 s_i}(t))}{S_i(t) = exp(-r_i L0_{s_i}(t))},
#' \deqn{S_{adj}(t) = \sum_i w_i S_i(t) / W.}{S_adj(t) = sum_i w_i S_i(t) / W.}
#'
#' \strong{Variance} (the delta method through the form of Tsiatis in
#' [cox_survival()]). With \eqn{B_s(t) = \sum_{i: s_i = s} w_i S_i(t) r_i / W}{B_s(t) = sum_{i: s_i = s} w_i S_i(t) r_i / W},
#' \eqn{v_s(t)} the baseline's own variance term of stratum \eqn{s} (the sum
#' over its event times \eqn{u \le t} of \eqn{\sum_k \bar w / D_k^2}{sum_k wbar / D_k^2}),
#' \eqn{A_s(t)} the sum over those event times of \eqn{\sum_k \bar w E_k /
#' D_k^2}{sum_k wbar E_k / D_k^2} and
#' \deqn{H(t) = \sum_i (w_i / W) S_i(t) r_i \left(c_i \Lambda_{0 s_i}(t) -
#'   A_{s_i}(t)\right),}{H(t) = sum_i (w_i / W) S_i(t) r_i (c_i L0_{s_i}(t)
#'   - A_{s_i}(t)),}
#' the model-based variance is
#' \deqn{\mathrm{Var}\, S_{adj}(t) = \sum_s B_s(t)^2 v_s(t) + H(t)' V H(t),}{Var
#'   S_adj(t) = sum_s B_s(t)^2 v_s(t) + H(t)' V H(t),}
#' \eqn{V} the model variance of the coefficients (zero for dropped ones).
#' The entries of \eqn{c_i} that belong to the term `by` are the same in
#' every row: those of the level.
#'
#' \strong{Robust variance} (`variance = "robust"`, chosen and checked as in
#' [cox_survival()]). Cluster \eqn{g} moves \eqn{S_{adj}(t)} by
#' \eqn{-(\sum_s B_s(t) a_{gs}(t) + H(t)' D_g)}, with \eqn{a_{gs}(t)} its
#' influence on \eqn{\Lambda_{0s}(t)} and \eqn{D_g = V \sum_{i \in g} w_i
#' L_i}{D_g = V sum_{i in g} w_i L_i} its dfbeta, as for the robust curves of [cox_survival()]; the
#' variance is the sum over clusters of the squares,
#' \deqn{\sum_s \sum_{s'} B_s B_{s'} \sum_g a_{gs} a_{gs'} + 2 H' V \sum_s
#'   B_s \sum_g a_{gs} U_g + H' V_R H,}{sum_s sum_s' B_s B_s' sum_g a_gs a_gs'
#'   + 2 H' V sum_s B_s sum_g a_gs U_g + H' V_R H,}
#' with \eqn{U_g} the cluster's summed weighted score residuals and
#' \eqn{V_R} the robust variance of the coefficients. The terms with
#' \eqn{s \ne s'}{s != s'} are zero unless a cluster has rows in several strata.
#'
#' \strong{Intervals.} `std_err` is the standard error of
#' \eqn{-\log S_{adj}(t)}{-log S_adj(t)},
#' \eqn{\sqrt{\mathrm{Var}\, S_{adj}(t)} / S_{adj}(t)}{sqrt(Var S_adj(t)) /
#' S_adj(t)}, and with \eqn{\Lambda = -\log S_{adj}}{L = -log S_adj} the `"log"`,
#' `"log-log"` and `"plain"` intervals are those of [cox_survival()].
#'
#' \strong{Levels.} For a factor (or character) term, its levels in the
#' fit; for a logical term, `FALSE` and `TRUE`; for a numeric term, its
#' distinct values among the rows averaged over. Strata are each row's own,
#' read as [cox_survival()] reads them (for `data`, from its columns when
#' the strata were bare columns of the data). For interval (start, stop]
#' data every row's curve runs from before the first event time, as a
#' profile's curve of [cox_survival()] does.
#'
#' @param fit A `"cox_fit"` object that kept its data (`keep_data = TRUE`).
#' @param by The name of a term of the model (for a matrix fit, a column of
#'   its covariates): a factor, a logical or a numeric variable of one
#'   column, not part of an interaction.
#' @param data `NULL` for the rows the fit used, with their case weights;
#'   otherwise a data frame (a numeric matrix for a matrix fit) of the rows to
#'   average over, each of weight 1.
#' @param times `NULL` for every event time of the fit (all strata
#'   together); otherwise the times at which to give the curves, sorted and
#'   without duplicates.
#' @param conf_level Level of the pointwise intervals, in (0, 1).
#' @param conf_type `"log"`, `"log-log"` or `"plain"`.
#' @param variance `"model"` or `"robust"`, as in [cox_survival()].
#' @return An object of class `c("cox_adjusted_survival", "cox_survival")`
#'   laid out as those of [cox_survival()]: `steps` (one table of times, the
#'   stratum `"all"`, with the counts summed over the strata), `curves`
#'   (one row per level: `curve`, `profile` such as `"group=6-MP"`,
#'   `stratum`, `n`, `events`, `lp` = `NA`, `first`, `size`), `values`
#'   (`surv`, `cumhaz` = -log `surv`, `std_err`, `lower`, `upper`),
#'   `conf_level`, `conf_type`, `times` (`NULL` for curves at every event
#'   time), `variance`, `fit`, `by`, `data`, `levels`, `nstrata` = 1 and
#'   `parts` (the sums \eqn{B_s} and \eqn{H} and the variance terms
#'   \eqn{v_s} at each time, which [rmst()] reads). [print()][print.cox_survival],
#'   [summary()][summary.cox_survival], [quantile()][quantile.cox_survival],
#'   [as.data.frame()][as.data.frame.cox_survival], [plot()][plot.cox_survival]
#'   and [lines()][lines.cox_survival] work on it; the plots mark the
#'   censoring times of all strata together, and [rmst()] gives the areas
#'   under the curves.
#' @seealso [cox_survival()] for the curves of given profiles.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
#' a <- cox_adjusted_survival(fit, "group")
#' a
#' summary(a, times = c(5, 10, 20))
#' plot(a)
#' @export
cox_adjusted_survival <- function(fit, by, data = NULL, times = NULL,
                                  conf_level = 0.95,
                                  conf_type = c("log", "log-log", "plain"),
                                  variance = c("model", "robust")) {
    check_survival_fit(fit)
    fit <- curve_robust_fit(fit, variance)
    variance <- curve_variance(fit, variance)
    conf_type <- check_choice(conf_type, c("log", "log-log", "plain"), "conf_type")
    check_conf_level(conf_level)
    if (!is.character(by) || length(by) != 1L || is.na(by))
        stop("'by' must be the name of a term of the model", call. = FALSE)
    given_times <- !is.null(times)
    if (given_times) {
        times <- curve_times(fit, times)
    } else {
        o <- fit$order
        ev <- o[fit[["status"]][o] == 1L]
        times <- sort(unique(as.double(fit[["time"]][ev])))
        if (length(times) == 0L)
            stop("'fit' has no events: give 'times'", call. = FALSE)
    }
    rows <- adjusted_rows(fit, by, data)

    # the walk at the output times, per stratum run
    w <- survival_walk(fit, times, with_mean = TRUE)
    nt <- length(times)
    run_codes <- as.integer(w$strata[, 1L])
    nruns <- length(run_codes)
    run <- if (is.null(rows$code)) NULL else match(rows$code, run_codes)
    if (!is.null(run) && anyNA(run[rows$order]))
        stop("'data' has rows of a stratum without fitted rows (row ",
             rows$order[is.na(run[rows$order])][1L], ")", call. = FALSE)
    if (!is.null(run)) run[is.na(run)] <- 1L
    base <- matrix(w$cumhaz, nt, nruns)
    sums <- .Call("cox_adjusted_sums", rows$x, as.integer(rows$order), run,
                  as.double(rows$weights), as.double(rows$offset),
                  as.double(survival_coef(fit)), as.double(reference_means(fit)),
                  as.integer(rows$by_cols), rows$by_values, base,
                  PACKAGE = "tolvanex")
    parts <- adjusted_parts(fit, w, sums, rows, variance)

    k <- length(rows$labels)
    surv <- parts$surv
    cumhaz <- -log(surv)
    se <- sqrt(pmax(parts$var, 0)) / surv
    lim <- adjusted_limits(surv, cumhaz, se, stats::qnorm((1 + conf_level) / 2),
                           conf_type)
    # the counts of all strata together at each output time
    pool <- function(v) rowSums(matrix(as.double(v), nt, nruns))
    steps <- plain_frame(stratum = factor(rep("all", nt)), time = times,
                         n_risk = as.integer(pool(w$n_risk)),
                         n_event = as.integer(pool(w$n_event)),
                         n_censor = as.integer(pool(w$n_censor)))
    info <- data.frame(curve = seq_len(k),
                       profile = paste0(by, "=", rows$labels),
                       stratum = factor(rep("all", k)),
                       n = rep(as.integer(sum(w$strata[, 2L])), k),
                       events = rep(as.integer(sum(w$strata[, 3L])), k),
                       lp = NA_real_, first = 1L, size = nt,
                       stringsAsFactors = FALSE)
    structure(list(steps = steps, curves = info,
                   values = plain_frame(surv = as.vector(surv),
                                        cumhaz = as.vector(cumhaz),
                                        std_err = as.vector(se),
                                        lower = as.vector(lim$lower),
                                        upper = as.vector(lim$upper)),
                   conf_level = conf_level, conf_type = conf_type,
                   times = if (given_times) times,
                   variance = variance, fit = fit, by = by, data = data,
                   levels = rows$levels, nstrata = 1L,
                   parts = list(risk = parts$risk, h = parts$h,
                                cumvar = parts$cumvar, stratum = w$stratum,
                                time = w$time)),
              class = c("cox_adjusted_survival", "cox_survival"))
}

# The rows averaged over, for the C++ sums: covariates x (caller's order),
# the order their sums are taken in, stratum codes (NULL without strata),
# weights, offsets at the walk's shift, the columns of `by` and their
# values at each level (columns x levels), and the levels' labels.
adjusted_rows <- function(fit, by, data) {
    formula_fit <- !is.null(fit$terms)
    own <- is.null(data)
    if (formula_fit) {
        terms <- fit$terms
        labels <- attr(terms, "term.labels")
        k <- match(by, labels)
        if (is.na(k))
            stop("'by' must name a term of the model: ", sQuote(by, FALSE),
                 if (length(labels)) paste0(" is not one of ",
                                            paste(sQuote(labels, FALSE), collapse = ", "))
                 else " is not a term (the model has none)", call. = FALSE)
        factors <- attr(terms, "factors")
        vars <- rownames(factors)[factors[, k] > 0]
        inter <- setdiff(which(colSums(factors[vars, , drop = FALSE] > 0) > 0), k)
        if (length(inter))
            stop("'by' = ", sQuote(by, FALSE), " is part of the interaction ",
                 sQuote(labels[inter[1L]], FALSE), ", which is not supported",
                 call. = FALSE)
        if (own) {
            mf <- fit[["model"]]
            x <- survival_covariates(fit)
        } else {
            if (!is.data.frame(data))
                stop("'data' must be a data frame for a fit from cox_fit()",
                     call. = FALSE)
            d <- newdata_design(fit, data)
            x <- d$x
            storage.mode(x) <- "double"
            mf <- stats::model.frame(stats::delete.response(terms), data,
                                     na.action = stats::na.pass, xlev = fit$xlevels)
            offset <- d$offset
        }
        value <- mf[[by]]
        if (!is.null(dim(value)))
            stop("'by' = ", sQuote(by, FALSE), " is a term of several columns ",
                 "from one variable, which is not supported", call. = FALSE)
    } else {
        cols <- names(fit$coefficients)
        k <- match(by, cols)
        if (is.na(k))
            stop("'by' must name a column of the fit's covariates: ",
                 sQuote(by, FALSE), " is not one of ",
                 paste(sQuote(cols, FALSE), collapse = ", "), call. = FALSE)
        x <- if (own) fit[["x"]] else newdata_matrix(fit, data)
        if (!own) storage.mode(x) <- "double"
        value <- x[, k]
        offset <- double(NROW(x))
    }
    n <- NROW(if (formula_fit) mf else x)
    if (own) {
        order <- fit$order
        weights <- fit[["weights"]]
        offset <- shifted_offsets(fit)
        code <- if (!is.null(fit[["strata"]])) as.integer(fit[["strata"]])
    } else {
        if (n == 0L) stop("'data' has no rows", call. = FALSE)
        bad <- which(rowSums(is.na(x)) > 0 | is.na(offset) | is.na(value))
        if (length(bad))
            stop("'data' must not contain NA values in the covariates (row ",
                 bad[1L], ")", call. = FALSE)
        code <- NULL
        if (!is.null(fit$strata_levels)) {
            code <- newdata_strata(fit, data)
            if (anyNA(code))
                stop("'data' must hold the strata's columns (",
                     paste(fit$strata_columns, collapse = ", "),
                     ") to give each row its own stratum", call. = FALSE)
        }
        weights <- rep(1, n)
        shift <- offset_shift(fit)
        if (shift != 0) offset <- offset - shift
        # an order that depends only on the rows' contents: by stratum,
        # offset and covariates, so that a permutation of data changes no bit
        keys <- c(if (!is.null(code)) list(code), list(offset),
                  lapply(seq_len(ncol(x)), function(j) x[, j]))
        order <- do.call(base::order, c(unname(keys), list(method = "radix")))
    }
    # the levels, and the covariate columns of the term at each level
    used <- if (own) value[order] else value
    if (is.factor(value) || is.character(value)) {
        levels <- if (!is.null(fit$xlevels[[by]])) fit$xlevels[[by]]
                  else if (is.factor(value)) levels(value)
                  else sort(unique(used))
        labels <- levels
    } else if (is.logical(value)) {
        levels <- sort(unique(used))
        labels <- as.character(levels)
    } else {
        levels <- sort(unique(as.double(used)))
        labels <- vapply(levels, function(e) format(e, digits = 4L), "")
    }
    if (formula_fit) {
        one <- mf[rep(1L, length(levels)), , drop = FALSE]
        # character columns as factors with all their levels in the fit,
        # so that the contrasts are those of the fit's model matrix
        for (v in intersect(names(fit$xlevels), names(one)))
            if (is.character(one[[v]]))
                one[[v]] <- factor(one[[v]], levels = fit$xlevels[[v]])
        one[[by]] <- if (is.factor(value) || is.character(value))
                         factor(levels, levels = levels)
                     else levels
        attr(one, "terms") <- attr(mf, "terms")
        mm <- model_matrix(attr(mf, "terms"), one, fit$contrasts)
        cols <- which(attr(mm, "assign") == k)
        by_values <- t(unname(mm[, cols, drop = FALSE]))
    } else {
        cols <- k
        by_values <- matrix(as.double(levels), 1L)
    }
    storage.mode(by_values) <- "double"
    list(x = x, order = as.integer(order), code = code,
         weights = as.double(weights), offset = as.double(offset),
         by_cols = cols, by_values = by_values, levels = levels, labels = labels)
}

# The curves and their variance from the compiled sums: surv and var, each
# times x levels.
adjusted_parts <- function(fit, w, sums, rows, variance) {
    nt <- nrow(sums$surv)
    k <- ncol(sums$surv)
    nruns <- nrow(w$strata)
    p <- length(fit$coefficients)
    total <- sums$total
    surv <- sums$surv / total
    risk <- array(sums$risk / total, c(nt, nruns, k))
    cov <- array(sums$cov / total, c(nt, p, nruns, k))
    means <- reference_means(fit)
    for (l in seq_len(k))
        for (a in seq_along(rows$by_cols)) {
            j <- rows$by_cols[a]
            cov[, j, , l] <- (rows$by_values[a, l] - means[j]) * risk[, , l]
        }
    base <- matrix(w$cumhaz, nt, nruns)
    cumvar <- matrix(w$cumvar, nt, nruns)
    mean <- if (p > 0L) array(w$mean, c(nt, nruns, p))
    v <- matrix(as.double(fit$var), p, p)
    v[fit$aliased, ] <- 0
    v[, fit$aliased] <- 0
    robust <- variance == "robust"
    if (robust) {
        spanning <- nruns > 1L && clusters_span_strata(fit)
        parts <- curve_influence(fit, w$stratum, w$time,
                                 with_clusters = spanning)
        va <- matrix(pmax(parts$va, 0), nt, nruns)
        cross <- if (p > 0L) array(parts$cross, c(nt, nruns, p))
        vr <- matrix(as.double(fit[["robust_var"]]), p, p)
        vr[fit$aliased, ] <- 0
        vr[, fit$aliased] <- 0
    }
    var <- matrix(0, nt, k)
    hs <- array(0, c(nt, p, k))
    for (l in seq_len(k)) {
        B <- risk[, , l, drop = FALSE]
        dim(B) <- c(nt, nruns)
        H <- matrix(0, nt, p)
        for (s in seq_len(nruns)) {
            if (p > 0L)
                H <- H + base[, s] * matrix(cov[, , s, l], nt, p) -
                    B[, s] * matrix(mean[, s, ], nt, p)
        }
        hs[, , l] <- H
        if (!robust) {
            own <- rowSums(B^2 * cumvar)
            quad <- if (p > 0L) rowSums((H %*% v) * H) else 0
            var[, l] <- own + quad
        } else {
            own <- if (spanning) {
                # clusters x (stratum-major output rows): each time's
                # clusters' summed influence over the strata
                m <- parts$clusters
                g <- matrix(0, nrow(m), nt)
                for (s in seq_len(nruns))
                    g <- g + m[, (s - 1L) * nt + seq_len(nt), drop = FALSE] *
                        rep(B[, s], each = nrow(m))
                colSums(g^2)
            } else rowSums(B^2 * va)
            quad <- 0
            if (p > 0L) {
                C <- matrix(0, nt, p)
                for (s in seq_len(nruns)) C <- C + B[, s] * matrix(cross[, s, ], nt, p)
                quad <- 2 * rowSums(H * C) + rowSums((H %*% vr) * H)
            }
            var[, l] <- own + quad
        }
    }
    list(surv = surv, var = var, risk = risk, h = hs, cumvar = cumvar)
}

# Whether a cluster of the fit has rows in more than one stratum.
clusters_span_strata <- function(fit) {
    g <- fit_cluster_codes(fit)
    if (is.null(g) || is.null(fit[["strata"]])) return(FALSE)
    s <- as.integer(fit[["strata"]])
    keep <- g > 0L
    pairs <- unique(cbind(g[keep], s[keep]))
    anyDuplicated(pairs[, 1L]) > 0L
}

# The pointwise limits of cox_survival() from S, -log S and the standard
# error of -log S.
adjusted_limits <- function(surv, cumhaz, se, z, conf_type) {
    if (conf_type == "log") {
        spread <- exp(z * se)
        lower <- surv / spread
        upper <- pmin(surv * spread, 1)
    } else if (conf_type == "log-log") {
        ratio <- ifelse(cumhaz == 0, 0, z * se / cumhaz)
        lower <- exp(-cumhaz * exp(ratio))
        upper <- exp(-cumhaz * exp(-ratio))
    } else {
        half <- z * surv * se
        lower <- pmax(surv - half, 0)
        upper <- pmin(surv + half, 1)
    }
    list(lower = lower, upper = upper)
}

#' @rdname cox_adjusted_survival
#' @param object A `"cox_adjusted_survival"` object.
#' @param extend If `FALSE`, estimates at times past the last time of the
#'   fit's data are `NA`; if `TRUE`, those of the last time.
#' @param ... Unused.
#' @export
summary.cox_adjusted_survival <- function(object, times, extend = FALSE, ...) {
    check_flag(extend, "extend")
    if (missing(times)) return(NextMethod())
    s <- cox_adjusted_survival(object$fit, object$by, object$data, times = times,
                               conf_level = object$conf_level,
                               conf_type = object$conf_type,
                               variance = object$variance)
    tab <- as.data.frame(s)
    if (!extend) tab <- unknown_past(tab, max(follow_up_end(object$fit)))
    structure(list(table = tab, conf_level = object$conf_level,
                   extend = extend, labels = curve_labels(s)$full),
              class = "summary.cox_survival")
}

# The fit as the plots read it, with all strata together: one span of the
# data and the censoring marks of every stratum.
pooled_fit_view <- function(fit) {
    list(order = fit$order, nstrata = 1L, strata = NULL,
         time = fit[["time"]], start = fit[["start"]],
         intervals = isTRUE(fit$intervals), status = fit[["status"]],
         id = fit[["id"]])
}

#' @rdname cox_adjusted_survival
#' @param x A `"cox_adjusted_survival"` object.
#' @export
plot.cox_adjusted_survival <- function(x, ...) {
    x$fit <- pooled_fit_view(x$fit)
    NextMethod()
}

#' @rdname cox_adjusted_survival
#' @export
lines.cox_adjusted_survival <- function(x, ...) {
    x$fit <- pooled_fit_view(x$fit)
    NextMethod()
}
