# Runs the testthat suite against the tolvanex installed in the library given
# as the first argument, prints one closing line and fails on any failure.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(testthat))

res <- as.data.frame(test_dir("tests/testthat", package = "tolvanex",
                              load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error) + sum(res$warning)
passed <- sum(res$passed)
cat(sprintf("R tests against the tolvanex in %s\n", lib))
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            passed, failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
