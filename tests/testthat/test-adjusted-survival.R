# Adjusted survival curves against their formula, computed in plain R from
# the risk sets.

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

adjusted_cases <- list(
    list(name = "Efron ties, strata, weights, offsets", ties = "efron", interval = FALSE),
    list(name = "Breslow ties, strata, weights, offsets", ties = "breslow", interval = FALSE),
    list(name = "Efron ties, delayed entry", ties = "efron", interval = TRUE),
    list(name = "Breslow ties, delayed entry", ties = "breslow", interval = TRUE)
)

for (case in adjusted_cases) {
    test_that(paste("adjusted curves and model standard errors match the formula:", case$name), {
        d <- adjusted_data()
        fit <- if (case$interval)
            cox_fit(cbind(entry, time, status) ~ g + z + offset(o), data = d,
                    strata = s, weights = w, ties = case$ties)
        else cox_fit(cbind(time, status) ~ g + z + offset(o), data = d,
                     strata = s, weights = w, ties = case$ties)
        a <- cox_adjusted_survival(fit, "g")
        ref <- ref_fit_parts(fit, d, case$interval)
        tt <- a$steps$time
        expect_equal(tt, sort(unique(d$time[d$status == 1])))
        expect_equal(a$curves$profile, paste0("g=", levels(d$g)))
        for (l in seq_along(levels(d$g))) {
            xl <- ref$X
            xl[, "gb"] <- levels(d$g)[l] == "b"
            xl[, "gc"] <- levels(d$g)[l] == "c"
            want <- ref_adjusted(ref$base, xl, d$o, d$w, d$s, ref$b, ref$m,
                                 fit$var, tt)
            rows <- (l - 1L) * length(tt) + seq_along(tt)
            expect_lt(rel_diff(a$values$surv[rows], want[, 1L]), 1e-12)
            expect_lt(rel_diff(a$values$std_err[rows], sqrt(want[, 2L]) / want[, 1L]),
                      1e-12)
        }
        expect_equal(a$values$cumhaz, -log(a$values$surv))
        # the log interval of -log S
        q <- qnorm(0.975)
        expect_equal(a$values$lower, a$values$surv * exp(-q * a$values$std_err))
        expect_equal(a$values$upper, pmin(a$values$surv * exp(q * a$values$std_err), 1))
    })
}

test_that("the curves over given rows weigh each row 1 and read its stratum", {
    d <- adjusted_data()
    fit <- cox_fit(cbind(time, status) ~ g + k + offset(o), data = d,
                   strata = s, weights = w)
    rows <- d[c(3, 8, 15, 16, 40), ]
    a <- cox_adjusted_survival(fit, "k", data = rows, times = c(1, 4, 9))
    expect_equal(a$curves$profile, c("k=1", "k=2", "k=3"))
    ref <- ref_fit_parts(fit, d, FALSE)
    Xr <- model.matrix(fit)[c(3, 8, 15, 16, 40), ]
    for (l in 1:3) {
        xl <- Xr
        xl[, "k"] <- l
        want <- ref_adjusted(ref$base, xl, rows$o, rep(1, 5), rows$s, ref$b,
                             ref$m, fit$var, c(1, 4, 9))
        r <- (l - 1L) * 3L + 1:3
        expect_lt(rel_diff(a$values$surv[r], want[, 1L]), 1e-12)
        expect_lt(rel_diff(a$values$std_err[r], sqrt(want[, 2L]) / want[, 1L]), 1e-12)
    }
    # a single row: the curve of its profile in its stratum
    one <- d[7, ]
    b1 <- cox_adjusted_survival(fit, "k", data = one, times = c(2, 5))
    expect_equal(b1$curves$profile, paste0("k=", one$k))
    cs <- cox_survival(fit, one, times = c(2, 5), strata = one$s)
    expect_lt(rel_diff(b1$values$surv, cs$values$surv), 1e-12)
    expect_lt(rel_diff(b1$values$std_err, cs$values$std_err), 1e-12)
})

