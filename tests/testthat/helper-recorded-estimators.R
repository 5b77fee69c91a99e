# Small seeded fits and the results of every estimator after the fit, for the
# recorded-estimators test: survival curves and the baseline hazard (model and
# robust variance), all residual types, the robust variance, the
# proportional-hazards test for each transform, the concordance and the
# predictions.  Only exported functions are called, so that the recorded
# values do not depend on how the compiled walks are organised.

# Runs `expr` with the random numbers of `seed` (the generator pinned, so that
# the data do not depend on the R version's defaults) and leaves the caller's
# random state as it was.
with_estimator_seed <- function(seed, expr) {
    env <- globalenv()
    old <- if (exists(".Random.seed", envir = env, inherits = FALSE))
        get(".Random.seed", envir = env, inherits = FALSE)
    on.exit(if (is.null(old)) {
        if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env)
    } else assign(".Random.seed", old, envir = env))
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    expr
}

# Right-censored rows: times on a half-unit grid (many ties), three strata,
# a three-level factor, fractional weights, offsets and clusters of a few
# rows each.
estimator_rc_data <- function(n, seed) with_estimator_seed(seed, {
    x1 <- rnorm(n)
    x2 <- runif(n)
    g <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
    s <- factor(sample(c("s1", "s2", "s3"), n, replace = TRUE))
    off <- round(rnorm(n, sd = 0.3), 2)
    eta <- 0.5 * x1 - 0.8 * x2 + 0.4 * (g == "b") + off
    time <- ceiling(rexp(n, 0.2 * exp(eta)) * 2) / 2
    data.frame(time = time, status = rbinom(n, 1, 0.7), x1 = x1, x2 = x2,
               g = g, s = s, off = off, w = round(runif(n, 0.3, 2.5), 3),
               cl = sample(ceiling(n / 3), n, replace = TRUE))
})

# (start, stop] rows of m subjects: about half enter late, follow-up is cut at
# 2, 4 and 6 with a covariate z that changes at each cut, some subjects leave
# the risk set for one of their pieces and come back, and times lie on a
# quarter-unit grid (ties between stops, and stops equal to other rows'
# starts).
estimator_interval_data <- function(m, seed) with_estimator_seed(seed, {
    pieces <- lapply(seq_len(m), function(i) {
        entry <- if (runif(1) < 0.5) round(runif(1, 0, 3) * 4) / 4 else 0
        end <- entry + ceiling(rexp(1, 0.2) * 4) / 4
        cuts <- c(entry, setdiff(c(2, 4, 6), c(entry, end)), end)
        cuts <- sort(cuts[cuts >= entry & cuts <= end])
        k <- length(cuts) - 1L
        rows <- data.frame(id = i, start = cuts[-(k + 1L)], stop = cuts[-1L],
                           status = c(rep(0L, k - 1L), rbinom(1, 1, 0.7)),
                           x1 = rnorm(1), z = round(rnorm(k), 2),
                           s = sample(c("u", "v"), 1), off = round(rnorm(1, sd = 0.2), 2),
                           w = round(runif(1, 0.4, 2), 3))
        if (k >= 3L && runif(1) < 0.3) rows <- rows[-2L, ]  # a gap in follow-up
        rows
    })
    d <- do.call(rbind, pieces)
    rownames(d) <- NULL
    d
})

# The fit's warning that it dropped an aliased column is expected here.
fit_aliased <- function(expr) withCallingHandlers(expr, warning = function(w) {
    if (grepl("linearly dependent", conditionMessage(w)))
        invokeRestart("muffleWarning")
})

# Counts (rows at risk, events, degrees of freedom) as integers, so that they
# are compared exactly; a count that is not whole is an error here.
as_count <- function(v) {
    v <- unname(v)
    stopifnot(is.numeric(v), all(is.na(v) | v == round(v)))
    storage.mode(v) <- "integer"
    v
}

curve_results <- function(s) {
    list(surv = s$values$surv, cumhaz = s$values$cumhaz,
         std_err = s$values$std_err, lower = s$values$lower,
         upper = s$values$upper, time = s$steps$time,
         n_risk = as_count(s$steps$n_risk), n_event = as_count(s$steps$n_event),
         n_censor = as_count(s$steps$n_censor), lp = s$curves$lp,
         first = as_count(s$curves$first), size = as_count(s$curves$size))
}

baseline_results <- function(b) {
    list(time = b$time, n_risk = as_count(b$n_risk), n_event = as_count(b$n_event),
         n_censor = as_count(b$n_censor), hazard = b$hazard, cumhaz = b$cumhaz,
         std_err = b$std_err)
}

