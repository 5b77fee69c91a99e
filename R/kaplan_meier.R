## Kaplan-Meier curves: the walk behind the baseline hazard over the rows of
## each group with every linear predictor 0 gives, at each event time, the
## weighted number at risk and the weighted events, from which the product
## limit, Greenwood's variance and the Nelson-Aalen estimator follow.

#' Kaplan-Meier survival curves
#'
#' The product-limit estimate of the survival function of each group, with
#' Greenwood's standard error and pointwise confidence intervals, and the
#' Nelson-Aalen cumulative hazard beside it.
#'
#' \strong{Estimator.} In a group, at each distinct event time \eqn{t_j} let
#' \eqn{Y_j} be the total case weight of the rows at risk (those with
#' \eqn{t_j \le} time, and for a response `cbind(start, stop, status)` start
#' \eqn{< t_j \le} stop) and \eqn{d_j} the total weight of the events at
#' \eqn{t_j}. Then
#' \deqn{\hat S(t) = \prod_{t_j \le t} \left(1 - \frac{d_j}{Y_j}\right),}{S(t) =
#'   prod_{t_j <= t} (1 - d_j / Y_j),}
#' and `std_err` is the standard error of \eqn{-\log \hat S(t)} (`cumhaz`) by
#' Greenwood's formula, the weights taken as frequencies:
#' \deqn{\mathrm{Var}(-\log \hat S(t)) = \sum_{t_j \le t}
#'   \frac{d_j}{Y_j (Y_j - d_j)}.}{Var(-log S(t)) = sum_{t_j <= t} d_j / (Y_j (Y_j - d_j)).}
#' This is the standard error that [cox_survival()] gives of its cumulative
#' hazard, so the interval types mean the same in both: at level
#' \eqn{1 - a}, with \eqn{q} the \eqn{1 - a/2} normal quantile,
#' \eqn{\sigma} = `std_err` and \eqn{H = -\log \hat S}, `"log"` gives
#' \eqn{\hat S e^{\mp q\sigma}}{S exp(-+ q sigma)}, `"log-log"`
#' \eqn{\exp(-H e^{\pm q\sigma/H})}{exp(-H exp(+- q sigma / H))} and `"plain"`
#' \eqn{\hat S (1 \mp q\sigma)}{S (1 -+ q sigma)}, each kept within
#' \eqn{[0, 1]}; `"none"` gives `NA`. Where \eqn{\hat S = 1} the interval is
#' the point 1; where \eqn{\hat S = 0} (every row at risk had the event)
#' `std_err` and the limits are `NA`.
#'
#' The Nelson-Aalen estimate of the cumulative hazard and its standard error
#' are kept beside them:
#' \eqn{\hat\Lambda(t) = \sum_{t_j \le t} d_j / Y_j} (`nelson_aalen`) and
#' \eqn{\sqrt{\sum_{t_j \le t} d_j / Y_j^2}} (`nelson_aalen_std_err`).
#'
#' \strong{Groups.} The right side of the formula names the variables whose
#' combinations that occur are the groups (`~ 1`: one group, `all`); each
#' gets its curve from its own rows.
#'
#' \strong{Subjects.} With `id`, for (start, stop] pieces of follow-up, the
#' rows of one subject count once in `n`, and as censored only at the
#' subject's last row; the rows of a subject must not overlap.
#'
#' \strong{Quantiles.} `quantile()` gives the first time at which the curve
#' is at most \eqn{1 - p}, with the interval that inverts the pointwise
#' intervals (the construction of Brookmeyer and Crowley): from the first
#' time the lower limit is at most \eqn{1 - p} to the first time the upper
#' limit is, on the scale `conf_type` chose.
#'
#' Rows of weight zero take no part. The sums are taken with the rows sorted
#' by group, time, status, start and weight, so any order of the rows gives
#' the same bits.
#'
#' @param formula `cbind(time, status) ~ groups` or
#'   `cbind(start, stop, status) ~ groups`, status 1 (or `TRUE`) for an
#'   event and 0 for censoring; `~ 1` for one curve.
#' @param data A data frame (or list or environment) in which the formula,
#'   `weights`, `subset` and `id` are evaluated.
#' @param weights Case weights: finite and non-negative.
#' @param subset Rows to use (logical or row numbers).
#' @param na.action What to do with rows with missing values (default
#'   `getOption("na.action")`).
#' @param conf_level Level of the pointwise intervals, in (0, 1).
#' @param conf_type Scale of the intervals: `"log"`, `"log-log"`, `"plain"`
#'   or `"none"`.
#' @param id `NULL`, or the subject of each row of (start, stop] data.
#' @return An object of class `c("kaplan_meier", "cox_survival")`, laid out
#'   as [cox_survival()]'s objects and with all their methods ([print()],
#'   [summary()][summary.cox_survival] with `times`,
#'   [quantile()][quantile.cox_survival], [plot()][plot.cox_survival],
#'   [lines()][lines.cox_survival], [as.data.frame()][as.data.frame.cox_survival]):
#'   `steps` (one row per group and event time: `stratum`, the group;
#'   `time`, `n_risk`, `n_event`, `n_censor`, counts of rows or, with
#'   `id`, of subjects), `curves` (one row per group with rows: `curve`,
#'   `profile` and `stratum` (the group), `n`, `events`, `first`, `size`),
#'   `values` (`surv`, `cumhaz` \eqn{= -\log \hat S}, `std_err`, `lower`,
#'   `upper`, `nelson_aalen`, `nelson_aalen_std_err`, `risk_weight`
#'   \eqn{Y_j} and `event_weight` \eqn{d_j}), `conf_level`, `conf_type`,
#'   `call`, and `fit`, the sorted data the curves were computed from. A
#'   group without events has a curve that stays at 1 (no rows in
#'   `steps`), and a note in `notes` that `print()` shows.
#' @seealso [logrank()] to compare the groups, [rmst()] for the restricted
#'   mean survival time, [cox_survival()] for curves from a Cox model.
#' @examples
#' km <- kaplan_meier(cbind(time, status) ~ group, data = leukemia)
#' km
#' summary(km, times = c(5, 10, 20))
#' quantile(km)
#' plot(km, risk_table = TRUE)
#' @export
kaplan_meier <- function(formula, data, weights, subset, na.action,
                         conf_level = 0.95,
                         conf_type = c("log", "log-log", "plain", "none"),
                         id = NULL) {
    conf_type <- check_choice(conf_type, c("log", "log-log", "plain", "none"),
                              "conf_type")
    check_conf_level(conf_level)
    call <- match.call()
    d <- np_data(call, parent.frame())
    status <- check_status(d$event, length(d$time), d$response[["status"]])
    if (!is.null(d$id)) {
        d$id <- check_subjects(d$id, length(d$time))
        check_subject_rows(d$id, d$start, d$time, d$group, d$weights)
    }
    fit <- np_walk_data(d, status)
    km <- km_curves(fit, conf_level, conf_type)
    km$call <- call
    km$na.action <- d$na.action
    km
}

