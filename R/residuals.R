## Residuals of a fit and its robust (sandwich) variance, from one compiled
## walk over the fitted rows in their sorted order (src/residuals.cpp).

#' Residuals of a Cox model fit
#'
#' Martingale, deviance, score, Schoenfeld and scaled Schoenfeld residuals,
#' and the influence of each observation on the coefficients (dfbeta and
#' dfbetas), all from one walk over the fitted rows in their sorted order.
#'
#' \strong{Notation.} Row \eqn{i} has case weight \eqn{w_i}, status
#' \eqn{\delta_i}, time \eqn{T_i}, covariates \eqn{x_i} and linear predictor
#' \eqn{\eta_i = o_i + (x_i - \bar x)'\beta} as the fit computes it (offset
#' \eqn{o_i}, covariates centred at the fit's means, coefficients of aliased
#' columns counted as zero; after the fit's shift of the offsets, capped to
#' \eqn{[-200, 22]}), with risk \eqn{r_i = w_i e^{\eta_i}}. At an event time
#' \eqn{t} of a stratum, \eqn{S_0} and \eqn{S_1} are the sums of \eqn{r_i}
#' and \eqn{r_i x_i} over the rows at risk in the stratum (\eqn{T_i \ge t}),
#' \eqn{S_0^{tied}} and \eqn{S_1^{tied}} the same sums over the \eqn{d} tied
#' events at \eqn{t}, and \eqn{d_w} their total weight. The tied set has
#' \eqn{K} terms, \eqn{K = d} for Efron ties and \eqn{K = 1} for Breslow;
#' term \eqn{k = 0, \dots, K-1} has the fraction \eqn{f_k = k/d} (0 for
#' Breslow), the weight \eqn{\bar w = d_w / K}, the denominator
#' \eqn{D_k = S_0 - f_k S_0^{tied}}, the mean
#' \eqn{m_k = (S_1 - f_k S_1^{tied}) / D_k} and the hazard
#' \eqn{h_k = \bar w / D_k}. So the events at \eqn{t} are compared with the
#' mean \eqn{\bar a(t) = \frac{1}{K}\sum_k m_k}, the baseline hazard
#' increases by \eqn{h(t) = \sum_k h_k} (as in [cox_baseline_hazard()]) and
#' the hazard-weighted mean by \eqn{a(t) = \sum_k m_k h_k}; over the event
#' times \eqn{s \le t} of the stratum, \eqn{\Lambda(t) = \sum_s h(s)} and
#' \eqn{A(t) = \sum_s a(s)}.
#'
#' A row at risk through the event times up to its own time has
#' \eqn{\Lambda_i = \Lambda(T_i)} and \eqn{A_i = A(T_i)}. Under Efron ties an
#' event tied with others leaves the risk set gradually over the terms of its
#' own tied set, counting term \eqn{k} with weight \eqn{1 - f_k}: it has
#' \eqn{\Lambda_i = \Lambda(T_i-) + \sum_k (1 - f_k) h_k} and
#' \eqn{A_i = A(T_i-) + \sum_k (1 - f_k) m_k h_k}, \eqn{T_i-} meaning the event
#' times before \eqn{T_i}. With these,
#' \describe{
#'   \item{martingale}{\eqn{M_i = \delta_i - e^{\eta_i} \Lambda_i}: the
#'     observed minus the expected number of events of the row;}
#'   \item{deviance}{\eqn{\mathrm{sign}(M_i) \sqrt{-2 [M_i + \delta_i
#'     \log(\delta_i - M_i)]}}{sign(M_i) sqrt(-2 [M_i + delta_i log(delta_i
#'     - M_i)])}, a symmetrised martingale residual;}
#'   \item{score}{\eqn{L_i = \delta_i (x_i - \bar a(T_i)) - e^{\eta_i}
#'     (x_i \Lambda_i - A_i)}, one column per coefficient: the row's
#'     contribution to the score, so that \eqn{\sum_i w_i L_i} is the score
#'     of the fit (zero at convergence);}
#'   \item{schoenfeld}{\eqn{s_i = x_i - \bar a(T_i)} for each event row, so
#'     that \eqn{\sum_i w_i s_i} is the score as well;}
#'   \item{scaled_schoenfeld}{\eqn{\beta + W V s_i}, with \eqn{V} the
#'     model-based variance matrix of the coefficients and \eqn{W} the total
#'     case weight of the events (their number without weights): its mean
#'     over time estimates the coefficient, and a trend in time a departure
#'     from proportional hazards;}
#'   \item{dfbeta}{\eqn{V (w_i L_i)}, the change of the coefficients when
#'     the row is left out, to first order (\eqn{\hat\beta - \hat\beta_{(i)}});}
#'   \item{dfbetas}{the dfbeta of each coefficient divided by its model-based
#'     standard error \eqn{\sqrt{V_{jj}}}.}
#' }
#' \eqn{\sum_i w_i M_i} is zero in each stratum. Without case weights the
#' plain sums of the score and martingale residuals are the score and zero;
#' with them, the residuals are those of one observation of the row, and
#' the sums that give the score take the weights.
#'
#' \strong{Interval data.} For a fit of (`start`, `stop`] rows
#' (`fit$intervals` `TRUE`), row \eqn{i} is at risk at the event times
#' \eqn{s} with \eqn{start_i < s \le T_i}{start_i < s <= T_i}, \eqn{T_i} its stop time: \eqn{S_0} and
#' \eqn{S_1} at \eqn{t} are sums over the rows with \eqn{start_i < t \le T_i}{start_i < t <= T_i}, and the
#' row counts only its own event times, \deqn{M_i = \delta_i - e^{\eta_i}
#' (\Lambda_i - \Lambda(start_i)),}{M_i = delta_i - e^eta_i (Lambda_i -
#' Lambda(start_i)),} \deqn{L_i = \delta_i (x_i - \bar a(T_i)) - e^{\eta_i}
#' (x_i (\Lambda_i - \Lambda(start_i)) - (A_i - A(start_i))),}{L_i = delta_i
#' (x_i - abar(T_i)) - e^eta_i (x_i (Lambda_i - Lambda(start_i)) - (A_i -
#' A(start_i))),} with \eqn{\Lambda_i}{Lambda_i} and \eqn{A_i} at the row's stop
#' time as above and \eqn{\Lambda(start_i)}{Lambda(start_i)},
#' \eqn{A(start_i)} summed over the event times \eqn{s \le start_i} of its
#' stratum; the other types follow from these as above. With several rows per
#' subject, `collapse = id` gives each subject's residuals: for a
#' follow-up split into pieces ([cox_split()]) they are those of the
#' unsplit data.
#'
#' \strong{Rows and columns.} Martingale and deviance residuals come one per
#' row, score, dfbeta and dfbetas as a matrix with one row per row of the
#' data, in the order of the data; with `na.action = na.exclude` the rows
#' that were removed come back as `NA`. Rows with weight 0 were left out of
#' the fit: their martingale, deviance and score residuals are `NA`, and
#' their dfbeta and dfbetas 0 (leaving them out changes nothing). Schoenfeld
#' and scaled Schoenfeld residuals have one row per event row of the fit,
#' ordered by stratum and then time (as the fit sorted them), with the event
#' times as the attribute `"time"` and, for a fit with strata, the strata as
#' the attribute `"stratum"` (a factor). The rows are named by the row names
#' of the data (for the Schoenfeld types, those of the event rows), as
#' `residuals()` of an `lm` fit are: a data frame's own row names, or its row
#' numbers "1", "2", ... when it has none of its own; for [cox_fit_matrix()],
#' the row names of `x`, if any. Columns of coefficients dropped
#' as linearly dependent are `NA`.
#'
#' \strong{collapse.} `collapse = id` sums the residuals of the rows of each
#' value of `id` (for several rows per subject): `collapse` has one value
#' per row of the data the fit kept, or one per row before `na.action` when
#' it removed some. The result has one row per distinct value, in sorted
#' order and named by them; rows that are `NA` (removed by `na.action`, or of
#' weight 0) add nothing, and a value none of whose rows was fitted gets
#' `NA`. The sums are taken in the sorted order of the fit. Deviance
#' residuals are formed from the sums of the martingale residuals and of the
#' events, \eqn{\mathrm{sign}(M) \sqrt{-2 [M + N \log((N - M)/N)]}}{sign(M)
#' sqrt(-2 [M + N log((N - M)/N)])} for \eqn{N} events; Schoenfeld residuals,
#' one per event, cannot be collapsed.
#'
#' @param object A `"cox_fit"` object that kept its data (`keep_data = TRUE`).
#' @param type The type of residual: `"martingale"` (the default),
#'   `"deviance"`, `"score"`, `"schoenfeld"`, `"scaled_schoenfeld"`,
#'   `"dfbeta"` or `"dfbetas"`.
#' @param collapse `NULL`, or a vector of ids whose rows are summed (see
#'   Details).
#' @param ... Further arguments, unused.
#' @return A numeric vector (martingale, deviance) or matrix (the others);
#'   see Details.
#' @seealso [cox_fit()] for the robust variance, built from the dfbeta
#'   residuals; [cox_baseline_hazard()].
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' head(residuals(fit))
#' sum(residuals(fit))                      # zero
#' colSums(residuals(fit, type = "score"))  # the score at the fit: zero
#' head(residuals(fit, type = "schoenfeld"))
#' # influence of each matched pair on the coefficient
#' head(residuals(fit, type = "dfbeta", collapse = leukemia$pair))
#' @export
residuals.cox_fit <- function(object,
                              type = c("martingale", "deviance", "score",
                                       "schoenfeld", "scaled_schoenfeld",
                                       "dfbeta", "dfbetas"),
                              collapse = NULL, ...) {
    type <- check_choice(type, residual_types, "type")
    need_kept_data(object, "residuals()")
    names <- names(object$coefficients)
    if (type %in% c("schoenfeld", "scaled_schoenfeld")) {
        if (!is.null(collapse))
            stop("'collapse' sums the rows of each id, but ", type, " residuals ",
                 "have one row per event: use it with martingale, deviance, ",
                 "score, dfbeta or dfbetas residuals", call. = FALSE)
        r <- fit_residual_walk(object, type)
        row <- attr(r, "row")
        attr(r, "row") <- NULL
        if (any(object$aliased)) r[, object$aliased] <- NA
        rn <- own_row_names(object)
        dimnames(r) <- list(if (!is.null(rn)) rn[row], names)
        attr(r, "time") <- object[["time"]][row]
        strata <- object[["strata"]]
        if (!is.null(strata))
            attr(r, "stratum") <- stratum_factor_of(object, as.integer(strata[row]))
        return(r)
    }
    # collapsed deviance residuals are formed from the sums of the martingale ones
    r <- fit_residual_walk(object, if (type == "deviance" && !is.null(collapse))
                                       "martingale" else type)
    if (is.matrix(r)) {
        if (any(object$aliased)) r[, object$aliased] <- NA
        dimnames(r) <- list(own_row_names(object), names)
    } else {
        names(r) <- own_row_names(object)
    }
    if (!is.null(collapse))
        return(collapse_residuals(object, r, collapse, type))
    stats::napredict(object$na.action, r)
}

