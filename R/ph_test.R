## The proportional-hazards test of a fit: the score of a slope in time of
## each coefficient, from one compiled walk over the fitted rows in their
## sorted order (src/ph_test.cpp), and the plot of the scaled Schoenfeld
## residuals against time.

#' Test of proportional hazards
#'
#' Tests, for each term of a Cox model fit and for all of them together,
#' whether its coefficient changes with time: the score test of a slope in
#' time of the scaled Schoenfeld residuals, against a transform of the event
#' times.
#'
#' \strong{The model tested.} Under proportional hazards each coefficient is
#' constant over time. The alternative lets it move linearly in a transform
#' \eqn{g} of time, \deqn{\beta(t) = \beta + \theta\,(g(t) - \bar g),}{beta(t)
#' = beta + theta (g(t) - gbar),} and the test is that of \eqn{\theta = 0},
#' at the fit's estimate \eqn{\hat\beta}{beta-hat}.
#'
#' \strong{Notation.} The event rows \eqn{k} of the fit (over every stratum)
#' have case weight \eqn{w_k}, time \eqn{t_k}, transformed time
#' \eqn{g_k = g(t_k)} and Schoenfeld residual \eqn{s_k = x_k - \bar a(t_k)}{s_k = x_k - abar(t_k)}
#' (their covariates minus the risk-set mean they are compared with, Efron
#' adjusted under Efron ties; see \code{\link{residuals.cox_fit}}).
#' \eqn{W = \sum_k w_k} is the total case weight of the events (their number
#' without weights), \eqn{\bar g = \sum_k w_k g_k / W}{gbar = sum_k w_k g_k / W} the weighted mean of
#' the transformed times, \eqn{c_k = g_k - \bar g}{c_k = g_k - gbar} the centred ones and
#' \eqn{G = \sum_k w_k c_k^2}. \eqn{V} is the model-based variance matrix of
#' the coefficients (the fit's \code{var}, the inverse of the information
#' matrix), restricted to the coefficients that were estimated: aliased
#' columns are left out everywhere.
#'
#' \strong{The score.} The derivative of the log partial likelihood in
#' \eqn{\theta} at \eqn{(\hat\beta, 0)}{(beta-hat, 0)} is \deqn{U = \sum_k w_k c_k s_k,}{U =
#' sum_k w_k c_k s_k,} each event row's residual weighted by its case
#' weight and its centred transformed time. The information about
#' \eqn{(\beta, \theta)} is made of the contributions \eqn{I_t} of the event
#' times: \eqn{\sum_t I_t = V^{-1}} for \eqn{\beta}, \eqn{\sum_t c_t I_t}
#' between \eqn{\beta} and \eqn{\theta}, \eqn{\sum_t c_t^2 I_t} for
#' \eqn{\theta}. Taking each \eqn{I_t} as its average share
#' \eqn{(d_t / W) V^{-1}} (\eqn{d_t} the weight of the events at \eqn{t}),
#' the cross term vanishes (as \eqn{\sum_k w_k c_k = 0}) and the information
#' about \eqn{\theta} is \eqn{(G / W) V^{-1}}, so that the score statistic
#' is \deqn{T = \frac{W}{G}\, U' V U}{T = (W / G) U' V U} on as many
#' degrees of freedom as coefficients: the \code{global} row.
#'
#' \strong{Per term.} The scaled Schoenfeld residuals
#' \eqn{s^*_k = \hat\beta + W V s_k}{s*_k = beta-hat + W V s_k} (\code{residuals(fit,
#' "scaled_schoenfeld")}) have mean about \eqn{\beta(t_k)}; their
#' weighted least-squares slope against \eqn{g} is \eqn{b = \sum_k w_k c_k
#' s^*_k / G = (W / G) V U}{b = sum_k w_k c_k s*_k / G = (W / G) V U}, with variance \eqn{(W / G) V} under the same
#' approximation. The test of the slope of a term's coefficients \eqn{J}
#' (a factor's several columns together) is \deqn{T_J = b_J' [(W/G)
#' V_{JJ}]^{-1} b_J = \frac{W}{G}\, (VU)_J' V_{JJ}^{-1} (VU)_J}{T_J = b_J'
#' [(W/G) V_JJ]^{-1} b_J = (W/G) (VU)_J' V_JJ^{-1} (VU)_J} on
#' \eqn{|J|} degrees of freedom; for all the coefficients together it is
#' \eqn{T}. The p-values are those of the chi-square distribution.
#'
#' \strong{Clusters and sampling weights.} For a fit with a robust variance
#' \eqn{V_R} (\code{cluster} or \code{robust = TRUE} in \code{\link{cox_fit}}, or case
#' weights that are not all whole numbers, for which \eqn{V_R} is the
#' sandwich with every row its own cluster that \code{robust = TRUE} gives), the
#' variance of the slope is \eqn{(W / G) V_R} instead of \eqn{(W / G) V}: the
#' clusters' contributions to the meat \eqn{B = V^{-1} V_R V^{-1}} are taken at
#' their average share over the event times, as the information is above,
#' so that \eqn{\mathrm{Var}\, U = (G / W) B}{Var U = (G / W) B} and
#' \deqn{T_J = \frac{W}{G}\, (VU)_J' (V_R)_{JJ}^{-1} (VU)_J,}{T_J = (W/G)
#' (VU)_J' (V_R)_JJ^{-1} (VU)_J,} and \eqn{T} the same over all the
#' coefficients. The score \eqn{U} is unchanged; the print method says which
#' variance was used.
#'
#' \strong{Where it is computed.} \eqn{U}, \eqn{W}, \eqn{\bar g}{gbar},
#' \eqn{G} and the \eqn{g_k} come from one compiled walk over the fitted
#' rows in their sorted order (\code{cox_ph_walk} in \file{src/ph_test.cpp}),
#' which forms \eqn{U} without the residuals themselves: exchanging the sums
#' over event times and rows, \eqn{U = \sum_i w_i (x_i - \bar x) M^g_i}{U
#' = sum_i w_i (x_i - xbar) Mg_i} (\eqn{\bar x}{xbar} the fit's means), a
#' martingale residual \eqn{M^g_i}{Mg_i} in which each event time counts with
#' weight \eqn{c_t}. For a fit of interval (\code{start}, \code{stop}] data, whose
#' rows are at risk only at the event times \eqn{s} with \eqn{start < s \le stop}{start < s <= stop},
#' the same sum is taken with each row's \eqn{M^g_i}{Mg_i} over those event times alone
#' (\code{cox_ph_walk} in \file{src/ph_test.cpp}, one walk for both kinds of data).
#' \eqn{T} and \eqn{T_J} are formed from them in R.
#'
#' \strong{Transforms of time.} \eqn{g} looks at the rows of every stratum
#' together (the coefficients, and their change in time, are shared by the
#' strata):
#' \describe{
#'   \item{\code{"km"}}{\eqn{g(t) = 1 - \hat S(t-)}{g(t) = 1 - S(t-)}, with \eqn{\hat S}{S} the
#'     Kaplan-Meier estimate of the fitted rows with their case weights,
#'     \eqn{\hat S(t-) = \prod_{s < t} (1 - d_s / n_s)}{S(t-) = prod over
#'     s < t of (1 - d_s / n_s)} over the event times \eqn{s} before
#'     \eqn{t}, \eqn{d_s} the weight of the events at \eqn{s} and \eqn{n_s}
#'     that of the rows with time \eqn{\ge s} (for interval data, of the
#'     rows at risk at \eqn{s}, \eqn{start < s \le stop}{start < s <= stop}): 0 at the first event time,
#'     rising with the share of the data that has failed. The default: it
#'     spreads the events over \eqn{[0, 1)} about evenly, so that a few
#'     long times do not dominate the slope;}
#'   \item{\code{"rank"}}{the rank of \eqn{t} among the event times (tied
#'     times share their mean rank);}
#'   \item{\code{"identity"}}{\eqn{t} itself;}
#'   \item{\code{"log"}}{\eqn{\log t}{log t}, for positive event times.}
#' }
#'
#' @param fit A \code{"cox_fit"} object that kept its data
#'   (\code{keep_data = TRUE}), from \code{\link{cox_fit}} or
#'   \code{\link{cox_fit_matrix}}.
#' @param transform The transform \eqn{g} of time: \code{"km"} (the
#'   default), \code{"rank"}, \code{"identity"} or \code{"log"}.
#' @return An object of class \code{"cox_ph_test"}, a list with
#'   \describe{
#'     \item{\code{table}}{a matrix with a row per term (named by the term
#'       labels of a formula fit, by the columns of a matrix fit, and only
#'       for terms with an estimated coefficient) and a last row
#'       \code{global}, and columns \code{chisq}, \code{df} and \code{p};}
#'     \item{\code{transform}}{the transform used;}
#'     \item{\code{terms}}{a list naming the coefficients of each term;}
#'     \item{\code{time}, \code{g}, \code{weights}}{the event times, their
#'       transforms and case weights, one per event row in the fit's
#'       sorted order (by stratum, then time), as the rows of
#'       \code{residuals(fit, "scaled_schoenfeld")};}
#'     \item{\code{event_weight}, \code{g_mean}, \code{g_ss}}{\eqn{W},
#'       \eqn{\bar g}{gbar} and \eqn{G};}
#'     \item{\code{score}, \code{slope}}{\eqn{U} and \eqn{b}, one value per
#'       estimated coefficient;}
#'     \item{\code{variance}, \code{var}}{which variance of the slopes
#'       was used (\code{"model-based"}, or what the robust one was formed
#'       from) and that variance matrix of the coefficients;}
#'     \item{\code{fit}}{the fit, for \code{plot()};}
#'     \item{\code{call}}{the call.}
#'   }
#'   It has \code{print} and \code{\link[=plot.cox_ph_test]{plot}} methods.
#' @seealso \code{\link{plot.cox_ph_test}}, \code{\link{residuals.cox_fit}}.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' cox_ph_test(fit)
#' cox_ph_test(fit, transform = "identity")$table
#' @export
cox_ph_test <- function(fit, transform = c("km", "rank", "identity", "log")) {
    if (!inherits(fit, "cox_fit"))
        stop("'fit' must be a \"cox_fit\" object, from cox_fit() or ",
             "cox_fit_matrix()", call. = FALSE)
    transform <- check_choice(transform, ph_transforms, "transform")
    if (!isTRUE(fit$keep_data))
        stop("'fit' kept no data (keep_data = FALSE), which cox_ph_test() ",
             "needs: refit with keep_data = TRUE", call. = FALSE)
    use <- !fit$aliased
    if (!any(use))
        stop("'fit' has no estimated coefficients: there is nothing to test",
             call. = FALSE)
    w <- ph_walk(fit, transform)
    if (transform == "log" && min(w$time) <= 0)
        stop("'transform' = \"log\" needs positive event times, but the ",
             "smallest is ", format(min(w$time)), call. = FALSE)
    if (!(w$g_ss > 0))
        stop("the transformed event times ('transform' = \"", transform,
             "\") are all equal: there is no trend in time to test",
             call. = FALSE)
    terms <- ph_terms(fit)
    # clusters or sampling weights: the slope's variance is the robust one
    robust_fit <- with_robust(fit)
    robust <- !is.null(robust_fit[["robust_var"]])
    res <- ph_statistics(w$score[use], fit$var[use, use, drop = FALSE],
                         w$event_weight / w$g_ss,
                         lapply(terms, function(j) match(j, which(use))),
                         if (robust) robust_fit$robust_var[use, use, drop = FALSE])
    coef_names <- names(fit$coefficients)
    structure(list(
        table = res$table, transform = transform,
        terms = lapply(terms, function(j) coef_names[j]),
        time = w$time, g = w$g, weights = w$weights,
        event_weight = w$event_weight, g_mean = w$g_mean, g_ss = w$g_ss,
        score = stats::setNames(w$score[use], coef_names[use]),
        slope = stats::setNames(res$slope, coef_names[use]),
        variance = if (robust) variance_label(robust_fit) else "model-based",
        var = if (robust) robust_fit$robust_var else fit$var,
        fit = fit, call = match.call()), class = "cox_ph_test")
}

