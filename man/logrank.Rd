% Please edit documentation in R/logrank.R
\name{logrank}
\alias{logrank}
\alias{print.cox_logrank}
\title{Log-rank test of survival across groups}
\usage{
logrank(formula, data, strata = NULL, weights = NULL,
        weight = c("logrank", "gehan", "tarone_ware", "fleming_harrington"),
        rho = 0, gamma = 0, trend = FALSE, subset, na.action)

\method{print}{cox_logrank}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
\item{formula}{\code{cbind(time, status) ~ groups} or
  \code{cbind(start, stop, status) ~ groups}, status 1 (or \code{TRUE})
  for an event and 0 for censoring; the groups are the combinations of the
  right side's variables that occur (at least two).}

\item{data}{A data frame (or list or environment) in which the formula,
  \code{strata}, \code{weights} and \code{subset} are evaluated.}

\item{strata}{\code{NULL}, or the strata: a one-sided formula such as
  \code{~ centre}, names of columns of \code{data}, a vector or factor, or
  a list of them.}

\item{weights}{Case weights: finite and non-negative.}

\item{weight}{The weight of each event time: \code{"logrank"},
  \code{"gehan"}, \code{"tarone_ware"} or \code{"fleming_harrington"}.}

\item{rho, gamma}{The non-negative exponents of the Fleming-Harrington
  weight.}

\item{trend}{\code{TRUE} for the test for trend over the groups' scores.}

\item{subset}{Rows to use (logical or row numbers).}

\item{na.action}{What to do with rows with missing values (default
  \code{getOption("na.action")}).}

\item{x}{A \code{"cox_logrank"} object.}

\item{digits}{Significant digits to print.}

\item{...}{Unused.}
}
\value{
An object of class \code{"cox_logrank"}: \code{table} (a data frame, one
  row per group, columns as in Details), \code{score} \eqn{U},
  \code{variance} \eqn{V}, \code{chisq}, \code{df}, \code{p_value},
  \code{weight}, \code{rho}, \code{gamma}, \code{trend}, \code{scores}
  (the trend's scores, or \code{NULL}), \code{n_strata}, \code{call} and
  \code{na.action}. \code{print()} returns \code{x} invisibly.
}
\description{
The K-sample test of equal hazards in the groups formed by the right
side of the formula, with the weights of Gehan, Tarone and Ware, or
Fleming and Harrington, stratified when asked, and the test for trend
over ordered groups.
}
\details{
\strong{Score and variance.} In a stratum, at each distinct event time
\eqn{t}, let \eqn{Y} and \eqn{d} be the total case weight of the rows at
risk (time \eqn{\ge t}, and for \code{cbind(start, stop, status)} start
\eqn{< t \le} stop) and of the events at \eqn{t}, over all groups, and
\eqn{Y_g}, \eqn{d_g} the same in group \eqn{g}. With a weight \eqn{w(t)},
\deqn{U_g = \sum_t w(t) \left(d_g - \frac{Y_g d}{Y}\right),}{U_g = sum_t
  w(t) (d_g - Y_g d / Y),}
\deqn{V_{gh} = \sum_t w(t)^2 \frac{d (Y - d)}{Y - 1} \frac{Y_g}{Y}
  \left(\delta_{gh} - \frac{Y_h}{Y}\right),}{V_gh = sum_t w(t)^2 d (Y - d)
  / (Y - 1) (Y_g / Y) (delta_gh - Y_h / Y),}
the hypergeometric variance with the case weights taken as frequencies:
fractional weights keep the same form, and a term with \eqn{Y \le 1} is 0.
With \code{strata}, \eqn{U} and \eqn{V} are the sums of those of the
strata, each with its own event times and risk sets.

\strong{Statistic.} \eqn{\chi^2 = U' V^- U}{chisq = U' V^- U} with
\eqn{V^-} the Moore-Penrose inverse of \eqn{V} (from its eigenvalues:
those at most \eqn{10^{-10}} times the largest are taken as 0), on
\code{df} \eqn{=} the rank of \eqn{V} degrees of freedom. The rows of
\eqn{V} sum to 0 and so does \eqn{U}, so this is the statistic of any
\eqn{K - 1} of the groups, whichever is left out, and \code{df} is
\eqn{K - 1} unless a group is never at risk at an event time.

\strong{Weights} (\code{weight}): \code{"logrank"} \eqn{w = 1};
\code{"gehan"} \eqn{w = Y(t)}; \code{"tarone_ware"} \eqn{w =
\sqrt{Y(t)}}{w = sqrt(Y(t))}; \code{"fleming_harrington"} \eqn{w =
S(t-)^\rho (1 - S(t-))^\gamma}{w = S(t-)^rho (1 - S(t-))^gamma}, with
\eqn{S(t-) = \prod_{s < t} (1 - d(s) / Y(s))}{S(t-) = prod_{s < t} (1 -
d(s) / Y(s))} the pooled Kaplan-Meier estimate of the stratum just before
\eqn{t} (\eqn{0^0 = 1}). \code{rho} and \code{gamma} are for
\code{"fleming_harrington"} only: another weight with either non-zero is
an error.

\strong{Trend} (\code{trend = TRUE}): with scores \eqn{s_g} of the groups
(the positions 1, 2, ... of an ordered factor's levels, or the values of a
numeric variable), \eqn{\chi^2 = (s'U)^2 / (s'Vs)}{chisq = (s'U)^2 /
(s'Vs)} on 1 degree of freedom. The right side must then be one ordered
factor or one numeric variable.

\strong{Table.} Per group: \code{n}, its rows (of positive weight);
\code{observed} \eqn{O_g = \sum_t d_g}{O_g = sum_t d_g}, \code{expected}
\eqn{E_g = \sum_t Y_g d / Y}{E_g = sum_t Y_g d / Y}, \code{dev_expected}
\eqn{(O_g - E_g)^2 / E_g}, \code{dev_variance} \eqn{U_g^2 / V_{gg}}{U_g^2 /
V_gg}, and for a weight other than \code{"logrank"} \code{weighted_o_e},
\eqn{U_g}.

Rows of weight zero take no part. The sums are taken with the rows sorted
by stratum, time, status, start and weight, so any order of the rows
gives the same bits.
}
\examples{
logrank(cbind(time, status) ~ group, data = leukemia)
logrank(cbind(time, status) ~ group, data = leukemia,
        weight = "fleming_harrington", rho = 1)
}
\seealso{
\code{kaplan_meier()} for the curves of the groups, \code{\link{cox_fit}}
  for a model of the hazard ratios.
}
