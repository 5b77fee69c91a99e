# One benchmark case in a fresh R process, so that its peak memory is its own.
#   Rscript bench/case.R n p ties strata method floor.so
# ties is "heavy" (times rounded to a grid of 1/20) or "distinct"; strata is
# the number of strata (1 or 100); method is "breslow" or "efron".  Prints one
# CSV row (see bench/bench.R for the columns).
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[[1]])
p <- as.integer(args[[2]])
ties <- args[[3]]
n_strata <- as.integer(args[[4]])
method <- args[[5]]
floor_so <- args[[6]]
suppressPackageStartupMessages(library(tolvanex))
dyn.load(floor_so)

# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))
baseline_rss <- bench_proc_bytes("VmRSS")

# The data sorted by stratum, then time.
d <- bench_data(n, p, heavy = ties == "heavy", strata = n_strata, sorted = TRUE,
                seed = 1000003L * n_strata + 1009L * p + 17L * (ties == "heavy") +
                    3L * (n %% 1000003L))
x <- d$x
time <- d$time
status <- d$status
weights <- d$weights
offset <- d$offset
ends <- as.integer(c(diff(d$strata) != 0, 1L))
rm(d)
invisible(gc())
data_bytes <- sum(vapply(list(time, status, x, offset, weights, ends),
                         function(v) as.numeric(object.size(v)), 0))
x_bytes <- as.numeric(object.size(x))
ties_method <- as.integer(method == "efron")

fit <- function(max_iter, conv_eps = 1e-9) {
    .Call("coxfit6", as.integer(max_iter), time, status, x, offset, weights,
          ends, ties_method, conv_eps, .Machine$double.eps^0.75, double(p), 1L,
          PACKAGE = "tolvanex")
}

# Peak memory of one fit: the high-water mark is reset once the data exist.
data_rss <- bench_proc_bytes("VmRSS")
bench_reset_peak()
first_s <- bench_time(function() r <<- fit(30L), gc_first = FALSE)
fit_peak <- bench_proc_bytes("VmHWM")
iter <- r$iter
flag <- r$flag
b <- r$coef
rm(r)
invisible(gc())

# Seconds per call: calls are batched so that a batch takes at least 50 ms.
# A fit that takes over 2 s is slow: its calls are not batched, and need no
# warm-up.  No garbage collection before a batch: the batches are many and
# short, and a full collection before each would take about as long.
slow <- first_s > 2
batch_size <- function(f) if (slow) 1 else bench_batch(f, gc_first = FALSE)

# The fit as a caller sees it: the median of 5 batches, or of 3 runs of a
# slow fit (the first of them the fit above).
fit_30 <- function() fit(30L)
fit_runs <- bench_runs(list(fit = fit_30), if (slow) 2L else 5L, warm = character(),
                       calls = batch_size(fit_30), gc_first = FALSE)
fit_s <- median(c(if (slow) first_s, fit_runs))

# The pass: with a negative conv_eps a fit never converges and runs exactly
# max_iter passes after the first, so the difference from a fit with
# max_iter = 0 is that many passes (and as many decompositions of a p x p
# matrix).  Enough passes are run for them to take about a second (1 to 10).
# The floor is timed in the same rounds (5, or 3 for a slow fit), so that a
# slow spell of the machine weighs on both; the figures are medians over the
# rounds.
passes <- min(10L, max(1L, as.integer(ceiling(1 / (fit_s / (iter + 2))))))
passes_run <- NA
steps <- list(none = function() fit(0L),
              passes = function() passes_run <<- fit(passes, -1)$iter,
              floor = function() .Call("bench_floor", time, status, weights, offset, x, b))
runs <- bench_runs(steps, if (slow) 3L else 5L, warm = character(),
                   calls = vapply(steps, batch_size, 0), gc_first = FALSE)
stopifnot(passes_run == passes)
pass <- (runs["passes", ] - runs["none", ]) / passes
pass_s <- median(pass)
floor_s <- median(runs["floor", ])
ratio <- median(pass / runs["floor", ])

cat(paste(n, p, ties, n_strata, method, iter, flag, sprintf("%.6g", fit_s),
          sprintf("%.6g", pass_s), sprintf("%.6g", floor_s),
          sprintf("%.4g", pass_s / n * 1e9), sprintf("%.4g", ratio),
          sprintf("%.0f", data_bytes), sprintf("%.0f", x_bytes),
          sprintf("%.0f", baseline_rss), sprintf("%.0f", data_rss),
          sprintf("%.0f", fit_peak), sprintf("%.4g", (fit_peak - data_rss) / x_bytes),
          sep = ","), "\n", sep = "")
