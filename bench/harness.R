# What the benchmarks share (sourced by bench/*.R): the sizes and output
# folder from the environment and command line, the one seeded data
# generator, the one timer, the one risk-set pass of the fit that every
# post-fit figure is a ratio to, the memory readings and the fresh R
# processes some figures are measured in.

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

# Seeded synthetic data: p covariates x1 .. xp, exponential event times with
# hazard exp(x beta), independent exponential censoring (about a third
# censored), case weights and small offsets (weighted = FALSE: neither;
# offsets = FALSE: no offsets).
# - heavy: times rounded up to a grid of 1 / grid (1/20 by default);
# - start: delayed entry, start = time minus an exponential spell (below 0
#   for about a third of the rows);
# - ids: ids of about five rows each;
# - strata: that many strata, each row's drawn at random;
# - sorted: the rows ordered by stratum, then time;
# - covariates: "matrix" (x), "columns" (a named list of the columns, so
#   that a data frame can be made of them without a copy) or "both".
# A matrix alone is drawn whole, so that its temporaries are large blocks
# that go back to the system when freed and the memory the benchmarks
# measure afterwards is not made of them; with columns, or by_column, the
# covariates are drawn a column at a time straight into their place, so that
# making them peaks little above their own size.  The list holds x or
# columns, time, status, weights and offset (as asked), beta (the true
# coefficients) and, as asked, start, id and strata.
bench_data <- function(n, p, heavy = FALSE, seed = 20261222, start = FALSE,
                       ids = FALSE, strata = NULL, weighted = TRUE,
                       offsets = weighted, grid = 20, sorted = FALSE,
                       covariates = "matrix", by_column = covariates != "matrix") {
    set.seed(seed)
    beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
    names_x <- paste0("x", seq_len(p))
    as_matrix <- covariates %in% c("matrix", "both")
    as_columns <- covariates %in% c("columns", "both")
    by_column <- by_column || as_columns
    if (!by_column) {
        x <- matrix(rnorm(as.double(n) * p), n, p, dimnames = list(NULL, names_x))
        lp <- drop(x %*% beta)
    } else {
        x <- if (as_matrix) matrix(0, n, p, dimnames = list(NULL, names_x))
        columns <- if (as_columns) stats::setNames(vector("list", p), names_x)
        lp <- double(n)
        for (j in seq_len(p)) {
            v <- rnorm(n)
            lp <- lp + beta[j] * v
            if (as_matrix) x[, j] <- v
            if (as_columns) columns[[j]] <- v
        }
        rm(v)
    }
    event_time <- rexp(n) / exp(lp)
    rm(lp)
    censor_time <- rexp(n, 0.5)
    time <- pmin(event_time, censor_time)
    if (heavy) time <- ceiling(time * grid) / grid
    d <- list(time = time, status = as.integer(event_time <= censor_time))
    rm(event_time, censor_time)
    if (weighted) d$weights <- runif(n, 0.5, 2)
    if (offsets) d$offset <- rnorm(n, sd = 0.1)
    if (start) d$start <- time - rexp(n, 1)
    if (ids) d$id <- sample.int(n %/% 5L, n, replace = TRUE)
    if (!is.null(strata)) d$strata <- sample.int(strata, n, replace = TRUE)
    rm(time)
    if (sorted) {
        o <- if (is.null(d$strata)) order(d$time) else order(d$strata, d$time)
        d <- lapply(d, function(v) v[o])
        if (!by_column) x <- x[o, , drop = FALSE]
        else if (as_matrix) for (j in seq_len(p)) x[, j] <- x[o, j]
        if (as_columns) columns <- lapply(columns, function(v) v[o])
    }
    c(if (as_matrix) list(x = x), if (as_columns) list(columns = columns), d,
      list(beta = beta))
}

# The fit of data d (from bench_data()) through cox_fit_matrix(), with its
# strata and start times if it has them; `...` goes to cox_fit_matrix().
bench_fit <- function(d, ...) {
    cox_fit_matrix(d$x, d$time, d$status, strata = d$strata, weights = d$weights,
                   offset = d$offset, start = d$start, ...)
}

# The timer: seconds per call of f, from the wall clock over a batch of
# `calls` calls in a row, after a full garbage collection (so that none that
# earlier work left due falls into the timed calls) unless gc_first is
# FALSE (for calls too small to leave much, where the collection would take
# longer than the timing).
bench_time <- function(f, calls = 1L, gc_first = TRUE) {
    if (gc_first) invisible(gc())
    begin <- Sys.time()
    for (i in seq_len(calls)) f()
    as.double(difftime(Sys.time(), begin, units = "secs")) / calls
}

# How many calls of f a batch needs to take at least `seconds` (f runs once
# to tell).
bench_batch <- function(f, seconds = 0.05, gc_first = TRUE) {
    max(1, ceiling(seconds / max(bench_time(f, gc_first = gc_first), 1e-7)))
}

# The steps (a named list of functions) run once each to warm up (those
# named in `warm`) and then in `rounds` rounds, each step timed in every
# round, so that a slow spell of the machine weighs on all of them; `calls`
# (one per step, or one for all) batches the calls of each; gc_first goes to
# bench_time().  Seconds per call: one row per step and one column per
# round.
bench_runs <- function(steps, rounds, warm = names(steps), calls = 1L,
                       gc_first = TRUE) {
    for (k in warm) steps[[k]]()
    calls <- rep_len(calls, length(steps))
    runs <- vapply(seq_len(rounds), function(round)
        vapply(seq_along(steps), function(k)
            bench_time(steps[[k]], calls[[k]], gc_first), double(1)),
        double(length(steps)))
    matrix(runs, length(steps), rounds, dimnames = list(names(steps), NULL))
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

# Whether a ratio meets a target of at most `limit` (passes, or new over old).
bench_target <- function(ratio, limit) {
    if (!is.finite(ratio)) "too short to time" else if (ratio <= limit) "met" else "NOT met"
}

# Peak memory (MiB) R allocated while f ran, beyond what was in use before
# (R_alloc storage included).
peak_mib <- function(f) {
    before <- sum(gc(reset = TRUE)[, 2L])
    f()
    sum(gc()[, 6L]) - before
}

# A size this process reports in /proc/self/status (VmRSS, VmHWM, ...), in
# bytes; bench_reset_peak() starts VmHWM again from the present size.
bench_proc_bytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+) kB.*$", "\\1", line)) * 1024
}
bench_reset_peak <- function() writeLines("5", "/proc/self/clear_refs")

# The path of the script this R process runs (Rscript FILE).
bench_script <- function() {
    sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
}

# `script` run by Rscript in a fresh R process, with `args` and the
# environment variables `env` ("NAME=value"): its lines of output, or an
# error naming the script if it fails.
bench_rscript <- function(script, args = character(), env = character()) {
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                    c(shQuote(script), args), stdout = TRUE,
                                    env = env))
    status <- attr(out, "status")
    if (!is.null(status) && status != 0L)
        stop("Rscript ", paste(c(script, args), collapse = " "), " failed (status ",
             status, ")", call. = FALSE)
    out
}
