# What the entry point accepts from R, and what it leaves of the caller's objects.

valid_args <- function() {
    list(max_iter = 10L, time = as.double(1:4), status = c(1L, 0L, 1L, 1L),
         covariates = matrix(c(0.5, -1, 2, 0.25), 4, 1),
         offset = double(4), weights = rep(1, 4), stratum_end = integer(4),
         ties_method = 0L, conv_eps = 1e-9, chol_tol = 1e-9, init_coef = 0,
         do_scale = 0L)
}
call6 <- function(args) do.call(.Call, c(list("coxfit6"), unname(args),
                                         PACKAGE = "tolvanex"))

rejected <- list(
    list("max_iter", 10, "'max_iter' must be an integer scalar"),
    list("max_iter", c(1L, 2L), "'max_iter' must be an integer scalar"),
    list("time", 1:4, "'time' must be a double vector of length at least n = 4"),
    list("time", c(1, 2, 3), "'time' must be a double vector of length at least n = 4"),
    list("time", c(1, NaN, 3, 4), "'time' must not contain NA or NaN \\(element 2\\)"),
    list("time", c(1, 2, 3, NA), "'time' must not contain NA or NaN \\(element 4\\)"),
    list("status", c(1, 0, 1, 1), "'status' must be an integer vector"),
    list("status", c(TRUE, FALSE, TRUE, TRUE), "'status' must be an integer vector"),
    list("covariates", c(0.5, -1, 2, 0.25), "'covariates' must be a double matrix"),
    list("covariates", matrix(1:4, 4), "'covariates' must be a double matrix"),
    list("covariates", matrix(0, 3, 1), "'covariates' must have at least n = 4 rows, not 3"),
    list("covariates", list(1, 2, 3, 4), "'covariates' must be a double matrix"),
    list("offset", double(0), "'offset' has length 0"),
    list("offset", integer(4), "'offset' must be a double vector"),
    list("weights", rep(1, 3), "'weights' must be a double vector of length at least n = 4"),
    list("weights", NULL, "'weights' must be a double vector"),
    list("stratum_end", double(4), "'stratum_end' must be an integer vector of length at least n = 4"),
    list("stratum_end", integer(2), "'stratum_end' must be an integer vector of length at least n = 4"),
    list("ties_method", 2L, "'ties_method' must be 0 \\(Breslow\\) or 1 \\(Efron\\)"),
    list("ties_method", NA_integer_, "'ties_method' must be 0 \\(Breslow\\) or 1 \\(Efron\\)"),
    list("ties_method", 1, "'ties_method' must be an integer scalar"),
    list("conv_eps", 1L, "'conv_eps' must be a double scalar"),
    list("chol_tol", "1e-9", "'chol_tol' must be a double scalar"),
    list("init_coef", double(0), "'init_coef' must be a double vector of length at least p = 1"),
    list("init_coef", 0L, "'init_coef' must be a double vector of length at least p = 1"),
    list("do_scale", 1, "'do_scale' must be an integer scalar")
)

test_that("arguments of the wrong type, length or value are rejected", {
    for (case in rejected) {
        args <- valid_args()
        args[case[[1]]] <- list(case[[2]])
        expect_error(call6(args), case[[3]], info = paste(case[[1]], deparse(case[[2]])))
    }
    expect_identical(call6(valid_args())$flag, 1L)
})

test_that("outside the contract but safe: negative max_iter, unsorted times", {
    args <- valid_args()
    args$max_iter <- -3L
    r <- call6(args)
    expect_identical(c(r$iter, r$flag), c(1L, 1000L))
    args <- valid_args()
    args$time <- c(4, 1, 3, 2)
    expect_length(call6(args)$coef, 1)
})

test_that("shared covariates and stratum_end are left unchanged", {
    args <- valid_args()
    x <- matrix(c(0.5, -1, 2, 0.25), 4, 1)
    se <- c(0L, 0L, 0L, 0L)
    other <- se                           # a second variable bound to se
    args$covariates <- x
    args$stratum_end <- se
    r <- call6(args)
    expect_identical(x, matrix(c(0.5, -1, 2, 0.25), 4, 1))
    expect_identical(se, c(0L, 0L, 0L, 0L))
    expect_identical(other, c(0L, 0L, 0L, 0L))
    # ... and the fit is that of the same data passed unshared
    fresh <- .Call("coxfit6", 10L, as.double(1:4), c(1L, 0L, 1L, 1L),
                   matrix(c(0.5, -1, 2, 0.25), 4, 1), double(4), rep(1, 4),
                   integer(4), 0L, 1e-9, 1e-9, 0, 0L, PACKAGE = "tolvanex")
    expect_identical(r, fresh)
})

test_that("init_coef is never written", {
    args <- valid_args()
    init <- 0.75
    args$init_coef <- init
    args$do_scale <- 1L
    call6(args)
    expect_identical(init, 0.75)
})

test_that("no argument of any type or length crashes the fit", {
    odd <- list(NULL, list(), list(1, 2), "a", character(4), NA, TRUE,
                integer(0), double(0), NA_integer_, NA_real_, -1L, 1e300,
                .Machine$integer.max, matrix(0, 0, 0), matrix(1, 4, 3),
                matrix(NA_real_, 4, 1), expression(1), environment(), sum,
                complex(4), as.raw(1:4), 1:4, c(0.5, 2, 1, 3))
    for (i in seq_along(valid_args())) {
        for (value in odd) {
            args <- valid_args()
            args[i] <- list(value)
            r <- tryCatch(call6(args), error = function(e) e)
            if (!inherits(r, "error"))
                expect_named(r, c("coef", "means", "u", "imat", "loglik",
                                  "sctest", "iter", "flag"))
            else
                expect_match(conditionMessage(r), "^'[a-z_]+' ")
        }
    }
})

# Hostile values in every argument in turn: each call gives a result or an R
# error naming the argument, and leaves every object it was given as it was.
hostile_values <- function(valid) {
    n <- length(valid)
    short <- if (n > 0) valid[-n] else valid
    wrong_type <- if (is.integer(valid)) as.double(valid) else if (is.double(valid))
        as.integer(valid) else as.double(valid)
    values <- list(NULL = NULL, list = as.list(valid), character = as.character(valid),
                   wrong_type = wrong_type, empty = valid[0], short = short,
                   compact = 0:3)
    if (is.double(valid) && n > 0) {
        for (v in c(NA, NaN, Inf, -Inf)) {
            x <- valid
            x[n] <- v
            values[[paste0("with_", format(v))]] <- x
        }
    }
    if (is.integer(valid) && n > 0) {
        x <- valid
        x[n] <- NA_integer_
        values$with_NA <- x
    }
    values
}

test_that("hostile arguments to the entry point: an error naming it, or a result", {
    base <- valid_args()
    for (i in seq_along(base)) {
        name <- names(base)[i]
        values <- hostile_values(base[[i]])
        for (kind in names(values)) {
            args <- valid_args()
            args[i] <- list(values[[kind]])
            before <- serialize(args, NULL)
            r <- tryCatch(call6(args), error = function(e) e)
            label <- paste(name, kind)
            if (inherits(r, "error"))
                expect_match(conditionMessage(r), paste0("^'", name, "' "), label = label)
            else
                expect_named(r, c("coef", "means", "u", "imat", "loglik", "sctest",
                                  "iter", "flag"), label = label)
            expect_identical(serialize(args, NULL), before, label = label)
        }
    }
})
