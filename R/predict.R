#' Predictions from a Cox model fit
#'
#' Linear predictors or relative risks, with their standard errors if asked,
#' for the observations of the fit or for new data. Coefficients dropped as
#' linearly dependent count as zero.
#'
#' Offsets: for the fit's own observations the offsets of the fit are
#' included (the `offset()` terms of the formula and the `offset` argument of
#' the fit). For `newdata`, the `offset()` terms of the formula are evaluated
#' in `newdata`, but the `offset` argument of the fit is not applied: it was
#' evaluated in the data of the fit and cannot be recomputed for other rows.
#' Give the offsets of the new rows as this function's `offset` argument;
#' without it they are zero.
#'
#' Standard errors: for `type = "lp"` the standard error of the prediction for
#' a row of covariates `z` is \eqn{\sqrt{z' V z}}{sqrt(z' V z)}, with `V` the variance matrix of
#' the estimated coefficients and `z` centred at the fit's weighted means when `center`
#' is `TRUE`. Columns dropped as linearly dependent are left out, and offsets,
#' being fixed, add nothing. For `type = "risk"` they come from the delta
#' method: the relative risk times the standard error of the linear
#' predictor.
#'
#' Survival at each row's time: for a row with covariates \eqn{z}, offset
#' \eqn{o}, time \eqn{t} and stratum \eqn{s}, `"cumhaz"` is
#' \eqn{\Lambda(t; z) = \exp(o + (z - \bar x)'\beta) \Lambda_{0s}(t)}, the
#' cumulative hazard of [cox_survival()] for that profile in its stratum at
#' the last event time at or before \eqn{t}; `"survival"` is
#' \eqn{\exp(-\Lambda(t; z))} (\eqn{\bar x} the weighted means, and the
#' offsets less the fit's `offset_shift` as in [cox_survival()]);
#' `"expected"` is the expected number of events of the row over its
#' follow-up. For the fit's own rows it is the status less the martingale
#' residual of [residuals.cox_fit()], so that in each stratum the expected
#' events (times the case weights) add up to the events: the cumulative
#' hazard \eqn{\Lambda(t; z)}, except that under Efron ties an event tied
#' with \eqn{d - 1} others leaves the risk set gradually over its own tied
#' set, \eqn{\exp(o + (z - \bar x)'\beta) (\Lambda_{0s}(t-) + \sum_{k=0}^{d-1}
#' (1 - k/d) \bar w / D_k)}{exp(lp) (L0(t-) + sum_k (1 - k/d) wbar / D_k)}
#' (rows of weight 0 get \eqn{\Lambda(t; z)}). For new rows it is
#' \eqn{\Lambda(t; z)}, the cumulative hazard of the curve, as `"cumhaz"`.
#' Their standard errors (those of `"expected"` too) are those of \eqn{\Lambda(t; z)} from
#' [cox_survival()] (the survival's by the delta method, \eqn{S} times that of
#' \eqn{\Lambda}); `center` does not change them. They need the data the fit
#' kept. For `newdata` the times are `time` or, for a formula fit without
#' it, the response's time variable in `newdata`; for a fit with strata the
#' strata are `strata` or, for a formula fit whose strata were bare columns,
#' those columns in `newdata` (strata formed by an expression are not formed
#' again from `newdata`, see Strata in [cox_fit()]).
#'
#' Interval (start, stop] data: a row at risk over \eqn{(s_0, t]} has the
#' hazard accumulated over its own interval, \eqn{\Lambda = \exp(o + (z -
#' \bar x)'\beta) (\Lambda_{0s}(t) - \Lambda_{0s}(s_0))}, as `"cumhaz"` and
#' `"expected"` (the expected number of events in the interval), and
#' `"survival"` is \eqn{\exp(-\Lambda)}, the probability of no event in it
#' given being at risk at its start. Their standard errors are those of the
#' same difference: with \eqn{h(t)} of [cox_survival()] and \eqn{V_1(t) =
#' \sum_{u \le t} \sum_k \bar w / D_k^2}{V1(t)} (its variance term), the
#' variance is the relative risk squared times \eqn{V_1(t) - V_1(s_0) +
#' h' V h}, \eqn{h = h(t) - h(s_0)}. For `newdata` the starts are `start` or,
#' for a formula fit without it, the response's start variable in
#' `newdata`.
#'
#' Robust standard errors (`variance = "robust"`, the default for a fit with
#' a robust variance: `cluster` or `robust = TRUE`): for `"lp"` and `"risk"`
#' \eqn{\sqrt{z' V_R z}}{sqrt(z' V_R z)} with \eqn{V_R} the robust variance
#' of the coefficients (`vcov(fit)`); for `"survival"`, `"cumhaz"` and
#' `"expected"` the robust standard error of [cox_survival()] for the row's
#' profile at its time, from each cluster's summed influence on the
#' baseline increments and the coefficients. For interval data, a row's
#' hazard over its own interval \eqn{(s_0, t]} has the influence
#' \eqn{a_g(t) - a_g(s_0) + (h(t) - h(s_0))' D_g} of each cluster, which
#' needs every cluster's influence at every event time, held in memory (at
#' most \eqn{5 \times 10^7}{5e7} values of clusters times event times and
#' rows): there these types keep the model variance by default, and give
#' the robust one with `variance = "robust"`.
#'
#' @param object A `"cox_fit"` object.
#' @param newdata Optional new data: a data frame for a formula fit; for a
#'   [cox_fit_matrix()] fit a numeric matrix (or data frame) whose columns are
#'   matched to those of `x` by name when both have names (further columns
#'   are ignored), and by position otherwise. If omitted, predictions are for
#'   the observations of the fit, in the order of the data; that needs the
#'   data the fit kept (`keep_data = TRUE`, the default).
#' @param type `"lp"` for the linear predictor, `"risk"` for the relative risk
#'   `exp(lp)`; `"survival"`, `"cumhaz"` or `"expected"` for the survival,
#'   the cumulative hazard or the expected number of events of each row at
#'   its own time (see Survival at each row's time).
#' @param center If `TRUE`, the covariates are centred at the fit's weighted
#'   means (`object$weighted_means`, the means with the case weights over the
#'   fitted rows) first, so that predictions are relative to an average
#'   observation; if `FALSE`, relative to all covariates at zero.
#' @param se.fit If `TRUE`, standard errors of the predictions as well.
#' @param offset Offsets of the rows of `newdata`, added to the linear
#'   predictor (and to the `offset()` terms of the formula): a single number
#'   or one per row; zero when `NULL`. The fit's own `offset` argument is not
#'   applied to `newdata` unless given here. Only with `newdata`: the fit's
#'   own rows always use the fit's offsets.
#' @param time For `type = "survival"`, `"cumhaz"` or `"expected"` with
#'   `newdata`: the time of each row (finite numbers). Needed for a
#'   matrix fit; a formula fit reads them from `newdata` without it.
#' @param strata With `time`'s types and `newdata`, for a fit with strata:
#'   the stratum of each row, as values of the strata's variables (a vector,
#'   or a list with one vector per variable), matched to the fit's strata by
#'   value, or as the labels of its levels. Needed for a matrix fit and for
#'   strata formed by an expression; a formula fit whose strata were bare
#'   columns reads them from `newdata` without it.
#' @param start With `time`'s types and `newdata`, for a fit of interval
#'   (start, stop] data: the start of each row's interval (finite numbers,
#'   each below the row's time). Needed for a matrix fit; a formula fit reads
#'   the response's start variable from `newdata` without it.
#' @param variance `"model"` or `"robust"`: the variance behind the standard
#'   errors (see Robust standard errors). The default is `"robust"` for a fit
#'   with a robust variance (except for the survival types of interval
#'   data, see Robust standard errors) and `"model"` otherwise; `"robust"`
#'   on a fit without one is an error unless its case weights are not all
#'   whole numbers (then the sandwich with every row its own cluster, as in
#'   [summary()]).
#' @param ... Further arguments, unused.
#' @return Without `se.fit`, a numeric vector with one value per row (for the
#'   fit's own rows, with `NA` for rows dropped by `na.action = na.exclude`).
#'   With `se.fit = TRUE`, a list with components `fit` (that vector) and
#'   `se.fit` (their standard errors, padded in the same way).
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' predict(fit, newdata = data.frame(group = c("control", "6-MP")),
#'         type = "risk")
#' predict(fit, newdata = data.frame(group = "6-MP"), se.fit = TRUE)
#' @export
predict.cox_fit <- function(object, newdata,
                            type = c("lp", "risk", "survival", "cumhaz", "expected"),
                            center = TRUE, se.fit = FALSE, offset = NULL,
                            time = NULL, strata = NULL, start = NULL,
                            variance = c("model", "robust"), ...) {
    type <- check_choice(type, c("lp", "risk", "survival", "cumhaz", "expected"),
                         "type")
    check_flag(center, "center")
    check_flag(se.fit, "se.fit")
    # (the robust variance over the rows' own intervals of interval data
    # holds every cluster's influence at every event time in memory, so it
    # is not the default there)
    by_default <- !(type %in% c("survival", "cumhaz", "expected") &&
                    isTRUE(object$intervals))
    if (se.fit) object <- curve_robust_fit(object, variance)
    variance <- curve_variance(object, variance, by_default = by_default)
    if (type %in% c("survival", "cumhaz", "expected"))
        return(predict_survival(object, if (!missing(newdata)) newdata, type,
                                se.fit, offset, time, strata, start, variance))
    if (!is.null(time) || !is.null(strata) || !is.null(start))
        stop(if (is.null(time) && is.null(strata)) "'start' is" else
             "'time' and 'strata' are", " for type = \"survival\", ",
             "\"cumhaz\" or \"expected\"", call. = FALSE)
    b <- object$coefficients
    estimated <- !object$aliased
    b[!estimated] <- 0
    own <- missing(newdata) || is.null(newdata)
    if (own) {
        if (!is.null(offset))
            stop("'offset' gives the offsets of the rows of 'newdata'; the ",
                 "fit's own rows use the offsets of the fit", call. = FALSE)
        if (!isTRUE(object$keep_data))
            stop("predict() without 'newdata' needs the data of the fit, which ",
                 "were not kept (keep_data = FALSE): give 'newdata', or refit ",
                 "with keep_data = TRUE", call. = FALSE)
        x <- stats::model.matrix(object)
        off <- object[["offset"]]
    } else if (!is.null(object$terms)) {
        # the same design, and the same errors, as for the other types
        d <- newdata_design(object, newdata)
        x <- d$x
        off <- d$offset + newdata_offset(offset, nrow(x))
    } else {
        x <- newdata_matrix(object, newdata)
        off <- newdata_offset(offset, nrow(x))
    }
    if (ncol(x) != length(b))
        stop("'newdata' gives ", ncol(x), " covariate columns where the fit has ",
             length(b), call. = FALSE)
    lp <- if (length(b) > 0L) drop(x %*% b) else double(nrow(x))
    if (center) lp <- lp - sum(reference_means(object) * b)
    lp <- lp + off
    names(lp) <- rownames(x)
    if (type == "risk") lp <- exp(lp)
    # for the fit's own rows, na.exclude pads the dropped ones with NA
    pad <- function(v) if (own) stats::napredict(object$na.action, v) else v
    if (!se.fit) return(pad(lp))
    z <- x[, estimated, drop = FALSE]
    if (center) z <- sweep(z, 2L, reference_means(object)[estimated])
    v <- (if (variance == "robust") object[["robust_var"]]
          else object$var)[estimated, estimated, drop = FALSE]
    # the quadratic form z' V z of each row; rounding can take a zero below 0
    se <- sqrt(pmax(rowSums((z %*% v) * z), 0))
    if (type == "risk") se <- se * lp
    names(se) <- names(lp)
    list(fit = pad(lp), se.fit = pad(se))
}

