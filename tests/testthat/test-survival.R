# Baseline hazard, survival curves and predictions at each row's time.

# A slow reference written straight from the estimators: for every stratum
# and distinct event time the risk set and the tied events are found by
# scanning all rows, and the Breslow or Efron terms, the variance and the
# derivative h(t) are summed as their formulas read.  z is an absolute
# profile (covariate values) with offset z_offset; centered chooses the
# baseline at the means or at zero.
reference_curves <- function(fit, z = NULL, z_offset = 0, centered = TRUE) {
    o <- fit$order
    x <- model.matrix(fit)
    p <- ncol(x)
    b <- fit$coefficients
    b[fit$aliased] <- 0
    # the reference profile: the weighted means over the fitted rows
    time <- fit$time
    status <- fit$status
    w <- fit$weights
    m <- if (centered) colSums(w[o] * x[o, , drop = FALSE]) / sum(w[o])
         else rep(0, p)
    st <- if (is.null(fit$strata)) rep(1L, length(time)) else as.integer(fit$strata)
    xc <- sweep(x, 2L, m)
    risk <- w * exp(fit$offset + drop(xc %*% b))
    cz <- if (is.null(z)) rep(0, p) else z - m
    rz <- exp(z_offset + sum(cz * b))
    out <- NULL
    for (s in sort(unique(st[o]))) {
        rows <- o[st[o] == s]
        event_times <- sort(unique(time[rows][status[rows] == 1L]))
        L0 <- 0
        V1 <- 0
        h <- rep(0, p)
        for (j in seq_along(event_times)) {
            t <- event_times[j]
            at_risk <- rows[time[rows] >= t]
            tied <- rows[time[rows] == t & status[rows] == 1L]
            d <- length(tied)
            dw <- sum(w[tied])
            S0 <- sum(risk[at_risk])
            S0_tied <- sum(risk[tied])
            S1 <- colSums(risk[at_risk] * xc[at_risk, , drop = FALSE])
            S1_tied <- colSums(risk[tied] * xc[tied, , drop = FALSE])
            if (fit$ties == "breslow") {
                frac <- 0
                weight <- dw
            } else {
                frac <- (seq_len(d) - 1) / d
                weight <- dw / d
            }
            dL <- 0
            for (f in frac) {
                D <- S0 - f * S0_tied
                E <- S1 - f * S1_tied
                dL <- dL + weight / D
                V1 <- V1 + weight / D^2
                h <- h + (cz - E / D) * weight / D
            }
            L0 <- L0 + dL
            following <- if (j < length(event_times)) event_times[j + 1L] else Inf
            n_censor <- sum(status[rows] == 0L & time[rows] >= t & time[rows] < following)
            out <- rbind(out, data.frame(
                stratum = s, time = t, n_risk = length(at_risk), n_event = d,
                n_censor = n_censor, hazard = dL, cumhaz0 = L0, cumhaz = rz * L0,
                std_err = rz * sqrt(V1 + drop(h %*% fit$var %*% h))))
        }
    }
    out
}

expect_relative <- function(actual, expected, tol = 1e-12) {
    expect_equal(length(actual), length(expected))
    scale <- pmax(abs(expected), .Machine$double.xmin)
    expect_lt(max(abs(actual - expected) / scale), tol)
}

# Random data with tied times, two strata, case weights (two of them 0),
# offsets, a numeric and a factor covariate.
survival_data <- function(n = 70, seed = 11) {
    set.seed(seed)
    d <- data.frame(time = sample(14, n, replace = TRUE),
                    status = rbinom(n, 1, 0.7), x1 = rnorm(n),
                    g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                    s = sample(c("u", "v"), n, replace = TRUE),
                    w = runif(n, 0.5, 2), off = rnorm(n, sd = 0.3))
    d$w[c(4, 9)] <- 0
    d
}

profiles <- data.frame(x1 = c(0, 1.5, -0.7), g = c("a", "b", "c"),
                       off = c(0, 0.4, -0.2))
profile_x <- cbind(x1 = profiles$x1, gb = profiles$g == "b",
                   gc = profiles$g == "c")

cases <- expand.grid(ties = c("efron", "breslow"), strata = c(FALSE, TRUE),
                     stringsAsFactors = FALSE)

