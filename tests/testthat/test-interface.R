# The formula and matrix interfaces, their checks and the fitted object.

test_that("formula and matrix interfaces give the same fit bit for bit", {
    d <- interface_data()
    for (ties in c("efron", "breslow")) {
        f <- cox_fit(cbind(time, status) ~ age + group, data = d,
                     strata = ~ centre + sex, weights = w, offset = off,
                     ties = ties)
        x <- cbind(age = d$age, groupb = d$group == "b", groupc = d$group == "c")
        m <- cox_fit_matrix(x + 0, d$time, d$status,
                            strata = list(d$centre, d$sex), weights = d$w,
                            offset = d$off, ties = ties)
        expect_identical(fit_values(f), fit_values(m))
        expect_identical(f$nstrata, 4L)
    }
})

test_that("unsorted data with strata fit as if sorted by hand", {
    d <- interface_data(seed = 7)
    f <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ centre,
                 weights = w, offset = off, ties = "efron",
                 control = cox_control(scale = FALSE))
    x <- model.matrix(~ age + group, d)[, -1]
    r <- canonical_call(x, d$time, d$status, factor(d$centre), d$w, d$off,
                        scale = FALSE)
    expect_identical(unname(f$coefficients), r$coef)
    expect_identical(as.vector(f$var), r$imat)
    expect_identical(f$loglik, r$loglik)
    expect_identical(f$score, r$sctest)
    expect_identical(unname(f$u), r$u)
    expect_identical(unname(f$means), r$means)
    expect_identical(c(f$iter, f$flag), c(r$iter, r$flag))
})

test_that("strata given as a formula, a vector or a list agree", {
    d <- interface_data(seed = 3)
    a <- cox_fit(cbind(time, status) ~ age, data = d, strata = ~ centre + sex)
    b <- cox_fit(cbind(time, status) ~ age, data = d,
                 strata = paste(d$centre, d$sex))
    c <- cox_fit(cbind(time, status) ~ age, data = d, strata = list(d$centre, d$sex))
    expect_identical(fit_values(a), fit_values(b))
    expect_identical(fit_values(a), fit_values(c))
    one <- cox_fit(cbind(time, status) ~ age, data = d)
    expect_false(identical(a$coefficients, one$coefficients))
})

test_that("summary's tests and intervals come from the fit's own values", {
    d <- interface_data(seed = 5)
    f <- cox_fit(cbind(time, status) ~ age + group, data = d)
    s <- summary(f, conf.level = 0.9)
    b <- f$coefficients
    se <- sqrt(diag(f$var))
    expect_equal(s$coefficients[, "coef"], b)
    expect_equal(s$coefficients[, "se(coef)"], se)
    expect_equal(s$coefficients[, "z"], b / se)
    expect_equal(s$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(b / se)))
    q <- qnorm(0.95)
    expect_equal(unname(s$conf.int[, 3:4]), unname(exp(cbind(b - q * se, b + q * se))))
    expect_equal(unname(confint(f, level = 0.9)), unname(cbind(b - q * se, b + q * se)))
    stat <- c(2 * (f$loglik[2] - f$loglik[1]),
              drop(t(b) %*% solve(f$var) %*% b), f$score)
    expect_equal(unname(s$tests[, "statistic"]), stat)
    expect_identical(unname(s$tests[, "df"]), rep(3, 3))
    expect_equal(unname(s$tests[, "p"]), pchisq(stat, 3, lower.tail = FALSE))
    out <- capture.output(print(s))
    expect_true(any(grepl("^Likelihood ratio test +[0-9]", out)))
    expect_true(any(grepl("^Score test", out)))
    expect_true(any(grepl("lower 0.9", out, fixed = TRUE)))
})

