# The compiled helpers of the R layer: gathering rows and scanning columns.

test_that("rows are gathered from a matrix or a list of columns", {
    x <- cbind(a = c(1.5, -2, 3, 4), b = c(10, 20, 30, 40))
    ord <- c(3L, 1L, 4L)
    expect_identical(.Call("cox_gather", x, ord, PACKAGE = "tolvanex"),
                     unname(x[ord, ]))
    cols <- list(x[, 1], as.integer(x[, 2]), c(TRUE, FALSE, TRUE, NA))
    g <- .Call("cox_gather", cols, NULL, PACKAGE = "tolvanex")
    expect_identical(g, cbind(x[, 1], x[, 2], c(1, 0, 1, NA), deparse.level = 0))
    expect_identical(.Call("cox_gather", matrix(1:6, 3), 2:1, PACKAGE = "tolvanex"),
                     matrix(c(2, 1, 5, 4), 2))
    expect_identical(dim(.Call("cox_gather", x, integer(0), PACKAGE = "tolvanex")),
                     c(0L, 2L))
})

test_that("the scan gives the linear predictor and the ranges", {
    set.seed(2)
    x <- matrix(rnorm(40), 10, 4)
    b <- c(0.5, 0, -1, 2)
    rows <- c(2L, 7L, 9L)
    s <- .Call("cox_scan", x, rows, b, PACKAGE = "tolvanex")
    expect_equal(s$lin_pred, drop(x[rows, ] %*% b), tolerance = 1e-15)
    expect_identical(s$lower, apply(x[rows, ], 2, min))
    expect_identical(s$upper, apply(x[rows, ], 2, max))
    all <- .Call("cox_scan", lapply(1:4, function(j) x[, j]), NULL, b,
                 PACKAGE = "tolvanex")
    expect_equal(all$lin_pred, drop(x %*% b), tolerance = 1e-15)
    # without b no linear predictor; NA and NaN counted, left out of the range
    x[c(1, 5), 2] <- c(NA, NaN)
    x[3, 3] <- -Inf
    s <- .Call("cox_scan", x, NULL, NULL, PACKAGE = "tolvanex")
    expect_null(s$lin_pred)
    expect_identical(s$missing, c(0, 2, 0, 0))
    expect_identical(s$lower[2:3], c(min(x[-c(1, 5), 2]), -Inf))
    expect_identical(.Call("cox_scan", matrix(c(1L, NA), 2), NULL, NULL,
                           PACKAGE = "tolvanex")$missing, 1)
})

test_that("the helpers reject what they cannot read", {
    x <- matrix(1, 3, 2)
    cases <- list(
        list(quote(.Call("cox_gather", x, c(1L, 4L), PACKAGE = "tolvanex")),
             "'ord' must hold row numbers from 1 to 3 \\(element 2\\)"),
        list(quote(.Call("cox_gather", x, c(1L, NA), PACKAGE = "tolvanex")),
             "'ord' must hold row numbers"),
        list(quote(.Call("cox_gather", x, c(1, 2), PACKAGE = "tolvanex")),
             "'ord' must be an integer vector or NULL"),
        list(quote(.Call("cox_gather", "a", NULL, PACKAGE = "tolvanex")),
             "'x' must be a numeric matrix or a list"),
        list(quote(.Call("cox_gather", list(1:3, 1:2), NULL, PACKAGE = "tolvanex")),
             "equal lengths \\(column 2\\)"),
        list(quote(.Call("cox_gather", list(1:3, "a"), NULL, PACKAGE = "tolvanex")),
             "column 2 is not"),
        list(quote(.Call("cox_scan", x, NULL, 1, PACKAGE = "tolvanex")),
             "'b' must be NULL or a double vector with one value per column \\(2\\)"),
        list(quote(.Call("cox_scan", x, 0L, c(1, 1), PACKAGE = "tolvanex")),
             "'rows' must hold row numbers"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
