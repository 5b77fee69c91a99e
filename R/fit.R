#' Fit a Cox proportional hazards model to a covariate matrix
#'
#' The interface for package authors and large data: it takes the covariates as
#' a numeric matrix and the response as two vectors, with no formula machinery.
#' The data may come in any order; the fit sorts them by stratum and time
#' itself, and that sorted copy is the only copy of `x` that is made (none at
#' all beyond the one the compiled fit works on when `x` is already sorted).
#'
#' With `start`, each row is an interval (`start`, `time`] of a subject's
#' follow-up, and the covariates those that held during it: time-varying
#' covariates, delayed entry and several events per subject are written this
#' way ([cox_split()] and [cox_merge_measurements()] build such rows).
#' With several rows per subject, give `cluster = id` (the subject of each
#' row) for the robust variance clustered on the subject; its score residuals
#' count, for each row, the event times \eqn{s} with `start` \eqn{< s \le}
#' `time` (see [residuals()][residuals.cox_fit]).
#'
#' The log partial likelihood is maximised by Newton-Raphson iteration with
#' step halving. Tied event times are handled by the Efron approximation or by
#' the Breslow method. A column of `x` that is linearly dependent on earlier
#' columns is detected while fitting: its coefficient is `NA` (with a warning),
#' as for aliased terms in [stats::lm()], and the model is refitted without it.
#' Rows with weight 0 are left out, rows are put in a canonical order so that
#' any row order gives the same bits, and the offsets are shifted so that the
#' largest is 0; the checks and warnings about degenerate data are those of
#' [cox_fit()], whose Details say what each means.
#'
#' @param x A numeric (double, integer or logical) matrix of covariates, one row
#'   per observation and one column per coefficient; it may have no columns.
#'   No intercept column: the Cox model has none.
#' @param time Follow-up times: a numeric vector with one finite value per row
#'   of `x`; with `start`, the end of each row's interval.
#' @param status Event indicators: 1 (or `TRUE`) for an event at `time`, 0 (or
#'   `FALSE`) for a censored observation.
#' @param strata `NULL` for one stratum, or a vector or factor with one value
#'   per row that defines the strata; a list of such vectors defines strata by
#'   their interaction (the combinations that occur). Date-times are accepted;
#'   matrices and lists are not strata. Each stratum has its own baseline
#'   hazard. Strata are formed from the values, and new rows' strata are
#'   given as their values too (see Strata in [cox_fit()]).
#' @param weights `NULL` or non-negative finite case weights, one per row.
#' @param offset `NULL` or finite offsets, one per row, added to the linear
#'   predictor with coefficient 1.
#' @param ties `"efron"` (the default) or `"breslow"`: how tied event times
#'   are handled.
#' @param init `NULL` (all zero) or initial coefficients, one per column of
#'   `x`.
#' @param control Numerical settings, from [cox_control()] (or a list of its
#'   arguments).
#' @param keep_data If `TRUE` (the default) the fit keeps `x` (without copying
#'   it), the response, weights, offsets, stratum codes and the sorted order of
#'   the rows, which residuals, survival curves and tests need; `FALSE` keeps
#'   none of them.
#' @param start `NULL` for right-censored data, or the start of each row's
#'   interval for data in counting-process form (see [cox_fit()]): a numeric
#'   vector with one finite value per row of `x`, below `time` in every row.
#'   The row is at risk at the times \eqn{t} with `start` \eqn{< t \le}
#'   `time`.
#' @param cluster `NULL`, or a vector or factor with one value per row naming
#'   its cluster: the fit then has a robust (sandwich) variance for
#'   correlation within clusters, see [cox_fit()]. The rows with positive
#'   weight must hold at least two clusters; no more clusters than
#'   estimated coefficients give a warning that the robust variance is
#'   singular.
#' @param robust If `TRUE`, the robust variance with every row its own
#'   cluster (implied by `cluster`).
#' @param id `NULL`, or with `start` a vector or factor with one value per
#'   row naming its subject (no `NA`; the rows of a subject must not overlap
#'   within a stratum): subjects are then counted instead of rows, see
#'   Subjects in [cox_fit()].
#' @return An object of class `"cox_fit"`; see [cox_fit()] for its components
#'   and methods (and "Kept data" there for `weights_robust`).
#' @seealso [cox_fit()] for the formula interface, [cox_control()].
#' @examples
#' x <- cbind(control = as.numeric(leukemia$group == "control"))
#' fit <- cox_fit_matrix(x, leukemia$time, leukemia$status)
#' fit
#' summary(fit)
#'
#' # delayed entry: the same subjects, each at risk only from its entry time
#' entry <- pmin(leukemia$pair / 4, leukemia$time / 2)
#' cox_fit_matrix(x, leukemia$time, leukemia$status, start = entry)
#' @export
cox_fit_matrix <- function(x, time, status, strata = NULL, weights = NULL,
                           offset = NULL, ties = c("efron", "breslow"),
                           init = NULL, control = cox_control(),
                           keep_data = TRUE, start = NULL, cluster = NULL,
                           robust = FALSE, id = NULL) {
    strata_by <- if (!is.null(strata)) short_deparse(substitute(strata))
    cluster_by <- if (!is.null(cluster)) short_deparse(substitute(cluster))
    id_by <- if (!is.null(id)) short_deparse(substitute(id))
    ties <- check_ties(ties)
    keep_data <- check_flag(keep_data, "keep_data")
    robust <- check_flag(robust, "robust")
    if (is.data.frame(x))
        stop("'x' must be a numeric matrix, not a data frame: use cox_fit() ",
             "with a formula, or as.matrix()", call. = FALSE)
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
        stop("'x' must be a numeric matrix", call. = FALSE)
    n <- nrow(x)
    if (n == 0L)
        stop("'x' has no rows: there are no observations to fit", call. = FALSE)
    if (missing(time))
        stop("'time' is missing: it gives each row's follow-up time",
             if (!is.null(start)) " (the end of its interval, which starts at 'start')",
             call. = FALSE)
    time <- check_time(time, n, "'time'")
    if (!is.null(start)) start <- check_start(start, time, n, "'start'", "'time'")
    status <- check_status(status, n, "'status'")
    strata <- split_key(strata_codes(strata, n))
    weights <- check_weights(weights, n)
    offset <- check_offset(offset, n)
    control <- check_control(control)
    init <- check_init(init, ncol(x))
    cluster <- check_cluster(cluster, n)
    if (!is.null(id)) {
        id <- check_subjects(id, n)
        check_subject_rows(id, start, time, strata$codes, weights)
    }
    check_events(status, weights)
    src <- check_covariates(matrix_source(x), "'x'")
    fit <- cox_engine(src, time, status, strata$codes, weights, offset, ties,
                      init, control, "'x'", start)
    if (robust || !is.null(cluster)) {
        fit <- add_robust(fit, src, time, status, strata$codes, weights, offset,
                          cluster, cluster_by, start)
    } else {
        fit <- keep_weights_robust(fit, keep_data, src, time, status,
                                   strata$codes, weights, offset, start)
    }
    fit <- keep_fit_data(fit, time, status, strata$codes, weights, offset,
                         keep_data, start)
    fit <- keep_subjects(fit, id, weights, keep_data, id_by)
    if (keep_data) fit$x <- x
    # the clusters, for the robust variance of curves
    if (keep_data && !is.null(cluster)) fit$cluster <- cluster
    if (!is.null(strata$codes)) {
        fit$strata_by <- strata_by
        fit$strata_key <- strata$key
    }
    fit$call <- match.call()
    fit
}

