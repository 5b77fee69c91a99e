# The estimators after the fit, an old build of tolvanex against a new one,
# timed side by side in one run.
#   Rscript bench/bench-walks.R [out_dir [old_lib new_lib]]
# old_lib and new_lib are library folders that each hold an installed
# tolvanex; without them, the environment variables BENCH_WALKS_OLD and
# BENCH_WALKS_NEW name them.  `make bench` runs this script only when both
# variables are set, e.g.
#   make bench BENCH_WALKS_OLD=/path/to/old/lib BENCH_WALKS_NEW=$PWD/lib
# and `make bench-smoke` runs it on tiny data with ./lib as both builds.
#
# Each build runs in its own R process (a worker of a socket cluster, which
# loads that build only), kept for the whole run, so that the data and fits
# are made once per dataset and build rather than once per timed call.  For
# each dataset both processes make the same seeded data and fit it
# (cox_fit_matrix(), once without and once with clusters); the parent then
# calls each step in the two processes in turn, one call at a time,
# alternating which build goes first, so that both see the same state of the
# machine and do the same work: one warm-up call each, then
# BENCH_WALKS_ROUNDS rounds (default 3).  One risk-set pass of each build's
# fit (bench_pass()) is timed in the same rounds: the new build's is what the
# passes divide by, and the two builds' ratio for it (and for the refit
# without clusters) shows how evenly the machine treated them.
# BENCH_WALKS_CASES narrows the datasets (default
# "right:heavy,right:distinct,intervals:heavy,intervals:distinct").
#
# Datasets: p = 20, case weights and offsets, one stratum; n from
# BENCH_WALKS_N (default "1e6"; "1e6,1e7" runs both); right-censored and
# (start, stop] with delayed entry (start = time minus an exponential spell,
# so that a third of the rows enter late); heavy ties (times on a grid of
# 1/20) and distinct times.  Ids of about five rows each are the clusters.
# The estimators, through the exported functions: cox_survival() with its
# standard errors (2 profiles at every event time; 10 profiles at 100
# times), cox_baseline_hazard(std_err = TRUE), residuals() of types
# martingale, score, dfbeta and schoenfeld, the sandwich behind vcov() of a
# cluster fit (a refit at the estimate with cluster = id, less the same
# refit without), cox_ph_test() with the km transform, cox_concordance(),
# and cox_survival(variance = "robust") of the cluster fit.
#
# Figures, per estimator and dataset: old and new seconds, new / old with
# its target (at most 1.05 for right-censored data, at most 1.00 for
# intervals), the new seconds in risk-set passes, and whether the two builds'
# results agree bit for bit.  new / old is the median over the rounds of the
# ratio within a round, where the two builds' calls follow each other, so
# that the machine's drift over the run (other work on it) cancels.  Writes
# walks.csv to out_dir (build/bench/results by default) and prints the
# tables.
# Memory: the two processes hold their data, fits and the pass's sorted copy
# of the covariates at once, and one call at a time adds its working
# storage; each dataset's table shows both processes' resident size between
# calls and their peaks.
# the shared pieces, next to this script
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])),
                 "harness.R"))

ns <- bench_sizes("BENCH_WALKS_N", "1e6")
rounds <- as.integer(Sys.getenv("BENCH_WALKS_ROUNDS", "3"))
p <- 20L
out_dir <- bench_out_dir()

## ---- run in the worker processes ------------------------------------------

# Loads the build in `lib` and the shared pieces; the folder it was loaded
# from and when it was built.
walks_start <- function(lib, harness) {
    source(harness)
    suppressPackageStartupMessages(library(tolvanex, lib.loc = lib))
    c(path = normalizePath(find.package("tolvanex")),
      built = utils::packageDescription("tolvanex", lib.loc = lib)$Built)
}

