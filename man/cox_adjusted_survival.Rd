% Please edit documentation in R/adjusted_survival.R
\name{cox_adjusted_survival}
\alias{cox_adjusted_survival}
\alias{summary.cox_adjusted_survival}
\alias{plot.cox_adjusted_survival}
\alias{lines.cox_adjusted_survival}
\title{Adjusted survival curves from a Cox model fit}
\usage{
cox_adjusted_survival(
  fit,
  by,
  data = NULL,
  times = NULL,
  conf_level = 0.95,
  conf_type = c("log", "log-log", "plain"),
  variance = c("model", "robust")
)

\method{summary}{cox_adjusted_survival}(object, times, extend = FALSE, ...)

\method{plot}{cox_adjusted_survival}(x, ...)

\method{lines}{cox_adjusted_survival}(x, ...)
}
\arguments{
\item{fit}{A \code{"cox_fit"} object that kept its data (\code{keep_data = TRUE}).}

\item{by}{The name of a term of the model (for a matrix fit, a column of   its covariates): a factor, a logical or a numeric variable of one   column, not part of an interaction.}

\item{data}{\code{NULL} for the rows the fit used, with their case weights;   otherwise a data frame (a numeric matrix for a matrix fit) of the rows to   average over, each of weight 1.}

\item{times}{\code{NULL} for every event time of the fit (all strata   together); otherwise the times at which to give the curves, sorted and   without duplicates.}

\item{conf_level}{Level of the pointwise intervals, in (0, 1).}

\item{conf_type}{\code{"log"}, \code{"log-log"} or \code{"plain"}.}

\item{variance}{\code{"model"} or \code{"robust"}, as in \code{\link{cox_survival}()}.}

\item{object}{A \code{"cox_adjusted_survival"} object.}

\item{extend}{If \code{FALSE}, estimates at times past the last time of the   fit's data are \code{NA}; if \code{TRUE}, those of the last time.}

\item{...}{Unused.}

\item{x}{A \code{"cox_adjusted_survival"} object.}
}
\value{An object of class \code{c("cox_adjusted_survival", "cox_survival")}
  laid out as those of \code{\link{cox_survival}()}: \code{steps} (one table of times, the
  stratum \code{"all"}, with the counts summed over the strata), \code{curves}
  (one row per level: \code{curve}, \code{profile} such as \code{"group=6-MP"},
  \code{stratum}, \code{n}, \code{events}, \code{lp} = \code{NA}, \code{first}, \code{size}), \code{values}
  (\code{surv}, \code{cumhaz} = -log \code{surv}, \code{std_err}, \code{lower}, \code{upper}),
  \code{conf_level}, \code{conf_type}, \code{times} (\code{NULL} for curves at every event
  time), \code{variance}, \code{fit}, \code{by}, \code{data}, \code{levels}, \code{nstrata} = 1 and
  \code{parts} (the sums \eqn{B_s} and \eqn{H} and the variance terms
  \eqn{v_s} at each time, which \code{\link{rmst}()} reads). \code{\link[=print.cox_survival]{print()}},
  \code{\link[=summary.cox_survival]{summary()}}, \code{\link[=quantile.cox_survival]{quantile()}},
  \code{\link[=as.data.frame.cox_survival]{as.data.frame()}}, \code{\link[=plot.cox_survival]{plot()}}
  and \code{\link[=lines.cox_survival]{lines()}} work on it; the plots mark the
  censoring times of all strata together, and \code{\link{rmst}()} gives the areas
  under the curves.}
\description{For each level of one term of the model, the survival averaged over a
set of rows, each row's own covariates kept except the term, which is set
to the level: the curve a population like those rows would have if every
row had that level.}
\details{\strong{Estimate.} Let the rows be \eqn{i = 1, \dots, n} with weights
\eqn{w_i} (the fit's case weights over its own rows, or 1 for the rows
of \code{data}), \eqn{W = \sum_i w_i}, and for a level of \code{by} let \eqn{c_i}
be row \eqn{i}'s covariates with the term set to the level, centred at
the fit's weighted means, \eqn{r_i = \exp(o_i + c_i'\beta)}{r_i = exp(o_i + c_i'b)} its relative
risk (its offset \eqn{o_i} included) and \eqn{s_i} its stratum. With
\eqn{\Lambda_{0s}} the baseline of stratum \eqn{s} at the means (see
\code{\link{cox_survival}()}) and \eqn{S_i(t) = \exp(-r_i \Lambda_{0 s_i}(t))}{S_i(t) = exp(-r_i L0_{s_i}(t))},
\deqn{S_{adj}(t) = \sum_i w_i S_i(t) / W.}{S_adj(t) = sum_i w_i S_i(t) / W.}

\strong{Variance} (the delta method through the form of Tsiatis in
\code{\link{cox_survival}()}). With \eqn{B_s(t) = \sum_{i: s_i = s} w_i S_i(t) r_i / W}{B_s(t) = sum_{i: s_i = s} w_i S_i(t) r_i / W},
\eqn{v_s(t)} the baseline's own variance term of stratum \eqn{s} (the sum
over its event times \eqn{u \le t} of \eqn{\sum_k \bar w / D_k^2}{sum_k wbar / D_k^2}),
\eqn{A_s(t)} the sum over those event times of \eqn{\sum_k \bar w E_k /
D_k^2}{sum_k wbar E_k / D_k^2} and
\deqn{H(t) = \sum_i (w_i / W) S_i(t) r_i \left(c_i \Lambda_{0 s_i}(t) -
  A_{s_i}(t)\right),}{H(t) = sum_i (w_i / W) S_i(t) r_i (c_i L0_{s_i}(t)
  - A_{s_i}(t)),}
the model-based variance is
\deqn{\mathrm{Var}\, S_{adj}(t) = \sum_s B_s(t)^2 v_s(t) + H(t)' V H(t),}{Var
  S_adj(t) = sum_s B_s(t)^2 v_s(t) + H(t)' V H(t),}
\eqn{V} the model variance of the coefficients (zero for dropped ones).
The entries of \eqn{c_i} that belong to the term \code{by} are the same in
every row: those of the level.

\strong{Robust variance} (\code{variance = "robust"}, chosen and checked as in
\code{\link{cox_survival}()}). Cluster \eqn{g} moves \eqn{S_{adj}(t)} by
\eqn{-(\sum_s B_s(t) a_{gs}(t) + H(t)' D_g)}, with \eqn{a_{gs}(t)} its
influence on \eqn{\Lambda_{0s}(t)} and \eqn{D_g = V \sum_{i \in g} w_i
L_i}{D_g = V sum_{i in g} w_i L_i} its dfbeta, as for the robust curves of \code{\link{cox_survival}()}; the
variance is the sum over clusters of the squares,
\deqn{\sum_s \sum_{s'} B_s B_{s'} \sum_g a_{gs} a_{gs'} + 2 H' V \sum_s
  B_s \sum_g a_{gs} U_g + H' V_R H,}{sum_s sum_s' B_s B_s' sum_g a_gs a_gs'
  + 2 H' V sum_s B_s sum_g a_gs U_g + H' V_R H,}
with \eqn{U_g} the cluster's summed weighted score residuals and
\eqn{V_R} the robust variance of the coefficients. The terms with
\eqn{s \ne s'}{s != s'} are zero unless a cluster has rows in several strata.

\strong{Intervals.} \code{std_err} is the standard error of
\eqn{-\log S_{adj}(t)}{-log S_adj(t)},
\eqn{\sqrt{\mathrm{Var}\, S_{adj}(t)} / S_{adj}(t)}{sqrt(Var S_adj(t)) /
S_adj(t)}, and with \eqn{\Lambda = -\log S_{adj}}{L = -log S_adj} the \code{"log"},
\code{"log-log"} and \code{"plain"} intervals are those of \code{\link{cox_survival}()}.

\strong{Levels.} For a factor (or character) term, its levels in the
fit; for a logical term, \code{FALSE} and \code{TRUE}; for a numeric term, its
distinct values among the rows averaged over. Strata are each row's own,
read as \code{\link{cox_survival}()} reads them (for \code{data}, from its columns when
the strata were bare columns of the data). For interval (start, stop]
data every row's curve runs from before the first event time, as a
profile's curve of \code{\link{cox_survival}()} does.}
\seealso{\code{\link{cox_survival}()} for the curves of given profiles.}
\examples{
fit <- cox_fit(cbind(time, status) ~ group + pair, data = leukemia)
a <- cox_adjusted_survival(fit, "group")
a
summary(a, times = c(5, 10, 20))
plot(a)
}