# The covariate matrix of new data for a matrix fit.  Columns are matched by
# name when the fit's columns had names of their own; the names x1, x2, ...
# given to unnamed columns are matched when newdata has them all, and
# otherwise the columns are taken by position.
newdata_matrix <- function(object, newdata) {
    b <- object$coefficients
    p <- length(b)
    given <- colnames(newdata)
    default <- paste0("x", seq_len(p))
    named <- !identical(unname(names(b)), default) ||
        (isTRUE(object$keep_data) && !is.null(colnames(object[["x"]])))
    if ((is.matrix(newdata) || is.data.frame(newdata)) && !is.null(given) &&
        (named || all(default %in% given))) {
        absent <- setdiff(names(b), given)
        if (length(absent))
            stop("'newdata' must be a numeric matrix with ", p, " column",
                 if (p != 1L) "s", ", those of the fit: it lacks ",
                 paste(sQuote(absent, FALSE), collapse = ", "), call. = FALSE)
        newdata <- newdata[, names(b), drop = FALSE]
    }
    x <- if (is.data.frame(newdata)) as.matrix(newdata) else newdata
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)) || ncol(x) != p)
        stop("'newdata' must be a numeric matrix with ", p, " column",
             if (p != 1L) "s", call. = FALSE)
    x
}

newdata_offset <- function(offset, n) {
    if (is.null(offset)) return(double(n))
    if (!is.numeric(offset) || !(length(offset) %in% c(1L, n)))
        stop("'offset' must be numeric, a single value or one per row of ",
             "'newdata' (", n, ")", call. = FALSE)
    rep_len(as.double(offset), n)
}
