# Tests on fits whose rows are not independent (clusters, robust = TRUE,
# non-integer case weights): robust Wald tests in anova(), drop1() and
# add1() against refits by hand, the notes of step() and summary(), too few
# clusters, and variances that underflow.

inference_data <- function(seed = 7) {
    set.seed(seed)
    d <- leukemia
    d$x <- round(rnorm(nrow(d)), 2)
    d$z <- factor(sample(c("a", "b", "c"), nrow(d), replace = TRUE))
    d$w <- runif(nrow(d), 0.5, 2)
    d
}

# The three kinds of fit, and how each is refitted by hand with the same
# robust variance.
robust_kinds <- list(
    cluster = list(args = alist(cluster = pair), label = "clusters by pair \\(21\\)"),
    robust = list(args = alist(robust = TRUE), label = "each row its own cluster \\(42\\)"),
    weights = list(args = alist(weights = w), refit = alist(robust = TRUE),
                   label = "each row its own cluster \\(42\\) for the non-integer case weights"))

kind_fit <- function(kind, rhs, d, by_hand = FALSE) {
    args <- kind$args
    if (by_hand && !is.null(kind$refit)) args <- c(args, kind$refit)
    f <- stats::as.formula(paste("cbind(time, status) ~", rhs))
    do.call(cox_fit, c(list(f, data = d), args))
}

# b_J' R_JJ^{-1} b_J for the coefficients J named by `cols`.
wald_by_hand <- function(fit, cols) {
    b <- coef(fit)[cols]
    drop(crossprod(b, solve(fit$robust_var[cols, cols, drop = FALSE], b)))
}

test_that("anova() of one fit gives robust Wald tests of each term in turn", {
    d <- inference_data()
    for (name in names(robust_kinds)) {
        kind <- robust_kinds[[name]]
        fit <- kind_fit(kind, "group + x + z", d)
        a <- anova(fit)
        steps <- list(group = "group", x = "group + x", z = "group + x + z")
        cols <- list(group = "group6-MP", x = "x", z = c("zb", "zc"))
        want <- vapply(names(steps), function(t)
            wald_by_hand(kind_fit(kind, steps[[t]], d, by_hand = TRUE), cols[[t]]), 0)
        expect_equal(a$Chisq[-1], unname(want), tolerance = 1e-10, info = name)
        expect_identical(a$Df, c(NA, 1L, 1L, 2L), info = name)
        expect_equal(a[["Pr(>Chi)"]][-1], pchisq(unname(want), c(1, 1, 2),
                                                 lower.tail = FALSE), info = name)
        heading <- paste(attr(a, "heading"), collapse = "")
        expect_match(heading, paste0("^Robust Wald tests \\(robust variance, ", kind$label))
        # the likelihood ratio tests when asked for, with a note
        lr <- anova(fit, test = "LRT")
        nested <- lapply(c("1", steps), function(r) kind_fit(kind, r, d))
        expect_equal(lr$Chisq[-1], 2 * diff(vapply(unname(nested), function(f)
            f$loglik[2], 0)), info = name)
        expect_match(paste(attr(lr, "heading"), collapse = ""),
                     "Note: the likelihood ratio tests assume independent rows")
    }
    # a fit of independent rows keeps its likelihood ratio tests, without a note
    plain <- cox_fit(cbind(time, status) ~ group + x, data = d)
    expect_equal(anova(plain)$Chisq, anova(plain, test = "LRT")$Chisq)
    expect_false(any(grepl("Note", attr(anova(plain), "heading"))))
    # test = "Wald" on it: the model-based variance
    w <- anova(plain, test = "Wald")
    small <- cox_fit(cbind(time, status) ~ group, data = d)
    expect_equal(w$Chisq[2], coef(small)[[1]]^2 / small$var[1, 1])
    expect_match(attr(w, "heading")[1], "model-based variance")
})

