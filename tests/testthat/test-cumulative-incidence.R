# cumulative_incidence(): the Aalen-Johansen estimates and their delta-method
# variance against plain loops over the event times, the single-cause case
# against Kaplan-Meier, the variance against a numerical delta method, and
# the methods and errors.

# The estimates straight from their formulas: for each group, each event
# time t_j (any cause) and each cause k, Y_j the weight at risk
# (start < t_j <= time), d_kj and d_j the weights of the events, then S, F_k
# and the variance as double sums over the times. Slow loops; returns the
# table of as.data.frame() (groups in the order of their codes).
ci_reference <- function(time, cause, weights = NULL, start = NULL,
                         group = NULL, conf_level = 0.95,
                         conf_type = "log-log") {
    n <- length(time)
    if (is.null(weights)) weights <- rep(1, n)
    if (is.null(start)) start <- rep(-Inf, n)
    if (is.null(group)) group <- rep(1L, n)
    causes <- sort(unique(cause[cause > 0]))
    z <- qnorm((1 + conf_level) / 2)
    out <- list()
    for (g in sort(unique(group))) {
        mine <- which(group == g & weights > 0)
        times <- sort(unique(time[mine][cause[mine] > 0]))
        m <- length(times)
        Y <- d <- double(m)
        dk <- matrix(0, m, length(causes))
        n_risk <- n_event <- double(m)
        nk <- matrix(0, m, length(causes))
        for (j in seq_len(m)) {
            for (i in mine) {
                if (start[i] < times[j] && times[j] <= time[i]) {
                    Y[j] <- Y[j] + weights[i]
                    n_risk[j] <- n_risk[j] + 1
                }
                if (time[i] == times[j] && cause[i] > 0) {
                    k <- match(cause[i], causes)
                    d[j] <- d[j] + weights[i]
                    dk[j, k] <- dk[j, k] + weights[i]
                    n_event[j] <- n_event[j] + 1
                    nk[j, k] <- nk[j, k] + 1
                }
            }
        }
        S <- double(m)
        prev <- 1
        before <- double(m)
        for (j in seq_len(m)) {
            before[j] <- prev
            S[j] <- prev * (1 - d[j] / Y[j])
            prev <- S[j]
        }
        for (k in seq_along(causes)) {
            F <- double(m)
            acc <- 0
            for (j in seq_len(m)) {
                acc <- acc + before[j] * dk[j, k] / Y[j]
                F[j] <- acc
            }
            V <- double(m)
            for (h in seq_len(m)) {
                v <- 0
                for (j in seq_len(h)) {
                    D <- F[h] - F[j]
                    first <- if (Y[j] == d[j]) 0 else D^2 * d[j] / (Y[j] * (Y[j] - d[j]))
                    v <- v + first + before[j]^2 * dk[j, k] * (Y[j] - dk[j, k]) / Y[j]^3 -
                        2 * D * before[j] * dk[j, k] / Y[j]^2
                }
                V[h] <- v
            }
            se <- sqrt(V)
            lim <- switch(conf_type,
                "log-log" = {
                    L <- -log(1 - F)
                    s <- se / ((1 - F) * L)
                    list(lower = 1 - exp(-L * exp(-z * s)),
                         upper = 1 - exp(-L * exp(z * s)))
                },
                log = list(lower = F * exp(-z * se / F),
                           upper = pmin(F * exp(z * se / F), 1)),
                plain = list(lower = pmax(F - z * se, 0), upper = pmin(F + z * se, 1)))
            lim$lower[F == 0] <- lim$upper[F == 0] <- 0
            out[[length(out) + 1L]] <- data.frame(
                group = rep(g, m), cause = rep(k, m), time = times,
                n_risk = n_risk, n_event = n_event, n_event_cause = nk[, k],
                estimate = F, std_err = se, lower = lim$lower, upper = lim$upper,
                surv = S)
        }
    }
    do.call(rbind, out)
}

