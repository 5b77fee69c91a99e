/*
 * concordance.cpp: the pair counts behind the concordance of a fit.
 *
 *   cox_concordance_count(order, start_order, start, time, status, weights,
 *                         offset, shift, strata, x, coef, means, use, efron)
 *
 * The arguments are those every walk after the fit reads (layout.h), start
 * and start_order NULL for right-censored rows; efron changes no count.
 * The rows counted are those of `order` (1-based indices, sorted by
 * stratum and then time, as the fit keeps them), or, when order is NULL
 * (start_order then NULL too), every row, sorted here by stratum, time,
 * status, start and score, the layout then built from that order.
 *
 * Every row gets the score eta_i = offset_i - shift + (x_i - means)'b
 * (columns not used or of zero coefficient left out), summed in column
 * order as the layout's records sum it, but not capped: the ranks are
 * those of eta itself.  A pair of rows (i, j) of one stratum is comparable
 * when i is an event and j outlived it: time_j > time_i, or time_j ==
 * time_i and j is censored, and with starts j at risk at time_i (start_j <
 * time_i).  It has weight w_i w_j and is concordant when eta_i > eta_j,
 * discordant when eta_i < eta_j and tied when the two are equal.  Out:
 *   concordant, discordant, tied   the weights of those pairs, summed;
 *   comparable                     their sum, D;
 *   concordance                    C = (concordant + tied / 2) / D;
 *   std_err                        the square root of
 *                                  sum over rows k of w_k (N_k - C D_k)^2 / D^2,
 * where D_k is the sum of the weights w_j of the rows j comparable with row
 * k (k either the earlier or the later row of the pair) and N_k the same sum
 * with each w_j times the pair's score (1 concordant, 1/2 tied, 0
 * discordant).  C and std_err are NaN when no pair is comparable.
 *
 * Per stratum run of the layout the scores are ranked (a radix sort of
 * their bits, or for rows sorted here the order of score that sort found;
 * equal scores share a rank) and the walks add weights into a
 * Fenwick tree over the ranks, so that each count takes O(log n) and the
 * whole O(n log n).  Backward over the layout's event times, from the
 * last: the censored rows at or after the time join the tree, with starts
 * the rows whose start is at or after it leave, then each event reads the
 * weight of the rows below its rank (concordant) and at its rank (tied),
 * then the events join.  Leaving subtracts, whose rounding is of the order
 * of the largest total the tree held, so with starts the tree is formed
 * again from the rows at risk when its total falls below 1/16 of its peak
 * since it was formed.  The later row's sums:
 *   without starts, forward over the event times in a tree of events only:
 *   the events of a time read the weight below their rank among the
 *   earlier events (discordant, they being the later row), then join, then
 *   the censored rows up to the next event time read theirs;
 *   with starts, row j is the later row for the events in its window of
 *   event times (start_j < t_i < time_j, or <= time_j when j is censored),
 *   read off the layout's event times at its start and stop.  The weight of
 *   its window's events of lower, equal and higher score comes from sweeps
 *   over the rows in order of rank, in a tree over the run's events whose
 *   nodes hold sums of weights alone, so that no count is a difference; the
 *   pair weights are summed from these.
 * Every sum runs over the rows in the sorted order, which depends only on
 * the rows' contents, so any permutation of the rows gives the same bits.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "layout.h"

namespace {

using tolvanex::event_layout;
using tolvanex::row_record;
using tolvanex::transient;
using tolvanex::walk_args;

// Sums over the pairs, and per sorted position N_k and D_k.
struct pair_sums {
    double concordant = 0, discordant = 0, tied = 0;
    double *score_sum;     // N_k
    double *weight_sum;    // D_k
};

/* ---- ranks of the scores ------------------------------------------------- */

