## The concordance of a fit's linear predictor with the observed times, from
## one compiled count over the rows in their sorted order, with the starts
## of interval rows when there are any (src/concordance.cpp).

#' Concordance of a Cox model fit
#'
#' The share of comparable pairs of rows whose predicted risks are ordered as
#' their times: of two rows of one stratum, the one with the shorter time
#' should have the higher linear predictor. Pairs tied in the linear
#' predictor count one half, and each pair is weighted by the product of the
#' two rows' case weights. The standard error is the infinitesimal-jackknife
#' one.
#'
#' \strong{Comparable pairs.} Two rows \eqn{i} and \eqn{j} of the same
#' stratum, with times \eqn{t_i, t_j}, form a comparable pair with \eqn{i}
#' the earlier row when \eqn{i} is an event and either \eqn{t_j > t_i}, or
#' \eqn{t_j = t_i} and \eqn{j} is censored (a row censored at an event time
#' is taken to have outlived it). Two events at the same time are not
#' comparable (neither outlived the other), nor are two censored rows, nor an
#' event and a row censored before it (which of the two fails first is not
#' known). Rows of different strata are never compared.
#'
#' \strong{Interval data.} For a fit of (start, stop] rows (a response
#' `cbind(start, stop, status)` or `start` given to [cox_fit_matrix()]), a
#' row \eqn{j} is at risk at \eqn{t} when \eqn{s_j < t \le t_j}{s_j < t <= t_j}
#' (start \eqn{s_j}, stop \eqn{t_j}). An event \eqn{i} forms a comparable pair,
#' as the earlier row, with every row \eqn{j} of its stratum at risk at
#' \eqn{t_i}, except the events with \eqn{t_j = t_i} (tied in time): a row
#' censored at \eqn{t_i} has outlived it, one that entered at or after
#' \eqn{t_i} or left before it is not compared. Scores, weights and the
#' standard error are as above, with these pairs: \eqn{D_k} and \eqn{N_k}
#' run over the rows at risk at \eqn{t_k} when \eqn{k} is an event (the
#' earlier row) and over the events at the times at which \eqn{k} is at
#' risk, but at its own time if it is an event (the later row). With
#' every start below
#' every time the pairs are those of right-censored data. Splitting a row's
#' follow-up into pieces with the same covariates ([cox_split()]) changes no
#' pair: each event meets the same subjects at risk, one piece of each. The
#' standard error takes the pieces as independent rows, though, so it is not
#' that of the unsplit rows.
#'
#' \strong{Scores.} The risk of row \eqn{i} is ranked by its linear predictor
#' \eqn{\eta_i = o_i + (x_i - \bar x)'\beta}{eta_i = o_i + (x_i - xbar)'b}
#' (offset \eqn{o_i}, covariates centred at the fit's means, coefficients of
#' dropped columns as zero), computed the same way for every row, so that
#' rows with equal covariates and offsets have exactly equal scores. A
#' comparable pair is concordant when \eqn{\eta_i > \eta_j}, discordant when
#' \eqn{\eta_i < \eta_j} and tied when the two are equal.
#'
#' \strong{Concordance.} With \eqn{w_i} the case weight of row \eqn{i},
#' \deqn{C = \frac{\sum_{conc} w_i w_j + \frac{1}{2} \sum_{tied} w_i w_j}{\sum_{comp} w_i w_j},}{C = (sum_conc w_i w_j + 1/2 sum_tied w_i w_j) / sum_comp w_i w_j,}
#' the sums over the concordant, the tied and all comparable pairs. For the
#' fit's own rows these are the rows fitted (positive weight) with the fit's
#' case weights and offsets. A row of weight \eqn{k} counts as \eqn{k} copies
#' of the row: copies are never comparable with each other.
#'
#' \strong{Standard error.} For each row \eqn{k} let \eqn{D_k = \sum_j w_j}
#' over the rows \eqn{j} that form a comparable pair with \eqn{k} (as the
#' earlier or the later row), and \eqn{N_k = \sum_j w_j s_{kj}}, with
#' \eqn{s_{kj}} 1, 1/2 or 0 as the pair is concordant, tied or discordant.
#' Then the numerator and denominator of \eqn{C} are
#' \eqn{N = \sum_k w_k N_k / 2} and \eqn{D = \sum_k w_k D_k / 2}, and the
#' derivative of \eqn{C = N / D} in the weight of row \eqn{k} is
#' \eqn{(N_k - C D_k) / D}. Taking the case weights as frequency weights,
#' each of the \eqn{w_k} copies that row \eqn{k} stands for contributes the
#' square of that influence, and the infinitesimal-jackknife variance is
#' \deqn{\mathrm{Var}\, C = \frac{1}{D^2} \sum_k w_k (N_k - C D_k)^2.}{Var C = sum_k w_k (N_k - C D_k)^2 / D^2.}
#' `std_err` is its square root. With weights 1 it is the linearised
#' delete-one jackknife of \eqn{C}, i.e. the usual variance estimate of a
#' ratio of two U-statistics. The coefficients are taken as fixed: it is the
#' variance of the concordance of this linear predictor, not of one refitted
#' on each sample.
#'
#' \strong{Computation.} In \eqn{O(n \log n)}{O(n log n)} time and \eqn{O(n)} memory:
#' within each stratum the scores are ranked, and two walks over the rows in
#' time order add their weights into a Fenwick (binary indexed) tree over the
#' ranks, which gives for each row the weight of the rows after it (or, for
#' the later row of a pair, of the events before it) below and at its rank.
#' Every sum is taken over the rows in the fit's sorted order (for
#' `newdata`, sorted by stratum, time, status, start and score), so that any
#' order of the rows gives the same bits.
#' For interval data the earlier-row sums come from a walk backwards over
#' the times in which rows join the tree at their time and leave it when the
#' walk passes their start; since subtraction leaves rounding errors of the
#' order of the largest total the tree held, the tree is formed again from
#' the rows at risk whenever its total falls below 1/16 of its largest
#' value since it was last formed. The later-row sums and the pair weights
#' come from the events in each row's window of event times
#' (\eqn{s_j < t_i < t_j}{s_j < t_i < t_j}, or \eqn{\le t_j}{<= t_j} when \eqn{j} is censored), summed in a
#' tree over the event times whose nodes hold sums of weights alone, filled
#' in order of score, so that no count is a difference.
#'
#' \strong{New data.} The concordance of the fit's linear predictor on other
#' rows, against their own times and status. For a fit from [cox_fit()],
#' `newdata` is a data frame holding the covariates and the variables of the
#' response (the time and status of `cbind(time, status)`, or the start, stop
#' and status of `cbind(start, stop, status)`); `offset()`
#' terms of the formula are evaluated in it, the fit's `offset` argument is
#' not applied. When the fit has strata, pairs are formed within each
#' stratum, and the strata of the new rows must be known: given as `strata`
#' (values of the strata's variables, or the labels of the fit's levels), or
#' for a formula fit whose strata were bare columns read from those columns
#' of `newdata` (see Strata in [cox_fit()]); otherwise it is an error. For a
#' fit without strata, `strata` (any grouping) forms the pairs within its
#' groups, else all rows are compared. For a fit from [cox_fit_matrix()], `newdata` is a numeric matrix
#' whose columns are matched to those of `x` as in [predict.cox_fit()], and
#' the rows' `time` and `status` (and optionally `strata`) are given as
#' arguments, and `start` makes them interval rows (required for a fit of
#' interval data). Every row of `newdata` has weight 1; missing values are an
#' error.
#'
#' @param fit A `"cox_fit"` object, from [cox_fit()] or [cox_fit_matrix()].
#'   Without `newdata` it must have kept its data (`keep_data = TRUE`).
#' @param newdata `NULL` for the rows of the fit; otherwise other rows: a data
#'   frame for a fit from [cox_fit()], a numeric matrix for a fit from
#'   [cox_fit_matrix()] (see New data).
#' @param time,status For `newdata` of a fit from [cox_fit_matrix()]: the
#'   times (finite numbers) and event indicators (1 or `TRUE` for an event, 0
#'   or `FALSE` for a censored row), one per row of `newdata`.
#' @param strata For `newdata`: the stratum of each row, for a fit with
#'   strata (see New data); for a fit without, `NULL` to compare all rows, or
#'   a vector or factor (or a list of them) with one value per row of
#'   `newdata`, pairs being formed within each of its groups.
#' @param start For `newdata` of a fit from [cox_fit_matrix()]: `NULL`, or the
#'   starts of the rows' intervals (start, `time`], finite and below `time`;
#'   required when the fit is of interval data.
#' @return An object of class `"cox_concordance"`, a list with `concordance`
#'   (`NA` when no pair is comparable), `std_err`, `pairs` (the summed pair
#'   weights: `concordant`, `discordant`, `tied` in the linear predictor, and
#'   `comparable`, their total), `n` and `nevent` (rows and events counted),
#'   `nstrata` (strata the pairs were formed in), `weighted` (whether any
#'   weight differs from 1), `newdata` (whether the rows were new ones) and
#'   `note`: `NULL`, or when `std_err` is 0, `NA` or `NaN`, why (every
#'   comparable pair concordant or every one discordant, where the
#'   jackknife has no spread to measure; no comparable pair, or pair
#'   weights that underflowed to 0; sums that overflowed or underflowed).
#'   `print()` shows it, with the note, and returns it invisibly.
#' @seealso [summary.cox_fit()], which reports the concordance of the fit's
#'   own rows.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' cox_concordance(fit)
#' # within the matched pairs
#' paired <- cox_fit(cbind(time, status) ~ group, data = leukemia,
#'                   strata = ~ pair)
#' cox_concordance(paired)
#' # on other rows, against their own times
#' cox_concordance(fit, newdata = leukemia[1:20, ])
#' # a matrix fit: the times and status of the new rows are arguments
#' x <- cbind(control = as.numeric(leukemia$group == "control"))
#' mfit <- cox_fit_matrix(x, leukemia$time, leukemia$status)
#' cox_concordance(mfit, newdata = x[1:20, , drop = FALSE],
#'                 time = leukemia$time[1:20], status = leukemia$status[1:20])
#' # interval data: pairs through the risk sets
#' pieces <- cox_split(leukemia, cuts = c(10, 20))
#' cox_concordance(cox_fit(cbind(start, time, status) ~ group, data = pieces))
#' @export
cox_concordance <- function(fit, newdata = NULL, time = NULL, status = NULL,
                            strata = NULL, start = NULL) {
    if (!inherits(fit, "cox_fit"))
        stop("'fit' must be a \"cox_fit\" object from cox_fit() or ",
             "cox_fit_matrix()", call. = FALSE)
    rows <- if (is.null(newdata)) concordance_fit_rows(fit, time, status, strata, start)
            else concordance_new_rows(fit, newdata, time, status, strata, start)
    coef <- as.double(survival_coef(fit))
    r <- .Call("cox_concordance_count", rows$order, rows$start_order, rows$start,
               rows$time, rows$status, rows$weights, rows$offset, rows$shift,
               rows$strata, rows$x, coef, as.double(fit$means),
               rep(TRUE, length(coef)), if (fit$ties == "efron") 1L else 0L,
               PACKAGE = "tolvanex")
    comparable <- r[["comparable"]] > 0
    std_err <- if (comparable) r[["std_err"]] else NA_real_
    structure(list(concordance = if (comparable) r[["concordance"]] else NA_real_,
                   std_err = std_err,
                   note = std_err_note(comparable, r[["concordance"]], std_err,
                                       r[["comparable"]]),
                   pairs = r[c("concordant", "discordant", "tied", "comparable")],
                   n = rows$n, nevent = rows$nevent, nstrata = rows$nstrata,
                   weighted = rows$weighted, newdata = !is.null(newdata)),
              class = "cox_concordance")
}

