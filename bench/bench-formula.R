# The cost of the formula interface: cox_fit() on a data frame against
# cox_fit_matrix() on the same data as a matrix, in time per fit and in peak
# memory.
#   Rscript bench/bench-formula.R [out_dir]
# n = 10^6 by default (BENCH_FORMULA_N changes it), p = 10 numeric columns,
# times on a grid of 1/20 (heavy ties), case weights, one stratum.  Writes
# formula.csv to out_dir (build/bench/results by default).
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_FORMULA_N", "1000000")[1L])
p <- 10L
names_x <- paste0("x", seq_len(p))
formula <- stats::as.formula(paste("cbind(time, status) ~",
                                   paste(names_x, collapse = " + ")))

# Times on a grid of 1/20 (heavy ties) and case weights (no offsets).  The
# covariates are drawn straight into the matrix or into the columns of the
# data frame (or both), so that making them peaks little above the data
# themselves.
make_data <- function(as_matrix, as_frame) {
    d <- bench_data(n, p, heavy = TRUE, seed = 20261221, offsets = FALSE,
                    covariates = if (!as_frame) "matrix" else if (as_matrix) "both"
                                 else "columns", by_column = TRUE)
    frame <- if (as_frame) list2DF(c(list(time = d$time, status = d$status), d$columns,
                                     list(w = d$weights)))
    list(x = d$x, d = frame, time = d$time, status = d$status, w = d$weights)
}

fit_formula <- function(d) cox_fit(formula, data = d, weights = w)
fit_matrix <- function(x, time, status, w) cox_fit_matrix(x, time, status, weights = w)

mib <- function(field) bench_proc_bytes(field) / 2^20

# Peak memory, in a fresh process per interface holding only the data that
# interface takes.  The high-water mark is not reset: it is read once the data
# exist and again after one fit, and the peak the fit adds is counted from the
# resident size just before the fit.  R's own view is the "max used" of the
# heap (Ncells and Vcells) after a gc(reset = TRUE) just before the fit.
# Prints one line: resident size, high-water mark before and after, R's used
# and max used (all in MiB).
if (nzchar(mode <- Sys.getenv("BENCH_FORMULA_MODE"))) {
    data <- make_data(as_matrix = mode == "matrix", as_frame = mode == "formula")
    if (mode == "formula") {
        d <- data$d
    } else {
        x <- data$x; time <- data$time; status <- data$status; w <- data$w
    }
    rm(data)
    invisible(gc())
    g0 <- gc(reset = TRUE)
    rss0 <- mib("VmRSS")
    hwm0 <- mib("VmHWM")
    fit <- if (mode == "formula") fit_formula(d) else fit_matrix(x, time, status, w)
    hwm1 <- mib("VmHWM")
    g1 <- gc()
    cat(sprintf("%.1f %.1f %.1f %.1f %.1f\n", rss0, hwm0, hwm1,
                sum(g0[, 2L]), sum(g1[, 6L])))
    quit(save = "no")
}

out_dir <- bench_out_dir()

data <- make_data(as_matrix = TRUE, as_frame = TRUE)
d <- data$d
x <- data$x
rm(data)
data_mib <- as.numeric(object.size(d)) / 2^20
cat(sprintf("n = %d, p = %d, times on a grid of 1/20 (%d distinct), %.1f%% censored, weights\n",
            n, p, length(unique(d$time)), 100 * mean(d$status == 0)))
cat(sprintf("the data frame is %.1f MiB, the matrix x %.1f MiB\n", data_mib,
            as.numeric(object.size(x)) / 2^20))

# Time per fit: one warm-up of each, then 3 rounds that alternate the two
# interfaces, so that a slow spell of the machine weighs on both.
run_formula <- function() fit_formula(d)
run_matrix <- function() fit_matrix(x, d$time, d$status, d$w)
ff <- run_formula()
fm <- run_matrix()
same <- identical(coef(ff), coef(fm)) && identical(ff$loglik, fm$loglik)
if (!isTRUE(all.equal(coef(ff), coef(fm), tolerance = 1e-10)))
    stop("the two interfaces give different coefficients")
rm(ff, fm)
times <- bench_runs(list(formula = run_formula, matrix = run_matrix), 3L,
                    warm = character())
fit_s <- apply(times, 1L, median)