# Makes the data and the fits of one dataset and keeps the steps to time;
# returns what describes the data, and numbers of the two fits that the two
# builds must agree on.
walks_setup <- function(n, p, heavy, intervals) {
    walks_clear()
    bench_reset_peak()
    d <- bench_data(n, p, heavy, seed = 20261222 + heavy, start = intervals, ids = TRUE)
    fit <- bench_fit(d)
    clustered <- bench_fit(d, cluster = d$id)
    b <- coef(fit)
    two <- d$x[1:2, , drop = FALSE]
    ten <- d$x[1:10, , drop = FALSE]
    times <- seq(0.01, 3, length.out = 100)
    refit <- function(...) function()
        bench_fit(d, init = b, control = cox_control(max_iter = 0), ...)
    residual <- function(type) function() residuals(fit, type = type)
    steps <- c(bench_pass(fit, d), list(
        curves_2 = function() cox_survival(fit, newdata = two),
        curves_10 = function() cox_survival(fit, newdata = ten, times = times),
        baseline = function() cox_baseline_hazard(fit, std_err = TRUE),
        martingale = residual("martingale"), score = residual("score"),
        dfbeta = residual("dfbeta"), schoenfeld = residual("schoenfeld"),
        refit = refit(), refit_cluster = refit(cluster = d$id),
        ph_test = function() cox_ph_test(fit, "km"),
        concordance = function() cox_concordance(fit),
        robust_curves = function() cox_survival(clustered, newdata = ten, times = times,
                                                variance = "robust")))
    assign("walks", steps, envir = globalenv())
    list(steps = names(steps), events = sum(d$status),
         distinct = length(unique(d$time)),
         entering = if (intervals) sum(d$start > 0) else 0L,
         fits = walks_fingerprint(list(coef(fit), fit$loglik, fit$var,
                                       coef(clustered), vcov(clustered))))
}

walks_clear <- function() {
    if (exists("walks", envir = globalenv())) rm("walks", envir = globalenv())
    invisible(gc())
}

# One warm-up call of a step: the fingerprint of its result (of a fit, its
# estimates and variances, which the two builds must agree on whatever else
# their fit objects hold).  The garbage is collected before and after, as
# around a timed call, so that the other process never runs beside it.
walks_warm <- function(step) {
    invisible(gc())
    value <- walks[[step]]()
    if (inherits(value, "cox_fit"))
        value <- list(coef(value), value$loglik, value$var, value[["robust_var"]])
    fingerprint <- walks_fingerprint(value)
    rm(value)
    invisible(gc())
    fingerprint
}

# One timed call of a step: seconds.
walks_time <- function(step) {
    on.exit(invisible(gc()))
    bench_time(walks[[step]])
}

# This process's resident size now (between calls) and its peak since the
# dataset was set up, in MiB.
walks_memory <- function() {
    invisible(gc())
    c(resident = bench_proc_bytes("VmRSS"), peak = bench_proc_bytes("VmHWM")) / 2^20
}

# Numbers that differ whenever any number of a result differs: for every
# numeric or logical vector or matrix in it (lists and data frames taken
# apart; the fit, call and covariates a result carries left out), its
# length, its sum and its sum weighted by position, taken in chunks.
walks_fingerprint <- function(v) {
    if (is.list(v)) {
        if (!is.null(names(v))) v <- v[!names(v) %in% c("fit", "call", "x")]
        return(unlist(lapply(unname(v), walks_fingerprint)))
    }
    if (!is.numeric(v) && !is.logical(v)) return(NULL)
    m <- length(v)
    s <- c(m, 0, 0)
    chunk <- 2^20
    for (i in seq.int(1, max(m, 1), by = chunk)) {
        if (m == 0) break
        u <- as.double(v[i:min(m, i + chunk - 1)])
        s[2L] <- s[2L] + sum(u)
        s[3L] <- s[3L] + sum(u * seq_along(u))
    }
    s
}

## ---- run in this process --------------------------------------------------

labels <- c(pass = "one risk-set pass (reference)",
            curves_2 = "cox_survival(), 2 profiles, every event time",
            curves_10 = "cox_survival(), 10 profiles, 100 times",
            baseline = "cox_baseline_hazard(std_err = TRUE)",
            martingale = "residuals(type = \"martingale\")",
            score = "residuals(type = \"score\")",
            dfbeta = "residuals(type = \"dfbeta\")",
            schoenfeld = "residuals(type = \"schoenfeld\")",
            refit = "refit at the estimate, no cluster (reference)",
            refit_cluster = "refit at the estimate, cluster = id",
            sandwich = "vcov() of the cluster fit: the sandwich",
            ph_test = "cox_ph_test(transform = \"km\")",
            concordance = "cox_concordance(fit)",
            robust_curves = "cox_survival(variance = \"robust\"), cluster fit")
references <- c("pass", "refit")
builds <- c("old", "new")

# The library folders: the arguments after out_dir, else the variables.
walks_libs <- function() {
    args <- commandArgs(trailingOnly = TRUE)
    libs <- if (length(args) >= 3L) args[2:3]
            else c(Sys.getenv("BENCH_WALKS_OLD"), Sys.getenv("BENCH_WALKS_NEW"))
    names(libs) <- builds
    for (b in builds) {
        if (!nzchar(libs[[b]]))
            stop("no ", b, " build: give old_lib and new_lib after out_dir, or set ",
                 "BENCH_WALKS_OLD and BENCH_WALKS_NEW", call. = FALSE)
        if (!file.exists(file.path(libs[[b]], "tolvanex", "DESCRIPTION")))
            stop("the ", b, " build: ", libs[[b]], " holds no installed tolvanex",
                 call. = FALSE)
    }
    vapply(libs, normalizePath, "")
}