# Elementwise agreement to `tol` relative to the reference (zeros exactly).
expect_close <- function(got, want, tol = 1e-12, info = NULL) {
    expect_equal(length(got), length(want), info = info)
    bad <- which(!(abs(got - want) <= tol * abs(want)) &
                 !(is.na(got) & is.na(want)))
    expect_true(length(bad) == 0L,
                info = paste(info, if (length(bad)) paste0(
                    "first bad element ", bad[1L], ": ", format(got[bad[1L]], digits = 17),
                    " against ", format(want[bad[1L]], digits = 17))))
}

# Competing-risks data: times on a grid (ties), causes 0..3, case weights,
# three groups, optional delayed entry; `full` makes the last time of group
# "a" one at which every row at risk has an event.
ci_data <- function(n = 150, seed = 1, entry = FALSE, full = FALSE) {
    set.seed(seed)
    d <- data.frame(time = ceiling(rexp(n, 0.3) * 2) / 2,
                    cause = sample(0:3, n, replace = TRUE, prob = c(0.3, 0.3, 0.25, 0.15)),
                    g = sample(c("a", "b", "c"), n, replace = TRUE),
                    w = round(runif(n, 0.2, 3), 2))
    if (entry) d$start <- d$time - ceiling(rexp(n, 0.5) * 2) / 2 - 0.25
    if (full) {
        last <- max(d$time[d$g == "a"])
        d$cause[d$g == "a" & d$time == last] <- 2L
    }
    d
}

check_against_reference <- function(ci, d, conf_type, entry, info) {
    ref <- ci_reference(d$time, d$cause, d$w, if (entry) d$start, d$g,
                        conf_type = conf_type)
    got <- as.data.frame(ci)
    expect_identical(as.character(got$group), paste0("g=", ref$group), info = info)
    expect_identical(as.integer(got$cause), as.integer(ref$cause), info = info)
    expect_identical(got$time, ref$time, info = info)
    for (v in c("n_risk", "n_event", "n_event_cause"))
        expect_identical(as.double(got[[v]]), ref[[v]], info = paste(info, v))
    for (v in c("estimate", "std_err", "lower", "upper", "surv"))
        expect_close(got[[v]], ref[[v]], info = paste(info, v))
}

test_that("the estimates, standard errors and limits are those of the formulas", {
    cases <- expand.grid(entry = c(FALSE, TRUE), full = c(FALSE, TRUE),
                         type = c("log-log", "log", "plain"),
                         stringsAsFactors = FALSE)
    for (r in seq_len(nrow(cases))) {
        cs <- cases[r, ]
        d <- ci_data(seed = r, entry = cs$entry, full = cs$full)
        info <- paste(names(cs), unlist(cs), collapse = " ")
        ci <- if (cs$entry)
            cumulative_incidence(cbind(start, time, cause) ~ g, data = d,
                                 weights = w, conf_type = cs$type)
        else cumulative_incidence(cbind(time, cause) ~ g, data = d, weights = w,
                                  conf_type = cs$type)
        check_against_reference(ci, d, cs$type, cs$entry, info)
        # the causes add up to one minus the all-cause survival
        expect_close(rowSums(ci$estimate), 1 - ci$steps$surv, tol = 1e-13, info = info)
    }
    # every row at risk fails at time 2, then rows enter and have events:
    # the survival stays 0 and the estimates and their variance stay put
    d <- data.frame(start = c(0, 0, 0, 0, 2.5, 2.5, 2.5, 3),
                    time = c(1, 2, 2, 2, 3, 4, 5, 6),
                    cause = c(1, 2, 1, 2, 1, 2, 0, 1),
                    w = c(1.5, 0.5, 2, 1, 1, 3, 1, 1), g = "a")
    ci <- cumulative_incidence(cbind(start, time, cause) ~ g, data = d, weights = w)
    check_against_reference(ci, d, "log-log", TRUE, "zero survival")
    expect_equal(ci$steps$surv[1L], 0.7, tolerance = 1e-15)
    expect_identical(ci$steps$surv[-1L], double(4L))
    expect_identical(ci$std_err[2:5, ], ci$std_err[c(2, 2, 2, 2), ])
})