test_that("the weighted mean of the rows' predicted survival", {
    d <- adjusted_data(seed = 4)
    fit <- cox_fit(cbind(time, status) ~ g + z, data = d, weights = w,
                   ties = "breslow")
    a <- cox_adjusted_survival(fit, "g", times = c(0.5, 3, 7))
    for (l in levels(d$g)) {
        dl <- d
        dl$g <- factor(l, levels = levels(d$g))
        want <- vapply(c(0.5, 3, 7), function(t)
            sum(d$w * predict(fit, newdata = dl, type = "survival",
                              time = rep(t, nrow(d)))) / sum(d$w), 0)
        got <- a$values$surv[
            rep(a$curves$profile == paste0("g=", l), each = 3)]
        expect_lt(rel_diff(got, want), 1e-12)
    }
})

test_that("a permutation of the fit's rows or of the rows given changes no bit", {
    d <- adjusted_data(seed = 5)
    perm <- sample(nrow(d))
    make <- function(d) cox_fit(cbind(entry, time, status) ~ g + z + offset(o),
                                data = d, strata = s, weights = w)
    f1 <- make(d)
    f2 <- make(d[perm, ])
    a1 <- cox_adjusted_survival(f1, "g")
    a2 <- cox_adjusted_survival(f2, "g")
    expect_identical(a1$values, a2$values)
    b1 <- cox_adjusted_survival(f1, "z", data = d[1:12, ], times = c(1, 3, 6))
    b2 <- cox_adjusted_survival(f1, "z", data = d[rev(1:12), ], times = c(1, 3, 6))
    expect_identical(b1$values, b2$values)
})

test_that("the robust variance is the sum over clusters of the squared influence", {
    d <- adjusted_data(n = 60, seed = 6)
    # clusters with rows in both strata
    fit <- cox_fit(cbind(time, status) ~ g + z, data = d, strata = s, cluster = id)
    a <- cox_adjusted_survival(fit, "g")
    expect_identical(a$variance, "robust")
    # each cluster's influence: the curve's derivative in the cluster's weight
    eps <- 1e-6
    infl <- vapply(unique(d$id), function(g) {
        at <- vapply(c(-1, 1), function(sg) {
            dd <- d
            dd$wt <- 1 + sg * eps * (d$id == g)
            f <- cox_fit(cbind(time, status) ~ g + z, data = dd, strata = s,
                         weights = wt)
            cox_adjusted_survival(f, "g", data = d, times = a$steps$time,
                                  variance = "model")$values$surv
        }, a$values$surv)
        (at[, 2L] - at[, 1L]) / (2 * eps)
    }, a$values$surv)
    want <- sqrt(rowSums(infl^2)) / a$values$surv
    expect_lt(rel_diff(a$values$std_err, want), 1e-6)
    # one stratum per cluster: no cross-stratum terms
    d$id2 <- paste(d$id, d$s)
    f2 <- cox_fit(cbind(time, status) ~ g + z, data = d, strata = s, cluster = id2)
    one <- d[9, ]
    b <- cox_adjusted_survival(f2, "g", data = one, times = c(2, 6))
    nd <- one
    nd$g <- factor("c", levels = levels(d$g))
    cs <- cox_survival(f2, nd, times = c(2, 6), strata = one$s)
    expect_lt(rel_diff(b$values$std_err[5:6], cs$values$std_err), 1e-12)
})

test_that("character and logical terms give the curves of their factor codings", {
    d <- adjusted_data(seed = 12)
    d$ch <- as.character(d$g)
    d$flag <- d$z > 0
    d$flag01 <- factor(d$flag)
    f1 <- cox_fit(cbind(time, status) ~ ch + flag + k, data = d, strata = s)
    f2 <- cox_fit(cbind(time, status) ~ g + flag01 + k, data = d, strata = s)
    rows <- d[1:9, ]
    expect_equal(cox_adjusted_survival(f1, "ch", data = rows)$values,
                 cox_adjusted_survival(f2, "g", data = rows)$values, tolerance = 1e-13)
    a <- cox_adjusted_survival(f1, "flag")
    expect_equal(a$curves$profile, c("flag=FALSE", "flag=TRUE"))
    expect_equal(a$values, cox_adjusted_survival(f2, "flag01")$values, tolerance = 1e-13)
})