test_that("anova() of nested fits tests the added coefficients with the robust variance", {
    d <- inference_data(seed = 8)
    small <- cox_fit(cbind(time, status) ~ group, data = d, cluster = pair)
    big <- cox_fit(cbind(time, status) ~ group + z, data = d, cluster = pair)
    a <- anova(small, big)
    expect_equal(a$Chisq[2], wald_by_hand(big, c("zb", "zc")), tolerance = 1e-12)
    expect_identical(a$Df, c(NA, 2L))
    expect_equal(anova(big, small)$Chisq[2], a$Chisq[2])
    expect_equal(anova(small, big, test = "LRT")$Chisq[2],
                 2 * (big$loglik[2] - small$loglik[2]))
    # the robust variances must come from the same clusters
    expect_error(anova(small, update(big, cluster = NULL, robust = TRUE)),
                 "the models' clusters differ")
    expect_error(anova(cox_fit(cbind(time, status) ~ group, data = d), big),
                 "model 1 has none")
    other <- cox_fit(cbind(time, status) ~ x + z, data = d, cluster = pair)
    expect_error(anova(small, other), "are not nested: group6-MP not in the larger")
})

test_that("drop1() and add1() give robust Wald tests, the larger fit refitted with the same clusters", {
    d <- inference_data(seed = 9)
    for (name in names(robust_kinds)) {
        kind <- robust_kinds[[name]]
        fit <- kind_fit(kind, "group + x + z", d)
        d1 <- drop1(fit, test = "Chisq")
        full <- kind_fit(kind, "group + x + z", d, by_hand = TRUE)
        want <- c(wald_by_hand(full, "group6-MP"), wald_by_hand(full, "x"),
                  wald_by_hand(full, c("zb", "zc")))
        expect_equal(d1$Wald[-1], want, tolerance = 1e-10, info = name)
        expect_equal(d1[["Pr(>Chi)"]][-1], pchisq(want, c(1, 1, 2), lower.tail = FALSE))
        expect_match(paste(attr(d1, "heading"), collapse = ""), "Robust Wald tests")
        lr <- drop1(fit, test = "LRT")
        expect_named(lr, c("Df", "AIC", "LRT", "Pr(>Chi)"))
        expect_match(paste(attr(lr, "heading"), collapse = ""),
                     "likelihood ratio tests assume independent rows")
        expect_match(paste(attr(drop1(fit), "heading"), collapse = ""),
                     "the AIC assumes independent rows")
        small <- kind_fit(kind, "group", d)
        a1 <- add1(small, ~ . + x + z, test = "Chisq")
        larger <- list(kind_fit(kind, "group + x", d, by_hand = TRUE),
                       kind_fit(kind, "group + z", d, by_hand = TRUE))
        expect_equal(a1$Wald[-1], c(wald_by_hand(larger[[1]], "x"),
                                    wald_by_hand(larger[[2]], c("zb", "zc"))),
                     tolerance = 1e-10, info = name)
        expect_identical(a1$Df, c(NA, 1, 2))
    }
    # the same tables from a fit that kept no data
    fit <- cox_fit(cbind(time, status) ~ group + x, data = d, weights = w)
    lean <- update(fit, keep_data = FALSE)
    expect_equal(drop1(lean, test = "Chisq")$Wald, drop1(fit, test = "Chisq")$Wald,
                 tolerance = 1e-12)
    expect_equal(add1(update(lean, . ~ group), ~ . + x, test = "Chisq")$Wald,
                 add1(update(fit, . ~ group), ~ . + x, test = "Chisq")$Wald,
                 tolerance = 1e-12)
    expect_identical(summary(lean)$coefficients, summary(fit)$coefficients)
    # the sandwich is formed with the fit: data changed or removed since then
    # change neither summary() nor print(), whatever the weights are now
    shown <- list(summary = capture.output(print(summary(lean))),
                  print = capture.output(print(lean)))
    counted <- cox_fit(cbind(time, status) ~ group + x, data = d,
                       weights = round(w + 1), keep_data = FALSE)
    counted_shown <- capture.output(print(counted))
    d$x[3] <- d$x[3] + 1
    d$w <- 1
    expect_identical(capture.output(print(summary(lean))), shown$summary)
    expect_error(drop1(lean, test = "Chisq"), "the data have changed since the fit")
    rm(d)
    expect_identical(capture.output(print(lean)), shown$print)
    expect_identical(capture.output(print(counted)), counted_shown)
})