residual_types <- c("martingale", "deviance", "score", "schoenfeld",
                    "scaled_schoenfeld", "dfbeta", "dfbetas")

# The Schoenfeld residuals of a fit for the proportional-hazards test: resid
# (one row per event row of the fit, in the fit's sorted order, one column
# per coefficient, 0 for aliased ones), the events' time, stratum code (1
# without strata), row (index into the fit's kept rows) and case weight.
schoenfeld_residuals <- function(fit) {
    need_kept_data(fit, "schoenfeld_residuals()")
    resid <- fit_residual_walk(fit, "schoenfeld")
    row <- attr(resid, "row")
    attr(resid, "row") <- NULL
    dimnames(resid) <- list(NULL, names(fit$coefficients))
    strata <- fit[["strata"]]
    list(resid = resid, time = fit[["time"]][row],
         stratum = if (is.null(strata)) rep(1L, length(row))
                   else as.integer(strata[row]),
         row = row, weights = fit[["weights"]][row])
}

# The walk over data in the caller's order: `order` the fitted rows sorted,
# `x` a covariate matrix or list of columns, `coef` with aliased columns 0,
# `use` the columns to compute, `start` the rows' starts for data with late
# entries (NULL: none).  See src/residuals.cpp for `what`; the result is the
# residuals themselves (for the Schoenfeld types with the events' rows as
# attribute "row"), or for "sandwich" a list.
residual_walk <- function(what, order, time, status, weights, offset, shift,
                          strata, x, coef, means, use, ties, var = NULL,
                          cluster = NULL, start = NULL) {
    storage.mode(status) <- "integer"
    if (!is.null(strata)) strata <- as.integer(strata)
    if (!is.null(var)) var <- matrix(as.double(var), nrow(var), ncol(var))
    .Call("cox_residual_walk", as.integer(order),
          if (!is.null(start)) start_positions(order, start, strata),
          if (!is.null(start)) as.double(start),
          as.double(time), status, as.double(weights), as.double(offset),
          as.double(shift), strata, x, as.double(coef), as.double(means),
          as.logical(use), if (ties == "efron") 1L else 0L, what, var, cluster,
          PACKAGE = "tolvanex")
}

