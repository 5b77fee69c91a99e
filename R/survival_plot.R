# Plots of survival curves: plot() and lines() of "cox_survival" objects.

#' Plot survival curves
#'
#' Draws the curves of a `"cox_survival"` object as step functions with base
#' graphics, with their pointwise intervals as dashed steps or a shaded band,
#' marks at the censoring times, a legend naming the curves and, on request,
#' the numbers at risk under the plot or one panel per stratum. `lines()`
#' adds the curves to an existing plot.
#'
#' For a curve with survival \eqn{S(t)}, cumulative hazard
#' \eqn{\Lambda(t) = -\log S(t)}{Lambda(t) = -log S(t)} and interval \eqn{[L(t), U(t)]} for
#' \eqn{S(t)}, `fun` chooses what is drawn:
#' \describe{
#'   \item{`"survival"`}{\eqn{S(t)}, with interval \eqn{[L, U]};}
#'   \item{`"event"`}{the probability of the event by \eqn{t},
#'     \eqn{1 - S(t)}, with interval \eqn{[1 - U, 1 - L]};}
#'   \item{`"cumhaz"`}{\eqn{\Lambda(t)}, with interval
#'     \eqn{[-\log U, -\log L]}{[-log U, -log L]};}
#'   \item{`"cloglog"`}{\eqn{\log \Lambda(t) = \log(-\log S(t))}{log Lambda(t) = log(-log S(t))} against
#'     time on a log scale, with interval \eqn{[\log(-\log U), \log(-\log L)]}{[log(-log U), log(-log L)]},
#'     from the first time at which \eqn{\Lambda > 0}. Under proportional
#'     hazards the curves of two profiles in one stratum differ by the
#'     constant \eqn{\beta'(z_1 - z_2)}, and curves of different strata are
#'     parallel when their baseline hazards are proportional.}
#' }
#' Each curve starts at the earliest time of its stratum's data (time 0, or
#' the earliest entry time of interval data, such as the youngest age at
#' entry on an age scale) with \eqn{S = 1}, and, for curves at every event
#' time, runs flat after its last event time to the last time of its
#' stratum's data; its band or interval lines run to the same end. The
#' censoring marks are at the stop times of censored rows that end their
#' subject's follow-up: with subject ids (`id` of the fit) a subject's last
#' row (no row of the same subject has a later stop time), without them
#' every censored row.
#'
#' The table under the plot (`risk_table = TRUE`) has one row per stratum,
#' as the curves of one stratum share its risk sets. The number at risk at
#' time \eqn{t} counts the fitted rows (of positive weight) of the stratum at
#' risk of an event at \eqn{t}: those with \eqn{t \le} stop time and, for
#' interval data, start time \eqn{< t}; at the earliest time of the stratum
#' the rows entering then are counted as well, so that follow-up split into
#' pieces counts each subject once. With `risk_table` or `panels` the margins
#' and layout are set back on exit, so [lines()][lines.cox_survival] cannot
#' add to such a plot.
#'
#' The legend, by default, goes to the first of the corners (top right first
#' for survival, top left for the rising curves of the other `fun`), then
#' the sides and the centre, where it covers none of the curves, or where it
#' covers least of them (a band counting a tenth of a line).
#'
#' The curves are labelled by the row names of `newdata` when it has any (not
#' the automatic row names `1, 2, ...`), else by their profile, such as
#' `group=6-MP` or `age=60, sex=f` (the covariates of a matrix fit by the
#' column names of its matrix); the profile at the means is labelled `mean`.
#' When the fit has strata, the stratum follows, as `sex=f` when one variable
#' made the strata.
#'
#' @param x A `"cox_survival"` object from [cox_survival()].
#' @param fun What to draw: `"survival"`, `"event"` (one minus the survival),
#'   `"cumhaz"` (the cumulative hazard) or `"cloglog"` (the log of the
#'   cumulative hazard against log time); see Details.
#' @param conf_int How to draw the intervals: `"lines"` (dashed steps, dotted
#'   for dashed curves, of width half the curve's but at least
#'   `min(1, lwd)`), `"band"` (a shaded band) or `"none"`.
#' @param marks Whether to mark the censoring times (only for curves at every
#'   event time, whose object holds them).
#' @param legend `TRUE` for a legend (when a plot or panel has more than one
#'   curve) where it covers none or least of the curves, `FALSE` for none, one of
#'   `"bottomright"`, `"bottom"`, `"bottomleft"`, `"left"`, `"topleft"`,
#'   `"top"`, `"topright"`, `"right"`, `"center"`, or the `x` and `y` of its
#'   top-left corner.
#' @param risk_table Whether to print the number at risk in each stratum at
#'   the ticks of the time axis under the plot.
#' @param panels Whether to draw one panel per stratum, each with the curves
#'   of its stratum, on common axes.
#' @param col,lty,lwd Colours, line types and widths of the curves: one value,
#'   or one per curve. By default the curves have different colours (for up
#'   to 12 curves from a fixed set that begins with the colour palette; with
#'   `panels = TRUE` one colour per profile), and the intervals those of
#'   their curves.
#' @param xlim,ylim Ranges of the axes; by default those of the curves.
#' @param xlab,ylab,main Axis labels and title (with `panels = TRUE`, `main`
#'   is the title above all panels, each panel being titled by its stratum).
#' @param ... Further graphical parameters: for `plot()` those of the frame,
#'   passed to [graphics::plot()] (such as `log`, `las`, `cex.axis`); for
#'   `lines()` those of the lines, passed to [graphics::lines()].
#' @return Invisibly, the coordinates drawn: a list with one data frame per
#'   curve (named by its label), with columns `x` (time) and `y` and, when
#'   intervals were drawn, `lower` and `upper`, on the scale of `fun`, as
#'   drawn by [graphics::lines()] with `type = "s"`. Its attributes describe
#'   the rest of the plot: `style`, a data frame with one row per curve
#'   (`label`, `col`, `lty`, `lwd` and, for `plot()`, `panel`); and for
#'   `plot()` `xlim` and `ylim`, the ranges of the axes; `legend`, `NULL`
#'   without a legend, else a data frame with one row per legend (`panel`,
#'   `position`, and the `left`, `right`, `bottom` and `top` of its box in the
#'   units of the axes); and `risk_table`, `NULL` without a table, else a
#'   data frame with one row per stratum and tick (`stratum`, `time`,
#'   `n_risk`).
#' @examples
#' fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
#' s <- cox_survival(fit, newdata = data.frame(group = c("control", "6-MP")))
#' xy <- plot(s, conf_int = "band", risk_table = TRUE)
#' attr(xy, "risk_table")
#' plot(s, fun = "event", legend = "bottomright", lwd = 2)
#' # proportional hazards: parallel curves of log cumulative hazard
#' plot(s, fun = "cloglog", conf_int = "none")
#' plot(s, fun = "cumhaz")
#' lines(cox_survival(fit), fun = "cumhaz", col = "grey40", lty = 3)
#'
#' # one panel per stratum
#' sfit <- cox_fit(cbind(time, status) ~ group, data = leukemia,
#'                 strata = ~ I(pair <= 10))
#' plot(cox_survival(sfit, data.frame(group = c("control", "6-MP"))),
#'      panels = TRUE, conf_int = "none")
#' @importFrom graphics lines plot
#' @export
plot.cox_survival <- function(x, fun = c("survival", "event", "cumhaz", "cloglog"),
                              conf_int = c("lines", "band", "none"),
                              marks = TRUE, legend = TRUE, risk_table = FALSE,
                              panels = FALSE, col = NULL, lty = 1, lwd = 1,
                              xlim = NULL, ylim = NULL, xlab = NULL,
                              ylab = NULL, main = NULL, ...) {
    fun <- check_choice(fun, plot_funs, "fun")
    conf_int <- check_choice(conf_int, c("lines", "band", "none"), "conf_int")
    check_flag(marks, "marks")
    check_flag(risk_table, "risk_table")
    check_flag(panels, "panels")
    legend <- check_legend(legend)
    xlim <- check_axis_range(xlim, "xlim")
    ylim <- check_axis_range(ylim, "ylim")
    labels <- curve_labels(x)
    k <- nrow(x$curves)
    panel <- if (panels) as.integer(x$curves$stratum) else rep(1L, k)
    # in panels a profile keeps its colour from stratum to stratum
    key <- if (panels) match(labels$profile, unique(labels$profile))
           else seq_len(k)
    style <- curve_style(labels$full, col, lty, lwd, key)
    style$panel <- panel
    spans <- stratum_spans(x$fit)
    xy <- curve_coordinates(x, fun, conf_int != "none" && x$conf_type != "none",
                            spans)
    names(xy) <- labels$full
    if (is.null(xlim)) xlim <- coordinate_range(xy, "x")
    if (is.null(ylim)) ylim <- coordinate_range(xy, c("y", "lower", "upper"))
    if (is.null(xlab)) xlab <- if (fun == "cloglog") "Time (log scale)" else "Time"
    if (is.null(ylab)) ylab <- plot_ylabs[[fun]]
    groups <- split(seq_len(k), factor(panel, levels = sort(unique(panel))))
    # the profile names the curve in a panel titled by its stratum
    legend_labels <- if (panels) labels$profile else labels$full
    panel_strata <- as.integer(x$curves$stratum)

    frame_args <- list(...)
    if (fun == "cloglog" && is.null(frame_args$log)) frame_args$log <- "x"
    # the table has a row per stratum: the curves of one stratum share its
    # risk sets
    table_labels <- if (x$nstrata > 1L && !panels) labels$stratum
                    else rep("", k)
    # only what is changed is set back, so that a caller's layout of several
    # figures goes on
    if (panels) {
        ncol <- ceiling(sqrt(length(groups)))
        old <- graphics::par(mfrow = c(ceiling(length(groups) / ncol), ncol))
        on.exit(graphics::par(old), add = TRUE)
        if (!is.null(main)) {
            old_oma <- graphics::par(oma = graphics::par("oma") + c(0, 0, 2, 0))
            on.exit(graphics::par(old_oma), add = TRUE)
        }
    }
    if (risk_table) {
        rows <- max(vapply(groups, function(idx)
            length(unique(panel_strata[idx])), 0L))
        old_mar <- graphics::par(mar = risk_table_margins(table_labels, rows))
        on.exit(graphics::par(old_mar), add = TRUE)
    }
    legends <- list()
    tables <- list()
    for (g in seq_along(groups)) {
        idx <- groups[[g]]
        title <- if (!panels) main
                 else if (x$nstrata > 1L) labels$stratum[idx[1L]]
        do.call(graphics::plot,
                c(list(x = xlim, y = ylim, type = "n", xlim = xlim, ylim = ylim,
                       xlab = xlab, ylab = ylab, main = title), frame_args))
        draw_curves(x, xy[idx], style[idx, , drop = FALSE], conf_int, marks,
                    as.integer(x$curves$stratum[idx]))
        if (!isFALSE(legend) && length(idx) > 1L) {
            box <- place_legend(xy[idx], legend, legend_labels[idx],
                                style[idx, , drop = FALSE], fun, conf_int)
            box$panel <- if (panels) labels$stratum[idx[1L]] else NA_character_
            legends[[g]] <- box
        }
        if (risk_table)
            tables[[g]] <- draw_risk_table(x, idx, spans, style, table_labels)
    }
    if (panels && !is.null(main))
        graphics::mtext(main, side = 3, outer = TRUE, line = 0.5, font = 2,
                        cex = 1.2)
    legends <- if (length(legends)) do.call(rbind, legends)[
        c("panel", "position", "left", "right", "bottom", "top")]
    tables <- if (risk_table) do.call(rbind, tables)
    invisible(structure(xy, style = style, xlim = xlim, ylim = ylim,
                        legend = legends, risk_table = tables))
}

