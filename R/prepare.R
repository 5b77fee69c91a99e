## The prepared view of the data and the fit built on it.
##
## Both interfaces check their arguments, then hand the same things to
## cox_engine(): the covariates as a "source" (see below), the response (with
## start times for interval data), the stratum codes, the weights and the
## offsets, all in the caller's row order.
## The engine leaves out rows with weight 0, puts the rest in a canonical
## order, shifts the offsets, calls the compiled fit, refits without columns
## found to be aliased, checks the answer and shapes the "cox_fit" object.

## ---- covariate sources -------------------------------------------------------

# The covariates as the engine reads them, column by column: a numeric
# matrix (the matrix interface, or a model matrix), or a list of numeric
# columns of the model frame when the model matrix would only be a copy of
# them.  Either way no copy of the covariates is made beyond the sorted one
# the compiled fit works on.
matrix_source <- function(x) {
    names <- colnames(x)
    p <- ncol(x)
    if (is.null(names)) names <- if (p > 0L) paste0("x", seq_len(p)) else character()
    list(x = x, cols = NULL, p = p, names = names)
}

columns_source <- function(cols, names) {
    list(x = NULL, cols = cols, p = length(cols), names = names)
}

# Column j at the given rows (all rows when rows is NULL).
source_col <- function(src, j, rows = NULL) {
    if (!is.null(src$x)) {
        if (is.null(rows)) src$x[, j] else src$x[rows, j]
    } else {
        if (is.null(rows)) src$cols[[j]] else src$cols[[j]][rows]
    }
}

# A fresh double matrix of columns `keep` at rows `ord`, in that order.  It is
# the value of the call and bound to nothing, so the compiled fit, which
# centres its covariates in place, sees it unshared and makes no copy.
source_sorted <- function(src, ord, keep = seq_len(src$p)) {
    if (length(keep) == src$p)
        return(.Call("cox_gather", if (is.null(src$x)) src$cols else src$x, ord,
                     PACKAGE = "tolvanex"))
    .Call("cox_gather", lapply(keep, function(j) source_col(src, j)), ord,
          PACKAGE = "tolvanex")
}

# One pass over the rows (all when NULL): the linear predictor x b (when b
# is given), each column's smallest and largest value and its count of NA
# and NaN.
source_scan <- function(src, b = NULL, rows = NULL) {
    .Call("cox_scan", if (is.null(src$x)) src$cols else src$x,
          if (is.null(rows)) NULL else as.integer(rows),
          if (is.null(b)) NULL else as.double(b), PACKAGE = "tolvanex")
}

# The covariates checked in one pass: NA, NaN and infinite values are errors
# naming the first offending element.  The source comes back with each
# column's range (over all rows), which the checks of the answer use.
check_covariates <- function(src, what) {
    s <- source_scan(src)
    label <- function(j) {
        named <- if (!is.null(src$x)) colnames(src$x)[j] else src$names[j]
        if (is.null(named)) j else sQuote(named, FALSE)
    }
    if (any(s$missing > 0)) {
        j <- which(s$missing > 0)[1L]
        k <- which(is.na(source_col(src, j)))[1L]
        stop(what, " must not contain NA or NaN values (row ", k, ", column ",
             label(j), ")", call. = FALSE)
    }
    if (any(s$lower == -Inf | s$upper == Inf)) {
        j <- which(s$lower == -Inf | s$upper == Inf)[1L]
        k <- which(!is.finite(source_col(src, j)))[1L]
        stop(what, " must not contain infinite values (row ", k, ", column ",
             label(j), ")", call. = FALSE)
    }
    src$lower <- s$lower
    src$upper <- s$upper
    src
}

## ---- canonical order ----------------------------------------------------------

