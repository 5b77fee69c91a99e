# Residuals written straight from their definitions, with loops over the
# event times and the rows at risk: for each event time t of a stratum, the
# rows at risk R, the tied events D (d of them, total weight dw), the K terms
# of the tied set (K = d for Efron, 1 for Breslow) with fractions f_k = k/d,
# denominators D_k = S0 - f_k S0_tied, means m_k = (S1 - f_k S1_tied) / D_k
# and hazards h_k = (dw / K) / D_k.  Every row of R picks up
# exp(eta) c_k h_k of expected events and exp(eta) c_k (x - m_k) h_k of
# compensator, with c_k = 1 - f_k for the tied events under Efron and 1
# otherwise; each event of D scores x - mean(m_k).  Rows of weight 0 are
# not fitted: NA.
reference_residuals <- function(time, status, x, weights, offset, strata,
                                beta, ties) {
    n <- length(time)
    x <- matrix(as.double(x), n)
    p <- ncol(x)
    if (is.null(strata)) strata <- rep(1L, n)
    ex <- exp(offset + drop(x %*% beta))
    risk <- weights * ex
    fitted <- weights > 0
    expected <- numeric(n)
    score <- matrix(0, n, p)
    schoenfeld <- matrix(NA_real_, n, p)
    for (s in unique(strata[fitted])) {
        rows <- which(strata == s & fitted)
        for (t in sort(unique(time[rows][status[rows] == 1]))) {
            R <- rows[time[rows] >= t]
            D <- rows[time[rows] == t & status[rows] == 1]
            d <- length(D)
            K <- if (ties == "efron") d else 1
            f <- if (ties == "efron") (seq_len(d) - 1) / d else 0
            S0 <- sum(risk[R])
            S0_tied <- sum(risk[D])
            S1 <- colSums(risk[R] * x[R, , drop = FALSE])
            S1_tied <- colSums(risk[D] * x[D, , drop = FALSE])
            m <- matrix(0, K, p)
            h <- numeric(K)
            for (k in seq_len(K)) {
                denom <- S0 - f[k] * S0_tied
                m[k, ] <- (S1 - f[k] * S1_tied) / denom
                h[k] <- (sum(weights[D]) / K) / denom
            }
            for (i in R) {
                c <- if (ties == "efron" && i %in% D) 1 - f else rep(1, K)
                for (k in seq_len(K)) {
                    expected[i] <- expected[i] + ex[i] * c[k] * h[k]
                    score[i, ] <- score[i, ] - ex[i] * c[k] * (x[i, ] - m[k, ]) * h[k]
                }
            }
            for (i in D) {
                schoenfeld[i, ] <- x[i, ] - colMeans(m)
                score[i, ] <- score[i, ] + schoenfeld[i, ]
            }
        }
    }
    martingale <- status - expected
    martingale[!fitted] <- NA
    score[!fitted, ] <- NA
    deviance <- sign(martingale) *
        sqrt(-2 * (martingale + ifelse(status == 1, log(1 - martingale), 0)))
    list(martingale = martingale, deviance = deviance, score = score,
         schoenfeld = schoenfeld)
}

# The reference for a fit: its data and coefficients (aliased ones left
# out), x the covariate matrix of the fit; the influence types from V.
reference_for <- function(fit, x, beta = coef(fit)) {
    keep <- !fit$aliased
    w <- fit[["weights"]]
    strata <- fit[["strata"]]
    r <- reference_residuals(fit[["time"]], fit[["status"]], x[, keep, drop = FALSE],
                             w, fit[["offset"]], if (!is.null(strata)) as.integer(strata),
                             beta[keep], fit$ties)
    full <- function(m) {
        out <- matrix(NA_real_, nrow(m), length(keep))
        out[, keep] <- m
        out
    }
    v <- fit$var[keep, keep, drop = FALSE]
    influence <- w * ifelse(is.na(r$score), 0, r$score)
    r$dfbeta <- full(influence %*% v)
    r$dfbetas <- full(sweep(influence %*% v, 2L, sqrt(diag(v)), "/"))
    events <- fit$order[fit[["status"]][fit$order] == 1L]
    r$schoenfeld <- full(r$schoenfeld[events, , drop = FALSE])
    s <- r$schoenfeld[, keep, drop = FALSE]
    r$scaled_schoenfeld <- full(sweep(sum(w[events]) * s %*% v, 2L, beta[keep], "+"))
    r$score <- full(r$score)
    r$events <- events
    r
}