ph_transforms <- c("km", "rank", "identity", "log")

# The walk over the data the fit kept, at its coefficients.  With strata the
# transforms need the rows of every stratum in one order by time: the sorted
# positions ordered by time (a stable sort, so ties keep the sorted order).
ph_walk <- function(fit, transform) {
    b <- fit$coefficients
    b[fit$aliased] <- 0
    o <- fit$order
    strata <- fit[["strata"]]
    pooled <- if (!is.null(strata)) order(fit[["time"]][o], method = "radix")
    status <- fit[["status"]]
    storage.mode(status) <- "integer"
    start <- fit[["start"]]
    .Call("cox_ph_walk", as.integer(o),
          if (!is.null(start)) start_positions(o, start, strata),
          if (!is.null(start)) as.double(start),
          as.double(fit[["time"]]), status, as.double(fit[["weights"]]),
          as.double(fit[["offset"]]), as.double(fit$offset_shift),
          if (!is.null(strata)) as.integer(strata), survival_covariates(fit),
          as.double(unname(b)), as.double(fit$means), !fit$aliased,
          if (fit$ties == "efron") 1L else 0L,
          match(transform, ph_transforms) - 1L, pooled,
          if (!is.null(strata) && !is.null(start)) order(start[o], method = "radix"),
          PACKAGE = "tolvanex")
}