test_that("the methods answer as R users expect", {
    d <- interface_data(seed = 9)
    f <- cox_fit(cbind(time, status) ~ age + group, data = d, offset = off)
    expect_identical(coef(f), f$coefficients)
    expect_identical(vcov(f), f$var)
    ll <- logLik(f)
    expect_identical(as.numeric(ll), f$loglik[2])
    expect_identical(attr(ll, "df"), 3L)
    expect_identical(nobs(f), sum(d$status))
    expect_equal(AIC(f), -2 * f$loglik[2] + 6)
    x <- model.matrix(f)
    expect_identical(colnames(x), c("age", "groupb", "groupc"))
    lp <- drop(x %*% coef(f)) + d$off
    expect_equal(predict(f, center = FALSE), lp, ignore_attr = TRUE)
    expect_equal(predict(f), lp - sum(f$means * coef(f)), ignore_attr = TRUE)
    expect_equal(predict(f, type = "risk"), exp(predict(f)))
    nd <- data.frame(age = c(50, 70), group = factor(c("c", "a"), levels = c("a", "b", "c")))
    expect_equal(unname(predict(f, nd, center = FALSE)),
                 c(50 * coef(f)[["age"]] + coef(f)[["groupc"]], 70 * coef(f)[["age"]]))
    out <- capture.output(print(f))
    expect_true(any(grepl("n = 120, number of events", out)))
    # a matrix fit predicts from a matrix
    m <- cox_fit_matrix(x, d$time, d$status, offset = d$off)
    expect_equal(predict(m, x[1:3, ], center = FALSE), drop(x[1:3, ] %*% coef(m)),
                 ignore_attr = TRUE)
    expect_error(predict(m, x[, 1:2]), "'newdata' must be a numeric matrix with 3 columns")
})

test_that("rows with missing values follow na.action", {
    d <- interface_data(seed = 11)
    d$age[c(3, 8)] <- NA
    d$time[5] <- NaN
    f <- cox_fit(cbind(time, status) ~ age, data = d)
    expect_identical(f$n, nrow(d) - 3L)
    expect_identical(as.integer(f$na.action), c(3L, 5L, 8L))
    g <- cox_fit(cbind(time, status) ~ age, data = d[-c(3, 5, 8), ])
    expect_identical(fit_values(f), fit_values(g))
    expect_error(cox_fit(cbind(time, status) ~ age, data = d, na.action = na.fail),
                 "missing values")
    e <- cox_fit(cbind(time, status) ~ age, data = d, na.action = na.exclude)
    expect_identical(fit_values(e), fit_values(f))
    expect_length(predict(e), nrow(d))
    expect_identical(unname(which(is.na(predict(e)))), c(3L, 5L, 8L))
    expect_length(predict(f), nrow(d) - 3L)
    h <- cox_fit(cbind(time, status) ~ age, data = d, subset = group != "a")
    expect_identical(h$n, sum(d$group != "a" & !is.na(d$age) & !is.na(d$time)))
})

test_that("logical status, a null model and init are accepted", {
    d <- interface_data(seed = 13)
    d$event <- d$status == 1
    expect_identical(fit_values(cox_fit(cbind(time, event) ~ age, data = d)),
                     fit_values(cox_fit(cbind(time, status) ~ age, data = d)))
    null <- cox_fit(cbind(time, status) ~ 1, data = d)
    expect_length(coef(null), 0)
    expect_identical(null$loglik[1], null$loglik[2])
    expect_output(print(summary(null)), "No coefficients")
    f <- cox_fit(cbind(time, status) ~ age, data = d, init = 0.01,
                 control = cox_control(max_iter = 0))
    expect_identical(f$loglik[1], f$loglik[2])
    expect_identical(unname(coef(f)), 0.01)
})

