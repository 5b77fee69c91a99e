## The K-sample log-rank test and its weighted forms: one compiled walk
## over the per-event layout of the sorted rows (zero linear predictors)
## gives at each event time of a stratum the pooled weighted risk set and
## events (the layout's risk sums, those of the baseline walk) and each
## group's, and sums the score and variance as it goes.

#' Log-rank test of survival across groups
#'
#' The K-sample test of equal hazards in the groups formed by the right
#' side of the formula, with the weights of Gehan, Tarone and Ware, or
#' Fleming and Harrington, stratified when asked, and the test for trend
#' over ordered groups.
#'
#' \strong{Score and variance.} In a stratum, at each distinct event time
#' \eqn{t}, let \eqn{Y} and \eqn{d} be the total case weight of the rows at
#' risk (time \eqn{\ge t}, and for `cbind(start, stop, status)` start
#' \eqn{< t \le} stop) and of the events at \eqn{t}, over all groups, and
#' \eqn{Y_g}, \eqn{d_g} the same in group \eqn{g}. With a weight \eqn{w(t)},
#' \deqn{U_g = \sum_t w(t) \left(d_g - \frac{Y_g d}{Y}\right),}{U_g = sum_t
#'   w(t) (d_g - Y_g d / Y),}
#' \deqn{V_{gh} = \sum_t w(t)^2 \frac{d (Y - d)}{Y - 1} \frac{Y_g}{Y}
#'   \left(\delta_{gh} - \frac{Y_h}{Y}\right),}{V_gh = sum_t w(t)^2 d (Y - d)
#'   / (Y - 1) (Y_g / Y) (delta_gh - Y_h / Y),}
#' the hypergeometric variance with the case weights taken as frequencies:
#' fractional weights keep the same form, and a term with \eqn{Y \le 1} is 0.
#' With `strata`, \eqn{U} and \eqn{V} are the sums of those of the strata,
#' each with its own event times and risk sets.
#'
#' \strong{Statistic.} \eqn{\chi^2 = U' V^- U}{chisq = U' V^- U} with
#' \eqn{V^-} the Moore-Penrose inverse of \eqn{V} (from its eigenvalues:
#' those at most \eqn{10^{-10}} times the largest are taken as 0), on
#' `df` \eqn{= } the rank of \eqn{V} degrees of freedom. The rows of
#' \eqn{V} sum to 0 and so does \eqn{U}, so this is the statistic of any
#' \eqn{K - 1} of the groups, whichever is left out, and `df` is
#' \eqn{K - 1} unless a group is never at risk at an event time.
#'
#' \strong{Weights} (`weight`): `"logrank"` \eqn{w = 1}; `"gehan"`
#' \eqn{w = Y(t)}; `"tarone_ware"` \eqn{w = \sqrt{Y(t)}}{w = sqrt(Y(t))};
#' `"fleming_harrington"` \eqn{w = S(t-)^\rho (1 - S(t-))^\gamma}{w =
#' S(t-)^rho (1 - S(t-))^gamma}, with \eqn{S(t-) = \prod_{s < t} (1 - d(s) /
#' Y(s))}{S(t-) = prod_{s < t} (1 - d(s) / Y(s))} the pooled Kaplan-Meier
#' estimate of the stratum just before \eqn{t} (\eqn{0^0 = 1}). `rho` and
#' `gamma` are for `"fleming_harrington"` only: another weight with either
#' non-zero is an error.
#'
#' \strong{Trend} (`trend = TRUE`): with scores \eqn{s_g} of the groups (the
#' positions 1, 2, ... of an ordered factor's levels, or the values of a
#' numeric variable), \eqn{\chi^2 = (s'U)^2 / (s'Vs)}{chisq = (s'U)^2 /
#' (s'Vs)} on 1 degree of freedom. The right side must then be one ordered
#' factor or one numeric variable.
#'
#' \strong{Table.} Per group: `n`, its rows (of positive weight);
#' `observed` \eqn{O_g = \sum_t d_g}, `expected` \eqn{E_g = \sum_t Y_g d /
#' Y}, `dev_expected` \eqn{(O_g - E_g)^2 / E_g}, `dev_variance`
#' \eqn{U_g^2 / V_{gg}}, and for a weight other than `"logrank"`
#' `weighted_o_e`, \eqn{U_g}.
#'
#' Rows of weight zero take no part. The sums are taken with the rows sorted
#' by stratum, time, status, start and weight, so any order of the rows
#' gives the same bits.
#'
#' @param formula `cbind(time, status) ~ groups` or
#'   `cbind(start, stop, status) ~ groups`, status 1 (or `TRUE`) for an
#'   event and 0 for censoring; the groups are the combinations of the right
#'   side's variables that occur (at least two).
#' @param data A data frame (or list or environment) in which the formula,
#'   `strata`, `weights` and `subset` are evaluated.
#' @param strata `NULL`, or the strata: a one-sided formula such as
#'   `~ centre`, names of columns of `data`, a vector or factor, or a list
#'   of them.
#' @param weights Case weights: finite and non-negative.
#' @param weight The weight of each event time: `"logrank"`, `"gehan"`,
#'   `"tarone_ware"` or `"fleming_harrington"`.
#' @param rho,gamma The non-negative exponents of the Fleming-Harrington
#'   weight.
#' @param trend `TRUE` for the test for trend over the groups' scores.
#' @param subset Rows to use (logical or row numbers).
#' @param na.action What to do with rows with missing values (default
#'   `getOption("na.action")`).
#' @return An object of class `"cox_logrank"`: `table` (a data frame, one
#'   row per group, columns as above), `score` \eqn{U}, `variance`
#'   \eqn{V}, `chisq`, `df`, `p_value`, `weight`, `rho`, `gamma`, `trend`,
#'   `scores` (the trend's scores, or `NULL`), `n_strata`, `call` and
#'   `na.action`.
#' @seealso `kaplan_meier()` for the curves of the groups, [cox_fit()] for
#'   a model of the hazard ratios.
#' @examples
#' logrank(cbind(time, status) ~ group, data = leukemia)
#' logrank(cbind(time, status) ~ group, data = leukemia,
#'         weight = "fleming_harrington", rho = 1)
#' @export
logrank <- function(formula, data, strata = NULL, weights = NULL,
                    weight = c("logrank", "gehan", "tarone_ware",
                               "fleming_harrington"),
                    rho = 0, gamma = 0, trend = FALSE, subset, na.action) {
    weight <- check_choice(weight, logrank_weights, "weight")
    rho <- check_exponent(rho, "rho")
    gamma <- check_exponent(gamma, "gamma")
    if (weight != "fleming_harrington" && (rho != 0 || gamma != 0))
        stop("'rho' and 'gamma' are for weight = \"fleming_harrington\" only",
             call. = FALSE)
    check_flag(trend, "trend")
    call <- match.call()
    env <- parent.frame()
    np_call <- call
    if (!is.null(call$strata)) np_call$strata <- logrank_strata(call, env)
    d <- np_data(np_call, env, extra = "strata")
    n <- length(d$time)
    status <- check_status(d$event, n, d$response[["status"]])
    if (is.null(d$group) || length(d$group_levels) < 2L)
        stop("the right side of the formula must form at least two groups",
             call. = FALSE)
    groups <- length(d$group_levels)
    scores <- if (trend) logrank_scores(d, call, env)

    s <- d$extra$strata
    strata <- if (!is.null(s)) as.integer(s)
    fit <- np_walk_data(d, status, strata = strata,
                        levels = if (!is.null(s)) levels(s))
    sums <- count_walk(fit, d$group, groups,
                       score_weight = match(weight, logrank_weights) - 1L,
                       rho = rho, gamma = gamma)
    rows <- sums$rows
    if (sum(rows > 0L) < 2L)
        stop("the right side of the formula must form at least two groups ",
             "with rows of positive weight", call. = FALSE)
    if (sums$events == 0L)
        stop("there are no events: nothing to test", call. = FALSE)

    u <- sums$score
    v <- sums$variance
    test <- if (trend) {
        list(chisq = sum(scores * u)^2 / sum(scores * (v %*% scores)), df = 1L)
    } else quadratic_form(u, v)
    table <- data.frame(group = d$group_levels, n = rows, observed = sums$observed,
                        expected = sums$expected,
                        dev_expected = (sums$observed - sums$expected)^2 / sums$expected,
                        dev_variance = u^2 / diag(v), stringsAsFactors = FALSE)
    if (weight != "logrank") table$weighted_o_e <- u
    names(u) <- rownames(v) <- colnames(v) <- d$group_levels
    structure(list(table = table, score = u, variance = v, chisq = test$chisq,
                   df = test$df,
                   p_value = if (test$df > 0L)
                       stats::pchisq(test$chisq, test$df, lower.tail = FALSE)
                       else NA_real_,
                   weight = weight, rho = rho, gamma = gamma, trend = trend,
                   scores = scores, n_strata = fit$nstrata, call = call,
                   na.action = d$na.action),
              class = "cox_logrank")
}

