# Under gctorture every allocation runs the garbage collector, so an object
# the entry point forgot to protect is collected while it is still in use.
test_that("the entry point keeps every object protected (gctorture)", {
    d <- make_data(n = 30, p = 3, n_strata = 2, seed = 11)
    calls <- list(
        function() fit_data(d, ties = 0L),                   # shared inputs, copied
        function() fit_data(d, ties = 1L, scale = 1L),
        function() .Call("coxfit6", 5L, d$time, d$status, d$x + 0, d$offset,
                         d$weights, d$strata + 0L, 1L, 1e-9, 1e-9, double(3), 0L,
                         PACKAGE = "tolvanex"),               # unshared inputs
        function() fit6(d$time, d$status, max_iter = 2L),     # p = 0
        function() tryCatch(fit6(d$time, d$status, weights = 1),
                            error = conditionMessage),        # an argument error
        function() tryCatch(.Call("coxfit6", 1L, 1, 1L, matrix(0, 1, 1e5), 0, 1, 1L,
                                  0L, 1e-9, 1e-9, double(1e5), 0L, PACKAGE = "tolvanex"),
                            error = conditionMessage),        # storage too large
        # the fit of interval data, whose rows leave the risk set
        function() .Call("coxfit_intervals", 5L, d$time - 2, d$time, d$status, d$x,
                         d$offset, d$weights, d$strata, order(d$stratum, d$time - 2),
                         1L, 1e-9, 1e-9, double(3), 1L, PACKAGE = "tolvanex"))
    expected <- lapply(calls, function(f) f())
    gctorture(TRUE)
    got <- lapply(calls, function(f) f())
    gctorture(FALSE)
    expect_identical(got, expected)
})

test_that("the residual walk keeps every object protected (gctorture)", {
    d <- make_data(n = 30, p = 3, n_strata = 2, seed = 12)
    n <- length(d$time)
    fit <- fit_data(d, ties = 1L)
    walk <- function(what, var = NULL, cluster = NULL)
        .Call("cox_residual_walk", seq_len(n), NULL, NULL, d$time, d$status, d$weights,
              d$offset, 0, as.integer(d$stratum), d$x, fit$coef, fit$means,
              rep(TRUE, 3), 1L, what, var, cluster, PACKAGE = "tolvanex")
    v <- matrix(fit$imat, 3)
    calls <- list(
        function() walk("deviance"),
        function() walk("dfbetas", v),
        function() walk("scaled_schoenfeld", v),
        function() walk("sandwich", v, rep_len(1:7, n)),
        function() walk("sandwich"))
    expected <- lapply(calls, function(f) f())
    gctorture(TRUE)
    got <- lapply(calls, function(f) f())
    gctorture(FALSE)
    expect_identical(got, expected)
})
