## Cumulative incidence of competing events: the walk behind the baseline
## hazard over the rows of each group, with every linear predictor 0 and
## every event of any cause an event, gives at each event time the weighted
## number at risk, the weighted events and the all-cause product limit; the
## weighted events of each cause at those times are summed here over the
## same sorted rows, and the Aalen-Johansen estimates and their delta-method
## variances follow from them.

#' Cumulative incidence of competing risks
#'
#' The Aalen-Johansen estimate of the cumulative incidence of each cause of
#' event in each group, when an event of one cause precludes the others,
#' with its delta-method standard error and pointwise confidence intervals,
#' and the all-cause Kaplan-Meier survival beside it.
#'
#' \strong{Estimator.} In a group, at each distinct time \eqn{t_j} of an
#' event of any cause let \eqn{Y_j} be the total case weight of the rows at
#' risk (those with \eqn{t_j \le} time, and for a response
#' `cbind(start, stop, cause)` start \eqn{< t_j \le} stop), \eqn{d_{kj}}
#' the total weight of the events of cause \eqn{k} at \eqn{t_j} and
#' \eqn{d_j = \sum_k d_{kj}}. The all-cause survival and the cumulative
#' incidence of cause \eqn{k} are
#' \deqn{\hat S(t) = \prod_{t_j \le t} \left(1 - \frac{d_j}{Y_j}\right),
#'   \qquad \hat F_k(t) = \sum_{t_j \le t} \hat S(t_{j-1})
#'   \frac{d_{kj}}{Y_j},}{S(t) = prod_{t_j <= t} (1 - d_j / Y_j),
#'   F_k(t) = sum_{t_j <= t} S(t_(j-1)) d_kj / Y_j,}
#' \eqn{\hat S(t_{j-1})}{S(t_(j-1))} being the survival just before
#' \eqn{t_j} (1 before the first event time), so that
#' \eqn{\sum_k \hat F_k(t) = 1 - \hat S(t)}{sum_k F_k(t) = 1 - S(t)}. With a
#' single cause \eqn{\hat F_1 = 1 - \hat S}{F_1 = 1 - S}, one minus the
#' Kaplan-Meier estimate.
#'
#' \strong{Variance.} `std_err` is the square root of the delta-method
#' variance that takes, at each event time, the events of the causes and
#' the rows that go on as a multinomial draw from the \eqn{Y_j} at risk (the
#' weights counted as frequencies), independent from time to time. With
#' \eqn{D_j(t) = \hat F_k(t) - \hat F_k(t_j)}{D_j(t) = F_k(t) - F_k(t_j)},
#' \deqn{\widehat{\mathrm{Var}}\,\hat F_k(t) = \sum_{t_j \le t} \left[
#'   D_j(t)^2 \frac{d_j}{Y_j (Y_j - d_j)}
#'   + \hat S(t_{j-1})^2 \frac{d_{kj} (Y_j - d_{kj})}{Y_j^3}
#'   - 2 D_j(t) \hat S(t_{j-1}) \frac{d_{kj}}{Y_j^2} \right],}{Var F_k(t) =
#'   sum_{t_j <= t} [ D_j(t)^2 d_j / (Y_j (Y_j - d_j))
#'   + S(t_(j-1))^2 d_kj (Y_j - d_kj) / Y_j^3
#'   - 2 D_j(t) S(t_(j-1)) d_kj / Y_j^2 ],}
#' where the first term is taken as 0 at a time at which every row at risk
#' has an event (\eqn{Y_j = d_j}): the estimates do not move after it, so
#' \eqn{D_j(t) = 0}. With a single cause this is Greenwood's variance of
#' \eqn{1 - \hat S(t)}{1 - S(t)}. It is computed in one pass over the event
#' times, from running sums that the terms expand into.
#'
#' \strong{Intervals.} At level \eqn{1 - a}, with \eqn{q} the \eqn{1 - a/2}
#' normal quantile, \eqn{F = \hat F_k(t)}{F = F_k(t)} and \eqn{\sigma} =
#' `std_err`:
#' \describe{
#'   \item{`"log-log"`}{(the default) a symmetric interval for
#'     \eqn{\log(-\log(1 - F))}, the transform that `kaplan_meier()`'s
#'     `"log-log"` intervals take of \eqn{\hat S = 1 - F}{S = 1 - F}: with
#'     \eqn{L = -\log(1 - F)} and \eqn{s = \sigma / ((1 - F) L)}, the limits
#'     are \eqn{1 - \exp(-L e^{\mp q s})}{1 - exp(-L exp(-+ q s))}. They lie
#'     in \eqn{[0, 1]}, and with a single cause they are one minus the
#'     limits of `kaplan_meier(conf_type = "log-log")`;}
#'   \item{`"log"`}{\eqn{F e^{\mp q \sigma / F}}{F exp(-+ q sigma / F)},
#'     the upper limit at most 1;}
#'   \item{`"plain"`}{\eqn{F \mp q\sigma}{F -+ q sigma} within
#'     \eqn{[0, 1]}.}
#' }
#' Where \eqn{F = 0} (before the first event of the cause) the interval is
#' the point 0; under `"log-log"` the limits are `NA` where \eqn{F = 1}.
#'
#' \strong{Causes.} The last column of the response gives the cause of each
#' row's event: either non-negative whole numbers, 0 for a censored row and
#' each distinct positive value a cause (the causes in increasing order; the
#' codes need not be consecutive), or a factor whose first level means
#' censored and whose other levels are the causes (a level without rows
#' gives a cause whose incidence stays 0). Logical values count as 0 and 1.
#' Data without any event are an error.
#'
#' \strong{Groups.} The right side of the formula names the variables whose
#' combinations that occur are the groups (`~ 1`: one group, `all`), each
#' estimated from its own rows. A group without events has incidences that
#' stay at 0 (no rows in `steps`), and a note in `notes`.
#'
#' Rows of weight zero take no part. The sums are taken with the rows sorted
#' by group, time, status, start and weight, so any order of the rows gives
#' the same bits.
#'
#' To model the effect of covariates on one cause, fit its cause-specific
#' hazard: a Cox model in which the events of the other causes are
#' censorings (see the examples).
#'
#' @param formula `cbind(time, cause) ~ groups` or
#'   `cbind(start, stop, cause) ~ groups`, the cause 0 for censoring (see
#'   Details); `~ 1` for one group.
#' @param data A data frame (or list or environment) in which the formula,
#'   `weights` and `subset` are evaluated.
#' @param weights Case weights: finite and non-negative.
#' @param subset Rows to use (logical or row numbers).
#' @param na.action What to do with rows with missing values (default
#'   `getOption("na.action")`).
#' @param conf_level Level of the pointwise intervals, in (0, 1).
#' @param conf_type Scale of the intervals: `"log-log"`, `"log"` or
#'   `"plain"`.
#' @return An object of class `"cox_cumulative_incidence"`: `steps`, one row
#'   per group and event time (of any cause), the groups one after another
#'   (`group`, `time`, `n_risk`, `n_event` (all causes), `n_censor`, counts
#'   of rows, `surv`, the all-cause Kaplan-Meier estimate, `risk_weight`
#'   \eqn{Y_j} and `event_weight` \eqn{d_j}); `causes`, the labels of the
#'   causes; matrices with a row per row of `steps` and a column per cause:
#'   `n_event_cause` (rows with an event of the cause), `event_weight_cause`
#'   (\eqn{d_{kj}}), `estimate` (\eqn{\hat F_k}{F_k}), `std_err`, `lower`
#'   and `upper`; `groups`, one row per group (`group`, `n` rows, `events`
#'   of any cause, `first` row and `size` in `steps`); `group_events`, the
#'   events of each group (rows) and cause (columns); `conf_level`,
#'   `conf_type`, `notes`, `call`, `na.action` and `fit`, the sorted data.
#'   `as.data.frame()` gives the table per group and cause in one data
#'   frame; see [cumulative_incidence-methods].
#' @seealso [kaplan_meier()] for the survival of a single kind of event,
#'   [cox_fit()] for cause-specific hazards,
#'   [cumulative_incidence-methods] for the methods.
#' @examples
#' # two competing causes of failure in two groups
#' set.seed(1)
#' n <- 200
#' arm <- factor(sample(c("a", "b"), n, replace = TRUE))
#' t1 <- rexp(n, ifelse(arm == "a", 0.10, 0.05))
#' t2 <- rexp(n, 0.05)
#' cens <- runif(n, 0, 20)
#' time <- pmin(t1, t2, cens)
#' cause <- ifelse(cens <= pmin(t1, t2), 0, ifelse(t1 < t2, 1, 2))
#' d <- data.frame(time, cause, arm)
#'
#' ci <- cumulative_incidence(cbind(time, cause) ~ arm, data = d)
#' ci
#' summary(ci, times = c(5, 10))
#' plot(ci)
#' plot(ci, stacked = TRUE)
#'
#' # the cause-specific hazard of cause 1: other causes censor
#' cox_fit(cbind(time, cause == 1) ~ arm, data = d)
#' @export
cumulative_incidence <- function(formula, data, weights, subset, na.action,
                                 conf_level = 0.95,
                                 conf_type = c("log-log", "log", "plain")) {
    conf_type <- check_choice(conf_type, c("log-log", "log", "plain"),
                              "conf_type")
    check_conf_level(conf_level)
    call <- match.call()
    d <- np_data(call, parent.frame())
    what <- sub("^the status", "the cause", d$response[["status"]])
    cause <- check_cause(d$event, length(d$time), what)
    fit <- np_walk_data(d, as.integer(cause$code > 0L))
    ci <- ci_curves(fit, cause$code, cause$levels, conf_level, conf_type)
    ci$call <- call
    ci$na.action <- d$na.action
    ci
}

