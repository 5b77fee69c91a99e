# Interval data (start, stop]: the fit against the right-censored fit, a
# slow reference, delayed entry and row order; the interfaces' checks; the
# splitting and merging helpers.

# Survival data with strata, case weights, tied times and four covariates on
# scales from 1e-3 to 1e6, each with a real effect.  Rows with early times
# carry large risks (offset 15); with `late`, a third of the subjects enter
# late, at `entry`, with the largest risks of all (offset 18), so that in
# each stratum huge risks leave a risk set of small ones.
hard_data <- function(late, n = 300, seed = 20) {
    set.seed(seed)
    d <- data.frame(a = rnorm(n) * 1e-3, b = rnorm(n), c = runif(n) * 1e3,
                    d = rnorm(n, 5, 1) * 1e6, w = runif(n, 0.5, 2),
                    stratum = sample(3, n, replace = TRUE))
    eta <- 600 * d$a + 0.5 * d$b - 1e-3 * d$c + 5e-7 * d$d
    d$time <- ceiling(rexp(n, 0.2 * exp(eta - mean(eta))) * 4) / 4 + 0.25
    d$status <- rbinom(n, 1, 0.75)
    d$off <- ifelse(d$time <= quantile(d$time, 0.2), 15, rnorm(n, sd = 0.3))
    d$entry <- 0
    if (late) {
        enters <- runif(n) < 1 / 3
        d$entry[enters] <- runif(sum(enters), 2, 6)
        d$time[enters] <- d$time[enters] + d$entry[enters]
        d$off[enters] <- 18
    }
    d
}

# Cut times all over follow-up, and just below every fourth distinct time:
# many short intervals.
hard_cuts <- function(d, seed = 21) {
    set.seed(seed)
    times <- sort(unique(d$time))
    c(runif(250, 0, max(d$time)), times[seq(1, length(times), by = 4)] - 0.01)
}

split_cases <- list(
    list(name = "right-censored, Efron", late = FALSE, ties = "efron"),
    list(name = "right-censored, Breslow", late = FALSE, ties = "breslow"),
    list(name = "late entry, Efron", late = TRUE, ties = "efron"),
    list(name = "late entry, Breslow", late = TRUE, ties = "breslow"))

for (case in split_cases) {
    test_that(paste("splitting at many cut times changes nothing:", case$name), {
        d <- hard_data(case$late)
        pieces <- cox_split(d, hard_cuts(d), start = "entry")
        expect_gt(nrow(pieces), 20 * nrow(d))
        whole <- if (case$late)
            cox_fit(cbind(entry, time, status) ~ a + b + c + d, data = d,
                    weights = w, offset = off, strata = ~ stratum, ties = case$ties)
        else
            cox_fit(cbind(time, status) ~ a + b + c + d, data = d, weights = w,
                    offset = off, strata = ~ stratum, ties = case$ties)
        x <- as.matrix(pieces[c("a", "b", "c", "d")])
        split <- cox_fit_matrix(x, pieces$time, pieces$status, start = pieces$entry,
                                strata = pieces$stratum, weights = pieces$w,
                                offset = pieces$off, ties = case$ties)
        # every coefficient is clearly estimated, so relative errors mean something
        expect_true(all(abs(coef(whole)) / sqrt(diag(whole$var)) > 2))
        expect_lt(rel_error(coef(split), coef(whole)), 1e-10)
        expect_lt(rel_error_matrix(split$var, whole$var), 1e-10)
        expect_lt(rel_error(split$loglik, whole$loglik), 1e-10)
        expect_identical(split$nevent, whole$nevent)
    })
}