# The fit's own rows, as the fit keeps them.
concordance_fit_rows <- function(fit, time, status, strata, start) {
    if (!is.null(time) || !is.null(status) || !is.null(strata) || !is.null(start))
        stop("'time', 'status' and 'strata' describe the rows of 'newdata', ",
             "as does 'start'; the fit's own rows have the fit's", call. = FALSE)
    if (!isTRUE(fit$keep_data))
        stop("'fit': the fit kept no data (keep_data = FALSE), which the ",
             "concordance of its own rows needs: refit with keep_data = TRUE, ",
             "or give 'newdata'", call. = FALSE)
    status <- fit[["status"]]
    if (!is.integer(status)) storage.mode(status) <- "integer"
    strata <- fit[["strata"]]
    if (!is.null(strata) && !is.integer(strata)) strata <- as.integer(strata)
    order <- as.integer(fit[["order"]])
    start <- if (isTRUE(fit$intervals)) as.double(fit[["start"]])
    list(order = order,
         start_order = if (!is.null(start)) start_positions(order, start, strata),
         start = start, time = as.double(fit[["time"]]),
         status = status, weights = as.double(fit[["weights"]]),
         offset = as.double(fit[["offset"]]), shift = as.double(offset_shift(fit)),
         strata = strata,
         x = survival_covariates(fit), n = fit$n, nevent = fit$nevent,
         nstrata = fit$nstrata, weighted = isTRUE(fit$weighted))
}

