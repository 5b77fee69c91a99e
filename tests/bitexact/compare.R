# Compares the saved batteries bit for bit: the native build must equal the
# ordinary one; the unguarded control must differ when it used FMA.
args <- commandArgs(trailingOnly = TRUE)
ordinary <- readRDS(args[[1]])
native <- readRDS(args[[2]])
unguarded <- readRDS(args[[3]])
control_fma <- suppressWarnings(as.integer(args[[4]]))

differing <- function(a, b) {
    sum(mapply(function(x, y) sum(!mapply(identical, unlist(x), unlist(y))), a, b))
}
values <- sum(lengths(lapply(ordinary, unlist)))
same <- identical(ordinary, native)
cat(sprintf("bit-exact: %d fits, %d values; native build %s (%d differing values)\n",
            length(ordinary), values, if (same) "identical" else "DIFFERS",
            differing(ordinary, native)))
cat(sprintf("bit-exact: unguarded control differs in %d values\n",
            differing(ordinary, unguarded)))
if (!same) quit(status = 1)
if (!is.na(control_fma) && control_fma > 0 && identical(ordinary, unguarded)) {
    cat("bit-exact: the control used FMA yet matched: the battery cannot see contraction\n")
    quit(status = 1)
}