for (k in seq_len(nrow(cases))) {
    ties <- cases$ties[k]
    stratified <- cases$strata[k]
    test_that(paste0("curves match the reference: ", ties,
                     if (stratified) ", strata" else ", one stratum"), {
        d <- survival_data(seed = 10 + k)
        fit <- cox_fit(cbind(time, status) ~ x1 + g + offset(off), data = d,
                       weights = w, strata = if (stratified) ~ s,
                       ties = ties)
        for (centered in c(TRUE, FALSE)) {
            ref <- reference_curves(fit, centered = centered)
            bh <- cox_baseline_hazard(fit, centered = centered)
            expect_equal(bh$n_risk, ref$n_risk)
            expect_equal(bh$n_event, ref$n_event)
            expect_equal(bh$n_censor, ref$n_censor)
            expect_equal(bh$time, ref$time)
            expect_relative(bh$hazard, ref$hazard)
            expect_relative(bh$cumhaz, ref$cumhaz0)
        }
        s <- cox_survival(fit, newdata = profiles)
        at <- c(0.5, 3, 3.5, 9, 20)
        s_at <- cox_survival(fit, newdata = profiles, times = at)
        for (i in seq_len(nrow(profiles))) {
            ref <- reference_curves(fit, profile_x[i, ], profiles$off[i])
            curves <- s$curves$curve[s$curves$profile == as.character(i)]
            tab <- as.data.frame(s)[as.data.frame(s)$curve %in% curves, ]
            expect_relative(tab$cumhaz, ref$cumhaz)
            expect_relative(tab$std_err, ref$std_err)
            expect_relative(tab$surv, exp(-ref$cumhaz))
            # at given times: the values of the last event time at or before
            for (st in unique(ref$stratum)) {
                r <- ref[ref$stratum == st, ]
                j <- findInterval(at, r$time)
                curve <- s_at$curves$curve[s_at$curves$profile == as.character(i)][
                    match(st, unique(ref$stratum))]
                got <- as.data.frame(s_at)[as.data.frame(s_at)$curve == curve, ]
                expect_relative(got$cumhaz[j > 0], r$cumhaz[j])
                expect_relative(got$std_err[j > 0], r$std_err[j])
                expect_equal(got$cumhaz[j == 0], rep(0, sum(j == 0)))
            }
        }
        # the matrix interface gives the same curves (its profiles have no
        # offset)
        x <- model.matrix(fit)
        fm <- cox_fit_matrix(x, d$time, d$status, weights = d$w, offset = d$off,
                             strata = if (stratified) d$s, ties = ties)
        sm <- cox_survival(fm, newdata = profile_x)
        s0 <- cox_survival(fit, newdata = transform(profiles, off = 0))
        expect_relative(as.data.frame(sm)$cumhaz, as.data.frame(s0)$cumhaz, 1e-9)
        expect_relative(as.data.frame(sm)$std_err, as.data.frame(s0)$std_err, 1e-9)
    })
}

test_that("without covariates the curves are Nelson-Aalen and its Efron variant", {
    fit <- cox_fit(cbind(time, status) ~ 1, data = leukemia, ties = "breslow")
    bh <- cox_baseline_hazard(fit)
    ev <- sort(unique(leukemia$time[leukemia$status == 1]))
    n_risk <- vapply(ev, function(t) sum(leukemia$time >= t), 1)
    d <- vapply(ev, function(t) sum(leukemia$time == t & leukemia$status == 1), 1)
    expect_equal(bh$n_risk, n_risk)
    expect_relative(bh$cumhaz, cumsum(d / n_risk))
    s <- cox_survival(fit)
    expect_relative(as.data.frame(s)$surv, exp(-cumsum(d / n_risk)))
    # its variance: the sum of d / n^2 (there is no coefficient)
    expect_relative(as.data.frame(s)$std_err, sqrt(cumsum(d / n_risk^2)))
    efron <- cox_fit(cbind(time, status) ~ 1, data = leukemia, ties = "efron")
    adjusted <- mapply(function(n, d) sum(1 / (n - seq_len(d) + 1)), n_risk, d)
    expect_relative(cox_baseline_hazard(efron)$cumhaz, cumsum(adjusted))
})

test_that("curves are non-increasing, within [0, 1], and inside their intervals", {
    d <- survival_data(seed = 5)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, weights = w,
                   strata = ~ s)
    for (type in c("log", "log-log", "plain")) {
        s <- cox_survival(fit, newdata = profiles, conf_type = type)
        tab <- as.data.frame(s)
        expect_true(all(tab$surv >= 0 & tab$surv <= 1))
        expect_true(all(tapply(tab$surv, tab$curve,
                               function(v) all(diff(v) <= 0))))
        expect_true(all(tab$lower <= tab$surv & tab$surv <= tab$upper), info = type)
        expect_true(all(tab$lower >= 0 & tab$upper <= 1), info = type)
        expect_true(any(tab$upper - tab$lower > 0.05), info = type)
    }
    none <- cox_survival(fit, conf_type = "none")
    expect_true(all(is.na(as.data.frame(none)$lower) & is.na(as.data.frame(none)$upper)))
})

