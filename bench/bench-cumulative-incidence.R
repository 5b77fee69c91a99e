# The cost of cumulative_incidence() against R's order() of the time column
# and against one risk-set pass of a fit, measured in the same run.
#   Rscript bench/bench-cumulative-incidence.R [lib [out_dir]]
# lib: a library folder holding the tolvanex to time (default: the usual
# library paths); out_dir: where cumulative-incidence.csv goes
# (build/bench/results by default).
# Data: n rows (BENCH_CI_N, default "1e7"; several sizes separated by
# commas) from bench_data() with case weights, 10 groups (its strata) and
# three causes (each event's cause drawn at random), with heavy ties (times
# on a grid of 1/20) and with distinct times. cumulative_incidence() is
# called through its formula, cbind(time, cause) ~ group with the weights;
# order(time) is the floor the target is set against (at most 2.5 times
# it), and one risk-set pass (bench_pass()) of the fit of one covariate with
# the groups as strata is the unit the package's figures are given in. The
# part it shares with kaplan_meier() (the data read from the formula,
# sorted, and the walk over them) is timed on its own as well.
# After one warm-up call of each, BENCH_CI_ROUNDS rounds (default 3) time
# every step; the figures are the medians. The memory is the peak R
# allocated during one call beyond what was in use before, beside the size
# of the result without its data.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[[1L]])) .libPaths(c(args[[1L]], .libPaths()))
library(tolvanex)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))
ns <- bench_sizes("BENCH_CI_N", "1e7")
rounds <- as.integer(Sys.getenv("BENCH_CI_ROUNDS", "3"))
out_dir <- if (length(args) >= 2L) args[[2L]] else file.path("build", "bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

rows <- list()
for (n in ns[!is.na(ns)]) for (heavy in c(TRUE, FALSE)) {
    d <- bench_data(n, 1L, heavy = heavy, strata = 10L)
    set.seed(20261224)
    d$cause <- d$status * sample.int(3L, length(d$time), replace = TRUE)
    data <- list(time = d$time, cause = d$cause, group = d$strata,
                 weights = d$weights)
    fit <- bench_fit(d)
    pass <- bench_pass(fit, d)$pass
    call <- quote(cumulative_incidence(formula = cbind(time, cause) ~ group,
                                       data = data, weights = weights))
    steps <- list(
        order = function() order(data$time),
        pass = pass,
        # what the estimate shares with kaplan_meier(): the data read from
        # the formula, sorted, and the walk over them
        shared = function() {
            nd <- tolvanex:::np_data(call, environment())
            w <- tolvanex:::np_walk_data(nd, as.integer(nd$event > 0L))
            tolvanex:::survival_walk(w)
        },
        cumulative_incidence = function()
            cumulative_incidence(cbind(time, cause) ~ group, data = data,
                                 weights = weights))
    runs <- bench_runs(steps, rounds)
    secs <- apply(runs, 1L, stats::median)
    peak <- peak_mib(steps$cumulative_incidence)
    ci <- steps$cumulative_incidence()
    ci$fit <- NULL
    out_mib <- as.double(utils::object.size(ci)) / 2^20
    ratio <- secs[["cumulative_incidence"]] / secs[["order"]]
    label <- if (heavy) "heavy ties" else "distinct times"
    cat(sprintf(paste0("n = %.0e, %s (%d event times): order() %.3f s, one pass %.3f s, ",
                       "cumulative_incidence() %.3f s = %.2f x order() (target <= 2.5: %s) ",
                       "= %.2f passes; of it the shared data and walk %.3f s = %.2f x order(); ",
                       "peak %.0f MiB beyond the data, result %.0f MiB\n"),
                n, label, nrow(ci$steps), secs[["order"]], secs[["pass"]],
                secs[["cumulative_incidence"]], ratio, bench_target(ratio, 2.5),
                secs[["cumulative_incidence"]] / secs[["pass"]], secs[["shared"]],
                secs[["shared"]] / secs[["order"]], peak, out_mib))
    rows[[length(rows) + 1L]] <- data.frame(
        n = n, times = label, event_times = nrow(ci$steps),
        order_s = secs[["order"]], pass_s = secs[["pass"]],
        cumulative_incidence_s = secs[["cumulative_incidence"]],
        ratio_order = ratio, target = bench_target(ratio, 2.5),
        ratio_pass = secs[["cumulative_incidence"]] / secs[["pass"]],
        shared_s = secs[["shared"]],
        peak_mib = peak, result_mib = out_mib)
    rm(d, data, fit, pass, steps, ci, call)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "cumulative-incidence.csv"),
                 row.names = FALSE)
