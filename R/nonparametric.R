## The data of the estimators without covariates (Kaplan-Meier curves, the
## log-rank test, cumulative incidence), read from a formula: the response,
## the case weights and the groups that the right side's variables form.
## The columns are evaluated one by one in `data` (no model frame, no
## response matrix, no model matrix), and the result is kept in the form a
## fit keeps its data, so that the walk behind the baseline hazard reads it
## with zero linear predictors.

# The data of a call such as kaplan_meier(formula, data, weights, subset,
# na.action, id): `call` is the caller's match.call() and `env` its
# parent.frame(). `extra` names further arguments of the call evaluated in
# data like the weights (such as the strata of a test), which travel with the
# rows through subset and the removal of missing values. Returns the rows
# left as a list: `time`, `start` (NULL for right-censored data), `event` (the
# last column of the response, unchecked), `weights`, `group` (integer codes
# of the groups, NULL for `~ 1`), `group_levels` (their labels), `group_key`
# (see strata_combine()), `group_vars` (the variables' names), `id`,
# `extra`, `na.action` and `response` (the names of the response's columns).
np_data <- function(call, env, extra = character()) {
    formula <- eval(call$formula, env)
    if (!inherits(formula, "formula") || length(formula) != 3L)
        stop("'formula' must be a two-sided formula such as ",
             "cbind(time, status) ~ group", call. = FALSE)
    data <- if (is.null(call$data)) NULL else eval(call$data, env)
    if (!is.null(data) && !is.list(data) && !is.environment(data))
        stop("'data' must be a data frame, a list or an environment",
             call. = FALSE)
    enclos <- environment(formula)
    if (is.null(enclos)) enclos <- env
    value_of <- function(expr) {
        if (is.null(data)) eval(expr, enclos)
        else if (is.environment(data)) eval(expr, data)
        else eval(expr, data, enclos)
    }

    # the response, column by column
    lhs <- formula[[2L]]
    cols <- if (is.call(lhs) && identical(lhs[[1L]], quote(cbind)))
        lapply(as.list(lhs)[-1L], value_of)
    else {
        y <- value_of(lhs)
        if (!is.matrix(y)) list(y) else lapply(seq_len(ncol(y)), function(j) y[, j])
    }
    if (!(length(cols) %in% 2:3))
        stop("the response must have two columns, cbind(time, status), or three, ",
             "cbind(start, stop, status)", call. = FALSE)
    labels <- response_names[[length(cols) - 1L]]
    for (k in seq_along(cols))
        if (is.null(cols[[k]]))
            stop(labels[[k]], " is missing: it is NULL", call. = FALSE)
    n <- length(cols[[length(cols)]])

    # the groups: the variables of the right side (interactions and sums
    # alike give the combinations that occur)
    rhs <- stats::delete.response(stats::terms(formula, data = if (is.data.frame(data)) data))
    vars <- as.list(attr(rhs, "variables"))[-1L]
    group_vars <- vapply(vars, short_deparse, "")
    groups <- lapply(vars, value_of)
    names(groups) <- group_vars

    weights <- if (!is.null(call$weights)) value_of(call$weights)
    id <- if (!is.null(call$id)) {
        v <- value_of(call$id)
        if (is.character(v) && length(v) == 1L && is.data.frame(data) &&
            v %in% names(data) && nrow(data) != 1L) data[[v]] else v
    }
    more <- lapply(extra, function(a) if (!is.null(call[[a]])) value_of(call[[a]]))
    names(more) <- extra

    # every column has one value per row
    each <- c(cols, groups, list(weights, id), more)
    what <- c(unname(labels), paste0("the variable ", sQuote(group_vars, FALSE)),
              "'weights'", "'id'", paste0("'", extra, "'"))
    for (k in seq_along(each)) {
        v <- each[[k]]
        if (!is.null(v) && NROW(v) != n)
            stop(what[k], " must have one value per row (", n, "), not ",
                 NROW(v), call. = FALSE)
    }

    # subset, then the rows with a missing value
    rows <- NULL
    if (!is.null(call$subset)) {
        s <- value_of(call$subset)
        rows <- if (is.logical(s)) {
            check_length(s, n, "'subset'")
            which(s)
        } else if (is.numeric(s)) {
            seq_len(n)[s]
        } else stop("'subset' must be logical or row numbers", call. = FALSE)
    }
    take <- function(v, r) if (is.null(v) || is.null(r)) v
                           else if (is.data.frame(v)) v[r, , drop = FALSE]
                           else v[r]
    pick <- function(r) {
        cols <<- lapply(cols, take, r)
        groups <<- lapply(groups, take, r)
        weights <<- take(weights, r)
        id <<- take(id, r)
        more <<- lapply(more, take, r)
    }
    pick(rows)
    if (!is.null(rows) && length(rows) == 0L)
        stop("'subset' leaves no rows", call. = FALSE)
    na_action <- np_missing(c(cols, groups, list(weights, id), more),
                            if (is.null(call$na.action)) NULL
                            else eval(call$na.action, env), data)
    if (!is.null(na_action$drop)) pick(-na_action$drop)
    m <- length(cols[[length(cols)]])
    if (m == 0L)
        stop("no rows are left (after 'subset' and the removal of missing values)",
             call. = FALSE)

    time <- check_time(cols[[length(cols) - 1L]], m, labels[["time"]])
    start <- if (length(cols) == 3L)
        check_start(cols[[1L]], time, m, labels[["start"]], labels[["time"]])
    weights <- check_weights(weights, m)
    group <- if (length(groups)) do.call(strata_combine, unname(groups))
    list(time = time, start = start, event = cols[[length(cols)]],
         weights = weights, group = if (!is.null(group)) as.integer(group),
         group_levels = if (!is.null(group)) group_labels(group, group_vars),
         group_key = if (!is.null(group)) attr(group, "key"),
         group_vars = group_vars, id = id, extra = more,
         na.action = na_action$action, response = labels, formula = formula)
}