## ---- checks shared by both interfaces ---------------------------------------

# Data without a row of positive weight, or without an event among them,
# leave nothing to estimate.
check_events <- function(status, weights) {
    # status is 0 or 1 and the weights are not negative: max() and min()
    # answer without an n-long temporary unless some weights are 0
    if (!(max(weights) > 0))
        stop("every row has weight 0: there are no observations to fit",
             call. = FALSE)
    events <- if (min(weights) > 0) max(status) == 1L
              else any(status[weights > 0] == 1L)
    if (!events)
        stop("there are no events: every observation", if (min(weights) == 0)
             " with positive weight", " is censored, so nothing can be estimated",
             call. = FALSE)
}

# NA, NaN and (when finite is TRUE) infinite values are errors; the message
# names the first offending element.
check_values <- function(v, what, finite = TRUE) {
    if (anyNA(v)) {
        k <- which(is.na(v))[1L]
        stop(what, " must not contain NA or NaN values (",
             element_name(v, k), ")", call. = FALSE)
    }
    # min() and max() read v in place (range() would copy it)
    if (finite && length(v) > 0L && is.numeric(v) &&
        (min(v) == -Inf || max(v) == Inf)) {
        k <- which(!is.finite(v))[1L]
        stop(what, " must not contain infinite values (",
             element_name(v, k), ")", call. = FALSE)
    }
}

element_name <- function(v, k) {
    if (is.matrix(v)) {
        col <- (k - 1L) %/% nrow(v) + 1L
        name <- colnames(v)[col]
        sprintf("row %d, column %s", (k - 1L) %% nrow(v) + 1L,
                if (is.null(name)) col else sQuote(name, FALSE))
    } else sprintf("element %d", k)
}

