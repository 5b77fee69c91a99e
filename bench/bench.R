# The benchmark suite: every case in a fresh R process (bench/case.R), the
# results in a CSV file and a log-log plot of pass time against n.
#   Rscript bench/bench.R floor.so out_dir
# BENCH_N, BENCH_P (comma-separated) and BENCH_SETTINGS (e.g.
# "heavy:1:efron,distinct:100:breslow") narrow the grid.  Cases whose data
# exceed 8 GB are skipped.  With BENCH_APPEND=1 the rows are added to an
# existing CSV file, and the plot and tables cover all of its rows.
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))
args <- commandArgs(trailingOnly = TRUE)
floor_so <- normalizePath(args[[1]])
out_dir <- args[[2]]
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

grid_env <- function(name, default) {
    value <- Sys.getenv(name, "")
    if (nzchar(value)) strsplit(value, ",")[[1]] else default
}
ns <- as.numeric(grid_env("BENCH_N", c("1e3", "1e4", "1e5", "1e6", "1e7")))
ps <- as.integer(grid_env("BENCH_P", c("1", "5", "20", "50", "100")))
settings <- grid_env("BENCH_SETTINGS", c(outer(
    c("heavy:1", "distinct:1", "heavy:100", "distinct:100"),
    c("breslow", "efron"), paste, sep = ":")))
settings <- do.call(rbind, strsplit(settings, ":"))

columns <- c("n", "p", "ties", "strata", "method", "iter", "flag", "fit_s",
             "pass_s", "floor_s", "ns_per_obs", "pass_over_floor", "data_bytes",
             "x_bytes", "baseline_rss", "data_rss", "fit_peak_rss", "fit_added_over_x")
csv <- file.path(out_dir, "bench.csv")
if (Sys.getenv("BENCH_APPEND") != "1" || !file.exists(csv))
    writeLines(paste(columns, collapse = ","), csv)

for (n in ns) for (p in ps) {
    if (n * (8 * p + 32) > 8e9) {
        cat(sprintf("skipped: n = %g, p = %d (data exceed 8 GB)\n", n, p))
        next
    }
    for (s in seq_len(nrow(settings))) {
        case <- c(format(n, scientific = FALSE), p, settings[s, 1], settings[s, 2],
                  settings[s, 3])
        row <- tail(bench_rscript("bench/case.R", c(case, floor_so)), 1)
        if (length(row) == 0 || length(strsplit(row, ",")[[1]]) != length(columns))
            stop("case failed: ", paste(case, collapse = " "))
        cat(row, "\n", sep = "", file = csv, append = TRUE)
        v <- strsplit(row, ",")[[1]]
        cat(sprintf("n = %-8s p = %-3s %-8s %3s strata %-7s  pass %9.3g s  floor %9.3g s  ratio %5s  %7s ns/obs  fit %8.3g s  iter %s\n",
                    case[1], p, case[3], case[4], case[5], as.numeric(v[9]),
                    as.numeric(v[10]), v[12], v[11], as.numeric(v[8]), v[6]))
    }
}

source(file.path("bench", "report.R"))
report(out_dir)