// A score as an unsigned key in the same order: negative numbers get every
// bit flipped, the others the sign bit set.  Zero is taken as +0 so that
// equal scores have equal keys.  NaN does not occur here.
std::uint64_t order_key(double x)
{
    if (x == 0) x = 0;
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

struct keyed {
    std::uint64_t key;
    std::int64_t pos;
};

// Radix sort of the keys: six digits of 11 bits, the least significant
// first, through the buffer `other`; a digit that every key shares is
// skipped.  `count` holds 6 * 2048 counts.  The result is in `a`.
constexpr int digit_bits = 11;
constexpr int digits = 6;
constexpr std::int64_t digit_values = std::int64_t{1} << digit_bits;
// Smaller runs are sorted by comparison, cheaper than the counts' setup.
constexpr std::int64_t radix_from = 4096;

void radix_sort(keyed *a, keyed *other, std::int64_t size, std::int64_t *count)
{
    const std::uint64_t mask = digit_values - 1;
    for (std::int64_t k = 0; k < digits * digit_values; k++) count[k] = 0;
    for (std::int64_t i = 0; i < size; i++)
        for (int d = 0; d < digits; d++)
            count[d * digit_values + ((a[i].key >> (d * digit_bits)) & mask)]++;
    keyed *from = a, *to = other;
    for (int d = 0; d < digits; d++) {
        std::int64_t *c = count + d * digit_values;
        if (c[(from[0].key >> (d * digit_bits)) & mask] == size) continue;
        std::int64_t start = 0;
        for (std::int64_t v = 0; v < digit_values; v++) {
            const std::int64_t here = c[v];
            c[v] = start;
            start += here;
        }
        for (std::int64_t i = 0; i < size; i++)
            to[c[(from[i].key >> (d * digit_bits)) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != a) std::copy(from, from + size, a);
}

// Working storage of the ranking.
struct rank_buffers {
    keyed *a, *other;
    std::int64_t *count;
};

// The positions lo .. hi-1 in order of score, in buf.a with their scores'
// keys; how the sort orders equal keys does not matter, since the ranks
// depend on the values alone and the sweeps over a rank's rows do not
// depend on their order.
void order_scores(const double *score, std::int64_t lo, std::int64_t hi,
                  const rank_buffers &buf)
{
    const std::int64_t size = hi - lo;
    keyed *a = buf.a;
    for (std::int64_t k = 0; k < size; k++) a[k] = {order_key(score[lo + k]), lo + k};
    if (size >= radix_from)
        radix_sort(a, buf.other, size, buf.count);
    else
        std::sort(a, a + size,
                  [](const keyed &x, const keyed &y) { return x.key < y.key; });
}

// Ranks of the positions of a[0 .. size), in ascending order of key
// (1-based, equal keys sharing one); returns the number of distinct keys.
std::int64_t assign_ranks(const keyed *a, std::int64_t size, std::int64_t *rank)
{
    std::int64_t r = 0;
    for (std::int64_t k = 0; k < size; k++) {
        if (k == 0 || a[k].key != a[k - 1].key) r++;
        rank[a[k].pos] = r;
    }
    return r;
}

/* ---- the tree over the ranks --------------------------------------------- */

// Fenwick tree over ranks 1 .. size: tree[1 .. size].
void tree_add(double *tree, std::int64_t size, std::int64_t r, double w)
{
    for (; r <= size; r += r & -r) tree[r] = tree[r] + w;
}

// The weight at ranks 1 .. r.
double tree_upto(const double *tree, std::int64_t r)
{
    double s = 0;
    for (; r > 0; r -= r & -r) s = s + tree[r];
    return s;
}

// The tree and the plain weight at each rank, with what they hold.
struct rank_tree {
    double *tree;   // [1 .. size]
    double *at;     // [1 .. size]
    std::int64_t size;
    double total;

    void clear()
    {
        for (std::int64_t r = 1; r <= size; r++) tree[r] = at[r] = 0;
        total = 0;
    }
    void add(std::int64_t r, double w)
    {
        tree_add(tree, size, r, w);
        at[r] = at[r] + w;
        total = total + w;
    }
};

// The rows in the tree of the backward walk.  Without starts rows only
// join; with them the rows at risk are kept in a list linked both ways, so
// that the tree can be formed again from them after rows have left.
template <bool Starts>
struct risk_set {
    rank_tree t;
    std::int64_t *next, *prev;  // with starts: rows at risk, -1 ends
    std::int64_t head;          // -1 when empty
    std::int64_t *touched;      // rows whose ranks' nodes may be nonzero
    std::int64_t ntouched;
    double peak;                // largest total since the tree was formed
    bool left;                  // rows left since then

    void clear()
    {
        t.clear();
        head = -1;
        ntouched = 0;
        peak = 0;
        left = false;
    }
    void enter(const row_record *rec, const std::int64_t *rank, std::int64_t k)
    {
        t.add(rank[k], rec[k].weight);
        if (!Starts) return;
        next[k] = head;
        prev[k] = -1;
        if (head >= 0) prev[head] = k;
        head = k;
        touched[ntouched++] = k;
        peak = std::max(peak, t.total);
    }
    void leave(const row_record *rec, const std::int64_t *rank, std::int64_t k)
    {
        if (prev[k] >= 0) next[prev[k]] = next[k];
        else head = next[k];
        if (next[k] >= 0) prev[next[k]] = prev[k];
        t.add(rank[k], -rec[k].weight);
        left = true;
    }
    // Zero the nodes every touched row's rank reaches, then add the rows
    // at risk again, in the list's order.
    void reform(const row_record *rec, const std::int64_t *rank)
    {
        for (std::int64_t q = 0; q < ntouched; q++) {
            const std::int64_t r0 = rank[touched[q]];
            t.at[r0] = 0;
            for (std::int64_t r = r0; r <= t.size; r += r & -r) t.tree[r] = 0;
        }
        t.total = 0;
        ntouched = 0;
        left = false;
        for (std::int64_t k = head; k >= 0; k = next[k]) {
            touched[ntouched++] = k;
            t.add(rank[k], rec[k].weight);
        }
        peak = t.total;
    }
};

/* ---- the walks over one stratum run -------------------------------------- */

// The start of the tied time that ends at position k - 1, searching down to lo.
std::int64_t time_start(const row_record *rec, std::int64_t k, std::int64_t lo)
{
    std::int64_t g = k - 1;
    while (g > lo && rec[g - 1].time == rec[k - 1].time) g--;
    return g;
}

// The end of the tied time of position k, searching up to hi.
std::int64_t time_end(const row_record *rec, std::int64_t k, std::int64_t hi)
{
    std::int64_t g = k;
    while (g < hi && rec[g].time == rec[k].time) g++;
    return g;
}

// Each event of run b as the earlier row of its pairs: the rows at risk
// after it.  The censored rows join a tied time at a time from the last,
// each time's in sorted order; without starts each event's pair weights are
// summed here, with them from the windows.
template <bool Starts>
void backward(const event_layout &l, std::int64_t b, const std::int64_t *rank,
              risk_set<Starts> &rs, pair_sums &p)
{
    const row_record *rec = l.rec;
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    rs.clear();
    std::int64_t k = hi;       // rows from k on have been reached
    std::int64_t q = hi - 1;   // next entry of start_order to leave
    for (std::int64_t e = l.run_event[b + 1] - 1; e >= l.run_event[b]; e--) {
        const std::int64_t at = l.event_lo[e];
        std::int64_t end = k;  // end of the event's own tied time
        while (k > at) {
            const std::int64_t g = time_start(rec, k, at);
            for (std::int64_t j = g; j < k; j++)
                if (rec[j].status == 0) rs.enter(rec, rank, j);
            end = k;
            k = g;
        }
        if (Starts) {
            // the rows starting at or after the time are not at risk at it
            const double now = l.event_time[e];
            for (; q >= lo; q--) {
                const std::int64_t r = l.start_order[q] - 1;
                if (l.start[r] < now) break;
                rs.leave(rec, rank, r);
            }
            if (rs.left && rs.t.total < tolvanex::kept_fraction * rs.peak)
                rs.reform(rec, rank);
        }
        for (std::int64_t j = at; j < end; j++) {
            if (rec[j].status == 0) continue;
            const std::int64_t r = rank[j];
            const double below = tree_upto(rs.t.tree, r - 1);
            const double same = rs.t.at[r];
            if (!Starts) {
                const double w = rec[j].weight;
                p.concordant = p.concordant + w * below;
                p.tied = p.tied + w * same;
            }
            p.score_sum[j] = below + 0.5 * same;
            p.weight_sum[j] = rs.t.total;
        }
        for (std::int64_t j = at; j < end; j++)
            if (rec[j].status == 1) rs.enter(rec, rank, j);
    }
}

// Row j as the later row of its pairs: the earlier events in the tree.
void read_earlier(const row_record *rec, const std::int64_t *rank, std::int64_t j,
                  const rank_tree &t, pair_sums &p)
{
    const std::int64_t r = rank[j];
    const double below = tree_upto(t.tree, r - 1);
    const double same = t.at[r];
    p.discordant = p.discordant + rec[j].weight * below;
    p.score_sum[j] = p.score_sum[j] + ((t.total - below) - 0.5 * same);
    p.weight_sum[j] = p.weight_sum[j] + t.total;
}

// Without starts, each row of run b as the later row of its pairs: the
// events before it, and for a censored row those at its time too.  Rows
// before the run's first event time have no earlier event.
void forward(const event_layout &l, std::int64_t b, const std::int64_t *rank,
             rank_tree &t, pair_sums &p)
{
    const row_record *rec = l.rec;
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    t.clear();
    for (std::int64_t e = first; e < last; e++) {
        const std::int64_t at = l.event_lo[e];
        const std::int64_t next = e + 1 < last ? l.event_lo[e + 1] : l.run_start[b + 1];
        const std::int64_t end = time_end(rec, at, next);
        for (std::int64_t j = at; j < end; j++)
            if (rec[j].status == 1) read_earlier(rec, rank, j, t, p);
        for (std::int64_t j = at; j < end; j++)
            if (rec[j].status == 1) t.add(rank[j], rec[j].weight);
        for (std::int64_t j = at; j < next; j++)
            if (rec[j].status == 0) read_earlier(rec, rank, j, t, p);
    }
}

// Sum tree over the events of a run in time order: node v holds the sum of
// its two children, formed again on each change, so that every node is a
// sum of non-negative weights and a range sum is accurate relative to
// itself (no differences of prefix sums).
struct event_tree {
    double *node;        // [1 .. 2 size - 1]; leaves at size .. 2 size - 1
    std::int64_t size;

    void clear() { for (std::int64_t v = 1; v < 2 * size; v++) node[v] = 0; }
    void set(std::int64_t e, double w)
    {
        std::int64_t v = e + size;
        node[v] = w;
        for (v >>= 1; v >= 1; v >>= 1) node[v] = node[2 * v] + node[2 * v + 1];
    }
    // events e with from <= e < to
    double sum(std::int64_t from, std::int64_t to) const
    {
        double total = 0;
        for (std::int64_t l = from + size, r = to + size; l < r; l >>= 1, r >>= 1) {
            if (l & 1) total = total + node[l++];
            if (r & 1) total = total + node[--r];
        }
        return total;
    }
};

// Working storage of the later-row sums with starts.
struct window_sums {
    std::int64_t *before;       // per event time of the run: its events before it
    std::int64_t *event_of;     // per position: index of its event, or -1
    std::int64_t *from, *to;    // per position: its window of event indices
    double *lower, *same, *higher;  // per position: window weight by rank
    event_tree tree;
};

// With starts, each row of run b as the later row of its pairs: the weight
// of the events of its window with a lower score, the same score and a
// higher one, from sweeps over the rows in order of rank (a[] the positions
// of the run in rank order) with the tree holding the events of the ranks
// passed.  The run's events are indexed in sorted order; a row's window
// runs from the first event after the event time at or before its start to
// the events of the event time at or before its stop (those of that time
// too when it is censored).
void later_windows(const event_layout &l, std::int64_t b, const std::int64_t *rank,
                   const keyed *a, window_sums &w)
{
    const row_record *rec = l.rec;
    const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
    const std::int64_t first = l.run_event[b], last = l.run_event[b + 1];
    std::int64_t ne = 0;
    for (std::int64_t e = first; e < last; e++) {
        w.before[e - first] = ne;
        ne += l.tied[e];
    }
    w.before[last - first] = ne;
    for (std::int64_t k = lo, i = 0; k < hi; k++) {
        w.event_of[k] = rec[k].status == 1 ? i++ : -1;
        const int s = l.start_event[k], e = l.stop_event[k];
        w.from[k] = s < 0 ? 0 : w.before[s + 1 - first];
        w.to[k] = e < 0 ? 0 : w.before[e + (rec[k].status == 1 ? 0 : 1) - first];
        w.lower[k] = w.same[k] = w.higher[k] = 0;
    }
    if (ne == 0) return;
    w.tree.size = ne;
    const std::int64_t size = hi - lo;
    auto group_end = [&](std::int64_t q) {
        std::int64_t e = q + 1;
        while (e < size && rank[a[e].pos] == rank[a[q].pos]) e++;
        return e;
    };
    // the ranks swept one way, each rank's rows read before its events join:
    // from the lowest rank up the lower ranks' weight, from the highest
    // down the higher ranks'
    auto sweep = [&](bool up, double *out) {
        w.tree.clear();
        for (std::int64_t q = up ? 0 : size; up ? q < size : q > 0;) {
            std::int64_t first_row = q, end_row = q;
            if (up) {
                end_row = group_end(q);
                q = end_row;
            } else {
                first_row = q - 1;
                while (first_row > 0 && rank[a[first_row - 1].pos] == rank[a[q - 1].pos])
                    first_row--;
                q = first_row;
            }
            for (std::int64_t u = first_row; u < end_row; u++) {
                const std::int64_t k = a[u].pos;
                out[k] = w.tree.sum(w.from[k], w.to[k]);
            }
            for (std::int64_t u = first_row; u < end_row; u++) {
                const std::int64_t k = a[u].pos;
                if (w.event_of[k] >= 0) w.tree.set(w.event_of[k], rec[k].weight);
            }
        }
    };
    sweep(true, w.lower);
    sweep(false, w.higher);
    // each rank's own events alone, set and then zeroed: the same rank.  A
    // rank held by one row has no other row's event to count (an event's
    // window ends before its own time), and one without events has none at
    // all: their sums stay 0.
    w.tree.clear();
    for (std::int64_t q = 0, e; q < size; q = e) {
        e = group_end(q);
        if (e - q == 1) continue;
        bool events = false;
        for (std::int64_t u = q; u < e; u++) events = events || w.event_of[a[u].pos] >= 0;
        if (!events) continue;
        for (std::int64_t u = q; u < e; u++) {
            const std::int64_t k = a[u].pos;
            if (w.event_of[k] >= 0) w.tree.set(w.event_of[k], rec[k].weight);
        }
        for (std::int64_t u = q; u < e; u++) {
            const std::int64_t k = a[u].pos;
            w.same[k] = w.tree.sum(w.from[k], w.to[k]);
        }
        for (std::int64_t u = q; u < e; u++) {
            const std::int64_t k = a[u].pos;
            if (w.event_of[k] >= 0) w.tree.set(w.event_of[k], 0);
        }
    }
}

/* ---- the count ----------------------------------------------------------- */

// The counts over every run of the layout: ranks, the backward walk, and
// the later rows' sums, forward without starts or from the windows with
// them.  ranked: nullptr, or every sorted position by run and then score
// with its score's key, so that the runs need no sort here.
template <bool Starts>
void count_runs(const event_layout &l, const double *score, const keyed *ranked,
                pair_sums &p)
{
    const std::int64_t m = l.m;
    std::int64_t largest = 0;
    for (std::int64_t b = 0; b < l.runs; b++)
        largest = std::max(largest, l.run_start[b + 1] - l.run_start[b]);
    std::int64_t *rank = transient<std::int64_t>(m);
    risk_set<Starts> rs;
    rs.t.tree = transient<double>(largest + 1);
    rs.t.at = transient<double>(largest + 1);
    rs.next = Starts ? transient<std::int64_t>(m) : nullptr;
    rs.prev = Starts ? transient<std::int64_t>(m) : nullptr;
    rs.touched = Starts ? transient<std::int64_t>(largest) : nullptr;
    rank_buffers buf;
    buf.a = ranked ? nullptr : transient<keyed>(largest);
    buf.other = ranked ? nullptr : transient<keyed>(largest >= radix_from ? largest : 0);
    buf.count = ranked ? nullptr : transient<std::int64_t>(digits * digit_values);
    window_sums w;
    if (Starts) {
        std::int64_t most = 0;  // event times of a run
        for (std::int64_t b = 0; b < l.runs; b++)
            most = std::max(most, l.run_event[b + 1] - l.run_event[b]);
        w.before = transient<std::int64_t>(most + 1);
        w.event_of = transient<std::int64_t>(m);
        w.from = transient<std::int64_t>(m);
        w.to = transient<std::int64_t>(m);
        w.lower = transient<double>(m);
        w.same = transient<double>(m);
        w.higher = transient<double>(m);
        w.tree.node = transient<double>(2 * largest);
    }
    for (std::int64_t k = 0; k < m; k++) p.score_sum[k] = p.weight_sum[k] = 0;
    for (std::int64_t b = 0; b < l.runs; b++) {
        const std::int64_t lo = l.run_start[b], hi = l.run_start[b + 1];
        const keyed *a = buf.a;
        if (ranked) a = ranked + lo;
        else order_scores(score, lo, hi, buf);
        rs.t.size = assign_ranks(a, hi - lo, rank);
        backward<Starts>(l, b, rank, rs, p);
        if (Starts) later_windows(l, b, rank, a, w);
        else forward(l, b, rank, rs.t, p);
    }
    if (!Starts) return;
    for (std::int64_t k = 0; k < m; k++) {
        const double wk = l.rec[k].weight;
        p.concordant = p.concordant + wk * w.higher[k];
        p.discordant = p.discordant + wk * w.lower[k];
        p.tied = p.tied + wk * w.same[k];
        p.score_sum[k] = p.score_sum[k] + (w.higher[k] + 0.5 * w.same[k]);
        p.weight_sum[k] = p.weight_sum[k] + ((w.lower[k] + w.same[k]) + w.higher[k]);
    }
}

/* ---- rows sorted here ---------------------------------------------------- */

// With order NULL, the values of every row that the sort relies on.
void check_row(const walk_args &d, const double *score, std::int64_t i)
{
    if (d.strata && (d.strata[i] == NA_INTEGER || d.strata[i] < 1))
        Rf_error("'strata' must hold codes from 1 (row %lld)",
                 static_cast<long long>(i + 1));
    if (!(d.weights[i] > 0) || !std::isfinite(d.weights[i]))
        Rf_error("'weights' of the rows counted must be positive and finite "
                 "(row %lld)", static_cast<long long>(i + 1));
    if (d.status[i] != 0 && d.status[i] != 1)
        Rf_error("'status' must be 0 or 1 (row %lld)", static_cast<long long>(i + 1));
    if (!std::isfinite(d.time[i]))
        Rf_error("'time' must be finite (row %lld)", static_cast<long long>(i + 1));
    if (d.start && !(d.start[i] < d.time[i] && d.start[i] > -HUGE_VAL))
        Rf_error("'start' must be finite and below 'time' (row %lld)",
                 static_cast<long long>(i + 1));
    if (std::isnan(score[i]))
        Rf_error("the linear predictor of row %lld is NaN: check 'x', "
                 "'coef', 'means' and 'offset'", static_cast<long long>(i + 1));
}

// Stable sort of perm[0 .. n) by key(perm[i]), a radix sort of the keys'
// bits: positions with equal keys keep their order.
template <typename Key>
void stable_by(std::int64_t *perm, std::int64_t n, Key key, const rank_buffers &buf)
{
    for (std::int64_t i = 0; i < n; i++) buf.a[i] = {key(perm[i]), perm[i]};
    radix_sort(buf.a, buf.other, n, buf.count);
    for (std::int64_t i = 0; i < n; i++) perm[i] = buf.a[i].pos;
}

// A stratum code as an unsigned key in the same order.
std::uint64_t code_key(int code)
{
    return static_cast<std::uint32_t>(code) ^ std::uint32_t{0x80000000u};
}

// Every row by stratum, time, status, start and score: the 1-based order,
// the scores in that order, the rows in order of score alone (by_score)
// and, with starts, the sorted positions by stratum, start and position.
// Successive stable sorts from the last key to the first; rows equal on
// every key keep the caller's order, and since they have weight 1 here
// that order changes no sum.
void sort_rows(const walk_args &d, const double *score, int *order, double *sorted_score,
               std::int64_t *by_score, int *start_order)
{
    const std::int64_t n = d.n;
    if (n == 0) return;
    const void *mark = vmaxget();
    rank_buffers buf;
    buf.a = transient<keyed>(n);
    buf.other = transient<keyed>(n);
    buf.count = transient<std::int64_t>(digits * digit_values);
    std::int64_t *perm = transient<std::int64_t>(n);
    for (std::int64_t i = 0; i < n; i++) perm[i] = i;
    stable_by(perm, n, [score](std::int64_t i) { return order_key(score[i]); }, buf);
    std::copy(perm, perm + n, by_score);
    if (d.start)
        stable_by(perm, n, [&d](std::int64_t i) { return order_key(d.start[i]); }, buf);
    stable_by(perm, n, [&d](std::int64_t i) {
        return static_cast<std::uint64_t>(d.status[i]); }, buf);
    stable_by(perm, n, [&d](std::int64_t i) { return order_key(d.time[i]); }, buf);
    if (d.strata)
        stable_by(perm, n, [&d](std::int64_t i) { return code_key(d.strata[i]); }, buf);
    for (std::int64_t k = 0; k < n; k++) {
        order[k] = static_cast<int>(perm[k] + 1);
        sorted_score[k] = score[perm[k]];
    }
    if (start_order) {
        // positions, by start and then by stratum
        for (std::int64_t k = 0; k < n; k++) perm[k] = k;
        stable_by(perm, n, [&d, order](std::int64_t k) {
            return order_key(d.start[order[k] - 1]); }, buf);
        if (d.strata)
            stable_by(perm, n, [&d, order](std::int64_t k) {
                return code_key(d.strata[order[k] - 1]); }, buf);
        for (std::int64_t k = 0; k < n; k++) start_order[k] = static_cast<int>(perm[k] + 1);
    }
    vmaxset(mark);  // the sort's storage is not needed after it
}

// From the rows in order of score, every sorted position of the layout by
// stratum run and then score, with its score's key: the runs' orders of
// score without sorting each again.
keyed *runs_by_score(const event_layout &l, const double *sorted_score,
                     const std::int64_t *by_score, bool strata)
{
    const std::int64_t m = l.m;
    keyed *ranked = transient<keyed>(m);
    std::int64_t *perm = transient<std::int64_t>(m);
    for (std::int64_t i = 0; i < m; i++) perm[i] = l.rank[by_score[i]];
    if (strata && m > 0) {
        const void *mark = vmaxget();
        rank_buffers buf;
        buf.a = transient<keyed>(m);
        buf.other = transient<keyed>(m);
        buf.count = transient<std::int64_t>(digits * digit_values);
        const row_record *rec = l.rec;
        stable_by(perm, m, [rec](std::int64_t k) { return code_key(rec[k].stratum); }, buf);
        vmaxset(mark);
    }
    for (std::int64_t i = 0; i < m; i++)
        ranked[i] = {order_key(sorted_score[perm[i]]), perm[i]};
    return ranked;
}

}  // namespace

SEXP cox_concordance_count(SEXP order, SEXP start_order, SEXP start, SEXP time,
                           SEXP status, SEXP weights, SEXP offset, SEXP shift,
                           SEXP strata, SEXP x, SEXP coef, SEXP means, SEXP use,
                           SEXP efron)
{
    const bool sorted = !Rf_isNull(order);
    if (sorted && TYPEOF(order) != INTSXP)
        Rf_error("'order' must be NULL or an integer vector");
    if (!sorted && !Rf_isNull(start_order))
        Rf_error("'start_order' must be NULL when 'order' is NULL");
    // with order NULL the arguments are read with no row chosen yet
    SEXP none = PROTECT(Rf_allocVector(INTSXP, 0));
    walk_args d;
    tolvanex::read_walk_args(sorted ? order : none,
                             sorted || Rf_isNull(start) ? start_order : none, start,
                             time, status, weights, offset, shift, strata, x, coef,
                             means, use, efron, d);

    event_layout l;
    double *score = transient<double>(sorted ? d.m : d.n);
    const keyed *ranked = nullptr;  // with order NULL, from the sort
    if (sorted) {
        tolvanex::build_records(d, l, score, false);
        for (std::int64_t k = 0; k < d.m; k++) {
            if (d.strata && l.rec[k].stratum < 1)
                Rf_error("'strata' must hold codes from 1 (row %d)", d.order[k]);
            if (std::isnan(score[k]))
                Rf_error("the linear predictor of row %d is NaN: check 'x', "
                         "'coef', 'means' and 'offset'", d.order[k]);
        }
    } else {
        tolvanex::caller_lin_pred(d, score);
        for (std::int64_t i = 0; i < d.n; i++) check_row(d, score, i);
        int *made = transient<int>(d.n);
        int *made_start = d.start ? transient<int>(d.n) : nullptr;
        std::int64_t *by_score = transient<std::int64_t>(d.n);
        double *caller = score;
        score = transient<double>(d.n);
        sort_rows(d, caller, made, score, by_score, made_start);
        d.order = made;
        d.start_order = made_start;
        d.m = d.n;
        tolvanex::build_records(d, l, nullptr, false);
        ranked = runs_by_score(l, score, by_score, d.strata != nullptr);
    }

    pair_sums sums;
    sums.score_sum = transient<double>(l.m);
    sums.weight_sum = transient<double>(l.m);
    if (l.start) count_runs<true>(l, score, ranked, sums);
    else count_runs<false>(l, score, ranked, sums);

    const double comparable = (sums.concordant + sums.discordant) + sums.tied;
    const double c = (sums.concordant + 0.5 * sums.tied) / comparable;
    double spread = 0;
    for (std::int64_t k = 0; k < l.m; k++) {
        const double dev = sums.score_sum[k] - c * sums.weight_sum[k];
        spread = spread + l.rec[k].weight * (dev * dev);
    }
    const double std_err = std::sqrt(spread / (comparable * comparable));

    const char *labels[6] = {"concordant", "discordant", "tied", "comparable",
                             "concordance", "std_err"};
    const double values[6] = {sums.concordant, sums.discordant, sums.tied,
                              comparable, c, std_err};
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 6));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int k = 0; k < 6; k++) {
        REAL(result)[k] = values[k];
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(3);
    return result;
}