test_that("a profile's curve is the baseline curve raised to exp(lp)", {
    d <- survival_data(seed = 6)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, strata = ~ s)
    base <- cox_survival(fit)
    s <- cox_survival(fit, newdata = profiles[2, ])
    lp <- predict(fit, newdata = profiles[2, ])
    expect_equal(as.data.frame(s)$surv, as.data.frame(base)$surv^exp(lp), tolerance = 1e-12)
    # the baseline at zero is that of the profile with all covariates 0
    zero <- cox_survival(fit, newdata = data.frame(x1 = 0, g = "a"))
    expect_equal(as.data.frame(zero)$cumhaz, cox_baseline_hazard(fit, centered = FALSE)$cumhaz,
                 tolerance = 1e-12)
})

test_that("adding a constant to a covariate changes no curve for the same profile", {
    d <- survival_data(seed = 7)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, weights = w)
    d2 <- d
    d2$x1 <- d$x1 + 25
    fit2 <- cox_fit(cbind(time, status) ~ x1 + g, data = d2, weights = w)
    p2 <- profiles
    p2$x1 <- p2$x1 + 25
    a <- as.data.frame(cox_survival(fit, newdata = profiles))
    b <- as.data.frame(cox_survival(fit2, newdata = p2))
    expect_equal(b$surv, a$surv, tolerance = 1e-8)
    expect_equal(b$std_err, a$std_err, tolerance = 1e-8)
})

test_that("predict() at each row's time agrees with the curves", {
    d <- survival_data(seed = 8)
    for (ties in c("breslow", "efron")) {
        fit <- cox_fit(cbind(time, status) ~ x1 + g + offset(off), data = d,
                       weights = w, strata = ~ s, ties = ties)
        rows <- c(1, 2, 5, 30)
        nd <- d[rows, ]
        ps <- predict(fit, newdata = nd, type = "survival", se.fit = TRUE)
        pc <- predict(fit, newdata = nd, type = "cumhaz", se.fit = TRUE)
        s <- cox_survival(fit, newdata = nd)
        expect_equal(nrow(s$curves), length(rows))  # each in its own stratum
        for (i in seq_along(rows)) {
            tab <- as.data.frame(s)[as.data.frame(s)$curve == i, ]
            j <- findInterval(nd$time[i], tab$time)
            expect_equal(unname(pc$fit[i]), tab$cumhaz[j], tolerance = 1e-12)
            expect_equal(unname(pc$se.fit[i]), tab$std_err[j], tolerance = 1e-12)
            expect_equal(unname(ps$fit[i]), tab$surv[j], tolerance = 1e-12)
            expect_equal(unname(ps$se.fit[i]), tab$surv[j] * tab$std_err[j],
                         tolerance = 1e-12)
        }
        own <- predict(fit, type = "expected")
        # new rows get the curve's cumulative hazard, as the fit's own
        # rows do except for Efron-tied events
        expect_equal(predict(fit, type = "cumhaz")[rows],
                     predict(fit, newdata = nd, type = "expected"),
                     tolerance = 1e-12)
        # a matrix fit takes the rows' times and strata as arguments
        fm <- cox_fit_matrix(model.matrix(fit), d$time, d$status, weights = d$w,
                             offset = d$off, strata = d$s, ties = ties)
        pm <- predict(fm, newdata = model.matrix(fit)[rows, ], type = "cumhaz",
                      se.fit = TRUE, offset = d$off[rows], time = nd$time,
                      strata = nd$s)
        expect_equal(unname(pm$fit), unname(pc$fit), tolerance = 1e-12)
        expect_equal(unname(pm$se.fit), unname(pc$se.fit), tolerance = 1e-12)
        expect_error(predict(fm, newdata = model.matrix(fit)[rows, ],
                             type = "cumhaz", time = nd$time), "give 'strata'")
        expect_error(predict(fm, newdata = model.matrix(fit)[rows, ],
                             type = "cumhaz", strata = nd$s), "'time'")
        expect_error(predict(fm, newdata = model.matrix(fit)[rows, ],
                             type = "cumhaz", time = nd$time[-1], strata = nd$s),
                     "'time' must be finite numbers, one per row")
        expect_error(predict(fm, newdata = model.matrix(fit)[rows, ],
                             type = "cumhaz", time = nd$time, strata = rep("z", 4)),
                     "'strata' names a stratum")
        # the expected events of the rows add up to the events, in each
        # stratum, under both tie methods
        for (st in unique(d$s)) {
            in_s <- d$s == st
            expect_equal(sum(d$w[in_s] * own[in_s]),
                         sum(d$w[in_s] * d$status[in_s]), tolerance = 1e-12)
        }
    }
    # the fit's own types are unchanged, and take no times or strata
    expect_equal(predict(fit, type = "risk"), exp(predict(fit)))
    expect_error(predict(fit, type = "risk", time = 1), "'time' and 'strata'")
    expect_error(predict(fit, type = "cumhaz", time = 1), "'time' is for the rows")
})