# The rows `rows` (all when NULL) sorted by stratum and time, and within equal
# (stratum, time) by status, start time (interval data), weight, offset and
# the covariates in column order.  The order depends only on the rows'
# contents, so any permutation of the input gives the same sorted data and
# the same bits.  Rows still tied after the first keys are refined one
# covariate at a time, reading only the tied rows of each column.
canonical_order <- function(rows, strata, time, status, weights, offset, src,
                            start = NULL) {
    pick <- function(v) if (is.null(rows)) v else v[rows]
    constant <- function(v) length(v) == 0L || min(v) == max(v)
    keys <- list(time, status)
    if (!is.null(strata)) keys <- c(list(strata), keys)
    if (!is.null(start) && !constant(start)) keys <- c(keys, list(start))
    # a key equal on every row orders nothing
    if (!constant(weights)) keys <- c(keys, list(weights))
    if (!constant(offset)) keys <- c(keys, list(offset))
    keys <- lapply(keys, pick)
    j <- 0L
    if (src$p > 0L) {
        j <- 1L
        keys <- c(keys, list(source_col(src, 1L, rows)))
    }
    o <- do.call(order, c(keys, list(method = "radix")))
    ord <- if (is.null(rows)) o else rows[o]
    m <- length(ord)
    if (m < 2L) return(ord)
    # Rows tied on every key are tied on the last one: look there first,
    # which with a continuous covariate settles everything.
    last <- keys[[length(keys)]][o]
    cand <- which(last[2:m] == last[seq_len(m - 1L)])
    if (length(cand) == 0L) return(ord)
    same <- logical(m - 1L)
    same[cand] <- TRUE
    for (k in keys[-length(keys)])
        same[cand] <- same[cand] & k[o[cand]] == k[o[cand + 1L]]
    # Rows still tied are refined one covariate at a time, reading only the
    # tied rows of each column.
    while (j < src$p && any(same)) {
        j <- j + 1L
        pos <- which(c(same, FALSE) | c(FALSE, same))
        run <- cumsum(c(TRUE, !same))[pos]
        tied <- ord[pos]
        v <- source_col(src, j, tied)
        oo <- order(run, v, method = "radix")
        ord[pos] <- tied[oo]
        vs <- v[oo]
        L <- length(pos)
        # pairs of positions that are not adjacent end a run: same is FALSE there
        same[pos[-L]] <- same[pos[-L]] & vs[-1L] == vs[-L]
    }
    ord
}

## ---- the engine -------------------------------------------------------------