test_that("redundant columns get NA coefficients with a warning", {
    d <- interface_data(seed = 17)
    d$age2 <- d$age * 2
    expect_warning(f <- cox_fit(cbind(time, status) ~ age + age2 + group, data = d),
                   "1 coefficient not estimated because of linearly dependent columns \\(set to NA\\): age2")
    expect_true(is.na(coef(f)[["age2"]]))
    expect_identical(f$flag, 3L)
    expect_true(all(is.na(vcov(f)["age2", ])))
    expect_identical(dim(vcov(f, complete = FALSE)), c(3L, 3L))
    expect_identical(attr(logLik(f), "df"), 3L)
    expect_identical(unname(summary(f)$tests[, "df"]), rep(3, 3))
    g <- cox_fit(cbind(time, status) ~ age + group, data = d)
    expect_equal(coef(f)[c("age", "groupb", "groupc")], coef(g), tolerance = 1e-8)
    expect_equal(predict(f), predict(g), tolerance = 1e-8)
})

test_that("non-convergence and an indefinite information matrix warn", {
    d <- interface_data(seed = 19)
    expect_warning(f <- cox_fit(cbind(time, status) ~ age + group, data = d,
                                control = cox_control(max_iter = 1)),
                   "did not converge in 1 iterations.*max_iter")
    expect_false(f$converged)
    expect_output(print(f), "did not converge")
    # separation: every event has the larger covariate value
    # (its log likelihood stops changing within its rounding error, so the fit
    # converges with a note; the coefficient still runs off)
    sep <- data.frame(time = 1:8, status = rep(c(1, 0), 4), x = rep(c(5, 0), 4))
    warnings <- capture_warnings(s <- cox_fit(cbind(time, status) ~ x, data = sep))
    expect_identical(warnings, paste(
        "the estimate of x appears to run off to infinity (a group with no",
        "events, or a covariate that separates events from censored times):",
        "the estimate and its standard error are not meaningful"))
    expect_true(s$converged)
    expect_output(print(s), "within its rounding error")
    # the library's flag of an indefinite information matrix maps to a
    # warning (no valid input reaches it through the interfaces)
    r <- list(flag = -1L, imat = c(1, 0, 0, 0), means = c(0, 0))
    shaped <- list(coefficients = c(x1 = 0, x2 = NA), var = matrix(r$imat, 2, 2),
                   aliased = c(x1 = FALSE, x2 = TRUE), flag = r$flag,
                   control = cox_control(max_iter = 0), init = c(0, 0),
                   means = r$means)
    warnings <- capture_warnings(tolvanex:::fit_warnings(
        shaped, tolvanex:::check_covariates(tolvanex:::matrix_source(matrix(0, 6, 2)), "x"),
        NULL, double(6)))
    expect_match(warnings, "not positive semi-definite", all = FALSE)
    expect_match(warnings, "linearly dependent columns \\(set to NA\\): x2", all = FALSE)
})

test_that("the caller's data are never modified", {
    d <- interface_data(seed = 23)
    before <- serialize(d, NULL)
    f <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ centre,
                 weights = w)
    expect_identical(serialize(d, NULL), before)
    x <- cbind(a = d$age, b = d$w)
    t <- d$time
    kept <- serialize(list(x, t), NULL)
    cox_fit_matrix(x, t, d$status)
    sorted <- order(t)
    xs <- x[sorted, ]
    ts <- t[sorted]
    kept_sorted <- serialize(list(xs, ts), NULL)
    cox_fit_matrix(xs, ts, d$status[sorted])
    expect_identical(serialize(list(x, t), NULL), kept)
    expect_identical(serialize(list(xs, ts), NULL), kept_sorted)
})

test_that("the matrix interface makes no copy of x of its own", {
    skip_if_not(capabilities("profmem"), "R lacks memory profiling")
    d <- interface_data(seed = 29)
    x <- cbind(a = d$age, b = d$w)
    copies <- character()
    tracemem(x)
    on.exit(untracemem(x))
    out <- capture.output(f <- cox_fit_matrix(x, d$time, d$status))
    expect_false(any(grepl("tracemem", out)))
    expect_length(coef(f), 2)
})