test_that("the methods give the curves at times, quantiles, tables and plots", {
    fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    nd <- data.frame(group = c("control", "6-MP"))
    s <- cox_survival(fit, newdata = nd)
    sm <- summary(s, times = c(3, 10, 10.5, 40), extend = TRUE)
    tab <- sm$table
    for (i in 1:2) {
        full <- as.data.frame(s)[as.data.frame(s)$curve == i, ]
        got <- tab[tab$curve == i, ]
        j <- findInterval(c(3, 10, 10.5, 40), full$time)
        expect_equal(got$surv, full$surv[j])
        expect_equal(got$lower, full$lower[j])
        expect_equal(got$n_risk, vapply(c(3, 10, 10.5, 40),
                                        function(t) sum(leukemia$time >= t), 1L))
    }
    expect_output(print(sm), "group=control:")
    q <- quantile(s, probs = c(0.25, 0.5))
    control <- as.data.frame(s)[as.data.frame(s)$curve == 1, ]
    median <- q[q$profile == "group=control" & q$probability == 0.5, ]
    expect_equal(median$estimate, control$time[which(control$surv <= 0.5)[1]])
    expect_equal(median$lower, control$time[which(control$lower <= 0.5)[1]])
    expect_true(all(q$lower <= q$estimate, na.rm = TRUE))
    out <- capture.output(print(s))
    expect_match(out[1], "2 curves")
    expect_true(any(grepl(format(median$estimate), out)))
    df <- as.data.frame(s)
    expect_equal(nrow(df), sum(s$curves$size))
    expect_equal(df$time[df$curve == 2], s$steps$time[s$curves$first[2] - 1L +
                                                     seq_len(s$curves$size[2])])
    expect_equal(unique(df$profile[df$curve == 2]), "2")
    expect_error(quantile(s, probs = 1.5), "'probs'")

    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    # the curves run flat from the last event time to the last time, 35
    last <- function(v) v[length(v)]
    xy <- plot(s, conf_int = "band")
    expect_length(xy, 2L)
    expect_equal(xy[[1]]$x, c(0, control$time, 35))
    expect_equal(xy[[1]]$y, c(1, control$surv, last(control$surv)))
    expect_equal(xy[[1]]$lower, c(1, control$lower, last(control$lower)))
    ch <- plot(s, fun = "cumhaz", conf_int = "none")
    cumhaz <- as.data.frame(s)$cumhaz[as.data.frame(s)$curve == 2]
    expect_equal(ch[[2]]$y[-1], c(cumhaz, last(cumhaz)), tolerance = 1e-12)
    expect_null(ch[[2]]$lower)
    added <- lines(cox_survival(fit), col = "grey")
    surv <- as.data.frame(cox_survival(fit))$surv
    expect_equal(added[[1]]$y, c(1, surv, last(surv)))
    expect_error(plot(s, fun = "hazard"), "'fun'")
})

test_that("strata named in newdata choose the curve; otherwise one per stratum", {
    fit <- cox_fit(cbind(time, status) ~ group, data = leukemia,
                   strata = ~ I(pair <= 10))
    both <- cox_survival(fit, newdata = data.frame(group = "6-MP"))
    expect_equal(as.character(both$curves$stratum), c("FALSE", "TRUE"))
    # an expression is not formed again on new rows: their strata are given
    expect_error(cox_survival(fit, newdata = data.frame(group = "6-MP", pair = 3)),
                 "I\\(pair <= 10\\).*give each row's stratum as 'strata'")
    one <- cox_survival(fit, newdata = data.frame(group = "6-MP", pair = 3),
                        strata = TRUE)
    expect_equal(as.character(one$curves$stratum), "TRUE")
    expect_equal(as.data.frame(one)$surv, as.data.frame(both)$surv[as.data.frame(both)$curve == 2])
})

