## Baseline hazard and survival curves of a fit, read from the data the fit
## kept in their sorted order by one compiled walk (src/survival.cpp).

#' Baseline hazard of a Cox model fit
#'
#' The cumulative baseline hazard of each stratum at its distinct event times:
#' the Breslow estimator for fits with Breslow ties, and its Efron-adjusted
#' form for fits with Efron ties. Without covariates they are the
#' Nelson-Aalen estimator and its Efron-adjusted variant.
#'
#' At an event time \eqn{t} of a stratum with \eqn{d} tied events of total
#' case weight \eqn{d_w}, let \eqn{\eta_i = o_i + (x_i - \bar x)'\beta} be the
#' linear predictor of row \eqn{i} (offset \eqn{o_i}, covariates centred at the
#' weighted means \eqn{\bar x = \sum_i w_i x_i / \sum_i w_i} over the fitted
#' rows, `fit$weighted_means`), \eqn{S_0(t) = \sum_{T_i \ge t} w_i e^{\eta_i}}
#' the weighted risk of the rows at risk in the stratum and \eqn{S_0^{tied}}
#' the same sum over the \eqn{d} events at \eqn{t}. The increment is
#' \deqn{d\Lambda_0(t) = d_w / S_0(t)}{dL0(t) = d_w / S0(t)}
#' (Breslow), and with \eqn{\bar w = d_w / d} and
#' \eqn{D_k = S_0(t) - (k/d) S_0^{tied}}
#' \deqn{d\Lambda_0(t) = \sum_{k=0}^{d-1} \bar w / D_k}{dL0(t) = sum_{k=0}^{d-1} wbar / D_k}
#' (Efron: within the tied set the risk of the tied events leaves the
#' denominator by \eqn{1/d} per event). The cumulative hazard is
#' \eqn{\Lambda_0(t) = \sum_{s \le t} d\Lambda_0(s)}{L0(t) = sum_{s <= t} dL0(s)}.
#' With `centered = FALSE` the linear predictor is
#' \eqn{o_i + x_i'\beta}, i.e. the baseline is that of a row with all
#' covariates at zero, which multiplies every value by
#' \eqn{\exp(-\bar x'\beta)}. Coefficients dropped as linearly dependent count
#' as zero. The offsets are those of the fit, so the baseline is that of a
#' row with offset 0. The sums are taken with the offsets less the constant
#' the fit subtracted from them (`fit$offset_shift`), as in the fit, and the
#' baseline multiplied by \eqn{\exp(-}`offset_shift`\eqn{)} at the end, so
#' that a large common offset neither overflows nor underflows them.
#'
#' For interval (start, stop] data (a fit with start times), row \eqn{i} is
#' at risk at \eqn{t} when \eqn{s_i < t \le T_i} (start \eqn{s_i}, stop
#' \eqn{T_i}): \eqn{S_0(t)} is the sum of \eqn{w_i e^{\eta_i}} over those
#' rows, and `n_risk` counts them; the increments are otherwise as above.
#' Without `id` in the fit, `n_censor` counts the rows whose interval ends
#' without an event, which for follow-up split into pieces includes the
#' pieces that end at a cut; with `id` it counts subjects, a row only when it
#' ends without an event and is its subject's last row (see Subjects in
#' [cox_fit()]).
#'
#' With `std_err = TRUE`, the column `std_err` is the standard error of
#' `cumhaz`: that of [cox_survival()]
#' for the profile at the means (`centered = TRUE`, \eqn{c = 0}) or at zero
#' (\eqn{c = -\bar x}), model-based or robust as `variance` says (see
#' [cox_survival()] for both formulas). It allows for the estimation of the
#' coefficients as well as of the increments, and costs about one more
#' pass over the rows.
#'
#' @param fit A `"cox_fit"` object that kept its data (`keep_data = TRUE`).
#' @param centered If `TRUE`, the baseline at the weighted covariate means of
#'   the fit (`fit$weighted_means`, the means with the case weights over the
#'   fitted rows); if `FALSE`, at zero.
#' @param std_err If `TRUE`, a column `std_err` with the standard error of
#'   `cumhaz` as well.
#' @param variance `"model"` or `"robust"`: the variance behind `std_err`.
#'   The default is `"robust"` for a fit with a robust variance (`cluster`
#'   or `robust = TRUE`) and `"model"` otherwise; `"robust"` on a fit with
#'   neither is an error unless its case weights are not all whole numbers
#'   (then the sandwich with every row its own cluster, as in [summary()]).
#' @return A data frame with one row per stratum and distinct event time:
#'   `stratum` (a factor; the single level `"all"` for a fit without strata),
#'   `time`, `n_risk` (rows at risk), `n_event` (events at `time`),
#'   `n_censor` (censored rows from `time` up to the next event time of the
#'   stratum, or to the end for its last; rows censored before the first
#'   event time of the stratum are in no row), `hazard` (the increment),
#'   `cumhaz` and, with `std_err = TRUE`, `std_err` (the standard error of
#'   `cumhaz`). The counts are of rows, whatever their case weights.
#' @seealso [cox_survival()] for curves of given covariates with confidence
#'   intervals.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' head(cox_baseline_hazard(fit))
#' # with the standard error of the cumulative hazard
#' head(cox_baseline_hazard(fit, std_err = TRUE))
#' # without covariates: the Nelson-Aalen estimator (Breslow ties)
#' null <- cox_fit(cbind(time, status) ~ 1, data = leukemia, ties = "breslow")
#' head(cox_baseline_hazard(null))
#' @export
cox_baseline_hazard <- function(fit, centered = TRUE, std_err = FALSE,
                                variance = c("model", "robust")) {
    check_survival_fit(fit)
    check_flag(centered, "centered")
    check_flag(std_err, "std_err")
    if (std_err) fit <- curve_robust_fit(fit, variance)
    variance <- curve_variance(fit, variance)
    # the baseline is the curve of the profile at the means (c = 0) or at
    # zero (c = -means)
    p <- length(fit$coefficients)
    w <- if (std_err)
        curve_walk(fit, NULL, matrix(if (centered) 0 else -reference_means(fit), p, 1L),
                   variance)
    else survival_walk(fit)
    # the walk's baseline is that of a row at the shifted offset 0, i.e. at
    # offset fit$offset_shift; one exponential takes it to offset 0
    shift <- offset_shift(fit)
    scale <- if (centered) exp(-shift)
             else exp(-shift - sum(reference_means(fit) * survival_coef(fit)))
    cols <- list(stratum = stratum_factor_of(fit, w$stratum), time = w$time,
                 n_risk = as.integer(w$n_risk), n_event = as.integer(w$n_event),
                 n_censor = as.integer(w$n_censor), hazard = w$hazard * scale,
                 cumhaz = w$cumhaz * scale)
    if (std_err) cols$std_err <- scale * sqrt(pmax(w$cumvar + w$quad[, 1L], 0))
    do.call(plain_frame, cols)
}

