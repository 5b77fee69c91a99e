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
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_INTERVALS_SURVIVAL_N", "1e6")[1L])
p <- 20L
out_dir <- bench_out_dir()

d <- bench_data(n, p, seed = 20261223, start = TRUE)
fit <- bench_fit(d)
profiles <- d$x[1:10, , drop = FALSE]
measures <- list(
    baseline = function() cox_baseline_hazard(fit),
    curves_10 = function() cox_survival(fit, newdata = profiles),
    expected_se = function() predict(fit, type = "expected", se.fit = TRUE))
labels <- c(baseline = "cox_baseline_hazard()",
            curves_10 = "cox_survival(), 10 profiles, every event time",
            expected_se = "predict(type = \"expected\", se.fit = TRUE)")
runs <- bench_runs(c(bench_pass(fit, d), measures), 3L)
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
cat("\n\"x pass\" divides by one interval risk-set pass, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "intervals-survival.csv")))
