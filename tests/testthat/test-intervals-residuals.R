# Residuals, the robust variance and the proportional-hazards test of
# interval (start, stop] fits: against a plain-R reference straight from the
# at-risk definition (start < t <= stop), against right-censored fits, and
# on data split into pieces.

# Per row: the cumulative hazard and hazard-weighted mean over the event
# times at which the row is at risk (Efron's gradual exit of tied events
# included), and for events the mean abar(t) they are compared with; hence
# the martingale, score and Schoenfeld residuals.  Slow loops.
interval_residual_reference <- function(start, stop, status, x, b, weights = NULL,
                                        offset = NULL, strata = NULL, ties = "efron") {
    x <- as.matrix(x)
    n <- nrow(x)
    p <- ncol(x)
    if (is.null(weights)) weights <- rep(1, n)
    if (is.null(offset)) offset <- double(n)
    if (is.null(strata)) strata <- rep(1L, n)
    ex <- exp(drop(offset + x %*% b))
    risk <- weights * ex
    cumhaz <- double(n)
    cummean <- matrix(0, n, p)
    abar <- matrix(0, n, p)
    for (s in unique(strata)) {
        mine <- strata == s
        for (t in sort(unique(stop[mine & status == 1]))) {
            at <- which(mine & start < t & stop >= t)
            dead <- which(mine & status == 1 & stop == t)
            d <- length(dead)
            k <- if (ties == "efron") d else 1
            f <- if (ties == "efron") (seq_len(d) - 1) / d else 0
            s0 <- sum(risk[at]) - f * sum(risk[dead])
            s1 <- outer(rep(1, k), colSums(risk[at] * x[at, , drop = FALSE])) -
                outer(f, colSums(risk[dead] * x[dead, , drop = FALSE]))
            m <- s1 / s0
            h <- sum(weights[dead]) / k / s0
            abar[dead, ] <- matrix(colMeans(m), d, p, byrow = TRUE)
            gradual <- if (k > 1) dead else integer(0)
            full <- setdiff(at, gradual)
            cumhaz[full] <- cumhaz[full] + sum(h)
            cummean[full, ] <- cummean[full, ] +
                rep(colSums(m * h), each = length(full))
            if (k > 1) {
                cumhaz[dead] <- cumhaz[dead] + sum((1 - f) * h)
                cummean[dead, ] <- cummean[dead, ] +
                    matrix(colSums((1 - f) * m * h), d, p, byrow = TRUE)
            }
        }
    }
    martingale <- status - ex * cumhaz
    score <- status * (x - abar) - ex * (x * cumhaz - cummean)
    list(martingale = martingale,
         deviance = sign(martingale) *
             sqrt(-2 * (martingale + ifelse(status == 1, log(1 - martingale), 0))),
         score = score, schoenfeld = x - abar)
}

# The proportional-hazards score U = sum over events of w c s, with the
# Kaplan-Meier transform of interval data (n_s the weight with start < s <=
# stop over every stratum), and the global statistic (W / G) U' V U.
interval_ph_reference <- function(start, stop, status, weights, schoenfeld, var,
                                  robust_var = NULL) {
    times <- sort(unique(stop[status == 1]))
    surv <- 1
    g_at <- double(length(times))
    for (q in seq_along(times)) {
        g_at[q] <- 1 - surv
        s <- times[q]
        surv <- surv * (1 - sum(weights[status == 1 & stop == s]) /
                            sum(weights[start < s & stop >= s]))
    }
    ev <- which(status == 1)
    g <- g_at[match(stop[ev], times)]
    w <- weights[ev]
    W <- sum(w)
    c <- g - sum(w * g) / W
    G <- sum(w * c^2)
    u <- colSums(w * c * schoenfeld[ev, , drop = FALSE])
    vu <- drop(var %*% u)
    list(score = u, global = W / G * if (is.null(robust_var)) sum(u * vu)
                                     else drop(crossprod(vu, solve(robust_var, vu))))
}

# Subjects with late entry, one to four intervals on a grid of whole times
# (so, ties), events anywhere, a time-varying and a fixed covariate, two
# strata, case weights and offsets.
interval_data <- function(subjects = 80, seed = 1) {
    set.seed(seed)
    rows <- lapply(seq_len(subjects), function(i) {
        k <- sample(1:4, 1)
        entry <- sample(0:4, 1)
        stop <- entry + cumsum(sample(1:3, k, replace = TRUE))
        data.frame(id = i, start = c(entry, stop[-k]), stop = stop,
                   status = rbinom(k, 1, 0.35), x1 = rnorm(k), x2 = rep(rnorm(1), k),
                   w = rep(runif(1, 0.5, 2), k), off = rnorm(k, sd = 0.3),
                   s = rep(i %% 2, k))
    })
    do.call(rbind, rows)
}