test_that("a matrix fit takes a column as 'by'", {
    d <- adjusted_data(seed = 7)
    x <- cbind(k = d$k, z = d$z)
    fit <- cox_fit_matrix(x, d$time, d$status, weights = d$w)
    fit2 <- cox_fit(cbind(time, status) ~ k + z, data = d, weights = w)
    a <- cox_adjusted_survival(fit, "k")
    b <- cox_adjusted_survival(fit2, "k")
    expect_equal(a$values, b$values, tolerance = 1e-13)
    expect_equal(a$curves$profile, c("k=1", "k=2", "k=3"))
})

test_that("the methods of curves work on adjusted curves", {
    d <- adjusted_data(seed = 8)
    fit <- cox_fit(cbind(time, status) ~ g + z, data = d, strata = s)
    a <- cox_adjusted_survival(fit, "g", conf_type = "log-log")
    expect_output(print(a), "g=b")
    tab <- as.data.frame(a)
    expect_equal(nrow(tab), 3L * nrow(a$steps))
    expect_equal(tab$profile, rep(a$curves$profile, each = nrow(a$steps)))
    # summary at times between event times: the value of the last earlier one
    sm <- summary(a, times = c(2.5, 6, 100))
    full <- tab[tab$curve == 2L, ]
    at <- findInterval(c(2.5, 6), full$time)
    got <- sm$table[sm$table$curve == 2L, ]
    expect_equal(got$surv[1:2], full$surv[at])
    expect_equal(got$std_err[1:2], full$std_err[at])
    expect_true(is.na(got$surv[3L]))
    expect_false(is.na(summary(a, times = 100, extend = TRUE)$table$surv[1L]))
    q <- quantile(a, probs = 0.5)
    first <- full$time[which(full$surv <= 0.5)[1L]]
    expect_equal(q$estimate[2L], first)
    pdf(NULL)
    on.exit(dev.off())
    xy <- plot(a)
    expect_length(xy, 3L)
    expect_equal(xy[[1L]]$x[1L], 0)
    expect_equal(xy[[1L]]$y[1L], 1)
    # the curves run to the last time of all strata together
    expect_equal(max(xy[[1L]]$x), max(d$time))
    expect_length(lines(a), 3L)
    expect_equal(nrow(a$steps), length(unique(d$time[d$status == 1])))
    expect_equal(a$steps$n_risk[1L], nrow(d))
})

test_that("adjusted curves refuse what they cannot do", {
    d <- adjusted_data(seed = 9)
    fit <- cox_fit(cbind(time, status) ~ g * z + k, data = d, strata = s)
    expect_error(cox_adjusted_survival(fit, "sex"), "'sex' is not one of")
    null <- cox_fit(cbind(time, status) ~ 1, data = d)
    expect_error(cox_adjusted_survival(null, "g"), "the model has none")
    expect_error(cox_adjusted_survival(fit, "g"), "interaction 'g:z'.*not supported")
    expect_error(cox_adjusted_survival(fit, c("g", "k")), "'by' must be the name")
    expect_error(cox_adjusted_survival(fit, "k", conf_type = "none"), "'conf_type'")
    expect_error(cox_adjusted_survival(fit, "k", data = d[, c("g", "z", "k")]),
                 "strata's columns")
    expect_error(cox_adjusted_survival(fit, "k", times = -1), "'times'")
    expect_error(cox_adjusted_survival(fit, "k", variance = "robust"),
                 "robust variance")
    nodata <- cox_fit(cbind(time, status) ~ g + k, data = d, keep_data = FALSE)
    expect_error(cox_adjusted_survival(nodata, "k"), "keep_data")
})
