# The cost of the baseline hazard and of survival curves with intervals,
# against one risk-set pass of the fit measured in the same run.
#   Rscript bench/bench-survival.R [out_dir]
# Two settings, p = 20, one stratum, case weights and offsets, distinct
# times: n = 10^6 with cox_baseline_hazard() and cox_survival() for 10
# profiles at every event time, and n = 10^7 with cox_survival() for 10
# profiles at 100 times.  BENCH_SURVIVAL_N gives the two n (default
# "1e6,1e7"; NA skips one).  Writes survival.csv to out_dir (build/bench/results by
# default).
library(tolvanex)

ns <- suppressWarnings(as.numeric(strsplit(Sys.getenv("BENCH_SURVIVAL_N", "1e6,1e7"), ",")[[1]]))
p <- 20L
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else file.path("build", "bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Seeded synthetic data: exponential event times with hazard exp(x beta),
# independent exponential censoring (about a third censored), case weights
# and small offsets.
make_data <- function(n) {
    set.seed(20261221)
    x <- matrix(rnorm(n * p), n, p)
    beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
    event_time <- rexp(n) / exp(drop(x %*% beta))
    censor_time <- rexp(n, 0.5)
    list(x = x, time = pmin(event_time, censor_time),
         status = as.integer(event_time <= censor_time),
         weights = runif(n, 0.5, 2), offset = rnorm(n, sd = 0.1))
}

elapsed <- function(f) system.time(f())[["elapsed"]]

# Peak memory (MiB) R allocated while f ran, beyond what was in use before.
peak_mib <- function(f) {
    before <- sum(gc(reset = TRUE)[, 2L])
    f()
    sum(gc()[, 6L]) - before
}

measure <- function(n, steps_of) {
    d <- make_data(n)
    fit <- cox_fit_matrix(d$x, d$time, d$status, weights = d$weights,
                          offset = d$offset)
    o <- fit$order
    time_s <- d$time[o]; status_s <- d$status[o]; weights_s <- d$weights[o]
    offset_s <- d$offset[o] - fit$offset_shift
    x_s <- d$x[o, , drop = FALSE]
    ends <- integer(n)
    profiles <- d$x[1:10, , drop = FALSE]
    copy_x <- function() x_s + 0
    # One risk-set pass at the fitted coefficients, as the fit makes it
    # (max_iter = 0); x_s + 0 is the fresh copy it centres in place, timed
    # alone by copy_x() and taken off.
    pass <- function() .Call("coxfit6", 0L, time_s, status_s, x_s + 0, offset_s,
                             weights_s, ends, 1L, 1e-9, .Machine$double.eps^0.75,
                             unname(coef(fit)), 1L, PACKAGE = "tolvanex")
    steps <- c(list(copy_x = copy_x, pass_with_copy = pass),
               steps_of(fit, profiles))
    invisible(lapply(steps, function(f) f()))  # warm-up
    runs <- vapply(1:3, function(round) vapply(steps, elapsed, double(1)),
                   double(length(steps)))
    runs <- rbind(runs, pass = runs["pass_with_copy", ] - runs["copy_x", ])
    memory <- vapply(steps_of(fit, profiles), peak_mib, double(1))
    list(runs = runs, memory = memory, events = sum(d$status),
         rows = vapply(steps_of(fit, profiles), function(f) NROW(
             if (inherits(r <- f(), "cox_survival")) r$values else r), double(1)))
}

settings <- list(
    list(n = ns[1L], label = "every event time",
         steps = function(fit, profiles) list(
             baseline = function() cox_baseline_hazard(fit),
             curves_10 = function() cox_survival(fit, newdata = profiles))),
    list(n = ns[2L], label = "100 times",
         steps = function(fit, profiles) list(
             curves_10_at_100 = function() cox_survival(
                 fit, newdata = profiles,
                 times = seq(0.01, 3, length.out = 100)))))
labels <- c(baseline = "cox_baseline_hazard()",
            curves_10 = "cox_survival(), 10 profiles, every event time",
            curves_10_at_100 = "cox_survival(), 10 profiles, 100 times")
rows <- list()
for (s in settings) {
    if (is.na(s$n)) next
    n <- as.integer(s$n)
    m <- measure(n, s$steps)
    med <- apply(m$runs, 1L, median)
    cat(sprintf("\nn = %d, p = %d, distinct times, 1 stratum, %d events (%s)\n",
                n, p, m$events, s$label))
    cat(sprintf("  %-48s %9s %9s %10s %10s   %s\n", "", "median s", "x pass",
                "peak MiB", "rows", "runs"))
    cat(sprintf("  %-48s %9.4f %9s %10s %10s   %s\n", "one risk-set pass",
                med[["pass"]], "1.00", "", "",
                paste(sprintf("%.4f", m$runs["pass", ]), collapse = " ")))
    for (k in names(m$memory)) {
        ratio <- med[[k]] / med[["pass"]]
        cat(sprintf("  %-48s %9.4f %9.2f %10.1f %10.0f   %s\n", labels[[k]],
                    med[[k]], ratio, m$memory[[k]], m$rows[[k]],
                    paste(sprintf("%.4f", m$runs[k, ]), collapse = " ")))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, measure = k, median_s = signif(med[[k]], 4L),
            pass_s = signif(med[["pass"]], 4L), over_pass = signif(ratio, 4L),
            peak_mib = round(m$memory[[k]], 1L), rows = m$rows[[k]],
            target = if (ratio <= 1) "met" else "NOT met")
        cat(sprintf("    at most one pass: %s\n", if (ratio <= 1) "met" else "NOT met"))
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "survival.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by the pass with the copy's time taken off\n")
cat(sprintf("written to %s\n", file.path(out_dir, "survival.csv")))
