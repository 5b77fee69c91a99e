# Printed numbers: every digit shown is a digit of the value (nothing rounded
# and then padded with zeros), tables of tests are formatted column by
# column, and p-values below the precision shown read "p < ...".

# Whether the number printed as `text` is the value rounded to the digits
# shown: within half a unit of its last decimal.
shown_right <- function(text, value) {
    decimals <- if (grepl(".", text, fixed = TRUE))
        nchar(sub("^[^.]*\\.", "", text)) else 0
    abs(as.numeric(text) - value) <= 0.5 * 10^-decimals * (1 + 1e-9)
}

# The rows of a printed table whose first field is one of `rows`, split into
# fields, and the character positions where each field ends.
table_rows <- function(out, rows) {
    pick <- out[vapply(out, function(l) any(startsWith(l, rows)), NA)]
    lapply(pick, function(l) {
        for (r in rows) if (startsWith(l, r)) break
        rest <- substring(l, nchar(r) + 1L)
        m <- gregexpr("[^ ]+", rest)[[1]]
        list(fields = regmatches(rest, list(m))[[1]],
             ends = nchar(r) + as.integer(m) + attr(m, "match.length") - 1L)
    })
}

test_that("a column of values of different sizes shows each one's own digits", {
    fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
    s <- summary(fit)
    s$conf.int[, 1] <- c(1.0155187, 12.3456789)
    out <- capture.output(print(s, digits = 4))
    rows <- table_rows(out, c("group6-MP", "pair"))
    # the conf.int rows are the second pair of rows of those names
    ci <- rows[3:4]
    expect_identical(vapply(ci, function(r) r$fields[1], ""), c("1.016", "12.346"))
    z <- cox_ph_test(fit)
    z$table[, "chisq"] <- c(0.0228612, 12.3456789, 1.0155187)
    out <- capture.output(print(z))
    rows <- table_rows(out, c("group", "pair", "global"))
    shown <- vapply(rows, function(r) r$fields[1], "")
    expect_identical(shown, c("0.023", "12.346", "1.016"))
    expect_true(all(mapply(shown_right, shown, z$table[, "chisq"])))
    # the concordance: 492/713 = 0.690042 prints as 0.69, not 0.690
    out <- capture.output(print(summary(cox_fit(cbind(time, status) ~ group,
                                                data = leukemia))))
    expect_true("Concordance = 0.69  (se = 0.04114)" %in% out)
})

test_that("the tests of summary() are a table formatted column by column", {
    d <- leukemia
    set.seed(2)
    d$x <- rnorm(42)
    fits <- list(plain = cox_fit(cbind(time, status) ~ group + x, data = d),
                 robust = cox_fit(cbind(time, status) ~ group + x, data = d,
                                  cluster = pair))
    for (name in names(fits)) {
        s <- summary(fits[[name]])
        out <- capture.output(print(s))
        labels <- c("Likelihood ratio test", "Wald test", "Robust Wald test",
                    "Score test", "Robust score test")
        header <- grep("^ +Chisq Df Pr\\(>Chisq\\)$", out)
        expect_length(header, 1L)
        rows <- table_rows(out[-seq_len(header)], labels)
        expect_length(rows, nrow(s$tests))
        ends <- do.call(rbind, lapply(rows, `[[`, "ends"))
        # right-aligned columns: every row's fields end where the header's do
        head_ends <- as.integer(gregexpr("[^ ]( |$)", out[header])[[1]])
        expect_true(all(t(ends) == head_ends), info = name)
        stat <- vapply(rows, function(r) r$fields[1], "")
        expect_true(all(mapply(shown_right, stat, s$tests[, "statistic"])), info = name)
        expect_identical(vapply(rows, function(r) r$fields[2], ""),
                         rep("2", nrow(s$tests)))
    }
})

test_that("p-values below the precision shown read p < 2.2e-16", {
    set.seed(3)
    x <- rnorm(400)
    strong <- data.frame(time = rexp(400, exp(2 * x)), status = 1, x = x)
    fit <- cox_fit(cbind(time, status) ~ x, data = strong)
    out <- capture.output(print(fit))
    expect_true("Likelihood ratio test = 588.7 on 1 df, p < 2.2e-16" %in% out)
    printed <- c(out, capture.output(print(summary(fit))),
                 capture.output(print(cox_ph_test(fit))),
                 capture.output(print(anova(fit))))
    expect_false(any(grepl("= <", printed, fixed = TRUE)))
    # an ordinary p-value keeps its "="
    out <- capture.output(print(cox_fit(cbind(time, status) ~ group, data = leukemia)))
    expect_true("Likelihood ratio test = 16.35 on 1 df, p = 5.261e-05" %in% out)
})

test_that("the proportional-hazards table is formatted as a coefficient table", {
    fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
    z <- cox_ph_test(fit)
    out <- capture.output(print(z))
    header <- grep("^ +chisq df +p$", out)
    expect_length(header, 1L)
    rows <- table_rows(out, c("group", "pair", "global"))
    head_ends <- as.integer(gregexpr("[^ ]( |$)", out[header])[[1]])
    for (r in rows) expect_identical(r$ends, head_ends)
    p <- vapply(rows, function(r) r$fields[3], "")
    expect_true(all(mapply(shown_right, p, z$table[, "p"])))
})