test_that("with one cause the incidence is one minus Kaplan-Meier, with its intervals", {
    for (entry in c(FALSE, TRUE)) {
        d <- ci_data(seed = 11, entry = entry)
        d$event <- as.integer(d$cause > 0)
        ci <- if (entry) cumulative_incidence(cbind(start, time, event) ~ g, data = d,
                                              weights = w)
              else cumulative_incidence(cbind(time, event) ~ g, data = d, weights = w)
        # kaplan_meier()'s survival where every row at risk fails can round
        # just below 0 with rows leaving, and its log then warns
        km <- withCallingHandlers(
            if (entry) kaplan_meier(cbind(start, time, event) ~ g, data = d,
                                    weights = w, conf_type = "log-log")
            else kaplan_meier(cbind(time, event) ~ g, data = d, weights = w,
                              conf_type = "log-log"),
            warning = function(cond)
                if (grepl("NaNs produced", conditionMessage(cond)))
                    invokeRestart("muffleWarning"))
        s <- km$values$surv
        expect_identical(ci$steps$time, km$steps$time)
        expect_close(ci$estimate[, 1L], 1 - s, info = paste("entry", entry))
        # where every row at risk fails the survival is 0 (the walk's risk
        # set, formed with rows leaving, may round to either side of it)
        full <- ci$steps$n_risk == ci$steps$n_event
        expect_identical(ci$steps$surv[full], double(sum(full)))
        expect_close(ci$steps$surv[!full], s[!full], info = paste("entry", entry))
        ok <- !full & s > 0
        expect_close(ci$std_err[ok, 1L], s[ok] * km$values$std_err[ok],
                     info = paste("entry", entry))
        expect_close(ci$lower[ok, 1L], 1 - km$values$upper[ok], tol = 1e-11)
        expect_close(ci$upper[ok, 1L], 1 - km$values$lower[ok], tol = 1e-11)
    }
})

test_that("the variance is the delta method of the multinomial event fractions", {
    # F_k(t) as a function of the fractions p_kj = d_kj / Y_j; its gradient by
    # central differences (F is affine in each fraction, so they are exact up
    # to rounding) and the multinomial covariance (diag(p) - p p') / Y_j at
    # each time, independent across times
    d <- ci_data(n = 40, seed = 5)
    d <- d[d$g == "b", ]
    ci <- cumulative_incidence(cbind(time, cause) ~ 1, data = d, weights = w)
    Y <- ci$steps$risk_weight
    p <- ci$event_weight_cause / Y
    m <- nrow(p)
    K <- ncol(p)
    incidence <- function(p, k, h) {
        S <- 1
        F <- 0
        for (j in seq_len(h)) {
            F <- F + S * p[j, k]
            S <- S * (1 - sum(p[j, ]))
        }
        F
    }
    eps <- 1e-6
    for (k in seq_len(K)) for (h in c(1L, m %/% 2L, m)) {
        grad <- matrix(0, m, K)
        for (j in seq_len(m)) for (l in seq_len(K)) {
            up <- down <- p
            up[j, l] <- p[j, l] + eps
            down[j, l] <- p[j, l] - eps
            grad[j, l] <- (incidence(up, k, h) - incidence(down, k, h)) / (2 * eps)
        }
        v <- 0
        for (j in seq_len(m)) {
            sigma <- (diag(p[j, ], K) - tcrossprod(p[j, ])) / Y[j]
            v <- v + drop(t(grad[j, ]) %*% sigma %*% grad[j, ])
        }
        expect_equal(unname(ci$std_err[h, k])^2, v, tolerance = 1e-7,
                     info = paste("cause", k, "time", h))
    }
})

