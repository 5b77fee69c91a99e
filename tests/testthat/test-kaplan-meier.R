# Kaplan-Meier curves against a plain product-limit loop, and their methods.

# Data with heavy ties, fractional weights (one of them 0), three groups and,
# with `late`, delayed entry.
km_data <- function(n = 90, seed = 3, late = FALSE) {
    set.seed(seed)
    d <- data.frame(time = ceiling(rexp(n) * 6) / 2,
                    status = rbinom(n, 1, 0.65),
                    w = round(runif(n, 0.2, 3), 2),
                    g = factor(sample(c("a", "b", "c"), n, TRUE)))
    d$w[5] <- 0
    if (late) {
        d$start <- pmax(0, d$time - ceiling(rexp(n) * 4) / 2)
        d$start[d$start >= d$time] <- 0
    }
    d
}

# The product limit straight from its formula, one group: at each event
# time Y (weight at risk), d (weight of its events), S, Greenwood's sum and
# the Nelson-Aalen estimate.
km_reference <- function(time, status, w, start = rep(-Inf, length(time))) {
    force(start)
    keep <- w > 0
    time <- time[keep]; status <- status[keep]; w <- w[keep]; start <- start[keep]
    ut <- sort(unique(time[status == 1]))
    Y <- d <- numeric(length(ut))
    for (j in seq_along(ut)) {
        at_risk <- start < ut[j] & time >= ut[j]
        Y[j] <- sum(w[at_risk])
        d[j] <- sum(w[time == ut[j] & status == 1])
    }
    s <- cumprod(1 - d / Y)
    se <- sqrt(cumsum(d / (Y * (Y - d))))
    se[s == 0] <- NA
    list(time = ut, Y = Y, d = d, surv = s, std_err = se,
         nelson_aalen = cumsum(d / Y), nelson_aalen_var = cumsum(d / Y^2))
}

# The largest relative difference; NA must be where the reference has it.
rel_diff <- function(got, want) {
    if (!identical(is.na(got), is.na(want))) return(Inf)
    ok <- !is.na(want)
    if (!any(ok)) return(0)
    max(abs(got[ok] - want[ok]) / pmax(abs(want[ok]), 1e-300))
}

km_cases <- list(
    list(name = "right-censored, weights, groups", late = FALSE),
    list(name = "delayed entry, weights, groups", late = TRUE))

for (case in km_cases) test_that(paste("kaplan_meier matches the product limit:", case$name), {
    d <- km_data(late = case$late)
    km <- if (case$late)
        kaplan_meier(cbind(start, time, status) ~ g, data = d, weights = w)
    else kaplan_meier(cbind(time, status) ~ g, data = d, weights = w)
    expect_s3_class(km, "cox_survival")
    expect_identical(as.character(km$curves$profile), paste0("g=", c("a", "b", "c")))
    z <- qnorm(0.975)
    for (k in seq_len(nrow(km$curves))) {
        g <- levels(d$g)[k]
        r <- with(d[d$g == g, ], km_reference(time, status, w,
                                              if (case$late) start else rep(-Inf, length(time))))
        tab <- tolvanex:::curve_table(km, k)
        expect_identical(tab$time, r$time)
        expect_lt(rel_diff(tab$surv, r$surv), 1e-12)
        expect_lt(rel_diff(tab$std_err, r$std_err), 1e-12)
        expect_lt(rel_diff(tab$nelson_aalen, r$nelson_aalen), 1e-12)
        expect_lt(rel_diff(tab$nelson_aalen_std_err, sqrt(r$nelson_aalen_var)), 1e-12)
        expect_lt(rel_diff(tab$risk_weight, r$Y), 1e-12)
        expect_lt(rel_diff(tab$lower, r$surv * exp(-z * r$std_err)), 1e-12)
        expect_lt(rel_diff(tab$upper, pmin(1, r$surv * exp(z * r$std_err))), 1e-12)
        # counts of rows of positive weight
        pos <- d$g == g & d$w > 0
        expect_identical(tab$n_event, vapply(r$time, function(t)
            sum(pos & d$time == t & d$status == 1), 0L))
        expect_identical(km$curves$n[k], sum(pos))
    }
})

