# Concordance of the linear predictor with the observed times.

# The pairs of right-censored rows (helper-concordance.R): for each event i,
# every row j of its stratum with a later time, or censored at the same time.
reference_concordance <- function(score, time, status, weights, stratum) {
    pair_concordance(score, status, weights, function(i)
        which(stratum == stratum[i] &
              (time > time[i] | (time == time[i] & status == 0))))
}

expect_relative <- function(actual, expected, tol = 1e-12) {
    expect_equal(length(actual), length(expected))
    scale <- pmax(abs(expected), .Machine$double.xmin)
    expect_lt(max(abs(unname(actual) - unname(expected)) / scale), tol)
}

expect_matches_reference <- function(got, ref) {
    expect_relative(got$pairs, ref$pairs)
    expect_relative(got$concordance, ref$concordance)
    expect_relative(got$std_err, ref$std_err)
}

# Tied times, two strata, case weights (two of them 0), offsets, and
# covariates with few values, so that many rows share a linear predictor.
concordance_data <- function(n = 90, seed = 1) {
    set.seed(seed)
    d <- data.frame(time = sample(15, n, replace = TRUE),
                    status = rbinom(n, 1, 0.7),
                    x1 = sample(-1:2, n, replace = TRUE),
                    g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                    s = sample(c("u", "v"), n, replace = TRUE),
                    w = round(runif(n, 0.5, 2.5), 1),
                    off = sample(c(0, 0.5), n, replace = TRUE))
    d$w[c(3, 8)] <- 0
    d
}

cases <- expand.grid(ties = c("efron", "breslow"), strata = c(FALSE, TRUE),
                     stringsAsFactors = FALSE)

for (k in seq_len(nrow(cases))) {
    ties <- cases$ties[k]
    stratified <- cases$strata[k]
    test_that(paste0("the concordance and its standard error match the pairs ",
                     "counted one by one: ", ties,
                     if (stratified) ", strata" else ", one stratum"), {
        d <- concordance_data(seed = 20 + k)
        fit <- cox_fit(cbind(time, status) ~ x1 + g + offset(off), data = d,
                       weights = w, strata = if (stratified) ~ s, ties = ties)
        stratum <- if (stratified) d$s else rep(1, nrow(d))
        o <- fit$order
        score <- fit_scores(fit, model.matrix(fit), d$off)
        ref <- reference_concordance(score[o], d$time[o], d$status[o], d$w[o],
                                     stratum[o])
        expect_gt(ref$pairs[["tied"]], 0)
        expect_matches_reference(cox_concordance(fit), ref)

        # the matrix interface, with an aliased column (scored as zero)
        x <- cbind(model.matrix(fit), twice = 2 * d$x1)
        expect_warning(mfit <- cox_fit_matrix(x, d$time, d$status,
                                              strata = if (stratified) d$s,
                                              weights = d$w, offset = d$off,
                                              ties = ties), "not estimated")
        score <- fit_scores(mfit, x, d$off)
        ref <- reference_concordance(score[o], d$time[o], d$status[o], d$w[o],
                                     stratum[o])
        expect_matches_reference(cox_concordance(mfit), ref)

        # new rows, against their own times, within their strata when the
        # formula fit's strata variables are there, weight 1
        nd <- concordance_data(n = 60, seed = 40 + k)
        nx <- model.matrix(~ x1 + g, nd)[, -1L]
        score <- fit_scores(fit, nx, nd$off)
        ones <- rep(1, nrow(nd))
        new_stratum <- if (stratified) nd$s else ones
        ref <- reference_concordance(score, nd$time, nd$status, ones, new_stratum)
        expect_matches_reference(cox_concordance(fit, newdata = nd), ref)
        ref <- reference_concordance(fit_scores(mfit, cbind(nx, 2 * nd$x1), 0),
                                     nd$time, nd$status, ones, nd$s)
        expect_matches_reference(
            cox_concordance(mfit, newdata = cbind(nx, twice = 2 * nd$x1),
                            time = nd$time, status = nd$status, strata = nd$s),
            ref)
    })
}

test_that("the standard error is close to the delete-one jackknife", {
    set.seed(5)
    n <- 80
    d <- data.frame(x = rnorm(n), z = rbinom(n, 1, 0.5))
    d$time <- round(rexp(n, exp(0.8 * d$x + 0.5 * d$z)), 1)
    d$status <- rbinom(n, 1, 0.75)
    fit <- cox_fit(cbind(time, status) ~ x + z, data = d)
    whole <- cox_concordance(fit)
    left_out <- vapply(seq_len(n), function(i)
        cox_concordance(fit, newdata = d[-i, ])$concordance, double(1))
    jackknife <- sqrt((n - 1) / n * sum((left_out - mean(left_out))^2))
    expect_lt(abs(whole$std_err / jackknife - 1), 0.05)
})

