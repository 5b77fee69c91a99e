## Restricted mean survival time: the area under each survival curve up to
## a time tau, with its standard error by the variance of the curve's own
## estimator (Kaplan-Meier, Cox model curves, adjusted curves).

#' Restricted mean survival time
#'
#' The area under each curve from its start to `tau`: the expected time
#' free of the event within the window, \eqn{\mu(\tau) = \int_{t_0}^{\tau}
#' S(t)\, dt}{mu(tau) = integral of S(t) dt from t_0 to tau}, with its standard error and a normal interval, and with
#' `compare = TRUE` the differences and ratios of the curves' areas.
#'
#' \strong{Area.} Each curve starts at \eqn{t_0}, the start of its plot:
#' time 0, or the earliest time of its data when that is negative, or the
#' earliest entry time of interval data. With the curve's times \eqn{t_1 <
#' \dots < t_m \le \tau} and \eqn{S_0 = 1},
#' \deqn{\mu(\tau) = (t_1 - t_0) + \sum_{j=1}^{m} S(t_j)\, \ell_j,\quad
#'   \ell_j = \min(t_{j+1}, \tau) - t_j}{mu(tau) = (t_1 - t_0) + sum_j S(t_j)
#'   l_j,  l_j = min(t_{j+1}, tau) - t_j}
#' (\eqn{t_{m+1} = \tau}).
#'
#' \strong{Kaplan-Meier curves} (class `"kaplan_meier"`): with \eqn{d_j}
#' the weighted events and \eqn{Y_j} the weighted number at risk at
#' \eqn{t_j} and \eqn{A_j = \int_{t_j}^{\tau} S(t)\, dt}{A_j = integral of S(t) dt
#' from t_j to tau},
#' \deqn{\mathrm{Var}\, \mu(\tau) = \sum_{t_j \le \tau} A_j^2
#'   \frac{d_j}{Y_j (Y_j - d_j)}}{Var mu(tau) = sum_{t_j <= tau} A_j^2 d_j /
#'   (Y_j (Y_j - d_j))}
#' (a term with \eqn{A_j = 0} is 0). Curves of different groups are
#' independent.
#'
#' \strong{Cox model curves} ([cox_survival()], times `NULL`): the delta
#' method through the curve's estimator. With \eqn{r} the profile's
#' relative risk, \eqn{\Lambda(t) = r \Lambda_0(t)}, \eqn{h(t) = c
#' \Lambda_0(t) - A(t)} and \eqn{g_j = -S(t_j) \ell_j}{g_j = -S(t_j) l_j}, a change of the
#' baseline increment at event time \eqn{u} moves \eqn{\mu} by
#' \eqn{c(u) = r \sum_{t_j \ge u} g_j} and a change of the coefficients by
#' \eqn{G = r \sum_j g_j h(t_j)}, so that
#' \deqn{\mathrm{Var}\, \mu(\tau) = \sum_u a(u)\, c(u)^2 + G' V G,}{Var
#'   mu(tau) = sum_u a(u) c(u)^2 + G' V G,}
#' \eqn{a(u) = \sum_k \bar w / D_k^2}{a(u) = sum_k wbar / D_k^2} the baseline's own variance term at
#' \eqn{u} (see [cox_survival()]); the covariance of two curves is the same
#' form with the \eqn{c} and \eqn{G} of each (zero in the first term for
#' curves of different strata).
#'
#' \strong{Adjusted curves} ([cox_adjusted_survival()], times `NULL`): with
#' \eqn{B_s} and \eqn{H} of its help page at the curve's times,
#' \eqn{c_s(t_j) = -\sum_{l \ge j} \ell_l B_s(t_l)}{c_s(t_j) = -sum_{l >= j} l_l B_s(t_l)} for stratum \eqn{s} and
#' \eqn{G = -\sum_l \ell_l H(t_l)}{G = -sum_l l_l H(t_l)}, and the variance \eqn{\sum_s \sum_j
#' \Delta v_s(t_j) c_s(t_j)^2 + G'VG}{sum_s sum_j dv_s(t_j) c_s(t_j)^2 + G'VG}, \eqn{\Delta v_s(t_j)}{dv_s(t_j)} the increase of
#' the stratum's variance term from the previous time to \eqn{t_j}.
#'
#' \strong{Robust variance} (curves made with `variance = "robust"`): each
#' cluster \eqn{g} moves \eqn{\mu} by \eqn{\sum_u c(u) \alpha_g(u) + G' D_g}{sum_u c(u) alpha_g(u) + G' D_g}, with \eqn{\alpha_g(u)} its influence on the baseline increment at
#' \eqn{u} and \eqn{D_g} its dfbeta (see [cox_survival()]); the
#' (co)variances are the sums over clusters of the products. This keeps
#' every cluster's influence at every time in memory and is refused when
#' that is above 5e7 values.
#'
#' \strong{Intervals and comparisons.} The interval is \eqn{\mu \pm q\,
#' \mathrm{se}}{mu -+ q se}, \eqn{q} the \eqn{(1 + } `conf_level`\eqn{)/2} normal
#' quantile. For curves \eqn{k < l}, the difference \eqn{\mu_k - \mu_l}
#' has variance \eqn{v_k + v_l - 2 v_{kl}} and the log of the ratio
#' \eqn{\mu_k / \mu_l} the variance \eqn{v_k / \mu_k^2 + v_l / \mu_l^2 - 2
#' v_{kl} / (\mu_k \mu_l)}; the ratio's interval is the exponential of
#' that of its log, and each p-value is the two-sided normal one of no
#' difference (of a ratio of 1).
#'
#' @param curves A `"cox_survival"` object: Kaplan-Meier curves, curves of
#'   [cox_survival()] or of [cox_adjusted_survival()], made at every event
#'   time (`times = NULL`).
#' @param tau The end of the window: a single positive finite number, no
#'   later than any curve's last time (the last time, event or censoring,
#'   of its data).
#' @param conf_level Level of the intervals, in (0, 1).
#' @param compare If `TRUE`, every pairwise difference and ratio of the
#'   curves' areas as well.
#' @return A data frame of class `"cox_rmst"` with one row per curve:
#'   `curve` (its label), `tau`, `rmst`, `std_err`, `lower`, `upper`; with
#'   `compare = TRUE`, its attribute `"comparisons"` is a data frame with one
#'   row per pair: `curve_1`, `curve_2`, `difference`, `difference_std_err`,
#'   `difference_lower`, `difference_upper`, `difference_p`, `ratio`,
#'   `ratio_lower`, `ratio_upper`, `ratio_p`. The attribute `"covariance"`
#'   holds the covariance matrix of the areas.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
#' rmst(s, tau = 20, compare = TRUE)
#' rmst(cox_adjusted_survival(fit, "group"), tau = 20)
#' # Kaplan-Meier curves of independent groups
#' rmst(kaplan_meier(cbind(time, status) ~ group, data = leukemia), tau = 20,
#'      compare = TRUE)
#' @export
rmst <- function(curves, tau, conf_level = 0.95, compare = FALSE) {
    if (!inherits(curves, "cox_survival"))
        stop("'curves' must be survival curves (a \"cox_survival\" object)",
             call. = FALSE)
    if (!is.numeric(tau) || length(tau) != 1L || !is.finite(tau) || tau <= 0)
        stop("'tau' must be a single positive finite number", call. = FALSE)
    tau <- as.double(tau)
    check_conf_level(conf_level)
    check_flag(compare, "compare")
    if (!is.null(curves$times))
        stop("'curves' were made at chosen times; the area needs them at ",
             "every event time: make them with times = NULL", call. = FALSE)
    km <- inherits(curves, "kaplan_meier")
    adjusted <- inherits(curves, "cox_adjusted_survival")
    view <- if (adjusted) pooled_fit_view(curves$fit) else curves$fit
    spans <- stratum_spans(view)
    labels <- curve_labels(curves)$full
    k <- nrow(curves$curves)
    pieces <- lapply(seq_len(k), function(i) {
        tab <- curve_table(curves, i)
        span <- spans[[as.integer(curves$curves$stratum[i])]]
        if (tau > span$end)
            stop("'tau' = ", format(tau), " is beyond the last time of curve ",
                 sQuote(labels[i], FALSE), " (", format(span$end), ")",
                 call. = FALSE)
        origin <- min(span$origin, tab$time)
        if (tau <= origin)
            stop("'tau' = ", format(tau), " is not after the start of curve ",
                 sQuote(labels[i], FALSE), " (", format(origin), ")",
                 call. = FALSE)
        rmst_piece(tab, origin, tau)
    })
    area <- vapply(pieces, function(p) p$area, 0)
    cov <- if (km) diag(vapply(seq_len(k), function(i)
                   km_rmst_var(curve_table(curves, i), pieces[[i]]), 0), k)
           else if (adjusted) adjusted_rmst_cov(curves, pieces)
           else cox_rmst_cov(curves, pieces)
    se <- sqrt(pmax(diag(cov), 0))
    z <- stats::qnorm((1 + conf_level) / 2)
    out <- data.frame(curve = labels, tau = tau, rmst = area, std_err = se,
                      lower = area - z * se, upper = area + z * se,
                      stringsAsFactors = FALSE)
    attr(out, "conf_level") <- conf_level
    attr(out, "covariance") <- cov
    if (compare && k > 1L) attr(out, "comparisons") <- rmst_compare(out, cov, z)
    class(out) <- c("cox_rmst", "data.frame")
    out
}