# The statistics from the score u and variance v of the estimated
# coefficients, scale = W / G and the coefficients of each term (indices
# into u): the slope b = (W/G) V U, per term T_J = (W/G) (VU)_J'
# V_JJ^{-1} (VU)_J on |J| degrees of freedom, and the global T = (W/G)
# U'VU on all of them.  With a robust variance vr the slope's variance is
# (W/G) vr: T_J = (W/G) (VU)_J' vr_JJ^{-1} (VU)_J, and the global T the same
# over all coefficients.
ph_statistics <- function(u, v, scale, terms, vr = NULL) {
    vu <- drop(v %*% u)
    quad <- if (is.null(vr))
        function(j) tryCatch(sum(vu[j] * solve(v[j, j, drop = FALSE], vu[j])),
                             error = function(e) NA_real_)
    else function(j) inverse_form(vu[j], vr[j, j, drop = FALSE])
    chisq <- c(vapply(terms, function(j) scale * quad(j), double(1)),
               global = if (is.null(vr)) scale * sum(u * vu)
                        else scale * quad(seq_along(u)))
    df <- c(lengths(terms), global = length(u))
    table <- cbind(chisq = chisq, df = df,
                   p = stats::pchisq(chisq, df, lower.tail = FALSE))
    list(table = table, slope = scale * vu)
}

