# predict(): standard errors, new data and offsets; what print and summary
# say about the rows; errors that name the argument.

test_that("predict() gives standard errors from the variance matrix", {
    d <- interface_data(seed = 59)
    d$age2 <- 2 * d$age
    f <- suppressWarnings(cox_fit(cbind(time, status) ~ age + age2 + group, data = d,
                                  strata = ~ centre, weights = w))
    nd <- data.frame(age = c(45, 60, 75), group = factor(c("a", "b", "c")))
    nd$age2 <- 2 * nd$age
    est <- c("age", "groupb", "groupc")
    x <- cbind(age = nd$age, groupb = nd$group == "b", groupc = nd$group == "c")
    v <- f$var[est, est]
    b <- coef(f)[est]
    for (center in c(TRUE, FALSE)) {
        z <- if (center) sweep(x, 2, f$means[est]) else x
        lp <- drop(z %*% b)
        se <- sqrt(diag(z %*% v %*% t(z)))
        p <- predict(f, nd, center = center, se.fit = TRUE)
        expect_equal(unname(p$fit), lp)
        expect_equal(unname(p$se.fit), se)
        r <- predict(f, nd, type = "risk", center = center, se.fit = TRUE)
        expect_equal(unname(r$fit), exp(lp))
        expect_equal(unname(r$se.fit), exp(lp) * se)
    }
    expect_identical(predict(f, nd), predict(f, nd, se.fit = TRUE)$fit)
    # the fit's own rows, with na.exclude padding the dropped ones
    d$age[5] <- NA
    e <- cox_fit(cbind(time, status) ~ age + group, data = d, na.action = na.exclude)
    p <- predict(e, se.fit = TRUE)
    expect_length(p$se.fit, nrow(d))
    expect_identical(which(is.na(p$se.fit)), c(`5` = 5L))
    z <- sweep(model.matrix(e), 2, e$means)
    expect_equal(p$se.fit[-5], sqrt(rowSums((z %*% e$var) * z)))
})

test_that("predict() matches the columns of new data for a matrix fit by name", {
    d <- interface_data(seed = 61)
    x <- cbind(age = d$age, w = d$w)
    m <- cox_fit_matrix(x, d$time, d$status)
    nd <- cbind(extra = 7, w = c(1, 2), age = c(50, 60))
    want <- drop(nd[, c("age", "w")] %*% coef(m))
    expect_equal(predict(m, nd, center = FALSE), want, ignore_attr = TRUE)
    expect_equal(predict(m, as.data.frame(nd), center = FALSE), want,
                 ignore_attr = TRUE)
    expect_error(predict(m, nd[, c("w", "extra")]),
                 "'newdata' must be a numeric matrix with 2 columns, those of the fit: it lacks 'age'")
    # columns without names are taken by position, and so are new data
    # without names
    u <- cox_fit_matrix(unname(x), d$time, d$status)
    expect_equal(predict(u, cbind(p = c(50, 60), q = c(1, 2)), center = FALSE),
                 drop(cbind(c(50, 60), c(1, 2)) %*% coef(u)), ignore_attr = TRUE)
    expect_equal(predict(m, unname(nd[, 3:2]), center = FALSE), want,
                 ignore_attr = TRUE)
    expect_identical(predict(u, cbind(x2 = 1, x1 = 50)),
                     predict(u, cbind(50, 1)))
})

test_that("predict() adds offset() terms of new data, and the offset asked for", {
    d <- interface_data(seed = 67)
    nd <- data.frame(age = c(50, 70), off = c(0.5, -1))
    in_formula <- cox_fit(cbind(time, status) ~ age + offset(off), data = d)
    expect_equal(unname(predict(in_formula, nd, center = FALSE)),
                 nd$age * coef(in_formula)[["age"]] + nd$off)
    arg <- cox_fit(cbind(time, status) ~ age, data = d, offset = off)
    b <- coef(arg)[["age"]]
    expect_equal(unname(predict(arg, nd, center = FALSE)), nd$age * b)
    expect_equal(unname(predict(arg, nd, center = FALSE, offset = nd$off)),
                 nd$age * b + nd$off)
    expect_equal(unname(predict(arg, center = FALSE)), d$age * b + d$off)
    m <- cox_fit_matrix(cbind(age = d$age), d$time, d$status, offset = d$off)
    expect_equal(unname(predict(m, cbind(age = 50), center = FALSE, offset = 2)),
                 50 * coef(m)[["age"]] + 2)
})

test_that("bad arguments to the methods are errors that name them", {
    d <- interface_data(seed = 71)
    f <- cox_fit(cbind(time, status) ~ age + group, data = d)
    nd <- data.frame(age = 60, group = "a")
    cases <- list(
        list(quote(predict(f, nd, type = "expected")), "'type' must be one of \"lp\", \"risk\""),
        list(quote(predict(f, nd, se.fit = NA)), "'se.fit' must be TRUE or FALSE"),
        list(quote(predict(f, offset = 1)), "'offset' gives the offsets of the rows of 'newdata'"),
        list(quote(predict(f, nd, offset = c(1, 2))), "'offset' must be numeric, a single value or one per row"),
        list(quote(confint(f, parm = "height")), "'parm' must name or number coefficients")
    )
    for (level in list(2, 0, 1, -0.5, NA, c(0.9, 0.95), "0.9"))
        cases <- c(cases, list(list(bquote(confint(f, level = .(level))),
                                    "'level' must be a single number between 0 and 1")))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("print() and summary() say what shaped the rows of the fit", {
    d <- interface_data(seed = 73)
    d$age[c(3, 8)] <- NA
    d$w[c(5, 9)] <- 0
    f <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ centre + sex,
                 weights = w, na.action = na.exclude)
    notes <- c("n = 116, number of events = [0-9]+, 4 strata \\(by centre, sex\\)",
               "Case weights used; 2 rows with weight 0 left out of the fit",
               "2 observations deleted due to missingness \\(exclude\\)")
    for (out in list(capture.output(print(f)), capture.output(print(summary(f)))))
        for (note in notes) expect_match(out, note, all = FALSE)
    plain <- capture.output(print(cox_fit(cbind(time, status) ~ group, data = d)))
    expect_false(any(grepl("strat|weight|missingness", plain)))
    expect_match(plain, "^n = 120, number of events = [0-9]+$", all = FALSE)
    # a fit that lacks these fields still prints
    old <- f
    old[c("strata_by", "weighted", "n_zero_weight", "na.action")] <- NULL
    out <- capture.output(print(old), print(summary(old)))
    expect_match(out, "n = 116, number of events = [0-9]+, 4 strata$", all = FALSE)
    expect_false(any(grepl("Case weights|missingness", out)))
})