# The datasets of BENCH_WALKS_CASES: heavy and intervals, one row each.
walks_cases <- function() {
    cases <- strsplit(Sys.getenv("BENCH_WALKS_CASES",
                                 "right:heavy,right:distinct,intervals:heavy,intervals:distinct"),
                      ",")[[1L]]
    kind <- strsplit(cases, ":")
    ok <- vapply(kind, function(k) length(k) == 2L && k[1L] %in% c("right", "intervals") &&
                                   k[2L] %in% c("heavy", "distinct"), logical(1))
    if (!all(ok))
        stop("BENCH_WALKS_CASES: '", cases[!ok][1L], "' is not one of right:heavy, ",
             "right:distinct, intervals:heavy, intervals:distinct", call. = FALSE)
    data.frame(heavy = vapply(kind, `[`, "", 2L) == "heavy",
               intervals = vapply(kind, `[`, "", 1L) == "intervals")
}

# f(...) in the worker of `build`, with an error that names the build.
walks_call <- function(cl, build, f, ...) {
    tryCatch(parallel::clusterCall(cl[match(build, builds)], f, ...)[[1L]],
             error = function(e) stop("the ", build, " build: ", conditionMessage(e),
                                      call. = FALSE))
}

# Times one dataset in both builds (set up in the order `first`): the rows
# of its table.
walks_case <- function(cl, n, heavy, intervals, first) {
    info <- lapply(stats::setNames(nm = first), function(b)
        walks_call(cl, b, walks_setup, n, p, heavy, intervals))[builds]
    if (!identical(info$old$fits, info$new$fits))
        warning("the two builds' fits differ (n = ", n, "): the times below are not ",
                "of the same estimates", call. = FALSE)
    steps <- info$new$steps
    # who goes first alternates from step to step and from round to round
    order_of <- function(k, round) if ((k + round) %% 2L == 0L) builds else rev(builds)
    same <- vapply(seq_along(steps), function(k) {
        values <- lapply(stats::setNames(nm = order_of(k, 0L)), function(b)
            walks_call(cl, b, walks_warm, steps[k]))
        identical(values$old, values$new)
    }, logical(1))
    names(same) <- steps
    runs <- array(NA_real_, c(2L, length(steps), rounds), list(builds, steps, NULL))
    for (round in seq_len(rounds)) for (k in seq_along(steps)) {
        for (b in order_of(k, round))
            runs[b, steps[k], round] <- walks_call(cl, b, walks_time, steps[k])
    }
    memory <- vapply(builds, function(b) walks_call(cl, b, walks_memory), double(2))
    invisible(lapply(builds, function(b) walks_call(cl, b, walks_clear)))

    # the sandwich: the cluster refit less the plain one, round by round
    sandwich <- runs[, "refit_cluster", , drop = FALSE] - runs[, "refit", , drop = FALSE]
    dimnames(sandwich)[[2L]] <- "sandwich"
    k <- match("refit_cluster", steps)
    runs <- abind_steps(runs, sandwich, k)
    same <- append(same, c(sandwich = unname(same[["refit_cluster"]])), k)
    steps <- dimnames(runs)[[2L]]
    med <- apply(runs, c(1L, 2L), stats::median)
    pass_s <- med["new", "pass"]
    data.frame(
        n = n, p = p, data = if (intervals) "intervals" else "right-censored",
        times = if (heavy) "heavy ties" else "distinct times",
        distinct_times = info$new$distinct, events = info$new$events,
        entering_late = info$new$entering, estimator = steps,
        old_s = signif(med["old", ], 4L), new_s = signif(med["new", ], 4L),
        new_over_old = signif(apply(runs["new", , , drop = FALSE] /
                                    runs["old", , , drop = FALSE], 2L, stats::median), 4L),
        target_max = ifelse(steps %in% references, NA, if (intervals) 1.00 else 1.05),
        pass_s = signif(pass_s, 4L), new_passes = signif(med["new", ] / pass_s, 4L),
        same_values = same,
        old_runs = apply(runs["old", , , drop = FALSE], 2L, walks_runs),
        new_runs = apply(runs["new", , , drop = FALSE], 2L, walks_runs),
        old_resident_mib = round(memory["resident", "old"]),
        new_resident_mib = round(memory["resident", "new"]),
        old_peak_mib = round(memory["peak", "old"]),
        new_peak_mib = round(memory["peak", "new"]),
        row.names = NULL)
}