# Largest difference relative to the largest value of the column.
col_error <- function(got, want) {
    got <- as.matrix(got)
    want <- as.matrix(want)
    max(vapply(seq_len(ncol(want)), function(j)
        max(abs(got[, j] - want[, j])) / max(abs(want[, j])), 0))
}

residual_types <- c("martingale", "deviance", "score", "schoenfeld",
                    "scaled_schoenfeld", "dfbeta", "dfbetas")

reference_cases <- list(
    list(name = "Efron, strata, weights, offsets", ties = "efron", full = TRUE),
    list(name = "Breslow, strata, weights, offsets", ties = "breslow", full = TRUE),
    list(name = "Efron, plain", ties = "efron", full = FALSE),
    list(name = "Breslow, plain", ties = "breslow", full = FALSE))

for (case in reference_cases) test_that(paste("interval residuals, robust variance and PH test match the reference:", case$name), {
    d <- interval_data()
    fit <- if (case$full)
        cox_fit(cbind(start, stop, status) ~ x1 + x2 + offset(off),
                strata = s, data = d, weights = w, ties = case$ties, cluster = id)
    else cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d, ties = case$ties,
                 cluster = id)
    w <- if (case$full) d$w else rep(1, nrow(d))
    ref_args <- list(d$start, d$stop, d$status, cbind(d$x1, d$x2), coef(fit),
                     weights = w, offset = if (case$full) d$off,
                     strata = if (case$full) d$s, ties = case$ties)
    ref <- do.call(interval_residual_reference, ref_args)
    v <- fit$var
    expect_lt(col_error(residuals(fit), ref$martingale), 1e-12)
    expect_lt(col_error(residuals(fit, "deviance"), ref$deviance), 1e-12)
    expect_lt(col_error(residuals(fit, "score"), ref$score), 1e-12)
    dfbeta <- (w * ref$score) %*% v
    expect_lt(col_error(residuals(fit, "dfbeta"), dfbeta), 1e-12)
    expect_lt(col_error(residuals(fit, "dfbetas"),
                        sweep(dfbeta, 2, sqrt(diag(v)), "/")), 1e-12)
    ev <- fit$order[d$status[fit$order] == 1]
    sch <- residuals(fit, "schoenfeld")
    expect_equal(attr(sch, "time"), d$stop[ev])
    expect_lt(col_error(sch, ref$schoenfeld[ev, ]), 1e-12)
    scaled <- sweep(sum(w[ev]) * ref$schoenfeld[ev, ] %*% v, 2, coef(fit), "+")
    expect_lt(col_error(residuals(fit, "scaled_schoenfeld"), scaled), 1e-12)
    # the sandwich from the subjects' sums of w L, and the robust score test
    # at the initial coefficients
    g <- rowsum(w * ref$score, d$id)
    expect_lt(col_error(fit$robust_var, v %*% crossprod(g) %*% v), 1e-12)
    ref_args[[5]] <- c(0, 0)
    g0 <- rowsum(w * do.call(interval_residual_reference, ref_args)$score, d$id)
    u0 <- colSums(g0)
    expect_equal(fit$robust_score, drop(crossprod(u0, solve(crossprod(g0), u0))),
                 tolerance = 1e-12)
    expect_equal(fit$n_clusters, length(unique(d$id)))
    # clustered: the slopes' variance is the robust one
    ph <- interval_ph_reference(d$start, d$stop, d$status, w, ref$schoenfeld, v,
                                v %*% crossprod(g) %*% v)
    test <- cox_ph_test(fit)
    expect_lt(col_error(test$score, ph$score), 1e-12)
    expect_equal(test$table["global", "chisq"], ph$global, tolerance = 1e-12)
})

test_that("on right-censored data written as intervals, everything is the right-censored fit's", {
    d <- interval_data(seed = 2)
    d <- d[!duplicated(d$id), ]
    d$zero <- min(d$stop) - 1
    for (ties in c("efron", "breslow")) {
        plain <- cox_fit(cbind(stop, status) ~ x1 + x2 + offset(off),
                         strata = s, data = d, weights = w, ties = ties, robust = TRUE)
        ivl <- cox_fit(cbind(zero, stop, status) ~ x1 + x2 + offset(off),
                       strata = s, data = d, weights = w, ties = ties, robust = TRUE)
        for (type in residual_types)
            expect_lt(col_error(residuals(ivl, type), residuals(plain, type)), 1e-12)
        expect_lt(col_error(ivl$robust_var, plain$robust_var), 1e-12)
        expect_equal(ivl$robust_score, plain$robust_score, tolerance = 1e-12)
        for (transform in c("km", "rank", "identity", "log"))
            expect_equal(cox_ph_test(ivl, transform)$table,
                         cox_ph_test(plain, transform)$table, tolerance = 1e-12)
    }
})