# Rows of newdata with their times, status, strata and (interval rows)
# start times, all of weight 1.
concordance_new_rows <- function(fit, newdata, time, status, strata, start) {
    intervals <- isTRUE(fit$intervals)
    if (!is.null(fit$terms)) {
        if (!is.null(time) || !is.null(status) || !is.null(start))
            stop("'time' and 'status' are for new rows of a fit from ",
                 "cox_fit_matrix(), as is 'start'; for a fit from cox_fit() ",
                 "they are read from 'newdata'", call. = FALSE)
        if (!is.data.frame(newdata))
            stop("'newdata' must be a data frame for a fit from cox_fit()",
                 call. = FALSE)
        d <- newdata_design(fit, newdata)
        x <- d$x
        offset <- d$offset
        y <- newdata_response(fit, newdata, if (intervals) 3L else 2L)
        what <- paste0(c("the times", "the status", "the start times"),
                       " in 'newdata'")
        # pairs are formed within the fit's strata
        code <- if (!is.null(fit$strata_levels))
            concordance_new_strata(fit, newdata, strata)
        else if (!is.null(strata)) strata_codes(strata, nrow(x))
        time <- y[, ncol(y) - 1L]
        status <- y[, ncol(y)]
        if (intervals) start <- y[, 1L]
    } else {
        if (is.null(time) || is.null(status))
            stop("'time' and 'status' of the rows of 'newdata' must be given ",
                 "for a fit from cox_fit_matrix()", call. = FALSE)
        if (intervals && is.null(start))
            stop("'start' of the rows of 'newdata' must be given for a fit of ",
                 "interval (start, stop] data", call. = FALSE)
        x <- newdata_matrix(fit, newdata)
        offset <- double(nrow(x))
        what <- c("'time'", "'status'", "'start'")
        code <- if (!is.null(fit$strata_levels))
            concordance_new_strata(fit, x, strata)
        else strata_codes(strata, nrow(x))
    }
    n <- nrow(x)
    if (n == 0L)
        stop("'newdata' has no rows", call. = FALSE)
    time <- check_time(time, n, what[1L])
    status <- check_status(status, n, what[2L])
    if (!is.null(start)) start <- check_start(start, time, n, what[3L], what[1L])
    if (anyNA(x) || anyNA(offset)) {
        bad <- which(rowSums(is.na(x)) > 0 | is.na(offset))[1L]
        stop("'newdata' must not contain NA values in the covariates or ",
             "offsets (row ", bad, ")", call. = FALSE)
    }
    list(order = NULL, start_order = NULL, start = start, time = time,
         status = status, weights = rep(1, n), offset = as.double(offset),
         shift = 0, strata = if (!is.null(code)) as.integer(code),
         x = x, n = n, nevent = sum(status),
         nstrata = if (is.null(code)) 1L else length(unique(code)),
         weighted = FALSE)
}