# For data with late entries: the sorted positions 1 .. length(order)
# ordered by stratum and then start (a stable sort of the sorted rows, so that it does
# not depend on the caller's order), the order in which rows leave the
# risk sets of the backward walk.
start_positions <- function(order, start, strata) {
    s <- start[order]
    if (is.null(strata)) order(s, method = "radix")
    else order(strata[order], s, method = "radix")
}

# The walk over the data a fit kept, at its coefficients.
fit_residual_walk <- function(fit, what) {
    b <- fit$coefficients
    b[fit$aliased] <- 0
    needs_var <- what %in% c("dfbeta", "dfbetas", "scaled_schoenfeld")
    residual_walk(what, fit$order, fit[["time"]], fit[["status"]],
                  fit[["weights"]], fit[["offset"]], fit$offset_shift,
                  fit[["strata"]], survival_covariates(fit), b, fit$means,
                  !fit$aliased, fit$ties, var = if (needs_var) fit$var,
                  start = fit[["start"]])
}

# Row names of the kept rows, as residuals() of an lm fit has them: those
# of the model frame (the data's own, or its row numbers), or of the matrix
# of a matrix fit.
own_row_names <- function(object) {
    mf <- object[["model"]]
    if (is.null(mf)) return(rownames(object[["x"]]))
    rownames(mf)
}

