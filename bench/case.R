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

proc_status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+) kB.*$", "\\1", line)) * 1024
}
baseline_rss <- proc_status("VmRSS")

# Seeded synthetic data: exponential event times with hazard exp(x beta),
# independent exponential censoring (about a third censored), case weights
# and small offsets; sorted by stratum, then time.
set.seed(1000003L * n_strata + 1009L * p + 17L * (ties == "heavy") + 3L * (n %% 1000003L))
x <- matrix(rnorm(as.double(n) * p), n, p)
beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
event_time <- rexp(n) / exp(drop(x %*% beta))
censor_time <- rexp(n, 0.5)
time <- pmin(event_time, censor_time)
if (ties == "heavy") time <- ceiling(time * 20) / 20
status <- as.integer(event_time <= censor_time)
rm(event_time, censor_time)
stratum <- if (n_strata > 1) sample.int(n_strata, n, replace = TRUE) else integer(n)
ord <- order(stratum, time)
x <- x[ord, , drop = FALSE]
time <- time[ord]
status <- status[ord]
stratum <- stratum[ord]
ends <- as.integer(c(diff(stratum) != 0, 1L))
weights <- runif(n, 0.5, 2)
offset <- rnorm(n, sd = 0.1)
rm(ord, stratum)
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
data_rss <- proc_status("VmRSS")
writeLines("5", "/proc/self/clear_refs")
now <- function() as.numeric(Sys.time())
first_start <- now()
r <- fit(30L)
first_s <- now() - first_start
fit_peak <- proc_status("VmHWM")
iter <- r$iter
flag <- r$flag
b <- r$coef
rm(r)
invisible(gc())

# Seconds per call: calls are batched so that a batch takes at least 50 ms.
# A fit that takes over 2 s is slow: its calls are not batched, and need no
# warm-up.
slow <- first_s > 2
batch_size <- function(f) {
    if (slow) return(1)
    start <- now(); f(); once <- now() - start
    max(1, ceiling(0.05 / max(once, 1e-7)))
}
timed <- function(f, calls) {
    start <- now()
    for (i in seq_len(calls)) f()
    (now() - start) / calls
}

# The fit as a caller sees it: the median of 5 batches, or of 3 runs of a
# slow fit (the first of them the fit above).
fit_calls <- batch_size(function() fit(30L))
fit_s <- median(if (slow) c(first_s, vapply(1:2, function(run) timed(function() fit(30L), 1), 0))
                else vapply(1:5, function(run) timed(function() fit(30L), fit_calls), 0))

# The pass: with a negative conv_eps a fit never converges and runs exactly
# max_iter passes after the first, so the difference from a fit with
# max_iter = 0 is that many passes (and as many decompositions of a p x p
# matrix).  Enough passes are run for them to take about a second (1 to 10).
# The floor is timed in the same rounds (5, or 3 for a slow fit), so that a
# slow spell of the machine weighs on both; the figures are medians over the
# rounds.
passes <- min(10L, max(1L, as.integer(ceiling(1 / (fit_s / (iter + 2))))))
passes_run <- NA
fit_none <- function() fit(0L)
fit_passes <- function() passes_run <<- fit(passes, -1)$iter
floor_pass <- function() .Call("bench_floor", time, status, weights, offset, x, b)
calls <- c(batch_size(fit_none), batch_size(fit_passes), batch_size(floor_pass))
rounds <- vapply(seq_len(if (slow) 3 else 5), function(round) {
    start <- timed(fit_none, calls[1])
    pass <- (timed(fit_passes, calls[2]) - start) / passes
    floor <- timed(floor_pass, calls[3])
    c(pass, floor, pass / floor)
}, double(3))
stopifnot(passes_run == passes)
pass_s <- median(rounds[1, ])
floor_s <- median(rounds[2, ])
ratio <- median(rounds[3, ])

cat(paste(n, p, ties, n_strata, method, iter, flag, sprintf("%.6g", fit_s),
          sprintf("%.6g", pass_s), sprintf("%.6g", floor_s),
          sprintf("%.4g", pass_s / n * 1e9), sprintf("%.4g", ratio),
          sprintf("%.0f", data_bytes), sprintf("%.0f", x_bytes),
          sprintf("%.0f", baseline_rss), sprintf("%.0f", data_rss),
          sprintf("%.0f", fit_peak), sprintf("%.4g", (fit_peak - data_rss) / x_bytes),
          sep = ","), "\n", sep = "")