# The rows with a missing value in any column, and what na.action makes of
# them: NULL to drop nothing; na.fail an error; na.omit and na.exclude drop
# them (a record of class "omit" or "exclude"); na.pass leaves them, for the
# checks to name.  Another function is applied to a data frame of the
# columns.
np_missing <- function(cols, na.action, data) {
    cols <- cols[!vapply(cols, is.null, NA)]
    if (!any(vapply(cols, anyNA, NA, recursive = TRUE)))
        return(list(drop = NULL, action = NULL))
    if (is.null(na.action)) {
        naa <- attr(data, "na.action")
        na.action <- if (!is.null(naa) && mode(naa) != "numeric") naa
                     else getOption("na.action", "na.omit")
    }
    if (is.character(na.action)) na.action <- get(na.action, mode = "function")
    if (!is.function(na.action))
        stop("'na.action' must be a function, or the name of one such as \"na.omit\"",
             call. = FALSE)
    missing <- Reduce(`|`, lapply(cols, function(v)
        if (is.data.frame(v) || is.matrix(v)) rowSums(is.na(as.matrix(v))) > 0
        else is.na(v)))
    if (identical(na.action, stats::na.pass)) return(list(drop = NULL, action = NULL))
    if (identical(na.action, stats::na.fail))
        stop("missing values in the data (row ", which(missing)[1L], ")",
             call. = FALSE)
    kind <- if (identical(na.action, stats::na.exclude)) "exclude"
            else if (identical(na.action, stats::na.omit)) "omit"
    if (is.null(kind)) {
        frame <- as.data.frame(lapply(cols, function(v) v), optional = TRUE)
        kept <- na.action(frame)
        act <- attr(kept, "na.action")
        drop <- if (is.null(act)) which(!(seq_len(nrow(frame)) %in%
                                          as.integer(rownames(kept))))
                else as.integer(act)
        if (length(drop) == 0L) return(list(drop = NULL, action = NULL))
        return(list(drop = drop, action = act))
    }
    drop <- which(missing)
    list(drop = drop, action = structure(drop, class = kind))
}

# Labels of the groups: "name=value" for one variable, "a=x, b=y" for
# several, from the key of the combined factor.
group_labels <- function(group, vars) {
    key <- attr(group, "key")
    parts <- lapply(seq_along(vars), function(j)
        paste0(vars[j], "=", value_labels(key$values[[j]])[key$codes[, j]]))
    do.call(paste, c(parts, list(sep = ", ")))
}

# The data as the walk behind the baseline hazard reads a fit's: the rows
# of positive weight sorted by group (the walk's strata) and time, and
# within ties by start, status and weight, so that the sorted data, and with
# them every sum, do not depend on the order of the rows; no covariates, so
# every linear predictor is 0. `status` is 0 or 1 per row.
np_walk_data <- function(d, status, strata = d$group, levels = d$group_levels) {
    n <- length(d$time)
    positive <- if (min(d$weights) > 0) NULL else which(d$weights > 0)
    if (!is.null(positive) && length(positive) == 0L)
        stop("every row has weight 0: there is nothing to estimate", call. = FALSE)
    pick <- function(v) if (is.null(positive)) v else v[positive]
    constant <- function(v) min(v) == max(v)
    # With equal weights, rows tied on group and time add equal terms, whose
    # sums are the same in any order: nothing more is needed.  Otherwise the
    # tied rows are ordered by start and then by status and weight in one
    # key, the weight of an event negated (weights are positive), so that
    # rows tied on every key are alike.
    keys <- list(d$time)
    if (!is.null(strata)) keys <- c(list(strata), keys)
    if (!is.null(d$start)) keys <- c(keys, list(d$start))
    if (!constant(d$weights))
        keys <- c(keys, list(d$weights * (1L - 2L * status)))
    o <- do.call(order, c(lapply(keys, pick), list(method = "radix")))
    if (!is.null(positive)) o <- positive[o]
    list(order = o, time = d$time, start = d$start, status = status,
         weights = d$weights, offset = NULL, strata = strata,
         strata_levels = if (!is.null(strata)) levels,
         nstrata = if (is.null(strata)) 1L else length(levels),
         intervals = !is.null(d$start), id = d$id, ties = "breslow",
         x = matrix(0, n, 0L), coefficients = double(), aliased = logical(),
         var = matrix(0, 0L, 0L), weighted_means = double(), keep_data = TRUE)
}

# Check conf_level.
check_conf_level <- function(conf_level) {
    if (!is.numeric(conf_level) || length(conf_level) != 1L ||
        is.na(conf_level) || conf_level <= 0 || conf_level >= 1)
        stop("'conf_level' must be a single number between 0 and 1",
             call. = FALSE)
    conf_level
}

# Cumulative sums taken in plain double, one rounding per step in the order
# of the elements (R's cumsum() accumulates in long double, whose width
# depends on the platform). With backward = TRUE, the sums from each element
# to the end.
double_cumsum <- function(x, backward = FALSE)
    .Call("cox_running", as.double(x), if (backward) 1L else 0L, PACKAGE = "tolvanex")
