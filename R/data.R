#' Remission times in a trial of 6-mercaptopurine for acute leukaemia
#'
#' Remission times of 42 children with acute leukaemia in a paired clinical
#' trial of 6-mercaptopurine (6-MP) against placebo. The times have many ties,
#' so the data show the difference between the Breslow and Efron handling of
#' tied event times.
#'
#' @format A data frame with 42 rows and 4 columns:
#' \describe{
#'   \item{pair}{matched pair, 1 to 21 (integer).}
#'   \item{time}{weeks of remission (numeric).}
#'   \item{status}{1 = relapse observed, 0 = censored (integer).}
#'   \item{group}{factor with levels `"control"` (placebo, the reference) and
#'     `"6-MP"`.}
#' }
#' @source Freireich, E. J. et al. (1963), The effect of 6-mercaptopurine on
#'   the duration of steroid-induced remissions in acute leukemia. *Blood*
#'   21, 699-716. Public data, widely reproduced in survival-analysis
#'   textbooks. The file `extdata/leukemia.csv` of this package holds them as
#'   text.
#' @examples
#' head(leukemia)
#' table(leukemia$group, leukemia$status)
#' @docType data
#' @keywords datasets
#' @name leukemia
NULL
