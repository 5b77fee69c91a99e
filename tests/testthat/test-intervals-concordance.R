# Concordance of interval (start, stop] fits, against the pairs counted one
# by one.

# The pairs of interval rows (helper-concordance.R): an event i at t_i with
# every row j of its stratum at risk at t_i (start_j < t_i <= stop_j),
# except the events with stop_j = t_i.
reference_intervals <- function(score, start, stop, status, weights, stratum) {
    pair_concordance(score, status, weights, function(i) {
        t <- stop[i]
        which(stratum == stratum[i] & start < t & stop >= t & !(stop == t & status == 1))
    })
}

expect_matches <- function(got, ref, tol = 1e-12) {
    rel <- function(a, e) max(abs(unname(a) - unname(e)) / pmax(abs(e), 1e-300))
    expect_lt(rel(got$pairs, ref$pairs), tol)
    expect_lt(rel(got$concordance, ref$concordance), tol)
    expect_lt(rel(got$std_err, ref$std_err), tol)
}

# Interval rows with late entry, stop times on a coarse grid (ties in time,
# starts equal to other rows' stops), covariates with few values (ties in
# risk), two strata, case weights and offsets.
interval_data <- function(n = 120, seed = 1) {
    set.seed(seed)
    stop <- sample(2:16, n, replace = TRUE)
    d <- data.frame(start = stop - sample(1:8, n, replace = TRUE),
                    stop = stop, status = rbinom(n, 1, 0.6),
                    x1 = sample(-1:2, n, replace = TRUE),
                    g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                    s = sample(c("u", "v"), n, replace = TRUE),
                    w = round(runif(n, 0.5, 2.5), 1),
                    off = sample(c(0, 0.5), n, replace = TRUE))
    d$start[sample(n, 10)] <- -1
    d
}

for (stratified in c(FALSE, TRUE)) {
    test_that(paste0("interval concordance and its standard error match the pairs ",
                     "counted one by one", if (stratified) ", strata"), {
        d <- interval_data(seed = 3 + stratified)
        fit <- cox_fit(cbind(start, stop, status) ~ x1 + g + offset(off), data = d,
                       weights = w, strata = if (stratified) ~ s)
        stratum <- if (stratified) d$s else rep(1, nrow(d))
        score <- fit_scores(fit, model.matrix(fit), d$off)
        ref <- reference_intervals(score, d$start, d$stop, d$status, d$w, stratum)
        expect_gt(ref$pairs[["tied"]], 0)
        got <- cox_concordance(fit)
        expect_matches(got, ref)
        expect_equal(summary(fit)$concordance,
                     c(concordance = got$concordance, std_err = got$std_err))

        # the matrix interface, with an aliased column (scored as zero)
        x <- cbind(model.matrix(fit), twice = 2 * d$x1)
        expect_warning(mfit <- cox_fit_matrix(x, d$stop, d$status, start = d$start,
                                              strata = if (stratified) d$s,
                                              weights = d$w, offset = d$off),
                       "not estimated")
        expect_matches(cox_concordance(mfit),
                       reference_intervals(fit_scores(mfit, x, d$off), d$start,
                                           d$stop, d$status, d$w, stratum))

        # new rows, weight 1, from the formula's response or the arguments
        nd <- interval_data(n = 70, seed = 30 + stratified)
        nx <- model.matrix(~ x1 + g, nd)[, -1L]
        ones <- rep(1, nrow(nd))
        new_stratum <- if (stratified) nd$s else ones
        ref <- reference_intervals(fit_scores(fit, nx, nd$off), nd$start, nd$stop,
                                   nd$status, ones, new_stratum)
        expect_matches(cox_concordance(fit, newdata = nd), ref)
        ref <- reference_intervals(fit_scores(mfit, cbind(nx, 2 * nd$x1), 0),
                                   nd$start, nd$stop, nd$status, ones, nd$s)
        expect_matches(cox_concordance(mfit, newdata = cbind(nx, twice = 2 * nd$x1),
                                       time = nd$stop, status = nd$status,
                                       strata = nd$s, start = nd$start), ref)
    })
}

test_that("with every start below every time the interval concordance is the right-censored one", {
    d <- interval_data(seed = 7)
    right <- cox_fit(cbind(stop, status) ~ x1 + g + offset(off), data = d,
                     weights = w, strata = ~ s)
    d$from <- -100
    intervals <- cox_fit(cbind(from, stop, status) ~ x1 + g + offset(off), data = d,
                         weights = w, strata = ~ s)
    a <- cox_concordance(right)
    b <- cox_concordance(intervals)
    expect_matches(b, a)
    nd <- interval_data(n = 50, seed = 8)
    nd$from <- -100
    expect_matches(cox_concordance(intervals, newdata = nd),
                   cox_concordance(right, newdata = nd))
})

