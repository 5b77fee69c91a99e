#' Fit a Cox proportional hazards model
#'
#' Fits a Cox model to right-censored survival data, or to data in
#' counting-process form, by maximising the log partial likelihood with
#' Newton-Raphson iteration and step halving. The
#' formula is handled as by [stats::lm()]: factors and interactions expand
#' through [stats::model.frame()] and [stats::model.matrix()] (without an
#' intercept, which the Cox model does not have), and `subset`, `weights`
#' and `offset` are evaluated in `data`.
#'
#' Rows with missing values in the response, the covariates, the weights, the
#' offset or the strata are handled by `na.action` (by default they are
#' dropped, see [stats::na.omit()]). Infinite times or covariates, status
#' values other than 0 and 1, negative weights and an empty data set are
#' errors.
#'
#' \strong{Rows with weight 0} are left out before the fit: a fit with such
#' rows is identical to the fit without them, and `n` and `nevent` count the
#' rows with positive weight. Under the Efron method an integer weight k is
#' not the same as k copies of the row: k copies are k tied events, whose risk
#' leaves the risk set gradually over the k terms of their tied set, while one
#' row of weight k is a single event that enters its tied set once, with
#' weight k.
#'
#' \strong{The same bits whatever the row order.} Within each stratum the rows
#' are sorted by time, and rows tied on stratum and time by status, start
#' time (interval data), weight, offset and then the covariates in column
#' order, so that any permutation of the rows gives identical coefficients,
#' variance, log likelihood and score.
#'
#' \strong{Offsets.} The partial likelihood does not change when a constant is
#' added to every linear predictor, so the offsets are shifted by their
#' largest value (over the rows fitted) before the fit; the fit keeps, and
#' `predict()` uses, the offsets as given. The compiled fit caps every linear
#' predictor to [-200, 22] so that risks neither overflow nor vanish; when a
#' row lies outside that range at the initial or the final coefficients, a
#' warning says how many, that the estimates are approximate, and which
#' covariate contributes most to those rows.
#'
#' \strong{Aliased columns.} A covariate column that is linearly dependent on
#' earlier columns, from the start or only at the estimate, gets an `NA`
#' coefficient with a warning, like an aliased term in [stats::lm()], and the
#' model is refitted without it (again, until the columns left have full
#' rank), so that every coefficient, variance and prediction reported is that
#' of the model without the aliased columns. The rank that the decomposition
#' of the information matrix reports decides: a variance that underflows to
#' zero is not an aliased column.
#'
#' \strong{Degenerate data.} Data without events, and data without information
#' about the coefficients (at every event time the rows at risk in its stratum
#' have the same covariate values, as with a single row, one row per stratum,
#' or a single event at the largest time), are errors. A coefficient is
#' reported as running off to infinity (a group without events, a single event
#' at an extreme covariate value, a covariate that separates events from
#' censored times) when the log hazard ratio it gives across the observed range
#' of its covariate exceeds 10, \eqn{|\beta_j| (\max_i x_{ij} - \min_i x_{ij}) > 10}
#' (a hazard ratio above 22000), while its Wald statistic is below 2,
#' \eqn{|\beta_j| / se_j < 2}: along such a coefficient the likelihood keeps
#' rising, leaving an estimate that is both large and uncertain, whereas a real
#' effect of that size is estimated precisely. The fit's convergence test is
#' relative to the log partial likelihood, which cannot pass at 0: a fit that
#' reaches the iteration limit with a log partial likelihood within `eps` of 0
#' counts as converged. Nor can it pass while step halving runs, and near the
#' maximum a step can come out worse by rounding alone: a fit that reaches the
#' iteration limit where a Newton step would gain at most
#' \eqn{\max(\epsilon |\ell|, 64 \epsilon_m |\ell|)}{max(eps |l|, 64 eps_m |l|)} (half the score
#' statistic \eqn{U' I^{-1} U} at its coefficients; \eqn{\ell}{l} the log
#' partial likelihood, \eqn{\epsilon}{eps} the `eps` of [cox_control()],
#' \eqn{\epsilon_m}{eps_m} the machine epsilon) has a log likelihood that
#' stopped changing within its rounding error: it counts as converged, with
#' a note (`convergence_note`, printed) rather than a warning. Estimates that come out non-finite (covariates too
#' large for the risk-set sums) are an error.
#'
#' \strong{Robust variance.} With `cluster`, or `robust = TRUE` for every
#' row its own cluster, the fit also has the robust (sandwich) variance of
#' the coefficients, which stays valid when the rows of a cluster are
#' correlated (several rows per subject, families, centres) or the model is
#' misspecified:
#' \deqn{V_R = \sum_c D_c D_c' = V B V, \quad D_c = V g_c, \quad
#'   B = \sum_c g_c g_c', \quad g_c = \sum_{i \in c} w_i L_i,}{V_R = sum_c
#'   D_c D_c' = V B V, D_c = V g_c, B = sum_c g_c g_c', g_c = sum_{i in c}
#'   w_i L_i,}
#' where \eqn{L_i} is the score residual of row \eqn{i} (see
#' [residuals.cox_fit()]), \eqn{w_i} its case weight and \eqn{V} the
#' model-based variance: \eqn{D_c} is the sum of the cluster's dfbeta
#' residuals, so that for the estimated coefficients \eqn{V_R} is
#' `crossprod(residuals(fit, "dfbeta", collapse = cluster))`. There is no
#' small-sample factor. The clusters are counted over the rows with
#' positive weight: a single one is an error, and \eqn{G} clusters for
#' \eqn{G} or more estimated coefficients give a warning that the robust
#' variance is singular (the clusters' score sums add up to zero, so its
#' rank is at most \eqn{G - 1}). Non-integer case weights without `cluster`
#' or `robust = TRUE` leave the fit without a robust variance, but its tests
#' ([summary()][summary.cox_fit], [anova()][anova.cox_fit], `drop1()`,
#' `add1()`, [cox_ph_test()]) use the one `robust = TRUE` gives. Rows with weight 0
#' add nothing, and `subset` and `na.action` remove a row's cluster with the
#' row. The sums run over the rows in the fit's sorted order and over the
#' clusters in the sorted order of their values (of their levels, for a
#' factor), so that the robust variance does not depend on the order of the
#' rows, bit for bit. The fit keeps both variances: [vcov()][cox_fit-methods]
#' gives the robust one and `vcov(fit, type = "model")` the model-based one;
#' [summary()][summary.cox_fit] shows both standard errors and uses the robust
#' one for the z statistics, p-values, intervals and the Wald test, and adds
#' the robust score test \eqn{U(\beta_0)' B(\beta_0)^{-1} U(\beta_0)}, the
#' score \eqn{U} and \eqn{B} evaluated at the initial coefficients
#' \eqn{\beta_0}. Standard errors of predictions (except, by default, those
#' over the rows' own intervals of interval data), survival curves and the
#' baseline hazard use the robust variance as well, by default (their
#' `variance` argument).
#'
#' \strong{Intervals: time-varying covariates, delayed entry, repeated
#' events.} With a response `cbind(start, stop, status)` each row is an
#' interval (`start`, `stop`] of a subject's follow-up: the subject is at risk
#' in that row at the times \eqn{t} with `start` \eqn{< t \le} `stop`, with
#' the covariates of the row, and `status` says whether an event ended the
#' interval. A covariate measured again during follow-up gives a new row from
#' that time on, a subject who enters the study late has a first `start` at
#' its entry time (left truncation; with age as the time scale, the age at
#' entry), and a subject with several events has one interval ending at each.
#' [cox_split()] cuts follow-up into such rows at given times and
#' [cox_merge_measurements()] builds them from a table of measurements. The
#' risk set at an event time is every row at risk then, so the fit is that of
#' the right-censored data whenever the rows of a subject join up without
#' gaps (splitting a follow-up changes nothing). Rows of one subject are not
#' independent observations: standard errors that allow for it need the
#' robust variance clustered on the subject, `cluster = id` for a column
#' `id` naming the subject of each row. For interval data its score
#' residuals are those of [residuals()][residuals.cox_fit], in which a
#' row counts only the event times \eqn{s} with `start` \eqn{< s \le} `stop`;
#' summed over a subject's rows they are the subject's (so a follow-up split
#' into pieces gives the robust variance of the unsplit one). Survival curves,
#' residuals, the proportional-hazards test and the concordance read the same
#' risk sets. `time` in
#' the kept data is the stop time, and the fit also keeps `start`.
#'
#' \strong{Subjects.} Without `id` the rows are counted: `n` is the number of
#' (start, stop] rows, and a row that ends without an event is censored
#' even when the same subject goes on in another row. With `id` naming the
#' subject of each row, print and summary give `n` as the number of subjects
#' (`n_id`; `n` itself stays the number of rows), and in the `n_censor` of
#' [cox_baseline_hazard()] and [cox_survival()] a row counts as censored only
#' when it ends without an event and is its subject's last row, one that no
#' other row of the subject follows (has a larger stop time): a piece of
#' split follow-up that ends at a cut is not censored. `id` changes no
#' estimate; for the robust variance clustered on the subject give
#' `cluster` too.
#'
#' \strong{Strata.} Strata are formed from the values of their variables:
#' distinct values are distinct strata even when they print alike (0.3 and
#' 0.1 + 0.2, 1e16 and 1e16 + 2), and the labels of such levels get the
#' digits that tell them apart. A formula passed through a variable
#' (`s <- ~ centre; cox_fit(..., strata = s)`) is kept in the fit and its
#' call, so that reassigning `s` changes nothing. The strata of new rows (in
#' [predict()][predict.cox_fit], [cox_survival()] and [cox_concordance()])
#' never depend on the other new rows: when the strata were bare columns or
#' their combinations (`~ centre + sex`, `centre`, `"centre"`), a new row's
#' values of those columns in `newdata` give its stratum, matched on the
#' values; strata formed by an expression (`~ I(age > median(age))`, whose
#' value for a row depends on all the rows) are not formed again from
#' `newdata`, and the new rows' strata are given as `strata`: the values of
#' the strata's variables (a vector, or a list with one per variable) or the
#' levels' labels.
#'
#' \strong{Kept data.} By default the fit keeps what residuals, survival
#' curves and tests need: the model frame (formula fits) or the covariate
#' matrix (matrix fits, without copying it), the times, status, weights,
#' offsets and stratum codes in the caller's row order, and `order`, the rows
#' fitted in their sorted order. `keep_data = FALSE` keeps none of it, for
#' large data; `predict()` without `newdata` and `model.matrix()` then give an
#' error saying so. Such a fit with case weights that are not all whole
#' numbers (and neither `cluster` nor `robust`) forms at once the sandwich
#' with every row its own cluster that its summary and tests use, and keeps
#' it as `weights_robust` (`robust_var`, `robust_score`, `n_clusters`);
#' `vcov()` stays model-based.
#'
#' @param formula A formula `cbind(time, status) ~ terms`, where `time` holds
#'   follow-up times and `status` is 1 (or `TRUE`) for an event and 0 (or
#'   `FALSE`) for a censored observation; or `cbind(start, stop, status) ~
#'   terms` for intervals (`start`, `stop`] of follow-up (see Details). Terms
#'   may include `offset()`.
#' @param data A data frame (or environment) holding the variables of the
#'   formula, the strata, weights and offset.
#' @param strata `NULL` for a single stratum; a one-sided formula such as
#'   `~ centre`, `~ centre + sex` or `~ cut(age, 3)`, whose variables and
#'   expressions are evaluated in `data`; a column of `data` named bare
#'   (`strata = centre`) or as a string (`strata = "centre"`, or several
#'   names); or a vector, or a list of vectors, with one value per
#'   row of `data`. Several variables define strata by their interaction (the
#'   combinations that occur). Date-times are accepted; matrices and lists are
#'   not strata. Each stratum has its own baseline hazard. See Strata for how
#'   strata are formed and how new rows get theirs.
#' @param weights Optional non-negative case weights, evaluated in `data`.
#' @param offset Optional offset, evaluated in `data`: a term with coefficient 1
#'   in the linear predictor.
#' @param subset Optional expression selecting the rows to use, evaluated in
#'   `data`.
#' @param na.action How rows with missing values are handled; by default
#'   `getOption("na.action")`, normally [stats::na.omit()].
#' @param ties `"efron"` (the default) or `"breslow"`: how tied event times are
#'   handled.
#' @param init `NULL` (all zero) or initial coefficients, one per column of the
#'   model matrix.
#' @param control Numerical settings, from [cox_control()] (or a list of its
#'   arguments).
#' @param keep_data If `TRUE` (the default) the fit keeps the data that residuals,
#'   survival curves and tests need (see Details); `FALSE` keeps none, for
#'   large data.
#' @param cluster `NULL`, or the cluster of each row: a column of `data` named
#'   bare (`cluster = id`) or as a string (`cluster = "id"`), or a vector or
#'   factor with one value per row of `data`, evaluated in `data` like
#'   `weights`. `NA` is an error. The fit then
#'   has a robust variance (see Details).
#' @param robust If `TRUE`, the robust variance with every row its own cluster
#'   (implied by `cluster`).
#' @param id For interval data, the subject of each row: a column of `data`
#'   named bare (`id = subject`) or as a string, or a vector or factor with
#'   one value per row of `data`, evaluated in `data` like `cluster`. `NA` is
#'   an error, and the rows of a subject must not overlap within a stratum.
#'   When not given, the column that `data` names as its id (the output of
#'   [cox_split()] with `id`) is used; `id = NULL` uses none. See Subjects.
#' @return An object of class `"cox_fit"`, a list with components
#'   \describe{
#'     \item{coefficients}{the estimated coefficients, `NA` for columns dropped
#'       as linearly dependent;}
#'     \item{var}{the variance matrix of the coefficients (the inverse of the
#'       information matrix), with zero rows and columns for dropped columns;}
#'     \item{loglik}{the log partial likelihood at `init` and at the fit;}
#'     \item{score}{the score test statistic at `init`;}
#'     \item{u}{the score vector at the fit (`NA` for dropped columns);}
#'     \item{means}{the column means of the covariates over the rows fitted;}
#'     \item{iter, flag, converged}{iterations used, the status of the compiled
#'       fit (the rank of the information matrix, negative if it was
#'       indefinite, 1000 if the iteration limit was reached) and whether it
#'       converged;}
#'     \item{aliased}{which coefficients were dropped;}
#'     \item{n, nevent, nstrata}{rows fitted (with positive weight), their
#'       events, and strata;}
#'     \item{n_id, id_by, id}{with `id`: the number of subjects among the
#'       rows fitted, what defined them, and with `keep_data` the id of each
#'       kept row (indexed as `time` is);}
#'     \item{n_zero_weight, weighted}{rows left out for weight 0, and whether
#'       any weight differs from 1;}
#'     \item{strata_levels, strata_by}{the strata's levels and what defined
#'       them (`NULL` without strata);}
#'     \item{strata_key, strata_columns, strata_variables}{the values that
#'       define each stratum, and either the columns they are (bare columns)
#'       or the variables of the expressions that formed them: what new rows
#'       are matched with;}
#'     \item{convergence_note}{`NULL`, or how a fit that reached the
#'       iteration limit converged;}
#'     \item{offset_shift}{the constant subtracted from the offsets;}
#'     \item{weighted_means}{the means of the covariates with the case
#'       weights over the rows fitted, the reference profile of the survival
#'       curves and centred predictions;}
#'     \item{ties, init, control, keep_data}{the settings;}
#'     \item{time, status, weights, offset, strata, order}{with `keep_data`:
#'       the data in the caller's row order, and the rows fitted in their
#'       sorted order;}
#'     \item{start, intervals}{with `keep_data` and a response with start
#'       times: the start times, in the caller's row order; and whether the
#'       response had start times;}
#'     \item{x, model}{with `keep_data`: the covariate matrix (matrix fits)
#'       or the model frame (formula fits);}
#'     \item{robust_var, robust_score, cluster_by, n_clusters}{with `cluster`
#'       or `robust = TRUE`: the robust variance matrix (zero rows and
#'       columns for dropped columns), the robust score test statistic, what
#'       defined the clusters (`NULL` for every row its own) and their
#'       number;}
#'   }
#'   and `call`, for formula fits also `formula`, `terms`, `xlevels`,
#'   `contrasts` and `na.action`. Methods: `print`,
#'   [summary()][summary.cox_fit], `coef`, `vcov`, `logLik`, `nobs`,
#'   `confint`, [predict()][predict.cox_fit],
#'   [residuals()][residuals.cox_fit], `model.matrix`, `fitted`,
#'   `deviance`, `weights`, and for formula fits [anova()][anova.cox_fit],
#'   `extractAIC`, `drop1`, `add1`, `step`, `update`, `terms`, `formula` and
#'   `model.frame`.
#' @seealso [cox_fit_matrix()] for covariates given as a matrix,
#'   [cox_control()], [summary.cox_fit()], [predict.cox_fit()].
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' fit
#' summary(fit)
#'
#' # Breslow ties, and matched pairs as strata
#' cox_fit(cbind(time, status) ~ group, data = leukemia, ties = "breslow",
#'         strata = ~ pair)
#'
#' # strata from an expression, evaluated in data
#' cox_fit(cbind(time, status) ~ group, data = leukemia,
#'         strata = ~ I(pair <= 10))
#'
#' # a robust variance for the matched pairs
#' summary(cox_fit(cbind(time, status) ~ group, data = leukemia, cluster = pair))
#' # follow-up cut at weeks 10 and 20: the same fit, from (start, stop] rows
#' pieces <- cox_split(leukemia, cuts = c(10, 20))
#' cox_fit(cbind(start, time, status) ~ group, data = pieces)
#' @export
cox_fit <- function(formula, data, strata = NULL, weights, offset, subset,
                    na.action, ties = c("efron", "breslow"), init = NULL,
                    control = cox_control(), keep_data = TRUE, cluster = NULL,
                    robust = FALSE, id) {
    ties <- check_ties(ties)
    keep_data <- check_flag(keep_data, "keep_data")
    robust <- check_flag(robust, "robust")
    call <- match.call()
    env <- parent.frame()
    if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
        stop("'formula' must be a two-sided formula: cbind(time, status) ~ terms",
             call. = FALSE)
    if (missing(data)) data <- NULL
    if (!is.null(data) && !is.list(data) && !is.environment(data))
        stop("'data' must be a data frame, a list or an environment",
             call. = FALSE)
    if (!missing(na.action) && !is.null(na.action) && !is.function(na.action) &&
        !(is.character(na.action) && length(na.action) == 1L && !is.na(na.action) &&
          exists(na.action, env, mode = "function")))
        stop("'na.action' must be a function, or the name of one such as \"na.omit\"",
             call. = FALSE)
    where <- if (is.null(data)) environment(formula) else data
    check_response_types(formula, where)

    # strata, like weights and subset, are evaluated in data; names of
    # columns given as strings stand for those columns
    strata_expr <- substitute(strata)
    strata_value <- strata_names(eval(strata_expr, where, env), data, env)
    strata_f <- strata_factor(strata_value, where, env)
    # a formula is kept in the call itself, so that the fit does not change
    # when the variable that held it does
    if (inherits(strata_value, "formula")) call$strata <- strata_value
    # so is the subject of each row, which also travels in the model frame
    id_given <- subject_argument(!missing(id), substitute(id), data,
                                 where, env)
    # so is cluster, which travels in the model frame too
    cluster_expr <- substitute(cluster)
    cluster_value <- eval(cluster_expr, where, env)
    cluster_by <- short_deparse(cluster_expr)
    # a string naming a column of data stands for that column, as for
    # strata and id
    if (is.character(cluster_value) && length(cluster_value) == 1L &&
        !is.na(cluster_value) && is.data.frame(data) &&
        cluster_value %in% names(data) && nrow(data) != 1L) {
        cluster_by <- cluster_value
        cluster_value <- data[[cluster_value]]
    }
    if (!is.null(cluster_value)) {
        cluster_value <- cluster_vector(cluster_value)
        if (is.data.frame(data))
            check_length(cluster_value, nrow(data), "'cluster'")
    }

    # The model frame, built in the caller's frame as lm() does; the strata
    # travel in it as an extra variable so that subset and na.action apply.
    # Missing values are handled here rather than in model.frame(), so that
    # complete data are not copied by na.omit().
    mf <- match.call(expand.dots = FALSE)
    keep <- match(c("formula", "data", "subset", "weights", "offset"),
                  names(mf), 0L)
    mf <- mf[c(1L, keep)]
    mf$drop.unused.levels <- TRUE
    mf["na.action"] <- list(NULL)
    if (!is.null(strata_f)) mf$strata <- strata_f
    if (!is.null(cluster_value)) mf$cluster <- cluster_value
    if (!is.null(id_given$value)) mf$id <- id_given$value
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, env)
    # a missing cluster is an error rather than a row for na.action to drop
    if (!is.null(cluster_value)) check_cluster(mf[["(cluster)"]], nrow(mf))
    if (!is.null(id_given$value)) check_subjects(mf[["(id)"]], nrow(mf))
    mf <- apply_na_action(mf, if (missing(na.action)) NULL else na.action,
                          data, env)
    if (nrow(mf) == 0L)
        stop("no observations are left to fit (after 'subset' and the ",
             "removal of missing values)", call. = FALSE)

    terms <- attr(mf, "terms")
    # the response itself: model.response() would name its rows, turning
    # the row numbers into strings
    y <- mf[[attr(terms, "response")]]
    if (!is.matrix(y) || !(ncol(y) %in% 2:3) || !(is.numeric(y) || is.logical(y)))
        stop("the response must be numeric with two columns, ",
             "cbind(time, status), or three, cbind(start, stop, status)",
             call. = FALSE)
    n <- nrow(y)
    column_labels <- response_names[[ncol(y) - 1L]]
    time <- check_time(y[, ncol(y) - 1L], n, column_labels[["time"]])
    start <- if (ncol(y) == 3L)
        check_start(y[, 1L], time, n, column_labels[["start"]],
                    column_labels[["time"]])
    status <- check_status(y[, ncol(y)], n, column_labels[["status"]])

    weights <- check_weights(stats::model.weights(mf), n)
    # data without events are refused before the model matrix is built,
    # whose errors (a factor left with one level) would hide the reason
    check_events(status, weights)
    src <- formula_source(terms, mf)
    offset <- check_offset(stats::model.offset(mf), n)
    strata <- split_key(strata_codes(mf[["(strata)"]], n, from = strata_f))
    cluster <- mf[["(cluster)"]]
    id <- mf[["(id)"]]
    if (!is.null(id))
        check_subject_rows(id, start, time, strata$codes, weights,
                           implicit = if (isTRUE(id_given$implicit)) id_given$by)
    control <- check_control(control)
    init <- check_init(init, src$p)

    fit <- cox_engine(src, time, status, strata$codes, weights, offset, ties,
                      init, control, "the model matrix", start)
    if (robust || !is.null(cluster)) {
        fit <- add_robust(fit, src, time, status, strata$codes, weights, offset,
                          cluster, if (!is.null(cluster)) cluster_by, start)
    } else {
        fit <- keep_weights_robust(fit, keep_data, src, time, status,
                                   strata$codes, weights, offset, start)
    }
    fit <- keep_fit_data(fit, time, status, strata$codes, weights, offset,
                         keep_data, start)
    fit <- keep_subjects(fit, id, weights, keep_data, id_given$by)
    if (keep_data) fit$model <- mf
    if (!is.null(strata$codes)) {
        fit$strata_by <- strata_description(strata_value, strata_expr)
        fit <- keep_strata_form(fit, strata$key, strata_value, strata_expr)
    }
    fit$call <- call
    fit$formula <- stats::formula(terms)
    fit$terms <- terms
    fit$xlevels <- stats::.getXlevels(terms, mf)
    fit$contrasts <- src$contrasts
    fit$na.action <- attr(mf, "na.action")
    fit
}

