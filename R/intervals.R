## Building interval data: rows (start, stop] of follow-up, split at cut times
## or at the times of covariate measurements.

#' Split follow-up into intervals at given times
#'
#' Cuts each row's follow-up (`start`, `time`] at every cut time that falls
#' strictly inside it, giving one row per piece in counting-process form for
#' [cox_fit()] with a response `cbind(start, time, status)`: the covariates
#' are copied to every piece, the event (if any) stays with the last piece,
#' and the other pieces are censored. A fit to the split rows is the fit to
#' the rows as they were; the pieces are what a covariate that changes at the
#' cut times (a time-varying effect, or a step function of time) needs.
#'
#' \strong{Time-varying effects.} An effect of a numeric covariate `x` that
#' changes at the cuts is `x + x:factor(interval)`, with `interval` the
#' column `interval_name` adds: one coefficient for the first interval and
#' one difference for each later one. For a factor, use the numeric
#' indicator of its level. The interval alone, and a term such as
#' `group:late` without a main effect of `late`, cannot be estimated: every
#' row at risk at a time lies in the same interval, so the interval is
#' constant within each risk set and its column is aliased.
#'
#' \strong{Subjects.} With `id`, the output records which column identifies
#' the subjects (as its attribute `"id_column"`), and [cox_fit()] on it takes
#' that column as its `id` unless given another (or `id = NULL`): `n` then
#' counts subjects, and a piece that ends at a cut is not counted as
#' censored. Selecting rows with `[` keeps the attribute; functions that
#' build a new data frame, such as [transform()] or [subset()], drop it, and
#' `id` is then given to [cox_fit()] directly.
#'
#' @param data A data frame, one row per subject or per interval of follow-up.
#' @param cuts The cut times: a numeric vector of finite values, in any order
#'   (repeated values count once). Cuts outside a row's interval, or at its
#'   ends, leave it whole.
#' @param time,status The names of the columns of `data` holding the end of
#'   each row's follow-up and its event indicator (1 or `TRUE` for an event).
#' @param start `NULL`, or the name of the column of `data` holding the start
#'   of each row's follow-up; when `NULL`, follow-up starts at `origin`.
#' @param origin The start of follow-up of every row when `start` is `NULL`:
#'   a finite number below every time.
#' @param id `NULL`, or the name of a column of `data` identifying subjects:
#'   the rows of one subject must then not overlap (their intervals may touch
#'   or leave gaps), and the output names it as its id column (see
#'   Subjects).
#' @param start_name The name of the start column added when `start` is
#'   `NULL`; it must not be a column of `data` already.
#' @param interval_name `NULL`, or the name of an integer column to add: the
#'   number of the cut interval each piece lies in (1 before the first cut,
#'   \eqn{k + 1} between the \eqn{k}-th and the next).
#' @return A data frame with the columns of `data` (and the start column and
#'   interval column when asked for), one row per piece, the pieces of each
#'   row together and in time order, rows in the order of `data`; `time` holds
#'   the pieces' ends and `start` their starts. With `id`, its attribute
#'   `"id_column"` is `id`.
#' @seealso [cox_merge_measurements()] for covariates measured during
#'   follow-up, [cox_fit()].
#' @examples
#' subjects <- transform(leukemia, subject = seq_along(time))
#' pieces <- cox_split(subjects, cuts = c(10, 20), id = "subject",
#'                     interval_name = "period")
#' head(pieces)
#' # the same fit as on the unsplit data, counting the same 42 subjects
#' cox_fit(cbind(start, time, status) ~ group, data = pieces)
#' coef(cox_fit(cbind(time, status) ~ group, data = leukemia))
#' # an effect of 6-MP that changes at weeks 10 and 20: its indicator, and
#' # the indicator times the period
#' pieces$mp <- as.numeric(pieces$group == "6-MP")
#' cox_fit(cbind(start, time, status) ~ mp + mp:factor(period), data = pieces)
#' @export
cox_split <- function(data, cuts, time = "time", status = "status",
                      start = NULL, origin = 0, id = NULL,
                      start_name = "start", interval_name = NULL) {
    check_data_frame(data, "data")
    if (!is.numeric(cuts) || is.object(cuts))
        stop("'cuts' must be a numeric vector of times", call. = FALSE)
    check_values(cuts, "'cuts'")
    ends <- follow_up(data, time, status, start, origin, start_name)
    if (!is.null(id)) check_no_overlap(data_column(data, id, "id"), ends$start,
                                       ends$time)
    new_names <- c(if (is.null(start)) start_name, interval_name)
    check_new_names(new_names, names(data))
    cuts <- sort(unique(as.double(cuts)))
    p <- split_rows(ends$start, ends$time, rep(1L, nrow(data)),
                    rep(1L, length(cuts)), cuts)
    out <- pieces_frame(data, p, time, status, start, start_name)
    if (!is.null(interval_name)) out[[interval_name]] <- p$passed + 1L
    if (!is.null(id)) attr(out, "id_column") <- id
    out
}

