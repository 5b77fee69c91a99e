# Draws the README's figure: survival curves of the two arms of the bundled
# leukaemia trial from a Cox fit, with 95% intervals as shaded bands.  The
# censoring marks are left off: both curves are of the one stratum, whose
# censored rows are all in the 6-MP arm.
#   R_LIBS=lib Rscript tools/survival-figure.R [file]
# writes man/figures/survival-curves.png by default.
library(tolvanex)

args <- commandArgs(trailingOnly = TRUE)
file <- if (length(args) >= 1L) args[[1L]] else file.path("man", "figures",
                                                            "survival-curves.png")
dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
if (!capabilities("png"))
    stop("this R cannot write PNG files (capabilities(\"png\") is FALSE)")

fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
curves <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP"),
                                                 row.names = c("placebo", "6-MP")))
grDevices::png(file, width = 1400, height = 1000, res = 200)
plot(curves, conf_int = "band", marks = FALSE, col = c("firebrick", "steelblue"),
     xlab = "Weeks in remission", ylab = "Probability still in remission",
     main = "Leukaemia trial: survival curves, 95% intervals")
invisible(grDevices::dev.off())
cat("written to", file, "\n")
print(curves)