# The strata of new rows of a stratified fit, which the pairs are formed
# within: an error when they are not known.
concordance_new_strata <- function(fit, newdata, strata) {
    code <- newdata_strata(fit, newdata, strata)
    if (anyNA(code))
        stop("the fit has strata (", if (is.null(fit$strata_by)) "strata"
             else fit$strata_by, ") and the rows of 'newdata' are compared ",
             "only within a stratum, but their strata are not known: give ",
             "'strata'", if (!is.null(fit$strata_columns))
                 paste0(", or the strata's columns (",
                        paste(fit$strata_columns, collapse = ", "),
                        ") in 'newdata'"), call. = FALSE)
    as.integer(code)
}

# The response of a formula fit evaluated in newdata: a matrix of `columns`
# columns (time, status or start, stop, status), one row per row of newdata.
newdata_response <- function(fit, newdata, columns = 2L) {
    lhs <- fit$terms[[2L]]
    absent <- setdiff(all.vars(lhs), names(newdata))
    if (length(absent))
        stop("'newdata' must hold the response ", short_deparse(lhs), ": it ",
             "lacks ", paste(sQuote(absent, FALSE), collapse = ", "),
             call. = FALSE)
    y <- tryCatch(eval(lhs, newdata, environment(fit$terms)),
                  error = function(e) stop("'newdata': ", conditionMessage(e),
                                           call. = FALSE))
    if (!is.matrix(y) || ncol(y) != columns || nrow(y) != nrow(newdata) ||
        !(is.numeric(y) || is.logical(y)))
        stop("the response ", short_deparse(lhs), " in 'newdata' must be ",
             "numeric with ", if (columns == 2L) "two columns (time, status)"
             else "three columns (start, stop, status)",
             " and one row per row of 'newdata'", call. = FALSE)
    y
}