# The estimated coefficients of each term (indices into the coefficients),
# named by the term: for a formula fit its term labels, a factor or an
# interaction being one term with all its columns; for a matrix fit, each
# column.  Terms none of whose columns was estimated are left out.
ph_terms <- function(fit) {
    coef_names <- names(fit$coefficients)
    p <- length(coef_names)
    labels <- coef_names
    assign <- seq_len(p)
    if (!is.null(fit$terms)) {
        labels <- attr(fit$terms, "term.labels")
        mf <- fit[["model"]]
        if (!plain_numeric_terms(fit$terms, mf)) {
            # the columns of the model matrix depend on the frame's types and
            # levels, not its values: two rows tell them
            head <- mf[seq_len(min(2L, nrow(mf))), , drop = FALSE]
            x <- tryCatch(model_matrix(fit$terms, head, fit$contrasts),
                          error = function(e) NULL)
            if (is.null(x) || !identical(colnames(x), coef_names))
                x <- fit_covariates(fit)
            assign <- attr(x, "assign")
        }
    }
    cols <- split(seq_len(p), factor(assign, levels = seq_along(labels)))
    names(cols) <- labels
    cols <- lapply(cols, function(j) j[!fit$aliased[j]])
    cols[lengths(cols) > 0L]
}

#' @rdname cox_ph_test
#' @param x A \code{"cox_ph_test"} object.
#' @param digits Significant digits of the statistics.
#' @param ... Further arguments, unused.
#' @export
print.cox_ph_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("Test of proportional hazards: the slope in time of each term's ",
        "scaled Schoenfeld residuals\n", sep = "")
    cat("Time transform: ", ph_transform_label[[x$transform]], "\n", sep = "")
    if (!is.null(x$variance) && x$variance != "model-based")
        cat("Variance of the slopes: ", x$variance, "\n", sep = "")
    cat("\n")
    stats::printCoefmat(x$table, digits = digits, signif.stars = FALSE,
                        P.values = TRUE, has.Pvalue = TRUE, cs.ind = NULL,
                        tst.ind = 1L, zap.ind = 2L, na.print = "NA")
    invisible(x)
}