# src: covariate source; time, status, strata (codes or NULL), weights,
# offset and start (NULL for right-censored data): checked, in the caller's
# row order.  x_name names the covariates in the one error the compiled fit
# itself can give.
cox_engine <- function(src, time, status, strata, weights, offset, ties, init,
                       control, x_name, start = NULL) {
    positive <- weights > 0
    rows <- if (all(positive)) NULL else which(positive)
    n <- if (is.null(rows)) length(time) else length(rows)
    if (n == 0L)
        stop("every row has weight 0: there are no observations to fit",
             call. = FALSE)
    nevent <- if (is.null(rows)) sum(status) else sum(status[rows])
    if (nevent == 0L)
        stop("there are no events: every observation", if (!is.null(rows))
             " with positive weight", " is censored, so nothing can be estimated",
             call. = FALSE)
    ord <- canonical_order(rows, strata, time, status, weights, offset, src,
                           start)
    if (!is.unsorted(ord) && n == length(time)) ord <- NULL  # already in order
    sorted <- function(v) if (is.null(ord)) v else v[ord]
    s_time <- sorted(time)
    s_status <- sorted(status)
    s_strata <- if (is.null(strata)) NULL else sorted(strata)
    if (is.null(start)) {
        check_information(src, ord, s_time, s_status, s_strata, is.null(rows))
    } else {
        s_start <- sorted(start)
        check_information_intervals(src, ord, s_start, s_time, s_status, s_strata)
        # the rows by stratum and start, for their exits from the risk set;
        # the radix sort is stable, so the order depends on the sorted data
        # alone
        start_order <- if (is.null(s_strata)) order(s_start, method = "radix")
                       else order(s_strata, s_start, method = "radix")
    }

    # The partial likelihood does not change when a constant is added to
    # every linear predictor; the compiled fit caps them to [-200, 22], so
    # the offsets are shifted to put the largest at 0.  The maximum is exact
    # whatever the row order.
    s_offset <- sorted(offset)
    shift <- max(s_offset)
    if (shift != 0) s_offset <- s_offset - shift
    s_ends <- if (is.null(s_strata)) integer(n)
              else as.integer(c(s_strata[-1L] != s_strata[-n], TRUE))
    s_weights <- sorted(weights)
    ties_code <- if (ties == "efron") 1L else 0L
    scale_code <- if (control$scale) 1L else 0L
    run <- function(keep, b0, max_iter = control$max_iter) {
        tryCatch(
            if (is.null(start))
                .Call("coxfit6", max_iter, s_time, s_status,
                      source_sorted(src, ord, keep), s_offset, s_weights, s_ends,
                      ties_code, control$eps, control$chol_tol, b0, scale_code,
                      PACKAGE = "tolvanex")
            else
                .Call("coxfit_intervals", max_iter, s_start, s_time, s_status,
                      source_sorted(src, ord, keep), s_offset, s_weights, s_ends,
                      start_order, ties_code, control$eps, control$chol_tol, b0,
                      scale_code, PACKAGE = "tolvanex"),
            error = function(e)
                stop(sub("^'covariates'", x_name, conditionMessage(e)),
                     call. = FALSE))
    }

    p <- src$p
    keep <- seq_len(p)
    r <- run(keep, init)
    means <- r$means
    aliased <- rep(FALSE, p)
    repeat {
        r <- settle(r, run, keep, control$eps)
        dropped <- aliased_columns(r, length(keep))
        if (!any(dropped)) break
        # The model without the aliased columns, so that every coefficient
        # reported is that of the model that was actually estimable.
        aliased[keep[dropped]] <- TRUE
        keep <- keep[!dropped]
        r <- run(keep, init[keep])
    }
    # (a variance can overflow to Inf for a covariate on a tiny scale; that
    # is its value, not a failure)
    if (any(!is.finite(r$coef[seq_along(keep)])) || anyNA(r$imat) ||
        any(!is.finite(r$loglik)))
        stop("the fit gave non-finite estimates: the covariates are too large ",
             "for the risk-set sums (", x_name, "); rescale or transform them",
             call. = FALSE)

    coef <- stats::setNames(rep(NA_real_, p), src$names)
    coef[keep] <- r$coef[seq_along(keep)]
    var <- matrix(0, p, p, dimnames = list(src$names, src$names))
    var[keep, keep] <- r$imat
    u <- stats::setNames(rep(NA_real_, p), src$names)
    u[keep] <- r$u
    fit <- list(
        coefficients = coef, var = var, loglik = r$loglik, score = r$sctest,
        u = u, means = stats::setNames(means, src$names), iter = r$iter,
        flag = r$flag, converged = isTRUE(r$converged),
        convergence_note = r$note,
        aliased = stats::setNames(aliased, src$names),
        n = n, nevent = as.integer(nevent), intervals = !is.null(start),
        ties = ties,
        init = stats::setNames(init, src$names), control = control,
        nstrata = if (is.null(strata)) 1L else length(attr(strata, "levels")),
        strata_levels = attr(strata, "levels"),
        weighted = any(weights != 1),
        n_zero_weight = length(time) - n,
        offset_shift = shift)
    # the reference profile of the curves and predictions: the means with
    # the case weights, summed over the fitted rows in their sorted order;
    # with every weight 1 these are the compiled fit's own means, bit for bit
    # (1 * x is x and the weights sum to n exactly), so nothing is read again
    fit$weighted_means <- if (!fit$weighted) fit$means else stats::setNames(
        .Call("cox_weighted_means", if (is.null(src$x)) src$cols else src$x,
              as.integer(if (is.null(ord)) seq_len(n) else ord),
              as.double(weights), PACKAGE = "tolvanex"), src$names)
    class(fit) <- "cox_fit"
    fit_warnings(fit, src, rows, offset - shift)
    fit$order <- if (is.null(ord)) seq_len(n) else ord
    fit
}

# After the compiled fit: whether it converged.  Its convergence test is
# relative, so it can never pass at a log partial likelihood of 0 (a model
# without covariates whose risk sets are single rows, or a coefficient
# running off to infinity): a fit that reached the iteration limit within
# eps of 0 counts as converged, evaluated once more at that point so that
# its rank and variance are known.
settle <- function(r, run, keep, eps) {
    if (r$flag == 1000L && abs(r$loglik[2L]) <= eps && r$iter > 0L) {
        at <- run(keep, r$coef[seq_along(keep)], max_iter = 0L)
        at$iter <- r$iter
        at$loglik <- r$loglik
        at$sctest <- r$sctest
        r <- at
    }
    if (r$flag == 1000L && r$iter > 0L) r <- settle_rounding(r, run, keep, eps)
    r$converged <- r$flag != 1000L && r$iter > 0L
    r
}