#' @rdname cox_concordance
#' @param x A `"cox_concordance"` object.
#' @param digits Significant digits to print.
#' @param ... Further arguments, unused.
#' @export
print.cox_concordance <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
    num <- function(v) format(v, digits = digits)
    cat("Concordance of the linear predictor (", if (x$newdata) "new rows"
        else "the fit's rows", ": n = ", x$n, ", ", x$nevent, " event",
        if (x$nevent != 1L) "s", if (x$nstrata > 1L)
            paste0(", pairs within ", x$nstrata, " strata"), ")\n", sep = "")
    cat("  concordance = ", num(x$concordance), ", se = ", num(x$std_err), "\n",
        sep = "")
    if (!is.null(x$note)) cat("  ", x$note, "\n", sep = "")
    p <- x$pairs
    cat("  ", if (x$weighted) "weighted " else "", "comparable pairs = ",
        num(p[["comparable"]]), ": concordant ", num(p[["concordant"]]),
        ", discordant ", num(p[["discordant"]]), ", tied in risk ",
        num(p[["tied"]]), "\n", sep = "")
    invisible(x)
}

# Why the standard error of a concordance is 0, NA or NaN, or NULL when it
# is a positive number.
std_err_note <- function(comparable, concordance, std_err, pairs) {
    if (!comparable)
        return(paste0("No comparable pairs", if (pairs == 0 && is.finite(pairs))
            " (or their weights underflowed to 0)", ": the concordance and its ",
            "standard error are NA"))
    if (is.finite(std_err) && std_err > 0) return(NULL)
    if (is.finite(std_err) && isTRUE(concordance %in% c(0, 1)))
        return(paste0("The standard error is 0 because every comparable pair ",
                      "is ", if (concordance == 1) "concordant" else "discordant",
                      ": it does not measure the uncertainty of the concordance"))
    if (is.finite(std_err))
        return(paste0("The standard error is 0: the rows' influences on the ",
                      "concordance cancel, or their squares underflowed"))
    paste0("The standard error could not be computed (its sums of weights ",
           "overflowed or underflowed); rescale the weights")
}
