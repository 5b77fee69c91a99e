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
# further builds given by name must match the ordinary one too; those named
# *-unguarded are controls, which must differ where the machine has FMA
has_fma <- !is.na(control_fma) && control_fma > 0
for (name in args[-(1:4)]) {
    other <- readRDS(file.path(dirname(args[[1]]), paste0(name, ".rds")))
    control <- endsWith(name, "-unguarded")
    ok <- if (control) !has_fma || !identical(ordinary, other) else identical(ordinary, other)
    cat(sprintf("bit-exact: %s build %s (%d differing values)\n", name,
                if (identical(ordinary, other)) "identical" else "differs",
                differing(ordinary, other)))
    same <- same && ok
}
if (!same) quit(status = 1)
if (has_fma && identical(ordinary, unguarded)) {
    cat("bit-exact: the control used FMA yet matched: the battery cannot see contraction\n")
    quit(status = 1)
}