#' Survival curves from a Cox model fit
#'
#' The estimated survival \eqn{S(t; z) = \exp(-\Lambda(t; z))} of rows with
#' given covariates \eqn{z}, per stratum, with pointwise confidence intervals,
#' at every event time of the stratum or at given times.
#'
#' \strong{Cumulative hazard.} For a profile \eqn{z} with offset \eqn{o_z},
#' let \eqn{c = z - \bar x} and \eqn{r(z) = \exp(o_z + c'\beta)}. Then
#' \eqn{\Lambda(t; z) = r(z) \Lambda_0(t)} with \eqn{\bar x} the weighted
#' means of the covariates over the fitted rows (`fit$weighted_means`) and
#' \eqn{\Lambda_0} the baseline at those means of [cox_baseline_hazard()]
#' (Breslow or Efron increments, as the fit's ties). The sums behind
#' \eqn{\Lambda_0} and \eqn{r(z)} use the offsets less the fit's
#' `offset_shift`, as the fit does, so that a large common offset changes
#' nothing.
#'
#' \strong{Variance} (the delta method, in the form of Tsiatis): with
#' \eqn{V} the variance matrix of the coefficients (zero for dropped ones),
#' \deqn{\mathrm{Var}\,\Lambda(t; z) = r(z)^2 \left[\sum_{s \le t} \sum_k
#'   \bar w / D_k^2 + h(t)' V h(t)\right],}{Var L(t; z) = r(z)^2 [ sum_{s <= t}
#'   sum_k wbar / D_k^2 + h(t)' V h(t) ],}
#' \deqn{h(t) = \sum_{s \le t} \sum_k (c - E_k / D_k)\, \bar w / D_k,}{h(t) =
#'   sum_{s <= t} sum_k (c - E_k / D_k) wbar / D_k,}
#' where, at an event time \eqn{s} with \eqn{d} tied events, \eqn{S_1(s)} is
#' the sum of \eqn{w_i e^{\eta_i} (x_i - \bar x)} over the rows at risk,
#' \eqn{S_1^{tied}} the same sum over the tied events,
#' \eqn{E_k = S_1(s) - (k/d) S_1^{tied}} and
#' \eqn{D_k = S_0(s) - (k/d) S_0^{tied}}, \eqn{k = 0, \dots, d-1}, each term of
#' weight \eqn{\bar w = d_w / d} (Efron); for Breslow there is one term,
#' \eqn{D = S_0}, \eqn{E = S_1}, of weight \eqn{d_w}. The first term is the
#' variance of the baseline hazard given the coefficients, the second that
#' carried over from the coefficients. `std_err` is the square root.
#'
#' \strong{Robust variance} (`variance = "robust"`, the default for a fit
#' with a robust variance: `cluster`, or `robust = TRUE` for every row its
#' own cluster). Each cluster's rows move \eqn{\Lambda(t; z)} through the
#' baseline increments and through the coefficients; the variance is the sum
#' over clusters \eqn{g} of the square of their summed influence,
#' \deqn{\mathrm{Var}_R\,\Lambda(t; z) = r(z)^2 \sum_g \left(a_g(t) +
#'   h(t)' D_g\right)^2,}{Var_R L(t; z) = r(z)^2 sum_g (a_g(t) + h(t)' D_g)^2,}
#' with \eqn{h(t)} as above, \eqn{D_g = V \sum_{i \in g} w_i L_i} the
#' cluster's dfbeta (\eqn{L_i} the score residual of row \eqn{i}, see
#' [residuals.cox_fit()]) and \eqn{a_g(t) = \sum_{i \in g} a_i(t)}, where
#' \eqn{a_i(t)}, the influence of row \eqn{i} (weight \eqn{w_i}, status
#' \eqn{\delta_i}, time \eqn{T_i}, linear predictor \eqn{\eta_i}) on the
#' baseline at fixed coefficients, is \eqn{w_i} times the derivative of
#' \eqn{\Lambda_0(t)} in the row's weight:
#' \deqn{a_i(t) = w_i \sum_{s \le t} \left[\delta_i 1\{T_i = s\}
#'   \frac{d\Lambda_0(s)}{d_w} - e^{\eta_i} \sum_k \frac{\bar w}{D_k^2}
#'   \left(Y_i(s) - \frac{k}{d} \delta_i 1\{T_i = s\}\right)\right],}{a_i(t) =
#'   w_i sum_{s <= t} [ delta_i 1{T_i = s} dL0(s) / d_w - e^eta_i sum_k
#'   (wbar / D_k^2) (Y_i(s) - (k/d) delta_i 1{T_i = s}) ],}
#' \eqn{Y_i(s) = 1} when the row is at risk at \eqn{s} (for Breslow ties one
#' term, \eqn{D = S_0}, weight \eqn{d_w} and no \eqn{k/d} part:
#' \eqn{a_i(t) = w_i [\delta_i 1\{T_i \le t\} / S_0(T_i) - e^{\eta_i}
#' \sum_{s \le \min(t, T_i)} d_w(s) / S_0(s)^2]}{a_i(t) = w_i [delta_i
#' 1{T_i <= t} / S0(T_i) - e^eta_i sum_{s <= min(t, T_i)} d_w(s) / S0(s)^2]}).
#' Only the rows of the curve's stratum have an \eqn{a_i}; \eqn{D_g} sums
#' the cluster's rows in every stratum. Expanded, the variance is
#' \eqn{r(z)^2 [\sum_g a_g(t)^2 + 2 h(t)' V \sum_g a_g(t) U_g + h(t)' V_R
#' h(t)]}, \eqn{U_g = \sum_{i \in g} w_i L_i} and \eqn{V_R} the robust
#' variance of the coefficients (`vcov(fit)`): the parts that need the
#' clusters do not depend on the profile. There is no small-sample factor.
#' With one row per subject and `robust = TRUE` it is the variance clustered
#' on the subject of the same follow-up split into (start, stop] pieces.
#' The intervals below use the robust `std_err` in the same way.
#'
#' \strong{Intervals} at level \eqn{1 - a}, with \eqn{q} the
#' \eqn{1 - a/2} normal quantile and \eqn{\sigma} = `std_err`:
#' `"log"`: \eqn{\exp(-\Lambda \mp q \sigma)} (the interval for
#' \eqn{\log S = -\Lambda}); `"log-log"`: \eqn{\exp(-\Lambda \exp(\pm q
#' \sigma / \Lambda))} (for \eqn{\log(-\log S)}, whose standard error is
#' \eqn{\sigma / \Lambda}); `"plain"`: \eqn{S \mp q S \sigma} (the standard
#' error of \eqn{S} by the delta method); `"none"`: `NA`. Upper limits are at
#' most 1 and lower ones at least 0. Where \eqn{\Lambda = 0} the interval is
#' the point 1.
#'
#' \strong{Interval data.} For a fit of (start, stop] data the rows at risk
#' at \eqn{s}, over which \eqn{S_0(s)} and \eqn{S_1(s)} are summed, are
#' those with start \eqn{< s \le} stop; a profile has no start time, so its
#' curve is that of a row at risk from before the first event time, with the
#' formulas above. `n_risk` counts the rows at risk so defined.
#'
#' \strong{Profiles and strata.} `newdata` goes through the fit's terms as in
#' [predict.cox_fit()]: factors, interactions, transformed and spline terms
#' are built as in the fit, `offset()` terms are evaluated in `newdata` (the
#' fit's `offset` argument is not applied). For a fit with strata, each row
#' gets the curve of its own stratum when its stratum is known: given as
#' `strata`, or read from `newdata` when the strata were bare columns that
#' `newdata` holds (see Strata in [cox_fit()]); otherwise every row gets one
#' curve per stratum. Strata formed by an expression are not formed again
#' from `newdata`: when `newdata` holds its variables, `strata` must be
#' given.
#'
#' @param fit A `"cox_fit"` object that kept its data (`keep_data = TRUE`),
#'   from [cox_fit()] or [cox_fit_matrix()].
#' @param newdata `NULL` for one profile at the fit's weighted covariate means
#'   (`fit$weighted_means`, the means with the case weights over the fitted
#'   rows) and offset 0; otherwise the profiles, one per row: a data frame for a formula
#'   fit, a numeric matrix (or data frame) for a matrix fit, as for
#'   [predict.cox_fit()].
#' @param times `NULL` for every event time of each stratum; otherwise the
#'   times at which to give the curves (non-negative numbers, or any finite
#'   numbers when the fit's data have negative times): between event
#'   times a curve keeps the value of the last earlier one. They are sorted and
#'   duplicates dropped.
#' @param conf_level Level of the pointwise intervals, in (0, 1).
#' @param conf_type Scale of the intervals: `"log"`, `"log-log"`, `"plain"` or
#'   `"none"`.
#' @param strata `NULL`, or for a fit with strata the stratum of each row of
#'   `newdata`: values of the strata's variables (a vector, or a list with
#'   one vector per variable), matched to the fit's strata by value, or the
#'   labels of its levels.
#' @param variance `"model"` or `"robust"`: the variance behind `std_err`
#'   and the intervals (see Robust variance). The default is `"robust"` for
#'   a fit with a robust variance (`cluster` or `robust = TRUE`) and `"model"`
#'   otherwise; `"robust"` on a fit with neither is an error unless its
#'   case weights are not all whole numbers (then the sandwich with every
#'   row its own cluster, as in [summary()]).
#' @return An object of class `"cox_survival"`: a list with `steps` (a data
#'   frame with one row per stratum and output time: `stratum`, `time`,
#'   `n_risk`, `n_event`, `n_censor`, shared by the curves of the stratum),
#'   `curves` (one row per curve: `curve`, `profile`, `stratum`, `n` (rows of
#'   the stratum, or subjects for a fit with `id`),
#'   `events`, `lp` (the linear predictor of the profile, centred at the
#'   weighted means, with its offset), and `first` and `size`, its rows of `steps`),
#'   `values` (a data frame of the estimates, the curves one after another,
#'   each with one row per row of its `steps`: `surv`, `cumhaz`, `std_err`
#'   (of the cumulative hazard), `lower`, `upper`), `conf_level`,
#'   `conf_type`, `times`, `variance`, and the `fit`, `newdata` and `strata` used. The times and
#'   counts are kept once per stratum rather than once per curve;
#'   [as.data.frame()][as.data.frame.cox_survival] gives the long table, one
#'   row per curve and time.
#'   With `times`, `n_event` and `n_censor` count the rows from the previous
#'   time given (exclusive) to this one (inclusive), and `n_risk` the rows at
#'   risk at it; at event times as in [cox_baseline_hazard()]. Methods:
#'   [print()][print.cox_survival], [summary()][summary.cox_survival],
#'   [quantile()][quantile.cox_survival], [as.data.frame()][as.data.frame.cox_survival],
#'   [plot()][plot.cox_survival] and [lines()][lines.cox_survival].
#' @seealso [cox_baseline_hazard()], [predict.cox_fit()] for the survival of
#'   each row at its own time.
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
#' s
#' summary(s, times = c(5, 10, 20))
#' quantile(s)
#' head(as.data.frame(s))
#' plot(s)
#' @export
cox_survival <- function(fit, newdata = NULL, times = NULL, conf_level = 0.95,
                         conf_type = c("log", "log-log", "plain", "none"),
                         strata = NULL, variance = c("model", "robust")) {
    check_survival_fit(fit)
    fit <- curve_robust_fit(fit, variance)
    variance <- curve_variance(fit, variance)
    conf_type <- check_choice(conf_type, c("log", "log-log", "plain", "none"),
                              "conf_type")
    check_conf_level(conf_level)
    if (!is.null(times)) times <- curve_times(fit, times)
    prof <- survival_profiles(fit, newdata, strata)
    b <- survival_coef(fit)
    centred <- t(prof$x) - reference_means(fit)
    dim(centred) <- c(length(b), nrow(prof$x))
    xb <- drop(crossprod(centred, b))
    lp <- prof$offset + xb
    # the risks relative to the walk's baseline, at the fit's shifted offsets
    risk <- exp((prof$offset - offset_shift(fit)) + xb)
    w <- curve_walk(fit, times, centred, variance)

    codes <- as.integer(w$strata[, 1L])
    curves <- profile_curves(prof, codes)
    k <- nrow(curves)
    run <- match(curves$stratum_code, codes)
    # the walk's rows of each stratum are consecutive, in the order of codes
    run_size <- tabulate(match(w$stratum, codes), length(codes))
    run_first <- cumsum(c(0L, run_size))[seq_along(codes)]
    scale <- match(conf_type, c("log", "log-log", "plain", "none")) - 1L
    values <- .Call("cox_survival_curves", w$cumhaz, w$cumvar, w$quad,
                    as.integer(run_first[run]), as.integer(run_size[run]),
                    as.integer(curves$profile_index),
                    risk[curves$profile_index],
                    stats::qnorm((1 + conf_level) / 2), scale,
                    PACKAGE = "tolvanex")
    steps <- plain_frame(stratum = stratum_factor_of(fit, w$stratum),
                         time = w$time, n_risk = as.integer(w$n_risk),
                         n_event = as.integer(w$n_event),
                         n_censor = as.integer(w$n_censor))
    info <- data.frame(curve = seq_len(k),
                       profile = prof$label[curves$profile_index],
                       stratum = stratum_factor_of(fit, curves$stratum_code),
                       n = as.integer(w$strata[run, 2L]),
                       events = as.integer(w$strata[run, 3L]),
                       lp = lp[curves$profile_index],
                       first = as.integer(run_first[run]) + 1L,
                       size = as.integer(run_size[run]),
                       stringsAsFactors = FALSE)
    structure(list(steps = steps, curves = info,
                   values = do.call(plain_frame, values),
                   conf_level = conf_level, conf_type = conf_type,
                   times = times, fit = fit, newdata = newdata,
                   strata = strata, nstrata = fit$nstrata, variance = variance),
              class = "cox_survival")
}