test_that("a row of weight k counts as k copies; new rows that are the fit's own give its concordance", {
    d <- concordance_data(seed = 3)
    d$w <- sample(0:3, nrow(d), replace = TRUE)
    fit <- cox_fit(cbind(time, status) ~ x1 + g + offset(off), data = d,
                   weights = w, strata = ~ s)
    copies <- d[rep(seq_len(nrow(d)), d$w), ]
    weighted <- cox_concordance(fit)
    copied <- cox_concordance(fit, newdata = copies)
    expect_identical(copied$pairs, weighted$pairs)
    expect_identical(copied$concordance, weighted$concordance)
    expect_equal(copied$std_err, weighted$std_err, tolerance = 1e-13)
    expect_true(weighted$weighted)
    expect_false(copied$weighted)
    expect_equal(c(copied$n, copied$nevent, copied$nstrata),
                 c(nrow(copies), sum(copies$status), 2))
})

test_that("any order of the rows gives the same bits", {
    d <- concordance_data(seed = 7)
    set.seed(8)
    perm <- sample(nrow(d))
    for (ties in c("efron", "breslow")) {
        one <- cox_fit(cbind(time, status) ~ x1 + g + offset(off), data = d,
                       weights = w, strata = ~ s, ties = ties)
        two <- cox_fit(cbind(time, status) ~ x1 + g + offset(off),
                       data = d[perm, ], weights = w, strata = ~ s, ties = ties)
        expect_identical(cox_concordance(two), cox_concordance(one))
        x <- model.matrix(one)
        m1 <- cox_fit_matrix(x, d$time, d$status, weights = d$w, ties = ties)
        m2 <- cox_fit_matrix(x[perm, ], d$time[perm], d$status[perm],
                             weights = d$w[perm], ties = ties)
        expect_identical(cox_concordance(m2), cox_concordance(m1))
    }
    nd <- concordance_data(n = 200, seed = 9)
    nd$x1 <- nd$x1 + rnorm(nrow(nd), sd = 0.3)
    perm <- sample(nrow(nd))
    expect_identical(cox_concordance(one, newdata = nd[perm, ]),
                     cox_concordance(one, newdata = nd))
})

test_that("summary() reports the concordance of a fit that kept its data", {
    d <- concordance_data(seed = 4)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, weights = w)
    k <- cox_concordance(fit)
    s <- summary(fit)
    expect_identical(s$concordance, c(concordance = k$concordance,
                                      std_err = k$std_err))
    expect_output(print(s), paste0("Concordance = ", format(k$concordance, digits = 4)))
    expect_null(summary(fit, concordance = FALSE)$concordance)
    lean <- update(fit, keep_data = FALSE)
    expect_null(summary(lean)$concordance)
    expect_false(any(grepl("Concordance", capture.output(print(summary(lean))))))
    expect_output(print(k), "concordance = .*se = ")
    expect_output(print(k), "weighted comparable pairs")
    # no comparable pair: every row an event at one time
    none <- cox_concordance(fit, newdata = data.frame(time = 2, status = 1,
                                                      x1 = 0:2, g = "a"))
    expect_identical(c(none$concordance, none$std_err), c(NA_real_, NA_real_))
    expect_identical(none$pairs[["comparable"]], 0)
    expect_output(print(none), "concordance = NA")
})

