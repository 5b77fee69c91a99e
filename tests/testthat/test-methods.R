# R's model tools on fits: anova, drop1, add1, step, update, the extractors
# and the generics that stand in for residual-based ones, predict's standard
# errors and new data, and what print and summary say about the rows.

# Two fits most tests look at: the leukemia data, and data with a factor,
# strata, case weights and an offset.  `d` is found by update() and the refits
# of drop1() and add1(), through the environment of the formula.
two_fits <- function(d = interface_data(seed = 31)) list(
    leukemia = cox_fit(cbind(time, status) ~ group + pair, data = leukemia),
    factors = cox_fit(cbind(time, status) ~ age + group + sex, data = d,
                      strata = ~ centre, weights = w, offset = off))

# The same model with its terms replaced by `rhs`, fitted by hand.
by_hand <- function(fit, rhs) {
    call <- fit$call
    call$formula <- stats::update(stats::formula(fit), rhs)
    eval(call, environment(stats::formula(fit)))
}

test_that("anova() of one fit tests its terms in turn, and the tests add up", {
    for (fit in two_fits()) {
        labels <- attr(terms(fit), "term.labels")
        # likelihood ratio tests, asked for where the weights are not counts
        a <- anova(fit, test = "LRT")
        expect_s3_class(a, c("anova", "data.frame"), exact = TRUE)
        expect_identical(rownames(a), c("NULL", labels))
        rhs <- c("~ 1", vapply(seq_along(labels)[-length(labels)], function(k)
            paste("~", paste(labels[seq_len(k)], collapse = " + ")), ""))
        nested <- lapply(rhs, function(r) by_hand(fit, stats::as.formula(r)))
        loglik <- c(vapply(nested, function(f) f$loglik[2], 0), fit$loglik[2])
        edf <- c(vapply(nested, function(f) length(coef(f)), 0L), length(coef(fit)))
        expect_equal(a$loglik, loglik)
        expect_identical(a$Df, c(NA, diff(edf)))
        expect_equal(a$Chisq, c(NA, 2 * diff(loglik)))
        expect_equal(a[["Pr(>Chi)"]][-1],
                     pchisq(2 * diff(loglik), diff(edf), lower.tail = FALSE))
        expect_equal(sum(a$Chisq[-1]),
                     summary(fit)$tests[["Likelihood ratio", "statistic"]])
        expect_output(print(a), "Terms added sequentially")
    }
    # a term whose column is aliased adds no degree of freedom and no test
    d <- interface_data(seed = 37)
    d$age2 <- 2 * d$age
    a <- suppressWarnings(anova(cox_fit(cbind(time, status) ~ age + age2 + group,
                                        data = d)))
    expect_identical(a["age2", "Df"], 0L)
    expect_equal(a["age2", "Chisq"], 0)
    expect_true(is.na(a["age2", "Pr(>Chi)"]))
})

test_that("anova() of several fits compares each with the one before", {
    d <- interface_data(seed = 31)
    series <- list(
        list(cox_fit(cbind(time, status) ~ group, data = leukemia),
             cox_fit(cbind(time, status) ~ group + pair, data = leukemia)),
        lapply(c("~ age", "~ age + group", "~ age + group + sex"), function(r)
            cox_fit(stats::as.formula(paste("cbind(time, status)", r)), data = d,
                    strata = ~ centre, weights = w, offset = off)))
    for (fits in series) {
        a <- do.call(anova, c(fits, test = "LRT"))
        loglik <- vapply(fits, function(f) f$loglik[2], 0)
        edf <- vapply(fits, function(f) length(coef(f)), 0L)
        expect_identical(rownames(a), paste("Model", seq_along(fits)))
        expect_equal(a$loglik, loglik)
        expect_identical(a[["Model Df"]], edf)
        expect_equal(a$Chisq, c(NA, 2 * diff(loglik)))
        expect_identical(a$Df, c(NA, diff(edf)))
        expect_equal(a[["Pr(>Chi)"]][-1],
                     pchisq(2 * diff(loglik), diff(edf), lower.tail = FALSE))
        # in the other order the larger model comes first: the same tests
        b <- do.call(anova, c(rev(fits), test = "LRT"))
        expect_equal(b$Chisq, c(NA, -rev(a$Chisq[-1])))
        expect_equal(b[["Pr(>Chi)"]], c(NA, rev(a[["Pr(>Chi)"]][-1])))
    }
    expect_output(print(a), "Model 3: cbind\\(time, status\\) ~ age \\+ group \\+ sex")
})