# A fit that reached the iteration limit only because its log partial
# likelihood stopped changing within its rounding error: near the maximum,
# a step can come out worse by a few units in the last place, and the step
# halving that follows never ends.  Evaluated again at its coefficients, the
# gain a Newton step promises there, half the score statistic U' I^-1 U, is
# below the convergence tolerance relative to the log likelihood (or below
# its rounding error, when eps asks for less): the fit has converged, with
# a note saying how, and keeps the compiled fit's numbers (all taken at those
# coefficients) with the rank of its information matrix as its flag.  A fit
# still climbing promises more and is left as it is.
settle_rounding <- function(r, run, keep, eps) {
    at <- run(keep, r$coef[seq_along(keep)], max_iter = 0L)
    loglik <- at$loglik[1L]
    # (an information matrix that is not positive semi-definite says nothing
    # about the gain)
    if (!is.finite(loglik) || !is.finite(at$sctest) || at$flag == 1000L ||
        at$flag < 0L)
        return(r)
    rounding <- 64 * .Machine$double.eps * abs(loglik)
    if (!(at$sctest / 2 <= max(eps * abs(loglik), rounding))) return(r)
    r$flag <- at$flag
    r$note <- paste0("Converged at the iteration limit: the log partial ",
                     "likelihood stopped changing within its rounding error")
    r
}

# Columns the decomposition dropped as linearly dependent: their rows and
# columns of the variance matrix are zero.  When the rank is full none was
# dropped, even if a variance underflowed to zero.
aliased_columns <- function(r, p) {
    if (p == 0L) return(logical())
    if (r$flag != 1000L && abs(r$flag) >= p) return(rep(FALSE, p))
    v <- matrix(r$imat, p, p)
    diag(v) == 0 & colSums(v != 0) == 0
}

# Refuses data that hold no information about the coefficients: at every
# event time the rows at risk in its stratum have the same covariate values
# (a single row, say), so the partial likelihood does not depend on them.
# The largest risk set of a stratum is that of its first event time, and it
# contains all the others, so only those are looked at, one column at a time
# until one varies.
check_information <- function(src, ord, time, status, strata, all_rows) {
    if (src$p == 0L) return(invisible())
    ev <- which(status == 1L)
    # one stratum whose first event is at its first time: every row is at
    # risk then, and a column that varies at all varies in that risk set
    if (is.null(strata) && all_rows && time[ev[1L]] == time[1L] &&
        any(src$upper > src$lower))
        return(invisible())
    if (is.null(strata)) {
        at_risk <- which(time >= time[ev[1L]])
        start <- c(TRUE, logical(length(at_risk) - 1L))
        group <- rep(1L, length(at_risk))
    } else {
        # data sorted by stratum and time: the first event of each stratum
        # is the first of its events in this order
        first_event <- ev[!duplicated(strata[ev])]
        first <- rep(Inf, max(strata))
        first[strata[first_event]] <- time[first_event]
        at_risk <- which(time >= first[strata])
        s <- strata[at_risk]
        start <- c(TRUE, s[-1L] != s[-length(s)])
        group <- cumsum(start)
    }
    rows <- if (is.null(ord)) at_risk else ord[at_risk]
    for (j in seq_len(src$p)) {
        v <- source_col(src, j, rows)
        if (any(v != v[start][group])) return(invisible())
    }
    no_information(strata)
}

no_information <- function(strata) {
    stop("no information about the coefficients: at every event time the ",
         "observations at risk", if (!is.null(strata)) " in its stratum",
         " have the same covariate values (for example a single observation), ",
         "so the partial likelihood does not depend on the coefficients",
         if (!is.null(strata)) "; look at how 'strata' divides the data",
         call. = FALSE)
}

# The same check for interval data, whose risk sets are not nested: the
# rows at risk at t are those with start < t <= time.  The risk set of each
# stratum's first event time is looked at first, which settles the common
# case; otherwise each column in turn, until one varies within the risk set
# of some event time: there the rows at risk in its stratum outnumber those
# that also share the event row's value.  The arguments are in sorted order.
check_information_intervals <- function(src, ord, start, time, status, strata) {
    if (src$p == 0L) return(invisible())
    m <- length(time)
    s <- if (is.null(strata)) rep(1L, m) else strata
    ev <- which(status == 1L)
    first_event <- ev[!duplicated(s[ev])]
    first <- rep(NA_real_, max(s))
    first[s[first_event]] <- time[first_event]
    t1 <- first[s]
    at_risk <- which(!is.na(t1) & start < t1 & time >= t1)
    runs <- s[at_risk]
    lead <- c(TRUE, runs[-1L] != runs[-length(runs)])
    group <- cumsum(lead)
    pick <- function(rows) if (is.null(ord)) rows else ord[rows]
    for (j in seq_len(src$p)) {
        v <- source_col(src, j, pick(at_risk))
        if (any(v != v[lead][group])) return(invisible())
    }
    in_stratum <- rows_at_risk(s, start, time, s[ev], time[ev])
    for (j in seq_len(src$p)) {
        v <- source_col(src, j, ord)
        code <- pair_codes(s, v)
        if (any(rows_at_risk(code, start, time, code[ev], time[ev]) < in_stratum))
            return(invisible())
    }
    no_information(strata)
}