#' @rdname plot.cox_survival
#' @export
lines.cox_survival <- function(x, fun = c("survival", "event", "cumhaz", "cloglog"),
                               conf_int = c("none", "lines", "band"),
                               marks = FALSE, col = NULL, lty = 1, lwd = 1, ...) {
    fun <- check_choice(fun, plot_funs, "fun")
    conf_int <- check_choice(conf_int, c("none", "lines", "band"), "conf_int")
    check_flag(marks, "marks")
    labels <- curve_labels(x)
    style <- curve_style(labels$full, col, lty, lwd, seq_len(nrow(x$curves)))
    xy <- curve_coordinates(x, fun, conf_int != "none" && x$conf_type != "none",
                            stratum_spans(x$fit))
    names(xy) <- labels$full
    draw_curves(x, xy, style, conf_int, marks, as.integer(x$curves$stratum), ...)
    invisible(structure(xy, style = style))
}

plot_funs <- c("survival", "event", "cumhaz", "cloglog")

plot_ylabs <- list(survival = "Survival", event = "Probability of the event",
                   cumhaz = "Cumulative hazard",
                   cloglog = "log(cumulative hazard)")

legend_positions <- c("bottomright", "bottom", "bottomleft", "left", "topleft",
                      "top", "topright", "right", "center")