# Several rows per subject with gaps between them, late entries with the
# largest risks and large covariate values, tied times, strata, weights and
# offsets.
reference_data <- function(seed = 5, subjects = 60) {
    set.seed(seed)
    rows <- lapply(seq_len(subjects), function(i) {
        k <- sample(1:3, 1)
        cuts <- sort(sample(seq(0.5, 20, by = 0.5), 2 * k))
        late <- i %% 4 == 0
        data.frame(id = i, start = cuts[c(TRUE, FALSE)] + if (late) 20 else 0,
                   stop = cuts[c(FALSE, TRUE)] + if (late) 20 else 0,
                   status = rbinom(k, 1, 0.6),
                   x1 = rnorm(k) + if (late) 40 else 0, x2 = rbinom(k, 1, 0.5),
                   w = runif(k, 0.5, 2),
                   off = if (late) 14 else rnorm(k, sd = 0.2),
                   stratum = 1 + i %% 2)
    })
    do.call(rbind, rows)
}

test_that("log likelihood, score and information match the definitions", {
    d <- reference_data()
    x <- as.matrix(d[c("x1", "x2")])
    b <- c(0.3, 0.4)
    for (ties in c("breslow", "efron")) {
        fit <- cox_fit_matrix(x, d$stop, d$status, start = d$start,
                              strata = d$stratum, weights = d$w, offset = d$off,
                              ties = ties, init = b,
                              control = cox_control(max_iter = 0))
        ref <- interval_reference(d$start, d$stop, d$status, x, b, d$w, d$off,
                                  d$stratum, ties)
        expect_lt(rel_error(fit$loglik[2], ref$loglik), 1e-12)
        expect_lt(rel_error(fit$u, ref$score), 1e-12)
        expect_lt(rel_error_matrix(fit$var, solve(ref$info)), 1e-12)
    }
})

test_that("late entry: the fit maximises the partial likelihood of its risk sets", {
    d <- reference_data(seed = 8, subjects = 80)
    for (ties in c("breslow", "efron")) {
        fit <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d,
                       weights = w, offset = off, strata = ~ stratum, ties = ties)
        b <- unname(coef(fit))
        ref <- interval_reference(d$start, d$stop, d$status, d[c("x1", "x2")], b,
                                  d$w, d$off, d$stratum, ties)
        expect_lt(rel_error(fit$loglik[2], ref$loglik), 1e-12)
        expect_lt(rel_error_matrix(fit$var, solve(ref$info)), 1e-10)
        # the score of the definitions vanishes there, on the scale of the
        # standard errors
        expect_lt(max(abs(ref$score) * sqrt(diag(fit$var))), 1e-6)
    }
})

test_that("subjects entering after every event of their stratum change nothing", {
    d <- reference_data(seed = 8, subjects = 80)
    last <- tapply(d$stop[d$status == 1], d$stratum[d$status == 1], max)
    extra <- d[1:10, ]
    extra$stratum <- rep(1:2, 5)
    extra$start <- last[extra$stratum] + c(0, 0.5)
    extra$stop <- extra$start + 1
    extra$status <- 0
    for (ties in c("breslow", "efron")) {
        a <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d, weights = w,
                     offset = off, strata = ~ stratum, ties = ties)
        b <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = rbind(d, extra),
                     weights = w, offset = off, strata = ~ stratum, ties = ties)
        expect_identical(b$n, a$n + 10L)
        expect_lt(rel_error(coef(b), coef(a)), 1e-12)
        expect_lt(rel_error_matrix(b$var, a$var), 1e-12)
        expect_lt(rel_error(b$loglik, a$loglik), 1e-12)
    }
})