# Subjects entering late with risks e^30 times the others' (by their
# offsets), and others entering late with a covariate of scale 1e6 where the
# rest have 1: once they leave, the risk sums and the sums of r x^2 that they
# dominated are small.  A third covariate has scale 1e-3.
wide_data <- function(seed = 3) {
    set.seed(seed)
    n <- 150
    group <- rep(1:3, c(15, 15, 120))
    entry <- ifelse(group < 3, runif(n, 30, 40), runif(n, 0, 5))
    data.frame(id = seq_len(n), start = round(entry, 1),
               time = round(entry + rexp(n, 1 / 20), 1) + 0.1,
               status = rbinom(n, 1, 0.8),
               tiny = rnorm(n) * 1e-3, huge = rnorm(n) * ifelse(group == 2, 1e6, 1),
               off = ifelse(group == 1, 30, 0))
}

test_that("split data give, per subject, the unsplit residuals, robust variance and PH test", {
    cases <- list(list(data = interval_data(seed = 4), f = cbind(start, stop, status) ~
                           x1 + x2, time = "stop", cuts = seq(1, 20, by = 0.5)),
                  list(data = wide_data(), f = cbind(start, time, status) ~ tiny + huge + offset(off),
                       time = "time", cuts = seq(0.5, 120, by = 0.5)))
    for (case in cases) for (ties in c("efron", "breslow")) {
        d <- case$data
        if (case$time == "stop") d <- d[!duplicated(d$id), ]
        pieces <- cox_split(d, cuts = case$cuts, time = case$time, start = "start")
        whole <- cox_fit(case$f, data = d, ties = ties, cluster = id)
        split <- cox_fit(case$f, data = pieces, ties = ties, cluster = id)
        expect_gt(nrow(pieces), 3 * nrow(d))
        for (type in c("martingale", "score", "dfbeta"))
            expect_lt(col_error(residuals(split, type, collapse = pieces$id),
                                residuals(whole, type)), 1e-10)
        expect_lt(col_error(split$robust_var, whole$robust_var), 1e-10)
        expect_lt(col_error(cox_ph_test(split)$table[, "chisq", drop = FALSE],
                            cox_ph_test(whole)$table[, "chisq", drop = FALSE]), 1e-10)
    }
    # the unsplit wide data against the reference, where rows leave a risk set
    # that their risks dominated
    d <- wide_data()
    fit <- cox_fit(cbind(start, time, status) ~ tiny + huge + offset(off), data = d)
    ref <- interval_residual_reference(d$start, d$time, d$status,
                                       cbind(d$tiny, d$huge), coef(fit), offset = d$off)
    expect_lt(col_error(residuals(fit), ref$martingale), 1e-10)
    expect_lt(col_error(residuals(fit, "score"), ref$score), 1e-10)
})

test_that("the weighted score residuals sum to the fit's score", {
    d <- interval_data(seed = 5)
    fit <- cox_fit(cbind(start, stop, status) ~ x1 + x2, strata = s, data = d,
                   weights = w, init = c(0.4, -0.3), control = cox_control(max_iter = 0))
    expect_equal(colSums(d$w * residuals(fit, "score")), fit$u, tolerance = 1e-12)
    expect_equal(sum(d$w * residuals(fit)), 0, tolerance = 1e-12)
})

test_that("permuting the rows gives the same bits", {
    d <- interval_data(seed = 6)
    d$w[3] <- 0  # a row left out of the fit
    perm <- sample(nrow(d))
    e <- d[perm, ]
    fit <- function(data) cox_fit(cbind(start, stop, status) ~ x1 + x2, strata = s,
                                  data = data, weights = w, cluster = id)
    a <- fit(d)
    b <- fit(e)
    for (type in c("martingale", "deviance", "score", "dfbeta", "dfbetas")) {
        ra <- residuals(a, type)
        rb <- residuals(b, type)
        expect_identical(unname(as.matrix(ra)), unname(as.matrix(rb)[order(perm), , drop = FALSE]),
                         info = type)
    }
    for (type in c("schoenfeld", "scaled_schoenfeld"))
        expect_identical(residuals(a, type), residuals(b, type), info = type)
    expect_identical(residuals(a, "score", collapse = d$id),
                     residuals(b, "score", collapse = e$id))
    expect_identical(a$robust_var, b$robust_var)
    expect_identical(a$robust_score, b$robust_score)
    expect_identical(cox_ph_test(a)$table, cox_ph_test(b)$table)
    expect_true(is.na(residuals(a)[3]))
    expect_equal(unname(residuals(a, "dfbeta")[3, ]), c(0, 0))
})