# What the errors call the columns of a response of two and of three columns.
response_names <- list(
    c(time = "the survival time (first column of the response)",
      status = "the status (second column of the response)"),
    c(start = "the start time (first column of the response)",
      time = "the stop time (second column of the response)",
      status = "the status (third column of the response)"))

# The columns of a cbind(time, status) or cbind(start, stop, status) response
# checked for their types before cbind() turns a factor into its codes, as
# the matrix interface checks its time and status.  A column that evaluates to
# NULL would silently drop out of cbind().
check_response_types <- function(formula, where) {
    lhs <- formula[[2L]]
    if (!is.call(lhs) || !identical(lhs[[1L]], quote(cbind)) ||
        !(length(lhs) %in% 3:4))
        return(invisible())
    column_labels <- response_names[[length(lhs) - 2L]]
    env <- environment(formula)
    column <- function(k) {
        v <- eval(lhs[[k]], where, env)
        if (is.function(v))
            stop("the variable ", short_deparse(lhs[[k]]), " of the response ",
                 "was not found in 'data'", call. = FALSE)
        if (is.null(v))
            stop(column_labels[[k - 1L]], " is missing: ", short_deparse(lhs[[k]]),
                 " is NULL", if (length(lhs) == 4L && k == 3L)
                     "; a start time needs a stop time, cbind(start, stop, status)",
                 call. = FALSE)
        v
    }
    for (k in seq_len(length(lhs) - 2L) + 1L) {
        v <- column(k)
        if (!is.numeric(v)) check_time(v, length(v), column_labels[[k - 1L]])
    }
    status <- column(length(lhs))
    if (!(is.numeric(status) || is.logical(status)))
        check_status(status, length(status), column_labels[["status"]])
    invisible()
}