test_that("bad input gets an error naming the argument", {
    fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
    nd <- data.frame(group = "6-MP", pair = 2)
    errors <- list(
        list(quote(cox_survival(fit, newdata = data.frame(group = "6-MP"))),
             "'newdata' lacks the covariate 'pair'"),
        list(quote(cox_survival(fit, newdata = data.frame(group = "other", pair = 1))),
             "'newdata' has levels of 'group'.*'other'"),
        list(quote(cox_survival(fit, newdata = data.frame(group = "6-MP", pair = NA))),
             "'newdata' must not contain NA"),
        list(quote(cox_survival(fit, nd, times = "5")), "'times'"),
        list(quote(cox_survival(fit, nd, times = c(1, -2))), "'times'"),
        list(quote(cox_survival(fit, nd, times = c(1, NA))), "'times'"),
        list(quote(cox_survival(fit, nd, conf_level = 1)), "'conf_level'"),
        list(quote(cox_survival(fit, nd, conf_level = 0)), "'conf_level'"),
        list(quote(cox_survival(fit, nd, conf_type = "logit")), "'conf_type'"),
        list(quote(cox_baseline_hazard(fit, centered = NA)), "'centered'"),
        list(quote(cox_baseline_hazard(list())), "'fit'"),
        list(quote(predict(fit, newdata = nd, type = "survival")),
             "'newdata' must hold 'time'"),
        list(quote(predict(fit, type = "hazard")), "'type'"))
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
    bare <- cox_fit(cbind(time, status) ~ group, data = leukemia, keep_data = FALSE)
    for (call in list(quote(cox_baseline_hazard(bare)), quote(cox_survival(bare)),
                      quote(predict(bare, newdata = leukemia, type = "cumhaz"))))
        expect_error(eval(call), "the fit kept no data", info = deparse(call))
})

test_that("the compiled walk checks its arguments", {
    fit <- cox_fit(cbind(time, status) ~ pair, data = leukemia)
    walk <- function(...) {
        a <- list(order = fit$order, start_order = NULL, start = NULL,
                  time = as.double(fit$time), status = as.integer(fit$status),
                  weights = fit$weights, offset = fit$offset, shift = 0,
                  strata = NULL, x = matrix(as.double(leukemia$pair)),
                  coef = unname(coef(fit)), means = unname(fit$means), use = TRUE,
                  efron = 1L, at = NULL, factor = matrix(0, 0, 1),
                  profiles = matrix(0, 1, 0))
        a[names(list(...))] <- list(...)
        do.call(.Call, c(list("cox_baseline_walk"), unname(a), PACKAGE = "tolvanex"))
    }
    expect_equal(walk()$cumhaz, cox_baseline_hazard(fit)$cumhaz)
    bad <- list(list(order = c(fit$order, 43L), "'order'"),
                list(order = rev(fit$order), "'order' must sort"),
                list(order = fit$order[c(1, 1:42)], "'order' must not repeat a row"),
                list(start = double(42), "'start' and 'start_order'"),
                list(status = as.double(fit$status), "'status'"),
                list(weights = 1, "'weights'"),
                list(shift = NA_real_, "'shift'"),
                list(strata = rep(1L, 5), "'strata'"),
                list(strata = rep(0L, 42), "'strata' must hold codes from 1"),
                list(x = matrix(0, 3, 1), "'x'"),
                list(coef = c(1, 2), "'coef'"),
                list(use = c(TRUE, TRUE), "'use'"),
                list(efron = 2L, "'efron'"),
                list(at = c(2, 1), "'at'"),
                list(factor = matrix(0, 1, 2), "'factor'"),
                list(profiles = matrix(0, 2, 1), "'profiles'"))
    for (b in bad) expect_error(do.call(walk, b[1]), b[[2]], info = names(b)[1])
})

test_that("the compiled walk keeps every object protected (gctorture)", {
    fit <- cox_fit(cbind(time, status) ~ pair, data = leukemia)
    o <- fit$order
    start <- as.double(leukemia$time) - 1.5
    walk <- function(start = NULL, start_order = NULL, at = NULL,
                     factor = matrix(0, 0, 1), profiles = matrix(0, 1, 0))
        .Call("cox_baseline_walk", o, start_order, start, as.double(fit$time),
              as.integer(fit$status), fit$weights, fit$offset, 0, NULL,
              matrix(as.double(leukemia$pair)), unname(coef(fit)), unname(fit$means),
              TRUE, 1L, at, factor, profiles, PACKAGE = "tolvanex")
    so <- order(start[o])
    calls <- list(
        function() walk(),
        function() walk(at = c(3, 8, 20), factor = matrix(0.1, 1, 1),
                        profiles = matrix(c(0, 1), 1)),
        function() walk(start, so, factor = matrix(0.1, 1, 1), profiles = matrix(1, 1)),
        function() tryCatch(walk(at = c(2, 1)), error = conditionMessage))
    expected <- lapply(calls, function(f) f())
    gctorture(TRUE)
    got <- lapply(calls, function(f) f())
    gctorture(FALSE)
    expect_identical(got, expected)
})

