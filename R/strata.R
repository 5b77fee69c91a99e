## Stratum codes: what can define strata, and the codes of the combinations
## that occur.

# One variable of the strata as a factor.  Date-times in the list form
# (POSIXlt) are taken as their calendar times; anything that is not a plain
# vector (a matrix, a list, a data frame) cannot define strata.
stratum_factor <- function(v, what = "'strata'") {
    if (inherits(v, "POSIXlt")) v <- as.POSIXct(v)
    if (is.factor(v)) return(v)
    if (!is.atomic(v) || !is.null(dim(v)) || is.null(v))
        stop(what, " cannot define strata: ", class(v)[1L], " is not a ",
             "vector or factor (give a column or vector, or a one-sided ",
             "formula of them)", call. = FALSE)
    # as factor() codes it, matching on the values rather than on their
    # labels; labels that would coincide get all their digits
    u <- sort(unique(v))
    labels <- as.character(u)
    if (anyDuplicated(labels)) return(factor(v))
    structure(match(v, u), levels = labels, class = "factor")
}

# The strata defined by one or more variables, as a factor whose levels are
# the combinations that occur, in lexicographic order of the variables'
# levels ("a.b" as interaction() names them).  Built by ordering the rows,
# so it takes O(n log n) time and O(n) memory whatever the number of
# possible combinations.  A row with NA in any variable gets NA.
strata_combine <- function(...) {
    parts <- lapply(list(...), stratum_factor)
    if (length(parts) == 0L) return(NULL)
    if (length(parts) == 1L) return(parts[[1L]])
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
    labels <- do.call(paste, c(Map(function(f, k) levels(f)[k[first]], parts,
                                   codes), sep = "."))
    structure(id, levels = labels, class = "factor")
}

# Integer stratum codes (NULL for a single stratum) with the levels that
# occur as an attribute.
strata_codes <- function(strata, n) {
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
    codes <- as.integer(f)
    lev <- levels(f)
    used <- tabulate(codes, length(lev)) > 0L
    if (!all(used)) {
        map <- integer(length(lev))
        map[used] <- seq_len(sum(used))
        codes <- map[codes]
        lev <- lev[used]
    }
    structure(codes, levels = lev)
}
