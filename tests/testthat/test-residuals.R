# residuals(): every type against the reference written from the
# definitions (helper-residuals.R), the properties that tie them to the fit,
# the layout of the result (na.exclude, weight 0, aliased columns, collapse)
# and the errors.

residual_data <- function(n = 70, seed = 5) {
    set.seed(seed)
    d <- interface_data(n, seed)
    d$w[sample(n, 3)] <- 0
    d$x2 <- round(rnorm(n), 1)
    d
}

cases <- list(
    list(name = "Efron, formula, strata, weights, offsets, zero weights",
         ties = "efron", strata = TRUE, weights = TRUE, aliased = FALSE),
    list(name = "Breslow, formula, strata, weights, offsets, zero weights",
         ties = "breslow", strata = TRUE, weights = TRUE, aliased = FALSE),
    list(name = "Efron, matrix, an aliased column, no weights",
         ties = "efron", strata = FALSE, weights = FALSE, aliased = TRUE),
    list(name = "Breslow, matrix, an aliased column, strata",
         ties = "breslow", strata = TRUE, weights = FALSE, aliased = TRUE)
)

for (case in cases) test_that(paste("every type matches the reference:", case$name), {
    d <- residual_data(seed = 11 + nchar(case$name))
    if (case$aliased) {
        x <- cbind(age = d$age, x2 = d$x2, both = d$age + d$x2, g = as.numeric(d$group == "b"))
        fit <- suppressWarnings(cox_fit_matrix(
            x, d$time, d$status, ties = case$ties,
            strata = if (case$strata) d$centre,
            weights = if (case$weights) d$w, offset = d$off))
        expect_true(any(fit$aliased))
    } else {
        fit <- cox_fit(cbind(time, status) ~ age + group + x2, data = d,
                       ties = case$ties, strata = if (case$strata) ~ centre,
                       weights = if (case$weights) w, offset = off)
        x <- model.matrix(fit)
    }
    ref <- reference_for(fit, x)
    for (type in c("martingale", "deviance", "score", "dfbeta", "dfbetas",
                   "schoenfeld", "scaled_schoenfeld")) {
        r <- residuals(fit, type = type)
        expect_equal(unname(as.vector(r)), as.vector(ref[[type]]), tolerance = 1e-12,
                     info = type)
        if (is.matrix(r)) expect_identical(colnames(r), names(coef(fit)), info = type)
    }
    s <- residuals(fit, type = "schoenfeld")
    expect_identical(attr(s, "time"), fit[["time"]][ref$events])
    if (case$strata)
        expect_identical(as.integer(attr(s, "stratum")),
                         as.integer(fit[["strata"]][ref$events]))
    # the aliased column's residuals are NA; the others are those of the
    # model without it
    if (case$aliased) {
        expect_true(all(is.na(residuals(fit, "score")[, "both"])))
        lean <- cox_fit_matrix(x[, -3], d$time, d$status, ties = case$ties,
                               strata = if (case$strata) d$centre, offset = d$off)
        expect_equal(residuals(fit, "dfbeta")[, -3], residuals(lean, "dfbeta"),
                     tolerance = 1e-10)
    }
})

test_that("score residuals sum to the score and martingale residuals to zero", {
    d <- residual_data(seed = 3)
    for (ties in c("efron", "breslow")) {
        fit <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ sex,
                       weights = w, offset = off, ties = ties)
        # at the initial coefficients the score is far from zero
        start <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ sex,
                         weights = w, offset = off, ties = ties,
                         init = c(0.02, 0.5, -0.3), control = list(max_iter = 0))
        for (f in list(fit, start)) {
            wl <- d$w * residuals(f, type = "score")
            wl[d$w == 0, ] <- 0
            expect_lt(max(abs(colSums(wl) - f$u)), 1e-13 * sum(abs(wl)))
            wm <- d$w * residuals(f)
            wm[d$w == 0] <- 0
            sums <- tapply(wm, d$sex, sum)
            expect_lt(max(abs(sums)), 1e-13 * sum(abs(wm)))
            # the weighted Schoenfeld residuals sum to the score too
            s <- schoenfeld_residuals(f)
            expect_lt(max(abs(colSums(s$weights * s$resid) - f$u)),
                      1e-13 * sum(abs(s$weights * s$resid)))
        }
        expect_gt(max(abs(start$u)), 1)
    }
})