test_that("starts below every event time of the stratum give the right-censored fit", {
    d <- interface_data()
    d$stratum <- ifelse(d$centre == "north", 1, 2)
    first_event <- tapply(d$time[d$status == 1], d$stratum[d$status == 1], min)
    first_time <- tapply(d$time, d$stratum, min)
    starts <- list(
        "-1" = rep(-1, nrow(d)),
        "0" = rep(0, nrow(d)),
        "below the stratum's first time" = first_time[d$stratum] - c(0.25, 3),
        "below the stratum's first event" =
            pmin(first_event[d$stratum] - 0.2, d$time - 0.1))
    x <- stats::model.matrix(~ age + group, d)[, -1]
    for (ties in c("efron", "breslow")) {
        plain <- cox_fit_matrix(x, d$time, d$status, strata = d$stratum,
                                weights = d$w, offset = d$off, ties = ties)
        for (name in names(starts)) {
            d$s <- starts[[name]]
            m <- cox_fit_matrix(x, d$time, d$status, start = d$s, strata = d$stratum,
                                weights = d$w, offset = d$off, ties = ties)
            f <- cox_fit(cbind(s, time, status) ~ age + group, data = d,
                         strata = ~ stratum, weights = w, offset = off, ties = ties)
            # one start for all rows leaves the rows in the same order
            if (name %in% c("-1", "0"))
                expect_identical(fit_values(m), fit_values(plain))
            for (fit in list(m, f)) {
                info <- paste(ties, name)
                expect_lt(rel_error(coef(fit), coef(plain)), 1e-12, label = info)
                expect_lt(rel_error_matrix(fit$var, plain$var), 1e-12, label = info)
                expect_lt(rel_error(fit$loglik, plain$loglik), 1e-12, label = info)
            }
        }
    }
})

test_that("the same bits whatever the row order; the data kept in the caller's order", {
    d <- reference_data(seed = 11)
    d$start[d$start < 3] <- 0  # tied starts
    set.seed(12)
    shuffled <- d[sample(nrow(d)), ]
    fit <- function(data) cox_fit(cbind(start, stop, status) ~ x1 + x2, data = data,
                                  weights = w, offset = off, strata = ~ stratum)
    a <- fit(d)
    b <- fit(shuffled)
    expect_identical(fit_values(a), fit_values(b))
    expect_identical(b[["start"]], shuffled$start)
    expect_identical(b[["time"]], shuffled$stop)
    x <- as.matrix(d[c("x1", "x2")])
    o <- sample(nrow(d))
    m <- function(k) cox_fit_matrix(x[k, ], d$stop[k], d$status[k], start = d$start[k],
                                    strata = d$stratum[k], weights = d$w[k],
                                    offset = d$off[k])
    expect_identical(fit_values(m(o)), fit_values(m(seq_len(nrow(d)))))
    expect_identical(fit_values(m(o)), fit_values(a))
})

test_that("rows of weight 0 are left out; data without information are refused", {
    d <- reference_data(seed = 13)
    zero <- d
    zero$w[c(3, 10)] <- 0
    a <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = zero, weights = w)
    b <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d[-c(3, 10), ],
                 weights = w)
    expect_identical(fit_values(a), fit_values(b))
    expect_identical(a$n_zero_weight, 2L)
    # intervals that never overlap: every risk set is a single row
    one <- data.frame(start = 0:5, stop = 1:6, status = 1, x = c(3, 1, 4, 1, 5, 9))
    expect_error(cox_fit(cbind(start, stop, status) ~ x, data = one),
                 "no information about the coefficients")
    # ... one overlap at an event time is information, though the risk set of
    # the first event time is a single row (here it separates the events)
    one$start[6] <- 4.5
    expect_warning(cox_fit(cbind(start, stop, status) ~ x, data = one),
                   "run off to infinity")
})