# sign(M) sqrt(-2 [M + N log((N - M) / N)]) for N events and martingale
# residual M (N log(...) taken as 0 when N = 0); rounding can take the
# bracket a hair above 0, where the residual is 0.  For one row (N = 0 or 1)
# the walk does the same operations.
deviance_residuals <- function(m, events) {
    inner <- m
    ev <- which(events > 0)
    inner[ev] <- m[ev] + events[ev] * log((events[ev] - m[ev]) / events[ev])
    inner <- -2 * inner
    inner[inner < 0] <- 0
    sign(m) * sqrt(inner)
}

# The rows of residuals r (kept rows, not padded) summed by the values of
# `collapse`, in the fit's sorted order.
collapse_residuals <- function(object, r, collapse, type) {
    n <- NROW(r)
    na <- object$na.action
    if (is.factor(collapse)) collapse <- as.vector(collapse)
    if (!is.atomic(collapse) || !is.null(dim(collapse)))
        stop("'collapse' must be a vector of ids, one per row of the data",
             call. = FALSE)
    excluded <- inherits(na, "exclude")
    if (length(collapse) == n + length(na) && length(na) > 0L) {
        ids <- collapse
        kept <- seq_along(collapse)[-na]
        collapse <- collapse[-na]
        if (!excluded) ids <- collapse
    } else if (length(collapse) == n) {
        ids <- collapse
        kept <- seq_len(n)
    } else {
        stop("'collapse' must have one value per row of the data (", n,
             if (length(na) > 0L) paste0(", or ", n + length(na),
                                         " before 'na.action'"),
             "), not ", length(collapse), call. = FALSE)
    }
    if (anyNA(collapse))
        stop("'collapse' must not contain NA values (element ",
             kept[which(is.na(collapse))[1L]], ")", call. = FALSE)
    # the fitted rows in the fit's sorted order; the others are NA or 0
    rows <- c(object$order, setdiff(seq_len(n), object$order))
    values <- if (is.matrix(r)) r[rows, , drop = FALSE] else r[rows]
    # groups formed from the values, labelled so that distinct values whose
    # labels would coincide stay apart
    levels <- sort(unique(ids[!is.na(ids)]))
    group <- match(plain_values(collapse[rows]), plain_values(levels))
    if (type == "deviance")
        values <- cbind(values, ifelse(is.na(values), NA, object[["status"]][rows]))
    sums <- rowsum(values, group, reorder = TRUE, na.rm = TRUE)
    # a group counts only its fitted rows: rows of weight 0 have dfbeta 0
    # but were not fitted
    fitted <- seq_len(n) <= length(object$order)
    counted <- rowsum(as.numeric(fitted & !is.na(if (is.matrix(values)) values[, 1L]
                                                 else values)), group, reorder = TRUE)
    sums[counted[, 1L] == 0, ] <- NA
    out <- matrix(NA_real_, length(levels), ncol(sums),
                  dimnames = list(value_labels(levels), colnames(sums)))
    out[as.integer(rownames(sums)), ] <- sums
    if (type == "deviance")
        return(stats::setNames(deviance_residuals(out[, 1L], out[, 2L]),
                               rownames(out)))
    if (!is.matrix(r)) return(stats::setNames(out[, 1L], rownames(out)))
    colnames(out) <- colnames(r)
    out
}

