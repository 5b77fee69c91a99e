# Fits the bundled leukaemia data with the library's entry point, once with
# Breslow and once with Efron ties, and prints the main results.
library(tolvanex)

leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "tolvanex"))
leuk <- leuk[order(leuk$time), ]          # one stratum, ascending time
x <- matrix(as.double(leuk$group == "control"), ncol = 1,
            dimnames = list(NULL, "control"))
n <- nrow(leuk)

fit <- function(ties) {
    .Call("coxfit6", 20L, as.double(leuk$time), as.integer(leuk$status),
          x + 0, double(n), rep(1, n), integer(n), ties,
          1e-9, .Machine$double.eps^0.75, 0, 1L, PACKAGE = "tolvanex")
}

for (method in c("Breslow", "Efron")) {
    r <- fit(if (method == "Breslow") 0L else 1L)
    cat(sprintf("%s ties (control vs 6-MP, n = %d, events = %d)\n",
                method, n, sum(leuk$status)))
    cat(sprintf("  coef      %.6f  (hazard ratio %.4f)\n", r$coef, exp(r$coef)))
    cat(sprintf("  se        %.6f\n", sqrt(r$imat[1])))
    cat(sprintf("  loglik    %.6f at 0, %.6f at the fit\n", r$loglik[1], r$loglik[2]))
    cat(sprintf("  sctest    %.6f\n", r$sctest))
    cat(sprintf("  iter %d, flag %d\n\n", r$iter, r$flag))
}