## ---- arguments ----------------------------------------------------------------

check_legend <- function(legend) {
    ok <- (is.logical(legend) && length(legend) == 1L && !is.na(legend)) ||
        (is.character(legend) && length(legend) == 1L &&
         legend %in% legend_positions) ||
        (is.numeric(legend) && length(legend) == 2L && all(is.finite(legend)))
    if (!ok)
        stop("'legend' must be TRUE, FALSE, one of ",
             paste0("\"", legend_positions, "\"", collapse = ", "),
             ", or the x and y of its top-left corner", call. = FALSE)
    legend
}

check_axis_range <- function(value, name) {
    if (is.null(value)) return(NULL)
    if (!is.numeric(value) || length(value) != 2L || any(!is.finite(value)) ||
        value[1L] == value[2L])
        stop("'", name, "' must be NULL or two different finite numbers",
             call. = FALSE)
    as.double(value)
}

# The colour, line type and width of each curve: one value or one per curve.
# Curves with the same key share a default colour.
curve_style <- function(labels, col, lty, lwd, key) {
    k <- length(labels)
    if (is.null(col)) col <- curve_colours(max(key))[key]
    each <- function(v, name) {
        if (length(v) != 1L && length(v) != k)
            stop("'", name, "' must have one value or one per curve (", k, ")",
                 call. = FALSE)
        rep_len(v, k)
    }
    if (!is.numeric(lwd) || anyNA(lwd) || any(lwd < 0))
        stop("'lwd' must be non-negative numbers", call. = FALSE)
    data.frame(label = labels, col = each(col, "col"), lty = each(lty, "lty"),
               lwd = each(lwd, "lwd"), stringsAsFactors = FALSE)
}

