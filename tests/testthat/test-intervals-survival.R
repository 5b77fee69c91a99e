# Baseline hazard, survival curves and predictions at each row's time for
# interval (start, stop] fits.

# A slow reference written straight from the estimators: at each event time
# t of each stratum the risk set is every row with start < t <= stop (found
# by scanning all rows), and the Breslow or Efron terms give the hazard
# increment, the variance term and the increment of A(t).  Returns one row
# per stratum and event time.
# The reference profile: the covariates' means with the case weights over
# the fitted rows.
reference_means_of <- function(fit) {
    x <- model.matrix(fit)
    w <- fit[["weights"]]
    colSums(w[w > 0] * x[w > 0, , drop = FALSE]) / sum(w[w > 0])
}

interval_steps <- function(fit) {
    x <- model.matrix(fit)
    p <- ncol(x)
    b <- fit$coefficients
    b[fit$aliased] <- 0
    start <- fit[["start"]]
    time <- fit[["time"]]
    status <- fit[["status"]]
    w <- fit[["weights"]]
    st <- if (is.null(fit[["strata"]])) rep(1L, length(time))
          else as.integer(fit[["strata"]])
    fitted <- w > 0
    xc <- sweep(x, 2L, reference_means_of(fit))
    risk <- w * exp(fit[["offset"]] + drop(xc %*% b))
    out <- list()
    for (s in sort(unique(st[fitted]))) {
        L0 <- 0
        V1 <- 0
        A <- rep(0, p)
        mine <- fitted & st == s
        for (t in sort(unique(time[mine & status == 1L]))) {
            at_risk <- which(mine & start < t & time >= t)
            tied <- which(mine & time == t & status == 1L)
            d <- length(tied)
            dw <- sum(w[tied])
            S0 <- sum(risk[at_risk])
            S0_tied <- sum(risk[tied])
            S1 <- colSums(risk[at_risk] * xc[at_risk, , drop = FALSE])
            S1_tied <- colSums(risk[tied] * xc[tied, , drop = FALSE])
            frac <- if (fit$ties == "efron") (seq_len(d) - 1) / d else 0
            wk <- dw / length(frac)
            hazard <- 0
            for (f in frac) {
                D <- S0 - f * S0_tied
                E <- S1 - f * S1_tied
                hazard <- hazard + wk / D
                V1 <- V1 + wk / D^2
                A <- A + wk * E / D^2
            }
            L0 <- L0 + hazard
            out[[length(out) + 1L]] <- list(stratum = s, time = t,
                                             n_risk = length(at_risk),
                                             n_event = d, hazard = hazard,
                                             cumhaz = L0, cumvar = V1, A = A)
        }
    }
    list(stratum = vapply(out, `[[`, 0, "stratum"),
         time = vapply(out, `[[`, 0, "time"),
         n_risk = vapply(out, `[[`, 0, "n_risk"),
         n_event = vapply(out, `[[`, 0, "n_event"),
         hazard = vapply(out, `[[`, 0, "hazard"),
         cumhaz = vapply(out, `[[`, 0, "cumhaz"),
         cumvar = vapply(out, `[[`, 0, "cumvar"),
         A = matrix(unlist(lapply(out, `[[`, "A")), ncol = p, byrow = TRUE))
}

# The curve of profile z (covariates, offset z_offset) in stratum s from the
# reference steps: cumulative hazard, standard error and log-scale limits.
interval_curve <- function(fit, steps, z, s, z_offset = 0, level = 0.95) {
    b <- fit$coefficients
    b[fit$aliased] <- 0
    cz <- z - reference_means_of(fit)
    rz <- exp(z_offset + sum(cz * b))
    k <- steps$stratum == s
    cumhaz <- rz * steps$cumhaz[k]
    h <- outer(steps$cumhaz[k], cz) - steps$A[k, , drop = FALSE]
    se <- rz * sqrt(steps$cumvar[k] + rowSums((h %*% fit$var) * h))
    q <- qnorm((1 + level) / 2)
    list(cumhaz = cumhaz, std_err = se, surv = exp(-cumhaz),
         lower = exp(-cumhaz - q * se), upper = pmin(exp(-cumhaz + q * se), 1))
}