test_that("dfbeta is the derivative of the coefficients in the weights and approximates leaving a row out", {
    set.seed(8)
    n <- 40
    d <- data.frame(time = sample(15, n, replace = TRUE), status = rbinom(n, 1, 0.8),
                    a = rnorm(n), b = rbinom(n, 1, 0.5), w = runif(n, 0.5, 1.5))
    refit <- function(data, ...) coef(cox_fit(cbind(time, status) ~ a + b, data = data,
                                              weights = w, ...))
    tight <- cox_control(eps = 1e-14, max_iter = 50)
    for (ties in c("efron", "breslow")) {
        fit <- cox_fit(cbind(time, status) ~ a + b, data = d, weights = w, ties = ties)
        dfb <- residuals(fit, type = "dfbeta")
        # w_i times the derivative in w_i, by central differences
        h <- 1e-4
        slope <- t(vapply(seq_len(n), function(i) {
            up <- d
            up$w[i] <- d$w[i] + h
            down <- d
            down$w[i] <- d$w[i] - h
            d$w[i] * (refit(up, ties = ties, control = tight) -
                      refit(down, ties = ties, control = tight)) / (2 * h)
        }, double(2)))
        expect_lt(max(abs(slope - dfb)), 1e-7 * max(abs(dfb)))
        # to first order, the change when the row is left out
        loo <- t(vapply(seq_len(n), function(i)
            coef(fit) - refit(d[-i, ], ties = ties), double(2)))
        for (j in 1:2) {
            expect_gt(cor(dfb[, j], loo[, j]), 0.99)
            expect_lt(mean(abs(dfb[, j] - loo[, j])), 0.25 * mean(abs(loo[, j])))
        }
        se <- sqrt(diag(vcov(fit)))
        expect_equal(residuals(fit, type = "dfbetas"), sweep(dfb, 2L, se, "/"),
                     tolerance = 1e-14)
    }
})

test_that("residuals do not depend on the order of the rows", {
    d <- residual_data(seed = 21)
    perm <- sample(nrow(d))
    fit <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                   offset = off, strata = ~ centre)
    fit_p <- cox_fit(cbind(time, status) ~ age + group, data = d[perm, ], weights = w,
                     offset = off, strata = ~ centre)
    for (type in c("martingale", "score", "dfbeta", "schoenfeld"))
        expect_identical(unname(as.matrix(residuals(fit_p, type = type))),
                         unname(as.matrix(if (type == "schoenfeld")
                             residuals(fit, type = type) else
                             as.matrix(residuals(fit, type = type))[perm, , drop = FALSE])),
                         info = type)
})

test_that("na.exclude pads the removed rows with NA; row names follow the data", {
    d <- residual_data(seed = 4)
    d$age[c(3, 10)] <- NA
    ex <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                  na.action = na.exclude)
    om <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w)
    for (type in c("martingale", "deviance", "score", "dfbeta")) {
        r <- residuals(ex, type = type)
        expect_identical(NROW(r), nrow(d), info = type)
        expect_true(all(is.na(as.matrix(r)[c(3, 10), ])), info = type)
        expect_identical(as.matrix(r)[-c(3, 10), , drop = FALSE],
                         as.matrix(residuals(om, type = type)), info = type)
    }
    expect_identical(names(residuals(om)), rownames(d)[-c(3, 10)])
    expect_identical(rownames(residuals(ex, "score"))[1:4], as.character(1:4))
    # weight 0: not fitted, no score residuals, no influence
    zero <- which(d$w == 0 & !is.na(d$age))
    expect_true(all(is.na(residuals(om)[as.character(zero)])))
    expect_true(all(residuals(om, "dfbeta")[as.character(zero), ] == 0))
    # data without row names of their own: named by the row numbers, as
    # residuals() of an lm fit are
    plain <- cox_fit(cbind(time, status) ~ x2, data = d)
    expect_identical(names(residuals(plain)), as.character(seq_len(nrow(d))))
    expect_identical(names(residuals(plain)), names(residuals(stats::lm(time ~ x2, data = d))))
    sch <- residuals(plain, "schoenfeld")
    expect_identical(rownames(sch), as.character(plain$order[d$status[plain$order] == 1]))
    expect_null(rownames(residuals(cox_fit_matrix(cbind(d$x2), d$time, d$status), "score")))
})