bad_matrix <- list(
    list(list(x = data.frame(a = 1:3)), "'x' must be a numeric matrix, not a data frame"),
    list(list(x = matrix("a", 3, 1)), "'x' must be a numeric matrix"),
    list(list(x = matrix(0, 0, 1), time = double(0), status = double(0)),
         "'x' has no rows"),
    list(list(x = matrix(c(1, NA, 3))), "'x' must not contain NA or NaN values \\(row 2, column 1\\)"),
    list(list(x = cbind(a = c(1, 2, Inf))), "'x' must not contain infinite values \\(row 3, column 'a'\\)"),
    list(list(time = c(1, 2)), "'time' must have one value per observation \\(3\\), not 2"),
    list(list(time = c("1", "2", "3")), "'time' must be numeric"),
    list(list(time = c(1, NaN, 3)), "'time' must not contain NA or NaN values \\(element 2\\)"),
    list(list(time = c(1, Inf, 3)), "'time' must not contain infinite values \\(element 2\\)"),
    list(list(status = c(1, 2, 0)), "'status' must be 0 \\(censored\\) or 1 \\(event\\), not 2 \\(element 2\\)"),
    list(list(status = c("1", "0", "1")), "'status' must be numeric \\(0 or 1\\) or logical"),
    list(list(status = c(1, NA, 0)), "'status' must not contain NA"),
    list(list(weights = c(1, -1, 1)), "'weights' must not be negative \\(element 2\\)"),
    list(list(weights = c(1, Inf, 1)), "'weights' must not contain infinite values"),
    list(list(weights = c(1, NA, 1)), "'weights' must not contain NA"),
    list(list(offset = c(0, 0)), "'offset' must have one value per observation \\(3\\), not 2"),
    list(list(offset = c(0, NaN, 0)), "'offset' must not contain NA"),
    list(list(strata = c(1, NA, 2)), "'strata' must not contain NA values \\(element 2\\)"),
    list(list(strata = c(1, 2)), "'strata' must have one value per observation"),
    list(list(init = c(0, 0)), "'init' has 2 values but the model has only 1 coefficient"),
    list(list(init = double(0)), "'init' must have one value per coefficient \\(1\\), not 0"),
    list(list(ties = "exact"), "'ties' must be .efron. or .breslow."),
    list(list(control = 5), "'control' must come from cox_control\\(\\)"),
    list(list(control = list(maxit = 5)), "'control' must come from cox_control\\(\\), or be a list of its settings"),
    list(list(control = list(max_iter = -1)), "'max_iter' must be a single whole number")
)

test_that("bad input to the matrix interface is rejected clearly", {
    base <- list(x = matrix(c(0.5, 1, 2)), time = c(1, 2, 3), status = c(1, 0, 1))
    for (case in bad_matrix) {
        args <- utils::modifyList(base, case[[1]])
        expect_error(do.call(cox_fit_matrix, args), case[[2]],
                     info = deparse(case[[1]]))
    }
})

test_that("bad input to the formula interface is rejected clearly", {
    d <- data.frame(time = c(1, 2, 3, 4), status = c(1, 0, 1, 1),
                    x = c(0.5, 1, 2, 3), label = c("a", "b", "c", "d"))
    cases <- list(
        list(quote(cox_fit(time ~ x, data = d)), "the response must be numeric with two columns"),
        list(quote(cox_fit(cbind(label, status) ~ x, data = d)),
             "the survival time \\(first column of the response\\) must be numeric"),
        list(quote(cox_fit(~ x, data = d)), "'formula' must be a two-sided formula"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = d, subset = time > 10)),
             "no observations are left to fit"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = d[c(NA, NA), ])),
             "no observations are left to fit"),
        list(quote(cox_fit(cbind(time * c(1, Inf, 1, 1), status) ~ x, data = d)),
             "the survival time \\(first column of the response\\) must not contain infinite values"),
        list(quote(cox_fit(cbind(time, status + 1) ~ x, data = d)),
             "the status \\(second column of the response\\) must be 0 \\(censored\\) or 1"),
        list(quote(cox_fit(cbind(time, status) ~ log(x - 0.5), data = d)),
             "the covariates must not contain infinite values \\(row 1, column 'log\\(x - 0.5\\)'\\)"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = d, weights = -x)),
             "'weights' must not be negative"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = d, strata = ~ 1)),
             "'strata' names no variables"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = d, strata = time ~ x)),
             "'strata' must be a one-sided formula"),
        list(quote(cox_fit(cbind(time, status) ~ x, data = d, init = c(1, 2))),
             "'init' has 2 values but the model has only 1 coefficient")
    )
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("cox_control validates its settings", {
    bad <- list(list(max_iter = 2.5), list(max_iter = NA), list(max_iter = -1),
                list(eps = -1), list(eps = Inf), list(chol_tol = NaN),
                list(chol_tol = c(1, 2)), list(scale = NA), list(scale = "yes"))
    for (args in bad) expect_error(do.call(cox_control, args), "must be",
                                   info = deparse(args))
    ctl <- cox_control(max_iter = 5, scale = FALSE)
    expect_identical(ctl$max_iter, 5L)
    expect_output(print(ctl), "max_iter 5")
})