test_that("splitting follow-up changes no pair: the pair weights and the concordance stay", {
    # subjects with late entry and constant covariates, split at many cuts
    # that fall on and between their times
    d <- interval_data(n = 150, seed = 9)
    pieces <- cox_split(d, cuts = seq(0.5, 15, by = 0.5), time = "stop",
                        start = "start")
    expect_gt(nrow(pieces), 3 * nrow(d))
    whole <- cox_fit(cbind(start, stop, status) ~ x1 + g + offset(off), data = d,
                     weights = w, strata = ~ s)
    split <- cox_fit(cbind(start, stop, status) ~ x1 + g + offset(off),
                     data = pieces, weights = w, strata = ~ s)
    # the same scores through the whole fit's linear predictor (weight 1)
    nd <- cox_concordance(whole, newdata = pieces)
    ref <- cox_concordance(whole, newdata = d)
    expect_identical(nd$pairs, ref$pairs)
    expect_identical(nd$concordance, ref$concordance)
    # the fits' own weighted rows: their coefficients differ by rounding only
    a <- cox_concordance(whole)
    b <- cox_concordance(split)
    expect_equal(b$pairs, a$pairs, tolerance = 1e-12)
    expect_equal(b$concordance, a$concordance, tolerance = 1e-12)
    # each subject's pairs are spread over its pieces, which the row-level
    # standard error takes as independent rows: it is not the subjects' one
    expect_false(isTRUE(all.equal(nd$std_err, ref$std_err, tolerance = 1e-6)))
})

test_that("very heavy rows that leave the risk set early do not spoil the counts of the light ones", {
    # censored heavy rows (weight 1e13) at risk over (20, 30], where no event
    # falls, so that they are in no pair; light rows (weights down to 1e-3)
    # at risk with them and after they leave, whose counts are far below the
    # rounding of the heavy weights
    set.seed(11)
    heavy <- data.frame(start = runif(8, 20, 21), stop = runif(8, 29, 30),
                        status = 0, w = 1e13)
    n <- 300
    stop <- runif(n, 1, 45)
    light <- data.frame(start = pmax(stop - runif(n, 0.5, 40), -1), stop = stop,
                        status = rbinom(n, 1, 0.7) * (stop < 20 | stop > 30),
                        w = 10^runif(n, -3, 0))
    d <- rbind(heavy, light)
    x <- cbind(x = sample(c(-1, 0, 1, 3), nrow(d), replace = TRUE),
               z = round(rnorm(nrow(d)), 1))
    fit <- cox_fit_matrix(x, d$stop, d$status, start = d$start, weights = d$w,
                          control = cox_control(max_iter = 0),
                          init = c(0.7, -0.4))
    score <- fit_scores(fit, x, rep(0, nrow(d)))
    ref <- reference_intervals(score, d$start, d$stop, d$status, d$w, rep(1, nrow(d)))
    expect_matches(cox_concordance(fit), ref)
})

test_that("any order of the rows gives the same bits", {
    d <- interval_data(seed = 12)
    set.seed(13)
    perm <- sample(nrow(d))
    f <- function(data) cox_fit(cbind(start, stop, status) ~ x1 + g + offset(off),
                                data = data, weights = w, strata = ~ s)
    a <- f(d)
    b <- f(d[perm, ])
    expect_identical(unclass(cox_concordance(b)), unclass(cox_concordance(a)))
    nd <- interval_data(n = 80, seed = 14)
    expect_identical(unclass(cox_concordance(a, newdata = nd[perm[perm <= 80], ])),
                     unclass(cox_concordance(a, newdata = nd)))
})

test_that("bad input for interval rows gets an error naming the argument", {
    d <- interval_data(n = 40, seed = 15)
    fit <- cox_fit(cbind(start, stop, status) ~ x1, data = d)
    x <- cbind(x1 = d$x1)
    mfit <- cox_fit_matrix(x, d$stop, d$status, start = d$start)
    bad_start <- d$start
    bad_start[4] <- d$stop[4]
    cases <- list(
        list(quote(cox_concordance(mfit, newdata = x, time = d$stop,
                                   status = d$status)), "'start' of the rows"),
        list(quote(cox_concordance(mfit, newdata = x, time = d$stop,
                                   status = d$status, start = bad_start)),
             "'start' must be less than 'time' in every row: element 4"),
        list(quote(cox_concordance(mfit, newdata = x, time = d$stop,
                                   status = d$status, start = d$start[-1])),
             "'start'"),
        list(quote(cox_concordance(mfit, start = d$start)), "as does 'start'"),
        list(quote(cox_concordance(fit, newdata = d, start = d$start)), "as is 'start'"),
        list(quote(cox_concordance(fit, newdata = transform(d, start = stop + 1))),
             "the start times in 'newdata' must be less than"),
        list(quote(cox_concordance(fit, newdata = d[, setdiff(names(d), "start")])),
             "lacks 'start'"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
    # the response of new rows of an interval fit has three columns
    two <- cox_fit(cbind(stop, status) ~ x1, data = d)
    two$intervals <- TRUE
    expect_error(cox_concordance(two, newdata = d), "three columns")
})