## ---- the robust variance ----------------------------------------------------

# cluster as given to either interface: NULL, or a vector or factor with one
# value per row and no NA.
check_cluster <- function(cluster, n) {
    if (is.null(cluster)) return(NULL)
    cluster <- cluster_vector(cluster)
    check_length(cluster, n, "'cluster'")
    if (anyNA(cluster))
        stop("'cluster' must not contain NA values (element ",
             which(is.na(cluster))[1L], ")", call. = FALSE)
    cluster
}

cluster_vector <- function(cluster) {
    if (inherits(cluster, "POSIXlt")) cluster <- as.POSIXct(cluster)
    if (!is.atomic(cluster) || !is.null(dim(cluster)))
        stop("'cluster' must be a vector or factor with one value per ",
             "observation, not ", if (is.list(cluster)) "a list" else "a matrix",
             call. = FALSE)
    cluster
}

# Cluster codes 1 .. G for the fitted rows (positive weight), numbered in the
# sorted order of the values (the order of the levels for a factor), so that
# they do not depend on the order of the rows; 0 for the other rows.
cluster_codes <- function(cluster, weights) {
    v <- if (is.factor(cluster)) as.integer(cluster) else cluster
    values <- sort(unique(v[weights > 0]), method = "radix")
    codes <- match(v, values)
    codes[is.na(codes)] <- 0L
    codes
}

