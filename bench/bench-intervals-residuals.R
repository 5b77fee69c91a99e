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

n <- as.numeric(Sys.getenv("BENCH_INTERVALS_RESIDUALS_N", "1e6"))
p <- 20L
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else file.path("build", "bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

set.seed(20261223)
x <- matrix(rnorm(n * p), n, p)
beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
event_time <- rexp(n) / exp(drop(x %*% beta))
censor_time <- rexp(n, 0.5)
time <- ceiling(pmin(event_time, censor_time) * 20) / 20
status <- as.integer(event_time <= censor_time)
weights <- runif(n, 0.5, 2)
offset <- rnorm(n, sd = 0.1)
start <- time - rexp(n, 1)
fit <- cox_fit_matrix(x, time, status, start = start, weights = weights,
                      offset = offset, init = beta / 2,
                      control = cox_control(max_iter = 0))

o <- fit$order
s_start <- start[o]
start_order <- order(s_start, method = "radix")
s_x <- x[o, , drop = FALSE]
ends <- integer(n)
copy_x <- function() s_x + 0
# one pass at fixed coefficients, the copy of x it centres in place taken off
pass <- function() .Call("coxfit_intervals", 0L, s_start, time[o], status[o], s_x + 0,
                         offset[o], weights[o], ends, start_order, 1L, 1e-9, 1e-9,
                         beta / 2, 1L, PACKAGE = "tolvanex")
codes <- as.integer((seq_len(n) - 1L) %/% 10L + 1L)
b <- fit$coefficients
sandwich <- function()
    .Call("cox_interval_residual_walk", as.integer(o),
          order(start[o], method = "radix"), as.double(start), time, status,
          weights, offset, fit$offset_shift, NULL, x, b, fit$means, !fit$aliased,
          1L, "sandwich", fit$var, codes, PACKAGE = "tolvanex")
types <- c("martingale", "deviance", "score", "schoenfeld", "scaled_schoenfeld",
           "dfbeta", "dfbetas")
steps <- c(list(copy_x = copy_x, pass = pass),
           lapply(stats::setNames(types, types), function(type)
               function() residuals(fit, type = type)),
           list(sandwich = sandwich, ph_test = function() cox_ph_test(fit)))
invisible(lapply(steps, function(f) f()))  # warm-up
runs <- vapply(1:3, function(round)
    vapply(steps, function(f) system.time(f())[["elapsed"]], double(1)),
    double(length(steps)))
med <- apply(runs, 1L, stats::median)
one_pass <- med[["pass"]] - med[["copy_x"]]
what <- setdiff(names(steps), c("copy_x", "pass"))
result <- data.frame(n = n, p = p, what = what, seconds = med[what],
                     pass_seconds = one_pass, ratio = med[what] / one_pass,
                     row.names = NULL)
cat(sprintf("n = %g, p = %d, events %d, rows leaving %d; one interval pass %.3f s\n",
            n, p, sum(status), sum(start > 0), one_pass))
print(result[, c("what", "seconds", "ratio")], digits = 3, row.names = FALSE)
utils::write.csv(result, file.path(out_dir, "intervals-residuals.csv"), row.names = FALSE)
