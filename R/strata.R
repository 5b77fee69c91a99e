## Stratum codes: what can define strata, and the codes of the combinations
## that occur.  Strata are formed from the values of their variables, never
## from the labels the values print as, and each stratum keeps the values
## that define it (its "key"), so that new rows are matched to a stratum by
## their values too.

# One variable of the strata as a factor.  Date-times in the list form
# (POSIXlt) are taken as their calendar times; anything that is not a plain
# vector (a matrix, a list, a data frame) cannot define strata.  The levels
# are the distinct values in sorted order, matched on the values themselves
# (dates and times on their numbers), so that distinct values whose labels
# coincide stay distinct: their labels get the digits that tell them apart.
stratum_factor <- function(v, what = "'strata'") {
    if (inherits(v, "POSIXlt")) v <- as.POSIXct(v)
    if (is.factor(v)) return(v)
    if (!is.atomic(v) || !is.null(dim(v)) || is.null(v))
        stop(what, " cannot define strata: ", class(v)[1L], " is not a ",
             "vector or factor (give a column or vector, or a one-sided ",
             "formula of them)", call. = FALSE)
    if (is.integer(v) && !is.object(v) && length(v) && !all(is.na(v))) {
        # integers over a short range: their codes by counting, without a
        # hash table
        r <- range(v, na.rm = TRUE)
        if (r[1L] > -.Machine$integer.max &&
            as.double(r[2L]) - r[1L] < max(1e6, length(v))) {
            at <- v - (r[1L] - 1L)
            present <- tabulate(at, r[2L] - r[1L] + 1L) > 0L
            u <- (r[1L]:r[2L])[present]
            return(structure(cumsum(present)[at], levels = value_labels(u),
                             class = "factor", values = u))
        }
    }
    u <- sort(unique(v))
    structure(match(plain_values(v), plain_values(u)), levels = value_labels(u),
              class = "factor", values = u)
}

# The values to match on: the numbers underneath dates, times and other
# classed numbers (match() would compare their printed forms).
plain_values <- function(v) {
    if (is.object(v) && (is.numeric(unclass(v)) || is.logical(unclass(v))))
        unclass(v) else v
}

# Labels of distinct sorted values u: as.character(), except that values
# whose labels would coincide (0.3 and 0.1 + 0.2, 1e16 and 1e16 + 2) get the
# shortest form that reads back as the value itself; classed values (dates,
# times) whose labels coincide add that number in brackets.
value_labels <- function(u) {
    labels <- as.character(u)
    clash <- labels %in% labels[duplicated(labels)]
    if (!any(clash)) return(labels)
    x <- plain_values(u)[clash]
    if (!is.double(x)) return(make.unique(labels))
    exact <- exact_labels(x)
    labels[clash] <- if (is.object(u)) paste0(labels[clash], " [", exact, "]")
                     else exact
    labels
}

# The shortest of 15, 16 or 17 significant digits that reads back as x.
exact_labels <- function(x) {
    out <- sprintf("%.15g", x)
    for (d in 16:17) {
        redo <- as.double(out) != x
        if (!any(redo)) break
        out[redo] <- sprintf("%.*g", d, x[redo])
    }
    out
}

# The values of a factor variable of the strata are its levels.
factor_values <- function(f) {
    u <- attr(f, "values")
    if (is.null(u)) levels(f) else u
}

