# Thousands of random data sets, each fitted through both R interfaces in the
# shuffled row order they were drawn in, and through the entry point on the
# same rows put in canonical order by hand: all three must agree bit for bit.
# Seeded; up to 2000 data sets, fewer (but at least 200) when a slow build
# (under valgrind, say) would take more than half a minute.
test_that("both interfaces equal a hand-sorted call on random data", {
    set.seed(20261221)
    budget <- 30  # seconds
    start <- proc.time()[["elapsed"]]
    fits <- 0L
    mismatch <- NULL
    while (fits < 2000L && (fits < 200L || proc.time()[["elapsed"]] - start < budget)) {
        n <- sample(2:60, 1)
        p <- sample(1:4, 1)
        n_strata <- sample(1:4, 1)
        x <- matrix(round(rnorm(n * p), sample(0:3, 1)), n, p,
                    dimnames = list(NULL, paste0("x", seq_len(p))))
        time <- sample(c(round(rexp(n), 1), sample(8, n, TRUE)), n)
        status <- rbinom(n, 1, runif(1, 0.2, 1))
        stratum <- sample(n_strata, n, replace = TRUE)
        weights <- round(runif(n, 0.25, 3), 2)
        offset <- round(rnorm(n, sd = 0.3), 2)
        ties <- sample(c("breslow", "efron"), 1)
        scale <- runif(1) < 0.5
        init <- round(rnorm(p, sd = 0.2), 2)
        control <- cox_control(scale = scale)

        status[sample(n, 1)] <- 1

        f <- tryCatch(suppressWarnings(cox_fit_matrix(
            x, time, status, strata = stratum, weights = weights, offset = offset,
            ties = ties, init = init, control = control)),
            error = function(e) conditionMessage(e))
        if (is.character(f)) {
            # data that hold no information are refused the same way by both
            expect_match(f, "^no information about the coefficients")
            expect_error(cox_fit(
                stats::reformulate(colnames(x), quote(cbind(time, status))),
                data = data.frame(time, status, x, stratum, weights, offset),
                strata = ~ stratum, weights = weights, offset = offset),
                "^no information about the coefficients")
            next
        }
        d <- data.frame(time, status, x, stratum, weights, offset)
        g <- suppressWarnings(cox_fit(
            stats::reformulate(colnames(x), quote(cbind(time, status))),
            data = d, strata = ~ stratum, weights = weights, offset = offset,
            ties = ties, init = init, control = control))
        fits <- fits + 1L
        r <- canonical_call(x, time, status, stratum, weights, offset, ties,
                            init, scale, keep = which(!f$aliased))
        if (!same_values(f, r) || !same_values(g, r) ||
            !identical(unname(f$means), unname(g$means))) {
            mismatch <- sprintf("data set %d (n = %d, p = %d, %s)", fits, n, p, ties)
            break
        }
    }
    expect_null(mismatch)
})