# k colours, none repeated for k up to 12: the palette while it has enough
# distinct colours, else a fixed set of twelve (the default palette's eight
# and four darker ones), else colours spaced in hue.
curve_colours <- function(k) {
    pal <- grDevices::palette()
    if (k <= length(pal) && !anyDuplicated(pal[seq_len(k)]))
        return(pal[seq_len(k)])
    if (k <= 12L)
        return(c("black", "#DF536B", "#61D04F", "#2297E6", "#28E2E5", "#CD0BBC",
                 "#F5C710", "gray62", "#8C510A", "#FF7F00", "#1B7837",
                 "#6A3D9A")[seq_len(k)])
    grDevices::hcl.colors(k, "Dark 3")
}

## ---- labels -------------------------------------------------------------------

# Row names of newdata where it has its own, else the covariate values of
# each row; automatic row names 1, 2, ... are not names.
plot_profile_labels <- function(x) {
    given <- as.character(x$curves$profile)
    nd <- x$newdata
    if (is.null(nd)) return(given)
    n <- NROW(nd)
    # a data frame's own row names are character; those of taken rows are
    # the rows' numbers
    own <- if (is.data.frame(nd)) is.character(attr(nd, "row.names"))
           else !is.null(rownames(nd))
    rn <- if (is.null(rownames(nd))) as.character(seq_len(n))
          else as.character(rownames(nd))
    if (own && !identical(rn, as.character(seq_len(n)))) return(given)
    row <- match(given, rn)
    values <- plot_profile_values(x$fit, nd)
    if (anyNA(row) || is.null(values)) return(given)
    values[row]
}