test_that("bad start times are refused, naming them; the caller's data are not modified", {
    d <- data.frame(start = c(0, 1, 2, 0), stop = c(2, 3, 4, 5),
                    status = c(1, 0, 1, 1), x = c(0.5, -1, 2, 1))
    x <- cbind(x = d$x)
    matrix_start <- "'start'"
    formula_start <- "the start time \\(first column of the response\\)"
    cases <- list(
        list(c(0, 3, 2, 0),
             "must be less than TIME in every row: element 2 has start 3 and time 3"),
        list(c(0, 1, 5, 0),
             "must be less than TIME in every row: element 3 has start 5 and time 4"),
        list(c(0, NA, 2, 0), "must not contain NA or NaN values \\(element 2\\)"),
        list(c(0, 1, NaN, 0), "must not contain NA or NaN values \\(element 3\\)"),
        list(c(0, 1, 2, -Inf), "must not contain infinite values \\(element 4\\)"),
        list(c("0", "1", "2", "0"), "must be numeric"),
        list(factor(c(0, 1, 2, 0)), "must be numeric, not a factor"))
    for (case in cases) {
        message <- sub("TIME", "'time'", case[[2]], fixed = TRUE)
        expect_error(cox_fit_matrix(x, d$stop, d$status, start = case[[1]]),
                     paste(matrix_start, message))
        d$s <- case[[1]]
        message <- sub("TIME", "the stop time \\(second column of the response\\)",
                       case[[2]], fixed = TRUE)
        # the formula interface leaves rows with missing values to na.action
        if (anyNA(case[[1]]))
            expect_identical(cox_fit(cbind(s, stop, status) ~ x, data = d)$n, 3L)
        else
            expect_error(cox_fit(cbind(s, stop, status) ~ x, data = d),
                         paste0(formula_start, ".*", message))
    }
    expect_error(cox_fit_matrix(x, d$stop, d$status, start = c(0, 1, 2)),
                 "'start' must have one value per observation \\(4\\), not 3")
    expect_error(cox_fit_matrix(x, status = d$status, start = d$start),
                 "'time' is missing: .*the end of its interval")
    expect_error(cox_fit(cbind(start, NULL, status) ~ x, data = d),
                 "the stop time \\(second column of the response\\) is missing.*a start time needs a stop time")
    expect_error(cox_fit(cbind(start, nothing, status) ~ x, data = d), "nothing")

    # nothing the caller passed is changed
    d <- reference_data(seed = 14)
    copy <- d
    x <- as.matrix(d[c("x1", "x2")])
    x_copy <- x
    start <- d$start
    fit <- cox_fit_matrix(x, d$stop, d$status, start = start, weights = d$w)
    fit2 <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d, weights = w)
    expect_identical(d, copy)
    expect_identical(x, x_copy)
    expect_identical(start, copy$start)
})

test_that("interval fits have the methods of any fit", {
    d <- reference_data(seed = 15, subjects = 80)
    d$x3 <- d$x1 + d$x2  # aliased
    big <- suppressWarnings(
        cox_fit(cbind(start, stop, status) ~ x1 + x2 + x3, data = d, weights = w))
    small <- cox_fit(cbind(start, stop, status) ~ x1, data = d, weights = w)
    both <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d, weights = w)
    expect_true(is.na(coef(big)[["x3"]]))
    expect_identical(fit_values(both)$loglik, big$loglik)
    expect_output(print(summary(both)), "n = [0-9]+ \\(start, stop\\] intervals")
    a <- anova(small, both, test = "LRT")
    expect_equal(a$Chisq[2], 2 * (both$loglik[2] - small$loglik[2]))
    dropped <- drop1(both, test = "Chisq")
    expect_equal(dropped$AIC[3], stats::extractAIC(small)[2])
    right <- cox_fit(cbind(stop, status) ~ x1, data = d, weights = w)
    expect_error(anova(right, both), "one has start times and the other not")
    moved <- transform(d, start = start - 0.1)
    expect_error(anova(small, cox_fit(cbind(start, stop, status) ~ x1 + x2,
                                      data = moved, weights = w)),
                 "their start values differ")
    expect_identical(stats::update(small, . ~ . + x2)$coefficients, both$coefficients)
})

## ---- building interval data ----------------------------------------------------

