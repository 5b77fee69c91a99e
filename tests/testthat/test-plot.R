# Plots of survival curves. They are drawn on a null device; what reaches
# the graphics functions is recorded by tracing them, and the coordinates,
# styles, legend boxes and numbers at risk that plot() returns are checked
# against values computed here from the curves and the data.

# Evaluates expr on a null device and returns its value with the arguments of
# each call of the traced graphics functions, in order.
record_graphics <- function(expr) {
    calls <- list()
    keep <- function(fun, args) calls[[length(calls) + 1L]] <<- c(list(fun = fun), args)
    traced <- list(plot.xy = c("xy", "type", "lty", "col", "lwd"),
                   polygon = c("x", "y", "col"),
                   mtext = c("text", "side", "line", "at", "col", "cex"),
                   legend = c("legend", "col", "lty", "lwd", "plot"),
                   title = "main", plot.window = c("xlim", "ylim"))
    for (f in names(traced))
        suppressMessages(trace(f, where = asNamespace("graphics"), print = FALSE,
                               tracer = bquote(.(keep)(.(f), mget(.(traced[[f]]))))))
    on.exit(for (f in names(traced))
        suppressMessages(untrace(f, where = asNamespace("graphics"))), add = TRUE)
    grDevices::pdf(NULL, width = 7, height = 6)
    on.exit(grDevices::dev.off(), add = TRUE)
    value <- expr
    list(value = value, calls = calls)
}

# plot() on a null device
plot_null <- function(...) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    plot(...)
}

drawn <- function(rec, fun) Filter(function(e) identical(e$fun, fun), rec$calls)
# the step lines of the curves (not the legend's or the marks)
steps_drawn <- function(rec) Filter(function(e) identical(e$type, "s"),
                                    drawn(rec, "plot.xy"))
# the legends drawn (not those only measured)
legends_drawn <- function(rec) Filter(function(e) !isFALSE(e$plot),
                                      drawn(rec, "legend"))

leuk_fit <- cox_fit(cbind(time, status) ~ group, data = leukemia)
arms <- data.frame(group = c("control", "6-MP"))
pair_fit <- cox_fit(cbind(time, status) ~ group, data = leukemia,
                    strata = ~ I(pair <= 10))

# Delayed entry on an age scale: entries from 40 to 70 years, one covariate
# with a hazard ratio of e per unit.
age_data <- local({
    set.seed(11)
    n <- 50
    entry <- c(40, round(runif(n - 1L, 40, 70), 1))
    x <- round(rnorm(n), 2)
    data.frame(entry = entry, exit = entry + round(rexp(n, exp(x) / 8), 1) + 0.1,
               status = rbinom(n, 1, 0.7), x = x,
               sex = sample(c("f", "m"), n, replace = TRUE))
})
age_fit <- cox_fit(cbind(entry, exit, status) ~ x, data = age_data)

# The steps a curve should draw, from its table: at S = 1 from `origin`,
# through its event times, flat to `end` when that is later.
expected_steps <- function(s, i, origin, end) {
    tab <- as.data.frame(s)
    tab <- tab[tab$curve == i, ]
    last <- if (end > tab$time[nrow(tab)]) nrow(tab)
    list(x = c(origin, tab$time, if (length(last)) end),
         surv = c(1, tab$surv, tab$surv[last]),
         cumhaz = c(0, tab$cumhaz, tab$cumhaz[last]),
         lower = c(1, tab$lower, tab$lower[last]), upper = c(1, tab$upper, tab$upper[last]))
}