ph_transform_label <- c(km = "km (1 minus the Kaplan-Meier estimate just before t)",
                        rank = "rank (of the event times)",
                        identity = "identity (time itself)",
                        log = "log (of time)")

## ---- the plot ------------------------------------------------------------------

#' Plot of the scaled Schoenfeld residuals against time
#'
#' Draws, for each coefficient of a term of a \code{"cox_ph_test"} object,
#' its scaled Schoenfeld residuals \eqn{s^*_k}{s*_k} (see
#' \code{\link{cox_ph_test}}) against the transformed event times \eqn{g_k}
#' (the scale on which the test looks for a slope; the axis is labelled with
#' the times themselves), with a smooth curve estimating \eqn{\beta(t)}, a
#' pointwise band around it and the fitted coefficient as a dashed
#' horizontal line. Under proportional hazards the curve stays near the
#' line.
#'
#' \strong{The curve} is the weighted least-squares fit, with the events'
#' case weights, of a natural cubic spline in \eqn{g} with \code{df}
#' coefficients (a line and \code{df - 2} cubic terms, with second
#' derivative 0 at the ends): with \eqn{u} the transformed times rescaled to
#' \eqn{[0, 1]} and knots \eqn{\xi_1 < \dots < \xi_K} at equally spaced
#' quantiles of \eqn{u} (\eqn{K = } \code{df}, fewer when the times have
#' fewer distinct values), the basis is \eqn{1}, \eqn{u} and \eqn{N_k(u)
#' = d_k(u) - d_{K-1}(u)}, \eqn{k = 1, \dots, K-2}, where \eqn{d_k(u) =
#' [(u - \xi_k)_+^3 - (u - \xi_K)_+^3] / (\xi_K - \xi_k)}{d_k(u) = [(u -
#' xi_k)_+^3 - (u - xi_K)_+^3] / (xi_K - xi_k)}. \code{df = 2} draws the
#' straight line whose slope the test looks at.
#'
#' \strong{The band.} Under proportional hazards a scaled residual of
#' coefficient \eqn{j} has variance about \eqn{W V_{jj}}{W V_jj} (the total case
#' weight of the events times the coefficient's variance, the robust one
#' where the test used it), so the
#' curve's value \eqn{B(u)'\hat\gamma}{B(u)' gamma} at \eqn{u} has standard
#' error \eqn{\sqrt{W V_{jj}\, B(u)' (B' \Omega B)^{-1} B(u)}}{sqrt(W V_jj
#' B(u)' (B' Omega B)^{-1} B(u))}, \eqn{B} the basis at the events and
#' \eqn{\Omega}{Omega} their case weights; the band is the curve plus and
#' minus \eqn{z} times it, \eqn{z} the normal quantile of
#' \eqn{(1 + }\code{level}\eqn{) / 2}.
#'
#' @param x A \code{"cox_ph_test"} object from \code{\link{cox_ph_test}}.
#' @param term The term to draw: its number or label as in the rows of
#'   \code{x$table}, or the name of one of its coefficients. A term with
#'   several coefficients (a factor) gets one plot per coefficient, asking
#'   before each new page on an interactive device.
#' @param df The number of coefficients of the natural spline, at least 2
#'   and at most the number of distinct event times.
#' @param level The level of the pointwise band, between 0 and 1; or
#'   \code{NA} for none.
#' @param xlab,ylab,main Axis labels and title; \code{ylab} is by default
#'   \code{"Beta(t) for"} and the coefficient's name.
#' @param ... Further graphical parameters passed to
#'   \code{\link[graphics]{plot}} for the residuals (\code{col}, \code{pch},
#'   \code{cex}, ...).
#' @return Invisibly, what was drawn: a list with one element per
#'   coefficient of the term (named by it), each a list of
#'   \code{points} (a data frame of the event \code{time}, its transform
#'   \code{g} and the scaled Schoenfeld \code{residual}), \code{curve} (a
#'   data frame of 101 points \code{g} across the range of the transformed
#'   times and the curve's \code{fit}, \code{lower} and \code{upper}, the
#'   last two \code{NA} without a band) and \code{coefficient} (the fitted
#'   coefficient).
#' @seealso \code{\link{cox_ph_test}}.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' test <- cox_ph_test(fit)
#' drawn <- plot(test, term = "group")
#' str(drawn[[1]]$curve)
#' plot(test, df = 2, level = 0.9)
#' @export
plot.cox_ph_test <- function(x, term = 1, df = 4, level = 0.95, xlab = "Time",
                             ylab = NULL, main = NULL, ...) {
    cols <- ph_plot_columns(x, term)
    if (!is.numeric(df) || length(df) != 1L || is.na(df) || df < 2 || df != round(df))
        stop("'df' must be a whole number of at least 2", call. = FALSE)
    # a spline with df coefficients needs as many distinct event times
    distinct <- length(unique(x$g))
    if (df > distinct)
        stop("'df' is ", df, ", but the events have ", distinct, " distinct ",
             "time", if (distinct != 1L) "s", ", which support a spline with at ",
             "most ", distinct, " coefficient", if (distinct != 1L) "s",
             call. = FALSE)
    if (length(level) != 1L || !(is.na(level) ||
        (is.numeric(level) && level > 0 && level < 1)))
        stop("'level' must be a number between 0 and 1, or NA", call. = FALSE)
    fit <- x$fit
    resid <- stats::residuals(fit, type = "scaled_schoenfeld")
    if (length(cols) > 1L && grDevices::dev.interactive() &&
        prod(graphics::par("mfcol")) < length(cols)) {
        ask <- grDevices::devAskNewPage(TRUE)
        on.exit(grDevices::devAskNewPage(ask))
    }
    b <- fit$coefficients
    drawn <- lapply(cols, function(j) {
        y <- resid[, j]
        curve <- ph_smooth(x$g, y, x$weights, df,
                           sigma2 = x$event_weight * ph_var(x)[j, j], level = level)
        y_range <- range(y, curve$lower, curve$upper, b[[j]], na.rm = TRUE)
        graphics::plot(x$g, y, xaxt = "n", ylim = y_range, xlab = xlab,
                       ylab = if (is.null(ylab)) paste("Beta(t) for", j) else ylab,
                       main = main, ...)
        ph_time_axis(x)
        if (!is.na(level))
            graphics::polygon(c(curve$g, rev(curve$g)), c(curve$lower, rev(curve$upper)),
                              col = grDevices::adjustcolor("grey50", alpha.f = 0.3),
                              border = NA)
        graphics::lines(curve$g, curve$fit, lwd = 2)
        graphics::abline(h = b[[j]], lty = 2)
        list(points = data.frame(time = x$time, g = x$g, residual = unname(y)),
             curve = curve, coefficient = b[[j]])
    })
    names(drawn) <- cols
    invisible(drawn)
}