test_that("cox_split() cuts each row at the cut times inside it", {
    d <- data.frame(id = c(1, 2, 3), entry = c(0, 2, 1), time = c(5, 3, 2.5),
                    status = c(1, 0, TRUE), z = c("a", "b", "c"))
    out <- cox_split(d, cuts = c(4, 1, 2, 2), start = "entry", interval_name = "period")
    expect_identical(out, data.frame(
        id = c(1, 1, 1, 1, 2, 3, 3), entry = c(0, 1, 2, 4, 2, 1, 2),
        time = c(1, 2, 4, 5, 3, 2, 2.5), status = c(0, 0, 0, 1, 0, 0, 1),
        z = c("a", "a", "a", "a", "b", "c", "c"), period = c(1L, 2L, 3L, 4L, 3L, 2L, 3L)))
    # without a start column, follow-up starts at the origin, in a new column
    # before the time
    out <- cox_split(d[c("id", "time", "status")], cuts = 3)
    expect_identical(names(out), c("id", "start", "time", "status"))
    expect_identical(out$start, c(0, 3, 0, 0))
    expect_identical(out$status, c(0, 1, 0, 1))
    expect_identical(cox_split(d, cuts = numeric(), start = "entry"), d)

    overlapping <- rbind(d, transform(d[1, ], entry = 4, time = 6))
    errors <- list(
        list(quote(cox_split(overlapping, cuts = 2, start = "entry", id = "id")),
             "rows 1 and 4 of 'data' \\(subject 1\\) overlap: \\(0, 5\\] and \\(4, 6\\]"),
        list(quote(cox_split(transform(d, entry = c(0, 3, 1)), cuts = 2, start = "entry")),
             "'start' \\(column \"entry\"\\) must be less than 'time' \\(column \"time\"\\) in every row: element 2"),
        list(quote(cox_split(d, cuts = 1, origin = 3)),
             "every time must be after 'origin' \\(3\\): row 2 has time 3"),
        list(quote(cox_split(d, cuts = c(1, NA), start = "entry")), "'cuts' must not contain NA"),
        list(quote(cox_split(d, cuts = "1", start = "entry")), "'cuts' must be a numeric vector"),
        list(quote(cox_split(d, cuts = 1, start = "begin")),
             "'start' names \"begin\", which is not a column of 'data'"),
        list(quote(cox_split(d, cuts = 1, start = "entry", interval_name = "z")),
             "'data' already has a column \"z\""),
        list(quote(cox_split(d, cuts = 1, start_name = "z")),
             "'data' already has a column \"z\""),
        list(quote(cox_split(as.list(d), cuts = 1)), "'data' must be a data frame"))
    for (e in errors) expect_error(eval(e[[1]]), e[[2]])
})

test_that("cox_merge_measurements() carries each value from its time on", {
    subjects <- data.frame(id = c("p", "q", "r"), time = c(10, 8, 12),
                           status = c(1, 0, 1), age = c(50, 60, 70))
    labs <- data.frame(id = c("r", "p", "p", "q", "r", "p", "s"),
                       time = c(6, 0, 4, 3, 0, 4, 1),
                       marker = c(1.9, 1.2, 2.5, 0.8, 1.1, 2.5, 9),
                       grade = factor(c("b", "a", "b", "a", "a", "b", "c")))
    out <- cox_merge_measurements(subjects, labs)
    expect_identical(out, structure(data.frame(
        id = c("p", "p", "q", "q", "r", "r"), start = c(0, 4, 0, 3, 0, 6),
        time = c(4, 10, 3, 8, 6, 12), status = c(0, 1, 0, 0, 0, 1),
        age = c(50, 50, 60, 60, 70, 70), marker = c(1.2, 2.5, NA, 0.8, 1.1, 1.9),
        grade = factor(c("a", "b", NA, "a", "a", "b"), levels = c("a", "b", "c"))),
        id_column = "id"))
    # interval rows of data are each cut; a value measured before a row's
    # start holds in it
    rows <- data.frame(id = c("p", "p"), from = c(0, 5), time = c(3, 10),
                       status = c(0, 1))
    out <- cox_merge_measurements(rows, labs, start = "from", values = "marker")
    expect_identical(out$from, c(0, 5))
    expect_identical(out$marker, c(1.2, 2.5))

    expect_error(cox_merge_measurements(subjects, rbind(labs, transform(labs[2, ], marker = 7))),
                 "two different values of \"marker\" for subject p at time 0")
    expect_error(cox_merge_measurements(rbind(subjects, subjects[1, ]), labs),
                 "rows 1 and 4 of 'data' \\(subject p\\) overlap")
    expect_error(cox_merge_measurements(subjects, labs, measured_at = "when"),
                 "'measured_at' names \"when\", which is not a column of 'measurements'")
    expect_error(cox_merge_measurements(subjects, transform(labs, time = NA_real_)),
                 "the measurement times .* must not contain NA")
    expect_error(cox_merge_measurements(subjects, labs, values = "age"),
                 "'values' must name columns of 'measurements'")
    expect_error(cox_merge_measurements(subjects, transform(labs, age = 1)),
                 "'data' already has a column \"age\"")
})