# The cause of each row as a code, 0 for censored and 1..K for the causes,
# with the causes' labels: a factor's levels after the first, or the
# distinct positive values of whole numbers.
check_cause <- function(cause, n, what) {
    accepted <- paste0(" must be non-negative whole numbers (0 for censored, ",
                       "each distinct positive value a cause) or a factor ",
                       "whose first level means censored")
    if (is.factor(cause)) {
        check_length(cause, n, what)
        if (anyNA(cause))
            stop(what, " must not contain NA values (element ",
                 which(is.na(cause))[1L], ")", call. = FALSE)
        lev <- levels(cause)
        if (length(lev) < 2L)
            stop(what, ": a factor needs a first level for censored and ",
                 "at least one more level for a cause", call. = FALSE)
        code <- as.integer(cause) - 1L
        if (max(code) == 0L)
            stop(what, " is ", dQuote(lev[1L], FALSE), " (censored, the first ",
                 "level) in every row: there is no event", call. = FALSE)
        return(list(code = code, levels = lev[-1L]))
    }
    if (!(is.numeric(cause) || is.logical(cause)))
        stop(what, accepted, ", not of class ", class(cause)[1L],
             call. = FALSE)
    check_length(cause, n, what)
    check_values(cause, what)
    not_accepted <- function(k)
        stop(what, accepted, ": element ", k, " is ", format(cause[k], digits = 15),
             call. = FALSE)
    # min() and max() read the values in place; whole numbers within the
    # integers are those that as.integer() keeps
    if (min(cause) < 0) not_accepted(which(cause < 0)[1L])
    top <- max(cause)
    small <- top <= max(n, 65536)
    v <- if (small) as.integer(cause)
    if (!is.integer(cause) && !is.logical(cause) &&
        (if (small) any(v != cause) else any(cause != trunc(cause))))
        not_accepted(which(cause != trunc(cause))[1L])
    if (top == 0)
        stop(what, " is 0 (censored) in every row: there is no event",
             call. = FALSE)
    if (small) {
        # small codes: a table of the values present, and the codes as they
        # are when those are 1, 2, ...
        present <- tabulate(v, top) > 0L
        values <- which(present)
        code <- if (all(present)) v else c(0L, cumsum(present))[v + 1L]
        return(list(code = code, levels = as.character(values)))
    }
    values <- sort(unique(cause[cause > 0]))
    list(code = match(cause, values, nomatch = 0L),
         levels = format(values, scientific = FALSE, trim = TRUE))
}

