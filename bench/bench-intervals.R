# One risk-set pass of the fit of (start, stop] interval data against one
# pass of the right-censored fit over the same rows, measured side by side.
#   Rscript bench/bench-intervals.R [out_dir]
# p = 20, case weights and offsets, one stratum; heavy ties (times on a grid
# of 1/20) and distinct times, Efron and Breslow.  The interval pass runs
# over the rows with every start below every time (-1), so that it walks the
# same risk sets as the right-censored one, and over the same rows with
# delayed entry (start = time minus an exponential spell, below 0 for about
# a third of the rows), where rows leave the risk set.  Then peak memory:
# the whole fit through cox_fit_matrix() with and without start.
# BENCH_INTERVALS_N gives the n (default "1e6"; "1e6,1e7" runs both).
# Writes intervals.csv to out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_INTERVALS_N", "1e6")
p <- 20L
out_dir <- bench_out_dir()

# The rows sorted by time, so that the passes below can take them as they
# are; the coefficients of the pass are half the true ones.
make_data <- function(n, heavy) {
    d <- bench_data(n, p, heavy, seed = 20261222 + heavy, start = TRUE, sorted = TRUE)
    d$beta <- d$beta / 2
    d
}

measure <- function(n, heavy, ties) {
    d <- make_data(n, heavy)
    ends <- integer(n)
    efron <- as.integer(ties == "efron")
    below <- rep(-1, n)
    below_order <- seq_len(n)
    entry_order <- order(d$start, method = "radix")
    copy_x <- function() d$x + 0
    # One pass at fixed coefficients (max_iter = 0); d$x + 0 is the fresh
    # copy each fit centres in place, timed alone by copy_x() and taken off.
    right <- function() .Call("coxfit6", 0L, d$time, d$status, d$x + 0, d$offset,
                              d$weights, ends, efron, 1e-9, 1e-9, d$beta, 1L,
                              PACKAGE = "tolvanex")
    intervals <- function(start, start_order) function()
        .Call("coxfit_intervals", 0L, start, d$time, d$status, d$x + 0, d$offset,
              d$weights, ends, start_order, efron, 1e-9, 1e-9, d$beta, 1L,
              PACKAGE = "tolvanex")
    steps <- list(copy_x = copy_x, right = right,
                  intervals = intervals(below, below_order),
                  entry = intervals(d$start, entry_order))
    runs <- bench_runs(steps, 5L)
    # the first two passes give the same log likelihood
    same <- all.equal(right()$loglik, intervals(below, below_order)()$loglik,
                      tolerance = 1e-12)
    pass <- runs[-1L, , drop = FALSE] - rep(runs["copy_x", ], each = 3L)
    list(pass = pass, copy = runs["copy_x", ], same = isTRUE(same),
         events = sum(d$status), times = length(unique(d$time)),
         leaving = sum(d$start > 0))
}

memory <- function(n) {
    d <- make_data(n, FALSE)
    x_mib <- as.numeric(object.size(d$x)) / 2^20
    fits <- list(
        right = function() cox_fit_matrix(d$x, d$time, d$status, weights = d$weights,
                                          offset = d$offset, keep_data = FALSE),
        intervals = function() cox_fit_matrix(d$x, d$time, d$status,
                                              weights = d$weights, offset = d$offset,
                                              start = d$start, keep_data = FALSE))
    c(x = x_mib, vapply(fits, peak_mib, double(1)))
}

rows <- list()
for (n in ns) {
    n <- as.integer(n)
    cat(sprintf("\nn = %d, p = %d, 1 stratum, weights and offsets; seconds per pass (median of 5, copy of x taken off)\n",
                n, p))
    cat(sprintf("  %-9s %-8s %9s %9s %9s %11s %9s %11s\n", "times", "ties", "right",
                "intervals", "x right", "with exits", "x right", "same fit"))
    for (heavy in c(TRUE, FALSE)) for (ties in c("efron", "breslow")) {
        m <- measure(n, heavy, ties)
        med <- apply(m$pass, 1L, median)
        ratio <- med[["intervals"]] / med[["right"]]
        exits <- med[["entry"]] / med[["right"]]
        label <- if (heavy) "heavy" else "distinct"
        cat(sprintf("  %-9s %-8s %9.4f %9.4f %9.2f %11.4f %9.2f %11s\n", label, ties,
                    med[["right"]], med[["intervals"]], ratio, med[["entry"]],
                    exits, m$same))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, times = label, ties = ties, distinct_times = m$times,
            events = m$events, rows_leaving = m$leaving,
            right_s = signif(med[["right"]], 4L),
            intervals_s = signif(med[["intervals"]], 4L),
            intervals_over_right = signif(ratio, 4L),
            with_exits_s = signif(med[["entry"]], 4L),
            with_exits_over_right = signif(exits, 4L),
            target = if (is.na(ratio)) "too short to time" else bench_target(ratio, 2))
        rm(m)
        invisible(gc())
    }
    mem <- memory(n)
    cat(sprintf("  peak memory of the whole fit (cox_fit_matrix, keep_data = FALSE), x is %.0f MiB:\n",
                mem[["x"]]))
    cat(sprintf("    right-censored %.0f MiB (%.2f x), intervals with delayed entry %.0f MiB (%.2f x)\n",
                mem[["right"]], mem[["right"]] / mem[["x"]], mem[["intervals"]],
                mem[["intervals"]] / mem[["x"]]))
    for (k in seq_along(rows)) if (rows[[k]]$n == n) {
        rows[[k]]$x_mib <- round(mem[["x"]], 1L)
        rows[[k]]$peak_right_mib <- round(mem[["right"]], 1L)
        rows[[k]]$peak_intervals_mib <- round(mem[["intervals"]], 1L)
    }
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "intervals.csv"),
                 row.names = FALSE)
cat("\n\"x right\": seconds over those of the right-censored pass; target for ",
    "the intervals with every start below every time: at most 2\n", sep = "")
cat(sprintf("written to %s\n", file.path(out_dir, "intervals.csv")))