# One curve's area up to tau from its table (time, surv) and start: the
# times within the window, their survival and the length each holds.
rmst_piece <- function(tab, origin, tau) {
    keep <- tab$time <= tau
    t <- tab$time[keep]
    s <- tab$surv[keep]
    m <- length(t)
    len <- if (m) c(t[-1L], tau) - t else double()
    area <- (if (m) t[1L] else tau) - origin
    if (m) area <- area + sum(s * len)
    list(rows = which(keep), time = t, surv = s, len = len, area = area)
}

# The Kaplan-Meier variance of the area: A_j the area from t_j to tau.
km_rmst_var <- function(tab, piece) {
    if (length(piece$rows) == 0L) return(0)
    A <- double_cumsum(piece$surv * piece$len, backward = TRUE)
    d <- tab$event_weight[piece$rows]
    y <- tab$risk_weight[piece$rows]
    term <- ifelse(A == 0 | d == 0, 0, A^2 * d / (y * (y - d)))
    sum(term)
}

# The covariance of the areas of Cox model curves: for each curve its c(u)
# over the walk's rows and its G, combined by the model or robust variance.
cox_rmst_cov <- function(x, pieces) {
    fit <- x$fit
    w <- survival_walk(fit, NULL, with_mean = TRUE)
    info <- x$curves
    prof <- survival_profiles(fit, x$newdata, x$strata)
    # the profile of each curve, ordered as cox_survival() orders them
    map <- profile_curves(prof, as.integer(w$strata[, 1L]))
    b <- survival_coef(fit)
    p <- length(b)
    rows <- length(w$time)
    k <- nrow(info)
    C <- matrix(0, rows, k)
    G <- matrix(0, p, k)
    for (i in seq_len(k)) {
        pc <- prof$x[map$profile_index[i], ] - reference_means(fit)
        r <- exp((prof$offset[map$profile_index[i]] - offset_shift(fit)) +
                 sum(pc * b))
        pc <- matrix(pc, 1L)
        piece <- pieces[[i]]
        at <- info$first[i] - 1L + piece$rows
        g <- -piece$surv * piece$len
        C[at, i] <- r * double_cumsum(g, backward = TRUE)
        if (p > 0L && length(at)) {
            h <- w$cumhaz[at] * pc[rep(1L, length(at)), , drop = FALSE] -
                w$mean[at, , drop = FALSE]
            G[, i] <- r * colSums(g * h)
        }
    }
    rmst_combine(fit, x$variance, w$stratum, w$time, w$cumvar, C, G)
}