# The strata defined by one or more variables, as a factor whose levels are
# the combinations that occur, in lexicographic order of the variables'
# levels ("a.b" as interaction() names them).  Built by ordering the rows,
# so it takes O(n log n) time and O(n) memory whatever the number of
# possible combinations.  A row with NA in any variable gets NA.  The factor
# carries its key (see strata_key()).
strata_combine <- function(...) {
    parts <- lapply(list(...), stratum_factor)
    if (length(parts) == 0L) return(NULL)
    if (length(parts) == 1L) {
        f <- parts[[1L]]
        attr(f, "key") <- list(values = list(factor_values(f)),
                               codes = matrix(seq_along(levels(f)), ncol = 1L))
        return(f)
    }
    n <- length(parts[[1L]])
    if (any(lengths(parts) != n))
        stop("the variables of 'strata' must all have the same length",
             call. = FALSE)
    codes <- lapply(parts, as.integer)
    missing <- Reduce(`|`, lapply(codes, is.na))
    use <- which(!missing)
    codes <- lapply(codes, function(k) k[use])
    o <- do.call(order, c(codes, list(method = "radix")))
    m <- length(use)
    new <- rep(FALSE, m)
    if (m > 0L) new[1L] <- TRUE
    for (k in codes) {
        ks <- k[o]
        if (m > 1L) new[-1L] <- new[-1L] | ks[-1L] != ks[-m]
    }
    group <- cumsum(new)
    id <- rep(NA_integer_, n)
    id[use[o]] <- group
    first <- o[new]
    key_codes <- do.call(cbind, lapply(codes, function(k) k[first]))
    pieces <- Map(function(f, k) levels(f)[k], parts, lapply(codes, `[`, first))
    structure(id, levels = combined_labels(pieces), class = "factor",
              key = list(values = lapply(parts, factor_values),
                         codes = if (length(first)) key_codes
                                 else matrix(0L, 0L, length(parts))))
}

# "a.b" labels of combinations, with another separator when "." would make
# two of them alike ("x.y" and "z" against "x" and "y.z").
combined_labels <- function(pieces) {
    for (sep in c(".", ":", "|", " / ")) {
        labels <- do.call(paste, c(pieces, list(sep = sep)))
        if (!anyDuplicated(labels)) return(labels)
    }
    make.unique(labels)
}

# The key of a factor of strata: `values`, for each variable its distinct
# values, and `codes`, one row per level, the level's value of each
# variable as a position in `values`.
strata_key <- function(f) {
    key <- attr(f, "key")
    if (!is.null(key)) return(key)
    list(values = list(factor_values(f)),
         codes = matrix(seq_along(levels(f)), ncol = 1L))
}

# Integer stratum codes (NULL for a single stratum) with the levels that
# occur as an attribute, and their key as another.  `from`, when given, is
# the factor of strata the values of `strata` came from (a formula fit's
# strata pass through the model frame, which keeps their labels only).
strata_codes <- function(strata, n, from = NULL) {
    if (is.null(strata)) return(NULL)
    if (is.list(strata) && !inherits(strata, "POSIXlt")) {
        if (length(strata) == 0L) return(NULL)
        for (s in strata) check_length(s, n, "each variable in 'strata'")
        strata <- do.call(strata_combine, unname(strata))
    }
    check_length(strata, n, "'strata'")
    if (anyNA(strata))
        stop("'strata' must not contain NA values (element ",
             which(is.na(strata))[1L], ")", call. = FALSE)
    # unused levels dropped by integer mapping (droplevels() would go
    # through the labels)
    f <- stratum_factor(strata)
    key <- strata_key(if (is.null(from)) f else from)
    at <- if (is.null(from)) seq_along(levels(f)) else match(levels(f), levels(from))
    codes <- as.integer(f)
    lev <- levels(f)
    used <- tabulate(codes, length(lev)) > 0L
    if (!all(used)) {
        map <- integer(length(lev))
        map[used] <- seq_len(sum(used))
        codes <- map[codes]
        lev <- lev[used]
        at <- at[used]
    }
    key$codes <- key$codes[at, , drop = FALSE]
    structure(codes, levels = lev, key = key)
}

# The stratum codes of a fit taken apart: the codes with their levels, and
# the key kept on its own.
split_key <- function(strata) {
    key <- attr(strata, "key")
    attr(strata, "key") <- NULL
    list(codes = strata, key = key)
}

## ---- strata of new rows ---------------------------------------------------