test_that("bad input gets an error naming the argument", {
    d <- concordance_data(seed = 2)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, strata = ~ s)
    lean <- update(fit, keep_data = FALSE)
    x <- model.matrix(fit)
    mfit <- cox_fit_matrix(x, d$time, d$status)
    nd <- d[1:10, ]
    na_cov <- nd
    na_cov$x1[4] <- NA
    bad_status <- nd
    bad_status$status[2] <- 2
    errors <- list(
        list(quote(cox_concordance(list())), "'fit' must be a \"cox_fit\""),
        list(quote(cox_concordance(lean)), "'fit': the fit kept no data"),
        list(quote(cox_concordance(fit, newdata = as.matrix(nd[c("x1")]))),
             "'newdata' must be a data frame"),
        list(quote(cox_concordance(fit, newdata = nd[c("x1", "g", "s")])),
             "'newdata' must hold the response cbind\\(time, status\\): it lacks 'time', 'status'"),
        list(quote(cox_concordance(fit, newdata = nd[c("time", "status", "g")])),
             "'newdata' lacks the covariate 'x1'"),
        list(quote(cox_concordance(fit, newdata = na_cov)),
             "'newdata' must not contain NA values .*row 4"),
        list(quote(cox_concordance(fit, newdata = bad_status)),
             "the status in 'newdata' must be 0 \\(censored\\) or 1"),
        list(quote(cox_concordance(fit, newdata = nd[0, ])), "'newdata' has no rows"),
        list(quote(cox_concordance(fit, newdata = transform(nd, s = "w"))),
             "'newdata' names a stratum the fit does not have: 'w'"),
        list(quote(cox_concordance(fit, newdata = nd, time = nd$time)),
             "'time' and 'status' are for new rows of a fit from cox_fit_matrix"),
        list(quote(cox_concordance(fit, status = d$status)),
             "'time', 'status' and 'strata' describe the rows of 'newdata'"),
        list(quote(cox_concordance(mfit, newdata = x[1:10, ])),
             "'time' and 'status' of the rows of 'newdata' must be given"),
        list(quote(cox_concordance(mfit, newdata = x[1:10, ], time = 1:9,
                                   status = d$status[1:10])),
             "'time' must have one value per observation \\(10\\), not 9"),
        list(quote(cox_concordance(mfit, newdata = x[1:10, ], time = d$time[1:10],
                                   status = rep(3, 10))),
             "'status' must be 0 \\(censored\\) or 1"),
        list(quote(cox_concordance(mfit, newdata = x[1:10, 1:2], time = d$time[1:10],
                                   status = d$status[1:10])),
             "'newdata' must be a numeric matrix with 3 columns"),
        list(quote(cox_concordance(mfit, newdata = x[1:10, ], time = d$time[1:10],
                                   status = d$status[1:10], strata = 1:3)),
             "'strata' must have one value per observation \\(10\\)"),
        list(quote(summary(fit, concordance = NA)),
             "'concordance' must be TRUE or FALSE"))
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})

test_that("the compiled count checks its arguments and keeps its objects protected", {
    time <- c(1, 2, 2, 4, 5)
    status <- c(1L, 1L, 0L, 1L, 0L)
    x <- matrix(c(0.5, 0.1, 0.1, -1, 2), 5, 1)
    count <- function(order = 1:5, time. = time, status. = status,
                      weights = rep(1, 5), offset = double(5), strata = NULL,
                      x. = x, coef = 0.7, means = 0, start = NULL, start_order = NULL,
                      shift = 0, use = TRUE, efron = 1L)
        .Call("cox_concordance_count", order, start_order, start, time., status.,
              weights, offset, shift, strata, x., coef, means, use, efron,
              PACKAGE = "tolvanex")
    errors <- list(
        list(quote(count(order = c(1:4, 6L))), "'order' must hold row numbers from 1 to 5 \\(element 5\\)"),
        list(quote(count(order = c(1L, 1L, 3:5))), "'order' must not repeat a row \\(element 2\\)"),
        list(quote(count(order = c(2L, 1L, 3:5))), "'order' must sort the rows by stratum and then time"),
        list(quote(count(order = 1:5, strata = c(2L, 1L, 1L, 1L, 1L))),
             "'order' must sort the rows by stratum and then time \\(element 2\\)"),
        list(quote(count(strata = c(0L, 0L, 1L, 1L, 1L))), "'strata' must hold codes from 1 \\(row 1\\)"),
        list(quote(count(order = NULL, strata = c(1L, 1L, 0L, 1L, 1L))),
             "'strata' must hold codes from 1 \\(row 3\\)"),
        list(quote(count(strata = 1:4)), "'strata' must be an integer vector of length 5"),
        list(quote(count(status. = c(1L, 2L, 0L, 1L, 0L))), "'status' must be 0 or 1 .*element 2"),
        list(quote(count(order = NULL, status. = c(1L, 2L, 0L, 1L, 0L))),
             "'status' must be 0 or 1 \\(row 2\\)"),
        list(quote(count(weights = c(1, 1, 0, 1, 1))), "'weights' must be finite and positive .*element 3"),
        list(quote(count(time. = c(1, 2, NA, 4, 5))), "'time' must be finite .*element 3"),
        list(quote(count(order = NULL, time. = c(1, 2, NA, 4, 5))), "'time' must be finite \\(row 3\\)"),
        list(quote(count(offset = c(0, 0, NaN, 0, 0))), "the linear predictor of row 3 is NaN"),
        list(quote(count(order = NULL, offset = c(0, 0, NaN, 0, 0))),
             "the linear predictor of row 3 is NaN"),
        list(quote(count(order = NULL, weights = c(1, 1, 1, -1, 1))),
             "'weights' of the rows counted must be positive .*row 4"),
        list(quote(count(x. = x[1:4, , drop = FALSE])), "'x' must be a numeric matrix with 5 rows"),
        list(quote(count(coef = c(1, 2))), "'coef' must be a double vector of length 1"),
        list(quote(count(means = double(0))), "'means' must be a double vector of length 1"),
        list(quote(count(offset = double(4))), "'offset' must be a double vector of length 5"),
        list(quote(count(shift = NA_real_)), "'shift' must be a finite double scalar"),
        list(quote(count(use = 1L)), "'use' must be a logical vector of length 1"),
        list(quote(count(efron = 2L)), "'efron' must be 0L or 1L"),
        list(quote(count(status. = as.double(status))), "'status' must be an integer vector of length 5"),
        list(quote(count(order = as.double(1:5))), "'order' must be NULL or an integer vector"),
        list(quote(count(start = time - 1)), "'start' and 'start_order' must both be NULL or both be given"),
        list(quote(count(start = time - 1, start_order = c(2L, 1L, 3:5))),
             "'start_order' must order the sorted rows by stratum and then start \\(element 2\\)"),
        list(quote(count(start = time - 1, start_order = c(1L, 1L, 3:5))),
             "'start_order' must be a permutation of 1 to 5 \\(element 2\\)"),
        list(quote(count(start = replace(time - 1, 2, 2), start_order = 1:5)),
             "'start' must be finite and below 'time' .*element 2"),
        list(quote(count(order = NULL, start = replace(time - 1, 2, 2))),
             "'start' must be finite and below 'time' \\(row 2\\)"),
        list(quote(count(order = NULL, start = time - 1, start_order = 1:5)),
             "'start_order' must be NULL when 'order' is NULL"))
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))

    # the same counts from the sorted order and from rows sorted here, in
    # any order
    calls <- list(function() count(strata = c(1L, 1L, 1L, 2L, 2L)),
                  function() count(order = NULL, strata = c(1L, 1L, 1L, 2L, 2L)),
                  function() count(),
                  function() count(order = NULL, time. = rev(time),
                                   status. = rev(status), x. = x[5:1, , drop = FALSE]),
                  function() count(start = time - 1.5, start_order = 1:5),
                  function() count(order = NULL, start = rev(time - 1.5), time. = rev(time),
                                   status. = rev(status), x. = x[5:1, , drop = FALSE]))
    expected <- lapply(calls, function(f) f())
    expect_identical(expected[[2]], expected[[1]])
    expect_identical(expected[[4]], expected[[3]])
    expect_identical(expected[[6]], expected[[5]])
    gctorture(TRUE)
    got <- lapply(calls, function(f) f())
    gctorture(FALSE)
    expect_identical(got, expected)
})