test_that("kaplan_meier gives the same bits in any row order", {
    for (late in c(FALSE, TRUE)) {
        d <- km_data(late = late, seed = 11)
        f <- if (late) cbind(start, time, status) ~ g else cbind(time, status) ~ g
        a <- kaplan_meier(f, data = d, weights = w)
        set.seed(2)
        b <- kaplan_meier(f, data = d[sample(nrow(d)), ], weights = w)
        expect_identical(a$values, b$values)
        expect_identical(a$steps, b$steps)
    }
})

test_that("the interval types follow the standard error of -log S", {
    d <- km_data(seed = 5)
    r <- with(d, km_reference(time, status, w))
    z <- qnorm(0.9)
    h <- -log(r$surv)
    want <- list(
        "log-log" = list(exp(-h * exp(z * r$std_err / h)), exp(-h * exp(-z * r$std_err / h))),
        plain = list(pmax(0, r$surv - z * r$surv * r$std_err),
                     pmin(1, r$surv + z * r$surv * r$std_err)))
    for (type in names(want)) {
        km <- kaplan_meier(cbind(time, status) ~ 1, data = d, weights = w,
                           conf_level = 0.8, conf_type = type)
        expect_lt(rel_diff(km$values$lower, want[[type]][[1]]), 1e-12)
        expect_lt(rel_diff(km$values$upper, want[[type]][[2]]), 1e-12)
    }
    km <- kaplan_meier(cbind(time, status) ~ 1, data = d, conf_type = "none")
    expect_true(all(is.na(km$values$lower)))
})

test_that("a curve that reaches 0 has no standard error there", {
    d <- data.frame(time = c(1, 2, 3, 3), status = c(1, 0, 1, 1))
    km <- kaplan_meier(cbind(time, status) ~ 1, data = d)
    expect_equal(km$values$surv, c(0.75, 0))
    expect_true(is.na(km$values$std_err[2]) && is.na(km$values$lower[2]))
    expect_false(is.na(km$values$std_err[1]))
})

test_that("a risk set of late entries that all fail ends the curve at exactly 0", {
    # at time 10 the row entering then leaves the walk's sum, which rounds
    # away from the weight of the one row left, whose event it is
    d <- data.frame(start = c(0, 6, 10), stop = c(5, 10, 20), status = c(1, 1, 0),
                    w = c(1, 0.7, 0.1))
    expect_silent(km <- kaplan_meier(cbind(start, stop, status) ~ 1, data = d,
                                     weights = w))
    expect_identical(km$values$surv[km$steps$time == 10], 0)
    expect_identical(km$values$risk_weight[km$steps$time == 10], 0.7)
})

test_that("summary at given times, quantiles, as.data.frame and plot work on the curves", {
    km <- kaplan_meier(cbind(time, status) ~ group, data = leukemia)
    s <- summary(km, times = c(0.5, 6, 100))
    tab <- s$table
    ctl <- tolvanex:::curve_table(km, 1)
    # before the first event the curve is 1; between events the last value
    expect_identical(tab$surv[1], 1)
    expect_identical(tab$surv[2], ctl$surv[max(which(ctl$time <= 6))])
    # past the end of follow-up: NA unless extend
    expect_true(is.na(tab$surv[3]))
    expect_false(is.na(summary(km, times = 100, extend = TRUE)$table$surv[1]))
    expect_identical(tab$n_risk[tab$curve == 1 & tab$time == 6],
                     sum(leukemia$group == "control" & leukemia$time >= 6))
    q <- quantile(km, probs = 0.5)
    for (k in 1:2) {
        v <- tolvanex:::curve_table(km, k)
        expect_identical(q$estimate[k], v$time[which(v$surv <= 0.5)[1]])
        expect_identical(q$lower[k], v$time[which(v$lower <= 0.5)[1]])
    }
    expect_identical(names(q)[1], "group")
    df <- as.data.frame(km)
    expect_identical(nrow(df), nrow(km$steps))
    out <- capture.output(print(km))
    expect_match(out[1], "Kaplan-Meier curves \\(2 groups")
    pdf(NULL)
    on.exit(dev.off())
    xy <- plot(km, risk_table = TRUE, conf_int = "band")
    expect_identical(names(xy), c("group=control", "group=6-MP"))
    rt <- attr(xy, "risk_table")
    expect_identical(rt$n_risk[rt$time == 0], c(21L, 21L))
    lines(km, fun = "cumhaz")
})

