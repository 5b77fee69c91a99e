#' Fit a Cox proportional hazards model
#'
#' Fits a Cox model to right-censored survival data by maximising the log
#' partial likelihood with Newton-Raphson iteration and step halving. The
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
#' A covariate column that is linearly dependent on earlier columns gets an
#' `NA` coefficient, with a warning, like an aliased term in [stats::lm()].
#'
#' @param formula A formula `cbind(time, status) ~ terms`, where `time` holds
#'   follow-up times and `status` is 1 (or `TRUE`) for an event and 0 (or
#'   `FALSE`) for a censored observation. Terms may include `offset()`.
#' @param data A data frame (or environment) holding the variables of the
#'   formula, the strata, weights and offset.
#' @param strata `NULL` for a single stratum; a one-sided formula such as
#'   `~ centre` or `~ centre + sex` whose variables are looked up in `data`;
#'   or a vector with one value per row of `data`. Several variables define
#'   strata by their interaction. Each stratum has its own baseline hazard.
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
#' @return An object of class `"cox_fit"`, a list with components
#'   \describe{
#'     \item{coefficients}{the estimated coefficients, `NA` for columns dropped
#'       as linearly dependent;}
#'     \item{var}{the variance matrix of the coefficients (the inverse of the
#'       information matrix), with zero rows and columns for dropped columns;}
#'     \item{loglik}{the log partial likelihood at `init` and at the fit;}
#'     \item{score}{the score test statistic at `init`;}
#'     \item{u}{the score vector at the fit;}
#'     \item{means}{the column means of the model matrix;}
#'     \item{iter, flag, converged}{iterations used, the status of the compiled
#'       fit (the rank of the information matrix, negative if it was
#'       indefinite, 1000 if the iteration limit was reached) and whether it
#'       converged;}
#'     \item{aliased}{which coefficients were dropped;}
#'     \item{n, nevent, nstrata}{observations, events and strata used;}
#'     \item{ties, init, control}{the settings;}
#'     \item{x, offset}{the model matrix and the offsets, in the order of the
#'       data;}
#'   }
#'   and, for formula fits, `call`, `terms`, `xlevels`, `contrasts` and
#'   `na.action`. Methods: `print`, [summary()][summary.cox_fit], `coef`,
#'   `vcov`, `logLik`, `nobs`, `confint`, [predict()][predict.cox_fit] and
#'   `model.matrix`.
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
#' @export
cox_fit <- function(formula, data, strata = NULL, weights, offset, subset,
                    na.action, ties = c("efron", "breslow"), init = NULL,
                    control = cox_control()) {
    ties <- check_ties(ties)
    call <- match.call()
    if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
        stop("'formula' must be a two-sided formula: cbind(time, status) ~ terms",
             call. = FALSE)
    if (!missing(na.action) && !is.null(na.action) && !is.function(na.action) &&
        !(is.character(na.action) && length(na.action) == 1L && !is.na(na.action) &&
          exists(na.action, parent.frame(), mode = "function")))
        stop("'na.action' must be a function, or the name of one such as \"na.omit\"",
             call. = FALSE)

    # The model frame, built in the caller's frame as lm() does; the strata
    # travel in it as an extra variable so that subset and na.action apply.
    mf <- match.call(expand.dots = FALSE)
    keep <- match(c("formula", "data", "subset", "weights", "na.action",
                    "offset"), names(mf), 0L)
    mf <- mf[c(1L, keep)]
    mf$drop.unused.levels <- TRUE
    if (!is.null(strata)) mf$strata <- strata_expression(strata)
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, parent.frame())
    if (nrow(mf) == 0L)
        stop("no observations are left to fit (after 'subset' and the ",
             "removal of missing values)", call. = FALSE)

    terms <- attr(mf, "terms")
    y <- stats::model.response(mf)
    if (!is.matrix(y) || ncol(y) != 2L || !(is.numeric(y) || is.logical(y)))
        stop("the response must be numeric with two columns: ",
             "cbind(time, status)", call. = FALSE)
    n <- nrow(y)
    time <- check_time(y[, 1L], n, "the survival time (first column of the response)")
    status <- check_status(y[, 2L], n, "the status (second column of the response)")

    x <- model_matrix(terms, mf)
    check_values(x, "the covariates")
    weights <- check_weights(stats::model.weights(mf), n)
    offset <- check_offset(stats::model.offset(mf), n)
    strata <- strata_codes(mf[["(strata)"]], n)
    control <- check_control(control)
    init <- check_init(init, ncol(x))

    fit <- cox_engine(x, time, status, strata, weights, offset, ties, init,
                      control, "the model matrix")
    fit$call <- call
    fit$terms <- terms
    fit$xlevels <- stats::.getXlevels(terms, mf)
    fit$contrasts <- attr(x, "contrasts")
    fit$na.action <- attr(mf, "na.action")
    fit
}

# The model matrix without its intercept column: factors are coded as with
# an intercept (treatment contrasts drop the first level), then the constant
# column goes, since the Cox model's baseline hazard absorbs it.
model_matrix <- function(terms, mf) {
    x <- stats::model.matrix(terms, mf)
    keep <- colnames(x) != "(Intercept)"
    assign <- attr(x, "assign")[keep]
    contrasts <- attr(x, "contrasts")
    x <- x[, keep, drop = FALSE]
    attr(x, "assign") <- assign
    attr(x, "contrasts") <- contrasts
    x
}

# The value of the strata argument as model.frame() should see it: a call that
# builds the interaction of a formula's variables in data, or the vector
# itself (several vectors give their interaction).
strata_expression <- function(strata) {
    if (inherits(strata, "formula")) {
        if (length(strata) != 2L)
            stop("'strata' must be a one-sided formula such as ~ centre",
                 call. = FALSE)
        vars <- all.vars(strata)
        if (length(vars) == 0L)
            stop("'strata' names no variables", call. = FALSE)
        if (length(vars) == 1L) return(as.name(vars))
        return(as.call(c(list(quote(base::interaction)), lapply(vars, as.name),
                         list(drop = TRUE, lex.order = TRUE))))
    }
    vectors <- if (is.list(strata)) strata else list(strata)
    if (!all(vapply(vectors, is.atomic, logical(1))))
        stop("'strata' must be a one-sided formula such as ~ centre, a vector or ",
             "factor, or a list of them", call. = FALSE)
    if (is.list(strata)) {
        if (length(strata) == 0L) return(NULL)
        return(interaction(strata, drop = TRUE, lex.order = TRUE))
    }
    strata
}
