# The cost of the proportional-hazards test, against one risk-set pass of
# the fit measured in the same run.
#   Rscript bench/bench-ph-test.R [out_dir]
# p = 20, one stratum, case weights and offsets, Efron ties: n = 10^6 with
# heavy ties (times on a grid of 1/20) and with distinct times, then n = 10^7
# with distinct times.  cox_ph_test() with each transform of time.
# BENCH_PH_N gives the n of the first two settings and of the last (default
# "1e6,1e7"; NA skips one).  Writes ph_test.csv to out_dir
# (build/bench/results by default).
library(tolvanex)

ns <- suppressWarnings(as.numeric(strsplit(Sys.getenv("BENCH_PH_N", "1e6,1e7"), ",")[[1]]))
p <- 20L
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else file.path("build", "bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Seeded synthetic data: exponential event times with hazard exp(x beta),
# independent exponential censoring (about a third censored), case weights
# and small offsets; heavy ties round the times up to a grid of 1/20.
make_data <- function(n, heavy) {
    set.seed(20261222)
    x <- matrix(rnorm(n * p), n, p)
    beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
    event_time <- rexp(n) / exp(drop(x %*% beta))
    censor_time <- rexp(n, 0.5)
    time <- pmin(event_time, censor_time)
    if (heavy) time <- ceiling(time * 20) / 20
    list(x = x, time = time, status = as.integer(event_time <= censor_time),
         weights = runif(n, 0.5, 2), offset = rnorm(n, sd = 0.1))
}

elapsed <- function(f) system.time(f())[["elapsed"]]

# Peak memory (MiB) R allocated while f ran, beyond what was in use before.
peak_mib <- function(f) {
    before <- sum(gc(reset = TRUE)[, 2L])
    f()
    sum(gc()[, 6L]) - before
}

transforms <- c("km", "rank", "identity", "log")

measure <- function(n, heavy) {
    d <- make_data(n, heavy)
    fit <- cox_fit_matrix(d$x, d$time, d$status, weights = d$weights,
                          offset = d$offset)
    o <- fit$order
    time_s <- d$time[o]; status_s <- d$status[o]; weights_s <- d$weights[o]
    offset_s <- d$offset[o] - fit$offset_shift
    x_s <- d$x[o, , drop = FALSE]
    ends <- integer(n)
    copy_x <- function() x_s + 0
    # One risk-set pass at the fitted coefficients, as the fit makes it
    # (max_iter = 0); x_s + 0 is the fresh copy it centres in place, timed
    # alone by copy_x() and taken off.
    pass <- function() .Call("coxfit6", 0L, time_s, status_s, x_s + 0, offset_s,
                             weights_s, ends, 1L, 1e-9, .Machine$double.eps^0.75,
                             unname(coef(fit)), 1L, PACKAGE = "tolvanex")
    tests <- lapply(transforms, function(tr) function() cox_ph_test(fit, tr))
    names(tests) <- transforms
    steps <- c(list(copy_x = copy_x, pass_with_copy = pass), tests)
    invisible(lapply(steps, function(f) f()))  # warm-up
    rounds <- if (n > 5e6) 3L else 5L
    runs <- vapply(seq_len(rounds), function(round) vapply(steps, elapsed, double(1)),
                   double(length(steps)))
    runs <- rbind(runs, pass = runs["pass_with_copy", ] - runs["copy_x", ])
    memory <- vapply(tests, peak_mib, double(1))
    list(runs = runs, memory = memory, events = sum(d$status),
         times = length(unique(d$time)))
}

settings <- list(list(n = ns[1L], heavy = TRUE), list(n = ns[1L], heavy = FALSE),
                 list(n = ns[2L], heavy = FALSE))
rows <- list()
for (s in settings) {
    if (is.na(s$n)) next
    n <- as.integer(s$n)
    m <- measure(n, s$heavy)
    med <- apply(m$runs, 1L, median)
    ties <- if (s$heavy) "heavy ties" else "distinct times"
    cat(sprintf("\nn = %d, p = %d, %s (%d distinct), 1 stratum, %d events, Efron\n",
                n, p, ties, m$times, m$events))
    cat(sprintf("  %-36s %9s %9s %10s   %s\n", "", "median s", "x pass",
                "peak MiB", "runs"))
    cat(sprintf("  %-36s %9.4f %9s %10s   %s\n", "one risk-set pass",
                med[["pass"]], "1.00", "",
                paste(sprintf("%.4f", m$runs["pass", ]), collapse = " ")))
    for (k in names(m$memory)) {
        ratio <- med[[k]] / med[["pass"]]
        cat(sprintf("  %-36s %9.4f %9.2f %10.1f   %s\n",
                    sprintf("cox_ph_test(transform = \"%s\")", k), med[[k]], ratio,
                    m$memory[[k]], paste(sprintf("%.4f", m$runs[k, ]), collapse = " ")))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, times = ties, transform = k,
            median_s = signif(med[[k]], 4L), pass_s = signif(med[["pass"]], 4L),
            over_pass = signif(ratio, 4L), peak_mib = round(m$memory[[k]], 1L),
            target = if (ratio <= 1) "met" else "NOT met")
        cat(sprintf("    at most one pass: %s\n", if (ratio <= 1) "met" else "NOT met"))
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "ph_test.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by the pass with the copy's time taken off\n")
cat(sprintf("written to %s\n", file.path(out_dir, "ph_test.csv")))
