## The robust (cluster) variance of the baseline hazard, the survival curves
## and the predictions at each row's time: each cluster's summed influence
## on the cumulative hazard, through the baseline increments and through the
## coefficients, squared and summed over the clusters.  The parts that need
## the clusters come from one compiled walk (src/curve_influence.cpp).

# The variance to use: "model" or "robust"; by default the robust one when
# the fit has it (and `by_default` allows it).  Called after
# curve_robust_fit(), which gives fits with sampling weights theirs.
curve_variance <- function(fit, variance, by_default = TRUE) {
    robust <- !is.null(fit[["robust_var"]])
    if (identical(variance, c("model", "robust")))
        return(if (robust && by_default) "robust" else "model")
    variance <- check_choice(variance, c("model", "robust"), "variance")
    if (variance == "robust" && !robust)
        stop("'variance' = \"robust\" needs a fit with a robust variance: ",
             "refit with 'cluster' (the cluster of each row) or robust = TRUE",
             call. = FALSE)
    variance
}

# The fit whose robust variance the curves use: a fit with case weights
# that are not all whole numbers (sampling weights) and no robust variance
# of its own gets, when variance = "robust" is asked for, the sandwich with
# every row its own cluster that summary() and the tests use.  (Its curves
# keep the model variance by default, as for any fit without cluster or
# robust = TRUE.)
curve_robust_fit <- function(fit, variance) {
    if (!identical(variance, "robust") || !is.null(fit[["robust_var"]]) ||
        !fractional_weights(fit))
        return(fit)
    with_robust(fit)
}

# The walk of survival_walk() with the variance terms of `variance`: for
# "robust", cumvar is the sum over clusters of the squared influence on the
# baseline, and quad, for each profile, the rest of the robust variance
# (over r(z)^2): 2 h' C(t) + h' V_R h.
curve_walk <- function(fit, times, centred, variance, with_mean = FALSE) {
    if (variance == "model")
        return(survival_walk(fit, times, centred, with_mean = with_mean))
    robust <- fit
    robust$var <- fit[["robust_var"]]
    w <- survival_walk(robust, times, centred, with_mean = TRUE)
    parts <- curve_influence(fit, w$stratum, w$time)
    p <- ncol(parts$cross)
    cross <- if (p > 0L) {
        # h = c L0 - A, so h'C = L0 (C c) - A'C
        w$cumhaz * (parts$cross %*% centred) - rowSums(w$mean * parts$cross)
    } else matrix(0, length(w$time), ncol(centred))
    va <- pmax(parts$va, 0)
    w$cumvar <- va
    # rounding must not take the sum of the parts below 0
    w$quad <- pmax(w$quad + 2 * cross, -va)
    dim(w$quad) <- c(length(w$time), ncol(centred))
    w$cross <- parts$cross
    w
}

# The cluster code of each kept row (0 for rows of weight 0), or NULL when
# every row is its own cluster.
fit_cluster_codes <- function(fit) {
    mf <- fit[["model"]]
    cluster <- if (!is.null(mf)) mf[["(cluster)"]] else fit[["cluster"]]
    if (is.null(cluster)) {
        if (!is.null(fit[["cluster_by"]]))
            stop("'fit': the fit did not keep its clusters, which the robust ",
                 "variance of curves needs: refit it", call. = FALSE)
        return(NULL)
    }
    weights <- fit[["weights"]]
    v <- if (is.factor(cluster)) as.integer(cluster) else cluster
    if (is.integer(v) && length(v) > 0L) {
        # integer values over a short range: the rank of each value among
        # those of the fitted rows by a table, the codes of cluster_codes()
        # without sorting
        lo <- min(v)
        span <- as.double(max(v)) - lo + 1
        if (span <= 4 * length(v)) {
            at <- v - lo + 1L
            used <- tabulate(at[weights > 0], as.integer(span)) > 0L
            codes <- cumsum(used)[at]
            codes[!used[at]] <- 0L
            return(codes)
        }
    }
    as.integer(cluster_codes(cluster, weights))
}