# The same for adjusted curves, from the sums the curves kept.
adjusted_rmst_cov <- function(x, pieces) {
    fit <- x$fit
    parts <- x$parts
    nt <- nrow(parts$cumvar)
    nruns <- ncol(parts$cumvar)
    p <- length(fit$coefficients)
    k <- nrow(x$curves)
    C <- matrix(0, nt * nruns, k)
    G <- matrix(0, p, k)
    for (i in seq_len(k)) {
        piece <- pieces[[i]]
        j <- piece$rows
        if (length(j) == 0L) next
        for (s in seq_len(nruns)) {
            B <- parts$risk[j, s, i]
            C[(s - 1L) * nt + j, i] <- -double_cumsum(piece$len * B, backward = TRUE)
        }
        if (p > 0L)
            G[, i] <- -colSums(piece$len * matrix(parts$h[j, , i], length(j), p))
    }
    rmst_combine(fit, x$variance, parts$stratum, parts$time,
                 as.vector(parts$cumvar), C, G)
}

# The covariance of areas whose changes are sum_u c(u) dL0(u) + G' dbeta:
# c over the rows of a walk (runs of strata, increasing times), G one
# column per curve.  Model: sum_u a(u) c_k(u) c_l(u) + G_k' V G_l, a the
# increments of cumvar within each run.  Robust: each cluster's influence
# on the increments and on the coefficients, summed over clusters.
rmst_combine <- function(fit, variance, stratum, time, cumvar, C, G) {
    rows <- length(stratum)
    first <- c(TRUE, stratum[-1L] != stratum[-rows])
    p <- nrow(G)
    zero_aliased <- function(v) {
        v <- matrix(as.double(v), p, p)
        v[fit$aliased, ] <- 0
        v[, fit$aliased] <- 0
        v
    }
    if (variance == "model") {
        a <- cumvar - ifelse(first, 0, c(0, cumvar[-rows]))
        out <- crossprod(C, a * C)
        if (p > 0L) out <- out + crossprod(G, zero_aliased(fit$var) %*% G)
        return(out)
    }
    size <- as.double(max(fit$n_clusters, 1)) * rows
    if (size > 5e7)
        stop("the robust variance of the area keeps every cluster's influence ",
             "at every time: too large here (", format(size), " values); use ",
             "curves with variance = \"model\"", call. = FALSE)
    parts <- curve_influence(fit, stratum, time, with_clusters = TRUE)
    # sum_u c(u) (a_g(u) - a_g(u-)) = sum_u a_g(u) (c(u) - c(u+)), within runs
    last <- c(first[-1L], TRUE)
    e <- C - rbind(C[-1L, , drop = FALSE], 0) * !last
    me <- parts$clusters %*% e
    out <- crossprod(me)
    if (p > 0L) {
        cross <- crossprod(e, parts$cross) %*% G
        out <- out + cross + t(cross) +
            crossprod(G, zero_aliased(fit[["robust_var"]]) %*% G)
    }
    out
}

