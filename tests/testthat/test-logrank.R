# logrank(): against plain loops over the event times of each stratum,
# straight from the formulas of its help page.

# The score, variance, observed and expected of the groups (codes 1..K),
# and the chi-square of the first K - 1 groups (drop = K) or of all groups
# but `drop`.
ref_logrank <- function(time, status, group, weights = rep(1, length(time)),
                        strata = rep(1L, length(time)), start = NULL,
                        weight = "logrank", rho = 0, gamma = 0, drop = NULL) {
    K <- max(group)
    u <- o <- e <- numeric(K)
    v <- matrix(0, K, K)
    for (s in unique(strata)) {
        rows <- which(strata == s & weights > 0)
        times <- sort(unique(time[rows][status[rows] == 1]))
        surv <- 1
        for (t in times) {
            at <- rows[time[rows] >= t]
            if (!is.null(start)) at <- at[start[at] < t]
            y <- sum(weights[at])
            dead <- at[status[at] == 1 & time[at] == t]
            d <- sum(weights[dead])
            y_g <- d_g <- numeric(K)
            for (g in seq_len(K)) {
                y_g[g] <- sum(weights[at[group[at] == g]])
                d_g[g] <- sum(weights[dead[group[dead] == g]])
            }
            w <- switch(weight, logrank = 1, gehan = y, tarone_ware = sqrt(y),
                        fleming_harrington = surv^rho * (1 - surv)^gamma)
            u <- u + w * (d_g - y_g * d / y)
            o <- o + d_g
            e <- e + y_g * d / y
            c <- if (y > 1) w^2 * d * (y - d) / (y - 1) else 0
            for (g in seq_len(K)) for (h in seq_len(K))
                v[g, h] <- v[g, h] + c * (y_g[g] / y) * ((g == h) - y_g[h] / y)
            surv <- surv * (1 - d / y)
        }
    }
    if (is.null(drop)) drop <- K
    keep <- seq_len(K)[-drop]
    list(score = u, variance = v, observed = o, expected = e,
         chisq = drop(u[keep] %*% solve(v[keep, keep], u[keep])))
}

# Heavy ties, fractional case weights (a few of weight 0), three groups
# (group 3 absent from stratum "b"), two strata, starts; group 1 has
# censored rows of weight 1e8 in (6.1, 6.4], between two event times, which
# enter and leave the sums at once and leave a small risk set behind them.
logrank_data <- function(n = 90L, seed = 11L) {
    set.seed(seed)
    d <- data.frame(time = ceiling(rexp(n, 0.3) * 2) / 2 + 0.5,
                    status = rbinom(n, 1, 0.7),
                    g = sample(1:3, n, replace = TRUE),
                    st = sample(c("a", "b"), n, replace = TRUE),
                    w = round(runif(n, 0.2, 3), 2))
    d$g[d$st == "b" & d$g == 3] <- 2L
    d$w[c(3, 17)] <- 0
    d$start <- pmax(d$time - ceiling(rexp(n, 0.5) * 2) / 2, 0)
    big <- data.frame(time = 6.4, status = 0L, g = 1L, st = c("a", "a", "b"),
                      w = 1e8, start = 6.1)
    rbind(d, big)
}

test_that("score, variance and chi-square match the loops: every weight, with and without strata, starts and case weights", {
    d <- logrank_data()
    d$big <- d$w == 1e8
    for (weight in c("logrank", "gehan", "tarone_ware", "fleming_harrington"))
        for (starts in c(FALSE, TRUE))
            for (stratified in c(FALSE, TRUE)) {
                info <- paste(weight, starts, stratified)
                # the rows of weight 1e8 are there to leave at their starts
                dd <- if (starts) d else d[!d$big, ]
                rho <- if (weight == "fleming_harrington") 1 else 0
                gamma <- if (weight == "fleming_harrington") 0.5 else 0
                f <- if (starts) cbind(start, time, status) ~ g else cbind(time, status) ~ g
                got <- logrank(f, dd, strata = if (stratified) ~ st, weights = w,
                               weight = weight, rho = rho, gamma = gamma)
                ref <- ref_logrank(dd$time, dd$status, dd$g, dd$w,
                                   if (stratified) match(dd$st, c("a", "b")) else
                                       rep(1L, nrow(dd)),
                                   if (starts) dd$start, weight, rho, gamma)
                expect_equal(unname(got$score), ref$score, tolerance = 1e-12, info = info)
                expect_equal(unname(got$variance), ref$variance, tolerance = 1e-12,
                             info = info)
                expect_equal(got$table$observed, ref$observed, tolerance = 1e-12,
                             info = info)
                expect_equal(got$table$expected, ref$expected, tolerance = 1e-12,
                             info = info)
                expect_equal(got$chisq, ref$chisq, tolerance = 1e-12, info = info)
                expect_identical(got$df, 2L, info = info)
                expect_equal(got$p_value, pchisq(ref$chisq, 2, lower.tail = FALSE),
                             tolerance = 1e-12, info = info)
                expect_identical(got$table$n, tabulate(dd$g[dd$w > 0], 3L), info = info)
                expect_identical(is.null(got$table$weighted_o_e), weight == "logrank",
                                 info = info)
            }
})