test_that("subjects count once and are censored only at their last row", {
    d <- data.frame(id = c(1, 1, 2, 2, 3, 4),
                    start = c(0, 2, 0, 3, 0, 1), stop = c(2, 5, 3, 6, 4, 6),
                    status = c(0, 1, 0, 0, 1, 1))
    km <- kaplan_meier(cbind(start, stop, status) ~ 1, data = d, id = id)
    expect_identical(km$curves$n, 4L)
    # censored: only subject 2 at 6; pieces ending at 2 and 3 go on
    expect_identical(sum(km$steps$n_censor), 1L)
    plain <- kaplan_meier(cbind(start, stop, status) ~ 1, data = d)
    expect_identical(plain$curves$n, 6L)
    expect_identical(km$values$surv, plain$values$surv)
})

test_that("a group without events stays at 1 with a note", {
    d <- data.frame(time = 1:6, status = c(1, 0, 1, 0, 0, 0),
                    g = rep(c("x", "y"), c(3, 3)))
    km <- kaplan_meier(cbind(time, status) ~ g, data = d)
    expect_identical(km$curves$size, c(2L, 0L))
    expect_match(km$notes, "g=y has no events")
    expect_output(print(km), "Note: g=y has no events")
    expect_true(is.na(quantile(km)$estimate[4]))
})

test_that("subset, na.action and groups of several variables", {
    d <- km_data(seed = 8)
    d$h <- rep(1:2, length.out = nrow(d))
    d$time[3] <- NA
    a <- kaplan_meier(cbind(time, status) ~ g + h, data = d, subset = w > 0.5)
    b <- kaplan_meier(cbind(time, status) ~ g + h, data = d[!is.na(d$time) & d$w > 0.5, ])
    expect_identical(a$values, b$values)
    expect_identical(a$curves$profile[1], "g=a, h=1")
    expect_error(kaplan_meier(cbind(time, status) ~ g, data = d, na.action = na.fail),
                 "missing values")
})

bad_km <- list(
    list(name = "status not 0/1", d = data.frame(t = 1:3, s = c(0, 2, 1)),
         f = cbind(t, s) ~ 1, msg = "must be 0 \\(censored\\) or 1"),
    list(name = "negative weight", d = data.frame(t = 1:3, s = 1, w = c(1, -1, 1)),
         f = cbind(t, s) ~ 1, w = TRUE, msg = "'weights' must not be negative"),
    list(name = "NA weight", d = data.frame(t = 1:3, s = 1, w = c(1, NA, 1)),
         f = cbind(t, s) ~ 1, w = TRUE, na = stats::na.pass, msg = "'weights' must not contain NA"),
    list(name = "start not below stop", d = data.frame(a = c(0, 2), t = c(1, 2), s = 1),
         f = cbind(a, t, s) ~ 1, msg = "must be less than"),
    list(name = "one-column response", d = data.frame(t = 1:3), f = t ~ 1,
         msg = "two columns"))

for (case in bad_km) test_that(paste("kaplan_meier refuses", case$name), {
    args <- list(case$f, data = case$d)
    if (isTRUE(case$w)) args$weights <- quote(w)
    if (!is.null(case$na)) args$na.action <- case$na
    expect_error(do.call(kaplan_meier, args), case$msg)
})

test_that("conf_level and conf_type are checked", {
    expect_error(kaplan_meier(cbind(time, status) ~ 1, data = leukemia, conf_level = 1),
                 "'conf_level'")
    expect_error(kaplan_meier(cbind(time, status) ~ 1, data = leukemia, conf_type = "x"),
                 "'conf_type'")
})