test_that("anova() refuses fits it cannot compare, and says why", {
    d <- interface_data(seed = 31)
    f <- cox_fit(cbind(time, status) ~ age, data = d, weights = w)
    m <- cox_fit_matrix(cbind(age = d$age), d$time, d$status)
    cases <- list(
        list(quote(anova(m)), "needs a fit from cox_fit\\(\\).*anova\\(fit1, fit2\\)"),
        list(quote(anova(update(f, keep_data = FALSE))),
             "were not kept \\(keep_data = FALSE\\)"),
        list(quote(anova(f, update(f, . ~ . + group, subset = age > 50))),
             "same observations, but models 1 and 2 differ: 120 and [0-9]+ observations"),
        # the same numbers of rows and events, but other weights
        list(quote(anova(f, update(f, . ~ . + group, weights = 2 * w))),
             "models 1 and 2 differ: their weights values differ"),
        list(quote(anova(f, update(f, strata = ~ sex))), "models 1 and 2 differ: 1 and 2 strata"),
        list(quote(anova(f, update(f, ties = "breslow"))),
             "same handling of ties, but model 1 uses efron and model 2 breslow"),
        list(quote(anova(f, f, 5)), "argument 3 is a numeric"),
        list(quote(anova(f, dispersion = 1)), "no argument 'dispersion'"),
        list(quote(anova(f, test = "F")), "'test' must be one of \"Chisq\", \"LRT\"")
    )
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("drop1() gives the likelihood ratio against each smaller fit", {
    d <- interface_data(seed = 31)  # for update()
    for (fit in two_fits(d)) {
        d1 <- drop1(fit, test = "LRT")
        labels <- attr(terms(fit), "term.labels")
        expect_identical(rownames(d1), c("<none>", labels))
        smaller <- lapply(labels, function(t)
            by_hand(fit, stats::as.formula(paste("~ . -", t))))
        expect_equal(d1$AIC, c(AIC(fit), vapply(smaller, AIC, 0)))
        expect_equal(d1$Df[-1], length(coef(fit)) - vapply(smaller, function(f)
            length(coef(f)), 0L))
        lrt <- 2 * (fit$loglik[2] - vapply(smaller, function(f) f$loglik[2], 0))
        expect_equal(d1$LRT[-1], lrt)
        expect_equal(d1[["Pr(>Chi)"]][-1], pchisq(lrt, d1$Df[-1], lower.tail = FALSE))
        # "Chisq" is the likelihood ratio test where the weights are counts
        if (!fit$weighted) expect_identical(drop1(fit, test = "Chisq"), d1)
        # refitted through the call when the fit kept no data: the same table
        expect_equal(drop1(update(fit, keep_data = FALSE), test = "LRT"), d1)
    }
})

test_that("drop1() keeps the rows of the fit when a term has missing values", {
    d <- interface_data(seed = 41)
    d$age[c(4, 9, 15)] <- NA
    f <- cox_fit(cbind(time, status) ~ age + group, data = d)
    g <- cox_fit(cbind(time, status) ~ group, data = d[!is.na(d$age), ])
    d1 <- drop1(f, test = "Chisq")
    expect_equal(d1["age", "LRT"], 2 * (f$loglik[2] - g$loglik[2]))
    # through the call the model without age would use three rows more
    expect_error(drop1(update(f, keep_data = FALSE)),
                 "model without age is fitted to other observations than the fit \\(117 and 120 observations\\)")
})

test_that("add1() gives the likelihood ratio against each larger fit", {
    d <- interface_data(seed = 31)
    small <- list(cox_fit(cbind(time, status) ~ group, data = leukemia),
                  cox_fit(cbind(time, status) ~ age, data = d, strata = ~ centre,
                          weights = w, offset = off))
    scopes <- list(~ . + pair, ~ . + group + sex)
    for (i in 1:2) {
        a1 <- add1(small[[i]], scopes[[i]], test = "LRT")
        added <- rownames(a1)[-1]
        larger <- lapply(added, function(t)
            by_hand(small[[i]], stats::as.formula(paste("~ . +", t))))
        lrt <- 2 * (vapply(larger, function(f) f$loglik[2], 0) - small[[i]]$loglik[2])
        expect_equal(a1$LRT[-1], lrt)
        expect_equal(a1$AIC, c(AIC(small[[i]]), vapply(larger, AIC, 0)))
        expect_equal(a1[["Pr(>Chi)"]][-1], pchisq(lrt, a1$Df[-1], lower.tail = FALSE))
    }
    expect_identical(rownames(a1), c("<none>", "group", "sex"))
    d$sex[2] <- NA
    f <- cox_fit(cbind(time, status) ~ age, data = d)
    expect_error(add1(f, ~ . + sex), "model with sex added is fitted to other observations")
    expect_error(add1(f), "'scope' must give the terms to add")
    # data changed since the fit: add1() refits to the current data
    d <- interface_data(seed = 31)
    f <- cox_fit(cbind(time, status) ~ age, data = d)
    d$age[5] <- d$age[5] + 10
    expect_error(add1(f, ~ . + sex),
                 "the data have changed since the fit: .* \\(those of age differ\\)")
    d <- interface_data(seed = 31)
    d$time[7] <- d$time[7] + 1
    expect_error(add1(f, ~ . + sex),
                 "the data have changed since the fit: .* \\(their time values differ\\)")
})

test_that("step() goes to the fit with the lowest AIC, as drop1() ranks them", {
    d <- interface_data(seed = 31)
    d$noise <- rnorm(nrow(d))
    starts <- list(cox_fit(cbind(time, status) ~ group + pair, data = leukemia),
                   cox_fit(cbind(time, status) ~ age + group + sex + noise,
                           data = d, strata = ~ centre, weights = w, offset = off))
    for (start in starts) {
        d1 <- drop1(start)
        best <- rownames(d1)[which.min(d1$AIC)]
        # (the weighted start warns that the AIC assumes independent rows)
        step <- function(...) suppressWarnings(stats::step(...))
        one <- step(start, steps = 1, trace = 0)
        labels <- attr(terms(start), "term.labels")
        expect_setequal(attr(terms(one), "term.labels"), setdiff(labels, best))
        final <- step(start, trace = 0)
        expect_equal(AIC(final), min(drop1(final)$AIC))
        expect_equal(final$anova$AIC[nrow(final$anova)], AIC(final))
        expect_equal(final$anova[["Resid. Dev"]][1], deviance(start))
    }
    # in the leukemia data pair does not earn its place
    expect_identical(deparse(formula(step(starts[[1]], trace = 0))),
                     "cbind(time, status) ~ group")
})

test_that("update() refits with the changed formula and the other arguments", {
    d <- interface_data(seed = 31)
    f <- cox_fit(cbind(time, status) ~ age + group + sex, data = d,
                 strata = ~ centre, weights = w, offset = off)
    expect_identical(fit_values(update(f, . ~ . - sex)),
                     fit_values(cox_fit(cbind(time, status) ~ age + group, data = d,
                                        strata = ~ centre, weights = w, offset = off)))
    expect_identical(fit_values(update(f, ties = "breslow")),
                     fit_values(cox_fit(cbind(time, status) ~ age + group + sex,
                                        data = d, strata = ~ centre, weights = w,
                                        offset = off, ties = "breslow")))
    expect_identical(formula(update(f, . ~ . - sex)),
                     cbind(time, status) ~ age + group, ignore_attr = TRUE)
})

test_that("extractAIC() counts the estimated coefficients", {
    d <- interface_data(seed = 43)
    d$age2 <- 2 * d$age
    f <- suppressWarnings(cox_fit(cbind(time, status) ~ age + age2 + group, data = d))
    expect_identical(extractAIC(f), c(3, -2 * f$loglik[2] + 6))
    expect_equal(extractAIC(f, k = log(nobs(f)))[2], BIC(f))
})

test_that("generics give their documented Cox-model value or a clear error", {
    d <- interface_data(seed = 47)
    d$age[c(2, 7)] <- NA
    d$age2 <- 2 * d$age
    e <- suppressWarnings(cox_fit(cbind(time, status) ~ age + age2 + group, data = d,
                                  weights = w, offset = off, na.action = na.exclude))
    used <- !is.na(d$age)
    expect_identical(deviance(e), -2 * e$loglik[2])
    expect_identical(fitted(e), predict(e))
    expect_length(fitted(e), nrow(d))
    expect_equal(unname(weights(e)), ifelse(used, d$w, NA))
    expect_identical(names(weights(e)), as.character(seq_len(nrow(d))))
    expect_identical(unname(weights(cox_fit(cbind(time, status) ~ group, data = d))),
                     rep(1, nrow(d)))
    expect_identical(variable.names(e), c("age", "groupb", "groupc"))
    expect_identical(variable.names(e, full = TRUE), c("age", "age2", "groupb", "groupc"))
    expect_identical(case.names(e), rownames(d)[used])
    m <- cox_fit_matrix(cbind(a = d$w), d$time, d$status)
    expect_identical(case.names(m), as.character(seq_len(nrow(d))))

    lean <- cox_fit(cbind(time, status) ~ group, data = d, keep_data = FALSE)
    errors <- list(
        list(quote(df.residual(e)), "no residual degrees of freedom"),
        list(quote(sigma(e)), "no residual standard deviation"),
        list(quote(fitted(lean)), "^fitted\\(\\) needs the data of the fit.*keep_data = FALSE"),
        list(quote(weights(lean)), "^weights\\(\\) needs the data of the fit"),
        list(quote(case.names(lean)), "^case.names\\(\\) needs the data of the fit"),
        list(quote(predict(lean)), "without 'newdata' needs the data of the fit"),
        list(quote(formula(m)), "^formula\\(\\) needs a fit from cox_fit\\(\\).*cox_fit_matrix"),
        list(quote(terms(m)), "^terms\\(\\) needs a fit from cox_fit\\(\\)"),
        list(quote(model.frame(m)), "^model.frame\\(\\) needs a fit from cox_fit\\(\\)"),
        list(quote(drop1(m)), "^drop1\\(\\) needs a fit from cox_fit\\(\\)"),
        list(quote(update(m, . ~ . + b)), "^formula\\(\\) needs a fit from cox_fit\\(\\)")
    )
    for (case in errors)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("model.frame() built again from the call matches the kept one", {
    d <- interface_data(seed = 53)
    d$age[3] <- NA
    d$group <- as.character(d$group)
    f <- cox_fit(cbind(time, status) ~ age + group + offset(off / 2), data = d,
                 strata = ~ centre + sex, weights = w, offset = off,
                 subset = age > 50)
    kept <- model.frame(f)
    expect_identical(kept, f$model)
    again <- model.frame(update(f, keep_data = FALSE))
    expect_identical(rownames(again), rownames(kept))
    for (v in c("cbind(time, status)", "age", "(weights)", "(offset)",
                "offset(off/2)", "(strata)"))
        expect_identical(again[[v]], kept[[v]], info = v)
    # the fit's levels are kept for a character column (as lm does)
    expect_identical(levels(again$group), sort(unique(kept$group)))
    expect_identical(nrow(model.frame(f, data = d[1:20, ])),
                     sum(d$age[1:20] > 50, na.rm = TRUE))
})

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
        z <- if (center) sweep(x, 2, f$weighted_means[est]) else x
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
    # new data without a variable of the model, or with a level the fit did
    # not see: the same errors for every type
    g <- cox_fit(cbind(time, status) ~ age + group + offset(off),
                 data = transform(d, off = 0.1))
    bad <- list(list(data.frame(age = 50, group = "a"), "lacks the covariate 'off'"),
                list(data.frame(age = 50, group = "zz", off = 0),
                     "levels of 'group' the fit did not see: 'zz'"))
    for (case in bad)
        for (type in c("lp", "risk", "survival"))
            expect_error(predict(g, case[[1]], type = type,
                                 time = if (type == "survival") 1),
                         case[[2]], fixed = TRUE, info = type)
})

test_that("bad arguments to the methods are errors that name them", {
    d <- interface_data(seed = 71)
    f <- cox_fit(cbind(time, status) ~ age + group, data = d)
    nd <- data.frame(age = 60, group = "a")
    cases <- list(
        list(quote(predict(f, nd, type = "hazard")), "'type' must be one of \"lp\", \"risk\""),
        list(quote(predict(f, nd, se.fit = NA)), "'se.fit' must be TRUE or FALSE"),
        list(quote(predict(f, offset = 1)), "'offset' gives the offsets of the rows of 'newdata'"),
        list(quote(predict(f, nd, offset = c(1, 2))), "'offset' must be numeric, a single value or one per row"),
        list(quote(confint(f, parm = "height")), "'parm' must name or number coefficients"),
        list(quote(drop1(f, test = "F")), "'test' must be one of \"none\", \"Chisq\", \"LRT\""),
        list(quote(drop1(f, ~ sex)), "'scope' names terms that are not in the model: sex")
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

test_that("anova() compares fits on the same fitted rows, whatever was dropped besides", {
    d <- leukemia
    d$w <- rep(c(1, 2, 0), 14)
    d$x <- round(sin(1:42), 2)
    d$x[3] <- NA  # a row of weight 0: both fits use the same rows
    big <- cox_fit(cbind(time, status) ~ group + x, data = d, weights = w)
    small <- cox_fit(cbind(time, status) ~ group, data = d, weights = w)
    a <- anova(small, big)
    expect_equal(a[2, "Chisq"], 2 * (big$loglik[2] - small$loglik[2]))
    d$x[4] <- NA  # a row of weight 1: now they differ
    big <- cox_fit(cbind(time, status) ~ group + x, data = d, weights = w)
    expect_error(anova(small, big), "fitted to the same observations")
})