# The number of rows of group g[k] at risk at t[k] (start < t <= time), for
# each k, rows' groups `group`: those whose start is below t less those
# whose time is.
rows_at_risk <- function(group, start, time, g, t) {
    count_below(group, start, g, t) - count_below(group, time, g, t)
}

# For each query k, the number of points with group gp == gq[k] and value
# tp < tq[k] (tp <= tq[k] with or_equal).  One sort of points and queries
# together, by group, value and (at equal values) queries before points, or
# after them with or_equal; then a running count of points.
count_below <- function(gp, tp, gq, tq, or_equal = FALSE) {
    np <- length(tp)
    g <- c(gp, gq)
    o <- order(g, c(tp, tq), rep(if (or_equal) 0:1 else 1:0, c(np, length(tq))),
               method = "radix")
    point <- o <= np
    upto <- cumsum(point)
    gs <- g[o]
    lead <- c(TRUE, gs[-1L] != gs[-length(gs)])
    before_group <- (upto - point)[lead][cumsum(lead)]
    out <- integer(length(tq))
    q <- which(!point)
    out[o[q] - np] <- upto[q] - before_group[q]
    out
}

# Integer codes of the pairs (a, b).
pair_codes <- function(a, b) {
    o <- order(a, b, method = "radix")
    as_ <- a[o]
    bs <- b[o]
    m <- length(o)
    new <- c(TRUE, as_[-1L] != as_[-m] | bs[-1L] != bs[-m])
    code <- integer(m)
    code[o] <- cumsum(new)
    code
}

## ---- warnings about the answer ----------------------------------------------

fit_warnings <- function(fit, src, rows, offset) {
    names <- names(fit$coefficients)
    aliased <- fit$aliased
    if (any(aliased))
        warning(sum(aliased), " coefficient", if (sum(aliased) > 1L) "s",
                " not estimated because of linearly dependent columns (set to NA): ",
                paste(names[aliased], collapse = ", "), call. = FALSE)
    variance_underflow(fit)
    b <- fit$coefficients
    b[aliased] <- 0
    infinite <- infinite_coefficients(fit, src, rows)
    if (length(infinite))
        warning("the estimate", if (length(infinite) > 1L) "s", " of ",
                paste(infinite, collapse = ", "), if (length(infinite) > 1L)
                " appear" else " appears", " to run off to infinity (a group ",
                "with no events, or a covariate that separates events from ",
                "censored times): the estimate and its standard error are not ",
                "meaningful", call. = FALSE)
    if (fit$flag == 1000L)
        warning("the fit did not converge in ", fit$control$max_iter,
                " iterations: the log partial likelihood was still changing. ",
                "Try a larger 'max_iter' in cox_control(), and look for a ",
                "covariate that separates the events perfectly (its ",
                "coefficient would be infinite)", call. = FALSE)
    else if (fit$flag < 0L)
        warning("the information matrix is not positive semi-definite, so ",
                "the standard errors and tests are not valid; check the case ",
                "weights, and try removing nearly collinear columns or ",
                "rescaling extreme covariates", call. = FALSE)
    if (!is.null(rows)) offset <- offset[rows]
    capped_warning(fit, src, rows, offset, fit$init, "initial")
    # a coefficient running off to infinity caps rows by itself: said above
    if (length(infinite) == 0L)
        capped_warning(fit, src, rows, offset, b, "final")
}

# A variance of an estimated coefficient that underflowed to 0 (or to a
# subnormal number): the information overflowed, as it does for covariates
# near the largest doubles, and the standard error, z and p-value are
# meaningless.
variance_underflow <- function(fit) {
    d <- diag(fit$var)
    tiny <- !fit$aliased & d < .Machine$double.xmin
    if (any(tiny))
        warning("the variance of ", paste(names(fit$coefficients)[tiny],
                                          collapse = ", "),
                " underflowed to ", if (all(d[tiny] == 0)) "0" else "almost 0",
                " (the information overflowed): the standard error",
                if (sum(tiny) > 1L) "s", " and tests are not meaningful; ",
                "rescale the covariate", if (sum(tiny) > 1L) "s", call. = FALSE)
}