test_that("the matrix interface's robust variance and a plot of the PH test on interval fits", {
    d <- interval_data(seed = 7)
    x <- cbind(x1 = d$x1, x2 = d$x2)
    m <- cox_fit_matrix(x, d$stop, d$status, start = d$start, cluster = d$id)
    f <- cox_fit(cbind(start, stop, status) ~ x1 + x2, data = d, cluster = id)
    expect_equal(unname(m$robust_var), unname(f$robust_var), tolerance = 1e-14)
    r <- cox_fit_matrix(x, d$stop, d$status, start = d$start, robust = TRUE)
    ref <- interval_residual_reference(d$start, d$stop, d$status, x, coef(r))
    expect_lt(col_error(r$robust_var, r$var %*% crossprod(ref$score) %*% r$var), 1e-12)
    test <- cox_ph_test(f, "rank")
    pdf(NULL)
    drawn <- plot(test, term = "x1")
    dev.off()
    expect_equal(drawn$x1$points$residual,
                 unname(residuals(f, "scaled_schoenfeld")[, "x1"]))
    expect_output(print(test), "global")
})

test_that("bad arguments on interval fits are errors naming the argument", {
    d <- interval_data(seed = 8)
    fit <- cox_fit(cbind(start, stop, status) ~ x1, data = d)
    expect_error(residuals(fit, collapse = d$id[-1]), "'collapse'")
    expect_error(residuals(fit, "schoenfeld", collapse = d$id), "'collapse'")
    expect_error(cox_fit(cbind(start, stop, status) ~ x1, data = d,
                         cluster = replace(id, 2, NA)), "'cluster'")
    # the compiled boundary
    o <- fit$order
    so <- order(d$start[o])
    call <- function(...) {
        a <- list(order = o, start_order = so, start = as.double(d$start),
                  time = as.double(d$stop), status = as.integer(d$status),
                  weights = rep(1, nrow(d)), offset = double(nrow(d)), shift = 0,
                  strata = NULL, x = matrix(d$x1), coef = coef(fit), means = fit$means,
                  use = TRUE, efron = 1L, what = "score", var = NULL, cluster = NULL)
        a[names(list(...))] <- list(...)
        do.call(.Call, c(list("cox_residual_walk"), unname(a),
                         PACKAGE = "tolvanex"))
    }
    expect_equal(unname(call()), unname(residuals(fit, "score")))
    bad <- list(list(start_order = rev(so), "'start_order' must order"),
                list(start_order = replace(so, 1, so[2]), "'start_order' must be a permutation"),
                list(start_order = so[-1], "'start_order' must be an integer vector of length"),
                list(start_order = replace(so, 1, 0L), "'start_order' must be a permutation"),
                list(start = as.double(d$stop), "'start' must be finite and below 'time'"),
                list(start = NULL, "'start' and 'start_order' must both be NULL"),
                list(start = d$start[-1], "'start' must be a double vector"),
                list(order = rev(o), "'order' must sort"),
                list(order = replace(o, 1, nrow(d) + 1L), "'order' must hold row numbers"),
                list(cluster = rep(0L, nrow(d)), "'cluster' must hold codes"),
                list(what = "dfbeta", "'var' must be given"),
                list(what = "nonsense", "'what' must be one of"))
    for (b in bad) {
        args <- b[names(b) != ""]
        expect_error(do.call(call, args), b[[length(b)]], fixed = TRUE,
                     info = names(args))
    }
    ph <- function(...) {
        a <- list(o, so, as.double(d$start), as.double(d$stop), as.integer(d$status),
                  rep(1, nrow(d)), double(nrow(d)), 0, NULL, matrix(d$x1), coef(fit),
                  fit$means, TRUE, 1L, 0L, NULL, NULL)
        b <- list(...)
        a[as.integer(names(b))] <- b
        do.call(.Call, c(list("cox_ph_walk"), a, PACKAGE = "tolvanex"))
    }
    expect_equal(ph()$score, cox_ph_test(fit)$score, ignore_attr = TRUE)
    expect_error(ph(`15` = 7L), "'transform' must be", fixed = TRUE)
    expect_error(ph(`16` = seq_along(o)), "'pooled_start' must be given", fixed = TRUE)
    expect_error(ph(`17` = so), "'pooled_start' must be NULL unless", fixed = TRUE)
    expect_error(ph(`16` = rev(seq_along(o)), `17` = so), "'pooled' must order",
                 fixed = TRUE)
})