ph_results <- function(t) {
    list(chisq = t$table[, "chisq"], df = as_count(t$table[, "df"]),
         p = t$table[, "p"], score = t$score, slope = t$slope, g = t$g,
         time = t$time, event_weight = t$event_weight, g_mean = t$g_mean,
         g_ss = t$g_ss, var = t$var)
}

concordance_results <- function(c) {
    list(concordance = c$concordance, std_err = c$std_err,
         pairs = unlist(c$pairs), n = as_count(c$n), nevent = as_count(c$nevent))
}

se_results <- function(p) list(fit = unname(p$fit), se = unname(p$se.fit))

# Every estimator of one fit.  `profiles`: new rows for the curves (with
# `profile_strata` for a matrix fit); `newrows` (and `new_args`, the
# arguments a matrix fit needs for them: time, status, start, strata) for the
# predictions at each row's time and the concordance of other rows;
# `collapse`: ids whose residuals are summed.  Both variances are recorded
# where the fit allows the robust one.
estimator_results <- function(fit, profiles, times, newrows, new_args = list(),
                              profile_strata = NULL, collapse = NULL) {
    out <- list()
    add <- function(prefix, results)
        for (name in names(results))
            out[[paste(prefix, name, sep = ".")]] <<- results[[name]]
    robust <- !is.null(fit$robust_var) ||
        any(fit$weights != round(fit$weights))
    variances <- c("model", if (robust) "robust")
    surv_args <- new_args[intersect(names(new_args), c("time", "strata", "start"))]
    for (v in variances) {
        add(paste0("curves_", v), curve_results(
            cox_survival(fit, newdata = profiles, strata = profile_strata, variance = v)))
        add(paste0("curves_times_", v), curve_results(
            cox_survival(fit, newdata = profiles, strata = profile_strata,
                         times = times, variance = v, conf_type = "log-log")))
        add(paste0("curve_means_", v), curve_results(
            cox_survival(fit, variance = v, conf_type = "plain")))
        add(paste0("baseline_", v), baseline_results(
            cox_baseline_hazard(fit, std_err = TRUE, variance = v)))
        add(paste0("baseline_zero_", v), baseline_results(
            cox_baseline_hazard(fit, centered = FALSE, std_err = TRUE, variance = v)))
        for (type in c("survival", "expected", "lp", "risk"))
            add(paste0("predict_", type, "_", v), se_results(
                predict(fit, type = type, se.fit = TRUE, variance = v)))
        add(paste0("predict_new_survival_", v), se_results(do.call(predict, c(
            list(fit, newdata = newrows, type = "survival", se.fit = TRUE,
                 variance = v), surv_args))))
        add(paste0("predict_new_lp_", v), se_results(
            predict(fit, newdata = newrows, se.fit = TRUE, variance = v)))
    }
    for (type in c("martingale", "deviance", "score", "schoenfeld",
                   "scaled_schoenfeld", "dfbeta", "dfbetas")) {
        r <- residuals(fit, type = type)
        out[[paste0("residuals.", type)]] <- if (is.matrix(r)) r else unname(r)
        if (type == "schoenfeld")
            out[["residuals.schoenfeld_time"]] <- attr(r, "time")
    }
    if (!is.null(collapse)) {
        out[["residuals.dfbeta_collapsed"]] <- residuals(fit, "dfbeta", collapse = collapse)
        out[["residuals.score_collapsed"]] <- residuals(fit, "score", collapse = collapse)
    }
    out[["vcov.model"]] <- vcov(fit, type = "model")
    if (!is.null(fit$robust_var)) out[["vcov.robust"]] <- vcov(fit)
    for (transform in c("km", "rank", "identity", "log"))
        add(paste0("ph_", transform), ph_results(cox_ph_test(fit, transform = transform)))
    add("concordance", concordance_results(cox_concordance(fit)))
    add("concordance_new", concordance_results(do.call(cox_concordance, c(
        list(fit, newdata = newrows), new_args))))
    lapply(out, plain_values)
}

# A result with only its shape and names kept: the event times and strata
# that the Schoenfeld residuals carry as attributes are dropped (their event
# times are a result of their own).
plain_values <- function(v) {
    keep <- attributes(v)[intersect(names(attributes(v)), c("dim", "dimnames", "names"))]
    attributes(v) <- if (length(keep)) keep
    v
}