# Times given to curves: finite numbers, negative ones only where the data
# have negative times; sorted, duplicates dropped.
curve_times <- function(fit, times) {
    negative <- data_have_negative_times(fit)
    if (!is.numeric(times) || length(times) == 0L || anyNA(times) ||
        any(!is.finite(times)) || (!negative && any(times < 0)))
        stop("'times' must be NULL or ", if (!negative) "non-negative ",
             "finite numbers", if (!negative) " (the data have no negative times)",
             call. = FALSE)
    sort(unique(as.double(times)))
}

# The curves of the profiles `prof` (see survival_profiles()) among the
# strata of the walk (`codes`): each profile in its own stratum, or in every
# stratum; a data frame of stratum_code and profile_index, by profile and
# then stratum.
profile_curves <- function(prof, codes) {
    q <- nrow(prof$x)
    curves <- if (all(is.na(prof$stratum)))
        expand.grid(stratum_code = codes, profile_index = seq_len(q))
    else data.frame(stratum_code = prof$stratum, profile_index = seq_len(q))
    # a stratum named in newdata without fitted rows has no curve
    curves <- curves[curves$stratum_code %in% codes, , drop = FALSE]
    curves[order(curves$profile_index, curves$stratum_code), , drop = FALSE]
}

# Whether any fitted row has a negative time (or start time).
data_have_negative_times <- function(fit) {
    o <- fit$order
    any(fit[["time"]][o] < 0) ||
        (isTRUE(fit$intervals) && any(fit[["start"]][o] < 0))
}