# The variance of the coefficients the test used: the robust one for a fit
# with clusters or sampling weights.
ph_var <- function(x) if (is.null(x$var)) x$fit$var else x$var

# The coefficients of the term chosen for the plot.
ph_plot_columns <- function(x, term) {
    terms <- x$terms
    if (length(term) == 1L && !is.na(term)) {
        if (is.numeric(term) && term == round(term) && term >= 1 &&
            term <= length(terms))
            return(terms[[term]])
        if (is.character(term)) {
            if (term %in% names(terms)) return(terms[[term]])
            if (term %in% unlist(terms)) return(term)
        }
    }
    stop("'term' must be the number (1 to ", length(terms), ") or the name of ",
         "a term tested (", paste0("\"", names(terms), "\"", collapse = ", "),
         "), or the name of one of their coefficients", call. = FALSE)
}

# The natural cubic spline of y in g with df coefficients, fitted by least
# squares with weights w, at 101 points across the range of g, with the
# pointwise band for residuals of variance sigma2 (per unit weight).
ph_smooth <- function(g, y, w, df, sigma2, level) {
    lo <- min(g)
    span <- max(g) - lo
    u <- (g - lo) / span
    knots <- unique(stats::quantile(u, seq(0, 1, length.out = df), names = FALSE))
    grid <- seq(0, 1, length.out = 101L)
    basis <- spline_basis(u, knots)
    sw <- sqrt(w)
    q <- qr(basis * sw)
    keep <- q$pivot[seq_len(q$rank)]
    coef <- qr.coef(q, y * sw)[keep]
    at <- spline_basis(grid, knots)[, keep, drop = FALSE]
    fit <- drop(at %*% coef)
    lower <- upper <- rep(NA_real_, length(grid))
    if (!is.na(level)) {
        r <- qr.R(q)[seq_len(q$rank), seq_len(q$rank), drop = FALSE]
        half <- at %*% backsolve(r, diag(q$rank))
        se <- sqrt(sigma2 * rowSums(half^2))
        z <- stats::qnorm((1 + level) / 2)
        lower <- fit - z * se
        upper <- fit + z * se
    }
    data.frame(g = lo + grid * span, fit = fit, lower = lower, upper = upper)
}