test_that("collapse sums the rows of each id in the fit's sorted order", {
    d <- residual_data(seed = 9)
    d$age[5] <- NA
    d$id <- sample(c(letters, LETTERS)[1:20], nrow(d), replace = TRUE)
    d$id[d$w == 0][1] <- "zz"  # an id with only a row of weight 0
    fit <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                   na.action = na.exclude)
    for (type in c("martingale", "score", "dfbeta", "dfbetas")) {
        r <- as.matrix(residuals(fit, type = type))
        by_id <- residuals(fit, type = type, collapse = d$id)
        expect_identical(NROW(by_id), length(unique(d$id)), info = type)
        ref <- rowsum(r, d$id, na.rm = TRUE)
        # an id none of whose rows was fitted (weight 0) is NA, though a row
        # of weight 0 has dfbeta 0
        ref[tapply(!is.na(r[, 1]) & d$w > 0, d$id, sum) == 0, ] <- NA
        expect_equal(unname(as.matrix(by_id)), unname(ref), tolerance = 1e-14, info = type)
        expect_identical(if (is.matrix(by_id)) rownames(by_id) else names(by_id),
                         sort(unique(d$id)), info = type)
    }
    expect_true(is.na(residuals(fit, collapse = d$id)[["zz"]]))
    # the kept rows' ids will do as well
    full <- residuals(fit, "score", collapse = d$id)
    expect_identical(residuals(fit, "score", collapse = d$id[-5]),
                     full[rownames(full) %in% d$id[-5], , drop = FALSE])
    # deviance from the summed martingale residuals and events
    m <- residuals(fit, collapse = d$id)
    events <- tapply(ifelse(is.na(residuals(fit)), 0, d$status), d$id, sum)
    dev <- residuals(fit, "deviance", collapse = d$id)
    ok <- !is.na(m)
    expect_equal(unname(dev[ok]), as.vector(sign(m[ok]) * sqrt(-2 * (m[ok] + ifelse(
        events[ok] > 0, events[ok] * log((events[ok] - m[ok]) / events[ok]), 0)))),
        tolerance = 1e-14)
    expect_identical(names(dev), sort(unique(d$id)))
})

test_that("schoenfeld_residuals() gives the events in sorted order with their data", {
    d <- residual_data(seed = 17)
    d$age2 <- 2 * d$age
    fit <- suppressWarnings(cox_fit(cbind(time, status) ~ age + age2 + group, data = d,
                                    strata = ~ centre, weights = w))
    s <- schoenfeld_residuals(fit)
    expect_identical(colnames(s$resid), names(coef(fit)))
    expect_true(all(s$resid[, "age2"] == 0))
    events <- fit$order[d$status[fit$order] == 1]
    expect_identical(s$row, events)
    expect_identical(s$time, d$time[events])
    expect_identical(s$weights, d$w[events])
    expect_identical(s$stratum, as.integer(fit[["strata"]][events]))
    expect_false(is.unsorted(s$stratum))
    for (k in unique(s$stratum)) expect_false(is.unsorted(s$time[s$stratum == k]))
    r <- residuals(fit, "schoenfeld")
    expect_identical(unname(r[, -2]), unname(s$resid[, -2]))
    expect_true(all(is.na(r[, "age2"])))
    plain <- schoenfeld_residuals(cox_fit(cbind(time, status) ~ age, data = d))
    expect_identical(plain$stratum, rep(1L, length(plain$row)))
})

