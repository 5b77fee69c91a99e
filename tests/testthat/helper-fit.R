# Calls the library's entry point on data that are already sorted, with the
# settings of the small examples as defaults.  Arguments are passed as
# variables, so R reports them as shared and the fit works on copies.
fit6 <- function(time, status, x = matrix(0, length(time), 0),
                 offset = rep(0, length(time)), weights = rep(1, length(time)),
                 strata = integer(length(time)), ties = 0L, max_iter = 10L,
                 eps = 1e-9, tol = 1e-9, init = rep(0, ncol(x)), scale = 0L) {
    if (!is.matrix(x)) x <- matrix(x, nrow = length(time))
    storage.mode(x) <- "double"
    .Call("coxfit6", as.integer(max_iter), as.double(time), as.integer(status),
          x, as.double(offset), as.double(weights), as.integer(strata),
          as.integer(ties), as.double(eps), as.double(tol), as.double(init),
          as.integer(scale), PACKAGE = "tolvanex")
}

# Log partial likelihood at coefficients b (no iteration, no rescaling).
loglik_at <- function(b, ...) fit6(..., init = b, max_iter = 0L, scale = 0L)$loglik[2]

# Random sorted data with strata, tied times, weights and offsets.
make_data <- function(n = 80, p = 3, n_strata = 2, seed = 1) {
    set.seed(seed)
    stratum <- sort(sample(n_strata, n, replace = TRUE))
    time <- sample(12, n, replace = TRUE)
    ord <- order(stratum, time)
    x <- matrix(rnorm(n * p), n, p)[ord, , drop = FALSE]
    list(time = as.double(time[ord]), status = rbinom(n, 1, 0.7),
         x = x, offset = rnorm(n, sd = 0.2), weights = runif(n, 0.5, 2),
         stratum = stratum[ord],
         strata = as.integer(c(diff(stratum[ord]) != 0, 1L)))
}

fit_data <- function(d, ...) {
    fit6(d$time, d$status, d$x, offset = d$offset, weights = d$weights,
         strata = d$strata, ...)
}
