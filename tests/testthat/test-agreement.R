# Numbers that must agree between the functions of a fit: the reference
# profile of the curves and predictions with case weights, the expected
# number of events, and every post-fit result under a large common offset.

rel_diff <- function(a, b) {
    a <- unname(unlist(a))
    b <- unname(unlist(b))
    expect_equal(length(a), length(b))
    expect_identical(is.na(a), is.na(b))
    known <- !is.na(b)
    if (!any(known)) return(0)
    max(abs(a[known] - b[known]) / pmax(abs(b[known]), .Machine$double.xmin))
}

# Random data with two strata and two covariates; the integer weights are
# frequencies.  (Copies of an event row are tied events, which Efron's
# method treats otherwise than one row of weight k: the cases use Breslow
# ties.)
frequency_data <- function(n = 40, seed = 3) {
    set.seed(seed)
    data.frame(time = sample(1000, n) / 10, status = rbinom(n, 1, 0.7),
               x1 = rnorm(n), x2 = runif(n), s = sample(c("u", "v"), n, TRUE),
               k = sample(1:3, n, replace = TRUE))
}

weight_cases <- list(
    list(label = "leukaemia, tied times, Breslow",
         data = transform(leukemia, k = rep(1:2, 21)),
         formula = cbind(time, status) ~ group, strata = NULL, ties = "breslow",
         newdata = data.frame(group = c("control", "6-MP"))),
    list(label = "strata, two covariates, Breslow",
         data = frequency_data(seed = 4), formula = cbind(time, status) ~ x1 + x2,
         strata = ~ s, ties = "breslow",
         newdata = data.frame(x1 = c(-1, 0.5), x2 = c(0.2, 0.9))))

test_that("without case weights the weighted means are the fit's own, bit for bit", {
    # the fit keeps its compiled means as the weighted means when every
    # weight is 1: the weighted sum in sorted order gives the same bits
    d <- frequency_data(n = 300, seed = 8)
    d$x3 <- exp(d$x1) * 1e6 + 1 / 3
    for (f in list(cox_fit(cbind(time, status) ~ x1 + x2 + x3, data = d, strata = ~ s),
                   cox_fit_matrix(as.matrix(d[c("x2", "x3")]), d$time, d$status))) {
        x <- model.matrix(f)
        expect_identical(f$weighted_means, f$means)
        expect_identical(unname(.Call("cox_weighted_means", x, f$order, rep(1, nrow(x)),
                                      PACKAGE = "tolvanex")),
                         unname(f$means))
    }
})

for (case in weight_cases) {
    test_that(paste("integer weights act as copies of the rows:", case$label), {
        d <- case$data
        weighted <- cox_fit(case$formula, data = d, weights = k,
                            strata = case$strata, ties = case$ties)
        copies <- cox_fit(case$formula, data = d[rep(seq_len(nrow(d)), d$k), ],
                          strata = case$strata, ties = case$ties)
        expect_lt(rel_diff(coef(weighted), coef(copies)), 1e-12)
        expect_lt(rel_diff(weighted$weighted_means, copies$means), 1e-12)
        # the compiled fit's own centring is left as it is
        expect_lt(rel_diff(weighted$means, colMeans(model.matrix(weighted))), 1e-12)
        # the default curve, the centred baseline and centred predictions
        a <- cox_survival(weighted)
        b <- cox_survival(copies)
        expect_identical(a$steps$time, b$steps$time)
        expect_lt(rel_diff(a$values, b$values), 1e-12)
        expect_identical(quantile(a)$estimate, quantile(b)$estimate)
        cols <- c("hazard", "cumhaz")
        expect_lt(rel_diff(cox_baseline_hazard(weighted)[cols],
                           cox_baseline_hazard(copies)[cols]), 1e-12)
        for (type in c("lp", "risk")) {
            pa <- predict(weighted, case$newdata, type = type, se.fit = TRUE)
            pb <- predict(copies, case$newdata, type = type, se.fit = TRUE)
            expect_lt(rel_diff(pa, pb), 1e-12)
        }
        expect_lt(rel_diff(predict(weighted)[rep(seq_len(nrow(d)), d$k)],
                           predict(copies)), 1e-12)
    })
}

test_that("the leukaemia data with weights 1, 2 have the median of their copies", {
    d <- transform(leukemia, k = rep(1:2, 21))
    weighted <- cox_fit(cbind(time, status) ~ group, data = d, weights = k,
                        ties = "breslow")
    expect_equal(quantile(cox_survival(weighted), probs = 0.5)$estimate, 16)
})

