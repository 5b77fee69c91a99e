# The estimators without covariates, called through their formulas, against
# R's order() on the time column measured in the same run (the sort is their
# floor).
#   Rscript bench/bench-nonparametric.R [out_dir]
# n rows (BENCH_NONPARAMETRIC_N, default "1e7"; several separated by commas)
# in 10 groups (a factor), about 70% events (three causes for the cumulative
# incidence), no weights; heavy ties (times on a grid of 1/20) and distinct
# times.  Each step runs once to warm up and then in BENCH_ROUNDS rounds
# (default 3); the ratio is of the medians.  Peak memory is that of R's heap
# during one call.  Writes nonparametric.csv to out_dir (build/bench/results
# by default).
library(tolvanex)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_NONPARAMETRIC_N", "1e7")
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
out_dir <- bench_out_dir()
target <- 2.5

nonparametric_data <- function(n, heavy, seed = 20261221) {
    set.seed(seed)
    time <- rexp(n)
    if (heavy) time <- ceiling(time * 20) / 20
    cause <- sample(0:3, n, TRUE, prob = c(0.3, 0.3, 0.2, 0.2))
    data.frame(time = time, status = as.integer(cause > 0), cause = cause,
               group = factor(sample(10L, n, TRUE)))
}

rows <- list()
for (n in ns) {
    if (is.na(n)) next
    for (heavy in c(TRUE, FALSE)) {
        d <- nonparametric_data(n, heavy)
        steps <- list(order = function() order(d$time),
                      kaplan_meier = function()
                          kaplan_meier(cbind(time, status) ~ group, data = d))
        if (exists("logrank", asNamespace("tolvanex")))
            steps$logrank <- function() logrank(cbind(time, status) ~ group, data = d)
        if (exists("cumulative_incidence", asNamespace("tolvanex")))
            steps$cumulative_incidence <- function()
                cumulative_incidence(cbind(time, cause) ~ group, data = d)
        runs <- bench_runs(steps, rounds)
        med <- apply(runs, 1L, median)
        ties <- if (heavy) "heavy ties" else "distinct times"
        cat(sprintf("\nn = %d, 10 groups, %s (%d distinct times)\n", as.integer(n), ties,
                    length(unique(d$time))))
        cat(sprintf("  %-22s %9s %9s %10s   %s\n", "", "median s", "x order",
                    "peak MiB", "runs"))
        for (k in names(steps)) {
            ratio <- med[[k]] / med[["order"]]
            mem <- if (k == "order") NA_real_ else peak_mib(steps[[k]])
            cat(sprintf("  %-22s %9.3f %9.2f %10.1f   %s\n", k, med[[k]], ratio, mem,
                        paste(sprintf("%.3f", runs[k, ]), collapse = " ")))
            if (k == "order") next
            cat(sprintf("    at most %.1f x order(): %s\n", target,
                        bench_target(ratio, target)))
            rows[[length(rows) + 1L]] <- data.frame(
                n = n, times = ties, estimator = k, median_s = signif(med[[k]], 4L),
                order_s = signif(med[["order"]], 4L), over_order = signif(ratio, 4L),
                peak_mib = round(mem, 1L), target = bench_target(ratio, target))
        }
        rm(d)
        invisible(gc())
    }
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "nonparametric.csv"),
                 row.names = FALSE)
cat(sprintf("\nwritten to %s\n", file.path(out_dir, "nonparametric.csv")))