test_that("the chi-square does not depend on the group left out", {
    d <- logrank_data()
    got <- logrank(cbind(start, time, status) ~ g, d, weights = w, weight = "gehan")
    for (k in 1:3) {
        ref <- ref_logrank(d$time, d$status, d$g, d$w, start = d$start,
                           weight = "gehan", drop = k)
        expect_equal(got$chisq, ref$chisq, tolerance = 1e-12, info = k)
    }
})

test_that("a permutation of the rows gives identical results", {
    d <- logrank_data()
    set.seed(5)
    p <- d[sample(nrow(d)), ]
    for (f in list(cbind(time, status) ~ g, cbind(start, time, status) ~ g)) {
        a <- logrank(f, d, strata = ~ st, weights = w, weight = "fleming_harrington",
                     rho = 0.5, gamma = 1)
        b <- logrank(f, p, strata = ~ st, weights = w, weight = "fleming_harrington",
                     rho = 0.5, gamma = 1)
        a$call <- b$call <- NULL
        expect_identical(a, b)
    }
})

test_that("integer case weights give the test of the rows written out", {
    d <- logrank_data()
    d <- d[d$w < 1e8, ]
    d$k <- rep_len(0:3, nrow(d))
    long <- d[rep(seq_len(nrow(d)), d$k), ]
    a <- logrank(cbind(time, status) ~ g, d, weights = k, strata = ~ st)
    b <- logrank(cbind(time, status) ~ g, long, strata = ~ st)
    expect_equal(a$chisq, b$chisq, tolerance = 1e-12)
    expect_equal(a$variance, b$variance, tolerance = 1e-12)
})

test_that("the test for trend: numeric values and an ordered factor's positions", {
    d <- logrank_data()
    d$dose <- c(0, 1, 5)[d$g]
    d$level <- factor(c("low", "mid", "high")[d$g], levels = c("low", "mid", "high"),
                      ordered = TRUE)
    ref <- ref_logrank(d$time, d$status, d$g, d$w, start = d$start)
    for (case in list(list(var = "dose", s = c(0, 1, 5)), list(var = "level", s = 1:3))) {
        f <- stats::as.formula(paste("cbind(start, time, status) ~", case$var))
        got <- logrank(f, d, weights = w, trend = TRUE)
        expect_equal(got$chisq, sum(case$s * ref$score)^2 /
                         drop(case$s %*% ref$variance %*% case$s),
                     tolerance = 1e-12, info = case$var)
        expect_identical(got$df, 1L)
        expect_equal(got$scores, as.double(case$s))
    }
})

test_that("strata given as a formula, a column name or a vector agree; subset and missing values", {
    d <- logrank_data()
    a <- logrank(cbind(time, status) ~ g, d, strata = ~ st, weights = w)
    b <- logrank(cbind(time, status) ~ g, d, strata = "st", weights = w)
    v <- d$st
    c <- logrank(cbind(time, status) ~ g, d, strata = v, weights = w)
    for (x in list(b, c)) expect_equal(x$chisq, a$chisq)
    expect_identical(a$n_strata, 2L)
    # a missing stratum drops its row; subset the same as the rows taken out
    d2 <- d
    d2$st[5] <- NA
    m <- logrank(cbind(time, status) ~ g, d2, strata = ~ st, weights = w)
    s <- logrank(cbind(time, status) ~ g, d, strata = ~ st, weights = w,
                 subset = -5)
    r <- logrank(cbind(time, status) ~ g, d[-5, ], strata = ~ st, weights = w)
    expect_equal(m$chisq, r$chisq)
    expect_equal(s$chisq, r$chisq)
    expect_false(isTRUE(all.equal(r$chisq, a$chisq)))
})