# The robust variance of a fit just made, from the data it was given (in
# the caller's order; cluster NULL for every row its own cluster): the
# sandwich V B V at the estimate and the robust score test at the initial
# coefficients, U' B^-1 U, with B the sum over clusters of g g' and g the
# cluster's sum of weighted score residuals.
# For a fit that keeps no data, with non-integer case weights and neither
# clusters nor robust = TRUE: the sandwich with every row its own cluster that
# its summary and tests use, formed now from the data at hand (it cannot be
# formed later without them), as `weights_robust`; vcov() stays model-based.
keep_weights_robust <- function(fit, keep_data, src, time, status, strata,
                                weights, offset, start = NULL) {
    if (keep_data || all(weights == trunc(weights))) return(fit)
    r <- add_robust(fit, src, time, status, strata, weights, offset, NULL, NULL,
                    start)
    fit$weights_robust <- r[c("robust_var", "robust_score", "n_clusters")]
    fit
}

add_robust <- function(fit, src, time, status, strata, weights, offset,
                       cluster, cluster_by, start = NULL) {
    x <- if (is.null(src$x)) src$cols else src$x
    use <- !fit$aliased
    codes <- if (!is.null(cluster)) cluster_codes(cluster, weights)
    check_cluster_count(if (is.null(codes)) sum(weights > 0) else max(0L, codes),
                        sum(use), !is.null(cluster))
    walk <- function(coef, var) {
        coef[!use] <- 0
        residual_walk("sandwich", fit$order, time, status, weights, offset,
                      fit$offset_shift, strata, x, coef, fit$means, use,
                      fit$ties, var = var, cluster = codes, start = start)
    }
    at_fit <- walk(fit$coefficients, fit$var)
    v <- at_fit$sandwich
    # V B V is symmetric, but its two triangles are rounded differently:
    # the upper one is kept for both
    low <- lower.tri(v)
    v[low] <- t(v)[low]
    dimnames(v) <- dimnames(fit$var)
    underflow_warning(v, fit$var, use)
    at_init <- walk(fit$init, NULL)
    u <- at_init$score[use]
    meat <- at_init$meat[use, use, drop = FALSE]
    fit$robust_var <- v
    fit$robust_score <- if (!any(use)) 0 else
        tryCatch(drop(crossprod(u, solve(meat, u))), error = function(e) NA_real_)
    fit$cluster_by <- cluster_by
    fit$n_clusters <- as.integer(at_fit$clusters)
    fit
}

# The robust variance needs two clusters at least among the rows fitted; with
# no more clusters than coefficients it is singular, since the clusters'
# score sums add up to zero and so span at most G - 1 dimensions.
check_cluster_count <- function(clusters, p, given) {
    if (clusters < 2L)
        stop(if (given) "'cluster' takes a single value over the rows fitted (those with positive weight)"
             else "robust = TRUE needs at least two rows with positive weight",
             ": the robust variance needs at least two clusters", call. = FALSE)
    if (p > 0L && clusters <= p)
        warning("the robust variance is singular: ", clusters, " clusters for ",
                p, " coefficient", if (p > 1L) "s", " (the clusters' scores add ",
                "up to zero, so its rank is at most ", clusters - 1L, "); its ",
                "standard errors and tests are not reliable", call. = FALSE)
}

# A robust variance whose diagonal underflowed to 0 (or to a subnormal
# number) where the model-based one did not: its standard errors, z and
# p-values are meaningless.
underflow_warning <- function(v, model_var, use) {
    d <- diag(v)[use]
    tiny <- d < .Machine$double.xmin & diag(model_var)[use] > 0
    if (any(tiny))
        warning("the robust variance of ", paste(names(d)[tiny], collapse = ", "),
                " underflowed to ", if (all(d[tiny] == 0)) "0" else "almost 0",
                ": its standard error and tests are not meaningful; rescale ",
                "the weights or covariates", call. = FALSE)
}
