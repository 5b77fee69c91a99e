# Plots of survival curves: plot() and lines() of "cox_survival" objects.

#' Plot survival curves
#'
#' Draws the curves of a `"cox_survival"` object as step functions with base
#' graphics: the survival (or, with `fun = "cumhaz"`, the cumulative hazard),
#' their pointwise intervals as dashed steps or a shaded band, marks at the
#' censoring times of each curve's stratum, and a legend naming the profiles
#' and strata. `lines()` adds the curves to an existing plot.
#'
#' @param x A `"cox_survival"` object from [cox_survival()].
#' @param fun `"survival"` or `"cumhaz"`.
#' @param conf_int How to draw the intervals: `"lines"` (dashed steps),
#'   `"band"` (a shaded band) or `"none"`.
#' @param marks Whether to mark the censoring times (only for curves at every
#'   event time, whose object holds them).
#' @param legend Whether to draw a legend (when there is more than one curve).
#' @param col,lty Colours and line types of the curves, recycled.
#' @param xlim,ylim Ranges of the axes; by default those of the curves.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Further graphical parameters passed to [graphics::plot()] (for
#'   `plot()`) or [graphics::lines()].
#' @return Invisibly, the coordinates drawn: a list with one data frame per
#'   curve (named by its profile and stratum), with columns `x`, `y` and, when
#'   intervals were drawn, `lower` and `upper`; each curve starts at time 0
#'   (or its first time, if earlier) at survival 1 (cumulative hazard 0).
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
#' xy <- plot(s, conf_int = "band")
#' str(xy)
#' plot(s, fun = "cumhaz")
#' lines(cox_survival(fit), col = "grey40", lty = 3)
#' @importFrom graphics lines plot
#' @export
plot.cox_survival <- function(x, fun = c("survival", "cumhaz"),
                              conf_int = c("lines", "band", "none"),
                              marks = TRUE, legend = TRUE, col = NULL, lty = 1,
                              xlim = NULL, ylim = NULL, xlab = "Time",
                              ylab = NULL, main = NULL, ...) {
    fun <- check_choice(fun, c("survival", "cumhaz"), "fun")
    conf_int <- check_choice(conf_int, c("lines", "band", "none"), "conf_int")
    xy <- curve_coordinates(x, fun, conf_int != "none" && x$conf_type != "none")
    if (is.null(col)) col <- seq_along(xy)
    all_x <- unlist(lapply(xy, `[[`, "x"))
    all_y <- unlist(lapply(xy, function(d) unlist(d[-1L])))
    if (is.null(xlim)) xlim <- range(all_x, finite = TRUE)
    if (is.null(ylim)) ylim <- range(all_y, finite = TRUE)
    if (is.null(ylab)) ylab <- if (fun == "survival") "Survival" else "Cumulative hazard"
    graphics::plot(xlim, ylim, type = "n", xlim = xlim, ylim = ylim,
                   xlab = xlab, ylab = ylab, main = main, ...)
    draw_curves(x, xy, fun, conf_int, marks, col, lty)
    if (legend && length(xy) > 1L)
        graphics::legend(if (fun == "survival") "topright" else "topleft",
                         legend = names(xy), col = rep_len(col, length(xy)),
                         lty = rep_len(lty, length(xy)), bty = "n")
    invisible(xy)
}

#' @rdname plot.cox_survival
#' @export
lines.cox_survival <- function(x, fun = c("survival", "cumhaz"),
                               conf_int = c("none", "lines", "band"),
                               marks = FALSE, col = NULL, lty = 1, ...) {
    fun <- check_choice(fun, c("survival", "cumhaz"), "fun")
    conf_int <- check_choice(conf_int, c("none", "lines", "band"), "conf_int")
    xy <- curve_coordinates(x, fun, conf_int != "none" && x$conf_type != "none")
    if (is.null(col)) col <- seq_along(xy)
    draw_curves(x, xy, fun, conf_int, marks, col, lty, ...)
    invisible(xy)
}

# Step coordinates of each curve, from time 0 (or its first time) at
# survival 1, on the scale of fun.
curve_coordinates <- function(x, fun, with_int) {
    out <- lapply(seq_len(nrow(x$curves)), function(i) {
        piece <- curve_table(x, i)
        start <- min(0, piece$time)
        tr <- if (fun == "survival") identity else function(s) -log(s)
        d <- data.frame(x = c(start, piece$time), y = tr(c(1, piece$surv)))
        if (with_int) {
            d$lower <- tr(c(1, piece$lower))
            d$upper <- tr(c(1, piece$upper))
            if (fun == "cumhaz") d[c("lower", "upper")] <- d[c("upper", "lower")]
        }
        d
    })
    names(out) <- curve_labels(x)
    out
}

draw_curves <- function(x, xy, fun, conf_int, marks, col, lty, ...) {
    col <- rep_len(col, length(xy))
    lty <- rep_len(lty, length(xy))
    censor <- NULL
    for (i in seq_along(xy)) {
        d <- xy[[i]]
        if (conf_int == "band" && !is.null(d$lower)) {
            # the band between two step functions, as one polygon
            n <- nrow(d)
            sx <- c(rep(d$x, each = 2L)[-1L], max(d$x))
            lo <- rep(d$lower, each = 2L)
            hi <- rep(d$upper, each = 2L)
            shade <- grDevices::adjustcolor(col[i], alpha.f = 0.2)
            graphics::polygon(c(sx, rev(sx)), c(lo, rev(hi)), col = shade,
                              border = NA)
        } else if (conf_int == "lines" && !is.null(d$lower)) {
            graphics::lines(d$x, d$lower, type = "s", col = col[i], lty = 2, ...)
            graphics::lines(d$x, d$upper, type = "s", col = col[i], lty = 2, ...)
        }
        graphics::lines(d$x, d$y, type = "s", col = col[i], lty = lty[i], ...)
        if (marks && is.null(x$times)) {
            if (is.null(censor)) censor <- censor_times(x$fit)
            stratum <- x$curves$stratum[i]
            ct <- censor$time[censor$stratum == stratum]
            if (length(ct)) {
                y <- d$y[findInterval(ct, d$x)]
                graphics::points(ct, y, pch = 3, col = col[i], cex = 0.6)
            }
        }
    }
}

# The distinct censoring times of each stratum, for the marks of plot().
# In the sorted order equal (stratum, time) pairs are adjacent.
censor_times <- function(fit) {
    o <- fit$order
    cens <- o[fit[["status"]][o] == 0L]
    code <- if (is.null(fit[["strata"]])) rep(1L, length(cens))
            else as.integer(fit[["strata"]][cens])
    time <- fit[["time"]][cens]
    m <- length(cens)
    keep <- if (m > 1L) c(TRUE, time[-1L] != time[-m] | code[-1L] != code[-m])
            else rep(TRUE, m)
    data.frame(stratum = stratum_factor_of(fit, code[keep]), time = time[keep])
}
