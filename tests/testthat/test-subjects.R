# Interval data counted by subject: with `id`, `n` counts subjects, and a
# piece of follow-up that ends without an event while its subject goes on
# is not censored.

# Subjects of the leukemia data with follow-up cut into pieces, in a shuffled
# row order, and a second stratum.
subject_pieces <- function(seed = 3) {
    set.seed(seed)
    d <- transform(leukemia, subject = seq_along(time),
                   centre = ifelse(pair <= 10, "a", "b"))
    p <- cox_split(d, cuts = c(4, 10, 20), id = "subject")
    p[sample(nrow(p)), ]
}

# n_censor straight from its definition: at each output row of a stratum,
# the subjects whose follow-up ends without an event (a row with status 0
# that no later row of its subject follows) at a time from this output time
# up to the next (`times` NULL: the event times), or from the previous time
# given (exclusive) to this one (inclusive).  Rows of weight 0 (`fitted`
# FALSE) are not counted, but still follow their subject's earlier rows.
reference_censored <- function(steps, stop, status, stratum, subject, times = NULL,
                               fitted = TRUE) {
    last <- stop == ave(stop, subject, FUN = max)
    ends <- status == 0 & last & fitted
    vapply(seq_len(nrow(steps)), function(k) {
        s <- as.character(steps$stratum[k])
        t <- steps$time[k]
        mine <- steps$time[as.character(steps$stratum) == s]
        in_bin <- if (is.null(times)) {
            nxt <- mine[mine > t]
            stop >= t & (if (length(nxt)) stop < min(nxt) else TRUE)
        } else {
            before <- mine[mine < t]
            stop <= t & (if (length(before)) stop > max(before) else TRUE)
        }
        sum(ends & in_bin & stratum == s)
    }, numeric(1))
}

test_that("split follow-up with id counts as the unsplit subjects do, in both interfaces", {
    p <- subject_pieces()
    whole <- cox_fit(cbind(time, status) ~ group, data = leukemia)
    by_id <- cox_fit(cbind(start, time, status) ~ group, data = p, id = subject)
    by_row <- cox_fit(cbind(start, time, status) ~ group, data = p, id = NULL)
    x <- cbind(mp = as.numeric(p$group == "6-MP"))
    by_id_m <- cox_fit_matrix(x, p$time, p$status, start = p$start, id = p$subject)
    expect_identical(by_id$n_id, 42L)
    expect_identical(by_id_m$n_id, 42L)
    expect_null(by_row$n_id)
    expect_identical(by_id$n, nrow(p))
    # the kept ids are indexed as the kept times are
    expect_identical(by_id[["id"]], p$subject)
    expect_identical(by_id_m[["id"]], p$subject)
    for (f in list(by_id, by_id_m)) {
        b <- cox_baseline_hazard(f)
        expect_identical(b$n_censor, cox_baseline_hazard(whole)$n_censor)
        expect_identical(b$n_censor,
                         as.integer(reference_censored(b, p$time, p$status,
                                                       rep("all", nrow(p)), p$subject)))
        for (times in list(NULL, c(3, 4, 10, 15, 40))) {
            s <- cox_survival(f, times = times)
            w <- cox_survival(whole, times = times)
            expect_identical(s$steps$n_censor, w$steps$n_censor)
            expect_identical(s$steps$n_risk, w$steps$n_risk)
            expect_identical(s$curves$n, 42L)
        }
    }
    # counted by row, the pieces that end at a cut are censored
    rows <- cox_baseline_hazard(by_row)$n_censor
    expect_gt(sum(rows), sum(cox_baseline_hazard(whole)$n_censor))
    expect_identical(cox_survival(by_row)$curves$n, nrow(p))
    # print and summary say which is counted
    expect_output(print(by_id), "n = 42 subjects in 107 \\(start, stop\\] intervals")
    expect_output(print(summary(by_id)), "n = 42 subjects in 107")
    expect_output(print(by_row), "n = 107 \\(start, stop\\] intervals \\(rows, not subjects: no 'id'\\)")
    expect_output(print(whole), "n = 42, number of events")
})