# The rows of curve k: `steps`, its rows of the shared table of times and
# counts, and `values`, its rows of the table of estimates.
curve_rows <- function(x, k) {
    info <- x$curves
    size <- info$size[k]
    list(steps = info$first[k] - 1L + seq_len(size),
         values = sum(info$size[seq_len(k - 1L)]) + seq_len(size))
}

# Curve k as a data frame: the times and counts of its stratum and its
# estimates.
curve_table <- function(x, k) {
    r <- curve_rows(x, k)
    cbind(x$steps[r$steps, -1L, drop = FALSE], x$values[r$values, , drop = FALSE],
          row.names = NULL)
}

## ---- the walk and its inputs --------------------------------------------------

check_survival_fit <- function(fit) {
    if (!inherits(fit, "cox_fit"))
        stop("'fit' must be a \"cox_fit\" object from cox_fit() or ",
             "cox_fit_matrix()", call. = FALSE)
    if (!isTRUE(fit$keep_data))
        stop("'fit': the fit kept no data (keep_data = FALSE), which the ",
             "baseline hazard and survival curves need: refit with ",
             "keep_data = TRUE", call. = FALSE)
}

# The reference profile of the curves and centred predictions: the means
# of the covariates with the case weights (fits made without them: the
# plain means).
reference_means <- function(fit) {
    m <- fit$weighted_means
    if (is.null(m)) fit$means else m
}

# The constant the fit subtracted from every offset; the post-fit walks use
# the same shifted offsets, so that exp() of a linear predictor neither
# overflows nor underflows where the fit's did not.
offset_shift <- function(fit) {
    s <- fit$offset_shift
    if (is.null(s)) 0 else s
}

# The fit's offsets after its shift, the same bits as those it fitted with.
shifted_offsets <- function(fit) {
    off <- as.double(fit[["offset"]])
    shift <- offset_shift(fit)
    if (shift != 0) off - shift else off
}

# The coefficients with those of dropped columns at zero.
survival_coef <- function(fit) {
    b <- fit$coefficients
    b[fit$aliased] <- 0
    unname(b)
}

# The covariates of the fit as the walk reads them: the matrix of a matrix
# fit, the model frame's own columns when every term is a plain numeric
# variable (so that no model matrix is built), else the model matrix.
survival_covariates <- function(fit) {
    if (!is.null(fit[["x"]])) return(fit[["x"]])
    mf <- fit[["model"]]
    terms <- fit$terms
    if (length(fit$coefficients) == 0L) return(matrix(0, nrow(mf), 0L))
    if (plain_numeric_terms(terms, mf))
        return(lapply(attr(terms, "term.labels"), function(l) mf[[l]]))
    fit_covariates(fit)
}

# A factor M with V = M'M for the variance matrix V of the coefficients
# (positive eigenvalues only), so that h'Vh = |M h|^2.
variance_factor <- function(fit) {
    v <- fit$var
    p <- ncol(v)
    if (p == 0L) return(matrix(0, 0L, 0L))
    e <- eigen(v, symmetric = TRUE)
    keep <- e$values > 0
    t(e$vectors[, keep, drop = FALSE]) * sqrt(e$values[keep])
}