# The curves of the sorted data `fit` (see np_walk_data()).
km_curves <- function(fit, conf_level, conf_type) {
    w <- survival_walk(fit)
    codes <- as.integer(w$strata[, 1L])
    size <- tabulate(w$stratum, max(0L, codes))[codes]
    first <- cumsum(c(0L, size))[seq_along(codes)]
    # the product limit, Greenwood's sum and the limits, run by run in time
    # order
    scale <- match(conf_type, c("log", "log-log", "plain", "none")) - 1L
    # where every row at risk has the event the weight at risk is that of the
    # events: a risk sum formed with rows leaving may have rounded below it
    full <- which(w$n_risk == w$n_event)
    w$risk[full] <- w$weight[full]
    w$hazard[full] <- 1
    v <- .Call("cox_km_values", w$hazard, w$risk, w$weight, as.integer(first),
               as.integer(size), stats::qnorm((1 + conf_level) / 2), scale,
               PACKAGE = "tolvanex")
    values <- plain_frame(surv = v$surv, cumhaz = v$cumhaz, std_err = v$std_err,
                          lower = v$lower, upper = v$upper,
                          nelson_aalen = w$cumhaz,
                          nelson_aalen_std_err = sqrt(w$cumvar),
                          risk_weight = w$risk, event_weight = w$weight)
    group <- stratum_factor_of(fit, codes)
    label <- as.character(group)
    info <- data.frame(curve = seq_along(codes), profile = label,
                       stratum = group, n = as.integer(w$strata[, 2L]),
                       events = as.integer(w$strata[, 3L]), lp = NA_real_,
                       first = as.integer(first) + 1L, size = as.integer(size),
                       stringsAsFactors = FALSE)
    steps <- plain_frame(stratum = stratum_factor_of(fit, w$stratum),
                         time = w$time, n_risk = as.integer(w$n_risk),
                         n_event = as.integer(w$n_event),
                         n_censor = as.integer(w$n_censor))
    none <- label[info$events == 0L]
    notes <- if (length(none))
        paste0(paste(none, collapse = ", "), if (length(none) == 1L) " has" else
               " have", " no events: ", if (length(none) == 1L) "its curve stays"
               else "their curves stay", " at 1")
    structure(list(steps = steps, curves = info, values = values,
                   conf_level = conf_level, conf_type = conf_type, times = NULL,
                   fit = fit, newdata = NULL, strata = NULL,
                   nstrata = fit$nstrata, by_group = TRUE, notes = notes),
              class = c("kaplan_meier", "cox_survival"))
}

