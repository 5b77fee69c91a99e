# The residuals, the sandwich variance and the proportional-hazards test of
# a fit of (start, stop] interval data, each against one risk-set pass of
# the interval fit over the same rows, measured side by side.
#   Rscript bench/bench-intervals-residuals.R [out_dir]
# p = 20, case weights and offsets, one stratum, times on a grid of 1/20
# (heavy ties), Efron; delayed entry (start = time minus an exponential
# spell, below 0 for about a third of the rows), so that rows leave the risk
# sets.  The fit is made once (keep_data = TRUE); each residual type is
# timed through residuals(), the sandwich through the walk behind
# cox_fit(cluster =) with 10 rows per cluster, the test through
# cox_ph_test().  Three rounds; the median of each.
# BENCH_INTERVALS_RESIDUALS_N gives n (default "1e6").
# Writes intervals-residuals.csv to out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- bench_sizes("BENCH_INTERVALS_RESIDUALS_N", "1e6")[1L]
p <- 20L
out_dir <- bench_out_dir()

d <- bench_data(n, p, heavy = TRUE, seed = 20261223, start = TRUE)
x <- d$x; time <- d$time; status <- d$status; weights <- d$weights
offset <- d$offset; start <- d$start
fit <- bench_fit(d, init = d$beta / 2, control = cox_control(max_iter = 0))
o <- fit$order
codes <- as.integer((seq_len(n) - 1L) %/% 10L + 1L)
b <- fit$coefficients
sandwich <- function()
    .Call("cox_residual_walk", as.integer(o),
          order(start[o], method = "radix"), as.double(start), time, status,
          weights, offset, fit$offset_shift, NULL, x, b, fit$means, !fit$aliased,
          1L, "sandwich", fit$var, codes, PACKAGE = "tolvanex")
types <- c("martingale", "deviance", "score", "schoenfeld", "scaled_schoenfeld",
           "dfbeta", "dfbetas")
steps <- c(lapply(stats::setNames(types, types), function(type)
               function() residuals(fit, type = type)),
           list(sandwich = sandwich, ph_test = function() cox_ph_test(fit)))
runs <- bench_runs(c(bench_pass(fit, d), steps), 3L)
med <- apply(runs, 1L, stats::median)
one_pass <- med[["pass"]]
what <- names(steps)
result <- data.frame(n = n, p = p, what = what, seconds = med[what],
                     pass_seconds = one_pass, ratio = med[what] / one_pass,
                     row.names = NULL)
cat(sprintf("n = %g, p = %d, events %d, rows leaving %d; one interval pass %.3f s\n",
            n, p, sum(status), sum(start > 0), one_pass))
print(result[, c("what", "seconds", "ratio")], digits = 3, row.names = FALSE)
utils::write.csv(result, file.path(out_dir, "intervals-residuals.csv"), row.names = FALSE)
