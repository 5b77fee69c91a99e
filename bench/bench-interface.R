# The cost of the R layer: cox_fit_matrix() against the bare .Call on the same
# pre-sorted data (n = 10^6, p = 20 by default), and the peak resident memory
# each adds over the data it is given.  Run with `make bench`; BENCH_INTERFACE_N,
# BENCH_INTERFACE_P and BENCH_INTERFACE_REPS change the size and the runs.
library(tolvanex)
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

n <- as.integer(bench_sizes("BENCH_INTERFACE_N", "1000000")[1L])
p <- as.integer(Sys.getenv("BENCH_INTERFACE_P", "20"))
reps <- as.integer(Sys.getenv("BENCH_INTERFACE_REPS", "5"))

# Times on a grid of 1/1000, no weights or offsets; sorted by time or in the
# order they were drawn.
make_data <- function(sorted) {
    bench_data(n, p, heavy = TRUE, grid = 1000, seed = 20261220, weighted = FALSE,
               sorted = sorted)
}

bare <- function(d, ties) {
    .Call("coxfit6", 20L, d$time, d$status, d$x, double(n), rep(1, n), integer(n),
          ties, 1e-9, .Machine$double.eps^0.75, double(p), 1L, PACKAGE = "tolvanex")
}
wrapped <- function(d, ties) {
    cox_fit_matrix(d$x, d$time, d$status, ties = c("breslow", "efron")[ties + 1L])
}

# Peak memory is measured in a fresh process: the kernel's high-water mark is
# reset once the data exist, so the peak counts only what the fit adds.
if (nzchar(mode <- Sys.getenv("BENCH_MEMORY_MODE"))) {
    d <- make_data(sorted = mode != "unsorted")
    invisible(gc())
    bench_reset_peak()
    before <- bench_proc_bytes("VmRSS")
    fit <- if (mode == "bare") bare(d, 1L) else wrapped(d, 1L)
    cat(sprintf("%.1f\n", (bench_proc_bytes("VmHWM") - before) / 2^20))
    quit(save = "no")
}

d <- make_data(sorted = TRUE)
size_x <- as.numeric(object.size(d$x)) / 2^20
cat(sprintf("n = %d, p = %d, pre-sorted data, best of %d runs\n", n, p, reps))
for (ties in 0:1) {
    runs <- bench_runs(list(bare = function() bare(d, ties),
                            wrapped = function() wrapped(d, ties)),
                       reps, warm = character())
    t_bare <- min(runs["bare", ])
    t_wrap <- min(runs["wrapped", ])
    cat(sprintf("%-7s bare .Call %.3f s, cox_fit_matrix %.3f s: the R layer adds %.1f%%\n",
                c("Breslow", "Efron")[ties + 1L], t_bare, t_wrap,
                100 * (t_wrap / t_bare - 1)))
}

if (file.exists("/proc/self/clear_refs")) {
    peak <- function(mode) {
        out <- bench_rscript(bench_script(), env = paste0("BENCH_MEMORY_MODE=", mode))
        as.numeric(utils::tail(out, 1))
    }
    cat(sprintf("peak memory added by one Efron fit (x itself is %.1f MiB):\n", size_x))
    for (mode in c("bare", "sorted", "unsorted"))
        cat(sprintf("  %-34s %7.1f MiB\n", c(bare = "bare .Call, pre-sorted",
                                               sorted = "cox_fit_matrix, pre-sorted",
                                               unsorted = "cox_fit_matrix, unsorted")[[mode]],
                    peak(mode)))
}