test_that("subjects are counted within strata, with weights 0 and repeated events", {
    p <- subject_pieces(seed = 8)
    # a later piece of weight 0 still follows its subject's earlier piece
    p$w <- ifelse(p$subject == 5 & p$start >= 10, 0, 1)
    # a second event for subject 1 after its first
    end <- max(p$time[p$subject == 1])
    extra <- transform(p[p$subject == 1, ][1, ], start = end + 1, time = end + 5,
                       status = 1)
    p <- rbind(p, extra)
    f <- cox_fit(cbind(start, time, status) ~ group, data = p, strata = ~ centre,
                 weights = w, id = subject)
    expect_identical(f$n_id, 42L)
    b <- cox_baseline_hazard(f)
    expect_identical(b$n_censor,
                     as.integer(reference_censored(b, p$time, p$status, p$centre,
                                                   p$subject, fitted = p$w > 0)))
    s <- cox_survival(f, times = c(5, 12, 30, 50))
    expect_identical(s$steps$n_censor,
                     as.integer(reference_censored(s$steps, p$time, p$status,
                                                   p$centre, p$subject,
                                                   times = c(5, 12, 30, 50),
                                                   fitted = p$w > 0)))
    expect_identical(s$curves$n, as.vector(table(p$centre[!duplicated(p$subject)])))
    # the row order changes nothing
    o <- sample(nrow(p))
    g <- cox_fit(cbind(start, time, status) ~ group, data = p[o, ],
                 strata = ~ centre, weights = w, id = subject)
    expect_identical(cox_baseline_hazard(g), b)
})

test_that("cox_split() output names its id column, which the fit uses unless told not to", {
    p <- subject_pieces()
    expect_identical(attr(p, "id_column"), "subject")
    expect_null(attr(cox_split(leukemia, cuts = 10), "id_column"))
    implicit <- cox_fit(cbind(start, time, status) ~ group, data = p)
    expect_identical(implicit$n_id, 42L)
    expect_identical(implicit$id_by, "subject")
    named <- cox_fit(cbind(start, time, status) ~ group, data = p, id = "subject")
    expect_identical(named[["id"]], implicit[["id"]])
    expect_null(cox_fit(cbind(start, time, status) ~ group, data = p, id = NULL)$n_id)
    # subset and na.action take a row's id with it
    part <- cox_fit(cbind(start, time, status) ~ group, data = p, subset = subject > 10)
    expect_identical(part[["id"]], p$subject[p$subject > 10])
    expect_identical(part$n_id, 32L)
    # without the kept data the number of subjects is still known
    expect_identical(cox_fit(cbind(start, time, status) ~ group, data = p,
                             keep_data = FALSE)$n_id, 42L)
})

test_that("bad ids are errors naming 'id'", {
    p <- subject_pieces()
    x <- cbind(mp = as.numeric(p$group == "6-MP"))
    overlap <- p
    overlap$start[overlap$subject == 3 & overlap$start == 10] <- 5
    errors <- list(
        list(quote(cox_fit(cbind(time, status) ~ group, data = leukemia,
                           id = pair)), "'id' names the subject of each row of interval data"),
        list(quote(cox_fit_matrix(x, p$time, p$status, id = p$subject)),
             "'id' names the subject of each row of interval data"),
        list(quote(cox_fit(cbind(start, time, status) ~ group, data = p,
                           id = replace(subject, 2, NA))), "'id' must not contain NA"),
        list(quote(cox_fit_matrix(x, p$time, p$status, start = p$start,
                                  id = p$subject[-1])), "'id' must have one value per observation"),
        list(quote(cox_fit_matrix(x, p$time, p$status, start = p$start,
                                  id = matrix(p$subject))), "'id' must be a vector or factor"),
        list(quote(cox_fit(cbind(start, time, status) ~ group, data = overlap,
                           id = subject)), "\\(subject 3\\) overlap: \\(4, 10\\] and \\(5"))
    for (e in errors) expect_error(eval(e[[1]]), e[[2]])
    # the id column of split data, with a response that ignores the starts
    expect_error(cox_fit(cbind(time, status) ~ group, data = p),
                 "'data' names its column \"subject\" as the subject of each row")
    expect_identical(cox_fit(cbind(time, status) ~ group, data = p, id = NULL)$n, nrow(p))
    # rows of one subject in different strata (stacked data) may overlap
    stacked <- rbind(transform(p, type = 1), transform(p, type = 2))
    f <- cox_fit(cbind(start, time, status) ~ group, data = stacked,
                 strata = ~ type, id = subject)
    expect_identical(f$n_id, 42L)
})
