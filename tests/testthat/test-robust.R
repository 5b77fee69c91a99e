# The robust (sandwich) variance and the robust score test: against the
# reference residuals of helper-residuals.R, the properties that define it,
# the alignment of cluster with the rows, the methods and the errors.

robust_data <- function(n = 80, seed = 6) {
    d <- interface_data(n, seed)
    set.seed(seed)
    d$id <- sample(25, n, replace = TRUE)
    d$w[sample(n, 3)] <- 0
    d
}

# V B V with B the sum over clusters of g g', g the cluster's sum of w L.
reference_sandwich <- function(score, weights, cluster, v) {
    wl <- weights * ifelse(is.na(score), 0, score)
    g <- rowsum(wl, cluster)
    v %*% crossprod(g) %*% v
}

reference_robust_score <- function(fit, x, cluster) {
    keep <- !fit$aliased
    r <- reference_for(fit, x, beta = fit$init)
    wl <- fit[["weights"]] * ifelse(is.na(r$score), 0, r$score)[, keep, drop = FALSE]
    g <- rowsum(wl, cluster)
    u <- colSums(g)
    drop(crossprod(u, solve(crossprod(g), u)))
}

cases <- list(
    list(name = "Efron, formula, strata, weights, offsets, clusters", ties = "efron",
         interface = "formula", clusters = TRUE),
    list(name = "Breslow, formula, strata, weights, offsets, clusters", ties = "breslow",
         interface = "formula", clusters = TRUE),
    list(name = "Efron, matrix, every row its own cluster, an aliased column", ties = "efron",
         interface = "matrix", clusters = FALSE),
    list(name = "Breslow, matrix, clusters, an aliased column", ties = "breslow",
         interface = "matrix", clusters = TRUE)
)

for (case in cases) test_that(paste("the sandwich and robust score test match the reference:", case$name), {
    d <- robust_data(seed = 30 + nchar(case$name))
    init <- c(0.01, -0.2, 0.1)
    if (case$interface == "formula") {
        fit <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ centre,
                       weights = w, offset = off, ties = case$ties, init = init,
                       cluster = id)
        x <- model.matrix(fit)
        expect_identical(fit$cluster_by, "id")
    } else {
        x <- cbind(age = d$age, b = as.numeric(d$group == "b"), c = as.numeric(d$group == "c"))
        if (grepl("aliased", case$name)) x <- cbind(x, bc = x[, 2] + x[, 3])
        fit <- suppressWarnings(cox_fit_matrix(
            x, d$time, d$status, strata = d$sex, weights = d$w, offset = d$off,
            ties = case$ties, init = c(init, double(ncol(x) - 3)),
            cluster = if (case$clusters) d$id, robust = !case$clusters))
    }
    cluster <- if (case$clusters) d$id else seq_len(nrow(d))
    keep <- !fit$aliased
    ref <- reference_for(fit, x)
    v <- fit$var[keep, keep, drop = FALSE]
    expect_equal(unname(fit$robust_var[keep, keep]),
                 unname(reference_sandwich(ref$score[, keep, drop = FALSE], d$w, cluster, v)),
                 tolerance = 1e-12)
    expect_true(all(fit$robust_var[!keep, ] == 0) && all(fit$robust_var[, !keep] == 0))
    expect_equal(fit$robust_score, reference_robust_score(fit, x, cluster), tolerance = 1e-12)
    expect_identical(fit$n_clusters, length(unique(cluster[d$w > 0])))
    # D'D with D the dfbeta residuals summed within clusters
    dfb <- residuals(fit, "dfbeta", collapse = cluster)
    dfb[is.na(dfb)] <- 0
    expect_equal(unname(vcov(fit)[keep, keep]), unname(crossprod(dfb)[keep, keep]),
                 tolerance = 1e-12)
})

test_that("robust = TRUE is the sandwich with every row its own cluster", {
    d <- robust_data(seed = 2)
    for (ties in c("efron", "breslow")) {
        own <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                       ties = ties, robust = TRUE)
        rows <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                        ties = ties, cluster = seq_len(nrow(d)))
        expect_equal(vcov(own), vcov(rows), tolerance = 1e-13)
        expect_equal(own$robust_score, rows$robust_score, tolerance = 1e-13)
        expect_null(own$cluster_by)
        expect_identical(own$n_clusters, sum(d$w > 0))
        # a cluster given implies the robust variance, robust = TRUE or not
        expect_identical(vcov(rows), vcov(update(rows, robust = FALSE)))
    }
})

test_that("the robust variance does not change with the order of the rows, bit for bit", {
    d <- robust_data(n = 150, seed = 12)
    d$time <- ceiling(d$time / 4)  # heavy ties
    set.seed(1)
    for (ties in c("efron", "breslow")) for (k in 1:2) {
        perm <- sample(nrow(d))
        a <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ centre,
                     weights = w, offset = off, ties = ties, cluster = id)
        b <- cox_fit(cbind(time, status) ~ age + group, data = d[perm, ], strata = ~ centre,
                     weights = w, offset = off, ties = ties, cluster = id)
        expect_identical(vcov(a), vcov(b))
        # exactly symmetric, as a variance matrix
        expect_identical(vcov(a), t(vcov(a)))
        expect_identical(a$robust_score, b$robust_score)
        x <- model.matrix(a)
        m <- cox_fit_matrix(x[perm, ], d$time[perm], d$status[perm], ties = ties,
                            weights = d$w[perm], robust = TRUE)
        m0 <- cox_fit_matrix(x, d$time, d$status, ties = ties, weights = d$w, robust = TRUE)
        expect_identical(vcov(m), vcov(m0))
        # clusters named otherwise but in the same sorted order: the same bits
        f <- cox_fit(cbind(time, status) ~ age + group, data = d, strata = ~ centre,
                     weights = w, offset = off, ties = ties,
                     cluster = factor(sprintf("c%03d", id)))
        expect_identical(unname(vcov(f)), unname(vcov(a)))
    }
})