# The fits: right-censored and (start, stop] data, Efron and Breslow ties,
# strata, fractional case weights (with a row of weight 0), offsets, an
# aliased column, clusters and every row its own cluster.
recorded_estimators <- function() {
    cases <- list()

    d <- estimator_rc_data(150, 11)
    d$w[7] <- 0
    fit <- cox_fit(cbind(time, status) ~ x1 + x2 + g + offset(off), data = d,
                   strata = s, weights = w, ties = "efron")
    new <- d[seq(3, 150, by = 10), ]
    cases$rc_efron_strata_weights <- estimator_results(
        fit, profiles = data.frame(x1 = c(-0.5, 1), x2 = c(0.2, 0.8),
                                   g = factor(c("a", "c"), levels = levels(d$g)),
                                   off = c(0, 0.3), s = c("s1", "s3")),
        times = c(0.5, 2, 3.25, 7, 40), newrows = new)

    d <- estimator_rc_data(60, 12)
    x <- cbind(x1 = d$x1, x2 = d$x2, x3 = d$x1 - 2 * d$x2)
    fit <- fit_aliased(cox_fit_matrix(x, d$time, d$status, offset = d$off,
                                      ties = "breslow"))
    rows <- seq(2, 60, by = 4)
    cases$rc_breslow_aliased <- estimator_results(
        fit, profiles = rbind(c(0, 0.5, -1), c(1.5, 0.1, 1.3)), times = c(1, 4.5, 10),
        newrows = x[rows, ], new_args = list(time = d$time[rows], status = d$status[rows]))

    d <- estimator_rc_data(120, 13)
    fit <- cox_fit(cbind(time, status) ~ x1 + g, data = d, strata = s,
                   cluster = cl, ties = "efron")
    new <- d[seq(5, 120, by = 8), ]
    # profiles without the strata column: one curve per stratum each
    cases$rc_efron_cluster <- estimator_results(
        fit, profiles = data.frame(x1 = c(0.3, -1.2),
                                   g = factor(c("b", "a"), levels = levels(d$g))),
        times = c(1, 2.5, 6), newrows = new, collapse = d$cl)

    d <- estimator_rc_data(100, 14)
    x <- cbind(x1 = d$x1, x2 = d$x2)
    fit <- cox_fit_matrix(x, d$time, d$status, strata = d$s, weights = d$w,
                          offset = d$off, ties = "breslow", robust = TRUE)
    rows <- seq(4, 100, by = 7)
    cases$rc_breslow_robust <- estimator_results(
        fit, profiles = rbind(c(0, 0.5), c(-1, 0.9)), profile_strata = c("s2", "s1"),
        times = c(0.5, 3, 8), newrows = x[rows, ],
        new_args = list(time = d$time[rows], status = d$status[rows],
                        strata = d$s[rows]))

    d <- estimator_interval_data(70, 21)
    d$w[d$id == 3] <- 0
    fit <- cox_fit(cbind(start, stop, status) ~ x1 + z + offset(off), data = d,
                   strata = s, weights = w, cluster = id, id = id, ties = "efron")
    new <- d[seq(2, nrow(d), by = 5), ]
    cases$interval_efron_strata_cluster <- estimator_results(
        fit, profiles = data.frame(x1 = c(0, 1), z = c(-0.5, 0.7), off = c(0, 0.1),
                                   s = c("u", "v")),
        times = c(0.25, 1.5, 2, 4.75, 9), newrows = new, collapse = d$id)

    d <- estimator_interval_data(60, 22)
    x <- cbind(x1 = d$x1, z = d$z, z2 = 2 * d$z)
    fit <- fit_aliased(cox_fit_matrix(x, d$stop, d$status, start = d$start,
                                      offset = d$off, ties = "breslow", robust = TRUE))
    rows <- seq(3, nrow(d), by = 5)
    cases$interval_breslow_aliased_robust <- estimator_results(
        fit, profiles = rbind(c(0.2, 0, 0), c(-1, 1, 2)), times = c(1, 2, 5.5),
        newrows = x[rows, ],
        new_args = list(time = d$stop[rows], status = d$status[rows],
                        start = d$start[rows]))
    cases
}

# Every double as a hexadecimal float (signed zeros and all bits kept; NA,
# NaN and infinities as "NA", "NaN", "Inf", "-Inf"), integers as they are,
# dimensions and names kept.
as_hex_values <- function(v) {
    if (!is.double(v)) return(v)
    h <- v
    storage.mode(h) <- "character"
    h[] <- sprintf("%a", v)
    h
}

# The doubles of as_hex_values() back, bit for bit.
from_hex_values <- function(h) {
    if (!is.character(h)) return(h)
    v <- rep(NA_real_, length(h))
    known <- h != "NA"
    v[known] <- as.double(h[known])
    attributes(v) <- attributes(h)
    v
}