# A coefficient is taken to run off to infinity when the log hazard ratio it
# gives across the observed range of its covariate exceeds 10 in absolute
# value (a hazard ratio above 22000) while its Wald z is below 2 in absolute
# value: the likelihood kept rising along that coefficient, leaving an
# estimate that large and that uncertain.  A real effect of that size is
# estimated precisely.  The ranges over all rows bound those over the rows
# fitted, which are looked at only when that bound is exceeded.
infinite_coefficients <- function(fit, src, rows) {
    b <- fit$coefficients
    z <- abs(b / sqrt(diag(fit$var)))
    flagged <- function(range) !fit$aliased & is.finite(b) & (is.na(z) | z < 2) &
        abs(b) * range > 10
    out <- flagged(src$upper - src$lower)
    if (any(out) && !is.null(rows)) {
        s <- source_scan(src, rows = rows)
        out <- flagged(s$upper - s$lower)
    }
    names(b)[which(out)]
}

# The compiled fit caps each linear predictor to [-200, 22]; a row capped at
# the initial or the final coefficients makes the estimates approximate.
# The columns' ranges bound the linear predictors; only when the bound
# leaves that range are they computed.
capped_warning <- function(fit, src, rows, offset, b, when) {
    b[is.na(b)] <- 0
    means <- fit$means
    reach <- sum(abs(b) * pmax(src$upper - means, means - src$lower))
    if (max(offset) + reach <= 22 && min(offset) - reach >= -200)
        return(invisible())
    lp <- offset - sum(means * b)
    if (any(b != 0)) lp <- lp + source_scan(src, b, rows)$lin_pred
    capped <- which(lp > 22 | lp < -200)
    if (length(capped) == 0L) return(invisible())
    use <- if (is.null(rows)) capped else rows[capped]
    share <- vapply(seq_along(b), function(j)
        if (b[j] == 0) 0 else sum(abs((source_col(src, j, use) - means[j]) * b[j])),
        double(1))
    top <- if (any(share > 0)) names(b)[which.max(share)] else "the offset"
    many <- length(capped) > 1L
    warning(length(capped), if (many) " observations have" else " observation has",
            " a linear predictor outside [-200, 22] at the ", when,
            " coefficients: ", if (many) "their risks were" else "its risk was",
            " capped, so the estimates are approximate. The largest contribution to ",
            if (many) "them" else "it", " comes from ", top,
            "; try transforming or rescaling it", call. = FALSE)
}

## ---- kept data and refits -----------------------------------------------------

# The covariates of a fit, one row per kept observation in the caller's
# order; for formula fits rebuilt from the kept model frame.
fit_covariates <- function(fit) {
    if (!isTRUE(fit$keep_data))
        stop("the fit kept no data (keep_data = FALSE): refit with ",
             "keep_data = TRUE", call. = FALSE)
    if (!is.null(fit[["x"]])) return(fit[["x"]])
    model_matrix(fit$terms, fit[["model"]], fit$contrasts)
}

# The same model on the same rows with only covariate columns `keep`.
refit_columns <- function(fit, keep) {
    x <- fit_covariates(fit)
    if (is.logical(keep)) keep <- which(keep)
    x <- x[, keep, drop = FALSE]
    out <- cox_engine(check_covariates(matrix_source(x), "the model matrix"),
                      fit[["time"]], fit[["status"]],
                      fit[["strata"]], fit[["weights"]], fit[["offset"]],
                      fit$ties, unname(fit$init[keep]), fit$control,
                      "the model matrix", fit[["start"]])
    out <- keep_fit_data(out, fit[["time"]], fit[["status"]], fit[["strata"]],
                         fit[["weights"]], fit[["offset"]], TRUE, fit[["start"]])
    out$x <- x
    for (k in c("strata_by", "strata_key", "strata_columns",
                "strata_variables", "n_id", "id", "id_by"))
        out[[k]] <- fit[[k]]
    out$call <- fit$call
    out
}

keep_fit_data <- function(fit, time, status, strata, weights, offset, keep,
                          start = NULL) {
    fit$keep_data <- keep
    if (keep) {
        fit$start <- start
        fit$time <- time
        fit$status <- status
        fit$weights <- weights
        fit$offset <- offset
        fit$strata <- strata
    } else {
        fit$order <- NULL
    }
    fit
}
