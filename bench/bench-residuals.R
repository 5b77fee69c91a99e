# The cost of each residual type and of the robust variance, against one
# risk-set pass of the fit measured in the same run.
#   Rscript bench/bench-residuals.R [out_dir]
# p = 20, Efron ties, case weights and offsets, rows in random order: at
# n = 10^6 with heavy ties (times on a grid of 1/20) and with distinct times,
# then once at n = 10^7 with distinct times.  BENCH_RESIDUALS_N gives the two
# n (default "1e6,1e7"; NA skips one).  Besides the residuals: an n x p
# matrix of zeros (the cost of allocating an output of that size, which no
# per-row residual can avoid) and x[order, ] (one permutation of the
# covariates into sorted order, which sums in sorted order need), as
# references; the sandwich alone (one walk at the estimate,
# every row its own cluster), and the robust variance as the fit adds it
# (the sandwich and the robust score test, two walks) with every row its own
# cluster and with clusters of about five rows.  Writes residuals.csv to
# out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_RESIDUALS_N", "1e6,1e7")
p <- 20L
out_dir <- bench_out_dir()

measure <- function(n, heavy, rounds) {
    d <- bench_data(n, p, heavy, ids = TRUE)
    fit <- bench_fit(d)
    src <- tolvanex:::matrix_source(d$x)
    robust <- function(cluster) tolvanex:::add_robust(
        fit, src, d$time, d$status, NULL, d$weights, d$offset, cluster, NULL)
    b <- coef(fit)
    types <- c("martingale", "deviance", "score", "schoenfeld", "scaled_schoenfeld",
               "dfbeta", "dfbetas")
    steps <- c(
        list(zeros = function() matrix(0, n, p),
             permute = function() d$x[fit$order, , drop = FALSE]),
        stats::setNames(lapply(types, function(type) function() residuals(fit, type)),
                        types),
        list(sandwich = function() tolvanex:::residual_walk(
                 "sandwich", fit$order, d$time, d$status, d$weights, d$offset,
                 fit$offset_shift, NULL, d$x, b, fit$means, !fit$aliased, fit$ties,
                 var = fit$var),
             robust_rows = function() robust(NULL),
             robust_ids = function() robust(d$id)))
    runs <- bench_runs(c(bench_pass(fit, d), steps), rounds)
    memory <- vapply(steps, peak_mib, double(1))
    list(runs = runs, memory = memory, events = sum(d$status),
         event_times = nrow(cox_baseline_hazard(fit)))
}

labels <- c(zeros = "an n x p matrix of zeros (allocation alone)",
            permute = "x[order, ]: the covariates in sorted order",
            martingale = "residuals(type = \"martingale\")",
            deviance = "residuals(type = \"deviance\")",
            score = "residuals(type = \"score\")",
            schoenfeld = "residuals(type = \"schoenfeld\")",
            scaled_schoenfeld = "residuals(type = \"scaled_schoenfeld\")",
            dfbeta = "residuals(type = \"dfbeta\")",
            dfbetas = "residuals(type = \"dfbetas\")",
            sandwich = "sandwich V B V alone, every row a cluster",
            robust_rows = "robust variance + score test, robust = TRUE",
            robust_ids = "robust variance + score test, cluster = id")
settings <- list(list(n = ns[1L], heavy = TRUE, rounds = 3L),
                 list(n = ns[1L], heavy = FALSE, rounds = 3L),
                 list(n = ns[2L], heavy = FALSE, rounds = 3L))
rows <- list()
for (s in settings) {
    if (is.na(s$n)) next
    n <- as.integer(s$n)
    m <- measure(n, s$heavy, s$rounds)
    med <- apply(m$runs, 1L, median)
    setting <- if (s$heavy) "heavy ties" else "distinct times"
    cat(sprintf("\nn = %d, p = %d, %s (%d event times), Efron, 1 stratum, %d events\n",
                n, p, setting, m$event_times, m$events))
    cat(sprintf("  %-48s %9s %9s %10s   %s\n", "", "median s", "x pass", "peak MiB",
                "runs"))
    cat(sprintf("  %-48s %9.4f %9s %10s   %s\n", "one risk-set pass", med[["pass"]],
                "1.00", "", paste(sprintf("%.4f", m$runs["pass", ]), collapse = " ")))
    for (k in names(m$memory)) {
        ratio <- med[[k]] / med[["pass"]]
        reference <- k %in% c("zeros", "permute")
        target <- if (reference) "reference" else bench_target(ratio, 1)
        cat(sprintf("  %-48s %9.4f %9.2f %10.1f   %s  %s\n", labels[[k]], med[[k]],
                    ratio, m$memory[[k]],
                    paste(sprintf("%.4f", m$runs[k, ]), collapse = " "),
                    if (reference) "" else paste("at most one pass:", target)))
        rows[[length(rows) + 1L]] <- data.frame(
            n = n, p = p, setting = setting, measure = k,
            median_s = signif(med[[k]], 4L), pass_s = signif(med[["pass"]], 4L),
            over_pass = signif(ratio, 4L), peak_mib = round(m$memory[[k]], 1L),
            target = target)
    }
    rm(m)
    invisible(gc())
}
utils::write.csv(do.call(rbind, rows), file.path(out_dir, "residuals.csv"),
                 row.names = FALSE)
cat("\n\"x pass\" divides by one risk-set pass of the fit, without a fresh copy of x\n")
cat(sprintf("written to %s\n", file.path(out_dir, "residuals.csv")))