test_that("the curves do not depend on the order of the rows, bit for bit", {
    d <- survival_data(n = 400, seed = 5)
    d$time <- d$time + 0.5 * sample(0:1, nrow(d), replace = TRUE)
    shuffled <- d[sample(nrow(d)), ]
    for (ties in c("efron", "breslow")) {
        args <- list(formula = cbind(time, status) ~ x1 + g + offset(off),
                     weights = quote(w), strata = ~ s, ties = ties)
        a <- do.call(cox_fit, c(args, list(data = d)))
        b <- do.call(cox_fit, c(args, list(data = shuffled)))
        expect_identical(cox_baseline_hazard(a), cox_baseline_hazard(b))
        for (times in list(NULL, c(2, 5.5, 9))) {
            sa <- cox_survival(a, newdata = profiles, times = times)
            sb <- cox_survival(b, newdata = profiles, times = times)
            expect_identical(sa$values, sb$values)
            expect_identical(sa$steps, sb$steps)
        }
        # the predictions at the rows' own times, row for row
        back <- match(rownames(d), rownames(shuffled))
        for (type in c("survival", "expected")) {
            pa <- predict(a, type = type, se.fit = TRUE)
            pb <- predict(b, type = type, se.fit = TRUE)
            expect_identical(unname(pb$fit[back]), unname(pa$fit))
            expect_identical(unname(pb$se.fit[back]), unname(pa$se.fit))
        }
    }
})

test_that("the compiled curve values check their arguments", {
    fit <- cox_fit(cbind(time, status) ~ pair, data = leukemia)
    w <- .Call("cox_baseline_walk", fit$order, NULL, NULL, as.double(fit$time),
               as.integer(fit$status), fit$weights, fit$offset, 0, NULL,
               matrix(as.double(leukemia$pair)), unname(coef(fit)),
               unname(fit$means), TRUE, 1L, NULL, matrix(0, 1, 1), matrix(0, 1, 1),
               PACKAGE = "tolvanex")
    m <- length(w$cumhaz)
    curves <- function(...) {
        a <- list(cumhaz = w$cumhaz, cumvar = w$cumvar, quad = w$quad,
                  first = 0L, size = m, profile = 1L, risk = 1, z = 1.96,
                  scale = 0L)
        a[names(list(...))] <- list(...)
        do.call(.Call, c(list("cox_survival_curves"), unname(a), PACKAGE = "tolvanex"))
    }
    expect_equal(curves()$cumhaz, w$cumhaz)
    bad <- list(list(cumvar = 1, "'cumvar'"), list(quad = matrix(0, 2, 1), "'quad'"),
                list(first = 1L, "'first' and 'size'"),
                list(size = c(1L, 2L), "'size'"),
                list(first = -1L, "'first' and 'size'"),
                list(profile = 2L, "'profile'"), list(risk = c(1, 2), "'risk'"),
                list(z = NA_real_, "'z'"), list(scale = 4L, "'scale'"))
    for (b in bad) expect_error(do.call(curves, b[1]), b[[2]], info = names(b)[1])
})

# The first time of each curve at which v is at most level, straight from
# the long table, one curve at a time.
reference_quantiles <- function(s, probs) {
    tab <- as.data.frame(s)
    out <- NULL
    for (k in unique(tab$curve)) {
        piece <- tab[tab$curve == k, ]
        first <- function(v, p) {
            hit <- which(v <= 1 - p)
            if (length(hit)) piece$time[hit[1L]] else NA_real_
        }
        for (p in probs)
            out <- rbind(out, data.frame(
                profile = piece$profile[1L], probability = p,
                estimate = first(piece$surv, p), lower = first(piece$lower, p),
                upper = first(piece$upper, p)))
    }
    out
}