# "name=value, ..." for each row of newdata: the variables of the model's
# terms that newdata holds, or the columns of a matrix fit.
plot_profile_values <- function(fit, newdata) {
    if (!is.null(fit$terms)) {
        vars <- all.vars(stats::delete.response(fit$terms))
        vars <- vars[vars %in% names(newdata)]
        cols <- lapply(vars, function(v) newdata[[v]])
    } else {
        m <- newdata_matrix(fit, newdata)
        vars <- names(fit$coefficients)
        cols <- lapply(seq_along(vars), function(j) m[, j])
    }
    if (length(vars) == 0L) return(NULL)
    parts <- mapply(function(v, name) paste0(name, "=", label_values(v)),
                    cols, vars, SIMPLIFY = FALSE)
    do.call(paste, c(parts, sep = ", "))
}

# Each value on its own, numbers to 4 significant digits.
label_values <- function(v) {
    if (!is.null(dim(v)))
        return(apply(v, 1L, function(r) paste(label_values(r), collapse = " ")))
    if (is.numeric(v))
        return(vapply(v, function(e) format(e, digits = 4L), ""))
    as.character(v)
}

## ---- coordinates --------------------------------------------------------------

# Per stratum code, the fitted rows' sorted stop times and (interval data)
# start times, and the curve's first and last times: the earliest time of
# the data (time 0, or the earliest entry) and the last stop time.
stratum_spans <- function(fit) {
    o <- fit$order
    nstrata <- max(1L, fit$nstrata)
    code <- if (is.null(fit[["strata"]])) rep(1L, length(o))
            else as.integer(fit[["strata"]][o])
    stop <- fit[["time"]][o]
    start <- if (isTRUE(fit$intervals)) fit[["start"]][o]
    rows <- split(seq_along(o), factor(code, levels = seq_len(nstrata)))
    lapply(rows, function(r) {
        st <- sort(stop[r])
        sa <- if (!is.null(start)) sort(start[r])
        m <- length(st)
        origin <- if (m == 0L) 0 else if (is.null(sa)) min(0, st[1L]) else sa[1L]
        list(stop = st, start = sa, origin = origin,
             end = if (m == 0L) origin else st[m])
    })
}

# Step coordinates of each curve on the scale of fun: from the first time of
# its stratum at S = 1, through its times, and on curves at every event time
# flat to the stratum's last time.
curve_coordinates <- function(x, fun, with_int, spans) {
    lapply(seq_len(nrow(x$curves)), function(i) {
        piece <- curve_table(x, i)
        span <- spans[[as.integer(x$curves$stratum[i])]]
        time <- c(min(span$origin, piece$time), piece$time)
        s <- c(1, piece$surv)
        h <- c(0, piece$cumhaz)
        lo <- c(1, piece$lower)
        hi <- c(1, piece$upper)
        m <- length(time)
        if (is.null(x$times) && span$end > time[m]) {
            time <- c(time, span$end)
            s <- c(s, s[m])
            h <- c(h, h[m])
            lo <- c(lo, lo[m])
            hi <- c(hi, hi[m])
        }
        d <- switch(fun,
            survival = list(y = s, lower = lo, upper = hi),
            event = list(y = 1 - s, lower = 1 - hi, upper = 1 - lo),
            cumhaz = list(y = h, lower = -log(hi), upper = -log(lo)),
            cloglog = list(y = log(h), lower = log(-log(hi)),
                           upper = log(-log(lo))))
        keep <- if (fun == "cloglog") time > 0 & h > 0 else rep(TRUE, length(time))
        out <- data.frame(x = time[keep], y = d$y[keep])
        if (with_int) {
            out$lower <- d$lower[keep]
            out$upper <- d$upper[keep]
        }
        out
    })
}

