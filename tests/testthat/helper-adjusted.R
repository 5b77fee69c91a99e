# Plain-R references for the adjusted curves and the restricted means: the
# baseline hazard of each stratum, its variance term and A(t) straight from
# the risk sets at each event time (Breslow or Efron), in the fit's own
# terms: eta_i = o_i + (x_i - means)'b.
ref_baseline <- function(time, status, weights, eta, x, stratum, start = NULL,
                         efron = TRUE) {
    if (is.null(start)) start <- rep(-Inf, length(time))
    out <- list()
    for (s in sort(unique(stratum))) {
        rows <- which(stratum == s & weights > 0)
        ev <- sort(unique(time[rows][status[rows] == 1]))
        L <- v <- 0
        A <- rep(0, ncol(x))
        tab <- NULL
        for (u in ev) {
            at_risk <- rows[start[rows] < u & time[rows] >= u]
            tied <- rows[time[rows] == u & status[rows] == 1]
            r <- weights * exp(eta)
            S0 <- sum(r[at_risk]); S1 <- colSums(r[at_risk] * x[at_risk, , drop = FALSE])
            T0 <- sum(r[tied]); T1 <- colSums(r[tied] * x[tied, , drop = FALSE])
            d <- length(tied); dw <- sum(weights[tied])
            f <- if (efron) (seq_len(d) - 1) / d else 0
            wbar <- if (efron) dw / d else dw
            for (fk in f) {
                D <- S0 - fk * T0
                E <- S1 - fk * T1
                L <- L + wbar / D
                v <- v + wbar / D^2
                A <- A + wbar * E / D^2
            }
            tab <- rbind(tab, c(u, L, v, A))
        }
        out[[as.character(s)]] <- tab
    }
    out
}

# The value of a baseline table (time, L, v, A...) at time t: its last row
# at or before t, zeros before the first.
ref_at <- function(tab, t) {
    k <- if (is.null(tab)) 0L else findInterval(t, tab[, 1L])
    if (k == 0L) return(rep(0, if (is.null(tab)) 3L else ncol(tab))[-1L])
    tab[k, -1L]
}

# The adjusted curve of one level and its model variance, from the formula:
# rows with covariates xl (the level set), offsets o, weights w, strata s.
ref_adjusted <- function(base, xl, o, w, s, b, means, V, times) {
    c <- sweep(xl, 2L, means)
    r <- exp(o + drop(c %*% b))
    W <- sum(w)
    out <- matrix(NA_real_, length(times), 2L)
    for (j in seq_along(times)) {
        S <- numeric(length(r)); H <- rep(0, length(b)); own <- 0
        for (st in unique(s)) {
            at <- ref_at(base[[as.character(st)]], times[j])
            L0 <- at[1L]; v0 <- at[2L]; A <- at[-(1:2)]
            i <- which(s == st)
            S[i] <- exp(-r[i] * L0)
            B <- sum(w[i] * S[i] * r[i]) / W
            own <- own + B^2 * v0
            H <- H + colSums((w[i] / W) * S[i] * r[i] *
                             (c[i, , drop = FALSE] * L0 - rep(A, each = length(i))))
        }
        out[j, ] <- c(sum(w * S) / W, own + drop(H %*% V %*% H))
    }
    out
}

# Small data with ties, case weights, offsets, two strata, delayed entry
# and a three-level factor.
adjusted_data <- function(n = 70, seed = 11) {
    set.seed(seed)
    d <- data.frame(time = ceiling(rexp(n) * 8), status = rbinom(n, 1, 0.7),
                    g = factor(sample(c("a", "b", "c"), n, TRUE)),
                    z = rnorm(n), k = sample(1:3, n, TRUE),
                    s = sample(c("u", "v"), n, TRUE), w = runif(n, 0.5, 2),
                    o = rnorm(n, sd = 0.2), id = rep_len(1:25, n))
    d$entry <- pmin(d$time - 0.5, rexp(n) * 2)
    d
}