logrank_weights <- c("logrank", "gehan", "tarone_ware", "fleming_harrington")

check_exponent <- function(v, name) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0)
        stop("'", name, "' must be a single finite number, 0 or more", call. = FALSE)
    as.double(v)
}

# The strata argument as an expression np_data() evaluates in data to one
# factor per row: column names and formulas become the call that combines
# their variables; vectors the call that combines them.
logrank_strata <- function(call, env) {
    data <- if (is.null(call$data)) NULL else eval(call$data, env)
    value <- if (is.null(data)) eval(call$strata, env)
             else if (is.environment(data)) eval(call$strata, data)
             else eval(call$strata, data, env)
    strata_expression(strata_names(value, data, env))
}

# The trend's scores of the groups: the positions of an ordered factor's
# levels, or the values of a numeric variable.  Whether the variable is an
# ordered factor is read from the variable itself, evaluated as np_data()
# evaluates it.
logrank_scores <- function(d, call, env) {
    if (length(d$group_vars) != 1L)
        stop("'trend = TRUE' needs one variable on the right side of the formula, ",
             "not ", length(d$group_vars), call. = FALSE)
    key <- d$group_key
    values <- key$values[[1L]]
    at <- key$codes[, 1L]
    if (is.numeric(values) && !is.object(values)) return(as.double(values[at]))
    f <- d$formula
    expr <- as.list(attr(stats::delete.response(stats::terms(f)), "variables"))[[2L]]
    enclos <- environment(f)
    if (is.null(enclos)) enclos <- env
    data <- if (is.null(call$data)) NULL else eval(call$data, env)
    v <- if (is.null(data)) eval(expr, enclos)
         else if (is.environment(data)) eval(expr, data)
         else eval(expr, data, enclos)
    if (!is.ordered(v))
        stop("'trend = TRUE' needs an ordered factor or a numeric variable on the ",
             "right side of the formula", call. = FALSE)
    as.double(at)
}

