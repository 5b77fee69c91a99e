# The robust variance of survival curves, the baseline hazard and the
# predictions at each row's time: against a reference that forms each row's
# influence on the cumulative hazard straight from its formula, the split
# follow-up that must give the unsplit answer, the model variance left as it
# was, and the choice of variance.

curve_data <- function(n = 36, seed = 1) {
    set.seed(seed)
    d <- data.frame(time = sample(10, n, replace = TRUE) + 0,
                    status = rbinom(n, 1, 0.7), x1 = rnorm(n),
                    g = factor(sample(c("a", "b"), n, replace = TRUE)),
                    s = sample(1:2, n, replace = TRUE), w = runif(n, 0.5, 2),
                    off = rnorm(n, sd = 0.2), id = sample(12, n, replace = TRUE))
    d$start <- ifelse(runif(n) < 0.4, d$time - sample(1:3, n, replace = TRUE), -1)
    d$start <- pmin(d$start, d$time - 0.5)
    d
}

# Each row's influence on the baseline cumulative hazard at the means of
# stratum attr(times, "stratum"), at fixed coefficients, at each time of
# `times` (rows x times), from the
# derivative of every increment in the row's weight (times the weight).
reference_baseline_influence <- function(fit, x, times) {
    time <- fit[["time"]]; status <- fit[["status"]]; w <- fit[["weights"]]
    start <- fit[["start"]]
    if (is.null(start)) start <- rep(-Inf, length(time))
    stratum <- if (is.null(fit[["strata"]])) rep(1L, length(time))
               else as.integer(fit[["strata"]])
    b <- coef(fit); b[is.na(b)] <- 0
    cx <- sweep(x, 2L, fit$means)
    e <- exp(fit[["offset"]] + drop(cx %*% b))
    efron <- fit$ties == "efron"
    s <- attr(times, "stratum")
    infl <- matrix(0, length(time), length(times))
    for (u in sort(unique(time[status == 1 & stratum == s]))) {
        risk <- stratum == s & start < u & time >= u
        tied <- risk & time == u & status == 1
        d <- sum(tied); dw <- sum(w[tied])
        s0 <- sum((w * e)[risk]); s0t <- sum((w * e)[tied])
        ks <- if (efron) seq_len(d) - 1 else 0
        frac <- if (efron) ks / d else 0
        wbar <- if (efron) dw / d else dw
        den <- s0 - frac * s0t
        # derivative of sum_k wbar / D_k in w_i
        deriv <- tied * sum((wbar / dw) / den) -
            e * (risk * sum(wbar / den^2) - tied * sum(frac * wbar / den^2))
        for (j in which(times >= u)) infl[, j] <- infl[, j] + w * deriv
    }
    infl
}

# h(t) = c L0(t) - A(t) per time of one stratum, from its formula.
reference_h <- function(fit, x, times, cz) {
    time <- fit[["time"]]; status <- fit[["status"]]; w <- fit[["weights"]]
    start <- fit[["start"]]
    if (is.null(start)) start <- rep(-Inf, length(time))
    stratum <- if (is.null(fit[["strata"]])) rep(1L, length(time))
               else as.integer(fit[["strata"]])
    s <- attr(times, "stratum")
    b <- coef(fit); b[is.na(b)] <- 0
    cx <- sweep(x, 2L, fit$means)
    e <- exp(fit[["offset"]] + drop(cx %*% b))
    efron <- fit$ties == "efron"
    L0 <- double(length(times)); A <- matrix(0, length(times), ncol(x))
    for (u in sort(unique(time[status == 1 & stratum == s]))) {
        risk <- stratum == s & start < u & time >= u
        tied <- risk & time == u & status == 1
        d <- sum(tied); dw <- sum(w[tied])
        s0 <- sum((w * e)[risk]); s0t <- sum((w * e)[tied])
        s1 <- colSums((w * e * cx)[risk, , drop = FALSE])
        s1t <- colSums((w * e * cx)[tied, , drop = FALSE])
        ks <- if (efron) seq_len(d) - 1 else 0
        frac <- if (efron) ks / d else 0
        wbar <- if (efron) dw / d else dw
        for (j in which(times >= u)) {
            for (k in seq_along(frac)) {
                den <- s0 - frac[k] * s0t
                L0[j] <- L0[j] + wbar / den
                A[j, ] <- A[j, ] + wbar * (s1 - frac[k] * s1t) / den^2
            }
        }
    }
    list(L0 = L0, h = outer(L0, cz) - A)
}

