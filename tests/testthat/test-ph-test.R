# cox_ph_test(): the statistics against a slow reference written from their
# formulas, the order of the rows, the behaviour of the p-values with and
# without proportional hazards, the print and plot methods, and the errors.

# The test written straight from its formulas with loops: for each event row
# k (in the fit's sorted order) its Schoenfeld residual s_k = x_k - abar(t_k),
# abar the mean over the K terms of the tied set (K = d for Efron, 1 for
# Breslow) of the risk-weighted means (S1 - f S1_tied) / (S0 - f S0_tied),
# f = (term - 1) / d; its transformed time g_k; W = sum w_k, gbar = sum w_k
# g_k / W, c_k = g_k - gbar, G = sum w_k c_k^2, U = sum w_k c_k s_k; then
# T_J = (W/G) (VU)_J' V_JJ^{-1} (VU)_J per term and T = (W/G) U'VU; with a
# robust variance R, T_J = (W/G) (VU)_J' R_JJ^{-1} (VU)_J and T the same over
# all coefficients.
reference_ph_test <- function(fit, x, transform, robust_var = NULL) {
    keep <- !fit$aliased
    assign <- if (is.null(fit$terms)) seq_len(ncol(x)) else attr(x, "assign")
    x <- matrix(as.double(x), nrow(x))[, keep, drop = FALSE]
    assign <- assign[keep]
    time <- fit[["time"]]
    status <- fit[["status"]]
    w <- fit[["weights"]]
    strata <- if (is.null(fit[["strata"]])) rep(1L, length(time))
              else as.integer(fit[["strata"]])
    risk <- w * exp(fit[["offset"]] + drop(x %*% coef(fit)[keep]))
    fitted <- which(w > 0)
    events <- fit$order[status[fit$order] == 1]
    s <- matrix(0, length(events), ncol(x))
    for (q in seq_along(events)) {
        k <- events[q]
        R <- fitted[strata[fitted] == strata[k] & time[fitted] >= time[k]]
        D <- R[time[R] == time[k] & status[R] == 1]
        K <- if (fit$ties == "efron") length(D) else 1
        abar <- 0
        for (term in seq_len(K)) {
            f <- if (fit$ties == "efron") (term - 1) / length(D) else 0
            num <- colSums(risk[R] * x[R, , drop = FALSE]) -
                f * colSums(risk[D] * x[D, , drop = FALSE])
            abar <- abar + num / (sum(risk[R]) - f * sum(risk[D])) / K
        }
        s[q, ] <- x[k, ] - abar
    }
    te <- time[events]
    g <- switch(transform,
        identity = te,
        log = log(te),
        rank = vapply(te, function(t) sum(te < t) + (sum(te == t) + 1) / 2, 0),
        km = vapply(te, function(t) {
            surv <- 1
            for (u in sort(unique(time[fitted][status[fitted] == 1 & time[fitted] < t])))
                surv <- surv * (1 - sum(w[fitted][time[fitted] == u & status[fitted] == 1]) /
                                    sum(w[fitted][time[fitted] >= u]))
            1 - surv
        }, 0))
    we <- w[events]
    W <- sum(we)
    cc <- g - sum(we * g) / W
    G <- sum(we * cc^2)
    U <- colSums(we * cc * s)
    V <- fit$var[keep, keep, drop = FALSE]
    R <- if (is.null(robust_var)) V else robust_var[keep, keep, drop = FALSE]
    VU <- drop(V %*% U)
    chisq <- vapply(unique(assign), function(a) {
        J <- which(assign == a)
        W / G * sum(VU[J] * solve(R[J, J, drop = FALSE], VU[J]))
    }, 0)
    df <- c(as.vector(table(factor(assign, levels = unique(assign)))), ncol(x))
    chisq <- c(chisq, W / G * sum(VU * solve(R, VU)))
    list(table = cbind(chisq = chisq, df = df,
                       p = pchisq(chisq, df, lower.tail = FALSE)),
         g = g, score = U, time = te, weights = we)
}

# The sandwich with every row its own cluster: the sum of the rows' dfbeta
# outer products.
row_sandwich <- function(fit) {
    d <- residuals(fit, "dfbeta")
    d[is.na(d)] <- 0
    crossprod(d)
}

ph_data <- function(n = 70, seed = 5) {
    d <- interface_data(n, seed)
    d$time <- ceiling(d$time / 3)  # heavier ties
    d$w[sample(n, 3)] <- 0
    d$x2 <- round(rnorm(n), 1)
    d
}