# The estimates of the sorted data `fit` (see np_walk_data()), `code` the
# cause of each row (0 censored) and `causes` their labels.
ci_curves <- function(fit, code, causes, conf_level, conf_type) {
    w <- survival_walk(fit)
    K <- length(causes)
    J <- length(w$time)
    groups <- as.integer(w$strata[, 1L])
    size <- tabulate(match(w$stratum, groups), length(groups))
    first <- cumsum(c(0L, size))[seq_along(groups)]
    by_cause <- cause_event_sums(fit, code, K, as.integer(w$n_event))
    # Where every row at risk has an event the weight at risk is that of the
    # events (a risk set formed with rows leaving can round either side of
    # it), and the product limit reaches 0.
    Y <- w$risk
    full <- w$n_risk == w$n_event
    Y[full] <- w$weight[full]
    # the estimates, their variance and limits: one compiled pass over each
    # group's event times (see the help for the recursion)
    v <- .Call("cox_aj_values", Y, w$weight, full, as.integer(first), as.integer(size),
               by_cause$weight, by_cause$count, stats::qnorm((1 + conf_level) / 2),
               match(conf_type, c("log-log", "log", "plain")) - 1L,
               PACKAGE = "tolvanex")
    surv <- v$surv
    names_of <- list(NULL, causes)
    estimate <- structure(v$estimate, dimnames = names_of)
    std_err <- structure(v$std_err, dimnames = names_of)
    lower <- structure(v$lower, dimnames = names_of)
    upper <- structure(v$upper, dimnames = names_of)
    group_events <- v$events

    group <- stratum_factor_of(fit, groups)
    label <- as.character(group)
    dimnames(group_events) <- list(label, causes)
    info <- data.frame(group = group, n = as.integer(w$strata[, 2L]),
                       events = as.integer(w$strata[, 3L]),
                       first = as.integer(first) + 1L, size = as.integer(size),
                       stringsAsFactors = FALSE)
    steps <- plain_frame(group = stratum_factor_of(fit, w$stratum), time = w$time,
                         n_risk = as.integer(w$n_risk),
                         n_event = as.integer(w$n_event),
                         n_censor = as.integer(w$n_censor), surv = surv,
                         risk_weight = Y, event_weight = w$weight)
    notes <- NULL
    none <- label[info$events == 0L]
    if (length(none))
        notes <- c(notes, paste0(paste(none, collapse = ", "),
                                 if (length(none) == 1L) " has" else " have",
                                 " no events: its incidences stay at 0"))
    unseen <- causes[colSums(group_events) == 0L]
    if (length(unseen))
        notes <- c(notes, paste0("no events of cause ",
                                 paste(unseen, collapse = ", "),
                                 ": its incidence stays at 0"))
    structure(list(steps = steps, causes = causes,
                   n_event_cause = by_cause$count,
                   event_weight_cause = by_cause$weight,
                   estimate = estimate, std_err = std_err, lower = lower,
                   upper = upper, groups = info, group_events = group_events,
                   conf_level = conf_level, conf_type = conf_type, notes = notes,
                   fit = fit),
              class = "cox_cumulative_incidence")
}