# At each output row of a walk (stratum codes, times): va, the sum over
# clusters g of a_g(t)^2, and cross, V sum_g a_g(t) U_g (one row per output
# row), with a_g the cluster's influence on the baseline and U_g its sum of
# weighted score residuals; with with_clusters, also clusters, a_g(t) itself
# (one row per cluster, one column per output row).
curve_influence <- function(fit, out_stratum, out_time, with_clusters = FALSE) {
    b <- survival_coef(fit)
    p <- length(b)
    # (NA only in rows of weight 0, which the walk does not read)
    score <- fit_residual_walk(fit, "score")
    v <- matrix(as.double(fit$var), p, p)
    v[fit$aliased, ] <- 0
    v[, fit$aliased] <- 0
    status <- fit[["status"]]
    storage.mode(status) <- "integer"
    strata <- fit[["strata"]]
    if (!is.null(strata)) strata <- as.integer(strata)
    start <- fit[["start"]]
    start_order <- if (!is.null(start))
        as.integer(start_positions(fit$order, start, strata))
    .Call("cox_curve_influence", as.integer(fit$order), start_order,
          if (!is.null(start)) as.double(start), as.double(fit[["time"]]),
          status, as.double(fit[["weights"]]), as.double(fit[["offset"]]),
          as.double(offset_shift(fit)), strata, survival_covariates(fit),
          as.double(b), as.double(reference_means(fit)), rep(TRUE, p),
          if (fit$ties == "efron") 1L else 0L, fit_cluster_codes(fit), score, v,
          as.integer(out_stratum), as.double(out_time), with_clusters,
          PACKAGE = "tolvanex")
}

# The robust standard error of each row's cumulative hazard at its own
# time (over its relative risk), from the walk w at every event time, the
# rows' walk rows `at` (0: before the first event time) and their h(t).
robust_row_se <- function(fit, w, at, from, h) {
    if (!is.null(from) && any(from > 0L, na.rm = TRUE))
        return(robust_interval_se(fit, w, at, from, h))
    parts <- curve_influence(fit, w$stratum, w$time)
    p <- ncol(h)
    hit <- which(at > 0L)
    va <- double(length(at))
    va[hit] <- pmax(parts$va[at[hit]], 0)
    quad <- double(length(at))
    if (p > 0L) {
        cross <- matrix(0, length(at), p)
        cross[hit, ] <- parts$cross[at[hit], , drop = FALSE]
        quad <- rowSums((h %*% fit[["robust_var"]]) * h) + 2 * rowSums(h * cross)
    }
    sqrt(pmax(va + quad, 0))
}

# The same over each row's own interval (start, stop] of interval data:
# each cluster's influence on L0(t) - L0(s0) is a_g(t) - a_g(s0), whose
# squares need the clusters' a_g at both times (the walk gives them at every
# event time: clusters x event times, kept in memory), and h is already the
# difference h(t) - h(s0).
robust_interval_se <- function(fit, w, at, from, h) {
    size <- as.double(max(fit$n_clusters, 1)) * (length(w$time) + length(at))
    if (size > 5e7)
        stop("variance = \"robust\" over the rows' own (start, stop] ",
             "intervals keeps every cluster's influence at every event time ",
             "and at every row: too large here (", format(size), " values); ",
             "use variance = \"model\"", call. = FALSE)
    parts <- curve_influence(fit, w$stratum, w$time, with_clusters = TRUE)
    miss <- is.na(at) | is.na(from)
    at[miss] <- 0L
    from[miss] <- 0L
    m <- cbind(0, parts$clusters)
    va <- colSums((m[, at + 1L, drop = FALSE] - m[, from + 1L, drop = FALSE])^2)
    quad <- double(length(at))
    p <- ncol(h)
    if (p > 0L) {
        cross <- rbind(0, parts$cross)
        d <- cross[at + 1L, , drop = FALSE] - cross[from + 1L, , drop = FALSE]
        quad <- rowSums((h %*% fit[["robust_var"]]) * h) + 2 * rowSums(h * d)
    }
    se <- sqrt(pmax(va + quad, 0))
    se[miss] <- NA_real_
    se
}