ph_cases <- list(
    list(name = "Efron, formula with a factor, strata, weights, offsets",
         ties = "efron", strata = TRUE, weights = TRUE, matrix = FALSE),
    list(name = "Breslow, formula with a factor, strata, weights, offsets",
         ties = "breslow", strata = TRUE, weights = TRUE, matrix = FALSE),
    list(name = "Efron, matrix with an aliased column, offsets",
         ties = "efron", strata = FALSE, weights = FALSE, matrix = TRUE),
    list(name = "Breslow, matrix with an aliased column, strata, weights",
         ties = "breslow", strata = TRUE, weights = TRUE, matrix = TRUE)
)

ph_case_fit <- function(case, d) {
    if (case$matrix) {
        x <- cbind(age = d$age, x2 = d$x2, both = d$age + d$x2,
                   g = as.numeric(d$group == "b"))
        suppressWarnings(cox_fit_matrix(x, d$time, d$status, ties = case$ties,
                                        strata = if (case$strata) d$centre,
                                        weights = if (case$weights) d$w,
                                        offset = d$off))
    } else {
        cox_fit(cbind(time, status) ~ age + group + x2, data = d, ties = case$ties,
                strata = if (case$strata) ~ centre,
                weights = if (case$weights) w, offset = off)
    }
}

for (case in ph_cases) test_that(paste("every transform matches the reference:", case$name), {
    d <- ph_data(seed = 30 + nchar(case$name))
    fit <- ph_case_fit(case, d)
    expect_identical(any(fit$aliased), case$matrix)
    for (transform in c("km", "rank", "identity", "log")) {
        z <- cox_ph_test(fit, transform)
        # non-integer weights: the robust variance, every row its own cluster
        ref <- reference_ph_test(fit, model.matrix(fit), transform,
                                 if (case$weights) row_sandwich(fit))
        expect_equal(unname(z$table), unname(ref$table), tolerance = 1e-12, info = transform)
        expect_equal(z$g, ref$g, tolerance = 1e-12, info = transform)
        expect_equal(unname(z$score), ref$score, tolerance = 1e-12, info = transform)
        expect_identical(z$time, ref$time)
        expect_identical(z$weights, ref$weights)
    }
    # one row per term (a factor's columns together), aliased columns left out
    terms <- if (case$matrix) c("age", "x2", "g") else c("age", "group", "x2")
    expect_identical(rownames(z$table), c(terms, "global"))
    expect_identical(z$table[, "df"],
                     stats::setNames(if (case$matrix) c(1, 1, 1, 3) else c(1, 2, 1, 4),
                                     c(terms, "global")))
})

test_that("the statistics do not depend on the order of the rows", {
    d <- ph_data(n = 90, seed = 12)
    perm <- sample(nrow(d))
    for (ties in c("efron", "breslow")) {
        fits <- lapply(list(d, d[perm, ]), function(data)
            cox_fit(cbind(time, status) ~ age + group, data = data, ties = ties,
                    strata = ~ centre, weights = w, offset = off))
        for (transform in c("km", "rank"))
            expect_identical(cox_ph_test(fits[[2]], transform)[c("table", "g", "score")],
                             cox_ph_test(fits[[1]], transform)[c("table", "g", "score")],
                             info = paste(ties, transform))
    }
})

