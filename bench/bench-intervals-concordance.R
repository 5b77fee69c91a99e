# The cost of the concordance of an interval (start, stop] fit against one
# risk-set pass of the interval fit, both measured in the same run.
#   Rscript bench/bench-intervals-concordance.R [out_dir]
# p = 20, one stratum, case weights and offsets, Efron ties; heavy ties
# (times on a grid of 1/20) and distinct times; delayed entry (start = time
# minus an exponential spell, below 0 for about a third of the rows), so
# that rows leave the risk set.  For each, cox_concordance() of the fit's
# own rows, and of the same rows given as newdata (sorted by the count
# itself).  BENCH_INTERVALS_CONCORDANCE_N gives the n (default "1e6").
# Writes intervals-concordance.csv to out_dir (build/bench/results by
# default).
library(tolvanex)

ns <- as.numeric(strsplit(Sys.getenv("BENCH_INTERVALS_CONCORDANCE_N", "1e6"),
                          ",")[[1]])
p <- 20L
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else file.path("build", "bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Seeded synthetic data: exponential event times with hazard exp(x beta),
# independent exponential censoring (about a third censored), case weights,
# small offsets and delayed entry.
make_data <- function(n, heavy) {
    set.seed(20261222 + heavy)
    x <- matrix(rnorm(n * p), n, p)
    beta <- seq(0.5, -0.5, length.out = p) / sqrt(p)
    event_time <- rexp(n) / exp(drop(x %*% beta))
    censor_time <- rexp(n, 0.5)
    time <- pmin(event_time, censor_time)
    if (heavy) time <- ceiling(time * 20) / 20
    list(x = x, time = time, status = as.integer(event_time <= censor_time),
         weights = runif(n, 0.5, 2), offset = rnorm(n, sd = 0.1),
         start = time - rexp(n, 1))
}

elapsed <- function(f) system.time(f())[["elapsed"]]

# Peak memory (MiB) R allocated while f ran, beyond what was in use before.
peak_mib <- function(f) {
    before <- sum(gc(reset = TRUE)[, 2L])
    f()
    sum(gc()[, 6L]) - before
}

measure <- function(n, heavy) {
    d <- make_data(n, heavy)
    fit <- cox_fit_matrix(d$x, d$time, d$status, start = d$start,
                          weights = d$weights, offset = d$offset)
    o <- fit$order
    start_s <- d$start[o]; time_s <- d$time[o]; status_s <- d$status[o]
    weights_s <- d$weights[o]; offset_s <- d$offset[o] - fit$offset_shift
    x_s <- d$x[o, , drop = FALSE]
    start_order <- order(start_s, method = "radix")
    ends <- integer(n)
    copy_x <- function() x_s + 0
    # One interval risk-set pass at the fitted coefficients (max_iter = 0);
    # x_s + 0 is the fresh copy it centres in place, timed alone by copy_x()
    # and taken off.
    pass <- function() .Call("coxfit_intervals", 0L, start_s, time_s, status_s,
                             x_s + 0, offset_s, weights_s, ends, start_order, 1L,
                             1e-9, .Machine$double.eps^0.75, unname(coef(fit)), 1L,
                             PACKAGE = "tolvanex")
    measures <- list(
        own_rows = function() cox_concordance(fit),
        new_rows = function() cox_concordance(fit, newdata = d$x, time = d$time,
                                              status = d$status, start = d$start))
    steps <- c(list(copy_x = copy_x, pass_with_copy = pass), measures)
    invisible(lapply(steps, function(f) f()))  # warm-up
    runs <- vapply(1:3, function(round) vapply(steps, elapsed, double(1)),
                   double(length(steps)))
    runs <- rbind(runs, pass = runs["pass_with_copy", ] - runs["copy_x", ])
    memory <- vapply(measures, peak_mib, double(1))
    value <- measures$own_rows()
    list(runs = runs, memory = memory, events = sum(d$status),
         leaving = sum(d$start > 0), concordance = value$concordance,
         std_err = value$std_err)
}

labels <- c(own_rows = "cox_concordance(fit)",
            new_rows = "cox_concordance(fit, newdata = x, time, status, start)")
rows <- list()
for (n in ns) for (heavy in c(TRUE, FALSE)) {
    n <- as.integer(n)
    ties <- if (heavy) "heavy ties" else "distinct times"
    m <- measure(n, heavy)
    med <- apply(m$runs, 1L, median)
    cat(sprintf("\nn = %d, p = %d, %s, 1 stratum, %d events, %d rows entering late (concordance %.4f, se %.5f)\n",
                n, p, ties, m$events, m$leaving, m$concordance, m$std_err))
    cat(sprintf("  %-56s %9s %9s %10s   %s\n", "", "median s", "x pass",
                "peak MiB", "runs"))
    cat(sprintf("  %-56s %9.4f %9s %10s   %s\n", "one interval risk-set pass",
                med[["pass"]], "1.00", "",
                paste(sprintf("%.4f", m$runs["pass", ]), collapse = " ")))
    for (k in names(m$memory)) {
        ratio <- med[[k]] / med[["pass"]]
        cat(sprintf("  %-56s %9.4f %9.2f %10.1f   %s\n", labels[[k]], med[[k]],
                    ratio, m$memory[[k]],
                    paste(sprintf("%.4f", m$runs[k, ]), collapse = " ")))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, ties = ties, measure = k,
            median_s = signif(med[[k]], 4L), pass_s = signif(med[["pass"]], 4L),
            over_pass = signif(ratio, 4L), peak_mib = round(m$memory[[k]], 1L))
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "intervals-concordance.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by the interval pass with the copy's time taken off\n")
cat(sprintf("written to %s\n", file.path(out_dir, "intervals-concordance.csv")))