test_that("quantile() gives one data frame of every curve and probability", {
    d <- survival_data(seed = 21)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, weights = w,
                   strata = ~ s)
    for (conf_type in c("log", "log-log", "plain", "none")) {
        s <- cox_survival(fit, newdata = profiles[c("x1", "g")],
                          conf_type = conf_type)
        probs <- c(0.1, 0.5, 0.8)
        q <- quantile(s, probs = probs)
        expect_s3_class(q, "cox_survival_quantile")
        expect_named(q, c("profile", "stratum", "probability", "estimate",
                          "lower", "upper"))
        expect_equal(nrow(q), nrow(s$curves) * length(probs))
        expect_equal(as.character(q$stratum),
                     rep(paste0("s=", s$curves$stratum), each = length(probs)))
        ref <- reference_quantiles(s, probs)
        ref$profile <- c("x1=0, g=a", "x1=1.5, g=b",
                         "x1=-0.7, g=c")[as.integer(ref$profile)]
        expect_equal(as.data.frame(q)[names(ref)], ref, ignore_attr = TRUE)
    }
    # without strata there is no stratum column; the print method names the
    # columns and prints every row
    s <- cox_survival(cox_fit(cbind(time, status) ~ group, data = leukemia),
                      newdata = data.frame(group = c("control", "6-MP")))
    q <- quantile(s)
    expect_named(q, c("profile", "probability", "estimate", "lower", "upper"))
    out <- capture.output(print(q))
    expect_match(out[2], "profile +probability +estimate +lower +upper")
    expect_length(out, 2L + nrow(q))
})

test_that("print(), summary(), quantile() and the plot name each curve alike", {
    d <- survival_data(seed = 21)
    nd <- data.frame(x1 = c(0, 1.5), g = c("a", "b"))
    fits <- list(
        formula = cox_fit(cbind(time, status) ~ x1 + g, data = d, strata = ~ s),
        matrix = cox_fit_matrix(cbind(x1 = d$x1, gb = d$g == "b", gc = d$g == "c"),
                                d$time, d$status, strata = d$s))
    news <- list(formula = nd,
                 matrix = cbind(x1 = nd$x1, gb = nd$g == "b", gc = nd$g == "c"))
    for (k in names(fits)) {
        s <- cox_survival(fits[[k]], newdata = news[[k]])
        profile <- if (k == "formula") c("x1=0, g=a", "x1=1.5, g=b")
                   else c("x1=0, gb=0, gc=0", "x1=1.5, gb=1, gc=0")
        profile <- profile[as.integer(s$curves$profile)]
        stratum <- paste0(if (k == "formula") "s=" else "d$s=",
                          s$curves$stratum)
        full <- paste0(profile, ", ", stratum)
        pdf(NULL)
        legend <- names(plot(s))
        dev.off()
        expect_identical(legend, full, info = k)
        q <- quantile(s, probs = 0.5)
        expect_identical(q$profile, profile, info = k)
        expect_identical(q$stratum, stratum, info = k)
        printed <- capture.output(print(s))[-(1:2)]
        esc <- function(v) gsub("([.$()+*?^|])", "\\\\\\1", v)
        for (i in seq_along(printed))
            expect_match(printed[i], paste0("^ *", esc(profile[i]), " +",
                                            esc(stratum[i]), " "), info = k)
        titles <- grep(":$", capture.output(print(summary(s, times = 5))),
                       value = TRUE)
        expect_identical(titles, paste0(full, ":"), info = k)
        expect_identical(grep(":$", capture.output(print(summary(s))), value = TRUE),
                         paste0(full, ":"), info = k)
    }
})

test_that("summary() gives NA past the end of follow-up unless extend = TRUE", {
    d <- survival_data(seed = 23)
    fit <- cox_fit(cbind(time, status) ~ x1, data = d, strata = ~ s)
    # the strata's follow-up ends at different times
    d2 <- d[!(d$s == "u" & d$time > 10), ]
    fit <- cox_fit(cbind(time, status) ~ x1, data = d2, strata = ~ s)
    ends <- tapply(d2$time, d2$s, max)
    times <- c(2, ends[["u"]], ends[["u"]] + 0.5, ends[["v"]] + 1)
    s <- cox_survival(fit, newdata = data.frame(x1 = 0.3))
    cut <- summary(s, times = times)$table
    full <- summary(s, times = times, extend = TRUE)$table
    past <- cut$time > ends[as.character(cut$stratum)]
    expect_true(any(past) && any(!past))
    for (v in c("surv", "cumhaz", "std_err", "lower", "upper")) {
        expect_true(all(is.na(cut[[v]][past])))
        expect_identical(cut[[v]][!past], full[[v]][!past])
        expect_false(anyNA(full[[v]]))
    }
    expect_identical(cut[c("time", "n_risk", "n_event", "n_censor")],
                     full[c("time", "n_risk", "n_event", "n_censor")])
    expect_error(summary(s, times = 1, extend = NA), "'extend'")
})