# na.action applied to the model frame as model.frame() would; a standard
# action on data without missing values is skipped, since it would only
# copy them.
apply_na_action <- function(mf, na.action, data, env) {
    if (is.null(na.action)) {
        naa <- attr(data, "na.action")
        na.action <- if (!is.null(naa) && mode(naa) != "numeric") naa
                     else getOption("na.action")
    }
    if (is.null(na.action)) return(mf)
    if (is.character(na.action)) {
        standard <- na.action %in% c("na.omit", "na.exclude", "na.fail", "na.pass")
        na.action <- get(na.action, envir = env, mode = "function")
    } else {
        standard <- any(vapply(list(stats::na.omit, stats::na.exclude,
                                    stats::na.fail, stats::na.pass),
                               identical, logical(1), na.action))
    }
    if (standard && !anyNA(mf, recursive = TRUE)) return(mf)
    terms <- attr(mf, "terms")
    mf <- na.action(mf)
    attr(mf, "terms") <- terms
    mf
}

# The covariates of a formula fit.  When every term is a plain numeric
# variable, the model matrix would be a copy of the model frame's columns:
# the fit then reads those columns themselves.  Otherwise the model matrix.
formula_source <- function(terms, mf) {
    labels <- attr(terms, "term.labels")
    if (plain_numeric_terms(terms, mf)) {
        src <- columns_source(lapply(labels, function(l) mf[[l]]), labels)
    } else {
        x <- model_matrix(terms, mf)
        src <- matrix_source(x)
        src$contrasts <- attr(x, "contrasts")
    }
    check_covariates(src, "the covariates")
}

