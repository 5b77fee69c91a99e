# The cost of robust (cluster) variances of survival curves, against one
# risk-set pass of the fit measured in the same run.
#   Rscript bench/bench-robust-curves.R [out_dir]
# n = 10^6 (BENCH_ROBUST_CURVES_N), p = 20, one stratum, case weights and
# offsets, distinct times: cox_survival() for 10 profiles at 100 times with
# the robust variance, on a fit with robust = TRUE (every row its own
# cluster) and on one clustered by ids of about five rows; the model
# variance of the same curves for comparison.  Writes robust_curves.csv to
# out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_ROBUST_CURVES_N", "1e6")[1L])
p <- 20L
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
out_dir <- bench_out_dir()

d <- bench_data(n, p, seed = 20261221, ids = TRUE)
fits <- list(rows = bench_fit(d, robust = TRUE), clusters = bench_fit(d, cluster = d$id))
profiles <- d$x[1:10, , drop = FALSE]
times <- seq(0.01, 3, length.out = 100)
curves <- function(fit, variance) function()
    cox_survival(fit, newdata = profiles, times = times, variance = variance)
steps <- c(bench_pass(fits$rows, d),
           list(model = curves(fits$rows, "model"),
                robust_rows = curves(fits$rows, "robust"),
                robust_clusters = curves(fits$clusters, "robust")))
runs <- bench_runs(steps, rounds)
med <- apply(runs, 1L, median)
memory <- vapply(steps[-1L], peak_mib, double(1))
labels <- c(model = "model variance",
            robust_rows = "robust, every row its own cluster",
            robust_clusters = sprintf("robust, %d clusters", fits$clusters$n_clusters))
cat(sprintf("\nn = %d, p = %d, %d events: cox_survival(), 10 profiles at 100 times\n",
            n, p, sum(d$status)))
cat(sprintf("  %-40s %9s %9s %10s   %s\n", "", "median s", "x pass", "peak MiB", "runs"))
cat(sprintf("  %-40s %9.4f %9s %10s   %s\n", "one risk-set pass", med[["pass"]], "1.00",
            "", paste(sprintf("%.4f", runs["pass", ]), collapse = " ")))
rows <- list()
for (k in names(labels)) {
    ratio <- med[[k]] / med[["pass"]]
    cat(sprintf("  %-40s %9.4f %9.2f %10.1f   %s\n", labels[[k]], med[[k]], ratio,
                memory[[k]], paste(sprintf("%.4f", runs[k, ]), collapse = " ")))
    target <- if (k == "model") NA_character_ else bench_target(ratio, 2)
    if (!is.na(target)) cat(sprintf("    at most two passes: %s\n", target))
    rows[[length(rows) + 1L]] <- data.frame(
        n = n, p = p, measure = k, median_s = signif(med[[k]], 4L),
        pass_s = signif(med[["pass"]], 4L), over_pass = signif(ratio, 4L),
        peak_mib = round(memory[[k]], 1L), target = target)
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "robust_curves.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "robust_curves.csv")))