# Each cluster's summed influence r(z) [a_i + h'D_i] on the cumulative
# hazard of profile z (row of the model matrix, offset o) at `times` in
# stratum attr(times, "stratum") (clusters x times), and that hazard.
reference_cluster_influence <- function(fit, x, cluster, z, o, times) {
    b <- coef(fit); b[is.na(b)] <- 0
    cz <- z - fit$means
    r <- exp(o + sum(cz * b))
    a <- reference_baseline_influence(fit, x, times)
    hh <- reference_h(fit, x, times, cz)
    dfb <- residuals(fit, "dfbeta")
    dfb[is.na(dfb)] <- 0
    list(influence = rowsum(r * (a + dfb %*% t(hh$h)), cluster), cumhaz = r * hh$L0)
}

# The robust standard error: the square root of the sum over clusters of
# the squared influence.
reference_robust_se <- function(fit, x, cluster, z, o, times) {
    ref <- reference_cluster_influence(fit, x, cluster, z, o, times)
    list(se = sqrt(colSums(ref$influence^2)), cumhaz = ref$cumhaz)
}

curve_cases <- list(
    list(name = "Efron, clusters, strata, weights, offsets", ties = "efron",
         clusters = TRUE, strata = TRUE, intervals = FALSE),
    list(name = "Breslow, clusters, strata, weights, offsets", ties = "breslow",
         clusters = TRUE, strata = TRUE, intervals = FALSE),
    list(name = "Efron, every row its own cluster", ties = "efron",
         clusters = FALSE, strata = FALSE, intervals = FALSE),
    list(name = "Efron, interval data, clusters, strata", ties = "efron",
         clusters = TRUE, strata = TRUE, intervals = TRUE),
    list(name = "Breslow, interval data, every row its own cluster", ties = "breslow",
         clusters = FALSE, strata = FALSE, intervals = TRUE)
)

for (case in curve_cases) test_that(paste("robust curve variances match the influence reference:", case$name), {
    d <- curve_data(seed = nchar(case$name))
    f <- if (case$intervals) cbind(start, time, status) ~ x1 + g + offset(off)
         else cbind(time, status) ~ x1 + g + offset(off)
    fit <- if (case$clusters)
        cox_fit(f, data = d, weights = w, ties = case$ties, cluster = id,
                strata = if (case$strata) ~ s)
    else cox_fit(f, data = d, weights = w, ties = case$ties, robust = TRUE,
                 strata = if (case$strata) ~ s)
    x <- model.matrix(fit)
    cluster <- if (case$clusters) d$id else seq_len(nrow(d))
    profiles <- data.frame(x1 = c(-0.5, 1), g = c("a", "b"), off = c(0, 0.3))
    at <- c(2, 4.5, 7, 10)
    sv <- cox_survival(fit, newdata = profiles, times = at)
    expect_identical(sv$variance, "robust")
    tab <- as.data.frame(sv)
    for (k in seq_len(nrow(sv$curves))) {
        stratum <- if (case$strata) as.integer(sv$curves$stratum[k]) else 1L
        times <- structure(at, stratum = stratum)
        prof <- sv$curves$profile[k]
        z <- x[1L, ]
        z[] <- c(profiles$x1[as.integer(prof)], profiles$g[as.integer(prof)] == "b")
        ref <- reference_robust_se(fit, x, cluster, z, profiles$off[as.integer(prof)], times)
        piece <- tab[tab$curve == k, ]
        expect_equal(piece$cumhaz, ref$cumhaz, tolerance = 1e-12)
        expect_equal(piece$std_err, ref$se, tolerance = 1e-10)
    }
    # the baseline hazard's standard error: the profile at the weighted means, or
    # at zero
    bh <- cox_baseline_hazard(fit, std_err = TRUE)
    bz <- cox_baseline_hazard(fit, centered = FALSE, std_err = TRUE)
    for (stratum in unique(as.integer(bh$stratum))) {
        rows <- as.integer(bh$stratum) == stratum
        times <- structure(bh$time[rows], stratum = stratum)
        ref <- reference_robust_se(fit, x, cluster, fit$weighted_means, 0, times)
        expect_equal(bh$std_err[rows], ref$se, tolerance = 1e-10)
        ref0 <- reference_robust_se(fit, x, cluster, 0 * fit$means, 0, times)
        expect_equal(bz$std_err[rows], ref0$se, tolerance = 1e-10)
    }
    # the rows' own times (right-censored data)
    if (!case$intervals) {
        pr <- predict(fit, type = "cumhaz", se.fit = TRUE)
        for (i in c(1, 5, 17)) {
            stratum <- if (case$strata) d$s[i] else 1L
            ref <- reference_robust_se(fit, x, cluster, x[i, ], d$off[i],
                                       structure(d$time[i], stratum = stratum))
            expect_equal(unname(pr$se.fit[i]), ref$se, tolerance = 1e-10)
        }
    }
})

