# What the entry point accepts from R, and what it leaves of the caller's objects.

valid_args <- function(n = 4) {
    list(max_iter = 10L, time = as.double(seq_len(n)),
         status = rep(c(1L, 0L, 1L, 1L), length.out = n),
         covariates = matrix(rep(c(0.5, -1, 2, 0.25), length.out = n), n, 1),
         offset = double(n), weights = rep(1, n), stratum_end = integer(n),
         ties_method = 0L, conv_eps = 1e-9, chol_tol = 1e-9, init_coef = 0,
         do_scale = 0L)
}
call6 <- function(args) do.call(.Call, c(list("coxfit6"), unname(args),
                                         PACKAGE = "tolvanex"))

rejected <- list(
    list("max_iter", 10, "'max_iter' must be an integer scalar"),
    list("max_iter", c(1L, 2L), "'max_iter' must be an integer scalar"),
    list("max_iter", NA_integer_, "'max_iter' must not be NA"),
    list("time", 1:4, "'time' must be a double vector of length at least n = 4"),
    list("time", c(1, 2, 3), "'time' must be a double vector of length at least n = 4"),
    list("time", c(1, NaN, 3, 4), "'time' must not contain NA or NaN \\(element 2\\)"),
    list("time", c(1, 2, 3, NA), "'time' must not contain NA or NaN \\(element 4\\)"),
    list("status", c(1, 0, 1, 1), "'status' must be an integer vector"),
    list("status", c(TRUE, FALSE, TRUE, TRUE), "'status' must be an integer vector"),
    # a status other than 0 or 1, or a negative or NaN weight, would fit some
    # other data without a word
    list("status", c(1L, 2L, 1L, 1L), "'status' must be 0 \\(censored\\) or 1 \\(event\\), not another value \\(element 2\\)"),
    list("status", c(1L, 0L, -1L, 1L), "'status' must be 0 \\(censored\\) or 1 \\(event\\), not another value \\(element 3\\)"),
    list("status", c(1L, 0L, 1L, NA), "'status' must be 0 \\(censored\\) or 1 \\(event\\), not NA \\(element 4\\)"),
    list("weights", c(1, -0.5, 1, 1), "'weights' must not be negative, NA or NaN \\(element 2\\)"),
    list("weights", c(1, 1, NaN, 1), "'weights' must not be negative, NA or NaN \\(element 3\\)"),
    list("weights", c(NA, 1, 1, 1), "'weights' must not be negative, NA or NaN \\(element 1\\)"),
    list("covariates", c(0.5, -1, 2, 0.25), "'covariates' must be a double matrix"),
    list("covariates", matrix(1:4, 4), "'covariates' must be a double matrix"),
    list("covariates", matrix(0, 3, 1), "'covariates' must have exactly n = 4 rows \\(the length of 'offset'\\), not 3"),
    # a taller matrix would be read with stride n, misreading its columns
    list("covariates", matrix(c(1:5, 5:1) + 0, 5, 2), "'offset' has length 4 but 'covariates' has 5 rows"),
    list("covariates", matrix(0, 0, 0), "'covariates' must have exactly n = 4 rows"),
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

# Hostile values for an argument: NULL, a list, characters, the other numeric
# type, empty, one element short, NA, NaN and +-Inf in the last element, and
# compact sequences (an alternative representation) of both numeric types.
# An object that is not a plain vector (a formula, a function, a data frame)
# is replaced by a list holding it, its deparsed text, a number and so on.
hostile_values <- function(valid) {
    len <- if (length(valid) >= 2) length(valid) else 4L
    compact <- list(compact_integer = 0:(len - 1L), compact_double = as.double(1:len))
    if (!is.vector(valid) && !is.matrix(valid))
        return(c(list(NULL = NULL, list = list(valid), character = deparse(valid)[1],
                      wrong_type = 1, empty = list()), compact))
    n <- length(valid)
    short <- if (n > 0) valid[-n] else valid
    wrong_type <- if (is.integer(valid)) as.double(valid) else if (is.double(valid))
        as.integer(valid) else as.double(seq_along(valid))
    values <- c(list(NULL = NULL, list = as.list(valid), character = as.character(valid),
                     wrong_type = wrong_type, empty = valid[0], short = short), compact)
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

# call(args) with each argument of base in turn replaced by each of its
# hostile values: each gives an R error whose message matches named[[name]],
# or a result that passes is_result, and leaves every object it was given
# identical to a deep copy taken before (a plain copy would share memory with
# the original, and change with it).
expect_hostile_table <- function(call, base, named, is_result) {
    for (name in names(base)) {
        values <- hostile_values(base[[name]])
        for (kind in names(values)) {
            args <- base
            args[name] <- list(values[[kind]])
            expect_hostile_handled(call, args, named[[name]], is_result,
                                   paste(name, kind))
        }
    }
}

expect_hostile_handled <- function(call, args, pattern, is_result, label) {
    before <- unserialize(serialize(args, NULL))
    r <- tryCatch(suppressWarnings(call(args)), error = function(e) e)
    if (inherits(r, "error"))
        expect_match(conditionMessage(r), pattern, label = label)
    else
        is_result(r, label)
    expect_identical(args, before, label = label)
}

is_fit <- function(r, label) expect_true(inherits(r, "cox_fit"), label = label)

# With 24 observations every vector is a block of its own, not a slot in R's
# pages of small vectors, so that the sanitizers and valgrind see a read or
# write one element past its end.
test_that("hostile arguments to the entry point: an error naming it, or a result", {
    base <- valid_args(24)
    named <- stats::setNames(paste0("^'", names(base), "' "), names(base))
    expect_hostile_table(call6, base, named, function(r, label)
        expect_named(r, c("coef", "means", "u", "imat", "loglik", "sctest", "iter",
                          "flag"), label = label))
})

test_that("hostile arguments to the interval fit's entry point: an error naming it, or a result", {
    base <- valid_args(24)
    base <- c(base["max_iter"], list(start = base$time - 1.5), base[2:7],
              list(start_order = seq_len(24)), base[8:12])
    named <- stats::setNames(paste0("^'", names(base), "' "), names(base))
    # a value of one argument can break what another must satisfy: start
    # below time, start_order by start within the strata
    named[c("start", "time", "stratum_end")] <- c(
        "^'(start|start_order)' ", "^'(time|start)' ", "^'(stratum_end|start_order)' ")
    call <- function(args) do.call(.Call, c(list("coxfit_intervals"), unname(args),
                                            PACKAGE = "tolvanex"))
    expect_hostile_table(call, base, named, function(r, label)
        expect_named(r, c("coef", "means", "u", "imat", "loglik", "sctest", "iter",
                          "flag"), label = label))
})

test_that("the interval fit rejects a status other than 0 or 1 and negative or NaN weights", {
    base <- valid_args(4)
    base <- c(base["max_iter"], list(start = base$time - 1.5), base[2:7],
              list(start_order = seq_len(4)), base[8:12])
    call <- function(args) do.call(.Call, c(list("coxfit_intervals"), unname(args),
                                            PACKAGE = "tolvanex"))
    cases <- list(list("status", c(1L, 0L, 3L, 1L), "^'status' must be 0 \\(censored\\) or 1 \\(event\\), not another value \\(element 3\\)"),
                  list("weights", c(1, 1, 1, -2), "^'weights' must be finite and not negative \\(element 4\\)"),
                  list("weights", c(1, NaN, 1, 1), "^'weights' must be finite and not negative \\(element 2\\)"))
    for (case in cases) {
        args <- base
        args[case[[1]]] <- list(case[[2]])
        expect_error(call(args), case[[3]], info = case[[1]])
    }
    expect_named(call(base), c("coef", "means", "u", "imat", "loglik", "sctest",
                               "iter", "flag"))
})

test_that("too many covariates for the memory there is: an error naming them", {
    p <- 1e5  # the p x p matrices would need 223.5 GiB
    x <- matrix(0, 1, p)
    expect_error(.Call("coxfit6", 1L, 1, 1L, x, 0, 1, 1L, 0L, 1e-9, 1e-9, double(p),
                       0L, PACKAGE = "tolvanex"),
                 "^'covariates' has 100000 columns: the 223.5 GiB of working storage")
    x2 <- matrix(c(0, 1), 2, p)
    expect_error(cox_fit_matrix(x2, c(1, 2), c(1, 1)), "^'x' has 100000 columns")
    expect_identical(x, matrix(0, 1, p))
})

test_that("hostile arguments to the matrix interface: an error naming it, or a fit", {
    base <- list(x = matrix(c(0.5, -1, 2, 0.25, 1, 0), 6, 1),
                 time = c(3, 1, 2, 5, 4, 6), status = c(1, 0, 1, 1, 1, 0),
                 strata = c(1, 2, 1, 2, 1, 2), weights = c(1, 2, 1, 1, 0.5, 1),
                 offset = c(0, 0.1, 0, -0.1, 0, 0), ties = "breslow", init = 0,
                 control = cox_control())
    named <- stats::setNames(paste0("'", names(base), "'"), names(base))
    expect_hostile_table(function(args) do.call(cox_fit_matrix, args), base, named,
                         is_fit)
})

test_that("hostile start times to the matrix interface: an error naming them, or a fit", {
    base <- list(x = matrix(c(0.5, -1, 2, 0.25, 1, 0), 6, 1),
                 time = c(3, 1, 2, 5, 4, 6), status = c(1, 0, 1, 1, 1, 0),
                 weights = c(1, 2, 1, 1, 0.5, 1), start = c(2, 0, 0.5, 1, 3, 0))
    named <- c(x = "'x'", time = "'time'|'start'", status = "'status'",
               weights = "'weights'", start = "'start'")
    expect_hostile_table(function(args) do.call(cox_fit_matrix, args), base, named,
                         is_fit)
})

test_that("hostile arguments to the formula interface: an error naming it, or a fit", {
    d <- data.frame(time = c(3, 1, 2, 5, 4, 6), status = c(1, 0, 1, 1, 1, 0),
                    x = c(0.5, -1, 2, 0.25, 1, 0), g = c(1, 2, 1, 2, 1, 2))
    base <- list(formula = cbind(time, status) ~ x, data = d, strata = ~ g,
                 weights = rep(1, 6), offset = double(6), subset = rep(TRUE, 6),
                 na.action = na.omit, ties = "efron", init = 0,
                 control = cox_control())
    # in the global environment, which a deep copy keeps as it is
    environment(base$formula) <- environment(base$strata) <- globalenv()
    # model.frame() names the variable it could not use as lm() does, as
    # '(weights)' for example; a subset of the wrong type gets R's own
    # subscript error.
    named <- c(formula = "'formula'", data = "'data'|not found", strata = "strata",
               weights = "weights", offset = "offset",
               subset = "subset|no observations|invalid subscript type",
               na.action = "'na.action'", ties = "'ties'", init = "'init'",
               control = "'control'")
    fit <- function(args) do.call(cox_fit, args)
    expect_hostile_table(fit, base, named, is_fit)
    # ... and in the columns of data
    for (col in c("time", "status", "x")) {
        for (kind in c("character", "wrong_type", "compact_double", "with_NA",
                       "with_NaN", "with_Inf", "with_-Inf")) {
            args <- base
            args$init <- NULL  # characters make a factor with more columns
            args$data[[col]] <- hostile_values(as.double(d[[col]]))[[kind]][seq_len(6)]
            expect_hostile_handled(fit, args, "survival time|status|covariates|response",
                                   is_fit, paste("column", col, kind))
        }
    }
})

test_that("a fit with a huge iteration limit can be stopped between passes", {
    d <- make_data(n = 500, p = 4, seed = 3)
    on.exit(setTimeLimit(elapsed = Inf))
    # Unstopped, ten million passes take minutes, and R would only raise the
    # time limit once the fit had returned: stopping within the generous 30 s
    # shows the fit itself gave way.
    took <- system.time({
        setTimeLimit(elapsed = 0.5, transient = TRUE)
        expect_error(fit_data(d, max_iter = 1e7, eps = -1), "time limit")
    })[["elapsed"]]
    setTimeLimit(elapsed = Inf)
    expect_lt(took, 30)
})