# The compiled walk over the fitted rows: per stratum and output time (every
# event time, or `times`) the counts, the baseline hazard at the means and
# its variance term, for each column c of `centred` the quadratic form
# h(t)'Vh(t), h(t) = c L0(t) - A(t), and A(t) itself (w$mean) when there
# are profiles or with_mean is TRUE.
survival_walk <- function(fit, times = NULL, centred = NULL, with_mean = FALSE) {
    b <- survival_coef(fit)
    p <- length(b)
    if (is.null(centred)) centred <- matrix(0, p, 0L)
    factor <- if (with_mean || ncol(centred) > 0L) variance_factor(fit)
              else matrix(0, 0L, p)
    status <- fit[["status"]]
    storage.mode(status) <- "integer"
    strata <- fit[["strata"]]
    if (!is.null(strata)) strata <- as.integer(strata)
    efron <- if (fit$ties == "efron") 1L else 0L
    # interval data: the risk set at t is the rows with start < t <= time,
    # which leave the walk's sums in the order of their starts
    start <- fit[["start"]]
    start_order <- if (!is.null(start))
        as.integer(start_positions(fit$order, start, strata))
    w <- .Call("cox_baseline_walk", as.integer(fit$order), start_order,
               if (!is.null(start)) as.double(start), as.double(fit[["time"]]),
               status, as.double(fit[["weights"]]),
               if (!is.null(fit[["offset"]])) as.double(fit[["offset"]]),
               as.double(offset_shift(fit)), strata, survival_covariates(fit),
               as.double(b), as.double(reference_means(fit)), !fit$aliased, efron,
               times, factor, centred, PACKAGE = "tolvanex")
    subject_counts(fit, w, times = times)
}

stratum_factor_of <- function(fit, codes) {
    levels <- fit$strata_levels
    if (is.null(levels)) levels <- "all"
    structure(as.integer(codes), levels = levels, class = "factor")
}

# A data frame of the given columns (of equal length) without the checks and
# copies of data.frame().
plain_frame <- function(...) {
    cols <- list(...)
    structure(cols, class = "data.frame",
              row.names = .set_row_names(length(cols[[1L]])))
}

## ---- profiles -----------------------------------------------------------------

# The covariate profiles of newdata: a matrix x (one row per profile, the
# fit's columns), offsets, stratum codes (NA: every stratum) and labels.
survival_profiles <- function(fit, newdata, strata = NULL) {
    p <- length(fit$coefficients)
    if (is.null(newdata) && !is.null(strata))
        stop("'strata' gives the strata of the rows of 'newdata'", call. = FALSE)
    if (is.null(newdata))
        return(list(x = matrix(reference_means(fit), 1L, p), offset = 0,
                    stratum = NA_integer_, label = "mean"))
    if (!is.null(fit$terms)) {
        if (!is.data.frame(newdata))
            stop("'newdata' must be a data frame for a fit from cox_fit()",
                 call. = FALSE)
        d <- newdata_design(fit, newdata)
        x <- d$x
        off <- d$offset
        stratum <- newdata_strata(fit, newdata, strata)
    } else {
        x <- newdata_matrix(fit, newdata)
        off <- double(nrow(x))
        stratum <- newdata_strata(fit, x, strata)
    }
    if (nrow(x) == 0L)
        stop("'newdata' has no rows", call. = FALSE)
    bad <- which(rowSums(is.na(x)) > 0 | is.na(off))
    if (length(bad))
        stop("'newdata' must not contain NA values in the covariates (row ",
             bad[1L], ")", call. = FALSE)
    label <- rownames(newdata)
    if (is.null(label)) label <- as.character(seq_len(nrow(x)))
    storage.mode(x) <- "double"
    list(x = unname(x), offset = off, stratum = stratum, label = label)
}

# The model matrix and offsets of new rows for a formula fit, through its
# terms, with errors that name 'newdata'.
newdata_design <- function(fit, newdata) {
    terms <- stats::delete.response(fit$terms)
    vars <- all.vars(terms)
    absent <- setdiff(vars, names(newdata))
    if (length(absent))
        stop("'newdata' lacks the covariate", if (length(absent) > 1L) "s",
             " ", paste(sQuote(absent, FALSE), collapse = ", "), call. = FALSE)
    for (v in intersect(names(fit$xlevels), names(newdata))) {
        given <- newdata[[v]]
        unknown <- setdiff(unique(as.character(given[!is.na(given)])),
                           fit$xlevels[[v]])
        if (length(unknown))
            stop("'newdata' has levels of ", sQuote(v, FALSE), " the fit did ",
                 "not see: ", paste(sQuote(unknown, FALSE), collapse = ", "),
                 call. = FALSE)
    }
    mf <- tryCatch(stats::model.frame(terms, newdata, na.action = stats::na.pass,
                                      xlev = fit$xlevels),
                   error = function(e) stop("'newdata': ", conditionMessage(e),
                                            call. = FALSE))
    x <- stats::model.matrix(terms, mf, contrasts.arg = fit$contrasts)
    x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
    if (ncol(x) != length(fit$coefficients))
        stop("'newdata' gives ", ncol(x), " covariate columns where the fit has ",
             length(fit$coefficients), call. = FALSE)
    off <- stats::model.offset(mf)
    if (is.null(off)) off <- double(nrow(x))
    list(x = x, offset = as.double(off))
}

# The stratum code of each row of newdata: from `strata` when given, else
# from newdata's columns when the fit's strata were bare columns; NA (every
# stratum) otherwise.  See new_strata().
newdata_strata <- function(fit, newdata, strata = NULL) {
    new_strata(fit, newdata, strata)
}

## ---- methods ------------------------------------------------------------------

#' Methods for survival curves
#'
#' `print()` gives one line per curve: the profile and stratum, the number of
#' rows (subjects for a fit with `id`) and events of the stratum, counted
#' without the case weights, and the median survival time with its
#' confidence interval. `summary()` gives the curves at chosen times, with
#' the value of the last earlier event time between event times (computed
#' again from the fit, so that the counts at risk are exact); past the end of
#' a curve's follow-up (the last time, event or censoring, of its stratum's
#' fitted rows) its estimates are `NA` unless `extend = TRUE`, which carries
#' the last value on. `quantile()` gives times by which a given share of the
#' profile has had the event: the quantile for probability \eqn{p} is the
#' first time at which the survival is at most \eqn{1 - p}, and its interval
#' runs from the first time the lower limit is at most \eqn{1 - p} to the
#' first time the upper limit is; `NA` where a curve does not get that low.
#' `as.data.frame()` gives the long table, one row per curve and time, with
#' the profile and stratum of each curve.
#'
#' The print methods format each number on its own to `digits` significant
#' digits, without padding it with zeros to the width of its column.
#'
#' `print()`, the titles of `summary()`'s tables and the `profile` and
#' `stratum` columns of `quantile()` name each curve as its plot does (see
#' [plot.cox_survival()]): by its profile, such as `group=6-MP` (`mean` for
#' the profile at the means), and its stratum, such as `sex=f` when one
#' variable made the strata. The table of `as.data.frame()` keeps the
#' profile's number (the row of `newdata`) and the stratum's value.
#'
#' @param x,object A `"cox_survival"` object from [cox_survival()] (for the
#'   print methods, the object to print).
#' @param times Times at which to give the curves: non-negative numbers, or
#'   any finite numbers when the fit's data have negative times.
#' @param extend If `FALSE`, the estimates at times past the end of a
#'   curve's follow-up are `NA`; if `TRUE`, they are those of its last time.
#' @param probs Probabilities of the event, in (0, 1).
#' @param digits Significant digits to print.
#' @param row.names,optional Unused, for compatibility with the generic.
#' @param ... Further arguments, unused.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.cox_survival"` (its `table` as from [as.data.frame()]), which
#'   prints the table per curve; `quantile()` a data frame of class
#'   `"cox_survival_quantile"` with one row per curve and probability, the
#'   curves one after another: `profile`, `stratum` (for a fit with strata),
#'   `probability`, `estimate`, `lower` and `upper`; `as.data.frame()` a data
#'   frame with the columns `curve`, `profile`, `stratum` and those of the
#'   table of [cox_survival()].
#' @name cox_survival-methods
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
#' print(s)
#' summary(s, times = c(5, 10, 40))
#' summary(s, times = c(5, 10, 40), extend = TRUE)
#' quantile(s, probs = c(0.25, 0.5))
#' head(as.data.frame(s))
NULL