test_that("the expected events are the status less the martingale residuals", {
    d <- frequency_data(n = 60, seed = 9)
    d$time <- ceiling(d$time / 10)          # tied times
    d$k[c(5, 17)] <- 0                      # rows left out of the fit
    pieces <- cox_split(transform(d, id = seq_len(nrow(d))), cuts = c(3, 6))
    fits <- list(
        leukaemia = cox_fit(cbind(time, status) ~ group, data = leukemia),
        strata_weights = cox_fit(cbind(time, status) ~ x1 + x2, data = d,
                                 strata = ~ s, weights = k),
        intervals = cox_fit(cbind(start, time, status) ~ x1 + x2, data = pieces,
                            strata = ~ s))
    for (name in names(fits)) {
        for (ties in c("efron", "breslow")) {
            fit <- update(fits[[name]], ties = ties)
            e <- predict(fit, type = "expected")
            m <- residuals(fit, "martingale")
            fitted <- !is.na(m)
            expect_lt(rel_diff(e[fitted], fit$status[fitted] - m[fitted]), 1e-12)
            # in each stratum they add up to the (weighted) events
            w <- fit$weights
            st <- if (is.null(fit$strata)) rep(1L, length(e)) else fit$strata
            expect_lt(rel_diff(tapply(w[fitted] * e[fitted], st[fitted], sum),
                               tapply(w[fitted] * fit$status[fitted], st[fitted],
                                      sum)), 1e-12)
            # rows of weight 0 get the cumulative hazard at their time
            cumhaz <- predict(fit, type = "cumhaz")
            expect_identical(e[!fitted], cumhaz[!fitted])
            # censored rows and Breslow ties: the cumulative hazard itself
            same <- fitted & (fit$status == 0 | ties == "breslow")
            expect_lt(rel_diff(e[same], cumhaz[same]), 1e-12)
        }
    }
    expect_equal(sum(predict(fits$leukaemia, type = "expected")), 30,
                 tolerance = 1e-12)
})

shift_cases <- data.frame(shift = c(360, 1e4, -1e4))

test_that("a large common offset changes no result of the fit", {
    set.seed(5)
    d <- transform(leukemia, x = rnorm(42), o = rnorm(42, sd = 0.2),
                   s = sample(c("a", "b"), 42, replace = TRUE))
    nd <- data.frame(group = c("control", "6-MP"), x = c(0.3, -1), o = c(0, 0.1))
    results <- function(shift) {
        d$o <- d$o + shift
        nd$o <- nd$o + shift
        fit <- cox_fit(cbind(time, status) ~ group + x + offset(o), data = d,
                       strata = ~ s)
        curves <- cox_survival(fit, newdata = nd)
        list(coef = coef(fit), var = fit$var,
             curves = curves$values,
             at = cox_survival(fit, newdata = nd, times = c(4, 12))$values,
             quantiles = quantile(curves)[c("estimate", "lower", "upper")],
             lp = predict(fit) - d$o,
             new_lp = predict(fit, nd, se.fit = TRUE, center = FALSE)$se.fit,
             survival = predict(fit, type = "survival", se.fit = TRUE),
             cumhaz = predict(fit, type = "cumhaz", se.fit = TRUE),
             expected = predict(fit, type = "expected", se.fit = TRUE),
             new_survival = predict(fit, nd, type = "survival", se.fit = TRUE,
                                    time = c(5, 10), strata = c("a", "b")),
             martingale = residuals(fit, "martingale"),
             score = residuals(fit, "score"),
             schoenfeld = residuals(fit, "schoenfeld"),
             dfbeta = residuals(fit, "dfbeta"),
             concordance = cox_concordance(fit)[c("concordance", "std_err")],
             ph = cox_ph_test(fit)$table,
             # the baseline is that of offset 0, exp(-shift) times the one
             # of offset `shift`
             baseline = if (abs(shift) < 700)
                 cox_baseline_hazard(fit)$cumhaz * exp(shift))
    }
    plain <- results(0)
    for (shift in shift_cases$shift) {
        got <- results(shift)
        for (what in names(plain)) {
            if (is.null(got[[what]])) next
            # the shifted offsets themselves are rounded to the spacing
            # of doubles near the shift, ~2e-12 at 1e4
            expect_lt(rel_diff(got[[what]], plain[[what]]), 1e-8,
                      label = paste(what, "at shift", shift))
        }
    }
    # the standard error that a shift of 360 used to take to 0.015
    d$o <- 360
    fit <- cox_fit(cbind(time, status) ~ group + offset(o), data = d)
    se <- predict(fit, type = "survival", se.fit = TRUE)$se.fit
    expect_equal(unname(se[1]), 0.0528, tolerance = 1e-3)
})
