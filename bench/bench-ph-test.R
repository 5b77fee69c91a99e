# The cost of the proportional-hazards test, against one risk-set pass of
# the fit measured in the same run.
#   Rscript bench/bench-ph-test.R [out_dir]
# p = 20, one stratum, case weights and offsets, Efron ties: n = 10^6 with
# heavy ties (times on a grid of 1/20) and with distinct times, then n = 10^7
# with distinct times.  cox_ph_test() with each transform of time.
# BENCH_PH_N gives the n of the first two settings and of the last (default
# "1e6,1e7"; NA skips one).  Writes ph_test.csv to out_dir
# (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_PH_N", "1e6,1e7")
p <- 20L
out_dir <- bench_out_dir()

transforms <- c("km", "rank", "identity", "log")

measure <- function(n, heavy) {
    d <- bench_data(n, p, heavy)
    fit <- bench_fit(d)
    tests <- lapply(transforms, function(tr) function() cox_ph_test(fit, tr))
    names(tests) <- transforms
    rounds <- if (n > 5e6) 3L else 5L
    runs <- bench_runs(c(bench_pass(fit, d), tests), rounds)
    memory <- vapply(tests, peak_mib, double(1))
    list(runs = runs, memory = memory, events = sum(d$status),
         times = length(unique(d$time)))
}

settings <- list(list(n = ns[1L], heavy = TRUE), list(n = ns[1L], heavy = FALSE),
                 list(n = ns[2L], heavy = FALSE))
rows <- list()
for (s in settings) {
    if (is.na(s$n)) next
    n <- as.integer(s$n)
    m <- measure(n, s$heavy)
    med <- apply(m$runs, 1L, median)
    ties <- if (s$heavy) "heavy ties" else "distinct times"
    cat(sprintf("\nn = %d, p = %d, %s (%d distinct), 1 stratum, %d events, Efron\n",
                n, p, ties, m$times, m$events))
    cat(sprintf("  %-36s %9s %9s %10s   %s\n", "", "median s", "x pass",
                "peak MiB", "runs"))
    cat(sprintf("  %-36s %9.4f %9s %10s   %s\n", "one risk-set pass",
                med[["pass"]], "1.00", "",
                paste(sprintf("%.4f", m$runs["pass", ]), collapse = " ")))
    for (k in names(m$memory)) {
        ratio <- med[[k]] / med[["pass"]]
        cat(sprintf("  %-36s %9.4f %9.2f %10.1f   %s\n",
                    sprintf("cox_ph_test(transform = \"%s\")", k), med[[k]], ratio,
                    m$memory[[k]], paste(sprintf("%.4f", m$runs[k, ]), collapse = " ")))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, times = ties, transform = k,
            median_s = signif(med[[k]], 4L), pass_s = signif(med[["pass"]], 4L),
            over_pass = signif(ratio, 4L), peak_mib = round(m$memory[[k]], 1L),
            target = bench_target(ratio, 1))
        cat(sprintf("    at most one pass: %s\n", bench_target(ratio, 1)))
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "ph_test.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "ph_test.csv")))