test_that("step() warns once that its AIC assumes independent rows", {
    d <- inference_data(seed = 10)
    count_warnings <- function(expr) {
        n <- 0L
        withCallingHandlers(expr, warning = function(w) {
            if (grepl("^step\\(\\) ranks the models by their AIC", conditionMessage(w)))
                n <<- n + 1L
            invokeRestart("muffleWarning")
        })
        n
    }
    fits <- list(cluster = cox_fit(cbind(time, status) ~ group + x + z, data = d,
                                   cluster = pair),
                 weights = cox_fit(cbind(time, status) ~ group + x + z, data = d,
                                   weights = w),
                 plain = cox_fit(cbind(time, status) ~ group + x + z, data = d))
    for (name in names(fits)) {
        n <- count_warnings(step(fits[[name]], trace = 0))
        expect_identical(n, if (name == "plain") 0L else 1L, info = name)
    }
    expect_identical(count_warnings(step(fits$cluster, direction = "forward",
                                         scope = ~ group + x + z + pair, trace = 0)), 1L)
})

test_that("summary() says which tests assume independent rows", {
    d <- inference_data(seed = 11)
    note <- c("The likelihood ratio and score tests assume independent rows;",
              "the robust Wald and robust score tests do not.")
    for (name in names(robust_kinds)) {
        kind <- robust_kinds[[name]]
        fit <- kind_fit(kind, "group + x", d)
        s <- summary(fit)
        out <- capture.output(print(s))
        expect_true(all(note %in% out), info = name)
        expect_true(any(grepl("^Robust Wald test ", out)), info = name)
        expect_true(any(grepl("^Robust score test ", out)), info = name)
        # the robust variance of non-integer weights is that of robust = TRUE
        hand <- kind_fit(kind, "group + x", d, by_hand = TRUE)
        expect_equal(s$coefficients[, "robust se"], sqrt(diag(hand$robust_var)),
                     tolerance = 1e-12)
        expect_equal(s$tests["Robust score", "statistic"], hand$robust_score,
                     tolerance = 1e-12)
    }
    plain <- capture.output(print(summary(cox_fit(cbind(time, status) ~ group + x,
                                                  data = d))))
    expect_false(any(note %in% plain))
    expect_false(any(grepl("Robust", plain)))
    # integer weights count rows: no robust variance
    counted <- summary(cox_fit(cbind(time, status) ~ group, data = d,
                               weights = rep(2, 42)))
    expect_false(counted$robust)
})

test_that("a matrix fit of non-integer weights that kept no data has the same robust tests", {
    d <- inference_data(seed = 11)
    x <- cbind(mp = as.numeric(d$group == "6-MP"), x = d$x)
    for (start in list(NULL, rep(-1, 42))) {
        kept <- cox_fit_matrix(x, d$time, d$status, weights = d$w, start = start)
        lean <- cox_fit_matrix(x, d$time, d$status, weights = d$w, start = start,
                               keep_data = FALSE)
        a <- summary(kept)
        b <- summary(lean)
        expect_true(b$robust)
        expect_identical(b$coefficients, a$coefficients)
        expect_identical(b$tests, a$tests)
        expect_identical(vcov(lean), vcov(kept))
        body <- function(f) {
            out <- capture.output(print(f))
            out[-seq_len(match("", out))]
        }
        expect_identical(body(lean), body(kept))
    }
    # whole-number weights count rows: still no robust variance
    expect_false(summary(cox_fit_matrix(x, d$time, d$status, weights = rep(2, 42),
                                        keep_data = FALSE))$robust)
})

test_that("cox_ph_test() of a clustered fit uses the robust variance of the slopes", {
    d <- inference_data(seed = 12)
    fit <- cox_fit(cbind(time, status) ~ group + z, data = d, cluster = pair)
    z <- cox_ph_test(fit)
    plain <- cox_ph_test(update(fit, cluster = NULL))
    expect_identical(z$score, plain$score)
    # T_J = (W/G) (VU)_J' R_JJ^{-1} (VU)_J
    vu <- drop(fit$var %*% z$score)
    form <- function(j) z$event_weight / z$g_ss *
        drop(crossprod(vu[j], solve(fit$robust_var[j, j], vu[j])))
    expect_equal(z$table[, "chisq"],
                 c(group = form(1), z = form(2:3), global = form(1:3)), tolerance = 1e-10)
    expect_false(isTRUE(all.equal(z$table, plain$table)))
    expect_output(print(z), "Variance of the slopes: robust variance, clusters by pair \\(21\\)")
})

