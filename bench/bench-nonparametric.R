# The estimators without covariates, called through their formulas, against
# R's order() on the time column measured in the same run (the sort is their
# floor).
#   Rscript bench/bench-nonparametric.R [out_dir]
# n rows (BENCH_NONPARAMETRIC_N, default "1e7"; several separated by commas)
# from bench_data() in 10 groups (a factor drawn at random), each event's
# cause drawn from three for the cumulative incidence; heavy ties (times on a
# grid of 1/20) and distinct times; each estimator without and with the case
# weights, the log-rank test also with the Fleming-Harrington weight.  One
# risk-set pass of the fit of one covariate (bench_pass()) is timed in the
# same rounds, the unit of the package's other figures.  Each step runs once to warm up and then in BENCH_ROUNDS rounds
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

rows <- list()
for (n in ns) {
    if (is.na(n)) next
    for (heavy in c(TRUE, FALSE)) {
        d <- bench_data(n, 1L, heavy = heavy)
        # one risk-set pass of a fit of one covariate: the unit of the
        # package's figures
        fit <- bench_fit(d)
        set.seed(7)
        data <- data.frame(time = d$time, status = d$status, w = d$weights,
                           group = factor(sample.int(10L, n, replace = TRUE)))
        data$cause <- data$status * sample.int(3L, n, replace = TRUE)
        steps <- c(list(order = function() order(data$time)), bench_pass(fit, d),
                   list(kaplan_meier = function()
                            kaplan_meier(cbind(time, status) ~ group, data = data),
                        kaplan_meier_weighted = function()
                            kaplan_meier(cbind(time, status) ~ group, data = data,
                                         weights = w),
                        logrank = function()
                            logrank(cbind(time, status) ~ group, data = data),
                        logrank_weighted = function()
                            logrank(cbind(time, status) ~ group, data = data, weights = w),
                        logrank_fleming_harrington = function()
                            logrank(cbind(time, status) ~ group, data = data,
                                    weight = "fleming_harrington", rho = 1, gamma = 1),
                        cumulative_incidence = function()
                            cumulative_incidence(cbind(time, cause) ~ group, data = data),
                        cumulative_incidence_weighted = function()
                            cumulative_incidence(cbind(time, cause) ~ group, data = data,
                                                 weights = w)))
        runs <- bench_runs(steps, rounds)
        med <- apply(runs, 1L, median)
        ties <- if (heavy) "heavy ties" else "distinct times"
        cat(sprintf("\nn = %d, 10 groups, %s (%d distinct times)\n", as.integer(n), ties,
                    length(unique(data$time))))
        cat(sprintf("  %-30s %9s %9s %8s %10s   %s\n", "", "median s", "x order",
                    "x pass", "peak MiB", "runs"))
        for (k in names(steps)) {
            ratio <- med[[k]] / med[["order"]]
            mem <- if (k %in% c("order", "pass")) NA_real_ else peak_mib(steps[[k]])
            cat(sprintf("  %-30s %9.3f %9.2f %8.2f %10.1f   %s\n", k, med[[k]], ratio,
                        med[[k]] / med[["pass"]], mem,
                        paste(sprintf("%.3f", runs[k, ]), collapse = " ")))
            if (k %in% c("order", "pass")) next
            cat(sprintf("    at most %.1f x order(): %s\n", target,
                        bench_target(ratio, target)))
            rows[[length(rows) + 1L]] <- data.frame(
                n = n, times = ties, estimator = k, median_s = signif(med[[k]], 4L),
                order_s = signif(med[["order"]], 4L), over_order = signif(ratio, 4L),
                pass_s = signif(med[["pass"]], 4L),
                over_pass = signif(med[[k]] / med[["pass"]], 4L),
                peak_mib = round(mem, 1L), target = bench_target(ratio, target))
        }
        rm(d, data, fit, steps)
        invisible(gc())
    }
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "nonparametric.csv"),
                 row.names = FALSE)
cat(sprintf("\nwritten to %s\n", file.path(out_dir, "nonparametric.csv")))
