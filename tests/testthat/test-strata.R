# Strata: formed from values rather than labels, and the strata of new rows.

# New rows for the leukemia fits.
new_rows <- data.frame(group = c("control", "6-MP", "control", "6-MP"),
                       pair = c(1, 15, 20, 4), time = c(5, 10, 15, 22),
                       status = c(1, 1, 0, 1))

test_that("a new row's answer never depends on the other new rows", {
    f <- cox_fit(cbind(time, status) ~ group, data = leukemia,
                 strata = ~ I(pair > median(pair)))
    given <- new_rows$pair > median(leukemia$pair)
    # an expression of the variables is not formed again from newdata, which
    # would take the median of the new rows
    for (call in list(quote(predict(f, new_rows, type = "survival")),
                      quote(cox_survival(f, new_rows)),
                      quote(cox_concordance(f, new_rows))))
        expect_error(eval(call), paste0("formed by I\\(pair > median\\(pair\\)\\), ",
                                        "which can depend on the other rows.*",
                                        "give each row's stratum as 'strata'"))
    all_rows <- predict(f, new_rows, type = "cumhaz", strata = given)
    one_by_one <- vapply(seq_len(nrow(new_rows)), function(i)
        unname(predict(f, new_rows[i, ], type = "cumhaz", strata = given[i])), 0)
    expect_identical(unname(all_rows), one_by_one)
    # the levels' labels do as well as the values
    expect_identical(predict(f, new_rows, type = "cumhaz", strata = as.character(given)),
                     all_rows)
    # each row at its own time in its own stratum: the curve of its stratum
    s <- cox_survival(f, new_rows, strata = given)
    expect_identical(as.character(s$curves$stratum), as.character(given))
    base <- cox_baseline_hazard(f)
    risk <- predict(f, new_rows, type = "risk")
    for (i in seq_len(nrow(new_rows))) {
        b <- base[base$stratum == as.character(given[i]) & base$time <= new_rows$time[i], ]
        expect_equal(unname(all_rows[i]), unname(risk[i]) * sum(b$hazard),
                     tolerance = 1e-12)
    }
    # summary() at chosen times keeps the strata given
    at <- summary(s, times = c(5, 10))$table
    expect_identical(at$stratum[at$time == 5], s$curves$stratum)
    k <- cox_concordance(f, new_rows, strata = given)
    expect_identical(k$nstrata, 2L)
    expect_identical(k$pairs[["comparable"]],
                     cox_concordance(f, new_rows[given, ], strata = given[given])$pairs[["comparable"]] +
                     cox_concordance(f, new_rows[!given, ], strata = given[!given])$pairs[["comparable"]])
})

test_that("bare columns give new rows their strata, matched on their values", {
    for (strata in list(quote(~ pair), quote(pair), "pair")) {
        f <- eval(bquote(cox_fit(cbind(time, status) ~ group, data = leukemia,
                                 strata = .(strata))))
        expect_identical(f$strata_columns, "pair")
        p <- predict(f, new_rows, type = "cumhaz")
        expect_identical(p, predict(f, new_rows, type = "cumhaz", strata = new_rows$pair))
        expect_identical(p[2:3], predict(f, new_rows[2:3, ], type = "cumhaz"))
        expect_identical(as.character(cox_survival(f, new_rows)$curves$stratum),
                         as.character(new_rows$pair))
    }
    two <- cox_fit(cbind(time, status) ~ group, data = leukemia,
                   strata = ~ pair + I(time > 0))
    expect_null(two$strata_columns)
    expect_error(predict(two, new_rows, type = "cumhaz"), "give each row's stratum")
    # a list of the variables' values, or the levels' labels
    both <- predict(two, new_rows, type = "cumhaz",
                    strata = list(new_rows$pair, rep(TRUE, 4)))
    expect_identical(both, predict(two, new_rows, type = "cumhaz",
                                   strata = paste0(new_rows$pair, ".TRUE")))
    expect_error(cox_survival(cox_fit(cbind(time, status) ~ group, data = leukemia),
                              new_rows, strata = new_rows$pair),
                 "'strata': the fit has no strata")
    expect_error(predict(two, new_rows, type = "cumhaz", strata = list(1:4)),
                 "'strata' gives 1 variables where the strata of the fit have 2")
    expect_error(predict(two, new_rows, type = "cumhaz",
                         strata = list(new_rows$pair, rep(FALSE, 4))),
                 "'strata' names a stratum the fit does not have: '1, FALSE' \\(row 1\\)")
})