test_that("integer case weights give the estimates of the rows written out", {
    d <- ci_data(n = 60, seed = 8, entry = TRUE)
    d$w <- sample(1:3, nrow(d), replace = TRUE)
    long <- d[rep(seq_len(nrow(d)), d$w), ]
    a <- cumulative_incidence(cbind(start, time, cause) ~ g, data = d, weights = w)
    b <- cumulative_incidence(cbind(start, time, cause) ~ g, data = long)
    expect_identical(a$steps$time, b$steps$time)
    for (v in c("estimate", "std_err", "lower", "upper"))
        expect_close(a[[v]], b[[v]], info = v)
    # rows of weight 0 take no part
    z <- rbind(d, transform(d[1:10, ], w = 0, cause = 1L))
    c0 <- cumulative_incidence(cbind(start, time, cause) ~ g, data = z, weights = w)
    expect_identical(c0$estimate, a$estimate)
    expect_identical(c0$std_err, a$std_err)
})

test_that("any order of the rows gives the same bits", {
    d <- ci_data(n = 400, seed = 21, entry = TRUE)
    d$w <- runif(nrow(d), 0.1, 5)
    one <- cumulative_incidence(cbind(start, time, cause) ~ g, data = d, weights = w)
    for (seed in 1:3) {
        set.seed(seed)
        shuffled <- d[sample.int(nrow(d)), ]
        two <- cumulative_incidence(cbind(start, time, cause) ~ g, data = shuffled,
                                    weights = w)
        keep <- setdiff(names(one), c("call", "fit"))
        expect_identical(unclass(two)[keep], unclass(one)[keep])
        expect_identical(summary(two, times = c(1, 2.5, 7))$table,
                         summary(one, times = c(1, 2.5, 7))$table)
    }
})

test_that("causes: factor levels, codes that skip values, logical status", {
    d <- ci_data(n = 120, seed = 4)
    coded <- cumulative_incidence(cbind(time, cause) ~ g, data = d, weights = w)
    d$kind <- factor(c("censored", "relapse", "death", "other")[d$cause + 1L],
                     levels = c("censored", "relapse", "death", "other"))
    named <- cumulative_incidence(cbind(time, kind) ~ g, data = d, weights = w)
    expect_identical(named$causes, c("relapse", "death", "other"))
    expect_identical(unname(named$estimate), unname(coded$estimate))
    expect_identical(unname(named$std_err), unname(coded$std_err))
    # codes 0, 2, 7: the causes are the positive values present
    d$sparse <- c(0, 2, 7, 2)[d$cause + 1L]
    sparse <- cumulative_incidence(cbind(time, sparse) ~ g, data = d, weights = w)
    expect_identical(sparse$causes, c("2", "7"))
    merged <- cumulative_incidence(cbind(time, c(0, 1, 2, 1)[cause + 1L]) ~ g,
                                   data = d, weights = w)
    expect_identical(sparse$estimate[, "2"], merged$estimate[, "1"])
    # codes beyond any table of them
    d$big <- c(0, 1e9, 3e9, 1e9)[d$cause + 1L]
    big <- cumulative_incidence(cbind(time, big) ~ g, data = d, weights = w)
    expect_identical(big$causes, c("1000000000", "3000000000"))
    expect_identical(unname(big$estimate), unname(sparse$estimate))
    # a level without rows gives a cause whose incidence stays 0
    d$kind2 <- factor(as.character(d$kind),
                      levels = c("censored", "relapse", "death", "other", "unseen"))
    more <- cumulative_incidence(cbind(time, kind2) ~ g, data = d, weights = w)
    expect_identical(more$estimate[, "unseen"], double(nrow(more$steps)))
    expect_identical(more$estimate[, 1:3], named$estimate)
    expect_match(more$notes, "no events of cause unseen", all = FALSE)
    # logical: one cause
    lg <- cumulative_incidence(cbind(time, cause > 0) ~ g, data = d, weights = w)
    expect_identical(lg$causes, "1")
    expect_close(lg$estimate[, 1L], 1 - coded$steps$surv)
})

