# The cost of the concordance against one risk-set pass of the fit measured
# in the same run.
#   Rscript bench/bench-concordance.R [out_dir]
# p = 20, one stratum, case weights and offsets, Efron ties: n = 10^6 with
# heavy ties (times on a grid of 1/20) and with distinct times, then
# n = 10^7 with distinct times.  For each, cox_concordance() of the fit's
# own rows, and of the same rows given as newdata (which are sorted by the
# count itself).  BENCH_CONCORDANCE_N gives the two n (default "1e6,1e7";
# NA skips one).  Writes concordance.csv to out_dir (build/bench/results by
# default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_CONCORDANCE_N", "1e6,1e7")
p <- 20L
out_dir <- bench_out_dir()

measure <- function(n, heavy) {
    d <- bench_data(n, p, heavy)
    fit <- bench_fit(d)
    measures <- list(
        own_rows = function() cox_concordance(fit),
        new_rows = function() cox_concordance(fit, newdata = d$x, time = d$time,
                                              status = d$status))
    runs <- bench_runs(c(bench_pass(fit, d), measures), 3L)
    memory <- vapply(measures, peak_mib, double(1))
    value <- measures$own_rows()
    list(runs = runs, memory = memory, events = sum(d$status),
         concordance = value$concordance, std_err = value$std_err)
}

settings <- list(list(n = ns[1L], heavy = TRUE),
                 list(n = ns[1L], heavy = FALSE),
                 list(n = ns[2L], heavy = FALSE))
labels <- c(own_rows = "cox_concordance(fit)",
            new_rows = "cox_concordance(fit, newdata = x, time, status)")
rows <- list()
for (s in settings) {
    if (is.na(s$n)) next
    n <- as.integer(s$n)
    ties <- if (s$heavy) "heavy ties" else "distinct times"
    m <- measure(n, s$heavy)
    med <- apply(m$runs, 1L, median)
    cat(sprintf("\nn = %d, p = %d, %s, 1 stratum, %d events (concordance %.4f, se %.5f)\n",
                n, p, ties, m$events, m$concordance, m$std_err))
    cat(sprintf("  %-50s %9s %9s %10s   %s\n", "", "median s", "x pass",
                "peak MiB", "runs"))
    cat(sprintf("  %-50s %9.4f %9s %10s   %s\n", "one risk-set pass",
                med[["pass"]], "1.00", "",
                paste(sprintf("%.4f", m$runs["pass", ]), collapse = " ")))
    for (k in names(m$memory)) {
        ratio <- med[[k]] / med[["pass"]]
        cat(sprintf("  %-50s %9.4f %9.2f %10.1f   %s\n", labels[[k]], med[[k]],
                    ratio, m$memory[[k]],
                    paste(sprintf("%.4f", m$runs[k, ]), collapse = " ")))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, ties = ties, measure = k,
            median_s = signif(med[[k]], 4L), pass_s = signif(med[["pass"]], 4L),
            over_pass = signif(ratio, 4L), peak_mib = round(m$memory[[k]], 1L),
            target = bench_target(ratio, 5))
        cat(sprintf("    at most five passes: %s\n", bench_target(ratio, 5)))
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "concordance.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "concordance.csv")))
