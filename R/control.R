#' Numerical settings of a Cox model fit
#'
#' Collects and checks the settings that [cox_fit()] and [cox_fit_matrix()]
#' hand to the compiled fit.
#'
#' @param max_iter Maximum number of Newton-Raphson iterations: a whole number,
#'   0 or more. With 0 the model is only evaluated at the initial
#'   coefficients.
#' @param eps Convergence tolerance on the relative change of the log partial
#'   likelihood between iterations: a non-negative number.
#' @param chol_tol Relative pivot tolerance of the Cholesky decomposition of the
#'   information matrix; columns whose pivot falls below it are treated as
#'   redundant and dropped. A non-negative number.
#' @param scale If `TRUE`, each covariate is rescaled to mean absolute
#'   deviation 1 while fitting; results are always returned in the original
#'   units.
#' @return A list of class `"cox_control"` with the four settings.
#' @seealso [cox_fit()]
#' @examples
#' cox_control()
#' cox_control(max_iter = 50, eps = 1e-12)
#' @export
cox_control <- function(max_iter = 20, eps = 1e-9,
                        chol_tol = .Machine$double.eps^0.75, scale = TRUE) {
    is_number <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v)
    if (!is_number(max_iter) || max_iter < 0 || max_iter != round(max_iter) ||
        max_iter > .Machine$integer.max)
        stop("'max_iter' must be a single whole number, 0 or more", call. = FALSE)
    if (!is_number(eps) || !is.finite(eps) || eps < 0)
        stop("'eps' must be a single finite number, 0 or more", call. = FALSE)
    if (!is_number(chol_tol) || !is.finite(chol_tol) || chol_tol < 0)
        stop("'chol_tol' must be a single finite number, 0 or more", call. = FALSE)
    if (!is.logical(scale) || length(scale) != 1L || is.na(scale))
        stop("'scale' must be TRUE or FALSE", call. = FALSE)
    structure(list(max_iter = as.integer(max_iter), eps = as.double(eps),
                   chol_tol = as.double(chol_tol), scale = scale),
              class = "cox_control")
}

#' @param x A `"cox_control"` object.
#' @param ... Further arguments, unused.
#' @rdname cox_control
#' @export
print.cox_control <- function(x, ...) {
    cat("Cox fit settings: max_iter ", x$max_iter, ", eps ", format(x$eps),
        ", chol_tol ", format(x$chol_tol), ", scale ", x$scale, "\n", sep = "")
    invisible(x)
}