test_that("each curve runs from the earliest time of its data to its last time, its band with it", {
    s <- cox_survival(leuk_fit, arms)
    rec <- record_graphics(plot(s, conf_int = "band"))
    xy <- rec$value
    bands <- drawn(rec, "polygon")
    expect_length(bands, 2L)
    for (i in 1:2) {
        e <- expected_steps(s, i, 0, max(leukemia$time))
        expect_equal(xy[[i]]$x, e$x)
        expect_equal(xy[[i]]$y, e$surv)
        expect_equal(xy[[i]]$lower, e$lower)
        expect_equal(xy[[i]]$upper, e$upper)
        # the band covers every step up to the curve's end
        expect_equal(range(bands[[i]]$x, na.rm = TRUE), c(0, max(leukemia$time)))
        expect_equal(range(bands[[i]]$y, na.rm = TRUE), range(e$lower, e$upper))
    }
    expect_equal(attr(xy, "xlim"), c(0, max(leukemia$time)))

    # each stratum's curve ends at its own last time
    ps <- plot_null(cox_survival(pair_fit, data.frame(group = "6-MP")))
    ends <- tapply(leukemia$time, leukemia$pair <= 10, max)
    expect_equal(unname(vapply(ps, function(d) max(d$x), 0)), unname(c(ends)))

    # delayed entry: the curve and the axis start at the earliest entry
    sa <- cox_survival(age_fit, data.frame(x = c(-1, 1)))
    xa <- plot_null(sa, conf_int = "lines")
    e <- expected_steps(sa, 2, min(age_data$entry), max(age_data$exit))
    expect_equal(xa[[2]]$x, e$x)
    expect_equal(xa[[2]]$upper, e$upper)
    expect_equal(attr(xa, "xlim"), range(age_data$entry, age_data$exit))
})

test_that("fun draws the survival, its complement, the cumulative hazard or its log against log time", {
    s <- cox_survival(leuk_fit, arms)
    e <- expected_steps(s, 1, 0, max(leukemia$time))
    cases <- list(
        list(fun = "survival", y = e$surv, lower = e$lower, upper = e$upper),
        list(fun = "event", y = 1 - e$surv, lower = 1 - e$upper, upper = 1 - e$lower),
        list(fun = "cumhaz", y = e$cumhaz, lower = -log(e$upper), upper = -log(e$lower)),
        # the first point, at time 0 with no hazard yet, has no place on log scales
        list(fun = "cloglog", y = log(e$cumhaz[-1]), lower = log(-log(e$upper[-1])),
             upper = log(-log(e$lower[-1])), x = e$x[-1]))
    for (case in cases) {
        rec <- record_graphics({
            xy <- plot(s, fun = case$fun)
            list(xy = xy, xlog = graphics::par("xlog"))
        })
        d <- rec$value$xy[[1]]
        expect_equal(d$x, if (is.null(case$x)) e$x else case$x, info = case$fun)
        expect_equal(d$y, case$y, tolerance = 1e-12, info = case$fun)
        expect_equal(d$lower, case$lower, tolerance = 1e-12, info = case$fun)
        expect_equal(d$upper, case$upper, tolerance = 1e-12, info = case$fun)
        expect_identical(rec$value$xlog, case$fun == "cloglog", info = case$fun)
        # the curve drawn is the one returned
        expect_equal(steps_drawn(rec)[[3]]$xy$y, d$y, info = case$fun)
    }
    # under the model the log cumulative hazards of 6-MP and control differ
    # by the coefficient at every time
    ll <- plot_null(s, fun = "cloglog", conf_int = "none")
    expect_equal(ll[[2]]$y - ll[[1]]$y, rep(unname(coef(leuk_fit)), nrow(ll[[1]])),
                 tolerance = 1e-12)
})

test_that("col, lty and lwd reach every curve, as one value or one per curve", {
    s <- cox_survival(leuk_fit, arms)
    rec <- record_graphics(plot(s, conf_int = "none", col = c("red", "blue"),
                                lty = c(1, 4), lwd = 3))
    st <- steps_drawn(rec)
    expect_equal(vapply(st, `[[`, "", "col"), c("red", "blue"))
    expect_equal(vapply(st, function(e) e$lty, 0), c(1, 4))
    expect_equal(vapply(st, function(e) e$lwd, 0), c(3, 3))
    expect_equal(attr(rec$value, "style")[c("col", "lty", "lwd")],
                 data.frame(col = c("red", "blue"), lty = c(1, 4), lwd = c(3, 3)))
    # the intervals are drawn in their curve's colour
    rec <- record_graphics(plot(s, conf_int = "lines", col = "darkgreen", lwd = 2))
    st <- steps_drawn(rec)
    expect_length(st, 6L)
    expect_true(all(vapply(st, `[[`, "", "col") == "darkgreen"))
    expect_equal(vapply(st, function(e) e$lwd, 0)[c(3, 6)], c(2, 2))

    rec <- record_graphics({
        plot(s, conf_int = "none")
        lines(s, col = "grey", lwd = c(2, 5), lty = 3)
    })
    st <- steps_drawn(rec)[3:4]
    expect_equal(vapply(st, `[[`, "", "col"), c("grey", "grey"))
    expect_equal(vapply(st, function(e) e$lwd, 0), c(2, 5))
    expect_equal(vapply(st, function(e) e$lty, 0), c(3, 3))
    expect_equal(attr(rec$value, "style")$lwd, c(2, 5))
})

