# The shared library exports exactly its six routines, the fit of interval
# data and the R layer's helpers, unmangled.

test_that("the dynamic symbol table holds the routines and no other", {
    nm <- Sys.which("nm")
    skip_if(nm == "", "nm is not available")
    path <- getLoadedDLLs()[["tolvanex"]][["path"]]
    out <- system2(nm, c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
    fields <- strsplit(trimws(out), "[[:space:]]+")
    text <- vapply(fields, function(f) f[length(f) - 1L] %in% c("T", "t"), NA)
    functions <- vapply(fields[text], function(f) f[length(f)], "")
    expect_setequal(functions, c("coxfit6", "coxsafe", "cholesky2", "chsolve2",
                                 "chinv2", "dmatrix", "coxfit_intervals",
                                 "cox_gather", "cox_scan", "cox_baseline_walk",
                                 "cox_survival_curves", "cox_weighted_means",
                                 "cox_last_event",
                                 "cox_concordance_count",
                                 "cox_residual_walk", "cox_ph_walk",
                                 "cox_curve_influence", "cox_km_values",
                                 "cox_count_walk", "cox_adjusted_sums", "cox_running",
                   "cox_code_events", "cox_aj_values"))
})

test_that("R finds the routines by name; none is registered", {
    for (name in c("coxfit6", "coxsafe", "cholesky2", "chsolve2", "chinv2", "dmatrix",
                   "coxfit_intervals", "cox_gather", "cox_scan",
                   "cox_baseline_walk",
                   "cox_survival_curves", "cox_weighted_means", "cox_last_event",
                   "cox_concordance_count",
                   "cox_residual_walk", "cox_ph_walk",
                   "cox_curve_influence", "cox_km_values",
                   "cox_count_walk", "cox_adjusted_sums", "cox_running",
                   "cox_code_events", "cox_aj_values"))
        expect_true(is.loaded(name, PACKAGE = "tolvanex"), info = name)
    expect_length(getDLLRegisteredRoutines("tolvanex")$.Call, 0)
})
