# Answers the interfaces must get right: each case once gave a wrong answer
# without an error.

fit_quietly <- function(...) suppressWarnings(cox_fit(...))

warnings_of <- function(expr) {
    out <- character()
    withCallingHandlers(expr, warning = function(w) {
        out <<- c(out, conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    out
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

test_that("a common shift of the offset changes nothing", {
    base <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    d <- interface_data(seed = 31)
    for (shift in c(23, -250, 1e4)) {
        f <- cox_fit(cbind(time, status) ~ group, data = leukemia,
                     offset = rep(shift, 42))
        expect_lt(rel_diff(coef(f), coef(base)), 1e-10)
        expect_lt(rel_diff(f$var, base$var), 1e-10)
        expect_lt(rel_diff(f$loglik, base$loglik), 1e-10)
        expect_true(f$converged)
        a <- cox_fit_matrix(cbind(age = d$age), d$time, d$status, offset = d$off)
        b <- cox_fit_matrix(cbind(age = d$age), d$time, d$status,
                            offset = d$off + shift)
        expect_lt(rel_diff(coef(b), coef(a)), 1e-10)
        expect_lt(rel_diff(b$loglik, a$loglik), 1e-10)
        # predictions carry the offsets as given
        expect_equal(predict(b, center = FALSE) - predict(a, center = FALSE),
                     rep(shift, nrow(d)), tolerance = 1e-12)
    }
})

test_that("capped linear predictors are reported, naming the covariate", {
    w <- warnings_of(cox_fit(cbind(time, status) ~ group, data = leukemia,
                             init = 100))
    expect_match(w, "^21 observations have a linear predictor outside \\[-200, 22\\] at the initial",
                 all = FALSE)
    expect_match(w, "comes from group6-MP; try transforming or rescaling it",
                 all = FALSE)
    # a heavy-tailed covariate whose largest value is capped at the estimate
    set.seed(3)
    x <- c(rnorm(59), 40)
    time <- rexp(60, exp(x))
    time[60] <- 0.5 * min(time)
    w <- warnings_of(cox_fit_matrix(cbind(x = x), time, c(rep(1, 59), 0)))
    expect_identical(w, paste(
        "1 observation has a linear predictor outside [-200, 22] at the final",
        "coefficients: its risk was capped, so the estimates are approximate.",
        "The largest contribution to it comes from x; try transforming or",
        "rescaling it"))
    # ordinary fits say nothing
    expect_silent(cox_fit(cbind(time, status) ~ group, data = leukemia))
    expect_silent(cox_fit(cbind(time, status) ~ age + group, data = interface_data(),
                          strata = ~ centre, weights = w, offset = off))
})

test_that("a column aliased only at the estimate is refitted without", {
    set.seed(1)
    n <- 60
    age <- rnorm(n, 60, 10)
    d <- data.frame(time = rexp(n, exp(0.03 * age) / 50),
                    status = rbinom(n, 1, 0.8), age = age,
                    age2 = age + rnorm(n, sd = 1e-5))
    w <- warnings_of(f <- cox_fit(cbind(time, status) ~ age + age2, data = d))
    expect_match(w, "linearly dependent columns \\(set to NA\\): age2", all = FALSE)
    g <- cox_fit(cbind(time, status) ~ age, data = d)
    expect_true(is.na(coef(f)[["age2"]]))
    expect_equal(coef(f)[["age"]], coef(g)[["age"]], tolerance = 1e-12)
    expect_equal(f$var["age", "age"], g$var[1, 1], tolerance = 1e-12)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-12)
    expect_equal(predict(f), predict(g), tolerance = 1e-12)
    expect_identical(f$var["age2", ], c(age = 0, age2 = 0))
    # the matrix interface too, and a nonzero init of the aliased column
    m <- suppressWarnings(cox_fit_matrix(cbind(a = d$age, b = d$age), d$time,
                                         d$status, init = c(0, 0.3)))
    expect_equal(coef(m)[["a"]], coef(g)[["age"]], tolerance = 1e-12)
})

test_that("rows with weight 0 are left out", {
    d <- interface_data(seed = 37)
    d$w[c(3, 10, 11, 40)] <- 0
    d$status[c(3, 10)] <- 1  # events of weight 0, tied with others
    d$time[3] <- d$time[4]
    for (ties in c("efron", "breslow")) {
        a <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                     strata = ~ centre, ties = ties)
        b <- cox_fit(cbind(time, status) ~ age + group, data = d[d$w > 0, ],
                     weights = w, strata = ~ centre, ties = ties)
        expect_identical(fit_values(a), fit_values(b))
        expect_identical(a$n, sum(d$w > 0))
        expect_identical(a$nevent, as.integer(sum(d$status[d$w > 0])))
        expect_identical(a$n_zero_weight, 4L)
        x <- cbind(age = d$age, groupb = d$group == "b", groupc = d$group == "c")
        m <- cox_fit_matrix(x + 0, d$time, d$status, weights = d$w,
                            strata = d$centre, ties = ties)
        expect_identical(fit_values(m), fit_values(b))
    }
    expect_error(cox_fit_matrix(cbind(x = 1:3 + 0), 1:3, c(1, 1, 0), weights = c(0, 0, 1)),
                 "^there are no events: every observation with positive weight is censored")
    expect_error(cox_fit_matrix(cbind(x = 1:3 + 0), 1:3, c(1, 1, 0), weights = double(3)),
                 "every row has weight 0")
})

test_that("coefficients running off to infinity are named; ordinary fits are not", {
    set.seed(1)
    n <- 60
    d <- data.frame(time = rexp(n), status = rbinom(n, 1, 0.8),
                    age = rnorm(n, 60, 10), g = rep(c("a", "b"), n / 2))
    d$status[d$g == "b"] <- 0  # a group with no events
    cases <- list(
        list(quote(cox_fit(cbind(time, status) ~ g + age, data = d)), "gb"),
        # one event, at the largest covariate value of its risk set
        list(quote(cox_fit_matrix(cbind(x = 1:10 + 0), 1:10,
                                  c(0, 0, 0, 0, 1, 0, 0, 0, 0, 0))), "x"),
        # a covariate that separates events from censored times
        list(quote(cox_fit_matrix(cbind(x = rep(c(5, 0), 4)), 1:8, rep(c(1, 0), 4))),
             "x"))
    for (case in cases) {
        w <- warnings_of(eval(case[[1]]))
        expect_match(w, paste0("^the estimate of ", case[[2]],
                               " appears to run off to infinity"),
                     all = FALSE, info = deparse(case[[1]]))
        expect_match(w, "not meaningful", all = FALSE)
    }
    # a finite estimate beside it gets no such word
    w <- warnings_of(cox_fit(cbind(time, status) ~ g + age, data = d))
    expect_false(any(grepl("age appears", w)))
    ordinary <- list(
        quote(cox_fit(cbind(time, status) ~ group, data = leukemia)),
        quote(cox_fit(cbind(time, status) ~ group, data = leukemia, strata = ~ pair,
                      ties = "breslow")),
        quote(cox_fit(cbind(time, status) ~ age * group, data = interface_data())))
    for (call in ordinary) expect_silent(eval(call))
})

test_that("data without events or without information are refused clearly", {
    one <- data.frame(time = 1, status = 1, x = 2)
    cases <- list(
        list(quote(cox_fit(cbind(time, status * 0) ~ group, data = leukemia)),
             "^there are no events: every observation is censored"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = one)),
             "^no information about the coefficients"),
        list(quote(cox_fit(cbind(time, status) ~ group, data = leukemia,
                           strata = seq_len(42))),
             "^no information about the coefficients.*look at how 'strata' divides"),
        # a single event, at the largest time: its risk set is itself
        list(quote(cox_fit_matrix(cbind(x = c(1, 3, 2)), 1:3, c(0, 0, 1))),
             "^no information about the coefficients"),
        # every row at risk at an event time has weight 0
        list(quote(cox_fit_matrix(cbind(x = c(1, 3, 2, 5)), 1:4, c(0, 0, 1, 0),
                                  weights = c(1, 1, 1, 0))),
             "^no information about the coefficients"),
        # covariates constant within every risk set
        list(quote(cox_fit_matrix(cbind(a = rep(1, 5), b = rep(2, 5)), 1:5,
                                  c(1, 0, 1, 1, 0))),
             "^no information about the coefficients"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
    # without covariates there is nothing to estimate: a single-row risk set
    # gives a log partial likelihood of 0, which must not stop convergence
    f <- cox_fit(cbind(time, status) ~ 1, data = one)
    expect_true(f$converged)
    expect_identical(f$loglik, c(0, 0))
    expect_silent(cox_fit(cbind(time, status) ~ 1, data = leukemia, strata = ~ pair))
})

test_that("strata expressions are evaluated, not reduced to their variables", {
    d <- leukemia
    a <- cox_fit(cbind(time, status) ~ group, data = d, strata = ~ I(pair <= 10))
    b <- cox_fit(cbind(time, status) ~ group, data = d,
                 strata = d$pair <= 10)
    expect_identical(a$nstrata, 2L)
    expect_identical(fit_values(a), fit_values(b))
    expect_identical(a$strata_by, "I(pair <= 10)")
    d$age <- seq(20, 61)
    c3 <- cox_fit(cbind(time, status) ~ group, data = d, strata = ~ cut(age, 3))
    expect_identical(c3$nstrata, 3L)
    # a bare column name is evaluated in data, as weights and subset are
    wexp <- "not this one"
    d$wexp <- d$pair > 5
    e <- cox_fit(cbind(time, status) ~ group, data = d, strata = wexp)
    expect_identical(fit_values(e), fit_values(
        cox_fit(cbind(time, status) ~ group, data = d, strata = ~ wexp)))
    expect_identical(e$strata_by, "wexp")
    # what cannot be a stratum
    d$m <- matrix(1:84, 42)
    expect_error(cox_fit(cbind(time, status) ~ group, data = d, strata = ~ m),
                 "'strata' cannot define strata: matrix is not a vector or factor")
    expect_error(cox_fit_matrix(cbind(x = 1:4 + 0), 1:4, c(1, 1, 0, 1),
                                strata = list(1:4, list(1, 2, 3, 4))),
                 "cannot define strata: list")
    # date-times, in either form
    when <- as.POSIXlt("2026-01-01", tz = "UTC") + 86400 * (d$pair %% 3)
    p1 <- cox_fit(cbind(time, status) ~ group, data = d, strata = when)
    p2 <- cox_fit(cbind(time, status) ~ group, data = d, strata = d$pair %% 3)
    expect_identical(fit_values(p1), fit_values(p2))
    expect_identical(p1$nstrata, 3L)
})

test_that("strata from several high-cardinality columns are built from the rows", {
    set.seed(5)
    n <- 20000
    a <- sample(10000, n, TRUE)
    b <- sample(10000, n, TRUE)
    codes <- tolvanex:::strata_codes(list(a, b), n)
    key <- paste(a, b)
    expect_identical(length(attr(codes, "levels")), length(unique(key)))
    # the same combination gets the same code, different ones different codes
    expect_identical(as.vector(tapply(codes, key, function(k) length(unique(k)))),
                     rep(1L, length(unique(key))))
    # lexicographic order of the levels, named as interaction() names them
    # one variable is coded as factor() codes it, without going through labels
    for (v in list(c(3, 1.5, NA, 3), c("b", "a", "b"), c(TRUE, FALSE, NA), 5:1,
                   as.Date("2026-01-01") + c(3, 1, 3),
                   as.POSIXct("2026-01-01", tz = "UTC") + c(60, 0))) {
        f <- tolvanex:::stratum_factor(v)
        expect_identical(as.vector(unclass(f)), as.vector(unclass(factor(v))),
                         info = deparse(v))
        expect_identical(levels(f), levels(factor(v)), info = deparse(v))
    }
    small <- tolvanex:::strata_codes(list(c("b", "a", "b", "a"), c(2, 1, 1, 1)), 4)
    expect_identical(attr(small, "levels"), c("a.1", "b.1", "b.2"))
    expect_identical(as.vector(small), c(3L, 1L, 2L, 1L))
})

test_that("the response's types are checked alike in both interfaces", {
    d <- data.frame(time = factor(c(3, 1, 2, 5)), status = c(1, 0, 1, 1),
                    x = c(0.5, 1, 2, 3), when = as.Date("2026-01-01") + 1:4)
    expect_error(cox_fit(cbind(time, status) ~ x, data = d),
                 "^the survival time \\(first column of the response\\) must be numeric, not a factor")
    expect_error(cox_fit_matrix(cbind(x = d$x), d$time, d$status),
                 "^'time' must be numeric, not a factor")
    expect_error(cox_fit(cbind(when, status) ~ x, data = d),
                 "must be numeric, not of class Date")
    expect_error(cox_fit(cbind(x, factor(status)) ~ x, data = d),
                 "^the status \\(second column of the response\\) must be numeric \\(0 or 1\\) or logical, not a factor")
})

test_that("a variance that underflows is not taken for an aliased column", {
    set.seed(1)
    n <- 60
    time <- rexp(n)
    status <- rbinom(n, 1, 0.8)
    x <- cbind(a = rnorm(n) * 1e-170, b = rnorm(n) * 1e170)
    expect_warning(f <- cox_fit_matrix(x, time, status),
                   "^the variance of b underflowed to 0")
    expect_identical(f$var[["b", "b"]], 0)
    expect_false(any(f$aliased))
    expect_false(anyNA(coef(f)))
})

test_that("ties accepts any case", {
    a <- cox_fit(cbind(time, status) ~ group, data = leukemia, ties = "Efron")
    b <- cox_fit(cbind(time, status) ~ group, data = leukemia, ties = "BRES")
    expect_identical(a$ties, "efron")
    expect_identical(b$ties, "breslow")
})

# Rows tied on (stratum, time) are put in an order of their own contents, so
# any permutation of the input gives the same bits through both interfaces.
test_that("any row order gives identical fits", {
    set.seed(20261221)
    n <- 400
    d <- data.frame(time = sample(8, n, TRUE), status = rbinom(n, 1, 0.7),
                    a = round(rnorm(n), 1), b = sample(3, n, TRUE),
                    g = sample(c("u", "v", "w"), n, TRUE),
                    w = sample(c(0.5, 1, 2), n, TRUE),
                    off = sample(c(-0.2, 0, 0.3), n, TRUE))
    # whole duplicated rows too
    d <- rbind(d, d[sample(n, 40), ])
    x <- cbind(a = d$a, b = d$b)
    for (ties in c("efron", "breslow")) {
        f0 <- cox_fit(cbind(time, status) ~ a + b, data = d, strata = ~ g,
                      weights = w, offset = off, ties = ties)
        m0 <- cox_fit_matrix(x, d$time, d$status, strata = d$g, weights = d$w,
                             offset = d$off, ties = ties)
        expect_identical(fit_values(f0), fit_values(m0))
        same <- TRUE
        for (k in 1:25) {
            o <- sample(nrow(d))
            f <- cox_fit(cbind(time, status) ~ a + b, data = d[o, ], strata = ~ g,
                         weights = w, offset = off, ties = ties)
            m <- cox_fit_matrix(x[o, ], d$time[o], d$status[o], strata = d$g[o],
                                weights = d$w[o], offset = d$off[o], ties = ties)
            same <- same && identical(fit_values(f), fit_values(f0)) &&
                identical(fit_values(m), fit_values(m0))
        }
        expect_true(same, info = ties)
    }
})

test_that("the fit keeps its data in the caller's order, or not at all", {
    d <- interface_data(seed = 41)
    d$w[5] <- 0
    f <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                 strata = ~ centre)
    expect_identical(f$time, d$time)
    expect_identical(f$weights, d$w)
    expect_identical(f$model$age, d$age)
    expect_null(f[["x"]])
    expect_false(5L %in% f$order)
    expect_identical(sort(f$order), setdiff(seq_len(nrow(d)), 5L))
    expect_false(is.unsorted(order(f$strata[f$order], f$time[f$order])))
    expect_identical(dim(model.matrix(f)), c(nrow(d), 3L))
    x <- cbind(age = d$age)
    m <- cox_fit_matrix(x, d$time, d$status)
    expect_identical(m$x, x)
    lean <- cox_fit(cbind(time, status) ~ age, data = d, keep_data = FALSE)
    expect_null(lean$model)
    expect_null(lean[["time"]])
    expect_error(model.matrix(lean), "the fit kept no data \\(keep_data = FALSE\\)")
    expect_error(predict(lean), "keep_data")
    expect_equal(predict(lean, newdata = d[1:3, ]), predict(
        cox_fit(cbind(time, status) ~ age, data = d), newdata = d[1:3, ]))
    expect_error(cox_fit(cbind(time, status) ~ age, data = d, keep_data = NA),
                 "'keep_data' must be TRUE or FALSE")
})
