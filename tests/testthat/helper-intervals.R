# The log partial likelihood, score and information of (start, stop] data
# at coefficients b, straight from their definitions: at each event time t of
# each stratum, the rows at risk are those with start < t <= stop, and the
# d events at t, of total weight W, give (Breslow) one term of weight W with
# the whole risk set, or (Efron) d terms of weight W / d in which the
# events' own sums count with 1 - k / d, k = 0 ... d - 1.  Slow loops.
interval_reference <- function(start, stop, status, x, b, weights = NULL,
                               offset = NULL, strata = NULL, ties = "efron") {
    x <- as.matrix(x)
    n <- nrow(x)
    p <- ncol(x)
    if (is.null(weights)) weights <- rep(1, n)
    if (is.null(offset)) offset <- double(n)
    if (is.null(strata)) strata <- rep(1L, n)
    eta <- drop(offset + x %*% b)
    risk <- weights * exp(eta)
    sums <- function(rows) list(
        s0 = sum(risk[rows]),
        s1 = colSums(risk[rows] * x[rows, , drop = FALSE]),
        s2 = crossprod(x[rows, , drop = FALSE] * sqrt(risk[rows])))
    loglik <- 0
    score <- double(p)
    info <- matrix(0, p, p)
    for (s in unique(strata)) {
        mine <- strata == s
        for (t in sort(unique(stop[mine & status == 1]))) {
            at_risk <- sums(which(mine & start < t & stop >= t))
            dead <- which(mine & status == 1 & stop == t)
            tied <- sums(dead)
            d <- length(dead)
            total <- sum(weights[dead])
            loglik <- loglik + sum(weights[dead] * eta[dead])
            score <- score + colSums(weights[dead] * x[dead, , drop = FALSE])
            f <- if (ties == "breslow") 0 else (seq_len(d) - 1) / d
            for (fk in f) {
                w <- total / length(f)
                s0 <- at_risk$s0 - fk * tied$s0
                mean <- (at_risk$s1 - fk * tied$s1) / s0
                loglik <- loglik - w * log(s0)
                score <- score - w * mean
                info <- info + w * ((at_risk$s2 - fk * tied$s2) / s0 - tcrossprod(mean))
            }
        }
    }
    list(loglik = loglik, score = score, info = info)
}

# Largest difference relative to the element's own size.
rel_error <- function(got, want) max(abs(got - want) / abs(want))

# Largest difference in a variance or information matrix, relative to the
# geometric mean of the two diagonal elements of its row and column.
rel_error_matrix <- function(got, want) {
    d <- sqrt(abs(diag(want)))
    max(abs(got - want) / outer(d, d))
}