#' Merge covariate measurements into interval data
#'
#' Turns a long table of covariate values measured during follow-up (one row
#' per subject, time and measurement) into rows (`start`, `stop`] of
#' counting-process data: each row of `data` is cut at the measurement times
#' of its subject that fall strictly inside its follow-up, and each piece
#' carries the values last measured at or before its start (the value
#' measured at time \eqn{m} holds from \eqn{m} on). Pieces before a subject's
#' first measurement get `NA`, which [cox_fit()]'s `na.action` then drops.
#'
#' @param data A data frame with one row per subject, or per interval of a
#'   subject's follow-up (the intervals of a subject must not overlap).
#' @param measurements A data frame with a subject column named as `id` in
#'   `data`, a column of measurement times, and the measured values. Two
#'   measurements of one subject at the same time must agree. Subjects not in
#'   `data` are ignored.
#' @param id The name of the subject column, in both data frames.
#' @param time,status,start,origin,start_name As for [cox_split()]: the
#'   columns of `data` with the end of follow-up, the event indicator and
#'   (optionally) the start of follow-up, else `origin`.
#' @param measured_at The name of the column of `measurements` holding the
#'   measurement times: finite numbers on the time scale of `data`.
#' @param values The names of the columns of `measurements` to merge; by
#'   default every column other than `id` and `measured_at`. None may be a
#'   column of `data` already.
#' @return A data frame with the columns of `data` (and the start column when
#'   `start` is `NULL`) and the value columns, one row per piece, the pieces of
#'   each row of `data` together and in time order; events stay with the last
#'   piece of their row. Its attribute `"id_column"` is `id`, so that
#'   [cox_fit()] on it counts subjects (see [cox_split()]).
#' @seealso [cox_split()], [cox_fit()].
#' @examples
#' subjects <- data.frame(id = 1:3, time = c(10, 8, 12), status = c(1, 0, 1))
#' labs <- data.frame(id = c(1, 1, 2, 3, 3), time = c(0, 4, 0, 0, 6),
#'                    marker = c(1.2, 2.5, 0.8, 1.1, 1.9))
#' cox_merge_measurements(subjects, labs)
#' @export
cox_merge_measurements <- function(data, measurements, id = "id",
                                   time = "time", status = "status",
                                   start = NULL, measured_at = "time",
                                   values = NULL, origin = 0,
                                   start_name = "start") {
    check_data_frame(data, "data")
    check_data_frame(measurements, "measurements")
    ends <- follow_up(data, time, status, start, origin, start_name)
    subject <- data_column(data, id, "id")
    check_no_overlap(subject, ends$start, ends$time)
    m_subject <- data_column(measurements, id, "id", "measurements")
    at <- data_column(measurements, measured_at, "measured_at", "measurements")
    if (!is.numeric(at) || is.object(at))
        stop("the measurement times (column ", dQuote(measured_at, FALSE),
             " of 'measurements') must be numeric", call. = FALSE)
    check_values(at, paste0("the measurement times (column ",
                            dQuote(measured_at, FALSE), " of 'measurements')"))
    if (is.null(values)) values <- setdiff(names(measurements), c(id, measured_at))
    if (!is.character(values) || length(values) == 0L || anyNA(values) ||
        !all(values %in% names(measurements)) || any(values %in% c(id, measured_at)))
        stop("'values' must name columns of 'measurements' other than the ",
             "subject and the time", call. = FALSE)
    check_new_names(c(if (is.null(start)) start_name, values), names(data))

    # subjects as codes of data's subjects; measurements of others are dropped
    g <- match(subject, unique(subject))
    mg <- match(m_subject, unique(subject))
    use <- which(!is.na(mg))
    o <- use[order(mg[use], at[use], method = "radix")]
    mg <- mg[o]
    at <- as.double(at[o])
    vals <- lapply(values, function(v) take_rows(measurements[[v]], o))
    names(vals) <- values
    # one measurement per subject and time: repeats must agree
    m <- length(o)
    again <- which(c(FALSE, mg[-1L] == mg[-m] & at[-1L] == at[-m]))
    if (length(again)) {
        for (v in values) {
            a <- take_rows(vals[[v]], again)
            b <- take_rows(vals[[v]], again - 1L)
            same <- (is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) & a == b)
            # a matrix column: the measurements agree when every column does
            if (is.matrix(same)) same <- rowSums(!same) == 0L
            if (!all(same)) {
                k <- again[!same][1L]
                stop("'measurements' has two different values of ",
                     dQuote(v, FALSE), " for subject ",
                     format(unique(subject)[mg[k]]), " at time ", format(at[k]),
                     call. = FALSE)
            }
        }
        keep <- -again
        mg <- mg[keep]
        at <- at[keep]
        vals <- lapply(vals, function(v) take_rows(v, keep))
    }
    p <- split_rows(ends$start, ends$time, g, mg, at)
    out <- pieces_frame(data, p, time, status, start, start_name)
    # the values last measured at or before each piece's start
    first <- match(g, mg)
    k <- ifelse(p$passed > 0L, first[p$row] + p$passed - 1L, NA_integer_)
    for (v in values) out[[v]] <- take_rows(vals[[v]], k)
    # the subjects, for cox_fit() on the pieces (as for cox_split())
    attr(out, "id_column") <- id
    out
}