# Every pairwise difference and ratio of the areas.
rmst_compare <- function(tab, cov, z) {
    k <- nrow(tab)
    pairs <- which(upper.tri(diag(k)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
    i <- pairs[, 1L]
    j <- pairs[, 2L]
    mu <- tab$rmst
    vi <- cov[cbind(i, i)]
    vj <- cov[cbind(j, j)]
    vij <- cov[cbind(i, j)]
    diff <- mu[i] - mu[j]
    se_d <- sqrt(pmax(vi + vj - 2 * vij, 0))
    lr <- log(mu[i] / mu[j])
    se_r <- sqrt(pmax(vi / mu[i]^2 + vj / mu[j]^2 - 2 * vij / (mu[i] * mu[j]), 0))
    data.frame(curve_1 = tab$curve[i], curve_2 = tab$curve[j],
               difference = diff, difference_std_err = se_d,
               difference_lower = diff - z * se_d, difference_upper = diff + z * se_d,
               difference_p = 2 * stats::pnorm(-abs(diff / se_d)),
               ratio = exp(lr), ratio_lower = exp(lr - z * se_r),
               ratio_upper = exp(lr + z * se_r),
               ratio_p = 2 * stats::pnorm(-abs(lr / se_r)),
               stringsAsFactors = FALSE)
}

#' @rdname rmst
#' @param x A `"cox_rmst"` object.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @export
print.cox_rmst <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    level <- attr(x, "conf_level")
    lv <- format(level, digits = 3)
    cat("Restricted mean survival time up to ", format_digits(x$tau[1L], 7L),
        " (", lv, " intervals)\n", sep = "")
    cols <- list(curve = as.character(x$curve),
                 rmst = format_digits(x$rmst, digits),
                 std_err = format_digits(x$std_err, digits),
                 lower = format_digits(x$lower, digits),
                 upper = format_digits(x$upper, digits))
    names(cols)[4:5] <- paste(lv, c("lower", "upper"))
    cat(table_lines(cols, rep(1L, nrow(x))), sep = "\n")
    cmp <- attr(x, "comparisons")
    if (!is.null(cmp)) {
        cat("\nDifferences and ratios\n")
        cols <- list(curves = paste(cmp$curve_1, "vs", cmp$curve_2),
                     difference = format_digits(cmp$difference, digits),
                     std_err = format_digits(cmp$difference_std_err, digits),
                     lower = format_digits(cmp$difference_lower, digits),
                     upper = format_digits(cmp$difference_upper, digits),
                     p = format.pval(cmp$difference_p, digits = digits),
                     ratio = format_digits(cmp$ratio, digits),
                     ratio_lower = format_digits(cmp$ratio_lower, digits),
                     ratio_upper = format_digits(cmp$ratio_upper, digits),
                     ratio_p = format.pval(cmp$ratio_p, digits = digits))
        cat(table_lines(cols, rep(1L, nrow(cmp))), sep = "\n")
    }
    invisible(x)
}
