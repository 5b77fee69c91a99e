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
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_INTERVALS_CONCORDANCE_N", "1e6")
p <- 20L
out_dir <- bench_out_dir()

measure <- function(n, heavy) {
    d <- bench_data(n, p, heavy, seed = 20261222 + heavy, start = TRUE)
    fit <- bench_fit(d)
    measures <- list(
        own_rows = function() cox_concordance(fit),
        new_rows = function() cox_concordance(fit, newdata = d$x, time = d$time,
                                              status = d$status, start = d$start))
    runs <- bench_runs(c(bench_pass(fit, d), measures), 3L)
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
cat("\n\"x pass\" divides by one interval risk-set pass, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "intervals-concordance.csv")))
