# The cost of adjusted survival curves, against one risk-set pass of the
# fit measured in the same run.
#   Rscript bench/bench-adjusted.R [out_dir]
# n = 10^6 (BENCH_ADJUSTED_N), p = 20, one stratum, case weights and
# offsets, distinct times, the first covariate made binary: the two curves
# of cox_adjusted_survival(by = "x1") over the fit's own rows at 100 times,
# with standard errors (model variance).  Writes adjusted.csv to out_dir
# (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_ADJUSTED_N", "1e6")[1L])
p <- 20L
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
out_dir <- bench_out_dir()

d <- bench_data(n, p, seed = 20261223)
d$x[, 1L] <- as.double(d$x[, 1L] > 0)
fit <- bench_fit(d)
times <- seq(0.01, 3, length.out = 100)
steps <- c(bench_pass(fit, d),
           list(adjusted = function()
               cox_adjusted_survival(fit, "x1", times = times)))
runs <- bench_runs(steps, rounds)
med <- apply(runs, 1L, median)
memory <- peak_mib(steps$adjusted)
ratio <- med[["adjusted"]] / med[["pass"]]
target <- bench_target(ratio, 10)
cat(sprintf("\nn = %d, p = %d, %d events: cox_adjusted_survival(), 2 levels at 100 times\n",
            n, p, sum(d$status)))
cat(sprintf("  %-32s %9s %9s %10s   %s\n", "", "median s", "x pass", "peak MiB", "runs"))
cat(sprintf("  %-32s %9.4f %9s %10s   %s\n", "one risk-set pass", med[["pass"]], "1.00",
            "", paste(sprintf("%.4f", runs["pass", ]), collapse = " ")))
cat(sprintf("  %-32s %9.4f %9.2f %10.1f   %s\n", "adjusted curves, std errors",
            med[["adjusted"]], ratio, memory,
            paste(sprintf("%.4f", runs["adjusted", ]), collapse = " ")))
cat(sprintf("    at most ten passes: %s\n", target))
utils::write.csv(data.frame(n = n, p = p, measure = "adjusted",
                            median_s = signif(med[["adjusted"]], 4L),
                            pass_s = signif(med[["pass"]], 4L),
                            over_pass = signif(ratio, 4L),
                            peak_mib = round(memory, 1L), target = target),
                 file.path(out_dir, "adjusted.csv"), row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "adjusted.csv")))
