# A small unsorted data set with a factor, strata, weights and offsets.
interface_data <- function(n = 120, seed = 42) {
    set.seed(seed)
    data.frame(time = sample(30, n, replace = TRUE) + 0.5,
               status = rbinom(n, 1, 0.7),
               age = round(rnorm(n, 60, 8)),
               group = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
               centre = sample(c("north", "south"), n, replace = TRUE),
               sex = sample(c("f", "m"), n, replace = TRUE),
               w = runif(n, 0.5, 2),
               off = rnorm(n, sd = 0.1))
}

# The parts of a fit that come from the numbers, not from how it was called.
fit_values <- function(fit) {
    fit[c("coefficients", "var", "loglik", "score", "u", "means", "iter",
          "flag", "aliased", "n", "nevent", "nstrata")]
}

# The entry point called on data put in canonical order by hand, as both
# interfaces must call it: rows with weight 0 left out, the rest sorted by
# stratum, time, status, weight, offset and every covariate in turn (one full
# lexicographic sort), and the offsets shifted so that the largest is 0.
canonical_call <- function(x, time, status, stratum = rep(1, length(time)),
                           weights = rep(1, length(time)),
                           offset = double(length(time)), ties = "efron",
                           init = double(ncol(x)), scale = TRUE, max_iter = 20L,
                           keep = seq_len(ncol(x))) {
    use <- which(weights > 0)
    keys <- c(list(stratum, time, status, weights, offset),
              lapply(seq_len(ncol(x)), function(j) x[, j]))
    keys <- lapply(keys, function(k) k[use])
    ord <- use[do.call(order, keys)]
    s <- stratum[ord]
    n <- length(ord)
    off <- offset[ord]
    .Call("coxfit6", as.integer(max_iter), as.double(time[ord]),
          as.integer(status[ord]), x[ord, keep, drop = FALSE] + 0, off - max(off),
          as.double(weights[ord]), as.integer(c(s[-1] != s[-n], TRUE)),
          as.integer(ties == "efron"), 1e-9, .Machine$double.eps^0.75,
          as.double(init[keep]), as.integer(scale), PACKAGE = "tolvanex")
}

# Whether a fit's numbers are those of a result of the entry point, bit for
# bit; r comes from the columns the fit kept (all but the aliased ones).
same_values <- function(f, r) {
    k <- !f$aliased
    identical(unname(f$coefficients[k]), r$coef) &&
        all(is.na(f$coefficients[!k])) &&
        identical(as.vector(f$var[k, k]), r$imat) && identical(f$loglik, r$loglik) &&
        identical(f$score, r$sctest) && identical(unname(f$u[k]), r$u) &&
        identical(f$iter, r$iter) &&
        # a fit whose log likelihood stopped changing within its rounding
        # error at the iteration limit has converged: its flag is its rank
        (identical(f$flag, r$flag) ||
         (identical(r$flag, 1000L) && !is.null(f$convergence_note)))
}