# Whether every term is a plain numeric variable of the model frame, so that
# the model matrix would only copy the frame's columns.
plain_numeric_terms <- function(terms, mf) {
    labels <- attr(terms, "term.labels")
    length(labels) > 0L && all(attr(terms, "order") == 1L) &&
        all(labels %in% names(mf)) &&
        all(attr(terms, "dataClasses")[labels] %in% "numeric")
}

# The model matrix without its intercept column: factors are coded as with
# an intercept (treatment contrasts drop the first level), then the constant
# column goes, since the Cox model's baseline hazard absorbs it.
model_matrix <- function(terms, mf, contrasts = NULL) {
    x <- stats::model.matrix(terms, mf, contrasts.arg = contrasts)
    keep <- colnames(x) != "(Intercept)"
    assign <- attr(x, "assign")[keep]
    contrasts <- attr(x, "contrasts")
    x <- x[, keep, drop = FALSE]
    attr(x, "assign") <- assign
    attr(x, "contrasts") <- contrasts
    x
}

# The strata argument as model.frame() should see it: a call that builds
# the strata from the variables of a one-sided formula, evaluated in data
# (expressions such as I(pair <= 10) or cut(age, 3) included), or from the
# vector or vectors given.
strata_expression <- function(strata) {
    if (is.null(strata)) return(NULL)
    if (inherits(strata, "formula")) {
        if (length(strata) != 2L)
            stop("'strata' must be a one-sided formula such as ~ centre",
                 call. = FALSE)
        vars <- as.list(attr(stats::terms(strata), "variables"))[-1L]
        if (length(vars) == 0L)
            stop("'strata' names no variables", call. = FALSE)
        return(as.call(c(list(strata_combine), vars)))
    }
    if (inherits(strata, "POSIXlt")) strata <- as.POSIXct(strata)
    vectors <- if (is.list(strata)) strata else list(strata)
    if (length(vectors) == 0L) return(NULL)
    if (!all(vapply(vectors, function(v) is.atomic(v) || inherits(v, "POSIXlt"),
                    logical(1))))
        stop("'strata' must be a one-sided formula such as ~ centre, a column ",
             "of 'data', a vector or factor, or a list of them", call. = FALSE)
    as.call(c(list(strata_combine), unname(vectors)))
}

