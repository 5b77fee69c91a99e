# Restricted mean survival times against plain-R references of their
# formulas.

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

test_that("Kaplan-Meier areas and their variance match a plain loop", {
    d <- adjusted_data(seed = 21)
    km <- ref_km_curves(d$time, d$status, d$w, d$s)
    tau <- 9.5
    r <- rmst(km, tau, compare = TRUE)
    expect_s3_class(r, "cox_rmst")
    for (k in 1:2) {
        tab <- tolvanex:::curve_table(km, k)
        expect_lt(rel_diff(r$rmst[k], ref_area(tab$time, tab$surv, 0, tau)), 1e-12)
        v <- 0
        for (j in which(tab$time <= tau)) {
            A <- ref_area(tab$time, tab$surv, 0, tau, from = tab$time[j])
            y <- tab$risk_weight[j]
            dj <- tab$event_weight[j]
            if (A > 0) v <- v + A^2 * dj / (y * (y - dj))
        }
        expect_lt(rel_diff(r$std_err[k], sqrt(v)), 1e-12)
    }
    q <- qnorm(0.975)
    expect_equal(r$lower, r$rmst - q * r$std_err)
    # independent groups
    cmp <- attr(r, "comparisons")
    expect_equal(nrow(cmp), 1L)
    expect_equal(cmp$difference, r$rmst[1] - r$rmst[2])
    expect_equal(cmp$difference_std_err, sqrt(sum(r$std_err^2)))
    se_log <- sqrt(sum((r$std_err / r$rmst)^2))
    expect_equal(cmp$ratio_lower, r$rmst[1] / r$rmst[2] * exp(-q * se_log))
    expect_equal(cmp$difference_p,
                 2 * pnorm(-abs(cmp$difference / cmp$difference_std_err)))
    expect_output(print(r), "Differences and ratios")
    # a curve that reaches 0 before tau: the terms after it are 0
    z <- ref_km_curves(c(1, 2, 2, 3), c(1, 1, 0, 1), rep(1, 4), rep(1, 4))
    rz <- rmst(z, 3)
    expect_equal(rz$rmst, 1 + 0.75 + 0.5)
    expect_true(is.finite(rz$std_err))
})

test_that("kaplan_meier() curves give the areas of the product limit", {
    d <- adjusted_data(seed = 27)
    km <- kaplan_meier(cbind(time, status) ~ s, data = d, weights = w)
    ref <- ref_km_curves(d$time, d$status, d$w, d$s)
    r <- rmst(km, 9, compare = TRUE)
    want <- rmst(ref, 9, compare = TRUE)
    expect_lt(rel_diff(r$rmst, want$rmst), 1e-12)
    expect_lt(rel_diff(r$std_err, want$std_err), 1e-12)
    expect_equal(r$curve, c("s=u", "s=v"))
    # delayed entry: the area starts at the earliest entry
    ki <- kaplan_meier(cbind(entry, time, status) ~ 1, data = d)
    tab <- as.data.frame(ki)
    ri <- rmst(ki, 6)
    expect_lt(rel_diff(ri$rmst, ref_area(tab$time, tab$surv, min(d$entry), 6)), 1e-12)
})

cox_cases <- list(
    list(name = "Efron, strata, weights, offsets", ties = "efron", interval = FALSE),
    list(name = "Breslow, delayed entry", ties = "breslow", interval = TRUE)
)

for (case in cox_cases) {
    test_that(paste("areas of Cox model curves and their covariance match the formula:", case$name), {
        d <- adjusted_data(seed = 22)
        fit <- if (case$interval)
            cox_fit(cbind(entry, time, status) ~ g + z + offset(o), data = d,
                    strata = s, weights = w, ties = case$ties)
        else cox_fit(cbind(time, status) ~ g + z + offset(o), data = d,
                     strata = s, weights = w, ties = case$ties)
        nd <- data.frame(g = factor(c("a", "c"), levels = levels(d$g)),
                         z = c(0.3, -1), o = c(0, 0.1))
        s <- cox_survival(fit, nd, strata = c("u", "u"))
        tau <- 8
        r <- rmst(s, tau, compare = TRUE)
        ref <- ref_fit_parts(fit, d, case$interval)
        tab <- ref$base[["u"]]
        origin <- if (case$interval) min(d$entry[d$s == "u"]) else 0
        keep <- tab[, 1L] <= tau
        t <- tab[keep, 1L]
        len <- c(t[-1L], tau) - t
        grads <- list()
        for (k in 1:2) {
            cz <- c(nd$g[k] == "b", nd$g[k] == "c", nd$z[k]) - ref$m
            rk <- exp(nd$o[k] + sum(cz * ref$b))
            S <- exp(-rk * tab[keep, 2L])
            expect_lt(rel_diff(r$rmst[k], (t[1L] - origin) + sum(S * len)), 1e-12)
            h <- outer(tab[keep, 2L], cz) - tab[keep, -(1:3), drop = FALSE]
            grads[[k]] <- list(g = -S * len * rk, h = h)
        }
        v <- tab[keep, 3L]
        cov_ref <- function(a, b)
            sum(outer(a$g, b$g) * outer(v, v, pmin)) +
                drop(colSums(a$g * a$h) %*% fit$var %*% colSums(b$g * b$h))
        want <- matrix(c(cov_ref(grads[[1]], grads[[1]]), cov_ref(grads[[1]], grads[[2]]),
                         cov_ref(grads[[2]], grads[[1]]), cov_ref(grads[[2]], grads[[2]])), 2)
        expect_lt(rel_diff(attr(r, "covariance"), want), 1e-12)
        cmp <- attr(r, "comparisons")
        expect_lt(rel_diff(cmp$difference_std_err,
                           sqrt(want[1, 1] + want[2, 2] - 2 * want[1, 2])), 1e-12)
    })
}