test_that("a group without events keeps incidences of 0 and is noted", {
    d <- ci_data(n = 90, seed = 6)
    d$cause[d$g == "c"] <- 0L
    ci <- cumulative_incidence(cbind(time, cause) ~ g, data = d, weights = w)
    expect_identical(ci$groups$size[3L], 0L)
    expect_match(ci$notes, "g=c has no events", all = FALSE)
    s <- summary(ci, times = c(0.5, 2))$table
    cg <- s[s$group == "g=c", ]
    expect_identical(cg$estimate, rep(0, 3L * 2L))
    expect_identical(cg$surv, rep(1, 3L * 2L))
    out <- capture.output(print(ci))
    expect_match(out, "g=c has no events", all = FALSE)
    # the other groups are as without it
    alone <- cumulative_incidence(cbind(time, cause) ~ g, data = d, weights = w,
                                  subset = g != "c")
    expect_identical(ci$estimate, alone$estimate)
})

test_that("summary() gives the estimates of the last event time at or before each time", {
    d <- ci_data(n = 150, seed = 9, entry = TRUE)
    ci <- cumulative_incidence(cbind(start, time, cause) ~ g, data = d, weights = w)
    full <- as.data.frame(ci)
    end <- tapply(d$time, d$g, max)
    times <- c(-1, 0.3, 1, 2.75, 4, max(d$time) + 1)
    s <- summary(ci, times = rev(times))$table
    e <- summary(ci, times = times, extend = TRUE)$table
    expect_identical(unique(s$time), times)
    want <- list(estimate = double(nrow(s)), surv = double(nrow(s)),
                 n_risk = integer(nrow(s)), n_event_cause = integer(nrow(s)))
    for (i in seq_len(nrow(s))) {
        g <- as.character(s$group[i])
        k <- s$cause[i]
        tau <- s$time[i]
        mine <- full[full$group == g & full$cause == k & full$time <= tau, ]
        last <- nrow(mine)
        want$estimate[i] <- if (last) mine$estimate[last] else 0
        want$surv[i] <- if (last) mine$surv[last] else 1
        # the counts: at risk at tau, events of the cause since the time before
        rows <- d$g == sub("g=", "", g)
        prev <- c(-Inf, times)[match(tau, times)]
        want$n_risk[i] <- sum(rows & d$start < tau & tau <= d$time)
        want$n_event_cause[i] <- sum(rows & d$cause == as.integer(as.character(k)) &
                                     d$time > prev & d$time <= tau)
    }
    for (v in names(want)) expect_identical(e[[v]], want[[v]], info = v)
    past <- s$time > as.vector(end[sub("g=", "", as.character(s$group))])
    expect_true(any(past))
    expect_identical(s$estimate, ifelse(past, NA_real_, want$estimate))
    out <- capture.output(print(summary(ci, times = c(1, 2))))
    expect_match(out, "^g=a, cause 1:$", all = FALSE)
    expect_error(summary(ci, times = c(1, NA)), "'times' must be finite numbers")
})

test_that("print() shows each group's and cause's estimate at its last event time", {
    d <- ci_data(n = 80, seed = 12)
    ci <- cumulative_incidence(cbind(time, cause) ~ g, data = d)
    out <- capture.output(print(ci, digits = 6))
    expect_match(out[1L], "3 groups, 3 causes; log-log intervals")
    last <- ci$groups$first[2L] + ci$groups$size[2L] - 1L
    row <- grep("^ *g=b +2 ", out, value = TRUE)
    expect_length(row, 1L)
    expect_match(row, sprintf("%.6g", ci$estimate[last, 2L]), fixed = TRUE)
    expect_match(row, sprintf("%.6g", ci$upper[last, 2L]), fixed = TRUE)
})