coordinate_range <- function(xy, cols) {
    v <- unlist(lapply(xy, function(d) unlist(d[intersect(cols, names(d))])))
    v <- v[is.finite(v)]
    if (length(v) == 0L) return(c(0, 1))
    r <- range(v)
    if (r[1L] == r[2L]) r + c(-0.5, 0.5) * max(1, abs(r[1L])) else r
}

## ---- drawing ------------------------------------------------------------------

# The curves, their intervals and censoring marks; codes are the curves'
# stratum codes.
draw_curves <- function(x, xy, style, conf_int, marks, codes, ...) {
    censor <- if (marks && is.null(x$times)) censor_times(x$fit)
    for (i in seq_along(xy)) {
        d <- xy[[i]]
        col <- style$col[i]
        if (conf_int == "band" && !is.null(d$lower)) {
            band <- band_polygon(d$x, clip_infinite(d$lower, 2L),
                                 clip_infinite(d$upper, 2L))
            if (!is.null(band))
                graphics::polygon(band$x, band$y, border = NA,
                                  col = grDevices::adjustcolor(col, alpha.f = 0.2))
        } else if (conf_int == "lines" && !is.null(d$lower)) {
            # thinner than the curve, and dotted where the curve is dashed
            lty <- if (identical(style$lty[i], 2) || identical(style$lty[i], 2L) ||
                       identical(style$lty[i], "dashed")) 3L else 2L
            lwd <- max(min(1, style$lwd[i]), style$lwd[i] / 2)
            graphics::lines(d$x, d$lower, type = "s", col = col, lty = lty,
                            lwd = lwd, ...)
            graphics::lines(d$x, d$upper, type = "s", col = col, lty = lty,
                            lwd = lwd, ...)
        }
        graphics::lines(d$x, d$y, type = "s", col = col, lty = style$lty[i],
                        lwd = style$lwd[i], ...)
        if (!is.null(censor)) {
            ct <- censor$time[as.integer(censor$stratum) == codes[i]]
            at <- findInterval(ct, d$x)
            ok <- at > 0L
            y <- d$y[at[ok]]
            ok2 <- is.finite(y)
            if (any(ok2))
                graphics::points(ct[ok][ok2], y[ok2], pch = 3, col = col,
                                 cex = 0.6)
        }
    }
}

# Infinite values at the edge of the plot region (axis 2: y), so that a band
# reaching them fills the region.
clip_infinite <- function(v, axis) {
    usr <- graphics::par("usr")[if (axis == 1L) 1:2 else 3:4]
    if (graphics::par(if (axis == 1L) "xlog" else "ylog")) usr <- 10^usr
    v[v == -Inf] <- usr[1L]
    v[v == Inf] <- usr[2L]
    v
}

# The band between two step functions as polygons, one per run of steps with
# both limits known, separated by NA: step j covers [x_j, x_(j+1)] between
# lower_j and upper_j, and the last step is that to the curve's end.
band_polygon <- function(x, lower, upper) {
    m <- length(x)
    if (m < 2L) return(NULL)
    known <- is.finite(lower[-m]) & is.finite(upper[-m])
    if (!any(known)) return(NULL)
    run <- cumsum(c(TRUE, known[-1L] != known[-(m - 1L)]))
    px <- py <- NULL
    for (r in unique(run[known])) {
        j <- which(run == r)
        ex <- as.vector(rbind(x[j], x[j + 1L]))
        px <- c(px, NA, ex, rev(ex))
        py <- c(py, NA, rep(upper[j], each = 2L), rev(rep(lower[j], each = 2L)))
    }
    list(x = px[-1L], y = py[-1L])
}

