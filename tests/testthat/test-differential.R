# Thousands of random data sets, each fitted through cox_fit_matrix() in a
# shuffled row order and through the entry point on the same rows sorted by
# hand: the two must agree bit for bit.  Seeded; at least 200 data sets, then
# more until 2000 or a few seconds have passed.
test_that("the matrix interface equals a hand-sorted call on random data", {
    set.seed(20261221)
    budget <- 5  # seconds
    start <- proc.time()[["elapsed"]]
    fits <- 0L
    mismatch <- NULL
    while (fits < 2000L && (fits < 200L || proc.time()[["elapsed"]] - start < budget)) {
        n <- sample(2:60, 1)
        p <- sample(1:4, 1)
        n_strata <- sample(1:4, 1)
        x <- matrix(round(rnorm(n * p), sample(0:3, 1)), n, p)
        time <- sample(c(round(rexp(n), 1), sample(8, n, TRUE)), n)
        status <- rbinom(n, 1, runif(1, 0.2, 1))
        stratum <- sample(n_strata, n, replace = TRUE)
        weights <- round(runif(n, 0.25, 3), 2)
        offset <- round(rnorm(n, sd = 0.3), 2)
        ties <- sample(c("breslow", "efron"), 1)
        scale <- runif(1) < 0.5
        init <- round(rnorm(p, sd = 0.2), 2)
        f <- suppressWarnings(cox_fit_matrix(
            x, time, status, strata = stratum, weights = weights, offset = offset,
            ties = ties, init = init, control = cox_control(scale = scale)))

        ord <- order(stratum, time)
        s <- stratum[ord]
        r <- .Call("coxfit6", 20L, as.double(time[ord]), as.integer(status[ord]),
                   x[ord, , drop = FALSE], offset[ord], weights[ord],
                   as.integer(c(s[-1] != s[-n], TRUE)), as.integer(ties == "efron"),
                   1e-9, .Machine$double.eps^0.75, init, as.integer(scale),
                   PACKAGE = "tolvanex")
        coef <- r$coef
        coef[f$aliased] <- NA
        same <- identical(unname(f$coefficients), coef) &&
            identical(as.vector(f$var), r$imat) && identical(f$loglik, r$loglik) &&
            identical(f$score, r$sctest) && identical(unname(f$u), r$u) &&
            identical(c(f$iter, f$flag), c(r$iter, r$flag))
        fits <- fits + 1L
        if (!same) {
            mismatch <- sprintf("data set %d (n = %d, p = %d, %s)", fits, n, p, ties)
            break
        }
    }
    expect_null(mismatch)
})