peak <- c(formula = NA, matrix = NA)
mem <- NULL
if (file.exists("/proc/self/status")) {
    mem <- t(vapply(c("formula", "matrix"), function(mode) {
        out <- bench_rscript(bench_script(), env = paste0("BENCH_FORMULA_MODE=", mode))
        v <- as.numeric(strsplit(utils::tail(out, 1L), " ")[[1L]])
        if (length(v) != 5L || anyNA(v)) stop("the memory run failed: ", mode)
        v
    }, double(5)))
    colnames(mem) <- c("rss_before", "hwm_before", "hwm_after", "r_used_before",
                       "r_max_used")
}

result <- data.frame(interface = c("formula", "matrix"), n = n, p = p,
                     fit_s = unname(fit_s), run1_s = times[, 1L],
                     run2_s = times[, 2L], run3_s = times[, 3L])
if (!is.null(mem)) {
    result$rss_before_mib <- mem[, "rss_before"]
    result$hwm_before_mib <- mem[, "hwm_before"]
    result$peak_mib <- mem[, "hwm_after"]
    result$peak_added_mib <- mem[, "hwm_after"] - mem[, "rss_before"]
    result$r_used_before_mb <- mem[, "r_used_before"]
    result$r_peak_mb <- mem[, "r_max_used"]
    result$r_peak_added_mb <- mem[, "r_max_used"] - mem[, "r_used_before"]
}
ratio <- result[1L, ]
ratio$interface <- "formula/matrix"
num <- vapply(result, is.numeric, logical(1)) & !names(result) %in% c("n", "p")
ratio[num] <- result[1L, num] / result[2L, num]
table <- rbind(result, ratio)
table[num] <- lapply(table[num], signif, 4L)
utils::write.csv(table, file.path(out_dir, "formula.csv"), row.names = FALSE)

cat(sprintf("\ntime per fit (median of 3 alternating runs after a warm-up); coefficients %s\n",
            if (same) "bit-identical" else "equal to 1e-10, not bit-identical"))
cat(sprintf("  %-16s %8s   %s\n", "", "median", "runs"))
for (i in 1:2)
    cat(sprintf("  %-16s %7.3f s   %s\n", c("cox_fit", "cox_fit_matrix")[i], fit_s[i],
                paste(sprintf("%.3f", times[i, ]), collapse = " ")))
verdict <- function(r, target) sprintf("%.3f (target <= %.2f: %s)", r, target,
                                       if (r <= target) "met" else "NOT met")
if (!is.null(mem)) {
    cat("\npeak memory of one fit, a fresh process per interface holding only its data\n")
    cat(sprintf("  %-16s %12s %12s %12s %12s %12s %12s\n", "", "RSS before", "HWM before",
                "peak (HWM)", "peak added", "R peak", "R peak added"))
    cat(sprintf("  %-16s %12s %12s %12s %12s %12s %12s\n", "", "MiB", "MiB", "MiB", "MiB",
                "max used Mb", "Mb"))
    for (i in 1:2)
        cat(sprintf("  %-16s %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f\n",
                    c("cox_fit", "cox_fit_matrix")[i], result$rss_before_mib[i],
                    result$hwm_before_mib[i], result$peak_mib[i],
                    result$peak_added_mib[i], result$r_peak_mb[i],
                    result$r_peak_added_mb[i]))
    if (any(mem[, "hwm_after"] <= mem[, "hwm_before"]))
        cat("  (a fit whose peak (HWM) equals its HWM before peaked no higher than",
            "building the data: its peak added is an upper bound)\n")
}
cat("\nformula/matrix\n")
cat("  time per fit          ", verdict(ratio$fit_s, 1.25), "\n")
if (!is.null(mem)) {
    cat("  peak memory (total)   ", verdict(ratio$peak_mib, 1.3), "\n")
    cat("  peak memory (added)   ", verdict(ratio$peak_added_mib, 1.3), "\n")
    cat(sprintf("  R peak (max used): total %.3f, added %.3f\n", ratio$r_peak_mb,
                ratio$r_peak_added_mb))
}
cat(sprintf("\nwritten to %s\n", file.path(out_dir, "formula.csv")))
cat("run with: R_LIBS=lib Rscript bench/bench-formula.R [out_dir]",
    "(BENCH_FORMULA_N sets n; make bench runs it into build/bench/results)\n")