test_that("cox_merge_measurements() keeps every column of a matrix column", {
    subjects <- data.frame(id = c("p", "q"), time = c(10, 8), status = c(1, 0))
    labs <- data.frame(id = c("q", "p", "p", "p"), time = c(0, 0, 4, 4))
    labs$panel <- cbind(a = c(7, 1, 2, 2), b = c(8, 3, 4, 4))
    out <- cox_merge_measurements(subjects, labs)
    expect_identical(out$panel, cbind(a = c(1, 2, 7), b = c(3, 4, 8)))
    # the pieces name their subject column, as cox_split()'s do
    expect_identical(attr(out, "id_column"), "id")
    # repeats of a subject and time agree only when every column does
    labs$panel[4L, "b"] <- 5
    expect_error(cox_merge_measurements(subjects, labs),
                 "two different values of \"panel\" for subject p at time 4")
})

test_that("a covariate merged from measurements fits as the definitions say", {
    set.seed(16)
    subjects <- data.frame(id = 1:40, time = ceiling(rexp(40, 0.1)) + 0.5,
                           status = rbinom(40, 1, 0.8))
    labs <- data.frame(id = rep(1:40, each = 3), time = rep(c(0, 4, 9), 40),
                       marker = round(rnorm(120), 1))
    d <- cox_merge_measurements(subjects, labs)
    fit <- cox_fit(cbind(start, time, status) ~ marker, data = d,
                   init = 0.3, control = cox_control(max_iter = 0))
    ref <- interval_reference(d$start, d$time, d$status, d["marker"], 0.3)
    expect_lt(rel_error(fit$loglik[2], ref$loglik), 1e-12)
    expect_lt(rel_error(fit$u, ref$score), 1e-12)
})

test_that("every estimator after the fit reads split follow-up as the unsplit data", {
    d <- leukemia
    d$id <- seq_len(nrow(d))
    pieces <- cox_split(d, cuts = c(5, 10, 20))
    whole <- cox_fit(cbind(time, status) ~ group, data = d, robust = TRUE)
    split <- cox_fit(cbind(start, time, status) ~ group, data = pieces, cluster = id)
    expect_equal(coef(split), coef(whole), tolerance = 1e-12)
    # the robust variance with each subject a cluster, and its score test
    expect_equal(vcov(split), vcov(whole), tolerance = 1e-10)
    expect_equal(split$robust_score, whole$robust_score, tolerance = 1e-10)
    # the baseline hazard (at zero covariates: the pieces' means are not the
    # subjects') and a curve
    expect_equal(cox_baseline_hazard(split, centered = FALSE)$hazard,
                 cox_baseline_hazard(whole, centered = FALSE)$hazard, tolerance = 1e-10)
    profile <- data.frame(group = factor("6-MP", levels(d$group)))
    expect_equal(cox_survival(split, newdata = profile)$values$std_err,
                 cox_survival(whole, newdata = profile)$values$std_err, tolerance = 1e-10)
    # residuals summed per subject
    for (type in c("martingale", "score", "dfbeta"))
        expect_equal(unname(residuals(split, type, collapse = pieces$id)),
                     unname(residuals(whole, type)), tolerance = 1e-10, info = type)
    # the expected events of a subject: the sum over its pieces
    expect_equal(unname(rowsum(predict(split, type = "expected"), pieces$id)[, 1]),
                 unname(predict(whole, type = "expected")), tolerance = 1e-10)
    # the proportional-hazards test and the concordance
    expect_equal(cox_ph_test(split, "identity")$table, cox_ph_test(whole, "identity")$table,
                 tolerance = 1e-10)
    expect_equal(cox_concordance(split)$concordance, cox_concordance(whole)$concordance,
                 tolerance = 1e-12)
    expect_identical(summary(split)$concordance[["concordance"]],
                     cox_concordance(split)$concordance)
})