#' @rdname cox_survival-methods
#' @export
print.cox_survival <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
    q <- quantile(x, probs = 0.5)
    level <- format(x$conf_level, digits = 3)
    labels <- curve_labels(x)
    cols <- list(profile = labels$profile,
                 stratum = if (x$nstrata > 1L) labels$stratum,
                 n = format_plain(x$curves$n), events = format_plain(x$curves$events),
                 median = format_digits(q$estimate, digits),
                 lower = format_digits(q$lower, digits),
                 upper = format_digits(q$upper, digits))
    cols <- cols[!vapply(cols, is.null, NA)]
    names(cols)[names(cols) == "lower"] <- paste0(level, " lower")
    names(cols)[names(cols) == "upper"] <- paste0(level, " upper")
    k <- nrow(x$curves)
    cat(if (inherits(x, "cox_adjusted_survival")) "Adjusted survival curves"
        else "Survival curves", " from a Cox model fit (", k, " curve",
        if (k != 1L) "s", "; ", x$conf_type, " intervals)\n", sep = "")
    cat(table_lines(cols, rep(1L, k)), sep = "\n")
    invisible(x)
}

#' @rdname cox_survival-methods
#' @export
summary.cox_survival <- function(object, times, extend = FALSE, ...) {
    check_flag(extend, "extend")
    if (missing(times))
        return(structure(list(table = as.data.frame(object),
                              conf_level = object$conf_level,
                              labels = curve_labels(object)$full),
                         class = "summary.cox_survival"))
    s <- cox_survival(object$fit, object$newdata, times = times,
                      conf_level = object$conf_level,
                      conf_type = object$conf_type, strata = object$strata,
                      variance = if (is.null(object$variance)) c("model", "robust")
                                 else object$variance)
    # the curves of the object, in case their strata were chosen
    tab <- as.data.frame(s)
    # past the last time of its stratum's fitted rows a curve is unknown
    if (!extend)
        tab <- unknown_past(tab, follow_up_end(object$fit)[as.integer(tab$stratum)])
    structure(list(table = tab, conf_level = object$conf_level,
                   extend = extend, labels = curve_labels(s)$full),
              class = "summary.cox_survival")
}

# The table of a summary with its estimates NA at times past `end` (one end
# per row, or one for all).
unknown_past <- function(tab, end,
                         cols = c("surv", "cumhaz", "std_err", "lower", "upper")) {
    past <- tab$time > end
    for (v in cols) tab[[v]][past] <- NA_real_
    tab
}

# The last time (the stop time of interval data), event or censoring, of
# the fitted rows of each stratum, by stratum code.
follow_up_end <- function(fit) {
    o <- fit$order
    code <- if (is.null(fit[["strata"]])) rep(1L, length(o))
            else as.integer(fit[["strata"]][o])
    levels <- if (is.null(fit$strata_levels)) 1L else length(fit$strata_levels)
    end <- rep(-Inf, levels)
    # the sorted rows run by stratum and then time: each run's last is its end
    last <- c(code[-1L] != code[-length(code)], TRUE)
    end[code[last]] <- fit[["time"]][o[last]]
    end
}

#' @rdname cox_survival-methods
#' @export
print.summary.cox_survival <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       ...) {
    tab <- x$table
    cols <- list(time = format_digits(tab$time, max(digits, 7L)),
                 n_risk = format_plain(tab$n_risk),
                 n_event = format_plain(tab$n_event),
                 n_censor = format_plain(tab$n_censor),
                 surv = format_digits(tab$surv, digits),
                 std_err = format_digits(tab$std_err, digits),
                 lower = format_digits(tab$lower, digits),
                 upper = format_digits(tab$upper, digits))
    # each curve a table of its own under a title line, all written at once
    first <- which(!duplicated(tab$curve))
    titles <- paste0(x$labels[tab$curve[first]], ":")
    cat(table_lines(cols, tab$curve, titles), sep = "\n")
    invisible(x)
}

#' @rdname cox_survival-methods
#' @export
quantile.cox_survival <- function(x, probs = c(0.25, 0.5, 0.75), ...) {
    if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) ||
        any(probs <= 0 | probs >= 1))
        stop("'probs' must be numbers between 0 and 1", call. = FALSE)
    info <- x$curves
    k <- nrow(info)
    m <- length(probs)
    # each row of values: its curve and its time
    curve <- rep.int(seq_len(k), info$size)
    time <- x$steps$time[curve_step_rows(info)]
    # the first time of each curve at which v is at most 1 - p, for every p:
    # one pass over the values per probability
    first_time <- function(v) {
        out <- matrix(NA_real_, m, k)
        for (j in seq_len(m)) {
            hit <- which(v <= 1 - probs[j])
            hit <- hit[!duplicated(curve[hit])]
            out[j, curve[hit]] <- time[hit]
        }
        as.vector(out)
    }
    at <- rep(seq_len(k), each = m)
    labels <- curve_labels(x)
    cols <- list(profile = labels$profile[at],
                 stratum = if (x$nstrata > 1L && !isTRUE(x$by_group))
                               labels$stratum[at],
                 probability = rep(as.double(probs), k),
                 estimate = first_time(x$values$surv),
                 lower = first_time(x$values$lower),
                 upper = first_time(x$values$upper))
    if (isTRUE(x$by_group)) names(cols)[1L] <- "group"
    out <- do.call(plain_frame, cols[!vapply(cols, is.null, NA)])
    attr(out, "conf_level") <- x$conf_level
    class(out) <- c("cox_survival_quantile", "data.frame")
    out
}