# Rows i of a column of a data frame: of every column of a matrix column,
# else the elements.
take_rows <- function(v, i) {
    if (length(dim(v)) == 2L) v[i, , drop = FALSE] else v[i]
}

## ---- internals ----------------------------------------------------------------

check_data_frame <- function(x, name) {
    if (!is.data.frame(x))
        stop("'", name, "' must be a data frame", call. = FALSE)
}

# The column of data named by argument `arg`, a single string.
data_column <- function(data, name, arg, frame = "data") {
    if (!is.character(name) || length(name) != 1L || is.na(name))
        stop("'", arg, "' must be the name of a column of '", frame, "'",
             call. = FALSE)
    if (!name %in% names(data))
        stop("'", arg, "' names ", dQuote(name, FALSE), ", which is not a ",
             "column of '", frame, "'", call. = FALSE)
    data[[name]]
}

check_new_names <- function(new, existing) {
    if (anyDuplicated(new))
        stop("the new columns must have different names (", dQuote(new[duplicated(new)][1L], FALSE),
             " twice)", call. = FALSE)
    clash <- intersect(new, existing)
    if (length(clash))
        stop("'data' already has a column ", dQuote(clash[1L], FALSE), ": ",
             "give the new column another name, or name it as the start ",
             "column if it holds the start times", call. = FALSE)
}

# Each row's follow-up (start, time], checked.
follow_up <- function(data, time, status, start, origin, start_name) {
    n <- nrow(data)
    if (n == 0L) stop("'data' has no rows", call. = FALSE)
    what <- function(arg, name) paste0("'", arg, "' (column ", dQuote(name, FALSE), ")")
    t <- check_time(data_column(data, time, "time"), n, what("time", time))
    s <- data_column(data, status, "status")
    check_status(s, n, what("status", status))
    if (is.null(start)) {
        if (!is.numeric(origin) || length(origin) != 1L || !is.finite(origin))
            stop("'origin' must be a finite number", call. = FALSE)
        if (!is.character(start_name) || length(start_name) != 1L || is.na(start_name))
            stop("'start_name' must be a column name", call. = FALSE)
        st <- rep(as.double(origin), n)
        bad <- which(!(st < t))
        if (length(bad))
            stop("every time must be after 'origin' (", format(origin), "): ",
                 "row ", bad[1L], " has time ", format(t[bad[1L]]),
                 "; give the start of follow-up as 'start', or another 'origin'",
                 call. = FALSE)
    } else {
        st <- check_start(data_column(data, start, "start"), t, n,
                          what("start", start), what("time", time))
    }
    list(start = st, time = t)
}