test_that("the default colours differ for up to twelve curves", {
    for (k in c(2L, 8L, 9L, 12L)) {
        s <- cox_survival(age_fit, data.frame(x = seq(-1, 1, length.out = k)))
        rec <- record_graphics(plot(s, conf_int = "none", marks = FALSE, legend = FALSE))
        drawn_col <- vapply(steps_drawn(rec), function(e) as.character(e$col), "")
        expect_length(drawn_col, k)
        rgb <- grDevices::col2rgb(drawn_col)
        expect_equal(anyDuplicated(t(rgb)), 0L, info = k)
    }
    # in panels a profile keeps its colour in every stratum
    st <- attr(plot_null(cox_survival(pair_fit, arms), panels = TRUE), "style")
    expect_equal(st$col[st$label == "group=control, I(pair <= 10)=FALSE"],
                 st$col[st$label == "group=control, I(pair <= 10)=TRUE"])
    expect_false(st$col[1] == st$col[3])
})

test_that("curves are labelled by their profile unless newdata names its rows", {
    d <- transform(age_data, age = x * 10 + 60)
    two <- cox_fit(cbind(entry, exit, status) ~ age + sex, data = d)
    mfit <- cox_fit_matrix(cbind(a = age_data$x, b = age_data$sex == "m"),
                           age_data$exit, age_data$status, start = age_data$entry)
    sex_fit <- cox_fit(cbind(entry, exit, status) ~ x, data = age_data, strata = ~ sex)
    cases <- list(
        list(leuk_fit, arms, c("group=control", "group=6-MP")),
        list(leuk_fit, data.frame(group = c("control", "6-MP"), row.names = c("placebo", "drug")),
             c("placebo", "drug")),
        # row names left over from taking rows of a data set are not names
        list(leuk_fit, leukemia[c(2, 3), ], c("group=6-MP", "group=control")),
        list(leuk_fit, NULL, "mean"),
        list(two, data.frame(age = c(60, 65.25), sex = c("f", "m")),
             c("age=60, sex=f", "age=65.25, sex=m")),
        list(mfit, cbind(a = c(0, 1.5), b = c(1, 0)), c("a=0, b=1", "a=1.5, b=0")),
        list(mfit, matrix(c(0, 1, 1, 0), 2, dimnames = list(c("p", "q"), NULL)), c("p", "q")),
        list(sex_fit, NULL, c("mean, sex=f", "mean, sex=m")),
        list(sex_fit, data.frame(x = 0.5, sex = "m"), "x=0.5, sex=m"),
        list(pair_fit, data.frame(group = "6-MP"),
             c("group=6-MP, I(pair <= 10)=FALSE", "group=6-MP, I(pair <= 10)=TRUE")))
    for (case in cases) {
        rec <- record_graphics(plot(cox_survival(case[[1]], case[[2]])))
        expect_equal(names(rec$value), case[[3]], info = case[[3]][1])
        if (length(case[[3]]) > 1L)
            expect_equal(legends_drawn(rec)[[1]]$legend, case[[3]], info = case[[3]][1])
    }
})

# Whether a step curve passes through the box, from its values on a fine
# grid across the box (in the axis' own scale) and the jumps between them.
covers <- function(d, box, log_x = FALSE) {
    grid <- if (log_x) exp(seq(log(box$left), log(box$right), length.out = 400))
            else seq(box$left, box$right, length.out = 400)
    y <- stats::stepfun(d$x, c(NA, d$y))(grid)
    y <- y[!is.na(y)]
    if (length(y) == 0L) return(FALSE)
    m <- length(y)
    any(y >= box$bottom & y <= box$top) ||
        (m > 1L && any(pmin(y[-1], y[-m]) <= box$top & pmax(y[-1], y[-m]) >= box$bottom))
}