test_that("a strata formula passed through a variable is kept in the fit", {
    s <- ~ pair
    f <- cox_fit(cbind(time, status) ~ group, data = leukemia, strata = s)
    before <- list(predict(f, new_rows, type = "cumhaz"), coef(update(f)),
                   cox_concordance(f, new_rows)$pairs)
    s <- ~ group
    expect_identical(list(predict(f, new_rows, type = "cumhaz"), coef(update(f)),
                          cox_concordance(f, new_rows)$pairs), before)
    expect_identical(f$call$strata, ~ pair)
})

test_that("strata = \"name\" is the column of that name", {
    a <- cox_fit(cbind(time, status) ~ group, data = leukemia, strata = "pair")
    b <- cox_fit(cbind(time, status) ~ group, data = leukemia, strata = pair)
    expect_identical(fit_values(a), fit_values(b))
    expect_identical(a$strata_levels, b$strata_levels)
    expect_identical(a$strata_by, "pair")
    d <- transform(leukemia, half = pair > 10)
    expect_identical(fit_values(cox_fit(cbind(time, status) ~ group, data = d,
                                        strata = c("pair", "half"))),
                     fit_values(cox_fit(cbind(time, status) ~ group, data = d,
                                        strata = ~ pair + half)))
    # a character vector with a value per row is the strata themselves
    labels <- sprintf("p%02d", leukemia$pair)
    expect_identical(fit_values(cox_fit(cbind(time, status) ~ group,
                                        data = leukemia, strata = labels)),
                     fit_values(b))
    # a name that is not a column is an error that names it
    for (given in list("pairs", c("pair", "halves")))
        expect_error(cox_fit(cbind(time, status) ~ group, data = d, strata = given),
                     "'strata' names a column that 'data' does not have: \"[a-z]+s\"")
})

test_that("distinct values whose labels coincide are distinct strata and ids", {
    set.seed(11)
    n <- 60
    d <- data.frame(time = rexp(n), status = rbinom(n, 1, 0.8), x = rnorm(n),
                    code = sample(1:2, n, TRUE))
    pairs <- list(c(0.3, 0.1 + 0.2), c(1e16, 1e16 + 2),
                  as.POSIXct("2026-01-01", tz = "UTC") + c(0, 0.25))
    by_code <- cox_fit(cbind(time, status) ~ x, data = d, strata = code)
    for (v in pairs) {
        d$s <- v[d$code]
        a <- cox_fit(cbind(time, status) ~ x, data = d, strata = s)
        m <- cox_fit_matrix(cbind(x = d$x), d$time, d$status, strata = d$s)
        expect_identical(fit_values(a), fit_values(by_code))
        expect_identical(fit_values(m), fit_values(by_code))
        expect_identical(a$nstrata, 2L)
        expect_false(anyDuplicated(a$strata_levels) > 0L)
        # new rows are matched to the stratum of their value
        nd <- data.frame(x = c(0, 1), s = v[2:1])
        expect_identical(unname(predict(a, transform(nd, time = 1), type = "cumhaz")),
                         unname(predict(by_code, data.frame(x = c(0, 1), code = 2:1,
                                                            time = 1), type = "cumhaz")))
        expect_identical(unname(predict(m, cbind(x = c(0, 1)), type = "cumhaz",
                                        time = c(1, 1), strata = v[2:1])),
                         unname(predict(by_code, data.frame(x = c(0, 1), code = 2:1,
                                                            time = 1), type = "cumhaz")))
        s <- cox_survival(m, cbind(x = c(0, 1)), strata = v[2:1])
        expect_identical(as.integer(s$curves$stratum), 2:1)
        # collapse = sums by the ids' values
        r <- residuals(by_code, collapse = v[d$code])
        expect_identical(unname(r), unname(residuals(by_code, collapse = d$code)))
        expect_false(anyDuplicated(names(r)) > 0L)
    }
    expect_identical(cox_fit(cbind(time, status) ~ x, data = transform(d, s = c(0.3, 0.1 + 0.2)[code]),
                             strata = s)$strata_levels, c("0.3", "0.30000000000000004"))
    expect_identical(tolvanex:::value_labels(c(1e16, 1e16 + 2)),
                     c("1e+16", "10000000000000002"))
})
