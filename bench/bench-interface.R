# The cost of the R layer: cox_fit_matrix() against the bare .Call on the same
# pre-sorted data (n = 10^6, p = 20 by default), and the peak resident memory
# each adds over the data it is given.  Run with `make bench`; BENCH_INTERFACE_N,
# BENCH_INTERFACE_P and BENCH_INTERFACE_REPS change the size and the runs.
library(tolvanex)

n <- as.integer(Sys.getenv("BENCH_INTERFACE_N", "1000000"))
p <- as.integer(Sys.getenv("BENCH_INTERFACE_P", "20"))
reps <- as.integer(Sys.getenv("BENCH_INTERFACE_REPS", "5"))

make_data <- function(sorted) {
    set.seed(20261220)
    x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", seq_len(p))))
    time <- as.double(ceiling(rexp(n, exp(drop(x %*% seq(0.4, -0.4, length.out = p)))) * 1000))
    status <- rbinom(n, 1, 0.7)
    if (sorted) {
        ord <- order(time)
        x <- x[ord, , drop = FALSE]
        time <- time[ord]
        status <- status[ord]
    }
    list(x = x, time = time, status = as.integer(status))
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
    status_kb <- function(field) {
        line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
        as.numeric(gsub("[^0-9]", "", line))
    }
    writeLines("5", "/proc/self/clear_refs")
    before <- status_kb("VmRSS")
    fit <- if (mode == "bare") bare(d, 1L) else wrapped(d, 1L)
    cat(sprintf("%.1f\n", (status_kb("VmHWM") - before) / 1024))
    quit(save = "no")
}

d <- make_data(sorted = TRUE)
size_x <- as.numeric(object.size(d$x)) / 2^20
best <- function(f) min(replicate(reps, system.time(f())[["elapsed"]]))
cat(sprintf("n = %d, p = %d, pre-sorted data, best of %d runs\n", n, p, reps))
for (ties in 0:1) {
    t_bare <- best(function() bare(d, ties))
    t_wrap <- best(function() wrapped(d, ties))
    cat(sprintf("%-7s bare .Call %.3f s, cox_fit_matrix %.3f s: the R layer adds %.1f%%\n",
                c("Breslow", "Efron")[ties + 1L], t_bare, t_wrap,
                100 * (t_wrap / t_bare - 1)))
}

if (file.exists("/proc/self/clear_refs")) {
    script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
    peak <- function(mode) {
        out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                       stdout = TRUE, env = paste0("BENCH_MEMORY_MODE=", mode))
        as.numeric(utils::tail(out, 1))
    }
    cat(sprintf("peak memory added by one Efron fit (x itself is %.1f MiB):\n", size_x))
    for (mode in c("bare", "sorted", "unsorted"))
        cat(sprintf("  %-34s %7.1f MiB\n", c(bare = "bare .Call, pre-sorted",
                                               sorted = "cox_fit_matrix, pre-sorted",
                                               unsorted = "cox_fit_matrix, unsorted")[[mode]],
                    peak(mode)))
}