# The rows of one subject do not overlap: sorted by start, each starts at or
# after the end of the one before.
check_no_overlap <- function(subject, start, time) {
    if (anyNA(subject))
        stop("'id' must not contain NA values (row ", which(is.na(subject))[1L],
             ")", call. = FALSE)
    o <- order(subject, start, method = "radix")
    n <- length(o)
    if (n < 2L) return(invisible())
    a <- o[-n]
    b <- o[-1L]
    bad <- which(subject[a] == subject[b] & start[b] < time[a])
    if (length(bad)) {
        i <- a[bad[1L]]
        j <- b[bad[1L]]
        stop("rows ", min(i, j), " and ", max(i, j), " of 'data' (subject ",
             format(subject[i]), ") overlap: (", format(start[i]), ", ",
             format(time[i]), "] and (", format(start[j]), ", ", format(time[j]),
             "]; the intervals of a subject must not overlap", call. = FALSE)
    }
}

# Each row (start[i], time[i]] of group g[i] cut at the cut times of its
# group strictly inside it (cuts: groups cg and times ct, sorted by group and
# time, no repeats).  Per piece: its row, start and end, whether it is its
# row's last, and `passed`, the number of cuts of its group at or before its
# start.
split_rows <- function(start, time, g, cg, ct) {
    lo <- count_below(cg, ct, g, start, or_equal = TRUE)
    hi <- count_below(cg, ct, g, time)
    pieces <- hi - lo + 1L
    row <- rep(seq_along(start), pieces)
    j <- sequence(pieces) - 1L
    first <- match(g, cg)[row] - 1L  # cuts before the group's first
    passed <- lo[row] + j
    last <- j == pieces[row] - 1L
    from <- start[row]
    to <- time[row]
    inner <- j > 0L
    from[inner] <- ct[first[inner] + passed[inner]]
    to[!last] <- ct[first[!last] + passed[!last] + 1L]
    list(row = row, start = from, time = to, last = last, passed = passed)
}

# The pieces as rows of data: the start and time columns set to theirs (a
# new start column goes just before the time column), the status kept by the
# last piece of each row only.
pieces_frame <- function(data, p, time, status, start, start_name) {
    out <- data[p$row, , drop = FALSE]
    rownames(out) <- NULL
    out[[time]] <- p$time
    s <- out[[status]]
    s[!p$last] <- if (is.logical(s)) FALSE else 0L
    out[[status]] <- s
    if (!is.null(start)) {
        out[[start]] <- p$start
        return(out)
    }
    out[[start_name]] <- p$start
    k <- match(time, names(data))
    out[c(seq_len(k - 1L), ncol(out), seq(k, length.out = ncol(data) - k + 1L))]
}

## ---- subjects of interval data --------------------------------------------------

# The id of each row as cox_fit() takes it: `expr`, when `given`, evaluated in data like `cluster`, or a string naming a column of data; when
# not given, the column that data (from cox_split()) names as its subjects'
# ids, if it still has it.
# `by` says what defined the subjects.
subject_argument <- function(given, expr, data, where, env) {
    if (!given) {
        column <- if (is.data.frame(data)) attr(data, "id_column")
        if (!is.character(column) || length(column) != 1L ||
            !column %in% names(data))
            return(list(value = NULL, by = NULL))
        return(list(value = data[[column]], by = column, implicit = TRUE))
    }
    value <- eval(expr, where, env)
    if (is.null(value)) return(list(value = NULL, by = NULL))
    if (is.character(value) && length(value) == 1L && !is.na(value) &&
        is.data.frame(data) && value %in% names(data) && nrow(data) != 1L)
        return(list(value = data[[value]], by = value))
    if (is.data.frame(data)) check_length(value, nrow(data), "'id'")
    list(value = value, by = short_deparse(expr))
}

# id as given to either interface: a vector or factor with one value per row
# and no NA.
check_subjects <- function(id, n) {
    if (inherits(id, "POSIXlt")) id <- as.POSIXct(id)
    if (!is.atomic(id) || !is.null(dim(id)))
        stop("'id' must be a vector or factor with one value per row, naming ",
             "its subject", call. = FALSE)
    check_length(id, n, "'id'")
    if (anyNA(id))
        stop("'id' must not contain NA values (element ",
             which(is.na(id))[1L], ")", call. = FALSE)
    id
}