# The expected events of each row over its own interval and their standard
# errors, from the reference steps.
interval_expected <- function(fit, steps) {
    x <- model.matrix(fit)
    b <- fit$coefficients
    b[fit$aliased] <- 0
    st <- if (is.null(fit[["strata"]])) rep(1L, nrow(x))
          else as.integer(fit[["strata"]])
    n <- nrow(x)
    value <- se <- double(n)
    for (i in seq_len(n)) {
        k <- steps$stratum == st[i]
        upto <- function(u) {
            j <- which(k & steps$time <= u)
            if (length(j)) j[length(j)] else 0L
        }
        get <- function(v, j) if (j > 0L) v[j] else 0
        getA <- function(j) if (j > 0L) steps$A[j, ] else rep(0, ncol(x))
        j1 <- upto(fit[["time"]][i])
        j0 <- upto(fit[["start"]][i])
        cz <- x[i, ] - reference_means_of(fit)
        r <- exp(fit[["offset"]][i] + sum(cz * b))
        dL <- get(steps$cumhaz, j1) - get(steps$cumhaz, j0)
        h <- cz * dL - (getA(j1) - getA(j0))
        value[i] <- r * dL
        se[i] <- r * sqrt(get(steps$cumvar, j1) - get(steps$cumvar, j0) +
                          sum(h * (fit$var %*% h)))
    }
    list(fit = value, se.fit = se)
}

rel <- function(got, want) max(abs(got - want) / pmax(abs(want), 1e-300))

# Random interval data with tied times, late entry, strata, weights and
# offsets.
random_intervals <- function(seed, n = 80) {
    set.seed(seed)
    start <- sample(0:6, n, replace = TRUE)
    data.frame(start = start, stop = start + sample(1:8, n, replace = TRUE),
               status = rbinom(n, 1, 0.6), x1 = rnorm(n),
               x2 = sample(0:3, n, replace = TRUE),
               s = sample(c("a", "b"), n, replace = TRUE),
               w = runif(n, 0.5, 2), o = rnorm(n, sd = 0.3))
}

cases <- list(
    list(name = "Efron, strata, weights, offsets", ties = "efron", strata = TRUE,
         weights = TRUE, offset = TRUE),
    list(name = "Breslow, strata, weights, offsets", ties = "breslow",
         strata = TRUE, weights = TRUE, offset = TRUE),
    list(name = "Efron, one stratum, unweighted", ties = "efron", strata = FALSE,
         weights = FALSE, offset = FALSE))

for (case in cases) test_that(paste("the interval walk matches the reference:", case$name), {
    d <- random_intervals(seed = 21)
    fit <- cox_fit_matrix(as.matrix(d[c("x1", "x2")]), d$stop, d$status,
                          start = d$start, ties = case$ties,
                          strata = if (case$strata) d$s,
                          weights = if (case$weights) d$w,
                          offset = if (case$offset) d$o)
    ref <- interval_steps(fit)
    base <- cox_baseline_hazard(fit)
    expect_equal(base$time, ref$time)
    expect_identical(base$n_risk, as.integer(ref$n_risk))
    expect_identical(base$n_event, as.integer(ref$n_event))
    expect_lt(rel(base$hazard, ref$hazard), 1e-12)
    expect_lt(rel(base$cumhaz, ref$cumhaz), 1e-12)
    # curves for two profiles, with an offset for the second
    z <- rbind(c(0.3, 1), c(-1, 3))
    s <- cox_survival(fit, newdata = z)
    tab <- as.data.frame(s)
    for (k in seq_len(nrow(s$curves))) {
        row <- tab$curve == k
        want <- interval_curve(fit, ref, z[as.integer(s$curves$profile[k]), ],
                               as.integer(s$curves$stratum[k]))
        for (v in names(want))
            expect_lt(rel(tab[[v]][row], want[[v]]), 1e-12)
    }
    # the same curves at given times: the value of the last event time at or
    # before each
    times <- c(0.5, 3, 4.5, 9)
    at <- as.data.frame(cox_survival(fit, newdata = z, times = times))
    for (k in unique(at$curve)) {
        row <- at$curve == k
        all <- tab[tab$curve == k, ]
        j <- findInterval(times, all$time)
        expect_equal(at$cumhaz[row], ifelse(j > 0, all$cumhaz[pmax(j, 1)], 0),
                     tolerance = 1e-14)
        expect_equal(at$std_err[row], ifelse(j > 0, all$std_err[pmax(j, 1)], 0),
                     tolerance = 1e-14)
    }
    # n_risk at given times counts the rows with start < t <= stop
    st <- if (case$strata) d$s else rep("all", nrow(d))
    n_at <- vapply(seq_len(nrow(at)), function(r)
        sum(d$start < at$time[r] & d$stop >= at$time[r] &
            st == as.character(at$stratum[r])), 0)
    expect_identical(at$n_risk, as.integer(n_at))
    # predict() over each row's own interval
    want <- interval_expected(fit, ref)
    got <- predict(fit, type = "cumhaz", se.fit = TRUE)
    expect_lt(rel(got$fit, want$fit), 1e-12)
    expect_lt(rel(got$se.fit, want$se.fit), 1e-12)
    # the expected events count Efron-tied events as the residuals do
    expected <- predict(fit, type = "expected", se.fit = TRUE)
    expect_lt(rel(expected$fit, fit$status - residuals(fit)), 1e-12)
    expect_identical(expected$se.fit, got$se.fit)
    surv <- predict(fit, type = "survival", se.fit = TRUE)
    expect_lt(rel(surv$fit, exp(-want$fit)), 1e-12)
    expect_lt(rel(surv$se.fit, exp(-want$fit) * want$se.fit), 1e-12)
})