test_that("areas of adjusted curves and their variance match the formula", {
    d <- adjusted_data(seed = 23)
    fit <- cox_fit(cbind(entry, time, status) ~ g + z + offset(o), data = d,
                   strata = s, weights = w)
    a <- cox_adjusted_survival(fit, "g")
    tau <- 7.5
    r <- rmst(a, tau, compare = TRUE)
    ref <- ref_fit_parts(fit, d, TRUE)
    tt <- a$steps$time
    keep <- tt <= tau
    len <- c(tt[keep][-1L], tau) - tt[keep]
    origin <- min(d$entry)
    for (l in 1:3) {
        xl <- ref$X
        xl[, "gb"] <- l == 2L
        xl[, "gc"] <- l == 3L
        S <- ref_adjusted(ref$base, xl, d$o, d$w, d$s, ref$b, ref$m, fit$var,
                          tt[keep])[, 1L]
        cv <- ref_adjusted_cov(ref$base, xl, d$o, d$w, d$s, ref$b, ref$m,
                               fit$var, tt[keep])
        expect_lt(rel_diff(r$rmst[l], (tt[1L] - origin) + sum(S * len)), 1e-12)
        expect_lt(rel_diff(r$std_err[l], sqrt(drop(len %*% cv %*% len))), 1e-12)
    }
    expect_equal(nrow(attr(r, "comparisons")), 3L)
})

test_that("the robust variance of an area is the sum of the clusters' squared influence", {
    d <- adjusted_data(n = 50, seed = 24)
    fit <- cox_fit(cbind(time, status) ~ g + z, data = d, strata = s, cluster = id)
    nd <- data.frame(g = factor(c("b", "c"), levels = levels(d$g)), z = c(0, 1))
    tau <- 6
    r <- rmst(cox_survival(fit, nd, strata = c("v", "v")), tau, compare = TRUE)
    ra <- rmst(cox_adjusted_survival(fit, "g"), tau)
    eps <- 1e-6
    infl <- vapply(unique(d$id), function(g) {
        at <- vapply(c(-1, 1), function(sg) {
            dd <- d
            dd$wt <- 1 + sg * eps * (d$id == g)
            f <- cox_fit(cbind(time, status) ~ g + z, data = dd, strata = s,
                         weights = wt)
            c(rmst(cox_survival(f, nd, strata = c("v", "v"), variance = "model"),
                   tau)$rmst,
              rmst(cox_adjusted_survival(f, "g", data = d, variance = "model"),
                   tau)$rmst)
        }, double(5))
        (at[, 2L] - at[, 1L]) / (2 * eps)
    }, double(5))
    v <- tcrossprod(infl)
    expect_lt(rel_diff(attr(r, "covariance"), v[1:2, 1:2]), 1e-6)
    expect_lt(rel_diff(ra$std_err, sqrt(diag(v)[3:5])), 1e-6)
})

test_that("areas change no bit under a permutation of the rows", {
    d <- adjusted_data(seed = 25)
    perm <- sample(nrow(d))
    make <- function(d) cox_fit(cbind(entry, time, status) ~ g + z, data = d,
                                strata = s, weights = w)
    r1 <- rmst(cox_adjusted_survival(make(d), "g"), 6, compare = TRUE)
    r2 <- rmst(cox_adjusted_survival(make(d[perm, ]), "g"), 6, compare = TRUE)
    expect_identical(r1, r2)
    nd <- data.frame(g = "b", z = 0.5)
    expect_identical(rmst(cox_survival(make(d), nd), 6),
                     rmst(cox_survival(make(d[perm, ]), nd), 6))
})

test_that("rmst() refuses a tau it cannot use", {
    d <- adjusted_data(seed = 26)
    fit <- cox_fit(cbind(time, status) ~ g, data = d, strata = s)
    s <- cox_survival(fit, data.frame(g = "a"))
    ends <- tapply(d$time, d$s, max)
    for (bad in list(0, -1, Inf, NA_real_, c(1, 2), "3"))
        expect_error(rmst(s, bad), "'tau' must be a single positive finite number")
    expect_error(rmst(s, max(ends) + 1), "beyond the last time of curve 'g=a, s=[uv]'")
    expect_error(rmst(s, (min(ends) + max(ends)) / 2),
                 paste0("curve '.*s=", names(ends)[which.min(ends)], "'"))
    expect_error(rmst(cox_survival(fit, data.frame(g = "a"), times = 1:3), 2),
                 "times = NULL")
    expect_error(rmst(fit, 2), "\"cox_survival\"")
})
