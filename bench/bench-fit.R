# Times the fit on n = 10^6 observations and p = 20 covariates, pre-sorted,
# through the library's entry point: whole fits and the cost of one pass.
# Run with `make bench` (or Rscript bench/bench-fit.R after `make build`).
library(tolvanex)

n <- as.integer(Sys.getenv("BENCH_N", "1000000"))
p <- as.integer(Sys.getenv("BENCH_P", "20"))
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

set.seed(20261220)
x <- matrix(rnorm(n * p), n, p)
beta <- seq(0.4, -0.4, length.out = p)
time <- ceiling(rexp(n, exp(drop(x %*% beta))) * 1000)
status <- rbinom(n, 1, 0.7)
ord <- order(time)
x <- x[ord, , drop = FALSE]
time <- as.double(time[ord])
status <- as.integer(status[ord])
zeros <- double(n)
ones <- rep(1, n)
ends <- integer(n)

best <- function(expr) {
    expr <- substitute(expr)
    min(replicate(reps, system.time(eval(expr, parent.frame(3)))[["elapsed"]]))
}
fit <- function(ties, max_iter) {
    .Call("coxfit6", max_iter, time, status, x[, , drop = FALSE], zeros, ones, ends,
          ties, 1e-9, .Machine$double.eps^0.75, double(p), 1L, PACKAGE = "tolvanex")
}

copy <- best(x[, , drop = FALSE])
cat(sprintf("n = %d, p = %d, best of %d runs; copying x takes %.3f s\n", n, p, reps, copy))
for (ties in 0:1) {
    r <- fit(ties, 20L)
    whole <- best(fit(ties, 20L))
    start <- best(fit(ties, 0L))
    two <- best(fit(ties, 2L))
    cat(sprintf("%-7s fit: %.3f s (%d iterations, flag %d); one pass %.3f s\n",
                c("Breslow", "Efron")[ties + 1], whole, r$iter, r$flag,
                (two - start) / 2))
}
