# Properties of the fitted model that catch faults the exact values may miss.

test_that("at convergence the score is ~0 and imat inverts the Hessian", {
    d <- make_data(n = 120, p = 3, seed = 11)
    for (ties in c(0L, 1L)) {
        r <- fit_data(d, ties = ties)
        expect_identical(r$flag, 3L)
        expect_lt(max(abs(r$u)), 1e-6)
        ll <- function(b) {
            fit6(d$time, d$status, d$x, offset = d$offset, weights = d$weights,
                 strata = d$strata, ties = ties, init = b, max_iter = 0L)$loglik[2]
        }
        h <- 1e-4
        hess <- matrix(0, 3, 3)
        for (i in 1:3) for (j in 1:3) {
            ei <- h * (1:3 == i)
            ej <- h * (1:3 == j)
            hess[i, j] <- (ll(r$coef + ei + ej) - ll(r$coef + ei - ej) -
                           ll(r$coef - ei + ej) + ll(r$coef - ei - ej)) / (4 * h^2)
        }
        expect_equal(matrix(r$imat, 3), solve(-hess), tolerance = 1e-5)
    }
})

test_that("permuting rows within a tied set changes nothing beyond rounding", {
    d <- make_data(n = 150, p = 2, seed = 5)
    set.seed(9)
    perm <- order(d$stratum, d$time, runif(length(d$time)))
    p <- d
    for (v in c("time", "status", "offset", "weights", "stratum"))
        p[[v]] <- d[[v]][perm]
    p$x <- d$x[perm, , drop = FALSE]
    expect_false(identical(perm, seq_along(perm)))
    for (ties in c(0L, 1L)) {
        expect_equal(fit_data(p, ties = ties)[c("coef", "imat", "loglik", "sctest")],
                     fit_data(d, ties = ties)[c("coef", "imat", "loglik", "sctest")],
                     tolerance = 1e-10)
    }
})

test_that("Breslow equals Efron when no event times are tied", {
    d <- make_data(n = 60, p = 2, seed = 2)
    d$time <- as.double(seq_along(d$time))  # distinct times, sorted in each stratum
    keep <- c("coef", "means", "imat", "loglik", "sctest", "iter", "flag")
    efron <- fit_data(d, ties = 1L)
    breslow <- fit_data(d, ties = 0L)
    expect_equal(efron[keep], breslow[keep], tolerance = 1e-12)
    expect_lt(max(abs(efron$u - breslow$u)), 1e-9)
    # but not when they are
    t <- make_data(n = 60, p = 2, seed = 2)
    expect_gt(abs(fit_data(t, ties = 1L)$loglik[2] - fit_data(t, ties = 0L)$loglik[2]), 1e-3)
})

test_that("integer weights equal replicated rows under Breslow", {
    d <- make_data(n = 50, p = 2, seed = 7)
    set.seed(4)
    d$weights <- as.double(sample(1:3, 50, replace = TRUE))
    rep_rows <- rep(seq_along(d$time), d$weights)
    r <- d
    for (v in c("time", "status", "offset", "stratum")) r[[v]] <- d[[v]][rep_rows]
    r$x <- d$x[rep_rows, , drop = FALSE]
    r$weights <- rep(1, length(rep_rows))
    r$strata <- as.integer(c(diff(r$stratum) != 0, 1L))
    a <- fit_data(d, ties = 0L)
    b <- fit_data(r, ties = 0L)
    expect_equal(a[c("coef", "imat", "loglik", "sctest", "u")],
                 b[c("coef", "imat", "loglik", "sctest", "u")], tolerance = 1e-9)
})

test_that("strata give the sum of the per-stratum log likelihoods", {
    d <- make_data(n = 90, p = 2, n_strata = 3, seed = 8)
    b <- c(0.3, -0.2)
    total <- loglik_at(b, d$time, d$status, d$x, offset = d$offset,
                       weights = d$weights, strata = d$strata, ties = 1L)
    parts <- vapply(1:3, function(s) {
        k <- d$stratum == s
        loglik_at(b, d$time[k], d$status[k], d$x[k, , drop = FALSE],
                  offset = d$offset[k], weights = d$weights[k], ties = 1L)
    }, 0)
    expect_equal(total, sum(parts), tolerance = 1e-12)
})

test_that("a duplicated column is dropped with flag p - 1", {
    d <- make_data(n = 80, p = 2, seed = 6)
    dup <- d
    dup$x <- cbind(d$x, d$x[, 2])
    for (scale in c(0L, 1L)) {
        r <- fit_data(dup, scale = scale)
        one <- fit_data(d, scale = scale)
        expect_identical(r$flag, 2L)
        expect_identical(r$coef[3], 0)
        expect_identical(matrix(r$imat, 3)[3, ], c(0, 0, 0))
        expect_identical(matrix(r$imat, 3)[, 3], c(0, 0, 0))
        expect_equal(r$coef[1:2], one$coef, tolerance = 1e-8)
        expect_equal(r$loglik, one$loglik, tolerance = 1e-10)
    }
    # a nonzero initial value for the dropped copy stays and shifts the other
    r <- fit_data(dup, init = c(0, 0, 0.25))
    expect_identical(r$coef[3], 0.25)
    expect_equal(r$coef[2], fit_data(d)$coef[2] - 0.25, tolerance = 1e-8)
})