# The weighted events (and rows with an event) of each cause at each event
# time of the walk, as matrices with a row per event time: the event rows in
# the sorted order come in blocks of `n_event`, one per event time, and each
# cause's weights are summed over its rows of a block in that order.
cause_event_sums <- function(fit, code, K, n_event) {
    .Call("cox_code_events", as.integer(fit$order), as.integer(code),
          as.double(fit$weights), as.integer(n_event), as.integer(K),
          PACKAGE = "tolvanex")
}

# Cumulative sums of x within each run (run b: `size[b]` elements after the
# first `first[b]`).
run_cumsum <- function(x, first, size) {
    for (b in which(size > 1L)) {
        r <- first[b] + seq_len(size[b])
        x[r] <- double_cumsum(x[r])
    }
    x
}

## ---- methods -----------------------------------------------------------------

# The rows of group g in steps and in the matrices of the causes.
ci_rows <- function(x, g) {
    x$groups$first[g] - 1L + seq_len(x$groups$size[g])
}

#' Methods for cumulative incidence estimates
#'
#' `print()` shows, per group and cause, the rows and events and the
#' estimate at the group's last event time with its interval; `summary()`
#' gives the estimates at chosen times; `as.data.frame()` the table of every
#' group and cause at every event time; `plot()` draws the estimates as step
#' functions with base graphics.
#'
#' In the tables, `n_risk`, `n_event` (of any cause), `n_event_cause` and
#' `n_censor` count rows. At event times they are those of the time, and
#' `n_censor` the censored rows from the time up to the next event time; at
#' the times of `summary()` `n_risk` is the rows at risk at the time and the
#' others count the rows since the time before (for the first, since the
#' start).
#' Between event times an estimate keeps the value of the last earlier one;
#' before a group's first event time the incidences are 0 (interval the point
#' 0) and `surv` is 1.
#'
#' `plot()` draws, by default, one panel per cause with the curves of the
#' groups, and with `stacked = TRUE` one panel per group in which the causes'
#' incidences are stacked as filled areas: cause \eqn{k}'s area lies between
#' \eqn{F_1 + \dots + F_{k-1}}{F_1 + ... + F_(k-1)} and
#' \eqn{F_1 + \dots + F_k}{F_1 + ... + F_k}, and the space above the last,
#' up to 1, is the all-cause survival. Each curve starts at the earliest
#' time of its group's data (time 0, or the earliest start of interval data)
#' at 0 and runs flat after its last event time to the group's last time.
#'
#' @param x,object A `"cox_cumulative_incidence"` object from
#'   [cumulative_incidence()] (for `print.summary...`, its summary).
#' @param digits Significant digits to print.
#' @param times Times at which to give the estimates (any finite numbers;
#'   sorted, duplicates dropped). Without them, `summary()` gives the
#'   estimates at every event time.
#' @param extend If `FALSE`, the estimates at times past the last time of a
#'   group's data are `NA`; if `TRUE`, those of its last time.
#' @param stacked `FALSE` for one panel per cause, `TRUE` for one panel per
#'   group with the causes stacked.
#' @param conf_int Whether to draw the intervals as dashed steps (not with
#'   `stacked = TRUE`).
#' @param col Colours: of the groups (one per group), or with
#'   `stacked = TRUE` of the causes' areas (one per cause).
#' @param lty,lwd Line types and widths of the groups' curves (one value or
#'   one per group).
#' @param legend Whether to draw a legend (of the groups, or of the causes
#'   when stacked) when there is more than one.
#' @param xlim,ylim Ranges of the axes; by default those of the data and
#'   \eqn{[0, 1]} when stacked, else from 0 to the highest value drawn.
#' @param xlab,ylab Axis labels.
#' @param main Title above all panels.
#' @param row.names,optional Unused, for compatibility with the generic.
#' @param ... Unused by `print()`, `summary()` and `as.data.frame()`; for
#'   `plot()`, graphical parameters passed to [graphics::plot()] for the
#'   frame of each panel.
#' @return `print()` returns `x` invisibly. `summary()` gives an object of
#'   class `"summary.cox_cumulative_incidence"` whose `table` has one row per
#'   group, cause and time: `group`, `cause`, `time`, `n_risk`, `n_event`,
#'   `n_event_cause`, `n_censor`, `estimate`, `std_err`, `lower`, `upper`
#'   and `surv`; it prints a table per group and cause. `as.data.frame()`
#'   gives the same columns at every event time of each group, the groups and
#'   within them the causes one after another. `plot()` returns, invisibly,
#'   the coordinates drawn: a list with one data frame per curve, named
#'   `"cause k: group"`, with columns `x` (time) and `y` (and `lower` and
#'   `upper` when the intervals were drawn) as drawn by
#'   [graphics::lines()] with `type = "s"`, or with `stacked = TRUE` the
#'   columns `x`, `lower` and `upper` of each area (its bottom and top); its
#'   attribute `style` is a data frame with one row per curve (`label`,
#'   `group`, `cause`, `panel`, `col`, `lty`, `lwd`), and `xlim` and `ylim`
#'   are the ranges of the axes.
#' @examples
#' set.seed(2)
#' d <- data.frame(time = rexp(100), cause = sample(0:2, 100, replace = TRUE),
#'                 sex = sample(c("f", "m"), 100, replace = TRUE))
#' ci <- cumulative_incidence(cbind(time, cause) ~ sex, data = d)
#' summary(ci, times = c(0.5, 1, 2))
#' head(as.data.frame(ci))
#' xy <- plot(ci, conf_int = TRUE)
#' names(xy)
#' plot(ci, stacked = TRUE, col = c("tomato", "steelblue"))
#' @name cumulative_incidence-methods
NULL

