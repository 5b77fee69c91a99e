# Exact values and the driver's exits.

worked <- list(
    list(name = "plain convergence, Breslow",
         args = list(time = 1:6, status = c(1, 0, 1, 1, 0, 1),
                     x = c(0.5, 1.2, -0.3, 0.8, 2.0, -1.0), ties = 0L),
         coef = -0.135295545449, means = 0.533333333333, imat = 0.268110984317,
         loglik = c(-4.27666611902, -4.24233088144), sctest = 0.0686493367526,
         iter = 3L, flag = 1L),
    list(name = "step halving",
         args = list(time = 1:4, status = c(1, 0, 0, 0), x = c(-1, -1, -2, 1),
                     init = 2),
         coef = -0.231049060185, means = -0.75, imat = NULL,
         loglik = c(-4.03836460637, -1.35837871368), sctest = 23.6205338515,
         iter = 8L, flag = 1L)
)
# no event times are tied, so Efron gives the same results
efron <- worked[[1]]
efron$name <- "plain convergence, Efron (no tied events)"
efron$args$ties <- 1L
worked <- c(worked, list(efron))

for (case in worked) {
    test_that(paste("worked example:", case$name), {
        r <- do.call(fit6, case$args)
        expect_named(r, c("coef", "means", "u", "imat", "loglik", "sctest",
                          "iter", "flag"))
        expect_null(dim(r$imat))
        signif12 <- function(v) signif(v, 12)
        expect_identical(signif12(r$coef), case$coef)
        expect_identical(signif12(r$means), case$means)
        expect_identical(signif12(r$loglik), case$loglik)
        expect_identical(signif12(r$sctest), case$sctest)
        if (!is.null(case$imat)) expect_identical(signif12(r$imat), case$imat)
        expect_lt(abs(r$u), 1e-10)
        expect_identical(r$iter, case$iter)
        expect_identical(r$flag, case$flag)
    })
}

test_that("tied events: Breslow and Efron log likelihoods are exact", {
    cases <- list(
        list(time = c(1, 2, 2, 3), status = c(1, 1, 1, 1), ties = 0L,
             loglik = -log(3) * 2 - log(4)),
        list(time = c(2, 2, 3), status = c(1, 1, 0), ties = 0L,
             loglik = -log(3) * 2),
        list(time = c(2, 2, 3), status = c(1, 1, 0), ties = 1L,
             loglik = -log(3) - log(2)),
        # a tied set of censored observations only changes nothing
        list(time = c(1, 2, 2), status = c(1, 0, 0), ties = 1L,
             loglik = -log(3))
    )
    for (case in cases) {
        r <- fit6(case$time, case$status, ties = case$ties, max_iter = 0L)
        expect_identical(r$loglik, rep(case$loglik, 2))
    }
})

test_that("equal times in different strata form separate tied sets", {
    same <- fit6(c(1, 1), c(1, 1), max_iter = 0L)
    split <- fit6(c(1, 1), c(1, 1), strata = c(1L, 0L), max_iter = 0L)
    expect_identical(same$loglik[1], -log(2) * 2)
    expect_identical(split$loglik[1], 0)
})

test_that("linear predictors are clamped to [-200, 22]", {
    for (off in c(1000, -1000)) {
        lp <- if (off > 0) 22 else -200
        # one event: its clamped predictor enters L and its risk e^lp * w
        r <- fit6(1, 1, offset = off, weights = 2, max_iter = 0L)
        expect_identical(r$loglik[1], lp * 2 - log(exp(lp) * 2) * 2)
        # as a later, censored observation it only enters the risk set
        r <- fit6(c(1, 2), c(1, 0), offset = c(0, off), weights = c(1, 2),
                  max_iter = 0L)
        expect_identical(r$loglik[1], -log(exp(lp) * 2 + 1))
    }
})

test_that("centring and rescaling use the plain means and absolute sums", {
    # 1, 2, 3: mean 2, factor 3 / 2; constant 2.0: centred to 0, factor 1
    x <- cbind(c(1, 2, 3), c(2, 2, 2))
    r <- fit6(1:3, c(1, 1, 0), x, scale = 1L, max_iter = 0L)
    expect_identical(r$means, c(2, 2))
    # a constant column carries no information, so it is dropped
    expect_identical(r$flag, 1L)
    expect_identical(r$imat[c(2, 3, 4)], c(0, 0, 0))
    # the factor shows in the scale round trip of an initial coefficient
    r <- fit6(1:5, c(1, 1, 0, 1, 0), c(-1, -1, 0, 1, 1), init = 0.42,
              scale = 1L, max_iter = 0L)
    expect_identical(r$coef, 0.42 / 1.25 * 1.25)
    expect_identical(sprintf("%.17g", r$coef), "0.41999999999999993")
    # six values 0.1: the mean is not exact
    r <- fit6(1:6, c(1, 0, 1, 0, 1, 0), rep(0.1, 6), max_iter = 0L)
    expect_identical(r$means, Reduce(`+`, rep(0.1, 6), 0) / 6)
    expect_lt(r$means, 0.1)
})