test_that("one cluster is an error and no more clusters than coefficients a warning", {
    d <- inference_data(seed = 13)
    x <- cbind(g = as.numeric(d$group == "6-MP"), x = d$x)
    two <- ifelse(d$pair <= 2, 1, 0)
    cases <- list(
        list(quote(cox_fit(cbind(time, status) ~ group, data = d, cluster = pair,
                           subset = pair == 3)), "error"),
        list(quote(cox_fit_matrix(x[, 1, drop = FALSE], d$time, d$status,
                                  cluster = rep(1, 42))), "error"),
        # clusters counted over the rows with positive weight: pair 1 alone
        list(quote(cox_fit(cbind(time, status) ~ group, data = d, weights = two,
                           cluster = ifelse(pair <= 2, 1, pair))), "error"),
        list(quote(cox_fit_matrix(x, d$time, d$status, weights = two,
                                  cluster = d$pair)), c(2, 2)),
        list(quote(cox_fit(cbind(time, status) ~ group + x, data = d, cluster = pair,
                           subset = pair <= 2)), c(2, 2)),
        list(quote(cox_fit(cbind(time, status) ~ group + x + z, data = d,
                           cluster = pair %% 3)), c(3, 4)),
        list(quote(cox_fit_matrix(x, d$time, d$status, cluster = d$pair %% 3)), "none"))
    for (case in cases) {
        info <- deparse(case[[1]])
        if (identical(case[[2]], "error")) {
            # (a pair alone also runs its coefficient off to infinity)
            expect_error(suppressWarnings(eval(case[[1]])),
                         "'cluster' takes a single value over the rows fitted",
                         info = info)
        } else if (identical(case[[2]], "none")) {
            expect_no_warning(eval(case[[1]]))
        } else {
            gp <- case[[2]]
            expect_warning(eval(case[[1]]),
                           paste0("robust variance is singular: ", gp[1], " clusters for ",
                                  gp[2], " coefficients .* rank is at most ", gp[1] - 1),
                           info = info)
        }
    }
})

test_that("variances that underflow are said to", {
    d <- inference_data(seed = 14)
    big <- transform(d, x = x * 1e300)
    expect_warning(f <- cox_fit(cbind(time, status) ~ group + x, data = big),
                   "^the variance of x underflowed to 0")
    expect_identical(f$var[["x", "x"]], 0)
    tiny <- transform(d, w = 1e-300)
    expect_warning(r <- cox_fit(cbind(time, status) ~ group, data = tiny, weights = w,
                                robust = TRUE),
                   "^the robust variance of group6-MP underflowed to 0")
    expect_identical(r$robust_var[[1]], 0)
    expect_no_warning(cox_fit(cbind(time, status) ~ group + x, data = d, cluster = pair))
})

test_that("a concordance standard error of 0 or NA comes with a note", {
    # every comparable pair concordant: the risk rises as the times fall
    sorted <- data.frame(time = 1:12, status = rep(c(1, 0, 1), 4), x = 12:1 + 0.5 * (1:12 %% 2))
    fit <- suppressWarnings(cox_fit(cbind(time, status) ~ x, data = sorted))
    k <- cox_concordance(fit)
    expect_identical(k$concordance, 1)
    expect_identical(k$std_err, 0)
    expect_match(k$note, "^The standard error is 0 because every comparable pair is concordant")
    expect_output(print(k), "The standard error is 0 because")
    expect_output(print(summary(fit)), "The standard error is 0 because")
    # weights that underflow leave no comparable pair
    d <- inference_data(seed = 15)
    tiny <- suppressWarnings(cox_fit(cbind(time, status) ~ group, data = d,
                                     weights = rep(1e-300, 42)))
    k <- cox_concordance(tiny)
    expect_true(is.na(k$std_err))
    expect_match(k$note, "No comparable pairs \\(or their weights underflowed to 0\\)")
    # a positive standard error has none
    expect_null(cox_concordance(cox_fit(cbind(time, status) ~ group, data = d))$note)
})

test_that("cluster = \"pair\", a string naming a column, is that column", {
    bare <- cox_fit(cbind(time, status) ~ group, data = leukemia, cluster = pair)
    named <- cox_fit(cbind(time, status) ~ group, data = leukemia, cluster = "pair")
    expect_identical(named$robust_var, bare$robust_var)
    expect_identical(named$cluster_by, "pair")
    expect_identical(drop1(named, test = "Chisq"), drop1(bare, test = "Chisq"))
})