# The counting walk over the sorted data fit (np_walk_data()) with the
# codes `code` (1 .. n_codes) of the caller's rows: with score_weight (0 .. 3
# for the weights of logrank_weights), the codes' score, variance, observed,
# expected, rows and the number of event times; without, per event time the
# time, stratum, pooled risk and event weights and the matrices code_risk
# and code_event of each code's.
count_walk <- function(fit, code, n_codes, score_weight = NULL, rho = 0, gamma = 0) {
    strata <- fit[["strata"]]
    if (!is.null(strata)) strata <- as.integer(strata)
    start <- fit[["start"]]
    .Call("cox_count_walk", as.integer(fit$order),
          if (!is.null(start)) as.integer(start_positions(fit$order, start, strata)),
          if (!is.null(start)) as.double(start), as.double(fit[["time"]]),
          as.integer(fit[["status"]]), as.double(fit[["weights"]]),
          fit[["offset"]], 0, strata, fit[["x"]], double(), double(),
          logical(), 0L, as.integer(code), as.integer(n_codes), score_weight,
          as.double(rho), as.double(gamma), PACKAGE = "tolvanex")
}

# U' V^- U with the Moore-Penrose inverse, and the rank of V.
quadratic_form <- function(u, v) {
    e <- eigen(v, symmetric = TRUE)
    top <- max(abs(e$values))
    keep <- top > 0 & e$values > 1e-10 * top
    z <- crossprod(e$vectors[, keep, drop = FALSE], u)
    list(chisq = sum(z^2 / e$values[keep]), df = sum(keep))
}

#' @rdname logrank
#' @param x A `"cox_logrank"` object.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @export
print.cox_logrank <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    t <- x$table
    label <- switch(x$weight, logrank = "1", gehan = "Y(t), Gehan",
                    tarone_ware = "sqrt(Y(t)), Tarone-Ware",
                    fleming_harrington = paste0("S(t-)^", format(x$rho), " (1 - S(t-))^",
                                                format(x$gamma), ", Fleming-Harrington"))
    cat(if (x$trend) "Test for trend" else "Log-rank test", " over ", nrow(t),
        " groups; weight ", label, if (x$n_strata > 1L)
        paste0("; ", x$n_strata, " strata"), "\n\n", sep = "")
    cols <- list(group = t$group, n = format_plain(t$n),
                 observed = format_digits(t$observed, digits),
                 expected = format_digits(t$expected, digits),
                 "(O-E)^2/E" = format_digits(t$dev_expected, digits),
                 "(O-E)^2/V" = format_digits(t$dev_variance, digits))
    if (!is.null(t$weighted_o_e))
        cols[["weighted O-E"]] <- format_digits(t$weighted_o_e, digits)
    if (x$trend) cols$score <- format_digits(x$scores, digits)
    cat(table_lines(cols, rep(1L, nrow(t))), sep = "\n")
    cat("\nChi-square = ", format_digits(x$chisq, digits), " on ", x$df,
        " degree", if (x$df != 1L) "s", " of freedom, p = ",
        format.pval(x$p_value, digits = digits), "\n", sep = "")
    invisible(x)
}