#' @rdname cumulative_incidence-methods
#' @export
print.cox_cumulative_incidence <- function(x,
                                           digits = max(3L, getOption("digits") - 3L),
                                           ...) {
    info <- x$groups
    G <- nrow(info)
    K <- length(x$causes)
    g <- rep(seq_len(G), each = K)
    k <- rep(seq_len(K), G)
    last <- info$first + info$size - 1L
    at <- last[g]
    has <- info$size[g] > 0L
    pick <- function(m, none) ifelse(has, m[cbind(pmax(at, 1L), k)], none)
    level <- format(x$conf_level, digits = 3)
    cols <- list(group = as.character(info$group)[g], cause = x$causes[k],
                 n = format_plain(info$n[g]),
                 events = format_plain(x$group_events[cbind(g, k)]),
                 time = format_digits(ifelse(has, x$steps$time[pmax(at, 1L)],
                                             NA_real_), max(digits, 7L)),
                 estimate = format_digits(pick(x$estimate, 0), digits),
                 std_err = format_digits(pick(x$std_err, 0), digits),
                 lower = format_digits(pick(x$lower, 0), digits),
                 upper = format_digits(pick(x$upper, 0), digits))
    names(cols)[8:9] <- paste0(level, c(" lower", " upper"))
    cat("Cumulative incidence (", G, " group", if (G != 1L) "s", ", ", K,
        " cause", if (K != 1L) "s", "; ", x$conf_type,
        " intervals), at the last event time of each group\n", sep = "")
    cat(table_lines(cols, rep(1L, G * K)), sep = "\n")
    if (length(x$notes)) cat("Note: ", x$notes, "\n", sep = "")
    invisible(x)
}