test_that("right-censored data written as intervals give the right-censored answers", {
    d <- random_intervals(seed = 22)
    for (ties in c("efron", "breslow")) {
        a <- cox_fit(cbind(stop, status) ~ x1 + x2 + offset(o), data = d,
                     strata = s, weights = w, ties = ties)
        b <- cox_fit(cbind(rep(-1, nrow(d)), stop, status) ~ x1 + x2 + offset(o),
                     data = d, strata = s, weights = w, ties = ties)
        expect_true(b$intervals)
        ba <- cox_baseline_hazard(a)
        bb <- cox_baseline_hazard(b)
        expect_identical(bb[c("stratum", "time", "n_risk", "n_event", "n_censor")],
                         ba[c("stratum", "time", "n_risk", "n_event", "n_censor")])
        expect_lt(rel(bb$cumhaz, ba$cumhaz), 1e-12)
        nd <- data.frame(x1 = c(0, 1.5), x2 = c(2, 0), o = c(0, 0.2), s = "b")
        for (type in c("log", "log-log", "plain")) {
            sa <- cox_survival(a, nd, conf_type = type)$values
            sb <- cox_survival(b, nd, conf_type = type)$values
            for (v in names(sa)) expect_lt(rel(sb[[v]], sa[[v]]), 1e-12)
        }
        for (type in c("expected", "survival")) {
            pa <- predict(a, type = type, se.fit = TRUE)
            pb <- predict(b, type = type, se.fit = TRUE)
            expect_lt(rel(pb$fit, pa$fit), 1e-12)
            expect_lt(rel(pb$se.fit, pa$se.fit), 1e-12)
        }
    }
})

# Subjects with follow-up from a late entry, split at many cut times.
split_pair <- function(d, cuts, formula_rhs = "x1 + x2", ties = "efron") {
    d$id <- seq_len(nrow(d))
    pieces <- cox_split(d, cuts = cuts, time = "stop", start = "start", id = "id")
    f <- function(data) cox_fit(as.formula(paste("cbind(start, stop, status) ~",
                                                 formula_rhs)),
                                data = data, weights = w, ties = ties)
    list(whole = f(d), split = f(pieces), pieces = pieces)
}

test_that("data split at many cut times give the unsplit curves, hazard and expected events", {
    d <- random_intervals(seed = 23, n = 120)
    for (ties in c("efron", "breslow")) {
        fits <- split_pair(d, cuts = seq(0.25, 14, by = 0.25), ties = ties)
        expect_gt(nrow(fits$pieces), 10 * nrow(d))
        a <- cox_baseline_hazard(fits$whole, centered = FALSE)
        b <- cox_baseline_hazard(fits$split, centered = FALSE)
        expect_identical(b[c("time", "n_risk", "n_event")], a[c("time", "n_risk", "n_event")])
        expect_lt(rel(b$cumhaz, a$cumhaz), 1e-10)
        expect_lt(rel(b$hazard, a$hazard), 1e-10)
        nd <- data.frame(x1 = c(-2, 0, 2), x2 = c(0, 3, 1))
        sa <- cox_survival(fits$whole, nd)$values
        sb <- cox_survival(fits$split, nd)$values
        for (v in names(sa)) expect_lt(rel(sb[[v]], sa[[v]]), 1e-10)
        ea <- predict(fits$whole, type = "expected")
        eb <- tapply(predict(fits$split, type = "expected"), fits$pieces$id, sum)
        expect_lt(rel(unname(eb[as.character(seq_len(nrow(d)))]), unname(ea)), 1e-10)
    }
})