# Subjects are for interval data, and the rows of a subject (with positive
# weight) must not overlap within a stratum: a subject is at risk once at
# any time.  (Rows of one subject in different strata, as in stacked data,
# may overlap.)  `implicit` names the id column data named itself.
check_subject_rows <- function(id, start, time, strata, weights,
                               implicit = NULL) {
    if (is.null(start) && !is.null(implicit))
        stop("'data' names its column ", dQuote(implicit, FALSE), " as the ",
             "subject of each row (it comes from cox_split()): its rows are ",
             "pieces of follow-up, for a response cbind(start, stop, status); ",
             "give id = NULL to fit them as they are", call. = FALSE)
    if (is.null(start))
        stop("'id' names the subject of each row of interval data, ",
             "cbind(start, stop, status) (or 'start' in cox_fit_matrix()); ",
             "with right-censored data every row is its own subject",
             call. = FALSE)
    use <- which(weights > 0)
    subject <- subject_codes(id)
    group <- if (is.null(strata)) subject[use] else pair_codes(strata[use], subject[use])
    local <- order(group, start[use], method = "radix")
    o <- use[local]
    g <- group[local]
    m <- length(o)
    if (m < 2L) return(invisible())
    a <- o[-m]
    b <- o[-1L]
    bad <- which(g[-1L] == g[-m] & start[b] < time[a])
    if (length(bad)) {
        i <- a[bad[1L]]
        j <- b[bad[1L]]
        stop("rows ", min(i, j), " and ", max(i, j), " (subject ",
             format(id[i]), ") overlap: (", format(start[i]), ", ",
             format(time[i]), "] and (", format(start[j]), ", ",
             format(time[j]), "]; the rows of a subject must not overlap ",
             "(check 'id')", call. = FALSE)
    }
}

# Integer codes of the subjects, matched on their values.
subject_codes <- function(id) {
    v <- if (is.factor(id)) as.integer(id) else plain_values(id)
    match(v, unique(v))
}

# The subjects in the fit: `n_id`, their number among rows with positive
# weight, and with kept data `id`, one per row as `time` is.
keep_subjects <- function(fit, id, weights, keep, by) {
    if (is.null(id)) return(fit)
    fit$n_id <- length(unique(subject_codes(id)[weights > 0]))
    fit$id_by <- by
    if (keep) fit$id <- id
    fit
}

# For each row the fit kept, whether it is its subject's last: no other row
# of the subject has a larger stop time.  Every row is its own subject
# without id.
subject_last_row <- function(fit) {
    time <- fit[["time"]]
    id <- fit[["id"]]
    if (is.null(id)) return(rep(TRUE, length(time)))
    g <- subject_codes(id)
    o <- order(g, time, method = "radix")
    m <- length(o)
    ends <- o[c(g[o][-1L] != g[o][-m], TRUE)]
    latest <- numeric(max(g, 0L))
    latest[g[ends]] <- time[ends]
    time >= latest[g]
}

# The counts of the walk behind the baseline hazard and the curves, by
# subject for a fit with id: a row that ends without an event while its
# subject goes on (a piece of split follow-up) is not censored, so it leaves
# n_censor; and each stratum's number of rows becomes its number of
# subjects.  The walk counts a censored row at the last event time of its
# stratum at or before its time (none before the first), or with `times` at
# the first time given at or after it (none after the last).
subject_counts <- function(fit, w, times = NULL) {
    if (is.null(fit[["id"]])) return(w)
    o <- fit$order
    strata <- if (is.null(fit[["strata"]])) rep(1L, length(fit[["time"]]))
              else as.integer(fit[["strata"]])
    last <- subject_last_row(fit)
    going_on <- o[fit[["status"]][o] == 0L & !last[o]]
    out <- length(w$n_censor)
    if (length(going_on) && out > 0L) {
        g <- strata[going_on]
        t <- fit[["time"]][going_on]
        first <- match(g, w$stratum)
        size <- tabulate(match(w$stratum, unique(w$stratum)))[
            match(g, unique(w$stratum))]
        k <- count_below(w$stratum, w$time, g, t, or_equal = is.null(times))
        bin <- if (is.null(times)) ifelse(k > 0L, first + k - 1L, NA_integer_)
               else ifelse(!is.na(size) & k < size, first + k, NA_integer_)
        bin <- bin[!is.na(bin)]
        w$n_censor <- w$n_censor - tabulate(bin, out)
    }
    if (!is.null(w$strata) && nrow(w$strata) > 0L) {
        s <- strata[o]
        pairs <- pair_codes(s, subject_codes(fit[["id"]])[o])
        first_of_pair <- !duplicated(pairs)
        subjects <- tabulate(s[first_of_pair], max(s))
        w$strata[, 2L] <- subjects[w$strata[, 1L]]
    }
    w
}