test_that("the slope is that of the scaled Schoenfeld residuals, drawn by plot(df = 2)", {
    d <- ph_data(seed = 8)
    fit <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                   strata = ~ sex)
    z <- cox_ph_test(fit, "km")
    scaled <- residuals(fit, "scaled_schoenfeld")
    expect_identical(attr(scaled, "time"), z$time)
    cc <- z$g - z$g_mean
    expect_equal(z$slope, colSums(z$weights * cc * scaled) / z$g_ss, tolerance = 1e-10)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    drawn <- plot(z, term = "group", df = 2, level = 0.9)
    expect_named(drawn, c("groupb", "groupc"))
    for (j in names(drawn)) {
        curve <- drawn[[j]]$curve
        expect_equal(diff(curve$fit) / diff(curve$g), rep(z$slope[[j]], 100),
                     tolerance = 1e-8, info = j)
        # the band of a weighted least-squares line with residual variance
        # W V_jj, V the robust variance for these non-integer weights
        v <- row_sandwich(fit)
        expect_equal(z$var[j, j], v[j, j], tolerance = 1e-12)
        se <- sqrt(z$event_weight * v[j, j] *
                   (1 / z$event_weight + (curve$g - z$g_mean)^2 / z$g_ss))
        expect_equal(curve$upper - curve$fit, qnorm(0.95) * se, tolerance = 1e-8, info = j)
        expect_equal(curve$fit - curve$lower, qnorm(0.95) * se, tolerance = 1e-8, info = j)
        expect_identical(drawn[[j]]$points$residual, unname(scaled[, j]))
        expect_identical(drawn[[j]]$coefficient, coef(fit)[[j]])
    }
    # the default: a natural spline with a band; without one, NA
    smooth <- plot(z, term = 1)
    expect_named(smooth, "age")
    curve <- smooth$age$curve
    expect_identical(nrow(curve), 101L)
    expect_true(all(curve$lower < curve$fit & curve$fit < curve$upper))
    expect_equal(range(curve$g), range(z$g))
    expect_true(all(is.na(plot(z, "groupc", level = NA)$groupc$curve$lower)))
    # a spline with as many coefficients as there are distinct times goes
    # through the mean residual at each of them
    set.seed(1)
    three <- data.frame(time = rep(1:3, 30), status = 1, a = rnorm(90))
    few <- cox_fit(cbind(time, status) ~ a, data = three)
    zf <- cox_ph_test(few, "identity")
    curve <- plot(zf, df = 3)$a$curve
    means <- tapply(residuals(few, "scaled_schoenfeld")[, 1], zf$g, mean)
    expect_equal(curve$fit[curve$g %in% 1:3], as.vector(means), tolerance = 1e-10)
})

# Exponential times with hazard exp(0.7 x1 - 0.5 x2), or with the effect of
# x2 reversed after time 0.5; censoring uniform.
ph_simulation <- function(n, seed, varying = FALSE) {
    set.seed(seed)
    x1 <- rnorm(n)
    x2 <- rbinom(n, 1, 0.5)
    early <- exp(0.7 * x1 - 0.5 * x2)
    t <- rexp(n) / early
    if (varying) {
        late <- exp(0.7 * x1 + 1.5 * x2)
        after <- t > 0.5
        t[after] <- 0.5 + (t[after] - 0.5) * early[after] / late[after]
    }
    cens <- runif(n, 0, 3)
    data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1 = x1, x2 = x2)
}

test_that("under proportional hazards the p-values look uniform", {
    p <- t(vapply(1:200, function(seed) {
        fit <- cox_fit(cbind(time, status) ~ x1 + x2, data = ph_simulation(60, seed))
        cox_ph_test(fit)$table[, "p"]
    }, double(3)))
    # Kolmogorov-Smirnov distance to the uniform: its 1% point is 0.115 for 200
    ks <- apply(p, 2L, function(v) {
        v <- sort(v)
        max(pmax(seq_along(v) / 200 - v, v - (seq_along(v) - 1) / 200))
    })
    expect_true(all(ks < 0.115), info = paste(round(ks, 3), collapse = " "))
})

test_that("a time-varying effect is found with every transform", {
    d <- ph_simulation(400, seed = 3, varying = TRUE)
    fit <- cox_fit(cbind(time, status) ~ x1 + x2, data = d)
    for (transform in c("km", "rank", "identity", "log")) {
        tab <- cox_ph_test(fit, transform)$table
        expect_lt(tab["x2", "p"], 0.01)
        expect_lt(tab["global", "p"], 0.01)
    }
})

test_that("print shows the table and the transform", {
    fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
    z <- cox_ph_test(fit, "rank")
    out <- capture.output(visible <- withVisible(print(z)))
    expect_false(visible$visible)
    expect_identical(visible$value, z)
    expect_match(out[2], "rank", fixed = TRUE)
    rows <- strsplit(trimws(out[-(1:3)]), " +")
    expect_identical(vapply(rows, `[`, "", 1L), c("chisq", "group", "pair", "global"))
    # statistics to three decimals, as the z values of a coefficient table
    expect_identical(as.numeric(vapply(rows[-1], `[`, "", 2L)),
                     round(unname(z$table[, "chisq"]), 3))
    expect_identical(vapply(rows[-1], `[`, "", 3L), c("1", "1", "2"))
})