#' @rdname cumulative_incidence-methods
#' @export
as.data.frame.cox_cumulative_incidence <- function(x, row.names = NULL,
                                                   optional = FALSE, ...) {
    info <- x$groups
    K <- length(x$causes)
    # the rows of steps of each group, once per cause
    i <- unlist(lapply(seq_len(nrow(info)), function(g)
        rep(ci_rows(x, g), K)), use.names = FALSE)
    k <- unlist(lapply(seq_len(nrow(info)), function(g)
        rep(seq_len(K), each = info$size[g])), use.names = FALSE)
    if (is.null(i)) i <- k <- integer()
    s <- x$steps
    ik <- cbind(i, k)
    plain_frame(group = s$group[i],
                cause = factor(x$causes[k], levels = x$causes),
                time = s$time[i], n_risk = s$n_risk[i], n_event = s$n_event[i],
                n_event_cause = x$n_event_cause[ik], n_censor = s$n_censor[i],
                estimate = x$estimate[ik], std_err = x$std_err[ik],
                lower = x$lower[ik], upper = x$upper[ik], surv = s$surv[i])
}

#' @rdname cumulative_incidence-methods
#' @export
summary.cox_cumulative_incidence <- function(object, times, extend = FALSE, ...) {
    check_flag(extend, "extend")
    out <- function(tab)
        structure(list(table = tab, conf_level = object$conf_level,
                       conf_type = object$conf_type),
                  class = "summary.cox_cumulative_incidence")
    if (missing(times)) return(out(as.data.frame(object)))
    if (!is.numeric(times) || length(times) == 0L || anyNA(times) ||
        any(!is.finite(times)))
        stop("'times' must be finite numbers", call. = FALSE)
    times <- sort(unique(as.double(times)))
    fit <- object$fit
    info <- object$groups
    K <- length(object$causes)
    # the counts between the times from the walk; the estimates those of the
    # last event time at or before each
    w <- survival_walk(fit, times = times)
    code <- as.integer(w$stratum)
    g <- match(code, as.integer(info$group))
    keep <- which(!is.na(g))
    code <- code[keep]
    g <- g[keep]
    steps <- object$steps
    at <- last_event_row(list(stratum = as.integer(steps$group), time = steps$time,
                              strata = cbind(as.integer(info$group))),
                         code, w$time[keep])
    # the events of each cause since the time before: differences of the
    # running counts of the group at the last event rows
    before <- c(0L, at[-length(at)])
    before[c(TRUE, g[-1L] != g[-length(g)])] <- 0L
    running <- object$n_event_cause
    for (k in seq_len(K))
        running[, k] <- run_cumsum(running[, k], info$first - 1L, info$size)
    past <- if (!extend) w$time[keep] > follow_up_end(fit)[code]
            else rep(FALSE, length(keep))
    m <- length(keep)
    pieces <- lapply(seq_len(K), function(k) {
        value <- function(v, start) {
            r <- c(start, v)[at + 1L]
            r[past] <- NA_real_
            r
        }
        counted <- c(0L, running[, k])
        plain_frame(group = info$group[g],
                    cause = factor(rep(object$causes[k], m), levels = object$causes),
                    time = w$time[keep], n_risk = as.integer(w$n_risk[keep]),
                    n_event = as.integer(w$n_event[keep]),
                    n_event_cause = as.integer(counted[at + 1L] - counted[before + 1L]),
                    n_censor = as.integer(w$n_censor[keep]),
                    estimate = value(object$estimate[, k], 0),
                    std_err = value(object$std_err[, k], 0),
                    lower = value(object$lower[, k], 0),
                    upper = value(object$upper[, k], 0),
                    surv = value(steps$surv, 1))
    })
    # by group, then cause, then time
    tab <- do.call(rbind, pieces)
    o <- order(rep(g, K), rep(seq_len(K), each = m), method = "radix")
    tab <- tab[o, , drop = FALSE]
    rownames(tab) <- NULL
    out(tab)
}