test_that("robust = TRUE on one row per subject is the clustered variance of its split pieces", {
    whole <- cox_fit(cbind(time, status) ~ group, data = leukemia, robust = TRUE)
    pieces <- cox_split(leukemia, cuts = c(5, 10, 20))
    pieces$subject <- cumsum(pieces$start == 0)
    split <- cox_fit(cbind(start, time, status) ~ group, data = pieces,
                     cluster = subject)
    profiles <- data.frame(group = c("control", "6-MP"))
    a <- cox_survival(whole, newdata = profiles, times = c(3, 8, 15, 22))
    b <- cox_survival(split, newdata = profiles, times = c(3, 8, 15, 22))
    expect_equal(a$values$std_err, b$values$std_err, tolerance = 1e-10)
    expect_equal(a$values$lower, b$values$lower, tolerance = 1e-10)
    # (the means of the pieces are not those of the subjects: the baseline
    # at zero is the same profile in both)
    expect_equal(cox_baseline_hazard(split, centered = FALSE, std_err = TRUE)$std_err,
                 cox_baseline_hazard(whole, centered = FALSE, std_err = TRUE)$std_err,
                 tolerance = 1e-10)
    # and the robust variance differs from the model one
    m <- cox_survival(whole, newdata = profiles, times = c(3, 8, 15, 22),
                      variance = "model")
    expect_gt(max(abs(m$values$std_err - a$values$std_err)), 1e-4)
})

test_that("the model variance is unchanged, bit for bit, and is the default without a robust variance", {
    fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    rob <- cox_fit(cbind(time, status) ~ group, data = leukemia, cluster = pair)
    nd <- data.frame(group = c("control", "6-MP"))
    plain <- cox_survival(fit, newdata = nd)
    expect_identical(plain$variance, "model")
    expect_identical(cox_survival(rob, newdata = nd, variance = "model")$values,
                     plain$values)
    expect_identical(cox_survival(rob, newdata = nd)$variance, "robust")
    # the model standard error of the baseline: that of the curve at the means
    bh <- cox_baseline_hazard(fit, std_err = TRUE)
    expect_identical(bh$std_err, cox_survival(fit)$values$std_err)
    # without std_err the table is as it was
    expect_identical(cox_baseline_hazard(rob), bh[names(bh) != "std_err"])
    expect_identical(predict(rob, type = "survival", se.fit = TRUE, variance = "model"),
                     predict(fit, type = "survival", se.fit = TRUE))
    expect_identical(predict(rob, nd, se.fit = TRUE, variance = "model"),
                     predict(fit, nd, se.fit = TRUE))
    # linear predictors: sqrt(z' V_R z)
    lp <- predict(rob, nd, se.fit = TRUE)
    z <- c(1, 0) - rob$means
    expect_equal(unname(lp$se.fit), abs(z) * sqrt(rob$robust_var[1, 1]), tolerance = 1e-12)
    # summary() keeps the object's variance
    s <- cox_survival(rob, newdata = nd, variance = "model")
    expect_equal(summary(s, times = c(5, 10))$table$std_err,
                 as.data.frame(cox_survival(rob, nd, times = c(5, 10), variance = "model"))$std_err)
})

