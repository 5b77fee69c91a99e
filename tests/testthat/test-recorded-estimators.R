# The estimators after the fit, against values recorded as hexadecimal
# floats from an earlier build (fixtures/record-estimators.R).  Their sums
# may be taken in another order than when they were recorded, so the last
# bits may move, but not more than this: every element x of a result,
# recorded as x0, must satisfy
#     |x - x0| <= 1e-13 * max(|x0|, s),
# with s the largest finite |x0| of the result's column (a column of a
# residual matrix, a curve's std_err over all its curves, a vector of
# statistics), so that an element that is nearly zero through cancellation
# is judged against the size of its quantity.  Shapes, names, the places of
# NA, NaN and infinite values, and the infinite values themselves must be as
# recorded, and counts (rows at risk, events, degrees of freedom), recorded
# as integers, must be equal.
recorded <- readRDS(test_path("fixtures", "recorded-estimators.rds"))
current <- recorded_estimators()

# The elements of `new` that move more than the rule allows from `old`, as
# a message naming the worst, or NULL.
recorded_drift <- function(new, old) {
    if (!length(old)) return(NULL)
    cols <- if (is.matrix(old)) ncol(old) else 1L
    old_m <- matrix(as.vector(old), ncol = cols)
    new_m <- matrix(as.vector(new), ncol = cols)
    finite <- is.finite(old_m)
    scale <- apply(ifelse(finite, abs(old_m), 0), 2L, max)
    bound <- 1e-13 * pmax(abs(old_m), rep(scale, each = nrow(old_m)))
    gap <- abs(new_m - old_m)
    # a new value that is NA, NaN or infinite where a finite one was recorded
    # fails too
    bad <- finite & !(gap <= bound)
    if (!any(bad)) return(NULL)
    k <- which.max(ifelse(bad, ifelse(is.na(gap / bound), Inf, gap / bound), -1))
    sprintf("%d element(s) outside 1e-13 relative; worst [%d]: recorded %a, now %a",
            sum(bad), k, old_m[k], new_m[k])
}

# What is wrong with result `new` against the recorded `old`, or NULL.
recorded_problem <- function(new, old) {
    if (is.integer(old))
        return(if (!identical(new, old)) "counts differ from the recorded ones")
    if (!is.double(new)) return(paste("is of type", typeof(new)))
    if (!identical(attributes(new), attributes(old)))
        return("shape or names differ from the recorded ones")
    if (!identical(is.na(new), is.na(old)) || !identical(is.nan(new), is.nan(old)))
        return("NA or NaN in other places than recorded")
    infinite <- is.infinite(old)
    if (!identical(new[infinite], old[infinite]))
        return("infinite values differ from the recorded ones")
    recorded_drift(new, old)
}

test_that("the recorded estimator cases are all there", {
    expect_identical(names(current), names(recorded))
})

# One expectation per case, listing every result of the case that fails.
for (case in names(recorded)) {
    test_that(paste("estimators of", case, "match their recorded values"), {
        now <- current[[case]]
        expect_identical(names(now), names(recorded[[case]]))
        problems <- character()
        for (result in intersect(names(now), names(recorded[[case]]))) {
            problem <- recorded_problem(now[[result]],
                                        from_hex_values(recorded[[case]][[result]]))
            if (!is.null(problem))
                problems <- c(problems, paste0(result, ": ", problem))
        }
        expect(length(problems) == 0L,
               paste0(case, ":\n", paste(problems, collapse = "\n")))
    })
}