#' @rdname cumulative_incidence-methods
#' @export
print.summary.cox_cumulative_incidence <- function(x,
                                                   digits = max(3L, getOption("digits") - 3L),
                                                   ...) {
    tab <- x$table
    cols <- list(time = format_digits(tab$time, max(digits, 7L)),
                 n_risk = format_plain(tab$n_risk),
                 n_event = format_plain(tab$n_event),
                 n_event_cause = format_plain(tab$n_event_cause),
                 n_censor = format_plain(tab$n_censor),
                 estimate = format_digits(tab$estimate, digits),
                 std_err = format_digits(tab$std_err, digits),
                 lower = format_digits(tab$lower, digits),
                 upper = format_digits(tab$upper, digits),
                 surv = format_digits(tab$surv, digits))
    key <- paste(as.integer(tab$group), as.integer(tab$cause))
    table_id <- match(key, unique(key))
    first <- which(!duplicated(table_id))
    titles <- paste0(as.character(tab$group[first]), ", cause ",
                     as.character(tab$cause[first]), ":")
    cat("Cumulative incidence (", x$conf_type, " intervals at ",
        format(x$conf_level, digits = 3), ")\n\n", sep = "")
    cat(table_lines(cols, table_id, titles), sep = "\n")
    invisible(x)
}