# The natural cubic spline basis at u with the given knots (ascending):
# 1, u and d_k(u) - d_{K-1}(u), k = 1 .. K-2.
spline_basis <- function(u, knots) {
    K <- length(knots)
    if (K < 3L) return(cbind(1, u))
    d <- function(k) (pmax(u - knots[k], 0)^3 - pmax(u - knots[K], 0)^3) /
        (knots[K] - knots[k])
    last <- d(K - 1L)
    cbind(1, u, vapply(seq_len(K - 2L), function(k) d(k) - last, u))
}

# The horizontal axis labelled with times, placed at their transforms: pretty
# times for "identity" and "log"; for "km" and "rank", the times at evenly
# spaced transforms rounded to two digits, placed by linear interpolation of
# the transform between event times.
ph_time_axis <- function(x) {
    first <- !duplicated(x$time)
    time <- x$time[first]
    g <- x$g[first]
    if (x$transform == "identity") {
        ticks <- pretty(range(time))
        at <- ticks
    } else if (x$transform == "log") {
        ticks <- grDevices::axisTicks(log10(range(time)), log = TRUE)
        at <- log(ticks)
    } else {
        even <- seq(min(g), max(g), length.out = 6L)
        ticks <- unique(signif(stats::approx(g, time, xout = even, ties = mean)$y, 2L))
        at <- stats::approx(time, g, xout = ticks, ties = mean)$y
    }
    inside <- !is.na(at) & at >= min(g) & at <= max(g)
    graphics::axis(1, at = at[inside], labels = format(ticks[inside]))
}
