# The cost of logrank() through its formula, against R's order() on the
# time column and against one risk-set pass of the fit, both measured in
# the same run.
#   R_LIBS=lib Rscript bench/bench-logrank.R [out_dir]
# n = 10^7 by default (BENCH_LOGRANK_N changes it), 10 groups drawn at
# random, the rows in random order; once with times on a grid of 1/20
# (heavy ties) and once with distinct times; logrank() without and with case
# weights, and the Fleming-Harrington weight.  The target: at most 2.5 x
# order(time) for the unweighted test.  Peak memory is what R allocated
# during the call beyond what was in use before.  Writes logrank.csv to
# out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_LOGRANK_N", "1e7")[1L])
out_dir <- bench_out_dir()
groups <- 10L

labels <- c(order_time = "order(time)", pass = "one risk-set pass (p = 1)",
            logrank = "logrank(), unweighted",
            logrank_weighted = "logrank(), case weights",
            logrank_fh = "logrank(), Fleming-Harrington (1, 1)")
rows <- list()
for (ties in c("heavy", "distinct")) {
    d <- bench_data(n, 1L, heavy = ties == "heavy",
                    seed = 20261222 + (ties == "heavy"))
    fit <- bench_fit(d)
    set.seed(7)
    data <- data.frame(time = d$time, status = d$status,
                       group = sample.int(groups, n, replace = TRUE), w = d$weights)
    steps <- c(list(order_time = function() order(data$time)), bench_pass(fit, d),
               list(logrank = function() logrank(cbind(time, status) ~ group, data),
                    logrank_weighted = function()
                        logrank(cbind(time, status) ~ group, data, weights = w),
                    logrank_fh = function()
                        logrank(cbind(time, status) ~ group, data,
                                weight = "fleming_harrington", rho = 1, gamma = 1)))
    runs <- bench_runs(steps, 3L)
    med <- apply(runs, 1L, median)
    memory <- vapply(steps[c("logrank", "logrank_weighted", "logrank_fh")], peak_mib,
                     double(1))
    events <- sum(d$status)
    cat(sprintf("\nn = %d, %d groups, %s times, %d events (%d distinct event times)\n",
                n, groups, ties, events, length(unique(d$time[d$status == 1L]))))
    cat(sprintf("  %-38s %9s %9s %9s %10s   %s\n", "", "median s", "x order",
                "x pass", "peak MiB", "runs"))
    for (k in names(labels)) {
        cat(sprintf("  %-38s %9.4f %9.2f %9.2f %10s   %s\n", labels[[k]], med[[k]],
                    med[[k]] / med[["order_time"]], med[[k]] / med[["pass"]],
                    if (k %in% names(memory)) sprintf("%.1f", memory[[k]]) else "",
                    paste(sprintf("%.4f", runs[k, ]), collapse = " ")))
    }
    ratio <- med[["logrank"]] / med[["order_time"]]
    cat(sprintf("  logrank(): %.2f x order(time) (target <= 2.5: %s)\n", ratio,
                bench_target(ratio, 2.5)))
    rows[[ties]] <- data.frame(ties = ties, n = n, groups = groups,
                               measure = names(labels),
                               median_s = signif(med[names(labels)], 4L),
                               run1_s = signif(runs[names(labels), 1L], 4L),
                               run2_s = signif(runs[names(labels), 2L], 4L),
                               run3_s = signif(runs[names(labels), 3L], 4L),
                               over_order = signif(med[names(labels)] /
                                                   med[["order_time"]], 4L),
                               over_pass = signif(med[names(labels)] / med[["pass"]], 4L))
    rm(d, fit, data, steps)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "logrank.csv"),
                 row.names = FALSE)
cat(sprintf("written to %s\n", file.path(out_dir, "logrank.csv")))
cat("run with: R_LIBS=lib Rscript bench/bench-logrank.R [out_dir]",
    "(BENCH_LOGRANK_N sets n)\n")
