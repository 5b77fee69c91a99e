# Deterministic data for the recorded-results test.  The numbers come from a
# Park-Miller generator in exact double arithmetic rather than R's RNG, so
# the data are the same on every R version.  n = 3000 sorted observations in
# 9 strata: five with times on a coarse grid (heavy ties), four with nearly
# distinct times; about a third censored; case weights on a 1/64 grid;
# small offsets; p = 11 covariates on different scales.
recorded_data <- function(n = 3000L, p = 11L) {
    state <- 20261220
    uniform <- function(len) {
        u <- numeric(len)
        for (k in seq_len(len)) {
            state <<- (48271 * state) %% 2147483647
            u[k] <- state / 2147483647
        }
        u
    }
    stratum <- sort(1L + floor(uniform(n) * 9))
    x <- matrix(uniform(n * p) - 0.5, n, p)
    x <- sweep(x, 2, c(1, 2, 0.5, 4, 1, 1, 3, 0.25, 1, 2, 8), `*`)
    x[, 3] <- round(x[, 3] * 4)  # a discrete covariate
    eta <- drop(x %*% seq(0.3, -0.3, length.out = p)) / 2
    time <- -log(uniform(n)) / exp(eta)
    coarse <- stratum <= 5
    time[coarse] <- ceiling(time[coarse] * 4)
    time[!coarse] <- ceiling(time[!coarse] * 1e6)
    status <- as.integer(uniform(n) < 0.66)
    weights <- round(0.5 + uniform(n) * 1.5, 6) + 0
    weights <- round(weights * 64) / 64
    offset <- round((uniform(n) - 0.5) * 0.2, 3)
    ord <- order(stratum, time)
    list(time = time[ord], status = status[ord], x = x[ord, , drop = FALSE],
         offset = offset[ord], weights = weights[ord],
         strata = as.integer(c(diff(stratum[ord]) != 0, 1L)))
}

# The fits whose every double is recorded: both tie methods, with and without
# rescaling, the first pass alone (its own grouping of the information), data
# whose cross-products overflow, so that non-finite values flow through, and
# models with fewer covariates (1, 5 and 8), which the pass treats apart.
recorded_fits <- function(d = recorded_data()) {
    p <- ncol(d$x)
    call <- function(ties, scale, max_iter = 25L, init = double(p), x = d$x,
                     weights = d$weights, offset = d$offset) {
        .Call("coxfit6", as.integer(max_iter), d$time, d$status, x, offset,
              weights, d$strata, as.integer(ties), 1e-10,
              .Machine$double.eps^0.75, init, as.integer(scale),
              PACKAGE = "tolvanex")
    }
    init <- seq(-0.05, 0.05, length.out = p)
    # 1e200 and 1e300 are written in hex: R reads decimal numbers in long
    # double arithmetic, which valgrind carries out in double, so that a
    # decimal literal with a large exponent can come out a few units off.
    huge <- d$x
    huge[2500, 4] <- 0x1.4e718d7d7625ap+664  # 1e200
    inf_weight <- d$weights
    inf_weight[100] <- Inf
    # an event alone at its time whose x * risk overflows while its risk
    # (clamped linear predictor 22) stays finite
    inf_term <- d$x
    inf_term[2500, 4] <- 0x1.7e43c8800759cp+996  # 1e300
    big_offset <- d$offset
    big_offset[2500] <- 30
    few <- function(ties, k, scale = 0L)
        call(ties, scale, init = double(k), x = d$x[, seq_len(k), drop = FALSE])
    list(breslow = call(0L, 0L), efron = call(1L, 0L),
         breslow_p1 = few(0L, 1L), efron_p1 = few(1L, 1L),
         breslow_p5 = few(0L, 5L, 1L), efron_p5 = few(1L, 5L, 1L),
         breslow_p8 = few(0L, 8L), efron_p8 = few(1L, 8L),
         breslow_scaled = call(0L, 1L, init = init),
         efron_scaled = call(1L, 1L, init = init),
         breslow_first = call(0L, 0L, max_iter = 0L),
         efron_first = call(1L, 0L, max_iter = 0L),
         efron_overflow = call(1L, 0L, max_iter = 0L, x = huge),
         breslow_overflow = call(0L, 0L, max_iter = 0L, x = huge),
         efron_inf_weight = call(1L, 0L, max_iter = 0L, weights = inf_weight),
         efron_inf_term = call(1L, 0L, max_iter = 0L, x = inf_term, offset = big_offset),
         efron_inf_term_fit = call(1L, 0L, max_iter = 3L, x = inf_term,
                                   offset = big_offset))
}

# Every double as a hexadecimal float (signed zeros and all bits kept),
# integers as they are.
as_hex <- function(fit) {
    lapply(fit, function(v) if (is.double(v)) sprintf("%a", v) else v)
}