#' @rdname cox_survival-methods
#' @export
print.cox_survival_quantile <- function(x, digits = max(3L, getOption("digits") - 3L),
                                        ...) {
    level <- attr(x, "conf_level")
    cat("Quantiles of survival curves (time by which a share of the ",
        if (!is.null(x$group)) "group" else "profile", " had the event", if (!is.null(level))
            paste0("; ", format(level, digits = 3), " intervals"), ")\n",
        sep = "")
    cols <- lapply(unclass(x), function(v)
        if (is.double(v)) format_digits(v, digits) else as.character(v))
    cat(table_lines(cols, rep(1L, nrow(x))), sep = "\n")
    invisible(x)
}

# The rows of `steps` of every curve, the curves one after another.
curve_step_rows <- function(info) {
    total <- sum(info$size)
    starts <- cumsum(c(0L, info$size))[seq_len(nrow(info))]
    seq_len(total) - rep.int(starts, info$size) +
        rep.int(info$first - 1L, info$size)
}

# Numbers as text, each to `digits` significant digits on its own: a
# rounded number is never padded with zeros to match the others (1.0155187
# at 4 digits is "1.016", beside "12.5").  Numbers with more integer digits
# than `digits` are written whole rather than with an exponent.
format_digits <- function(v, digits) {
    v <- as.double(v)
    out <- sprintf("%.*g", as.integer(digits), v)
    big <- which(is.finite(v) & abs(v) >= 10^digits & abs(v) < 1e15)
    out[big] <- sprintf("%.0f", v[big])
    out
}

# Counts as text.
format_plain <- function(v) {
    out <- as.character(v)
    out[is.na(v)] <- "NA"
    out
}

# The lines of one or more tables: `cols` a named list of text columns of
# equal length, `group` the table of each row (consecutive, ascending), and
# optional titles, one per table, each written above its table and each
# table followed by an empty line.  Every column is right-aligned to its
# widest entry (or name) within its own table.
table_lines <- function(cols, group, titles = NULL) {
    groups <- unique(group)
    g <- match(group, groups)
    n_g <- length(groups)
    labels <- names(cols)
    # sprintf() pads to a width in bytes: widen by the bytes beyond one per
    # character
    padded <- function(v, width) {
        extra <- nchar(v, "bytes") - nchar(v, "chars")
        list(as.integer(width + extra), v)
    }
    head_args <- body_args <- list()
    for (j in seq_along(cols)) {
        v <- cols[[j]]
        width <- pmax(nchar(labels[j]), tapply_max(nchar(v), g, n_g))
        body_args <- c(body_args, padded(v, width[g]))
        head_args <- c(head_args, padded(rep(labels[j], n_g), width))
    }
    fmt <- paste(rep("%*s", length(cols)), collapse = " ")
    body <- if (length(g)) do.call(sprintf, c(list(fmt), body_args)) else character()
    head <- do.call(sprintf, c(list(fmt), head_args))
    if (is.null(titles)) return(c(head[1L], body))
    # per table: title, header, rows, empty line
    size <- tabulate(g, n_g)
    lines <- character(length(body) + 3L * n_g)
    start <- cumsum(c(0L, size + 3L))[seq_len(n_g)]
    lines[start + 1L] <- titles
    lines[start + 2L] <- head
    within <- seq_along(g) - rep.int(cumsum(c(0L, size))[seq_len(n_g)], size)
    lines[start[g] + 2L + within] <- body
    lines
}

# The largest value of v in each of the groups 1 .. n_g.
tapply_max <- function(v, g, n_g) {
    out <- integer(n_g)
    if (length(v) == 0L) return(out)
    o <- order(g, v, method = "radix")
    last <- c(g[o][-1L] != g[o][-length(o)], TRUE)
    out[g[o][last]] <- v[o][last]
    out
}

#' @rdname cox_survival-methods
#' @export
as.data.frame.cox_survival <- function(x, row.names = NULL, optional = FALSE,
                                       ...) {
    info <- x$curves
    curve <- rep.int(info$curve, info$size)
    steps <- curve_step_rows(info)
    data.frame(curve = curve, profile = info$profile[curve],
               stratum = info$stratum[curve],
               x$steps[steps, -1L, drop = FALSE], x$values,
               stringsAsFactors = FALSE, row.names = NULL)
}

# The label of each curve, the same in the plots, print(), summary() and
# quantile(): its profile (see plot_profile_labels()), its stratum ("name=value"
# for strata of one variable) and both.
curve_labels <- function(x) {
    # curves of groups (Kaplan-Meier) are named by their group alone
    if (isTRUE(x$by_group)) {
        g <- as.character(x$curves$stratum)
        return(list(profile = g, stratum = g, full = g))
    }
    profile <- plot_profile_labels(x)
    stratum <- as.character(x$curves$stratum)
    by <- x$fit$strata_by
    if (x$nstrata > 1L && is.character(by) && length(by) == 1L &&
        !grepl(",", by, fixed = TRUE)) {
        plain <- !grepl("=", stratum, fixed = TRUE)
        stratum[plain] <- paste0(by, "=", stratum[plain])
    }
    full <- if (x$nstrata > 1L) paste0(profile, ", ", stratum) else profile
    list(profile = profile, stratum = stratum, full = full)
}

## ---- predict() at each row's own time -------------------------------------------