check_length <- function(v, n, what) {
    if (length(v) != n)
        stop(what, " must have one value per observation (", n, "), not ",
             length(v), call. = FALSE)
}

check_time <- function(time, n, what) {
    if (!is.numeric(time))
        stop(what, " must be numeric", if (is.factor(time)) ", not a factor"
             else if (is.object(time)) paste0(", not of class ", class(time)[1L]),
             call. = FALSE)
    check_length(time, n, what)
    check_values(time, what)
    as.double(time)
}

# Start times: numeric, one finite value per row, each below the row's
# (already checked) time.
check_start <- function(start, time, n, what, time_what) {
    start <- check_time(start, n, what)
    bad <- which(!(start < time))
    if (length(bad))
        stop(what, " must be less than ", time_what, " in every row: ",
             "element ", bad[1L], " has start ", format(start[bad[1L]]),
             " and time ", format(time[bad[1L]]), " (an interval (start, time] ",
             "must not be empty)", call. = FALSE)
    start
}

check_status <- function(status, n, what) {
    if (!(is.numeric(status) || is.logical(status)))
        stop(what, " must be numeric (0 or 1) or logical",
             if (is.factor(status)) ", not a factor", call. = FALSE)
    check_length(status, n, what)
    check_values(status, what)
    # whole numbers from 0 to 1 are 0 or 1: min() and max() tell without an
    # n-long temporary
    if ((is.integer(status) || is.logical(status)) &&
        (length(status) == 0L || (min(status) >= 0 && max(status) <= 1)))
        return(as.integer(status))
    bad <- status != 0 & status != 1
    if (any(bad))
        stop(what, " must be 0 (censored) or 1 (event), not ",
             format(status[which(bad)[1L]]), " (element ", which(bad)[1L], ")",
             call. = FALSE)
    as.integer(status)
}

check_weights <- function(weights, n) {
    if (is.null(weights)) return(rep(1, n))
    if (!is.numeric(weights))
        stop("'weights' must be numeric", call. = FALSE)
    check_length(weights, n, "'weights'")
    check_values(weights, "'weights'")
    if (any(weights < 0))
        stop("'weights' must not be negative (element ", which(weights < 0)[1L],
             ")", call. = FALSE)
    as.double(weights)
}

check_offset <- function(offset, n) {
    if (is.null(offset)) return(double(n))
    if (!is.numeric(offset))
        stop("'offset' must be numeric", call. = FALSE)
    check_length(offset, n, "'offset'")
    check_values(offset, "'offset'")
    as.double(offset)
}

check_init <- function(init, p) {
    if (is.null(init)) return(double(p))
    if (!is.numeric(init))
        stop("'init' must be numeric", call. = FALSE)
    if (length(init) > p)
        stop("'init' has ", length(init), " values but the model has only ", p,
             " coefficient", if (p != 1L) "s", call. = FALSE)
    if (length(init) < p)
        stop("'init' must have one value per coefficient (", p, "), not ",
             length(init), call. = FALSE)
    check_values(init, "'init'")
    as.double(init)
}

# ties as match.arg() takes it (a unique abbreviation will do, in any case),
# with an error that names the argument.
check_ties <- function(ties) {
    choices <- c("efron", "breslow")
    if (identical(ties, choices)) return("efron")
    k <- if (is.character(ties) && length(ties) == 1L && !is.na(ties))
        pmatch(tolower(ties), choices) else NA_integer_
    if (is.na(k))
        stop("'ties' must be \"efron\" or \"breslow\"", call. = FALSE)
    choices[k]
}

check_control <- function(control) {
    if (inherits(control, "cox_control")) return(control)
    settings <- names(formals(cox_control))
    if (is.list(control) && (length(control) == 0L ||
        (!is.null(names(control)) && all(names(control) %in% settings))))
        return(do.call(cox_control, control))
    stop("'control' must come from cox_control(), or be a list of its settings (",
         paste(settings, collapse = ", "), ")", call. = FALSE)
}

check_flag <- function(v, name) {
    if (!is.logical(v) || length(v) != 1L || is.na(v))
        stop("'", name, "' must be TRUE or FALSE", call. = FALSE)
    v
}

# An expression as one short line, for printing what defined the strata.
short_deparse <- function(e) {
    s <- paste(deparse(e, width.cutoff = 200L, nlines = 1L), collapse = " ")
    if (nchar(s) > 60L) paste0(substr(s, 1L, 57L), "...") else s
}
