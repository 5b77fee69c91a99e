% Please edit documentation in R/rmst.R
\name{rmst}
\alias{rmst}
\alias{print.cox_rmst}
\title{Restricted mean survival time}
\usage{
rmst(curves, tau, conf_level = 0.95, compare = FALSE)

\method{print}{cox_rmst}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
\item{curves}{A \code{"cox_survival"} object: Kaplan-Meier curves, curves of   \code{\link{cox_survival}()} or of \code{\link{cox_adjusted_survival}()}, made at every event   time (\code{times = NULL}).}

\item{tau}{The end of the window: a single positive finite number, no   later than any curve's last time (the last time, event or censoring,   of its data).}

\item{conf_level}{Level of the intervals, in (0, 1).}

\item{compare}{If \code{TRUE}, every pairwise difference and ratio of the   curves' areas as well.}

\item{x}{A \code{"cox_rmst"} object.}

\item{digits}{Significant digits to print.}

\item{...}{Unused.}
}
\value{A data frame of class \code{"cox_rmst"} with one row per curve:
  \code{curve} (its label), \code{tau}, \code{rmst}, \code{std_err}, \code{lower}, \code{upper}; with
  \code{compare = TRUE}, its attribute \code{"comparisons"} is a data frame with one
  row per pair: \code{curve_1}, \code{curve_2}, \code{difference}, \code{difference_std_err},
  \code{difference_lower}, \code{difference_upper}, \code{difference_p}, \code{ratio},
  \code{ratio_lower}, \code{ratio_upper}, \code{ratio_p}. The attribute \code{"covariance"}
  holds the covariance matrix of the areas.}
\description{The area under each curve from its start to \code{tau}: the expected time
free of the event within the window, \eqn{\mu(\tau) = \int_{t_0}^{\tau}
S(t)\, dt}{mu(tau) = integral of S(t) dt from t_0 to tau}, with its standard error and a normal interval, and with
\code{compare = TRUE} the differences and ratios of the curves' areas.}
\details{\strong{Area.} Each curve starts at \eqn{t_0}, the start of its plot:
time 0, or the earliest time of its data when that is negative, or the
earliest entry time of interval data. With the curve's times \eqn{t_1 <
\dots < t_m \le \tau} and \eqn{S_0 = 1},
\deqn{\mu(\tau) = (t_1 - t_0) + \sum_{j=1}^{m} S(t_j)\, \ell_j,\quad
  \ell_j = \min(t_{j+1}, \tau) - t_j}{mu(tau) = (t_1 - t_0) + sum_j S(t_j)
  l_j,  l_j = min(t_{j+1}, tau) - t_j}
(\eqn{t_{m+1} = \tau}).

\strong{Kaplan-Meier curves} (class \code{"kaplan_meier"}): with \eqn{d_j}
the weighted events and \eqn{Y_j} the weighted number at risk at
\eqn{t_j} and \eqn{A_j = \int_{t_j}^{\tau} S(t)\, dt}{A_j = integral of S(t) dt
from t_j to tau},
\deqn{\mathrm{Var}\, \mu(\tau) = \sum_{t_j \le \tau} A_j^2
  \frac{d_j}{Y_j (Y_j - d_j)}}{Var mu(tau) = sum_{t_j <= tau} A_j^2 d_j /
  (Y_j (Y_j - d_j))}
(a term with \eqn{A_j = 0} is 0). Curves of different groups are
independent.

\strong{Cox model curves} (\code{\link{cox_survival}()}, times \code{NULL}): the delta
method through the curve's estimator. With \eqn{r} the profile's
relative risk, \eqn{\Lambda(t) = r \Lambda_0(t)}, \eqn{h(t) = c
\Lambda_0(t) - A(t)} and \eqn{g_j = -S(t_j) \ell_j}{g_j = -S(t_j) l_j}, a change of the
baseline increment at event time \eqn{u} moves \eqn{\mu} by
\eqn{c(u) = r \sum_{t_j \ge u} g_j} and a change of the coefficients by
\eqn{G = r \sum_j g_j h(t_j)}, so that
\deqn{\mathrm{Var}\, \mu(\tau) = \sum_u a(u)\, c(u)^2 + G' V G,}{Var
  mu(tau) = sum_u a(u) c(u)^2 + G' V G,}
\eqn{a(u) = \sum_k \bar w / D_k^2}{a(u) = sum_k wbar / D_k^2} the baseline's own variance term at
\eqn{u} (see \code{\link{cox_survival}()}); the covariance of two curves is the same
form with the \eqn{c} and \eqn{G} of each (zero in the first term for
curves of different strata).

\strong{Adjusted curves} (\code{\link{cox_adjusted_survival}()}, times \code{NULL}): with
\eqn{B_s} and \eqn{H} of its help page at the curve's times,
\eqn{c_s(t_j) = -\sum_{l \ge j} \ell_l B_s(t_l)}{c_s(t_j) = -sum_{l >= j} l_l B_s(t_l)} for stratum \eqn{s} and
\eqn{G = -\sum_l \ell_l H(t_l)}{G = -sum_l l_l H(t_l)}, and the variance \eqn{\sum_s \sum_j
\Delta v_s(t_j) c_s(t_j)^2 + G'VG}{sum_s sum_j dv_s(t_j) c_s(t_j)^2 + G'VG}, \eqn{\Delta v_s(t_j)}{dv_s(t_j)} the increase of
the stratum's variance term from the previous time to \eqn{t_j}.

\strong{Robust variance} (curves made with \code{variance = "robust"}): each
cluster \eqn{g} moves \eqn{\mu} by \eqn{\sum_u c(u) \alpha_g(u) + G' D_g}{sum_u c(u) alpha_g(u) + G' D_g}, with \eqn{\alpha_g(u)} its influence on the baseline increment at
\eqn{u} and \eqn{D_g} its dfbeta (see \code{\link{cox_survival}()}); the
(co)variances are the sums over clusters of the products. This keeps
every cluster's influence at every time in memory and is refused when
that is above 5e7 values.

\strong{Intervals and comparisons.} The interval is \eqn{\mu \pm q\,
\mathrm{se}}{mu -+ q se}, \eqn{q} the \eqn{(1 + } \code{conf_level}\eqn{)/2} normal
quantile. For curves \eqn{k < l}, the difference \eqn{\mu_k - \mu_l}
has variance \eqn{v_k + v_l - 2 v_{kl}} and the log of the ratio
\eqn{\mu_k / \mu_l} the variance \eqn{v_k / \mu_k^2 + v_l / \mu_l^2 - 2
v_{kl} / (\mu_k \mu_l)}; the ratio's interval is the exponential of
that of its log, and each p-value is the two-sided normal one of no
difference (of a ratio of 1).}
\examples{
fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
rmst(s, tau = 20, compare = TRUE)
rmst(cox_adjusted_survival(fit, "group"), tau = 20)
# Kaplan-Meier curves of independent groups
rmst(kaplan_meier(cbind(time, status) ~ group, data = leukemia), tau = 20,
     compare = TRUE)
}