# The legend at the position asked for, or, with legend = TRUE, at the first
# position in the order preferred for fun over which the curves (and their
# drawn intervals) run least. Returns its box in the units of the axes.
place_legend <- function(xy, legend, labels, style, fun, conf_int) {
    args <- list(legend = labels, col = style$col, lty = style$lty,
                 lwd = style$lwd, bty = "n")
    if (is.numeric(legend)) {
        drawn <- do.call(graphics::legend, c(list(x = legend[1L], y = legend[2L]),
                                             args))
        position <- "xy"
    } else {
        position <- legend
        if (isTRUE(legend)) {
            order <- if (fun == "survival")
                c("topright", "bottomleft", "bottomright", "topleft")
            else c("topleft", "bottomright", "topright", "bottomleft")
            order <- c(order, "right", "left", "top", "bottom", "center")
            cover <- vapply(order, function(p) {
                r <- do.call(graphics::legend, c(list(x = p, inset = 0.02,
                                                      plot = FALSE), args))$rect
                legend_cover(xy, r, conf_int)
            }, 0)
            position <- order[which.min(cover)]
        }
        drawn <- do.call(graphics::legend, c(list(x = position, inset = 0.02),
                                             args))
    }
    r <- drawn$rect
    from_x <- if (graphics::par("xlog")) function(v) 10^v else identity
    from_y <- if (graphics::par("ylog")) function(v) 10^v else identity
    data.frame(position = position, left = from_x(r$left),
               right = from_x(r$left + r$w), bottom = from_y(r$top - r$h),
               top = from_y(r$top), stringsAsFactors = FALSE)
}

# How much of the curves lies in the legend's box rect (in the plot's user
# coordinates): the length of their steps inside it plus, for bands, a tenth
# of the area inside it over the box's height, all as fractions of the plot
# region.
legend_cover <- function(xy, rect, conf_int) {
    usr <- graphics::par("usr")
    tx <- if (graphics::par("xlog")) log10 else identity
    ty <- if (graphics::par("ylog")) log10 else identity
    nx <- function(v) (tx(v) - usr[1L]) / (usr[2L] - usr[1L])
    ny <- function(v) (ty(v) - usr[3L]) / (usr[4L] - usr[3L])
    left <- (rect$left - usr[1L]) / (usr[2L] - usr[1L])
    right <- left + rect$w / (usr[2L] - usr[1L])
    top <- (rect$top - usr[3L]) / (usr[4L] - usr[3L])
    bottom <- top - rect$h / (usr[4L] - usr[3L])
    inside <- function(a, b, lo, hi) pmax(0, pmin(pmax(a, b), hi) - pmax(pmin(a, b), lo))
    steps <- function(px, py) {
        m <- length(px)
        if (m < 2L) return(0)
        x0 <- px[-m]; x1 <- px[-1L]; y0 <- py[-m]; y1 <- py[-1L]
        h <- ifelse(is.finite(y0) & y0 >= bottom & y0 <= top,
                    inside(x0, x1, left, right), 0)
        v <- ifelse(is.finite(y0) & is.finite(y1) & x1 >= left & x1 <= right,
                    inside(y0, y1, bottom, top), 0)
        sum(h) + sum(v)
    }
    total <- 0
    for (d in xy) {
        px <- nx(d$x)
        cols <- "y"
        if (conf_int == "lines" && !is.null(d$lower)) cols <- c(cols, "lower", "upper")
        for (col in cols) total <- total + steps(px, ny(d[[col]]))
        if (conf_int == "band" && !is.null(d$lower) && length(px) > 1L) {
            m <- length(px)
            lo <- ny(d$lower[-m]); hi <- ny(d$upper[-m])
            lo[lo == -Inf] <- 0; hi[hi == Inf] <- 1
            ok <- is.finite(lo) & is.finite(hi)
            area <- inside(px[-m], px[-1L], left, right)[ok] *
                inside(lo, hi, bottom, top)[ok]
            # a translucent band matters less than a line
            total <- total + 0.1 * sum(area) / max(top - bottom, 1e-9)
        }
    }
    total
}