# The runs of one step as text.
walks_runs <- function(v) paste(sprintf("%.4f", v), collapse = " ")

# runs (build x step x round) with the steps of `more` inserted after step k.
abind_steps <- function(runs, more, k) {
    steps <- append(dimnames(runs)[[2L]], dimnames(more)[[2L]], k)
    out <- array(NA_real_, c(dim(runs)[1L], length(steps), dim(runs)[3L]),
                 list(dimnames(runs)[[1L]], steps, NULL))
    out[, dimnames(runs)[[2L]], ] <- runs
    out[, dimnames(more)[[2L]], ] <- more
    out
}

walks_print <- function(t) {
    first <- t[1L, ]
    cat(sprintf("\n%s, %s: n = %d, p = %d, %d distinct times, %d events%s\n",
                first$data, first$times, first$n, first$p, first$distinct_times,
                first$events,
                if (first$data == "intervals")
                    sprintf(", %d rows entering late", first$entering_late) else ""))
    cat(sprintf(paste("  memory of the processes: resident between calls old %.0f MiB,",
                      "new %.0f MiB; peak old %.0f MiB, new %.0f MiB\n"),
                first$old_resident_mib, first$new_resident_mib, first$old_peak_mib,
                first$new_peak_mib))
    cat(sprintf("  %-50s %9s %9s %8s %-18s %7s %5s   %s\n", "", "old s", "new s",
                "new/old", "target", "passes", "same", "runs new"))
    for (i in seq_len(nrow(t))) {
        r <- t[i, ]
        target <- if (is.na(r$target_max)) "reference"
                  else sprintf("<= %.2f %s", r$target_max,
                               bench_target(r$new_over_old, r$target_max))
        cat(sprintf("  %-50s %9.4f %9.4f %8.3f %-18s %7.2f %5s   %s\n",
                    labels[[r$estimator]], r$old_s, r$new_s, r$new_over_old, target,
                    r$new_passes, if (r$same_values) "yes" else "NO", r$new_runs))
    }
}

main <- function() {
    libs <- walks_libs()
    cases <- walks_cases()
    harness <- normalizePath(file.path(dirname(bench_script()), "harness.R"))
    cl <- parallel::makePSOCKcluster(2L)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterExport(cl, c("walks_setup", "walks_clear", "walks_warm", "walks_time",
                                  "walks_memory", "walks_fingerprint"), envir = globalenv())
    for (b in builds) {
        info <- walks_call(cl, b, walks_start, libs[[b]], harness)
        cat(sprintf("%s build: %s (built %s)\n", b, info[["path"]], info[["built"]]))
    }
    cat(sprintf(paste("%d rounds after a warm-up; seconds are medians over the rounds,",
                      "new/old the median of the ratios within a round\n"), rounds))
    tables <- list()
    for (n in ns[!is.na(ns)]) for (i in seq_len(nrow(cases))) {
        # the build set up first alternates from dataset to dataset
        first <- if (length(tables) %% 2L == 0L) builds else rev(builds)
        t <- walks_case(cl, as.integer(n), cases$heavy[i], cases$intervals[i], first)
        walks_print(t)
        tables[[length(tables) + 1L]] <- t
    }
    all <- do.call(rbind, tables)
    csv <- file.path(out_dir, "walks.csv")
    utils::write.csv(all, csv, row.names = FALSE)

    cat("\nnew / old, every dataset (target: right-censored at most 1.05, intervals at most 1.00):\n")
    case <- sprintf("%g %s %s", all$n, ifelse(all$data == "intervals", "int", "right"),
                    ifelse(all$times == "heavy ties", "heavy", "distinct"))
    ratios <- tapply(all$new_over_old, list(factor(all$estimator, names(labels)),
                                            factor(case, unique(case))), identity)
    old <- options(width = max(getOption("width"), 160L))
    print(round(ratios, 3L))
    options(old)
    met <- all$new_over_old <= all$target_max
    cat(sprintf("\ntargets met: %d of %d (the reference rows, pass and refit, have none)\n",
                sum(met, na.rm = TRUE), sum(!is.na(met))))
    if (!all(all$same_values))
        cat("results that differ between the builds:",
            paste(unique(all$estimator[!all$same_values]), collapse = ", "), "\n")
    cat("\"passes\": new seconds over one risk-set pass of the new build in the same",
        "rounds; \"same\": the two builds' results agree bit for bit; \"runs new\": the",
        "new build's seconds in each round\n")
    cat(sprintf("written to %s\n", csv))
}

main()
