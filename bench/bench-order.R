# The cost of putting the rows in canonical order, against a whole fit and
# against one risk-set pass measured in the same run.
#   Rscript bench/bench-order.R [out_dir]
# n = 10^6 by default (BENCH_ORDER_N changes it), p = 20, one stratum, case
# weights and offsets, the rows in random order; once with times on a grid of
# 1/20 (heavy ties) and once with distinct times; then heavy ties again with
# unit weights and zero offsets, where the covariates decide the order of the
# rows tied on (time, status).  Writes order.csv to out_dir
# (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_ORDER_N", "1000000")[1L])
p <- 20L
out_dir <- bench_out_dir()

# The rows in the order they were drawn; unit weights and zero offsets
# unless weighted.
measure <- function(ties, weighted) {
    d <- bench_data(n, p, heavy = ties == "heavy", seed = 20261222 + (ties == "heavy"),
                    weighted = weighted)
    x <- d$x; time <- d$time; status <- d$status
    weights <- if (weighted) d$weights else rep(1, n)
    offset <- if (weighted) d$offset else double(n)
    rm(d)
    src <- tolvanex:::matrix_source(x)
    ord <- tolvanex:::canonical_order(NULL, NULL, time, status, weights, offset, src)
    time_s <- time[ord]; status_s <- status[ord]; weights_s <- weights[ord]
    offset_s <- offset[ord]
    x_s <- x[ord, , drop = FALSE]
    ends <- integer(n)

    whole_fit <- function() cox_fit_matrix(x, time, status, weights = weights,
                                           offset = offset)
    ordering <- function() tolvanex:::canonical_order(NULL, NULL, time, status,
                                                      weights, offset, src)
    time_order <- function() order(time)
    copy_x <- function() x_s + 0
    # One risk-set pass: max_iter = 0 evaluates the log partial likelihood,
    # score and information at the initial coefficients once.  x_s + 0 is the
    # fresh copy the compiled fit centres in place; copy_x() times it alone.
    pass <- function() .Call("coxfit6", 0L, time_s, status_s, x_s + 0, offset_s,
                             weights_s, ends, 1L, 1e-9, .Machine$double.eps^0.75,
                             double(p), 1L, PACKAGE = "tolvanex")

    fit <- whole_fit()
    if (!identical(fit$order, ord))
        stop("the fit's row order is not that of canonical_order()")
    iter <- fit$iter
    rm(fit)
    # The fit above is its warm-up, the other steps get one each; then 3
    # rounds of all five, so that a slow spell of the machine weighs on each.
    steps <- list(fit = whole_fit, canonical_order = ordering,
                  order_time = time_order, copy_x = copy_x, pass_with_copy = pass)
    runs <- bench_runs(steps, 3L, warm = names(steps)[-1L])
    runs <- rbind(runs, pass = runs["pass_with_copy", ] - runs["copy_x", ])
    # rows still tied on (time, status, weight, offset), which only the
    # covariates order
    keys_tied <- sum(time_s[-1L] == time_s[-n] & status_s[-1L] == status_s[-n] &
                     weights_s[-1L] == weights_s[-n] & offset_s[-1L] == offset_s[-n])
    list(runs = runs, iter = iter, distinct = length(unique(time)),
         keys_tied = keys_tied)
}

labels <- c(fit = "(a) cox_fit_matrix(), whole fit",
            canonical_order = "(b) canonical_order()",
            order_time = "(c) order(time)",
            copy_x = "    x_s + 0 (copy of x)",
            pass_with_copy = "    (d) with the copy",
            pass = "(d) one risk-set pass")
settings <- list(
    heavy = list(ties = "heavy", weighted = TRUE,
                 label = "times on a grid of 1/20 (heavy ties), weights and offsets"),
    distinct = list(ties = "distinct", weighted = TRUE,
                    label = "distinct times (no ties), weights and offsets"),
    heavy_unweighted = list(ties = "heavy", weighted = FALSE,
                            label = "times on a grid of 1/20 (heavy ties), unit weights, zero offsets"))
rows <- list()
for (setting in names(settings)) {
    s <- settings[[setting]]
    m <- measure(s$ties, s$weighted)
    med <- apply(m$runs, 1L, median)
    over_fit <- med / med[["fit"]]
    over_pass <- med / med[["pass"]]
    cat(sprintf("\n%s\n  n = %d, p = %d, %d distinct times, 1 stratum; fit in %d iterations\n",
                s$label, n, p, m$distinct, m$iter))
    cat(sprintf("  rows tied with the next on (time, status, weight, offset): %d\n",
                m$keys_tied))
    cat(sprintf("  %-33s %9s %11s %10s   %s\n", "", "median s", "of a fit",
                "x passes", "runs"))
    for (k in names(labels))
        cat(sprintf("  %-33s %9.4f %10.2f%% %10.2f   %s\n", labels[[k]], med[[k]],
                    100 * over_fit[[k]], over_pass[[k]],
                    paste(sprintf("%.4f", m$runs[k, ]), collapse = " ")))
    cat(sprintf("  canonical order: %.2f%% of a fit (target <= 10%%: %s), %.2f passes, %.2f x order(time)\n",
                100 * over_fit[["canonical_order"]],
                if (over_fit[["canonical_order"]] <= 0.10) "met" else "NOT met",
                over_pass[["canonical_order"]],
                med[["canonical_order"]] / med[["order_time"]]))
    # what ordering within tied (stratum, time) adds to the sort by time
    # that any fit needs
    extra <- (med[["canonical_order"]] - med[["order_time"]]) / med[["fit"]]
    cat(sprintf("  beyond the sort by time: %.2f%% of a fit (target <= 10%%: %s)\n",
                100 * extra, if (extra <= 0.10) "met" else "NOT met"))
    rows[[setting]] <- data.frame(setting = setting, n = n, p = p, iter = m$iter,
                               measure = names(labels),
                               median_s = signif(med[names(labels)], 4L),
                               run1_s = signif(m$runs[names(labels), 1L], 4L),
                               run2_s = signif(m$runs[names(labels), 2L], 4L),
                               run3_s = signif(m$runs[names(labels), 3L], 4L),
                               over_fit = signif(over_fit[names(labels)], 4L),
                               over_pass = signif(over_pass[names(labels)], 4L))
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "order.csv"),
                 row.names = FALSE)
cat("\n(d) is the pass with the copy's time taken off; \"x passes\" divides by it\n")
cat(sprintf("written to %s\n", file.path(out_dir, "order.csv")))
cat("run with: R_LIBS=lib Rscript bench/bench-order.R [out_dir]",
    "(BENCH_ORDER_N sets n; make bench runs it into build/bench/results)\n")