test_that("sampling weights: the curves take the sandwich of robust = TRUE when asked for it", {
    d <- curve_data(seed = 5)
    f <- cbind(time, status) ~ x1 + g
    weighted <- cox_fit(f, data = d, weights = w)
    robust <- cox_fit(f, data = d, weights = w, robust = TRUE)
    nd <- data.frame(x1 = c(-1, 0.5), g = c("a", "b"))
    # the default stays the model variance; robust is the sandwich with
    # every row its own cluster that summary() uses
    expect_identical(cox_survival(weighted, nd)$variance, "model")
    a <- cox_survival(weighted, nd, variance = "robust")
    b <- cox_survival(robust, nd)
    expect_identical(a$variance, "robust")
    expect_equal(a$values$std_err, b$values$std_err, tolerance = 1e-12)
    expect_equal(predict(weighted, type = "survival", se.fit = TRUE, variance = "robust"),
                 predict(robust, type = "survival", se.fit = TRUE), tolerance = 1e-12)
    expect_equal(cox_baseline_hazard(weighted, std_err = TRUE, variance = "robust")$std_err,
                 cox_baseline_hazard(robust, std_err = TRUE)$std_err, tolerance = 1e-12)
    # whole-number weights are frequencies: no robust variance to ask for
    expect_error(cox_survival(cox_fit(f, data = d, weights = ceiling(w)), nd,
                              variance = "robust"), "'variance'")
})

test_that("a large common offset changes no robust curve variance", {
    d <- curve_data(seed = 6)
    f <- cbind(time, status) ~ x1 + g + offset(off)
    nd <- data.frame(x1 = c(-1, 0.5), g = c("a", "b"), off = 0)
    base <- cox_fit(f, data = d, cluster = id)
    for (shift in c(-1e4, 360, 1e4)) {
        moved <- d
        moved$off <- d$off + shift
        fit <- cox_fit(f, data = moved, cluster = id)
        # the new profiles carry the same shift
        a <- cox_survival(fit, transform(nd, off = shift))
        b <- cox_survival(base, nd)
        expect_equal(a$values$std_err, b$values$std_err, tolerance = 1e-8, info = shift)
        expect_equal(predict(fit, type = "cumhaz", se.fit = TRUE),
                     predict(base, type = "cumhaz", se.fit = TRUE), tolerance = 1e-8,
                     info = shift)
    }
})

test_that("robust curve variances do not depend on the order of the rows", {
    d <- curve_data(seed = 9)
    perm <- sample(nrow(d))
    fits <- lapply(list(d, d[perm, ]), function(dd)
        cox_fit(cbind(time, status) ~ x1 + g, data = dd, weights = w, strata = ~ s,
                cluster = id))
    nd <- data.frame(x1 = 0.3, g = "b")
    curves <- lapply(fits, cox_survival, newdata = nd, variance = "robust")
    expect_identical(curves[[1]]$values, curves[[2]]$values)
    expect_identical(cox_baseline_hazard(fits[[1]], std_err = TRUE, variance = "robust"),
                     cox_baseline_hazard(fits[[2]], std_err = TRUE, variance = "robust"))
})

test_that("a matrix fit keeps its clusters for the curves", {
    d <- curve_data(seed = 4)
    x <- cbind(x1 = d$x1)
    mf <- cox_fit_matrix(x, d$time, d$status, weights = d$w, cluster = d$id)
    ff <- cox_fit(cbind(time, status) ~ x1, data = d, weights = w, cluster = id)
    expect_equal(cox_survival(mf, newdata = cbind(x1 = 0.5), variance = "robust")$values,
                 cox_survival(ff, newdata = data.frame(x1 = 0.5), variance = "robust")$values,
                 tolerance = 1e-14)
})

test_that("variance is checked", {
    fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    for (call in list(quote(cox_survival(fit, variance = "robust")),
                      quote(cox_baseline_hazard(fit, variance = "robust")),
                      quote(predict(fit, se.fit = TRUE, variance = "robust"))))
        expect_error(eval(call), "robust = TRUE", info = deparse(call))
    expect_error(cox_survival(fit, variance = "sandwich"), "'variance' must be one of")
})