# The stratum (a code of the fit's strata, NA where none matches) of new
# rows given by `given`: a list of vectors, one per variable of the fit's
# strata, matched on their values (a character vector for a numeric
# variable is matched to its labels); or one vector, the values of a single
# variable or the levels' labels.
strata_of_values <- function(fit, given, n, what = "'strata'") {
    key <- fit$strata_key
    levels <- fit$strata_levels
    if (inherits(given, "POSIXlt")) given <- as.POSIXct(given)
    listed <- is.data.frame(given) || (is.list(given) && !is.object(given))
    given <- if (listed) unname(as.list(given)) else list(given)
    for (g in given) {
        if (!is.atomic(g) || !is.null(dim(g)))
            stop(what, " must be a vector of strata, or a list of the values ",
                 "of the strata's variables", call. = FALSE)
        if (length(g) != n)
            stop(what, " must give the stratum of each row of 'newdata' (", n,
                 " values), not ", length(g), call. = FALSE)
    }
    one <- length(given) == 1L
    if (is.null(key) || (!listed && ncol(key$codes) > 1L)) {
        # the levels' labels
        return(match(as.character(given[[1L]]), levels))
    }
    if (length(given) != ncol(key$codes))
        stop(what, " gives ", length(given), " variables where the strata of ",
             "the fit have ", ncol(key$codes), call. = FALSE)
    codes <- Map(match_stratum_values, given, key$values)
    if (one) {
        code <- match(codes[[1L]], key$codes[, 1L])
        # labels of the fit's levels are taken as such
        miss <- is.na(code) & !is.na(given[[1L]])
        if (any(miss))
            code[miss] <- match(as.character(given[[1L]])[miss], levels)
        return(code)
    }
    row_key <- function(m) do.call(paste, c(unname(as.data.frame(m)),
                                           list(sep = "\r")))
    match(row_key(do.call(cbind, codes)), row_key(key$codes))
}

# Positions in a variable's distinct values u of the values v of new rows:
# on the values, or on the labels for a factor or character variable and
# for text given for another kind of variable.
match_stratum_values <- function(v, u) {
    if (is.factor(v)) v <- as.character(v)
    if (is.character(u)) return(match(as.character(v), u))
    if (is.character(v)) return(match(v, value_labels(u)))
    match(plain_values(v), plain_values(u))
}

# The stratum code of each row of new data: from `strata` when given, else
# from the columns of `newdata` when the fit's strata were bare columns (or
# their combinations), which a new row's own values decide; NA (no stratum
# known) otherwise.  Strata formed by an expression of the variables may
# depend on other rows (I(age > median(age))) and are not evaluated on new
# rows: when `newdata` holds their variables, the stratum must be given.
# An unknown stratum is an error.
new_strata <- function(fit, newdata, strata = NULL) {
    n <- NROW(newdata)
    if (is.null(fit$strata_levels)) {
        if (!is.null(strata))
            stop("'strata': the fit has no strata", call. = FALSE)
        return(rep(NA_integer_, n))
    }
    if (!is.null(strata)) {
        code <- strata_of_values(fit, strata, n)
        unknown_stratum(code, strata, "'strata'")
        return(code)
    }
    columns <- fit$strata_columns
    has <- function(v) length(v) > 0L && is.data.frame(newdata) &&
        all(v %in% names(newdata))
    if (has(columns)) {
        given <- lapply(columns, function(v) newdata[[v]])
        code <- strata_of_values(fit, given, n, "the strata in 'newdata'")
        unknown_stratum(code, given, "'newdata'")
        return(code)
    }
    if (has(fit$strata_variables))
        stop("the strata of the fit are formed by ", fit$strata_by,
             ", which can depend on the other rows of the data, so they are ",
             "not formed again from 'newdata' (a new row's stratum must not ",
             "depend on the other new rows): give each row's stratum as ",
             "'strata', one of ", strata_examples(fit$strata_levels),
             call. = FALSE)
    rep(NA_integer_, n)
}

unknown_stratum <- function(code, given, what) {
    bad <- which(is.na(code))
    if (length(bad) == 0L) return(invisible())
    value <- if (is.list(given) && !is.object(given))
        paste(vapply(given, function(g) format(g[bad[1L]]), ""), collapse = ", ")
    else format(given[bad[1L]])
    stop(what, " names a stratum the fit does not have: ", sQuote(value, FALSE),
         " (row ", bad[1L], ")", call. = FALSE)
}

strata_examples <- function(levels) {
    shown <- sQuote(utils::head(levels, 3L), FALSE)
    paste0(paste(shown, collapse = ", "), if (length(levels) > 3L) ", ...")
}
