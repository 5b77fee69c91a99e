# What the post-fit benchmarks share (sourced by bench/bench-*.R): the sizes
# and output folder from the environment and command line, the seeded data,
# the timers, and the one risk-set pass of the fit that every figure is a
# ratio to.

# The sizes in environment variable `var` ("1e6,1e7"; NA skips one).
bench_sizes <- function(var, default) {
    suppressWarnings(as.numeric(strsplit(Sys.getenv(var, default), ",")[[1L]]))
}

# The folder the results are written to: the first argument, or
# build/bench/results; created.
bench_out_dir <- function() {
    args <- commandArgs(trailingOnly = TRUE)
    out_dir <- if (length(args) >= 1L) args[[1L]] else file.path("build", "bench", "results")
    dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
    out_dir
}

# Seeded synthetic data: p covariates, exponential event times with hazard
# exp(x beta), independent exponential censoring (about a third censored),
# case weights and small offsets; heavy ties round the times up to a grid of
# 1/20; with `start`, delayed entry (start = time minus an exponential spell,
# below 0 for about a third of the rows); with `ids`, ids of about five rows
# each.
bench_data <- function(n, p, heavy = FALSE, seed = 20261222, start = FALSE,
                       ids = FALSE) {
    set.seed(seed)
    x <- matrix(rnorm(n * p), n, p)
    beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
    event_time <- rexp(n) / exp(drop(x %*% beta))
    censor_time <- rexp(n, 0.5)
    time <- pmin(event_time, censor_time)
    if (heavy) time <- ceiling(time * 20) / 20
    d <- list(x = x, time = time, status = as.integer(event_time <= censor_time),
              weights = runif(n, 0.5, 2), offset = rnorm(n, sd = 0.1))
    if (start) d$start <- time - rexp(n, 1)
    if (ids) d$id <- sample.int(n %/% 5L, n, replace = TRUE)
    d
}

elapsed <- function(f) system.time(f())[["elapsed"]]

# Peak memory (MiB) R allocated while f ran, beyond what was in use before
# (R_alloc storage included).
peak_mib <- function(f) {
    before <- sum(gc(reset = TRUE)[, 2L])
    f()
    sum(gc()[, 6L]) - before
}

# One risk-set pass of `fit` (made from data d) at its coefficients, as the
# fit makes it (max_iter = 0), over its rows in sorted order: coxfit6, or
# coxfit_intervals for an interval fit.  The pass centres and scales its
# covariates in place; it runs on a work copy of the sorted covariates made
# once here, again and again (centring and scaling already centred columns
# is the same work), so that the time of a fresh copy of x, whose page
# faults vary from run to run at large n, is not part of it.
bench_pass <- function(fit, d) {
    o <- fit$order
    time_s <- d$time[o]; status_s <- d$status[o]; weights_s <- d$weights[o]
    offset_s <- d$offset[o] - fit$offset_shift
    work <- d$x[o, , drop = FALSE] + 0
    ends <- integer(length(o))
    b <- unname(coef(fit))
    pass <- if (isTRUE(fit$intervals)) {
        start_s <- d$start[o]
        start_order <- order(start_s, method = "radix")
        function() .Call("coxfit_intervals", 0L, start_s, time_s, status_s, work,
                         offset_s, weights_s, ends, start_order, 1L, 1e-9,
                         .Machine$double.eps^0.75, b, 1L, PACKAGE = "tolvanex")
    } else {
        function() .Call("coxfit6", 0L, time_s, status_s, work, offset_s,
                         weights_s, ends, 1L, 1e-9, .Machine$double.eps^0.75, b, 1L,
                         PACKAGE = "tolvanex")
    }
    list(pass = pass)
}

# The steps (a named list of functions, one of them "pass") run once to warm
# up and then `rounds` times: seconds, one row per step and one column per
# round.
bench_runs <- function(steps, rounds) {
    invisible(lapply(steps, function(f) { f(); NULL }))
    runs <- vapply(seq_len(rounds), function(round) vapply(steps, elapsed, double(1)),
                   double(length(steps)))
    if (rounds == 1L) runs <- matrix(runs, ncol = 1L, dimnames = list(names(steps), NULL))
    runs
}

# Whether a ratio to the pass meets a target of at most `limit` passes.
bench_target <- function(ratio, limit) {
    if (!is.finite(ratio)) "too short to time" else if (ratio <= limit) "met" else "NOT met"
}
