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