test_that("rows with large risks leaving early do not spoil the sums that remain", {
    # covariates on scales from 1e-3 to 1e6; a few rows of very large risk
    # (offsets of 25) in short late intervals, which the backward walk meets
    # first and which leave it early, then the rows of small risk alone at
    # the earlier event times
    set.seed(24)
    n <- 150
    start <- c(runif(10, 6, 7), runif(n - 10, 0, 3))
    stop <- start + c(runif(10, 0.5, 1.5), runif(n - 10, 1, 10))
    d <- data.frame(start = start, stop = round(stop, 1),
                    status = rbinom(n, 1, 0.7), x1 = rnorm(n),
                    x2 = rnorm(n) * 1e6, x3 = rnorm(n) * 1e-3, w = 1,
                    o = c(rep(25, 10), rep(0, n - 10)))
    d$start[d$start >= d$stop] <- d$stop[d$start >= d$stop] - 0.05
    fits <- split_pair(d, cuts = seq(0.1, 14, by = 0.1),
                       "x1 + x2 + x3 + offset(o)")
    a <- cox_baseline_hazard(fits$whole, centered = FALSE)
    b <- cox_baseline_hazard(fits$split, centered = FALSE)
    expect_lt(rel(b$cumhaz, a$cumhaz), 1e-10)
    # the walk's terms of the standard errors, for the profile at zero: the
    # variance term r^2 V1(t) and the derivative of the cumulative hazard in
    # the coefficients, r (c L0(t) - A(t)), c = -means, r = exp(c'b); both
    # are free of the centring, which differs between the two fits.  (The
    # standard errors themselves add h'Vh, whose V is ill-conditioned at
    # these scales in either fit.)
    terms <- function(fit) {
        w <- tolvanex:::survival_walk(fit, with_mean = TRUE)
        c0 <- -tolvanex:::reference_means(fit)
        r <- exp(sum(c0 * coef(fit)))
        list(var = r^2 * w$cumvar,
             deriv = r * (outer(w$cumhaz, c0) - w$mean))
    }
    ta <- terms(fits$whole)
    tb <- terms(fits$split)
    expect_lt(rel(tb$var, ta$var), 1e-10)
    expect_lt(rel(tb$deriv, ta$deriv), 1e-10)
    # and both match the reference
    ref <- interval_steps(fits$split)
    expect_lt(rel(cox_baseline_hazard(fits$split)$cumhaz, ref$cumhaz), 1e-12)
})

test_that("permuting the rows gives the same bits", {
    d <- random_intervals(seed = 25)
    fit <- function(data) cox_fit(cbind(start, stop, status) ~ x1 + x2 + offset(o),
                                  data = data, strata = s, weights = w)
    perm <- sample(nrow(d))
    a <- fit(d)
    b <- fit(d[perm, ])
    expect_identical(cox_baseline_hazard(b), cox_baseline_hazard(a))
    nd <- data.frame(x1 = c(0, 1), x2 = c(1, 2), o = 0)
    expect_identical(cox_survival(b, nd)$values, cox_survival(a, nd)$values)
    expect_identical(cox_survival(b, nd, times = c(1, 5))$values,
                     cox_survival(a, nd, times = c(1, 5))$values)
    pa <- predict(a, type = "expected", se.fit = TRUE)
    pb <- predict(b, type = "expected", se.fit = TRUE)
    expect_identical(unname(pb$fit[order(perm)]), unname(pa$fit))
    expect_identical(unname(pb$se.fit[order(perm)]), unname(pa$se.fit))
})