test_that("strata large enough for the ranks' radix sort match the reference too", {
    set.seed(12)
    n <- 6000
    stratum <- rep(1:2, c(4500, 1500))
    x <- cbind(x1 = sample(-3:3, n, replace = TRUE), x2 = round(rnorm(n), 1))
    time <- sample(400, n, replace = TRUE)
    status <- rbinom(n, 1, 0.6)
    w <- runif(n, 0.5, 2)
    fit <- cox_fit_matrix(x, time, status, strata = stratum, weights = w)
    o <- fit$order
    score <- fit_scores(fit, x, 0)
    ref <- reference_concordance(score[o], time[o], status[o], w[o], stratum[o])
    expect_gt(ref$pairs[["tied"]], 0)
    expect_matches_reference(cox_concordance(fit), ref)
})

test_that("new rows of a stratified fit need their strata", {
    fit <- cox_fit(cbind(time, status) ~ group, data = leukemia, strata = ~ pair)
    x <- cbind(mp = as.numeric(leukemia$group == "6-MP"))
    mfit <- cox_fit_matrix(x, leukemia$time, leukemia$status, strata = leukemia$pair)
    lacking <- leukemia[c("time", "status", "group")]
    expect_error(cox_concordance(fit, newdata = lacking),
                 "the fit has strata \\(pair\\).*give 'strata', or the strata's columns \\(pair\\) in 'newdata'")
    expect_error(cox_concordance(mfit, newdata = x, time = leukemia$time,
                                 status = leukemia$status),
                 "the fit has strata \\(leukemia\\$pair\\).*not known: give 'strata'")
    # given as an argument or as the column, the pairs are those of the fit
    own <- cox_concordance(fit)$pairs
    expect_identical(cox_concordance(fit, newdata = leukemia)$pairs, own)
    expect_identical(cox_concordance(fit, newdata = lacking,
                                     strata = leukemia$pair)$pairs, own)
    expect_identical(cox_concordance(mfit, newdata = x, time = leukemia$time,
                                     status = leukemia$status,
                                     strata = leukemia$pair)$pairs, own)
})