test_that("negative times are accepted where the data have them", {
    d <- leukemia
    d$time <- d$time - 10
    fit <- cox_fit(cbind(time, status) ~ group, data = d)
    s <- cox_survival(fit)
    tab <- summary(s, times = c(-20, -5, 0))$table
    full <- as.data.frame(s)
    j <- findInterval(c(-20, -5, 0), full$time)
    expect_equal(tab$surv, c(1, full$surv[j[-1]]))
    expect_equal(tab$n_risk, vapply(c(-20, -5, 0), function(t) sum(d$time >= t), 1L))
    expect_identical(cox_survival(fit, times = c(-5, 0))$values$surv,
                     tab$surv[-1])
    # data without negative times take none
    plain <- cox_survival(cox_fit(cbind(time, status) ~ group, data = leukemia))
    expect_error(summary(plain, times = -1), "non-negative")
    expect_error(cox_survival(plain$fit, times = c(-1, 2)), "non-negative")
})

test_that("printed numbers are not padded with zeros after rounding", {
    expect_identical(tolvanex:::format_digits(c(1.0155187, 12.5, 0.000123456,
                                                 1e-8, 2e20, 0, NA, Inf, 100),
                                               4),
                     c("1.016", "12.5", "0.0001235", "1e-08", "2e+20", "0",
                       "NA", "Inf", "100"))
    fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
    for (out in list(capture.output(print(summary(s, times = c(5, 10, 30)))),
                     capture.output(print(s)),
                     capture.output(print(quantile(s))))) {
        cells <- unlist(strsplit(trimws(out), " +"))
        # a decimal number never ends in 0
        expect_false(any(grepl("^-?[0-9]*\\.[0-9]*0$", cells)), info = out)
    }
    # the survival at time 10, 0.346846..., at 4 digits
    out <- capture.output(print(summary(s, times = 10), digits = 4))
    expect_match(out[3], " 0.3468 ")
})

test_that("predict() over many strata finds each row's last event time in its stratum", {
    set.seed(31)
    n <- 600
    d <- data.frame(time = sample(40, n, replace = TRUE) / 4,
                    status = rbinom(n, 1, 0.5), x1 = rnorm(n),
                    s = sample(60, n, replace = TRUE))
    # a stratum without events, and rows before their stratum's first event
    d$status[d$s == 7] <- 0
    fit <- cox_fit(cbind(time, status) ~ x1, data = d, strata = ~ s)
    bh <- cox_baseline_hazard(fit)
    lp <- predict(fit)
    reference <- function(time, stratum) vapply(seq_along(time), function(i) {
        k <- which(as.character(bh$stratum) == as.character(stratum[i]) &
                   bh$time <= time[i])
        if (length(k)) bh$cumhaz[max(k)] else 0
    }, 0)
    own <- predict(fit, type = "cumhaz")
    expect_lt(max(abs(own - exp(lp) * reference(d$time, d$s))), 1e-12)
    expect_true(all(own[d$s == 7] == 0))
    # new rows at times between, before and after the event times
    nd <- data.frame(x1 = 0.2, s = c(7, 3, 3, 3, 59), time = c(5, -1, 0.1, 5.1, 99))
    got <- predict(fit, newdata = nd, type = "cumhaz")
    expect_lt(max(abs(got - exp(predict(fit, nd)) * reference(nd$time, nd$s))), 1e-12)
})

test_that("the compiled search for each row's last event time checks its arguments", {
    search <- function(...) {
        a <- list(w_stratum = c(1L, 1L, 2L), w_time = c(1, 2, 1.5), n_codes = 2L,
                  code = c(1L, 2L, 2L, NA, 1L), time = c(1.5, 1, 2, 3, NA))
        a[names(list(...))] <- list(...)
        do.call(.Call, c(list("cox_last_event"), unname(a), PACKAGE = "tolvanex"))
    }
    expect_identical(search(), c(1L, 0L, 3L, 0L, NA))
    bad <- list(list(w_stratum = c(1L, 2L, 1L), "one run"),
                list(w_time = c(2, 1, 1.5), "must increase"),
                list(w_stratum = c(1L, 1L, 3L), "'w_stratum' must hold codes"),
                list(w_stratum = 1L, "'w_stratum'"),
                list(n_codes = NA_integer_, "'n_codes'"),
                list(code = 1L, "'code'"),
                list(time = 1L, "'time'"))
    for (b in bad) expect_error(do.call(search, b[1]), b[[2]], info = names(b)[1])
})
