# Runs a battery of fits with the tolvanex installed in the library given as
# the first argument and saves every result to the file given as the second.
args <- commandArgs(trailingOnly = TRUE)
library(tolvanex, lib.loc = args[[1]])

fit6 <- function(d, ties, scale = 0L, max_iter = 20L, init = rep(0, ncol(d$x))) {
    .Call("coxfit6", as.integer(max_iter), d$time, d$status, d$x + 0, d$offset,
          d$weights, d$strata, as.integer(ties), 1e-9, .Machine$double.eps^0.75,
          init, as.integer(scale), PACKAGE = "tolvanex")
}
simulate <- function(n, p, n_strata, seed, tie_grid = 25) {
    set.seed(seed)
    stratum <- sort(sample(n_strata, n, replace = TRUE))
    x <- matrix(rnorm(n * p), n, p)
    time <- ceiling(rexp(n, exp(drop(x %*% seq(0.5, -0.5, length.out = p)))) * tie_grid)
    ord <- order(stratum, time)
    list(time = as.double(time[ord]), status = rbinom(n, 1, 0.75),
         x = x[ord, , drop = FALSE], offset = rnorm(n, sd = 0.1),
         weights = runif(n, 0.5, 2),
         strata = as.integer(c(diff(stratum[ord]) != 0, 1L)))
}

leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "tolvanex"))
leuk <- leuk[order(leuk$time), ]
leukemia <- list(time = as.double(leuk$time), status = as.integer(leuk$status),
                 x = cbind(control = as.double(leuk$group == "control"),
                           pair = as.double(leuk$pair)),
                 offset = double(42), weights = rep(1, 42), strata = integer(42))
worked <- list(time = as.double(1:6), status = c(1L, 0L, 1L, 1L, 0L, 1L),
               x = matrix(c(0.5, 1.2, -0.3, 0.8, 2.0, -1.0)), offset = double(6),
               weights = rep(1, 6), strata = integer(6))
halving <- list(time = as.double(1:4), status = c(1L, 0L, 0L, 0L),
                x = matrix(c(-1, -1, -2, 1)), offset = double(4),
                weights = rep(1, 4), strata = integer(4))

data <- list(small = simulate(200, 3, 2, 1), wide = simulate(600, 13, 3, 2),
             coarse = simulate(400, 6, 1, 3, tie_grid = 3))
dup <- data$small
dup$x <- cbind(dup$x, dup$x[, 1] + dup$x[, 2], dup$x[, 3])

results <- list(
    worked = fit6(worked, 0L), halving = fit6(halving, 0L, init = 2),
    leukemia_breslow = fit6(leukemia, 0L, scale = 1L),
    leukemia_efron = fit6(leukemia, 1L, scale = 1L),
    dependent = fit6(dup, 1L, scale = 1L),
    limit = fit6(data$wide, 1L, max_iter = 2L)
)
for (name in names(data)) for (ties in 0:1) for (scale in 0:1)
    results[[sprintf("%s_%d_%d", name, ties, scale)]] <- fit6(data[[name]], ties, scale)
# the concordance count at fitted coefficients, from the sorted order and
# from rows it sorts itself
wide <- data$wide
codes <- as.integer(cumsum(c(1L, wide$strata[-length(wide$strata)])))
at <- results$wide_1_0
for (how in c("sorted", "unsorted"))
    results[[paste0("concordance_", how)]] <- .Call(
        "cox_concordance_count", if (how == "sorted") seq_along(wide$time), NULL, NULL,
        wide$time, wide$status, if (how == "sorted") wide$weights else rep(1, 600),
        wide$offset, 0, codes, wide$x, at$coef, at$means, rep(TRUE, ncol(wide$x)), 1L,
        PACKAGE = "tolvanex")
# and of interval rows, some entering late, from both
late_start <- wide$time - 1 - seq_along(wide$time) %% 7
for (how in c("sorted", "unsorted"))
    results[[paste0("concordance_intervals_", how)]] <- .Call(
        "cox_concordance_count", if (how == "sorted") seq_along(wide$time),
        if (how == "sorted") order(codes, late_start), late_start,
        wide$time, wide$status, if (how == "sorted") wide$weights else rep(1, 600),
        wide$offset, 0, codes, wide$x, at$coef, at$means, rep(TRUE, ncol(wide$x)), 1L,
        PACKAGE = "tolvanex")

# the residual walk at those fits: every per-row and per-event type, and the
# sandwich with clusters
walk <- function(d, ties, what, fit, cluster = NULL) {
    n <- length(d$time)
    p <- ncol(d$x)
    .Call("cox_residual_walk", seq_len(n), NULL, NULL, d$time, d$status, d$weights,
          d$offset, 0,
          as.integer(1L + cumsum(c(0L, d$strata[-n]))), d$x, fit$coef, colMeans(d$x),
          rep(TRUE, p), as.integer(ties), what, matrix(fit$imat, p), cluster,
          PACKAGE = "tolvanex")
}
for (name in c("small", "coarse")) for (ties in 0:1) {
    fit <- results[[sprintf("%s_%d_0", name, ties)]]
    for (what in c("martingale", "score", "dfbeta", "scaled_schoenfeld", "sandwich"))
        results[[sprintf("%s_%d_%s", name, ties, what)]] <- walk(
            data[[name]], ties, what, fit,
            if (what == "sandwich") rep_len(1:25, length(data[[name]]$time)))
}

# the fit of interval data: rows leaving the risk set, the late entries with
# huge risks, so that the sums are formed again after they leave
intervals <- function(d, ties) {
    n <- length(d$time)
    start <- d$time - 1 - seq_len(n) %% 7
    late <- start > stats::median(start)
    stratum <- 1L + c(0L, cumsum(d$strata)[-n])
    .Call("coxfit_intervals", 20L, start, d$time, d$status, d$x + 0,
          d$offset + ifelse(late, 15, 0), d$weights, d$strata,
          order(stratum, start), as.integer(ties), 1e-9, .Machine$double.eps^0.75,
          rep(0, ncol(d$x)), 1L, PACKAGE = "tolvanex")
}
for (name in c("small", "wide")) for (ties in 0:1)
    results[[sprintf("intervals_%s_%d", name, ties)]] <- intervals(data[[name]], ties)
saveRDS(results, args[[2]])
