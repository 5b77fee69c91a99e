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
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_SURVIVAL_N", "1e6,1e7")
p <- 20L
out_dir <- bench_out_dir()

measure <- function(n, steps_of) {
    d <- bench_data(n, p, seed = 20261221)
    fit <- bench_fit(d)
    profiles <- d$x[1:10, , drop = FALSE]
    runs <- bench_runs(c(bench_pass(fit, d), steps_of(fit, profiles)), 3L)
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
            target = bench_target(ratio, 1))
        cat(sprintf("    at most one pass: %s\n", bench_target(ratio, 1)))
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "survival.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "survival.csv")))