test_that("predictions over interval rows: the robust variance of the hazard over each row's interval", {
    d <- curve_data(seed = 3)
    fit <- cox_fit(cbind(start, time, status) ~ x1 + offset(off), data = d, weights = w,
                   strata = ~ s, cluster = id)
    # the model variance stays the default there
    expect_identical(predict(fit, type = "cumhaz", se.fit = TRUE),
                     predict(fit, type = "cumhaz", se.fit = TRUE, variance = "model"))
    pr <- predict(fit, type = "cumhaz", se.fit = TRUE, variance = "robust")
    x <- model.matrix(fit)
    for (i in which(d$start > 0)[1:4]) {
        ref <- reference_cluster_influence(fit, x, d$id, x[i, ], d$off[i],
                                           structure(c(d$start[i], d$time[i]), stratum = d$s[i]))
        expect_equal(unname(pr$fit[i]), diff(ref$cumhaz), tolerance = 1e-12)
        expect_equal(unname(pr$se.fit[i]),
                     sqrt(sum((ref$influence[, 2] - ref$influence[, 1])^2)), tolerance = 1e-10)
    }
    # the clusters' influences held in memory are bounded
    big <- fit
    big$n_clusters <- 10000000L
    expect_error(predict(big, type = "cumhaz", se.fit = TRUE, variance = "robust"),
                 "too large")
    fit <- cox_fit(cbind(start, time, status) ~ x1, data = d, cluster = id)
    # a row at risk from before the first event time has the curve's robust
    # standard error
    nd <- data.frame(x1 = 0.2, start = -2, time = 6)
    pr <- predict(fit, nd, type = "cumhaz", se.fit = TRUE, variance = "robust")
    s <- cox_survival(fit, data.frame(x1 = 0.2), times = 6)
    expect_equal(unname(pr$se.fit), s$values$std_err, tolerance = 1e-12)
})

# The compiled walk's arguments on a small sorted fixture.
influence_args <- function() {
    d <- curve_data(n = 20, seed = 5)
    fit <- cox_fit(cbind(time, status) ~ x1, data = d, weights = w, cluster = id)
    ns <- asNamespace("tolvanex")
    w <- ns$survival_walk(fit)
    list(order = as.integer(fit$order), start_order = NULL, start = NULL,
         time = fit[["time"]], status = as.integer(fit[["status"]]),
         weights = fit[["weights"]], offset = fit[["offset"]], shift = 0, strata = NULL,
         x = model.matrix(fit), coef = unname(coef(fit)), means = unname(fit$means),
         use = TRUE, efron = 1L, cluster = ns$fit_cluster_codes(fit),
         score = ns$fit_residual_walk(fit, "score"), var = unname(fit$var),
         out_stratum = as.integer(w$stratum), out_time = w$time, with_clusters = FALSE)
}
influence_call <- function(args) do.call(.Call, c(list("cox_curve_influence"), unname(args),
                                                  list(PACKAGE = "tolvanex")))

test_that("the influence walk checks its arguments", {
    args <- influence_args()
    bad <- list(
        list(order = c(args$order[-1], args$order[1])), "sort the rows",
        list(order = replace(args$order, 2L, args$order[1L])), "'order' must not repeat a row",
        list(order = replace(args$order, 1L, 99L)), "'order' must hold row numbers",
        list(cluster = replace(args$cluster, 1L, -1L)), "'cluster' must hold codes",
        list(score = args$score[, 0L, drop = FALSE]), "'score' must be",
        list(var = matrix(0, 2, 2)), "'var' must be",
        list(out_time = rev(args$out_time)), "must be sorted",
        list(with_clusters = NA), "'with_clusters'",
        list(start = args$time - 1), "'start_order'")
    for (k in seq(1L, length(bad), by = 2L)) {
        a <- args
        a[names(bad[[k]])] <- bad[[k]]
        expect_error(influence_call(a), bad[[k + 1L]], info = names(bad[[k]]))
    }
})

test_that("the influence walk keeps every object protected (gctorture)", {
    args <- influence_args()
    args$with_clusters <- TRUE
    expected <- influence_call(args)
    gctorture(TRUE)
    got <- influence_call(args)
    gctorture(FALSE)
    expect_identical(got, expected)
    # the clusters' influences square and sum to va
    expect_equal(colSums(expected$clusters^2), expected$va, tolerance = 1e-12)
})

test_that("clusters coded by a table are those of the fit's coding", {
    ns <- asNamespace("tolvanex")
    w <- c(1, 0, 2, 1, 1, 0.5)
    for (cluster in list(c(7L, 3L, 7L, 9L, 3L, 12L), factor(c("b", "a", "b", "c", "a", "d")),
                         c(5L, 40L, 5L, 5L, 6L, 5L), c(2.5, 1, 2.5, 9, 1, 3)))
        expect_identical(ns$fit_cluster_codes(list(cluster = cluster, weights = w)),
                         as.integer(ns$cluster_codes(cluster, w)), info = deparse(cluster))
})