test_that("the legend goes where asked, or by default where it covers none of the curves", {
    s <- cox_survival(leuk_fit, arms)
    # a profile of so low a risk that its curve runs along the top
    low <- cox_survival(age_fit, data.frame(x = c(-8, 0)))
    for (case in list(list(s, "survival"), list(s, "event"), list(s, "cumhaz"),
                      list(s, "cloglog"), list(low, "survival"))) {
        xy <- plot_null(case[[1]], fun = case[[2]], conf_int = "none")
        box <- attr(xy, "legend")
        expect_equal(nrow(box), 1L)
        for (d in xy)
            expect_false(covers(d, box, case[[2]] == "cloglog"),
                         info = paste(case[[2]], box$position))
    }
    expect_false(attr(plot_null(low, conf_int = "none"), "legend")$position == "topright")

    rec <- record_graphics(plot(s, legend = FALSE))
    expect_length(legends_drawn(rec), 0L)
    expect_null(attr(rec$value, "legend"))
    expect_equal(attr(plot_null(s, legend = "bottomleft"), "legend")$position, "bottomleft")
    at <- attr(plot_null(s, legend = c(20, 0.9)), "legend")
    expect_equal(at$position, "xy")
    expect_equal(c(at$left, at$top), c(20, 0.9))
})

test_that("the number at risk under the plot counts the stratum's rows at risk at each tick", {
    rec <- record_graphics(plot(cox_survival(leuk_fit, arms), risk_table = TRUE))
    tab <- attr(rec$value, "risk_table")
    # one row for the two curves of the one stratum
    # at the ticks of the axis, 0 to 35 by 5
    expect_equal(tab$time, seq(0, 35, by = 5))
    expect_equal(tab$n_risk, vapply(tab$time, function(t) sum(leukemia$time >= t), 1L))
    written <- unlist(lapply(drawn(rec, "mtext"), `[[`, "text"))
    numbers <- Filter(function(e) length(e$at) > 1L, drawn(rec, "mtext"))
    expect_length(numbers, 1L)
    expect_equal(numbers[[1]]$text, format(tab$n_risk))
    expect_equal(numbers[[1]]$at, tab$time)
    expect_true("Number at risk" %in% written)

    # strata: a row each; a row of zero weight is not at risk
    w <- rep(1, nrow(leukemia))
    w[leukemia$time == 35] <- 0
    wfit <- cox_fit(cbind(time, status) ~ group, data = leukemia, weights = w,
                    strata = ~ I(pair <= 10))
    tab <- attr(plot_null(cox_survival(wfit, arms), risk_table = TRUE), "risk_table")
    expect_equal(nrow(tab), 2L * length(unique(tab$time)))
    kept <- leukemia[w > 0, ]
    expect_equal(tab$n_risk, unname(mapply(function(st, t)
        sum(kept$time >= t & as.character(kept$pair <= 10) == st), tab$stratum, tab$time)))

    # delayed entry: entered before t and not yet out, with those entering at
    # the earliest entry counted there
    tab <- attr(plot_null(cox_survival(age_fit), risk_table = TRUE), "risk_table")
    expect_true(min(age_data$entry) %in% tab$time)
    first <- min(age_data$entry)
    expect_equal(tab$n_risk, vapply(tab$time, function(t)
        sum(age_data$entry < t & age_data$exit >= t) +
            (t == first) * sum(age_data$entry == t), 1))
    # split follow-up counts each subject once, at time 0 as well
    pieces <- cox_split(leukemia, cuts = c(5, 10, 20))
    split_fit <- cox_fit(cbind(start, time, status) ~ group, data = pieces)
    expect_equal(attr(plot_null(cox_survival(split_fit), risk_table = TRUE), "risk_table"),
                 attr(plot_null(cox_survival(leuk_fit), risk_table = TRUE), "risk_table"))
    # the margins are given back, and a layout of several figures goes on
    grDevices::pdf(NULL)
    mar <- graphics::par("mar")
    graphics::par(mfrow = c(1, 2))
    plot(cox_survival(leuk_fit, arms), risk_table = TRUE)
    expect_equal(graphics::par("mar"), mar)
    plot(1)
    expect_equal(graphics::par("mfg")[1:2], c(1L, 2L))
    grDevices::dev.off()
})

