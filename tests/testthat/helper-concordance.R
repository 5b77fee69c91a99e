# The concordance counted pair by pair, straight from its definition (slow):
# each event i forms a pair with every row j of partners(i), of weight
# w_i w_j, scored 1, 1/2 or 0 as score_i is above, equal to or below
# score_j.  N_k and D_k sum w_j times the score, and w_j, over the pairs of
# row k; the variance is sum_k w_k (N_k - C D_k)^2 / D^2.
pair_concordance <- function(score, status, weights, partners) {
    n <- length(score)
    pairs <- c(concordant = 0, discordant = 0, tied = 0)
    N <- D <- numeric(n)
    for (i in which(status == 1)) {
        j <- partners(i)
        s <- ifelse(score[i] > score[j], 1, ifelse(score[i] == score[j], 0.5, 0))
        w <- weights[i] * weights[j]
        pairs <- pairs + c(sum(w[s == 1]), sum(w[s == 0]), sum(w[s == 0.5]))
        N[i] <- N[i] + sum(weights[j] * s)
        D[i] <- D[i] + sum(weights[j])
        N[j] <- N[j] + weights[i] * s
        D[j] <- D[j] + weights[i]
    }
    comparable <- sum(pairs)
    C <- (pairs[["concordant"]] + pairs[["tied"]] / 2) / comparable
    list(pairs = c(pairs, comparable = comparable), concordance = C,
         std_err = sqrt(sum(weights * (N - C * D)^2)) / comparable)
}

# The fit's linear predictor of covariate rows x with offsets off, summed
# column by column as the fit's scores are.
fit_scores <- function(fit, x, off) {
    b <- coef(fit)
    b[is.na(b)] <- 0
    lp <- off
    for (j in seq_along(b)) if (b[j] != 0) lp <- lp + (x[, j] - fit$means[j]) * b[j]
    lp
}
