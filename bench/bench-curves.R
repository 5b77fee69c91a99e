# The cost of predictions at each row's time over many strata, and of the
# methods of many curves, against one risk-set pass of the fit measured in
# the same run.
#   Rscript bench/bench-curves.R [out_dir]
# Two settings, p = 5, case weights and offsets, distinct times:
#   many strata: n rows in n / 10 strata (10^5 at n = 10^6), predict() of
#     the fit's own rows with type "survival" (with and without standard
#     errors), "cumhaz" and "expected";
#   many curves: n rows in 8,000 strata, cox_survival() of one profile (one
#     curve per stratum, at every event time), then quantile(), print() and
#     print(summary()) at 5 times of those 8,000 curves (printed to a null
#     device).
# BENCH_CURVES_N gives the two n (default "1e6,1e6"; NA skips one), and
# BENCH_CURVES_ROUNDS the timed rounds after a warm-up (default 3).  Writes
# curves.csv to out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_CURVES_N", "1e6,1e6")
rounds <- as.integer(Sys.getenv("BENCH_CURVES_ROUNDS", "3"))
p <- 5L
out_dir <- bench_out_dir()

# Output of the print methods goes to the null device, so that the time is
# that of forming the text, not of a terminal.
quietly <- function(expr) {
    sink(nullfile())
    on.exit(sink())
    force(expr)
    invisible(NULL)
}

strata_fit <- function(n, strata) {
    d <- bench_data(n, p, seed = 20261223, strata = strata)
    list(d = d, fit = bench_fit(d))
}

settings <- list(
    list(n = ns[1L], strata = function(n) n %/% 10L, label = "many strata",
         steps = function(fit) list(
             survival = function() predict(fit, type = "survival"),
             survival_se = function() predict(fit, type = "survival", se.fit = TRUE),
             cumhaz = function() predict(fit, type = "cumhaz"),
             expected = function() predict(fit, type = "expected"))),
    list(n = ns[2L], strata = function(n) 8000L, label = "many curves",
         steps = function(fit) {
             curves <- cox_survival(fit, newdata = fit$x[1L, , drop = FALSE])
             times <- c(0.1, 0.5, 1, 2, 4)
             list(curves = function() cox_survival(fit, newdata = fit$x[1L, , drop = FALSE]),
                  quantile = function() quantile(curves),
                  print = function() quietly(print(curves)),
                  print_summary = function() quietly(print(summary(curves, times = times))))
         }))
labels <- c(survival = "predict(type = \"survival\")",
            survival_se = "predict(type = \"survival\", se.fit = TRUE)",
            cumhaz = "predict(type = \"cumhaz\")",
            expected = "predict(type = \"expected\")",
            curves = "cox_survival(), 8000 curves",
            quantile = "quantile() of the 8000 curves",
            print = "print() of the 8000 curves",
            print_summary = "print(summary(times = 5 times)) of the 8000 curves")
rows <- list()
for (s in settings) {
    if (is.na(s$n)) next
    n <- as.integer(s$n)
    k <- s$strata(n)
    made <- strata_fit(n, k)
    steps <- s$steps(made$fit)
    runs <- bench_runs(c(bench_pass(made$fit, made$d), steps), rounds)
    med <- apply(runs, 1L, median)
    cat(sprintf("\nn = %d, p = %d, distinct times, %d strata, %d events (%s)\n",
                n, p, k, sum(made$d$status), s$label))
    cat(sprintf("  %-52s %9s %9s   %s\n", "", "median s", "x pass", "runs"))
    cat(sprintf("  %-52s %9.4f %9s   %s\n", "one risk-set pass", med[["pass"]],
                "1.00", paste(sprintf("%.4f", runs["pass", ]), collapse = " ")))
    for (step in names(steps)) {
        ratio <- med[[step]] / med[["pass"]]
        cat(sprintf("  %-52s %9.4f %9.2f   %s\n", labels[[step]], med[[step]],
                    ratio, paste(sprintf("%.4f", runs[step, ]), collapse = " ")))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, strata = k, measure = step,
            median_s = signif(med[[step]], 4L), pass_s = signif(med[["pass"]], 4L),
            over_pass = signif(ratio, 4L))
    }
    rm(made, steps)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "curves.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "curves.csv")))