test_that("new rows: start and time from the response or the arguments", {
    d <- random_intervals(seed = 26)
    fit <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d, strata = s)
    own <- predict(fit, type = "cumhaz", se.fit = TRUE)
    nd <- d[c(3, 7, 11), ]
    got <- predict(fit, nd, type = "expected", se.fit = TRUE)
    expect_equal(unname(got$fit), unname(own$fit[c(3, 7, 11)]), tolerance = 1e-14)
    expect_equal(unname(got$se.fit), unname(own$se.fit[c(3, 7, 11)]), tolerance = 1e-14)
    # the arguments take the place of the response's columns
    moved <- predict(fit, transform(nd, start = 0, stop = 100), type = "cumhaz",
                     start = nd$start, time = nd$stop)
    expect_equal(moved, got$fit, tolerance = 1e-14)
    # a start before every event time gives the cumulative hazard at the time
    whole <- predict(fit, nd, type = "cumhaz", start = rep(-1, 3))
    base <- cox_baseline_hazard(fit)
    L0 <- vapply(seq_len(3), function(i) {
        k <- base$stratum == nd$s[i] & base$time <= nd$stop[i]
        if (any(k)) base$cumhaz[max(which(k))] else 0
    }, 0)
    expect_equal(unname(whole), unname(predict(fit, nd, type = "risk") * L0),
                 tolerance = 1e-13)

    m <- cox_fit_matrix(as.matrix(d[c("x1", "x2")]), d$stop, d$status,
                        start = d$start)
    x <- as.matrix(d[1:3, c("x1", "x2")])
    expect_equal(predict(m, x, type = "expected", start = d$start[1:3],
                         time = d$stop[1:3]),
                 predict(m, type = "cumhaz")[1:3], tolerance = 1e-14)
    errors <- list(
        list(quote(predict(m, x, type = "expected", time = d$stop[1:3])),
             "needs the start of each row: give 'start'"),
        list(quote(predict(m, x, type = "survival", time = d$stop[1:3],
                           start = c(0, 1))),
             "'start' must be finite numbers, one per row of 'newdata' \\(3\\)"),
        list(quote(predict(m, x, type = "survival", time = d$stop[1:3],
                           start = c(0, NA, 1))),
             "'start' must be finite numbers"),
        list(quote(predict(m, x, type = "cumhaz", time = d$stop[1:3],
                           start = d$stop[1:3])),
             "'start' must be less than the time of each row of 'newdata' \\(row 1\\)"),
        list(quote(predict(m, type = "cumhaz", start = 0)),
             "'start' is for the rows of 'newdata'"),
        list(quote(predict(m, x, type = "lp", start = 0)),
             "'start' is for type"),
        list(quote(predict(fit, nd[c("x1", "x2", "s", "stop")], type = "expected")),
             "needs the start of each row: 'newdata' must hold 'start'"),
        list(quote(predict(cox_fit(cbind(stop, status) ~ x1, data = d), nd,
                           type = "expected", start = 0)),
             "'start' is for fits of interval"))
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})

test_that("the methods of the curves work on interval fits", {
    pieces <- cox_split(leukemia, cuts = c(5, 10, 20))
    fit <- cox_fit(cbind(start, time, status) ~ group, data = pieces)
    whole <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    nd <- data.frame(group = c("control", "6-MP"))
    s <- cox_survival(fit, nd)
    s0 <- cox_survival(whole, nd)
    expect_equal(quantile(s), quantile(s0), tolerance = 1e-12)
    expect_equal(summary(s, times = c(4, 12))$table[c("time", "n_risk", "surv", "lower", "upper")],
                 summary(s0, times = c(4, 12))$table[c("time", "n_risk", "surv", "lower", "upper")],
                 tolerance = 1e-12)
    expect_output(print(s), "2 curves")
    pdf(NULL)
    on.exit(dev.off())
    xy <- plot(s, conf_int = "band")
    expect_equal(xy, plot(s0, conf_int = "band"), tolerance = 1e-12)
    expect_equal(lines(s)[[1]]$y, lines(s0)[[1]]$y, tolerance = 1e-12)
})

test_that("the interval walk's boundary refuses bad start times, naming them", {
    d <- random_intervals(seed = 27, n = 10)
    fit <- cox_fit_matrix(as.matrix(d[c("x1", "x2")]), d$stop, d$status,
                          start = d$start)
    so <- tolvanex:::start_positions(fit$order, d$start, NULL)
    walk <- function(start, start_order = so)
        .Call("cox_baseline_walk", fit$order, start_order, start, as.double(d$stop),
              as.integer(d$status), rep(1, 10), double(10), 0, NULL,
              as.matrix(d[c("x1", "x2")]), fit$coefficients, fit$means,
              c(TRUE, TRUE), 1L, NULL, matrix(0, 0, 2), matrix(0, 2, 0),
              PACKAGE = "tolvanex")
    expect_error(walk(NULL), "'start' and 'start_order' must both be NULL or both be given")
    expect_error(walk(as.double(d$start[-1])), "'start' must be a double vector of length 10")
    # the error names the element of 'order' that holds row 4
    at4 <- sprintf("\\(element %d of 'order'\\)", which(fit$order == 4L))
    bad <- as.double(d$start)
    bad[4] <- d$stop[4]
    expect_error(walk(bad), paste("'start' must be finite and below 'time'.*", at4))
    bad[4] <- NaN
    expect_error(walk(bad), paste("'start' must be finite and below 'time'.*", at4))
    expect_error(walk(as.double(d$start), so[c(1, 1:9)]), "'start_order' must be a permutation")
    expect_error(walk(as.double(d$start), rev(so)), "'start_order' must order the sorted rows")
    expect_equal(walk(as.double(d$start))$cumhaz, cox_baseline_hazard(fit)$cumhaz)
})
