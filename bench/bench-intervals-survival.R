# The cost of the baseline hazard and of survival curves of an interval
# (start, stop] fit, against one risk-set pass of the interval fit measured
# in the same run.
#   Rscript bench/bench-intervals-survival.R [out_dir]
# p = 20, one stratum, case weights and offsets, distinct times, delayed
# entry (start = time minus an exponential spell; the 40% of rows whose
# start is above 0 leave the risk set before its end): cox_baseline_hazard()
# and cox_survival() for 10 profiles at every event time, and predict() of
# each row's expected events with standard errors.
# BENCH_INTERVALS_SURVIVAL_N gives the n (default "1e6").  Writes
# intervals-survival.csv to out_dir (build/bench/results by default).
library(tolvanex)

n <- as.integer(as.numeric(Sys.getenv("BENCH_INTERVALS_SURVIVAL_N", "1e6")))
p <- 20L
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else file.path("build", "bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Seeded synthetic data: exponential event times with hazard exp(x beta),
# independent exponential censoring (about a third censored), case weights,
# small offsets and delayed entry.
make_data <- function(n) {
    set.seed(20261223)
    x <- matrix(rnorm(n * p), n, p)
    beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
    event_time <- rexp(n) / exp(drop(x %*% beta))
    censor_time <- rexp(n, 0.5)
    time <- pmin(event_time, censor_time)
    list(x = x, time = time, status = as.integer(event_time <= censor_time),
         weights = runif(n, 0.5, 2), offset = rnorm(n, sd = 0.1),
         start = time - rexp(n, 1))
}

elapsed <- function(f) system.time(f())[["elapsed"]]

# Peak memory (MiB) R allocated while f ran, beyond what was in use before.
peak_mib <- function(f) {
    before <- sum(gc(reset = TRUE)[, 2L])
    f()
    sum(gc()[, 6L]) - before
}

d <- make_data(n)
fit <- cox_fit_matrix(d$x, d$time, d$status, weights = d$weights,
                      offset = d$offset, start = d$start)
o <- fit$order
time_s <- d$time[o]; status_s <- d$status[o]; weights_s <- d$weights[o]
offset_s <- d$offset[o] - fit$offset_shift
start_s <- d$start[o]
start_order <- order(start_s, method = "radix")
x_s <- d$x[o, , drop = FALSE]
ends <- integer(n)
profiles <- d$x[1:10, , drop = FALSE]
copy_x <- function() x_s + 0
# One interval pass at the fitted coefficients, as the fit makes it
# (max_iter = 0); x_s + 0 is the fresh copy it centres in place, timed alone
# by copy_x() and taken off.
pass <- function() .Call("coxfit_intervals", 0L, start_s, time_s, status_s, x_s + 0,
                         offset_s, weights_s, ends, start_order, 1L, 1e-9,
                         .Machine$double.eps^0.75, unname(coef(fit)), 1L,
                         PACKAGE = "tolvanex")
measures <- list(
    baseline = function() cox_baseline_hazard(fit),
    curves_10 = function() cox_survival(fit, newdata = profiles),
    expected_se = function() predict(fit, type = "expected", se.fit = TRUE))
labels <- c(baseline = "cox_baseline_hazard()",
            curves_10 = "cox_survival(), 10 profiles, every event time",
            expected_se = "predict(type = \"expected\", se.fit = TRUE)")
steps <- c(list(copy_x = copy_x, pass_with_copy = pass), measures)
invisible(lapply(steps, function(f) f()))  # warm-up
runs <- vapply(1:3, function(round) vapply(steps, elapsed, double(1)),
               double(length(steps)))
runs <- rbind(runs, pass = runs["pass_with_copy", ] - runs["copy_x", ])
memory <- vapply(measures, peak_mib, double(1))
med <- apply(runs, 1L, median)

cat(sprintf("\nn = %d, p = %d, distinct times, 1 stratum, %d events, %d rows with start > 0\n",
            n, p, sum(d$status), sum(d$start > 0)))
cat(sprintf("  %-48s %9s %9s %10s   %s\n", "", "median s", "x pass", "peak MiB", "runs"))
cat(sprintf("  %-48s %9.4f %9s %10s   %s\n", "one interval risk-set pass",
            med[["pass"]], "1.00", "",
            paste(sprintf("%.4f", runs["pass", ]), collapse = " ")))
rows <- list()
for (k in names(measures)) {
    ratio <- med[[k]] / med[["pass"]]
    cat(sprintf("  %-48s %9.4f %9.2f %10.1f   %s\n", labels[[k]], med[[k]], ratio,
                memory[[k]], paste(sprintf("%.4f", runs[k, ]), collapse = " ")))
    rows[[length(rows) + 1L]] <- data.frame(
        n = n, p = p, measure = k, median_s = signif(med[[k]], 4L),
        pass_s = signif(med[["pass"]], 4L), over_pass = signif(ratio, 4L),
        peak_mib = round(memory[[k]], 1L))
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "intervals-survival.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by the interval pass with the copy's time taken off\n")
cat(sprintf("written to %s\n", file.path(out_dir, "intervals-survival.csv")))
