# The report of a benchmark run: a log-log plot of pass time against n (one
# panel per setting, one line per p, the floor dashed) and the tables the
# targets are stated in.  Used by bench.R; on its own:
#   Rscript bench/report.R out_dir
report <- function(out_dir) {
    csv <- file.path(out_dir, "bench.csv")
    results <- read.csv(csv)
    results <- results[order(results$n), ]
    ps <- sort(unique(results$p))
    results$setting <- with(results, paste(method, ties, paste(strata, "strata")))

    # Time per pass against n, one line per p, log-log; the floor dashed.
    png(file.path(out_dir, "bench.png"), width = 1600, height = 900, res = 110,
        type = "cairo")
    par(mfrow = c(2, 4), mar = c(4, 4, 2.5, 0.5))
    colours <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e")
    for (setting in unique(results$setting)) {
        r <- results[results$setting == setting, ]
        plot(range(results$n), range(c(results$pass_s, results$floor_s)), log = "xy",
             type = "n", xlab = "n", ylab = "seconds per pass", main = setting)
        for (i in seq_along(ps)) {
            rp <- r[r$p == ps[i], ]
            lines(rp$n, rp$pass_s, col = colours[i], lwd = 2, type = "o", pch = 16)
            lines(rp$n, rp$floor_s, col = colours[i], lty = 2)
        }
        legend("topleft", legend = paste("p =", ps), col = colours, lwd = 2, bty = "n",
               cex = 0.8)
    }
    invisible(dev.off())

    # The figures the targets are stated in.
    table_of <- function(rows, value, f) {
        if (nrow(rows) == 0) return(invisible())
        print(tapply(rows[[value]], rows[c("setting", "p")], f), digits = 3)
    }
    cat("\npass / floor (largest over n >= 1e5):\n")
    table_of(results[results$n >= 1e5, ], "pass_over_floor", max)
    cat("\nns per observation per pass, spread (max / min - 1) over n = 1e4 .. 1e7:\n")
    table_of(results[results$n >= 1e4, ], "ns_per_obs", function(v) max(v) / min(v) - 1)
    cat("\nwrote", csv, "and", file.path(out_dir, "bench.png"), "\n")
}

if (sys.nframe() == 0L) report(commandArgs(trailingOnly = TRUE)[[1]])