# The survival, cumulative hazard or expected number of events of each row
# at its own time, with standard errors: for row i with centred covariates
# c_i, relative risk r_i and time t_i in stratum s_i, Lambda_i =
# r_i L0_s(t_i); its standard error is that of cox_survival() for the
# profile c_i at t_i, from A(t) of the walk: h_i = c_i L0(t_i) - A(t_i).
# For interval data the row's hazard is that accumulated over its own
# interval (start_i, t_i]: every term is the difference of its values at
# t_i and at start_i.
predict_survival <- function(object, newdata, type, se.fit, offset, time = NULL,
                             strata = NULL, start = NULL, variance = "model") {
    check_survival_fit(object)
    intervals <- isTRUE(object$intervals)
    own <- missing(newdata) || is.null(newdata)
    if (!intervals && !is.null(start))
        stop("'start' is for fits of interval (start, stop] data; this fit ",
             "has no start times", call. = FALSE)
    if (own) {
        if (!is.null(offset) || !is.null(time) || !is.null(strata) ||
            !is.null(start))
            stop("'", if (!is.null(offset)) "offset" else if (!is.null(time))
                 "time" else if (!is.null(strata)) "strata" else "start",
                 "' is for the rows of 'newdata'; the ",
                 "fit's own rows use the fit's own", call. = FALSE)
        x <- stats::model.matrix(object)
        off <- object[["offset"]]
        time <- object[["time"]]
        if (intervals) start <- object[["start"]]
        code <- if (is.null(object[["strata"]])) rep(1L, length(time))
                else as.integer(object[["strata"]])
        names <- case_names(object)
    } else {
        formula_fit <- !is.null(object$terms)
        if (formula_fit) {
            if (!is.data.frame(newdata))
                stop("'newdata' must be a data frame for a fit from cox_fit()",
                     call. = FALSE)
            d <- newdata_design(object, newdata)
            x <- d$x
            off <- d$offset + newdata_offset(offset, nrow(x))
        } else {
            x <- newdata_matrix(object, newdata)
            off <- newdata_offset(offset, nrow(x))
        }
        time <- if (!is.null(time)) newdata_time_values(time, nrow(x))
                else if (formula_fit) newdata_times(object, newdata, type)
                else stop("type = \"", type, "\" for 'newdata' needs the time ",
                          "of each row: give 'time' (a matrix fit has no ",
                          "response to read it from)", call. = FALSE)
        if (intervals) {
            start <- if (!is.null(start))
                         newdata_time_values(start, nrow(x), "start")
                     else if (formula_fit)
                         newdata_times(object, newdata, type, "start")
                     else stop("type = \"", type, "\" for 'newdata' of an ",
                               "interval fit needs the start of each row: ",
                               "give 'start' (a matrix fit has no response ",
                               "to read it from)", call. = FALSE)
            bad <- which(!(start < time))
            if (length(bad))
                stop("'start' must be less than the time of each row of ",
                     "'newdata' (row ", bad[1L], ")", call. = FALSE)
        }
        code <- if (is.null(object$strata_levels)) rep(1L, nrow(x))
                else newdata_strata(object, if (formula_fit) newdata else x,
                                    strata)
        if (anyNA(code) && !is.null(object$strata_levels))
            stop("type = \"", type, "\" for 'newdata' needs the stratum of each ",
                 "row: give 'strata'", if (!is.null(object$strata_columns))
                 paste0(", or the strata's columns (",
                        paste(object$strata_columns, collapse = ", "),
                        ") in 'newdata'"), call. = FALSE)
        names <- rownames(newdata)
    }
    b <- survival_coef(object)
    w <- survival_walk(object, with_mean = se.fit)
    at <- last_event_row(w, code, time)
    from <- if (intervals) last_event_row(w, code, start)
    # the walk's value at rows `at`, 0 at row 0
    pick <- function(v, at) c(0, v)[at + 1L]
    # a walk's value over each row's follow-up: at its time, less that at
    # its start for interval data
    over <- function(v) {
        value <- pick(v, at)
        if (intervals) value <- value - pick(v, from)
        value
    }
    cz <- x - rep(reference_means(object), each = nrow(x))
    # relative to the walk's baseline, at the fit's shifted offsets
    shift <- offset_shift(object)
    off <- if (own) shifted_offsets(object) else if (shift != 0) off - shift else off
    risk <- exp(off + if (length(b)) drop(cz %*% b) else 0)
    L0 <- over(w$cumhaz)
    cumhaz <- risk * L0
    value <- if (type == "survival") exp(-cumhaz) else cumhaz
    if (type == "expected" && own) {
        # the fitted rows' expected events as the martingale residuals count
        # them: an event tied with others under Efron ties leaves the risk
        # set gradually over its own tied set
        m <- fit_residual_walk(object, "martingale")
        fitted <- which(!is.na(m))
        value[fitted] <- object[["status"]][fitted] - m[fitted]
    }
    names(value) <- names
    pad <- function(v) if (own) stats::napredict(object$na.action, v) else v
    if (!se.fit) return(pad(value))
    p <- length(b)
    # (without variance there is no A(t): h'Vh is 0 whatever h is)
    h <- cz * L0
    if (nrow(w$mean) > 0L) {
        mean <- rbind(0, w$mean)
        A <- mean[at + 1L, , drop = FALSE]
        if (intervals) A <- A - mean[from + 1L, , drop = FALSE]
        h <- h - A
    }
    if (variance == "robust") {
        se <- risk * robust_row_se(object, w, at, from, h)
    } else {
        quad <- if (p > 0L) rowSums((h %*% object$var) * h) else 0
        se <- risk * sqrt(pmax(over(w$cumvar), 0) + pmax(quad, 0))
    }
    if (type == "survival") se <- se * value
    names(se) <- names
    list(fit = pad(value), se.fit = pad(se))
}

# The walk's row of the last event time at or before each time in the
# row's stratum (`code`; 0: none, NA for NA times), found by a binary
# search within the stratum's run of the walk's rows.
last_event_row <- function(w, code, time) {
    levels <- max(0L, as.integer(w$strata[, 1L]), code, na.rm = TRUE)
    .Call("cox_last_event", as.integer(w$stratum), as.double(w$time),
          as.integer(levels), as.integer(code), as.double(time),
          PACKAGE = "tolvanex")
}

# Times given for the rows of newdata.
newdata_time_values <- function(time, n, name = "time") {
    if (!is.numeric(time) || length(time) != n || anyNA(time) ||
        any(!is.finite(time)))
        stop("'", name, "' must be finite numbers, one per row of 'newdata' (",
             n, ")", call. = FALSE)
    as.double(time)
}

# The times of the rows of newdata: the time column of the response of the
# formula (its first column, or its second, the stop, for interval data;
# `which = "start"` gives the first of interval data), evaluated in newdata.
newdata_times <- function(object, newdata, type, which = "time") {
    lhs <- object$terms[[2L]]
    column <- if (which == "start") 2L else if (isTRUE(object$intervals)) 3L else 2L
    expr <- if (is.call(lhs) && identical(lhs[[1L]], quote(cbind)) &&
                length(lhs) > column) lhs[[column]]
    vars <- if (!is.null(expr)) all.vars(expr)
    what <- if (which == "start") "start" else "time"
    if (is.null(expr) || !all(vars %in% names(newdata)))
        stop("type = \"", type, "\" needs the ", what, " of each row: 'newdata' ",
             "must hold ", if (length(vars)) sQuote(vars, FALSE) else
             paste0("the ", what, "s"), ", the ", what, " of the response",
             if (which == "start") ", or give 'start'", call. = FALSE)
    time <- eval(expr, newdata, environment(object$terms))
    if (!is.numeric(time) || length(time) != nrow(newdata))
        stop("the ", what, "s in 'newdata' must be numeric, one per row",
             call. = FALSE)
    as.double(time)
}