#' @rdname kaplan_meier
#' @param x A `"kaplan_meier"` object.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @export
print.kaplan_meier <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    q <- quantile(x, probs = 0.5)
    level <- format(x$conf_level, digits = 3)
    cols <- list(group = x$curves$profile, n = format_plain(x$curves$n),
                 events = format_plain(x$curves$events),
                 median = format_digits(q$estimate, digits),
                 lower = format_digits(q$lower, digits),
                 upper = format_digits(q$upper, digits))
    names(cols)[5:6] <- paste0(level, c(" lower", " upper"))
    k <- nrow(x$curves)
    cat("Kaplan-Meier curves (", k, " group", if (k != 1L) "s", "; ",
        x$conf_type, " intervals)\n", sep = "")
    cat(table_lines(cols, rep(1L, k)), sep = "\n")
    if (length(x$notes)) cat("Note: ", x$notes, "\n", sep = "")
    invisible(x)
}

#' @rdname kaplan_meier
#' @param object A `"kaplan_meier"` object.
#' @param times Times at which to give the curves; between event times a
#'   curve keeps the value of the last earlier one.
#' @param extend If `FALSE`, the estimates past the last time of a group's
#'   data are `NA`; if `TRUE`, those of its last time.
#' @export
summary.kaplan_meier <- function(object, times, extend = FALSE, ...) {
    if (missing(times)) return(NextMethod())
    check_flag(extend, "extend")
    fit <- object$fit
    times <- curve_times(fit, times)
    # the counts between the times from the walk, the estimates those of the
    # last event time at or before each
    w <- survival_walk(fit, times = times)
    info <- object$curves
    code <- as.integer(w$stratum)
    steps <- object$steps
    at <- last_event_row(list(stratum = as.integer(steps$stratum),
                              time = steps$time,
                              strata = cbind(as.integer(info$stratum))),
                         code, w$time)
    pick <- function(v, start) c(start, v)[at + 1L]
    v <- object$values
    one <- if (object$conf_type == "none") NA_real_ else 1
    vals <- list(surv = pick(v$surv, 1), cumhaz = pick(v$cumhaz, 0),
                 std_err = pick(v$std_err, 0), lower = pick(v$lower, one),
                 upper = pick(v$upper, one),
                 nelson_aalen = pick(v$nelson_aalen, 0),
                 nelson_aalen_std_err = pick(v$nelson_aalen_std_err, 0))
    if (!extend)
        vals <- unknown_past(c(list(time = w$time), vals), follow_up_end(fit)[code],
                             names(vals))[-1L]
    curve <- match(code, as.integer(info$stratum))
    tab <- data.frame(curve = curve, profile = info$profile[curve],
                      stratum = info$stratum[curve], time = w$time,
                      n_risk = as.integer(w$n_risk), n_event = as.integer(w$n_event),
                      n_censor = as.integer(w$n_censor), vals,
                      stringsAsFactors = FALSE)
    tab <- tab[!is.na(curve), , drop = FALSE]
    rownames(tab) <- NULL
    structure(list(table = tab, conf_level = object$conf_level, extend = extend,
                   labels = info$profile),
              class = "summary.cox_survival")
}