# The fit's baseline tables from the reference and the design pieces.
ref_fit_parts <- function(fit, d, interval) {
    X <- model.matrix(fit)
    m <- fit$weighted_means
    b <- coef(fit)
    eta <- d$o + drop(sweep(X, 2L, m) %*% b)
    base <- ref_baseline(d$time, d$status, d$w, eta, sweep(X, 2L, m), d$s,
                         if (interval) d$entry, fit$ties == "efron")
    list(X = X, m = m, b = b, base = base)
}

# The covariance matrix of S_adj at times tt (one level) from the formula:
# Cov(S(t1), S(t2)) = sum_s B_s(t1) B_s(t2) v_s(min) + H(t1)' V H(t2).
ref_adjusted_cov <- function(base, xl, o, w, s, b, means, V, tt) {
    c <- sweep(xl, 2L, means)
    r <- exp(o + drop(c %*% b))
    W <- sum(w)
    strata <- unique(s)
    B <- matrix(0, length(tt), length(strata))
    H <- matrix(0, length(tt), length(b))
    v <- B
    for (j in seq_along(tt)) for (q in seq_along(strata)) {
        at <- ref_at(base[[as.character(strata[q])]], tt[j])
        i <- which(s == strata[q])
        S <- exp(-r[i] * at[1L])
        B[j, q] <- sum(w[i] * S * r[i]) / W
        v[j, q] <- at[2L]
        H[j, ] <- H[j, ] + colSums((w[i] / W) * S * r[i] *
            (c[i, , drop = FALSE] * at[1L] - rep(at[-(1:2)], each = length(i))))
    }
    out <- H %*% V %*% t(H)
    for (q in seq_along(strata))
        out <- out + outer(B[, q], B[, q]) * outer(v[, q], v[, q], pmin)
    out
}

# Kaplan-Meier curves of groups in the layout of the package's curves,
# built in plain R: Y_j the weighted number at risk, d_j the weighted events.
ref_km_curves <- function(time, status, weights, group) {
    groups <- sort(unique(group))
    code <- match(group, groups)
    steps <- values <- curves <- NULL
    first <- 1L
    for (k in seq_along(groups)) {
        i <- which(code == k)
        tt <- sort(unique(time[i][status[i] == 1]))
        Y <- vapply(tt, function(t) sum(weights[i][time[i] >= t]), 0)
        d <- vapply(tt, function(t) sum(weights[i][time[i] == t & status[i] == 1]), 0)
        S <- cumprod(1 - d / Y)
        se <- sqrt(cumsum(d / (Y * (Y - d))))
        steps <- rbind(steps, data.frame(stratum = k, time = tt,
                                         n_risk = length(i), n_event = 1L, n_censor = 0L))
        values <- rbind(values, data.frame(surv = S, cumhaz = -log(S), std_err = se,
                                           lower = NA_real_, upper = NA_real_,
                                           nelson_aalen = cumsum(d / Y),
                                           nelson_aalen_std_err = NA_real_,
                                           risk_weight = Y, event_weight = d))
        curves <- rbind(curves, data.frame(curve = k, profile = "all", stratum = k,
                                           n = length(i), events = sum(status[i]),
                                           lp = NA_real_, first = first,
                                           size = length(tt)))
        first <- first + length(tt)
    }
    steps$stratum <- factor(groups[steps$stratum], levels = groups)
    curves$stratum <- factor(groups[curves$stratum], levels = groups)
    fit <- list(order = order(code, time), nstrata = length(groups), strata = code,
                time = time, status = status, intervals = FALSE,
                strata_levels = as.character(groups))
    structure(list(steps = steps, curves = curves, values = values,
                   conf_level = 0.95, conf_type = "log", times = NULL, fit = fit,
                   nstrata = length(groups)),
              class = c("kaplan_meier", "cox_survival"))
}

# The area under a step function from `origin` to tau: value 1 before its
# first time, s[j] from time[j] on.
ref_area <- function(time, s, origin, tau, from = origin) {
    knots <- sort(unique(c(from, time[time > from & time < tau], tau)))
    area <- 0
    for (j in seq_len(length(knots) - 1L)) {
        at <- findInterval(knots[j], time)
        area <- area + (if (at == 0L) 1 else s[at]) * (knots[j + 1L] - knots[j])
    }
    area
}