test_that("data left without events get the no-events error before any model-matrix error", {
    # the rows left have one level of group, which the model matrix refuses
    expect_error(cox_fit(cbind(time, status) ~ group, data = leukemia,
                         subset = group == "6-MP" & status == 0),
                 "^there are no events: every observation is censored")
    expect_error(cox_fit(cbind(time, status) ~ group, data = leukemia,
                         weights = as.numeric(group == "6-MP" & status == 0)),
                 "^there are no events: every observation with positive weight")
    x <- cbind(a = leukemia$pair)
    x[1] <- NA
    expect_error(cox_fit_matrix(x, leukemia$time, double(42)),
                 "^there are no events")
    expect_error(cox_fit_matrix(x, leukemia$time, leukemia$status),
                 "'x' must not contain NA")
})

test_that("a log likelihood that stops changing within its rounding error converges with a note", {
    set.seed(1)
    n <- 2000
    d <- data.frame(x = rnorm(n), z = rnorm(n))
    d$time <- rexp(n, exp(d$x))
    d$status <- rbinom(n, 1, 0.7)
    # eps = 0 asks for an exact standstill: near the maximum a step comes out
    # worse by rounding, and step halving runs to the iteration limit
    control <- cox_control(eps = 0, max_iter = 40)
    o <- order(d$time, d$status, d$x)
    r <- .Call("coxfit6", 40L, d$time[o], as.integer(d$status[o]),
               cbind(d$x, d$z)[o, ], double(n), rep(1, n), c(integer(n - 1), 1L),
               1L, 0, control$chol_tol, c(0, 0), as.integer(control$scale),
               PACKAGE = "tolvanex")
    expect_identical(r$flag, 1000L)
    f <- expect_silent(cox_fit(cbind(time, status) ~ x + z, data = d, control = control))
    m <- expect_silent(cox_fit_matrix(cbind(x = d$x, z = d$z), d$time, d$status,
                                      control = control))
    for (fit in list(f, m)) {
        expect_true(fit$converged)
        expect_identical(fit$flag, 2L)
        expect_match(fit$convergence_note, "within its rounding error")
        expect_output(print(fit), "within its rounding error")
        expect_output(print(summary(fit)), "Converged after 40 iterations")
    }
    # the compiled fit's numbers are kept as they are
    expect_identical(unname(coef(m)), r$coef)
    expect_identical(m$loglik, r$loglik)
    # a fit stopped while still climbing is not converged
    expect_warning(g <- cox_fit(cbind(time, status) ~ x + z, data = d,
                                control = cox_control(max_iter = 1)),
                   "did not converge in 1 iterations")
    expect_false(g$converged)
    expect_null(g$convergence_note)
})

test_that("the cox_split() example runs without warnings", {
    expect_identical(capture_warnings(capture_output(
        utils::example("cox_split", package = "tolvanex", local = TRUE))),
        character())
})