test_that("rescaling returns results in the caller's units", {
    d <- make_data(seed = 3)
    plain <- fit_data(d, scale = 0L)
    scaled <- fit_data(d, scale = 1L)
    expect_equal(scaled$coef, plain$coef, tolerance = 1e-9)
    expect_equal(scaled$imat, plain$imat, tolerance = 1e-9)
    expect_equal(scaled$loglik, plain$loglik, tolerance = 1e-12)
    expect_identical(matrix(scaled$imat, 3), t(matrix(scaled$imat, 3)))
    # any value but 1 means no rescaling
    expect_identical(fit_data(d, scale = 2L), plain)
})

test_that("max_iter 0, 1 and negative take the specified exits", {
    args <- list(time = 1:6, status = c(1, 0, 1, 1, 0, 1),
                 x = c(0.5, 1.2, -0.3, 0.8, 2.0, -1.0), init = 0.3)
    at <- function(m) do.call(fit6, c(args, max_iter = m))
    r0 <- at(0L)
    expect_identical(r0$iter, 0L)
    expect_identical(r0$flag, 1L)
    expect_identical(r0$coef, 0.3)
    expect_identical(r0$loglik[1], r0$loglik[2])

    # one pass from 0.3 is not within 1e-9: the limit exit at init + step
    r1 <- at(1L)
    expect_identical(r1$iter, 1L)
    expect_identical(r1$flag, 1000L)

    # negative: no iteration pass; the first step and the first decomposition
    rn <- at(-1L)
    expect_identical(rn$iter, 1L)
    expect_identical(rn$flag, 1000L)
    expect_identical(rn$loglik, c(r0$loglik[1], 0))
    expect_identical(rn$coef, r1$coef)
    expect_identical(rn$imat, r0$imat)
    expect_identical(rn$sctest, r0$sctest)

    # converged within one pass: a second fit started at the optimum
    opt <- at(10L)
    r1c <- do.call(fit6, c(args[-4], init = opt$coef, max_iter = 1L))
    expect_identical(r1c$iter, 1L)
    expect_identical(r1c$flag, 1L)
})

test_that("a worse trial point is moved halfway back", {
    args <- list(time = 1:4, status = c(1, 0, 0, 0), x = c(-1, -1, -2, 1),
                 init = 2)
    r1 <- do.call(fit6, c(args, max_iter = 1L))
    r2 <- do.call(fit6, c(args, max_iter = 2L))
    expect_lt(r1$loglik[2], r1$loglik[1])
    expect_identical(r2$coef, (r1$coef + 2) * 0.5)
    expect_identical(r2$flag, 1000L)
})

test_that("no covariates: the offsets alone are the linear predictors", {
    off <- c(0.2, -0.1, 0.4, 0)
    r <- fit6(1:4, c(1, 1, 0, 1), offset = off, init = c(5, 6))
    expect_identical(lengths(r[c("means", "u", "imat")]), c(means = 0L, u = 0L, imat = 0L))
    expect_identical(r$coef, c(5, 6))
    expect_identical(r$sctest, 0)
    expect_identical(r$flag, 0L)
    expect_identical(r$iter, 1L)
    risk <- exp(off)
    expect_identical(r$loglik[1],
                     0 + off[4] - log(risk[4]) + off[2] -
                         log(risk[4] + risk[3] + risk[2]) + off[1] -
                         log(risk[4] + risk[3] + risk[2] + risk[1]))
    # no events at all: nothing converges
    r <- fit6(1:3, c(0, 0, 0), max_iter = 4L)
    expect_identical(r$loglik, c(0, 0))
    expect_identical(c(r$iter, r$flag), c(4L, 1000L))
})

test_that("data without events leave NaN from the second coefficient on", {
    r <- fit6(1:4, c(0, 0, 0, 0), cbind(c(1, 2, 3, 5), c(2, 0, 1, 1)),
              max_iter = 3L)
    expect_identical(r$coef[1], 0)
    expect_true(is.nan(r$coef[2]))
    expect_true(is.nan(r$sctest))
    expect_identical(c(r$iter, r$flag), c(3L, 1000L))
    one <- fit6(1:3, c(0, 0, 0), c(1, 2, 4), init = 0.5, max_iter = 2L)
    expect_identical(c(one$coef, one$sctest, one$flag), c(0.5, 0, 1000))
})

test_that("init_coef longer than p is copied beyond p", {
    r <- fit6(1:6, c(1, 0, 1, 1, 0, 1), c(0.5, 1.2, -0.3, 0.8, 2.0, -1.0),
              init = c(0, 7, 8))
    expect_length(r$coef, 3)
    expect_identical(r$coef[2:3], c(7, 8))
    expect_identical(signif(r$coef[1], 12), -0.135295545449)
})

test_that("negative and NaN case weights are refused rather than fitted", {
    # a negative weight could make the information indefinite and a NaN one
    # would turn the likelihood into NaN: both are errors naming 'weights'
    x <- cbind(c(-0.9, 0.2, 1.6, -1.1, -0.1, 0.1), c(0.7, -0.2, 2, -0.1, 0.4, 1))
    expect_error(fit6(1:6, rep(1, 6), x, weights = c(-2.1, 1, 1, 1, 1, 1),
                      max_iter = 0L), "^'weights' must not be negative, NA or NaN")
    expect_error(fit6(1:3, c(1, 1, 0), c(1, 2, 4), weights = c(1, NaN, 1)),
                 "^'weights' must not be negative, NA or NaN")
})

test_that("non-finite covariates propagate without an error", {
    r <- fit6(1:3, c(1, 1, 0), c(1, NA, 4))
    expect_true(all(is.na(r$coef)))
})