# Strings naming columns of data stand for those columns: strata = "pair"
# is strata = ~ pair.  A character vector with one value per row is the
# strata themselves.
strata_names <- function(value, data, env) {
    if (is.character(value) && !is.object(value) && length(value) &&
        (is.data.frame(data) || is.list(data)) &&
        length(value) != data_rows(data) && !all(value %in% names(data))) {
        missing <- unique(value[!(value %in% names(data))])
        stop("'strata' names ", if (length(missing) == 1L) "a column" else
             "columns", " that 'data' does not have: ",
             paste0("\"", missing, "\"", collapse = ", "), call. = FALSE)
    }
    if (!is.character(value) || is.object(value) || length(value) == 0L ||
        anyNA(value) || !(is.data.frame(data) || is.list(data)) ||
        !all(value %in% names(data)) || length(value) == data_rows(data))
        return(value)
    terms <- lapply(value, as.name)
    rhs <- Reduce(function(a, b) call("+", a, b), terms)
    f <- eval(call("~", rhs))
    environment(f) <- env
    f
}

data_rows <- function(data) {
    if (is.data.frame(data)) nrow(data)
    else if (length(data)) NROW(data[[1L]]) else 0L
}

# The strata as a factor with its key (see strata_combine()), evaluated in
# data: the variables of a formula in its own environment, with the
# variables of data first.
strata_factor <- function(value, where, env) {
    call <- strata_expression(value)
    if (is.null(call)) return(NULL)
    enclos <- if (inherits(value, "formula") && !is.null(environment(value)))
        environment(value) else env
    if (is.environment(where)) eval(call, where) else eval(call, where, enclos)
}

# Whether new rows can have their strata formed from their own columns: the
# strata were bare columns or their combinations (`strata_columns`);
# otherwise the variables of the expression that formed them
# (`strata_variables`), for the error that asks for the strata.
keep_strata_form <- function(fit, key, value, expr) {
    fit$strata_key <- key
    exprs <- if (inherits(value, "formula"))
        as.list(attr(stats::terms(value), "variables"))[-1L]
    else if (is.name(expr)) list(expr)
    else if (is.call(expr) && identical(expr[[1L]], quote(list)))
        as.list(expr)[-1L]
    else list(expr)
    if (length(exprs) && all(vapply(exprs, is.name, logical(1))))
        fit$strata_columns <- vapply(exprs, as.character, "")
    else
        fit$strata_variables <- unique(unlist(lapply(exprs, all.vars)))
    fit
}

# What defined the strata, for print() and summary().
strata_description <- function(value, expr) {
    if (inherits(value, "formula")) {
        vars <- as.list(attr(stats::terms(value), "variables"))[-1L]
        return(paste(vapply(vars, short_deparse, ""), collapse = ", "))
    }
    short_deparse(expr)
}