test_that("bad input gets an error naming the argument", {
    d <- residual_data(seed = 2)
    fit <- cox_fit(cbind(time, status) ~ age, data = d)
    lean <- cox_fit(cbind(time, status) ~ age, data = d, keep_data = FALSE)
    errors <- list(
        list(quote(residuals(fit, type = "pearson")), "^'type' must be one of \"martingale\""),
        list(quote(residuals(fit, type = 2)), "^'type' must be one of"),
        list(quote(residuals(lean)), "^residuals\\(\\) needs the data of the fit.*keep_data"),
        list(quote(residuals(fit, collapse = 1:3)), "^'collapse' must have one value per row of the data \\(70\\), not 3"),
        list(quote(residuals(fit, collapse = c(NA, 2:70))), "^'collapse' must not contain NA values \\(element 1\\)"),
        list(quote(residuals(fit, collapse = matrix(1, 70, 2))), "^'collapse' must be a vector of ids"),
        list(quote(residuals(fit, "schoenfeld", collapse = 1:70)), "^'collapse' sums the rows of each id")
    )
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})

test_that("the compiled walk checks its arguments before reading the rows", {
    d <- residual_data(n = 20, seed = 1)
    d$w <- rep(1, 20)
    columns <- cbind(d$age, d$x2)
    ord <- order(d$time, d$status)
    walk <- function(order = ord, time = d$time, status = d$status, weights = d$w,
                     offset = d$off, shift = 0, strata = NULL, x = columns,
                     coef = c(0.1, 0.2), means = c(60, 0), use = c(TRUE, TRUE),
                     efron = 1L, what = "score", var = NULL, cluster = NULL)
        .Call("cox_residual_walk", as.integer(order), NULL, NULL, time, as.integer(status),
              weights, offset, shift, strata, x, coef, means, use, efron, what, var,
              cluster, PACKAGE = "tolvanex")
    expect_identical(dim(walk()), c(20L, 2L))
    errors <- list(
        list(quote(walk(order = c(ord[-1], 21L))), "^'order' must hold row numbers from 1 to 20 \\(element 20\\)"),
        list(quote(walk(order = c(ord[-1], ord[1]))), "^'order' must sort the rows by stratum and then time"),
        list(quote(walk(order = c(ord, ord[20]))), "^'order' must not repeat a row"),
        list(quote(walk(status = c(d$status[-1], 2L))), "^'status' must be 0 or 1"),
        list(quote(walk(weights = replace(d$w, ord[3], 0))), "^'weights' must be finite and positive"),
        list(quote(walk(weights = d$w[-1])), "^'weights' must be a double vector of length 20"),
        list(quote(walk(strata = rep(1L, 19))), "^'strata' must be an integer vector of length 20"),
        list(quote(walk(strata = as.integer(rev(rank(d$time, ties.method = "first"))))),
             "^'order' must sort the rows by stratum"),
        list(quote(walk(x = columns[-1, ])), "^'x' must be a numeric matrix with 20 rows"),
        list(quote(walk(x = list(d$age, "a"))), "^'x' must be a list of numeric vectors of length 20 \\(column 2"),
        list(quote(walk(coef = 1)), "^'coef' must be a double vector of length 2"),
        list(quote(walk(use = c(1, 1))), "^'use' must be a logical vector of length 2"),
        list(quote(walk(efron = 2L)), "^'efron' must be 0L or 1L"),
        list(quote(walk(what = "pearson")), "^'what' must be one of"),
        list(quote(walk(what = "dfbeta")), "^'var' must be given"),
        list(quote(walk(what = "dfbeta", var = diag(3))), "^'var' must be NULL or a 2 x 2 double matrix"),
        list(quote(walk(what = "sandwich", cluster = rep(0L, 20))), "^'cluster' must hold codes from 1"),
        list(quote(walk(what = "sandwich", cluster = rep(1, 20))), "^'cluster' must be an integer vector of length 20"),
        list(quote(walk(shift = NA_real_)), "^'shift' must be a finite double scalar")
    )
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})