test_that("panels draw one frame per stratum on common axes", {
    s <- cox_survival(pair_fit, arms)
    rec <- record_graphics({
        xy <- plot(s, panels = TRUE, risk_table = TRUE, main = "By pair")
        list(xy = xy, mfrow = graphics::par("mfrow"))
    })
    xy <- rec$value$xy
    frames <- drawn(rec, "plot.window")
    expect_length(frames, 2L)
    expect_equal(frames[[1]][c("xlim", "ylim")], frames[[2]][c("xlim", "ylim")])
    titles <- unlist(lapply(drawn(rec, "title"), `[[`, "main"))
    expect_equal(titles, c("I(pair <= 10)=FALSE", "I(pair <= 10)=TRUE"))
    expect_equal(attr(xy, "style")$panel, as.integer(s$curves$stratum))
    # each panel's legend names the profiles, each panel's table its stratum
    legends <- legends_drawn(rec)
    expect_length(legends, 2L)
    for (l in legends) expect_equal(l$legend, c("group=control", "group=6-MP"))
    expect_equal(attr(xy, "legend")$panel, titles)
    tab <- attr(xy, "risk_table")
    expect_equal(unique(tab$stratum), c("FALSE", "TRUE"))
    # the layout is given back
    expect_equal(rec$value$mfrow, c(1L, 1L))
    expect_true("By pair" %in% unlist(lapply(drawn(rec, "mtext"), `[[`, "text")))

    # four panels in two rows and columns, whose smaller text the table takes
    four <- cox_fit(cbind(time, status) ~ group, data = leukemia,
                    strata = ~ I(pair %% 4))
    rec <- record_graphics(plot(cox_survival(four), panels = TRUE, risk_table = TRUE))
    expect_length(drawn(rec, "plot.window"), 4L)
    # R draws text in a layout of two rows and two columns at 0.83
    table_text <- Filter(function(e) e$side == 1L, drawn(rec, "mtext"))
    expect_true(all(vapply(table_text, `[[`, 0, "cex") == 0.83))
})

test_that("censoring marks are at the stop time of a subject's last row only", {
    # subject 1 is censored twice, at 5 and at its end 9; subject 2 has its
    # event at 7 after a censored row ending at 4; subject 3 ends censored at 6
    d <- data.frame(id = c(1, 1, 2, 2, 3, 4, 5, 6, 7),
                    start = c(0, 5, 0, 4, 0, 0, 0, 0, 0),
                    stop = c(5, 9, 4, 7, 6, 2, 3, 8, 10),
                    status = c(0, 0, 0, 1, 0, 1, 1, 1, 1),
                    x = c(1, 1, 0, 0, 1, 0, 1, 0, 1))
    fit <- cox_fit(cbind(start, stop, status) ~ x, data = d)
    marks_at <- function(fit) {
        rec <- record_graphics(plot(cox_survival(fit), conf_int = "none"))
        pts <- Filter(function(e) identical(e$type, "p"), drawn(rec, "plot.xy"))
        list(xy = rec$value[[1]], x = unlist(lapply(pts, function(e) e$xy$x)),
             y = unlist(lapply(pts, function(e) e$xy$y)))
    }
    # without ids every censored row is its own subject's last
    expect_equal(sort(marks_at(fit)$x), c(4, 5, 6, 9))
    fit[["id"]] <- d$id
    got <- marks_at(fit)
    expect_equal(sort(got$x), c(6, 9))
    # on the curve
    expect_equal(got$y, got$xy$y[findInterval(got$x, got$xy$x)])
    # with times chosen there are no marks
    rec <- record_graphics(plot(cox_survival(fit, times = c(3, 6))))
    expect_length(Filter(function(e) identical(e$type, "p"), drawn(rec, "plot.xy")), 0L)
})

test_that("the plot's arguments are checked, naming them", {
    s <- cox_survival(leuk_fit, arms)
    errors <- list(
        list(quote(plot(s, fun = "hazard")), "^'fun' must be one of"),
        list(quote(plot(s, legend = "upper")), "^'legend' must be TRUE, FALSE"),
        list(quote(plot(s, legend = c(1, NA))), "^'legend' must be"),
        list(quote(plot(s, col = 1:3)), "^'col' must have one value or one per curve \\(2\\)"),
        list(quote(lines(s, lty = 1:3)), "^'lty' must have one value or one per curve"),
        list(quote(plot(s, lwd = -1)), "^'lwd' must be non-negative"),
        list(quote(plot(s, risk_table = NA)), "^'risk_table' must be TRUE or FALSE"),
        list(quote(plot(s, panels = "yes")), "^'panels' must be TRUE or FALSE"),
        list(quote(plot(s, xlim = 1)), "^'xlim' must be NULL or two different finite numbers"),
        list(quote(plot(s, ylim = c(0, Inf))), "^'ylim' must be"))
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})