test_that("bad input gets an error naming the argument", {
    d <- ph_data(seed = 2)
    fit <- cox_fit(cbind(time, status) ~ age + group, data = d)
    lean <- cox_fit(cbind(time, status) ~ age, data = d, keep_data = FALSE)
    at_zero <- cox_fit(cbind(time, status) ~ age, data = transform(d, time = time - 1))
    one_time <- cox_fit(cbind(time, status) ~ age,
                        data = transform(d, time = ifelse(status == 1, 2, 3)))
    empty <- cox_fit_matrix(matrix(0, 10, 0), 1:10, rep(1, 10))
    z <- cox_ph_test(fit)
    errors <- list(
        list(quote(cox_ph_test(fit, "spline")), "^'transform' must be one of \"km\""),
        list(quote(cox_ph_test(fit, transform = 1)), "^'transform' must be one of"),
        list(quote(cox_ph_test(lean)), "^'fit' kept no data \\(keep_data = FALSE\\)"),
        list(quote(cox_ph_test(list())), "^'fit' must be a \"cox_fit\" object"),
        list(quote(cox_ph_test(empty)), "^'fit' has no estimated coefficients"),
        list(quote(cox_ph_test(at_zero, "log")), "^'transform' = \"log\" needs positive event times"),
        list(quote(cox_ph_test(one_time)), "^the transformed event times .* are all equal"),
        list(quote(plot(z, term = "sex")), "^'term' must be the number \\(1 to 2\\) or the name"),
        list(quote(plot(z, term = 3)), "^'term' must be"),
        list(quote(plot(z, term = c(1, 2))), "^'term' must be"),
        list(quote(plot(z, df = 1)), "^'df' must be a whole number"),
        # a spline needs as many distinct event times as coefficients
        list(quote(plot(z, df = length(unique(z$g)) + 1)),
             paste0("^'df' is ", length(unique(z$g)) + 1, ", but the events have ",
                    length(unique(z$g)), " distinct times")),
        list(quote(plot(z, level = 1.5)), "^'level' must be a number between 0 and 1")
    )
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})

test_that("the compiled walk checks its arguments and protects its results", {
    d <- ph_data(seed = 4)
    fit <- cox_fit(cbind(time, status) ~ age + x2, data = d, strata = ~ centre)
    n <- nrow(d)
    pooled <- order(fit$time[fit$order], method = "radix")
    walk <- function(...) {
        a <- list(order = fit$order, start_order = NULL, start = NULL,
                  time = as.double(fit$time),
                  status = as.integer(fit$status), weights = fit$weights,
                  offset = fit$offset, shift = fit$offset_shift,
                  strata = as.integer(fit$strata), x = cbind(d$age, d$x2),
                  coef = unname(coef(fit)), means = unname(fit$means),
                  use = c(TRUE, TRUE), efron = 1L, transform = 0L, pooled = pooled,
                  pooled_start = NULL)
        a[names(list(...))] <- list(...)
        do.call(.Call, c(list("cox_ph_walk"), unname(a), PACKAGE = "tolvanex"))
    }
    expect_equal(walk()$score, unname(cox_ph_test(fit)$score), tolerance = 1e-14)
    bad <- list(list(order = c(fit$order, n + 1L), "'order'"),
                list(order = rev(fit$order), "'order' must sort"),
                list(status = as.double(fit$status), "'status'"),
                list(weights = 1, "'weights'"),
                list(shift = NA_real_, "'shift'"),
                list(strata = rep(1L, 5), "'strata'"),
                list(x = matrix(0, 3, 2), "'x'"),
                list(coef = 1, "'coef'"),
                list(use = TRUE, "'use'"),
                list(efron = 2L, "'efron'"),
                list(transform = 4L, "'transform'"),
                list(pooled = NULL, "'pooled' must be given"),
                list(pooled = c(pooled[-1], 0L), "'pooled'"),
                list(pooled = rev(pooled), "'pooled' must order the sorted rows by time"),
                # a repeated row still ascends in time: only a permutation
                # check sees it
                list(pooled = replace(pooled, 2L, pooled[1L]),
                     "'pooled' must be a permutation of 1 to"))
    for (b in bad) expect_error(do.call(walk, b[1]), b[[2]], info = names(b)[1])
    expected <- walk()
    gctorture(TRUE)
    got <- walk()
    gctorture(FALSE)
    expect_identical(got, expected)
})