# Margins for the table under the plot: below the axis label a heading and
# one line per row, and on the left room for the rows' labels.
risk_table_margins <- function(labels, rows) {
    mar <- graphics::par("mar")
    inch_per_line <- graphics::par("mai")[1L] / mar[1L]
    width <- max(graphics::strwidth(c(labels, risk_heading), units = "inches"),
                 graphics::strwidth(risk_heading, units = "inches", font = 2L))
    mar[1L] <- max(mar[1L], graphics::par("mgp")[1L] + 2.5 + rows)
    mar[2L] <- max(mar[2L], (width + 0.2) / inch_per_line + 0.3)
    mar
}

risk_heading <- "Number at risk"

# The numbers at risk at the axis ticks in the strata of curves idx, one row
# per stratum written under the plot (in its curve's colour when it has one
# curve here); returns them as a data frame.
draw_risk_table <- function(x, idx, spans, style, labels) {
    ticks <- graphics::axTicks(1L)
    usr <- graphics::par("usr")
    from_x <- if (graphics::par("xlog")) function(v) 10^v else identity
    ticks <- ticks[ticks >= from_x(usr[1L]) & ticks <= from_x(usr[2L])]
    # the labels end a little left of the plot region
    at <- graphics::grconvertX(graphics::grconvertX(from_x(usr[1L]), "user",
                                                    "inches") - 0.1,
                               "inches", "user")
    line0 <- graphics::par("mgp")[1L] + 1.5
    # mtext() does not scale by par("cex"), which panels make smaller
    cex <- graphics::par("cex")
    graphics::mtext(risk_heading, side = 1L, line = line0, at = at, adj = 1,
                    font = 2L, cex = cex)
    codes <- as.integer(x$curves$stratum[idx])
    rows <- unique(codes)
    out <- vector("list", length(rows))
    for (i in seq_along(rows)) {
        mine <- idx[codes == rows[i]]
        col <- if (length(mine) == 1L) style$col[mine] else graphics::par("fg")
        n <- risk_count(spans[[rows[i]]], ticks)
        graphics::mtext(labels[mine[1L]], side = 1L, line = line0 + i, at = at,
                        adj = 1, col = col, cex = cex)
        graphics::mtext(format(n), side = 1L, line = line0 + i, at = ticks,
                        col = col, cex = cex)
        out[[i]] <- data.frame(stratum = rep(as.character(x$curves$stratum[mine[1L]]),
                                             length(ticks)),
                               time = ticks, n_risk = n, stringsAsFactors = FALSE)
    }
    do.call(rbind, out)
}

# The fitted rows of a stratum at risk of an event at each time t: stop >= t
# and, for interval data, start < t, counting at the stratum's first time
# the rows that enter then.
risk_count <- function(span, t) {
    stop_before <- findInterval(t, span$stop, left.open = TRUE)
    if (is.null(span$start)) return(length(span$stop) - stop_before)
    start_before <- findInterval(t, span$start, left.open = TRUE)
    entering <- ifelse(t == span$origin,
                       findInterval(t, span$start) - start_before, 0L)
    as.integer(start_before - stop_before + entering)
}

# The distinct censoring times of each stratum, for the marks of plot(): the
# stop times of fitted censored rows that are their subject's last row (no
# row of the same subject ends later; without ids every row is its own
# subject). In the sorted order equal (stratum, time) pairs are adjacent.
censor_times <- function(fit) {
    o <- fit$order
    status <- fit[["status"]]
    time <- fit[["time"]]
    last <- rep(TRUE, length(time))
    id <- fit[["id"]]
    if (!is.null(id)) {
        subject <- match(id, unique(id))
        # in increasing time each subject's assignment ends at its latest
        latest <- double(max(0L, subject))
        by_time <- order(time, method = "radix")
        latest[subject[by_time]] <- time[by_time]
        last <- time >= latest[subject]
    }
    cens <- o[status[o] == 0L & last[o]]
    code <- if (is.null(fit[["strata"]])) rep(1L, length(cens))
            else as.integer(fit[["strata"]][cens])
    time <- time[cens]
    m <- length(cens)
    keep <- if (m > 1L) c(TRUE, time[-1L] != time[-m] | code[-1L] != code[-m])
            else rep(TRUE, m)
    data.frame(stratum = stratum_factor_of(fit, code[keep]), time = time[keep])
}