test_that("the leukemia data give the textbook log-rank statistic; print shows the table", {
    x <- logrank(cbind(time, status) ~ group, data = leukemia)
    expect_equal(x$table$observed, c(21, 9))
    expect_equal(round(x$chisq, 2), 16.79)
    out <- capture.output(print(x))
    expect_match(out[1L], "Log-rank test over 2 groups")
    expect_true(any(grepl("group=6-MP +21 +9 ", out)))
    expect_match(out[length(out)], "Chi-square = 16.79 on 1 degree of freedom")
})

test_that("bad input gives errors that name it", {
    d <- logrank_data()
    d2 <- d
    d2$status[4] <- 2
    d3 <- d
    d3$w[6] <- -1
    d4 <- d
    d4$w[6] <- NA
    d5 <- d
    d5$start[7] <- d5$time[7]
    cases <- list(
        list(quote(logrank(cbind(time, status) ~ g, d2)), "status.*0 .*or 1"),
        list(quote(logrank(cbind(time, status) ~ g, d3, weights = w)),
             "'weights' must not be negative"),
        list(quote(logrank(cbind(time, status) ~ g, d4, weights = w,
                           na.action = na.pass)), "'weights'"),
        list(quote(logrank(cbind(start, time, status) ~ g, d5)), "less than"),
        list(quote(logrank(cbind(time, status) ~ g, d, weight = "fleming_harrington",
                           rho = -1)), "'rho'"),
        list(quote(logrank(cbind(time, status) ~ g, d, weight = "fleming_harrington",
                           gamma = NA)), "'gamma'"),
        list(quote(logrank(cbind(time, status) ~ g, d, rho = 1)),
             "fleming_harrington\" only"),
        list(quote(logrank(cbind(time, status) ~ 1, d)), "at least two groups"),
        list(quote(logrank(cbind(time, status) ~ g, d, subset = g == 1)),
             "at least two groups"),
        list(quote(logrank(cbind(time, status * 0) ~ g, d)), "no events"),
        list(quote(logrank(cbind(time, status) ~ g + st, d, trend = TRUE)),
             "one variable"),
        list(quote(logrank(cbind(time, status) ~ st, d, trend = TRUE)),
             "ordered factor or a numeric"),
        list(quote(logrank(cbind(time, status) ~ g, d, weight = "peto")), "'weight'"))
    for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
})

test_that("the counting walk's sums per event time and code match the loops", {
    d <- logrank_data()
    d <- d[d$w > 0, ]
    strata <- match(d$st, c("a", "b"))
    fit <- list(order = order(strata, d$time, method = "radix"), time = d$time,
                start = d$start, status = d$status, weights = d$w,
                offset = double(nrow(d)), strata = strata, x = matrix(0, nrow(d), 0L))
    got <- tolvanex:::count_walk(fit, d$g, 3L)
    for (e in seq_along(got$time)) {
        t <- got$time[e]
        s <- got$stratum[e]
        at <- strata == s & d$time >= t & d$start < t
        dead <- at & d$time == t & d$status == 1
        expect_equal(got$risk[e], sum(d$w[at]), tolerance = 1e-13)
        expect_equal(got$event[e], sum(d$w[dead]), tolerance = 1e-13)
        expect_equal(got$code_risk[e, ], vapply(1:3, function(g) sum(d$w[at & d$g == g]), 0),
                     tolerance = 1e-13)
        expect_equal(got$code_event[e, ],
                     vapply(1:3, function(g) sum(d$w[dead & d$g == g]), 0),
                     tolerance = 1e-13)
    }
    expected_times <- unlist(lapply(1:2, function(s)
        sort(unique(d$time[strata == s & d$status == 1]))))
    expect_identical(got$time, expected_times)
})

test_that("a group without events is tested like any other: observed 0", {
    d <- logrank_data()
    d <- d[d$w < 1e8, ]
    d$status[d$g == 3] <- 0
    got <- logrank(cbind(start, time, status) ~ g, d, weights = w, strata = ~ st)
    ref <- ref_logrank(d$time, d$status, d$g, d$w, match(d$st, c("a", "b")), d$start)
    expect_identical(got$table$observed[3], 0)
    expect_equal(got$chisq, ref$chisq, tolerance = 1e-12)
    expect_identical(got$df, 2L)
})