test_that("cluster lines up with subset, na.action and rows of weight 0", {
    d <- robust_data(seed = 14)
    d$age[c(4, 9)] <- NA
    d$id[d$w == 0] <- 99  # a cluster of rows that are not fitted
    fit <- cox_fit(cbind(time, status) ~ age + group, data = d, weights = w,
                   subset = sex == "f", na.action = na.exclude, cluster = id)
    use <- d$sex == "f" & !is.na(d$age) & d$w > 0
    kept <- d[use, ]
    ref <- cox_fit(cbind(time, status) ~ age + group, data = kept, weights = w,
                   cluster = id)
    expect_identical(vcov(fit), vcov(ref))
    expect_identical(fit$robust_score, ref$robust_score)
    expect_identical(fit$n_clusters, length(unique(kept$id)))
    m <- cox_fit_matrix(model.matrix(ref), kept$time, kept$status, weights = kept$w,
                        cluster = as.character(kept$id))
    expect_equal(unname(vcov(m)), unname(vcov(ref)), tolerance = 1e-14)
})

test_that("vcov(), summary(), confint() and print() use the robust variance", {
    fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia, cluster = pair)
    model <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
    expect_identical(vcov(fit), fit$robust_var)
    expect_identical(vcov(fit, type = "model"), vcov(model))
    expect_identical(vcov(model), vcov(model, type = "model"))
    s <- summary(fit)
    co <- s$coefficients
    expect_identical(colnames(co), c("coef", "exp(coef)", "se(coef)", "robust se", "z",
                                     "Pr(>|z|)"))
    rse <- sqrt(diag(fit$robust_var))
    expect_equal(co[, "robust se"], rse)
    expect_equal(co[, "se(coef)"], sqrt(diag(model$var)))
    expect_equal(co[, "z"], coef(fit) / rse)
    expect_equal(unname(s$conf.int[, 3]), unname(exp(coef(fit) - qnorm(0.975) * rse)))
    expect_equal(unname(confint(fit)[, 2]), unname(coef(fit) + qnorm(0.975) * rse))
    expect_identical(rownames(s$tests), c("Likelihood ratio", "Wald", "Score",
                                          "Robust score"))
    b <- coef(fit)
    expect_equal(s$tests["Wald", "statistic"], drop(b %*% solve(fit$robust_var, b)))
    expect_identical(s$tests["Robust score", "statistic"], fit$robust_score)
    expect_identical(colnames(summary(model)$coefficients),
                     c("coef", "exp(coef)", "se(coef)", "z", "Pr(>|z|)"))
    for (out in list(capture.output(print(fit)), capture.output(print(s))))
        expect_true(any(grepl("Robust (sandwich) variance, clusters by pair (21)", out,
                              fixed = TRUE)))
    own <- capture.output(print(cox_fit(cbind(time, status) ~ group, data = leukemia,
                                        robust = TRUE)))
    expect_true(any(grepl("each row its own cluster (42)", own, fixed = TRUE)))
    expect_false(any(grepl("Robust", capture.output(print(model)))))
    lean <- cox_fit(cbind(time, status) ~ group, data = leukemia, cluster = pair,
                    keep_data = FALSE)
    expect_identical(vcov(lean), vcov(update(fit, . ~ group)))
})

test_that("bad cluster and robust arguments get an error naming them", {
    d <- robust_data(seed = 3)
    x <- cbind(age = d$age)
    id_na <- replace(d$id, 5, NA)
    model <- cox_fit(cbind(time, status) ~ age, data = d)
    errors <- list(
        list(quote(cox_fit(cbind(time, status) ~ age, data = d, cluster = id[-1])),
             "^'cluster' must have one value per observation \\(80\\), not 79"),
        list(quote(cox_fit(cbind(time, status) ~ age, data = d, cluster = id_na)),
             "^'cluster' must not contain NA values \\(element 5\\)"),
        list(quote(cox_fit(cbind(time, status) ~ age, data = d, cluster = list(id))),
             "^'cluster' must be a vector or factor .* not a list"),
        list(quote(cox_fit(cbind(time, status) ~ age, data = d, robust = NA)),
             "^'robust' must be TRUE or FALSE"),
        list(quote(cox_fit_matrix(x, d$time, d$status, cluster = 1:3)),
             "^'cluster' must have one value per observation \\(80\\), not 3"),
        list(quote(cox_fit_matrix(x, d$time, d$status, cluster = id_na)),
             "^'cluster' must not contain NA values \\(element 5\\)"),
        list(quote(cox_fit_matrix(x, d$time, d$status, cluster = cbind(d$id, d$id))),
             "^'cluster' must be a vector or factor .* not a matrix"),
        list(quote(cox_fit_matrix(x, d$time, d$status, robust = "yes")),
             "^'robust' must be TRUE or FALSE"),
        list(quote(vcov(model, type = "robust")), "^'type': the fit has no robust variance"),
        list(quote(vcov(model, type = "sandwich")), "^'type' must be one of \"robust\", \"model\"")
    )
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})
