# The compiled routines behind the estimators without covariates refuse
# arguments that would make them read or write out of bounds, with an R
# error that names the argument.

test_that("malformed arguments of the counting routines are errors, never a crash", {
    o <- 1:3
    walk <- function(...) {
        a <- list(o, NULL, NULL, c(1, 2, 3), c(1L, 1L, 0L), c(1, 1, 1), NULL, 0, NULL,
                  matrix(0, 3, 0), double(), double(), logical(), 0L, c(1L, 2L, 1L),
                  2L, NULL, 0, 0)
        b <- list(...)
        a[as.integer(names(b))] <- b
        do.call(.Call, c(list("cox_count_walk"), a, PACKAGE = "tolvanex"))
    }
    expect_error(walk(`1` = c(2L, 1L, 3L)), "'order' must sort the rows")
    expect_error(walk(`15` = c(1L, 3L, 1L)), "code")
    expect_error(walk(`15` = c(1L, 2L)), "'code' must be an integer vector of length 3")
    expect_error(walk(`16` = 0L), "'n_codes'")
    expect_error(walk(`17` = 7L), "'score_weight'")
    expect_error(walk(`17` = 0L, `18` = -1), "'rho'")
    cases <- list(
        list("cox_km_values", list(c(0.5, 0.5), c(2, 2), c(1, 1), 0L, 3L, 1.96, 0L),
             "'first' and 'size'"),
        list("cox_km_values", list(c(0.5, 0.5), c(2, 2), c(1, 1), 0L, 1L, 1.96, 0L),
             "cover"),
        list("cox_km_values", list(c(0.5, 0.5), 2, c(1, 1), 0L, 2L, 1.96, 0L), "'risk'"),
        list("cox_km_values", list(0.5, 2, 1, 0L, 1L, 1.96, 9L), "'scale'"),
        list("cox_aj_values", list(c(2, 1), c(1, 1), c(FALSE, TRUE), 0L, 3L,
                                   matrix(1, 2, 1), matrix(1L, 2, 1), 1.96, 0L),
             "'first' and 'size'"),
        list("cox_aj_values", list(c(2, 1), c(1, 1), c(FALSE, TRUE), 0L, 2L,
                                   matrix(1, 3, 1), matrix(1L, 2, 1), 1.96, 0L),
             "'cause_weight'"),
        list("cox_aj_values", list(c(2, 1), c(1, 1), c(FALSE, TRUE), 0L, 2L,
                                   matrix(1, 2, 1), matrix(1, 2, 1), 1.96, 0L),
             "'cause_count'"),
        list("cox_running", list(1:3, 0L), "'x'"),
        list("cox_running", list(c(1, 2), 5L), "'kind'"),
        list("cox_code_events", list(c(1L, 4L), c(1L, 0L, 2L), c(1, 1, 1), 1L, 2L),
             "'order'"),
        list("cox_code_events", list(1:3, c(1L, 0L, 3L), c(1, 1, 1), c(1L, 1L), 2L),
             "'code' must hold codes from 0 to 2"),
        list("cox_code_events", list(1:3, c(1L, 1L, 1L), c(1, 1, 1), c(1L, 1L), 2L),
             "more events"),
        list("cox_code_events", list(1:3, c(1L, 0L, 1L), c(1, 1), 2L, 2L), "'code'"))
    for (case in cases)
        expect_error(do.call(.Call, c(list(case[[1]]), case[[2]], PACKAGE = "tolvanex")),
                     case[[3]], info = paste(case[[1]], case[[3]]))
})