#' @rdname cumulative_incidence-methods
#' @export
plot.cox_cumulative_incidence <- function(x, stacked = FALSE, conf_int = FALSE,
                                          col = NULL, lty = 1, lwd = 1,
                                          legend = TRUE, xlim = NULL, ylim = NULL,
                                          xlab = "Time", ylab = NULL, main = NULL,
                                          ...) {
    check_flag(stacked, "stacked")
    check_flag(conf_int, "conf_int")
    check_flag(legend, "legend")
    xlim <- check_axis_range(xlim, "xlim")
    ylim <- check_axis_range(ylim, "ylim")
    info <- x$groups
    G <- nrow(info)
    K <- length(x$causes)
    labels <- as.character(info$group)
    span <- group_spans(x$fit, as.integer(info$group))
    # the step coordinates of group g: from the start of its data at 0,
    # through its event times, flat to its last time
    coords <- function(g, v, start) {
        r <- ci_rows(x, g)
        xs <- c(span$origin[g], x$steps$time[r], span$end[g])
        ys <- c(start, v[r], if (length(r)) v[r[length(r)]] else start)
        list(x = xs, y = ys)
    }
    each <- function(v, m, name) {
        if (length(v) != 1L && length(v) != m)
            stop("'", name, "' must have one value or one per ",
                 if (stacked) "cause" else "group", " (", m, ")", call. = FALSE)
        rep_len(v, m)
    }
    if (stacked) {
        col <- each(if (is.null(col)) curve_colours(K + 1L)[-1L] else col, K, "col")
        style <- data.frame(label = paste0("cause ", rep(x$causes, G), ": ",
                                           rep(labels, each = K)),
                            group = rep(labels, each = K),
                            cause = rep(x$causes, G), panel = rep(seq_len(G), each = K),
                            col = rep(col, G), lty = 1, lwd = 1,
                            stringsAsFactors = FALSE)
        xy <- list()
        for (g in seq_len(G)) {
            bottom <- coords(g, numeric(nrow(x$steps)), 0)$y
            for (k in seq_len(K)) {
                cur <- coords(g, x$estimate[, k], 0)
                top <- bottom + cur$y
                xy[[length(xy) + 1L]] <- data.frame(x = cur$x, lower = bottom,
                                                    upper = top)
                bottom <- top
            }
        }
        if (is.null(ylim)) ylim <- c(0, 1)
        if (is.null(ylab)) ylab <- "Cumulative incidence (stacked)"
    } else {
        col <- each(if (is.null(col)) curve_colours(G) else col, G, "col")
        lty <- each(lty, G, "lty")
        lwd <- each(lwd, G, "lwd")
        style <- data.frame(label = paste0("cause ", rep(x$causes, each = G), ": ",
                                           rep(labels, K)),
                            group = rep(labels, K),
                            cause = rep(x$causes, each = G),
                            panel = rep(seq_len(K), each = G),
                            col = rep(col, K), lty = rep(lty, K), lwd = rep(lwd, K),
                            stringsAsFactors = FALSE)
        xy <- list()
        for (k in seq_len(K)) for (g in seq_len(G)) {
            cur <- coords(g, x$estimate[, k], 0)
            piece <- data.frame(x = cur$x, y = cur$y)
            if (conf_int) {
                piece$lower <- coords(g, x$lower[, k], 0)$y
                piece$upper <- coords(g, x$upper[, k], 0)$y
            }
            xy[[length(xy) + 1L]] <- piece
        }
        if (is.null(ylim)) {
            top <- max(0, unlist(lapply(xy, function(p)
                c(p$y, if (conf_int) p$upper))), na.rm = TRUE)
            ylim <- c(0, if (top > 0) top else 1)
        }
        if (is.null(ylab)) ylab <- "Cumulative incidence"
    }
    names(xy) <- style$label
    if (is.null(xlim)) {
        xlim <- range(unlist(lapply(xy, `[[`, "x")))
        if (xlim[1L] == xlim[2L]) xlim <- xlim + c(-0.5, 0.5)
    }
    panels <- if (stacked) G else K
    ncol <- ceiling(sqrt(panels))
    old <- graphics::par(mfrow = c(ceiling(panels / ncol), ncol))
    on.exit(graphics::par(old), add = TRUE)
    if (!is.null(main)) {
        old_oma <- graphics::par(oma = graphics::par("oma") + c(0, 0, 2, 0))
        on.exit(graphics::par(old_oma), add = TRUE)
    }
    for (p in seq_len(panels)) {
        idx <- which(style$panel == p)
        title <- if (stacked) labels[p] else paste("cause", x$causes[p])
        graphics::plot(xlim, ylim, type = "n", xlim = xlim, ylim = ylim,
                       xlab = xlab, ylab = ylab, main = title, ...)
        for (i in idx) {
            piece <- xy[[i]]
            if (stacked) {
                band <- band_polygon(piece$x, piece$lower, piece$upper)
                if (!is.null(band))
                    graphics::polygon(band$x, band$y, col = style$col[i],
                                      border = NA)
                graphics::lines(piece$x, piece$upper, type = "s", col = "grey20",
                                lwd = 0.5)
            } else {
                graphics::lines(piece$x, piece$y, type = "s", col = style$col[i],
                                lty = style$lty[i], lwd = style$lwd[i])
                if (conf_int) for (v in c("lower", "upper"))
                    graphics::lines(piece$x, piece[[v]], type = "s",
                                    col = style$col[i], lty = 2,
                                    lwd = max(style$lwd[i] / 2, min(1, style$lwd[i])))
            }
        }
        if (legend && stacked && K > 1L)
            graphics::legend("topleft", legend = paste("cause", x$causes),
                             fill = style$col[idx], bty = "n")
        if (legend && !stacked && G > 1L)
            graphics::legend("topleft", legend = labels, col = style$col[idx],
                             lty = style$lty[idx], lwd = style$lwd[idx], bty = "n")
    }
    if (!is.null(main))
        graphics::mtext(main, side = 3, outer = TRUE, line = 0.5, font = 2,
                        cex = 1.2)
    invisible(structure(xy, style = style, xlim = xlim, ylim = ylim))
}

# The first and last times of the data of each group (by its code among
# `codes`): the earliest of 0 and the times, or the earliest start of
# interval data, and the last time.
group_spans <- function(fit, codes) {
    o <- fit$order
    g <- if (is.null(fit[["strata"]])) rep(1L, length(o))
         else as.integer(fit[["strata"]][o])
    origin <- double(max(g, codes))
    if (isTRUE(fit$intervals)) {
        least <- tapply(fit[["start"]][o], g, min)
        origin[as.integer(names(least))] <- least
    } else {
        # the rows of a group are sorted by time: its first is the earliest
        first <- c(TRUE, g[-1L] != g[-length(g)])
        origin[g[first]] <- pmin(0, fit[["time"]][o][first])
    }
    list(origin = origin[codes], end = follow_up_end(fit)[codes])
}