test_that("plot() draws per cause or stacked and returns the coordinates", {
    d <- ci_data(n = 100, seed = 13, entry = TRUE)
    ci <- cumulative_incidence(cbind(start, time, cause) ~ g, data = d, weights = w)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    xy <- plot(ci, conf_int = TRUE)
    expect_length(xy, 9L)
    b2 <- xy[["cause 2: g=b"]]
    r <- ci$groups$first[2L] - 1L + seq_len(ci$groups$size[2L])
    expect_identical(b2$x, c(min(d$start[d$g == "b"]), ci$steps$time[r],
                             max(d$time[d$g == "b"])))
    est <- unname(ci$estimate[r, 2L])
    expect_identical(b2$y, c(0, est, est[length(est)]))
    up <- unname(ci$upper[r, 2L])
    expect_identical(b2$upper, c(0, up, up[length(up)]))
    st <- plot(ci, stacked = TRUE, main = "stacked")
    expect_identical(attr(st, "style")$panel, rep(1:3, each = 3L))
    top <- st[["cause 3: g=b"]]$upper
    expect_close(top[-1L], 1 - c(ci$steps$surv[r], ci$steps$surv[r[length(r)]]),
                 tol = 1e-13)
    expect_identical(st[["cause 2: g=b"]]$lower, st[["cause 1: g=b"]]$upper)
    expect_error(plot(ci, col = c("red", "blue")), "'col' must have one value or one per group")
})

test_that("bad input stops with an error naming the argument", {
    d <- ci_data(n = 30, seed = 2, entry = TRUE)
    run <- function(cause = d$cause, w = d$w, start = d$start, ...) {
        e <- d
        e$cause <- cause
        e$w <- w
        e$start <- start
        cumulative_incidence(cbind(start, time, cause) ~ g, data = e, weights = w, ...)
    }
    bad <- list(
        list(list(cause = replace(d$cause, 3, -1L)), "non-negative whole numbers.*element 3 is -1"),
        list(list(cause = replace(d$cause, 4, 1.5)), "non-negative whole numbers.*element 4 is 1.5"),
        list(list(cause = replace(d$cause * 1e9, 4, 2.5e9 + 0.5)), "element 4 is 2500000000.5"),
        list(list(cause = replace(d$cause, 7, -1e20)), "element 7 is -1e\\+20"),
        list(list(cause = as.character(d$cause)),
             "or a factor whose first level means censored, not of class character"),
        list(list(cause = rep(0L, nrow(d))), "0 \\(censored\\) in every row"),
        list(list(cause = factor(rep("c", nrow(d)))), "a first level for censored"),
        list(list(cause = factor(rep("c", nrow(d)), levels = c("c", "x"))),
             "\"c\" \\(censored, the first level\\) in every row"),
        list(list(cause = replace(d$cause, 2, NA), na.action = na.pass), "the cause .*NA"),
        list(list(w = replace(d$w, 5, -1)), "'weights' must not be negative \\(element 5\\)"),
        list(list(w = replace(d$w, 5, NA), na.action = na.pass), "'weights' must not contain NA"),
        list(list(start = replace(d$start, 6, d$time[6])), "must be less than .* element 6"),
        list(list(conf_type = "logit"), "'conf_type' must be one of"),
        list(list(conf_level = 1), "'conf_level' must be a single number between 0 and 1"))
    for (b in bad) expect_error(do.call(run, b[[1L]]), b[[2L]], info = b[[2L]])
})

test_that("the events of each cause are summed over their rows in the sorted order", {
    # each event time's rows added one after another in double precision, as
    # a plain loop over the sorted rows
    set.seed(3)
    n <- 300
    code <- sample(0:3, n, TRUE)
    w <- runif(n) * 10^sample(-8:8, n, TRUE)
    o <- sample(n)
    events <- code[o] > 0
    n_event <- tabulate(rep(seq_len(40), length.out = sum(events)), 40)
    n_event <- n_event[n_event > 0]
    block <- rep(seq_along(n_event), n_event)
    want <- matrix(0, length(n_event), 3)
    count <- matrix(0L, length(n_event), 3)
    rows <- o[events]
    for (q in seq_along(rows)) {
        k <- code[rows[q]]
        want[block[q], k] <- want[block[q], k] + w[rows[q]]
        count[block[q], k] <- count[block[q], k] + 1L
    }
    got <- .Call("cox_code_events", o, as.integer(code), w, as.integer(n_event), 3L,
                 PACKAGE = "tolvanex")
    expect_identical(got$weight, want)
    expect_identical(got$count, count)
    expect_error(.Call("cox_code_events", o, as.integer(code), w, as.integer(n_event[-1]),
                       3L, PACKAGE = "tolvanex"), "events")
})
